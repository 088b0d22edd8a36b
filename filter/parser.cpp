#include "parser.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file-op.h"
#include "schema.h"
#include "utility.h"

namespace {

// What the parser knows besides the Filter it fills.
struct parser_context {
  Filter* filter;
  const section_schema* section;  // the current section
  char* section_base;             // its place in the Filter
  void* field;                    // the current key's field
  int type;                       // and its key_type
  long long line;
  int undefined_keys;
  int error;
  // Which kinds of line may come next.
  bool allow_section;
  bool allow_key;
  bool allow_continuation;  // of the current set, after a line ending in ","
};

bool IsWhite(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// A line ends at its LF, at the end of the text read, or at a comment.
bool IsLineEnd(char c) { return c == '\0' || c == '\n' || c == '#'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

const char* SkipWhite(const char* p) {
  while (IsWhite(*p)) ++p;
  return p;
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

void AllowAnyLine(parser_context& ctx) {
  ctx.allow_section = true;
  ctx.allow_key = true;
  ctx.allow_continuation = false;
}

// Decodes the escape after a backslash at `p`, advancing past it.
int ParseEscape(const char*& p, unsigned char& out) {
  const char c = *p;
  if (c == '\0' || c == '\n') return VALUE_STRING_MISSING_RIGHT_QUOTE;
  ++p;
  switch (c) {
    case 'a': out = '\a'; return NO_ERROR;
    case 'b': out = '\b'; return NO_ERROR;
    case 'f': out = '\f'; return NO_ERROR;
    case 'n': out = '\n'; return NO_ERROR;
    case 'r': out = '\r'; return NO_ERROR;
    case 't': out = '\t'; return NO_ERROR;
    case 'v': out = '\v'; return NO_ERROR;
    case '\'':
    case '"':
    case '\\':
    case '?': out = static_cast<unsigned char>(c); return NO_ERROR;
    case 'x': {
      const int high = HexDigit(p[0]);
      if (high < 0) return VALUE_STRING_ILLEGAL_CHARACTER;
      const int low = HexDigit(p[1]);
      if (low < 0) return VALUE_STRING_ILLEGAL_CHARACTER;
      out = static_cast<unsigned char>(high * 16 + low);
      p += 2;
      return NO_ERROR;
    }
    default: break;
  }
  if (c < '0' || c > '3' || !IsOctal(p[0]) || !IsOctal(p[1])) return VALUE_STRING_ILLEGAL_CHARACTER;
  out = static_cast<unsigned char>((c - '0') * 64 + (p[0] - '0') * 8 + (p[1] - '0'));
  p += 2;
  return NO_ERROR;
}

// Decodes the string that begins at `p` (its opening quote) into `out`,
// leaving `p` after the closing quote.
int ParseString(const char*& p, std::string& out) {
  if (*p != '"') return VALUE_STRING_MISSING_LEFT_QUOTE;
  ++p;
  out.clear();
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0' || c == '\n') return VALUE_STRING_MISSING_RIGHT_QUOTE;
    ++p;
    if (c == '"') break;
    if (c == '\\') {
      const int r = ParseEscape(p, c);
      if (r != NO_ERROR) return r;
    } else if (IsControl(c)) {
      return VALUE_STRING_ILLEGAL_CHARACTER;
    }
    out.push_back(static_cast<char>(c));
    if (out.size() > kParserMaxString) return VALUE_TOO_LONG;
  }
  // A decoded zero byte ends the stored text. One that comes first leaves
  // nothing, which is as empty as "": stored, an empty prefix or name would
  // match every path.
  out.resize(out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
  return out.empty() ? VALUE_STRING_EMPTY : NO_ERROR;
}

int ParseSection(parser_context& ctx, const char* p) {
  const char* name = ++p;  // after "["
  while (IsNameChar(*p)) {
    ++p;
    if (static_cast<size_t>(p - name) > kParserMaxName) return SECTION_TOO_LONG;
  }
  if (*p != ']') return IsLineEnd(*p) ? SECTION_MISSING_RIGHT_BRACKET : SECTION_ILLEGAL_CHARACTER;
  if (p == name) return SECTION_MISSING_SECTION;
  const std::string_view section_name(name, static_cast<size_t>(p - name));
  if (!IsLineEnd(*SkipWhite(p + 1))) return LINE_NOT_ENDED;
  const section_schema* section = search_section_schema(section_name, get_parser_schema());
  if (!section) return SECTION_UNDEFINED_SECTION;
  ctx.section = section;
  ctx.section_base = reinterpret_cast<char*>(ctx.filter) + section->offset;
  AllowAnyLine(ctx);
  return NO_ERROR;
}

int ParseNumber(parser_context& ctx, const char* p) {
  const char* start = p;
  const bool sign = *p == '+' || *p == '-';
  if (sign) ++p;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (IsDigit(*p)) ++p;
  } else {
    return sign || *p == '.' ? VALUE_NUMERIC_MISSING_INTEGER_PART : VALUE_NUMERIC_MISSING_VALUE;
  }
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p)) return VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
    while (IsDigit(*p)) ++p;
  }
  if (static_cast<size_t>(p - start) > kParserMaxNumber) return VALUE_TOO_LONG;
  if (!IsWhite(*p) && !IsLineEnd(*p)) return VALUE_NUMERIC_ILLEGAL_SYNTAX;
  if (!IsLineEnd(*SkipWhite(p))) return LINE_NOT_ENDED;
  // The integer part only; the conversion stops at the point. Values beyond
  // the field wrap as the conversion stores them (a negative limit so
  // becomes a very large one).
  if (ctx.type == KEY_TYPE_INT32) {
    *static_cast<int32_t*>(ctx.field) = static_cast<int32_t>(std::strtol(start, nullptr, 10));
  } else {
    *static_cast<uint64_t*>(ctx.field) = static_cast<uint64_t>(std::strtoll(start, nullptr, 10));
  }
  return NO_ERROR;
}

