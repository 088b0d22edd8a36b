#ifndef SYNC_SERVER_STORE_H
#define SYNC_SERVER_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The server's synchronised tree: plain files and folders under the root,
// and their metadata in an SQLite database (one global sync-id counter, one
// row per path ever seen, the event log). Paths are relative UTF-8 without
// a leading "/", already checked to stay inside the root. Thread-safe: one
// mutex serialises every operation.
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

  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the database and the root folder. 0 or -1
  // with `error` set.
  int Open(const std::string& root, const std::string& db_path, std::string& error);

  uint64_t CurrentSyncId();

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

 private:
  bool Exec(const char* sql);
  std::optional<Object> Get(const std::string& path);
  // Records a change under the next sync id; false on a database failure.
  bool Record(Object& obj);
  std::string Full(const std::string& path) const { return root_ + "/" + path; }

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string root_;
};

#endif
