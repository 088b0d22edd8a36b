// The protocol-2 worker and syncer in this process, their connections lent
// by the pool of a real task manager (protocol 2), against a scripted server
// on loopback that reads every request byte for byte and answers with exact
// bytes: how connections are reused, read to a message boundary, dropped and
// reconnected. Channel waits run in short slices, so a budget that runs out
// costs well under a second.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client-task-mgr.h"
#include "connection-pool.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "proto-client.h"
#include "sync-server-fixture.h"
#include "syncer2.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "test-support.h"
#include "utility.h"
#include "wire-peer.h"
#include "worker-ops.h"
#include "worker2.h"

namespace {

constexpr int kPeerWaitMs = 10000;
constexpr uint32_t kServerTime = 1700000000;
constexpr uint64_t kStoredSyncId = 100;

// The protocol version the scripted server speaks (2 unless a test of
// protocol 1 says otherwise).
uint8_t g_wire_version = 2;

// ---- The server's side of the wire ----------------------------------------

// A request as the server reads it: its command and its sections by id
// (text without its NUL, numbers as their big-endian bytes).
struct Request {
  uint8_t cmd = 0;
  std::map<uint8_t, std::string> sections;

  uint64_t Number(uint8_t id) const {
    uint64_t v = 0;
    const auto it = sections.find(id);
    if (it != sections.end()) {
      for (unsigned char c : it->second) v = v << 8 | c;
    }
    return v;
  }
  std::string Text(uint8_t id) const {
    const auto it = sections.find(id);
    if (it == sections.end()) return std::string();
    std::string t = it->second;
    if (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
};

// One section: its id and value.
bool TakeSection(RawEnd& c, uint8_t* id, std::string* value) {
  const std::string head = c.Take(1, kPeerWaitMs);
  if (head.size() != 1) return false;
  *id = static_cast<uint8_t>(head[0]);
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(*id);
  if (!attr) return false;
  size_t n = attr->len;
  if (attr->hasLen) {
    const std::string len = c.Take(2, kPeerWaitMs);
    if (len.size() != 2) return false;
    n = static_cast<uint8_t>(len[0]) * 256u + static_cast<uint8_t>(len[1]);
  }
  *value = c.Take(n, kPeerWaitMs);
  return value->size() == n;
}

// The sections that follow the header of each request of protocols 1 and 2.
int SectionsOf(uint8_t cmd) {
  switch (cmd) {
    case SCMD_REQUEST_CONNECT: return 1;  // SESSION
    case SCMD_EVT_PULL: return 2;         // SESSION SID
    case SCMD_EVT_SEND: return 3;         // SESSION SID PATH
    case SCMD_EVT_RECV: return 5;         // SESSION SID FILETYPE FILEOP PATH
    default: return -1;
  }
}

// The next request whole; false when the stream ended, broke off or held
// something else.
bool TakeRequest(RawEnd& c, Request* r) {
  const std::string header = c.Take(kProtoHeaderSize, kPeerWaitMs);
  if (header.size() != kProtoHeaderSize || header.substr(0, 4) != Hex("6B0E93D1") || header[4] != g_wire_version) return false;
  *r = Request();
  r->cmd = static_cast<uint8_t>(header[5]);
  const int count = SectionsOf(r->cmd);
  for (int i = 0; i < count; ++i) {
    uint8_t id = 0;
    std::string value;
    if (!TakeSection(c, &id, &value)) return false;
    r->sections[id] = value;
  }
  return count >= 0;
}

std::string Answer(uint8_t cmd, uint8_t result) { return Response(cmd, result, g_wire_version); }

// The connection status that follows every answer; the answer to a
// connection request has the same form.
std::string Status(uint32_t alive) { return Answer(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + Sec32(SPROTO_ID_ALIVE, alive); }

// The next connection, its connection request (session "s") answered with
// a grant of `alive` seconds; null when none came or it began otherwise.
std::unique_ptr<RawEnd> AcceptGreeted(LoopbackPeer& p, uint32_t alive = 60) {
  std::unique_ptr<RawEnd> c = p.Accept();
  Request r;
  if (!c || !TakeRequest(*c, &r) || r.cmd != SCMD_REQUEST_CONNECT || r.Text(SPROTO_ID_SESSION) != "s" ||
      !c->Send(Status(alive))) {
    return nullptr;
  }
  return c;
}

// The server's description of an object; a file is announced with the size
// and MD4 of `content`.
std::string Describe(uint64_t sync_id, uint8_t type, const std::string& path, const std::string& content = "") {
  std::string out = Sec64(SPROTO_ID_SID, sync_id) + Sec8(SPROTO_ID_FILETYPE, type) +
                    Sec8(SPROTO_ID_FILESTATUS, FS_EXIST) + Sec32(SPROTO_ID_FILETIME, kServerTime) +
                    SecText(SPROTO_ID_PATH, path) + SecText(SPROTO_ID_FILEUPDATER, "laptop");
  if (type == SFT_FILE) out += Sec64(SPROTO_ID_FILESIZE, content.size()) + SecText(SPROTO_ID_FILEHASH, Md4OfBytes(content));
  return out;
}

// A content transfer of `data` (kind 1 a delta, 0 a whole file).
std::string Transfer(uint8_t kind, const std::string& data) {
  std::string out = Sec8(SPROTO_ID_DELTATYPE, kind) + Sec64(SPROTO_ID_DELTALEN, data.size());
  for (size_t at = 0, block = 0; at < data.size(); at += kProtoMaxVarData, ++block) {
    out += Sec32(SPROTO_ID_DELTAID, static_cast<uint32_t>(block)) +
           SecData(SPROTO_ID_DELTADATA, data.substr(at, kProtoMaxVarData));
  }
  return out;
}

// A download answered with the whole file (no status).
std::string WholeFile(uint64_t sync_id, const std::string& path, const std::string& content) {
  return Answer(SCMD_EVT_SEND, SPROTO_RES_OK) + Describe(sync_id, SFT_FILE, path, content) + Transfer(0, content);
}

// The client's half of a file upload after the server's first OK: the
// metadata, then the content; false when it did not come whole.
bool TakeUploadedContent(RawEnd& c, std::string* content) {
  uint8_t id = 0;
  std::string value;
  for (uint8_t want : {SPROTO_ID_FILESIZE, SPROTO_ID_FILETIME, SPROTO_ID_FILEHASH, SPROTO_ID_DELTATYPE}) {
    if (!TakeSection(c, &id, &value) || id != want) return false;
  }
  if (!TakeSection(c, &id, &value) || id != SPROTO_ID_DELTALEN) return false;
  Request len;
  len.sections[id] = value;
  const uint64_t n = len.Number(id);
  content->clear();
  while (content->size() < n) {
    if (!TakeSection(c, &id, &value) || id != SPROTO_ID_DELTAID) return false;
    if (!TakeSection(c, &id, &value) || id != SPROTO_ID_DELTADATA) return false;
    *content += value;
  }
  return true;
}

// Serves a file upload whose request was read: accepts it, takes the
// content, then sends `final_answer`.
bool ServeUpload(RawEnd& c, const std::string& final_answer, std::string* content) {
  return c.Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK)) && TakeUploadedContent(c, content) && c.Send(final_answer);
}

// The event list of protocols 1 and 2 for a pull.
std::string PullAnswer(uint64_t to_id, const std::vector<std::string>& files) {
  std::string out = Answer(SCMD_EVT_PULL, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, to_id) +
                    Sec64(SPROTO_ID_EVT_COUNT, files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    out += Sec32(SPROTO_ID_SEQID, static_cast<uint32_t>(i)) + Sec64(SPROTO_ID_SID, to_id - files.size() + i + 1) +
           Sec8(SPROTO_ID_FILETYPE, SFT_FILE) + Sec8(SPROTO_ID_FILESTATUS, FS_EXIST) + SecText(SPROTO_ID_PATH, files[i]);
  }
  return out;
}

// ---- The client's side ------------------------------------------------------

// The worker with its attempt open to the test: ProcessEvent borrows the
// connection and hands it back as the loop does in production.
class TestWorker1 : public Worker {
 public:
  using Worker::Worker;
  using Worker::ProcessEvent;
};

class TestWorker2 : public Worker2 {
 public:
  using Worker2::Worker2;
  using Worker2::ProcessEvent;
};

// The manager runs no task of its own but, when asked, the syncer: the
// test drives the worker itself.
class SyncerOnlyFactory : public TaskFactory {
 public:
  explicit SyncerOnlyFactory(TMSysInfo* syncer_info) : info_(syncer_info) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager* mgr, int) override {
    if (!info_) return nullptr;
    syncer = new Syncer2(mgr, *info_);
    syncer->SetWaitSlice(5);
    return syncer;
  }
  Task* NewWorker(TaskManager*, TaskContext*, int, int) override { return nullptr; }
  bool IsExcluded(const qarnstring&) override { return false; }

