#include "sqlite-util.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "file-op.h"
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

namespace {

// The checkpointing thread and what it is asked to do: started with the
// first request, and never stopped (it waits idle while nothing is asked).
struct Checkpoints {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> asked;  // paths, each at most once
  // The paths whose log is being copied, by the thread or by a commit that
  // found the log past its hard limit.
  std::set<std::string> copying;
  unsigned long runs = 0;
  bool started = false;
  // The path of each watched database, kept for its hook for as long as
  // the process lives (a hook may fire while its connection closes).
  std::set<std::string> paths;

  void Ask(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& p : asked) {
      if (p == path) return;
    }
    asked.push_back(path);
    if (!started) {
      try {
        std::thread([this] { Run(); }).detach();
        started = true;
      } catch (const std::system_error&) {
        asked.pop_back();  // no thread: the log grows until the next commit asks again
        return;
      }
    }
    changed.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !asked.empty(); });
      const std::string path = asked.front();
      asked.pop_front();
      if (!copying.insert(path).second) continue;  // a commit copies it right now
      lock.unlock();
      // A connection of its own, opened for this copy only: one kept open
      // would hold on to a file its database replaced meanwhile. Passive:
      // as much as the readers allow, never waiting for a writer.
      sqlite3* db = nullptr;
      const bool opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
      // Closing a connection tries for an exclusive lock, to copy and
      // remove the log when it is the last one; this one never is (its
      // database's owner holds one), so it does not try, and takes no lock
      // another connection could meet.
      if (opened) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      // The log is seen only once the connection has read the database.
      if (opened && UseWriteAheadLog(db) == "wal") {
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      sqlite3_close(db);
      lock.lock();
      copying.erase(path);
      ++runs;
      changed.notify_all();
    }
  }

  // The copy of a commit that found the log of `path` past its hard limit:
  // it waits for a copy under way (the second copy of the log at a time
  // would only find it busy and leave it to grow), then copies on the
  // committing connection `db`, so that commits faster than the thread
  // copies wait for the copy instead of outrunning it.
  void CopyNow(sqlite3* db, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    for (auto it = asked.begin(); it != asked.end();) {
      it = *it == path ? asked.erase(it) : std::next(it);
    }
    changed.wait(lock, [&] { return copying.count(path) == 0; });
    copying.insert(path);
    lock.unlock();
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    copying.erase(path);
    changed.notify_all();
  }
};

Checkpoints& TheCheckpoints() {
  static Checkpoints* const checkpoints = new Checkpoints;  // outlives every thread that commits
  return *checkpoints;
}

int NoteLogSize(void* path, sqlite3* db, const char*, int pages) {
  if (pages >= LogCheckpointer::kLatePages) {
    // Commits came faster than the thread copies: the log is copied here,
    // as SQLite itself would, so that it never grows without bound.
    TheCheckpoints().CopyNow(db, *static_cast<const std::string*>(path));
  } else if (pages >= LogCheckpointer::kPages) {
    TheCheckpoints().Ask(*static_cast<const std::string*>(path));
  }
  return SQLITE_OK;
}

// The busy handler of WaitOutCopies: another try while the log of this
// database is being copied, by the thread or by a commit (or once, for a
// copy that ended as the lock was met), for at most about a second.
int WaitOutOwnCopy(void* path, int tries) {
  constexpr int kMaxTries = 5000;
  constexpr auto kPause = std::chrono::microseconds(200);
  if (tries >= kMaxTries) return 0;
  if (tries > 0) {
    Checkpoints& c = TheCheckpoints();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.copying.count(*static_cast<const std::string*>(path)) == 0) return 0;
  }
  std::this_thread::sleep_for(kPause);
  return 1;
}

const std::string* KeptPath(const std::string& path) {
  Checkpoints& c = TheCheckpoints();
  std::lock_guard<std::mutex> lock(c.mutex);
  return &*c.paths.insert(path).first;  // a set's elements never move
}

}  // namespace

void LogCheckpointer::WaitOutCopies(sqlite3* db, const std::string& path) {
  sqlite3_busy_handler(db, WaitOutOwnCopy, const_cast<std::string*>(KeptPath(path)));
}

void LogCheckpointer::Watch(sqlite3* db, const std::string& path) {
  sqlite3_wal_hook(db, NoteLogSize, const_cast<std::string*>(KeptPath(path)));
}

void LogCheckpointer::Forget(const std::string& path) {
  Checkpoints& c = TheCheckpoints();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (auto it = c.asked.begin(); it != c.asked.end();) {
    it = *it == path ? c.asked.erase(it) : std::next(it);
  }
  c.changed.wait(lock, [&] { return c.copying.count(path) == 0; });
}

unsigned long LogCheckpointer::Runs() {
  Checkpoints& c = TheCheckpoints();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.runs;
}

void KeepDatabasePrivate(const std::string& path) {
  for (const char* beside : {"", "-wal", "-shm", "-journal"}) {
    const qarnstring file = Utf8ToWide(path + beside);
    if (IsFileExist(file)) FSKeepPrivate(file);
  }
}
