#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "sqlite-util.h"
#include "test-support.h"

namespace {

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Commits `n` rows of one 4 KiB page each, one transaction a row.
void CommitRows(sqlite3* db, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO t VALUES (randomblob(3900));", nullptr, nullptr, nullptr));
  }
}

sqlite3* OpenWatched(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ("wal", UseWriteAheadLog(db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(v BLOB);", nullptr, nullptr, nullptr));
  LogCheckpointer::Watch(db, path);
  return db;
}

// A log that has grown past its limit is copied into the database by the
// checkpointing thread: the database file takes the rows once it has run.
TEST(LogCheckpointTest, ALogPastItsLimitIsCopiedIntoTheDatabaseByTheCheckpointingThread) {
  TempDir dir;
  const std::string path = dir / "db.sqlite";
  sqlite3* db = OpenWatched(path);
  const unsigned long runs = LogCheckpointer::Runs();
  CommitRows(db, LogCheckpointer::kPages);
  EXPECT_TRUE(WaitFor([&] { return LogCheckpointer::Runs() > runs && FileSize(path) > 1000LL * 4096; }, 20000))
      << "database file: " << FileSize(path) << " bytes after " << LogCheckpointer::Runs() - runs << " checkpoints";
  LogCheckpointer::Forget(path);
  sqlite3_close(db);
}

}  // namespace
