// Decisions about the local path a server change lands on: the verdict on
// the basis of a download, whether a path can be stored here, and the
// removal of a synchronised folder that never destroys unsynchronised
// content. Real files in temporary folders, a real event database.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "detector.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "log.h"
#include "place.h"
#include "sync-client.h"
#include "test-support.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

class PlaceTest : public ::testing::Test {
 protected:
  qarnstring Md4Of(const std::string& content) {
    WriteFile(tmp / "scratch", content);
    qarnstring hash;
    EXPECT_EQ(CalculateMD4(W(tmp / "scratch"), hash), 0);
    unlink((tmp / "scratch").c_str());
    return hash;
  }
  FILE_INFO Stat(const std::string& path) {
    FILE_INFO info;
    EXPECT_EQ(FSStat(W(path), info), 0) << path;
    return info;
  }
  TempDir tmp;
};

// What lies at the local path when the verdict is taken.
enum Local { kMissing, kFile, kDir, kLink, kFifo };

TEST_F(PlaceTest, BasisVerdictTable) {
  const std::string old_text = "the version both sides agreed on";
  const std::string new_text = "the server's new version";
  const std::string edit_same_size(old_text.size(), 'x');  // a local edit of the recorded size
  const std::string edit_other = "a local edit";
  const qarnstring old_hash = Md4Of(old_text);
  const qarnstring new_hash = Md4Of(new_text);
  const uint64_t new_size = new_text.size();

  struct Row {
    const char* name;
    Local local;
    std::string content;  // of a local file
    bool recorded;
    int rec_type;         // 0 file, 1 folder
    uint8_t new_type;     // 0 file, 1 folder
    int verdict;
  } rows[] = {
      {"no record, nothing local", kMissing, "", false, 0, 0, BASIS_UNCHANGED},
      {"no record, a local file equal to the new version", kFile, new_text, false, 0, 0, BASIS_EQUALS_NEW},
      {"no record, a local file of the new size, other content", kFile, std::string(new_size, 'y'), false, 0, 0,
       BASIS_CHANGED},
      {"no record, a local file of another size", kFile, edit_other, false, 0, 0, BASIS_CHANGED},
      {"no record, a local folder, new folder", kDir, "", false, 0, 1, BASIS_EQUALS_NEW},
      {"no record, a local folder, new file", kDir, "", false, 0, 0, BASIS_CHANGED},
      {"no record, a local file, new folder", kFile, new_text, false, 0, 1, BASIS_CHANGED},
      {"recorded file, unchanged", kFile, old_text, true, 0, 0, BASIS_UNCHANGED},
      {"recorded file, unchanged, new folder", kFile, old_text, true, 0, 1, BASIS_UNCHANGED},
      {"recorded file, changed to the same size", kFile, edit_same_size, true, 0, 0, BASIS_CHANGED},
      {"recorded file, changed to the same size, new folder", kFile, edit_same_size, true, 0, 1, BASIS_CHANGED},
      {"recorded file, changed to another size", kFile, edit_other, true, 0, 0, BASIS_CHANGED},
      {"recorded file, changed into the new version", kFile, new_text, true, 0, 0, BASIS_EQUALS_NEW},
      {"recorded file, vanished", kMissing, "", true, 0, 0, BASIS_VANISHED},
      {"recorded file, now a folder, new folder", kDir, "", true, 0, 1, BASIS_EQUALS_NEW},
      {"recorded file, now a folder, new file", kDir, "", true, 0, 0, BASIS_CHANGED},
      {"recorded folder, unchanged, new file", kDir, "", true, 1, 0, BASIS_UNCHANGED},
      {"recorded folder, unchanged, new folder", kDir, "", true, 1, 1, BASIS_UNCHANGED},
      {"recorded folder, now a file equal to the new version", kFile, new_text, true, 1, 0, BASIS_EQUALS_NEW},
      {"recorded folder, now another file", kFile, edit_other, true, 1, 0, BASIS_CHANGED},
      {"recorded folder, now a file, new folder", kFile, new_text, true, 1, 1, BASIS_CHANGED},
      // Not a regular file: never replaced as if it were the synchronised file.
      {"recorded file, now a link of the recorded size", kLink, "", true, 0, 0, BASIS_CHANGED},
      {"recorded empty file, now a FIFO", kFifo, "", true, 0, 0, BASIS_CHANGED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string full = tmp / "p";
    switch (r.local) {
      case kMissing: break;
      case kFile: WriteFile(full, r.content); break;
      case kDir: ASSERT_EQ(mkdir(full.c_str(), 0700), 0); break;
      case kLink: ASSERT_EQ(symlink(std::string(old_text.size(), 't').c_str(), full.c_str()), 0); break;
      case kFifo: ASSERT_EQ(mkfifo(full.c_str(), 0600), 0); break;
    }
    const FILE_INFO local = Stat(full);
    ClientFileEventInfo rec;
    if (r.recorded) {
      rec.syncID = 12;
      rec.isExist = 1;
      rec.path = L"/p";
      rec.fileType = r.rec_type;
      if (r.rec_type == 0) {
        rec.fileSize = r.local == kFifo ? 0 : old_text.size();
        rec.fileCheckSum = r.local == kFifo ? Md4Of("") : old_hash;
      }
    }
    const uint64_t size = r.new_type == 1 ? 0 : new_size;
    const qarnstring hash = r.new_type == 1 ? qarnstring() : new_hash;
    EXPECT_EQ(HandleDownloadConflict(L"worker-v3", W(full), local, rec, r.new_type, size, hash), r.verdict);
    if (r.local == kFile) {
      EXPECT_EQ(ReadFile(full), r.content) << "the verdict changes nothing";
    }
    FSRemove(W(full), false);
    if (r.local == kLink || r.local == kFifo) unlink(full.c_str());
    ASSERT_FALSE(PathExists(full));
  }
}

TEST_F(PlaceTest, AnUnreadableBasisGivesASystemError) {
  // The status says a file is there, but it is gone when it is hashed.
  WriteFile(tmp / "p", "content");
  const FILE_INFO local = Stat(tmp / "p");
  unlink((tmp / "p").c_str());
  ClientFileEventInfo rec;
  rec.syncID = 3;
  rec.isExist = 1;
  rec.fileSize = 7;
  rec.fileCheckSum = Md4Of("content");
  EXPECT_EQ(HandleDownloadConflict(L"worker-v3", W(tmp / "p"), local, rec, 0, 7, rec.fileCheckSum), ERR_SYS);
}

// A server folder arrives where a local file stands.
TEST_F(PlaceTest, AFileInTheWayOfAServerFolderIsTrashedOnlyWhenSynchronisedAndUnchanged) {
  enum Kind { kSynced, kEdited, kUnrecorded, kALink };
  const struct {
    const char* name;
    Kind kind;
    bool trash_usable;
    bool trashed;  // else a conflict copy beside it
  } rows[] = {
      {"synchronised and unchanged", kSynced, true, true},
      {"synchronised and unchanged, no usable trash", kSynced, false, false},
      {"edited since, same size", kEdited, true, false},
      {"never synchronised", kUnrecorded, true, false},
      {"a link in place of a recorded file", kALink, true, false},
  };
  const std::string recorded = "as last synchronised";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir watched, data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_EQ(FSInit(r.trash_usable ? W(watched.path()) : L"/"), 0);
    const std::string full = watched / "p.txt";
    const std::string content = r.kind == kEdited ? std::string(recorded.size(), 'e') : recorded;
    if (r.kind == kALink) {
      ASSERT_EQ(symlink(std::string(recorded.size(), 't').c_str(), full.c_str()), 0);
    } else {
      WriteFile(full, content);
    }
    ClientFileEventInfo rec;
    if (r.kind != kUnrecorded) {
      rec.syncID = 8;
      rec.isExist = 1;
      rec.fileSize = recorded.size();
      rec.fileCheckSum = Md4Of(recorded);
    }
    EXPECT_EQ(MoveFileAside(L"worker-v3", W(full), Stat(full), rec, L"tester"), 0);
    FSInit(W(watched.path()));
    unsetenv("XDG_DATA_HOME");

    EXPECT_FALSE(IsFileExist(W(full))) << "the file is still in the folder's way";
    EXPECT_EQ(PathExists(data / "Trash/files/p.txt"), r.trashed);
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(watched.path())) {
      beside.push_back(entry.path().filename().string());
    }
    if (r.trashed) {
      EXPECT_TRUE(beside.empty());
      EXPECT_EQ(ReadFile(data / "Trash/files/p.txt"), content);
      continue;
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0].rfind("p_tester_", 0), 0u) << beside[0];
    EXPECT_EQ(beside[0].substr(beside[0].size() - 4), ".txt") << beside[0];
    if (r.kind != kALink) {
      EXPECT_EQ(ReadFile(watched / beside[0]), content);
    }
  }
}

