// The rule-file tests on paths and sizes, and the BlackList2 holder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "black-list-v2.h"
#include "filter-support.h"
#include "rule-file-support.h"
#include "test-support.h"
#include "upload-filter.h"
#include "utility.h"

namespace {

// Picks the boolean passed to `filter_test_path`: true for a folder path, false for a file path.
enum Kind { kFile, kDir };

struct PathRow {
  const char* rules;
  std::string path;
  Kind kind;
  int expected;
};

}  // namespace

// Return codes by group, as the rows show: -5 for an extension, -3 for a prefix, -4 for a name, -2
// for a character, -6 for the name length, and -1 for a path that cannot be split (relative,
// empty, or over a limit). Common rules apply to the file and to every folder. File rules apply
// only to the file name, and Directory rules only to folder names.
TEST(RuleFilterTest, PathTable) {
  const std::string a511(511, 'a');
  // A folder-kind path of 4095 bytes passes and one of 4096 fails. In the file rows, a 4095-byte
  // folder part passes with the name "x", and a 4097-byte folder part fails. A file name of 511
  // bytes passes and one of 512 fails.
  const std::string folder4094 = "/" + std::string(4093, 'd') + "/";  // 4095 bytes with both "/"
  // In "/a:bcd/x", Common `black_char` gives -2 but Directory `black_char` gives -6. So for a
  // folder, the Common character check comes before the length check and the Directory character
  // check comes after it.
  const PathRow rows[] = {
      // Extension: after the last ".", unless that is the name's first character.
      {"[File]\nblack_ext = \"tmp\"\n", "/x/Report.TMP", kFile, -5},
      {"[File]\nblack_ext = \"tmp\"\n", "/x/.tmp", kFile, 0},
      {"[File]\nblack_ext = \"tmp\"\n", "/x/a.tmp.old", kFile, 0},
      {"[File]\nblack_ext = \"gz\"\n", "/a/b/c.tar.gz", kFile, -5},
      {"[File]\nblack_ext = \"tmp\"\n", "/x.tmp/a", kFile, 0},
      {"[File]\nblack_ext = \"tmp\"\n", "/x/a.", kFile, 0},
      // Prefixes, on the file name and on every folder name.
      {"[Common]\nblack_prefix = \"~\"\n", "/~lock.doc", kFile, -3},
      {"[Common]\nblack_prefix = \"~\"\n", "/~old/a.txt", kFile, -3},
      {"[Common]\nblack_prefix = \"~\"\n", "/~old", kDir, -3},
      {"[Common]\nblack_prefix = \"~\"\n", "old/~x", kDir, -3},
      {"[Common]\nblack_prefix = \"ab\"\n", "/x/AB", kFile, -3},
      {"[Common]\nblack_prefix = \"ab\"\n", "/x/a", kFile, 0},
      {"[File]\nblack_prefix = \"._\"\n", "/._x", kFile, -3},
      {"[File]\nblack_prefix = \"._\"\n", "/._d/x", kFile, 0},
      {"[Directory]\nblack_prefix = \".~\"\n", "/.~lock/x", kFile, -3},
      {"[Directory]\nblack_prefix = \".~\"\n", "/.~lock", kFile, 0},
      // Names: File.black_name for the file, Directory.black_name for folders.
      {"[File]\nblack_name = \"desktop.ini\"\n", "/a/DESKTOP.INI", kFile, -4},
      {"[File]\nblack_name = \"desktop.ini\"\n", "/desktop.ini/x.txt", kFile, 0},
      {"[File]\nblack_name = \"desktop.ini\"\n", "/a/desktop.ini", kDir, 0},
      {"[Directory]\nblack_name = \"@xaDir\"\n", "/a/@XADIR/x", kFile, -4},
      {"[Directory]\nblack_name = \"@xaDir\"\n", "/a/@xaDir", kFile, 0},
      {"[Directory]\nblack_name = \"@xaDir\"\n", "/a/@xaDir", kDir, -4},
      // Characters.
      {"[Common]\nblack_char = \":?\"\n", "/a:b/c", kFile, -2},
      {"[Common]\nblack_char = \":?\"\n", "/ab/c?", kFile, -2},
      {"[Common]\nblack_char = \":?\"\n", "/ab/c", kFile, 0},
      {"[File]\nblack_char = \"|\"\n", "/a|b/c", kFile, 0},
      {"[File]\nblack_char = \"|\"\n", "/ab/c|", kFile, -2},
      {"[Directory]\nblack_char = \"|\"\n", "/a|b/c", kFile, -2},
      {"[Directory]\nblack_char = \"|\"\n", "/ab/c|", kFile, 0},
      // Whole characters: "\xc3\xa9" (e acute) does not exclude "\xc3\xa0" (a grave).
      {"[Common]\nblack_char = \"\xc3\xa9\"\n", "/\xc3\xa0.txt", kFile, 0},
      {"[Common]\nblack_char = \"\xc3\xa9\"\n", "/\xc3\xa9.txt", kFile, -2},
      {"[Common]\nblack_char = \"\xc3\xa9\"\n", "/x/caf\xc3\xa9/y", kFile, -2},
      {"[Common]\nblack_char = \"\\xc3\"\n", "/\xc3\xa0", kFile, 0},
      {"[Common]\nblack_char = \"\\xc3\"\n", "/a\xc3", kFile, -2},
      // Only ASCII letters compare without regard to case.
      {"[File]\nblack_name = \"\xc3\xa9.txt\"\n", "/\xc3\x89.TXT", kFile, 0},
      {"[File]\nblack_name = \"\xc3\xa9.txt\"\n", "/\xc3\xa9.TXT", kFile, -4},
      // Length of one name, in bytes: first for the file name, third for a folder.
      {"[Common]\nmax_length = 8\n", "/abcdefgh/x", kFile, 0},
      {"[Common]\nmax_length = 8\n", "/abcdefghi/x", kFile, -6},
      {"[Common]\nmax_length = 8\n", "/x/abcdefghi", kFile, -6},
      {"[Common]\nmax_length = 3\nblack_char = \":\"\n", "/a:bcd", kFile, -6},
      {"[Common]\nmax_length = 3\nblack_char = \":\"\n", "/a:bcd/x", kFile, -2},
      {"[Common]\nmax_length = 3\n[Directory]\nblack_char = \":\"\n", "/a:bcd/x", kFile, -6},
      // Splitting.
      {"", "/", kFile, 0},
      {"", "/", kDir, 0},
      {"", "", kDir, 0},
      {"", "relative/x", kFile, -1},
      {"", "", kFile, -1},
      {"", "/" + a511, kFile, 0},
      {"", "/" + a511 + "a", kFile, -1},
      {"", folder4094 + "x", kFile, 0},
      {"", folder4094 + "d/x", kFile, -1},
      {"", folder4094, kDir, 0},
      {"", folder4094 + "d", kDir, -1},
      // A long folder name is tested whole, never as pieces.
      {"[Common]\nblack_prefix = \"~\"\n", "/" + a511 + "~b/x.txt", kFile, 0},
      {"[Common]\nblack_prefix = \"~\"\n", "/" + a511 + "~b", kDir, 0},
      {"[Directory]\nblack_name = \"b\"\n", "/" + a511 + "b/x", kFile, 0},
      {"[Common]\nmax_length = 600\n", "/" + a511 + a511 + "/x", kFile, -6},
      // Every rule of the shipped file passes an ordinary path.
      {kValidRuleFile, "/Documents/2024/report final.docx", kFile, 0},
      {kValidRuleFile, "/Documents/@xaDir/x.jpg", kFile, -4},
  };
  // Every rule text must load cleanly, or the row's path result would mean nothing.
  for (const PathRow& r : rows) {
    ScopedFilter f;
    ASSERT_EQ(ReadText(&f.f, r.rules), 0) << r.rules;
    // Folder rows pass true. The failure message shows at most 80 characters of the path, because
    // some paths are over 4000 bytes long.
    EXPECT_EQ(filter_test_path(&f.f, r.kind == kDir, r.path.c_str()), r.expected)
        << r.rules << (r.kind == kDir ? "folder " : "file ") << r.path.substr(0, 80);
  }
}