int ParseStringValue(parser_context& ctx, const char* p) {
  std::string text;
  const int r = ParseString(p, text);
  if (r != NO_ERROR) return r;
  if (!IsLineEnd(*SkipWhite(p))) return LINE_NOT_ENDED;
  if (vt_string_assign(static_cast<value_type_string*>(ctx.field), text.c_str()) != 0) {
    return INTERNAL_ERROR;
  }
  return NO_ERROR;
}

// Appends the strings from `p` (an opening quote) to the current set: on
// this line, and when it ends in "," on the next one that holds anything.
int ParseSetStrings(parser_context& ctx, const char* p) {
  auto* set = static_cast<value_type_string_set*>(ctx.field);
  std::string text;
  for (;;) {
    const int r = ParseString(p, text);
    if (r != NO_ERROR) return r;
    if (vt_string_set_insert(set, text.c_str()) != 0) return INTERNAL_ERROR;
    p = SkipWhite(p);
    if (IsLineEnd(*p)) {
      AllowAnyLine(ctx);
      return NO_ERROR;
    }
    if (*p != ',') return VALUE_SET_MISSING_SEPARATER;
    p = SkipWhite(p + 1);
    if (IsLineEnd(*p)) {
      ctx.allow_section = false;
      ctx.allow_key = false;
      ctx.allow_continuation = true;
      return NO_ERROR;
    }
  }
}

int ParseKeyLine(parser_context& ctx, const char* p) {
  const char* key = p;
  while (IsNameChar(*p)) ++p;
  const size_t length = static_cast<size_t>(p - key);
  if (length == 0) return KEY_MISSING_KEY;
  if (length > kParserMaxName) return KEY_TOO_LONG;
  const key_schema* schema = search_key_schema(std::string_view(key, length), ctx.section);
  if (!schema) {
    std::fprintf(stderr, "warning: unknown key (%.*s)\n", static_cast<int>(length), key);
    ++ctx.undefined_keys;
  }
  p = SkipWhite(p);
  if (*p != '=') return KEY_ILLEGAL_CHARACTER;
  p = SkipWhite(p + 1);
  if (!schema) return NO_ERROR;  // its value is not looked at

  ctx.field = ctx.section_base + schema->offset;
  ctx.type = schema->type;
  switch (schema->type) {
    case KEY_TYPE_INT32:
    case KEY_TYPE_UINT64: return ParseNumber(ctx, p);
    case KEY_TYPE_STRING: return ParseStringValue(ctx, p);
    case KEY_TYPE_STRING_SET: return ParseSetStrings(ctx, p);
    default: return INTERNAL_ERROR;
  }
}

