// The real daemon against the real test sync server on loopback: uploads,
// removals, refusals and failures of the protocol-3 engine, and a watched
// folder that vanishes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <map>
#include <filesystem>

#include "file-event-db.h"
#include "file-op.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

// Bound in milliseconds for every poll in this file: a condition that never turns true fails its
// test after 30 s instead of hanging the run.
constexpr int kSyncWaitMs = 30000;

// The names in folder `dir` that begin with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list rather than an error, so a caller polling
  // for a count simply sees zero and keeps waiting.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // compare clamps the substring to the name's length, so a name shorter than the prefix never
      // matches; e.g. "clash.txt" against "clash_laptop_" compares unequal. An empty prefix would
      // match every entry, "." and ".." included.
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// gtest builds a fresh fixture for each test, so each test gets its own server process; the tests
// create and start their clients themselves.
class SyncEngineBinaryTest : public ::testing::Test {
 protected:
  // True once the server's copy of `rel` holds `content`.
  bool ServerHolds(const std::string& rel, const std::string& content, int timeout_ms = kSyncWaitMs) {
    // Existence is checked before reading, and the whole content must match, so a half-written
    // copy reads as false and the poll goes on.
    return WaitFor([&] { return PathExists(server.root() + "/" + rel) && ReadFile(server.root() + "/" + rel) == content; },
                   timeout_ms);
  }
  // Each poll searches the whole log written so far, so a message logged before this call also
  // counts.
  bool LogShows(SyncClientProcess& c, const std::string& text, int timeout_ms = kSyncWaitMs) {
    return WaitFor([&] { return c.Log().find(text) != std::string::npos; }, timeout_ms);
  }

  // Some tests restart this server with fault options; the client keeps the port it was given at
  // construction.
  SyncServerProcess server;
};

}  // namespace

