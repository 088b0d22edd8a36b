// The watched folder is held from start-up on: two real daemons and the
// test sync server, with the watched folder's path exchanged for a link to a
// folder outside (by another process, in a loop) while the other computer's
// files arrive; and a `watch` that names a link the user made.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 90000;
const std::string kWork = ".QarnivelWorkingDirectory";

class WatchedRootSwapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.running()) << server.Describe(); }

  static bool Holds(const std::string& folder, const std::string& rel, const std::string& content) {
    const std::string p = folder + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  static std::string Name(int i) {
    char name[16];
    snprintf(name, sizeof name, "o%03d.txt", i);
    return name;
  }
  // Everything in `folder`, the hidden entries included, one path a line.
  static std::string Everything(const std::string& folder) {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      all += std::filesystem::relative(e.path(), folder).string() + "\n";
    }
    return all;
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), "client=beta\nsession=session-b\n"};
};

TEST_F(WatchedRootSwapTest, TheFolderExchangedWithALinkDuringDownloadsWritesNothingOutsideAndIsWatchedAgain) {
  // The user's own folder the link leads to.
  TempDir outside;
  WriteFile(outside / "bait.txt", "the user's own");
  a.Start();
  b.Start();
  WriteFile(a.watch() + "/first.txt", "before");
  ASSERT_TRUE(Holds(b.watch(), "first.txt", "before")) << b.Log();

  Child swap({std::string(TOOLS_BIN_DIR) + "/swap-loop/swap-loop", b.watch(), outside.path()});
  ASSERT_TRUE(WaitFor([&] { return swap.Output().find("ready") != std::string::npos; }, kWaitMs))
      << swap.Output();
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) WriteFile(a.watch() + "/" + Name(i), "from alpha " + std::to_string(i));
  // The other computer's files reach the server, and some of them B, while
  // the loop runs; B saw its folder go.
  ASSERT_TRUE(WaitFor([&] { return FolderContents(server.root()).size() == kFiles + 1u; }, kWaitMs))
      << server.Describe();
  auto arrived = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      n += PathExists(b.watch() + "/" + Name(i)) || PathExists(outside / Name(i)) ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return arrived() >= 10 && b.Log().find("was removed or moved") != std::string::npos; },
                      kWaitMs))
      << b.Log();
  ASSERT_TRUE(swap.Signal(SIGTERM));
  ASSERT_EQ(swap.Wait(10000), 0) << swap.Output();
  struct stat st;
  ASSERT_EQ(lstat(b.watch().c_str(), &st), 0);
  ASSERT_TRUE(S_ISDIR(st.st_mode)) << "the folder is back in its place";

  EXPECT_EQ(Everything(outside.path()), "bait.txt\n") << "nothing is written outside the watched folder";
  EXPECT_EQ(ReadFile(outside / "bait.txt"), "the user's own");

  // Once the path names the folder again, everything arrives and the
  // watcher sees new files again.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(Holds(b.watch(), Name(i), "from alpha " + std::to_string(i))) << Name(i) << "\n" << b.Log();
  }
  WriteFile(b.watch() + "/after.txt", "from beta");
  EXPECT_TRUE(Holds(a.watch(), "after.txt", "from beta")) << "B's watcher runs again\n" << b.Log();
  EXPECT_EQ(Everything(outside.path()), "bait.txt\n") << "nothing is written outside, later either";
  EXPECT_TRUE(b.Alive());
}

TEST_F(WatchedRootSwapTest, AWatchNamingALinkToAFolderSyncsBothWays) {
  // `watch` names a link the user made to the folder kept elsewhere.
  const std::string real = b.home() + "/elsewhere/Sync";
  std::filesystem::create_directories(b.home() + "/elsewhere");
  ASSERT_EQ(rename(b.watch().c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), b.watch().c_str()), 0);
  WriteFile(real + "/from-b.txt", "made on beta");
  a.Start();
  b.Start();
  EXPECT_TRUE(Holds(a.watch(), "from-b.txt", "made on beta")) << b.Log();
  WriteFile(a.watch() + "/from-a.txt", "made on alpha");
  EXPECT_TRUE(Holds(real, "from-a.txt", "made on alpha")) << b.Log();
  WriteFile(real + "/later-b.txt", "watched on beta");
  EXPECT_TRUE(Holds(a.watch(), "later-b.txt", "watched on beta")) << "B's watcher sees the folder\n" << b.Log();
  struct stat st;
  EXPECT_EQ(lstat((real + "/" + kWork).c_str(), &st), 0) << "the working folder lies in the folder linked to";
  EXPECT_EQ(lstat(b.watch().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as the user made it";
  const std::string log = b.Log();
  EXPECT_EQ(log.find("on another device than the folder synchronised so far"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to createFile to watch"), std::string::npos) << log;
}

}  // namespace