  Syncer2* syncer = nullptr;

 private:
  TMSysInfo* info_;
};

Event ServerEvent(const std::string& rel, uint64_t sync_id) {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = Utf8ToWide("/" + rel);
  e.m_syncID = sync_id;
  e.setServerEvent();
  return e;
}

Event LocalEvent(const std::string& rel, Event::Type type = Event::EV_CREATE) {
  Event e;
  e.m_type = type;
  e.m_path = Utf8ToWide("/" + rel);
  return e;
}

class Worker2WireTest : public ShortSliceTest<200> {
 protected:
  void SetUp() override {
    ShortSliceTest::SetUp();
    ProtoInit(2);
    WriteFile(dir / "levels", "worker_debug = 7\nsyncer_debug = 7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2));
  }
  void TearDown() override {
    Release();
    Logger::Destroy();
    g_wire_version = 2;
    ShortSliceTest::TearDown();
  }

  // A client of the server at `port` in a folder of its own: the event
  // database, a protocol-2 manager (with its syncer running when asked)
  // and a worker on its pool; with `version` 1 a protocol-1 manager and
  // worker (worker1), each request on a connection of its own.
  void Start(int port, bool with_syncer = false, int version = 2) {
    Release();
    g_wire_version = static_cast<uint8_t>(version);
    ProtoInit(version);
    root = dir / ("run" + std::to_string(++runs));
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/w").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/db").c_str(), 0700), 0);
    WriteFile(root + "/client.conf", "watch=\"" + root + "/w\"\ndb_loc=\"" + root +
                                         "/db\"\nserver=127.0.0.1\nport=" + std::to_string(port) +
                                         "\nsession=s\nclient=desk\nproto_version=" + std::to_string(version) +
                                         "\nnative_client=false\n");
    info = std::make_unique<TMSysInfo>((root + "/client.conf").c_str());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    const qarnstring work = info->FolderLocGet() + L"/.QarnivelWorkingDirectory";
    ASSERT_EQ(FSMKDir(work, true), 0);
    TempFile::initialize(work);
    ASSERT_EQ(SignMgr::initialize(info->SignLocGet()), 0);
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    db_open = true;
    ASSERT_EQ(FileEventDB::setSyncId(kStoredSyncId), 0);
    factory = std::make_unique<SyncerOnlyFactory>(with_syncer ? info.get() : nullptr);
    mgr = std::make_unique<TaskManager>(0, version, *factory, *info);
    ctx = std::make_unique<TaskContext>();
    if (version == 1) {
      worker1 = std::make_unique<TestWorker1>(mgr.get(), ctx.get(), *info);
    } else {
      worker = std::make_unique<TestWorker2>(mgr.get(), ctx.get(), *info);
    }
  }

  // Lets go of the client: the worker, then the manager, whose pool closes
  // every connection (the scripted server sees them end).
  void Release() {
    worker.reset();
    worker1.reset();
    ctx.reset();
    mgr.reset();
    factory.reset();
    if (db_open) FileEventDB::destroy();
    db_open = false;
  }

  std::string Local(const std::string& rel) const { return root + "/w/" + rel; }

  // Records `rel` as synchronised at `sync_id` with the content `content`
  // (the file on disk may hold something else).
  void Record(const std::string& rel, uint64_t sync_id, const std::string& content) {
    ClientFileEventInfo rec;
    rec.path = Utf8ToWide("/" + rel);
    rec.syncID = sync_id;
    rec.isExist = 1;
    rec.fileType = 0;
    rec.fileSize = content.size();
    rec.fileCheckSum = Utf8ToWide(Md4OfBytes(content));
    rec.fileModTime = kServerTime - 100;
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
  }
  static bool RecordOf(const std::string& rel, ClientFileEventInfo& rec) {
    return FileEventDB::getEventInfo(Utf8ToWide("/" + rel), rec) == 0;
  }
  static uint64_t RecordedSyncId(const std::string& rel) {
    ClientFileEventInfo rec;
    return RecordOf(rel, rec) ? rec.syncID : 0;
  }

  // The names in the watched folder, the working directory left out.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/w")) {
      const std::string name = e.path().filename();
      if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // How many of the pool's connections would be lent out without a new
  // connect (nothing else borrows while the test looks).
  int ReadyConnections() {
    ConnectionPool* pool = mgr->GetConnectionPool();
    std::vector<Connection*> all;
    int ready = 0;
    while (Connection* c = pool->pop()) {
      all.push_back(c);
      ready += c->Ready() ? 1 : 0;
    }
    for (Connection* c : all) pool->push(c);
    return ready;
  }
  // The keep-alive seconds of the connection lent out next.
  uint32_t FrontGrant() {
    ConnectionPool* pool = mgr->GetConnectionPool();
    Connection* c = pool->pop();
    const uint32_t alive = c ? c->AliveValue() : 0;
    pool->push(c);
    return alive;
  }

  std::string Log() { return ReadFile(dir / "log"); }

  TempDir dir;
  std::string root;
  int runs = 0;
  bool db_open = false;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<SyncerOnlyFactory> factory;
  std::unique_ptr<TaskManager> mgr;
  std::unique_ptr<TaskContext> ctx;
  std::unique_ptr<TestWorker2> worker;
  std::unique_ptr<TestWorker1> worker1;  // protocol 1 (StartV1)
};

}  // namespace

