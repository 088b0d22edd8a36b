// Crash safety: two real daemons (A and B) keep one real test sync server in
// step while A, and often B too, is killed with SIGKILL at random points of
// its work, round after round, and started again. Users change files on both
// sides all along. After every kill the sync id the killed daemon stored must
// not be ahead of what it applied; at the end both folders, the server and
// the databases agree, and nothing a user wrote is lost. The daemons speak
// protocol 3 in one run and protocol 1 in another.
//
// Every random choice comes from one seed, printed at the start; set
// QARN_CRASH_SEED to run with another one (the kills still fall where the
// machine's timing puts them).

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr unsigned kDefaultSeed = 20250611;
constexpr int kRounds = 32;
// Events a killed daemon must have finished in the round before the kill:
// drawn from 0 (at once) up to this.
constexpr int kMostProgressBeforeKill = 16;
// A daemon that has nothing left to do is killed after this long anyway.
constexpr int kProgressWaitMs = 10000;
constexpr int kFinalWaitMs = 150000;
constexpr int kFoldersPerSide = 4;
constexpr int kHotShared = 12;

unsigned SeedFromEnvironment() {
  const char* text = std::getenv("QARN_CRASH_SEED");
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

// Reads a daemon's log as it grows and counts the events it finished and
// the workers it started (which it does once its databases are open).
// Reading its databases while it opens them could make it find them locked.
class LogProgress {
 public:
  explicit LogProgress(std::string log) : log_(std::move(log)) {}

  size_t Finished() {
    Read();
    return finished_;
  }
  size_t WorkersUp() {
    Read();
    return workers_up_;
  }

 private:
  static bool EndsWith(std::string_view line, std::string_view end) {
    return line.size() >= end.size() && line.substr(line.size() - end.size()) == end;
  }

  void Read() {
    struct stat st {};
    if (stat(log_.c_str(), &st) != 0) return;
    if (st.st_ino != inode_ || static_cast<uint64_t>(st.st_size) < offset_) {
      // Rotated: the new file is read from its start.
      inode_ = st.st_ino;
      offset_ = 0;
      partial_.clear();
    }
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(partial_.data() + start, end - start);
      if (line.find("processing event '") != std::string_view::npos && EndsWith(line, "' done")) ++finished_;
      if (line.find("): Worker") != std::string_view::npos && EndsWith(line, " up")) ++workers_up_;
    }
    partial_.erase(0, start);
  }

  std::string log_;
  ino_t inode_ = 0;
  uint64_t offset_ = 0;
  std::string partial_;
  size_t finished_ = 0;
  size_t workers_up_ = 0;
};

// What a user last did to a path on one side.
struct UserAction {
  bool removed = false;
  std::string hash;    // of the content written
  uint64_t after = 0;  // the server's sync id read once the user was done
};

// One daemon and its user. The user changes the files it made in its own
// folder ("alpha/..." for client alpha) whenever it likes, and the files of
// the shared folder only while its daemon is down: a user writing a file at
// the very moment the running daemon replaces it with a download is a race
// no client can close, and the test keeps out of it.
struct Side {
  SyncClientProcess* proc = nullptr;
  std::string name;
  std::vector<std::string> own;
  std::vector<std::string> folders;  // folders it made below its own folder
  std::map<std::string, UserAction> last;
  std::unique_ptr<LogProgress> log;
  size_t baseline = 0;     // events finished before the round
  size_t workers_up = 0;   // workers started before the last start
  int kills = 0;
};

// The full paths of the files directly in `folder`.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.insert(it->path().string());
  }
  return files;
}

// True when `name` is a conflict copy of `path`: the same folder, the stem,
// "_", a client's name, "_", its time and the same extension.
bool IsConflictCopyOf(const std::string& name, const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  if (name.size() <= stem.size() + ext.size() || name.compare(0, stem.size(), stem) != 0) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  const std::string middle = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  return (middle.rfind("_alpha_", 0) == 0 || middle.rfind("_beta_", 0) == 0) && middle.find('/') == std::string::npos;
}

// The daemons' configuration for a protocol version: 3 (the default), 2 (its
// pooled connections carrying protocol 1's exchanges) or 1, which opens a
// connection of its own for every exchange.
std::string ClientConfig(const std::string& name, int protocol) {
  std::string conf = "client=" + name + "\nsession=session-" + name + "\n";
  if (protocol != 3) conf += "proto_version=" + std::to_string(protocol) + "\nnative_client=false\n";
  return conf;
}

class CrashSafetyTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    seed_ = SeedFromEnvironment();
    std::printf("crash-safety seed %u, protocol %d (QARN_CRASH_SEED replays it)\n", seed_, GetParam());
    std::fflush(stdout);
    rng_.seed(seed_);
    alpha_.proc = &a;
    alpha_.name = "alpha";
    beta_.proc = &b;
    beta_.name = "beta";
    for (Side* s : {&alpha_, &beta_}) s->log = std::make_unique<LogProgress>(s->proc->LogPath());
  }

  uint64_t ServerSyncId() {
    uint64_t id = 0;
    EXPECT_TRUE(ReadServerSyncId(server.db(), &id));
    return id;
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Fresh content for `rel` on side `s` of `size` bytes; unique, since it
  // names its writer, its path and a serial number.
  std::string NewContent(const Side& s, const std::string& rel, size_t size) {
    std::string content = s.name + " " + rel + " #" + std::to_string(++serial_) + "\n";
    content += RandomBytes(size, static_cast<unsigned>(rng_()));
    return content;
  }

  // The user of `s` writes `rel`: a new file (of `size` bytes, or a small
  // one), or an edit of what is there (which is then no longer needed).
  // Every edit changes the size, so a rescan sees it whatever the clock's
  // resolution.
  void UserWrite(Side& s, const std::string& rel, size_t size = 0) {
    const std::string full = s.proc->watch() + "/" + rel;
    std::string content;
    if (PathExists(full)) {
      const std::string old = ReadFile(full);
      superseded_.insert(Md4OfBytes(old));
      if (old.size() > 64 * 1024) {
        // A large file gets a small edit, which travels as a delta.
        content = NewContent(s, rel, 0) + old.substr(old.find('\n') + 1);
        content[content.size() / 2] ^= 0x55;
        content += RandomBytes(1 + Pick(200), static_cast<unsigned>(rng_()));
      } else {
        do {
          content = NewContent(s, rel, 100 + Pick(3000));
        } while (content.size() == old.size());
      }
    } else {
      content = NewContent(s, rel, size ? size : 100 + Pick(3000));
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    }
    WriteFile(full, content);
    const std::string hash = Md4OfBytes(content);
    origin_[hash] = {s.name, rel};
    s.last[rel] = UserAction{false, hash, 0};
  }

  void UserRemove(Side& s, const std::string& rel) {
    const std::string full = s.proc->watch() + "/" + rel;
    superseded_.insert(Md4OfBytes(ReadFile(full)));
    ASSERT_EQ(unlink(full.c_str()), 0) << full;
    s.last[rel] = UserAction{true, "", 0};
  }

  // The user is done with a batch: every action so far happened before the
  // server's present sync id.
  void Stamp(Side& s, const std::vector<std::string>& touched) {
    const uint64_t now = ServerSyncId();
    for (const std::string& rel : touched) s.last[rel].after = now;
  }

  std::vector<std::string> Present(const Side& s, const std::vector<std::string>& paths) {
    std::vector<std::string> present;
    for (const std::string& rel : paths) {
      if (PathExists(s.proc->watch() + "/" + rel)) present.push_back(rel);
    }
    return present;
  }

  std::string NewName(const std::string& folder) {
    return folder + "/d" + std::to_string(Pick(kFoldersPerSide)) + "/n" + std::to_string(++serial_) + ".txt";
  }

  // `edits` edits and `removals` removals of files of `pool` present on
  // side `s`; the paths touched are added to `touched`.
  void ChangeSome(Side& s, const std::vector<std::string>& pool, int edits, int removals,
                  std::vector<std::string>& touched) {
    std::vector<std::string> present = Present(s, pool);
    for (int i = 0; i < edits + removals && !present.empty(); ++i) {
      const size_t at = Pick(present.size());
      const std::string rel = present[at];
      if (i < edits) {
        UserWrite(s, rel);
      } else {
        UserRemove(s, rel);
        present.erase(present.begin() + static_cast<long>(at));
      }
      touched.push_back(rel);
    }
  }

  // Changes made while the daemon of `s` runs: its own files only, and
  // folders of its own.
  void LiveChanges(Side& s) {
    std::vector<std::string> touched;
    for (int i = 0; i < 3; ++i) {
      const std::string rel = NewName(s.name);
      UserWrite(s, rel);
      s.own.push_back(rel);
      touched.push_back(rel);
    }
    ChangeSome(s, s.own, 5, 2, touched);
    UserRename(s, touched);
    if (Pick(3) == 0) UserMakeFolder(s, touched);
    if (Pick(3) == 0) UserRemoveFolder(s, touched);
    Stamp(s, touched);
  }

  // Moves one of its own files to a new name in the same folder.
  void UserRename(Side& s, std::vector<std::string>& touched) {
    const std::vector<std::string> present = Present(s, s.own);
    if (present.empty()) return;
    const std::string from = present[Pick(present.size())];
    const std::string to = from.substr(0, from.rfind('/')) + "/m" + std::to_string(++serial_) + ".txt";
    ASSERT_EQ(std::rename((s.proc->watch() + "/" + from).c_str(), (s.proc->watch() + "/" + to).c_str()), 0) << from;
    s.last[from] = UserAction{true, "", 0};
    const std::string hash = Md4OfBytes(ReadFile(s.proc->watch() + "/" + to));
    origin_[hash] = {s.name, to};
    s.last[to] = UserAction{false, hash, 0};
    s.own.push_back(to);
    touched.push_back(from);
    touched.push_back(to);
  }

  // Makes a folder with a few files in it below one of its own folders.
  void UserMakeFolder(Side& s, std::vector<std::string>& touched) {
    const std::string folder = s.name + "/d" + std::to_string(Pick(kFoldersPerSide)) + "/s" + std::to_string(++serial_);
    for (int i = 0; i < 3; ++i) {
      const std::string rel = folder + "/f" + std::to_string(i) + ".txt";
      UserWrite(s, rel);
      s.own.push_back(rel);
      touched.push_back(rel);
    }
    s.folders.push_back(folder);
  }

  // Removes one of the folders it made, with everything in it.
  void UserRemoveFolder(Side& s, std::vector<std::string>& touched) {
    std::vector<std::string> present;
    for (const std::string& folder : s.folders) {
      if (PathExists(s.proc->watch() + "/" + folder)) present.push_back(folder);
    }
    if (present.empty()) return;
    const std::string folder = present[Pick(present.size())];
    for (const auto& [name, content] : FolderContents(s.proc->watch() + "/" + folder)) {
      const std::string rel = folder + "/" + name;
      superseded_.insert(Md4OfBytes(content));
      s.last[rel] = UserAction{true, "", 0};
      touched.push_back(rel);
    }
    std::filesystem::remove_all(s.proc->watch() + "/" + folder);
  }

  // Changes made while the daemon of `s` is down: its own files and the
  // shared ones. A removal made offline is undone by the next start, which
  // fetches what its database knows and the folder lacks.
  void OfflineChanges(Side& s) {
    std::vector<std::string> touched;
    const std::string mine = NewName(s.name);
    UserWrite(s, mine);
    s.own.push_back(mine);
    touched.push_back(mine);
    const std::string ours = NewName("shared");
    UserWrite(s, ours);
    shared_.push_back(ours);
    touched.push_back(ours);
    ChangeSome(s, s.own, 3, 1, touched);
    // Most shared edits go to a few hot files, so both sides change the same
    // file between two synchronisations often: conflicts, and server events
    // that reach a worker busy with the path's own upload.
    const std::vector<std::string> hot(shared_.begin(), shared_.begin() + kHotShared);
    ChangeSome(s, hot, 4, 0, touched);
    ChangeSome(s, shared_, 2, 1, touched);
    Stamp(s, touched);
  }

  static size_t Progress(Side& s) { return s.log->Finished() - s.baseline; }

  static void Start(Side& s) {
    s.workers_up = s.log->WorkersUp();
    s.proc->Start();
  }
  // Waits until the daemon of `s` opened its databases after its last start.
  static bool Started(Side& s) {
    return WaitFor([&] { return s.log->WorkersUp() > s.workers_up || !s.proc->Alive(); }, 30000) && s.proc->Alive();
  }

  // Where a daemon is to be killed: once it finished `target` events in
  // the round, or just after it stored a new sync id (when anything not yet
  // applied would show).
  struct KillPoint {
    Side* side = nullptr;
    bool at_store = false;
    size_t target = 0;
    bool base_read = false;
    uint64_t base = 0;
  };

  bool Due(KillPoint& k) {
    if (!k.at_store) return Progress(*k.side) >= k.target;
    // Its databases are read only once it has opened them.
    if (k.side->log->WorkersUp() <= k.side->workers_up) return false;
    uint64_t id = 0;
    if (!k.side->proc->ReadStoredSyncId(&id)) return false;
    if (!k.base_read) {
      k.base = id;
      k.base_read = true;
    }
    return id != k.base;
  }

  // Kills the daemon of each of `victims` at a random point of its work,
  // with a random short delay on top; the daemons work side by side until
  // then.
  void KillAtRandomPoints(const std::vector<Side*>& victims) {
    std::vector<KillPoint> waiting;
    for (Side* s : victims) {
      KillPoint k;
      k.side = s;
      k.at_store = Pick(2) == 0;
      k.target = Pick(kMostProgressBeforeKill + 1);
      waiting.push_back(k);
    }
    while (!waiting.empty()) {
      std::vector<bool> due(waiting.size());
      const auto any_due = [&] {
        bool any = false;
        for (size_t i = 0; i < waiting.size(); ++i) {
          const bool d = Due(waiting[i]);
          due[i] = d;
          any = any || d;
        }
        return any;
      };
      // Polled closely, so that a kill meant for just after a store comes
      // before the workers are much further. A daemon with nothing left to
      // do is killed idle.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgressWaitMs);
      bool idle = false;
      while (!any_due()) {
        if (std::chrono::steady_clock::now() > end) {
          idle = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(Pick(waiting.front().at_store ? 3 : 40)));
      for (size_t i = waiting.size(); i-- > 0;) {
        if (!idle && !due[i]) continue;
        Side& s = *waiting[i].side;
        idle_kills_ += idle ? 1 : 0;
        store_kills_ += !idle && waiting[i].at_store ? 1 : 0;
        EXPECT_TRUE(s.proc->Alive()) << s.name << " ended by itself before the kill\n" << LogTail(*s.proc);
        s.proc->Kill();
        ++s.kills;
        waiting.erase(waiting.begin() + static_cast<long>(i));
      }
    }
  }

  // The killed daemon of `s` stored sync id S: every server version at or
  // below S must have been applied. For each path the latest version at or
  // below S is in the folder, unless something newer explains the
  // difference: a newer server version already applied or on its way (its
  // download may have moved the old file aside as a conflict copy), or a
  // later change of the user of this side. A server event parked on the
  // exception list is kept there across restarts and is no gap either.
  void CheckStoredSyncIdNotAhead(Side& s, int round) {
    uint64_t stored = 0;
    if (!s.proc->ReadStoredSyncId(&stored)) {
      // Killed before its first start made the database: nothing stored.
      ASSERT_EQ(s.log->WorkersUp(), 0u) << s.name << ": the event database cannot be read after the kill";
      return;
    }
    std::vector<ServerEvent> events;
    ASSERT_TRUE(ReadServerEvents(server.db(), &events));
    const auto local = FolderContents(s.proc->watch());
    const std::set<std::string> parked = ParkedServerPaths(*s.proc);
    std::vector<std::string> gaps;
    std::map<std::string, std::vector<const ServerEvent*>> by_path;
    for (const ServerEvent& e : events) {
      if (e.type == 0) by_path[e.path].push_back(&e);
    }
    for (const auto& [path, versions] : by_path) {
      const ServerEvent* applied = nullptr;
      std::vector<const ServerEvent*> later;
      for (const ServerEvent* e : versions) {
        if (e->sync_id <= stored) {
          applied = e;
        } else {
          later.push_back(e);
        }
      }
      if (!applied) continue;
      const auto at = local.find(path);
      const bool present = at != local.end();
      const std::string hash = present ? Md4OfBytes(at->second) : std::string();
      const auto held = [&](const ServerEvent* e) { return present ? e->exists && e->hash == hash : !e->exists; };
      const auto origin = origin_.find(applied->hash);
      if (applied->exists && origin != origin_.end() && origin->second.first != s.name) ++foreign_checks_;
      if (held(applied)) continue;
      bool explained = false;
      for (const ServerEvent* e : later) explained = explained || held(e);
      if (!present && !later.empty()) {
        for (const auto& [name, content] : local) explained = explained || IsConflictCopyOf(name, path);
      }
      const auto act = s.last.find(path);
      if (act != s.last.end()) {
        const bool own = path.rfind(s.name + "/", 0) == 0;
        const bool newer = own || act->second.after >= applied->sync_id;
        explained = explained || (newer && (act->second.removed ? !present : present && act->second.hash == hash));
      }
      if (explained || parked.count(path)) continue;
      std::ostringstream why;
      why << "'" << path << "' does not hold version " << applied->sync_id << " ("
          << (applied->exists ? "content " + applied->hash : std::string("removed")) << "); it holds "
          << (present ? "content " + hash + " [" + at->second.substr(0, at->second.find('\n')) + "]"
                      : std::string("nothing"))
          << "; later server versions: " << later.size();
      gaps.push_back(why.str());
    }
    if (gaps.empty()) return;
    std::string shown;
    for (size_t i = 0; i < gaps.size() && i < 10; ++i) shown += gaps[i] + "\n";
    ADD_FAILURE() << "round " << round << ": " << s.name << " stored sync id " << stored << " ahead of what it applied, "
                  << gaps.size() << " paths:\n" << shown << LogTail(*s.proc);
  }

  // The paths of the server events parked on the exception list of `p`.
  static std::set<std::string> ParkedServerPaths(const SyncClientProcess& p) {
    std::set<std::string> paths;
    std::istringstream in(ReadFile(p.db() + "/excep.list"));
    std::string line;
    while (std::getline(in, line)) {
      int type = 0;
      unsigned flags = 0;
      unsigned long long sync_id = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "%d %u %llu /%n", &type, &flags, &sync_id, &used) == 3 && used > 0 &&
          (flags & Event::F_SERVER) != 0) {
        paths.insert(line.substr(static_cast<size_t>(used)));
      }
    }
    return paths;
  }

  static std::string LogTail(const SyncClientProcess& p) {
    const std::string log = p.Log();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  // Both daemons stored the server's present sync id, both folders equal the
  // server's tree, and every file has the server's version in the server's
  // database and in both event databases. `why` says what differs.
  bool InStep(std::string* why) {
    uint64_t counter = 0, stored_a = 0, stored_b = 0;
    if (!ReadServerSyncId(server.db(), &counter) || !a.ReadStoredSyncId(&stored_a) ||
        !b.ReadStoredSyncId(&stored_b) || stored_a != counter || stored_b != counter) {
      *why = "stored sync ids " + std::to_string(stored_a) + " and " + std::to_string(stored_b) +
             ", server at " + std::to_string(counter);
      return false;
    }
    const auto on_a = FolderContents(a.watch());
    const auto on_b = FolderContents(b.watch());
    const auto on_server = FolderContents(server.root());
    if (on_a != on_b || on_a != on_server) {
      *why = "folders differ: " + FolderDifference(on_a, on_b, "alpha", "beta") +
             FolderDifference(on_a, on_server, "alpha", "server");
      return false;
    }
    std::map<std::string, ServerObject> objects;
    if (!ReadServerFiles(server.db(), &objects)) {
      *why = "the server database cannot be read";
      return false;
    }
    if (objects.size() != on_a.size()) {
      *why = "the server database lists " + std::to_string(objects.size()) + " files, its tree holds " +
             std::to_string(on_a.size());
      return false;
    }
    for (const auto& [rel, content] : on_a) {
      const auto o = objects.find(rel);
      if (o == objects.end() || o->second.hash != Md4OfBytes(content)) {
        *why = "the server database does not describe '" + rel + "'";
        return false;
      }
    }
    for (const SyncClientProcess* p : {&a, &b}) {
      std::map<std::string, SyncClientProcess::Record> records;
      if (!p->ReadRecords(&records)) {
        *why = p->watch() + ": the event database cannot be read";
        return false;
      }
      for (const auto& [rel, rec] : records) {
        if (rec.type != 0 || !rec.exists) continue;
        const auto o = objects.find(rel);
        if (o == objects.end() || o->second.sync_id != rec.sync_id || o->second.hash != rec.hash) {
          *why = p->watch() + ": the record of '" + rel + "' is not the server's version";
          return false;
        }
      }
      for (const auto& [rel, o] : objects) {
        if (!records.count(rel)) {
          *why = p->watch() + ": no record of '" + rel + "'";
          return false;
        }
      }
    }
    return true;
  }

  static std::string FolderDifference(const std::map<std::string, std::string>& x,
                                      const std::map<std::string, std::string>& y, const std::string& x_name,
                                      const std::string& y_name) {
    std::string out;
    int shown = 0;
    for (const auto& [rel, content] : x) {
      const auto other = y.find(rel);
      if (other == y.end() || other->second != content) {
        if (++shown <= 5) out += "'" + rel + "' on " + x_name + (other == y.end() ? " only; " : " differs; ");
      }
    }
    for (const auto& [rel, content] : y) {
      if (!x.count(rel) && ++shown <= 10) out += "'" + rel + "' on " + y_name + " only; ";
    }
    return out;
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), ClientConfig("alpha", GetParam())};
  SyncClientProcess b{server.port(), ClientConfig("beta", GetParam())};
  Side alpha_, beta_;
  unsigned seed_ = 0;
  std::mt19937 rng_;
  unsigned serial_ = 0;
  std::vector<std::string> shared_;
  // Every content a user wrote, by its MD4: who wrote it and where.
  std::map<std::string, std::pair<std::string, std::string>> origin_;
  // Contents a user overwrote or removed afterwards: no longer needed.
  std::set<std::string> superseded_;
  int idle_kills_ = 0;
  int store_kills_ = 0;
  int foreign_checks_ = 0;
};

}  // namespace

