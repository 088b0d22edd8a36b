// The faults the test sync server plays on purpose (tools/sync-server/
// faults.h), read with the client's own codec: what reaches a client when
// the server drops, stalls, refuses or lies at each point of an exchange,
// and what the server did or left undone.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "error-code.h"
#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

// Bound in milliseconds for waiting on a fault to be played, or on a client to finish once a fault
// is lifted.
constexpr int kPlayMs = 10000;

class ServerFaultTest : public ::testing::Test {
 protected:
  // Each test starts with protocol 3 in the client codec and f.bin already stored on the server,
  // with a known sync id.
  void SetUp() override {
    ProtoInit(3);
    ASSERT_TRUE(server.running()) << server.Output();
    WriteFile(file, content);
    V3Connection seed(server.port());
    // Base 0 sends the whole file as a new object.
    const V3Connection::UploadAnswer a = seed.Send(WholeUpload("/f.bin", 0, file));
    ASSERT_EQ(a.code, SPROTO_RES_OK);
    // Kept as the base for deltas and as the object id for removals in later tests.
    sync_id = a.obj.sync_id;
  }
  // Resets the codec to protocol 3 so that a test which switched to protocol 1 does not carry that
  // setting into the next test.
  void TearDown() override { ProtoInit(3); }

  // Counts are cumulative for the server's life, so `times` is the total number of plays wanted,
  // not new ones.
  bool Played(const std::string& line, int times = 1) {
    return WaitFor([&] { return server.FaultsPlayed(line) >= times; }, kPlayMs);
  }

  SyncServerProcess server;
  TempDir dir;
  // dir is declared before file, and members are built in declaration order, so the folder exists
  // when this path is formed.
  const std::string file = dir / "f.bin";
  // Three content blocks and a bit.
  const std::string content = RandomBytes(3 * 8192 + 100, 7);
  uint64_t sync_id = 0;
};

}  // namespace

TEST_F(ServerFaultTest, ADownloadDroppedAtEachStageGivesTheClientWhatCameBeforeIt) {
  struct Row {
    const char* stage;
    int code;          // the result byte read; 0 for none
    bool object;       // the object's SID arrived
    bool path;         // and its path
    size_t received;   // content bytes written by the reader
    bool whole;        // every byte but the grant
  };
  // Each row is what the client holds when the server drops at that stage; the content row has one
  // 8192-byte block of the 24676.
  const Row rows[] = {
      {"request", 0, false, false, 0, false},
      {"header", 0, false, false, 0, false},
      {"sections", SPROTO_RES_OK, true, false, 0, false},
      {"content", SPROTO_RES_OK, true, true, 8192, false},
      {"answer", 0, false, false, 0, false},
      {"grant", SPROTO_RES_OK, true, true, content.size(), true},
  };
  // Each stage gets a fresh connection, and replacing the fault text leaves only that row's line
  // active.
  for (const Row& row : rows) {
    const std::string line = std::string("download drop ") + row.stage;
    server.SetFaults(line + "\n");
    V3Connection c(server.port());
    const V3Connection::DownloadAnswer a = c.Fetch(0, "/f.bin");
    // The read fails in every row, including the grant row, where all the content came but the
    // final section did not.
    EXPECT_NE(a.io, 0) << row.stage;
    EXPECT_EQ(a.code, row.code) << row.stage;
    EXPECT_EQ(a.obj.sync_id != 0, row.object) << row.stage;
    EXPECT_EQ(a.obj.path == L"/f.bin", row.path) << row.stage;
    EXPECT_EQ(a.content.size(), row.received) << row.stage;
    EXPECT_EQ(a.content == content, row.whole) << row.stage;
    // alive stays 0 in every row because the grant never arrives.
    EXPECT_EQ(a.alive, 0u) << row.stage;
    // Exactly once: the line strikes one exchange per connection.
    EXPECT_EQ(server.FaultsPlayed(line), 1) << row.stage << "\n" << server.Output();
  }
  // With the faults cleared, a plain fetch must return the whole content again.
  server.SetFaults("");
  V3Connection c(server.port());
  EXPECT_EQ(c.Fetch(0, "/f.bin").content, content) << "the fault is lifted";
}

