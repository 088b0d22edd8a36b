/*
 * Runs the sync daemon under test as a child process in a private temporary folder and reads back
 * what it and the test server record. The constructor lays out the state and log folders, debug
 * settings, rule file and configuration; Start or StartAs launches the daemon, Stop ends it with
 * SIGTERM and Kill with SIGKILL. Every reader goes through QueryRows, which opens a SQLite
 * database read-only and waits out locks held by the running daemon. Other helpers list the
 * watched folder with the hidden working directory left out and compare it with the daemon's
 * records.
 */
#include "sync-client.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "rule-file-support.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

// Runs `sql` with `arg` bound (when not null) on database `db` and hands
// each row to `on_row`, at most `max_rows` of them. True when the statement
// ran to its end or to that many rows.
template <typename F>
bool QueryRows(const std::string& db, const char* sql, const std::string* arg, F on_row, size_t max_rows = SIZE_MAX) {
  sqlite3* h = nullptr;
  // SQLite may hand back a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  // A database locked by the running daemon is waited on for up to 2 seconds before a step fails.
  sqlite3_busy_timeout(h, 2000);
  sqlite3_stmt* st = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on `arg` living
    // on.
    if (arg) sqlite3_bind_text(st, 1, arg->c_str(), -1, SQLITE_TRANSIENT);
    size_t rows = 0;
    int rc;
    // The row limit is checked before stepping, so with `max_rows` 1 only one step is taken and
    // the remaining rows are never read.
    while (rows < max_rows && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      on_row(st);
      ++rows;
    }
    // Reaching the limit counts as success; otherwise only SQLITE_DONE does, so an error partway
    // gives false while the rows already handed to `on_row` stay with the caller.
    ok = rows == max_rows || rc == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return ok;
}

// The first row of `sql` with `arg` bound, from database `db`.
template <typename F>
void QueryRow(const std::string& db, const char* sql, const std::string& arg, F on_row) {
  // The result is dropped: when there is no row or the database cannot be read, the caller's
  // defaults stand.
  QueryRows(db, sql, &arg, on_row, 1);
}

std::string TextColumn(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  // A NULL column reads as an empty string.
  return t ? reinterpret_cast<const char*>(t) : "";
}

uint64_t U64Column(sqlite3_stmt* st, int col) { return static_cast<uint64_t>(sqlite3_column_int64(st, col)); }

}  // namespace

SyncClientProcess::SyncClientProcess(int port, const std::string& extra, const std::string& watch_rel)
    : watch_rel_(watch_rel) {
  // The state folders are closed to other users (mode 0700).
  mkdir((dir_ / "state").c_str(), 0700);
  mkdir((dir_ / "state/log").c_str(), 0700);
  // Every engine line, for the tests that read the log.
  WriteFile(dir_ / "state/log/tallowmere_c.debug", "worker_debug=7\nclient_debug=7\n");
  WriteRuleFile(db());
  conf_ = dir_ / "client.conf";
  WriteFile(conf_, "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\nserver=127.0.0.1\nport=" +
                       std::to_string(port) + "\nsession=test-session\nnative_client=true\n" + extra);
  // `watch_rel_` may name a nested path, so its parent folders are made first; the watched folder
  // itself is made with mode 0700.
  std::filesystem::create_directories(std::filesystem::path(watch()).parent_path());
  mkdir(watch().c_str(), 0700);
}

SyncClientProcess::~SyncClientProcess() { Kill(); }

void SyncClientProcess::Start(const std::vector<std::string>& env, const std::string& program) {
  StartAs({}, env, program);
}

void SyncClientProcess::StartAs(const std::vector<std::string>& prefix, const std::vector<std::string>& env,
                                const std::string& program) {
  // The sockets, and the native-client marker, lie with the daemon's state.
  std::vector<std::string> all{"TALLOWMERE_PIPE_DIR=" + (dir_ / "state"), "XDG_DATA_HOME=" + (dir_ / "data")};
  all.insert(all.end(), env.begin(), env.end());
  std::vector<std::string> argv = prefix;
  argv.push_back(program.empty() ? CLIENT_BIN : program);
  argv.push_back(conf_);
  child_ = std::make_unique<Child>(argv, all);
}

int SyncClientProcess::Stop(int timeout_ms) {
  // Returns 0 when no daemon was started; while Wait still reports -1 the child is kept, so a
  // later Kill or the destructor can end it.
  if (!child_) return 0;
  child_->Signal(SIGTERM);
  const int code = child_->Wait(timeout_ms);
  if (code != -1) child_.reset();
  return code;
}

