/*
 * Checks FileList and StringBuffer. FileList builds a tree of directories and files, added either
 * under a parent id or by a path whose missing parents it creates, and refuses a second entry of
 * the same name in a folder. Walking from rbegin to rend yields every entry in descending path
 * order, with '/' lower than any other character, so a directory's content comes before the
 * directory itself. StringBuffer interns texts into chunks: equal texts share one copy, and stored
 * texts never move.
 */
#include "file-list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Appends "/" to directories so a comparison also checks each entry's kind. The cap ends the walk
// if the iterator never reaches rend.
std::vector<qarnstring> Walk(const FileList& list) {
  std::vector<qarnstring> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    out.push_back(it->path + (it->is_dir() ? L"/" : L""));
    if (out.size() > 100000) break;  // a broken iterator must not loop for ever
  }
  return out;
}

TEST(FileListTest, AnEmptyListWalksNothing) {
  StringBuffer buf;
  FileList list(buf);
  EXPECT_TRUE(list.rbegin() == list.rend());
  EXPECT_TRUE(Walk(list).empty());
}

TEST(FileListTest, FilesAndDirectoriesComeInDescendingOrderContentFirst) {
  StringBuffer buf;
  FileList list(buf);
  ASSERT_EQ(0, list.AddFile(0, L"b.txt", 1, 10));
  ASSERT_EQ(0, list.AddFile(0, L"a.txt", 2, 20));
  // Id 0 is the root; AddDirectory returns the new directory's id, and AddFile returns 0.
  const int a = list.AddDirectory(0, L"a", 3);
  ASSERT_GT(a, 0);
  ASSERT_EQ(0, list.AddFile(a, L"x", 4, 40));
  std::vector<FileList::Entry> seen;
  for (auto it = list.rbegin(); it != list.rend(); ++it) seen.push_back(*it);
  ASSERT_EQ(4u, seen.size());
  struct Want {
    const wchar_t* path;
    int attrb;
    uint32_t mtime;
    uint64_t size;
  } want[] = {{L"/b.txt", 0, 1, 10}, {L"/a.txt", 0, 2, 20}, {L"/a/x", 0, 4, 40}, {L"/a", 1, 3, 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].path, seen[i].path);
    EXPECT_EQ(want[i].attrb, seen[i].attrb);
    EXPECT_EQ(want[i].mtime, seen[i].mtime);
    EXPECT_EQ(want[i].size, seen[i].size);
  }
}

// The walk must equal every path sorted from greatest to lowest, with "/"
// lower than any other character, for trees of any shape.
TEST(FileListTest, RandomTreesWalkInReverseSortedPathOrder) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(12345);
  // Space, '-' and '.' all fall just below '/' in code order, and "A" below "a", so these names
  // test that '/' ranks lowest.
  const std::vector<qarnstring> names = {L"a", L"a.txt", L"b", L"a b", L"A", L"z", L"\u00e9", L"0", L"a-"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    StringBuffer buf;
    FileList list(buf);
    std::map<qarnstring, bool> kinds;  // path -> is directory
    std::vector<std::pair<int, qarnstring>> dirs = {{0, L""}};
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const auto& parent = dirs[rng() % dirs.size()];
      const qarnstring& name = names[rng() % names.size()];
      const qarnstring path = parent.second + L"/" + name;
      const bool dir = rng() % 3 == 0;
      // A name already taken under that parent must be refused, whether the earlier entry was a
      // file or a directory.
      const bool taken = kinds.count(path) > 0;
      if (dir) {
        const int id = list.AddDirectory(parent.first, name, static_cast<uint32_t>(i));
        EXPECT_EQ(taken, id < 0) << path;
        if (id >= 0) dirs.push_back({id, path});
      } else {
        EXPECT_EQ(taken ? -1 : 0, list.AddFile(parent.first, name, 0, 0)) << path;
      }
      if (!taken) kinds[path] = dir;
    }
    std::vector<qarnstring> want;
    for (const auto& [path, dir] : kinds) want.push_back(path);
    // The expected walk is every accepted path sorted with ComparePath from greatest to lowest.
    std::sort(want.begin(), want.end(),
              [](const qarnstring& x, const qarnstring& y) { return FileList::ComparePath(x, y) > 0; });
    for (auto& p : want) {
      if (kinds[p]) p += L"/";
    }
    EXPECT_EQ(want, Walk(list));
  }
}

