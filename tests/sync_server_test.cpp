// The one-shot requests against the real test sync server on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "channel.h"
#include "error-code.h"
#include "pathwend-support.h"
#include "proto-client.h"
#include "sync-server-fixture.h"
#include "wire-peer.h"

namespace {

// Short slices make the stalled server's time budget run out in about two
// seconds; long enough that a loaded machine does not run out of them.
class SyncServerTest : public ShortSliceTest<500> {};

TEST_F(SyncServerTest, AnswersTheConnectionTestWithItsIdentity) {
  SyncServerProcess server({"--server-id", "srv-7", "--serial", "SN-42"});
  ASSERT_TRUE(server.running()) << server.Output();
  int version = -1;
  qarnstring serial, id;
  ASSERT_EQ(0, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  EXPECT_EQ(3, version);
  EXPECT_EQ(L"SN-42", serial);
  EXPECT_EQ(L"srv-7", id);
}

// Output files a killed test process left behind, named as the next test
// process of the same id would name its own: the fixture never takes a
// port from an earlier process's output.
TEST_F(SyncServerTest, AStaleOutputFileOfAnEarlierProcessIsNeverRead) {
  std::vector<std::string> decoys;
  for (int n = 0; n < 200; ++n) {
    const std::string path = "/tmp/qarn-test-out-" + std::to_string(getpid()) + "-" + std::to_string(n);
    if (PathExists(path)) continue;
    WriteFile(path, "listening on 127.0.0.1:1\n");
    decoys.push_back(path);
  }
  for (int i = 0; i < 3; ++i) {
    SyncServerProcess server;
    EXPECT_NE(1, server.port());
    int version = -1;
    qarnstring serial, id;
    EXPECT_EQ(0, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id)) << server.Describe();
  }
  for (const std::string& path : decoys) unlink(path.c_str());
}

TEST_F(SyncServerTest, ScriptedRefusalOfTheConnectionTest) {
  SyncServerProcess server({"--result", ":test=4"});
  ASSERT_TRUE(server.running()) << server.Output();
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_USER, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  EXPECT_EQ(-1, version);
}

TEST_F(SyncServerTest, AClientThatClosesBetweenRequestsIsNoErrorButACutRequestIs) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Output();
  // Closed after whole exchanges: the usual end of a client's connection.
  for (int i = 0; i < 3; ++i) {
    V3Connection conn(server.port());
    EXPECT_NE(conn.granted(), 0u);
  }
  int version = -1;
  qarnstring serial, id;
  ASSERT_EQ(0, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  // Closed inside a request: still an error, and its lines show that the
  // server has dealt with the connections before it.
  {
    Channel ch(kProtoChannelSize);
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port(), false));
    const uint8_t part[2] = {0x12, 0x34};
    ASSERT_EQ(0, ch.Write(part, sizeof part));
    ASSERT_EQ(0, ch.FlushWrite(0));
    ch.Close();
  }
  const std::string cut = "[ERROR] sync-server(";
  ASSERT_TRUE(WaitFor([&] { return server.Output().find(cut) != std::string::npos; }, 10000)) << server.Output();
  const std::string out = server.Output();
  const size_t first = out.find(cut);
  EXPECT_NE(out.find("a request cut short", first), std::string::npos) << out;
  EXPECT_EQ(out.find(cut, first + 1), std::string::npos) << "only the cut request\n" << out;
  EXPECT_EQ(out.find("[ERROR]"), first) << "no other error\n" << out;
}

TEST_F(SyncServerTest, RefusesBadCommandLines) {
  const std::string bin = SyncServerProcess::Binary();
  EXPECT_EQ(2, RunProgram({bin}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:70000", "--root", "/tmp/x"}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:0"}).exit_code);
  EXPECT_NE(std::string::npos, RunProgram({bin}).out.find("usage: sync-server"));
  // A bad argument is named in one line on standard error, not drowned in
  // the whole usage.
  struct Row {
    std::vector<std::string> args;
    std::string named;
  } const rows[] = {
      {{"--bogus"}, "sync-server: unknown argument '--bogus'"},
      {{"--listen", "127.0.0.1:99999", "--root", "/tmp/x"}, "bad value '127.0.0.1:99999' for --listen"},
      {{"--listen", "127.0.0.1:0"}, "--root DIR is missing"},
      {{"--root", "/tmp/x"}, "--listen IP:PORT is missing"},
      {{"--listen", "127.0.0.1:0", "--root"}, "--root needs a value"},
      {{"--listen", "127.0.0.1:0", "--root", "/tmp/x", "--alive", "soon"}, "bad value 'soon' for --alive"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const SplitRun run = RunSplit(argv, {}, 10000);
    EXPECT_EQ(run.exit_code, 2) << r.named;
    EXPECT_NE(run.err.find(r.named), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << r.named;
  }
  // Help asked for is the usage on standard output, and success.
  for (const char* help : {"--help", "-h"}) {
    const SplitRun run = RunSplit({bin, help}, {}, 10000);
    EXPECT_EQ(run.exit_code, 0) << help;
    EXPECT_EQ(run.out.rfind("usage: sync-server", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "") << help;
  }
  // A root that cannot be made is reported, not a crash.
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (const std::string& root : {dir / "file/sub", dir / std::string(5000, 'r')}) {
    const auto r = RunProgram({bin, "--listen", "127.0.0.1:0", "--root", root});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("cannot create the root folder")) << r.out;
  }
}

}  // namespace

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "test-support.h"
#include "utility.h"

namespace {

AuthInfo Auth(const SyncServerProcess& server) {
  AuthInfo auth;
  auth.ip = "127.0.0.1";
  auth.port = server.port();
  auth.session = L"session-1";
  return auth;
}

// Runs SQL on the server's database while the server is stopped.
void RunSql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h));
  char* err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// A file on the server as if uploaded: on disk, in the objects and events.
void SeedFile(SyncServerProcess& server, const std::string& path, const std::string& content, uint64_t sync_id) {
  server.Stop();
  WriteFile(server.root() + "/" + path, content);
  const std::string id = std::to_string(sync_id), size = std::to_string(content.size());
  RunSql(server.db(), "UPDATE counter SET sync_id = " + id + ";"
                      "INSERT OR REPLACE INTO objects VALUES ('" + path + "', 0, 1, " + id + ", 1000, " + size +
                      ", 'abc123', 'seed');"
                      "INSERT INTO events VALUES (" + id + ", '" + path + "', 0, 1, " + size + ", 'abc123');");
  server.Restart();
}

std::vector<std::wstring> Paths(const EventVector& events) {
  std::vector<std::wstring> out;
  for (const Event& e : events) out.push_back(e.m_path);
  return out;
}

class SyncServerRequestTest : public SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    ProtoInit(1);
  }
};

TEST_F(SyncServerRequestTest, CreatesFoldersAndReportsThemInThePull) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Output();
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"docs/a", info));
  EXPECT_EQ(SFT_DIR, info.type);
  EXPECT_EQ(FS_EXIST, info.status);
  EXPECT_EQ(L"docs/a", info.path);
  EXPECT_EQ(L"session-1", info.updator);
  EXPECT_EQ(2u, info.sync_id) << "the missing parent took sync id 1";
  EXPECT_TRUE(PathExists(server.root() + "/docs/a"));

  // Creating it again changes nothing and answers its description.
  ObjectInfo again;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"docs/a", again));
  EXPECT_EQ(2u, again.sync_id);

  uint64_t to_id = 0;
  EventVector events;
  ASSERT_EQ(0, TMAPIPullEvent(Auth(server), 0, &to_id, events));
  EXPECT_EQ(2u, to_id);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ((std::vector<std::wstring>{L"docs", L"docs/a"}), Paths(events));
  EXPECT_EQ(Event::EV_CREATE, events[1].m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER | Event::F_DIR), events[1].m_mode);
  EXPECT_EQ(2u, events[1].m_syncID);

  events.clear();
  ASSERT_EQ(0, TMAPIPullEvent(Auth(server), 2, &to_id, events));
  EXPECT_EQ(2u, to_id);
  EXPECT_TRUE(events.empty());
}

