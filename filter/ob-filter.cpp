/*
 * Gives a Filter its empty state, frees it, reads a rule file into it and tests paths and sizes
 * against it. filter_init and filter_destroy walk the five sections in the same order. filter_read
 * runs the parser, accepts or refuses the result, and destroys the Filter on refusal, so a refused
 * Filter must be initialised again before reuse. The tests only read the Filter. A file path is
 * checked by its file name first, then by each folder name from the root, and the first rule that
 * fails gives the result.
 */
#include "ob-filter.h"

#include <string>

#include <cstring>

#include <cerrno>

#include <algorithm>
#include <string_view>

#include "parser.h"

// ---- Initial state and release -------------------------------------------------

namespace {

// Sets of the Directory and EA sections start smaller than the others.
constexpr size_t kSmallSetSlots = 2;

}  // namespace

int version_section_init(VersionSection* s) {
  s->major = 0;
  s->minor = 0;
  return 0;
}

int common_section_init(CommonSection* s) {
  vt_string_init(&s->black_char);
  s->max_length = 0;
  s->max_path = 0;
  // The set's init is the only step here that can fail, so its result is the section's result.
  return vt_string_set_init(&s->black_prefix, 0);
}

int file_section_init(FileSection* s) {
  vt_string_init(&s->black_char);
  s->max_size = 0;
  int r = vt_string_set_init(&s->black_ext, 0);
  // Results are ORed, so any failure makes the result non-zero while every set still gets its
  // init, and filter_destroy can follow either way.
  r |= vt_string_set_init(&s->black_name, 0);
  r |= vt_string_set_init(&s->black_prefix, 0);
  return r;
}

int directory_section_init(DirectorySection* s) {
  vt_string_init(&s->black_char);
  int r = vt_string_set_init(&s->black_name, kSmallSetSlots);
  r |= vt_string_set_init(&s->black_prefix, kSmallSetSlots);
  return r;
}

int ea_section_init(EASection* s) { return vt_string_set_init(&s->black_ea_name, kSmallSetSlots); }

// Version owns no memory, so resetting it to 0.0 is its whole release.
void version_section_destroy(VersionSection* s) { version_section_init(s); }

void common_section_destroy(CommonSection* s) {
  vt_string_destroy(&s->black_char);
  vt_string_set_destroy(&s->black_prefix);
  s->max_length = 0;
  s->max_path = 0;
}

void file_section_destroy(FileSection* s) {
  vt_string_destroy(&s->black_char);
  vt_string_set_destroy(&s->black_ext);
  vt_string_set_destroy(&s->black_name);
  vt_string_set_destroy(&s->black_prefix);
  s->max_size = 0;
}

void directory_section_destroy(DirectorySection* s) {
  vt_string_destroy(&s->black_char);
  vt_string_set_destroy(&s->black_name);
  vt_string_set_destroy(&s->black_prefix);
}

void ea_section_destroy(EASection* s) { vt_string_set_destroy(&s->black_ea_name); }

int filter_init(Filter* filter) {
  int r = version_section_init(&filter->Version);
  r |= common_section_init(&filter->Common);
  r |= file_section_init(&filter->File);
  r |= directory_section_init(&filter->Directory);
  r |= ea_section_init(&filter->EA);
  // Whatever each section returns is folded into -1, the single failure value.
  return r == 0 ? 0 : -1;
}

void filter_destroy(Filter* filter) {
  version_section_destroy(&filter->Version);
  common_section_destroy(&filter->Common);
  file_section_destroy(&filter->File);
  directory_section_destroy(&filter->Directory);
  ea_section_destroy(&filter->EA);
}

namespace {

// Picks the first cause in this order: the open failure, a syntax error with its line, a read
// error, then unknown keys. "refused" is left for a report that shows none of them.
std::string RefusalReason(const parse_report& report, const Filter& filter) {
  switch (report.open_error) {
    case 0: break;
    case ENOENT: return "is missing";
    case EISDIR: return "is a folder, not a file";
    case ELOOP: return "is a symbolic link or lies behind one (not followed)";
    case EINVAL: return "is not a regular file";
    default: return std::string("cannot be read: ") + std::strerror(report.open_error);
  }
  if (report.error != NO_ERROR) {
    return "syntax error at line " + std::to_string(report.line) + " (" + get_parser_error_string(report.error) +
           ")";
  }
  if (report.read_error) return "cannot be read to its end";
  // For example, 2 unknown keys in a version 1.0 file give "2 unknown key(s) in a file of version
  // 1.0 (allowed from version 1.1 on)".
  if (report.undefined_keys > 0) {
    return std::to_string(report.undefined_keys) + " unknown key(s) in a file of version " +
           std::to_string(filter.Version.major) + "." + std::to_string(filter.Version.minor) +
           " (allowed from version 1.1 on)";
  }
  return "refused";
}

}  // namespace

