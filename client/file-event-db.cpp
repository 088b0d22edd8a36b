#include "file-event-db.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file-list.h"
#include "file-op.h"
#include "log.h"
#include "side-job.h"
#include "sqlite-util.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"event_db_debug";

// The size a file row is listed with when its own size and time cannot
// vouch for its content: larger than any file can be.
constexpr uint64_t kNoFileSize = UINT64_MAX;

// Run at every start: creates only what is missing, and the two inserts
// leave existing configuration rows alone (ON CONFLICT IGNORE).
const char kSchema[] =
    "BEGIN;CREATE TABLE IF NOT EXISTS eventinfo ( \tid integer primary key, \tfileType integer NOT NULL, "
    "\tisExist integer NOT NULL, \tsyncID NUMERIC NOT NULL, \tpDirID NUMERIC default NULL, \tfileSize "
    "NUMERIC NOT NULL, \tfileModTime NUMERIC NOT NULL, \tfileCheckSum text NOT NULL, \tbaseName text NOT "
    "NULL, \tpath text unique NOT NULL, \tfilePrivilege text default NULL, \tupdateClient text NOT NULL, "
    "\tsignPath text default NULL, \tmacHash text default NULL, \twindowsHash text default NULL, "
    "\tlinuxHash text default NULL, \tqarnHash text default NULL, \tinode INTEGER); CREATE TABLE IF NOT "
    "EXISTS config_table ( \tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, \tvalue  VARCHAR NOT NULL "
    ");CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx on eventinfo(syncID); CREATE INDEX IF NOT EXISTS "
    "eventinfo_baseName_idx on eventinfo(baseName); CREATE INDEX IF NOT EXISTS eventinfo_path_idx on "
    "eventinfo(path); CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx on eventinfo(updateClient); "
    "INSERT INTO config_table VALUES ('sync_id', '0'); INSERT INTO config_table VALUES ('version', 2); "
    "COMMIT; ";

// The record's columns from fileType to qarnHash, as read and written.
const char kRecordColumns[] =
    "fileType, isExist, syncID, pDirID, fileSize, fileModTime, fileCheckSum, baseName, path, "
    "filePrivilege, updateClient, signPath, macHash, windowsHash, linuxHash, qarnHash";

// Prepared statements of the open database, by their text, kept between
// uses: preparing (parsing) a statement costs more than running most of
// them. Guarded by the database mutex, like every use of the database;
// emptied before the database is closed.
std::map<std::string, sqlite3_stmt*> kept_statements;  // null while in use

// A prepared statement: the kept one for its text when it is idle, else a
// new one; reset and kept (or finalised) on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : sql(sql) {
    auto found = kept_statements.find(sql);
    if (found != kept_statements.end() && found->second) {
      stmt = found->second;
      found->second = nullptr;
      rc = SQLITE_OK;
      return;
    }
    rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  }
  ~Statement() {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt*& slot = kept_statements[sql];
    if (slot) {
      sqlite3_finalize(stmt);
    } else {
      slot = stmt;
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc == SQLITE_OK; }
  int prepare_result() const { return rc; }
  sqlite3_stmt* get() const { return stmt; }
  void Text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
  // SQLite integers are signed: a sync id keeps its bits through the cast.
  void U64(int i, uint64_t v) { sqlite3_bind_int64(stmt, i, static_cast<int64_t>(v)); }
  int Step() { return sqlite3_step(stmt); }
  // Runs a statement that yields no row: 0, or SQLite's result code.
  int Run() {
    const int r = Step();
    return r == SQLITE_DONE || r == SQLITE_ROW ? 0 : r;
  }
  qarnstring ColumnText(int i) const {
    qarnstring out;
    ColumnText(i, out);
    return out;
  }

  // Finalises every kept statement (the database is about to close).
  static void ForgetKept() {
    for (auto& [text, kept] : kept_statements) sqlite3_finalize(kept);
    kept_statements.clear();
  }
  // The same into `out`, whose storage is reused row after row.
  void ColumnText(int i, qarnstring& out) const {
    const unsigned char* t = sqlite3_column_text(stmt, i);
    Utf8ToWide(t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view(), out);
  }
  uint64_t ColumnU64(int i) const { return static_cast<uint64_t>(sqlite3_column_int64(stmt, i)); }

 private:
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  int rc;
};

