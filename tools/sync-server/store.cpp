#include "store.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "proto-client.h"

namespace fs = std::filesystem;

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY CHECK (id = 1), sync_id INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO counter VALUES (1, 0);"
    "CREATE TABLE IF NOT EXISTS objects(path TEXT PRIMARY KEY, type INTEGER NOT NULL, exist INTEGER NOT NULL,"
    " sync_id INTEGER NOT NULL, mtime INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL,"
    " updater TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events(sync_id INTEGER PRIMARY KEY, path TEXT NOT NULL, type INTEGER NOT NULL,"
    " exist INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);";

// A prepared statement finalised on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt& Bind(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, uint64_t v) {
    sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v));
    return *this;
  }
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  uint64_t U64(int col) { return static_cast<uint64_t>(sqlite3_column_int64(stmt_, col)); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool IsBeneath(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

Store::~Store() {
  if (db_ != nullptr) sqlite3_close(db_);
}

int Store::Open(const std::string& root, const std::string& db_path, std::string& error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) {
    error = "cannot create the root folder " + root;
    return -1;
  }
  root_ = root;
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open the database " + db_path + ": " + sqlite3_errmsg(db_);
    return -1;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (!Exec(kSchema)) {
    error = std::string("cannot set up the database: ") + sqlite3_errmsg(db_);
    return -1;
  }
  return 0;
}

bool Store::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

uint64_t Store::CurrentSyncId() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt s(db_, "SELECT sync_id FROM counter WHERE id = 1");
  return s.Step() == SQLITE_ROW ? s.U64(0) : 0;
}

std::optional<Store::Object> Store::Get(const std::string& path) {
  Stmt s(db_, "SELECT type, exist, sync_id, mtime, size, hash, updater FROM objects WHERE path = ?");
  s.Bind(1, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  Object o;
  o.path = path;
  o.type = static_cast<int>(s.U64(0));
  o.exist = static_cast<int>(s.U64(1));
  o.sync_id = s.U64(2);
  o.mtime = static_cast<uint32_t>(s.U64(3));
  o.size = s.U64(4);
  o.hash = s.Text(5);
  o.updater = s.Text(6);
  return o;
}

bool Store::Record(Object& obj) {
  if (!Exec("BEGIN IMMEDIATE")) return false;
  // Each statement is finished before the commit, which refuses to run
  // beside one still in progress.
  bool ok;
  {
    Stmt next(db_, "UPDATE counter SET sync_id = sync_id + 1 WHERE id = 1 RETURNING sync_id");
    ok = next.Step() == SQLITE_ROW;
    if (ok) obj.sync_id = next.U64(0);
    ok = ok && next.Step() == SQLITE_DONE;
  }
  if (ok) {
    Stmt upsert(db_, "INSERT OR REPLACE INTO objects VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    upsert.Bind(1, obj.path).Bind(2, static_cast<uint64_t>(obj.type)).Bind(3, static_cast<uint64_t>(obj.exist));
    upsert.Bind(4, obj.sync_id).Bind(5, static_cast<uint64_t>(obj.mtime)).Bind(6, obj.size);
    upsert.Bind(7, obj.hash).Bind(8, obj.updater);
    ok = upsert.Step() == SQLITE_DONE;
  }
  if (ok) {
    Stmt event(db_, "INSERT INTO events VALUES (?, ?, ?, ?, ?, ?)");
    event.Bind(1, obj.sync_id).Bind(2, obj.path).Bind(3, static_cast<uint64_t>(obj.type));
    event.Bind(4, static_cast<uint64_t>(obj.exist)).Bind(5, obj.size).Bind(6, obj.hash);
    ok = event.Step() == SQLITE_DONE;
  }
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return false;
  }
  return true;
}

std::vector<Store::Object> Store::EventsAfter(uint64_t from, uint64_t* to_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Object> out;
  Stmt counter(db_, "SELECT sync_id FROM counter WHERE id = 1");
  *to_id = counter.Step() == SQLITE_ROW ? counter.U64(0) : 0;
  Stmt s(db_,
         "SELECT e.sync_id, e.path, e.type, e.exist, e.size, e.hash FROM events e WHERE e.sync_id > ?1"
         " AND e.sync_id = (SELECT MAX(sync_id) FROM events WHERE path = e.path) ORDER BY e.sync_id");
  s.Bind(1, from);
  while (s.Step() == SQLITE_ROW) {
    Object o;
    o.sync_id = s.U64(0);
    o.path = s.Text(1);
    o.type = static_cast<int>(s.U64(2));
    o.exist = static_cast<int>(s.U64(3));
    o.size = s.U64(4);
    o.hash = s.Text(5);
    out.push_back(std::move(o));
  }
  return out;
}

int Store::CreateDirectory(const std::string& path, const std::string& updater, Object& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every component from the top: existing folders are kept, a file in the
  // way is a conflict, missing folders are made and recorded.
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string part = path.substr(0, slash);
    std::optional<Object> cur = Get(part);
    std::error_code ec;
    const bool on_disk = fs::is_directory(Full(part), ec);
    if (cur && cur->exist && cur->type == SFT_FILE) return SPROTO_RES_CONFLICT;
    if (!cur || !cur->exist || !on_disk) {
      if (!on_disk && !fs::create_directory(Full(part), ec)) return SPROTO_RES_ERR;
      Object o;
      o.path = part;
      o.type = SFT_DIR;
      o.exist = FS_EXIST;
      o.mtime = static_cast<uint32_t>(std::time(nullptr));
      o.updater = updater;
      if (!Record(o)) return SPROTO_RES_ERR;
      cur = o;
    }
    if (slash == std::string::npos) {
      out = *cur;
      return SPROTO_RES_OK;
    }
    pos = slash + 1;
  }
}

int Store::Remove(const std::string& path, int type, uint64_t base, const std::string& updater) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Object> cur = Get(path);
  if (!cur || !cur->exist) return SPROTO_RES_NOENT;
  if (type >= 0 && cur->type != type) return SPROTO_RES_CONFLICT;
  // Everything that still exists at or beneath the path.
  std::vector<Object> doomed{*cur};
  if (cur->type == SFT_DIR) {
    Stmt s(db_, "SELECT path FROM objects WHERE exist = 1 AND path > ?1 AND path < ?2 ORDER BY path DESC");
    s.Bind(1, path + "/").Bind(2, path + "0");  // "0" follows "/" in byte order
    std::vector<std::string> below;
    while (s.Step() == SQLITE_ROW) below.push_back(s.Text(0));
    for (const std::string& p : below) {
      if (!IsBeneath(p, path)) continue;
      std::optional<Object> below_obj = Get(p);
      if (!below_obj) return SPROTO_RES_ERR;  // the database failed between two reads
      doomed.push_back(*below_obj);
    }
  }
  for (const Object& o : doomed) {
    if (o.sync_id > base) return SPROTO_RES_CONFLICT;
  }
  std::error_code ec;
  fs::remove_all(Full(path), ec);
  if (ec) return SPROTO_RES_ERR;
  for (Object o : doomed) {
    o.exist = FS_DEL;
    o.size = 0;
    o.hash.clear();
    o.mtime = static_cast<uint32_t>(std::time(nullptr));
    o.updater = updater;
    if (!Record(o)) return SPROTO_RES_ERR;
  }
  return SPROTO_RES_OK;
}