TEST_F(SyncServerRequestTest, RemovalsGuardChangesTheClientHasNotSeen) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Output();
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"docs/a", info));
  struct Case {
    const char* name;
    int (*op)(const AuthInfo&, uint64_t, const qarnstring&, ObjectInfo&);
    uint64_t base;
    const wchar_t* path;
    int expected;
  } cases[] = {
      {"folder changed after the base", TMAPIRemoveDirectory, 1, L"docs", ERR_CONFLICT},
      {"folder removed as a file", TMAPIRemoveFile, 2, L"docs", ERR_CONFLICT},
      {"nothing there", TMAPIRemoveFile, 2, L"nothing.txt", ERR_NOENT},
      {"path leaving the root", TMAPIRemoveDirectory, 2, L"../outside", ERR_SERVER},
      {"folder with all it holds", TMAPIRemoveDirectory, 2, L"docs", 0},
      {"already removed", TMAPIRemoveDirectory, 4, L"docs", ERR_NOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.op(Auth(server), c.base, c.path, info)) << c.name;
  EXPECT_FALSE(PathExists(server.root() + "/docs"));

  uint64_t to_id = 0;
  EventVector events;
  ASSERT_EQ(0, TMAPIPullEvent(Auth(server), 2, &to_id, events));
  EXPECT_EQ(4u, to_id);
  ASSERT_EQ(2u, events.size());
  for (const Event& e : events) {
    EXPECT_EQ(Event::EV_REMOVE, e.m_type) << e.toString().size();
    EXPECT_TRUE(e.isDir());
  }
}

TEST_F(SyncServerRequestTest, RemovesAFileItHolds) {
  SyncServerProcess server;
  SeedFile(server, "a.txt", "hello", 5);
  ASSERT_TRUE(server.running()) << server.Output();
  ObjectInfo info;
  EXPECT_EQ(ERR_CONFLICT, TMAPIRemoveFile(Auth(server), 4, L"a.txt", info));
  EXPECT_TRUE(PathExists(server.root() + "/a.txt"));
  EXPECT_EQ(0, TMAPIRemoveFile(Auth(server), 5, L"a.txt", info));
  EXPECT_FALSE(PathExists(server.root() + "/a.txt"));
}

TEST_F(SyncServerRequestTest, StateSurvivesARestart) {
  SyncServerProcess server;
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"x", info));
  server.Restart();
  ASSERT_TRUE(server.running()) << server.Output();
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"y", info));
  EXPECT_EQ(2u, info.sync_id) << "the counter goes on from where it stood";
  uint64_t to_id = 0;
  EventVector events;
  ASSERT_EQ(0, TMAPIPullEvent(Auth(server), 0, &to_id, events));
  EXPECT_EQ((std::vector<std::wstring>{L"x", L"y"}), Paths(events));
}

TEST_F(SyncServerRequestTest, ScriptedResultsReachTheCaller) {
  SyncServerProcess server({"--result", "docs=9", "--result", ":pull=7"});
  ObjectInfo info;
  EXPECT_EQ(ERR_CONFLICT, TMAPICreateDirectory(Auth(server), 0, L"docs", info));
  EXPECT_FALSE(PathExists(server.root() + "/docs"));
  uint64_t to_id = 99;
  EventVector events(1);
  EXPECT_EQ(ERR_AUTH, TMAPIPullEvent(Auth(server), 0, &to_id, events));
}

TEST_F(SyncServerRequestTest, ServerClosingMidListLeavesNoEvents) {
  SyncServerProcess server;
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"a/b/c", info));
  // Header 8 + result 2 + to-id 9 + count 9, and a few bytes of the first event.
  server.Restart({"--cut-after", "32"});
  uint64_t to_id = 0;
  EventVector events(1);  // what the caller held before is emptied too
  EXPECT_EQ(ERR_IO, TMAPIPullEvent(Auth(server), 0, &to_id, events));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(3u, to_id) << "the to-id arrived before the cut";
}

TEST_F(SyncServerRequestTest, StalledServerTimesOut) {
  SyncServerProcess server({"--stall-after", "10"});
  uint64_t to_id = 0;
  EventVector events;
  EXPECT_EQ(ERR_TIMEOUT, TMAPIPullEvent(Auth(server), 0, &to_id, events));
}

TEST_F(SyncServerRequestTest, HostilePathInTheEventListIsRefused) {
  SyncServerProcess server;
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"good", info));
  server.Stop();
  // A server gone bad: its log names a path outside the folder.
  RunSql(server.db(), "UPDATE counter SET sync_id = 9; INSERT INTO events VALUES (9, '../../etc/evil', 0, 1, 0, '');");
  server.Restart();
  uint64_t to_id = 0;
  EventVector events;
  RefusedVector refused;
  // The list itself is whole: the bad event is set aside, the good one kept.
  EXPECT_EQ(0, TMAPIPullEvent(Auth(server), 0, &to_id, events, &refused));
  EXPECT_EQ(9u, to_id);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(L"good", events[0].m_path);
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ(9u, refused[0].sync_id);
  EXPECT_EQ(L"../../etc/evil", refused[0].path);
}

// A client gone bad names a path whose data holds a NUL: the server must
// refuse it rather than act on the part before the NUL.
TEST_F(SyncServerRequestTest, RequestPathWithAnInnerNulIsRefused) {
  SyncServerProcess server;
  ObjectInfo info;
  ASSERT_EQ(0, TMAPICreateDirectory(Auth(server), 0, L"docs/keep", info));
  struct Case {
    const char* name;
    std::string data;  // the PATH section's data
    int result;
  } cases[] = {
      {"NUL inside", std::string("docs\0/x", 7), SPROTO_RES_INVALID},
      {"NUL then more", std::string("docs\0\0", 6), SPROTO_RES_INVALID},
      {"parent after a NUL", std::string("docs\0../..", 10), SPROTO_RES_INVALID},
  };
  for (const Case& c : cases) {
    Channel ch(kProtoChannelSize);
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port(), false));
    ASSERT_EQ(0, ProtoWriteBasicRequest(ch, SCMD_EVT_RECV, 0, L"s"));
    ASSERT_EQ(0, ProtoWriteSection(ch, SPROTO_ID_SID, uint64_t{2}));
    ASSERT_EQ(0, ProtoWriteSection(ch, SPROTO_ID_FILETYPE, uint8_t{SFT_DIR}));
    ASSERT_EQ(0, ProtoWriteSection(ch, SPROTO_ID_FILEOP, uint8_t{FOP_DEL}));
    ASSERT_EQ(0, ProtoWriteSection(ch, SPROTO_ID_PATH, c.data.data(), static_cast<int>(c.data.size())));
    ASSERT_EQ(0, ch.FlushWrite(0));
    int result = 0;
    ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_RECV, &result)) << c.name;
    EXPECT_EQ(c.result, result) << c.name;
  }
  EXPECT_TRUE(PathExists(server.root() + "/docs/keep"));
  // The refused requests changed nothing: the client's view is still current.
  EXPECT_EQ(0, TMAPIRemoveDirectory(Auth(server), 2, L"docs", info));
}

TEST_F(SyncServerRequestTest, AddressesThatCannotBeUsed) {
  AuthInfo auth;
  auth.ip = "127.000.000.001.0000000001";  // longer than the field
  auth.port = 1;
  ObjectInfo info;
  EXPECT_EQ(ERR_INVAL, TMAPICreateDirectory(auth, 0, L"a", info));
  auth.ip.clear();
  auth.domain_socket = "/run/sync.sock";  // the local-socket form opens nothing
  uint64_t to_id = 0;
  EventVector events;
  EXPECT_EQ(ERR_IO, TMAPIPullEvent(auth, 0, &to_id, events));
}

