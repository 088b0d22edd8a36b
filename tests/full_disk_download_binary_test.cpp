// The real daemon, with protocols 3 and 1, receiving server changes onto a
// disk that runs full: the file-operation module's full-disk seam
// (QARN_FAIL_WRITES), and, where this machine lets root mount one, a small
// tmpfs as the watched folder. A download or patch that does not fit leaves
// the old file whole and nothing half-written behind, the event is parked
// and retried, and the new version lands once there is space again. Writes
// of the signature file and of the event database that fail record nothing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file-status-db.h"
#include "proto-client.h"
#include "rs-api.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

constexpr int kWaitMs = 60000;
// The configuration lines of protocol `proto` (3, the default, needs none).
std::string ProtoConf(int proto) {
  return proto == 3 ? "" : "proto_version=" + std::to_string(proto) + "\nnative_client=false\n";
}
const char kPath[] = "f.bin";

// The entries of folder `dir` (none when it cannot be read), "." and ".."
// left out, as full paths.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return names;
}

// Runs `sql` on database `db`; SQLite's message when it fails, else "".
std::string Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string error;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    error = sqlite3_errmsg(h);
  } else {
    sqlite3_busy_timeout(h, 10000);
    char* message = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(h);
  return error;
}

// The signature file the event database names for `rel` ("" for none).
std::string RecordedSignature(const std::string& db, const std::string& rel) {
  sqlite3* h = nullptr;
  std::string sig;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT signPath FROM eventinfo WHERE path = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
        sig = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return sig;
}

// The librsync signature of `content`, as the daemon must store it.
std::string SignatureOf(const std::string& content) {
  TempDir scratch;
  WriteFile(scratch / "content", content);
  if (RSCalcSign(Utf8ToWide(scratch / "content").c_str(), Utf8ToWide(scratch / "sig").c_str()) != 0) return "";
  return ReadFile(scratch / "sig");
}

// `old` with a block of new bytes put in its middle: a delta carries little
// more than the block, and only `old` can be patched into the result.
std::string WithInsertion(const std::string& old, unsigned seed) {
  const size_t middle = old.size() / 2;
  return old.substr(0, middle) + RandomBytes(4096, seed) + old.substr(middle);
}

// One daemon (protocol 3, 2 or 1) and the test server; the server's changes are
// made over a connection of its own.
class FullDiskFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client) {
      EXPECT_EQ(client->Stop(), 0) << client->Log();
    }
  }

  void MakeClient(int proto) {
    ASSERT_TRUE(server.running());
    client = std::make_unique<SyncClientProcess>(server.port(), ProtoConf(proto));
  }
  void StartWithSeam() { client->Start({"QARN_FAIL_WRITES=" + control}, CLIENT_SEAMS_BIN); }

  // The server takes `content` as the new version of `rel`; its sync id.
  uint64_t OnServer(const std::string& rel, const std::string& content) {
    WriteFile(scratch / "upload", content);
    const uint64_t base = ReadServerObject(server.db(), rel).sync_id;
    V3Connection conn(server.port());
    const V3Connection::UploadAnswer a = conn.Send(WholeUpload("/" + rel, base, scratch / "upload"));
    EXPECT_EQ(a.io, 0);
    EXPECT_EQ(a.code, SPROTO_RES_OK);
    return a.obj.sync_id;
  }

  bool Holds(const std::string& rel, const std::string& content) {
    const std::string p = client->watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  bool LogShows(const std::string& text) {
    return WaitFor([&] { return client->Log().find(text) != std::string::npos; }, kWaitMs);
  }
  // The exception list holds the event of `rel`.
  bool Parked(const std::string& rel) {
    return ReadFile(client->db() + "/excep.list").find(" /" + rel + "\n") != std::string::npos;
  }
  bool Recorded(const std::string& rel, uint64_t sync_id, int status) {
    return WaitFor([&] { return client->RecordedSyncId("/" + rel) == sync_id && client->FileStatus("/" + rel) == status; },
                   kWaitMs);
  }
  // No temporary file stays in the hidden working directory once the
  // attempts that made them have ended.
  bool NoTemporaryFilesLeft() {
    return WaitFor([&] { return Entries(client->watch() + "/.QarnivelWorkingDirectory").empty(); }, kWaitMs);
  }
  std::vector<std::string> Signatures() { return Entries(client->db() + "/sign"); }
  std::string RecordedSignature(const std::string& rel) { return ::RecordedSignature(client->db() + "/event-db.sqlite", rel); }

  // `rel` downloaded and recorded with `content`; its sync id.
  uint64_t Synchronised(const std::string& rel, const std::string& content) {
    const uint64_t id = OnServer(rel, content);
    EXPECT_TRUE(Holds(rel, content)) << client->Log();
    EXPECT_TRUE(Recorded(rel, id, FSTAT_SYNCED)) << client->Log();
    return id;
  }

  SyncServerProcess server;
  TempDir scratch;
  const std::string control = scratch / "disk-full";
  std::unique_ptr<SyncClientProcess> client;
};