// Requests of every kind in a row on one connection: one TCP connection,
// one connection request, and each answer's status read once, refusals
// included. A status left unread would stand where the next answer is read;
// a second read would wait for bytes that never come, drop the connection
// and make the worker reconnect, which this server never accepts. Each
// status grants other seconds, so the pool's connection shows that the
// status of every answer was applied.
TEST_F(Worker2WireTest, RequestsInARowShareOneConnectionAndReadOneStatusEach) {
  const std::string a = RandomBytes(20000, 1);
  const std::string up = RandomBytes(9000, 7);
  struct Step {
    const char* name;
    Event event;
    uint8_t cmd;                                     // the request expected
    std::function<bool(RawEnd&)> answer;             // the server's answer and status
    int result;
    uint32_t grant;                                  // the status's seconds
    std::function<void()> check;
  };
  std::string uploaded;
  const std::vector<Step> steps = {
      {"download", ServerEvent("a.txt", 7), SCMD_EVT_SEND,
       [&](RawEnd& c) { return c.Send(WholeFile(7, "a.txt", a) + Status(41)); }, 0, 41,
       [&] {
         EXPECT_EQ(ReadFile(Local("a.txt")), a);
         EXPECT_EQ(RecordedSyncId("a.txt"), 7u);
       }},
      {"folder creation", LocalEvent("box"), SCMD_EVT_RECV,
       [&](RawEnd& c) {
         return c.Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Describe(8, SFT_DIR, "box") + Status(42));
       },
       0, 42,
       [&] {
         ClientFileEventInfo box;
         ASSERT_TRUE(RecordOf("box", box));
         EXPECT_EQ(box.syncID, 8u);
         EXPECT_EQ(box.fileType, 1);
       }},
      {"file upload", LocalEvent("up.txt"), SCMD_EVT_RECV,
       [&](RawEnd& c) {
         return ServeUpload(c, Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Describe(9, SFT_FILE, "up.txt", up) + Status(43),
                            &uploaded);
       },
       0, 43, [&] { EXPECT_EQ(RecordedSyncId("up.txt"), 9u); }},
      {"file upload refused as a conflict", LocalEvent("clash.txt"), SCMD_EVT_RECV,
       [&](RawEnd& c) { return c.Send(Answer(SCMD_EVT_RECV, SPROTO_RES_CONFLICT) + Status(44)); }, ERR_CONFLICT, 44,
       [&] {
         EXPECT_FALSE(PathExists(Local("clash.txt")));
         EXPECT_EQ(RecordedSyncId("clash.txt"), 0u);
         std::vector<std::string> copies;
         for (const std::string& name : Names()) {
           if (name.rfind("clash_desk_", 0) == 0) copies.push_back(name);
         }
         ASSERT_EQ(copies.size(), 1u) << "the refused edit is kept as a conflict copy";
         EXPECT_EQ(ReadFile(Local(copies[0])), "edited here");
       }},
      {"removal", LocalEvent("gone.txt", Event::EV_REMOVE), SCMD_EVT_RECV,
       [&](RawEnd& c) { return c.Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Status(45)); }, 0, 45,
       [&] { EXPECT_EQ(RecordedSyncId("gone.txt"), 0u); }},
  };
  std::vector<Request> requests;
  bool closed_at_end = false;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c = AcceptGreeted(p);
    if (!c) return;
    for (const Step& step : steps) {
      Request r;
      if (!TakeRequest(*c, &r)) return;
      requests.push_back(r);
      if (r.cmd != step.cmd || !step.answer(*c)) return;
    }
    closed_at_end = c->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  ASSERT_EQ(mkdir(Local("box").c_str(), 0700), 0);
  WriteFile(Local("up.txt"), up);
  WriteFile(Local("clash.txt"), "edited here");
  Record("gone.txt", 5, "was here");

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(worker->ProcessEvent(step.event), step.result) << Log();
    step.check();
    EXPECT_EQ(ReadyConnections(), 1);
    EXPECT_EQ(FrontGrant(), step.grant) << "the status of this answer renews the window";
  }
  Release();
  peer.Join();

  ASSERT_EQ(requests.size(), steps.size()) << Log();
  EXPECT_EQ(requests[0].Number(SPROTO_ID_SID), 0u);
  EXPECT_EQ(requests[0].Text(SPROTO_ID_PATH), "a.txt");
  EXPECT_EQ(requests[1].Number(SPROTO_ID_FILETYPE), static_cast<uint64_t>(SFT_DIR));
  EXPECT_EQ(requests[1].Number(SPROTO_ID_FILEOP), static_cast<uint64_t>(FOP_CREATE));
  EXPECT_EQ(requests[1].Text(SPROTO_ID_PATH), "box");
  EXPECT_EQ(requests[2].Text(SPROTO_ID_PATH), "up.txt");
  EXPECT_EQ(uploaded, up);
  EXPECT_EQ(requests[3].Text(SPROTO_ID_PATH), "clash.txt");
  EXPECT_EQ(requests[4].Number(SPROTO_ID_SID), 5u);
  EXPECT_EQ(requests[4].Number(SPROTO_ID_FILEOP), static_cast<uint64_t>(FOP_DEL));
  EXPECT_EQ(requests[4].Text(SPROTO_ID_PATH), "gone.txt");
  EXPECT_TRUE(closed_at_end) << "nothing more was sent on the connection";
}