TEST_F(SyncServerRequestTest, ManyConnectionTestsAtOnce) {
  SyncServerProcess server({"--server-id", "par"});
  std::vector<std::thread> threads;
  std::vector<int> results(8, 1);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      int version = 0;
      qarnstring serial, id;
      results[i] = TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id);
      if (id != L"par") results[i] = 99;
    });
  }
  for (auto& t : threads) t.join();
  for (int rc : results) EXPECT_EQ(0, rc);
}

// ---- Kept-alive connections of protocols 2 and 3 ---------------------------------

class KeptAliveTest : public SyncServerTest {
 protected:
  // Opens a channel and asks for a kept-alive connection; the grant.
  uint32_t Connect(Channel& ch, const SyncServerProcess& server) {
    EXPECT_EQ(0, ch.Open("127.0.0.1", server.port(), false));
    EXPECT_EQ(0, ProtoWriteConnRequest(ch, L"s"));
    uint32_t alive = 0;
    EXPECT_EQ(5, ProtoReadConnResponse(ch, &alive));
    return alive;
  }

  // Pulls from `from` on a kept-alive channel and reads the event list in the
  // form of the protocol in effect.
  static void Pull(Channel& ch, uint64_t from, uint64_t* to_id, EventVector& events) {
    ASSERT_EQ(0, ProtoWritePullEventRequest(ch, L"s", from));
    int result = 0;
    ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_PULL, &result));
    ASSERT_EQ(SPROTO_RES_OK, result);
    ASSERT_EQ(0, ProtoVersion() == 3 ? ProtoReadEventsV3(ch, to_id, events) : ProtoReadEvents(ch, to_id, events));
  }

  // The keep-alive grant that ends a protocol-3 answer.
  static void ExpectGrant(Channel& ch, uint32_t seconds) {
    uint32_t alive = 0;
    EXPECT_EQ(5, ProtoReadSection(ch, SPROTO_ID_ALIVE, &alive));
    EXPECT_EQ(seconds, alive);
  }
};

TEST_F(KeptAliveTest, Protocol2FollowsEveryAnswerWithTheConnectionStatus) {
  ProtoInit(2);
  SyncServerProcess server({"--alive", "17"});
  Channel ch(kProtoChannelSize);
  EXPECT_EQ(17u, Connect(ch, server));
  ObjectInfo info;
  ASSERT_EQ(0, ProtoDoNodeOperation(ch, L"s", 0, SFT_DIR, FOP_CREATE, L"d", info));
  uint32_t alive = 0;
  EXPECT_EQ(5, ProtoReadConnResponse(ch, &alive));
  EXPECT_EQ(17u, alive);
  uint64_t to_id = 0;
  EventVector events;
  Pull(ch, 0, &to_id, events);
  EXPECT_EQ((std::vector<std::wstring>{L"d"}), Paths(events));
  alive = 0;
  EXPECT_EQ(5, ProtoReadConnResponse(ch, &alive));
  EXPECT_EQ(17u, alive);
}

TEST_F(KeptAliveTest, Protocol3PullCarriesFileMetadataAndTheGrant) {
  ProtoInit(3);
  SyncServerProcess server({"--alive", "21"});
  SeedFile(server, "f.bin", "12345", 3);
  Channel ch(kProtoChannelSize);
  EXPECT_EQ(21u, Connect(ch, server));
  for (int round = 0; round < 2; ++round) {  // the connection serves one pull after another
    uint64_t to_id = 0;
    EventVector events;
    Pull(ch, 0, &to_id, events);
    EXPECT_EQ(3u, to_id);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(L"/f.bin", events[0].m_path);
    EXPECT_EQ(5u, events[0].m_size);
    EXPECT_EQ(L"abc123", events[0].m_hash);
    EXPECT_TRUE(events[0].isFile());
    ExpectGrant(ch, 21);
  }
}

TEST_F(KeptAliveTest, Protocol3RemovalAnswersWithTheGrant) {
  ProtoInit(3);
  SyncServerProcess server({"--alive", "9"});
  SeedFile(server, "g.txt", "x", 4);
  Channel ch(kProtoChannelSize);
  Connect(ch, server);
  struct Case {
    uint64_t base;
    int result;
  } cases[] = {{3, SPROTO_RES_WAIT}, {4, SPROTO_RES_OK}, {4, SPROTO_RES_NOENT}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, ProtoWriteBasicRequest(ch, SCMD_EVT_REMOVE, 0, L"s"));
    ASSERT_EQ(0, ProtoWriteObjectId(ch, ObjectID{c.base, L"/g.txt"}));
    ASSERT_EQ(0, ch.FlushWrite(0));
    int result = 0;
    ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_REMOVE, &result));
    EXPECT_EQ(c.result, result) << "base " << c.base;
    ExpectGrant(ch, 9);
  }
  EXPECT_FALSE(PathExists(server.root() + "/g.txt"));
}

TEST_F(KeptAliveTest, RefusedChannelRequestGrantsNothing) {
  SyncServerProcess server({"--result", ":connect=13"});
  Channel ch(kProtoChannelSize);
  ASSERT_EQ(0, ch.Open("127.0.0.1", server.port(), false));
  ASSERT_EQ(0, ProtoWriteConnRequest(ch, L"s"));
  uint32_t alive = 77;
  EXPECT_EQ(ERR_TVMDISABLE, ProtoReadConnResponse(ch, &alive));
  EXPECT_EQ(0u, alive);
}


// ---- Protocol-3 uploads, downloads and removals ---------------------------------

// `n` bytes that rsync finds no runs in by chance, the same for one seed.
std::string Bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// `text` with `with` written over it at `at`.
std::string Edit(std::string text, size_t at, const std::string& with) {
  text.replace(at, with.size(), with);
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class V3ExchangeTest : public SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    // No exchange here is about a time budget: the production slices keep a
    // server that syncs to the disk on a loaded machine within its budget.
    Channel::SetWaitSlice(3000);
    ProtoInit(3);
  }

  // A file of the test's own folder holding `content`.
  std::string Local(const std::string& name, const std::string& content) {
    const std::string path = work_ / name;
    WriteFile(path, content);
    return path;
  }

  // Uploads `content` whole to `path` over `base`; the new sync id (0 when refused).
  uint64_t Put(V3Connection& conn, const std::string& path, uint64_t base, const std::string& content) {
    const V3Connection::UploadAnswer a = conn.Send(WholeUpload(path, base, Local("put", content)));
    EXPECT_EQ(0, a.io) << path;
    EXPECT_EQ(SPROTO_RES_OK, a.code) << path;
    return a.code == SPROTO_RES_OK ? a.obj.sync_id : 0;
  }

  // Creates the folder `path` with a protocol-3 upload (type 1, time only).
  V3Connection::UploadAnswer PutFolder(V3Connection& conn, const std::string& path) {
    V3Connection::Upload up;
    up.path = path;
    up.type = SFT_DIR;
    up.mtime = 1600000000;
    return conn.Send(up);
  }

  TempDir work_;
};

