// The real daemon facing trees nobody plans for: more folders than it may
// watch (the ones beyond its share of the user's watches are kept in step by
// rescans), a tree thousands of folders deep (memory stays small, what lies
// beyond the longest path the server takes is named once, and ordinary
// changes keep flowing), and log lines of a bounded length.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

constexpr int kSyncWaitMs = 60000;

// The peak resident memory of process `pid` in KiB (VmHWM); -1 when unknown.
long PeakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t LongestLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  size_t longest = 0;
  while (std::getline(in, line)) longest = std::max(longest, line.size());
  return longest;
}

// Makes `depth` folders named `name`, each inside the one before, below
// `top`, working from an open folder so that no path grows past the
// system's limit; false when one could not be made.
bool MakeNested(const std::string& top, const std::string& name, int depth) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = dir >= 0;
  for (int i = 0; ok && i < depth; ++i) {
    ok = mkdirat(dir, name.c_str(), 0755) == 0;
    const int next = ok ? openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(dir);
    dir = next;
    ok = ok && dir >= 0;
  }
  if (dir >= 0) close(dir);
  return ok;
}

bool ServerHolds(const SyncServerProcess& server, const std::string& rel, const std::string& content) {
  const std::string path = server.root() + "/" + rel;
  return PathExists(path) && ReadFile(path) == content;
}

}  // namespace

TEST(UnwatchedFolderTest, AFileMadeInAFolderLeftUnwatchedStillSyncsThroughRescans) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Describe();
  SyncClientProcess client(server.port());
  std::filesystem::create_directories(client.watch() + "/quiet/inner");
  WriteFile(client.watch() + "/quiet/inner/first.txt", "first");
  // One watch only, for the watched folder: every folder in it is rescanned
  // instead, every 200 ms.
  client.Start({"QARN_WATCH_LIMIT=1", "QARN_UNWATCHED_RESCAN_MS=200"}, CLIENT_SEAMS_BIN);
  ASSERT_TRUE(WaitFor([&] { return ServerHolds(server, "quiet/inner/first.txt", "first"); }, kSyncWaitMs))
      << client.Log();

  WriteFile(client.watch() + "/quiet/inner/late.txt", "late");
  WriteFile(client.watch() + "/top.txt", "top");
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "top.txt", "top"); }, kSyncWaitMs)) << client.Log();
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "quiet/inner/late.txt", "late"); }, kSyncWaitMs))
      << client.Log();
  // A change that only a rescan finds, also one made well after start-up.
  WriteFile(client.watch() + "/quiet/inner/late.txt", "later");
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "quiet/inner/late.txt", "later"); }, kSyncWaitMs))
      << client.Log();

  const std::string log = client.Log();
  // Said once: which folder, the limit, and how to raise it.
  EXPECT_EQ(CountOf(log, "fs.inotify.max_user_watches"), 1) << log;
  EXPECT_EQ(CountOf(log, "is not watched"), 1) << log;
  EXPECT_NE(log.find("'quiet' is not watched"), std::string::npos) << log;
  EXPECT_NE(log.find("of at most 1 watches"), std::string::npos) << log;
  EXPECT_EQ(client.Stop(), 0);
}

// The longest full local path the test daemons' rule file lets through.
constexpr size_t kMaxFullPath = 4096;

// `name` repeated `depth` times as a relative path ("n/n/n").
std::string Nested(const std::string& name, size_t depth) {
  std::string path;
  for (size_t i = 0; i < depth; ++i) path += (i ? "/" : "") + name;
  return path;
}

// Whether the server holds the folder `rel`.
bool ServerHasFolder(const SyncServerProcess& server, const std::string& rel) {
  std::vector<ServerEvent> events;
  if (!ReadServerEvents(server.db(), &events)) return false;
  bool there = false;
  for (const ServerEvent& e : events) {
    if (e.path == rel) there = e.exists;
  }
  return there;
}