// The first attempt's connection ends: an answer read in part, a missing
// status, a status that grants nothing. It never goes back to the pool
// ready, the client closes it, and the next attempt connects anew. An
// attempt whose whole answer arrived keeps its result; one that broke off
// leaves no partial file and no record.
TEST_F(Worker2WireTest, AConnectionThatEndedMidMessageOrUngrantedIsNeverLentAgain) {
  const std::string a = RandomBytes(20000, 2);
  const std::string b = RandomBytes(3000, 3);
  const std::string up = RandomBytes(12000, 4);
  const std::string upload_answer = Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Describe(9, SFT_FILE, "up.txt", up);
  const std::string described = Answer(SCMD_EVT_SEND, SPROTO_RES_OK) + Describe(7, SFT_FILE, "a.txt", a);
  const std::string whole_a = WholeFile(7, "a.txt", a);

  // How the server answers the first request on the first connection.
  using Serve = std::function<bool(RawEnd&, std::string* uploaded)>;
  auto send = [](const std::string& bytes) -> Serve {
    return [bytes](RawEnd& c, std::string*) { return c.Send(bytes); };
  };
  auto upload = [](const std::string& bytes) -> Serve {
    return [bytes](RawEnd& c, std::string* uploaded) { return ServeUpload(c, bytes, uploaded); };
  };
  struct Case {
    const char* name;
    Event first;
    Serve cut;              // the answer on the first connection
    bool hang_up;           // the server closes the first connection itself
    bool first_done;        // the whole answer came: the first attempt succeeds
    Event next;             // the next attempt
    Serve whole;            // its answer on the second connection
  };
  const std::vector<Case> cases = {
      {"half an object description", ServerEvent("a.txt", 7), send(described.substr(0, described.size() - 20)),
       false, false, ServerEvent("a.txt", 7), send(whole_a + Status(60))},
      {"a content transfer cut short", ServerEvent("a.txt", 7), send(whole_a.substr(0, described.size() + 9000)),
       false, false, ServerEvent("a.txt", 7), send(whole_a + Status(60))},
      {"half the final upload answer", LocalEvent("up.txt"), upload(upload_answer.substr(0, upload_answer.size() - 30)),
       false, false, LocalEvent("up.txt"), upload(upload_answer + Status(60))},
      {"no status, the server silent", ServerEvent("a.txt", 7), send(whole_a), false, true, ServerEvent("b.txt", 8),
       send(WholeFile(8, "b.txt", b) + Status(60))},
      {"no status, the server hung up", ServerEvent("a.txt", 7), send(whole_a), true, true, ServerEvent("b.txt", 8),
       send(WholeFile(8, "b.txt", b) + Status(60))},
      {"a status granting 0 seconds", ServerEvent("a.txt", 7), send(whole_a + Status(0)), false, true,
       ServerEvent("b.txt", 8), send(WholeFile(8, "b.txt", b) + Status(60))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed_by_client = false;
    bool reconnected = false;
    std::string uploaded_first, uploaded_next;
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c1 = AcceptGreeted(p);
      Request r;
      if (!c1 || !TakeRequest(*c1, &r) || !c.cut(*c1, &uploaded_first)) return;
      if (c.hang_up) {
        c1->Close();
      } else {
        closed_by_client = c1->AwaitClose(kPeerWaitMs);
      }
      std::unique_ptr<RawEnd> c2 = AcceptGreeted(p);
      if (!c2) return;
      reconnected = true;
      if (!TakeRequest(*c2, &r) || !c.whole(*c2, &uploaded_next)) return;
      c2->AwaitClose(kPeerWaitMs);
    });
    Start(peer.port());
    WriteFile(Local("up.txt"), up);

    const int first = worker->ProcessEvent(c.first);
    if (c.first_done) {
      EXPECT_EQ(first, 0) << Log();
      EXPECT_EQ(ReadFile(Local("a.txt")), a);
      EXPECT_EQ(RecordedSyncId("a.txt"), 7u);
    } else {
      EXPECT_NE(first, 0);
      EXPECT_FALSE(PathExists(Local("a.txt"))) << "no partial file";
      EXPECT_EQ(RecordedSyncId(WideToUtf8(c.first.m_path.substr(1))), 0u);
    }
    EXPECT_EQ(ReadyConnections(), 0);

    EXPECT_EQ(worker->ProcessEvent(c.next), 0) << Log();
    const std::string next = WideToUtf8(c.next.m_path.substr(1));
    if (c.next.isServerEvent()) {
      EXPECT_EQ(ReadFile(Local(next)), next == "a.txt" ? a : b);
      EXPECT_EQ(RecordedSyncId(next), c.next.m_syncID);
    } else {
      EXPECT_EQ(RecordedSyncId(next), 9u);
    }
    Release();
    peer.Join();
    EXPECT_TRUE(c.hang_up || closed_by_client) << "the client closes the connection, sending nothing more";
    EXPECT_TRUE(reconnected) << "the next attempt connects anew";
    if (!c.next.isServerEvent()) {
      EXPECT_EQ(uploaded_next, up);
    }
  }
}