TEST(ServerPathAcceptable, OnlyPathsThatStayInsideTheWatchedFolder) {
  const qarnstring hidden = Detector::kWorkingDir;
  struct Row {
    const char* name;
    qarnstring path;
    bool acceptable;
  } rows[] = {
      {"a file", L"/docs/a.txt", true},
      {"a top-level name", L"/a", true},
      {"no leading slash: a sibling of the watched folder", L"docs/a.txt", false},
      {"no leading slash, one name", L"a", false},
      {"the folder itself", L"/", false},
      {"empty", L"", false},
      {"an empty component", L"//a", false},
      {"a trailing slash", L"/a/", false},
      {"a dot", L"/a/./b", false},
      {"a parent", L"/a/../../b", false},
      {"only a parent", L"/..", false},
      {"the working directory", L"/" + hidden, false},
      {"inside the working directory", L"/" + hidden + L"/tmp1", false},
      {"a longer name that starts like it", L"/" + hidden + L"2", true},
      {"its name deeper down", L"/docs/" + hidden, true},
      {"a NUL inside", qarnstring(L"/a\0b", 4), false},
  };
  for (const Row& r : rows) EXPECT_EQ(ServerPathAcceptable(r.path), r.acceptable) << r.name;
}

TEST(PathStorableHere, NamesUpTo255AndPathsUpTo4095BytesOfUtf8) {
  auto repeat = [](const std::wstring& unit, size_t n) {
    std::wstring s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::wstring dir = L"/srv/watched";
  struct Row {
    const char* name;
    std::wstring path;
    bool storable;
  } rows[] = {
      {"a short path", dir + L"/docs/a.txt", true},
      {"a name of 255 bytes", dir + L"/" + repeat(L"a", 255), true},
      {"a name of 256 bytes", dir + L"/" + repeat(L"a", 256), false},
      {"a folder name of 256 bytes", dir + L"/" + repeat(L"a", 256) + L"/f", false},
      {"127 two-byte characters and one byte", dir + L"/" + repeat(L"\u00e9", 127) + L"x", true},
      {"128 two-byte characters (256 bytes, 128 characters)", dir + L"/" + repeat(L"\u00e9", 128), false},
      {"85 three-byte characters", dir + L"/" + repeat(L"\u20ac", 85), true},
      {"86 three-byte characters", dir + L"/" + repeat(L"\u20ac", 86), false},
      {"63 four-byte characters", dir + L"/" + repeat(L"\U0001F600", 63), true},
      {"64 four-byte characters", dir + L"/" + repeat(L"\U0001F600", 64), false},
  };
  for (const Row& r : rows) EXPECT_EQ(PathStorableHere(r.path), r.storable) << r.name;

  // Whole paths: folders of 200-byte names up to exactly 4095 and 4096 bytes.
  std::wstring path;
  while (path.size() + 201 <= 4095) path += L"/" + repeat(L"d", 200);
  const std::wstring at_limit = path + L"/" + repeat(L"f", 4095 - path.size() - 1);
  ASSERT_EQ(WideToUtf8(at_limit).size(), 4095u);
  EXPECT_TRUE(PathStorableHere(at_limit));
  EXPECT_FALSE(PathStorableHere(at_limit + L"f"));
  // The same length in characters, but one two-byte character: too long.
  std::wstring multibyte = at_limit;
  multibyte.back() = L'\u00e9';
  EXPECT_FALSE(PathStorableHere(multibyte));
}

// A synchronised folder /d in the watched folder, with entries the event
// database knows unchanged, and entries it does not know or that changed.
class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FileEventDB::initialize(W(db / "event-db.sqlite")), 0);
    ASSERT_EQ(FSInit(W(watched.path())), 0);
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    for (const char* d : {"/d", "/d/sub", "/d/sub2", "/d/emptysub"}) {
      ASSERT_EQ(mkdir((watched.path() + d).c_str(), 0700), 0);
      Record(d, 1);
    }
    for (const char* f : {"/d/synced.txt", "/d/sub/synced2.txt", "/d/sub2/only.txt", "/d/sub/changed.txt"}) {
      WriteFile(watched.path() + f, std::string("content of ") + f);
      Record(f, 0);
    }
    WriteFile(watched.path() + "/d/sub/changed.txt", "edited after the last synchronisation");
    WriteFile(watched.path() + "/d/new.txt", "never synchronised");
    WriteFile(outside / "precious", "behind the link");
    ASSERT_EQ(symlink((outside / "precious").c_str(), (watched.path() + "/d/link").c_str()), 0);
    Record("/d/link", 0);  // recorded as a file, now a link
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    FSInit(W(watched.path()));
    FileEventDB::destroy();
  }

  // A record matching what `path` (relative) holds now.
  void Record(const std::string& path, int type) {
    FILE_INFO info;
    ASSERT_EQ(FSStat(W(watched.path() + path), info), 0);
    ClientFileEventInfo rec;
    rec.path = W(path);
    rec.fileType = type;
    rec.isExist = 1;
    rec.syncID = ++sync_id;
    rec.fileSize = info.size;
    rec.fileModTime = info.mtime;
    // The content hash decides for a file written within the last seconds.
    if (type == 0 && info.type == FT_FILE) {
      ASSERT_EQ(CalculateMD4(W(watched.path() + path), rec.fileCheckSum), 0);
    }
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
  }
  bool Exists(const std::string& path) { return IsFileExist(W(watched.path() + path)); }

  TempDir watched, db, data, outside;
  uint64_t sync_id = 0;
};