// Makes `depth` folders `name` nested in the watched folder, then a file at
// the top: the file arrives (its change is not held up by the tree queued
// meanwhile), and so does the folder `wait_depth` deep; none
// deeper than the server takes does, and the folder where that limit is
// crossed is named once. The log has no line longer than 4096 bytes.
void NestedFoldersAndALaterFile(const std::string& name, size_t depth, size_t wait_depth, SyncClientProcess& client,
                                const SyncServerProcess& server) {
  ASSERT_TRUE(MakeNested(client.watch(), name, static_cast<int>(depth)));
  WriteFile(client.watch() + "/after.txt", "after");
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "after.txt", "after"); }, kSyncWaitMs)) << client.Log();
  const size_t taken = (kMaxFullPath - client.watch().size()) / (name.size() + 1);
  ASSERT_LT(taken, depth);
  ASSERT_LE(wait_depth, taken);
  // The walk of thousands of levels is slow on a loaded machine: the bounds
  // are generous, and met in seconds on an idle one.
  EXPECT_TRUE(WaitFor([&] { return ServerHasFolder(server, Nested(name, wait_depth)); }, kSyncWaitMs * 4))
      << client.Log();
  const std::string said = "longer than the server takes (4096 characters";
  EXPECT_TRUE(WaitFor([&] { return CountOf(client.Log(), said) >= 1; }, kSyncWaitMs * 4));
  EXPECT_FALSE(ServerHasFolder(server, Nested(name, taken + 1)));
  const std::string log = client.Log();
  EXPECT_EQ(CountOf(log, said), 1) << log;
  EXPECT_EQ(CountOf(log, "unusable path"), 0) << log;
  EXPECT_LE(LongestLine(log), 4096u);
}

// A daemon whose log keeps the levels a shipped one has: the warnings stay
// in the log, however many paths the workers handle.
void StartQuiet(SyncClientProcess& client) {
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "");
  client.Start();
}

TEST(DeepTreeTest, ThreeThousandNestedFoldersStaySmallAndALaterFileStillSyncs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What this measures is the shipped build's memory and pace: a sanitizer
  // multiplies both. The limit said once is the next test's, at any pace.
  GTEST_SKIP() << "the deep tree is measured in the shipped build";
#endif
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Describe();
  SyncClientProcess client(server.port());
  StartQuiet(client);
  WriteFile(client.watch() + "/before.txt", "before");
  ASSERT_TRUE(WaitFor([&] { return ServerHolds(server, "before.txt", "before"); }, kSyncWaitMs)) << client.Log();
  // Every folder costs one request, and each path is resolved folder by
  // folder: the whole tree takes minutes; the first 200 show it handled.
  NestedFoldersAndALaterFile("d", 3000, 200, client, server);
  const long peak = PeakKiB(client.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "KiB at the peak";
  EXPECT_EQ(client.Stop(), 0);
}

TEST(DeepTreeTest, APathLongerThanTheServerTakesIsNamedOnceForItsFolder) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Describe();
  SyncClientProcess client(server.port());
  StartQuiet(client);
  WriteFile(client.watch() + "/before.txt", "before");
  ASSERT_TRUE(WaitFor([&] { return ServerHolds(server, "before.txt", "before"); }, kSyncWaitMs)) << client.Log();
  const std::string name(100, 'n');
  const size_t taken = (kMaxFullPath - client.watch().size()) / (name.size() + 1);
  NestedFoldersAndALaterFile(name, 100, taken, client, server);
  WriteFile(client.watch() + "/after2.txt", "after2");
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "after2.txt", "after2"); }, kSyncWaitMs));
  // A restart's rescan walks the tree again, and says it once more at most.
  EXPECT_EQ(client.Stop(), 0);
  client.Start();
  WriteFile(client.watch() + "/after3.txt", "after3");
  EXPECT_TRUE(WaitFor([&] { return ServerHolds(server, "after3.txt", "after3"); }, kSyncWaitMs)) << client.Log();
  EXPECT_FALSE(ServerHasFolder(server, Nested(name, taken + 1)));
  EXPECT_LE(CountOf(client.Log(), "longer than the server takes"), 2) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}
