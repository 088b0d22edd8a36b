// The real daemon with protocol 2 (pooled, kept-alive connections) against
// the real test sync server on loopback, with the server's transport faults:
// a stop while an upload's last answer is awaited, a connection cut in the
// middle of a download, and a new version of a big file fetched as a delta.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 120000;
const std::string kProto2 = "proto_version=2\nnative_client=false\n";

// Bytes the server sends on a fresh connection before the final answer of
// a file upload: the connection answer (header, RES, ALIVE: 15 bytes) and
// the upload's first answer (header, RES: 10 bytes).
constexpr int kBeforeFinalUploadAnswer = 15 + 10;

// Puts `content` at `path` in one step (written beside the folder, then
// renamed in), so a watcher never sees the file half written.
void PlaceFile(const std::string& path, const std::string& content) {
  const std::string staged = path.substr(0, path.rfind('/')) + "/../staged.part";
  WriteFile(staged, content);
  ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
}

bool Holds(SyncClientProcess& c, const std::string& rel, const std::string& content) {
  const std::string p = c.watch() + "/" + rel;
  return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
}

bool LogShows(SyncClientProcess& c, const std::string& text) {
  return WaitFor([&] { return c.Log().find(text) != std::string::npos; }, kWaitMs);
}

// Two daemons, A and B, keeping each other in step through one server.
class Proto2PairTest : public ::testing::Test {
 protected:
  void StartBoth() {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), kProto2 + "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), kProto2 + "client=beta\nsession=session-b\n"};
};

}  // namespace

// The server stores a 100 MiB upload and never sends its final answer, for
// which the client waits up to 600 s; a stop still ends the daemon within
// seconds.
TEST(Proto2BinaryTest, AStopWhileAnUploadAwaitsItsFinalAnswerEndsWithinSeconds) {
  SyncServerProcess server({"--stall-after", std::to_string(kBeforeFinalUploadAnswer)});
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port(), kProto2);
  PlaceFile(client.watch() + "/big.bin", RandomBytes(100u << 20, 41));
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "big.bin").exists; }, kWaitMs))
      << client.Log() << server.Output();
  EXPECT_EQ(ReadServerObject(server.db(), "big.bin").hash, Md4Of(client.watch() + "/big.bin"));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Stop(30000), 0) << client.Log();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took.count(), 20) << "the stop waited for the server";
  EXPECT_EQ(client.RecordedSyncId("/big.bin"), 0u) << "no answer, no record";
}

// The server drops every connection halfway through the download of a
// 1 MiB file: the receiving side never shows a partial file, and once the
// server runs without the fault the file arrives whole.
TEST_F(Proto2PairTest, AConnectionCutMidDownloadLeavesNoPartialFile) {
  server.Restart({"--cut-after", std::to_string(512 * 1024)});
  StartBoth();
  const std::string content = RandomBytes(1u << 20, 42);
  PlaceFile(a.watch() + "/big.bin", content);
  // The server sends the uploader only short answers: the upload passes.
  ASSERT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "big.bin").exists; }, kWaitMs)) << a.Log();

  const std::string on_b = b.watch() + "/big.bin";
  bool partial = false;
  auto never_partial = [&] {
    if (PathExists(on_b) && ReadFile(on_b) != content) partial = true;
  };
  ASSERT_TRUE(WaitFor([&] {
    never_partial();
    return b.Log().find("DownloadRemote: Failed to receive file for") != std::string::npos;
  }, kWaitMs)) << b.Log();
  EXPECT_FALSE(PathExists(on_b));
  EXPECT_EQ(b.RecordedSyncId("/big.bin"), 0u);

  server.Restart({});
  EXPECT_TRUE(WaitFor([&] {
    never_partial();
    return PathExists(on_b) && ReadFile(on_b) == content;
  }, kWaitMs)) << b.Log();
  EXPECT_FALSE(partial) << "a partial file was seen on the receiving side";
  EXPECT_TRUE(WaitFor([&] { return b.RecordedSyncId("/big.bin") != 0; }, kWaitMs));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

// A new version of a big file that the other side holds comes down as a
// delta against that side's version and is rebuilt there.
TEST_F(Proto2PairTest, ANewVersionOfABigFileIsDownloadedAsADelta) {
  StartBoth();
  const std::string v1 = RandomBytes(2u << 20, 43);
  PlaceFile(a.watch() + "/big.bin", v1);
  ASSERT_TRUE(Holds(b, "big.bin", v1)) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/big.bin") != 0 && a.RecordedSyncId("/big.bin") != 0; },
                      kWaitMs));
  const uint64_t first = b.RecordedSyncId("/big.bin");
  EXPECT_EQ(b.Log().find("rebuilt from a delta"), std::string::npos) << "the first version comes whole";

  std::string v2 = v1;
  for (size_t at : {1000u, 700000u, 1500000u}) v2[at] ^= 0x5A;
  PlaceFile(a.watch() + "/big.bin", v2);
  ASSERT_TRUE(Holds(b, "big.bin", v2)) << b.Log();
  EXPECT_TRUE(LogShows(b, "'/big.bin' rebuilt from a delta")) << b.Log();
  EXPECT_TRUE(WaitFor([&] { return b.RecordedSyncId("/big.bin") > first; }, kWaitMs));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}
