#include "log.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <cwchar>
#include <vector>

#include "config.h"
#include "file-op.h"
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

// Formats take "%s" for wide strings; the C library's wide printf wants "%ls".
// Rewrites every "s" conversion that carries no length modifier.
std::wstring WidenStringConversions(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == L'%') {
      out += *p++;
      continue;
    }
    // flags, width, precision
    while (*p && std::wcschr(L"-+ #0'123456789.*$", *p)) out += *p++;
    bool has_length = false;
    while (*p && std::wcschr(L"hlLqjzt", *p)) {
      has_length = true;
      out += *p++;
    }
    if (*p == L's' && !has_length) out += L'l';
    if (*p) out += *p++;
  }
  return out;
}

// Formats into a wide string, growing the buffer as needed.
std::wstring FormatMessage(const wchar_t* format, va_list args) {
  const std::wstring fmt = WidenStringConversions(format);
  std::vector<wchar_t> buf(1024);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(buf.data(), buf.size(), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 22)) return L"(log message too long or malformed)\n";
    buf.resize(buf.size() * 2);
  }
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

}  // namespace

int Logger::Initialize(Type type, const std::string& path, const std::string& level_path,
                       int count) {
  Config levels;
  levels.read(level_path.empty() ? "tallowmere.debug" : level_path.c_str());
  log_level[L"default_component"] = kDefaultLevel;
  for (auto& entry : levels) log_level[entry.first] = levels.get_int(entry.first);
  int highest = kDefaultLevel;
  for (const auto& entry : log_level) highest = std::max(highest, entry.second);
  max_level.store(highest, std::memory_order_relaxed);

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
  FILE* fp = FSOpenAppend(Utf8ToWide(file));
  if (!fp) return -1;
  // A log made by an earlier version may be open to others: it names the
  // user's files.
  FSKeepPrivate(Utf8ToWide(file));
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

void Logger::Write(int level, std::wstring_view component, const wchar_t* format, ...) {
  // A caller logs a failure and then reports errno: writing the line must
  // not change it.
  struct KeepErrno {
    int value = errno;
    ~KeepErrno() { errno = value; }
  } keep_errno;
  // The stream is looked at under the mutex only: another thread's rotation
  // replaces it (or leaves none) under that mutex.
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
  va_list args;
  va_start(args, format);
  const std::wstring message = FormatMessage(format, args);
  va_end(args);

  if (log_type == SYSLOG_LOGGER) {
    WriteText(stderr, message);
    UnlockLog();
    return;
  }
  long a = WriteText(log_fp, TimeStamp());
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
  // file beats dropping every later message of the process.
  log_fp = FSOpenAppend(path);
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