TEST_F(V3ExchangeTest, WholeUploadThenDownloadGivesTheSameBytes) {
  SyncServerProcess server({"--alive", "40"});
  V3Connection conn(server.port());
  ASSERT_EQ(40u, conn.granted()) << server.Output();
  const std::string content = Bytes(20000, 1);  // three transfer blocks
  const V3Connection::UploadAnswer up = conn.Send(WholeUpload("/docs/a.bin", 0, Local("a", content)));
  ASSERT_EQ(0, up.io);
  EXPECT_EQ(uint32_t{BLK_FILE}, up.ack);
  ASSERT_EQ(SPROTO_RES_OK, up.code);
  EXPECT_EQ(2u, up.obj.sync_id) << "the missing parent folder took sync id 1";
  EXPECT_EQ(L"/docs/a.bin", up.obj.path);
  EXPECT_EQ(1700000000u, up.mtime) << "the client's time is kept";
  EXPECT_EQ(40u, up.alive);
  EXPECT_EQ(content, ReadFile(server.root() + "/docs/a.bin"));

  const V3Connection::DownloadAnswer down = conn.Fetch(0, "/docs/a.bin");
  ASSERT_EQ(0, down.io);
  ASSERT_EQ(SPROTO_RES_OK, down.code);
  EXPECT_EQ(2u, down.obj.sync_id);
  EXPECT_EQ(L"/docs/a.bin", down.obj.path);
  EXPECT_EQ(SFT_FILE, down.type);
  EXPECT_EQ(uint32_t{BLK_FILE | BLK_COMMON_ATTR}, down.blocks);
  EXPECT_EQ(1700000000u, down.mtime);
  EXPECT_EQ(0, down.kind) << "whole file";
  EXPECT_EQ(content.size(), down.size);
  EXPECT_EQ(Md4Of(work_ / "a"), down.hash);
  EXPECT_EQ(content, down.content);
  EXPECT_EQ(40u, down.alive);

  uint64_t to_id = 0;
  EXPECT_EQ((std::vector<qarnstring>{L"/docs", L"/docs/a.bin"}), conn.Pull(0, &to_id));
  EXPECT_EQ(2u, to_id);
  EXPECT_TRUE(Listing(server.root() + ".incoming").empty());
}

// With --fsync an upload is answered only once it is on the disk; what it
// stores and serves is the same.
TEST_F(V3ExchangeTest, ADurableServerStoresWholeAndDeltaUploadsAlike) {
  SyncServerProcess server({"--fsync"});
  V3Connection conn(server.port());
  const std::string v1 = Bytes(50000, 4), v2 = Edit(v1, 20000, "durable");
  const uint64_t id1 = Put(conn, "/d/f.bin", 0, v1);
  ASSERT_NE(0u, id1) << server.Output();
  const V3Connection::UploadAnswer a2 =
      conn.Send(DeltaUpload("/d/f.bin", id1, Local("v1", v1), Local("v2", v2), work_ / "d2"));
  ASSERT_EQ(SPROTO_RES_OK, a2.code);
  EXPECT_EQ(v2, ReadFile(server.root() + "/d/f.bin"));
  server.Restart();
  V3Connection again(server.port());
  const V3Connection::DownloadAnswer down = again.Fetch(0, "/d/f.bin");
  ASSERT_EQ(SPROTO_RES_OK, down.code);
  EXPECT_EQ(a2.obj.sync_id, down.obj.sync_id);
  EXPECT_EQ(v2, down.content);
}

// A durable server shows nothing it may still lose: while a group of changes
// waits for its commit, other connections neither pull nor download its
// versions, and an upload of content the group holds is not answered with
// its version. The group then fails, as a stop before the commit would
// leave it: nobody was shown a version that the next change takes again.
TEST_F(V3ExchangeTest, ADurableServerShowsNoVersionBeforeItsRecordIsOnTheDisk) {
  const std::string hold = work_ / "hold";
  SyncServerProcess server({"--fsync", "--hold-commit", hold});
  V3Connection first(server.port()), reader(server.port());
  const uint64_t seen = Put(first, "/seen.bin", 0, "committed before");
  ASSERT_NE(0u, seen) << server.Output();

  WriteFile(hold, "");
  const std::string held = Local("held", Bytes(5000, 7));
  V3Connection::UploadAnswer held_answer, same_answer;
  std::thread writer([&] {
    V3Connection conn(server.port());
    held_answer = conn.Send(WholeUpload("/held.bin", 0, held));
  });
  EXPECT_TRUE(WaitFor([&] { return server.Output().find("commit held") != std::string::npos; }, 10000))
      << server.Output();
  // The same content sent by another client meanwhile: answered, or
  // waiting for the group.
  std::atomic<bool> same_done{false};
  std::thread same([&] {
    V3Connection conn(server.port());
    same_answer = conn.Send(WholeUpload("/held.bin", 0, held));
    same_done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return same_done || server.Output().find("waiting for the held commit") != std::string::npos; },
                      10000))
      << server.Output();

  uint64_t to_id = 0;
  EXPECT_EQ((std::vector<qarnstring>{L"/seen.bin"}), reader.Pull(0, &to_id));
  EXPECT_EQ(seen, to_id);
  const V3Connection::DownloadAnswer down = reader.Fetch(0, "/held.bin");
  EXPECT_EQ(0, down.io);
  EXPECT_EQ(SPROTO_RES_NOENT, down.code) << "a version not yet on the disk was served";

  WriteFile(hold, "fail");
  writer.join();
  same.join();
  EXPECT_NE(SPROTO_RES_OK, held_answer.code) << "the group failed";
  EXPECT_NE(SPROTO_RES_OK, same_answer.code) << "answered with version " << same_answer.obj.sync_id
                                             << ", which the group did not keep";
  EXPECT_EQ((std::vector<qarnstring>{L"/seen.bin"}), reader.Pull(0, &to_id));
  EXPECT_EQ(seen, to_id);
}

// What is served is the kept version the record names, not whatever the
// tree names: after a power loss a durable server's tree may already name
// an upload whose record never reached the disk.
TEST_F(V3ExchangeTest, ADownloadServesTheRecordedVersionNotWhatTheTreeNames) {
  SyncServerProcess server({"--fsync"});
  V3Connection conn(server.port());
  const std::string v1 = Bytes(40000, 6), v2 = Edit(v1, 100, "second");
  const uint64_t id1 = Put(conn, "/f.bin", 0, v1);
  const uint64_t id2 = Put(conn, "/f.bin", id1, v2);
  ASSERT_NE(0u, id2) << server.Output();
  // Other content renamed over the tree's name, as an upload whose record was lost leaves it.
  WriteFile(server.root() + "/f.bin.new", Bytes(40000, 9));
  ASSERT_EQ(0, std::rename((server.root() + "/f.bin.new").c_str(), (server.root() + "/f.bin").c_str()));

  const V3Connection::DownloadAnswer whole = conn.Fetch(0, "/f.bin");
  ASSERT_EQ(SPROTO_RES_OK, whole.code);
  EXPECT_EQ(id2, whole.obj.sync_id);
  EXPECT_EQ(0, whole.kind);
  EXPECT_TRUE(whole.content == v2) << "the whole file is the recorded version, not what the tree names";
  const V3Connection::DownloadAnswer delta = conn.Fetch(id1, "/f.bin");
  ASSERT_EQ(SPROTO_RES_OK, delta.code);
  EXPECT_EQ(1, delta.kind);
  WriteFile(work_ / "delta", delta.content);
  EXPECT_TRUE(Patched(Local("v1", v1), work_ / "delta") == v2) << "the delta leads to the recorded version";
}