// Appends the first column of every row of `rows`: 0, or SQLite's result
// code of the step that failed.
int AppendColumn(Statement& rows, std::vector<qarnstring>& out) {
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) out.push_back(rows.ColumnText(0));
  return rc == SQLITE_DONE ? 0 : rc;
}

// Strict UTF-8 form of a text bound for the database: a character with no
// UTF-8 form (or a NUL, which would cut the text) fails instead of becoming
// another text that could name another row.
bool ToUtf8(const qarnstring& text, std::string& out) {
  for (wchar_t c : text) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  out = WideToUtf8(text);
  return true;
}

// The stored form of a path: one leading "/" dropped.
qarnstring Stripped(const qarnstring& path) {
  return !path.empty() && path[0] == L'/' ? path.substr(1) : path;
}

void LogSqlError(int line, const wchar_t* what, sqlite3* db, int rc) {
  const qarnstring msg = Utf8ToWide(db ? sqlite3_errmsg(db) : "no database");
  Logger::LogMsg(Logger::L_ERR, kComponent, what, line, rc, msg.c_str());
}

// Runs a query to its first row: SQLITE_ROW or SQLITE_DONE, or -1 when it
// could not be prepared or failed (logged).
int FirstStep(sqlite3* db, Statement& query, int line) {
  if (!query.ok()) {
    LogSqlError(line, L"[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", db, query.prepare_result());
    return -1;
  }
  const int rc = query.Step();
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  LogSqlError(line, L"[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", db, rc);
  return -1;
}

bool Open(sqlite3* db, int line) {
  if (db) return true;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): the event database is not open\n", line);
  return false;
}

}  // namespace

const __tag_FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE] = {
    {"id", true},           {"fileType", true},       {"isExist", true},      {"syncID", true},
    {"pDirID", true},       {"fileSize", true},       {"fileModTime", true},  {"fileCheckSum", false},
    {"baseName", false},    {"path", false},          {"filePrivilege", false}, {"updateClient", false},
    {"signPath", false},    {"macHash", false},       {"windowsHash", false}, {"linuxHash", false},
    {"qarnHash", false},    {"inode", true},
};

sqlite3* FileEventDB::m_db = nullptr;
std::mutex FileEventDB::m_dbMutex;
std::string FileEventDB::m_eventDBPath;
qarnstring SignMgr::m_SignFolderPath;

std::string FileEventDB::SubtreePattern(const std::string& path) { return SqlGlobLiteral(path) + "/*"; }

int FileEventDB::initialize(const qarnstring& location, std::string* reason) {
  if (m_db) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] event-db(%d): FileEventDB has been initialized (no-op)\n",
                   __LINE__);
    return 0;
  }
  std::string where;
  sqlite3* db = nullptr;
  int rc = ToUtf8(location, where) ? sqlite3_open(where.c_str(), &db) : SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. [%d] %s\n", __LINE__,
                   location.c_str(), rc, Utf8ToWide(why).c_str());
    sqlite3_close(db);
    return InitFailed(reason, why);
  }
  if (OpenedReadOnly(db)) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] event-db(%d): FileEventDB: the database at '%s' is read-only\n", __LINE__,
                   location.c_str());
    sqlite3_close(db);
    return InitFailed(reason, sqlite3_errstr(SQLITE_READONLY));
  }
  // A reader that holds the file for a moment (a user interface, a start
  // meeting a reader) is waited for while the database is set up; later
  // statements fail at once, as they always did, and are retried by the
  // caller under the error policy.
  sqlite3_busy_timeout(db, kSqliteBusyTimeoutMs);
  UseWriteAheadLog(db);
  char* err = nullptr;
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string why = err ? err : sqlite3_errstr(rc);
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] event-db(%d): FileEventDB: Failed to initialize database at '%s'. [%d] %s\n",
                   __LINE__, location.c_str(), rc, Utf8ToWide(why).c_str());
    sqlite3_free(err);
    sqlite3_close(db);  // also rolls back the script's open transaction
    return InitFailed(reason, why);
  }
  sqlite3_busy_timeout(db, 0);
  KeepDatabasePrivate(where);
  m_db = db;
  m_eventDBPath = where;
  // The log is copied into the database on a thread of its own, never
  // inside a commit made under the database mutex; the moment's lock that
  // thread's connection may take is waited out, not taken for a failure.
  LogCheckpointer::Watch(db, where);
  LogCheckpointer::WaitOutCopies(db, where);
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] event-db(%d): FileEventDB has been initialized with location '%s'\n", __LINE__,
                 location.c_str());
  return 0;
}