// Limits are inclusive: 100 and 1024 pass, while 101 and 1025 fail. A limit of 0, or no rule at
// all, means there is no limit, even at UINT64_MAX. The limit 4294967296 is compared in full 64
// bits, so 4294967306 fails instead of wrapping around.
TEST(RuleFilterTest, SizeTable) {
  struct Row {
    const char* rules;
    uint64_t size;
    int file_size;
    int full_path_size;
  } rows[] = {
      {"", 0, 0, 0},
      {"", UINT64_MAX, 0, 0},
      {"[File]\nmax_size = 1024\n[Common]\nmax_path = 100\n", 100, 0, 0},
      {"[File]\nmax_size = 1024\n[Common]\nmax_path = 100\n", 101, 0, -9},
      {"[File]\nmax_size = 1024\n[Common]\nmax_path = 100\n", 1024, 0, -9},
      {"[File]\nmax_size = 1024\n[Common]\nmax_path = 100\n", 1025, -8, -9},
      {"[File]\nmax_size = 4294967296\n", 4294967306, -8, 0},
      {"[File]\nmax_size = 0\n", 1ull << 40, 0, 0},
  };
  for (const auto& r : rows) {
    ScopedFilter f;
    ASSERT_EQ(ReadText(&f.f, r.rules), 0) << r.rules;
    EXPECT_EQ(filter_test_file_size(&f.f, r.size), r.file_size) << r.rules << r.size;
    EXPECT_EQ(filter_test_full_path_size(&f.f, r.size), r.full_path_size) << r.rules << r.size;
  }
}