// The trash receives only what was in step; the user's work stays where it
// is, with the folders above it.
TEST_F(RemoveTreeTest, WithAUsableTrashOnlyUnchangedSynchronisedFilesGoThere) {
  ASSERT_EQ(mkdir((watched.path() + "/d/sub2/made-here").c_str(), 0700), 0);
  std::vector<qarnstring> kept;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d", kept), 1);
  const std::set<qarnstring> kept_set(kept.begin(), kept.end());
  EXPECT_EQ(kept_set,
            (std::set<qarnstring>{L"/d/new.txt", L"/d/sub/changed.txt", L"/d/link", L"/d/sub2/made-here"}));

  EXPECT_EQ(ReadFile(watched.path() + "/d/new.txt"), "never synchronised");
  EXPECT_EQ(ReadFile(watched.path() + "/d/sub/changed.txt"), "edited after the last synchronisation");
  EXPECT_TRUE(Exists("/d/link"));
  EXPECT_TRUE(Exists("/d/sub2/made-here")) << "a folder made here and never synchronised stays";
  EXPECT_EQ(ReadFile(outside / "precious"), "behind the link");
  for (const char* gone : {"/d/synced.txt", "/d/sub/synced2.txt", "/d/sub2/only.txt", "/d/emptysub"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  const auto trashed = FolderContents(data / "Trash/files");
  std::multiset<std::string> contents;
  for (const auto& [name, content] : trashed) contents.insert(content);
  EXPECT_EQ(contents, (std::multiset<std::string>{"content of /d/synced.txt", "content of /d/sub/synced2.txt",
                                                  "content of /d/sub2/only.txt"}))
      << "restorable from the trash, and nothing else there";
}

// A server removal older than a file's record (this client uploaded the file
// after the server removed the folder) leaves the file and names its record.
TEST_F(RemoveTreeTest, AFileRecordedAfterTheRemovalStays) {
  const uint64_t removal = sync_id;
  WriteFile(watched.path() + "/d/sub2/only.txt", "uploaded after the removal");
  Record("/d/sub2/only.txt", 0);
  std::vector<qarnstring> kept;
  std::vector<ClientFileEventInfo> newer;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d/sub2", kept, removal, &newer), 1);
  EXPECT_EQ(kept, std::vector<qarnstring>{L"/d/sub2/only.txt"});
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].path, L"/d/sub2/only.txt");
  EXPECT_EQ(newer[0].syncID, sync_id);
  EXPECT_EQ(ReadFile(watched.path() + "/d/sub2/only.txt"), "uploaded after the removal");
  EXPECT_FALSE(PathExists(data / "Trash/files/only.txt"));

  // The same removal with no version of its own takes the file.
  kept.clear();
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d/sub2", kept, kNoEventVersion), 0);
  EXPECT_EQ(ReadFile(data / "Trash/files/only.txt"), "uploaded after the removal");
}

