#include "log.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include "config.h"
#include "file-op.h"
#include "process.h"
#include "utility.h"

Logger::Type Logger::log_type = Logger::STDOUT_LOGGER;
FILE* Logger::log_fp = stderr;
long Logger::log_size = -1;
int Logger::rotate_cnt = 20;
std::string Logger::log_path;
std::map<qarnstring, int, std::less<>> Logger::log_level;
std::atomic<int> Logger::max_level{Logger::kDefaultLevel};

namespace {

pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
// Set while this thread holds log_mutex. The rotation works through the
// file-operation module, which logs its failures: such a message would wait
// for the mutex its own thread holds, so it is dropped instead.
thread_local bool holding_log_mutex = false;

// Locks log_mutex unless this thread holds it already; false then.
bool LockLog() {
  if (holding_log_mutex) return false;
  pthread_mutex_lock(&log_mutex);
  holding_log_mutex = true;
  return true;
}

void UnlockLog() {
  holding_log_mutex = false;
  pthread_mutex_unlock(&log_mutex);
}

// A log line holds at most this many characters (time stamp aside), and a
// string argument at most kMaxArgument: a path thousands of folders deep
// would otherwise fill the log, and rotate it away, in a few lines.
constexpr size_t kMaxMessage = 4000;
constexpr size_t kMaxArgument = 1024;

// Cuts the middle out of `text` when it is longer than `limit`, saying how
// much was left out: the head and the tail (a path's folder and its file
// name) stay.
void Shorten(std::wstring& text, size_t limit) {
  if (text.size() <= limit) return;
  const size_t keep = limit / 2 - 32;
  const std::wstring marker = L"[... " + std::to_wstring(text.size() - 2 * keep) + L" characters left out ...]";
  text = text.substr(0, keep) + marker + text.substr(text.size() - keep);
}

// A string argument as the log shows it: control characters (a line end in
// a path the server sent, say) are written as escapes, so that no argument
// can end a log line and forge the next one.
void AppendEscaped(std::wstring& out, const wchar_t* text) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  if (!text) {
    out += L"(null)";
    return;
  }
  for (const wchar_t* c = text; *c; ++c) {
    const unsigned v = static_cast<unsigned>(*c);
    if (v == L'\n') {
      out += L"\\n";
    } else if (v == L'\r') {
      out += L"\\r";
    } else if (v == L'\t') {
      out += L"\\t";
    } else if (v < 0x20 || v == 0x7F || (v >= 0x80 && v < 0xA0) || v == 0x2028 || v == 0x2029) {
      out += L"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    } else {
      out += *c;
    }
  }
}

// One conversion with its argument, formatted by the C library.
template <typename T>
void AppendConversion(std::wstring& out, const std::wstring& spec, T value) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    const int n = std::swprintf(buf.data(), buf.size(), spec.c_str(), value);
    if (n >= 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      return;
    }
    if (buf.size() >= (1u << 22)) {
      out += L"(too long)";
      return;
    }
    buf.resize(buf.size() * 2);
  }
}