// Connections uploading at the same time share their trips to the disk;
// every upload is still answered with its own version, and all of them are
// there after a restart.
TEST_F(V3ExchangeTest, ADurableServerAnswersConcurrentUploadsEachWithItsOwnVersion) {
  SyncServerProcess server({"--fsync"});
  constexpr int kConnections = 4, kEach = 15;
  std::vector<std::string> contents;
  for (int i = 0; i < kConnections * kEach; ++i) {
    contents.push_back(Bytes(3000 + i * 17, static_cast<uint8_t>(i)));
    WriteFile(work_ / ("c" + std::to_string(i)), contents.back());
  }
  std::vector<std::vector<uint64_t>> ids(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      V3Connection conn(server.port());
      for (int k = 0; k < kEach; ++k) {
        const int i = c * kEach + k;
        const V3Connection::UploadAnswer a =
            conn.Send(WholeUpload("/d" + std::to_string(i % 3) + "/f" + std::to_string(i), 0,
                                  work_ / ("c" + std::to_string(i))));
        ids[c].push_back(a.io == 0 && a.code == SPROTO_RES_OK ? a.obj.sync_id : 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> seen;
  for (const auto& list : ids) {
    for (uint64_t id : list) {
      EXPECT_NE(0u, id) << server.Output();
      EXPECT_TRUE(seen.insert(id).second) << "sync id " << id << " answered twice";
    }
  }
  server.Restart();
  V3Connection again(server.port());
  uint64_t to_id = 0;
  EXPECT_EQ(static_cast<size_t>(kConnections * kEach + 3), again.Pull(0, &to_id).size()) << "every file and folder";
  for (int i = 0; i < kConnections * kEach; ++i) {
    EXPECT_EQ(contents[i], ReadFile(server.root() + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i))) << i;
  }
}

TEST_F(V3ExchangeTest, FolderUploadMakesTheFolderWithTheClientsTime) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const V3Connection::UploadAnswer made = PutFolder(conn, "/a/b");
  ASSERT_EQ(0, made.io);
  EXPECT_EQ(0u, made.ack);
  ASSERT_EQ(SPROTO_RES_OK, made.code);
  EXPECT_EQ(2u, made.obj.sync_id);
  EXPECT_EQ(1600000000u, made.mtime);
  EXPECT_TRUE(std::filesystem::is_directory(server.root() + "/a/b"));
  const V3Connection::UploadAnswer again = PutFolder(conn, "/a/b");
  EXPECT_EQ(SPROTO_RES_OK, again.code);
  EXPECT_EQ(2u, again.obj.sync_id) << "an existing folder is answered as it is";

  const V3Connection::DownloadAnswer down = conn.Fetch(0, "/a/b");
  ASSERT_EQ(0, down.io);
  EXPECT_EQ(SFT_DIR, down.type);
  EXPECT_EQ(uint32_t{BLK_COMMON_ATTR}, down.blocks) << "a folder carries its time alone";
  EXPECT_EQ(1600000000u, down.mtime);
}

TEST_F(V3ExchangeTest, DeltaUploadIsAppliedToTheBaseVersion) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const std::string v1 = Bytes(50000, 2), v2 = Edit(v1, 30000, "second"), v3 = Edit(v2, 100, "third");
  const uint64_t id1 = Put(conn, "/f.bin", 0, v1);
  const V3Connection::Upload up2 = DeltaUpload("/f.bin", id1, Local("v1", v1), Local("v2", v2), work_ / "d2");
  ASSERT_LT(ReadFile(work_ / "d2").size(), v2.size() / 4) << "a delta, not the file";
  const V3Connection::UploadAnswer a2 = conn.Send(up2);
  ASSERT_EQ(0, a2.io);
  EXPECT_EQ(uint32_t{BLK_FILE}, a2.ack);
  ASSERT_EQ(SPROTO_RES_OK, a2.code);
  EXPECT_EQ(v2, ReadFile(server.root() + "/f.bin"));
  const V3Connection::UploadAnswer a3 =
      conn.Send(DeltaUpload("/f.bin", a2.obj.sync_id, work_ / "v2", Local("v3", v3), work_ / "d3"));
  ASSERT_EQ(SPROTO_RES_OK, a3.code);
  EXPECT_EQ(v3, ReadFile(server.root() + "/f.bin"));
  const V3Connection::DownloadAnswer down = conn.Fetch(0, "/f.bin");
  EXPECT_EQ(a3.obj.sync_id, down.obj.sync_id);
  EXPECT_EQ(Md4Of(work_ / "v3"), down.hash);
}

// Content that is not what the request announced is refused after it
// arrived, and nothing of it is kept.
TEST_F(V3ExchangeTest, ContentThatDoesNotMatchItsAnnouncementIsNotStored) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const std::string v1 = Bytes(30000, 3), v2 = Edit(v1, 20000, "changed");
  const uint64_t id1 = Put(conn, "/f.bin", 0, v1);
  const std::vector<std::string> versions = Listing(server.root() + ".versions");
  Local("v1", v1);
  Local("v2", v2);
  struct Case {
    const char* name;
    V3Connection::Upload up;
    int code;
  } cases[] = {
      {"whole file, wrong MD4", WholeUpload("/f.bin", id1, work_ / "v2"), SPROTO_RES_UPTODATE},
      {"whole file, wrong size", WholeUpload("/f.bin", id1, work_ / "v2"), SPROTO_RES_UPTODATE},
      {"delta, wrong MD4", DeltaUpload("/f.bin", id1, work_ / "v1", work_ / "v2", work_ / "d"), SPROTO_RES_CONFLICT},
      {"delta that patches nothing", DeltaUpload("/f.bin", id1, work_ / "v1", work_ / "v2", work_ / "d"),
       SPROTO_RES_CONFLICT},
      {"a delta sent as whole content", DeltaUpload("/f.bin", id1, work_ / "v1", work_ / "v2", work_ / "d"),
       SPROTO_RES_INVALID},
  };
  const std::string other_hash = Md4Of(Local("other", "other content"));
  cases[0].up.hash = other_hash;
  cases[1].up.size += 1;
  cases[2].up.hash = other_hash;
  cases[3].up.content = Local("garbage", "not a delta at all");
  cases[4].up.sent_kind = 0;
  for (const Case& c : cases) {
    const V3Connection::UploadAnswer a = conn.Send(c.up);
    ASSERT_EQ(0, a.io) << c.name;
    EXPECT_EQ(uint32_t{BLK_FILE}, a.ack) << c.name << ": the content was asked for";
    EXPECT_EQ(c.code, a.code) << c.name;
    EXPECT_EQ(60u, a.alive) << c.name;
    EXPECT_EQ(v1, ReadFile(server.root() + "/f.bin")) << c.name;
    EXPECT_EQ(versions, Listing(server.root() + ".versions")) << c.name;
    EXPECT_TRUE(Listing(server.root() + ".incoming").empty()) << c.name;
  }
  uint64_t to_id = 0;
  conn.Pull(0, &to_id);
  EXPECT_EQ(id1, to_id) << "nothing was recorded";
  // The connection is still in step: the right content goes through.
  EXPECT_NE(0u, Put(conn, "/f.bin", id1, v2));
}

TEST_F(V3ExchangeTest, DownloadCarriesWhatTheClientsBaseLacks) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const std::string v1 = Bytes(40000, 4), v2 = Edit(v1, 10, "two"), v3 = Edit(v2, 39000, "three");
  const uint64_t id1 = Put(conn, "/f.bin", 0, v1);
  const uint64_t id2 = Put(conn, "/f.bin", id1, v2);
  const uint64_t id3 = Put(conn, "/f.bin", id2, v3);
  const uint64_t other = Put(conn, "/other.bin", 0, v1);
  Local("v1", v1);
  Local("v3", v3);

  // The client holds the current version: its time, no content.
  V3Connection::DownloadAnswer same = conn.Fetch(id3, "/f.bin");
  ASSERT_EQ(0, same.io);
  ASSERT_EQ(SPROTO_RES_OK, same.code);
  EXPECT_EQ(id3, same.obj.sync_id);
  EXPECT_EQ(uint32_t{BLK_COMMON_ATTR}, same.blocks);

  // An older version the server keeps: a delta that patches it into the current one.
  V3Connection::DownloadAnswer old = conn.Fetch(id1, "/f.bin");
  ASSERT_EQ(0, old.io);
  EXPECT_EQ(uint32_t{BLK_FILE | BLK_COMMON_ATTR}, old.blocks);
  EXPECT_EQ(1, old.kind);
  EXPECT_LT(old.content.size(), v3.size() / 4);
  WriteFile(work_ / "delta", old.content);
  EXPECT_EQ(v3, Patched(work_ / "v1", work_ / "delta"));
  EXPECT_EQ(v3.size(), old.size);
  EXPECT_EQ(Md4Of(work_ / "v3"), old.hash);

  // No base, or a sync id that is no version of this path: the whole file.
  for (uint64_t base : {uint64_t{0}, other, id3 + 100}) {
    V3Connection::DownloadAnswer whole = conn.Fetch(base, "/f.bin");
    ASSERT_EQ(0, whole.io) << base;
    EXPECT_EQ(0, whole.kind) << base;
    EXPECT_EQ(v3, whole.content) << base;
  }
  // A client that asks for the time alone gets no content.
  EXPECT_EQ(uint32_t{BLK_COMMON_ATTR}, conn.Fetch(0, "/f.bin", BLK_COMMON_ATTR).blocks);
}