// A server that answers the connection request with a grant of 0 refuses
// the connection: every operation fails with ERR_IO before it sends
// anything, and the client closes the connection.
TEST_F(Worker2WireTest, AConnectionRefusedWithNoTimeFailsEveryOperationBeforeItSends) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<int()> run;
    std::function<void()> unchanged;  // what the refused operation must have left alone
  };
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {"download", nothing, [this] { return worker->ProcessEvent(ServerEvent("a.txt", 7)); },
       [this] { EXPECT_FALSE(PathExists(Local("a.txt"))); }},
      {"file upload", [this] { WriteFile(Local("up.txt"), "to send"); },
       [this] { return worker->ProcessEvent(LocalEvent("up.txt")); },
       [this] { EXPECT_EQ(RecordedSyncId("up.txt"), 0u); }},
      {"folder creation", [this] { ASSERT_EQ(mkdir(Local("box").c_str(), 0700), 0); },
       [this] { return worker->ProcessEvent(LocalEvent("box")); },
       [this] { EXPECT_EQ(RecordedSyncId("box"), 0u); }},
      {"removal", [this] { Record("gone.txt", 5, "was here"); },
       [this] { return worker->ProcessEvent(LocalEvent("gone.txt", Event::EV_REMOVE)); },
       [this] { EXPECT_EQ(RecordedSyncId("gone.txt"), 5u); }},
      {"pull", nothing,
       [this] {
         Syncer2 syncer(mgr.get(), *info);
         uint64_t to_id = 0;
         EventVector events;
         RefusedVector refused;
         const int rc = syncer.PullEvent(kStoredSyncId, &to_id, events, refused);
         EXPECT_EQ(to_id, kStoredSyncId);
         EXPECT_TRUE(events.empty());
         return rc;
       },
       nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool greeted = false;
    bool closed_quietly = false;
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> conn = AcceptGreeted(p, 0);
      if (!conn) return;
      greeted = true;
      closed_quietly = conn->AwaitClose(kPeerWaitMs);
    });
    Start(peer.port());
    c.prepare();
    EXPECT_EQ(c.run(), ERR_IO) << Log();
    EXPECT_EQ(ReadyConnections(), 0);
    c.unchanged();
    peer.Join();
    EXPECT_TRUE(greeted);
    EXPECT_TRUE(closed_quietly) << "nothing is sent after the refusal";
  }
}

// Result 16 to a download of a file the client holds: nothing to fetch.
// The file, its record and the connection stay. The server's event named
// version 7, newer than the base 5 the answer calls current: that answer is
// not believed, so the event is tried again (ERR_SYS) rather than finished.
TEST_F(Worker2WireTest, AnUpToDateAnswerKeepsTheFileAndItsRecord) {
  Request asked;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c = AcceptGreeted(p);
    if (!c || !TakeRequest(*c, &asked)) return;
    c->Send(Answer(SCMD_EVT_SEND, SPROTO_RES_UPTODATE) + Status(60));
    c->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  WriteFile(Local("a.txt"), "held here");
  Record("a.txt", 5, "held here");

  EXPECT_EQ(worker->ProcessEvent(ServerEvent("a.txt", 7)), ERR_SYS) << Log();
  EXPECT_EQ(ReadFile(Local("a.txt")), "held here");
  ClientFileEventInfo rec;
  ASSERT_TRUE(RecordOf("a.txt", rec));
  EXPECT_EQ(rec.syncID, 5u);
  EXPECT_EQ(WideToUtf8(rec.fileCheckSum), Md4OfBytes("held here"));
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadyConnections(), 1);
  Release();
  peer.Join();
  EXPECT_EQ(asked.cmd, SCMD_EVT_SEND);
  EXPECT_EQ(asked.Number(SPROTO_ID_SID), 5u);
}

// The server describes the very version the client holds and sends content
// all the same: the content is read to its end and thrown away, the status
// read, the local file kept, and the next request goes out on the same
// connection. (The event named a newer version than the one described, so
// the answer is not believed and the event is tried again.)
TEST_F(Worker2WireTest, ContentSentForTheVersionHeldIsReadAndDiscarded) {
  const std::string other = RandomBytes(10000, 5);
  const std::string b = RandomBytes(2000, 6);
  std::vector<Request> requests;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c = AcceptGreeted(p);
    Request r;
    if (!c || !TakeRequest(*c, &r)) return;
    requests.push_back(r);
    c->Send(Answer(SCMD_EVT_SEND, SPROTO_RES_OK) + Describe(5, SFT_FILE, "a.txt", other) + Transfer(0, other) +
            Status(60));
    if (!TakeRequest(*c, &r)) return;
    requests.push_back(r);
    c->Send(WholeFile(8, "b.txt", b) + Status(60));
    c->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  WriteFile(Local("a.txt"), "held here");
  Record("a.txt", 5, "held here");

  EXPECT_EQ(worker->ProcessEvent(ServerEvent("a.txt", 7)), ERR_SYS) << Log();
  EXPECT_EQ(ReadFile(Local("a.txt")), "held here");
  EXPECT_EQ(RecordedSyncId("a.txt"), 5u);
  EXPECT_EQ(ReadyConnections(), 1);
  EXPECT_EQ(worker->ProcessEvent(ServerEvent("b.txt", 8)), 0) << Log();
  EXPECT_EQ(ReadFile(Local("b.txt")), b);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  Release();
  peer.Join();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Text(SPROTO_ID_PATH), "b.txt");
}

