// The one-shot requests against the real test sync server on loopback.

#include <gtest/gtest.h>

#include "channel.h"
#include "error-code.h"
#include "proto-client.h"
#include "sync-server-fixture.h"
#include "wire-peer.h"

namespace {

class SyncServerTest : public ShortSliceTest<100> {};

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

TEST_F(SyncServerTest, ScriptedRefusalOfTheConnectionTest) {
  SyncServerProcess server({"--result", ":test=4"});
  ASSERT_TRUE(server.running()) << server.Output();
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_USER, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  EXPECT_EQ(-1, version);
}

TEST_F(SyncServerTest, RefusesBadCommandLines) {
  const std::string bin = SyncServerProcess::Binary();
  EXPECT_EQ(2, RunProgram({bin}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:70000", "--root", "/tmp/x"}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:0"}).exit_code);
  EXPECT_NE(std::string::npos, RunProgram({bin}).out.find("usage: sync-server"));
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

#include <thread>

#include "test-support.h"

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
  EXPECT_EQ(ERR_PROTO, TMAPIPullEvent(Auth(server), 0, &to_id, events));
  EXPECT_TRUE(events.empty());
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

}  // namespace
