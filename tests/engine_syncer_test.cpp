// The protocol-3 syncer in this process: a real task manager whose workers
// are driven by the test, a real event database, and a scripted server on
// loopback. The syncer's waits run in slices of a few milliseconds and its
// error policy reads a test clock, so no test waits for real seconds.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-status-db.h"
#include "log.h"
#include "proto-client.h"
#include "socket.h"
#include "syncer3.h"
#include "sysinfo-mgr.h"
#include "test-support.h"
#include "utility.h"
#include "wire-peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;
constexpr uint64_t kStoredId = 100;

// ---- The server's side of the wire ---------------------------------------------

// One event of a pulled list as the server writes it.
struct WireEvent {
  uint32_t seq;
  uint64_t sync_id;
  uint8_t type;    // SFT_FILE, SFT_DIR
  uint8_t status;  // FS_EXIST, FS_DEL
  std::string path;
  uint64_t size = 0;  // sent for an existing file only
  std::string hash;
};

WireEvent Dir(uint32_t seq, uint64_t sync_id, const std::string& path) {
  return {seq, sync_id, SFT_DIR, FS_EXIST, path, 0, ""};
}
WireEvent File(uint32_t seq, uint64_t sync_id, const std::string& path, uint64_t size, const std::string& hash) {
  return {seq, sync_id, SFT_FILE, FS_EXIST, path, size, hash};
}
WireEvent Removed(uint32_t seq, uint64_t sync_id, const std::string& path) {
  return {seq, sync_id, SFT_FILE, FS_DEL, path, 0, ""};
}

std::string Alive(uint32_t seconds) { return Sec32(SPROTO_ID_ALIVE, seconds); }

// The events' sections, without the list's head.
std::string EventSections(const std::vector<WireEvent>& events) {
  std::string out;
  for (const WireEvent& e : events) {
    out += Sec32(SPROTO_ID_SEQID, e.seq) + Sec64(SPROTO_ID_SID, e.sync_id) + Sec8(SPROTO_ID_FILETYPE, e.type) +
           Sec8(SPROTO_ID_FILESTATUS, e.status);
    if (e.status == FS_EXIST && e.type == SFT_FILE) {
      out += Sec64(SPROTO_ID_FILESIZE, e.size) + SecText(SPROTO_ID_FILEHASH, e.hash);
    }
    out += SecText(SPROTO_ID_PATH, e.path);
  }
  return out;
}

// The head of a list of `count` events up to `to_id`.
std::string ListHead(uint64_t to_id, uint64_t count) {
  return Sec64(SPROTO_ID_SID, to_id) + Sec64(SPROTO_ID_EVT_COUNT, count);
}

std::string EventList(uint64_t to_id, const std::vector<WireEvent>& events) {
  return ListHead(to_id, events.size()) + EventSections(events);
}

// A pull answered with the events after the asked id, up to `to_id`.
std::string PullOk(uint64_t to_id, const std::vector<WireEvent>& events, uint32_t alive = 60) {
  return Response(SCMD_EVT_PULL, SPROTO_RES_OK) + EventList(to_id, events) + Alive(alive);
}

// A pull refused with `result`; the grant still follows.
std::string PullRefused(uint8_t result, uint32_t alive) { return Response(SCMD_EVT_PULL, result) + Alive(alive); }

// Plays the sync server on 127.0.0.1 for the syncer, one connection at a
// time: grants every channel request 60 seconds and answers the n-th pull
// (from 0) with `script(n, from_id)`; nothing new once the script is silent.
class PullServer {
 public:
  struct Answer {
    std::string bytes;     // empty: no answer, the connection stays open
    bool hang_up = false;  // close the connection after the bytes
  };
  using Script = std::function<Answer(size_t n, uint64_t from_id)>;

  // What the server saw of one pull.
  struct Pull {
    uint64_t from_id;
    std::string session;
    int connection;  // 1 for the first connection accepted
    Clock::time_point at;
  };