int ParseLine(parser_context& ctx, const char* p) {
  if (ctx.allow_section && *p == '[') return ParseSection(ctx, p);
  if (ctx.allow_continuation && *p == '"') return ParseSetStrings(ctx, p);
  if (!ctx.allow_key) return LINE_NOT_EXPECTED;
  return ParseKeyLine(ctx, p);
}

}  // namespace

int parse_stream(Filter* filter, FILE* fp, parse_report* report) {
  parser_context ctx{};
  ctx.filter = filter;
  ctx.allow_section = true;

  char piece[kParserMaxLine + 1];
  while (std::fgets(piece, sizeof piece, fp)) {
    ++ctx.line;
    const char* p = SkipWhite(piece);
    if (IsLineEnd(*p)) continue;  // empty, blank or a comment
    ctx.error = ParseLine(ctx, p);
    if (ctx.error != NO_ERROR) break;
  }
  if (report) {
    report->error = ctx.error;
    report->line = ctx.error != NO_ERROR ? ctx.line : 0;
    report->read_error = std::ferror(fp) != 0;
    report->undefined_keys = ctx.undefined_keys;
  }
  if (ctx.error != NO_ERROR) {
    std::fprintf(stderr, "parser: %s at line %lld\n", get_parser_error_string(ctx.error), ctx.line);
    return PARSE_FAILED;
  }
  // A read error is no end of the file: what was read may be a cut rule file.
  if (std::ferror(fp)) return PARSE_FAILED;
  return ctx.undefined_keys > 0 ? PARSE_UNDEFINED_KEYS : PARSE_OK;
}

int parse(Filter* filter, const char* path, parse_report* report) {
  FILE* fp = FSOpenRead(Utf8ToWide(path));
  if (!fp) {
    if (report) report->open_error = errno;
    return PARSE_FAILED;
  }
  const int r = parse_stream(filter, fp, report);
  std::fclose(fp);
  return r;
}

const char* get_parser_error_string(int error) {
  static const char* const kNames[] = {
      "NO_ERROR",
      "SECTION_MISSING_LEFT_BRACKET",
      "SECTION_MISSING_RIGHT_BRACKET",
      "SECTION_MISSING_SECTION",
      "SECTION_ILLEGAL_CHARACTER",
      "SECTION_TOO_LONG",
      "SECTION_UNDEFINED_SECTION",
      "KEY_MISSING_KEY",
      "KEY_ILLEGAL_CHARACTER",
      "KEY_TOO_LONG",
      "KEY_UNDEFINED_KEY",
      "VALUE_NUMERIC_MISSING_INTEGER_PART",
      "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
      "VALUE_NUMERIC_MISSING_VALUE",
      "VALUE_NUMERIC_ILLEGAL_SYNTAX",
      "VALUE_STRING_MISSING_LEFT_QUOTE",
      "VALUE_STRING_MISSING_RIGHT_QUOTE",
      "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
      "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
      "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
      "VALUE_STRING_ILLEGAL_CHARACTER",
      "VALUE_STRING_EMPTY",
      "VALUE_SET_MISSING_SEPARATER",
      "VALUE_TOO_LONG",
      "LINE_NOT_ENDED",
      "LINE_NOT_EXPECTED",
      "INTERNAL_ERROR",
  };
  constexpr int kCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
  if (error > 0 || error <= -kCount) return "Unknown error";
  return kNames[-error];
}