// A delta that does not patch the local file, which already holds the
// server's new version (same size as the recorded one, the server's hash):
// the file stays as it is, and its record takes the new version with a
// signature made from the file on disk, so the next change goes up as a
// delta against what is really there.
TEST_F(Worker2WireTest, AnUnpatchableDeltaOverTheServersVersionRecordsASignatureOfTheFile) {
  const std::string v1 = "version one of the plan";
  const std::string v2 = "version two of the plan";
  ASSERT_EQ(v1.size(), v2.size());
  Request asked;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c = AcceptGreeted(p);
    if (!c || !TakeRequest(*c, &asked)) return;
    c->Send(Answer(SCMD_EVT_SEND, SPROTO_RES_OK) + Describe(6, SFT_FILE, "plan.txt", v2) +
            Transfer(1, "this is no delta at all") + Status(60));
    c->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  WriteFile(Local("plan.txt"), v2);
  Record("plan.txt", 5, v1);

  EXPECT_EQ(worker->ProcessEvent(ServerEvent("plan.txt", 6)), 0) << Log();
  EXPECT_EQ(ReadFile(Local("plan.txt")), v2);
  EXPECT_EQ(Names(), std::vector<std::string>{"plan.txt"}) << "no conflict copy";
  ClientFileEventInfo rec;
  ASSERT_TRUE(RecordOf("plan.txt", rec));
  EXPECT_EQ(rec.syncID, 6u);
  EXPECT_EQ(WideToUtf8(rec.fileCheckSum), Md4OfBytes(v2));
  ASSERT_FALSE(rec.signaturePath.empty());
  TempFile expected(info->SignLocGet());
  ASSERT_EQ(expected.create(), 0);
  ASSERT_EQ(CalculateSignature(Utf8ToWide(Local("plan.txt")), expected), 0);
  EXPECT_EQ(ReadFile(WideToUtf8(rec.signaturePath)), ReadFile(WideToUtf8(expected.getPath())));
  struct stat st;
  ASSERT_EQ(stat(Local("plan.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, static_cast<time_t>(kServerTime)) << "the file takes the server's time";
  EXPECT_EQ(ReadyConnections(), 1);
  Release();
  peer.Join();
  EXPECT_EQ(asked.Number(SPROTO_ID_SID), 5u);
}

// A pull whose events arrived but whose answer could not be read to its
// end (the status, or the event list itself) fails as a whole: nothing is
// handed over, the stored sync id stays, and the next pull asks from the
// same base on a new connection.
TEST_F(Worker2WireTest, APullReadInPartIsAskedAgainFromTheSameBase) {
  const std::string events = PullAnswer(kStoredSyncId + 2, {"x.txt", "y.txt"});
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"another message where the status belongs", events + Answer(SCMD_EVT_SEND, SPROTO_RES_OK)},
      {"no status", events},
      {"the event list cut off", events.substr(0, events.size() - 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Pull {
      int connection;
      uint64_t from;
    };
    std::mutex mutex;
    std::vector<Pull> pulls;
    bool first_closed_by_client = false;
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c1 = AcceptGreeted(p);
      Request r;
      if (!c1 || !TakeRequest(*c1, &r) || r.cmd != SCMD_EVT_PULL) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        pulls.push_back({1, r.Number(SPROTO_ID_SID)});
      }
      c1->Send(c.answer);
      first_closed_by_client = c1->AwaitClose(kPeerWaitMs);
      std::unique_ptr<RawEnd> c2 = AcceptGreeted(p);
      if (!c2) return;
      while (TakeRequest(*c2, &r) && r.cmd == SCMD_EVT_PULL) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          pulls.push_back({2, r.Number(SPROTO_ID_SID)});
        }
        if (!c2->Send(PullAnswer(r.Number(SPROTO_ID_SID), {}) + Status(60))) break;
      }
    });
    Start(peer.port(), true);
    mgr->Start();
    auto count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return pulls.size();
    };
    ASSERT_TRUE(WaitFor([&] { return count() >= 2; }, kPeerWaitMs)) << Log();
    EXPECT_EQ(mgr->GetPendingServerEvent(), 0) << "no event of the failed pull was handed over";
    EXPECT_EQ(factory->syncer->SyncId(), kStoredSyncId);
    uint64_t stored = 0;
    EXPECT_EQ(FileEventDB::getSyncId(stored), 0);
    EXPECT_EQ(stored, kStoredSyncId);
    Release();
    peer.Join();
    ASSERT_GE(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].connection, 1);
    EXPECT_EQ(pulls[0].from, kStoredSyncId);
    EXPECT_EQ(pulls[1].connection, 2);
    EXPECT_EQ(pulls[1].from, kStoredSyncId) << "the same base again";
    EXPECT_TRUE(first_closed_by_client);
  }
}

// A pull the server refuses is a whole answer: its status is read, the
// mapped code returned, and the next pull goes out on the same connection.
TEST_F(Worker2WireTest, APullRefusedByTheServerKeepsTheConnection) {
  std::vector<uint64_t> bases;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c = AcceptGreeted(p);
    Request r;
    if (!c || !TakeRequest(*c, &r)) return;
    bases.push_back(r.Number(SPROTO_ID_SID));
    if (!c->Send(Answer(SCMD_EVT_PULL, SPROTO_RES_ERR) + Status(60)) || !TakeRequest(*c, &r)) return;
    bases.push_back(r.Number(SPROTO_ID_SID));
    c->Send(PullAnswer(kStoredSyncId + 2, {"x.txt", "y.txt"}) + Status(60));
    c->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  Syncer2 syncer(mgr.get(), *info);
  uint64_t to_id = 0;
  EventVector events;
  RefusedVector refused;
  EXPECT_EQ(syncer.PullEvent(kStoredSyncId, &to_id, events, refused), ERR_SERVER) << Log();
  EXPECT_EQ(to_id, kStoredSyncId);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(ReadyConnections(), 1);
  EXPECT_EQ(syncer.PullEvent(kStoredSyncId, &to_id, events, refused), 0) << Log();
  EXPECT_EQ(to_id, kStoredSyncId + 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].m_path, L"y.txt");
  EXPECT_EQ(events[1].m_syncID, kStoredSyncId + 2);
  EXPECT_EQ(ReadyConnections(), 1);
  Release();
  peer.Join();
  EXPECT_EQ(bases, (std::vector<uint64_t>{kStoredSyncId, kStoredSyncId}));
}

// Once the keep-alive window the server granted has passed, the connection
// is closed and opened again, with a new connection request, before the
// next request; within the window it is used as it is.
TEST_F(Worker2WireTest, AConnectionPastItsWindowIsOpenedAgainBeforeTheNextRequest) {
  const std::string a = RandomBytes(3000, 8);
  const std::string b = RandomBytes(3000, 9);
  const std::string c3 = RandomBytes(3000, 10);
  bool first_closed_by_client = false;
  int requests_on_first = 0;
  int requests_on_second = 0;
  LoopbackPeer peer([&](LoopbackPeer& p) {
    std::unique_ptr<RawEnd> c1 = AcceptGreeted(p, 30);
    Request r;
    if (!c1 || !TakeRequest(*c1, &r) || !c1->Send(WholeFile(7, "a.txt", a) + Status(30))) return;
    ++requests_on_first;
    if (!TakeRequest(*c1, &r) || !c1->Send(WholeFile(8, "b.txt", b) + Status(30))) return;
    ++requests_on_first;
    first_closed_by_client = c1->AwaitClose(kPeerWaitMs);
    std::unique_ptr<RawEnd> c2 = AcceptGreeted(p, 30);
    if (!c2 || !TakeRequest(*c2, &r) || !c2->Send(WholeFile(9, "c.txt", c3) + Status(30))) return;
    ++requests_on_second;
    c2->AwaitClose(kPeerWaitMs);
  });
  Start(peer.port());
  std::atomic<uint32_t> now{1000000};
  mgr->GetConnectionPool()->SetClock([&now] { return now.load(); });

  EXPECT_EQ(worker->ProcessEvent(ServerEvent("a.txt", 7)), 0) << Log();
  now += 30;  // the last second of the window
  EXPECT_EQ(ReadyConnections(), 1);
  EXPECT_EQ(worker->ProcessEvent(ServerEvent("b.txt", 8)), 0) << Log();
  now += 31;
  EXPECT_EQ(ReadyConnections(), 0);
  EXPECT_EQ(worker->ProcessEvent(ServerEvent("c.txt", 9)), 0) << Log();
  EXPECT_EQ(ReadFile(Local("c.txt")), c3);
  Release();
  peer.Join();
  EXPECT_EQ(requests_on_first, 2);
  EXPECT_TRUE(first_closed_by_client) << "the expired connection is closed before a new one is opened";
  EXPECT_EQ(requests_on_second, 1);
}

