#include "file-status-db.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "log.h"
#include "sqlite-util.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"fstat_db_debug";

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS fstatinfo (        id   INTEGER PRIMARY KEY AUTOINCREMENT, \t\tpath text "
    "unique NOT NULL,  \t\tfileType integer NOT NULL,  \t\tsyncStatus integer NOT NULL  ); ";
const char* const kCreateIndex = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";

// The database text of a path; false when there is none (empty, a NUL
// inside, or too long to convert).
bool PathText(const qarnstring& path, std::string& out) {
  if (path.empty() || path.find(L'\0') != qarnstring::npos) return false;
  return NativeStrToUTF8(path, out) == 0;
}


// One connection, kept open between statements: opening the database and
// reading its schema for every row cost more than the row. Guarded by
// g_mutex; any thread may run a statement.
std::mutex g_mutex;
std::unique_ptr<SqliteHandle> g_db;

// The kept connection to `db_path` (opened, in write-ahead logging, when
// there is none or it is to another file), or null after a failed open,
// logged with `failure` (see SqliteHandle::opened). Called with g_mutex held.
SqliteHandle* Connection(const std::string& db_path, const wchar_t* failure, int line) {
  if (g_db && g_db->path() == db_path) return g_db.get();
  g_db = std::make_unique<SqliteHandle>(db_path);
  if (!g_db->opened(kComponent, failure, line)) {
    g_db.reset();  // the next statement tries again
    return nullptr;
  }
  UseWriteAheadLog(g_db->get());
  return g_db.get();
}

// The kept connection to the database at `db_path`, or null when there is
// no path (an empty name would open a private temporary database) or the
// open failed (logged). Called with g_mutex held.
SqliteHandle* OpenedConnection(const std::string& db_path, int line) {
  if (db_path.empty()) return nullptr;
  return Connection(db_path, L"[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n",
                    line);
}

// Runs one statement built by mprintf on the database, logging failures.
int RunOnPath(const std::string& db_path, const qarnstring& path, char* sql) {
  if (db_path.empty()) {
    sqlite3_free(sql);
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): fstat-db path is empty.\n", __LINE__);
    return -1;
  }
  if (!sql) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): sqlite3_mprintf error. filename:(%s)\n",
                   __LINE__, path.c_str());
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  SqliteHandle* db = Connection(
      db_path, L"[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n", __LINE__);
  if (!db) {
    sqlite3_free(sql);
    return -1;
  }
  const int rc =
      db->run(sql, kComponent, L"[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n", __LINE__);
  return rc == SQLITE_OK ? 0 : -1;
}

int RefusePath(const qarnstring& path) {
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): unusable path:[%s]\n", __LINE__,
                 path.c_str());
  return -1;
}

const char* const kResetSyncing = "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2";

// The statement of a row change (mprintf'd: the caller frees it), or null
// for a path that has no database text (logged).
char* RowStatement(const FileStatusInfo& info, bool remove) {
  std::string path;
  if (!PathText(info.path, path)) {
    RefusePath(info.path);
    return nullptr;
  }
  if (!remove) {
    return sqlite3_mprintf(
        "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, '%q', %d, %d);",
        path.c_str(), info.fileType, info.syncStatus);
  }
  // Only "/" separates path components: a "\" is part of a name.
  const std::string pattern = SqlGlobLiteral(path);
  return sqlite3_mprintf("delete from fstatinfo where (path = %Q OR path GLOB '%q/*')", path.c_str(),
                         pattern.c_str());
}

}  // namespace

std::string FileStatusDB::m_fstatDBPath;

int FileStatusDB::initialize(const qarnstring& location, std::string* reason) {
  std::string path;
  if (location.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): fstat-db path is empty.\n", __LINE__);
    return InitFailed(reason, "no path");
  }
  if (!PathText(location, path)) {
    RefusePath(location);
    return InitFailed(reason, "the path has no UTF-8 form");
  }
  m_fstatDBPath = path;
  {
    // The next statement opens the database anew, also when it is the same file.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_db.reset();
  }
  SqliteHandle db(path);
  if (db.result() != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
                   __LINE__, location.c_str(), SqlWide(db.errmsg()).c_str());
    return InitFailed(reason, db.errmsg());
  }
  if (OpenedReadOnly(db.get())) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): the database is read-only. db-path:[%s]\n",
                   __LINE__, location.c_str());
    return InitFailed(reason, sqlite3_errstr(SQLITE_READONLY));
  }
  for (const char* sql : {kCreateTable, kCreateIndex}) {
    if (db.exec(sql) != SQLITE_OK) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n",
                     __LINE__, SqlWide(sql).c_str(), SqlWide(db.errmsg()).c_str());
      return InitFailed(reason, db.errmsg());
    }
  }
  return 0;
}