// Files made before Start can only be found by the start-up scan, and the one made after it only
// by watching, so both ways in are covered.
TEST_F(SyncEngineBinaryTest, UploadsFilesMadeBeforeAndWhileRunningWholeThenAsDelta) {
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port());
  // 300 * 1024 = 307200 bytes; the edit below lands at offset 153600, the middle of the file.
  const std::string big = RandomBytes(300 * 1024, 1);
  WriteFile(client.watch() + "/before.txt", "made before start-up");
  ASSERT_EQ(mkdir((client.watch() + "/docs").c_str(), 0700), 0);
  WriteFile(client.watch() + "/docs/a.bin", big);
  client.Start();

  ASSERT_TRUE(ServerHolds("before.txt", "made before start-up")) << client.Log();
  ASSERT_TRUE(ServerHolds("docs/a.bin", big)) << client.Log();
  EXPECT_TRUE(WaitFor([&] { return client.FileStatus("/before.txt") == 1; }, kSyncWaitMs));

  // Written after Start, so the start-up scan cannot have seen it.
  WriteFile(client.watch() + "/docs/new.txt", "made while running");
  ASSERT_TRUE(ServerHolds("docs/new.txt", "made while running")) << client.Log();

  // One byte changed in the middle: only a delta against the stored
  // signature goes out, and the server rebuilds the same bytes.
  std::string edited = big;
  // XOR with the nonzero 0x5a always changes the byte, so the file differs from what the server
  // holds by exactly one byte.
  edited[150 * 1024] ^= 0x5a;
  WriteFile(client.watch() + "/docs/a.bin", edited);
  ASSERT_TRUE(ServerHolds("docs/a.bin", edited)) << client.Log();
  // ServerHolds alone would also pass after a whole upload; this log line is what shows the delta
  // path was taken.
  EXPECT_NE(client.Log().find("PrepareFileBlock: delta is ready"), std::string::npos) << client.Log();
  // Every test ends by requiring the daemon to stop with status 0.
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, UnchangedTouchSendsNothingAndGetsItsTimeBack) {
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/t.txt", "same content");
  client.Start();
  ASSERT_TRUE(ServerHolds("t.txt", "same content")) << client.Log();
  // Waiting for a recorded sync id means the daemon has a record to compare the touch against,
  // rather than racing the first upload.
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/t.txt") != 0; }, kSyncWaitMs));
  // Snapshot of the server's object before the touch; its sync id is compared at the end to prove
  // no upload happened.
  const ServerObject before = ReadServerObject(server.db(), "t.txt");
  struct stat st {};
  ASSERT_EQ(stat((client.watch() + "/t.txt").c_str(), &st), 0);

  // Keeps the access time and moves only the modification time 100 s ahead; the bytes stay the
  // same.
  const struct utimbuf later = {st.st_atime, st.st_mtime + 100};
  ASSERT_EQ(utime((client.watch() + "/t.txt").c_str(), &later), 0);
  ASSERT_TRUE(LogShows(client, "is not changed")) << client.Log();
  // Polled because putting the time back may come after the log line; success means mtime equals
  // the value read before the touch.
  ASSERT_TRUE(WaitFor([&] {
    struct stat now {};
    return stat((client.watch() + "/t.txt").c_str(), &now) == 0 && now.st_mtime == st.st_mtime;
  }, kSyncWaitMs)) << "the recorded time is set back";
  EXPECT_EQ(ReadServerObject(server.db(), "t.txt").sync_id, before.sync_id) << "nothing was sent";
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, FilteredNameGetsItsUnsupportedRowAndStaysLocal) {
  SyncClientProcess client(server.port());
  // Started first, so both files below reach the daemon by watching rather than by the start-up
  // scan.
  client.Start();
  WriteFile(client.watch() + "/draft.tmp", "never uploaded");
  WriteFile(client.watch() + "/kept.txt", "uploaded");
  ASSERT_TRUE(ServerHolds("kept.txt", "uploaded")) << client.Log();
  // The draft still gets a recorded row, with status 3, even though it is never sent.
  ASSERT_TRUE(WaitFor([&] { return client.FileStatus("/draft.tmp") == 3; }, kSyncWaitMs)) << client.Log();
  // Checked only after the row exists, so the daemon has already dealt with the draft.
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
  // Waits for both the file's and the folder's records, so the removals below meet paths the
  // daemon has recorded.
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/dir/inner.txt") != 0 && client.RecordedSyncId("/dir") != 0; },
                      kSyncWaitMs));

  ASSERT_EQ(unlink((client.watch() + "/gone.txt").c_str()), 0);
  // The inner file goes first because rmdir fails on a folder that is not empty.
  ASSERT_EQ(unlink((client.watch() + "/dir/inner.txt").c_str()), 0);
  ASSERT_EQ(rmdir((client.watch() + "/dir").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/gone.txt"); }, kSyncWaitMs)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/dir"); }, kSyncWaitMs)) << client.Log();
  // Beyond the file vanishing from disk, the server's database must also no longer hold the
  // object.
  EXPECT_FALSE(ReadServerObject(server.db(), "gone.txt").exists);
  // The client drops its own record too, so its sync id reads back as 0.
  EXPECT_TRUE(WaitFor([&] { return client.RecordedSyncId("/gone.txt") == 0; }, kSyncWaitMs));
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, ConflictAnswerMakesAConflictCopyThatIsUploaded) {
  // The server is restarted so that it answers uploads of clash.txt with result 9, the conflict
  // answer this test is about.
  server.Restart({"--result", "clash.txt=9"});
  ASSERT_TRUE(server.running()) << server.Describe();
  // The config text names the client; that name appears in the conflict copy's prefix
  // "clash_laptop_".
  SyncClientProcess client(server.port(), "client=laptop\n");
  WriteFile(client.watch() + "/clash.txt", "my version");
  client.Start();
  // Exactly one copy: zero means none was made yet, more than one would mean the conflict was
  // handled repeatedly.
  ASSERT_TRUE(WaitFor([&] { return NamesStartingWith(client.watch(), "clash_laptop_").size() == 1; }, kSyncWaitMs))
      << client.Log();
  // The copy's full name has a suffix this test cannot predict, so it is read back from the
  // folder.
  const std::string copy = NamesStartingWith(client.watch(), "clash_laptop_")[0];
  EXPECT_EQ(ReadFile(client.watch() + "/" + copy), "my version");
  EXPECT_FALSE(PathExists(client.watch() + "/clash.txt"));
  // The copy is uploaded under its own name at the root of the server's tree.
  ASSERT_TRUE(ServerHolds(copy, "my version")) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, ServerDroppingMidTransferLosesNothing) {
  // Every connection is cut after the server sent a few bytes: the channel
  // grant gets through, the upload's answer does not.
  server.Restart({"--cut-after", "40"});
  ASSERT_TRUE(server.running()) << server.Describe();
  SyncClientProcess client(server.port());
  const std::string content = RandomBytes(64 * 1024, 2);
  WriteFile(client.watch() + "/cut.bin", content);
  client.Start();
  ASSERT_TRUE(LogShows(client, "fail to upload")) << client.Log();
  // Fails only if both hold: the server stored the file and the client recorded it as
  // synchronised. A stored copy the client did not record is allowed.
  EXPECT_FALSE(ReadServerObject(server.db(), "cut.bin").exists && client.RecordedSyncId("/cut.bin") != 0);

  // Restarted without faults while the daemon keeps running; the daemon has to retry by itself for
  // the checks below to pass.
  server.Restart({});
  ASSERT_TRUE(ServerHolds("cut.bin", content)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/cut.bin") != 0; }, kSyncWaitMs)) << client.Log();
  // The failed attempts must leave the local file untouched.
  EXPECT_EQ(ReadFile(client.watch() + "/cut.bin"), content);
  EXPECT_EQ(client.Stop(), 0);
}

TEST_F(SyncEngineBinaryTest, StopDuringALargeUploadEndsWithinSeconds) {
  SyncClientProcess client(server.port());
  // 100 * 1024 * 1024 = 104857600 bytes.
  WriteFile(client.watch() + "/large.bin", RandomBytes(100 * 1024 * 1024, 3));
  client.Start();
  // Waiting until the log names the file means Stop arrives while that file is being handled.
  ASSERT_TRUE(LogShows(client, "large.bin")) << client.Log();
  const auto t0 = std::chrono::steady_clock::now();
  // A generous bound: the point is that no transfer budget (600 s) holds it.
  EXPECT_EQ(client.Stop(60000), 0) << client.Log();
  // steady_clock is not moved by wall-clock changes; this 20 s bound, not the 60000 passed to
  // Stop, is what the test checks.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(SyncEngineBinaryTest, WhatAKilledRunLeftBehindGoesAtTheNextStartAndRecordedSignaturesStay) {
  SyncClientProcess client(server.port());
  WriteFile(client.watch() + "/kept.txt", "synchronised before the kill");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/kept.txt") != 0; }, kSyncWaitMs)) << client.Log();
  // Kill gives the daemon no chance to clean up, so what it leaves behind is what a crash would
  // leave.
  client.Kill();
  std::map<std::string, SyncClientProcess::Record> records;
  ASSERT_TRUE(client.ReadRecords(&records));
  // The record's signature field is a path to a file the daemon keeps; it must survive the cleanup
  // at the next start.
  const std::string signature = records["kept.txt"].signature;
  ASSERT_TRUE(PathExists(signature));
  // A half-received download and a signature made for a commit that never came.
  const std::string download = client.watch() + "/.QarnivelWorkingDirectory/qtmp999999_7";
  const std::string orphan = client.db() + "/sign/qtmp999999_8";
  // A name not of that shape in the same signature folder, to show the cleanup picks files by
  // name.
  const std::string foreign = client.db() + "/sign/notes.txt";
  WriteFile(download, "half a file");
  WriteFile(orphan, "a signature no record names");
  WriteFile(foreign, "not the daemon's");

  client.Start();
  // Both temporary files must be gone after the restart; polled because the cleanup may run after
  // start-up returns.
  EXPECT_TRUE(WaitFor([&] { return !PathExists(download) && !PathExists(orphan); }, kSyncWaitMs)) << client.Log();
  EXPECT_TRUE(PathExists(signature)) << "the recorded signature stays";
  EXPECT_TRUE(PathExists(foreign)) << "only the daemon's temporary names are removed";
  EXPECT_EQ(client.Stop(), 0) << client.Log();
}

namespace {

namespace fs = std::filesystem;

// The watched folder vanishes: a disk unmounted under a running daemon, or
// not mounted when it starts, must never make the server lose a file.
class VanishedFolderBinaryTest : public SyncEngineBinaryTest {
 protected:
  // Binds the base helper to this fixture's own client.
  bool LogShows(const std::string& text) { return SyncEngineBinaryTest::LogShows(client, text); }
  // The folder holds a.txt and docs/b.txt, both on the server and recorded.
  void Synchronised() {
    ASSERT_EQ(mkdir((client.watch() + "/docs").c_str(), 0700), 0);
    WriteFile(client.watch() + "/a.txt", "a");
    WriteFile(client.watch() + "/docs/b.txt", "b");
    client.Start();
    ASSERT_TRUE(ServerHolds("a.txt", "a")) << client.Log();
    ASSERT_TRUE(ServerHolds("docs/b.txt", "b")) << client.Log();
    ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/a.txt") != 0 && client.RecordedSyncId("/docs/b.txt") != 0; },
                        kSyncWaitMs));
  }
  // Checks both the server's database and the bytes in its tree.
  void ExpectServerKeepsEverything() {
    EXPECT_TRUE(ReadServerObject(server.db(), "a.txt").exists);
    EXPECT_TRUE(ReadServerObject(server.db(), "docs/b.txt").exists);
    EXPECT_EQ(ReadFile(server.root() + "/a.txt"), "a");
    EXPECT_EQ(ReadFile(server.root() + "/docs/b.txt"), "b");
  }
  // The working directory may appear inside the folder; any other entry means something was
  // fetched. directory_iterator throws if the folder does not exist.
  bool Empty(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() != ".QarnivelWorkingDirectory") return false;
    }
    return true;
  }

  // Members of the base are built before those of the derived class, so server is already running
  // when server.port() is read here.
  SyncClientProcess client{server.port()};
  // A sibling of the watched folder, so fs::rename stays on one filesystem, where rename cannot
  // fail for crossing devices.
  const std::string disk = client.watch() + ".disk";
};

