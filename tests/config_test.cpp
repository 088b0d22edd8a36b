/*
 * Tests Config's static line parser, its file reader, its lookups and its reasons for invalid
 * lines, mostly as tables of rows run in loops. Each row's name is streamed into the expectations
 * so a failure names its case. The file tests write text into a TempDir and call read() on a path,
 * which returns 0 or -1. Entries are counted with std::distance over begin() and end().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "test-support.h"

namespace {

// One case for Config::parse. key and value are compared only when result is OK, so rows that
// expect EMPTY or INVALID carry empty strings that are never checked.
struct ParseRow {
  const char* name;
  std::string line;
  int result;
  const char* key;
  const char* value;
};

}  // namespace

// Blanks around '=' are dropped, and the first '=' splits key from value ("tag=a=b"). '#' starts a
// comment only after a blank ("tag=a#b" keeps a#b). Quotes keep blanks and '#'. A bare key with
// nothing after it reads as EMPTY ("user", "user#x"), but a blank after it makes the line INVALID.
TEST(ConfigTest, LineGrammar) {
  const ParseRow rows[] = {
      {"plain", "port=6690", Config::OK, "port", "6690"},
      {"blanks around =", "port = 6690", Config::OK, "port", "6690"},
      {"tabs and indent", "\t port\t=\t6690", Config::OK, "port", "6690"},
      {"trailing comment", "port = 6690 # the server", Config::OK, "port", "6690"},
      {"# inside value", "tag=a#b", Config::OK, "tag", "a#b"},
      {"= inside value", "tag=a=b", Config::OK, "tag", "a=b"},
      {"quoted blank", "watch = \"/my files\"", Config::OK, "watch", "/my files"},
      {"single quoted", "watch='it\"s # here'", Config::OK, "watch", "it\"s # here"},
      {"empty double", "user = \"\"", Config::OK, "user", ""},
      {"empty single", "user=''", Config::OK, "user", ""},
      {"empty key", "=value", Config::OK, "", "value"},
      {"blank line", "   ", Config::EMPTY, "", ""},
      {"empty line", "", Config::EMPTY, "", ""},
      {"comment", "# just a comment", Config::EMPTY, "", ""},
      {"key alone", "user", Config::EMPTY, "", ""},
      {"key then #", "user#x", Config::EMPTY, "", ""},
      {"key then blank", "user ", Config::INVALID, "", ""},
      {"key blank comment", "user # x", Config::INVALID, "", ""},
      {"section header", "[general]", Config::INVALID, "", ""},
      {"no value", "key =", Config::INVALID, "", ""},
      {"no value blank", "key = ", Config::INVALID, "", ""},
      {"two words", "watch = /my files", Config::INVALID, "", ""},
      {"text after quote", "watch = \"a\"b", Config::INVALID, "", ""},
      {"unclosed quote", "watch = \"abc", Config::INVALID, "", ""},
      {"tab in quotes", "watch = \"a\tb\"", Config::INVALID, "", ""},
      {"control after value", std::string("k=v\x01"), Config::INVALID, "", ""},
      {"utf-8 value", "client=Zoë@home", Config::OK, "client", "Zoë@home"},
  };
  for (const auto& r : rows) {
    std::string key, value;
    EXPECT_EQ(Config::parse(r.line, key, value), r.result) << r.name;
    // key and value are not checked for rows that do not parse, so nothing is assumed about what
    // parse leaves in them then.
    if (r.result == Config::OK) {
      EXPECT_EQ(key, r.key) << r.name;
      EXPECT_EQ(value, r.value) << r.name;
    }
  }
}

// A syntax error on any line returns -1 and leaves no entries, even those from earlier lines. A
// line too long to read stops reading but still returns 0: "b=" plus 8200 bytes is 8202, past the
// longest line, so only a=1 is kept.
TEST(ConfigTest, ReadFiles) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string content;
    int result;
    size_t entries;
  } rows[] = {
      {"empty", "", 0, 0},
      {"comments and blanks", "# a\n\n   \n#b\n", 0, 0},
      {"crlf lines", "port=1\r\nuser = \"x y\"\r\n", 0, 2},
      {"no final line end", "a=1\nb=2", 0, 2},
      {"later line wins", "a=1\na=2\n", 0, 1},
      {"error on last line empties all", "a=1\nb=2\nc = d e\n", -1, 0},
      {"long line stops reading", "a=1\nb=" + std::string(8200, 'x') + "\nc=3\n", 0, 1},
  };
  for (const auto& r : rows) {
    const std::string path = dir / "conf";
    WriteFile(path, r.content);
    // A fresh Config for each row, so no entries carry over from the row before.
    Config c;
    EXPECT_EQ(c.read(path.c_str()), r.result) << r.name;
    EXPECT_EQ(static_cast<size_t>(std::distance(c.begin(), c.end())), r.entries) << r.name;
  }
}

TEST(ConfigTest, ValuesAfterCrlfAndLongestLine) {
  TempDir dir;
  const std::string path = dir / "conf";
  // 8191 bytes before the line end is the longest line read; a CR does not count.
  const std::string longest = "v=" + std::string(8189, 'y');
  // Every line ends in CRLF, so the values below show the CR is stripped before parsing. The
  // 8191-byte line is read whole, giving a value of 8189 bytes.
  WriteFile(path, "port = 6690\r\nwatch = \"/a b\"\r\n" + longest + "\r\n");
  Config c;
  ASSERT_EQ(c.read(path.c_str()), 0);
  EXPECT_EQ(c[L"port"], L"6690");
  EXPECT_EQ(c[L"watch"], L"/a b");
  EXPECT_EQ(c[L"v"].size(), 8189u);
}

// A missing file returns 0 and keeps the entries already set. A file with a bad line returns -1
// and clears every entry, including one set before the call.
TEST(ConfigTest, MissingFileKeepsEntriesAndSyntaxErrorDropsThem) {
  TempDir dir;
  Config c;
  c[L"kept"] = L"1";
  EXPECT_EQ(c.read((dir / "absent").c_str()), 0);
  EXPECT_EQ(c[L"kept"], L"1");
  WriteFile(dir / "bad", "a=1\nbad line\n");
  EXPECT_EQ(c.read((dir / "bad").c_str()), -1);
  EXPECT_EQ(c.begin(), c.end());
}

// The daemon reads its files before anything else runs: a FIFO in their place
// must not stop it waiting for a writer, and a link is not followed.
TEST(ConfigTest, WhatIsNoRegularFileReadsAsAbsent) {
  TempDir dir;
  WriteFile(dir / "real", "a=1\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"fifo", "link"}) {
    Config c;
    c[L"kept"] = L"1";
    const std::string path = dir / name;
    // Starts at -1, so a read that never stores its answer fails the check for 0.
    int result = -1;
    ASSERT_TRUE(ReturnsWithoutWaitingOnFifo(path, [&] { return c.read(path.c_str()); }, &result)) << name;
    EXPECT_EQ(result, 0) << name;
    EXPECT_EQ(c[L"kept"], L"1") << name;
    // The one entry is the preset "kept"; the link target's a=1 is not read through the link.
    EXPECT_EQ(std::distance(c.begin(), c.end()), 1) << name << ": nothing read";
  }
}

// Leading blanks and a sign are accepted, and digits are read up to the first other character
// ("12abc" gives 12, "3.9" gives 3). Hex is not read ("0x1F" gives 0). A value outside int, such
// as 2147483648, gives 0 rather than a clamped value.
TEST(ConfigTest, GetIntAndGetBool) {
  struct Row {
    const wchar_t* value;
    int expected;
  } ints[] = {
      {L"42", 42},          {L"-17", -17},         {L"+8", 8},
      {L"  12abc", 12},     {L"3.9", 3},           {L"0x1F", 0},
      {L"word", 0},         {L"", 0},              {L"2147483647", 2147483647},
      {L"-2147483648", -2147483647 - 1},           {L"2147483648", 0},
      {L"99999999999999999999", 0},                {L"-", 0},
  };
  for (const auto& r : ints) {
    Config c;
    c[L"k"] = r.value;
    EXPECT_EQ(c.get_int(L"k"), r.expected) << r.value;
  }
  Config c;
  EXPECT_EQ(c.get_int(L"absent"), 0);
  c[L"a"] = L"true";
  c[L"b"] = L"True";
  c[L"c"] = L"yes";
  // Only the exact text "true" is true: "True", "yes" and an absent key are all false.
  EXPECT_TRUE(c.get_bool(L"a"));
  EXPECT_FALSE(c.get_bool(L"b"));
  EXPECT_FALSE(c.get_bool(L"c"));
  EXPECT_FALSE(c.get_bool(L"absent"));
}

// A line that cannot be read is named with its cause, not one hint for all.
TEST(ConfigTest, AnInvalidLineSaysWhy) {
  const struct {
    const char* name;
    std::string line;
    const char* why;
  } rows[] = {
      {"a colon for =", "watch: /x", "'=' is expected after the key 'watch', not ':' (a key is made of letters, digits, '-' and '_')"},
      {"a colon after a blank", "watch : /x", "'=' is expected after the key 'watch', not ':'"},
      {"key then blank", "user ", "'=' and a value are expected after the key 'user'"},
      {"section header", "[general]", "a line holds a key, '=' and a value (or only a comment)"},
      {"no value", "key =", "the value after '=' is missing (an empty value is written \"\")"},
      {"two words", "watch = /my files", "a value with blanks is written in quotes"},
      {"text after quote", "watch = \"a\"b", "text follows the closing quote of the value"},
      {"a word after the quoted value", "watch = \"a\" b", "text follows the quoted value (a comment begins with '#')"},
      {"unclosed double quote", "watch = \"/my files", "the quote (\") that opens the value is not closed on its line"},
      {"unclosed single quote", "watch = '/x", "the quote (') that opens the value is not closed on its line"},
      {"tab in quotes", "watch = \"a\tb\"", "a TAB or other control character stands inside the quotes of the value"},
      {"control after value", std::string("password=s3cr3t\x01"), "a control character follows the value of the key 'password'"},
  };
  for (const auto& r : rows) {
    std::string key, value, why;
    // The reason comes back through the optional fourth argument, and each row's text must match
    // it exactly.
    EXPECT_EQ(Config::parse(r.line, key, value, &why), Config::INVALID) << r.name;
    EXPECT_EQ(why, r.why) << r.name;
  }
  // The file reader hands the cause on with the line's number.
  TempDir dir;
  WriteFile(dir / "c.conf", "port = 1\nwatch: /x\n");
  Config conf;
  int line = 0;
  std::string why;
  // The line number is 1-based: the bad line is the second.
  EXPECT_EQ(conf.read((dir / "c.conf").c_str(), &line, &why), -1);
  EXPECT_EQ(line, 2);
  // rfind at position 0 checks that the reason begins with the parser's text, leaving room for
  // more after it.
  EXPECT_EQ(why.rfind("'=' is expected after the key 'watch', not ':'", 0), 0u) << why;
}
