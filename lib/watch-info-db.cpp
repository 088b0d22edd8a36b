/*
 * Keeps the watched folder paths, each with a daemon status, in one SQLite table. initialize
 * stores the database path in a static and creates the table. Every later call opens its own
 * SqliteHandle on that path, so initialize must succeed before setWatchPath or updateDaemonStatus
 * is used.
 */
#include "watch-info-db.h"

#include <sqlite3.h>

#include <cstring>

#include "log.h"
#include "sqlite-util.h"
#include "utility.h"

std::string WatchInfoDB::m_watchinfoDBPath;

namespace {

const wchar_t* const kComponent = L"watchinfo_db_debug";

// watchpath is unique, so the insert or replace in setWatchPath keeps one row per folder.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS watchinfo ( \t\twatchpath text unique NOT NULL,  "
    "\t\tdaestatus integer NOT NULL  ); ";

// Runs a statement built by sqlite3_mprintf and frees its text; logs a failure.
void RunStatement(SqliteHandle& db, char* sql, int line) {
  db.run(sql, kComponent, L"[ERROR] watchinfo-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n", line);
}

// True when the stored database opened; a failure is logged with its result code.
bool OpenStored(const SqliteHandle& db, int line) {
  return db.opened(kComponent, L"[ERROR] watchinfo-db(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n",
                   line);
}

}  // namespace

int WatchInfoDB::initialize(const qarnstring& location, std::string* reason) {
  if (location.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] watchinfo-db(%d): watchinfo-db path is empty.\n",
                   __LINE__);
    return InitFailed(reason, "no path");
  }
  m_watchinfoDBPath = WideToUtf8(location.c_str());
  SqliteHandle db(m_watchinfoDBPath);
  if (db.result() != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] watchinfo-db(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
                   __LINE__, location.c_str(), SqlWide(db.errmsg()).c_str());
    return InitFailed(reason, db.errmsg());
  }
  // An open that asks for read-write can still yield a read-only connection, for example on a
  // write-protected file; that case is refused here rather than at the first write.
  if (OpenedReadOnly(db.get())) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] watchinfo-db(%d): the database is read-only. db-path:[%s]\n",
                   __LINE__, location.c_str());
    return InitFailed(reason, sqlite3_errstr(SQLITE_READONLY));
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db.get(), kCreateTable, nullptr, nullptr, &message);
  // The message sqlite3_exec wrote is preferred over the generic text for the code, and it is
  // copied before it is freed.
  const std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (rc == SQLITE_OK) {
    KeepDatabasePrivate(m_watchinfoDBPath);
    return 0;
  }
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] watchinfo-db(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n",
                 __LINE__, SqlWide(kCreateTable).c_str(), SqlWide(why.c_str()).c_str());
  return InitFailed(reason, why);
}

int WatchInfoDB::setWatchPath(const qarnstring& inFolderPath) {
  // The path up to its first NUL, as the folder is named on disk.
  const qarnstring folder(inFolderPath.c_str());
  SqliteHandle db(m_watchinfoDBPath);
  if (!OpenStored(db, __LINE__)) return db.result();
  // %q doubles single quotes in the path. Adding a folder that is already listed replaces its row
  // and resets its status to DAE_STAT_UNKNOWN. A failed statement is only logged: the result is
  // SQLITE_OK once the database has opened.
  char* sql = sqlite3_mprintf("insert or replace into watchinfo  (watchpath, daestatus)  values('%q', %d);",
                              WideToUtf8(folder).c_str(), static_cast<int>(DAE_STAT_UNKNOWN));
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] watchinfo-db(%d): sqlite3_mprintf error. folder:(%s)\n",
                   __LINE__, folder.c_str());
  } else {
    RunStatement(db, sql, __LINE__);
  }
  return SQLITE_OK;
}

int WatchInfoDB::updateDaemonStatus(int daeStatus) {
  SqliteHandle db(m_watchinfoDBPath);
  if (!OpenStored(db, __LINE__)) return db.result();
  // There is no WHERE clause, so every watched folder gets the same status.
  char* sql = sqlite3_mprintf("update watchinfo  set daestatus=%d; ", daeStatus);
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] watchinfo-db(%d): sqlite3_mprintf update watchinfo error.\n", __LINE__);
  } else {
    RunStatement(db, sql, __LINE__);
  }
  return SQLITE_OK;
}

// Clears all count bytes, then copies the UTF-8 text with its terminator only if both fit. For
// "abc", a count of 4 fits and returns 4, while a count of 3 returns 0 and leaves the buffer
// zeroed.
size_t WatchInfoDB::wcstombsIfNeed(char* mbstr, const qarnchar* str, size_t count) {
  std::memset(mbstr, 0, count);
  const std::string utf8 = WideToUtf8(str);
  if (utf8.size() + 1 > count) return 0;
  std::memcpy(mbstr, utf8.c_str(), utf8.size() + 1);
  return utf8.size() + 1;
}