  explicit PullServer(Script script) : script_(std::move(script)) {
    listen_fd_ = SockListenTcp4("127.0.0.1", 0, 4);
    if (listen_fd_ < 0) throw std::runtime_error("listen");
    port_ = SockLocalPort(listen_fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PullServer() {
    stop_ = true;
    thread_.join();
    SockClose(listen_fd_);
  }

  int port() const { return port_; }
  std::vector<Pull> Pulls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pulls_;
  }
  size_t PullCount() { return Pulls().size(); }

 private:
  // Waits until `fd` has something to read; false once the server stops.
  bool Readable(int fd) {
    while (!stop_) {
      const int r = SockWaitReadable(fd, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void Serve() {
    while (Readable(listen_fd_)) {
      const int fd = SockAccept(listen_fd_);
      if (fd < 0) continue;
      RawEnd conn(fd);
      const int number = ++connections_;
      while (ServeRequest(conn, number)) {
      }
    }
  }

  // One request and its answer; false when the connection ended.
  bool ServeRequest(RawEnd& conn, int number) {
    if (!Readable(conn.fd())) return false;
    const std::string header = conn.Take(8);
    const std::string session_head = conn.Take(3);
    if (header.size() != 8 || session_head.size() != 3 || session_head[0] != SPROTO_ID_SESSION) return false;
    const size_t length = static_cast<uint8_t>(session_head[1]) * 256u + static_cast<uint8_t>(session_head[2]);
    std::string session = conn.Take(length);
    if (!session.empty() && session.back() == '\0') session.pop_back();
    const uint8_t cmd = static_cast<uint8_t>(header[5]);
    if (cmd == SCMD_REQUEST_CONNECT) return conn.Send(Response(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + Alive(60));
    if (cmd != SCMD_EVT_PULL) return false;
    const std::string sid = conn.Take(9);
    if (sid.size() != 9 || sid[0] != SPROTO_ID_SID) return false;
    uint64_t from = 0;
    for (int i = 1; i < 9; ++i) from = from << 8 | static_cast<uint8_t>(sid[i]);
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      n = pulls_.size();
      pulls_.push_back({from, session, number, Clock::now()});
    }
    const Answer answer = script_(n, from);
    if (!answer.bytes.empty() && !conn.Send(answer.bytes)) return false;
    return !answer.hang_up;
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<Pull> pulls_;
  std::thread thread_;
};

// The first answers in order, then "nothing new" for every later pull.
PullServer::Script Answers(std::vector<PullServer::Answer> first) {
  return [first](size_t n, uint64_t from) {
    return n < first.size() ? first[n] : PullServer::Answer{PullOk(from, {}), false};
  };
}

// ---- The tasks around the syncer ---------------------------------------------------

// The engines of one manager: the syncer under test (short wait slices, the
// test's clock) and workers that never run: the test takes and finishes
// their events itself.
class SyncerFactory : public TaskFactory {
 public:
  SyncerFactory(TMSysInfo& info, ErrorPolicyV3::Clock clock, unsigned slice_ms)
      : info_(info), clock_(std::move(clock)), slice_ms_(slice_ms) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager* mgr, int) override {
    syncer = new Syncer3(mgr, info_, clock_);
    syncer->SetWaitSlice(slice_ms_);
    return syncer;
  }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    workers.push_back(new Task(mgr, ctx));
    return workers.back();
  }
  bool IsExcluded(const qarnstring&) override { return false; }

  Syncer3* syncer = nullptr;
  std::vector<Task*> workers;

 private:
  TMSysInfo& info_;
  ErrorPolicyV3::Clock clock_;
  unsigned slice_ms_;
};

std::string Text(int code) { return WideToUtf8(GetErrorString(code)); }

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "levels", "syncer_debug = 7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2));
    ASSERT_EQ(mkdir((dir / "db").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "w").c_str(), 0700), 0);
    Configure(UnusedPort());
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::setSyncId(kStoredId), 0);
  }
  void TearDown() override {
    mgr.reset();
    FileEventDB::destroy();
    Logger::Destroy();
  }

  // Points the configuration at `port` of `server`; the manager goes first.
  void Configure(int port, const std::string& server = "127.0.0.1") {
    mgr.reset();
    WriteFile(dir / "client.conf", "watch=\"" + dir / "w" + "\"\ndb_loc=\"" + dir / "db" + "\"\nserver=" + server +
                                       "\nport=" + std::to_string(port) + "\nsession=s\nworker_count=2\n");
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
  }

  // A manager with two workers and a syncer not yet started.
  Syncer3& Make(unsigned slice_ms = 5) {
    mgr.reset();
    factory = std::make_unique<SyncerFactory>(*info, [this] { return now.load(); }, slice_ms);
    mgr = std::make_unique<TaskManager>(2, 3, *factory, *info);
    return *factory->syncer;
  }
  Task* W(int i) { return factory->workers.at(i); }

  static uint64_t StoredId() {
    uint64_t id = 0;
    EXPECT_EQ(FileEventDB::getSyncId(id), 0);
    return id;
  }

  size_t LogMark() { return ReadFile(dir / "log").size(); }

  // The syncer's log lines written after `mark`, without time stamp and
  // source line: "[DEBUG] syncer-v3(L): Syncer: ...".
  std::vector<std::string> SyncerLines(size_t mark = 0) {
    static const std::regex line("(\\[[A-Z]+\\] syncer-v3\\()[0-9]+(\\): .*)");
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir / "log").substr(mark));
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
      if (std::regex_search(text, m, line)) lines.push_back(m[1].str() + "L" + m[2].str());
    }
    return lines;
  }
  size_t Count(const std::string& line, size_t mark = 0) {
    size_t n = 0;
    for (const std::string& l : SyncerLines(mark)) n += l == line;
    return n;
  }
  size_t CountContaining(const std::string& part, size_t mark = 0) {
    size_t n = 0;
    for (const std::string& l : SyncerLines(mark)) n += l.find(part) != std::string::npos;
    return n;
  }

  TempDir dir;
  std::unique_ptr<TMSysInfo> info;
  std::atomic<uint32_t> now{1000000};
  std::unique_ptr<SyncerFactory> factory;
  std::unique_ptr<TaskManager> mgr;
};