// A folder recorded after the server's removal (made by this client's
// upload, or by the other computer, after that removal reached the server)
// is in step with what the server holds now, like a file recorded after it:
// it stays, and so does the folder above it. Its record outlives the removal
// (only records up to the removal's version go), so a folder removed here
// would be taken for the user's removal and removed on the server as well.
TEST_F(RemoveTreeTest, AnEmptyFolderRecordedAfterTheRemovalStays) {
  const uint64_t removal = sync_id;
  ASSERT_EQ(mkdir((watched.path() + "/d/sub2/made-later").c_str(), 0700), 0);
  Record("/d/sub2/made-later", 1);
  ASSERT_GT(sync_id, removal);
  std::vector<qarnstring> kept;
  std::vector<ClientFileEventInfo> newer;
  RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d/sub2", kept, removal, &newer);
  EXPECT_TRUE(Exists("/d/sub2/made-later")) << "a folder recorded after the removal was removed";
  EXPECT_TRUE(Exists("/d/sub2"));
  EXPECT_FALSE(Exists("/d/sub2/only.txt")) << "what was in step still goes";
  // The worker then forgets the records up to the removal's version: the
  // folder's record stays, and must still name a folder that is here.
  ASSERT_EQ(FileEventDB::rmEventInfoUpTo(L"/d/sub2", removal, false), 0);
  ClientFileEventInfo rec;
  ASSERT_EQ(FileEventDB::getEventInfo(L"/d/sub2/made-later", rec), 0);
  EXPECT_TRUE(Exists("/d/sub2/made-later")) << "recorded as present, but gone";
}

