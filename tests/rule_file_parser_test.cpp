// The rule-file grammar: results, error names and lines, stored values.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "filter-support.h"
#include "parser.h"
#include "schema.h"
#include "test-support.h"

namespace {

// Copies only the first `used` entries of the set into a vector, so that `EXPECT_EQ` compares
// whole lists in order and prints them when they differ. Slots past `used` are never read.
std::vector<std::string> Strings(const value_type_string_set& s) {
  std::vector<std::string> v;
  for (size_t i = 0; i < s.used; ++i) v.push_back(s.set[i]);
  return v;
}

std::string Str(const value_type_string& s) { return s.str ? s.str : "<none>"; }

// One grammar case: the input text, and either no error or the error name with the line on which
// the parser must report it.
struct SyntaxRow {
  const char* name;
  std::string text;
  const char* error;  // nullptr: no error expected
  int line;
};

}  // namespace

// Each row parses into its own fresh filter, so no row can leave state for the next. A row that
// expects success must also leave `err` empty, so even a warning, such as one for an unknown key,
// fails it. `line` is read only when `error` is set.
TEST(RuleFileParserTest, SyntaxTable) {
  // A 33-character name is rejected with SECTION_TOO_LONG. `substr(1)` gives 32 characters, which
  // get past the length check and fail only as an unknown section, so the limit is 32.
  const std::string long_name(33, 'a');
  // "1" plus 510 zeros is 511 characters and is accepted; adding one more "0" makes 512, the first
  // length rejected with VALUE_TOO_LONG. Quoted strings allow 512 bytes. The "escapes count once"
  // row shows that the string limit counts decoded bytes: 511 plain bytes plus `\x41` add up to
  // 512 and pass.
  const std::string digits511 = "1" + std::string(510, '0');
  const std::string bytes512(512, 'x');
  const SyntaxRow rows[] = {
      {"comments, blank lines and CRLF", "# c\n\n  \t\n[Common] # c\r\nmax_length = 8 # c\r\n", nullptr, 0},
      {"a key line first", "# c\n\nmax_length = 1\n", "LINE_NOT_EXPECTED", 3},
      {"blanks in the brackets", "[ Common ]\n", "SECTION_ILLEGAL_CHARACTER", 1},
      {"section in lower case", "[common]\n", "SECTION_UNDEFINED_SECTION", 1},
      {"no right bracket", "[Common\n", "SECTION_MISSING_RIGHT_BRACKET", 1},
      {"comment before the bracket", "[Comm#on]\n", "SECTION_MISSING_RIGHT_BRACKET", 1},
      {"empty brackets", "[]\n", "SECTION_MISSING_SECTION", 1},
      {"33-character section", "[" + long_name + "]\n", "SECTION_TOO_LONG", 1},
      {"32-character section", "[" + long_name.substr(1) + "]\n", "SECTION_UNDEFINED_SECTION", 1},
      {"text after the header", "[Common] x\n", "LINE_NOT_ENDED", 1},
      {"no key", "[Common]\n= 3\n", "KEY_MISSING_KEY", 2},
      {"no equals sign", "[Common]\nmax_length 3\n", "KEY_ILLEGAL_CHARACTER", 2},
      {"33-character key", "[Common]\n" + long_name + " = 1\n", "KEY_TOO_LONG", 2},
      {"fraction dropped", "[Common]\nmax_length = 1.5\n", nullptr, 0},
      {"point first", "[Common]\nmax_length = .5\n", "VALUE_NUMERIC_MISSING_INTEGER_PART", 2},
      {"sign alone", "[Common]\nmax_length = -\n", "VALUE_NUMERIC_MISSING_INTEGER_PART", 2},
      {"point last", "[Common]\nmax_length = 5.\n", "VALUE_NUMERIC_MISSING_FRACTIONAL_PART", 2},
      {"no number", "[Common]\nmax_length =\n", "VALUE_NUMERIC_MISSING_VALUE", 2},
      {"a word", "[Common]\nmax_length = ten\n", "VALUE_NUMERIC_MISSING_VALUE", 2},
      {"leading zero", "[Common]\nmax_length = 05\n", "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2},
      {"exponent", "[Common]\nmax_length = 1e3\n", "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2},
      {"two numbers", "[Common]\nmax_length = 1 2\n", "LINE_NOT_ENDED", 2},
      {"511-character number", "[Common]\nmax_length = " + digits511 + "\n", nullptr, 0},
      {"512-character number", "[Common]\nmax_length = " + digits511 + "0\n", "VALUE_TOO_LONG", 2},
      {"no quotes", "[Common]\nblack_char = ab\n", "VALUE_STRING_MISSING_LEFT_QUOTE", 2},
      {"line ends in a string", "[Common]\nblack_char = \"ab\n", "VALUE_STRING_MISSING_RIGHT_QUOTE", 2},
      {"file ends in a string", "[Common]\nblack_char = \"ab", "VALUE_STRING_MISSING_RIGHT_QUOTE", 2},
      {"backslash last", "[Common]\nblack_char = \"ab\\\n", "VALUE_STRING_MISSING_RIGHT_QUOTE", 2},
      {"TAB byte", "[Common]\nblack_char = \"a\tb\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"DEL byte", "[Common]\nblack_char = \"a\x7f\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"backslash 8", "[Common]\nblack_char = \"\\8\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"octal above 377", "[Common]\nblack_char = \"\\477\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"two octal digits", "[Common]\nblack_char = \"\\01\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"one hex digit", "[Common]\nblack_char = \"\\x4\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"unknown escape", "[Common]\nblack_char = \"\\q\"\n", "VALUE_STRING_ILLEGAL_CHARACTER", 2},
      {"empty string", "[Common]\nblack_char = \"\"\n", "VALUE_STRING_EMPTY", 2},
      {"zero byte first", "[Common]\nblack_prefix = \"\\000\"\n", "VALUE_STRING_EMPTY", 2},
      {"octal zero first", "[File]\nblack_name = \"\\000abc\"\n", "VALUE_STRING_EMPTY", 2},
      {"hex zero first", "[Directory]\nblack_name = \"\\x00\"\n", "VALUE_STRING_EMPTY", 2},
      {"zero byte later", "[Common]\nblack_char = \"ab\\000cd\"\n", nullptr, 0},
      {"512 bytes", "[Common]\nblack_char = \"" + bytes512 + "\"\n", nullptr, 0},
      {"513 bytes", "[Common]\nblack_char = \"" + bytes512 + "x\"\n", "VALUE_TOO_LONG", 2},
      {"escapes count once", "[Common]\nblack_char = \"" + bytes512.substr(1) + "\\x41\"\n", nullptr, 0},
      {"text after a string", "[Common]\nblack_char = \"a\" \"b\"\n", "LINE_NOT_ENDED", 2},
      {"set without comma", "[File]\nblack_ext = \"a\" \"b\"\n", "VALUE_SET_MISSING_SEPARATER", 2},
      {"set with other text", "[File]\nblack_ext = \"a\" x\n", "VALUE_SET_MISSING_SEPARATER", 2},
      {"comma and a word", "[File]\nblack_ext = \"a\", b\n", "VALUE_STRING_MISSING_LEFT_QUOTE", 2},
      {"continuation not a string", "[File]\nblack_ext = \"a\",\nmax_size = 1\n", "LINE_NOT_EXPECTED", 3},
      {"continuation a header", "[File]\nblack_ext = \"a\",\n[Common]\n", "LINE_NOT_EXPECTED", 3},
      {"continuation at the end of the file", "[File]\nblack_ext = \"a\",\n# c\n", nullptr, 0},
      {"error line counted past comments", "[File]\n#\n\n# x\nmax_size = 1x\n", "VALUE_NUMERIC_ILLEGAL_SYNTAX", 5},
  };
  for (const SyntaxRow& r : rows) {
    ScopedFilter f;
    // `ParseText` hands the text to the parser and returns its result together with what was
    // written to standard error (`err`) and standard output (`out`).
    const ParseOutcome o = ParseText(&f.f, r.text);
    if (!r.error) {
      EXPECT_EQ(o.result, PARSE_OK) << r.name << ": " << o.err;
      EXPECT_EQ(o.err, "") << r.name;
    } else {
      EXPECT_EQ(o.result, PARSE_FAILED) << r.name;
      EXPECT_EQ(o.err, std::string("parser: ") + r.error + " at line " + std::to_string(r.line) + "\n")
          << r.name;
    }
  }
}

TEST(RuleFileParserTest, UnknownKeysAreWarnedAndTheirValuesSkipped) {
  ScopedFilter f;
  // `max_age` is not a File key, so its value is skipped without being checked. The leading zero
  // in "05" would otherwise be an error, and so would the unterminated string after `colour` in
  // [EA].
  const ParseOutcome o =
      ParseText(&f.f, "[File]\nmax_age = 05 whatever\nblack_ext = \"tmp\"\n[EA]\ncolour = \"x\n");
  // Unknown keys make the result PARSE_UNDEFINED_KEYS instead of PARSE_OK. Known keys on later
  // lines, such as `black_ext`, are still stored.
  EXPECT_EQ(o.result, PARSE_UNDEFINED_KEYS);
  // Warnings go to standard error, with the errors: standard output is the
  // program's own.
  EXPECT_EQ(o.err, "warning: unknown key (max_age)\nwarning: unknown key (colour)\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Strings(f.f.File.black_ext), std::vector<std::string>{"tmp"});
}

TEST(RuleFileParserTest, NumbersAreStoredByTheirIntegerPart) {
  ScopedFilter f;
  // The fraction is dropped, not rounded: -3.9 is stored as -3 and 1.5 as 1. 3000000000 does not
  // fit in `minor`, so what is stored equals the 32-bit cast. -1 given for an unsigned 64-bit
  // limit is stored as UINT64_MAX, and "+0" is an accepted signed zero.
  ASSERT_EQ(ParseText(&f.f,
                      "[Version]\nmajor = -3.9\nminor = 3000000000\n"
                      "[Common]\nmax_length = 1.5\nmax_path = -1\n[File]\nmax_size = +0\n")
                .result,
            PARSE_OK);
  EXPECT_EQ(f.f.Version.major, -3);
  EXPECT_EQ(f.f.Version.minor, static_cast<int32_t>(3000000000LL));
  EXPECT_EQ(f.f.Common.max_length, 1u);
  EXPECT_EQ(f.f.Common.max_path, UINT64_MAX);  // a negative limit is a very large one
  EXPECT_EQ(f.f.File.max_size, 0u);
}

TEST(RuleFileParserTest, EscapesAreDecoded) {
  ScopedFilter f;
  // `\x41` and `\101` each decode to "A". Hex digits may be in either case (`\xfF`), and `\377`
  // gives the same byte 0xff. In `black_name`, bytes above 0x7f are kept as they are, and a "#"
  // inside quotes is text, not the start of a comment.
  ASSERT_EQ(ParseText(&f.f,
                      "[Common]\nblack_char = \"\\x41\\101\\a\\b\\f\\n\\r\\t\\v\\'\\\"\\\\\\?\\xfF\\377\"\n"
                      "[File]\nblack_char = \"ab\\000cd\"\nblack_name = \"caf\xc3\xa9#1\"\n")
                .result,
            PARSE_OK);
  EXPECT_EQ(Str(f.f.Common.black_char), "AA\a\b\f\n\r\t\v'\"\\?\xff\xff");
  EXPECT_EQ(Str(f.f.File.black_char), "ab");  // a zero byte ends the text
  EXPECT_EQ(Strings(f.f.File.black_name), std::vector<std::string>{"caf\xc3\xa9#1"});
}

TEST(RuleFileParserTest, SetsCollectAndStringsReplace) {
  ScopedFilter f;
  // A trailing comma carries the set onto the next line that holds a string, past comment lines,
  // blank lines and leading blanks. Duplicates are kept ("a" appears twice). Reopening [Directory]
  // after [Common] adds "d" to the same set, while the single string `black_char` is replaced by
  // "y".
  ASSERT_EQ(ParseText(&f.f,
                      "[Directory]\nblack_name = \"a\", \"b\",\n# between\n\n  \"c\",\n\"a\"\n"
                      "black_char = \"x\"\n"
                      "[Common]\n"
                      "[Directory]\nblack_name = \"d\"\nblack_char = \"y\"\n")
                .result,
            PARSE_OK);
  // Five entries in a set that starts with 2 slots: it grows to 4 at the third entry and to 8 at
  // the fifth.
  EXPECT_EQ(Strings(f.f.Directory.black_name), (std::vector<std::string>{"a", "b", "c", "a", "d"}));
  EXPECT_EQ(Str(f.f.Directory.black_char), "y");
  // Directory sets start with 2 slots and double.
  EXPECT_EQ(f.f.Directory.black_name.capacity, 8u);
}

// A fresh filter has empty sets with 4 slots in Common and File and 2 in Directory and EA, and a
// null pointer for each single string.
TEST(RuleFileParserTest, InitialStateAndSlotDoubling) {
  ScopedFilter f;
  EXPECT_EQ(f.f.Common.black_prefix.capacity, 4u);
  EXPECT_EQ(f.f.File.black_ext.capacity, 4u);
  EXPECT_EQ(f.f.Directory.black_prefix.capacity, 2u);
  EXPECT_EQ(f.f.EA.black_ea_name.capacity, 2u);
  EXPECT_EQ(f.f.Common.black_char.str, nullptr);
  // `vt_string_set_insert` returns 0 on success. Five inserts into 4 slots grow the set to 8 and
  // keep the order in which the entries were inserted.
  for (const char* s : {"1", "2", "3", "4", "5"}) ASSERT_EQ(vt_string_set_insert(&f.f.Common.black_prefix, s), 0);
  EXPECT_EQ(f.f.Common.black_prefix.capacity, 8u);
  EXPECT_EQ(Strings(f.f.Common.black_prefix), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  // `filter_destroy` frees the set storage and sets its pointer and capacity to null and zero, so
  // a second call finds nothing to free. `filter_init` then makes the filter usable again, with
  // empty sets.
  filter_destroy(&f.f);
  EXPECT_EQ(f.f.Common.black_prefix.set, nullptr);
  EXPECT_EQ(f.f.Common.black_prefix.capacity, 0u);
  filter_destroy(&f.f);  // twice is harmless
  ASSERT_EQ(filter_init(&f.f), 0);
  EXPECT_EQ(f.f.Common.black_prefix.used, 0u);
}

// `parse` does not roll back on failure. Values stored before the failing line stay, and so do the
// two strings that came before the bad token on that same line. Discarding them on failure is
// `ReadText`'s job, as RefusedFileLeavesNothing shows.
TEST(RuleFileParserTest, ValuesBeforeAnErrorStay) {
  ScopedFilter f;
  EXPECT_EQ(ParseText(&f.f, "[Common]\nmax_length = 7\nblack_prefix = \"~\", \"$\" x\n").result, PARSE_FAILED);
  EXPECT_EQ(f.f.Common.max_length, 7u);
  EXPECT_EQ(Strings(f.f.Common.black_prefix), (std::vector<std::string>{"~", "$"}));
}

TEST(RuleFileParserTest, LongLinesAreReadInPieces) {
  // A comment of 1024 bytes fills one piece; the rest of its line is read
  // as a line of its own, and counted.
  ScopedFilter f;
  const ParseOutcome o =
      ParseText(&f.f, "[File]\n#" + std::string(1023, 'x') + "max_size = 7\noops\n");
  EXPECT_EQ(f.f.File.max_size, 7u);
  EXPECT_EQ(o.err, "warning: unknown key (oops)\nparser: KEY_ILLEGAL_CHARACTER at line 4\n");
}

TEST(RuleFileParserTest, FilesThatCannotBeRead) {
  TempDir dir;
  ScopedFilter f;
  // Every refused path below leaves the filter untouched, which is checked after the loop, before
  // a regular file is finally read.
  EXPECT_EQ(parse(&f.f, (dir / "missing").c_str()), PARSE_FAILED);
  // A folder opens but cannot be read: no empty rule set is made of it.
  EXPECT_EQ(parse(&f.f, dir.path().c_str()), PARSE_FAILED);
  // Neither a FIFO (never waited for) nor a link (never followed) is read.
  WriteFile(dir / "rules", "[File]\nblack_ext = \"tmp\"\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "rules").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"fifo", "link"}) {
    const std::string path = dir / name;
    int result = PARSE_OK;
    // `ReturnsWithoutWaitingOnFifo` runs the call, reports whether it came back, and stores the
    // call's return value in `result`.
    ASSERT_TRUE(ReturnsWithoutWaitingOnFifo(path, [&] { return parse(&f.f, path.c_str()); }, &result)) << name;
    EXPECT_EQ(result, PARSE_FAILED) << name;
  }
  EXPECT_EQ(f.f.File.black_ext.used, 0u);
  EXPECT_EQ(parse(&f.f, (dir / "rules").c_str()), PARSE_OK);
  EXPECT_EQ(f.f.File.black_ext.used, 1u);
}

// In these rows, a file with an unknown key is accepted only with major 1 and a minor of 1 or
// more. Without unknown keys, any version passes, even 9.9 or no [Version] section at all.
TEST(RuleFileParserTest, VersionMatrix) {
  struct Row {
    const char* version;  // lines of the Version section, or "" for none
    bool unknown_key;
    int expected;
  } rows[] = {
      {"", false, 0},
      {"", true, -1},
      {"major = 1\nminor = 0\n", false, 0},
      {"major = 1\nminor = 0\n", true, -1},
      {"major = 1\nminor = 1\n", true, 0},
      {"major = 1\nminor = 7\n", true, 0},
      {"major = 1\n", true, -1},
      {"major = 0\nminor = 9\n", true, -1},
      {"major = 2\nminor = 0\n", true, -1},
      {"major = 2\nminor = 1\n", true, -1},
      {"major = 9\nminor = 9\n", false, 0},
  };
  for (const Row& r : rows) {
    ScopedFilter f;
    // An empty `version` string means the file has no [Version] section.
    std::string text = r.version[0] ? std::string("[Version]\n") + r.version : "";
    text += "[File]\nblack_ext = \"tmp\"\n";
    if (r.unknown_key) text += "max_age = 3\n";
    const int got = ReadText(&f.f, text);
    EXPECT_EQ(got, r.expected) << r.version << " unknown key: " << r.unknown_key;
    // A refused file leaves a destroyed filter that excludes nothing.
    EXPECT_EQ(f.f.File.black_ext.used, got == 0 ? 1u : 0u) << r.version;
  }
}

TEST(RuleFileParserTest, RefusedFileLeavesNothing) {
  ScopedFilter f;
  // Unlike `parse`, `ReadText` destroys the filter on failure. The `max_length` and `black_char`
  // values parsed before the bad "05" are gone, and a missing file gives -1 in the same way.
  EXPECT_EQ(ReadText(&f.f, "[Common]\nmax_length = 8\nblack_char = \":\"\n[File]\nmax_size = 05\n"), -1);
  EXPECT_EQ(f.f.Common.max_length, 0u);
  EXPECT_EQ(f.f.Common.black_char.str, nullptr);
  TempDir dir;
  EXPECT_EQ(filter_read(&f.f, (dir / "missing").c_str()), -1);
}

TEST(RuleFileParserTest, ErrorNames) {
  // Error codes are 0 or negative and have names from 0 down to -26. Anything outside that range,
  // positive values and INT_MIN included, gets "Unknown error" and is never used to index the name
  // table.
  EXPECT_STREQ(get_parser_error_string(0), "NO_ERROR");
  EXPECT_STREQ(get_parser_error_string(-1), "SECTION_MISSING_LEFT_BRACKET");
  EXPECT_STREQ(get_parser_error_string(-10), "KEY_UNDEFINED_KEY");
  EXPECT_STREQ(get_parser_error_string(-22), "VALUE_SET_MISSING_SEPARATER");
  EXPECT_STREQ(get_parser_error_string(-26), "INTERNAL_ERROR");
  EXPECT_STREQ(get_parser_error_string(-27), "Unknown error");
  EXPECT_STREQ(get_parser_error_string(1), "Unknown error");
  EXPECT_STREQ(get_parser_error_string(INT_MIN), "Unknown error");
}

TEST(RuleFileParserTest, Schema) {
  // Section and key lookups are case-sensitive. In these rows, type 0 holds the Version numbers, 1
  // the limits, 2 single strings and 3 sets.
  const parser_schema* schema = get_parser_schema();
  ASSERT_EQ(schema->section_count, 5u);
  EXPECT_EQ(search_section_schema("common", schema), nullptr);
  EXPECT_EQ(search_section_schema("", schema), nullptr);
  struct Row {
    const char* section;
    const char* key;
    int type;
  } rows[] = {
      {"Version", "major", 0},       {"Version", "minor", 0},       {"Common", "black_char", 2},
      {"Common", "black_prefix", 3}, {"Common", "max_length", 1},   {"Common", "max_path", 1},
      {"File", "black_char", 2},     {"File", "black_ext", 3},      {"File", "black_name", 3},
      {"File", "black_prefix", 3},   {"File", "max_size", 1},       {"Directory", "black_char", 2},
      {"Directory", "black_name", 3}, {"Directory", "black_prefix", 3}, {"EA", "black_ea_name", 3},
  };
  size_t keys = 0;
  for (const Row& r : rows) {
    const section_schema* s = search_section_schema(r.section, schema);
    ASSERT_NE(s, nullptr) << r.section;
    const key_schema* k = search_key_schema(r.key, s);
    ASSERT_NE(k, nullptr) << r.section << "." << r.key;
    EXPECT_EQ(k->type, r.type) << r.section << "." << r.key;
  }
  // The `key_count` values of all sections add up to the number of table rows, so the table covers
  // every key in the schema.
  for (size_t i = 0; i < schema->section_count; ++i) keys += schema->sections[i].key_count;
  EXPECT_EQ(keys, std::size(rows));
  EXPECT_EQ(search_key_schema("Major", search_section_schema("Version", schema)), nullptr);
  // Keys belong to their own section: `max_size` exists under File but not under Common.
  EXPECT_EQ(search_key_schema("max_size", search_section_schema("Common", schema)), nullptr);
}

TEST(RuleFileParserTest, TheFuzzCorpusHoldsValidRuleFiles) {
  size_t files = 0;
  // Every file in the fuzz corpus must be fully accepted by `ReadText`. Requiring at least 5 files
  // keeps an empty corpus folder from passing.
  for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR "/fuzz/corpus")) {
    ScopedFilter f;
    EXPECT_EQ(ReadText(&f.f, ReadFile(entry.path().string())), 0) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 5u);
}