TEST_F(ServerFaultTest, AnUploadDroppedAtEachStageIsStoredOnlyOnceItsContentCameWhole) {
  struct Row {
    const char* stage;
    uint32_t ack;   // the acknowledgement read
    int code;       // the result byte read; 0 for none
    bool object;    // the stored object's SID arrived
    bool stored;    // the server holds the new content
  };
  // From the answer stage on, the content had already arrived whole, so the server holds it even
  // though the client sees a failure.
  const Row rows[] = {
      {"request", 0, 0, false, false},
      {"content", BLK_FILE, 0, false, false},
      {"answer", BLK_FILE, 0, false, true},
      {"header", BLK_FILE, 0, false, true},
      {"sections", BLK_FILE, SPROTO_RES_OK, true, true},
      {"grant", BLK_FILE, SPROTO_RES_OK, true, true},
  };
  // Each row takes a different second argument for RandomBytes (100, 101, ...), so a row's stored
  // check is meant to see only its own bytes.
  int round = 0;
  for (const Row& row : rows) {
    const std::string line = std::string("upload drop ") + row.stage;
    server.SetFaults(line + "\n");
    const std::string next = dir / "next";
    const std::string bytes = RandomBytes(2 * 8192, 100 + round++);
    WriteFile(next, bytes);
    // Read fresh each row, because an earlier row may have stored a new version and moved the
    // object's sync id.
    const uint64_t base = ReadServerObject(server.db(), "f.bin").sync_id;
    V3Connection c(server.port());
    const V3Connection::UploadAnswer a = c.Send(WholeUpload("/f.bin", base, next));
    EXPECT_NE(a.io, 0) << row.stage;
    EXPECT_EQ(a.ack, row.ack) << row.stage;
    EXPECT_EQ(a.code, row.code) << row.stage;
    EXPECT_EQ(a.obj.sync_id != 0, row.object) << row.stage;
    EXPECT_EQ(ReadFile(server.root() + "/f.bin") == bytes, row.stored) << row.stage;
    EXPECT_EQ(server.FaultsPlayed(line), 1) << row.stage << "\n" << server.Output();
  }
}

TEST_F(ServerFaultTest, PullAndConnectionRequestDropAtTheirStages) {
  // Pull: RES, the new sync id, the count, then per event SEQID SID TYPE
  // STATUS SIZE HASH PATH; the grant last.
  struct Row {
    const char* line;
    // A fault scoped to /other.bin never strikes a pull that carries only f.bin.
    bool played;     // the fault struck (a scope of another path never does)
    int code;        // the result byte read; 0 for none
    bool to_id;      // the new sync id arrived
    size_t events;   // events read whole
  };
  const Row rows[] = {
      {"pull drop request", true, 0, false, 0},
      {"pull drop header", true, 0, false, 0},
      {"pull drop sections", true, SPROTO_RES_OK, true, 0},
      {"pull drop answer", true, 0, false, 0},
      {"pull drop grant", true, SPROTO_RES_OK, true, 1},
      {"pull /f.bin drop sections", true, SPROTO_RES_OK, true, 0},
      {"pull /other.bin drop sections", false, SPROTO_RES_OK, true, 1},
  };
  for (const Row& row : rows) {
    server.SetFaults(std::string(row.line) + "\n");
    Channel ch(kProtoChannelSize);
    // A raw channel and codec calls are used so that each step's result, and where the chain
    // stopped, are visible.
    ASSERT_EQ(ch.Open("127.0.0.1", server.port(), false), 0);
    int code = 0;
    uint64_t to_id = 0;
    EventVector events;
    uint32_t alive = 0;
    // Each step runs only if the one before it succeeded, so code, to_id and events keep whatever
    // arrived before the drop.
    int rc = ProtoWritePullEventRequest(ch, L"s", 0);
    if (rc == 0) rc = ProtoReadResponse(ch, SCMD_EVT_PULL, &code);
    if (rc == 0) rc = ProtoReadEventsV3(ch, &to_id, events);
    // A negative section read is mapped to ERR_IO so that it fails the chain like the other steps.
    if (rc == 0) rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, &alive) < 0 ? ERR_IO : 0;
    EXPECT_EQ(rc != 0, row.played) << row.line;
    EXPECT_EQ(code, row.code) << row.line;
    // The new sync id should equal the one SetUp got, since nothing else was stored in this test.
    EXPECT_EQ(to_id == sync_id, row.to_id) << row.line;
    EXPECT_EQ(events.size(), row.events) << row.line;
    EXPECT_EQ(server.FaultsPlayed(row.line), row.played ? 1 : 0) << row.line << "\n" << server.Output();
  }

  // For each connect stage the channel grant never reaches the client, so granted() stays 0.
  for (const char* stage : {"request", "header", "answer", "grant"}) {
    const std::string line = std::string("connect drop ") + stage;
    server.SetFaults(line + "\n");
    V3Connection c(server.port());
    EXPECT_EQ(c.granted(), 0u) << stage;
    EXPECT_EQ(server.FaultsPlayed(line), 1) << stage;
  }
}

