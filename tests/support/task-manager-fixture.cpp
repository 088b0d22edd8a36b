/*
 * Builds the surroundings for task-manager tests and reads file-status rows back. SetUp writes a
 * configuration naming the "w" and "db" folders and loads it into `info`. It then initializes the
 * file-status database at the location `info` reports, and initializes the channel before the peer
 * accepts.
 */
#include "task-manager-fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "channel-ui.h"
#include "file-status-db.h"
#include "utility.h"

void TaskManagerFixture::SetUp() {
  ASSERT_EQ(mkdir((dir / "db").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "w").c_str(), 0700), 0);
  WriteFile(dir / "client.conf", "watch=\"" + dir / "w" + "\"\ndb_loc=\"" + dir / "db" + "\"\n");
  info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
  ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(peer.Accept());
}

void TaskManagerFixture::TearDown() { IPC_Channel::Destroy(); }

int TaskManagerFixture::Row(const std::wstring& path) {
  const std::string full = WideToUtf8(info->FolderLocGet() + path);
  sqlite3* db = nullptr;
  sqlite3_open(WideToUtf8(info->CFSTATDBLocGet()).c_str(), &db);
  // Waits up to five seconds while a task holds the database lock, instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT syncStatus FROM fstatinfo WHERE path = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, full.c_str(), -1, SQLITE_TRANSIENT);
  const int status = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return status;
}