void FileEventDB::destroy() {
  if (!m_db) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] event-db(%d): FileEventDB has been deinitialzed (no-op)\n",
                   __LINE__);
    return;
  }
  LogCheckpointer::Forget(m_eventDBPath);
  {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    Statement::ForgetKept();
  }
  sqlite3_close(m_db);
  m_db = nullptr;
  m_eventDBPath.clear();
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] event-db(%d): FileEventDB has been deinitialzed\n", __LINE__);
}

int FileEventDB::getEventInfo(const qarnstring& path, ClientFileEventInfo& info) {
  const qarnstring stripped = Stripped(path);
  std::lock_guard<std::mutex> lock(m_dbMutex);
  info.path.clear();
  if (path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): The strpath is empty.\n", __LINE__);
    return -1;
  }
  std::string key;
  if (!ToUtf8(stripped, key)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n",
                   __LINE__, path.c_str());
    return -1;
  }
  if (!Open(m_db, __LINE__)) return -1;
  Statement row(m_db, std::string("SELECT ") + kRecordColumns + " FROM eventinfo WHERE path = ?;");
  int rc = row.prepare_result();
  if (row.ok()) {
    row.Text(1, key);
    rc = row.Step();
  }
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) {
      const qarnstring msg = Utf8ToWide(sqlite3_errmsg(m_db));
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] event-db(%d): get db info failed. event-path:[%s] errmsg:[%s]\n", __LINE__,
                     path.c_str(), msg.c_str());
    }
    return -1;
  }
  info.fileType = sqlite3_column_int(row.get(), 0);
  info.isExist = sqlite3_column_int(row.get(), 1);
  info.syncID = row.ColumnU64(2);
  info.pDirID = row.ColumnU64(3);
  info.fileSize = row.ColumnU64(4);
  info.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(row.get(), 5));
  qarnstring* texts[] = {&info.fileCheckSum, &info.baseName,      &info.path,    &info.filePrivilege,
                         &info.updateClient, &info.signaturePath, &info.macHash, &info.windowsHash,
                         &info.linuxHash,    &info.qarnHash};
  for (int i = 0; i < 10; ++i) *texts[i] = row.ColumnText(6 + i);
  info.path = L"/" + info.path;

  if (info.fileType != 0) {
    // A directory reports the newest sync id of its whole subtree.
    Statement newest(m_db, "SELECT max(syncID) FROM eventinfo WHERE path = ? OR path GLOB ?;");
    if (!newest.ok()) {
      LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", m_db, newest.prepare_result());
      return 0;
    }
    newest.Text(1, key);
    newest.Text(2, SubtreePattern(key));
    rc = newest.Step();
    if (rc != SQLITE_ROW) {
      LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", m_db, rc);
      return 0;
    }
    info.syncID = newest.ColumnU64(0);
  }
  return 0;
}

