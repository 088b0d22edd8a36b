// The exception-list file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "excep-list.h"
#include "test-support.h"
#include "utility.h"

namespace {

// Builds an event with only the fields a record line carries: type, mode, sync id and path.
Event Ev(Event::Type type, uint32_t mode, uint64_t sync_id, const std::wstring& path) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_syncID = sync_id;
  e.m_path = path;
  return e;
}

// A record line is three unsigned decimals (type, mode, sync id), each ended by one blank, then
// the path up to the line's end. parse returns 0 and fills e, or -1 for a malformed number, an
// unknown or rename type, or a path that is not a plain absolute path inside the folder.
TEST(ExcepListTest, ParsesRecordLines) {
  struct Row {
    const char* name;
    std::string line;
    int result;
    int type;
    uint32_t mode;
    uint64_t sync_id;
    std::wstring path;
  } rows[] = {
      {"server modification with blanks in the path", "3 34 1205 /docs/a b.txt", 0, 3, 34, 1205,
       L"/docs/a b.txt"},
      {"empty second run reads as 0", "1  0 /p", 0, 1, 0, 0, L"/p"},
      {"empty third run reads as 0", "2 32  /p", 0, 2, 32, 0, L"/p"},
      {"largest sync id", "3 34 18446744073709551615 /p", 0, 3, 34, UINT64_MAX, L"/p"},
      {"sync id above 2^32", "3 34 4294967296 /p", 0, 3, 34, 4294967296ull, L"/p"},
      {"leading blanks are skipped", " \t1 0 0 /p", 0, 1, 0, 0, L"/p"},
      {"non-ASCII path", "1 0 0 /\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.txt", 0, 1, 0, 0, L"/\u00e9t\u00e9/\u65e5.txt"},
      {"carriage return stays in the path", "1 0 0 /p\r", 0, 1, 0, 0, L"/p\r"},
      {"empty line", "", -1, 0, 0, 0, L""},
      {"blank line", "   ", -1, 0, 0, 0, L""},
      {"sign in a number", "1 -2 0 /p", -1, 0, 0, 0, L""},
      {"letter in a number", "1 2x 0 /p", -1, 0, 0, 0, L""},
      {"missing third separator", "1 2 3", -1, 0, 0, 0, L""},
      {"sync id overflows", "1 0 18446744073709551616 /p", -1, 0, 0, 0, L""},
      {"flags overflow", "1 4294967296 0 /p", -1, 0, 0, 0, L""},
      {"no event type", "0 0 0 /p", -1, 0, 0, 0, L""},
      {"unknown event type", "9 0 0 /p", -1, 0, 0, 0, L""},
      // Renames are queued as a removal and a creation: a rename record has
      // no new path to carry out.
      {"a rename without its new path", "4 0 0 /p", -1, 0, 0, 0, L""},
      // The path names a place inside the watched folder, or nothing at all.
      {"a path that climbs out of the folder", "3 34 7 /../../etc/passwd", -1, 0, 0, 0, L""},
      {"a path climbing out further down", "3 34 7 /docs/../../x", -1, 0, 0, 0, L""},
      {"a path without its leading slash", "3 34 7 docs/a", -1, 0, 0, 0, L""},
      {"a dot component", "1 0 0 /docs/./a", -1, 0, 0, 0, L""},
      {"an empty component", "1 0 0 /docs//a", -1, 0, 0, 0, L""},
      {"an empty path", "1 0 0 ", -1, 0, 0, 0, L""},
      {"the folder itself", "2 0 0 /", -1, 0, 0, 0, L""},
      {"a name made of dots stays a name", "1 0 0 /docs/...", 0, 1, 0, 0, L"/docs/..."},
  };
  for (const auto& r : rows) {
    Event e;
    e.m_path = L"untouched";
    EXPECT_EQ(ExcepList::parse(r.line, e), r.result) << r.name;
    // Fields are checked only after a successful parse; what a failed parse leaves in e is not
    // part of the contract here.
    if (r.result != 0) continue;
    EXPECT_EQ(e.m_type, r.type) << r.name;
    EXPECT_EQ(e.m_mode, r.mode) << r.name;
    EXPECT_EQ(e.m_syncID, r.sync_id) << r.name;
    EXPECT_EQ(e.m_path, r.path) << r.name;
  }
}

