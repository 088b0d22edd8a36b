// Renames made while a daemon was stopped, against a folder rename made on
// the other computer meanwhile: two real daemons and the real test server.
// A rename is a removal of the old name and a creation of the new one; a
// daemon that was stopped finds both at its start-up rescan, which never
// removes anything on the server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;

std::string ProtocolConf(int version) {
  return version == 3 ? "" : "proto_version=" + std::to_string(version) + "\nnative_client=false\n";
}

class OfflineRenameTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }

  // A, B and the server hold the same files.
  bool InStep() {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kWaitMs);
  }
  // A, B and the server all hold exactly `expected`.
  bool AllHold(const std::map<std::string, std::string>& expected) {
    return WaitFor([&] {
      return FolderContents(a.watch()) == expected && FolderContents(b.watch()) == expected &&
             FolderContents(server.root()) == expected;
    }, kWaitMs);
  }
  // What each side holds, B's trash and every log, for a failure message.
  std::string Sides() {
    std::string out;
    auto list = [&](const char* title, const std::string& root) {
      out += title;
      for (const auto& f : FolderContents(root)) {
        out += "  " + f.first + " (" + std::to_string(f.second.size()) + " bytes)\n";
      }
    };
    list("A:\n", a.watch());
    list("B:\n", b.watch());
    list("server:\n", server.root());
    list("B's trash:\n", b.trash());
    return out + "B's log:\n" + b.Log() + "A's log:\n" + a.Log() + "server's output:\n" + server.Output();
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), ProtocolConf(GetParam()) + "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), ProtocolConf(GetParam()) + "client=beta\nsession=session-b\n"};
};

}  // namespace

// B, stopped, renames a file: the old name comes back from the server and
// the new one is uploaded.
TEST_P(OfflineRenameTest, AFileRenamedWhileTheDaemonWasStoppedEndsUnderBothNames) {
  const std::string content = RandomBytes(30 * 1024, 8);
  ASSERT_EQ(mkdir((a.watch() + "/s").c_str(), 0700), 0);
  WriteFile(a.watch() + "/s/notes.txt", content);
  ASSERT_TRUE(InStep()) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/s/notes.txt") != 0; }, kWaitMs));
  ASSERT_EQ(b.Stop(), 0);
  ASSERT_EQ(std::rename((b.watch() + "/s/notes.txt").c_str(), (b.watch() + "/s/final.txt").c_str()), 0);
  b.Start();
  const std::map<std::string, std::string> expected = {{"s/notes.txt", content}, {"s/final.txt", content}};
  EXPECT_TRUE(AllHold(expected)) << Sides();
}

// B, stopped, renames a file inside folder s/d2 twice while A renames the
// folder to s/d3. The server removes s/d2 with everything in it, A's name
// s/d3/notes.txt holds the content, and B's new name is a new file in the
// old folder: it stays, is uploaded and brings s/d2 back. Both names end on
// both computers and the server; nothing is lost, and B's trash receives
// nothing that was not in step.
TEST_P(OfflineRenameTest, AFileRenamedInAFolderTheOtherSideRenamedEndsUnderBothNames) {
  const std::string content = RandomBytes(30 * 1024, 7);
  ASSERT_EQ(mkdir((a.watch() + "/s").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((a.watch() + "/s/d2").c_str(), 0700), 0);
  WriteFile(a.watch() + "/s/d2/notes.txt", content);
  WriteFile(a.watch() + "/s/d2/other.txt", "untouched");
  ASSERT_TRUE(InStep()) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/s/d2/notes.txt") != 0; }, kWaitMs));

  ASSERT_EQ(b.Stop(), 0);
  ASSERT_EQ(std::rename((a.watch() + "/s/d2").c_str(), (a.watch() + "/s/d3").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return !PathExists(server.root() + "/s/d2") && PathExists(server.root() + "/s/d3/notes.txt");
  }, kWaitMs)) << a.Log();
  ASSERT_EQ(std::rename((b.watch() + "/s/d2/notes.txt").c_str(), (b.watch() + "/s/d2/renamed.txt").c_str()), 0);
  ASSERT_EQ(std::rename((b.watch() + "/s/d2/renamed.txt").c_str(), (b.watch() + "/s/d2/final.txt").c_str()), 0);
  b.Start();

  const std::map<std::string, std::string> expected = {
      {"s/d3/notes.txt", content},
      {"s/d3/other.txt", "untouched"},
      {"s/d2/final.txt", content},
  };
  EXPECT_TRUE(AllHold(expected)) << Sides();
  // B's trash holds only what was in step (the old folder's files under
  // their synchronised names), never the new name.
  for (const auto& f : FolderContents(b.trash())) {
    const std::string name = f.first.substr(f.first.rfind('/') + 1);
    EXPECT_TRUE(name == "other.txt" || name == "notes.txt") << f.first << " went to B's trash";
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, OfflineRenameTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });
