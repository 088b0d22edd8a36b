// Two real daemons (A and B: two folders, two databases, two sessions) keep
// each other in step through one real test sync server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;

class TwoWaySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }

  static bool Holds(SyncClientProcess& c, const std::string& rel, const std::string& content) {
    const std::string p = c.watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  // A and B hold the same files, and so does the server.
  bool InStep() {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kWaitMs);
  }
  static time_t MTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), "client=beta\nsession=session-b\n"};
};

}  // namespace

TEST_F(TwoWaySyncTest, AFileMadeOnAAppearsOnBWithItsBytesAndTime) {
  const std::string content = RandomBytes(100 * 1024, 1);
  ASSERT_EQ(mkdir((a.watch() + "/docs").c_str(), 0700), 0);
  WriteFile(a.watch() + "/docs/plan.bin", content);
  ASSERT_TRUE(Holds(b, "docs/plan.bin", content)) << b.Log();
  EXPECT_TRUE(WaitFor([&] { return MTime(b.watch() + "/docs/plan.bin") == MTime(a.watch() + "/docs/plan.bin"); },
                      kWaitMs));
  EXPECT_TRUE(InStep());
}

TEST_F(TwoWaySyncTest, AnEditOnAReachesBAsADelta) {
  const std::string v1 = RandomBytes(512 * 1024, 2);
  WriteFile(a.watch() + "/big.bin", v1);
  ASSERT_TRUE(Holds(b, "big.bin", v1)) << b.Log();
  std::string v2 = v1;
  v2[300000] ^= 1;
  WriteFile(a.watch() + "/big.bin", v2);
  ASSERT_TRUE(Holds(b, "big.bin", v2)) << b.Log();
  EXPECT_NE(b.Log().find("'/big.bin' rebuilt from a delta"), std::string::npos) << b.Log();
}

TEST_F(TwoWaySyncTest, ARemovalOnAReachesBsTrash) {
  WriteFile(a.watch() + "/old.txt", "soon gone");
  ASSERT_TRUE(Holds(b, "old.txt", "soon gone")) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/old.txt") != 0; }, kWaitMs));
  ASSERT_EQ(unlink((a.watch() + "/old.txt").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(b.watch() + "/old.txt"); }, kWaitMs)) << b.Log();
  EXPECT_EQ(ReadFile(b.trash() + "/old.txt"), "soon gone");
  EXPECT_TRUE(InStep());
}

TEST_F(TwoWaySyncTest, EditsOnBothSidesGiveOneConflictCopyAndKeepBothContents) {
  WriteFile(a.watch() + "/shared.txt", "first");
  ASSERT_TRUE(Holds(b, "shared.txt", "first")) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/shared.txt") != 0; }, kWaitMs));
  // B edits while it is down; A's edit reaches the server meanwhile.
  ASSERT_EQ(b.Stop(), 0);
  WriteFile(b.watch() + "/shared.txt", "beta's edit");
  WriteFile(a.watch() + "/shared.txt", "alpha's edit");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/shared.txt") == "alpha's edit"; }, kWaitMs));
  b.Start();

  ASSERT_TRUE(InStep()) << b.Log();
  const auto files = FolderContents(a.watch());
  EXPECT_EQ(files.at("shared.txt"), "alpha's edit");
  EXPECT_EQ(ContentsStartingWith(files, "shared_beta_"), std::vector<std::string>{"beta's edit"})
      << "one conflict copy of B's edit";
}

// Names of one file (hard links) are kept in step under each: an edit made
// through one name reaches the other computer and the server under every
// name, also one added later. A download that replaces one name places a new
// file there (the link breaks), and the other name keeps its own content.
TEST_F(TwoWaySyncTest, AnEditThroughOneNameOfAHardLinkReachesEveryName) {
  ASSERT_EQ(mkdir((a.watch() + "/sub").c_str(), 0700), 0);
  const std::string hl1 = a.watch() + "/hl1.txt";
  WriteFile(hl1, "first\n");
  ASSERT_EQ(link(hl1.c_str(), (a.watch() + "/sub/hl2.txt").c_str()), 0);
  ASSERT_TRUE(Holds(b, "sub/hl2.txt", "first\n")) << a.Log() << b.Log();
  ASSERT_TRUE(Holds(b, "hl1.txt", "first\n")) << a.Log() << b.Log();
  ASSERT_TRUE(WaitFor([&] { return a.RecordedSyncId("/sub/hl2.txt") != 0 && a.RecordedSyncId("/hl1.txt") != 0; },
                      kWaitMs));
  auto append = [](const std::string& path, const std::string& more) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  };
  append(hl1, "more\n");
  ASSERT_TRUE(Holds(b, "sub/hl2.txt", "first\nmore\n")) << a.Log() << b.Log();
  ASSERT_TRUE(Holds(b, "hl1.txt", "first\nmore\n")) << a.Log() << b.Log();
  EXPECT_TRUE(InStep()) << a.Log() << b.Log();

  // A third name, then an edit through the second.
  ASSERT_EQ(link(hl1.c_str(), (a.watch() + "/hl3.txt").c_str()), 0);
  ASSERT_TRUE(Holds(b, "hl3.txt", "first\nmore\n")) << a.Log() << b.Log();
  ASSERT_TRUE(WaitFor([&] { return a.RecordedSyncId("/hl3.txt") != 0; }, kWaitMs));
  append(a.watch() + "/sub/hl2.txt", "again\n");
  ASSERT_TRUE(Holds(b, "hl1.txt", "first\nmore\nagain\n")) << a.Log() << b.Log();
  ASSERT_TRUE(Holds(b, "hl3.txt", "first\nmore\nagain\n")) << a.Log() << b.Log();
  EXPECT_TRUE(InStep()) << a.Log() << b.Log();

  // B edits one name: A places a new file there, the others stay as they are.
  WriteFile(b.watch() + "/hl3.txt", "from b\n");
  ASSERT_TRUE(Holds(a, "hl3.txt", "from b\n")) << a.Log() << b.Log();
  EXPECT_TRUE(InStep()) << a.Log() << b.Log();
  EXPECT_EQ(ReadFile(hl1), "first\nmore\nagain\n");
  EXPECT_EQ(ReadFile(a.watch() + "/sub/hl2.txt"), "first\nmore\nagain\n");
}

TEST_F(TwoWaySyncTest, ATreeOfAThousandFilesArrivesWhole) {
  for (int d = 0; d < 10; ++d) {
    const std::string dir = a.watch() + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (int f = 0; f < 100; ++f) WriteFile(dir + "/f" + std::to_string(f) + ".txt", RandomBytes(200 + f, d * 100 + f));
  }
  ASSERT_TRUE(InStep()) << b.Log();
  EXPECT_EQ(FolderContents(b.watch()).size(), 1000u);
}

TEST_F(TwoWaySyncTest, BKilledDuringAPullLosesNothingAfterRestart) {
  for (int f = 0; f < 300; ++f) WriteFile(a.watch() + "/n" + std::to_string(f) + ".bin", RandomBytes(4096, f));
  // Kill B once part of A's files arrived.
  ASSERT_TRUE(WaitFor([&] { return FolderContents(b.watch()).size() >= 20; }, kWaitMs)) << b.Log();
  b.Kill();
  b.Start();
  ASSERT_TRUE(InStep()) << b.Log();
  EXPECT_EQ(FolderContents(b.watch()).size(), 300u);
}