int FileEventDB::setEventInfo(const ClientFileEventInfo& info) {
  const qarnstring* texts[] = {&info.fileCheckSum, &info.baseName,      &info.path,    &info.filePrivilege,
                               &info.updateClient, &info.signaturePath, &info.macHash, &info.windowsHash,
                               &info.linuxHash,    &info.qarnHash};
  std::string utf8[10];
  for (int i = 0; i < 10; ++i) {
    const qarnstring& text = texts[i] == &info.path ? Stripped(info.path) : *texts[i];
    if (!ToUtf8(text, utf8[i])) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): insert/replace sqlite3_mprintf failed.\n",
                     __LINE__);
      return -1;
    }
  }
  const std::string& key = utf8[2];
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;

  if (info.isExist == 0 && info.fileType == 1) {
    // A deleted directory: its live rows (and those below it) that are not
    // newer than this deletion become deleted rows.
    Statement update(m_db,
                     "UPDATE eventinfo SET syncID = ?1, fileSize = 0, fileModTime = ?2, fileCheckSum = '', "
                     "updateClient = ?3, signPath = '', isExist = 0, macHash = '', windowsHash = '', "
                     "linuxHash = '', qarnHash = '' WHERE (path GLOB ?4 OR path = ?5) AND syncID <= ?1 AND "
                     "isExist = 1;");
    if (!update.ok()) return update.prepare_result();
    update.U64(1, info.syncID);
    update.Int(2, info.fileModTime);
    update.Text(3, utf8[4]);
    update.Text(4, SubtreePattern(key));
    update.Text(5, key);
    return update.Run();
  }

  std::string sql = "INSERT OR REPLACE INTO eventinfo (";
  for (int i = EVINFO_ID; i <= EVINFO_QARNHASH; ++i) {
    sql += g_FEventInfoFields[i].pFieldName;
    sql += i == EVINFO_QARNHASH ? ")" : ", ";
  }
  sql += " VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
  Statement insert(m_db, sql);
  if (!insert.ok()) return insert.prepare_result();
  insert.Int(1, info.fileType);
  insert.Int(2, info.isExist);
  insert.U64(3, info.syncID);
  insert.U64(4, info.pDirID);
  insert.U64(5, info.fileSize);
  insert.Int(6, info.fileModTime);
  for (int i = 0; i < 10; ++i) insert.Text(7 + i, utf8[i]);
  return insert.Run();
}

int FileEventDB::rmEventInfo(const qarnstring& path) {
  std::string key;
  const bool converted = ToUtf8(Stripped(path), key);
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (path.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n",
                   __LINE__);
    return -1;
  }
  if (!converted) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n",
                   __LINE__, path.c_str());
    return -1;
  }
  if (!Open(m_db, __LINE__)) return -1;
  Statement del(m_db, "DELETE FROM eventinfo WHERE (path = ? OR path GLOB ?);");
  if (!del.ok()) return del.prepare_result();
  del.Text(1, key);
  del.Text(2, SubtreePattern(key));
  return del.Run();
}

int FileEventDB::getSignaturePaths(const qarnstring& path, std::vector<qarnstring>& signatures) {
  std::string key;
  if (path.empty() || !ToUtf8(Stripped(path), key)) return -1;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement rows(m_db,
                 "SELECT signPath FROM eventinfo WHERE (path = ? OR path GLOB ?) AND signPath IS NOT NULL "
                 "AND signPath != '';");
  if (!rows.ok()) return rows.prepare_result();
  rows.Text(1, key);
  rows.Text(2, SubtreePattern(key));
  return AppendColumn(rows, signatures);
}

int FileEventDB::getAllSignaturePaths(std::vector<qarnstring>& signatures) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement rows(m_db, "SELECT signPath FROM eventinfo WHERE signPath IS NOT NULL AND signPath != '';");
  if (!rows.ok()) return rows.prepare_result();
  return AppendColumn(rows, signatures);
}