// Formats a message. Formats take "%s" (with or without "l") for wide
// strings, which are escaped (AppendEscaped); every other conversion is
// handed to the C library one at a time, with the argument its length
// modifier names. Positional arguments ("%1$d") and "%n" are not used by the
// system's formats and are written as they stand.
std::wstring FormatMessage(const wchar_t* format, va_list args) {
  std::wstring out;
  va_list ap;
  va_copy(ap, args);
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    const wchar_t* start = p++;
    if (*p == L'%') {
      out += L'%';
      ++p;
      continue;
    }
    std::wstring spec = L"%";
    while (*p && std::wcschr(L"-+ #0'", *p)) spec += *p++;
    auto number = [&] {
      if (*p == L'*') {
        spec += std::to_wstring(va_arg(ap, int));
        ++p;
        return;
      }
      while (*p >= L'0' && *p <= L'9') spec += *p++;
    };
    number();
    if (*p == L'.') {
      spec += *p++;
      number();
    }
    std::wstring length;
    while (*p && std::wcschr(L"hlLqjzt", *p)) length += *p++;
    const wchar_t conv = *p;
    if (conv) ++p;
    const bool wide_long = length == L"l" || length == L"z" || length == L"t" || length == L"j";
    const bool very_long = length == L"ll" || length == L"q" || length == L"L";
    switch (conv) {
      case L's': {
        std::wstring text;
        AppendEscaped(text, va_arg(ap, const wchar_t*));
        Shorten(text, kMaxArgument);
        AppendConversion(out, spec + L"ls", text.c_str());
        break;
      }
      case L'd':
      case L'i':
        if (very_long) {
          AppendConversion(out, spec + L"lld", va_arg(ap, long long));
        } else if (wide_long) {
          AppendConversion(out, spec + L"ld", va_arg(ap, long));
        } else {
          AppendConversion(out, spec + L"d", va_arg(ap, int));
        }
        break;
      case L'u':
      case L'x':
      case L'X':
      case L'o':
        if (very_long) {
          AppendConversion(out, spec + L"ll" + conv, va_arg(ap, unsigned long long));
        } else if (wide_long) {
          AppendConversion(out, spec + L"l" + conv, va_arg(ap, unsigned long));
        } else {
          AppendConversion(out, spec + conv, va_arg(ap, unsigned));
        }
        break;
      case L'c':
        AppendConversion(out, spec + L"lc", static_cast<wint_t>(va_arg(ap, int)));
        break;
      case L'p':
        AppendConversion(out, spec + L"p", va_arg(ap, void*));
        break;
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        if (length == L"L") {
          AppendConversion(out, spec + L"L" + conv, va_arg(ap, long double));
        } else {
          AppendConversion(out, spec + conv, va_arg(ap, double));
        }
        break;
      default:
        // Not a conversion the formats use: written as it stands, and the
        // arguments after it are not trusted to line up any more.
        out.append(start, static_cast<size_t>(p - start));
        va_end(ap);
        out.append(p);
        return out;
    }
  }
  va_end(ap);
  return out;
}

// The message as written: at most kMaxMessage characters, its line end kept.
std::wstring BoundedMessage(std::wstring message) {
  if (message.size() <= kMaxMessage) return message;
  const bool line_end = message.back() == L'\n';
  if (line_end) message.pop_back();
  Shorten(message, kMaxMessage - 1);
  if (line_end) message += L'\n';
  return message;
}

std::wstring TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  wchar_t buf[1024];
  size_t n = std::wcsftime(buf, sizeof(buf) / sizeof(buf[0]), L"%b %d %H:%M:%S ", &local);
  return std::wstring(buf, n);
}

// Writes wide text as UTF-8; returns the number of wide characters written, or -1.
long WriteText(FILE* fp, const std::wstring& text) {
  const std::string bytes = WideToUtf8(text);
  if (std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) return -1;
  return static_cast<long>(text.size());
}

std::string CopyName(const std::string& path, int i) {
  std::string name = path + "_" + std::to_string(i);
  if (name.size() > 1023) name.resize(1023);
  return name;
}

// The owner of the file open as `fp` when it is another user's (root
// counting as this user's own when `root_too`), else -1. In a folder others
// may write in, a log or level file another user made first is neither
// written nor read: the lines name the user's files, and the levels would be
// that user's choice. A level file of root's is read, as the configuration
// file is (a system-wide setting); the log is the user's own only.
long ForeignOwner(FILE* fp, bool root_too) {
  unsigned uid = 0, mode = 0;
  if (OpenFileOwner(fp, &uid, &mode) != 0) return -1;
  return uid == UserId() || (root_too && uid == 0) ? -1 : static_cast<long>(uid);
}

