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


const char* const kResetSyncing = "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2";
const char* const kSetRow =
    "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?1, ?2, ?3);";
const char* const kRemoveRows = "delete from fstatinfo where (path = ?1 OR path GLOB ?2)";

// One connection, kept open between statements, with its statements kept
// prepared: opening the database and reading its schema for every row cost
// more than the row, and parsing a statement for every row about as much as
// running it. Guarded by g_mutex; any thread may run a statement.
class Kept {
 public:
  explicit Kept(const std::string& path) : db(path) {}
  ~Kept() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  // The prepared statement of `sql` (one of the three above), reset and
  // unbound, or null when it cannot be prepared (db.result() tells why).
  sqlite3_stmt* Statement(const char* sql) {
    const int i = sql == kSetRow ? 0 : sql == kRemoveRows ? 1 : 2;
    if (!stmts_[i]) {
      const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmts_[i]);
        stmts_[i] = nullptr;
      }
    }
    return stmts_[i];
  }
  SqliteHandle db;

 private:
  sqlite3_stmt* stmts_[3] = {nullptr, nullptr, nullptr};
};
std::mutex g_mutex;
std::unique_ptr<Kept> g_db;

// The kept connection to `db_path` (opened, in write-ahead logging, when
// there is none or it is to another file), or null after a failed open,
// logged with `failure` (see SqliteHandle::opened). Called with g_mutex held.
Kept* Connection(const std::string& db_path, const wchar_t* failure, int line) {
  if (g_db && g_db->db.path() == db_path) return g_db.get();
  if (g_db) LogCheckpointer::Forget(g_db->db.path());
  g_db = std::make_unique<Kept>(db_path);
  if (!g_db->db.opened(kComponent, failure, line)) {
    g_db.reset();  // the next statement tries again
    return nullptr;
  }
  // Rows are written by whichever thread flushes them, often a worker: the
  // log is copied into the database on a thread of its own instead.
  if (UseWriteAheadLog(g_db->db.get()) == "wal") LogCheckpointer::Watch(g_db->db.get(), db_path);
  return g_db.get();
}

// A row change ready to run: the path's database text and what to do.
struct RowChange {
  enum Kind { kSet, kRemove, kReset } kind = kSet;
  std::string path;
  int fileType = 0;
  int syncStatus = 0;
};

int RefusePath(const qarnstring& path) {
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): unusable path:[%s]\n", __LINE__,
                 path.c_str());
  return -1;
}

// The row change of `info`; false for a path that has no database text
// (logged).
bool RowOf(const FileStatusInfo& info, bool remove, RowChange& out) {
  if (!PathText(info.path, out.path)) {
    RefusePath(info.path);
    return false;
  }
  out.kind = remove ? RowChange::kRemove : RowChange::kSet;
  out.fileType = info.fileType;
  out.syncStatus = info.syncStatus;
  return true;
}