TEST_P(CrashSafetyTest, DaemonsKilledAtRandomPointsLoseNothingAndNeverStoreASyncIdAhead) {
  // 1,000 files: 400 of each side's own and 200 shared (100 made on each
  // side, a few of them large), there before either daemon starts.
  for (Side* s : {&alpha_, &beta_}) {
    for (int f = 0; f < 400; ++f) {
      const std::string rel = s->name + "/d" + std::to_string(f % kFoldersPerSide) + "/f" + std::to_string(f) + ".txt";
      UserWrite(*s, rel);
      s->own.push_back(rel);
    }
    for (int f = 0; f < 100; ++f) {
      const std::string rel = "shared/" + s->name + "/" + (f < 4 ? "big" : "f") + std::to_string(f) + (f < 4 ? ".bin" : ".txt");
      UserWrite(*s, rel, f < 4 ? 150 * 1024 + Pick(150 * 1024) : 0);
      shared_.push_back(rel);
    }
  }
  Start(alpha_);
  Start(beta_);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + ", round " + std::to_string(round));
    for (Side* s : {&alpha_, &beta_}) {
      s->baseline = s->log->Finished();
      LiveChanges(*s);
    }
    // A dies every round; B too in about half of them, at its own point.
    std::vector<Side*> victims{&alpha_};
    if (Pick(2) == 0) victims.push_back(&beta_);
    KillAtRandomPoints(victims);
    for (Side* s : victims) CheckStoredSyncIdNotAhead(*s, round);
    for (Side* s : victims) OfflineChanges(*s);
    for (Side* s : victims) Start(*s);
  }
  std::printf("kills: alpha %d, beta %d (%d just after a sync id was stored, %d with nothing left to do); versions "
              "checked against the other side's content: %d\n",
              alpha_.kills, beta_.kills, store_kills_, idle_kills_, foreign_checks_);
  EXPECT_GT(foreign_checks_, 0) << "no kill found a version of the other side's at or below the stored sync id";

  const auto rounds_done = std::chrono::steady_clock::now();
  for (Side* s : {&alpha_, &beta_}) ASSERT_TRUE(Started(*s)) << s->name << " did not start\n" << LogTail(*s->proc);
  std::string why;
  ASSERT_TRUE(WaitFor([&] { return InStep(&why); }, kFinalWaitMs))
      << why << (a.Alive() ? "" : "; alpha ended by itself, its output:\n" + a.Output())
      << (b.Alive() ? "" : "; beta ended by itself, its output:\n" + b.Output()) << "\nalpha:\n" << LogTail(a)
      << "\nbeta:\n" << LogTail(b);
  std::printf("in step %.1f s after the last round\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - rounds_done).count());

  // No file-status row names a path that is not there: rows a killed run
  // left for paths removed while it was down went at the next start.
  for (SyncClientProcess* p : {&a, &b}) {
    bool read = false;
    std::string missing;
    EXPECT_TRUE(WaitFor([&] { return (missing = RowsOfMissingPaths(*p, &read)).empty() && read; }, 10000))
        << p->watch() << (read ? ": file-status rows of missing paths:" + missing : ": rows cannot be read");
  }

  // What a killed run left behind goes at the next start: no temporary file
  // stays in either working directory, and the signature folders hold just
  // the files the records name.
  for (SyncClientProcess* p : {&a, &b}) {
    const std::string working = p->watch() + "/.QarnivelWorkingDirectory";
    EXPECT_TRUE(WaitFor([&] { return FilesIn(working).empty(); }, 10000))
        << FilesIn(working).size() << " files left in " << working;
    std::map<std::string, SyncClientProcess::Record> records;
    ASSERT_TRUE(p->ReadRecords(&records));
    std::set<std::string> named;
    for (const auto& [rel, rec] : records) {
      if (!rec.signature.empty()) named.insert(rec.signature);
    }
    std::string stray, missing;
    const std::set<std::string> signatures = FilesIn(p->db() + "/sign");
    for (const std::string& f : signatures) stray += named.count(f) ? "" : " " + f;
    for (const std::string& f : named) missing += signatures.count(f) ? "" : " " + f;
    EXPECT_EQ(stray, "") << "signature files no record names";
    EXPECT_EQ(missing, "") << "signature files records name but that are gone";
  }

  // Every content a user wrote and did not overwrite or remove afterwards is
  // there, at its path or under a conflict-copy name of it.
  const auto files = FolderContents(a.watch());
  std::map<std::string, std::vector<std::string>> where;
  for (const auto& [rel, content] : files) where[Md4OfBytes(content)].push_back(rel);
  std::vector<std::string> lost;
  for (const auto& [hash, written] : origin_) {
    if (superseded_.count(hash)) continue;
    const auto found = where.find(hash);
    bool there = false;
    if (found != where.end()) {
      for (const std::string& rel : found->second) {
        there = there || rel == written.second || IsConflictCopyOf(rel, written.second);
      }
    }
    if (!there) lost.push_back(written.first + "'s latest content of '" + written.second + "'");
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " contents lost, among them " << lost.front();
}

INSTANTIATE_TEST_SUITE_P(Protocol, CrashSafetyTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "V" + std::to_string(info.param); });