int FileEventDB::getAllSignatureNameHashes(std::vector<size_t>& hashes) {
  hashes.clear();
  {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!Open(m_db, __LINE__)) return -1;
    Statement rows(m_db, "SELECT signPath FROM eventinfo WHERE signPath IS NOT NULL AND signPath != '';");
    if (!rows.ok()) return rows.prepare_result();
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(rows.get(), 0);
      const std::string_view path = t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view();
      const size_t slash = path.rfind('/');
      hashes.push_back(SignatureNameHash(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    }
    if (rc != SQLITE_DONE) return rc;
  }
  std::sort(hashes.begin(), hashes.end());
  return 0;
}

int FileEventDB::rmEventInfoV3(const qarnstring& path) { return RemoveRows(path, true, false, 0); }

int FileEventDB::rmEventInfoUpTo(const qarnstring& path, uint64_t version, bool lift_parent) {
  // Ids are stored as signed 64-bit numbers: a bound beyond them holds every row.
  if (version > static_cast<uint64_t>(INT64_MAX)) return lift_parent ? rmEventInfoV3(path) : rmEventInfo(path);
  return RemoveRows(path, lift_parent, true, version);
}

int FileEventDB::getSignaturePathsUpTo(const qarnstring& path, uint64_t version,
                                       std::vector<qarnstring>& signatures) {
  if (version > static_cast<uint64_t>(INT64_MAX)) return getSignaturePaths(path, signatures);
  std::string key;
  if (path.empty() || !ToUtf8(Stripped(path), key)) return -1;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement rows(m_db,
                 "SELECT signPath FROM eventinfo WHERE (path = ? OR path GLOB ?) AND syncID <= ? "
                 "AND signPath IS NOT NULL AND signPath != '';");
  if (!rows.ok()) return rows.prepare_result();
  rows.Text(1, key);
  rows.Text(2, SubtreePattern(key));
  rows.U64(3, version);
  return AppendColumn(rows, signatures);
}

int FileEventDB::RemoveRows(const qarnstring& path, bool lift_parent, bool bounded, uint64_t version) {
  const qarnstring stripped = Stripped(path);
  const size_t slash = stripped.rfind(L'/');
  if (slash == qarnstring::npos && !bounded) return rmEventInfo(path);
  std::string entry, parent;
  if (path.empty() || !ToUtf8(stripped, entry) ||
      (slash != qarnstring::npos && !ToUtf8(stripped.substr(0, slash), parent))) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): sqlite3_mprintf: out of memory\n", __LINE__);
    return -1;
  }
  lift_parent = lift_parent && slash != qarnstring::npos;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  int rc = sqlite3_exec(m_db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && lift_parent) {
    Statement lift(m_db,
                   "UPDATE eventinfo SET syncID = (SELECT syncID FROM eventinfo WHERE path = ?1) "
                   "WHERE path = ?2 AND syncID < (SELECT syncID FROM eventinfo WHERE path = ?1);");
    rc = lift.prepare_result();
    if (lift.ok()) {
      lift.Text(1, entry);
      lift.Text(2, parent);
      rc = lift.Run();
    }
  }
  if (rc == SQLITE_OK) {
    Statement del(m_db, bounded ? "DELETE FROM eventinfo WHERE (path = ? OR path GLOB ?) AND syncID <= ?;"
                                : "DELETE FROM eventinfo WHERE (path = ? OR path GLOB ?);");
    rc = del.prepare_result();
    if (del.ok()) {
      del.Text(1, entry);
      del.Text(2, SubtreePattern(entry));
      if (bounded) del.U64(3, version);
      rc = del.Run();
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "END TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", m_db, rc);
    // A transaction left open would swallow every later write of the process.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

int FileEventDB::getSyncId(uint64_t& id) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement get(m_db, "SELECT value FROM config_table WHERE key = 'sync_id';");
  const int rc = FirstStep(m_db, get, __LINE__);
  // No row is a failure too: the row is made with the database.
  if (rc == SQLITE_DONE) LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", m_db, rc);
  if (rc != SQLITE_ROW) return -1;
  // Stored as decimal text: parsed whole, so ids above 2^63 survive.
  const unsigned char* text = sqlite3_column_text(get.get(), 0);
  id = text ? strtoull(reinterpret_cast<const char*>(text), nullptr, 10) : 0;
  return 0;
}

