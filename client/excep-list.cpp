#include "excep-list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file-op.h"
#include "log.h"
#include "proto-common.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"excep_list_debug";

// Lines longer than this are no records of ours.
constexpr size_t kMaxLine = 8191;

// read's result for a file that exists but cannot be read (wholly).
constexpr int kUnreadable = -2;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a run of digits at `pos` followed by one space into `value`; an
// empty run reads as 0 unless `need_digit`. False on overflow above `max`.
bool ReadNumber(const std::string& line, size_t& pos, bool need_digit, uint64_t max, uint64_t& value) {
  value = 0;
  const size_t start = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  if (need_digit && pos == start) return false;
  if (pos >= line.size() || line[pos] != ' ') return false;
  ++pos;
  return true;
}

// The UTF-16 code unit sequence key of one code point: a supplementary
// character sorts by its surrogates, below U+E000.
uint32_t Utf16Key(wchar_t c, bool& has_trail, uint32_t& trail) {
  const uint32_t v = static_cast<uint32_t>(c);
  if (v >= 0x10000 && v <= 0x10FFFF) {
    has_trail = true;
    trail = 0xDC00 + ((v - 0x10000) & 0x3FF);
    return 0xD800 + ((v - 0x10000) >> 10);
  }
  has_trail = false;
  return v;
}

}  // namespace

pthread_mutex_t ExcepList::mutex = PTHREAD_MUTEX_INITIALIZER;

bool ExcepList::Utf16Less::operator()(const qarnstring& a, const qarnstring& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    bool ta, tb;
    uint32_t trail_a = 0, trail_b = 0;
    const uint32_t ka = Utf16Key(a[i], ta, trail_a);
    const uint32_t kb = Utf16Key(b[i], tb, trail_b);
    if (ka != kb) return ka < kb;
    return trail_a < trail_b;  // same lead surrogate: both have a trail
  }
  return a.size() < b.size();
}

int ExcepList::parse(const std::string& line, Event& e) {
  size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  uint64_t type, flags, sync_id;
  // A rename is queued as a removal and a creation; a rename record would
  // lack its new path, which the file does not hold.
  if (!ReadNumber(line, pos, true, Event::EV_RENAME, type) || type == Event::EV_EMPTY ||
      type == Event::EV_RENAME) {
    return -1;
  }
  if (!ReadNumber(line, pos, false, UINT32_MAX, flags)) return -1;
  if (!ReadNumber(line, pos, false, UINT64_MAX, sync_id)) return -1;
  // The path is carried out below the watched folder: it must name a place
  // inside it ("/" and components other than "", "." and "..").
  qarnstring path = Utf8ToWide(std::string_view(line).substr(pos));
  if (path.empty() || path[0] != L'/' || !ProtoIsSafePath(path)) return -1;
  e = Event();
  e.m_type = static_cast<Event::Type>(type);
  e.m_mode = static_cast<uint32_t>(flags);
  e.m_syncID = sync_id;
  e.m_path.swap(path);
  return 0;
}

int ExcepList::read(const std::string& file) {
  // Never waits on a FIFO and never follows a link.
  FILE* fp = FSOpenRead(Utf8ToWide(file));
  if (!fp) {
    const int err = errno;
    if (err == ENOENT) return 0;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] excep-list(%d): cannot read %s: %s\n", __LINE__,
                   Utf8ToWide(file).c_str(), Utf8ToWide(std::strerror(err)).c_str());
    return kUnreadable;
  }
  int result = 0;
  int line_no = 0;
  std::string line;
  bool too_long = false;
  while (ReadTextLine(fp, kMaxLine, line, too_long)) {
    ++line_no;
    Event e;
    if (too_long || parse(line, e) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] excep-list(%d): skipping malformed line %d of %s\n", __LINE__, line_no,
                     Utf8ToWide(file).c_str());
      result = -1;
      continue;
    }
    list[e.m_path] = e;
  }
  if (std::ferror(fp)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] excep-list(%d): read error in %s\n", __LINE__,
                   Utf8ToWide(file).c_str());
    result = kUnreadable;
  }
  std::fclose(fp);
  return result;
}

int ExcepList::read(const qarnstring& file) { return read(WideToUtf8(file)); }

int ExcepList::write(const std::string& file) {
  const std::string temp = file + ".new";
  FILE* fp = FSOpenWrite(Utf8ToWide(temp));
  if (!fp) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] excep-list(%d): cannot write %s\n", __LINE__,
                   Utf8ToWide(temp).c_str());
    return -1;
  }
  bool ok = true;
  for (const auto& [path, e] : list) {
    const std::string text = std::to_string(static_cast<int>(e.m_type)) + " " + std::to_string(e.m_mode) + " " +
                             std::to_string(e.m_syncID) + " " + WideToUtf8(path) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), fp) != text.size()) ok = false;
  }
  // On disk before the rename: a power loss must leave the old list or the new one whole.
  if (ok && FSSyncFile(fp) != 0) ok = false;
  if (std::fclose(fp) != 0) ok = false;
  if (!ok || FSRename(Utf8ToWide(temp), Utf8ToWide(file)) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] excep-list(%d): cannot write %s\n", __LINE__,
                   Utf8ToWide(file).c_str());
    FSRemoveFile(Utf8ToWide(temp));
    return -1;
  }
  return 0;
}

int ExcepList::write(const qarnstring& file) { return write(WideToUtf8(file)); }

int ExcepList::add(const qarnstring& file, const Event& e) {
  std::vector<int> results;
  apply(file, {{true, e}}, results);
  return results[0];
}

int ExcepList::erase(const qarnstring& file, const Event& e) {
  std::vector<int> results;
  apply(file, {{false, e}}, results);
  return results[0];
}

void ExcepList::apply(const qarnstring& file, const std::vector<Change>& changes, std::vector<int>& results) {
  results.assign(changes.size(), -1);
  std::vector<bool> storable(changes.size(), true);
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (c.add && c.e.m_path.find(L'\n') != qarnstring::npos) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] excep-list(%d): a path with a line break cannot be stored: %s\n", __LINE__,
                     c.e.toString().c_str());
      storable[i] = false;
    }
  }
  if (std::find(storable.begin(), storable.end(), true) == storable.end()) return;
  lock();
  ExcepList records;
  // A file that cannot be read is left as it is: rewriting it would drop
  // every record in it.
  if (records.read(file) != kUnreadable) {
    for (size_t i = 0; i < changes.size(); ++i) {
      if (!storable[i]) continue;
      if (changes[i].add) {
        records.list[changes[i].e.m_path] = changes[i].e;
      } else {
        records.list.erase(changes[i].e.m_path);
      }
    }
    const int r = records.write(file);
    for (size_t i = 0; i < changes.size(); ++i) {
      if (storable[i]) results[i] = r;
    }
  }
  unlock();
}
