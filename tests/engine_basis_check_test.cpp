// The protocol-2 download's judgement of the local file it is about to
// replace (CheckBasisFile), on real files in a temporary watched folder: when
// the basis is kept aside as a conflict copy, when it may be replaced, when it
// already holds the server's version, and what happens when a file became a
// folder or a folder a file. One row a case.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "proto-client.h"
#include "sync-server-fixture.h"
#include "sysinfo-mgr.h"
#include "task-manager-fixture.h"
#include "task-context.h"
#include "test-support.h"
#include "utility.h"
#include "worker2.h"

namespace {

constexpr uint32_t kServerTime = 1700000000;
const std::string kRecorded = "as last synchronised\n";
const std::string kServer = "the server's new version\n";

// What stands at the path before the check.
enum Basis {
  NOTHING,
  AS_RECORDED,    // a file holding the recorded content
  EDITED_SIZE,    // a file of another size than recorded
  EDITED_SAME,    // a file of the recorded size, other content
  SERVERS,        // a file already holding the server's new version
  FOLDER,         // a folder holding one file
};

// The record of the path.
enum Record { NONE, FILE_RECORD, FOLDER_RECORD };

// What the check is to leave at the path and beside it.
enum Outcome {
  KEPT,       // the basis is where it was, as it was
  COPIED,     // the basis is a conflict copy now; the path is free
  TRASHED,    // the basis went into the trash; the path is free
  GONE,       // nothing was there and nothing is
};

class BasisCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "w").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "db").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    WriteFile(dir / "client.conf", "watch=\"" + (dir / "w") + "\"\ndb_loc=\"" + (dir / "db") +
                                       "\"\nserver=127.0.0.1\nport=" + std::to_string(HoldRefusingPort()) +
                                       "\nsession=s\nclient=desk\nproto_version=2\n");
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    const qarnstring work = info->FolderLocGet() + L"/.QarnivelWorkingDirectory";
    ASSERT_EQ(FSMKDir(work, true), 0);
    TempFile::initialize(work);
    ASSERT_EQ(SignMgr::initialize(info->SignLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    mgr = std::make_unique<TaskManager>(0, 2, factory, *info);
    worker = std::make_unique<Worker2>(mgr.get(), &ctx, *info);
  }
  void TearDown() override {
    worker.reset();
    mgr.reset();
    FileEventDB::destroy();
    unsetenv("XDG_DATA_HOME");
  }

  // The names in the watched folder, the working directory left out.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "w")) {
      const std::string name = e.path().filename();
      if (name[0] != '.') names.push_back(name);
    }
    return names;
  }

  TempDir dir;
  NoTasks factory;
  TaskContext ctx;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<TaskManager> mgr;
  std::unique_ptr<Worker2> worker;
};

}  // namespace