int FileEventDB::setSyncId(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement set(m_db, "UPDATE config_table SET value = ? WHERE key = 'sync_id';");
  int rc = set.prepare_result();
  if (set.ok()) {
    set.Text(1, std::to_string(id));
    rc = set.Run();
  }
  if (rc != SQLITE_OK) {
    LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", m_db, rc);
    return -1;
  }
  return 0;
}

namespace {

// The configuration row of the watched folder: "<dev> <ino> <path>", the
// numbers in decimal and the path in UTF-8 (it may hold blanks: it is the
// rest of the text).
const char kWatchFolderKey[] = "watch_folder";

// A decimal number at `p` followed by one blank: its value and where the
// rest begins. No sign, no leading blank, nothing out of range.
bool ParseNumber(const char*& p, uint64_t& value) {
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = strtoull(p, &end, 10);
  if (errno != 0 || *end != ' ') return false;
  p = end + 1;
  return true;
}

bool ParseWatchFolder(const std::string& text, qarnstring& path, FOLDER_ID& id) {
  const char* p = text.c_str();
  uint64_t dev, ino;
  if (!ParseNumber(p, dev) || !ParseNumber(p, ino) || *p == '\0') return false;
  id.dev = dev;
  id.ino = ino;
  path = Utf8ToWide(p);
  return true;
}

}  // namespace

int FileEventDB::getWatchFolder(qarnstring& path, FOLDER_ID& id) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement get(m_db, "SELECT value FROM config_table WHERE key = ?;");
  if (get.ok()) get.Text(1, kWatchFolderKey);
  const int rc = FirstStep(m_db, get, __LINE__);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? 1 : -1;
  const unsigned char* text = sqlite3_column_text(get.get(), 0);
  return text && ParseWatchFolder(reinterpret_cast<const char*>(text), path, id) ? 0 : 1;
}

int FileEventDB::setWatchFolder(const qarnstring& path, const FOLDER_ID& id) {
  std::string where;
  if (!ToUtf8(path, where) || where.empty()) return -1;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  // OR REPLACE overrides the table's ON CONFLICT IGNORE, which would keep
  // the old record.
  Statement set(m_db, "INSERT OR REPLACE INTO config_table (key, value) VALUES (?, ?);");
  int rc = set.prepare_result();
  if (set.ok()) {
    set.Text(1, kWatchFolderKey);
    set.Text(2, std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + where);
    rc = set.Run();
  }
  if (rc != SQLITE_OK) {
    LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", m_db, rc);
    return -1;
  }
  return 0;
}

int FileEventDB::hasLiveRows() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement any(m_db, "SELECT 1 FROM eventinfo WHERE isExist = 1 LIMIT 1;");
  const int rc = FirstStep(m_db, any, __LINE__);
  if (rc < 0) return -1;
  return rc == SQLITE_ROW ? 1 : 0;
}

bool RecordIsRacy(uint32_t mtime, const qarnstring& signature) {
  constexpr long kRacyWindow = 2;
  long made = static_cast<long>(time(nullptr));
  FILE_INFO sig;
  if (!signature.empty() && FSStat(signature, sig) == 0 && sig.isExist) made = sig.mtime;
  return static_cast<long>(mtime) + kRacyWindow >= made;
}

