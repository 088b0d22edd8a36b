#include "config.h"

#include <climits>
#include <cstdio>
#include <cwctype>

#include "file-op.h"
#include "utility.h"

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// Reads one line without its LF and one CR before it. Returns false at the
// end of the file.
bool ReadLine(FILE* fp, std::string& line, bool& too_long) {
  // One byte more than the longest line may be the CR that is dropped.
  if (!ReadTextLine(fp, Config::kMaxLine + 1, line, too_long)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > Config::kMaxLine) too_long = true;
  return true;
}

}  // namespace

int Config::parse(const std::string& raw, std::string& key, std::string& value) {
  // The line is C text: a NUL byte ends it.
  const std::string line = raw.substr(0, raw.find('\0'));
  const size_t n = line.size();
  auto at = [&](size_t i) -> unsigned char { return i < n ? line[i] : 0; };
  size_t i = 0;
  while (i < n && IsSpace(at(i))) ++i;
  size_t key_start = i;
  while (i < n && IsKeyChar(at(i))) ++i;
  if (i == n || at(i) == '#') return EMPTY;
  key = line.substr(key_start, i - key_start);
  while (i < n && IsSpace(at(i))) ++i;
  if (i == n || at(i) != '=') return INVALID;
  ++i;
  while (i < n && IsSpace(at(i))) ++i;
  if (i == n) return INVALID;
  const unsigned char c = at(i);
  if (c == '"' || c == '\'') {
    size_t start = ++i;
    while (i < n && at(i) != c) {
      if (IsControl(at(i))) return INVALID;
      ++i;
    }
    if (i == n) return INVALID;
    value = line.substr(start, i - start);
    ++i;
  } else {
    size_t start = i;
    while (i < n && at(i) != ' ' && !IsControl(at(i))) ++i;
    value = line.substr(start, i - start);
  }
  while (i < n && IsSpace(at(i))) ++i;
  if (i < n && at(i) != '#') return INVALID;
  return OK;
}

int Config::read(const char* file, int* bad_line) {
  if (bad_line) *bad_line = 0;
  FILE* fp = FSOpenRead(Utf8ToWide(file));
  if (!fp) return 0;
  std::string line, key, value;
  bool too_long = false;
  int number = 0;
  while (ReadLine(fp, line, too_long)) {
    ++number;
    if (too_long) break;
    switch (parse(line, key, value)) {
      case EMPTY:
        break;
      case OK:
        store[Utf8ToWide(key)] = Utf8ToWide(value);
        break;
      default:
        if (bad_line) *bad_line = number;
        store.clear();
        std::fclose(fp);
        return -1;
    }
  }
  std::fclose(fp);
  return 0;
}

int Config::get_int(const qarnstring& key) {
  const qarnstring& text = store[key];
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    digits = true;
    value = value * 10 + (text[i] - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}