TEST(ExcepListTest, WriteThenReadGivesTheRecordsBack) {
  TempDir dir;
  const std::string file = dir / "excep.list";
  ExcepList out;
  const Event records[] = {
      Ev(Event::EV_MODIFY, 34, 1205, L"/docs/a b.txt"),
      Ev(Event::EV_CREATE, 34, UINT64_MAX, L"/\u00e9t\u00e9/\U0001F600 x"),
      Ev(Event::EV_REMOVE, 32, 0, L"/gone"),
  };
  // list is keyed by path, so each record sits under its own path, as the reads through at() below
  // rely on.
  for (const Event& e : records) out.list[e.m_path] = e;
  ASSERT_EQ(out.write(file), 0);

  ExcepList in;
  ASSERT_EQ(in.read(file), 0);
  ASSERT_EQ(in.list.size(), 3u);
  for (const Event& e : records) {
    const Event& got = in.list.at(e.m_path);
    EXPECT_EQ(got.m_type, e.m_type);
    EXPECT_EQ(got.m_mode, e.m_mode);
    EXPECT_EQ(got.m_syncID, e.m_syncID);
  }
  // Records are written one per line in the form parse reads, in path order. /docs/a b.txt comes
  // first, and the 2 after the line break is the type of the /gone removal that follows.
  EXPECT_EQ(ReadFile(file).substr(0, 25), "3 34 1205 /docs/a b.txt\n2");
}

TEST(ExcepListTest, RecordsAreWrittenInUtf16Order) {
  TempDir dir;
  ExcepList out;
  // U+FF5E sorts after a supplementary character in UTF-16 (surrogates
  // come first), though its code point is lower.
  for (const std::wstring& p : {std::wstring(L"/\uff5e"), std::wstring(L"/\U0001F600"), std::wstring(L"/a")}) {
    out.list[p] = Ev(Event::EV_CREATE, 0, 0, p);
  }
  ASSERT_EQ(out.write(dir / "x"), 0);
  // Paths are written as UTF-8 but ordered as UTF-16. /a comes first, then the emoji, whose high
  // surrogate 0xD83D is below 0xFF5E, then U+FF5E.
  EXPECT_EQ(ReadFile(dir / "x"), "1 0 0 /a\n1 0 0 /\xf0\x9f\x98\x80\n1 0 0 /\xef\xbd\x9e\n");
}

TEST(ExcepListTest, ABadLineIsSkippedAndTheOtherRecordsKept) {
  TempDir dir;
  const std::string file = dir / "excep.list";
  // Of these eight lines, "garbage", the empty line and the 9000-character path are not kept. /c
  // appears twice, so four distinct records remain.
  WriteFile(file, "1 0 0 /a\n1 0 0 /b\ngarbage\n\n3 34 7 /c\n1 0 0 /" + std::string(9000, 'x') +
                     "\n1 0 0 /a2\n3 34 8 /c\n");
  ExcepList in;
  // read returns -1 when any line was bad, yet it keeps every good record.
  EXPECT_EQ(in.read(file), -1);
  ASSERT_EQ(in.list.size(), 4u);
  EXPECT_EQ(in.list.at(L"/c").m_syncID, 8u) << "the later line of a path wins";

  // A change through add keeps every good record.
  ASSERT_EQ(ExcepList::add(Utf8ToWide(file), Ev(Event::EV_REMOVE, 32, 0, L"/d")), 0);
  ExcepList again;
  EXPECT_EQ(again.read(file), 0) << "the rewritten file holds only records";
  EXPECT_EQ(again.list.size(), 5u);
}

TEST(ExcepListTest, AddAndEraseRewriteTheFile) {
  TempDir dir;
  const std::wstring file = Utf8ToWide(dir / "excep.list");
  ASSERT_EQ(ExcepList::add(file, Ev(Event::EV_MODIFY, 34, 1, L"/a")), 0);
  ASSERT_EQ(ExcepList::add(file, Ev(Event::EV_MODIFY, 34, 2, L"/a")), 0);
  ASSERT_EQ(ExcepList::add(file, Ev(Event::EV_CREATE, 32, 0, L"/b")), 0);
  // The second add for /a replaced the first, so only sync id 2 is kept, and records stay in path
  // order.
  EXPECT_EQ(ReadFile(dir / "excep.list"), "3 34 2 /a\n1 32 0 /b\n");
  ASSERT_EQ(ExcepList::erase(file, Ev(Event::EV_MODIFY, 34, 2, L"/a")), 0);
  // Erasing a path that has no record still returns 0 and changes nothing.
  ASSERT_EQ(ExcepList::erase(file, Ev(Event::EV_MODIFY, 34, 2, L"/never")), 0);
  EXPECT_EQ(ReadFile(dir / "excep.list"), "1 32 0 /b\n");
  ASSERT_EQ(ExcepList::erase(file, Ev(Event::EV_CREATE, 32, 0, L"/b")), 0);
  EXPECT_TRUE(PathExists(dir / "excep.list"));
  EXPECT_EQ(ReadFile(dir / "excep.list"), "");
  // Erasing the last record leaves an empty file rather than no file, and the .new file used for
  // the rewrite does not stay behind.
  EXPECT_FALSE(PathExists(dir / "excep.list.new"));
}

