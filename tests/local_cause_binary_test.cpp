// The real daemon meeting a cause on its own computer: a disk that runs full
// under the watched folder, a file it may not read, a sub-folder it may not
// write into. Each cause is named once, at [WARNING], in words with the path
// and the system's reason; the change waits and is tried again quietly (a
// [DEBUG] line a try), a download that cannot be placed is not fetched
// again at every try, and everything is back in step within seconds once
// the cause is gone.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file-status-db.h"
#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;
// Tries the tests wait for while a cause lasts: about a minute of a parked
// change's retries, which a day of them repeats.
constexpr int kQuietTries = 8;

std::string ProtoConf(int proto) {
  return proto == 3 ? "" : "proto_version=" + std::to_string(proto) + "\nnative_client=false\n";
}

// The lines of `log` at [WARNING] or above, but for the start-up line of a
// daemon of protocol 1 or 2 that finds no user interface listening.
std::vector<std::string> ProblemLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Could not open pipe: no user interface is listening") != std::string::npos) continue;
    for (const char* tag : {"[WARNING]", "[ERROR]", "[CRIT]", "[ALERT]", "[EMERG]"}) {
      if (line.find(tag) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Lines of `log` holding every text of `texts`.
int LinesWith(const std::string& log, const std::vector<std::string>& texts) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

class LocalCauseTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.Describe();
    client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(GetParam()));
    // The workers' quiet tries are counted in their [DEBUG] lines.
    WriteFile(client->home() + "/state/log/tallowmere_c.debug", "worker_debug=7\n");
  }
  void TearDown() override {
    if (client && client->running()) {
      EXPECT_EQ(client->Stop(), 0) << client->Log();
    }
  }

  // Readies the daemon to run as an ordinary user, for the permissions to
  // bite: under root it runs as nobody, the private folder opened to it
  // first (files readable only: a configuration others may write is
  // refused). False (with `why`) when it cannot be done.
  bool AsOrdinaryUser(std::string* why) {
    if (geteuid() != 0) return true;
    if (access("/usr/bin/setpriv", X_OK) != 0) {
      *why = "running as root without /usr/bin/setpriv: the daemon cannot be run as an ordinary user";
      return false;
    }
    chmod(client->home().c_str(), 0777);
    for (const auto& e : std::filesystem::recursive_directory_iterator(client->home())) {
      if (!e.is_symlink()) chmod(e.path().c_str(), e.is_directory() ? 0777 : 0644);
    }
    // The socket folder must be the daemon's user's own, closed to others.
    const std::string sockets = client->home() + "/state";
    if (chown(sockets.c_str(), 65534, 65534) != 0 || chmod(sockets.c_str(), 0700) != 0) {
      *why = "the socket folder cannot be given to nobody";
      return false;
    }
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
  }
  void StartDaemon() { client->StartAs(prefix); }
  // The mode a file or folder gets back once its cause is mended.
  static mode_t Open(bool folder) { return geteuid() == 0 ? 0777 : folder ? 0755 : 0644; }

  bool ServerHolds(const std::string& rel, const std::string& content) {
    return WaitFor([&] { return ReadFile(server.root() + "/" + rel) == content; }, kWaitMs);
  }
  bool ClientHolds(const std::string& rel, const std::string& content) {
    const std::string p = client->watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  // The change of `rel` was tried quietly at least `n` times.
  bool TriedQuietly(const std::string& rel, int n) {
    return WaitFor([&] { return LinesWith(client->Log(), {"[DEBUG]", "'/" + rel + "' still waits"}) >= n; },
                   kWaitMs + 10000 * n);
  }
  int Fetches(const std::string& rel) { return CountOf(server.Output(), "content sent: /" + rel + "\n"); }

  SyncServerProcess server;
  std::unique_ptr<SyncClientProcess> client;
  std::vector<std::string> prefix;  // runs the daemon as an ordinary user
};

// A file the user made unreadable: named once with its path and the reason,
// tried again quietly, uploaded once it can be read.
TEST_P(LocalCauseTest, AnUnreadableFileIsNamedOnceAndGoesUpOnceItCanBeRead) {
  const std::string locked = client->watch() + "/locked.txt";
  WriteFile(client->watch() + "/plain.txt", "plain");
  WriteFile(locked, "kept from the daemon");
  std::string why;
  if (!AsOrdinaryUser(&why)) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  StartDaemon();
  ASSERT_TRUE(ServerHolds("plain.txt", "plain")) << client->Log();
  ASSERT_TRUE(TriedQuietly("locked.txt", kQuietTries)) << client->Log();

  const std::string log = client->Log();
  EXPECT_EQ(LinesWith(log, {"[WARNING]", locked, "Permission denied"}), 1) << log;
  EXPECT_EQ(ProblemLines(log).size(), 1u) << "the cause named once, nothing else a problem\n" << Joined(ProblemLines(log));
  EXPECT_FALSE(PathExists(server.root() + "/locked.txt"));

  ASSERT_EQ(chmod(locked.c_str(), Open(false)), 0);
  ASSERT_TRUE(ServerHolds("locked.txt", "kept from the daemon")) << client->Log();
  EXPECT_EQ(ProblemLines(client->Log()).size(), 1u) << Joined(ProblemLines(client->Log()));
}

