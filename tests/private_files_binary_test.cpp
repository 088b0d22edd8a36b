// The real daemon on a machine shared with other users: what it keeps about
// the user's files (databases, signatures, log and their folders) is the
// user's alone, a download keeps the mode of the file it replaces, and a
// working folder another user made first is never used.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

int ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string ProtoConf(int proto) {
  return proto == 3 ? "" : "proto_version=" + std::to_string(proto) + "\nnative_client=false\n";
}

std::string ProtoName(const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); }

class PrivateFilesBinaryTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    old_mask = umask(022);
    ASSERT_TRUE(server.running());
  }
  void TearDown() override {
    if (client && client->running()) {
      EXPECT_EQ(client->Stop(), 0) << client->Log();
    }
    umask(old_mask);
  }

  // The server takes `content` as the new version of `rel`.
  void OnServer(const std::string& rel, const std::string& content) {
    ASSERT_EQ(WriteAsOtherClient(server, rel, content), SPROTO_RES_OK);
  }
  bool Holds(const std::string& rel, const std::string& content) {
    const std::string p = client->watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }

  mode_t old_mask = 0;
  SyncServerProcess server;
  std::unique_ptr<SyncClientProcess> client;
};

// One table over what the daemon creates and what a download replaces.
TEST_P(PrivateFilesBinaryTest, WhatTheDaemonKeepsIsTheUsersAloneAndADownloadKeepsTheMode) {
  client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(GetParam()));
  // The daemon makes its own folders: none of them exists before (the rule
  // file, which the user provides, is kept).
  fs::remove_all(client->db());
  fs::remove_all(client->home() + "/state/log");
  WriteFile(client->watch() + "/private.txt", "first version");
  ASSERT_EQ(0, chmod((client->watch() + "/private.txt").c_str(), 0600));
  client->Start();
  ASSERT_TRUE(WaitFor([&] { return PathExists(server.root() + "/private.txt"); }, kWaitMs)) << client->Log();
  ASSERT_TRUE(WaitFor([&] { return client->RecordedSyncId("/private.txt") != 0; }, kWaitMs)) << client->Log();

  OnServer("private.txt", "second version from the server");
  OnServer("new.txt", "a new file");
  ASSERT_TRUE(Holds("private.txt", "second version from the server")) << client->Log();
  ASSERT_TRUE(Holds("new.txt", "a new file")) << client->Log();

  struct Row {
    const char* what;
    std::string path;
    int mode;
  };
  std::vector<Row> rows = {
      {"replaced private file", client->watch() + "/private.txt", 0600},
      {"new file (umask 022)", client->watch() + "/new.txt", 0644},
      {"database folder", client->db(), 0700},
      {"log folder", client->home() + "/state/log", 0700},
      {"signature folder", client->db() + "/sign", 0700},
      {"working folder", client->watch() + "/.QarnivelWorkingDirectory", 0700},
      {"event database", client->db() + "/event-db.sqlite", 0600},
      {"file-status database", client->db() + "/file-status.sqlite", 0600},
      {"watch-info database", client->db() + "/watch-info.sqlite", 0600},
      {"log", client->LogPath(), 0600},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.mode, ModeOf(r.path)) << r.what << ": " << r.path;
  }
  // Signature files: a temporary one may be renamed into place between the
  // listing and its look; every one still there is checked.
  int signatures = 0;
  for (const auto& e : fs::directory_iterator(client->db() + "/sign")) {
    const int mode = ModeOf(e.path().string());
    if (mode == -1) continue;  // gone since the listing
    EXPECT_EQ(0600, mode) << "signature file: " << e.path().string();
    ++signatures;
  }
  EXPECT_GT(signatures, 0) << "signature files must be there";
}

// A working folder another user made first (open to all, in a watched
// folder others may write in): without it no download can be placed, so
// start-up ends (exit status 255) before anything is synchronised, naming
// the folder once, with what to do.
TEST_P(PrivateFilesBinaryTest, AWorkingFolderAnotherUserMadeFirstEndsStartUp) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user (nobody) needs root";
  client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(GetParam()));
  const std::string theirs = client->watch() + "/.QarnivelWorkingDirectory";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
  ASSERT_EQ(0, chmod(theirs.c_str(), 0777));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  WriteFile(client->watch() + "/secret.txt", "private content");
  ASSERT_EQ(0, chmod((client->watch() + "/secret.txt").c_str(), 0600));
  OnServer("from-server.txt", "server content");
  client->Start();
  EXPECT_EQ(client->Wait(kWaitMs), 255) << client->Output() << client->Log();
  const std::string said = "the working folder " + theirs +
                           " is not a folder of this user's own (it belongs to another user (uid 65534)): without "
                           "it no download can be placed; remove it (as its owner or root) and start the daemon "
                           "again";
  const std::string out = client->Output();
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find(said), out.rfind(said)) << "said once\n" << out;
  EXPECT_NE(client->Log().find(said), std::string::npos) << client->Log();
  EXPECT_TRUE(fs::is_empty(theirs)) << "nothing may be written into another user's folder";
  EXPECT_FALSE(PathExists(client->watch() + "/from-server.txt"));
  EXPECT_FALSE(PathExists(server.root() + "/secret.txt")) << "no half daemon: nothing is uploaded either";
  client.reset();  // it has ended
}