// A freshly made filter excludes nothing. After `filter_destroy`, path and size tests still run on
// the emptied sets and also return 0.
TEST(RuleFilterTest, NothingIsExcludedByAnEmptyOrDestroyedFilter) {
  ScopedFilter f;
  for (const char* p : {"/~a", "/a:b", "/desktop.ini"}) EXPECT_EQ(filter_test_path(&f.f, false, p), 0);
  filter_destroy(&f.f);
  EXPECT_EQ(filter_test_path(&f.f, false, "/a/b.tmp"), 0);
  EXPECT_EQ(filter_test_path(&f.f, true, "/a/b"), 0);
  EXPECT_EQ(filter_test_file_size(&f.f, UINT64_MAX), 0);
}

// `Rules` writes the text to the same file, dir/filter, on every call, and returns that path as a
// wide string ready for `Load`.
class BlackList2Test : public ::testing::Test {
 protected:
  qarnstring Rules(const std::string& text) {
    const std::string p = dir / "filter";
    WriteFile(p, text);
    return Utf8ToWide(p);
  }
  TempDir dir;
};

TEST_F(BlackList2Test, TestsWidePaths) {
  BlackList2 bl;
  ASSERT_EQ(bl.Load(Rules("[File]\nblack_ext = \"tmp\"\nmax_size = 10\n[Common]\nmax_path = 20\n"
                          "black_prefix = \"\xc3\xbc\"\n")),
            0);
  EXPECT_EQ(bl.TestFilePath(L"/a/b.TMP"), -5);
  EXPECT_EQ(bl.TestFilePath(L"/a/b.txt"), 0);
  EXPECT_EQ(bl.TestFilePath(L"/a/\u00fcber.txt"), -3);
  EXPECT_EQ(bl.TestDirectoryPath(L"/x/\u00fcber"), -3);
  EXPECT_EQ(bl.TestDirectoryPath(L"/x/y"), 0);
  EXPECT_EQ(bl.TestFileSize(10), 0);
  EXPECT_EQ(bl.TestFileSize(11), -8);
  EXPECT_EQ(bl.TestFullPathSize(20), 0);
  EXPECT_EQ(bl.TestFullPathSize(21), -9);
}