int FileEventDB::getFileList(FileList& list, const qarnstring& prefix) {
  const bool whole = prefix.empty() || prefix == L"/";
  std::string below;
  if (!whole && !ToUtf8(Stripped(prefix), below)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] event-db(%d): sqlite3_mprintf error. path:[%s]\n",
                   __LINE__, prefix.c_str());
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!Open(m_db, __LINE__)) return -1;
  Statement rows(m_db, whole ? "SELECT fileType, fileModTime, fileSize, path, signPath FROM eventinfo "
                               "WHERE isExist = 1;"
                             : "SELECT fileType, fileModTime, fileSize, path, signPath FROM eventinfo "
                               "WHERE path GLOB ? and isExist = 1;");
  if (!rows.ok()) {
    LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", m_db, rows.prepare_result());
    return -1;
  }
  if (!whole) rows.Text(1, SubtreePattern(below));
  // Whether a record is racy takes a status read of its signature file,
  // most of the time of a long list: the file rows go in batches to side
  // threads, which read those and convert the texts, while this thread
  // steps on through the rows. A batch's files join the list (in any order:
  // a path is recorded once) when its slot comes round again, so at most
  // kSlots batches are held.
  struct Recorded {
    std::string path, sign;  // as stored (UTF-8)
    uint32_t mtime = 0;
    uint64_t size = 0;
    qarnstring wide;
    bool racy = false;
  };
  struct Slot {
    std::vector<Recorded> files;
    size_t used = 0;
    std::unique_ptr<SideJob> examiner;
  };
  auto examine = [](Slot& slot) {
    qarnstring sign;
    for (size_t i = 0; i < slot.used; ++i) {
      Recorded& f = slot.files[i];
      Utf8ToWide(f.path, f.wide);
      Utf8ToWide(f.sign, sign);
      f.racy = RecordIsRacy(f.mtime, sign);
    }
  };
  constexpr size_t kSlots = 5;
  constexpr size_t kBatch = 1024;
  Slot slots[kSlots];
  size_t filling = 0;
  auto add_examined = [&list](Slot& slot) {
    slot.examiner.reset();  // waits for the side thread
    for (size_t i = 0; i < slot.used; ++i) {
      const Recorded& f = slot.files[i];
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] event-db(%d): getFileList: AddFile '%s'\n", __LINE__,
                     f.wide.c_str());
      list.AddFile(f.wide, f.mtime, f.racy ? kNoFileSize : f.size);
    }
    slot.used = 0;
  };
  auto text = [&rows](int column) {
    const unsigned char* t = sqlite3_column_text(rows.get(), column);
    return t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view();
  };
  int rc;
  qarnstring path;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    const int type = sqlite3_column_int(rows.get(), 0);
    const uint32_t mtime = static_cast<uint32_t>(sqlite3_column_int64(rows.get(), 1));
    const uint64_t size = rows.ColumnU64(2);
    if (type == 0) {
      Slot& slot = slots[filling];
      if (slot.files.size() <= slot.used) slot.files.resize(slot.used + 1);
      Recorded& f = slot.files[slot.used++];
      f.path = text(3);
      f.sign = text(4);
      f.mtime = mtime;
      f.size = size;
      if (slot.used == kBatch) {
        slot.examiner = std::make_unique<SideJob>([&slot, examine] { examine(slot); });
        filling = (filling + 1) % kSlots;
        add_examined(slots[filling]);
      }
    } else {
      rows.ColumnText(3, path);
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] event-db(%d): getFileList: AddDirectory '%s'\n",
                     __LINE__, path.c_str());
      list.AddDirectory(path, mtime);
    }
  }
  // The batch being filled is examined here; then every slot in turn.
  examine(slots[filling]);
  for (size_t i = 1; i <= kSlots; ++i) add_examined(slots[(filling + i) % kSlots]);
  if (rc != SQLITE_DONE) {
    LogSqlError(__LINE__, L"[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", m_db, rc);
    return -1;
  }
  return 0;
}

int SignMgr::initialize(const qarnstring& folder) {
  m_SignFolderPath = folder;
  // Signatures tell what the files hold: the folder is the user's alone.
  if (FSMKDirP(folder, nullptr, false, -1, -1, 0700) != 0) return -1;
  Logger::LogMsg(Logger::L_DEBUG, L"sign_mgr_debug",
                 L"[DEBUG] sign-mgr(%d): Sign Manager has been initialized with location %s\n", __LINE__,
                 folder.c_str());
  return 0;
}