TEST_F(V3ExchangeTest, AVersionNoLongerKeptIsAnsweredWholeAndRefusedAsABase) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  std::vector<uint64_t> ids;
  std::string content = Bytes(20000, 5);
  for (int i = 0; i < 6; ++i) {
    content = Edit(content, 1000 * i, "version " + std::to_string(i));
    ids.push_back(Put(conn, "/f.bin", ids.empty() ? 0 : ids.back(), content));
  }
  // The last four versions are kept, the current one included.
  std::vector<std::string> kept;
  for (size_t i = 2; i < ids.size(); ++i) kept.push_back(std::to_string(ids[i]));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, Listing(server.root() + ".versions"));

  EXPECT_EQ(0, conn.Fetch(ids[0], "/f.bin").kind) << "dropped: the whole file";
  const V3Connection::DownloadAnswer kept_base = conn.Fetch(ids[2], "/f.bin");
  EXPECT_EQ(1, kept_base.kind) << "kept: a delta";

  // A delta against a version the server never had is refused before it
  // is sent; the client then uploads its content whole as a conflict copy.
  Local("basis", content);
  const V3Connection::UploadAnswer a =
      conn.Send(DeltaUpload("/new.bin", 3, work_ / "basis", Local("new", Bytes(100, 6)), work_ / "d"));
  ASSERT_EQ(0, a.io);
  EXPECT_EQ(0u, a.ack);
  EXPECT_EQ(SPROTO_RES_CONFLICT, a.code);
  EXPECT_NE(0u, Put(conn, "/new (conflict copy).bin", 0, Bytes(100, 6)));
}

TEST_F(V3ExchangeTest, UploadsOverAnotherClientsChangeAreConflicts) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const std::string v1 = Bytes(5000, 7), v2 = Edit(v1, 0, "v2"), v3 = Edit(v1, 0, "v3");
  const uint64_t id1 = Put(conn, "/f.txt", 0, v1);
  const uint64_t id2 = Put(conn, "/f.txt", id1, v2);
  const uint64_t gone = Put(conn, "/gone.txt", 0, v1);
  ASSERT_EQ(SPROTO_RES_OK, conn.Remove(gone, "/gone.txt").code);
  Local("v2", v2);
  Local("v3", v3);
  struct Case {
    const char* name;
    V3Connection::Upload up;
    uint32_t ack;
    int code;
    uint64_t sync_id;  // answered on OK
  } cases[] = {
      {"base older than the current version", WholeUpload("/f.txt", id1, work_ / "v3"), 0, SPROTO_RES_CONFLICT, 0},
      {"a new file over another's", WholeUpload("/f.txt", 0, work_ / "v3"), 0, SPROTO_RES_CONFLICT, 0},
      {"a base the path never had", WholeUpload("/f.txt", id2 + 50, work_ / "v3"), 0, SPROTO_RES_CONFLICT, 0},
      {"changed here, removed there", WholeUpload("/gone.txt", gone, work_ / "v3"), 0, SPROTO_RES_CONFLICT, 0},
      {"the content the server holds, stale base", WholeUpload("/f.txt", id1, work_ / "v2"), 0, SPROTO_RES_OK, id2},
      {"the content the server holds, no base", WholeUpload("/f.txt", 0, work_ / "v2"), 0, SPROTO_RES_OK, id2},
  };
  for (const Case& c : cases) {
    const V3Connection::UploadAnswer a = conn.Send(c.up);
    ASSERT_EQ(0, a.io) << c.name;
    EXPECT_EQ(c.ack, a.ack) << c.name;
    EXPECT_EQ(c.code, a.code) << c.name;
    EXPECT_EQ(c.sync_id, a.obj.sync_id) << c.name;
    EXPECT_EQ(v2, ReadFile(server.root() + "/f.txt")) << c.name;
  }
  uint64_t to_id = 0;
  conn.Pull(0, &to_id);
  EXPECT_EQ(gone + 1, to_id) << "no refused or unneeded upload made a version";
  // A new file where one was removed is no conflict.
  EXPECT_NE(0u, Put(conn, "/gone.txt", 0, v3));
}

// The content arrives after another client changed the path: the decision
// is taken again, and the late upload is a conflict.
TEST_F(V3ExchangeTest, AChangeBetweenAcknowledgementAndContentIsAConflict) {
  SyncServerProcess server;
  V3Connection first(server.port()), second(server.port());
  const uint64_t id1 = Put(first, "/f.txt", 0, "one");
  V3Connection::Upload late = WholeUpload("/f.txt", id1, Local("late", "late content"));
  late.after_ack = [&] { Put(second, "/f.txt", id1, "from the other client"); };
  const V3Connection::UploadAnswer a = first.Send(late);
  ASSERT_EQ(0, a.io);
  EXPECT_EQ(uint32_t{BLK_FILE}, a.ack);
  EXPECT_EQ(SPROTO_RES_CONFLICT, a.code);
  EXPECT_EQ("from the other client", ReadFile(server.root() + "/f.txt"));
}

// 9 would make the client rename its copy aside in the same folder, under
// the same file, and meet the same refusal for ever: a parent that is a
// file answers 17, which ends the client's attempt.
TEST_F(V3ExchangeTest, AParentThatIsAFileAnswersWait) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  Put(conn, "/f", 0, "a file");
  ASSERT_EQ(SPROTO_RES_OK, PutFolder(conn, "/d").code);
  Local("x", "x");
  V3Connection::Upload folder_over_file;
  folder_over_file.path = "/f";
  folder_over_file.type = SFT_DIR;
  V3Connection::Upload folder_under_file = folder_over_file;
  folder_under_file.path = "/f/sub";
  struct Case {
    const char* name;
    V3Connection::Upload up;
    int code;
  } cases[] = {
      {"file under a file", WholeUpload("/f/x", 0, work_ / "x"), SPROTO_RES_WAIT},
      {"file deeper under a file", WholeUpload("/f/sub/x", 0, work_ / "x"), SPROTO_RES_WAIT},
      {"folder under a file", folder_under_file, SPROTO_RES_WAIT},
      {"folder where a file is", folder_over_file, SPROTO_RES_CONFLICT},
      {"file where a folder is", WholeUpload("/d", 0, work_ / "x"), SPROTO_RES_CONFLICT},
  };
  for (const Case& c : cases) {
    const V3Connection::UploadAnswer a = conn.Send(c.up);
    ASSERT_EQ(0, a.io) << c.name;
    EXPECT_EQ(0u, a.ack) << c.name;
    EXPECT_EQ(c.code, a.code) << c.name;
  }
  EXPECT_EQ("a file", ReadFile(server.root() + "/f"));
  EXPECT_TRUE(std::filesystem::is_directory(server.root() + "/d"));
}