TEST_F(VanishedFolderBinaryTest, AnEmptyMountPointAtStartUpRemovesNothingAndFetchesNothing) {
  ASSERT_NO_FATAL_FAILURE(Synchronised());
  // Stopped so the test can open and edit the daemon's event database while no daemon runs.
  ASSERT_EQ(client.Stop(), 0);

  // The disk holding the folder is not mounted: an empty mount point at the
  // path, on another device than the recorded folder.
  fs::rename(client.watch(), disk);
  // An empty folder at the old path plays the unmounted mount point.
  ASSERT_EQ(mkdir(client.watch().c_str(), 0700), 0);
  // Opened directly with the daemon's own database code; destroy is called before the next Start.
  ASSERT_EQ(FileEventDB::initialize(Utf8ToWide(client.db() + "/event-db.sqlite")), 0);
  qarnstring path;
  FOLDER_ID recorded;
  // Start-up stored the watched path together with a FOLDER_ID.
  ASSERT_EQ(FileEventDB::getWatchFolder(path, recorded), 0) << "start-up records the folder";
  EXPECT_EQ(path, Utf8ToWide(client.watch()));
  // Changing the recorded device makes the empty folder look as if it sits on another device than
  // the recorded one, which the refusal message checks.
  recorded.dev += 1;
  ASSERT_EQ(FileEventDB::setWatchFolder(path, recorded), 0);
  FileEventDB::destroy();

  client.Start();
  // The error is logged with a client prefix; the more specific text below continues after that
  // prefix's closing parenthesis.
  ASSERT_TRUE(LogShows("[ERROR] client(")) << client.Log();
  EXPECT_NE(client.Log().find("the watched folder " + client.watch() + " is empty and on another device than the folder"),
            std::string::npos)
      << client.Log();
  ASSERT_TRUE(LogShows("): the watched folder " + client.watch() + " is gone or is not the folder synchronised"))
      << client.Log();
  ExpectServerKeepsEverything();
  // The refused folder must stay empty: the daemon must not fill it from the server.
  EXPECT_TRUE(Empty(client.watch())) << "nothing is fetched into the mount point";
  ASSERT_EQ(client.Stop(), 0);

  // The files put back while the daemon is down (onto another disk, say): a
  // folder that holds files is taken at the next start, and its comparison
  // removes nothing.
  fs::remove_all(client.watch());
  // The old folder, with its files, comes back at the path while the daemon is down.
  fs::rename(disk, client.watch());
  client.Start();
  // Written after Start, so its upload shows the daemon took the folder and watches it.
  WriteFile(client.watch() + "/later.txt", "later");
  ASSERT_TRUE(ServerHolds("later.txt", "later")) << client.Log();
  ExpectServerKeepsEverything();
  EXPECT_EQ(ReadFile(client.watch() + "/docs/b.txt"), "b");
  EXPECT_EQ(client.Stop(), 0);
  const std::string log = client.Log();
  const std::string refused = "the watched folder " + client.watch() + " is empty and on another device";
  // The log spans both runs; a second search that begins just past the first hit requires the
  // refusal to appear at most once.
  EXPECT_EQ(log.find(refused, log.find(refused) + 1), std::string::npos) << "taken at the second start";
}