// A newer edit of the file cuts its upload short: protocols 1 and 2 give up
// a transfer at once when a newer event of the path arrives. That is the
// ordinary course of a file still being written, logged below [WARNING];
// the worker then goes on with the newer event.
TEST_F(Worker2WireTest, AnUploadCutShortByANewerEditIsLoggedBelowWarning) {
  const std::string big = RandomBytes(24 << 20, 11);  // more than the socket buffers hold
  for (int version : {1, 2})
  for (const bool during_content : {false, true}) {
    SCOPED_TRACE(std::to_string(version) + (during_content ? ", cut while the content is sent"
                                                           : ", cut while the first answer is awaited"));
    // The worker's mailbox, handed to the server's thread once it exists.
    std::atomic<TaskContext*> mailbox{nullptr};
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c = version == 1 ? p.Accept() : AcceptGreeted(p);
      Request r;
      if (!c || !TakeRequest(*c, &r)) return;
      if (during_content) {
        // The content has begun to arrive; the edit comes while the rest is
        // on its way.
        uint8_t id = 0;
        std::string value;
        if (!c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK)) || !TakeSection(*c, &id, &value)) return;
        if (c->Take(64 * 1024, kPeerWaitMs).size() != 64 * 1024) return;
      }
      mailbox.load()->PushEvent(LocalEvent("doc.bin", Event::EV_MODIFY));
      // Whatever was still on its way is read until the client hangs up.
      while (!c->Take(1 << 20, kPeerWaitMs).empty()) {
      }
    });
    Start(peer.port(), false, version);
    mailbox = ctx.get();
    WriteFile(Local("doc.bin"), during_content ? big : "new content");
    const size_t log_from = Log().size();
    const Event e = LocalEvent("doc.bin", Event::EV_CREATE);
    EXPECT_EQ(version == 1 ? worker1->ProcessEvent(e) : worker->ProcessEvent(e), ERR_INT);
    // The cut exchange's connection was closed: the server's thread ends
    // before the worker and its mailbox go.
    peer.Join();
    Release();
    const std::string log = Log().substr(log_from);
    EXPECT_NE(log.find("Interrupted"), std::string::npos) << "the cut is logged\n" << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
  }
}

// The fixed rules of protocols 1 and 2: a name they leave out is the
// ordinary course (an info line); a name the server cannot take is warned of
// once a path, in words.
TEST_F(Worker2WireTest, ExcludedNamesAreInfoAndANameTheServerCannotTakeIsWarnedOnce) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Start(HoldRefusingPort("127.0.0.1"), false, version);
    const std::string swap = "edit" + std::to_string(version) + ".swp";
    const std::string bad = "bad:name" + std::to_string(version) + ".txt";
    WriteFile(Local(swap), "scratch");
    WriteFile(Local(bad), "named so");
    const size_t log_from = Log().size();
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(version == 1 ? worker1->ProcessEvent(LocalEvent(swap)) : worker->ProcessEvent(LocalEvent(swap)), 0);
      EXPECT_EQ(version == 1 ? worker1->ProcessEvent(LocalEvent(bad)) : worker->ProcessEvent(LocalEvent(bad)), 0);
    }
    Release();
    const std::string log = Log().substr(log_from);
    EXPECT_EQ(CountOf(log, "): UploadLocal: file '/" + swap + "' is not uploaded: the exclusion rules leave it out (blocked: -5)\n"),
              2) << log;
    const std::string warned = "): UploadLocal: file '/" + bad +
                               "' is not uploaded: its name holds a character the server does not take (black_char)\n";
    EXPECT_EQ(CountOf(log, warned), 2) << log;
    EXPECT_EQ(CountOf(log, "[WARNING]"), 1) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }
}

// A newer change of a folder that arrives once its creation's request is
// out, on protocols 1 and 2, does not cut the creation short: the server
// makes the folder whatever the client does, and its answer is read and
// recorded (cut short, the folder stayed on the server unrecorded here, and
// came back at its report after the user removed it).
TEST_F(Worker2WireTest, ANewerChangeAfterAFolderCreationIsSentLeavesItRecorded) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    std::atomic<TaskContext*> mailbox{nullptr};
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c = version == 1 ? p.Accept() : AcceptGreeted(p);
      Request r;
      if (!c || !TakeRequest(*c, &r)) return;
      // The request is in; a newer change of the folder comes before the answer.
      mailbox.load()->PushEvent(LocalEvent("box", Event::EV_MODIFY));
      // A server slow to answer: the client waits, looking at its abort
      // flag meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Describe(7, SFT_DIR, "box") + (version == 1 ? "" : Status(60)));
    });
    Start(peer.port(), false, version);
    mailbox = ctx.get();
    std::filesystem::remove_all(Local("box"));
    ASSERT_EQ(mkdir(Local("box").c_str(), 0700), 0);
    const size_t log_from = Log().size();
    const Event e = LocalEvent("box", Event::EV_CREATE);
    EXPECT_EQ(version == 1 ? worker1->ProcessEvent(e) : worker->ProcessEvent(e), 0);
    peer.Join();
    EXPECT_EQ(RecordedSyncId("box"), 7u);
    Release();
    const std::string log = Log().substr(log_from);
    EXPECT_EQ(log.find("Interrupted"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
  }
}

