// A folder made with a few files and removed whole while two real daemons
// keep it in step: no file-status row of the folder, nor of anything that
// was in it, may outlive it on either side.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;

class FolderRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }
  bool InStep() {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kWaitMs);
  }
  static void MakeFolder(const std::string& dir) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    for (int i = 0; i < 3; ++i) WriteFile(dir + "/f" + std::to_string(i) + ".txt", dir + std::to_string(i));
  }
  void ExpectNoRowsOfMissingPaths() {
    for (SyncClientProcess* p : {&a, &b}) {
      bool read = false;
      std::string missing;
      EXPECT_TRUE(WaitFor([&] { return (missing = RowsOfMissingPaths(*p, &read)).empty() && read; }, 10000))
          << p->watch() << (read ? ": file-status rows of missing paths:" + missing : ": rows cannot be read") << "\n"
          << p->Log();
    }
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), "client=beta\nsession=session-b\n"};
};

}  // namespace

// Removed at once (its events still in flight on the side that made it),
// once the server has it, and once the other side has it (a server removal
// there, while its downloads may still run).
TEST_F(FolderRowsTest, AFolderRemovedWholeLeavesNoRowOnEitherSide) {
  ASSERT_EQ(mkdir((a.watch() + "/top").c_str(), 0700), 0);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
      const std::string rel = "top/s" + std::to_string(round) + "_" + std::to_string(i);
      MakeFolder(a.watch() + "/" + rel);
      made.push_back(rel);
    }
    std::filesystem::remove_all(a.watch() + "/" + made[0]);
    ASSERT_TRUE(WaitFor([&] { return PathExists(server.root() + "/" + made[1] + "/f2.txt"); }, kWaitMs));
    std::filesystem::remove_all(a.watch() + "/" + made[1]);
    ASSERT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/" + made[2] + "/f0.txt"); }, kWaitMs));
    std::filesystem::remove_all(a.watch() + "/" + made[2]);
  }
  ASSERT_TRUE(InStep()) << a.Log() << b.Log();
  ExpectNoRowsOfMissingPaths();
}

// The other side down while folders are made and removed, then started
// again, killed at once, and started once more: it learns of each folder's
// creation and removal in one pull, while its first run's rows and
// downloads may be left half done.
TEST_F(FolderRowsTest, FoldersMadeAndRemovedWhileTheOtherSideWasDownLeaveNoRow) {
  ASSERT_EQ(mkdir((a.watch() + "/top").c_str(), 0700), 0);
  ASSERT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/top"); }, kWaitMs));
  for (int round = 0; round < 4; ++round) {
    b.Kill();
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) {
      const std::string rel = "top/r" + std::to_string(round) + "_" + std::to_string(i);
      MakeFolder(a.watch() + "/" + rel);
      made.push_back(rel);
    }
    ASSERT_TRUE(WaitFor([&] { return PathExists(server.root() + "/" + made[3] + "/f2.txt"); }, kWaitMs));
    for (int i = 0; i < 3; ++i) std::filesystem::remove_all(a.watch() + "/" + made[i]);
    ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/" + made[2]); }, kWaitMs)) << a.Log();
    b.Start();
    std::filesystem::remove_all(a.watch() + "/" + made[3]);
  }
  ASSERT_TRUE(InStep()) << a.Log() << b.Log();
  ExpectNoRowsOfMissingPaths();
}