// ---- A download that does not fit -----------------------------------------

enum class Change {
  kNewFile,            // a path this client does not hold yet
  kWholeOverExisting,  // a synchronised file, the server no longer holds its version: sent whole
  kDeltaOverExisting,  // a synchronised file, sent as a delta to patch
};
enum class Medium {
  kSeam,        // the file-operation module's full-disk seam, 64 KiB per file
  kSeamAtSync,  // the same, found only as the writes go out to the disk
  kTmpfs,       // the watched folder on a tmpfs shrunk to 1 MiB
};

struct Scenario {
  int proto;
  Change change;
  Medium medium;
};

std::string NameOf(const Scenario& s) {
  const char* change = s.change == Change::kNewFile ? "NewFile" : s.change == Change::kWholeOverExisting ? "Whole" : "Delta";
  const char* medium = s.medium == Medium::kSeam ? "Seam" : s.medium == Medium::kSeamAtSync ? "SeamAtSync" : "Tmpfs";
  return std::string("Protocol") + std::to_string(s.proto) + change + medium;
}
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return NameOf(info.param); }
void PrintTo(const Scenario& s, std::ostream* os) { *os << NameOf(s); }

class FullDiskDownloadTest : public FullDiskFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeClient(GetParam().proto));
    if (GetParam().medium != Medium::kTmpfs) {
      StartWithSeam();
      return;
    }
    if (const std::string why = MountSmallDisk(client->watch(), "8m"); !why.empty()) {
      client.reset();
      GTEST_SKIP() << why;
    }
    mounted = true;
    client->Start();
  }
  void TearDown() override {
    FullDiskFixture::TearDown();
    if (mounted) umount2(client->watch().c_str(), MNT_DETACH);
  }

  void DiskFull() {
    if (GetParam().medium != Medium::kTmpfs) {
      WriteFile(control, GetParam().medium == Medium::kSeam ? "65536\n" : "sync 65536\n");
    } else {
      ASSERT_EQ(ResizeSmallDisk(client->watch(), "1m"), "");
    }
  }
  void SpaceBack() {
    if (GetParam().medium != Medium::kTmpfs) {
      ASSERT_EQ(unlink(control.c_str()), 0);
    } else {
      ASSERT_EQ(ResizeSmallDisk(client->watch(), "8m"), "");
    }
  }

  bool mounted = false;
};