// The protocol-3 client acts on 1, 11 and 17 for a removal; 9 it retries
// every 3 s for ever.
TEST_F(V3ExchangeTest, RemovalOfSomethingChangedAfterTheBaseAnswersWait) {
  SyncServerProcess server;
  V3Connection conn(server.port());
  const uint64_t folder = PutFolder(conn, "/d").obj.sync_id;
  const uint64_t inside = Put(conn, "/d/x", 0, "inside");
  const uint64_t f1 = Put(conn, "/f", 0, "one");
  const uint64_t f2 = Put(conn, "/f", f1, "two");
  struct Case {
    const char* name;
    uint64_t base;
    const char* path;
    int code;
  } cases[] = {
      {"folder whose content changed after the base", folder, "/d", SPROTO_RES_WAIT},
      {"file changed after the base", f1, "/f", SPROTO_RES_WAIT},
      {"folder as the client saw it", inside, "/d", SPROTO_RES_OK},
      {"file as the client saw it", f2, "/f", SPROTO_RES_OK},
      {"nothing there", f2 + 10, "/f", SPROTO_RES_NOENT},
  };
  for (const Case& c : cases) {
    const V3Connection::RemoveAnswer a = conn.Remove(c.base, c.path);
    ASSERT_EQ(0, a.io) << c.name;
    EXPECT_EQ(c.code, a.code) << c.name;
    EXPECT_EQ(60u, a.alive) << c.name;
  }
  EXPECT_FALSE(PathExists(server.root() + "/d"));
  EXPECT_TRUE(Listing(server.root() + ".versions").empty()) << "a removed file keeps no versions";
}

// Every refusal comes in its command's own answer form, so the client reads
// a result and keeps the connection.
TEST_F(V3ExchangeTest, RefusalsKeepTheAnswerForm) {
  SyncServerProcess server({"--result", "held.txt=14", "--alive", "33"});
  V3Connection conn(server.port());
  ASSERT_EQ(33u, conn.granted());
  Local("x", "x");
  V3Connection::Upload folder_with_content = WholeUpload("/d", 0, work_ / "x");
  folder_with_content.type = SFT_DIR;
  V3Connection::Upload file_without_content;
  file_without_content.path = "/nothing.txt";
  file_without_content.mtime = 5;
  struct Case {
    const char* name;
    V3Connection::Upload up;
    int code;
  } uploads[] = {
      {"path leaving the root", WholeUpload("/a/../../b", 0, work_ / "x"), SPROTO_RES_INVALID},
      {"scripted result", WholeUpload("/held.txt", 0, work_ / "x"), 14},
      {"folder with content", folder_with_content, SPROTO_RES_INVALID},
      {"file without content", file_without_content, SPROTO_RES_INVALID},
  };
  for (const Case& c : uploads) {
    const V3Connection::UploadAnswer a = conn.Send(c.up);
    ASSERT_EQ(0, a.io) << c.name;
    EXPECT_EQ(0u, a.ack) << c.name;
    EXPECT_EQ(c.code, a.code) << c.name;
    EXPECT_EQ(33u, a.alive) << c.name;
  }
  struct PathCase {
    const char* path;
    int code;
  } others[] = {{"/missing", SPROTO_RES_NOENT}, {"/held.txt", 14}, {"/../x", SPROTO_RES_INVALID}};
  for (const PathCase& c : others) {
    const V3Connection::DownloadAnswer down = conn.Fetch(0, c.path);
    ASSERT_EQ(0, down.io) << c.path;
    EXPECT_EQ(c.code, down.code) << c.path;
    EXPECT_EQ(33u, down.alive) << c.path;
    const V3Connection::RemoveAnswer removal = conn.Remove(1, c.path);
    ASSERT_EQ(0, removal.io) << c.path;
    EXPECT_EQ(c.code, removal.code) << c.path;
    EXPECT_EQ(33u, removal.alive) << c.path;
  }
  EXPECT_FALSE(PathExists(server.root() + "/held.txt"));
  // Still in step after all of them.
  EXPECT_EQ(1u, Put(conn, "/ok.txt", 0, "fine"));
}

TEST_F(V3ExchangeTest, RestartKeepsContentAndVersions) {
  SyncServerProcess server;
  const std::string v1 = Bytes(30000, 8), v2 = Edit(v1, 15000, "two"), v3 = Edit(v2, 5, "three");
  uint64_t id1 = 0, id2 = 0;
  {
    V3Connection conn(server.port());
    id1 = Put(conn, "/f.bin", 0, v1);
    id2 = Put(conn, "/f.bin", id1, v2);
  }
  WriteFile(server.root() + ".incoming/left-over", "half a file");
  server.Restart();
  ASSERT_TRUE(server.running()) << server.Output();
  EXPECT_TRUE(Listing(server.root() + ".incoming").empty());
  V3Connection conn(server.port());
  const V3Connection::DownloadAnswer down = conn.Fetch(id1, "/f.bin");
  ASSERT_EQ(0, down.io);
  EXPECT_EQ(id2, down.obj.sync_id);
  ASSERT_EQ(1, down.kind) << "the old version is still kept";
  WriteFile(work_ / "delta", down.content);
  EXPECT_EQ(v2, Patched(Local("v1", v1), work_ / "delta"));
  const V3Connection::UploadAnswer a =
      conn.Send(DeltaUpload("/f.bin", id2, Local("v2", v2), Local("v3", v3), work_ / "d"));
  EXPECT_EQ(SPROTO_RES_OK, a.code);
  EXPECT_EQ(id2 + 1, a.obj.sync_id) << "the counter goes on";
  EXPECT_EQ(v3, conn.Fetch(0, "/f.bin").content);
}

TEST_F(KeptAliveTest, Protocol2UploadAndDownloadEachEndWithTheConnectionStatus) {
  ProtoInit(2);
  SyncServerProcess server({"--alive", "12", "--result", "refused.txt=14"});
  TempDir dir;
  const std::string file = dir / "f", got = dir / "got";
  WriteFile(file, RandomBytes(20000, 5));
  ObjectMetadata meta;
  meta.mtime = 1700000000;
  meta.size = 20000;
  meta.hash = Utf8ToWide(Md4Of(file));
  Channel ch(kProtoChannelSize);
  Connect(ch, server);
  auto status = [&ch] {
    uint32_t alive = 0;
    EXPECT_EQ(5, ProtoReadConnResponse(ch, &alive));
    EXPECT_EQ(12u, alive);
  };
  // A refused upload: its answer, then the status; the connection goes on.
  int result = 0;
  ASSERT_EQ(0, ProtoWriteUploadRequest(ch, L"s", 0, SFT_FILE, FOP_CREATE, L"refused.txt"));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_RECV, &result));
  EXPECT_EQ(SPROTO_RES_QUOTA, result);
  status();
  // An upload: two answers, the object, then the status.
  ASSERT_EQ(0, ProtoWriteUploadRequest(ch, L"s", 0, SFT_FILE, FOP_CREATE, L"f.bin"));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_RECV, &result));
  ASSERT_EQ(SPROTO_RES_OK, result);
  ASSERT_EQ(0, ProtoWriteObjectMetadata(ch, meta));
  ASSERT_EQ(0, ProtoWriteFile(ch, 0, Utf8ToWide(file)));
  ASSERT_EQ(0, ch.FlushWrite(0));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_RECV, &result));
  ASSERT_EQ(SPROTO_RES_OK, result);
  ObjectInfo stored;
  ASSERT_EQ(0, ProtoReadObjectInfo(ch, stored));
  status();
  EXPECT_EQ(ReadFile(file), ReadFile(server.root() + "/f.bin"));
  // A download of that version from scratch: the object, its content, the status.
  ASSERT_EQ(0, ProtoWriteDownloadRequest(ch, L"s", 0, L"f.bin"));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_SEND, &result));
  ASSERT_EQ(SPROTO_RES_OK, result);
  ObjectInfo obj;
  ASSERT_EQ(0, ProtoReadObjectInfo(ch, obj));
  EXPECT_EQ(stored.sync_id, obj.sync_id);
  uint8_t kind = 9;
  ASSERT_EQ(0, ProtoReadFile(ch, &kind, Utf8ToWide(got)));
  EXPECT_EQ(0, kind);
  EXPECT_EQ(ReadFile(file), ReadFile(got));
  status();
  // A client that holds this version gets the object and no content.
  ASSERT_EQ(0, ProtoWriteDownloadRequest(ch, L"s", obj.sync_id, L"f.bin"));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_SEND, &result));
  ASSERT_EQ(SPROTO_RES_OK, result);
  ASSERT_EQ(0, ProtoReadObjectInfo(ch, obj));
  status();
  // A missing object: the answer, then the status.
  ASSERT_EQ(0, ProtoWriteDownloadRequest(ch, L"s", 0, L"none.txt"));
  ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_EVT_SEND, &result));
  EXPECT_EQ(SPROTO_RES_NOENT, result);
  status();
}

}  // namespace

