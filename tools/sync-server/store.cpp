#include "store.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "file-op.h"
#include "proto-client.h"
#include "rs-api.h"
#include "sqlite-util.h"

namespace fs = std::filesystem;

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY CHECK (id = 1), sync_id INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO counter VALUES (1, 0);"
    "CREATE TABLE IF NOT EXISTS objects(path TEXT PRIMARY KEY, type INTEGER NOT NULL, exist INTEGER NOT NULL,"
    " sync_id INTEGER NOT NULL, mtime INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL,"
    " updater TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events(sync_id INTEGER PRIMARY KEY, path TEXT NOT NULL, type INTEGER NOT NULL,"
    " exist INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);"
    // The versions of one path (kept versions, the latest event of a path
    // in a pull): without it every upload and every pull reads the whole log.
    "CREATE INDEX IF NOT EXISTS events_path ON events(path, sync_id);";

// A statement of the cache, or one of its own while the cache's is in use;
// reset (or finalised) on every way out.
class Stmt {
 public:
  Stmt(StatementCache& cache, const char* sql) : cache_(cache), sql_(sql), stmt_(cache.Take(sql)) {}
  ~Stmt() { cache_.Give(sql_, stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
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
  StatementCache& cache_;
  const char* sql_;
  sqlite3_stmt* stmt_;
};

bool IsBeneath(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The folder part of `path`, "" for a path at the top.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// An MD4 digest as 32 lower-case hex digits.
std::string HexOf(const unsigned char digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// MD4 of the file as 32 lower-case hex digits, or "" when it cannot be read.
std::string Md4Hex(const qarnstring& file) {
  unsigned char digest[16];
  if (RSCalcMD4(file.c_str(), digest) != 0) return std::string();
  return HexOf(digest);
}

// True when `file` has exactly the announced size and MD4.
bool HasContent(const qarnstring& file, uint64_t size, const std::string& hash) {
  std::error_code ec;
  const uint64_t actual = fs::file_size(WideToUtf8(file), ec);
  return !ec && actual == size && Md4Hex(file) == hash;
}

}  // namespace

sqlite3_stmt* StatementCache::Take(const char* sql) {
  auto found = idle_.find(sql);
  if (found != idle_.end() && found->second) {
    sqlite3_stmt* stmt = found->second;
    found->second = nullptr;  // in use
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  return stmt;
}

void StatementCache::Give(const char* sql, sqlite3_stmt* stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  sqlite3_stmt*& slot = idle_[sql];
  if (slot) {
    sqlite3_finalize(stmt);  // a second one, made while the first was in use
  } else {
    slot = stmt;
  }
}

void StatementCache::Clear() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

Store::~Store() {
  if (db_ != nullptr) LogCheckpointer::Forget(db_path_);
  cache_.Clear();
  read_cache_.Clear();
  if (read_db_ != nullptr) sqlite3_close(read_db_);
  if (db_ != nullptr) sqlite3_close(db_);
}

int Store::Open(const std::string& root, const std::string& db_path, std::string& error, bool durable) {
  durable_ = durable;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) {
    error = "cannot create the root folder " + root;
    return -1;
  }
  root_ = root;
  versions_ = root + ".versions";
  incoming_ = root + ".incoming";
  // Content half received before a stop is of no use: start empty.
  fs::remove_all(incoming_, ec);
  fs::create_directories(versions_, ec);
  fs::create_directories(incoming_, ec);
  if (!fs::is_directory(versions_, ec) || !fs::is_directory(incoming_, ec)) {
    error = "cannot create the folders " + versions_ + " and " + incoming_;
    return -1;
  }
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open the database " + db_path + ": " + sqlite3_errmsg(db_);
    return -1;
  }
  sqlite3_busy_timeout(db_, 5000);
  cache_.Open(db_);
  // A test peer: consistent after a crash of the process, not tuned for a
  // power loss, so its own disk writes do not dominate the tests; durable,
  // every commit syncs the log.
  if (!Exec(durable ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                    : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") ||
      !Exec(kSchema)) {
    error = std::string("cannot set up the database: ") + sqlite3_errmsg(db_);
    return -1;
  }
  // Requests that only read go through a connection of their own: a durable
  // group's records are not theirs to see before the group's commit.
  if (sqlite3_open(db_path.c_str(), &read_db_) != SQLITE_OK) {
    error = "cannot open the database " + db_path + " to read: " + sqlite3_errmsg(read_db_);
    return -1;
  }
  sqlite3_busy_timeout(read_db_, 5000);
  read_cache_.Open(read_db_);
  // The log is copied into the database on a thread of its own: SQLite's
  // own checkpoint would run inside a commit, under the store's lock, and
  // every request would wait for its disk syncs.
  db_path_ = db_path;
  LogCheckpointer::Watch(db_, db_path);
  return 0;
}

bool Store::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Store::Run(const char* sql) {
  // Kept prepared: parsing the statement cost about as much as running it.
  Stmt s(cache_, sql);
  return s.Step() == SQLITE_DONE;
}

uint64_t Store::CurrentSyncId() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ReadScope committed(*this);
  Stmt s(Stmts(), "SELECT sync_id FROM counter WHERE id = 1");
  return s.Step() == SQLITE_ROW ? s.U64(0) : 0;
}

std::optional<Store::Object> Store::Get(const std::string& path) {
  Stmt s(Stmts(), "SELECT type, exist, sync_id, mtime, size, hash, updater FROM objects WHERE path = ?");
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

std::optional<Store::Object> Store::FileVersion(const std::string& path, uint64_t id) {
  Stmt s(Stmts(), "SELECT size, hash FROM events WHERE sync_id = ? AND path = ? AND type = 0 AND exist = 1");
  s.Bind(1, id).Bind(2, path);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  Object o;
  o.path = path;
  o.type = SFT_FILE;
  o.exist = FS_EXIST;
  o.sync_id = id;
  o.size = s.U64(0);
  o.hash = s.Text(1);
  return o;
}

std::string Store::VersionContent(const std::string& path, uint64_t id) {
  if (!FileVersion(path, id)) return std::string();
  std::error_code ec;
  if (fs::is_regular_file(VersionFile(id), ec)) return VersionFile(id);
  // The current version is also the file in the tree (one placed by hand
  // has no kept copy).
  const std::optional<Object> cur = Get(path);
  if (cur && cur->exist && cur->sync_id == id && fs::is_regular_file(Full(path), ec)) return Full(path);
  return std::string();
}

void Store::PruneVersions(const std::string& path, int keep) {
  Stmt s(cache_,
         "SELECT sync_id FROM events WHERE path = ? AND type = 0 AND exist = 1 ORDER BY sync_id DESC"
         " LIMIT -1 OFFSET ?");
  s.Bind(1, path).Bind(2, static_cast<uint64_t>(keep));
  std::error_code ec;
  while (s.Step() == SQLITE_ROW) {
    // Durable, a version is removed only once the group's records are on
    // the disk: until then a record may still name it.
    if (durable_ && group_open_) {
      group_doomed_.push_back(VersionFile(s.U64(0)));
    } else {
      fs::remove(VersionFile(s.U64(0)), ec);
    }
  }
}

namespace {
// The writer running on this thread (Store::Write): its lock, for a record
// that must wait while a group is being put on the disk, and whether it
// recorded in the open group.
thread_local std::unique_lock<std::mutex>* writer_lock = nullptr;
thread_local bool writer_joined = false;
}  // namespace

int Store::Write(const std::function<int()>& op, bool announced) {
  if (!durable_) {
    std::lock_guard<std::mutex> lock(mutex_);
    return op();
  }
  if (!announced) ++writers_;  // announced before the wait for the lock: the group waits for it
  std::unique_lock<std::mutex> lock(mutex_);
  writer_lock = &lock;
  writer_joined = false;
  const int r = op();
  writer_lock = nullptr;
  // A writer records only while no group closes: its records are all in
  // the open group.
  const bool joined = writer_joined;
  const uint64_t mine = group_;
  if (--writers_ == 0 && group_open_ && !group_closing_) CommitGroup(lock);
  if (!joined) return Settled(lock, r);  // it may have read the open group's records
  group_cv_.wait(lock, [&] { return ended_ >= mine; });
  return failed_.count(mine) ? SPROTO_RES_ERR : r;
}

int Store::Settled(std::unique_lock<std::mutex>& lock, int r) {
  if (!durable_ || !group_open_) return r;
  const uint64_t mine = group_;
  if (writers_ == 0 && !group_closing_) CommitGroup(lock);
  if (ended_ < mine && !hold_file_.empty()) {
    std::printf("waiting for the held commit\n");
    std::fflush(stdout);
  }
  group_cv_.wait(lock, [&] { return ended_ >= mine; });
  return failed_.count(mine) ? SPROTO_RES_ERR : r;
}

void Store::Touched(const std::string& folder) {
  if (durable_) group_folders_.insert(folder);
}

void Store::CommitGroup(std::unique_lock<std::mutex>& lock) {
  // The names first: a record on the disk never names what is not. Synced
  // without the lock, so that requests that only read go on meanwhile; no
  // record joins the group while it closes.
  group_closing_ = true;
  std::set<std::string> folders;
  folders.swap(group_folders_);
  std::vector<std::string> doomed;
  doomed.swap(group_doomed_);
  lock.unlock();
  // Side by side: the disk takes the flushes of several folders in one
  // trip rather than one after the other. A folder that cannot be synced
  // fails the group: its records are not committed.
  std::atomic<bool> synced{true};
  auto sync = [&synced](const std::string& folder) {
    if (FSSyncDir(Utf8ToWide(folder)) != 0) synced = false;
  };
  std::vector<std::thread> syncers;
  for (auto it = std::next(folders.begin(), folders.empty() ? 0 : 1); it != folders.end(); ++it) {
    try {
      syncers.emplace_back(sync, *it);
    } catch (const std::system_error&) {
      sync(*it);
    }
  }
  if (!folders.empty()) sync(*folders.begin());
  for (std::thread& t : syncers) t.join();
  if (!hold_file_.empty() && !HeldCommit()) synced = false;
  lock.lock();
  group_closing_ = false;
  // A statement that failed may have ended the transaction: its records are gone.
  const bool open = !sqlite3_get_autocommit(db_);
  const bool ok = open && synced && Run("COMMIT");
  if (!ok && !sqlite3_get_autocommit(db_)) Run("ROLLBACK");
  group_open_ = false;
  if (!ok) failed_.insert(group_);
  // Versions the committed records no longer name; a group rolled back
  // still names them.
  std::error_code ec;
  if (ok) {
    for (const std::string& file : doomed) fs::remove(file, ec);
  }
  ended_ = group_++;
  group_cv_.notify_all();
}

bool Store::HeldCommit() const {
  bool told = false;
  for (;;) {
    std::error_code ec;
    if (!fs::exists(hold_file_, ec)) return true;
    std::ifstream in(hold_file_);
    std::string word;
    in >> word;
    if (word == "fail") return false;
    if (!told) {
      std::printf("commit held\n");
      std::fflush(stdout);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Store::Record(Object& obj, const std::function<bool(uint64_t)>& apply) {
  if (durable_) {
    // A group on its way to the disk takes no more records: wait for the next.
    if (group_closing_ && writer_lock) group_cv_.wait(*writer_lock, [this] { return !group_closing_; });
    if (!group_open_) {
      if (!Run("BEGIN IMMEDIATE")) return false;
      group_open_ = true;
    }
    // One change of the group: undone alone when it fails.
    if (!Run("SAVEPOINT record")) return false;
  } else if (!Run("BEGIN IMMEDIATE")) {
    return false;
  }
  // Each statement is finished before the commit, which refuses to run
  // beside one still in progress.
  bool ok;
  {
    Stmt next(cache_, "UPDATE counter SET sync_id = sync_id + 1 WHERE id = 1 RETURNING sync_id");
    ok = next.Step() == SQLITE_ROW;
    if (ok) obj.sync_id = next.U64(0);
    ok = ok && next.Step() == SQLITE_DONE;
  }
  ok = ok && (!apply || apply(obj.sync_id));
  if (ok) {
    Stmt upsert(cache_, "INSERT OR REPLACE INTO objects VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    upsert.Bind(1, obj.path).Bind(2, static_cast<uint64_t>(obj.type)).Bind(3, static_cast<uint64_t>(obj.exist));
    upsert.Bind(4, obj.sync_id).Bind(5, static_cast<uint64_t>(obj.mtime)).Bind(6, obj.size);
    upsert.Bind(7, obj.hash).Bind(8, obj.updater);
    ok = upsert.Step() == SQLITE_DONE;
  }
  if (ok) {
    Stmt event(cache_, "INSERT INTO events VALUES (?, ?, ?, ?, ?, ?)");
    event.Bind(1, obj.sync_id).Bind(2, obj.path).Bind(3, static_cast<uint64_t>(obj.type));
    event.Bind(4, static_cast<uint64_t>(obj.exist)).Bind(5, obj.size).Bind(6, obj.hash);
    ok = event.Step() == SQLITE_DONE;
  }
  if (durable_) {
    if (!ok) Run("ROLLBACK TO record");
    Run("RELEASE record");
    writer_joined = writer_joined || ok;
    return ok;
  }
  if (!ok || !Run("COMMIT")) {
    Run("ROLLBACK");
    return false;
  }
  return true;
}

std::vector<Store::Object> Store::EventsAfter(uint64_t from, uint64_t* to_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ReadScope committed(*this);
  std::vector<Object> out;
  Stmt counter(Stmts(), "SELECT sync_id FROM counter WHERE id = 1");
  *to_id = counter.Step() == SQLITE_ROW ? counter.U64(0) : 0;
  Stmt s(Stmts(),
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

int Store::MakeFolder(const std::string& path, uint32_t mtime, const std::string& updater, Object& out) {
  // Every component from the top: existing folders are kept, a file in the
  // way refuses, missing folders are made and recorded.
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string part = path.substr(0, slash);
    const bool last = slash == std::string::npos;
    std::optional<Object> cur = Get(part);
    std::error_code ec;
    const bool on_disk = fs::is_directory(Full(part), ec);
    if (cur && cur->exist && cur->type == SFT_FILE) return last ? SPROTO_RES_CONFLICT : SPROTO_RES_WAIT;
    if (!cur || !cur->exist || !on_disk) {
      if (!on_disk && !fs::create_directory(Full(part), ec)) return SPROTO_RES_ERR;
      Touched(fs::path(Full(part)).parent_path().string());
      Object o;
      o.path = part;
      o.type = SFT_DIR;
      o.exist = FS_EXIST;
      o.mtime = last ? mtime : Now();
      o.updater = updater;
      if (!Record(o)) return SPROTO_RES_ERR;
      cur = o;
    }
    if (last) {
      out = *cur;
      return SPROTO_RES_OK;
    }
    pos = slash + 1;
  }
}

int Store::CreateDirectory(const std::string& path, const std::string& updater, Object& out) {
  const int result = Write([&] { return MakeFolder(path, Now(), updater, out); });
  // Protocols 1 and 2 have no answer of their own for a parent in the way.
  return result == SPROTO_RES_WAIT ? SPROTO_RES_CONFLICT : result;
}

int Store::Remove(const std::string& path, int type, uint64_t base, const std::string& updater) {
  return Write([&] { return RemoveLocked(path, type, base, updater); });
}

int Store::RemoveLocked(const std::string& path, int type, uint64_t base, const std::string& updater) {
  std::optional<Object> cur = Get(path);
  if (!cur || !cur->exist) return SPROTO_RES_NOENT;
  if (type >= 0 && cur->type != type) return SPROTO_RES_CONFLICT;
  // Everything that still exists at or beneath the path.
  std::vector<Object> doomed{*cur};
  if (cur->type == SFT_DIR) {
    Stmt s(cache_, "SELECT path FROM objects WHERE exist = 1 AND path > ?1 AND path < ?2 ORDER BY path DESC");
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
  Touched(fs::path(Full(path)).parent_path().string());
  for (Object o : doomed) {
    o.exist = FS_DEL;
    o.size = 0;
    o.hash.clear();
    o.mtime = Now();
    o.updater = updater;
    if (!Record(o)) return SPROTO_RES_ERR;
    if (o.type == SFT_FILE) PruneVersions(o.path, 0);
  }
  return SPROTO_RES_OK;
}

int Store::DecideUpload(const Upload& up, bool* want_content, Object& out) {
  *want_content = false;
  if (!up.content) return SPROTO_RES_INVALID;  // a file is only ever sent with its content
  for (std::string parent = ParentOf(up.path); !parent.empty(); parent = ParentOf(parent)) {
    const std::optional<Object> p = Get(parent);
    if (p && p->exist && p->type == SFT_FILE) return SPROTO_RES_WAIT;
  }
  const std::optional<Object> cur = Get(up.path);
  const bool exists = cur && cur->exist;
  if (exists && cur->type == SFT_DIR) return SPROTO_RES_CONFLICT;
  if (exists && cur->size == up.size && cur->hash == up.hash) {
    out = *cur;  // the server holds this content already: nothing to take
    return SPROTO_RES_OK;
  }
  // Changed, or removed, by someone else after the client's version; a path
  // never seen takes any base (the client may know a server reset since).
  if (cur && up.base != (exists ? cur->sync_id : 0)) return SPROTO_RES_CONFLICT;
  if (up.kind != 0 && VersionContent(up.path, up.base).empty()) return SPROTO_RES_CONFLICT;
  *want_content = true;
  return SPROTO_RES_OK;
}

int Store::AcceptUpload(const Upload& up, bool* want_content, Object& out) {
  if (up.type != SFT_DIR) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int r = DecideUpload(up, want_content, out);
    // Content the server holds already is answered with its version.
    return r == SPROTO_RES_OK && !*want_content ? Settled(lock, r) : r;
  }
  *want_content = false;
  if (up.content) return SPROTO_RES_INVALID;
  return Write([&] { return MakeFolder(up.path, up.mtime ? up.mtime : Now(), up.updater, out); });
}

int Store::StoreUpload(const Upload& up, const qarnstring& received, Object& out) {
  // Whole content is checked, and put on the disk, before the lock: neither
  // depends on the store, and other connections' uploads go on meanwhile.
  // Announced as a writer from here on: a group that closes meanwhile
  // waits for this upload instead of taking its trips to the disk alone
  // while this one syncs its content, so the uploads of all connections
  // share them.
  if (durable_) ++writers_;
  const bool whole = up.kind == 0;
  const bool whole_ok = whole && HasContent(received, up.size, up.hash);
  const bool synced = !whole_ok || !durable_ || FSSyncPath(received) == 0;
  return Write([&] { return synced ? StoreLocked(up, received, whole_ok, out) : SPROTO_RES_ERR; }, true);
}

int Store::StoreLocked(const Upload& up, const qarnstring& received, bool whole_ok, Object& out) {
  const bool whole = up.kind == 0;
  bool want = false;
  const int decided = DecideUpload(up, &want, out);
  if (decided != SPROTO_RES_OK || !want) return decided;
  TempFile patched(IncomingFolder());
  qarnstring content = received;
  if (!whole) {
    if (patched.create() != 0) return SPROTO_RES_ERR;
    const qarnstring basis = Utf8ToWide(VersionContent(up.path, up.base));
    // The patch gives the result's MD4 as it writes it: no second read.
    unsigned char digest[16];
    uint64_t size = 0;
    if (RSPatchFile(basis.c_str(), received.c_str(), patched.getPath().c_str(), digest, &size) != 0) {
      return SPROTO_RES_CONFLICT;
    }
    content = patched.getPath();
    if (size != up.size || HexOf(digest) != up.hash) return SPROTO_RES_CONFLICT;
    if (durable_ && FSSyncPath(content) != 0) return SPROTO_RES_ERR;
  } else if (!whole_ok) {
    return SPROTO_RES_UPTODATE;
  }
  const std::string parent = ParentOf(up.path);
  Object folder;
  if (!parent.empty()) {
    const int made = MakeFolder(parent, Now(), up.updater, folder);
    if (made != SPROTO_RES_OK) return made == SPROTO_RES_ERR ? made : SPROTO_RES_WAIT;
  }
  Object obj;
  obj.path = up.path;
  obj.type = SFT_FILE;
  obj.exist = FS_EXIST;
  obj.mtime = up.mtime ? up.mtime : Now();
  obj.size = up.size;
  obj.hash = up.hash;
  obj.updater = up.updater;
  const std::string from = WideToUtf8(content);
  const bool placed = Record(obj, [&](uint64_t id) {
    // Kept as a version first, so the tree never holds what no version has.
    // The content is on the disk by now (durable), and its version's name
    // is synced with the group, before the record: what is served is that
    // kept version (see PrepareDownload), so a power loss that leaves the
    // tree's new name without the record still serves the recorded content.
    std::error_code ec;
    const std::string version = VersionFile(id);
    fs::remove(version, ec);  // left by a change rolled back before a stop
    fs::create_hard_link(from, version, ec);
    if (ec && !fs::copy_file(from, version, ec)) return false;
    FSUTime(content, obj.mtime, obj.mtime);
    fs::rename(from, Full(up.path), ec);
    if (!ec) {
      // The names: of the version, which a later upload replacing this one
      // leaves as the only name of this content, and of the file in the tree.
      Touched(versions_);
      Touched(fs::path(Full(up.path)).parent_path().string());
      return true;
    }
    fs::remove(version, ec);
    return false;
  });
  if (!placed) return SPROTO_RES_ERR;
  PruneVersions(up.path, kKeptVersions);
  out = obj;
  return SPROTO_RES_OK;
}

int Store::PrepareDownload(const std::string& path, uint64_t base, uint32_t wanted, Download& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only committed versions are served; their kept content stays until a
  // committed record no longer names it.
  const ReadScope committed(*this);
  const std::optional<Object> cur = Get(path);
  if (!cur || !cur->exist) return SPROTO_RES_NOENT;
  out.obj = *cur;
  out.blocks = wanted & BLK_COMMON_ATTR;
  if (cur->type == SFT_DIR || !(wanted & BLK_FILE)) return SPROTO_RES_OK;
  const std::optional<Object> held = FileVersion(path, base);
  if (held && held->hash == cur->hash) return SPROTO_RES_OK;  // the client holds the current content
  // The current version's kept content, which is also the file in the tree;
  // after a power loss the tree may name an upload whose record never
  // reached the disk, the kept version never.
  const std::string current = VersionContent(path, cur->sync_id);
  if (current.empty()) return SPROTO_RES_ERR;
  // A stream opened here stays readable when another upload replaces or a
  // removal deletes the file after the lock is released.
  const std::string basis = VersionContent(path, base);
  if (!basis.empty()) {
    TempFile sig(IncomingFolder()), delta(IncomingFolder());
    if (sig.create() == 0 && delta.create() == 0 &&
        RSCalcSign(Utf8ToWide(basis).c_str(), sig.getPath().c_str()) == 0 &&
        RSCalcDelta(sig.getPath().c_str(), Utf8ToWide(current).c_str(), delta.getPath().c_str()) == 0) {
      out.content.reset(FSOpenRead(delta.getPath()));
    }
    out.kind = 1;
  }
  if (!out.content) {
    out.content.reset(FSOpenRead(Utf8ToWide(current)));
    out.kind = 0;
  }
  if (!out.content) return SPROTO_RES_ERR;
  out.blocks |= BLK_FILE;
  return SPROTO_RES_OK;
}