TEST_P(FullDiskDownloadTest, OldFileStaysWholeAndTheNewVersionLandsOnceThereIsSpace) {
  const Scenario s = GetParam();
  const std::string old = RandomBytes(600 * 1024, 1);
  uint64_t old_id = 0;
  std::map<std::string, std::string> before;
  std::vector<std::string> old_sigs;
  if (s.change != Change::kNewFile) {
    old_id = Synchronised(kPath, old);
    ASSERT_NE(old_id, 0u);
    before[kPath] = old;
    old_sigs.push_back(RecordedSignature(kPath));
    ASSERT_EQ(Signatures(), old_sigs);
  }

  ASSERT_NO_FATAL_FAILURE(DiskFull());
  std::string fresh;
  uint64_t new_id = 0;
  switch (s.change) {
    case Change::kNewFile:
      fresh = RandomBytes(1200 * 1024, 2);
      new_id = OnServer(kPath, fresh);
      break;
    case Change::kDeltaOverExisting:
      fresh = WithInsertion(old, 3);
      new_id = OnServer(kPath, fresh);
      break;
    case Change::kWholeOverExisting:
      // Four newer versions: the server keeps none that the client's could
      // be patched from.
      for (unsigned i = 0; i < 4; ++i) {
        fresh = RandomBytes(600 * 1024, 10 + i);
        new_id = OnServer(kPath, fresh);
      }
      break;
  }
  if (s.change != Change::kNewFile) {
    EXPECT_EQ(V3Connection(server.port()).Fetch(old_id, std::string("/") + kPath).kind,
              s.change == Change::kDeltaOverExisting ? 1 : 0)
        << "what the server sends for the version this client holds";
  }

  // The content arrives and does not fit, or the delta arrives and its
  // patched result does not; or everything seems written and the new
  // content fails to reach the disk.
  const bool patching = s.change == Change::kDeltaOverExisting;
  const std::string failure = s.medium == Medium::kSeamAtSync ? "did not reach the disk"
                              : !patching                     ? "No space left on device"
                              : s.proto == 3                  ? "Basis unchanged but cannot prepare file"
                              : s.proto == 2                  ? "failed to generate new file. Library failure"
                                                              : "Failed to patch file";
  ASSERT_TRUE(LogShows(failure)) << client->Log();
  ASSERT_TRUE(WaitFor([&] { return Parked(kPath); }, kWaitMs)) << "a lasting failure parks the event\n" << client->Log();
  if (patching && s.medium != Medium::kSeamAtSync) {
    EXPECT_EQ(client->Log().find("No space left on device"), std::string::npos) << "the delta itself fits";
  }

  EXPECT_EQ(FolderContents(client->watch()), before) << "the old file whole, nothing else in the folder";
  EXPECT_TRUE(NoTemporaryFilesLeft()) << "no partial temporary file stays";
  EXPECT_EQ(client->RecordedSyncId(std::string("/") + kPath), old_id);
  EXPECT_EQ(client->FileStatus(std::string("/") + kPath), FSTAT_SYNCING);
  EXPECT_TRUE(WaitFor([&] { return Signatures() == old_sigs; }, kWaitMs)) << "no signature of the new version stays";

  ASSERT_NO_FATAL_FAILURE(SpaceBack());
  ASSERT_TRUE(Holds(kPath, fresh)) << client->Log();
  ASSERT_TRUE(Recorded(kPath, new_id, FSTAT_SYNCED)) << client->Log();
  EXPECT_TRUE(WaitFor([&] { return !Parked(kPath); }, kWaitMs)) << "the success takes it off the exception list";
  EXPECT_EQ(FolderContents(client->watch()), (std::map<std::string, std::string>{{kPath, fresh}}));
  EXPECT_TRUE(NoTemporaryFilesLeft());
  EXPECT_EQ(Signatures(), std::vector<std::string>{RecordedSignature(kPath)});
  EXPECT_EQ(ReadFile(RecordedSignature(kPath)), SignatureOf(fresh));
}

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all;
  for (Medium m : {Medium::kSeam, Medium::kSeamAtSync, Medium::kTmpfs}) {
    for (int proto : {3, 2, 1}) {
      for (Change c : {Change::kNewFile, Change::kWholeOverExisting, Change::kDeltaOverExisting}) {
        all.push_back({proto, c, m});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Downloads, FullDiskDownloadTest, ::testing::ValuesIn(AllScenarios()), ScenarioName);

// ---- What a failed write must not record ----------------------------------

class FullDiskRecordTest : public FullDiskFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeClient(GetParam()));
    StartWithSeam();
  }
};

