#ifndef SYNC_SERVER_STORE_H
#define SYNC_SERVER_STORE_H

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qarn-types.h"
#include "utility.h"

// Prepared statements kept for the next use of the same SQL text (by its
// address: one literal, one entry). Not thread-safe: the store's mutex
// guards it.
class StatementCache {
 public:
  void Open(sqlite3* db) { db_ = db; }
  // The statement for `sql`: the kept one when it is idle, else a new one
  // (null when it cannot be prepared).
  sqlite3_stmt* Take(const char* sql);
  // Back after use: reset and kept (a second one of the same text is
  // finalised).
  void Give(const char* sql, sqlite3_stmt* stmt);
  // Finalises every kept statement (before the database is closed).
  void Clear();

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> idle_;  // null while in use
};

// The server's synchronised tree: plain files and folders under the root,
// and their metadata in an SQLite database (one global sync-id counter, one
// row per path ever seen, the event log, which also lists every version of
// every file). Beside the root lie two folders of its own:
//   ROOT.versions  the content of the last kKeptVersions versions of every
//                  existing file, named by sync id (hard links where the file
//                  system allows, so the current one costs no space);
//   ROOT.incoming  content being received, emptied at every start.
// Paths are relative UTF-8 without a leading "/", already checked to stay
// inside the root. Thread-safe: one mutex serialises every operation.
class Store {
 public:
  struct Object {
    std::string path;
    int type = 0;   // SFT_FILE 0, SFT_DIR 1
    int exist = 0;  // FS_EXIST 1, FS_DEL 0
    uint64_t sync_id = 0;
    uint32_t mtime = 0;
    uint64_t size = 0;
    std::string hash;
    std::string updater;
  };

  // What a protocol-3 upload request describes.
  struct Upload {
    std::string path;
    uint64_t base = 0;     // the client's version of the path; 0 for none
    int type = 0;          // SFT_FILE or SFT_DIR
    uint32_t mtime = 0;    // 0: none given, the server's clock is used
    bool content = false;  // a content block is described
    int kind = 0;          // 1 rsync delta against `base`, 0 whole file
    uint64_t size = 0;     // of the new content
    std::string hash;      // its MD4, 32 lower-case hex digits
    std::string updater;
  };

