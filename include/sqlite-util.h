#ifndef QARN_SQLITE_UTIL_H
#define QARN_SQLITE_UTIL_H

#include <sqlite3.h>

#include <string>

// Helpers shared by the databases that are opened around every statement.

// A database opened for reading and writing (created when missing) with a
// busy timeout, closed on every way out of the scope, also after a failed
// open. Not thread-safe: one statement sequence of one thread.
class SqliteHandle {
 public:
  SqliteHandle(const std::string& path, int busy_timeout_ms);
  ~SqliteHandle() { sqlite3_close(db_); }
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;

  // SQLITE_OK after a good open, else the open's code; after exec, its code.
  int result() const { return rc_; }
  sqlite3* get() const { return db_; }
  // The database's last error text (never null).
  const char* errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  // Runs `sql`; the SQLite result code, also kept as result().
  int exec(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  int rc_;
};

// A failed start of a database: hands `why` (UTF-8) to a caller that asked
// for the reason (`reason` not null). Returns -1.
int InitFailed(std::string* reason, const std::string& why);

// SQLite opens a file it may not write read-only without a word; a database
// the daemon keeps must be writable. True when `db` was opened read-only.
bool OpenedReadOnly(sqlite3* db);

// A GLOB pattern that matches `text` only: "[", "*" and "?" stand for themselves.
std::string SqlGlobLiteral(const std::string& text);

#endif