void SyncClientProcess::Kill() {
  if (!child_) return;
  // The child is dropped after at most 10 seconds of waiting, whether or not it has ended.
  child_->Signal(SIGKILL);
  child_->Wait(10000);
  child_.reset();
}

std::string SyncClientProcess::Log() const { return ReadFile(LogPath()); }

int SyncClientProcess::FileStatus(const std::string& rel) const {
  int status = 0;
  // Rows are keyed by full local paths: the watched path with `rel` appended as given; 0 when no
  // row is found.
  QueryRow(db() + "/file-status.sqlite", "SELECT syncStatus FROM fstatinfo WHERE path = ?1", watch() + rel,
           [&](sqlite3_stmt* st) { status = sqlite3_column_int(st, 0); });
  return status;
}

uint64_t SyncClientProcess::RecordedSyncId(const std::string& rel) const {
  uint64_t id = 0;
  // Event rows are keyed without a leading slash, so "/a.txt" is looked up as "a.txt"; an empty
  // `rel` stays empty.
  const std::string key = rel.empty() || rel[0] != '/' ? rel : rel.substr(1);
  QueryRow(db() + "/event-db.sqlite", "SELECT syncID FROM eventinfo WHERE path = ?1", key,
           [&](sqlite3_stmt* st) { id = static_cast<uint64_t>(sqlite3_column_int64(st, 0)); });
  return id;
}

bool SyncClientProcess::ReadStoredSyncId(uint64_t* id) const {
  bool found = false;
  const bool ok = QueryRows(db() + "/event-db.sqlite", "SELECT value FROM config_table WHERE key = 'sync_id'", nullptr,
                            [&](sqlite3_stmt* st) {
                              *id = std::stoull(TextColumn(st, 0));
                              found = true;
                            });
  // True only when the query ran and a row was found; otherwise `*id` is left as it was.
  return ok && found;
}

bool SyncClientProcess::ReadRecords(std::map<std::string, Record>* records) const {
  records->clear();
  return QueryRows(db() + "/event-db.sqlite", "SELECT path, syncID, fileCheckSum, isExist, fileType, signPath FROM eventinfo",
                   nullptr, [&](sqlite3_stmt* st) {
                     // Rows are keyed by path, so a repeated path overwrites the earlier record.
                     Record& r = (*records)[TextColumn(st, 0)];
                     r.sync_id = U64Column(st, 1);
                     r.hash = TextColumn(st, 2);
                     r.exists = sqlite3_column_int(st, 3) != 0;
                     r.type = sqlite3_column_int(st, 4);
                     r.signature = TextColumn(st, 5);
                   });
}

bool ReadServerEvents(const std::string& db, std::vector<ServerEvent>* events) {
  events->clear();
  return QueryRows(db, "SELECT sync_id, path, type, exist, hash FROM events ORDER BY sync_id", nullptr,
                   [&](sqlite3_stmt* st) {
                     ServerEvent e;
                     e.sync_id = U64Column(st, 0);
                     e.path = TextColumn(st, 1);
                     e.type = sqlite3_column_int(st, 2);
                     e.exists = sqlite3_column_int(st, 3) != 0;
                     e.hash = TextColumn(st, 4);
                     events->push_back(std::move(e));
                   });
}

bool ReadServerSyncId(const std::string& db, uint64_t* id) {
  bool found = false;
  const bool ok = QueryRows(db, "SELECT sync_id FROM counter WHERE id = 1", nullptr, [&](sqlite3_stmt* st) {
    *id = U64Column(st, 0);
    found = true;
  });
  return ok && found;
}

bool ReadServerFiles(const std::string& db, std::map<std::string, ServerObject>* files) {
  files->clear();
  // Only files that exist are read: type 0 and exist 1.
  return QueryRows(db, "SELECT path, sync_id, hash FROM objects WHERE exist = 1 AND type = 0", nullptr,
                   [&](sqlite3_stmt* st) {
                     ServerObject& o = (*files)[TextColumn(st, 0)];
                     o.sync_id = U64Column(st, 1);
                     o.hash = TextColumn(st, 2);
                     o.exists = true;
                   });
}

int WriteAsOtherClient(const SyncServerProcess& server, const std::string& rel, const std::string& content) {
  TempDir dir;
  const std::string file = dir / "next";
  WriteFile(file, content);
  V3Connection other(server.port());
  // The upload is based on the object's current sync ID, which is 0 for a path the server does not
  // have or has deleted; the server's reply code is returned.
  return other.Send(WholeUpload("/" + rel, ReadServerObject(server.db(), rel).sync_id, file)).code;
}