TEST_F(ServerFaultTest, AStallSendsNothingMoreUntilItIsLiftedThenCloses) {
  server.SetFaults("download stall content\n");
  std::atomic<bool> done{false};
  V3Connection::DownloadAnswer answer;
  // Fetch blocks during the stall, so it runs on its own thread while the test watches the server.
  std::thread reader([&] {
    V3Connection c(server.port());
    answer = c.Fetch(0, "/f.bin");
    done = true;
  });
  ASSERT_TRUE(Played("download stall content")) << server.Output();
  // While the stall holds, the connection stays open and the client is still waiting.
  EXPECT_FALSE(done) << "the client still waits on an open connection";
  EXPECT_EQ(server.Output().find("lifted"), std::string::npos);
  // Clearing the fault text is what lifts the stall; the server then closes the connection.
  server.SetFaults("");
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, kPlayMs)) << "closed once lifted";
  reader.join();
  EXPECT_NE(answer.io, 0);
  EXPECT_EQ(answer.code, SPROTO_RES_OK);
  // 8192 of the 24676 bytes, the block sent before the stall struck.
  EXPECT_EQ(answer.content.size(), 8192u) << "half of the content, then nothing";
  EXPECT_NE(server.Output().find("fault: download stall content lifted\n"), std::string::npos) << server.Output();
}