int FileStatusDB::updateAllSyncingEntry() {
  std::lock_guard<std::mutex> lock(g_mutex);
  SqliteHandle* db = OpenedConnection(m_fstatDBPath, __LINE__);
  if (!db) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: failed to open database (%s)\n",
                   __LINE__, SqlWide(m_fstatDBPath.c_str()).c_str());
    return -1;
  }
  const int rc = db->exec(kResetSyncing);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                   __LINE__, SqlWide(db->errmsg()).c_str(), rc);
    return -1;
  }
  return 0;
}


int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
  char* sql = RowStatement(info, false);
  return sql ? RunOnPath(m_fstatDBPath, info.path, sql) : -1;
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
  char* sql = RowStatement(info, true);
  return sql ? RunOnPath(m_fstatDBPath, info.path, sql) : -1;
}

void FileStatusDB::applyChanges(const std::vector<FileStatusChange>& changes, std::vector<int>& results) {
  results.assign(changes.size(), -1);
  // Statements first: a path without database text fails alone.
  std::vector<char*> sql(changes.size(), nullptr);
  size_t runnable = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const FileStatusChange& c = changes[i];
    if (c.kind == FileStatusChange::kResetSyncing) {
      ++runnable;
      continue;
    }
    sql[i] = RowStatement(c.info, c.kind == FileStatusChange::kRemove);
    if (sql[i]) ++runnable;
  }
  bool committed = false;
  if (runnable > 1 && !m_fstatDBPath.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SqliteHandle* db = Connection(
        m_fstatDBPath, L"[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n",
        __LINE__);
    // IMMEDIATE: the write lock is taken (or waited for) before the first
    // statement, so no statement can fail half-way for want of it.
    if (db && db->exec("BEGIN IMMEDIATE") == SQLITE_OK) {
      bool ok = true;
      for (size_t i = 0; ok && i < changes.size(); ++i) {
        const bool reset = changes[i].kind == FileStatusChange::kResetSyncing;
        if (!reset && !sql[i]) continue;
        ok = db->exec(reset ? kResetSyncing : sql[i]) == SQLITE_OK;
      }
      committed = ok && db->exec("COMMIT") == SQLITE_OK;
      if (!committed) db->exec("ROLLBACK");
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const bool reset = changes[i].kind == FileStatusChange::kResetSyncing;
    if (committed) {
      if (reset || sql[i]) results[i] = 0;
      sqlite3_free(sql[i]);
    } else if (reset) {
      results[i] = updateAllSyncingEntry();
    } else if (sql[i]) {
      results[i] = RunOnPath(m_fstatDBPath, changes[i].info.path, sql[i]);  // frees the statement
    }
  }
}

int FileStatusDB::dropRows(const std::function<bool(const qarnstring& path)>& gone) {
  constexpr int kBatch = 1000;
  int dropped = 0;
  sqlite3_int64 after = 0;
  std::vector<std::pair<sqlite3_int64, std::string>> batch;
  std::vector<sqlite3_int64> doomed;
  qarnstring wide;
  for (;;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      SqliteHandle* db = OpenedConnection(m_fstatDBPath, __LINE__);
      if (!db) return -1;
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(db->get(), "SELECT id, path FROM fstatinfo WHERE id > ? ORDER BY id LIMIT ?", -1,
                                  &st, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, after);
        sqlite3_bind_int(st, 2, kBatch);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(st, 1);
          batch.emplace_back(sqlite3_column_int64(st, 0), text ? reinterpret_cast<const char*>(text) : "");
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                       __LINE__, SqlWide(db->errmsg()).c_str(), rc);
        return -1;
      }
    }
    if (batch.empty()) return dropped;
    after = batch.back().first;
    // The file system is asked without the lock: other statements go on.
    doomed.clear();
    for (const auto& [id, path] : batch) {
      Utf8ToWide(path, wide);
      if (!path.empty() && gone(wide)) doomed.push_back(id);
    }
    if (doomed.empty()) continue;
    std::lock_guard<std::mutex> lock(g_mutex);
    SqliteHandle* db = OpenedConnection(m_fstatDBPath, __LINE__);
    if (!db) return -1;
    sqlite3_stmt* del = nullptr;
    int rc = db->exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db->get(), "DELETE FROM fstatinfo WHERE id = ?", -1, &del, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < doomed.size(); ++i) {
      sqlite3_bind_int64(del, 1, doomed[i]);
      rc = sqlite3_step(del) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db->get());
      sqlite3_reset(del);
    }
    sqlite3_finalize(del);
    if (rc == SQLITE_OK) rc = db->exec("COMMIT");
    if (rc != SQLITE_OK) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                     __LINE__, SqlWide(db->errmsg()).c_str(), rc);
      if (!sqlite3_get_autocommit(db->get())) db->exec("ROLLBACK");
      return -1;
    }
    dropped += static_cast<int>(doomed.size());
  }
}