TEST(ExcepListTest, ChangesAppliedTogetherAreMadeInOrderInOneRewrite) {
  TempDir dir;
  const std::wstring file = Utf8ToWide(dir / "excep.list");
  WriteFile(dir / "excep.list", "1 32 0 /kept\n3 34 5 /erased\n");
  std::vector<int> results;
  // apply makes each change, in the order given, on one list and then writes the file once.
  // results gets one code per change.
  ExcepList::apply(file,
                   {{true, Ev(Event::EV_MODIFY, 34, 1, L"/a")},
                    {false, Ev(Event::EV_MODIFY, 34, 1, L"/a")},  // erased after it was added
                    {false, Ev(Event::EV_MODIFY, 34, 5, L"/erased")},
                    {true, Ev(Event::EV_CREATE, 32, 0, L"/evil\n1 0 0 /injected")},  // refused alone
                    {true, Ev(Event::EV_REMOVE, 32, 0, L"/b")},
                    {true, Ev(Event::EV_MODIFY, 34, 9, L"/b")}},  // the later record of a path wins
                   results);
  // Only the record whose path holds a line break is refused. The changes before and after it
  // still take effect.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1, 0, 0}));
  // /a was added and then erased, and /erased was removed. /b's later modify record replaced its
  // removal, and /b sorts before /kept.
  EXPECT_EQ(ReadFile(dir / "excep.list"), "3 34 9 /b\n1 32 0 /kept\n");
}

TEST(ExcepListTest, APathWithALineBreakIsRefused) {
  TempDir dir;
  const std::wstring file = Utf8ToWide(dir / "excep.list");
  ASSERT_EQ(ExcepList::add(file, Ev(Event::EV_CREATE, 32, 0, L"/ok")), 0);
  EXPECT_EQ(ExcepList::add(file, Ev(Event::EV_CREATE, 32, 0, L"/evil\n1 0 0 /injected")), -1);
  // The refused add leaves the file byte for byte as it was, so no second record line can enter
  // through the path.
  EXPECT_EQ(ReadFile(dir / "excep.list"), "1 32 0 /ok\n");
}

TEST(ExcepListTest, AFileThatCannotBeWrittenIsReportedAndTheOldOneKept) {
  TempDir dir;
  const std::string file = dir / "excep.list";
  WriteFile(file, "1 32 0 /old\n");
  // The new content cannot be written beside the file.
  ASSERT_EQ(mkdir((file + ".new").c_str(), 0700), 0);
  EXPECT_EQ(ExcepList::add(Utf8ToWide(file), Ev(Event::EV_CREATE, 32, 0, L"/new")), -1);
  // add reports -1 and the old file keeps its content, because the failure comes before anything
  // replaces it.
  EXPECT_EQ(ReadFile(file), "1 32 0 /old\n");

  ExcepList none;
  EXPECT_EQ(none.write(dir / "missing-folder/excep.list"), -1);

  // The new content is written but cannot take the place of a folder: the
  // half-done file beside it goes.
  const std::string taken = dir / "taken.list";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  WriteFile(taken + "/inside", "x");
  ExcepList one;
  one.list[L"/new"] = Ev(Event::EV_CREATE, 32, 0, L"/new");
  EXPECT_EQ(one.write(taken), -1);
  EXPECT_FALSE(PathExists(taken + ".new"));
  // The folder standing in the way and its content are left as they were.
  EXPECT_EQ(ReadFile(taken + "/inside"), "x");
}

TEST(ExcepListTest, AFileThatCannotBeReadIsNeitherWaitedForNorReplaced) {
  struct Row {
    const char* name;
    bool fifo;
  } rows[] = {
      {"a FIFO, which would wait for a writer for ever", true},
      {"a folder", false},
  };
  for (const auto& r : rows) {
    TempDir dir;
    const std::string file = dir / "excep.list";
    // Each row puts something other than a regular file at the list's path: a FIFO, whose open
    // could block with no writer, or a folder.
    ASSERT_EQ(r.fifo ? mkfifo(file.c_str(), 0600) : mkdir(file.c_str(), 0700), 0) << r.name;
    auto added = std::async(std::launch::async,
                            [&] { return ExcepList::add(Utf8ToWide(file), Ev(Event::EV_CREATE, 32, 0, L"/a")); });
    // add runs on its own thread, so a blocking open shows as a three-second timeout instead of
    // hanging the whole test.
    const bool returned = added.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!returned) {
      // Lets the blocked open go, so the test ends.
      const int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    ASSERT_TRUE(returned) << r.name;
    EXPECT_EQ(added.get(), -1) << r.name << ": nothing stored";
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << r.name;
    EXPECT_EQ(r.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true) << r.name << ": left as it was";

    ExcepList in;
    // read reports such a path with -2, distinct from the -1 for bad lines, and stores nothing.
    EXPECT_EQ(in.read(file), -2) << r.name;
    EXPECT_TRUE(in.list.empty()) << r.name;
  }
}

TEST(ExcepListTest, MissingFileReadsAsNoRecords) {
  TempDir dir;
  ExcepList in;
  in.list[L"/kept"] = Ev(Event::EV_CREATE, 0, 0, L"/kept");
  // A missing file reads as success with no records. read adds to what list already holds instead
  // of clearing it, so /kept stays.
  EXPECT_EQ(in.read(dir / "none"), 0);
  EXPECT_EQ(in.list.size(), 1u);
}

}  // namespace