TEST(FileListTest, PathOverloadsCreateParentsAndSetTimes) {
  StringBuffer buf;
  FileList list(buf);
  // The missing parents a and a/b are created with time 0.
  EXPECT_EQ(0, list.AddFile(L"a/b/c.txt", 5, 6));
  // The directory already exists, so the call returns 0 and only sets its time to 77.
  EXPECT_EQ(0, list.AddDirectory(L"a/b", 77));
  // Doubled and leading separators are ignored. This call returns 2, where x and y are both new,
  // while the later call for the existing x/y returns 0.
  EXPECT_EQ(2, list.AddDirectory(L"/x//y", 1));
  EXPECT_EQ(0, list.AddDirectory(L"x/y", 2));
  EXPECT_EQ(0, list.AddFile(L"top", 3, 4));
  EXPECT_EQ(-1, list.AddFile(L"a/b/", 0, 0)) << "a path ending in / names no file";
  EXPECT_EQ(-1, list.AddFile(L"", 0, 0));
  EXPECT_EQ(-1, list.AddDirectory(L"top/sub", 0)) << "a file stands in the way";
  EXPECT_EQ(-1, list.AddFile(L"top/sub", 0, 0));
  EXPECT_EQ(-1, list.AddFile(L"x/y", 0, 0)) << "a directory of that name exists";

  std::map<qarnstring, std::pair<int, uint32_t>> seen;
  for (auto it = list.rbegin(); it != list.rend(); ++it) seen[it->path] = {it->attrb, it->mtime};
  const std::map<qarnstring, std::pair<int, uint32_t>> want = {
      {L"/a", {1, 0}}, {L"/a/b", {1, 77}}, {L"/a/b/c.txt", {0, 5}},
      {L"/x", {1, 0}}, {L"/x/y", {1, 2}},  {L"/top", {0, 3}},
  };
  EXPECT_EQ(want, seen);
}

TEST(FileListTest, RefusalsLeaveTheFirstEntryAlone) {
  StringBuffer buf;
  FileList list(buf);
  EXPECT_EQ(0, list.AddFile(0, L"a", 1, 100));
  EXPECT_EQ(-1, list.AddDirectory(0, L"a", 0));
  EXPECT_EQ(-1, list.AddFile(0, L"a", 2, 200));
  const int d = list.AddDirectory(0, L"d", 0);
  EXPECT_EQ(1, d);
  EXPECT_EQ(-1, list.AddFile(0, L"d", 0, 0));
  EXPECT_EQ(-1, list.AddDirectory(0, L"d", 0));
  // Parent ids of -1 and 2 are refused, because only the root (0) and d (1) exist.
  EXPECT_EQ(-1, list.AddDirectory(-1, L"n", 0));
  EXPECT_EQ(-1, list.AddDirectory(2, L"n", 0)) << "an id equal to the number of nodes";
  EXPECT_EQ(-1, list.AddFile(2, L"n", 0, 0));
  auto it = list.rbegin();
  ASSERT_TRUE(it != list.rend());
  EXPECT_EQ(L"/d", it->path);
  ++it;
  EXPECT_EQ(L"/a", it->path);
  EXPECT_EQ(100u, it->size);
  ++it;
  EXPECT_TRUE(it == list.rend());
  // Advancing an iterator already at rend leaves it at rend.
  ++it;  // past the end: stays there
  EXPECT_TRUE(it == list.rend());
}

TEST(StringBufferTest, InternsOnceAndGrowsByDoubling) {
  StringBuffer buf;
  StringBuffer::String a, b;
  ASSERT_EQ(0, buf.insert(L"name", a));
  // Equal text built another way must return the same pointer, without a second copy.
  ASSERT_EQ(0, buf.insert(qarnstring(L"na") + L"me", b));
  EXPECT_EQ(a.ptr, b.ptr);
  EXPECT_EQ(1, buf.chunks_used());
  const qarnstring big(600, L'x');
  StringBuffer::String c;
  // The 600-character text does not fit in the first chunk, so a second chunk at least twice its
  // size is taken.
  ASSERT_EQ(0, buf.insert(big, c));
  EXPECT_EQ(big, c.c_str());
  EXPECT_EQ(2, buf.chunks_used());
  EXPECT_GE(buf.chunk_capacity(1), 2 * StringBuffer::kFirstChunk);
  EXPECT_STREQ(L"name", a.c_str()) << "texts never move";
  StringBuffer::String empty;
  // A String never inserted reads as an empty text.
  EXPECT_STREQ(L"", empty.c_str());
}

