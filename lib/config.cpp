/*
 * Reads a key = value configuration into `store`, one line at a time. The path overload opens the
 * file and hands the stream to the FILE* overload. That overload takes each line from ReadLine,
 * passes it to parse, and stores OK pairs as wide strings. The first invalid line empties the
 * store and reports its line number, while an overlong line ends reading and keeps what was stored
 * so far. get_int turns a stored value into an int, giving 0 for anything that is not one.
 */
#include "config.h"

#include <climits>
#include <cstdio>
#include <cwctype>

#include "file-op.h"
#include "utility.h"

namespace {

// The blank and the ASCII controls TAB, LF, VT, FF and CR.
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

// EMPTY for blank or comment lines, OK with `key` and `value` set, INVALID with the reason in
// `*why` when given; `key` may be overwritten even when the line is refused.
int Config::parse(const std::string& raw, std::string& key, std::string& value, std::string* why) {
  auto invalid = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return INVALID;
  };
  // The line is C text: a NUL byte ends it.
  const std::string line = raw.substr(0, raw.find('\0'));
  const size_t n = line.size();
  auto at = [&](size_t i) -> unsigned char { return i < n ? line[i] : 0; };
  size_t i = 0;
  while (i < n && IsSpace(at(i))) ++i;
  size_t key_start = i;
  while (i < n && IsKeyChar(at(i))) ++i;
  // A line that ends, or meets '#', straight after its key characters is empty too: "abc" alone or
  // "abc#x" gives EMPTY, not an error.
  if (i == n || at(i) == '#') return EMPTY;
  key = line.substr(key_start, i - key_start);
  const size_t after_key = i;
  while (i < n && IsSpace(at(i))) ++i;
  if (i == n || at(i) != '=') {
    if (key.empty()) return invalid("a line holds a key, '=' and a value (or only a comment)");
    if (i == n) return invalid("'=' and a value are expected after the key '" + key + "'");
    if (at(i) < 0x21 || at(i) >= 0x7F) return invalid("'=' is expected after the key '" + key + "'");
    // The hint about key characters is added only when the odd character directly follows the key,
    // as the '.' in "a.b=1".
    return invalid("'=' is expected after the key '" + key + "', not '" + std::string(1, line[i]) + "'" +
                   (after_key == i ? " (a key is made of letters, digits, '-' and '_')" : ""));
  }
  ++i;
  while (i < n && IsSpace(at(i))) ++i;
  if (i == n) return invalid("the value after '=' is missing (an empty value is written \"\")");
  const unsigned char c = at(i);
  // Either quote opens the value and the same one closes it, with no escapes; "" gives an empty
  // value.
  if (c == '"' || c == '\'') {
    size_t start = ++i;
    while (i < n && at(i) != c) {
      if (IsControl(at(i))) {
        return invalid("a TAB or other control character stands inside the quotes of the value");
      }
      ++i;
    }
    if (i == n) return invalid("the quote (" + std::string(1, static_cast<char>(c)) + ") that opens the value is not closed on its line");
    value = line.substr(start, i - start);
    ++i;
    const size_t end = i;
    while (i < n && IsSpace(at(i))) ++i;
    // After the closing quote only blanks may follow, then the end or a comment: "k='a'b" and
    // "k='a' b" are both refused, each with its own message.
    if (i < n && at(i) != '#') {
      return invalid(end == i ? "text follows the closing quote of the value"
                              : "text follows the quoted value (a comment begins with '#')");
    }
    return OK;
  }
  size_t start = i;
  while (i < n && at(i) != ' ' && !IsControl(at(i))) ++i;
  value = line.substr(start, i - start);
  // A space-class control such as TAB may end the value; any other control character is an error.
  if (i < n && IsControl(at(i)) && !IsSpace(at(i))) {
    // The value itself is not repeated: it may be a password.
    return invalid("a control character follows the value of the key '" + key + "'");
  }
  while (i < n && IsSpace(at(i))) ++i;
  // "k=a b" is refused, while "k=a #note" stores "a".
  if (i < n && at(i) != '#') return invalid("a value with blanks is written in quotes");
  return OK;
}

int Config::read(const char* file, int* bad_line, std::string* why) {
  if (bad_line) *bad_line = 0;
  FILE* fp = FSOpenRead(Utf8ToWide(file));
  if (!fp) return 0;
  const int r = read(fp, bad_line, why);
  std::fclose(fp);
  return r;
}

int Config::read(FILE* fp, int* bad_line, std::string* why) {
  if (bad_line) *bad_line = 0;
  std::string line, key, value;
  bool too_long = false;
  int number = 0;
  while (ReadLine(fp, line, too_long)) {
    ++number;
    if (too_long) break;
    switch (parse(line, key, value, why)) {
      case EMPTY:
        break;
      case OK:
        // A later line with the same key replaces the earlier value.
        store[Utf8ToWide(key)] = Utf8ToWide(value);
        break;
      default:
        if (bad_line) *bad_line = number;
        store.clear();
        return -1;
    }
  }
  return 0;
}

int Config::get_int(const qarnstring& key) {
  // A missing key is inserted with an empty value, which yields 0.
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
    // Stopping past INT_MAX + 1 keeps the long long from overflowing; that one extra value lets
    // "-2147483648" through.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  // "+2147483648" is rejected here; text after the digits is ignored, so "12abc" gives 12.
  if (value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}