// A pause holds the exchange where it strikes, on an open connection; once
// its line leaves the file the exchange goes on and the client reads the
// whole answer, as if nothing had happened.
TEST_F(ServerFaultTest, APauseHoldsAnExchangeAtItsStageThenItEndsWhole) {
  // A zero-length object, so a content pause can also be tried on an exchange that sends no
  // content.
  WriteFile(dir / "empty.bin", "");
  {
    V3Connection seed(server.port());
    ASSERT_EQ(seed.Send(WholeUpload("/empty.bin", 0, dir / "empty.bin")).code, SPROTO_RES_OK);
  }
  struct Row {
    const char* exchange;
    const char* stage;
    const char* path;
    bool stored_while_paused;  // an upload: the server holds it during the pause
  };
  // Each upload row uses its own path (u1 to u6), so the check during the pause cannot see an
  // object stored by an earlier row.
  const Row rows[] = {
      {"download", "request", "/f.bin", false},   {"download", "header", "/f.bin", false},
      {"download", "sections", "/f.bin", false},  {"download", "content", "/f.bin", false},
      {"download", "content", "/empty.bin", false}, {"download", "grant", "/f.bin", false},
      {"upload", "request", "/u1.bin", false},    {"upload", "content", "/u2.bin", false},
      {"upload", "answer", "/u3.bin", true},      {"upload", "header", "/u4.bin", true},
      {"upload", "sections", "/u5.bin", true},    {"upload", "grant", "/u6.bin", true},
  };
  for (const Row& row : rows) {
    // The fault line has the form "<exchange> <path> pause <stage>", scoping the pause to a single
    // path.
    const std::string line = std::string(row.exchange) + " " + row.path + " pause " + row.stage;
    const bool download = std::string(row.exchange) == "download";
    const std::string expected = std::string(row.path) == "/empty.bin" ? std::string() : content;
    server.SetFaults(line + "\n");
    std::atomic<bool> done{false};
    V3Connection::DownloadAnswer fetched;
    V3Connection::UploadAnswer sent;
    std::thread client([&] {
      V3Connection c(server.port());
      if (download) {
        fetched = c.Fetch(0, row.path);
      } else {
        sent = c.Send(WholeUpload(row.path, 0, file));
      }
      done = true;
    });
    ASSERT_TRUE(Played(line)) << server.Output();
    EXPECT_FALSE(done) << line << ": the client waits on an open connection";
    if (!download) {
      // row.path + 1 skips the leading '/', because the server database keys objects as "f.bin",
      // not "/f.bin".
      EXPECT_EQ(ReadServerObject(server.db(), row.path + 1).exists, row.stored_while_paused) << line;
    }
    server.SetFaults("");
    // Once the pause is lifted the exchange must run to its end, so both download and upload come
    // out whole below.
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, kPlayMs)) << line << ": not finished once lifted";
    client.join();
    if (download) {
      EXPECT_EQ(fetched.io, 0) << line;
      EXPECT_EQ(fetched.code, SPROTO_RES_OK) << line;
      EXPECT_EQ(fetched.size, expected.size()) << line;
      EXPECT_TRUE(fetched.content == expected) << line << ": the content is not whole";
      // After a pause lifts, the grant arrives whole, carrying 60.
      EXPECT_EQ(fetched.alive, 60u) << line;
    } else {
      EXPECT_EQ(sent.io, 0) << line;
      EXPECT_EQ(sent.code, SPROTO_RES_OK) << line;
      EXPECT_NE(sent.obj.sync_id, 0u) << line;
      EXPECT_EQ(sent.alive, 60u) << line;
      // The uploads send `file`, so the server must end with the same content that SetUp wrote.
      EXPECT_EQ(ReadFile(server.root() + row.path), content) << line;
    }
    EXPECT_EQ(server.FaultsPlayed(line), 1) << line;
    EXPECT_NE(server.Output().find("fault: " + line + " lifted\n"), std::string::npos) << server.Output();
  }
}

TEST_F(ServerFaultTest, ContentFaultsChangeWhatIsSentButNotWhatIsAnnounced) {
  const std::string md4 = Md4Of(file);
  std::string corrupt = content;
  // Flips the byte at 24676 / 2 = 12338.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  struct Row {
    const char* line;
    std::string sent;
    bool hash_true;  // the announced MD4 is the stored content's
  };
  const Row rows[] = {
      {"download corrupt", corrupt, true},
      {"download longer", content + "x", true},
      {"download shorter", content.substr(0, content.size() - 1), true},
      {"download wrong-hash", content, false},
  };
  for (const Row& row : rows) {
    server.SetFaults(std::string(row.line) + "\n");
    V3Connection c(server.port());
    const V3Connection::DownloadAnswer a = c.Fetch(0, "/f.bin");
    EXPECT_EQ(a.io, 0) << row.line;
    // Every content fault leaves the announced size at the stored length; only the bytes that
    // follow differ.
    EXPECT_EQ(a.size, content.size()) << row.line << ": the size announced is the stored one";
    EXPECT_TRUE(a.content == row.sent) << row.line;
    EXPECT_EQ(a.hash == md4, row.hash_true) << row.line;
    // A wrong hash still keeps the length of an MD4 hash.
    EXPECT_EQ(a.hash.size(), md4.size()) << row.line;
    EXPECT_EQ(server.FaultsPlayed(row.line), 1) << row.line;
  }

  // A delta too: the client's base is kept, so a delta goes out, corrupt.
  std::string next = content;
  // One bit changed near the start, so the upload below has a base the server can build a delta
  // from.
  next[10] ^= 1;
  WriteFile(dir / "next", next);
  server.SetFaults("");
  {
    V3Connection c(server.port());
    // Uploaded with SetUp's sync id as base; a download against that same base is then answered as
    // a delta.
    ASSERT_EQ(c.Send(WholeUpload("/f.bin", sync_id, dir / "next")).code, SPROTO_RES_OK);
  }
  server.SetFaults("download corrupt\n");
  V3Connection c(server.port());
  // Asking with the old sync id as base gets a delta back, and the corrupt fault strikes it.
  const V3Connection::DownloadAnswer a = c.Fetch(sync_id, "/f.bin");
  ASSERT_EQ(a.kind, 1) << "a delta";
  WriteFile(dir / "delta", a.content);
  // Patched applies the received delta to `file`, the base; the corruption must make the result
  // differ from `next`.
  EXPECT_NE(Patched(file, dir / "delta"), next);
}

