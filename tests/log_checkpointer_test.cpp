#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "sqlite-util.h"
#include "test-support.h"

namespace {

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Commits `n` rows of one 4 KiB page each in one transaction.
void CommitRows(sqlite3* db, int n) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO t VALUES (randomblob(3900));", nullptr, nullptr, nullptr));
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr));
}

sqlite3* OpenWatched(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ("wal", UseWriteAheadLog(db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(v BLOB);", nullptr, nullptr, nullptr));
  LogCheckpointer::Watch(db, path);
  // As the event database does: the checkpointing thread's connection holds
  // the write lock for a moment when it opens, and a commit that meets it
  // waits instead of failing.
  LogCheckpointer::WaitOutCopies(db, path);
  return db;
}

// A commit that leaves the log past its limit has it copied into the
// database by the checkpointing thread: the database file takes every row
// once it has run. (Rows committed one by one would leave it to chance
// whether the last commits find the log past the limit or newly reused.)
TEST(LogCheckpointTest, ALogPastItsLimitIsCopiedIntoTheDatabaseByTheCheckpointingThread) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  sqlite3* db = OpenWatched(path);
  const unsigned long runs = LogCheckpointer::Runs();
  constexpr int kRows = LogCheckpointer::kPages + 100;
  CommitRows(db, kRows);
  EXPECT_TRUE(WaitFor([&] { return LogCheckpointer::Runs() > runs && FileSize(path) > kRows * 4096LL; }, 60000))
      << "database file: " << FileSize(path) << " bytes after " << LogCheckpointer::Runs() - runs << " checkpoints";
  LogCheckpointer::Forget(path);
  sqlite3_close(db);
}

// Commits that come faster than the thread copies wait for its copy once the
// log is past the committing connection's own limit, and then copy it
// themselves: the log, reused from its start once copied whole, never holds
// more than that limit and the pages of the commit that passed it.
TEST(LogCheckpointTest, CommitsFasterThanTheThreadCopiesLeaveTheLogBounded) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  const std::string log = path + "-wal";
  sqlite3* db = OpenWatched(path);
  constexpr long long kFrame = 24 + 4096;  // a page in the log, with its header
  long long before = FileSize(log), largest_commit = 0;
  for (int i = 0; i < 4 * LogCheckpointer::kLatePages; ++i) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO t VALUES (randomblob(3900));", nullptr, nullptr, nullptr));
    // The file never shrinks: its size is the most the log ever held.
    const long long after = FileSize(log);
    largest_commit = std::max(largest_commit, (after - before + kFrame - 1) / kFrame);
    before = after;
  }
  EXPECT_LE(FileSize(log), 32 + (LogCheckpointer::kLatePages + largest_commit) * kFrame)
      << "the log held " << (FileSize(log) - 32) / kFrame << " pages";
  LogCheckpointer::Forget(path);
  sqlite3_close(db);
}

}  // namespace