TEST_F(BlackList2Test, PathsWithoutAnExactUtf8FormAreNotSynchronised) {
  BlackList2 bl;
  ASSERT_EQ(bl.Load(Rules("[File]\nblack_ext = \"tmp\"\n")), 0);
  struct Row {
    const char* name;
    qarnstring path;
  } rows[] = {
      {"NUL inside", qarnstring(L"/a.txt\0/b.tmp", 13)},
      {"lone surrogate", qarnstring(L"/a") + wchar_t(0xD800) + L".txt"},
      {"beyond Unicode", qarnstring(L"/a") + wchar_t(0x110000) + L".txt"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(bl.TestFilePath(r.path), -1) << r.name;
    EXPECT_EQ(bl.TestDirectoryPath(r.path), -1) << r.name;
  }
  // U+FFFD itself is an ordinary character.
  EXPECT_EQ(bl.TestFilePath(L"/a\uFFFD.txt"), 0);
}

TEST_F(BlackList2Test, LongPathsAreTestedWhole) {
  BlackList2 bl;
  ASSERT_EQ(bl.Load(Rules("[File]\nblack_ext = \"tmp\"\n")), 0);
  // 600 bytes of folder name before the file: a 512-byte buffer would cut the name off.
  const qarnstring folder = L"/" + qarnstring(300, L'\u00fc');
  EXPECT_EQ(bl.TestFilePath(folder + L"/x.tmp"), -5);
  EXPECT_EQ(bl.TestFilePath(folder + L"/x.txt"), 0);
}

// A successful `Load` replaces all the rules: the `.tmp` and `max_length` rules are gone after the
// second load. A failed `Load`, whether from a missing file or a parse error, leaves no rules at
// all rather than the previous ones. `Clear` may be called twice.
TEST_F(BlackList2Test, LoadReplacesTheRules) {
  BlackList2 bl;
  EXPECT_EQ(bl.TestFilePath(L"/a.tmp"), 0);  // nothing loaded yet
  ASSERT_EQ(bl.Load(Rules("[File]\nblack_ext = \"tmp\"\n[Common]\nmax_length = 5\n")), 0);
  EXPECT_EQ(bl.TestFilePath(L"/a.tmp"), -5);
  EXPECT_EQ(bl.TestFilePath(L"/abcdef"), -6);
  ASSERT_EQ(bl.Load(Rules("[File]\nblack_ext = \"bak\"\n")), 0);
  EXPECT_EQ(bl.TestFilePath(L"/a.tmp"), 0);
  EXPECT_EQ(bl.TestFilePath(L"/abcdef"), 0);
  EXPECT_EQ(bl.TestFilePath(L"/a.bak"), -5);

  EXPECT_EQ(bl.Load(Utf8ToWide(dir / "missing")), -1);
  EXPECT_EQ(bl.TestFilePath(L"/a.bak"), 0);
  EXPECT_EQ(bl.Load(Rules("[File]\nblack_ext = \"bak\"\nmax_size = 05\n")), -1);
  EXPECT_EQ(bl.TestFilePath(L"/a.bak"), 0);
  bl.Clear();
  bl.Clear();
  EXPECT_EQ(bl.TestFilePath(L"/a.bak"), 0);
}

TEST_F(BlackList2Test, LoadsFromADeepFolder) {
  // A rule-file path of more than 511 bytes is loaded as it is.
  std::string deep = dir.path();
  // Three levels of "/" plus 200 characters add 603 bytes to the temporary folder's path.
  for (int i = 0; i < 3; ++i) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  WriteFile(deep + "/filter", "[File]\nblack_ext = \"tmp\"\n");
  BlackList2 bl;
  ASSERT_EQ(bl.Load(Utf8ToWide(deep + "/filter")), 0);
  EXPECT_EQ(bl.TestFilePath(L"/a.tmp"), -5);
}

TEST_F(BlackList2Test, TheProcessWideFilterLoadsTheShippedRuleFile) {
  // `black_list` is process-wide and is filled by `LoadBlackList`. The three path results come
  // from the rules in `kValidRuleFile`, and a failed load afterwards empties it.
  EXPECT_EQ(UploadFilter::LoadBlackList(Rules(kValidRuleFile)), 0);
  EXPECT_EQ(UploadFilter::black_list.TestFilePath(L"/Pictures/preview.cache"), -4);
  EXPECT_EQ(UploadFilter::black_list.TestFilePath(L"/Pictures/~$draft.docx"), -3);
  EXPECT_EQ(UploadFilter::black_list.TestFilePath(L"/Pictures/cat.jpg"), 0);
  EXPECT_EQ(UploadFilter::LoadBlackList(Utf8ToWide(dir / "missing")), -1);
  EXPECT_EQ(UploadFilter::black_list.TestFilePath(L"/Pictures/preview.cache"), 0);
}