TEST_F(ServerFaultTest, PathFaultsNameTheTextGivenInAnswersAndEvents) {
  struct Row {
    const char* line;
    std::string bytes;  // the PATH section's data
  };
  // Each expected PATH includes its trailing NUL, and the length given keeps embedded NULs:
  // "/../beside.txt" is 14 characters, so 15 bytes.
  const Row rows[] = {
      {"download path \"/../beside.txt\"", std::string("/../beside.txt\0", 15)},
      {"download path \"\"", std::string("\0", 1)},
      {"download path \"/a\\0/../x\"", std::string("/a\0/../x\0", 9)},
      {"download path \"//tmp/x\"", std::string("//tmp/x\0", 8)},
  };
  for (const Row& row : rows) {
    server.SetFaults(std::string(row.line) + "\n");
    Channel ch(kProtoChannelSize);
    ASSERT_EQ(ch.Open("127.0.0.1", server.port(), false), 0);
    // A bare request with only a common-attributes block is enough for the server to answer with
    // SID and PATH.
    ASSERT_EQ(ProtoWriteBasicRequest(ch, SCMD_EVT_SEND, 0, L"s"), 0);
    ASSERT_EQ(ProtoWriteObjectId(ch, ObjectID{0, L"/f.bin"}), 0);
    ASSERT_EQ(ProtoWriteSection(ch, SPROTO_ID_SYNC_BLOCK, uint32_t{BLK_COMMON_ATTR}), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    int code = 0;
    uint64_t sid = 0;
    char data[kProtoMaxVarData];
    unsigned len = 0;
    ASSERT_EQ(ProtoReadResponse(ch, SCMD_EVT_SEND, &code), 0) << row.line;
    ASSERT_GE(ProtoReadSection(ch, SPROTO_ID_SID, &sid), 0) << row.line;
    ASSERT_GE(ProtoReadSection(ch, SPROTO_ID_PATH, data, sizeof(data), &len), 0) << row.line;
    // Compared byte for byte, so embedded and trailing NULs count.
    EXPECT_EQ(std::string(data, len), row.bytes) << row.line;
  }

  server.SetFaults("pull path \"/../beside.txt\"\n");
  V3Connection c(server.port());
  uint64_t to_id = 0;
  // The pull itself succeeds, as the nonzero to_id shows, but every event carrying the faulty path
  // is set aside, leaving the list empty.
  EXPECT_TRUE(c.Pull(0, &to_id).empty()) << "the client's reader sets every event aside";
  EXPECT_NE(to_id, 0u) << "the list itself was read";
  EXPECT_EQ(server.FaultsPlayed("pull path \"/../beside.txt\""), 1) << server.Output();
}

TEST_F(ServerFaultTest, ResultsAnswerInTheExchangesOwnFormForTheirScopeOnly) {
  // Five lines: a path-scoped upload result, an unscoped removal result, a comment, and two lines
  // the server cannot use.
  server.SetFaults("upload /a.txt result 14\nremove result 17\n# a comment line\nupload nonsense\nupload result 0\n");
  WriteFile(dir / "a.txt", "a");
  V3Connection c(server.port());
  const V3Connection::UploadAnswer refused = c.Send(WholeUpload("/a.txt", 0, dir / "a.txt"));
  EXPECT_EQ(refused.io, 0);
  // The refusal comes before the content, so no acknowledgement is read.
  EXPECT_EQ(refused.ack, 0u) << "the content is not asked for";
  EXPECT_EQ(refused.code, SPROTO_RES_QUOTA);
  EXPECT_EQ(refused.alive, 60u) << "the connection goes on";
  EXPECT_FALSE(ReadServerObject(server.db(), "a.txt").exists);
  // Same connection, another path: the scoped line does not strike it.
  const V3Connection::UploadAnswer other = c.Send(WholeUpload("/b.txt", 0, dir / "a.txt"));
  EXPECT_EQ(other.code, SPROTO_RES_OK) << "another path is not hit";
  const V3Connection::RemoveAnswer removal = c.Remove(sync_id, "/f.bin");
  // The server answers the removal with result 17, read here as SPROTO_RES_WAIT, and removes
  // nothing.
  EXPECT_EQ(removal.code, SPROTO_RES_WAIT);
  EXPECT_TRUE(ReadServerObject(server.db(), "f.bin").exists) << "nothing removed";
  EXPECT_EQ(server.FaultsPlayed("upload /a.txt result 14"), 1);
  EXPECT_EQ(server.FaultsPlayed("remove result 17"), 1);
  // Lines not understood are reported with their numbers (0 is no result).
  for (const char* report : {"line 4: upload nonsense", "line 5: upload result 0"}) {
    EXPECT_NE(server.Output().find(report), std::string::npos) << report << "\n" << server.Output();
  }
}

TEST_F(ServerFaultTest, ProtocolOneRemovalAndUploadMeetTheirOwnFaults) {
  // Protocol 1 for this test only; TearDown sets protocol 3 back.
  ProtoInit(1);
  const AuthInfo auth{"", "127.0.0.1", server.port(), L"s"};
  ObjectInfo info;
  // Both lines are active, but only the removal's can strike a removal.
  server.SetFaults("remove drop request\nupload drop answer\n");
  EXPECT_NE(TMAPIRemoveFile(auth, sync_id, L"f.bin", info), 0);
  EXPECT_TRUE(ReadServerObject(server.db(), "f.bin").exists) << "dropped before the removal";
  EXPECT_EQ(server.FaultsPlayed("remove drop request"), 1);
  EXPECT_EQ(server.FaultsPlayed("upload drop answer"), 0) << "a removal is not an upload";

  // Dropped after the removal was done, so the client sees a failure although the object is gone.
  server.SetFaults("remove drop answer\n");
  EXPECT_NE(TMAPIRemoveFile(auth, sync_id, L"f.bin", info), 0);
  EXPECT_FALSE(ReadServerObject(server.db(), "f.bin").exists) << "removed, then dropped before the answer";
  EXPECT_EQ(server.FaultsPlayed("remove drop answer"), 1);

  // An upload's first OK only lets the content come: the final answer is
  // the one dropped, after the content is stored.
  server.SetFaults("upload drop answer\n");
  // Built by hand so that the first and the second answers of the upload can be read separately.
  Channel ch(kProtoChannelSize);
  ASSERT_EQ(ch.Open("127.0.0.1", server.port(), false), 0);
  int first = 0, second = 0;
  ObjectMetadata meta;
  meta.size = content.size();
  meta.mtime = 1700000000;
  meta.hash = Utf8ToWide(Md4Of(file));
  ASSERT_EQ(ProtoWriteUploadRequest(ch, L"s", 0, SFT_FILE, FOP_CREATE, L"g.bin"), 0);
  ASSERT_EQ(ch.FlushWrite(0), 0);
  // The first answer only lets the content come.
  ASSERT_EQ(ProtoReadResponse(ch, SCMD_EVT_RECV, &first), 0);
  EXPECT_EQ(first, SPROTO_RES_OK);
  ASSERT_EQ(ProtoWriteObjectMetadata(ch, meta), 0);
  ASSERT_EQ(ProtoWriteFile(ch, 0, Utf8ToWide(file)), 0);
  ASSERT_EQ(ch.FlushWrite(0), 0);
  // The second answer is the one dropped, so reading it fails.
  EXPECT_NE(ProtoReadResponse(ch, SCMD_EVT_RECV, &second), 0);
  EXPECT_EQ(ReadFile(server.root() + "/g.bin"), content) << "stored before the answer was dropped";
  EXPECT_EQ(server.FaultsPlayed("upload drop answer"), 1);
}