namespace {

// The same two daemons on each protocol: B is this computer, A the other.
class FolderAgainTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }
  static std::string Conf(const std::string& who) {
    const int version = std::get<0>(GetParam());
    return (version == 3 ? std::string() : "proto_version=" + std::to_string(version) + "\nnative_client=false\n") +
           "client=" + who + "\nsession=session-" + who + "\n";
  }
  bool InStep() {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kWaitMs);
  }
  // B has pulled and carried out every event the server holds so far.
  bool BHasAppliedTheServer() {
    uint64_t last = 0;
    if (!ReadServerSyncId(server.db(), &last)) return false;
    return WaitFor([&] {
      uint64_t applied = 0;
      return b.ReadStoredSyncId(&applied) && applied >= last;
    }, kWaitMs);
  }
  bool ServerHas(const std::string& rel) { return ReadServerObject(server.db(), rel).exists; }
  static bool Holds(SyncClientProcess& c, const std::string& rel, const std::string& content) {
    const std::string p = c.watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), Conf("alpha")};
  SyncClientProcess b{server.port(), Conf("beta")};
};

}  // namespace

// B makes a folder and, later, a file in it; B's user removes the folder
// and both removals go through. Then A's user makes a new folder of that
// name, empty or with a file. B must take A's folder as it is: nothing of
// it may leave the server. With a file, the server reports the folder with
// the version of the file in it, as a server whose folder version is the
// newest of its subtree does.
TEST_P(FolderAgainTest, AFolderTheOtherComputerMakesAgainArrivesAndStaysOnTheServer) {
  const bool with_file = std::get<1>(GetParam());
  ASSERT_EQ(mkdir((b.watch() + "/proj").c_str(), 0700), 0);
  ASSERT_TRUE(WaitFor([&] { return PathExists(a.watch() + "/proj"); }, kWaitMs)) << b.Log();
  ASSERT_TRUE(BHasAppliedTheServer()) << b.Log();
  WriteFile(b.watch() + "/proj/mine.txt", "mine");
  ASSERT_TRUE(Holds(a, "proj/mine.txt", "mine")) << a.Log();
  ASSERT_TRUE(BHasAppliedTheServer()) << b.Log();
  std::filesystem::remove_all(b.watch() + "/proj");
  ASSERT_TRUE(WaitFor([&] { return !ServerHas("proj") && !PathExists(a.watch() + "/proj"); }, kWaitMs)) << b.Log();
  ASSERT_TRUE(BHasAppliedTheServer()) << b.Log();

  // Neither daemon learns of A's new folder until it is whole on the server.
  const std::string hold = "pull pause request";
  server.SetFaults(hold + "\n");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold) >= 2; }, kWaitMs)) << server.Describe();
  ASSERT_EQ(mkdir((a.watch() + "/proj").c_str(), 0700), 0);
  if (with_file) WriteFile(a.watch() + "/proj/theirs.txt", "theirs");
  ASSERT_TRUE(WaitFor([&] { return ServerHas("proj") && (!with_file || ServerHas("proj/theirs.txt")); }, kWaitMs))
      << a.Log();
  std::string faults;
  if (with_file) {
    faults = "download /proj sid " + std::to_string(ReadServerObject(server.db(), "proj/theirs.txt").sync_id) + "\n";
  }
  server.SetFaults(faults);

  ASSERT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/proj") || !ServerHas("proj"); }, kWaitMs)) << b.Log();
  EXPECT_TRUE(ServerHas("proj")) << "the other computer's folder was removed from the server\n" << b.Log();
  if (with_file) {
    EXPECT_TRUE(Holds(b, "proj/theirs.txt", "theirs")) << b.Log();
    EXPECT_EQ(ReadFile(server.root() + "/proj/theirs.txt"), "theirs");
  }
  EXPECT_TRUE(InStep()) << b.Log();
  EXPECT_TRUE(PathExists(a.watch() + "/proj")) << a.Log();
  EXPECT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/proj"); }, kWaitMs)) << b.Log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FolderAgainTest,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& p) {
                           return "P" + std::to_string(std::get<0>(p.param)) +
                                  (std::get<1>(p.param) ? "WithAFile" : "Empty");
                         });