// Runs one change on `kept` (g_mutex held); the SQLite result code, logged
// when it is not SQLITE_OK.
int Run(Kept& kept, const RowChange& c) {
  const char* const sql = c.kind == RowChange::kSet ? kSetRow : c.kind == RowChange::kRemove ? kRemoveRows : kResetSyncing;
  sqlite3_stmt* st = kept.Statement(sql);
  int rc = sqlite3_errcode(kept.db.get());
  if (st) {
    if (c.kind == RowChange::kSet) {
      sqlite3_bind_text(st, 1, c.path.data(), static_cast<int>(c.path.size()), SQLITE_STATIC);
      sqlite3_bind_int(st, 2, c.fileType);
      sqlite3_bind_int(st, 3, c.syncStatus);
    } else if (c.kind == RowChange::kRemove) {
      // Only "/" separates path components: a "\" is part of a name.
      const std::string pattern = SqlGlobLiteral(c.path) + "/*";
      sqlite3_bind_text(st, 1, c.path.data(), static_cast<int>(c.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n",
                   __LINE__, rc, SqlWide(kept.db.errmsg()).c_str());
  }
  return rc;
}

const wchar_t* const kOpenFailed =
    L"[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n";

// Runs one change on its own, logging failures.
int RunAlone(const std::string& db_path, const RowChange& c) {
  if (db_path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): fstat-db path is empty.\n", __LINE__);
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Kept* kept = Connection(db_path, kOpenFailed, __LINE__);
  return kept && Run(*kept, c) == SQLITE_OK ? 0 : -1;
}

// The kept connection's handle, or null when there is no path (an empty
// name would open a private temporary database) or the open failed
// (logged). Called with g_mutex held.
SqliteHandle* OpenedConnection(const std::string& db_path, int line) {
  if (db_path.empty()) return nullptr;
  Kept* kept = Connection(db_path, kOpenFailed, line);
  return kept ? &kept->db : nullptr;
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
    if (g_db) LogCheckpointer::Forget(g_db->db.path());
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
  KeepDatabasePrivate(path);
  return 0;
}

int FileStatusDB::updateAllSyncingEntry() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty name would open a private temporary database.
  Kept* kept = m_fstatDBPath.empty() ? nullptr : Connection(m_fstatDBPath, kOpenFailed, __LINE__);
  if (!kept) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: failed to open database (%s)\n",
                   __LINE__, SqlWide(m_fstatDBPath.c_str()).c_str());
    return -1;
  }
  const int rc = kept->db.exec(kResetSyncing);
  if (rc != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
                   __LINE__, SqlWide(kept->db.errmsg()).c_str(), rc);
    return -1;
  }
  return 0;
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
  RowChange c;
  return RowOf(info, false, c) ? RunAlone(m_fstatDBPath, c) : -1;
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
  RowChange c;
  return RowOf(info, true, c) ? RunAlone(m_fstatDBPath, c) : -1;
}

void FileStatusDB::applyChanges(const std::vector<FileStatusChange>& changes, std::vector<int>& results) {
  results.assign(changes.size(), -1);
  // Row changes first: a path without database text fails alone.
  std::vector<RowChange> rows(changes.size());
  std::vector<bool> usable(changes.size(), false);
  size_t runnable = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const FileStatusChange& c = changes[i];
    if (c.kind == FileStatusChange::kResetSyncing) {
      rows[i].kind = RowChange::kReset;
      usable[i] = true;
    } else {
      usable[i] = RowOf(c.info, c.kind == FileStatusChange::kRemove, rows[i]);
    }
    if (usable[i]) ++runnable;
  }
  bool committed = false;
  if (runnable > 1 && !m_fstatDBPath.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Kept* kept = Connection(m_fstatDBPath, kOpenFailed, __LINE__);
    // IMMEDIATE: the write lock is taken (or waited for) before the first
    // statement, so no statement can fail half-way for want of it.
    if (kept && kept->db.exec("BEGIN IMMEDIATE") == SQLITE_OK) {
      bool ok = true;
      for (size_t i = 0; ok && i < changes.size(); ++i) {
        if (usable[i]) ok = Run(*kept, rows[i]) == SQLITE_OK;
      }
      committed = ok && kept->db.exec("COMMIT") == SQLITE_OK;
      if (!committed) kept->db.exec("ROLLBACK");
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!usable[i]) continue;
    if (committed) {
      results[i] = 0;
    } else if (rows[i].kind == RowChange::kReset) {
      results[i] = updateAllSyncingEntry();
    } else {
      results[i] = RunAlone(m_fstatDBPath, rows[i]);
    }
  }
}

int FileStatusDB::dropRows(const std::function<bool(const qarnstring& path)>& gone) {
  constexpr int kBatch = 1000;
  int dropped = 0;
  std::string after;  // rows come in the order of their paths, those of one folder together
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
      // Stored "syncing" rows were all made "synced" at start: a syncing row
      // is this run's, for an event still to come, and stays. A row written
      // after this read has a new id, which the deletes below never name.
      int rc = sqlite3_prepare_v2(
          db->get(), "SELECT id, path FROM fstatinfo WHERE path > ? AND syncStatus != 2 ORDER BY path LIMIT ?", -1,
          &st, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, after.data(), static_cast<int>(after.size()), SQLITE_TRANSIENT);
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
    after = batch.back().second;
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