  struct StreamCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
  };
  // The content a protocol-3 download sends.
  struct Download {
    Object obj;            // the current version
    uint32_t blocks = 0;   // BlockDescription bits carried
    int kind = 0;          // with BLK_FILE: 1 delta against the base, 0 whole file
    std::unique_ptr<FILE, StreamCloser> content;  // with BLK_FILE, open at its start
  };

  // Versions kept per file, the current one included.
  static constexpr int kKeptVersions = 4;

  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the database, the root folder and the two
  // folders beside it. 0 or -1 with `error` set. `durable`: an upload's
  // content, its folder entry and its record reach the disk before it is
  // answered (every commit syncs the database's log).
  int Open(const std::string& root, const std::string& db_path, std::string& error, bool durable = false);

  uint64_t CurrentSyncId();

  // For tests: while `file` exists, a durable group waits before its commit,
  // its folders synced and the lock released ("commit held" is printed
  // once); a `file` holding "fail" fails the group. "" for none.
  void HoldCommitWhile(const std::string& file) { hold_file_ = file; }

  // The latest event of every path changed after `from`, in sync-id order,
  // and the current sync id.
  std::vector<Object> EventsAfter(uint64_t from, uint64_t* to_id);

  // Each returns a server result byte (_SYNC_PROTO_RESPONSE_tag).
  // Creates the folder and any missing parent; an existing folder is
  // answered with its own description. A file in the way is a conflict.
  int CreateDirectory(const std::string& path, const std::string& updater, Object& out);
  // Removes a file (type 0) or a folder with everything beneath (type 1,
  // or -1 for whatever is there). NOENT when nothing exists; CONFLICT when
  // the type differs or anything at or beneath the path changed after
  // `base` (the client would lose a change it never saw).
  int Remove(const std::string& path, int type, uint64_t base, const std::string& updater);

  // Decides a protocol-3 upload before its content arrives. OK with
  // `*want_content` set: the content is to be received and handed to
  // StoreUpload. OK without it: done, `out` is the object as stored (a
  // folder, made now or already there; a file whose content the server
  // already holds). Refusals: WAIT (17) when a parent is a file; CONFLICT
  // (9) when a folder and a file meet, when the path changed or was removed
  // after the client's version, or when a delta's base version is not kept;
  // INVALID (3) for a file without content or a folder with content.
  int AcceptUpload(const Upload& up, bool* want_content, Object& out);

  // The folder for content being received (TempFile names in it can be
  // renamed into the tree).
  qarnstring IncomingFolder() const { return Utf8ToWide(incoming_); }

  // Stores the content received into `received` (an incoming file, moved
  // into the tree on success) as the path's new version: a delta is applied to the base
  // version first. The result must have the announced size and MD4, else
  // nothing is stored: CONFLICT for a delta (the client's basis is not the
  // server's; its content comes back whole as a conflict copy), UPTODATE
  // (16) for a whole file (counted by the client as a local failure, so it
  // tries a few times, then parks the event). The decision of AcceptUpload is
  // taken again first, since another connection may have changed the path.
  int StoreUpload(const Upload& up, const qarnstring& received, Object& out);

  // Prepares a protocol-3 download of `path` for a client holding version
  // `base`, carrying at most the blocks in `wanted`. NOENT when nothing
  // exists. A file carries no content when the base version's content is the
  // current one; a delta against the base version when it is kept; the whole
  // file otherwise.
  int PrepareDownload(const std::string& path, uint64_t base, uint32_t wanted, Download& out);

 private:
  bool Exec(const char* sql);
  // One statement without rows (a transaction's begin, end, savepoints).
  bool Run(const char* sql);
  std::optional<Object> Get(const std::string& path);
  // The event of version `id` of `path` when it is an existing file.
  std::optional<Object> FileVersion(const std::string& path, uint64_t id);
  // The file holding version `id` of `path`, or "" when it is not kept.
  std::string VersionContent(const std::string& path, uint64_t id);
  // Deletes the kept versions of `path` but its newest `keep`.
  void PruneVersions(const std::string& path, int keep);
  // Records a change under the next sync id; false on a database failure.
  // `apply`, when given, runs with the new id inside the transaction before
  // its commit; its failure rolls the change back. Durable, the change joins
  // the open group's transaction instead (see Durably).
  bool Record(Object& obj, const std::function<bool(uint64_t)>& apply = nullptr);
  // Runs `op` (a result byte) under the lock. Durable, `op` is a writer:
  // writers that run at the same time (announced before they wait for the
  // lock) put their records in one transaction, which the last of them to
  // finish commits after syncing the folders the records changed; each
  // writer that recorded returns once that commit is on the disk (ERR when
  // it failed). One trip to the disk serves the whole group. `announced`:
  // the caller counted itself among the writers already (it must then
  // call this on every way).
  int Write(const std::function<int()>& op, bool announced = false);
  // Syncs the group's folders (releasing `lock` meanwhile), commits its
  // transaction (rolls it back when a folder could not be synced), removes
  // the versions its records no longer name and wakes its writers. `lock`
  // holds mutex_.
  void CommitGroup(std::unique_lock<std::mutex>& lock);
  // A folder whose entries the open group changed (durable; mutex_ held).
  void Touched(const std::string& folder);
  // Makes `path` a folder, with every missing parent, recording each one
  // made. OK with `out`; WAIT when a parent is a file; CONFLICT when the
  // path itself is one.
  int MakeFolder(const std::string& path, uint32_t mtime, const std::string& updater, Object& out);
  int RemoveLocked(const std::string& path, int type, uint64_t base, const std::string& updater);
  int StoreLocked(const Upload& up, const qarnstring& received, bool whole_ok, Object& out);
  int DecideUpload(const Upload& up, bool* want_content, Object& out);
  std::string Full(const std::string& path) const { return root_ + "/" + path; }
  std::string VersionFile(uint64_t id) const { return versions_ + "/" + std::to_string(id); }

  // The wait HoldCommitWhile asks for: false when the group is to fail.
  bool HeldCommit() const;
  // The answer `r` of a request that decided on what the open group holds
  // (mutex_ held by `lock`): given only once that group is on the disk,
  // SPROTO_RES_ERR when it failed. Without an open group, `r` at once.
  int Settled(std::unique_lock<std::mutex>& lock, int r);
  // The statements of requests that only read: while a ReadScope lives
  // (mutex_ held), Get, FileVersion and VersionContent read through the
  // second connection, which sees only what is committed, never the open
  // group's records.
  struct ReadScope {
    explicit ReadScope(Store& store) : s(store) { s.reading_ = true; }
    ~ReadScope() { s.reading_ = false; }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    Store& s;
  };
  StatementCache& Stmts() { return reading_ ? read_cache_ : cache_; }

  std::mutex mutex_;
  bool durable_ = false;
  std::string hold_file_;
  // Durable groups: writers announced and not finished, the open group's
  // state, the outcome of the groups that ended.
  std::atomic<int> writers_{0};
  bool group_open_ = false;     // its transaction is open
  bool group_closing_ = false;  // its folders are being synced: no record joins
  uint64_t group_ = 1;          // the open group's number
  uint64_t ended_ = 0;          // every group up to it is committed or failed
  std::set<uint64_t> failed_;   // groups whose commit failed
  std::set<std::string> group_folders_;
  std::vector<std::string> group_doomed_;  // versions to remove once the group is committed
  std::condition_variable group_cv_;
  StatementCache cache_;
  sqlite3* db_ = nullptr;
  StatementCache read_cache_;
  sqlite3* read_db_ = nullptr;  // what others may be shown: the committed state
  bool reading_ = false;        // a ReadScope lives
  std::string root_;
  std::string db_path_;  // the database file, for its checkpoints
  std::string versions_;
  std::string incoming_;
};

#endif