// ---- Sync id --------------------------------------------------------------------------

TEST_F(SyncerTest, StoresTheNewIdOnlyOnceEveryPushedEventIsDone) {
  PullServer server(Answers({{PullOk(105, {File(0, 101, "/a.txt", 5, "00112233445566778899aabbccddeeff"),
                                          Dir(1, 103, "/d"),
                                          Removed(2, 105, "/old.txt")})}}));
  Configure(server.port());
  Syncer3& syncer = Make();
  mgr->Start();
  // Three pending server events means the syncer has read the whole list and handed over every
  // event in it.
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 3; }, kWaitMs));

  const struct {
    Event::Type type;
    bool dir;
    uint64_t sync_id, size;
    const wchar_t* hash;
    const wchar_t* path;
  } expected[] = {
      {Event::EV_CREATE, false, 101, 5, L"00112233445566778899aabbccddeeff", L"/a.txt"},
      {Event::EV_CREATE, true, 103, 0, L"", L"/d"},
      {Event::EV_REMOVE, false, 105, 0, L"", L"/old.txt"},
  };
  std::vector<Event> taken;
  for (int i = 0; i < 3; ++i) {
    Event local, event;
    // PullEvent returns 1 when it hands over an event; the events go to the two workers in turn,
    // and `local` is not checked.
    ASSERT_EQ(mgr->PullEvent(local, event, W(i % 2)), 1) << i;
    EXPECT_EQ(event.m_type, expected[i].type) << i;
    EXPECT_TRUE(event.isServerEvent()) << i;
    EXPECT_EQ(event.isDir(), expected[i].dir) << i;
    EXPECT_EQ(event.m_syncID, expected[i].sync_id) << i;
    EXPECT_EQ(event.m_size, expected[i].size) << i;
    EXPECT_EQ(event.m_hash, expected[i].hash) << i;
    EXPECT_EQ(event.m_path, expected[i].path) << i;
    taken.push_back(event);
  }
  // There is one PushServerEvent line for each event, whatever its type or status.
  EXPECT_EQ(CountContaining("[DEBUG] syncer-v3(L): ProcessEvents: PushServerEvent: "), 3u);

  // The first is finished, the second parked: one is still being worked on.
  mgr->DoneEvent(taken[0]);
  // The second event is counted off without DoneEvent, so of the three only the third is still
  // pending after these two calls.
  mgr->DecPendingServerEvent();
  const std::string still_one = "[DEBUG] syncer-v3(L): Wait for workers (still 1 pending server events).";
  // The log line shows that the syncer has reached its wait; only then do the checks below mean
  // that nothing has been stored yet.
  ASSERT_TRUE(WaitFor([&] { return Count(still_one) > 0; }, kWaitMs));
  // While any pushed event is pending, neither the database nor the syncer moves past the old id.
  EXPECT_EQ(StoredId(), kStoredId);
  EXPECT_EQ(syncer.SyncId(), kStoredId);
  EXPECT_EQ(server.PullCount(), 1u) << "no pull while events are pending";
  EXPECT_FALSE(syncer.IsConnected()) << "waiting for the workers is not being connected";

  // The last pending event is done; the syncer then stores 105 and pulls again from it.
  mgr->DoneEvent(taken[2]);
  ASSERT_TRUE(WaitFor([&] { return server.PullCount() >= 2; }, kWaitMs));
  EXPECT_EQ(StoredId(), 105u);
  EXPECT_EQ(syncer.SyncId(), 105u);
  const std::vector<PullServer::Pull> pulls = server.Pulls();
  EXPECT_EQ(pulls[0].from_id, kStoredId);
  EXPECT_EQ(pulls[1].from_id, 105u);
  for (const auto& p : pulls) EXPECT_EQ(p.session, "s");
  // Both pulls came in on the first accepted connection, so waiting did not drop the channel.
  EXPECT_EQ(pulls[1].connection, 1) << "the granted connection is used again";
}

