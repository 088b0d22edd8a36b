#include "sqlite-util.h"

#include "log.h"
#include "utility.h"

SqliteHandle::SqliteHandle(const std::string& path, int busy_timeout_ms)
    : path_(path), rc_(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
  if (rc_ == SQLITE_OK) sqlite3_busy_timeout(db_, busy_timeout_ms);
}

bool SqliteHandle::opened(const wchar_t* component, const wchar_t* failure, int line) const {
  if (rc_ == SQLITE_OK) return true;
  Logger::LogMsg(Logger::L_ERR, component, failure, line, SqlWide(path_.c_str()).c_str(), rc_,
                 SqlWide(errmsg()).c_str());
  return false;
}

int SqliteHandle::exec(const char* sql) {
  rc_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc_;
}

int SqliteHandle::run(char* sql, const wchar_t* component, const wchar_t* failure, int line) {
  rc_ = sql ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_NOMEM;
  sqlite3_free(sql);
  if (rc_ != SQLITE_OK) {
    Logger::LogMsg(Logger::L_ERR, component, failure, line, rc_, SqlWide(errmsg()).c_str());
  }
  return rc_;
}

qarnstring SqlWide(const char* utf8) { return Utf8ToWide(utf8 ? utf8 : ""); }

int InitFailed(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return -1;
}

bool OpenedReadOnly(sqlite3* db) { return sqlite3_db_readonly(db, "main") == 1; }

std::string UseWriteAheadLog(sqlite3* db) {
  std::string mode;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL;", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    if (text) mode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(st);
  // In a rollback journal NORMAL could, in rare cases, leave a database
  // damaged by a power loss: there the default (FULL) stays.
  if (mode == "wal") sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  return mode;
}

std::string SqlGlobLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}