// A sub-folder made read-only while the other computer adds two files in it
// and removes another: the folder named once with the reason however many
// downloads it holds back, and the file that cannot go to the trash once;
// the new content fetched at most twice while it waits; everything carried
// out once the folder can be written again.
TEST_P(LocalCauseTest, AReadOnlySubFolderIsNamedOnceItsDownloadWaitsWithoutFetchingAgain) {
  std::string why;
  std::filesystem::create_directories(client->watch() + "/ro");
  WriteFile(client->watch() + "/ro/old.txt", "old");
  WriteFile(client->watch() + "/ro/gone.txt", "gone soon");
  if (!AsOrdinaryUser(&why)) GTEST_SKIP() << why;
  StartDaemon();
  // The server first: the daemon's databases are read here only once the
  // daemon made them (a reader as root must not come first).
  ASSERT_TRUE(ServerHolds("ro/old.txt", "old")) << client->Log();
  ASSERT_TRUE(ServerHolds("ro/gone.txt", "gone soon")) << client->Log();
  for (const char* rel : {"ro/old.txt", "ro/gone.txt"}) {
    ASSERT_TRUE(WaitFor([&] { return client->RecordedSyncId(std::string("/") + rel) != 0; }, kWaitMs))
        << client->Log();
  }
  // Every report of the daemon's own uploads has come back.
  ASSERT_TRUE(WaitFor([&] { return client->FileStatus("/ro/gone.txt") == FSTAT_SYNCED; }, kWaitMs)) << client->Log();

  const std::string folder = client->watch() + "/ro";
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(WriteAsOtherClient(server, "ro/new.txt", "from the other computer"), SPROTO_RES_OK);
  ASSERT_EQ(WriteAsOtherClient(server, "ro/new2.txt", "and one more"), SPROTO_RES_OK);
  const uint64_t gone = ReadServerObject(server.db(), "ro/gone.txt").sync_id;
  ASSERT_EQ(V3Connection(server.port()).Remove(gone, "/ro/gone.txt").code, SPROTO_RES_OK);
  ASSERT_TRUE(TriedQuietly("ro/new.txt", kQuietTries)) << client->Log();
  ASSERT_TRUE(TriedQuietly("ro/gone.txt", 2)) << client->Log();
  ASSERT_TRUE(TriedQuietly("ro/new2.txt", 2)) << client->Log();

  const std::string log = client->Log();
  EXPECT_EQ(LinesWith(log, {"[WARNING]", "'" + folder + "'", "Permission denied"}), 1) << log;
  EXPECT_EQ(LinesWith(log, {"[WARNING]", "Permission denied", "'/ro/gone.txt'"}), 1) << log;
  EXPECT_EQ(ProblemLines(log).size(), 2u) << Joined(ProblemLines(log));
  EXPECT_LE(Fetches("ro/new.txt"), 2) << "the content is not fetched again at every try\n" << server.Output();
  EXPECT_LE(Fetches("ro/new2.txt"), 2) << server.Output();
  EXPECT_FALSE(PathExists(folder + "/new.txt"));
  EXPECT_EQ(ReadFile(folder + "/gone.txt"), "gone soon");

  ASSERT_EQ(chmod(folder.c_str(), Open(true)), 0);
  ASSERT_TRUE(ClientHolds("ro/new.txt", "from the other computer")) << client->Log();
  ASSERT_TRUE(ClientHolds("ro/new2.txt", "and one more")) << client->Log();
  EXPECT_TRUE(WaitFor([&] { return !PathExists(folder + "/gone.txt"); }, kWaitMs)) << client->Log();
  EXPECT_EQ(ReadFile(folder + "/old.txt"), "old");
  EXPECT_EQ(ProblemLines(client->Log()).size(), 2u) << Joined(ProblemLines(client->Log()));
}

INSTANTIATE_TEST_SUITE_P(Protocols, LocalCauseTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "Protocol" + std::to_string(p.param); });

// The watched folder on a small tmpfs that runs full while the other
// computer sends files: the full disk is named once, in words, with the
// folder; the downloads wait quietly and land once there is room.
class LocalFullDiskTest : public LocalCauseTest {
 protected:
  void SetUp() override {
    LocalCauseTest::SetUp();
    if (const std::string why = MountSmallDisk(client->watch(), "8m"); !why.empty()) {
      client.reset();
      GTEST_SKIP() << why;
    }
    mounted = true;
    client->Start();
  }
  void TearDown() override {
    LocalCauseTest::TearDown();
    if (mounted) umount2(client->watch().c_str(), MNT_DETACH);
  }
  bool mounted = false;
};

TEST_P(LocalFullDiskTest, AFullDiskIsNamedOnceAndTheDownloadsLandOnceThereIsRoom) {
  WriteFile(client->watch() + "/mine.txt", "mine");
  ASSERT_TRUE(ServerHolds("mine.txt", "mine")) << client->Log();
  ASSERT_EQ(ResizeSmallDisk(client->watch(), "1m"), "");
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(RandomBytes(1200 * 1024, 20 + i));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WriteAsOtherClient(server, "big" + std::to_string(i) + ".bin", sent[i]), SPROTO_RES_OK);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TriedQuietly("big" + std::to_string(i) + ".bin", kQuietTries)) << client->Log();

  const std::string named =
      "no space left on the disk of '" + client->watch() + "': downloads wait until there is room";
  const std::string log = client->Log();
  EXPECT_EQ(CountOf(log, named), 1) << log;
  EXPECT_EQ(ProblemLines(log).size(), 1u) << Joined(ProblemLines(log));

  ASSERT_EQ(ResizeSmallDisk(client->watch(), "8m"), "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ClientHolds("big" + std::to_string(i) + ".bin", sent[i])) << client->Log();
  EXPECT_EQ(ReadFile(client->watch() + "/mine.txt"), "mine");
  EXPECT_EQ(ProblemLines(client->Log()).size(), 1u) << Joined(ProblemLines(client->Log()));
}

INSTANTIATE_TEST_SUITE_P(Protocols, LocalFullDiskTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "Protocol" + std::to_string(p.param); });

}  // namespace