int filter_read(Filter* filter, const char* path, std::string* reason) {
  parse_report report;
  const int r = parse(filter, path, &report);
  // Files of version 1.1 and later 1.x may carry keys this schema lacks.
  const bool accepted =
      r == PARSE_OK || (r == PARSE_UNDEFINED_KEYS && filter->Version.major == 1 &&
                        filter->Version.minor > 0);
  if (accepted) return 0;
  // The reason is built before filter_destroy, because it quotes the version that filter_destroy
  // zeroes.
  if (reason) *reason = RefusalReason(report, *filter);
  filter_destroy(filter);
  return -1;
}

// ---- Tests -----------------------------------------------------------------

namespace {

// Only A to Z are folded. Non-ASCII bytes compare exactly, so "É" and "é" stay different.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Bytes of the UTF-8 character that begins at `text[i]`: its lead byte and
// the continuation bytes that follow it, as many as the lead byte announces.
// A stray or invalid byte is a character of its own.
size_t CharLength(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  // Lead byte 0xC3 wants 2 bytes, so "é" (C3 A9) is one character. Bytes 0x80 to 0xBF and 0xF8 to
  // 0xFF are characters of one byte.
  const size_t want = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xC0 && lead <= 0xDF ? 2 : 1;
  size_t n = 1;
  // Stops at the view's end or at a byte that is not a continuation byte, so a cut character is
  // shorter than its lead byte announces and is never read past the text.
  while (n < want && i + n < text.size() &&
         (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

// Character rule: the name holds a character of `chars`. Characters are
// compared whole, so a rule "é" does not exclude every name holding another
// letter that shares its first byte.
bool HoldsCharOf(std::string_view name, const value_type_string& chars) {
  // A rule that was never set has no text and excludes nothing.
  if (!chars.str) return false;
  const std::string_view rule(chars.str);
  for (size_t i = 0; i < name.size();) {
    const size_t n = CharLength(name, i);
    const std::string_view c = name.substr(i, n);
    // An ASCII byte is always a character of its own, in the rule as well.
    if (static_cast<unsigned char>(c[0]) < 0x80) {
      if (rule.find(c[0]) != std::string_view::npos) return true;
      i += n;
      continue;
    }
    // A non-ASCII character of the name must equal one whole character of the rule, which is
    // walked with the same CharLength.
    for (size_t j = 0; j < rule.size();) {
      const size_t m = CharLength(rule, j);
      if (rule.substr(j, m) == c) return true;
      j += m;
    }
    i += n;
  }
  return false;
}

// Prefix rule. Empty strings never match (the parser refuses them anyway).
bool HasPrefixOf(std::string_view name, const value_type_string_set& prefixes) {
  for (size_t i = 0; i < prefixes.used; ++i) {
    const std::string_view prefix(prefixes.set[i]);
    // Compared ignoring ASCII case, so prefix "tmp" excludes "TMPfile". A prefix longer than the
    // name never matches.
    if (!prefix.empty() && prefix.size() <= name.size() &&
        EqualIgnoringAsciiCase(name.substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

// Name and extension rules.
bool EqualsOneOf(std::string_view name, const value_type_string_set& names) {
  for (size_t i = 0; i < names.used; ++i) {
    const std::string_view entry(names.set[i]);
    if (!entry.empty() && EqualIgnoringAsciiCase(name, entry)) return true;
  }
  return false;
}

// A limit of 0 means no limit. Length counts bytes, so "é" counts 2.
bool TooLong(std::string_view name, uint64_t limit) { return limit != 0 && name.size() > limit; }

// Common rules come before Directory rules, and the first match names the result. A name holding a
// black character and a black prefix therefore reports FILTER_BLACK_CHAR.
int TestFolderName(const Filter* f, std::string_view name) {
  if (HoldsCharOf(name, f->Common.black_char)) return FILTER_BLACK_CHAR;
  if (HasPrefixOf(name, f->Common.black_prefix)) return FILTER_BLACK_PREFIX;
  if (TooLong(name, f->Common.max_length)) return FILTER_MAX_LENGTH;
  if (HoldsCharOf(name, f->Directory.black_char)) return FILTER_BLACK_CHAR;
  if (EqualsOneOf(name, f->Directory.black_name)) return FILTER_BLACK_NAME;
  if (HasPrefixOf(name, f->Directory.black_prefix)) return FILTER_BLACK_PREFIX;
  return FILTER_PASS;
}

// Every name between "/" characters, from the root down; each is tested
// whole, however long.
int TestFolderNames(const Filter* f, std::string_view folders) {
  // For "/a//b/" this tests "a" and then "b". Runs of "/" are skipped, so no empty name is tested
  // and a path of slashes alone passes.
  size_t i = 0;
  while (i < folders.size()) {
    if (folders[i] == '/') {
      ++i;
      continue;
    }
    // find gives npos for the last name, and min turns that into the text's end.
    const size_t end = std::min(folders.find('/', i), folders.size());
    const int r = TestFolderName(f, folders.substr(i, end - i));
    if (r != FILTER_PASS) return r;
    i = end;
  }
  return FILTER_PASS;
}

int TestFileName(const Filter* f, std::string_view name) {
  // Unlike folder names, length is tested first here, so a long name that also holds a black
  // character reports FILTER_MAX_LENGTH.
  if (TooLong(name, f->Common.max_length)) return FILTER_MAX_LENGTH;
  if (HoldsCharOf(name, f->Common.black_char)) return FILTER_BLACK_CHAR;
  if (HasPrefixOf(name, f->Common.black_prefix)) return FILTER_BLACK_PREFIX;
  if (HoldsCharOf(name, f->File.black_char)) return FILTER_BLACK_CHAR;
  // The extension follows the last "." that is not the name's first character.
  const size_t dot = name.rfind('.');
  // In "archive.tar.gz" the extension is "gz". In ".profile" the only dot comes first, so there is
  // none. "name." leaves an empty extension, which no non-empty entry equals.
  if (dot != std::string_view::npos && dot != 0 &&
      EqualsOneOf(name.substr(dot + 1), f->File.black_ext)) {
    return FILTER_BLACK_EXT;
  }
  if (EqualsOneOf(name, f->File.black_name)) return FILTER_BLACK_NAME;
  if (HasPrefixOf(name, f->File.black_prefix)) return FILTER_BLACK_PREFIX;
  return FILTER_PASS;
}

}  // namespace

int filter_test_path(const Filter* filter, bool is_dir, const char* path) {
  const std::string_view text(path);
  if (is_dir) {
    // A folder path need not begin with "/".
    if (text.size() > kFilterMaxFolderPart) return FILTER_BAD_PATH;
    return TestFolderNames(filter, text);
  }
  if (text.empty() || text[0] != '/') return FILTER_BAD_PATH;
  const size_t slash = text.rfind('/');
  // For "/a/b.txt" the folders are "/a/" and the name is "b.txt". For "/" the name is empty and is
  // still tested.
  const std::string_view folders = text.substr(0, slash + 1);
  const std::string_view name = text.substr(slash + 1);
  if (folders.size() > kFilterMaxFolderPart || name.size() > kFilterMaxName) return FILTER_BAD_PATH;
  const int r = TestFileName(filter, name);
  // The file name's rules take precedence, and folders are tested only when it passes.
  return r != FILTER_PASS ? r : TestFolderNames(filter, folders);
}

int filter_test_file_size(const Filter* filter, uint64_t size) {
  const uint64_t limit = filter->File.max_size;
  // A size equal to the limit passes; only a size above it is excluded.
  return limit != 0 && size > limit ? FILTER_MAX_SIZE : FILTER_PASS;
}

int filter_test_full_path_size(const Filter* filter, uint64_t size) {
  const uint64_t limit = filter->Common.max_path;
  return limit != 0 && size > limit ? FILTER_MAX_PATH : FILTER_PASS;
}