TEST_F(SyncerTest, StopWhileWorkersHoldEventsKeepsTheOldId) {
  // Two directory events up to 102; the test finishes only the first of them.
  PullServer server(Answers({{PullOk(102, {Dir(0, 101, "/x"), Dir(1, 102, "/y")})}}));
  Configure(server.port());
  Syncer3& syncer = Make();
  mgr->Start();
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 2; }, kWaitMs));
  Event local, first;
  ASSERT_EQ(mgr->PullEvent(local, first, W(0)), 1);
  mgr->DoneEvent(first);
  ASSERT_TRUE(WaitFor([&] { return Count("[DEBUG] syncer-v3(L): Wait for workers (still 1 pending server events).") > 0; },
                      kWaitMs));
  // Stop returns 0 even though one event is still held by a worker.
  ASSERT_EQ(syncer.Stop(), 0);
  const std::vector<std::string> lines = SyncerLines();
  ASSERT_GE(lines.size(), 3u);
  // The last three syncer lines show the stop: interrupted while waiting, with the id still at
  // 100.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "[NOTE] syncer-v3(L): Program stopped while syncing files ...",
                "[NOTE] syncer-v3(L): ProcessEvents: interrupted while waiting events being done ...",
                "[DEBUG] syncer-v3(L): Syncer: stop working, now sync id 100.",
            }));
  EXPECT_EQ(StoredId(), kStoredId);
  EXPECT_EQ(syncer.SyncId(), kStoredId);

  // The next run of the daemon asks for the same events again.
  Make();
  mgr->Start();
  // Make reset the stopped manager and built a new syncer on the same server, so Pulls()[1] is the
  // first pull of this second run.
  ASSERT_TRUE(WaitFor([&] { return server.PullCount() >= 2; }, kWaitMs));
  EXPECT_EQ(server.Pulls()[1].from_id, kStoredId);
}

