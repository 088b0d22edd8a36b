// The watch-info database on real SQLite files.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "test-support.h"
#include "utility.h"
#include "watch-info-db.h"
#include "watch-info-rows.h"

namespace {

using Rows = WatchInfoRows;

// Opens the database file with SQLite directly, outside WatchInfoDB, to lay down or break its
// contents before or between WatchInfoDB's calls. A failed open ends only this helper through
// ASSERT_EQ, and the handle is closed even when the statement fails.
void Exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// Start-up's three calls.
void StartUp(const std::string& db, const std::string& folder) {
  // The calls run in this order: open the file, record the folder, then mark the status. Each
  // start-up in the table below is expected to leave that folder's row with status 1.
  EXPECT_EQ(WatchInfoDB::initialize(Utf8ToWide(db)), 0);
  EXPECT_EQ(WatchInfoDB::setWatchPath(Utf8ToWide(folder)), 0);
  EXPECT_EQ(WatchInfoDB::updateDaemonStatus(DAE_STAT_RUNING), 0);
}

class WatchInfoDBTest : public ::testing::Test {
 protected:
  // The test's own file in a fresh temporary folder, so no rows carry over from other tests.
  std::string db() const { return dir / "watch-info.sqlite"; }
  TempDir dir;
};

}  // namespace

TEST_F(WatchInfoDBTest, StartUpsRecordTheirFolders) {
  // 1200 bytes plus a closing two-byte UTF-8 character, which exercises conversion of a path that
  // no fixed buffer would hold.
  const std::string long_folder = "/home/" + std::string(1200, 'x') + "/\xc3\xbc";
  struct Row {
    const char* name;
    std::vector<std::string> starts;
    Rows expected;
  } rows[] = {
      {"one start", {"/home/me/Sync"}, {{"/home/me/Sync", 1}}},
      {"same folder twice", {"/home/me/Sync", "/home/me/Sync"}, {{"/home/me/Sync", 1}}},
      {"another folder", {"/home/me/Sync", "/srv/other"}, {{"/home/me/Sync", 1}, {"/srv/other", 1}}},
      {"single quote", {"/home/o'brien/Sync"}, {{"/home/o'brien/Sync", 1}}},
      {"backslash and slashes kept", {"/a\\b/c"}, {{"/a\\b/c", 1}}},
      {"non-ASCII", {"/home/J\xc3\xbcrgen/\xe5\x90\x8c\xe6\x9c\x9f"}, {{"/home/J\xc3\xbcrgen/\xe5\x90\x8c\xe6\x9c\x9f", 1}}},
      {"longer than any buffer", {long_folder}, {{long_folder, 1}}},
  };
  // Each row gets its own temporary database. "same folder twice" shows that a repeated folder
  // adds no second row. "another folder" shows that the earlier row keeps status 1 beside the new
  // one.
  for (const auto& r : rows) {
    TempDir d;
    const std::string path = d / "watch-info.sqlite";
    for (const auto& folder : r.starts) StartUp(path, folder);
    EXPECT_EQ(ReadWatchInfoRows(path), r.expected) << r.name;
  }
}

TEST_F(WatchInfoDBTest, RecordingAFolderSetsStatusUnknown) {
  // Only initialize and setWatchPath run, with no status update, so the row keeps the status that
  // recording gives it.
  ASSERT_EQ(WatchInfoDB::initialize(Utf8ToWide(db())), 0);
  EXPECT_EQ(WatchInfoDB::setWatchPath(L"/a"), 0);
  EXPECT_EQ(ReadWatchInfoRows(db()), (Rows{{"/a", DAE_STAT_UNKNOWN}}));
  // A NUL ends the folder's name.
  EXPECT_EQ(WatchInfoDB::setWatchPath(qarnstring(L"/b\0/c", 5)), 0);
  // The string holds five characters with a NUL at index 2, but only "/b" is stored. Both rows
  // read back 0, the value recorded for DAE_STAT_UNKNOWN above.
  EXPECT_EQ(ReadWatchInfoRows(db()), (Rows{{"/a", 0}, {"/b", 0}}));
}

TEST_F(WatchInfoDBTest, AnExistingTableKeepsItsRows) {
  // A table made beforehand with a status-3 row; initialize's CREATE TABLE IF NOT EXISTS leaves it
  // and its row as they are.
  Exec(db(),
       "CREATE TABLE watchinfo (watchpath text unique NOT NULL, daestatus integer NOT NULL);"
       "insert into watchinfo values('/old', 3);");
  ASSERT_EQ(WatchInfoDB::initialize(Utf8ToWide(db())), 0);
  EXPECT_EQ(ReadWatchInfoRows(db()), (Rows{{"/old", 3}}));
}