// Folders without a record: one made for files fetched into it (before its
// own record came) goes with them; one found empty, or holding work of the
// user's, stays.
TEST_F(RemoveTreeTest, AFolderWithoutARecordGoesOnlyWhenTheRemovalEmptiedIt) {
  for (const char* d : {"/e", "/e/sub", "/e/bare"}) ASSERT_EQ(mkdir((watched.path() + d).c_str(), 0700), 0);
  WriteFile(watched.path() + "/e/sub/fetched.txt", "fetched");
  Record("/e/sub/fetched.txt", 0);
  std::vector<qarnstring> kept;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/e/sub", kept), 0);
  EXPECT_FALSE(Exists("/e/sub"));
  EXPECT_TRUE(kept.empty());

  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/e", kept), 1);
  EXPECT_TRUE(Exists("/e/bare")) << "an empty folder made here is the user's";
  EXPECT_EQ(kept, std::vector<qarnstring>{L"/e/bare"});
  EXPECT_TRUE(Exists("/e"));
}

TEST_F(RemoveTreeTest, AFolderAllInStepLeavesNothingBehind) {
  std::vector<qarnstring> kept;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d/sub2", kept), 0);
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(Exists("/d/sub2"));
  EXPECT_EQ(ReadFile(data / "Trash/files/only.txt"), "content of /d/sub2/only.txt");
  EXPECT_TRUE(Exists("/d/synced.txt"));
}