// Opens the log `file` for appending: a regular file of this user's own,
// made private (0600) when it is created, and closed to others when an
// earlier version left it open. Null, with errno and `why` in words, when
// it cannot be had.
FILE* OpenOwnLog(const std::string& file, std::string* why) {
  FILE* fp = FSOpenAppend(Utf8ToWide(file));
  if (!fp) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  if (const long owner = ForeignOwner(fp, false); owner >= 0) {
    std::fclose(fp);
    if (why) *why = "it belongs to another user (uid " + std::to_string(owner) + ")";
    errno = EPERM;
    return nullptr;
  }
  FSKeepPrivate(Utf8ToWide(file));
  return fp;
}

}  // namespace

int Logger::Initialize(Type type, const std::string& path, const std::string& level_path, int count,
                       std::string* why) {
  const std::string level_file = level_path.empty() ? "tallowmere.debug" : level_path;
  Config levels;
  long foreign_levels = -1;
  if (FILE* fp = FSOpenRead(Utf8ToWide(level_file))) {
    foreign_levels = ForeignOwner(fp, true);
    if (foreign_levels < 0) levels.read(fp);
    std::fclose(fp);
  }
  log_level[L"default_component"] = kDefaultLevel;
  for (auto& entry : levels) log_level[entry.first] = levels.get_int(entry.first);
  int highest = kDefaultLevel;
  for (const auto& entry : log_level) highest = std::max(highest, entry.second);
  max_level.store(highest, std::memory_order_relaxed);

  // Said once the log is open (or, when it cannot be, where its lines go).
  struct SayForeignLevels {
    long owner;
    const std::string& file;
    ~SayForeignLevels() {
      if (owner < 0) return;
      LogMsg(L_WARNING, L"log", L"[WARNING] log(%d): the level file %s belongs to another user (uid %ld): it is not "
             L"read, and the default levels apply\n", __LINE__, Utf8ToWide(file).c_str(), owner);
    }
  } say_foreign_levels{foreign_levels, level_file};

  log_type = type;
  switch (type) {
    case SYSLOG_LOGGER:
      log_fp = nullptr;
      log_path.clear();
      log_size = -1;
      return 0;
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
      log_fp = type == STDOUT_LOGGER ? stdout : stderr;
      log_path.clear();
      log_size = -1;
      return 0;
    case FILE_LOGGER:
      break;
  }
  const std::string file = path.empty() ? "tallowmere.log" : path;
  FILE* fp = OpenOwnLog(file, why);
  if (!fp) return -1;
  log_fp = fp;
  log_size = 0;
  log_path = file;
  rotate_cnt = count < 1 ? 1 : count;
  return 0;
}

int Logger::LevelOf(const qarnstring& component) {
  const bool locked = LockLog();
  auto it = log_level.find(component);
  int level = it == log_level.end() ? kDefaultLevel : it->second;
  if (locked) UnlockLog();
  return level;
}

namespace {

// Leaves errno as it found it.
struct KeepErrnoScope {
  int value = errno;
  ~KeepErrnoScope() { errno = value; }
};

// The lines a Logger::Held of this thread holds back.
struct HeldLine {
  int level;
  std::wstring component;
  std::wstring stamp;
  std::wstring message;
};
thread_local std::vector<HeldLine> held_lines;
// More than this many are written at once: an attempt that logs without end
// must not grow without end.
constexpr size_t kMostHeld = 256;

}  // namespace

void Logger::Hold(int level, std::wstring_view component, const wchar_t* format, ...) {
  KeepErrnoScope keep;
  va_list args;
  va_start(args, format);
  held_lines.push_back({level, std::wstring(component), TimeStamp(), BoundedMessage(FormatMessage(format, args))});
  va_end(args);
  if (held_lines.size() < kMostHeld) return;
  std::vector<HeldLine> lines;
  lines.swap(held_lines);
  for (const HeldLine& l : lines) WriteMade(l.level, l.component, l.stamp, l.message);
}