TEST_F(BasisCheckTest, EachKindOfBasisIsKeptAsideReplacedOrTakenAsTheServersVersion) {
  struct Row {
    const char* what;
    Basis basis;
    Record record;
    bool server_folder;  // the server's object is a folder (else a file)
    bool after_new;      // false: the patch or its proof failed; true: the new object is ready
    int result;
    Outcome outcome;
  } rows[] = {
      // A failed patch over a basis changed since the last synchronisation:
      // the change is kept aside and the next attempt fetches the whole file.
      {"changed in size, then a failed patch", EDITED_SIZE, FILE_RECORD, false, false, ERR_INT, COPIED},
      {"changed in content, then a failed patch", EDITED_SAME, FILE_RECORD, false, false, ERR_INT, COPIED},
      // A failed patch over the recorded basis is the library's fault.
      {"unchanged, then a failed patch", AS_RECORDED, FILE_RECORD, false, false, ERR_SYS, KEPT},
      {"already the server's, then a failed patch", SERVERS, FILE_RECORD, false, false, 0, KEPT},
      {"gone, then a failed patch", NOTHING, FILE_RECORD, false, false, ERR_INT, GONE},
      // A local file the database does not know.
      {"unrecorded and different, new file ready", EDITED_SIZE, NONE, false, true, 0, COPIED},
      {"unrecorded and different, then a failed patch", EDITED_SIZE, NONE, false, false, ERR_INT, COPIED},
      {"unrecorded and the server's", SERVERS, NONE, false, true, 0, KEPT},
      // The new version is ready to replace the basis.
      {"unchanged file, new file ready", AS_RECORDED, FILE_RECORD, false, true, 0, KEPT},
      {"changed file, new file ready", EDITED_SAME, FILE_RECORD, false, true, 0, COPIED},
      // A file that became a folder, and a folder that became a file.
      {"file became a folder, server sends a file", FOLDER, FILE_RECORD, false, true, 0, COPIED},
      {"file became a folder, then a failed patch", FOLDER, FILE_RECORD, false, false, ERR_INT, COPIED},
      {"folder became a file, server sends a folder", AS_RECORDED, FOLDER_RECORD, true, true, 0, COPIED},
      {"folder became a file, server sends a file", AS_RECORDED, FOLDER_RECORD, false, true, 0, COPIED},
      // The server's change of kind over an unchanged basis.
      {"unchanged folder, server sends a file", FOLDER, FOLDER_RECORD, false, true, 0, TRASHED},
      {"unchanged file, server sends a folder", AS_RECORDED, FILE_RECORD, true, true, 0, TRASHED},
      {"unrecorded folder, server sends a file", FOLDER, NONE, false, true, 0, COPIED},
      {"folder, server sends a folder", FOLDER, NONE, true, true, 0, KEPT},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row on a path of its own, in a folder of its own.
    const std::string folder = dir / ("w/r" + std::to_string(++n));
    const std::string rel = "r" + std::to_string(n) + "/f.txt";
    const std::string full = folder + "/f.txt";
    std::filesystem::create_directories(folder);
    std::string held;
    switch (r.basis) {
      case NOTHING: break;
      case AS_RECORDED: held = kRecorded; break;
      case EDITED_SIZE: held = "edited by the user, longer than before\n"; break;
      case EDITED_SAME: held = std::string(kRecorded.size(), 'e'); break;
      case SERVERS: held = kServer; break;
      case FOLDER:
        ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
        WriteFile(full + "/inside.txt", kRecorded);
        break;
    }
    if (r.basis != NOTHING && r.basis != FOLDER) WriteFile(full, held);

    ClientFileEventInfo rec;
    rec.path = Utf8ToWide("/" + rel);
    if (r.record != NONE) {
      rec.syncID = 10;
      rec.isExist = 1;
      rec.fileType = r.record == FOLDER_RECORD ? 1 : 0;
      if (r.record == FILE_RECORD) {
        rec.fileSize = kRecorded.size();
        rec.fileCheckSum = Utf8ToWide(Md4OfBytes(kRecorded));
      }
      ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
      if (r.record == FOLDER_RECORD && r.basis == FOLDER) {
        // The entry inside is as synchronised too.
        ClientFileEventInfo inner;
        inner.path = Utf8ToWide("/" + rel + "/inside.txt");
        inner.syncID = 10;
        inner.isExist = 1;
        inner.fileSize = kRecorded.size();
        inner.fileCheckSum = Utf8ToWide(Md4OfBytes(kRecorded));
        struct stat st {};
        ASSERT_EQ(stat((full + "/inside.txt").c_str(), &st), 0);
        inner.fileModTime = static_cast<uint32_t>(st.st_mtime);
        ASSERT_EQ(FileEventDB::setEventInfo(inner), 0);
      }
    }
    ObjectInfo obj;
    obj.sync_id = 11;
    obj.status = FS_EXIST;
    obj.path = rec.path;
    obj.type = r.server_folder ? SFT_DIR : SFT_FILE;
    obj.metadata.mtime = kServerTime;
    if (!r.server_folder) {
      obj.metadata.size = kServer.size();
      obj.metadata.hash = Utf8ToWide(Md4OfBytes(kServer));
    }

    FILE_INFO now;
    ASSERT_EQ(FSStat(Utf8ToWide(full), now), 0);
    EXPECT_EQ(worker->CheckBasisFile(Utf8ToWide(full), r.after_new ? &now : nullptr, rec, obj, r.after_new), r.result);

    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      beside.push_back(e.path().filename());
    }
    const bool there = PathExists(full);
    switch (r.outcome) {
      case KEPT:
        EXPECT_TRUE(there);
        EXPECT_EQ(beside.size(), 1u) << "nothing beside the basis";
        if (r.basis == FOLDER) {
          EXPECT_EQ(ReadFile(full + "/inside.txt"), kRecorded);
        } else {
          EXPECT_EQ(ReadFile(full), held);
        }
        if (r.basis == SERVERS) {
          struct stat st {};
          ASSERT_EQ(stat(full.c_str(), &st), 0);
          EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), kServerTime) << "the server's time";
        }
        break;
      case COPIED: {
        EXPECT_FALSE(there) << "the basis is still in the way";
        ASSERT_EQ(beside.size(), 1u);
        EXPECT_EQ(beside[0].rfind("f_desk_", 0), 0u) << beside[0];
        const std::string copy = folder + "/" + beside[0];
        if (r.basis == FOLDER) {
          EXPECT_EQ(ReadFile(copy + "/inside.txt"), kRecorded) << "the folder kept whole";
        } else {
          EXPECT_EQ(ReadFile(copy), held);
        }
        break;
      }
      case TRASHED:
        EXPECT_FALSE(there) << "the basis is still in the way";
        EXPECT_TRUE(beside.empty()) << "no conflict copy of an unchanged basis: " << beside[0];
        // Of a folder, the synchronised files in it go, one by one.
        EXPECT_EQ(ReadFile(dir / (r.basis == FOLDER ? "data/Trash/files/inside.txt" : "data/Trash/files/f.txt")),
                  r.basis == FOLDER ? kRecorded : held)
            << "the basis is in the trash";
        std::filesystem::remove_all(dir / "data/Trash");
        break;
      case GONE:
        EXPECT_FALSE(there);
        EXPECT_TRUE(beside.empty());
        break;
    }
  }
}