TEST_F(RemoveTreeTest, WithoutATrashOnlyUnchangedSynchronisedFilesAreRemoved) {
  // Watching "/" leaves no trash this process may use: every candidate lies
  // inside the watched folder.
  ASSERT_EQ(FSInit(L"/"), 0);
  WriteFile(outside / "probe", "probe");
  ASSERT_EQ(FSMoveToTrash(W(outside / "probe")), 1) << "the test needs a folder without a usable trash";
  ASSERT_TRUE(PathExists(outside / "probe"));
  ASSERT_FALSE(PathExists(data / "Trash"));

  std::vector<qarnstring> kept;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d", kept), 1);
  const std::set<qarnstring> kept_set(kept.begin(), kept.end());
  EXPECT_EQ(kept_set, (std::set<qarnstring>{L"/d/new.txt", L"/d/sub/changed.txt", L"/d/link"}));
  EXPECT_EQ(kept.size(), kept_set.size());

  for (const char* gone : {"/d/synced.txt", "/d/sub/synced2.txt", "/d/sub2/only.txt", "/d/sub2", "/d/emptysub"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(ReadFile(watched.path() + "/d/new.txt"), "never synchronised");
  EXPECT_EQ(ReadFile(watched.path() + "/d/sub/changed.txt"), "edited after the last synchronisation");
  FILE_INFO link;
  ASSERT_EQ(FSStat(W(watched.path() + "/d/link"), link), 0);
  EXPECT_EQ(link.type, FT_SLINK);
  EXPECT_EQ(ReadFile(outside / "precious"), "behind the link");
  EXPECT_TRUE(Exists("/d/sub")) << "a folder holding a kept entry stays";
  EXPECT_TRUE(Exists("/d"));
  EXPECT_FALSE(PathExists(data / "Trash")) << "nothing went into a trash";
}

TEST_F(RemoveTreeTest, WithoutATrashAFullySynchronisedFolderGoesWhole) {
  ASSERT_EQ(FSInit(L"/"), 0);
  std::vector<qarnstring> kept;
  EXPECT_EQ(RemoveSyncedTree(L"worker-v3", W(watched.path()), L"/d/sub2", kept), 0);
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(Exists("/d/sub2"));
  EXPECT_TRUE(Exists("/d/synced.txt"));
}

// A file removed or renamed after it was seen has no hash: that is the
// caller's news (the file changed), not a fault; a file that is there and
// cannot be read still is one.
TEST(HashOfAFileTest, AFileGoneMeanwhileIsNoError) {
  TempDir tmp;
  WriteFile(tmp / "levels", "");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 2), 0);
  std::filesystem::create_directories(tmp / "folder");
  const struct {
    std::string path;
    bool error;
  } cases[] = {{tmp / "gone.txt", false}, {tmp / "folder", true}};
  for (const auto& c : cases) {
    const size_t before = ReadFile(tmp / "log").size();
    qarnstring hash;
    EXPECT_NE(CalculateMD4(W(c.path), hash, L"worker-v3"), 0) << c.path;
    const std::string logged = ReadFile(tmp / "log").substr(before);
    EXPECT_EQ(logged.find("[ERROR]") != std::string::npos, c.error) << c.path << "\n" << logged;
  }
  Logger::Destroy();
}

}  // namespace
