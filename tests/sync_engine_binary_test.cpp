// The real daemon against the real test sync server on loopback: uploads,
// removals, refusals and failures of the protocol-3 engine.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kSyncWaitMs = 30000;

// The names in folder `dir` that begin with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

class SyncEngineBinaryTest : public ::testing::Test {
 protected:
  // True once the server's copy of `rel` holds `content`.
  bool ServerHolds(const std::string& rel, const std::string& content, int timeout_ms = kSyncWaitMs) {
    return WaitFor([&] { return PathExists(server.root() + "/" + rel) && ReadFile(server.root() + "/" + rel) == content; },
                   timeout_ms);
  }
  bool LogShows(SyncClientProcess& c, const std::string& text, int timeout_ms = kSyncWaitMs) {
    return WaitFor([&] { return c.Log().find(text) != std::string::npos; }, timeout_ms);
  }

  SyncServerProcess server;
};

}  // namespace

TEST_F(SyncEngineBinaryTest, UploadsFilesMadeBeforeAndWhileRunningWholeThenAsDelta) {
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port());
  const std::string big = RandomBytes(300 * 1024, 1);
  WriteFile(client.watch() + "/before.txt", "made before start-up");
  ASSERT_EQ(mkdir((client.watch() + "/docs").c_str(), 0700), 0);
  WriteFile(client.watch() + "/docs/a.bin", big);
  client.Start();

  ASSERT_TRUE(ServerHolds("before.txt", "made before start-up")) << client.Log();
  ASSERT_TRUE(ServerHolds("docs/a.bin", big)) << client.Log();
  EXPECT_TRUE(WaitFor([&] { return client.FileStatus("/before.txt") == 1; }, kSyncWaitMs));

  WriteFile(client.watch() + "/docs/new.txt", "made while running");
  ASSERT_TRUE(ServerHolds("docs/new.txt", "made while running")) << client.Log();

  // One byte changed in the middle: only a delta against the stored
  // signature goes out, and the server rebuilds the same bytes.
  std::string edited = big;
  edited[150 * 1024] ^= 0x5a;
  WriteFile(client.watch() + "/docs/a.bin", edited);
  ASSERT_TRUE(ServerHolds("docs/a.bin", edited)) << client.Log();
  EXPECT_NE(client.Log().find("PrepareFileBlock: delta is ready"), std::string::npos) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, UnchangedTouchSendsNothingAndGetsItsTimeBack) {
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/t.txt", "same content");
  client.Start();
  ASSERT_TRUE(ServerHolds("t.txt", "same content")) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/t.txt") != 0; }, kSyncWaitMs));
  const ServerObject before = ReadServerObject(server.db(), "t.txt");
  struct stat st {};
  ASSERT_EQ(stat((client.watch() + "/t.txt").c_str(), &st), 0);

  const struct utimbuf later = {st.st_atime, st.st_mtime + 100};
  ASSERT_EQ(utime((client.watch() + "/t.txt").c_str(), &later), 0);
  ASSERT_TRUE(LogShows(client, "is not changed")) << client.Log();
  ASSERT_TRUE(WaitFor([&] {
    struct stat now {};
    return stat((client.watch() + "/t.txt").c_str(), &now) == 0 && now.st_mtime == st.st_mtime;
  }, kSyncWaitMs)) << "the recorded time is set back";
  EXPECT_EQ(ReadServerObject(server.db(), "t.txt").sync_id, before.sync_id) << "nothing was sent";
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, FilteredNameGetsItsUnsupportedRowAndStaysLocal) {
  SyncClientProcess client(server.port());
  client.Start();
  WriteFile(client.watch() + "/draft.tmp", "never uploaded");
  WriteFile(client.watch() + "/kept.txt", "uploaded");
  ASSERT_TRUE(ServerHolds("kept.txt", "uploaded")) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.FileStatus("/draft.tmp") == 3; }, kSyncWaitMs)) << client.Log();
  EXPECT_FALSE(PathExists(server.root() + "/draft.tmp"));
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, LocalRemovalRemovesOnTheServer) {
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/gone.txt", "to be removed");
  ASSERT_EQ(mkdir((client.watch() + "/dir").c_str(), 0700), 0);
  WriteFile(client.watch() + "/dir/inner.txt", "inner");
  client.Start();
  ASSERT_TRUE(ServerHolds("gone.txt", "to be removed")) << client.Log();
  ASSERT_TRUE(ServerHolds("dir/inner.txt", "inner")) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/dir/inner.txt") != 0 && client.RecordedSyncId("/dir") != 0; },
                      kSyncWaitMs));

  ASSERT_EQ(unlink((client.watch() + "/gone.txt").c_str()), 0);
  ASSERT_EQ(unlink((client.watch() + "/dir/inner.txt").c_str()), 0);
  ASSERT_EQ(rmdir((client.watch() + "/dir").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/gone.txt"); }, kSyncWaitMs)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/dir"); }, kSyncWaitMs)) << client.Log();
  EXPECT_FALSE(ReadServerObject(server.db(), "gone.txt").exists);
  EXPECT_TRUE(WaitFor([&] { return client.RecordedSyncId("/gone.txt") == 0; }, kSyncWaitMs));
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, ConflictAnswerMakesAConflictCopyThatIsUploaded) {
  server.Restart({"--result", "clash.txt=9"});
  SyncClientProcess client(server.port(), "client=laptop\n");
  WriteFile(client.watch() + "/clash.txt", "my version");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return NamesStartingWith(client.watch(), "clash_laptop_").size() == 1; }, kSyncWaitMs))
      << client.Log();
  const std::string copy = NamesStartingWith(client.watch(), "clash_laptop_")[0];
  EXPECT_EQ(ReadFile(client.watch() + "/" + copy), "my version");
  EXPECT_FALSE(PathExists(client.watch() + "/clash.txt"));
  ASSERT_TRUE(ServerHolds(copy, "my version")) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, ServerDroppingMidTransferLosesNothing) {
  // Every connection is cut after the server sent a few bytes: the channel
  // grant gets through, the upload's answer does not.
  server.Restart({"--cut-after", "40"});
  SyncClientProcess client(server.port());
  const std::string content = RandomBytes(64 * 1024, 2);
  WriteFile(client.watch() + "/cut.bin", content);
  client.Start();
  ASSERT_TRUE(LogShows(client, "fail to upload")) << client.Log();
  EXPECT_FALSE(ReadServerObject(server.db(), "cut.bin").exists && client.RecordedSyncId("/cut.bin") != 0);

  server.Restart({});
  ASSERT_TRUE(ServerHolds("cut.bin", content)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/cut.bin") != 0; }, kSyncWaitMs)) << client.Log();
  EXPECT_EQ(ReadFile(client.watch() + "/cut.bin"), content);
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, StopDuringALargeUploadEndsWithinSeconds) {
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/large.bin", RandomBytes(100 * 1024 * 1024, 3));
  client.Start();
  ASSERT_TRUE(LogShows(client, "large.bin")) << client.Log();
  const auto t0 = std::chrono::steady_clock::now();
  // A generous bound: the point is that no transfer budget (600 s) holds it.
  EXPECT_EQ(client.Stop(60000), 0) << client.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}