TEST_P(FullDiskRecordTest, ASignatureThatCannotBeWrittenLeavesTheOldVersionRecorded) {
  const std::string old = RandomBytes(600 * 1024, 4);
  const uint64_t old_id = Synchronised(kPath, old);
  ASSERT_NE(old_id, 0u);
  const std::string old_sig = RecordedSignature(kPath);
  ASSERT_EQ(Signatures(), std::vector<std::string>{old_sig});

  WriteFile(control, "0 /sign/\n");
  const std::string fresh = WithInsertion(old, 5);
  const uint64_t new_id = OnServer(kPath, fresh);
  ASSERT_TRUE(LogShows("Failed to create signature file")) << client->Log();
  ASSERT_TRUE(WaitFor([&] { return Parked(kPath); }, kWaitMs)) << client->Log();
  EXPECT_EQ(ReadFile(client->watch() + "/" + kPath), old) << "nothing is put in place without its signature";
  EXPECT_EQ(client->RecordedSyncId(std::string("/") + kPath), old_id);
  EXPECT_EQ(client->FileStatus(std::string("/") + kPath), FSTAT_SYNCING);
  EXPECT_TRUE(WaitFor([&] { return Signatures() == std::vector<std::string>{old_sig}; }, kWaitMs))
      << "the old signature kept, no partial one";
  EXPECT_TRUE(NoTemporaryFilesLeft());

  ASSERT_EQ(unlink(control.c_str()), 0);
  ASSERT_TRUE(Holds(kPath, fresh)) << client->Log();
  ASSERT_TRUE(Recorded(kPath, new_id, FSTAT_SYNCED)) << client->Log();
  EXPECT_EQ(Signatures(), std::vector<std::string>{RecordedSignature(kPath)});
  EXPECT_EQ(ReadFile(RecordedSignature(kPath)), SignatureOf(fresh));
}

TEST_P(FullDiskRecordTest, ADatabaseThatRefusesTheRecordLeavesNoSyncedRowNorConflictCopy) {
  const std::string old = RandomBytes(600 * 1024, 6);
  const uint64_t old_id = Synchronised(kPath, old);
  ASSERT_NE(old_id, 0u);
  const std::string old_sig = RecordedSignature(kPath);
  const std::string events = client->db() + "/event-db.sqlite";
  // The event database refuses every new record of the path, as a full disk would.
  ASSERT_EQ(Exec(events, std::string("CREATE TRIGGER disk_full BEFORE INSERT ON eventinfo WHEN NEW.path = '") + kPath +
                             "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"),
            "");

  const std::string fresh = WithInsertion(old, 7);
  const uint64_t new_id = OnServer(kPath, fresh);
  ASSERT_TRUE(LogShows("Failed to commit changes to")) << client->Log();
  ASSERT_TRUE(WaitFor([&] { return Parked(kPath); }, kWaitMs)) << client->Log();
  EXPECT_EQ(client->RecordedSyncId(std::string("/") + kPath), old_id);
  EXPECT_EQ(client->FileStatus(std::string("/") + kPath), FSTAT_SYNCING) << "never synced without its record";
  EXPECT_TRUE(WaitFor([&] { return Signatures() == std::vector<std::string>{old_sig}; }, kWaitMs))
      << "the new version's signature goes with its failed record";
  const auto files = FolderContents(client->watch());
  ASSERT_EQ(files.size(), 1u) << "no conflict copy";
  EXPECT_TRUE(files.begin()->second == old || files.begin()->second == fresh);

  ASSERT_EQ(Exec(events, "DROP TRIGGER disk_full;"), "");
  ASSERT_TRUE(Recorded(kPath, new_id, FSTAT_SYNCED)) << client->Log();
  EXPECT_TRUE(WaitFor([&] { return !Parked(kPath); }, kWaitMs));
  EXPECT_EQ(FolderContents(client->watch()), (std::map<std::string, std::string>{{kPath, fresh}}))
      << "the new version in place, no conflict copy\n" << client->Log();
  EXPECT_EQ(Signatures(), std::vector<std::string>{RecordedSignature(kPath)});
  EXPECT_EQ(ReadFile(RecordedSignature(kPath)), SignatureOf(fresh));
  EXPECT_EQ(FolderContents(server.root()), (std::map<std::string, std::string>{{kPath, fresh}}))
      << "nothing else reached the server";
  EXPECT_EQ(ReadServerObject(server.db(), kPath).sync_id, new_id) << "the version downloaded is not sent back";
}

INSTANTIATE_TEST_SUITE_P(Protocols, FullDiskRecordTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

}  // namespace