void Logger::Held::Release(bool demote) {
  if (released_) return;
  released_ = true;
  --held_depth;
  KeepErrnoScope keep;
  std::vector<HeldLine> lines;
  lines.swap(held_lines);
  for (HeldLine& l : lines) {
    if (demote) {
      l.level = L_DEBUG;
      for (const wchar_t* tag : {L"[ERROR]", L"[WARNING]"}) {
        const std::wstring_view t(tag);
        if (l.message.compare(0, t.size(), t) == 0) {
          l.message.replace(0, t.size(), L"[DEBUG]");
          break;
        }
      }
    }
    WriteMade(l.level, l.component, l.stamp, l.message);
  }
}

void Logger::WriteMade(int level, std::wstring_view component, const std::wstring& stamp,
                       const std::wstring& message) {
  if (level > max_level.load(std::memory_order_relaxed)) return;
  if (!LockLog()) return;
  if (log_type != SYSLOG_LOGGER && !log_fp) {
    UnlockLog();
    return;
  }
  auto it = log_level.find(component);
  const int threshold = it == log_level.end() ? kDefaultLevel : it->second;
  if (level > threshold) {
    UnlockLog();
    return;
  }
  if (log_type == SYSLOG_LOGGER) {
    WriteText(stderr, message);
    UnlockLog();
    return;
  }
  long a = WriteText(log_fp, stamp);
  long b = WriteText(log_fp, message);
  std::fflush(log_fp);
  if (log_type == FILE_LOGGER && log_size >= 0 && a >= 0 && b >= 0) {
    log_size += a + b;
    if (log_size > kRotateSize) {
      Rotate();
      log_size = 0;
    }
  }
  UnlockLog();
}

void Logger::Write(int level, std::wstring_view component, const wchar_t* format, ...) {
  // A caller logs a failure and then reports errno: writing the line must
  // not change it.
  KeepErrnoScope keep_errno;
  // The threshold is looked at under the mutex (Initialize fills the table);
  // the line is formatted only when it is to be written.
  if (!LockLog()) return;
  auto it = log_level.find(component);
  const int threshold = it == log_level.end() ? kDefaultLevel : it->second;
  UnlockLog();
  if (level > threshold) return;
  va_list args;
  va_start(args, format);
  const std::wstring message = BoundedMessage(FormatMessage(format, args));
  va_end(args);
  WriteMade(level, component, TimeStamp(), message);
}

int Logger::Rotate() {
  for (int i = rotate_cnt - 2; i >= 0; --i) {
    FSRename(Utf8ToWide(CopyName(log_path, i)), Utf8ToWide(CopyName(log_path, i + 1)));
  }
  FSRemoveFile(Utf8ToWide(CopyName(log_path, rotate_cnt - 1)));
  if (log_fp) std::fclose(log_fp);
  log_fp = nullptr;
  const qarnstring path = Utf8ToWide(log_path);
  const bool renamed = FSRename(path, Utf8ToWide(CopyName(log_path, 0))) == 0;
  // Reopen for appending even when the rename failed: going on in the same
  // file beats dropping every later message of the process. A file another
  // user put in its place meanwhile is not written: the lines go to
  // standard error then.
  log_fp = OpenOwnLog(log_path, nullptr);
  if (!log_fp && errno == EPERM) log_fp = stderr;
  return renamed && log_fp ? 0 : -1;
}

bool RepeatedFailure::Failed(long code) {
  const bool first = count_ == 0 || code != code_;
  code_ = code;
  ++count_;
  return first;
}

long RepeatedFailure::Succeeded() {
  const long failures = count_;
  count_ = 0;
  return failures;
}

void Logger::Destroy() {
  if (log_type != FILE_LOGGER) return;
  // After a failed open the stream is still the console's: it stays open.
  if (log_fp && log_fp != stdout && log_fp != stderr) std::fclose(log_fp);
  log_fp = stdout;
  log_type = STDOUT_LOGGER;
  log_path.clear();
  log_size = -1;
}