TEST_F(SyncerTest, InitialIdComesFromTheEventDatabase) {
  // A value whose top bit is set; it must reach the wire unchanged, not as a negative or clipped
  // number.
  const uint64_t above_63_bits = 18446744073709551000ull;
  const struct Row {
    const char* name;
    std::function<void()> store;
    uint64_t from;
    bool error;
  } rows[] = {
      {"nothing applied yet", [] { FileEventDB::setSyncId(0); }, 0, false},
      {"an id applied before", [] { FileEventDB::setSyncId(12345678901234ull); }, 12345678901234ull, false},
      {"an id above 2^63", [=] { FileEventDB::setSyncId(above_63_bits); }, above_63_bits, false},
      {"no stored id to read",
       [this] {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(WideToUtf8(info->CFEDBLocGet()).c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "DELETE FROM config_table WHERE key = 'sync_id';", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       0, true},
  };
  for (const Row& r : rows) {
    // Each row has a server of its own; Configure points the client at its port and resets the
    // previous manager.
    PullServer server(Answers({}));
    Configure(server.port());
    // The id is stored after Configure and before Make, so the syncer reads it when it starts.
    r.store();
    // Only log lines written from here on belong to this row.
    const size_t mark = LogMark();
    Make();
    mgr->Start();
    ASSERT_TRUE(WaitFor([&] { return server.PullCount() >= 1; }, kWaitMs)) << r.name;
    EXPECT_EQ(server.Pulls()[0].from_id, r.from) << r.name;
    // The syncer stops before the row's server is destroyed at the end of the loop body.
    mgr.reset();
    const std::vector<std::string> lines = SyncerLines(mark);
    const std::string start = "[DEBUG] syncer-v3(L): Syncer: start working with sync id " + std::to_string(r.from);
    const std::string error = "[ERROR] syncer-v3(L): Syncer: failed to get initial sync id ... starts from 0";
    ASSERT_GE(lines.size(), 2u) << r.name;
    // In the error row the error line comes first, then the start line with id 0; in the other
    // rows the start line is the first syncer line.
    if (r.error) {
      EXPECT_EQ(lines[0], error) << r.name;
      EXPECT_EQ(lines[1], start) << r.name;
    } else {
      EXPECT_EQ(lines[0], start) << r.name;
    }
  }
}

// ---- One pull and what follows it -----------------------------------------------------

TEST_F(SyncerTest, EachKindOfAnswerLeadsToItsOwnNextPull) {
  // Announces three events and sends one.
  const std::string half_list = Response(SCMD_EVT_PULL, SPROTO_RES_OK) + ListHead(103, 3) +
                                EventSections({Dir(0, 101, "/p")});
  const struct Row {
    const char* name;
    PullServer::Answer answer;
    // The next pull asks from this id: for example 107 after a list that moves the id, 100 when
    // nothing is stored.
    uint64_t stored;       // the stored id (and the next pull's from id)
    size_t pushed;
    // Connection 2 means the first connection was dropped and a new one was accepted.
    int connection;        // of the next pull
    // The number of wait slices between the two pulls; 0 means the next pull goes out at once.
    int wait_slices;       // the wait before the next pull
    bool connected;
    // GetLastError's value, with 0 when nothing was reported (only the too-old client reports
    // ERR_VERSION).
    int reported;          // the last error handed to the user interface
    size_t failures;       // "fail to pull events" lines
    std::vector<std::string> lines;  // among the syncer's lines
  } rows[] = {
      {"a count of 0 with a new id", {PullOk(107, {})}, 107, 0, 1, 0, false, 0, 0, {}},
      {"the same id, whatever the list holds",
       {PullOk(kStoredId, {Dir(0, 101, "/p")})}, kStoredId, 0, 1, Syncer3::kIdlePullPause, true, 0, 0,
       {}},
      {"refused, connection kept",
       {PullRefused(SPROTO_RES_ERR, 60)}, kStoredId, 0, 1, 3, true, 0, 0,
       {"[ERROR] syncer-v3(L): PullEvent: response: " + Text(ERR_SERVER) + "."}},
      {"refused, connection closed", {PullRefused(SPROTO_RES_INVALID, 0)}, kStoredId, 0, 2, 3, true, 0, 0, {}},
      {"refused: this client is too old",
       {PullRefused(SPROTO_RES_UPGRADE, 60)}, kStoredId, 0, 1, 120, true, ERR_VERSION, 0,
       {"[ERROR] syncer-v3(L): PullEvent: response: " + Text(ERR_VERSION) + "."}},
      {"sequence numbers 0, 1, 3",
       {PullOk(103, {Dir(0, 101, "/p"), Dir(1, 102, "/q"),
                     File(3, 103, "/r", 1, "h")})},
       kStoredId, 0, 2, 3, true, 0, 1,
       {"[ERROR] syncer-v3(L): ReadEvents: Bad sequence id. Expect 2 but read 3",
        "[ERROR] syncer-v3(L): PullEvent: fail to recv events. " + Text(ERR_PROTO),
        "[ERROR] syncer-v3(L): PullEvent: fail to pull events. " + Text(ERR_PROTO) + ".",
        "[CRIT] syncer-v3(L): Syncer: unexpected error code [-5].", "[CRIT] syncer-v3(L): abort()"}},
      {"the server hangs up in the middle of the list", {half_list, true}, kStoredId, 0, 2, 3, true, 0, 1,
       {"[ERROR] syncer-v3(L): PullEvent: fail to recv events. " + Text(ERR_IO)}},
      {"the server hangs up before the grant",
       {Response(SCMD_EVT_PULL, SPROTO_RES_OK) + EventList(101, {Dir(0, 101, "/p")}), true},
       kStoredId, 0, 2, 3, true, 0, 1,
       {"[ERROR] syncer-v3(L): PullEvent: fail to recv channel alive. " + Text(ERR_IO)}},
  };
  // A row can store a new id (107 in the first row), so each row begins again from the stored 100.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(FileEventDB::setSyncId(kStoredId), 0);
    // Only the first pull gets the row's answer; every later one gets "nothing new".
    PullServer server(Answers({r.answer}));
    Configure(server.port());
    const size_t mark = LogMark();
    // Slices that make the wait last about 150 ms: well above the time a
    // pull takes on loopback, so a missing wait shows.
    const unsigned slice_ms = r.wait_slices > 0 ? std::max(1, 150 / r.wait_slices) : 5;
    Syncer3& syncer = Make(slice_ms);
    mgr->Start();
    // The second pull is the point where the first answer has been dealt with in full.
    ASSERT_TRUE(WaitFor([&] { return server.PullCount() >= 2; }, kWaitMs));
    // Everything the first answer caused happened before the second pull.
    const std::vector<PullServer::Pull> pulls = server.Pulls();
    EXPECT_EQ(pulls[1].from_id, r.stored);
    EXPECT_EQ(StoredId(), r.stored);
    EXPECT_EQ(syncer.SyncId(), r.stored);
    EXPECT_EQ(CountContaining("ProcessEvents: PushServerEvent", mark), r.pushed);
    EXPECT_EQ(pulls[1].connection, r.connection);
    // The server's time stamps of the two pulls bound the syncer's wait from below: slices × slice
    // length.
    EXPECT_GE(pulls[1].at - pulls[0].at, std::chrono::milliseconds(r.wait_slices * slice_ms));
    EXPECT_EQ(syncer.IsConnected(), r.connected);
    EXPECT_EQ(mgr->GetLastError(), r.reported);
    // Only a list or grant that broke off counts as a failed pull; a refusal is a whole answer.
    EXPECT_EQ(CountContaining("PullEvent: fail to pull events", mark), r.failures)
        << "a connection left half-read must not be tried again";
    const std::vector<std::string> lines = SyncerLines(mark);
    // The expected lines only have to appear somewhere among the row's lines, in any order.
    for (const std::string& l : r.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    mgr.reset();  // before its server goes
  }
}

TEST_F(SyncerTest, StopEndsAPullInFlight) {
  // An empty answer sends nothing and keeps the connection, so the syncer's pull blocks on the
  // response until Stop.
  PullServer server(Answers({{""}}));  // never answers
  Configure(server.port());
  Syncer3& syncer = Make();
  mgr->Start();
  ASSERT_TRUE(WaitFor([&] { return server.PullCount() == 1; }, kWaitMs));
  // Stop has to end the blocked read itself; the server never answers it.
  ASSERT_EQ(syncer.Stop(), 0);
  const std::vector<std::string> lines = SyncerLines();
  for (const std::string& l : {
           // A stop is the ordinary course: a note, not an error.
           "[NOTE] syncer-v3(L): PullEvent: fail to recv response. " + Text(ERR_INT),
           "[DEBUG] syncer-v3(L): Syncer: HandleError: " + Text(ERR_INT) + ".",
           std::string("[DEBUG] syncer-v3(L): Syncer: stop working, now sync id 100."),
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
  }
  // The interrupted pull stores nothing.
  EXPECT_EQ(StoredId(), kStoredId);
  // The connection used by the cut pull went back to the pool, so every connection is idle.
  EXPECT_EQ(mgr->GetConnectionPool()->Idle(), ConnectionPool::kSize);
}

// A stop while the channel is still being asked for is the ordinary course:
// every line of it is below [WARNING].
TEST_F(SyncerTest, StopWhileTheChannelIsRequestedLogsNoError) {
  // The socket listens but nothing accepts or answers, so the client's channel request waits for
  // an answer that never comes.
  const int listener = SockListenTcp4("127.0.0.1", 0, 4);  // takes connections, never answers
  ASSERT_GE(listener, 0);
  Configure(SockLocalPort(listener));
  const size_t mark = LogMark();
  Syncer3& syncer = Make();
  mgr->Start();
  // The connect log line shows the syncer is inside the channel request when Stop comes.
  ASSERT_TRUE(WaitFor([&] { return CountContaining("Syncer: Connect to server (127.0.0.1)", mark) >= 1; }, kWaitMs));
  ASSERT_EQ(syncer.Stop(), 0);
  EXPECT_EQ(Count("[NOTE] syncer-v3(L): PullEvent: fail to establish communication channel", mark), 1u);
  EXPECT_EQ(CountContaining("[ERROR]", mark), 0u);
  EXPECT_EQ(CountContaining("[WARNING]", mark), 0u);
  // The manager goes before the listener is closed, so the client never sees the far end close
  // before it stops.
  mgr.reset();
  SockClose(listener);
}

// ---- Connections ----------------------------------------------------------------------

TEST_F(SyncerTest, WaitsForAConnectionWhileEveryOneIsLentOut) {
  PullServer server(Answers({}));
  Configure(server.port());
  // In the first pass one connection comes back and the pull happens; in the second the syncer is
  // stopped while still waiting.
  for (bool give_one_back : {true, false}) {
    SCOPED_TRACE(give_one_back ? "one comes back" : "stopped while waiting");
    const size_t mark = LogMark();
    const size_t pulls = server.PullCount();
    Syncer3& syncer = Make();
    ConnectionPool* pool = mgr->GetConnectionPool();
    std::vector<Connection*> lent;
    // Taking all kSize connections leaves the pool empty, so the syncer cannot borrow one.
    for (int i = 0; i < ConnectionPool::kSize; ++i) lent.push_back(pool->pop());
    mgr->Start();
    // The syncer has logged its pull from 100 but has not reached the server: it is waiting for a
    // connection.
    ASSERT_TRUE(WaitFor([&] { return CountContaining("Syncer: pull event since 100", mark) > 0; }, kWaitMs));
    EXPECT_EQ(server.PullCount(), pulls);
    if (give_one_back) {
      pool->push(lent.back());
      lent.pop_back();
      // Once one connection is back, the waiting pull goes out on it.
      ASSERT_TRUE(WaitFor([&] { return server.PullCount() > pulls; }, kWaitMs));
    }
    ASSERT_EQ(syncer.Stop(), 0);
    EXPECT_EQ(Count("[DEBUG] syncer-v3(L): Syncer: stop working, now sync id 100.", mark), 1u);
    // For example, with one of kSize given back, kSize - (kSize - 1) = 1 is idle; with none given
    // back, 0 is idle, so the stopped syncer holds no connection.
    EXPECT_EQ(pool->Idle(), ConnectionPool::kSize - static_cast<int>(lent.size()))
        << "a syncer stopped while waiting took nothing";
    // Every connection goes back before the next pass, whose Make resets the manager that owns
    // this pool.
    for (Connection* c : lent) pool->push(c);
  }
}

TEST_F(SyncerTest, EveryBorrowedConnectionGoesBackAtTheDefaultTimeout) {
  // An address too long for a connection: every pull fails before any
  // connect could set the channel's timeout back.
  Configure(UnusedPort(), "127.000.000.001.127.000.000.001");
  const size_t mark = LogMark();
  Syncer3& syncer = Make();
  ConnectionPool* pool = mgr->GetConnectionPool();
  // A fresh Connection shows the channel's default timeout.
  const uint32_t initial = Connection().GetChannel().GetTimeout();
  std::vector<Connection*> all;
  for (int i = 0; i < ConnectionPool::kSize; ++i) all.push_back(pool->pop());
  // Each pooled connection is given 600, so any that keeps it afterwards shows it was not reset.
  for (Connection* c : all) c->GetChannel().SetTimeout(600);
  for (Connection* c : all) pool->push(c);
  mgr->Start();
  const std::string failed = "[ERROR] syncer-v3(L): PullEvent: fail to establish communication channel";
  // The loop waits for at least kSize failed channel attempts, each on a borrowed connection.
  ASSERT_TRUE(WaitFor([&] { return Count(failed, mark) >= ConnectionPool::kSize; }, kWaitMs));
  ASSERT_EQ(syncer.Stop(), 0);
  // Each failure traces back to the address being refused as invalid (ERR_INVAL), not to a failed
  // connect.
  EXPECT_GE(Count("[ERROR] syncer-v3(L): Syncer: Failed to establish TCP connection to server. " + Text(ERR_INVAL), mark),
            static_cast<size_t>(ConnectionPool::kSize));
  for (int i = 0; i < ConnectionPool::kSize; ++i) {
    Connection* c = pool->pop();
    ASSERT_NE(c, nullptr);
    // Every connection came back with the default timeout and not ready, so none can be lent out
    // as connected.
    EXPECT_EQ(c->GetChannel().GetTimeout(), initial) << i;
    EXPECT_FALSE(c->Ready()) << i;
    pool->push(c);
  }
}

// ---- Error policy ---------------------------------------------------------------------

TEST_F(SyncerTest, ErrorTable) {
  // GetLastError's value when no code was handed to the user interface.
  enum { kNone = 0 };
  const struct Row {
    int code;
    int action;
    bool reported;  // handed to the user interface the first time
  } rows[] = {
      {ERR_OK, ACT_DONE, false},          {ERR_INT, ACT_RETRY_LONG, false},     {ERR_IO, ACT_RETRY, false},
      {ERR_SYS, ACT_RETRY, false},        {ERR_INVAL, ACT_UNEXPECTED, false},   {ERR_PROTO, ACT_UNEXPECTED, false},
      {ERR_AUTH, ACT_RETRY_LONG, true},   {ERR_SERVER, ACT_RETRY, false},       {ERR_CONFLICT, ACT_UNEXPECTED, false},
      {ERR_TIMEOUT, ACT_RETRY, false},    {ERR_VERSION, ACT_RETRY_LONG, true},  {ERR_NOENT, ACT_UNEXPECTED, false},
      {ERR_USER, ACT_UNEXPECTED, false},  {ERR_PASSWORD, ACT_UNEXPECTED, false}, {ERR_TVMDISABLE, ACT_RETRY_LONG, true},
      {ERR_QUOTA, ACT_UNEXPECTED, false}, {ERR_DISKFULL, ACT_UNEXPECTED, false},
  };
  Syncer3& syncer = Make();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // Clearing what was already notified makes each reported code count as a first report,
    // whatever rows came before.
    syncer.Policy().ResetNotified();
    mgr->ResetLastError();
    const size_t mark = LogMark();
    EXPECT_EQ(syncer.Policy().HandleError(r.code), r.action);
    // Only ERR_AUTH, ERR_VERSION and ERR_TVMDISABLE are reported; every other code leaves the last
    // error at 0.
    EXPECT_EQ(mgr->GetLastError(), r.reported ? r.code : kNone);
    std::vector<std::string> lines = {"[DEBUG] syncer-v3(L): Syncer: HandleError: " + Text(r.code) + "."};
    // The rows whose action is negative also expect a CRIT line that names the code.
    if (r.action < 0) lines.push_back("[CRIT] syncer-v3(L): Syncer: unexpected error code [" + std::to_string(r.code) + "].");
    EXPECT_EQ(SyncerLines(mark), lines);
  }
  // Codes outside the table, including both ends of int, give only a CRIT "unknown" line: no DEBUG
  // handling line comes before it.
  for (int code : {1, static_cast<int>(ERR_TALLOWMERE_MISS), INT_MIN, INT_MAX}) {
    SCOPED_TRACE(code);
    const size_t mark = LogMark();
    EXPECT_EQ(syncer.Policy().HandleError(code), ACT_UNEXPECTED);
    EXPECT_EQ(SyncerLines(mark), std::vector<std::string>{"[CRIT] syncer-v3(L): Syncer: unknown error code [" +
                                                          std::to_string(code) + "]."});
  }
}

TEST_F(SyncerTest, RepeatedErrorsByTheClock) {
  enum Step { HANDLE, RESUME };
  const struct Row {
    // Seconds after the test clock's start; HandleError reads the clock through `now`.
    uint32_t at;  // seconds after the first
    int code;
    int action;
    int reported;  // what reached the user interface, 0 for nothing
    Step step;
  } rows[] = {
      {0, ERR_IO, ACT_RETRY, 0, HANDLE},
      {10, ERR_TIMEOUT, ACT_RETRY, 0, HANDLE},  // counts as the same failure
      {29, ERR_IO, ACT_RETRY, 0, HANDLE},
      {30, ERR_TIMEOUT, ACT_RETRY_LONG, ERR_IO, HANDLE},
      {31, ERR_IO, ACT_RETRY_LONG, ERR_IO, HANDLE},  // every later one again
      {40, ERR_OK, ACT_DONE, 0, HANDLE},             // ends the run
      {41, ERR_TIMEOUT, ACT_RETRY, 0, HANDLE},
      {70, ERR_IO, ACT_RETRY, 0, HANDLE},
      {71, ERR_TIMEOUT, ACT_RETRY_LONG, ERR_IO, HANDLE},
      // No count of system errors: the fourth in a row waits like the first.
      {72, ERR_SYS, ACT_RETRY, 0, HANDLE},
      {72, ERR_SYS, ACT_RETRY, 0, HANDLE},
      {72, ERR_SYS, ACT_RETRY, 0, HANDLE},
      {72, ERR_SYS, ACT_RETRY, 0, HANDLE},
      {72, ERR_SYS, ACT_RETRY, 0, HANDLE},
      {73, ERR_AUTH, ACT_RETRY_LONG, ERR_AUTH, HANDLE},
      {74, ERR_AUTH, ACT_RETRY_LONG, 0, HANDLE},  // once per change of code
      {75, ERR_OK, ACT_DONE, 0, HANDLE},
      {76, ERR_AUTH, ACT_RETRY_LONG, ERR_AUTH, HANDLE},
      {77, ERR_AUTH, ACT_RETRY_LONG, 0, HANDLE},
      {78, 0, 0, 0, RESUME},
      {79, ERR_AUTH, ACT_RETRY_LONG, ERR_AUTH, HANDLE},
  };
  Syncer3& syncer = Make();
  // `start` is the test clock's 1000000, and every row's time is counted from it.
  const uint32_t start = now;
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i++);
    now = start + r.at;
    // A RESUME row only moves the clock and calls Resume; it handles no error.
    if (r.step == RESUME) {
      syncer.Resume();
      continue;
    }
    mgr->ResetLastError();
    EXPECT_EQ(syncer.Policy().HandleError(r.code), r.action);
    EXPECT_EQ(mgr->GetLastError(), r.reported);
    // Whenever the run of I/O failures has been reported, the policy also treats the connection as
    // dropped.
    if (r.reported == ERR_IO) {
      EXPECT_EQ(syncer.Policy().GetConnectionState(), ErrorPolicyV3::DISCONNECTED);
    }
  }
}

TEST_F(SyncerTest, HandlingLineIsADebugLine) {
  // The logger is started again with the syncer at level 6 instead of SetUp's 7.
  Logger::Destroy();
  WriteFile(dir / "levels", "syncer_debug = 6\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2));
  Syncer3& syncer = Make();
  const size_t mark = LogMark();
  EXPECT_EQ(syncer.Policy().HandleError(ERR_PROTO), ACT_UNEXPECTED);
  // At level 6 only the CRIT line is left, so the "HandleError:" line is logged at debug level.
  EXPECT_EQ(SyncerLines(mark), std::vector<std::string>{"[CRIT] syncer-v3(L): Syncer: unexpected error code [-5]."});
}

}  // namespace