ServerObject ReadServerObject(const std::string& db, const std::string& rel) {
  ServerObject o;
  QueryRow(db, "SELECT sync_id, hash, exist FROM objects WHERE path = ?1", rel, [&](sqlite3_stmt* st) {
    o.exists = sqlite3_column_int(st, 2) != 0;
    // A deleted object gives sync ID 0 though its hash is still read.
    o.sync_id = o.exists ? U64Column(st, 0) : 0;
    o.hash = TextColumn(st, 1);
  });
  return o;
}

namespace {

// Calls `visit` with every entry below `root` and its relative path, the
// hidden working directory left out.
void WalkFolder(const std::string& root,
                const std::function<void(const std::filesystem::directory_entry&, const std::string&)>& visit) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  // An error ends the walk without a report, leaving whatever was visited so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Any entry whose relative path begins with the working directory's name is skipped, and
    // recursion into it is turned off so its contents are skipped too.
    if (rel.rfind(".QarnivelWorkingDirectory", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    visit(*it, rel);
  }
}

}  // namespace

std::map<std::string, std::string> FolderContents(const std::string& root) {
  std::map<std::string, std::string> files;
  WalkFolder(root, [&](const std::filesystem::directory_entry& entry, const std::string& rel) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return;
    // A file renamed away between the listing and the read is not there:
    // it must not pass for an empty one.
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    files[rel] = content.str();
  });
  return files;
}

std::map<std::string, bool> FolderEntries(const std::string& root) {
  std::map<std::string, bool> entries;
  WalkFolder(root, [&](const std::filesystem::directory_entry& entry, const std::string& rel) {
    std::error_code ec;
    // An entry whose type cannot be read counts as a file (false).
    entries[rel] = entry.is_directory(ec);
  });
  return entries;
}

std::string WorkingFilesLeft(const std::string& watch) {
  std::string left;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(watch + "/.QarnivelWorkingDirectory", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Only regular files are listed, one full path a line; folders left inside are not.
    if (it->is_regular_file(ec)) left += it->path().string() + "\n";
  }
  return left;
}

std::vector<std::string> ContentsStartingWith(const std::map<std::string, std::string>& files,
                                              const std::string& prefix) {
  std::vector<std::string> contents;
  for (const auto& [name, content] : files) {
    // A prefix test: only names that begin with `prefix` count, and an empty prefix takes every
    // file.
    if (name.compare(0, prefix.size(), prefix) == 0) contents.push_back(content);
  }
  return contents;
}

// The paths of every row of the file-status database of `p` (full local
// paths); false when it cannot be read.
static bool StatusRowPaths(const SyncClientProcess& p, std::vector<std::string>* paths) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2((p.db() + "/file-status.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  // Here a locked database is waited on for up to 10 seconds.
  ok = ok && sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT path FROM fstatinfo", -1, &st, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    paths->push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // True only when every row was stepped through to SQLITE_DONE.
  return ok && rc == SQLITE_DONE;
}

// The file-status rows of `p` that name a path that does not exist, as one
// text ("" when none); `*read` tells whether the rows could be read.
std::string RowsOfMissingPaths(const SyncClientProcess& p, bool* read) {
  std::vector<std::string> paths;
  *read = StatusRowPaths(p, &paths);
  std::string missing;
  for (const std::string& path : paths) {
    // Each recorded path is checked on disk as it stands now, so a path removed after the read
    // shows up here.
    if (!PathExists(path)) missing += " " + path;
  }
  return missing;
}

std::string RecordsAgainstFolder(const SyncClientProcess& c) {
  std::map<std::string, SyncClientProcess::Record> records;
  if (!c.ReadRecords(&records)) return "records unreadable\n";
  std::map<std::string, bool> recorded;
  for (const auto& [path, r] : records) {
    // Only records marked as existing are compared, and type 1 is taken as a folder.
    if (r.exists) recorded[path] = r.type == 1;
  }
  const auto here = FolderEntries(c.watch());
  std::string diff;
  for (const auto& [path, dir] : recorded) {
    auto found = here.find(path);
    // A path recorded as a folder but found as a file, or the other way round, also counts as not
    // here.
    if (found == here.end() || found->second != dir) diff += "recorded, not here: " + path + "\n";
  }
  for (const auto& [path, dir] : here) {
    if (!recorded.count(path)) diff += "here, not recorded: " + path + "\n";
  }
  return diff;
}
