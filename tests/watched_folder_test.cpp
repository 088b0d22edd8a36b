// The watched folder's record in a real event database, with real folders:
// which folder start-up accepts, and when the folder at the path is taken
// for the recorded one.

#include "watched-folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file-event-db.h"
#include "file-op.h"
#include "test-support.h"
#include "utility.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a folder "w" with mode 0700 and a fresh event database beside it. FileEventDB is
// opened statically, so TearDown must destroy it before the file can be replaced.
class WatchedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
    ASSERT_EQ(FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite")), 0);
  }
  void TearDown() override { FileEventDB::destroy(); }

  // The folder's current id; its dev and ino fields are what the cases below alter.
  FOLDER_ID Now() {
    FOLDER_ID id;
    EXPECT_EQ(FSFolderId(folder, id), 0);
    return id;
  }
  // Writes one event row for path. With exists 0, a second event with a higher syncID (4 after 3)
  // marks the path gone, so no live row remains.
  void Row(const qarnstring& path, int exists) {
    ClientFileEventInfo r;
    r.path = path;
    r.fileType = 1;
    r.isExist = 1;
    r.syncID = 3;
    r.updateClient = L"pc1";
    ASSERT_EQ(FileEventDB::setEventInfo(r), 0);
    if (exists) return;
    r.isExist = 0;
    r.syncID = 4;
    ASSERT_EQ(FileEventDB::setEventInfo(r), 0);
  }
  // The recorded folder: its path and id, or an empty path for none.
  std::pair<qarnstring, FOLDER_ID> Recorded() {
    // An empty path stands for "nothing recorded" when getWatchFolder fails.
    qarnstring path;
    FOLDER_ID id;
    if (FileEventDB::getWatchFolder(path, id) != 0) path.clear();
    return {path, id};
  }

  TempDir tmp;
  // Members initialise in declaration order, so w and folder are built from tmp after it exists.
  const std::string w = tmp / "w";
  const qarnstring folder = Utf8ToWide(w);
};

// AcceptWatchedFolder refuses only a folder that is empty apart from the working directory, whose
// device differs from the recorded one, while the database still holds a live row. A differing
// inode on the same device, or a record naming another path, is accepted.
TEST_F(WatchedFolderTest, StartUpWaitsOnlyForAnEmptyFolderOnAnotherDeviceWhenRowsExist) {
  enum Record { kNone, kSame, kOtherDevice, kOtherInode, kOtherPath };
  const struct Case {
    const char* name;
    Record record;
    bool live_rows;
    std::vector<std::string> content;  // a trailing "/" makes a folder
    bool accepted;
  } cases[] = {
      {"first start: nothing recorded", kNone, true, {}, true},
      {"the recorded folder itself", kSame, true, {}, true},
      {"empty, on another device: a disk not mounted", kOtherDevice, true, {}, false},
      {"nothing but the working directory, on another device", kOtherDevice, true,
       {".QarnivelWorkingDirectory/", ".QarnivelWorkingDirectory/tmp"}, false},
      {"holding a file, on another device", kOtherDevice, true, {"a.txt"}, true},
      {"holding a folder, on another device", kOtherDevice, true, {"sub/"}, true},
      {"empty, on another device, but no live row to lose", kOtherDevice, false, {}, true},
      {"empty, made anew on the same device", kOtherInode, true, {}, true},
      {"the record names another path", kOtherPath, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Close the database before deleting its file, then rebuild the folder and the database fresh
    // for this case.
    TearDown();
    fs::remove_all(w);
    fs::remove(tmp / "event-db.sqlite");
    SetUp();
    for (const std::string& e : c.content) {
      if (e.back() == '/') {
        ASSERT_EQ(mkdir((w + "/" + e).c_str(), 0700), 0);
      } else {
        WriteFile(w + "/" + e, "x");
      }
    }
    Row(L"/d", c.live_rows ? 1 : 0);
    const FOLDER_ID now = Now();
    // The record is derived from the real id. With dev D, kOtherDevice records D+1, so the folder
    // looks as if it sits on another device. kOtherPath changes both the device and the path.
    FOLDER_ID before = now;
    qarnstring before_path = folder;
    if (c.record == kOtherDevice) before.dev += 1;
    if (c.record == kOtherInode) before.ino += 1;
    if (c.record == kOtherPath) {
      before.dev += 1;
      before_path = Utf8ToWide(tmp / "elsewhere");
    }
    if (c.record != kNone) {
      ASSERT_EQ(FileEventDB::setWatchFolder(before_path, before), 0);
    }

    // Acceptance rewrites the record to the folder and its current id; refusal leaves the old
    // record untouched.
    EXPECT_EQ(AcceptWatchedFolder(folder), c.accepted);
    const auto after = Recorded();
    if (c.accepted) {
      EXPECT_EQ(after.first, folder);
      EXPECT_EQ(after.second, now) << "the accepted folder is recorded";
    } else {
      EXPECT_EQ(after.first, before_path);
      EXPECT_EQ(after.second, before) << "the folder waited for stays recorded";
    }
    // InPlace must give the same answer as start-up for every case.
    EXPECT_EQ(WatchedFolder(folder).InPlace(), c.accepted) << "the rescans wait exactly when start-up did not accept";
  }
}

TEST_F(WatchedFolderTest, NoFolderAtThePathIsNeverAccepted) {
  // With nothing at the path, start-up refuses and writes no record.
  ASSERT_EQ(rmdir(w.c_str()), 0);
  EXPECT_FALSE(AcceptWatchedFolder(folder));
  EXPECT_TRUE(Recorded().first.empty()) << "nothing recorded";
}

// InPlace holds only for a real directory at the path, and only when its id still matches the
// record if one exists.
TEST_F(WatchedFolderTest, OnlyTheRecordedFolderIsInPlace) {
  const struct Case {
    const char* name;
    bool record;                   // the folder recorded as it is at first
    std::function<void()> change;  // what happens at the path afterwards
    bool in_place;
  } cases[] = {
      {"no record, a folder there", false, [] {}, true},
      {"no record, nothing there", false, [&] { fs::remove_all(w); }, false},
      {"no record, a file there", false, [&] { fs::remove_all(w); WriteFile(w, "x"); }, false},
      {"no record, a link to a folder there", false,
       [&] {
         // The path becomes a link to a real folder; even without a record this is not in place,
         // so links are not followed.
         fs::rename(w, tmp / "real");
         fs::create_directory_symlink(tmp / "real", w);
       },
       false},
      {"recorded, untouched", true, [] {}, true},
      {"recorded, moved away", true, [&] { fs::rename(w, tmp / "away"); }, false},
      {"recorded, moved away and back", true,
       [&] {
         // Renaming away and back keeps the device and inode, so the folder still matches its
         // record.
         fs::rename(w, tmp / "away");
         fs::rename(tmp / "away", w);
       },
       true},
      {"recorded, a new folder of the name", true,
       [&] {
         // A new folder of the same name gets a new inode, which no longer matches the record.
         fs::rename(w, tmp / "away");
         fs::create_directory(w);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset also clears "away" and "real", which earlier cases' changes leave behind.
    TearDown();
    fs::remove_all(w);
    fs::remove_all(tmp / "away");
    fs::remove_all(tmp / "real");
    fs::remove(tmp / "event-db.sqlite");
    SetUp();
    if (c.record) {
      // The id is recorded before the change runs, so the change is judged against the folder as
      // it first was.
      ASSERT_EQ(FileEventDB::setWatchFolder(folder, Now()), 0);
    }
    c.change();
    EXPECT_EQ(WatchedFolder(folder).InPlace(), c.in_place);
  }
}

}  // namespace
