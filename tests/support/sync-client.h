#ifndef QARN_TEST_SYNC_CLIENT_H
#define QARN_TEST_SYNC_CLIENT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test-support.h"

// The real daemon synchronising a folder of its own with a test sync server
// on 127.0.0.1:`port`, with its databases, log and rule file in a private
// temporary folder. Started with native_client (no user interface), stopped
// with SIGTERM.
class SyncClientProcess {
 public:
  // `extra` is appended to the configuration file. The watched folder is
  // `watch_rel` inside the private folder (home()), its parents made.
  SyncClientProcess(int port, const std::string& extra = "", const std::string& watch_rel = "sync");
  ~SyncClientProcess();

  // `env` ("NAME=value" entries) is added to the daemon's environment.
  // `program` is the daemon to run: the shipped one unless a test needs the
  // one with its test seams (CLIENT_SEAMS_BIN).
  void Start(const std::vector<std::string>& env = {}, const std::string& program = "");
  // Starts the daemon through the command `prefix` (a program that runs
  // the rest of its arguments, such as one that gives up root's rights).
  void StartAs(const std::vector<std::string>& prefix, const std::vector<std::string>& env = {},
               const std::string& program = "");
  // SIGTERM; the exit code, or -1 when it did not end within `timeout_ms`.
  int Stop(int timeout_ms = 10000);
  void Kill();
  bool running() const { return child_ != nullptr; }
  // True while the daemon last started runs: it has not ended by itself.
  bool Alive() const { return child_ && child_->Wait(0) == -1; }
  // The daemon's exit code once it ended, or -1 when it runs on after
  // `timeout_ms`.
  int Wait(int timeout_ms) { return child_ ? child_->Wait(timeout_ms) : -1; }

  std::string watch() const { return dir_ / watch_rel_; }
  // The private folder: the watched folder, the daemon's state and data.
  std::string home() const { return dir_.path(); }
  // The user's trash of this daemon ($XDG_DATA_HOME/Trash/files).
  std::string trash() const { return dir_ / "data/Trash/files"; }
  std::string db() const { return dir_ / "state/db"; }
  std::string Log() const;
  std::string LogPath() const { return dir_ / "state/log/tallowmere_c.log"; }
  std::string Output() const { return child_ ? child_->Output() : std::string(); }
  // The daemon's process id; -1 when it is not running.
  int pid() const { return child_ ? child_->pid() : -1; }

  // The status of the file-status row of `rel` ("/a.txt"); 0 when none.
  int FileStatus(const std::string& rel) const;
  // The sync id the event database records for `rel`; 0 when none.
  uint64_t RecordedSyncId(const std::string& rel) const;

  // The last server sync id the event database stores as applied; false
  // when the database cannot be read.
  bool ReadStoredSyncId(uint64_t* id) const;

  // A row of the event database.
  struct Record {
    uint64_t sync_id = 0;
    std::string hash;
    bool exists = false;
    int type = 0;           // 0 file, 1 folder
    std::string signature;  // full path of its signature file, or ""
  };
  // Every row of the event database by its stored path ("a/b.txt"); false
  // when the database cannot be read.
  bool ReadRecords(std::map<std::string, Record>* records) const;

 private:
  TempDir dir_;
  std::string watch_rel_;
  std::string conf_;
  std::unique_ptr<Child> child_;
};

// What the records of `c` say exists, against what its folder holds: ""
// when they match (each entry recorded with its kind, and nothing recorded
// as existing that is not there), else the differences, one a line.
std::string RecordsAgainstFolder(const SyncClientProcess& c);

// Every regular file below `root` (the hidden working directory left out) by
// its path relative to `root`, with its content.
std::map<std::string, std::string> FolderContents(const std::string& root);

// Every entry below `root` (files and folders, the hidden working directory
// left out) by its path relative to `root`, with whether it is a folder.
std::map<std::string, bool> FolderEntries(const std::string& root);

// The regular files left in the daemon working folder below `watch`, one
// full path a line; empty when there are none.
std::string WorkingFilesLeft(const std::string& watch);

// The contents of the entries of `files` whose names begin with `prefix`
// (conflict copies, say), in name order.
std::vector<std::string> ContentsStartingWith(const std::map<std::string, std::string>& files,
                                              const std::string& prefix);

// The sync id and hash a test sync server database (`db`) holds for `rel`
// ("a.txt", no leading "/"); sync id 0 when it holds no live object.
struct ServerObject {
  uint64_t sync_id = 0;
  std::string hash;
  bool exists = false;
};
ServerObject ReadServerObject(const std::string& db, const std::string& rel);

class SyncServerProcess;
// Uploads `content` whole as the next version of `rel` ("a.txt") on
// `server`, as another client would; the server's result byte.
int WriteAsOtherClient(const SyncServerProcess& server, const std::string& rel, const std::string& content);

// One entry of a test sync server's event log: every version it ever made.
struct ServerEvent {
  uint64_t sync_id = 0;
  std::string path;  // "a/b.txt"
  int type = 0;      // 0 file, 1 folder
  bool exists = false;
  std::string hash;  // of an existing file
};
// The whole event log of server database `db` in sync-id order; false when
// it cannot be read.
bool ReadServerEvents(const std::string& db, std::vector<ServerEvent>* events);
// The server's current sync id (its last event); false when unreadable.
bool ReadServerSyncId(const std::string& db, uint64_t* id);
// Every existing file object of server database `db` by path.
bool ReadServerFiles(const std::string& db, std::map<std::string, ServerObject>* files);
// The file-status rows of `p` that name a path that does not exist, as one
// text ("" when none); `*read` tells whether the rows could be read.
std::string RowsOfMissingPaths(const SyncClientProcess& p, bool* read);

#endif