TEST(StringBufferTest, ThousandsOfNamesAreEachStoredOnceAsTheTableGrows) {
  StringBuffer buf;
  std::vector<const wchar_t*> first;
  // 20000 distinct names make the lookup table grow many times, and every name must keep its first
  // pointer through that growth.
  for (int i = 0; i < 20000; ++i) {
    StringBuffer::String s;
    ASSERT_EQ(0, buf.insert(L"f" + std::to_wstring(i) + L".bin", s));
    first.push_back(s.ptr);
  }
  for (int i = 0; i < 20000; ++i) {
    // Looked up through a view that is not NUL-terminated where it ends.
    const qarnstring longer = L"f" + std::to_wstring(i) + L".bin.more";
    StringBuffer::String s;
    // Cutting off ".more" leaves a view that is followed by '.', not NUL, so the lookup must use
    // the view's length.
    ASSERT_EQ(0, buf.insert(std::wstring_view(longer).substr(0, longer.size() - 5), s));
    ASSERT_EQ(first[static_cast<size_t>(i)], s.ptr) << i;
    ASSERT_EQ(L"f" + std::to_wstring(i) + L".bin", s.c_str());
  }
}

TEST(StringBufferTest, APrefixOrAnExtensionIsAnotherText) {
  StringBuffer buf;
  struct Row {
    const wchar_t* name;
    qarnstring text;
    qarnstring stored;  // what the interned copy reads
  } rows[] = {
      {L"whole", L"abc", L"abc"},
      {L"prefix", L"ab", L"ab"},
      {L"extension", L"abcd", L"abcd"},
      {L"empty", L"", L""},
      {L"a NUL inside ends the text", qarnstring(L"ab\0cd", 5), L"ab"},
  };
  std::map<qarnstring, const wchar_t*> seen;
  for (const Row& r : rows) {
    StringBuffer::String s;
    ASSERT_EQ(0, buf.insert(r.text, s)) << r.name;
    EXPECT_EQ(r.stored, s.c_str()) << r.name;
    auto [it, fresh] = seen.emplace(r.stored, s.ptr);
    EXPECT_EQ(it->second, s.ptr) << r.name << ": one copy per text";
  }
  EXPECT_EQ(4u, seen.size());
}

TEST(FileListTest, FilesByPathLandInTheirFolderWhateverCameBefore) {
  StringBuffer buf;
  FileList list(buf);
  // Folders in turn, a folder whose name begins another's, a return to a
  // folder left before, and paths with doubled or leading separators.
  const wchar_t* paths[] = {L"a/b/1", L"a/b/2", L"a/bc/3", L"a/b/4", L"a/5", L"/a/b/6", L"a//b/7", L"8", L"a/bc/9"};
  for (const wchar_t* p : paths) ASSERT_EQ(0, list.AddFile(p, 1, 1)) << p;
  EXPECT_EQ(-1, list.AddFile(L"a/b", 1, 1)) << "a folder of that name exists";
  EXPECT_EQ(-1, list.AddFile(L"a/b/1", 2, 2)) << "the first file stays";
  EXPECT_EQ(-1, list.AddFile(L"8/x", 1, 1)) << "a file stands in the way";
  // Each file lands in its own folder whatever order it came in, and directories follow their
  // content.
  const std::vector<qarnstring> want = {L"/a/bc/9", L"/a/bc/3", L"/a/bc/", L"/a/b/7", L"/a/b/6", L"/a/b/4",
                                        L"/a/b/2",  L"/a/b/1",  L"/a/b/",  L"/a/5",   L"/a/",    L"/8"};
  EXPECT_EQ(want, Walk(list));
}

TEST(FileListTest, PathOrderPutsTheSeparatorLowest) {
  struct Row {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  } rows[] = {
      {L"/a/x", L"/a.txt", -1}, {L"/a", L"/a/x", -1}, {L"/b", L"/a/zzz", 1},
      {L"/a", L"/a", 0},        {L"/a b", L"/a/b", 1}, {L"/A", L"/a", -1},
  };
  for (const Row& r : rows) {
    const int got = FileList::ComparePath(r.a, r.b);
    // Only the sign of ComparePath is compared, so "/a/x" ranks below "/a.txt" and "/A" below "/a"
    // by code value.
    EXPECT_EQ(r.sign, (got > 0) - (got < 0)) << r.a << " vs " << r.b;
  }
}

}  // namespace
