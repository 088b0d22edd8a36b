// Server removals of a folder and of an entry inside it, applied by two
// workers at once (the server lists a folder's removal and one removal per
// entry; each worker holds only its own path). The entry's worker reads the
// entry's status and record while the folder's worker moves the folder into
// the trash and forgets the records beneath it: what the entry's worker then
// finds gone was removed, not changed by the user. Real files, a real event
// database and a real trash in temporary folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "sync-client.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "task-manager-fixture.h"
#include "test-support.h"
#include "utility.h"
#include "worker-ops.h"
#include "worker3.h"

namespace {

// A worker whose removal steps the test calls one by one, as the worker's
// own removal would, with the status and record it read before.
class RemovingWorker : public Worker3 {
 public:
  using Worker3::Worker3;
  using EngineWorker::RemoveExistingLocal;
  using EngineWorker::RemoveLocalObject;
};

class OverlappingRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ASSERT_EQ(mkdir((dir / "w").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "db").c_str(), 0700), 0);
    WriteFile(dir / "levels", "worker_debug = 7\nconflict_checker_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2), 0);
    WriteFile(dir / "client.conf", "watch=\"" + dir / "w" + "\"\ndb_loc=\"" + dir / "db" + "\"\nclient=desk\n");
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    const qarnstring work = info->FolderLocGet() + L"/.QarnivelWorkingDirectory";
    ASSERT_EQ(FSMKDir(work, true), 0);
    TempFile::initialize(work);
    ASSERT_EQ(SignMgr::initialize(info->SignLocGet()), 0);
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    mgr = std::make_unique<TaskManager>(0, 3, factory, *info);
    entry_worker = std::make_unique<RemovingWorker>(mgr.get(), &entry_ctx, *info);
    folder_worker = std::make_unique<RemovingWorker>(mgr.get(), &folder_ctx, *info);
  }
  void TearDown() override {
    entry_worker.reset();
    folder_worker.reset();
    mgr.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    unsetenv("XDG_DATA_HOME");
  }

  std::string Local(const std::string& rel) const { return dir / "w" + rel; }

  // `rel` made on disk and recorded as synchronised at `sync_id`: a folder,
  // or a file holding `content` with time `mtime`.
  void Synced(const std::string& rel, uint64_t sync_id, bool folder, const std::string& content = "",
              time_t mtime = 0) {
    ClientFileEventInfo rec;
    rec.path = Utf8ToWide(rel);
    rec.syncID = sync_id;
    rec.isExist = 1;
    rec.fileType = folder ? 1 : 0;
    if (folder) {
      ASSERT_EQ(mkdir(Local(rel).c_str(), 0700), 0);
    } else {
      WriteFile(Local(rel), content);
      const struct utimbuf times = {mtime, mtime};
      ASSERT_EQ(utime(Local(rel).c_str(), &times), 0);
      ASSERT_EQ(CalculateMD4(Utf8ToWide(Local(rel)), rec.fileCheckSum), 0);
      rec.fileSize = content.size();
      rec.fileModTime = static_cast<uint32_t>(mtime);
    }
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
  }
  FILE_INFO Stat(const std::string& rel) {
    FILE_INFO st;
    EXPECT_EQ(FSStat(Utf8ToWide(Local(rel)), st), 0);
    return st;
  }
  static ClientFileEventInfo RecordOf(const std::string& rel) {
    ClientFileEventInfo rec;
    if (FileEventDB::getEventInfo(Utf8ToWide(rel), rec) != 0) rec = ClientFileEventInfo();
    return rec;
  }
  // The folder's worker applies the server's removal of `rel` whole.
  void FolderRemovedMeanwhile(const std::string& rel) {
    ASSERT_EQ(folder_worker->RemoveLocal(Utf8ToWide(rel), 11), 0) << Log();
    ASSERT_FALSE(PathExists(Local(rel)));
  }
  std::string Log() const { return ReadFile(dir / "log"); }

  TempDir dir;
  NoTasks factory;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<TaskManager> mgr;
  TaskContext entry_ctx, folder_ctx;
  std::unique_ptr<RemovingWorker> entry_worker, folder_worker;
};

}  // namespace

TEST_F(OverlappingRemovalTest, AnEntryTheFolderRemovalTookMeanwhileIsRemovedNotTakenForALocalChange) {
  const time_t long_ago = time(nullptr) - 3600;
  struct Row {
    const char* name;
    bool entry_folder;
    time_t mtime;  // of a file entry; a recent one leaves its record racy
    bool record_read_first;
  } rows[] = {
      {"the entry's status was read, then the folder and the records beneath it went", false, long_ago, false},
      {"a file just downloaded: its status and record were read, then the folder went while its content "
       "was to be hashed",
       false, 0, true},
      {"a folder entry's status and record were read, then the folder above it went", true, 0, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string folder = "/d" + std::to_string(++n);
    const std::string entry = folder + (r.entry_folder ? "/sub" : "/notes.dat");
    Synced(folder, 10, true);
    if (r.entry_folder) {
      Synced(entry, 10, true);
      Synced(entry + "/leaf.txt", 10, false, "as both sides hold it", long_ago);
    } else {
      Synced(entry, 10, false, "as both sides hold it", r.mtime ? r.mtime : time(nullptr));
    }
    const size_t log_from = Log().size();

    const FILE_INFO st = Stat(entry);
    ASSERT_TRUE(st.isExist);
    const ClientFileEventInfo rec = RecordOf(entry);
    FolderRemovedMeanwhile(folder);
    int result;
    if (r.record_read_first) {
      result = entry_worker->RemoveLocalObject(Utf8ToWide(entry), st, rec, 11);
    } else {
      bool stale = false;
      result = entry_worker->RemoveExistingLocal(Utf8ToWide(entry), st, 11, FileEventDB::rmEventInfoV3, stale);
    }
    const std::string log = Log().substr(log_from);
    EXPECT_EQ(result, 0) << log;
    EXPECT_EQ(log.find("Detect local modification"), std::string::npos) << log;
    EXPECT_EQ(log.find("rename failed"), std::string::npos) << log;
    // The folder's removal puts the files it held in step into the trash one by one.
    const std::string trashed = r.entry_folder ? "leaf.txt" : "notes.dat";
    EXPECT_EQ(ReadFile(dir / "data/Trash/files/" + trashed), "as both sides hold it") << "the trash holds it";
    std::filesystem::remove_all(std::filesystem::path(dir / "data/Trash"));
    EXPECT_FALSE(PathExists(Local(folder))) << "nothing was made in the removed folder's place";
  }
}

// The same steps with nothing removed meanwhile: an entry the user edited
// after its record still becomes a conflict copy.
TEST_F(OverlappingRemovalTest, AnEntryEditedHereStillBecomesAConflictCopy) {
  Synced("/d", 10, true);
  Synced("/d/notes.dat", 10, false, "as both sides hold it", time(nullptr) - 3600);
  WriteFile(Local("/d/notes.dat"), "edited here");
  bool stale = false;
  EXPECT_EQ(entry_worker->RemoveExistingLocal(L"/d/notes.dat", Stat("/d/notes.dat"), 11, FileEventDB::rmEventInfoV3,
                                              stale),
            0)
      << Log();
  EXPECT_FALSE(PathExists(Local("/d/notes.dat")));
  const auto files = FolderContents(Local("/d"));
  ASSERT_EQ(files.size(), 1u) << Log();
  EXPECT_EQ(files.begin()->first.rfind("notes_desk_", 0), 0u) << files.begin()->first;
  EXPECT_EQ(files.begin()->second, "edited here");
}