namespace {

// The protocol-1 file upload written out with the codec: the request, the
// first answer, the metadata and content, the second answer, the object.
struct V1UploadResult {
  int first = -1;   // result byte of the first answer; -1 unread
  int second = -1;  // of the second
  ObjectInfo obj;
};
V1UploadResult UploadV1(int port, uint64_t base, const qarnstring& path, const std::string& file, uint8_t kind,
                        const ObjectMetadata& meta) {
  V1UploadResult out;
  Channel ch(kProtoChannelSize);
  if (ch.Open("127.0.0.1", port, false) != 0) return out;
  if (ProtoWriteUploadRequest(ch, L"s", base, SFT_FILE, FOP_CREATE, path) != 0 ||
      ProtoReadResponse(ch, SCMD_EVT_RECV, &out.first) != 0 || out.first != SPROTO_RES_OK) {
    return out;
  }
  if (ProtoWriteObjectMetadata(ch, meta) != 0 || ProtoWriteFile(ch, kind, Utf8ToWide(file)) != 0 ||
      ch.FlushWrite(0) != 0 || ProtoReadResponse(ch, SCMD_EVT_RECV, &out.second) != 0) {
    return out;
  }
  if (out.second == SPROTO_RES_OK) ProtoReadObjectInfo(ch, out.obj);
  return out;
}

struct V1DownloadResult {
  int result = -1;
  ObjectInfo obj;
  int kind = -1;        // -1: no content read
  std::string content;  // as transferred
};
V1DownloadResult DownloadV1(int port, uint64_t base, const qarnstring& path, const std::string& scratch) {
  V1DownloadResult out;
  Channel ch(kProtoChannelSize);
  if (ch.Open("127.0.0.1", port, false) != 0) return out;
  if (ProtoWriteDownloadRequest(ch, L"s", base, path) != 0 || ProtoReadResponse(ch, SCMD_EVT_SEND, &out.result) != 0 ||
      out.result != SPROTO_RES_OK || ProtoReadObjectInfo(ch, out.obj) != 0) {
    return out;
  }
  if (!out.obj.isFile() || out.obj.sync_id == base) return out;
  uint8_t kind = 0;
  if (ProtoReadFile(ch, &kind, Utf8ToWide(scratch)) == 0) {
    out.kind = kind;
    out.content = ReadFile(scratch);
  }
  return out;
}

ObjectMetadata MetaOf(const std::string& file, uint32_t mtime = 1700000000) {
  ObjectMetadata meta;
  meta.mtime = mtime;
  meta.size = ReadFile(file).size();
  meta.hash = Utf8ToWide(Md4Of(file));
  return meta;
}

}  // namespace

TEST_F(SyncServerRequestTest, OneShotUploadStoresWholeAndDeltaContentAndDownloadSendsIt) {
  SyncServerProcess server;
  TempDir dir;
  const std::string v1 = dir / "v1", v2 = dir / "v2", delta = dir / "delta", got = dir / "got";
  WriteFile(v1, RandomBytes(64 * 1024, 21));
  std::string second = ReadFile(v1);
  second[1000] ^= 1;
  WriteFile(v2, second);

  const V1UploadResult up1 = UploadV1(server.port(), 0, L"docs/a.bin", v1, 0, MetaOf(v1));
  ASSERT_EQ(up1.second, SPROTO_RES_OK);
  EXPECT_EQ(up1.obj.path, L"docs/a.bin");
  EXPECT_EQ(up1.obj.metadata.mtime, 1700000000u);
  EXPECT_EQ(ReadFile(server.root() + "/docs/a.bin"), ReadFile(v1));

  // A delta against the stored version.
  DeltaUpload("/docs/a.bin", up1.obj.sync_id, v1, v2, delta);  // writes the delta file
  const V1UploadResult up2 = UploadV1(server.port(), up1.obj.sync_id, L"docs/a.bin", delta, 1, MetaOf(v2));
  ASSERT_EQ(up2.second, SPROTO_RES_OK);
  EXPECT_GT(up2.obj.sync_id, up1.obj.sync_id);
  EXPECT_EQ(ReadFile(server.root() + "/docs/a.bin"), second);
  EXPECT_EQ(up2.obj.metadata.hash, Utf8ToWide(Md4Of(v2)));

  // Whole to a client without the file, a delta to one holding the first
  // version, nothing but the object to one that holds this version.
  V1DownloadResult whole = DownloadV1(server.port(), 0, L"docs/a.bin", got);
  ASSERT_EQ(whole.result, SPROTO_RES_OK);
  EXPECT_EQ(whole.kind, 0);
  EXPECT_EQ(whole.content, second);
  EXPECT_EQ(whole.obj.sync_id, up2.obj.sync_id);
  V1DownloadResult patch = DownloadV1(server.port(), up1.obj.sync_id, L"docs/a.bin", got);
  ASSERT_EQ(patch.result, SPROTO_RES_OK);
  EXPECT_EQ(patch.kind, 1);
  WriteFile(delta, patch.content);
  EXPECT_EQ(Patched(v1, delta), second);
  V1DownloadResult same = DownloadV1(server.port(), up2.obj.sync_id, L"docs/a.bin", got);
  ASSERT_EQ(same.result, SPROTO_RES_OK);
  EXPECT_EQ(same.kind, -1);
  EXPECT_EQ(DownloadV1(server.port(), 0, L"none.bin", got).result, SPROTO_RES_NOENT);
}

TEST_F(SyncServerRequestTest, OneShotUploadIsCheckedBeforeItIsStored) {
  SyncServerProcess server;
  TempDir dir;
  const std::string file = dir / "f";
  WriteFile(file, "the content");
  const V1UploadResult first = UploadV1(server.port(), 0, L"a.txt", file, 0, MetaOf(file));
  ASSERT_EQ(first.second, SPROTO_RES_OK);
  WriteFile(file, "other content");
  struct Row {
    const char* what;
    uint64_t base;
    ObjectMetadata meta;
    int first;
    bool second_refused;
  };
  ObjectMetadata wrong_hash = MetaOf(file);
  wrong_hash.hash = L"00000000000000000000000000000000";
  ObjectMetadata wrong_size = MetaOf(file);
  wrong_size.size += 1;
  const Row rows[] = {
      {"hash not the content's", first.obj.sync_id, wrong_hash, SPROTO_RES_OK, true},
      {"size not the content's", first.obj.sync_id, wrong_size, SPROTO_RES_OK, true},
      {"base older than the server's", first.obj.sync_id - 1, MetaOf(file), SPROTO_RES_CONFLICT, false},
  };
  for (const Row& row : rows) {
    const V1UploadResult r = UploadV1(server.port(), row.base, L"a.txt", file, 0, row.meta);
    EXPECT_EQ(r.first, row.first) << row.what;
    if (row.second_refused) {
      EXPECT_NE(r.second, SPROTO_RES_OK) << row.what;
    }
    EXPECT_EQ(ReadFile(server.root() + "/a.txt"), "the content") << row.what;
  }
}