// The server holds the whole content of an upload and a newer edit of the
// file arrives before the server's verdict or before the new object's
// description is read: both are read all the same and the version recorded.
// Lost, the next attempt would send the old version as its base (or none,
// for a new file) and the server would refuse it as a conflict, leaving a
// needless conflict copy.
TEST_F(Worker2WireTest, ANewerEditBeforeTheUploadsLastAnswerKeepsTheNewVersionAndMakesNoConflictCopy) {
  for (const bool before_verdict : {false, true})
  for (int version : {1, 2}) {
    SCOPED_TRACE(std::to_string(version) + (before_verdict ? ", edit before the verdict" : ", edit before the description"));
    const std::string edited = RandomBytes(7000, 9);
    uint64_t current = 5;  // the server's version of doc.txt
    int conflicts = 0;
    std::atomic<bool> stop{false};
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c;
      for (;;) {
        if (!c) {
          c = version == 1 ? p.Accept(100) : AcceptGreeted(p);
          if (!c) {
            if (stop || version != 1) return;
            continue;
          }
        }
        Request r;
        if (!TakeRequest(*c, &r)) {
          if (version != 1) return;
          c.reset();
          continue;
        }
        const std::string status = version == 1 ? "" : Status(60);
        if (r.Number(SPROTO_ID_SID) != current) {
          ++conflicts;
          if (!c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_CONFLICT) + status)) return;
        } else {
          // The verdict comes with the first answer or after the content.
          std::string content;
          const std::string verdict = Answer(SCMD_EVT_RECV, SPROTO_RES_OK);
          if (!c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + (before_verdict ? "" : verdict)) ||
              !TakeUploadedContent(*c, &content)) {
            return;
          }
          current = 6;
          ctx->PushEvent(LocalEvent("doc.txt", Event::EV_MODIFY));
          // A server slow to answer: the client waits, looking at its abort
          // flag meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (!c->Send((before_verdict ? verdict : "") + Describe(current, SFT_FILE, "doc.txt", content) + status)) {
            return;
          }
        }
        if (version == 1) c.reset();
      }
    });
    Start(peer.port(), false, version);
    auto process = [&](const Event& e) {
      return version == 1 ? worker1->ProcessEvent(e) : worker->ProcessEvent(e);
    };
    Record("doc.txt", 5, "the old content");
    WriteFile(Local("doc.txt"), edited);

    EXPECT_EQ(process(LocalEvent("doc.txt", Event::EV_MODIFY)), 0) << Log();
    EXPECT_EQ(RecordedSyncId("doc.txt"), 6u) << "the server's new version is recorded";
    // The loop takes the newer event from the context: the same content.
    ctx->Clear();
    EXPECT_EQ(process(LocalEvent("doc.txt", Event::EV_MODIFY)), 0) << Log();
    EXPECT_EQ(Names(), std::vector<std::string>{"doc.txt"}) << "no conflict copy";
    EXPECT_TRUE(PathExists(Local("doc.txt")) && ReadFile(Local("doc.txt")) == edited) << "the edit stays in place";
    stop = true;
    Release();
    peer.Join();
    EXPECT_EQ(conflicts, 0);
  }
}

// A file only touched since its record holds the recorded content; the
// record's time is put back on it (protocols 1 and 2). An edit in place made
// while the hash that proves it runs, the size kept and the touched time put
// back, must not be hidden behind the record's time: the file is looked at
// again, not given the time that makes it look recorded for good.
TEST_F(Worker2WireTest, AnEditWhileATouchedFileIsHashedIsNotHiddenBehindTheRecordsTime) {
  for (int version : {1, 2}) {
    SCOPED_TRACE("protocol " + std::to_string(version));
    Start(UnusedPort(), false, version);
    const std::string big = Local("big.bin");
    {
      const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t{256} << 20), 0);  // sparse: long to hash
      close(fd);
    }
    ClientFileEventInfo rec;
    rec.path = L"/big.bin";
    rec.syncID = 5;
    rec.isExist = 1;
    rec.fileType = 0;
    rec.fileSize = uint64_t{256} << 20;
    ASSERT_EQ(CalculateMD4(Utf8ToWide(big), rec.fileCheckSum), 0);
    rec.fileModTime = kServerTime - 100;
    WriteFile(root + "/old.sig", "a signature this look does not read");
    rec.signaturePath = Utf8ToWide(root + "/old.sig");
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
    const time_t touched = kServerTime;  // later than the record's time
    int result;
    {
      MidReadEdit edit(big, touched);
      result = version == 1 ? worker1->ProcessEvent(LocalEvent("big.bin", Event::EV_MODIFY))
                            : worker->ProcessEvent(LocalEvent("big.bin", Event::EV_MODIFY));
      ASSERT_TRUE(edit.Stop()) << "the edit was not made while the file was read";
    }
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, static_cast<time_t>(rec.fileModTime))
        << "the edited file was given its record's time (result " << result << ")";
    EXPECT_NE(result, 0) << "the edited file was found unchanged";
  }
}

// After an upload the server's time is put on the file (protocols 1 and 2).
// An edit in place made after the content was read, before the server's
// answer, the size and time kept, and not yet reported by the watcher: the
// file must keep its own time, so that it still differs from the record.
TEST_F(Worker2WireTest, AnEditAfterTheReadKeepsItsTimeWhenTheServersIsPutOnTheFile) {
  for (int version : {1, 2}) {
    SCOPED_TRACE("protocol " + std::to_string(version));
    const time_t written = kServerTime - 50;  // the server gives kServerTime
    const std::string content = RandomBytes(7000, 3);
    std::string file;  // the local file, set once the client runs
    LoopbackPeer peer([&](LoopbackPeer& p) {
      std::unique_ptr<RawEnd> c = version == 1 ? p.Accept() : AcceptGreeted(p);
      Request r;
      std::string sent;
      if (!c || !TakeRequest(*c, &r) || !c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK)) ||
          !TakeUploadedContent(*c, &sent)) {
        return;
      }
      {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('!');
      }
      const struct timespec times[2] = {{written, 0}, {written, 0}};
      utimensat(AT_FDCWD, file.c_str(), times, 0);
      c->Send(Answer(SCMD_EVT_RECV, SPROTO_RES_OK) + Describe(6, SFT_FILE, "doc.txt", sent) +
              (version == 1 ? "" : Status(60)));
      c->AwaitClose(kPeerWaitMs);
    });
    Start(peer.port(), false, version);
    file = Local("doc.txt");
    Record("doc.txt", 5, "the old content");
    WriteFile(file, content);
    const struct timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const int result = version == 1 ? worker1->ProcessEvent(LocalEvent("doc.txt", Event::EV_MODIFY))
                                    : worker->ProcessEvent(LocalEvent("doc.txt", Event::EV_MODIFY));
    EXPECT_EQ(result, 0) << Log();
    ClientFileEventInfo rec;
    ASSERT_TRUE(RecordOf("doc.txt", rec));
    EXPECT_EQ(rec.syncID, 6u);
    ASSERT_NE(ReadFile(file), content) << "the edit was not made";
    FILE_INFO now;
    ASSERT_EQ(FSStat(Utf8ToWide(file), now), 0);
    EXPECT_TRUE(LocallyModified(now, rec, qarnstring(), L"test"))
        << "the edited file looks as recorded: its edit is never sent";
    Release();
    peer.Join();
  }
}