// One that takes the place of the daemon's own while it runs is named once;
// the download waits without an error line at every try, and goes on once
// the folder is the user's own again.
TEST_P(PrivateFilesBinaryTest, AWorkingFolderOfAnotherUserAppearingLaterIsNamedOnceAndDownloadsWait) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user (nobody) needs root";
  client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(GetParam()));
  client->Start();
  const std::string working = client->watch() + "/.QarnivelWorkingDirectory";
  ASSERT_TRUE(WaitFor([&] { return client->Log().find("main thread starts receiving events") != std::string::npos; },
                      kWaitMs))
      << client->Log();
  ASSERT_TRUE(PathExists(working));
  // Another user's folder takes its place in one step (a rename over the
  // empty folder), so the daemon never finds the name free.
  const std::string theirs = client->home() + "/theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
  ASSERT_EQ(0, chmod(theirs.c_str(), 0777));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  ASSERT_EQ(0, rename(theirs.c_str(), working.c_str())) << strerror(errno);
  OnServer("from-server.txt", "server content");
  WriteFile(client->watch() + "/made here.txt", "made here");
  // The download is tried, waits and is tried again.
  const std::string waits = "'/from-server.txt' waits";
  ASSERT_TRUE(WaitFor([&] { return CountOf(client->Log(), waits) >= 3; }, kWaitMs)) << client->Log();
  const std::string log = client->Log();
  const std::string said = "the working folder " + working + " is not a folder of this user's own";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said once\n" << log;
  EXPECT_EQ(CountOf(log, "[ERROR]"), 1) << "one error line, the one that names the folder\n" << log;
  EXPECT_TRUE(fs::is_empty(working)) << "nothing may be written into another user's folder";
  EXPECT_TRUE(client->Alive());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/made here.txt") == "made here"; }, kWaitMs))
      << "changes made here are still uploaded\n" << client->Log();

  // Gone again: the daemon makes its own, and the download is placed.
  ASSERT_EQ(0, rmdir(working.c_str()));
  EXPECT_TRUE(Holds("from-server.txt", "server content")) << client->Log();
  // Said by the next look at the folder, which may come just after the
  // download was placed.
  EXPECT_TRUE(WaitFor([&] {
    return client->Log().find("the working folder " + working + " is this user's own again") != std::string::npos;
  }, kWaitMs)) << client->Log();
}

// A private file edited here and on another computer: the edit here is set
// aside as a conflict copy, and the other computer's version put in its
// place stays as private as the file it stands in for.
TEST_P(PrivateFilesBinaryTest, TheServersVersionPlacedAfterAConflictKeepsThePrivateMode) {
  client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(GetParam()));
  const std::string path = client->watch() + "/private.txt";
  WriteFile(path, "first version");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  client->Start();
  ASSERT_TRUE(WaitFor([&] { return client->RecordedSyncId("/private.txt") != 0; }, kWaitMs)) << client->Log();
  ASSERT_EQ(client->Stop(), 0);
  WriteFile(path, "edited here while stopped");
  OnServer("private.txt", "edited elsewhere");
  client->Start();
  ASSERT_TRUE(Holds("private.txt", "edited elsewhere")) << client->Log();
  std::string copy;
  for (const auto& e : fs::directory_iterator(client->watch())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("private", 0) == 0 && name != "private.txt") copy = e.path().string();
  }
  ASSERT_FALSE(copy.empty()) << client->Log();
  EXPECT_EQ(ReadFile(copy), "edited here while stopped");
  EXPECT_EQ(ModeOf(copy), 0600) << copy;
  EXPECT_EQ(ModeOf(path), 0600) << "the other computer's version in the private file's place";
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrivateFilesBinaryTest, ::testing::Values(3, 1), ProtoName);

}  // namespace