TEST_F(VanishedFolderBinaryTest, AFolderGoneWhileRunningRemovesNothingAndIsSynchronisedOnceBack) {
  // Every expander line, to see that no removal was ever queued.
  WriteFile((fs::path(client.db()).parent_path() / "log/tallowmere_c.debug").string(),
            "worker_debug=7\nclient_debug=7\nexpander_debug=7\ndetector_debug=6\n");
  // The debug file above is written before this starts the client, so its levels are already in
  // place when the daemon runs.
  ASSERT_NO_FATAL_FAILURE(Synchronised());

  // Unmounted, as it were: the folder goes and an empty one stands there.
  fs::rename(client.watch(), disk);
  // The empty folder standing in the path is what a mount point looks like after an unmount.
  ASSERT_EQ(mkdir(client.watch().c_str(), 0700), 0);
  ASSERT_TRUE(LogShows("was removed or moved: changes are no longer seen")) << client.Log();
  ASSERT_TRUE(LogShows("): the watched folder " + client.watch() + " is gone or is not the folder synchronised"))
      << client.Log();
  ExpectServerKeepsEverything();
  EXPECT_TRUE(Empty(client.watch())) << "nothing is fetched into what is not the folder";

  // Mounted again.
  fs::remove_all(client.watch());
  // Same path, same device and the old files: the daemon should recognise its folder.
  fs::rename(disk, client.watch());
  ASSERT_TRUE(LogShows(" is back: watching it again")) << client.Log();
  // On its return the folder is compared in merge mode, which must not turn the earlier absence
  // into removals.
  ASSERT_TRUE(LogShows("): the watched folder " + client.watch() + " is back: it is compared in merge mode"))
      << client.Log();
  WriteFile(client.watch() + "/after.txt", "after");
  ASSERT_TRUE(ServerHolds("after.txt", "after")) << "watched again\n" << client.Log();
  ExpectServerKeepsEverything();
  // With expander debugging raised, any removal that was queued would have logged this name; its
  // absence shows none was.
  EXPECT_EQ(client.Log().find("PushRemoveEvent"), std::string::npos) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}

}  // namespace