// A daemon killed while it held file-status rows of paths that were then
// removed before it started again (rows it would have removed had it run
// on) drops those rows at its next start and keeps every other row.
TEST(CrashSafetyStatusRows, RowsOfPathsGoneWhileTheDaemonWasDownGoAtTheNextStart) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/kept.txt", "kept");
  std::filesystem::create_directories(client.watch() + "/folder");
  WriteFile(client.watch() + "/folder/inner.txt", "inner");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.FileStatus("/kept.txt") == 1 && client.FileStatus("/folder/inner.txt") == 1; },
                      30000))
      << client.Log();
  client.Kill();

  // What the killed run left: rows of a file, of a folder and of its entry
  // that are no longer there, and of an entry beneath what is now a file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((client.db() + "/file-status.sqlite").c_str(), &db), SQLITE_OK);
  for (const std::string rel : {"/gone.txt", "/gone dir", "/gone dir/x.txt", "/folder/gone.txt", "/kept.txt/x"}) {
    char* sql = sqlite3_mprintf("INSERT INTO fstatinfo (id, path, fileType, syncStatus) VALUES (NULL, %Q, %d, 2)",
                                (client.watch() + rel).c_str(), rel == "/gone dir" ? 1 : 0);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << rel;
    sqlite3_free(sql);
  }
  sqlite3_close(db);

  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.Log().find("dropped 5 file-status rows") != std::string::npos; }, 30000))
      << client.Log();
  for (const std::string rel : {"/gone.txt", "/gone dir", "/gone dir/x.txt", "/folder/gone.txt", "/kept.txt/x"}) {
    EXPECT_EQ(client.FileStatus(rel), 0) << rel;
  }
  // The start-up rescan looks at the kept files again and may show them
  // syncing for a moment before they settle as synchronised.
  EXPECT_TRUE(WaitFor(
      [&] { return client.FileStatus("/kept.txt") == 1 && client.FileStatus("/folder/inner.txt") == 1; }, 30000))
      << "kept " << client.FileStatus("/kept.txt") << ", inner " << client.FileStatus("/folder/inner.txt");
  bool read = false;
  EXPECT_EQ(RowsOfMissingPaths(client, &read), "");
  EXPECT_TRUE(read);
}