TEST_F(WatchInfoDBTest, EmptyPathIsRefusedAndTheStoredOneKept) {
  ASSERT_EQ(WatchInfoDB::initialize(Utf8ToWide(db())), 0);
  testing::internal::CaptureStderr();
  // A second initialize with an empty path fails with -1 and logs. The path from the first call
  // stays in use, which is why "/kept" lands in db().
  EXPECT_EQ(WatchInfoDB::initialize(L""), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] watchinfo-db("), std::string::npos) << err;
  EXPECT_NE(err.find("): watchinfo-db path is empty.\n"), std::string::npos) << err;
  EXPECT_EQ(WatchInfoDB::setWatchPath(L"/kept"), 0);
  EXPECT_EQ(ReadWatchInfoRows(db()), (Rows{{"/kept", 0}}));
}

TEST_F(WatchInfoDBTest, DatabaseThatCannotBeOpened) {
  const std::string missing = dir / "no such folder/watch-info.sqlite";
  testing::internal::CaptureStderr();
  EXPECT_EQ(WatchInfoDB::initialize(Utf8ToWide(missing)), -1);
  // After the failed open, each later call tries the path again and returns SQLite's open error
  // rather than 0.
  EXPECT_EQ(WatchInfoDB::setWatchPath(L"/a"), SQLITE_CANTOPEN);
  EXPECT_EQ(WatchInfoDB::updateDaemonStatus(DAE_STAT_RUNING), SQLITE_CANTOPEN);
  const std::string err = testing::internal::GetCapturedStderr();
  // Two log forms are expected, one without the error code and one with it, where 14 is
  // SQLITE_CANTOPEN.
  EXPECT_NE(err.find("): open db failed. db-path:[" + missing + "] errmsg:["), std::string::npos) << err;
  EXPECT_NE(err.find("): open db failed. db-path:[" + missing + "] errCode:[14] errmsg:["),
            std::string::npos)
      << err;
}

TEST_F(WatchInfoDBTest, FailedStatementsAreLoggedNotReturned) {
  ASSERT_EQ(WatchInfoDB::initialize(Utf8ToWide(db())), 0);
  // Dropping the table after a successful initialize makes every later statement fail inside
  // SQLite.
  Exec(db(), "drop table watchinfo;");
  testing::internal::CaptureStderr();
  // Both calls still return 0; the failure, SQLITE_ERROR (1), reaches only the log.
  EXPECT_EQ(WatchInfoDB::setWatchPath(L"/a"), 0);
  EXPECT_EQ(WatchInfoDB::updateDaemonStatus(DAE_STAT_RUNING), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("): sqlite3_exec error. errCode:(1) error:[no such table: watchinfo]"), std::string::npos)
      << err;
}

TEST_F(WatchInfoDBTest, FileThatIsNoDatabase) {
  // 4096 bytes that are no SQLite file: initialize fails at its first statement, the CREATE TABLE,
  // and logs that command.
  WriteFile(db(), std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(WatchInfoDB::initialize(Utf8ToWide(db())), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("): sqlite3_exec error. cmd:(CREATE TABLE IF NOT EXISTS watchinfo ("), std::string::npos)
      << err;
}

// count is the buffer size including the terminating NUL. The result is the bytes written
// including that NUL, or 0 when the text does not fit. For example, "abc" needs 3+1 = 4, so a
// count of 4 gives 4 and a count of 3 gives 0. "ü" needs 2+1 = 3.
TEST(WatchInfoDBConvertTest, WcstombsIfNeed) {
  struct Row {
    const wchar_t* text;
    size_t count;
    size_t expected;
  } rows[] = {
      {L"abc", 8, 4},
      {L"abc", 4, 4},
      {L"abc", 3, 0},
      {L"\u00fc", 3, 3},
      {L"\u00fc", 2, 0},
      {L"", 1, 1},
      {L"", 0, 0},
  };
  for (const auto& r : rows) {
    char buffer[16];
    // The 'z' fill shows which bytes the call writes.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(WatchInfoDB::wcstombsIfNeed(buffer, r.text, r.count), r.expected) << r.count;
    // Every byte from the result up to count is zeroed, so a refused conversion leaves count NULs.
    for (size_t i = r.expected; i < r.count; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[r.count], 'z') << "nothing written beyond count";
    // On 0 there may be no terminator (count 0 leaves buffer[0] as 'z'), so the text is compared
    // only on success.
    if (r.expected != 0) {
      EXPECT_EQ(std::string(buffer), WideToUtf8(r.text));
    }
  }
}
