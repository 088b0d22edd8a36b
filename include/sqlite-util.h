#ifndef QARN_SQLITE_UTIL_H
#define QARN_SQLITE_UTIL_H

#include <sqlite3.h>

#include <string>

#include "qarn-types.h"

// Helpers shared by the databases that are opened around every statement.

// How long a statement waits for a lock that another connection (often
// another process) holds before it fails: five minutes.
constexpr int kSqliteBusyTimeoutMs = 300000;

// A database opened for reading and writing (created when missing) with a
// busy timeout, closed on every way out of the scope, also after a failed
// open. Not thread-safe: one statement sequence of one thread.
//
// The logging members take the caller's own line (a wide printf format whose
// first "%d" is `line`) and log it at L_ERR under `component`.
class SqliteHandle {
 public:
  explicit SqliteHandle(const std::string& path, int busy_timeout_ms = kSqliteBusyTimeoutMs);
  ~SqliteHandle() { sqlite3_close(db_); }
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;

  // SQLITE_OK after a good open, else the open's code; after exec or run,
  // their code.
  int result() const { return rc_; }
  sqlite3* get() const { return db_; }
  const std::string& path() const { return path_; }
  // The database's last error text (never null).
  const char* errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  // True after a good open; otherwise logs `failure` with the database path,
  // the open's code and SQLite's text ("... db-path:[%s] errCode:[%d] errmsg:[%s]").
  bool opened(const wchar_t* component, const wchar_t* failure, int line) const;

  // Runs `sql`; the SQLite result code, also kept as result().
  int exec(const char* sql);

  // Runs `sql`, a statement built by sqlite3_mprintf, and frees its text (a
  // null text runs nothing and gives SQLITE_NOMEM). A failure logs `failure`
  // with the code and SQLite's text ("... errCode:(%d) error:[%s]"). The
  // SQLite result code, also kept as result().
  int run(char* sql, const wchar_t* component, const wchar_t* failure, int line);

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  int rc_;
};

// The wide form of a UTF-8 text that SQLite takes or gives (a database path,
// a statement, an error text); null gives an empty text.
qarnstring SqlWide(const char* utf8);

// A failed start of a database: hands `why` (UTF-8) to a caller that asked
// for the reason (`reason` not null). Returns -1.
int InitFailed(std::string* reason, const std::string& why);

// Closes the database at `path` and the files SQLite keeps beside it (its
// log and index) to everyone but the user: they hold paths and hashes of
// the user's files. What is missing is skipped.
void KeepDatabasePrivate(const std::string& path);

// SQLite opens a file it may not write read-only without a word; a database
// the daemon keeps must be writable. True when `db` was opened read-only.
bool OpenedReadOnly(sqlite3* db);

// Puts a database the daemon keeps open into write-ahead logging with
// synchronous=NORMAL: a commit appends to the log without waiting for the
// disk, and only a checkpoint syncs. After kill -9 every commit is kept (it
// is in the log); after a power loss the database is consistent and at most
// the last commits are gone, which makes the daemon transfer those files
// again. Where the file system cannot hold the log's shared memory the
// database stays in its rollback journal, as safe and slower. The journal
// mode in effect ("wal", "delete", ...).
std::string UseWriteAheadLog(sqlite3* db);

// Copies a database's write-ahead log into the database on a thread of its
// own. SQLite's automatic checkpoint runs inside the commit that makes the
// log long, so the thread that made it (a worker with an answer to record)
// waited for the copy and its two disk syncs; with a database watched here
// its commits only note the log's size.
class LogCheckpointer {
 public:
  // Log pages from which a commit asks for a checkpoint (SQLite's default).
  static constexpr int kPages = 1000;
  // Log pages from which the committing connection copies the log itself
  // before its commit returns, after waiting for a copy the thread has under
  // way: commits came faster than the thread copies. The log then holds at
  // most this many pages and those of the commit that passed it, unless a
  // reader still holds an older state of the database.
  static constexpr int kLatePages = 4 * kPages;

  // Turns the automatic checkpoint of `db`, a connection to the database
  // file `path`, into one asked of the checkpointing thread.
  static void Watch(sqlite3* db, const std::string& path);
  // For a watched connection that sets no busy timeout (its statements fail
  // at once when another connection holds the database): the thread's own
  // connection may take a lock for a moment while it copies (SQLite rereads
  // a log index it finds being updated under the write lock), and a
  // statement meeting a lock during a copy waits for it instead of failing.
  // Outside a copy, a lock still fails it at once.
  static void WaitOutCopies(sqlite3* db, const std::string& path);
  // Drops a checkpoint of `path` still asked for, and waits for one that
  // runs: called before the database is closed for good or replaced.
  static void Forget(const std::string& path);
  // Checkpoints the thread has run so far (tests).
  static unsigned long Runs();
};

// A GLOB pattern that matches `text` only: "[", "*" and "?" stand for themselves.
std::string SqlGlobLiteral(const std::string& text);

#endif
