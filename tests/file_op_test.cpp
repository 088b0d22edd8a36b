/*
 * Runs the file-operation module against a temporary folder holding one entry of each kind the
 * daemon can meet: a file, a folder, a link to a second folder, a dangling link and a FIFO. Each
 * call is then judged on its result and errno, on what is left on disk, and on "precious" behind
 * the link staying as it was. Most tests are tables of rows run in a loop under SCOPED_TRACE.
 * Tests that depend on permissions pass a preparation step and a body to AsOrdinaryUser and
 * compare the int the body returns, and trash tests point XDG_DATA_HOME at a folder of their own.
 */
#include "file-op.h"
#include "log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test-support.h"
#include "utility.h"

namespace {

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

// A folder with one of every kind of entry the daemon can meet.
class FileOpTest : public ::testing::Test {
 protected:
  // "dirlink" leads to the second folder, whose "precious" must never change; "dangling" names
  // "nowhere", which never exists; the FIFO has neither reader nor writer, so a plain open of it
  // would block.
  void SetUp() override {
    WriteFile(tmp / "file.txt", "hello");
    mkdir((tmp / "dir").c_str(), 0755);
    WriteFile(tmp / "dir/inner", "x");
    ASSERT_EQ(0, symlink(outside.path().c_str(), (tmp / "dirlink").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (tmp / "dangling").c_str()));
    ASSERT_EQ(0, mkfifo((tmp / "fifo").c_str(), 0644));
    WriteFile(outside / "precious", "keep me");
  }

  TempDir tmp;
  TempDir outside;
};

// FSStat returns 0 even for a path that cannot exist, such as one below a file, and reports it
// through isExist instead.
TEST_F(FileOpTest, StatGivesKindSizeAndExistence) {
  struct Row {
    const char* name;
    bool exists;
    FILE_TYPE type;
    uint64_t size;
  } rows[] = {
      {"file.txt", true, FT_FILE, 5},
      {"dir", true, FT_DIR, 0},
      {"dirlink", true, FT_SLINK, 0},  // the link's own size is checked below
      {"dangling", true, FT_SLINK, 7},
      {"fifo", true, FT_ERR, 0},
      {"missing", false, FT_ERR, 0},
      {"missing/child", false, FT_ERR, 0},
      {"file.txt/child", false, FT_ERR, 0},  // a file where a folder should be
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FILE_INFO info;
    info.mtime = 4242;  // must stay for a missing path
    ASSERT_EQ(0, FSStat(W(tmp / r.name), info));
    EXPECT_EQ(r.exists, info.isExist);
    if (!r.exists) {
      EXPECT_EQ(4242u, info.mtime);
      EXPECT_TRUE(info.path.empty());
      continue;
    }
    EXPECT_EQ(r.type, info.type);
    EXPECT_EQ(W(tmp / r.name), info.path);
    // A link's own size is the length of the text it holds: "nowhere" gives the 7 of "dangling",
    // while the second folder's path varies between runs, so dirlink's size goes unchecked.
    if (std::string(r.name) != "dirlink") {
      EXPECT_EQ(r.size, info.size);
    }
    // FSStat fills path but leaves name empty.
    EXPECT_TRUE(info.name.empty());
  }
}

TEST_F(FileOpTest, AFolderKeepsItsIdWhenMovedButNotWhenCopiedOrMadeAnew) {
  FOLDER_ID dir;
  ASSERT_EQ(FSFolderId(W(tmp / "dir"), dir), 0);
  struct stat st {};
  ASSERT_EQ(lstat((tmp / "dir").c_str(), &st), 0);
  EXPECT_EQ(dir.dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(dir.ino, static_cast<uint64_t>(st.st_ino));

  const struct Row {
    const char* name;
    int result;
  } rows[] = {
      {"file.txt", 1}, {"dirlink", 1}, {"dangling", 1}, {"fifo", 1}, {"missing", 1}, {"file.txt/below", 1},
  };
  for (const Row& r : rows) {
    // The {7, 7} sentinel shows that a refusal (1) leaves the id untouched; a link to a folder is
    // refused like a file, so ids come only from folders named directly.
    FOLDER_ID id{7, 7};
    EXPECT_EQ(FSFolderId(W(tmp / r.name), id), r.result) << r.name;
    EXPECT_EQ(id, (FOLDER_ID{7, 7})) << r.name << ": left untouched";
  }

  std::filesystem::rename(tmp / "dir", tmp / "moved");
  FOLDER_ID moved;
  ASSERT_EQ(FSFolderId(W(tmp / "moved"), moved), 0);
  EXPECT_EQ(moved, dir) << "a folder moved is the same folder";
  std::filesystem::copy(tmp / "moved", tmp / "dir", std::filesystem::copy_options::recursive);
  FOLDER_ID copy;
  ASSERT_EQ(FSFolderId(W(tmp / "dir"), copy), 0);
  EXPECT_NE(copy, dir) << "a copy under the old name is another folder";
}

TEST_F(FileOpTest, StatOfALocalSocketIsNotAFile) {
  const std::string path = tmp / "sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the final NUL, which the zeroed addr supplies after the copy.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  FILE_INFO info;
  EXPECT_EQ(0, FSStat(W(path), info));
  EXPECT_EQ(FT_ERR, info.type);
  EXPECT_EQ(nullptr, FSOpenRead(W(path)));
  close(fd);
}

TEST_F(FileOpTest, OpenReadRefusesEverythingButRegularFilesWithoutBlocking) {
  FILE* fp = FSOpenRead(W(tmp / "file.txt"));
  ASSERT_NE(nullptr, fp);
  char buf[8] = {};
  // fread asks for 8 bytes and gets the 5 of "hello".
  EXPECT_EQ(5u, fread(buf, 1, sizeof buf, fp));
  fclose(fp);
  // A FIFO without writer would block a plain open for ever.
  ASSERT_EQ(0, symlink((outside / "precious").c_str(), (tmp / "filelink").c_str()));
  // The FIFO must be refused without waiting for a writer, and "filelink" is refused even though
  // its target is a regular file.
  for (const char* name : {"fifo", "dir", "missing", "dangling", "filelink"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, FSOpenRead(W(tmp / name)));
  }
  // Writing through a link would change what lies behind it.
  EXPECT_EQ(nullptr, FSOpenWrite(W(tmp / "filelink")));
  EXPECT_EQ(-1, FSCopy(W(tmp / "file.txt"), W(tmp / "filelink"), false));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  FILE* out = FSOpenWrite(W(tmp / "fresh"));
  ASSERT_NE(nullptr, out);
  fputs("new", out);
  fclose(out);
  EXPECT_EQ("new", ReadFile(tmp / "fresh"));
}

// Two rounds of " more" after "hello" show that each open appends after what is there rather than
// truncating.
TEST_F(FileOpTest, AppendAddsAtTheEndAndRefusesWhatIsNoRegularFile) {
  for (int round = 0; round < 2; ++round) {
    FILE* fp = FSOpenAppend(W(tmp / "file.txt"));
    ASSERT_NE(nullptr, fp) << round;
    fputs(" more", fp);
    ASSERT_EQ(0, fclose(fp));
  }
  EXPECT_EQ("hello more more", ReadFile(tmp / "file.txt"));
  FILE* fresh = FSOpenAppend(W(tmp / "fresh"));
  ASSERT_NE(nullptr, fresh) << "a missing file is created";
  fputs("new", fresh);
  ASSERT_EQ(0, fclose(fresh));
  EXPECT_EQ("new", ReadFile(tmp / "fresh"));

  // With no reader the FIFO fails at once; with one it is refused as well.
  const int reader = open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(0, symlink((outside / "precious").c_str(), (tmp / "filelink").c_str()));
  for (const char* name : {"fifo", "dir", "dangling", "filelink", "missing/child"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, FSOpenAppend(W(tmp / name)));
  }
  close(reader);
  EXPECT_EQ(nullptr, FSOpenAppend(W(tmp / "fifo")));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  // "nowhere" is relative, so a write through "dangling" would have created it inside tmp.
  EXPECT_FALSE(PathExists(tmp / "nowhere")) << "a dangling link must not create its target";
}

// An absent path, even one below a missing folder, counts as removed (0); only a folder fails with
// -1, and links of either kind go as links.
TEST_F(FileOpTest, RemoveFileTakesOneEntryNeverAFolderNorWhatALinkPointsTo) {
  ASSERT_EQ(0, symlink((outside / "precious").c_str(), (tmp / "filelink").c_str()));
  struct Row {
    const char* name;
    int result;
    bool gone;
  } rows[] = {
      {"file.txt", 0, true},
      {"filelink", 0, true},  // the link only
      {"dangling", 0, true},
      {"fifo", 0, true},
      {"dir", -1, false},
      {"dirlink", 0, true},
      {"missing", 0, true},
      {"missing/child", 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.result, FSRemoveFile(W(tmp / r.name)));
    // IsFileExist counts a dangling link as present, so "gone" holds only once the link itself is
    // removed.
    EXPECT_EQ(r.gone, !IsFileExist(W(tmp / r.name)));
  }
  EXPECT_EQ("x", ReadFile(tmp / "dir/inner"));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  EXPECT_EQ(-1, FSRemoveFile(L""));
}

TEST_F(FileOpTest, CopyRefusesAFifoAndCopiesFiles) {
  // A FIFO source is refused before any target is made.
  EXPECT_EQ(-1, FSCopy(W(tmp / "fifo"), W(tmp / "copy"), false));
  EXPECT_FALSE(PathExists(tmp / "copy"));

  std::string big(100000, '\0');
  // i * 7 cut to a char gives a byte pattern, zeros included, that repeats every 256 bytes, so any
  // text handling of the content would show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(tmp / "big", big);
  // An existing target is replaced whole by the copy.
  WriteFile(tmp / "copy", "old content that is longer than nothing");
  ASSERT_EQ(0, FSCopy(W(tmp / "big"), W(tmp / "copy"), false));
  EXPECT_EQ(big, ReadFile(tmp / "copy"));
  EXPECT_TRUE(PathExists(tmp / "big"));

  WriteFile(tmp / "empty", "");
  // With the last argument true the copy is a move: the empty source is gone afterwards and an
  // empty target exists.
  ASSERT_EQ(0, FSCopy(W(tmp / "empty"), W(tmp / "copy2"), true));
  EXPECT_EQ("", ReadFile(tmp / "copy2"));
  EXPECT_FALSE(PathExists(tmp / "empty"));

  EXPECT_EQ(-1, FSCopy(W(tmp / "missing"), W(tmp / "copy3"), false));
  EXPECT_EQ(-1, FSCopy(W(tmp / "file.txt"), W(tmp / "missing/copy"), false));
}

// A FIFO as the target of a write would block the writer until some reader
// came; a copy onto its own source would cut the source to nothing.
TEST_F(FileOpTest, WritesRefuseAFifoWithoutBlockingAndACopyOntoItsSource) {
  std::atomic<int> done{0};
  FILE* opened = nullptr;
  int copied = 0;
  // The calls run on a thread so a blocking open cannot hang the test; the main thread waits up to
  // 2000 ms for them.
  std::thread writer([&] {
    opened = FSOpenWrite(W(tmp / "fifo"));
    copied = FSCopy(W(tmp / "file.txt"), W(tmp / "fifo"), false);
    done = 1;
  });
  const bool finished = WaitFor([&] { return done.load() == 1; }, 2000);
  if (!finished) {
    // Let the blocked writer go before failing.
    for (int i = 0; i < 2 && done.load() == 0; ++i) {
      // A non-blocking reader lets a blocked writer's open go through; it is tried at most twice,
      // once for FSOpenWrite and once for FSCopy, so the join below returns.
      const int fd = open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
      WaitFor([&] { return done.load() == 1; }, 500);
      if (fd >= 0) close(fd);
    }
  }
  writer.join();
  EXPECT_TRUE(finished) << "a write to a FIFO must not wait for a reader";
  EXPECT_EQ(nullptr, opened);
  if (opened) fclose(opened);
  EXPECT_EQ(-1, copied);

  // Also with a reader present: a FIFO is never written to.
  const int reader = open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(nullptr, FSOpenWrite(W(tmp / "fifo")));
  close(reader);

  // A copy onto its own source is refused and "hello" stays.
  EXPECT_EQ(-1, FSCopy(W(tmp / "file.txt"), W(tmp / "file.txt"), false));
  EXPECT_EQ("hello", ReadFile(tmp / "file.txt"));
  // "hard" shares file.txt's inode, so copying it onto file.txt is a copy onto its own source
  // under another name; as a move it is refused and both names stay.
  ASSERT_EQ(0, link((tmp / "file.txt").c_str(), (tmp / "hard").c_str()));
  EXPECT_EQ(-1, FSCopy(W(tmp / "hard"), W(tmp / "file.txt"), true));
  EXPECT_EQ("hello", ReadFile(tmp / "file.txt"));
  EXPECT_TRUE(PathExists(tmp / "hard"));
}

TEST_F(FileOpTest, RenameReplacesButNoReplaceKeepsTheTarget) {
  WriteFile(tmp / "a", "A");
  WriteFile(tmp / "b", "B");
  // FSRenameNoReplace returns 1 when the target name is taken, even by a dangling link, 0 after
  // moving, and -1 on failure such as a gone source.
  EXPECT_EQ(1, FSRenameNoReplace(W(tmp / "a"), W(tmp / "b")));
  EXPECT_EQ("A", ReadFile(tmp / "a"));
  EXPECT_EQ("B", ReadFile(tmp / "b"));
  EXPECT_EQ(1, FSRenameNoReplace(W(tmp / "a"), W(tmp / "dangling")));  // a link holds a name too
  EXPECT_EQ(0, FSRenameNoReplace(W(tmp / "a"), W(tmp / "c")));
  EXPECT_EQ("A", ReadFile(tmp / "c"));
  EXPECT_EQ(-1, FSRenameNoReplace(W(tmp / "a"), W(tmp / "d")));  // source gone

  // FSRename replaces "b"; repeated once "c" is gone, it fails with -1.
  EXPECT_EQ(0, FSRename(W(tmp / "c"), W(tmp / "b")));
  EXPECT_EQ("A", ReadFile(tmp / "b"));
  EXPECT_FALSE(PathExists(tmp / "c"));
  EXPECT_EQ(-1, FSRename(W(tmp / "c"), W(tmp / "b")));
}

// New content goes in place only over what was judged there: a file made,
// replaced or changed at the path since is never lost to it.
TEST_F(FileOpTest, NewContentReplacesOnlyWhatWasJudged) {
  // Each row judges the target with FSStat, lets `meanwhile` change it, then places "new";
  // FSPlaceFileOver returns 1 when the path no longer holds what was judged, leaving both the path
  // and the fresh file.
  struct Row {
    const char* name;
    const char* judged;  // at the path when judged (nullptr: nothing)
    std::function<void(const std::string&)> meanwhile;
    int result;
    const char* after;   // at the path afterwards (nullptr: nothing)
  };
  const std::vector<Row> rows = {
      {"nothing, nothing since", nullptr, [](const std::string&) {}, 0, "new"},
      {"nothing, a file made since", nullptr, [](const std::string& p) { WriteFile(p, "mine"); }, 1, "mine"},
      {"nothing, a folder made since", nullptr, [](const std::string& p) { mkdir(p.c_str(), 0755); }, 1, nullptr},
      {"a file, as judged", "old", [](const std::string&) {}, 0, "new"},
      {"a file, replaced since", "old", [](const std::string& p) {
         WriteFile(p + ".t", "mine!");
         // The rename puts a file with a new inode at the same name, so what was judged is gone
         // though the name is not.
         rename((p + ".t").c_str(), p.c_str());
       }, 1, "mine!"},
      {"a file, written over since", "old", [](const std::string& p) { WriteFile(p, "longer"); }, 1, "longer"},
      {"a file, removed since", "old", [](const std::string& p) { unlink(p.c_str()); }, 0, "new"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own target and fresh file, numbered by n, so no row sees another's
    // leftovers.
    const std::string target = tmp / ("target" + std::to_string(n));
    const std::string fresh = tmp / ("fresh" + std::to_string(n++));
    if (r.judged) WriteFile(target, r.judged);
    FILE_INFO judged;
    ASSERT_EQ(0, FSStat(W(target), judged));
    WriteFile(fresh, "new");
    r.meanwhile(target);
    EXPECT_EQ(r.result, FSPlaceFileOver(W(fresh), W(target), judged));
    if (r.after) {
      EXPECT_EQ(r.after, ReadFile(target));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(target));
    }
    // Content not placed stays for the next attempt.
    EXPECT_EQ(r.result != 0, PathExists(fresh));
  }
}

// FSSyncPath takes only regular files and FSSyncDir only real folders; a link to a folder, a FIFO
// or a missing path makes FSSyncDir return -1, the FIFO without blocking.
TEST_F(FileOpTest, SyncingASyncsFilesAndFoldersOfTheirOwnKindOnly) {
  struct Row {
    const char* name;
    std::function<int(const qarnstring&)> sync;
    std::string path;
    int result;
  } rows[] = {
      {"a file's content", FSSyncPath, tmp / "file.txt", 0},
      {"a folder's entries", FSSyncDir, tmp / "dir", 0},
      {"a folder is no file", FSSyncPath, tmp / "dir", -1},
      {"a file is no folder", FSSyncDir, tmp / "file.txt", -1},
      {"a link to a folder", FSSyncDir, tmp / "dirlink", -1},
      {"a FIFO, never waited on", FSSyncDir, tmp / "fifo", -1},
      {"nothing there", FSSyncDir, tmp / "missing", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.sync(W(r.path)), r.result) << r.name;
}

TEST_F(FileOpTest, UTimeSetsFilesAndRefusesFolders) {
  // 1000001 is an odd second: FAT keeps times in two-second steps, so there it reads back as
  // 1000000.
  ASSERT_EQ(0, FSUTime(W(tmp / "file.txt"), 0, 1000001));
  FILE_INFO info;
  ASSERT_EQ(0, FSStat(W(tmp / "file.txt"), info));
  EXPECT_EQ(FSIsFat() ? 1000000u : 1000001u, info.mtime);
  EXPECT_EQ(-1, FSUTime(W(tmp / "dir"), 0, 1000));
  EXPECT_EQ(-1, FSUTime(W(tmp / "missing"), 0, 1000));
  // A link is never followed: the folder behind it keeps its time.
  struct stat before, after;
  ASSERT_EQ(0, stat(outside.path().c_str(), &before));
  // The result is not checked: only the folder behind the link must keep its time.
  FSUTime(W(tmp / "dirlink"), 0, 1000);
  ASSERT_EQ(0, stat(outside.path().c_str(), &after));
  EXPECT_EQ(before.st_mtime, after.st_mtime);
}

TEST_F(FileOpTest, AFolderKeepsItsTimeWithoutAnErrorInTheLog) {
  // Downloads that make folders pass them here: a folder's time is left to
  // the entries made in it, and that is no error.
  TempDir logs;
  // The module's errors land in logs/log.txt, which is read back after Logger::Destroy.
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, logs / "log.txt", logs / "none.debug", 20), 0);
  struct stat before, after;
  ASSERT_EQ(0, stat((tmp / "dir").c_str(), &before));
  EXPECT_EQ(-1, FSUTime(W(tmp / "dir"), 0, 1000));
  // A folder fails with errno EISDIR, which must not be logged as an error; the ENOENT of the
  // missing path below must be.
  EXPECT_EQ(errno, EISDIR);
  ASSERT_EQ(0, stat((tmp / "dir").c_str(), &after));
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  EXPECT_EQ(-1, FSUTime(W(tmp / "missing"), 0, 1000));  // a real failure is still logged
  Logger::Destroy();
  const std::string log = ReadFile(logs / "log.txt");
  // The log is searched for the "FSUTime: error code N" line of each errno.
  EXPECT_EQ(log.find("FSUTime: error code " + std::to_string(EISDIR)), std::string::npos) << log;
  EXPECT_NE(log.find("FSUTime: error code " + std::to_string(ENOENT)), std::string::npos) << log;
}

// With parents, a trailing separator still makes the folders, a file in the middle fails with
// ENOTDIR, a file at the end with EEXIST, and an existing folder succeeds.
TEST_F(FileOpTest, MakeFolderOutcomes) {
  struct Row {
    const char* what;
    const char* path;
    bool force;
    int result;
    int err;          // errno expected on failure
    bool dir_after;   // the path is a folder afterwards
  } rows[] = {
      {"new chain", "n1/n2/n3", false, 0, 0, true},
      {"trailing separator", "t1/t2/", false, 0, 0, true},
      {"file in the middle", "file.txt/x/y", false, -1, ENOTDIR, false},
      {"file at the end", "file.txt", false, -1, EEXIST, false},
      {"existing folder", "dir", false, 0, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // errno is cleared so a value left by an earlier row cannot pass the check.
    errno = 0;
    EXPECT_EQ(r.result, FSMKDir(W(tmp / r.path), true));
    if (r.result != 0) {
      EXPECT_EQ(r.err, errno);
    }
    struct stat st;
    EXPECT_EQ(r.dir_after, stat((tmp / r.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  // Without parents, an existing object of the name counts as success.
  EXPECT_EQ(0, FSMKDir(W(tmp / "file.txt"), false));
  EXPECT_EQ(-1, FSMKDir(W(tmp / "m1/m2"), false));
  // Forced: the file in the way is replaced by the folder.
  WriteFile(tmp / "f1", "x");
  // Forced, the file "f1" in the way gives place to a folder, so "f1/f2" can be made.
  EXPECT_EQ(0, FSMKDirP(W(tmp / "f1/f2"), nullptr, true, -1, -1, 0xffff));
  EXPECT_TRUE(PathExists(tmp / "f1/f2"));
  EXPECT_EQ(-1, FSMKDirP(L"", nullptr, false, -1, -1, 0xffff));
}

TEST_F(FileOpTest, MakeFoldersTellsWhyTheFirstFolderCouldNotBeMade) {
  // Under a folder nobody may write in, the first missing folder fails with
  // EACCES; the folders below it are not even tried.
  ASSERT_EQ(mkdir((tmp / "locked").c_str(), 0755), 0);
  // The body returns errno when the call fails and 201 when it succeeds; both differ from EACCES,
  // so only the expected failure passes, and "locked/a" must then be absent.
  const int err = AsOrdinaryUser(
      tmp.path(), [&] { chmod((tmp / "locked").c_str(), 0555); },
      [&] {
        if (access((tmp / "locked").c_str(), W_OK) == 0) return 200;  // rights not given up
        errno = 0;
        return FSMKDir(W(tmp / "locked/a/b/c"), true) == -1 ? errno : 201;
      });
  EXPECT_EQ(err, EACCES);
  EXPECT_FALSE(PathExists(tmp / "locked/a"));
}

// ReadAll keeps reading while FSReadDir returns 1 and leaves its last result in *last: 0 at the
// end of the listing, -1 on failure.
std::map<std::string, std::pair<FILE_TYPE, uint64_t>> ReadAll(DIR_HANDLE& dir, int* last) {
  std::map<std::string, std::pair<FILE_TYPE, uint64_t>> seen;
  DIR_ENTRY entry;
  while ((*last = FSReadDir(dir, entry)) == 1) seen[WideToUtf8(entry.name)] = {entry.type, entry.size};
  return seen;
}

TEST_F(FileOpTest, ListingGivesEveryEntryWithItsKind) {
  DIR_HANDLE dir;
  // Flag 1 sets bit 0, which asks for sizes; with 0 every size stays 0.
  ASSERT_EQ(0, FSOpenDir(tmp.wpath(), 1, dir));
  int last = 0;
  auto seen = ReadAll(dir, &last);
  EXPECT_EQ(0, last);
  // The listing includes "." and "..", and unlike FSStat it gives links a size of 0: "dangling"
  // here, not 7.
  const std::map<std::string, std::pair<FILE_TYPE, uint64_t>> want = {
      {".", {FT_DIR, 0}},        {"..", {FT_DIR, 0}},       {"file.txt", {FT_FILE, 5}},
      {"dir", {FT_DIR, 0}},      {"dirlink", {FT_SLINK, 0}}, {"dangling", {FT_SLINK, 0}},
      {"fifo", {FT_ERR, 0}},
  };
  EXPECT_EQ(want, seen);
  FSCloseDir(dir);
  DIR_ENTRY entry;
  // After closing, a read gives -1, and closing a second time does no harm.
  EXPECT_EQ(-1, FSReadDir(dir, entry));
  FSCloseDir(dir);  // twice: harmless

  DIR_HANDLE unread;
  FSOpenDir(tmp.wpath(), 0, unread);
  FSCloseDir(unread);  // never read: harmless

  DIR_HANDLE plain;
  FSOpenDir(tmp.wpath(), 0, plain);
  seen = ReadAll(plain, &last);
  EXPECT_EQ(0u, seen["file.txt"].second) << "sizes are filled only with flag bit 0";
  FSCloseDir(plain);

  // An empty path, a missing one and a file all leave a handle whose first read gives -1; the
  // open's own result is not checked.
  for (const qarnstring& bad : {qarnstring(), W(tmp / "missing"), W(tmp / "file.txt")}) {
    DIR_HANDLE h;
    FSOpenDir(bad, 1, h);
    EXPECT_EQ(-1, FSReadDir(h, entry));
    FSCloseDir(h);
  }
}

// Walk carries Record's state through TraverseDir's opaque pointer: the paths seen relative to
// `base`, and one path each to refuse or to leave unentered.
struct Walk {
  std::vector<std::string> seen;
  std::string refuse;  // a path the callback refuses
  std::string skip;    // a path the callback leaves unentered
  std::string base;
};

// Each visited path becomes relative to base, the start itself "/"; the callback returns
// kTraverseSkip for `skip`, 1 for `refuse` and 0 to go on.
int Record(const qarnstring& path, void* priv) {
  Walk* walk = static_cast<Walk*>(priv);
  std::string rel = WideToUtf8(path).substr(walk->base.size());
  if (rel.empty()) rel = "/";
  walk->seen.push_back(rel);
  if (rel == walk->skip) return kTraverseSkip;
  return rel == walk->refuse ? 1 : 0;
}

class TraverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "a/b", "c"}) mkdir((tmp / d).c_str(), 0755);
    for (const char* f : {"a/1", "a/2", "a/b/3", "c/4", "5"}) WriteFile(tmp / f, f);
    // "a/link" leads to the second folder, whose "hidden" would appear in the walk if the link
    // were entered.
    ASSERT_EQ(0, symlink(outside.path().c_str(), (tmp / "a/link").c_str()));
    WriteFile(outside / "hidden", "x");
    walk.base = tmp.path();
  }
  TempDir tmp;
  TempDir outside;
  Walk walk;
};

// Each path is listed once, the link as an entry of its own and "hidden" never; each folder comes
// before its content.
TEST_F(TraverseTest, VisitsEveryPathOnceFolderBeforeContentAndNeverEntersLinks) {
  ASSERT_EQ(0, TraverseDir(tmp.wpath(), Record, &walk));
  std::vector<std::string> sorted = walk.seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::string>{"/", "/5", "/a", "/a/1", "/a/2", "/a/b", "/a/b/3", "/a/link", "/c",
                                      "/c/4"}),
            sorted);
  auto pos = [&](const char* p) { return std::find(walk.seen.begin(), walk.seen.end(), p) - walk.seen.begin(); };
  EXPECT_LT(pos("/a"), pos("/a/b"));
  EXPECT_LT(pos("/a/b"), pos("/a/b/3"));
}

TEST_F(TraverseTest, RefusingTheStartListsNothing) {
  walk.refuse = "/";
  // Refusing the start ends the walk with -2 before anything below it is listed.
  EXPECT_EQ(-2, TraverseDir(tmp.wpath(), Record, &walk));
  EXPECT_EQ(std::vector<std::string>{"/"}, walk.seen);
}

TEST_F(TraverseTest, RefusingOneFolderStopsItsParentOnlyAndTheWalkGoesOn) {
  walk.refuse = "/a/b";
  // Refusing "/a/b" leaves its content unvisited, yet the walk returns 0 and goes on.
  EXPECT_EQ(0, TraverseDir(tmp.wpath(), Record, &walk));
  EXPECT_EQ(0, std::count(walk.seen.begin(), walk.seen.end(), "/a/b/3"));
  // The top folder's other entries are still walked.
  EXPECT_EQ(1, std::count(walk.seen.begin(), walk.seen.end(), "/c/4"));
  EXPECT_EQ(1, std::count(walk.seen.begin(), walk.seen.end(), "/5"));
}

TEST_F(TraverseTest, AFolderLeftUnenteredKeepsItsSiblingsWalked) {
  walk.skip = "/a";
  // A skipped folder is listed, but none of its content, "/a/1", "/a/2", "/a/b" or "/a/link", is.
  EXPECT_EQ(0, TraverseDir(tmp.wpath(), Record, &walk));
  std::vector<std::string> sorted = walk.seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::string>{"/", "/5", "/a", "/c", "/c/4"}), sorted);
}

TEST(TraverseDeepTest, AThousandNestedFoldersAreWalkedInOrder) {
  TempDir tmp;
  std::string path = tmp.path();
  // Each level adds "/d", two bytes; the loop stops after 1000 levels or before the path reaches
  // 4000 bytes, below the usual 4096-byte path limit.
  for (int i = 0; i < 1000 && path.size() + 2 < 4000; ++i) {
    path += "/d";
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path.size();
  }
  Walk walk;
  walk.base = tmp.path();
  ASSERT_EQ(0, TraverseDir(tmp.wpath(), Record, &walk));
  // The start is seen as "/" and each level once more: entry i is "/d" repeated i times, 2 * i
  // bytes, e.g. "/d/d" at i = 2.
  ASSERT_EQ(walk.seen.size(), (path.size() - tmp.path().size()) / 2 + 1);
  for (size_t i = 1; i < walk.seen.size(); ++i) EXPECT_EQ(walk.seen[i].size(), 2 * i);
}

TEST_F(TraverseTest, AnUnreadableSubFolderIsSkippedAndItsSiblingsWalked) {
  // Folder "a" is made unreadable for the ordinary user; each return code names the expectation
  // that failed, as the message below lists.
  const int outcome = AsOrdinaryUser(tmp.path(), [&] { chmod((tmp / "a").c_str(), 0); }, [&] {
    const int result = TraverseDir(tmp.wpath(), Record, &walk);
    if (result != 0) return 1;
    if (std::count(walk.seen.begin(), walk.seen.end(), "/c/4") != 1) return 2;
    if (std::count(walk.seen.begin(), walk.seen.end(), "/5") != 1) return 3;
    if (std::count(walk.seen.begin(), walk.seen.end(), "/a/1") != 0) return 4;
    return 0;
  });
  EXPECT_EQ(0, outcome) << "1: walk failed, 2/3: a sibling was not walked, 4: locked folder was read";
}

TEST_F(TraverseTest, AFileOrLinkAsStartIsHandedOverAndNotWalked) {
  // A file or a link as start is handed to the callback once and not walked, and TraverseDir
  // returns 0.
  EXPECT_EQ(0, TraverseDir(W(tmp / "5"), Record, &walk));
  EXPECT_EQ(0, TraverseDir(W(tmp / "a/link"), Record, &walk));
  EXPECT_EQ((std::vector<std::string>{"/5", "/a/link"}), walk.seen);
  EXPECT_EQ(-1, FSRemove(L"", false));
}

// The tree holds a folder, a link to the second folder and a FIFO; the link goes as a link, so
// "precious" stays.
TEST_F(FileOpTest, RemoveTakesTheTreeButNothingBehindItsLinks) {
  mkdir((tmp / "dir/sub").c_str(), 0755);
  WriteFile(tmp / "dir/sub/deep", "d");
  ASSERT_EQ(0, symlink(outside.path().c_str(), (tmp / "dir/sub/out").c_str()));
  ASSERT_EQ(0, mkfifo((tmp / "dir/pipe").c_str(), 0644));
  EXPECT_EQ(0, FSRemove(W(tmp / "dir"), false));
  EXPECT_FALSE(PathExists(tmp / "dir"));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));

  // Named directly, a link or a FIFO is refused; a file goes, and a missing path counts as
  // removed.
  EXPECT_EQ(-1, FSRemove(W(tmp / "dirlink"), false)) << "a link named directly is refused";
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  EXPECT_EQ(-1, FSRemove(W(tmp / "fifo"), false));
  EXPECT_EQ(0, FSRemove(W(tmp / "file.txt"), false));
  EXPECT_FALSE(PathExists(tmp / "file.txt"));
  EXPECT_EQ(0, FSRemove(W(tmp / "missing"), false));
  EXPECT_EQ(-1, FSRemove(L"", false));
  // Nothing above removed the dangling link, and IsFileExist reports the link itself, not its
  // target.
  EXPECT_TRUE(IsFileExist(W(tmp / "dangling")));
  EXPECT_FALSE(IsFileExist(W(tmp / "missing")));
}

// Inside the watched folder a link never leads a change out of the tree:
// every operation on a path through "dirlink" (a link to `outside`) fails and
// leaves what lies behind the link as it was.
TEST_F(FileOpTest, NothingPassesThroughALinkInsideTheWatchedFolder) {
  // With tmp as the watched folder, every call whose path passes through "dirlink" must fail with
  // ELOOP and leave both folders as they were.
  ASSERT_EQ(0, FSInit(W(tmp.path())));
  mkdir((outside / "sub").c_str(), 0755);
  const std::string via = tmp / "dirlink";
  struct stat before;
  ASSERT_EQ(0, stat((outside / "precious").c_str(), &before));
  struct Row {
    const char* what;
    std::function<bool()> refused;
  } rows[] = {
      {"stat", [&] { FILE_INFO i; return FSStat(W(via + "/precious"), i) == -1; }},
      {"remove", [&] { return FSRemove(W(via + "/precious"), false) == -1; }},
      {"remove with undo", [&] { return FSRemove(W(via + "/precious"), true) == -1; }},
      {"remove folder", [&] { return FSRemove(W(via + "/sub"), false) == -1; }},
      {"open for writing", [&] { return FSOpenWrite(W(via + "/new")) == nullptr; }},
      {"open for reading", [&] { return FSOpenRead(W(via + "/precious")) == nullptr; }},
      {"open for appending", [&] { return FSOpenAppend(W(via + "/precious")) == nullptr; }},
      {"remove one file", [&] { return FSRemoveFile(W(via + "/precious")) == -1; }},
      {"rename onto", [&] { return FSRename(W(tmp / "file.txt"), W(via + "/precious")) == -1; }},
      {"rename away", [&] { return FSRename(W(via + "/precious"), W(tmp / "taken")) == -1; }},
      {"rename without replacing", [&] { return FSRenameNoReplace(W(tmp / "file.txt"), W(via + "/x")) == -1; }},
      {"make folder", [&] { return FSMKDir(W(via + "/made"), false) == -1; }},
      {"make folders", [&] { return FSMKDir(W(via + "/made/deeper"), true) == -1; }},
      {"make the link a folder", [&] { return FSMKDirP(W(via), nullptr, false, -1, -1, 0) == -1; }},
      {"set time", [&] { return FSUTime(W(via + "/precious"), 0, 1000) == -1; }},
      {"copy onto", [&] { return FSCopy(W(tmp / "file.txt"), W(via + "/precious"), false) == -1; }},
      {"list", [&] {
         DIR_HANDLE d;
         DIR_ENTRY e;
         // A failed open is not checked here; it shows up as -1 from the first read.
         FSOpenDir(W(via + "/sub"), 0, d);
         const int r = FSReadDir(d, e);
         FSCloseDir(d);
         return r == -1;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // errno is cleared so each row's ELOOP comes from its own call.
    errno = 0;
    EXPECT_TRUE(r.refused());
    EXPECT_EQ(ELOOP, errno);
  }
  struct stat after;
  ASSERT_EQ(0, stat((outside / "precious").c_str(), &after));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  EXPECT_TRUE(PathExists(outside / "sub"));
  EXPECT_FALSE(PathExists(outside / "new"));
  EXPECT_FALSE(PathExists(outside / "x"));
  EXPECT_FALSE(PathExists(outside / "made"));
  EXPECT_EQ("hello", ReadFile(tmp / "file.txt"));
  EXPECT_FALSE(PathExists(tmp / "taken"));

  // The link itself is an entry of the tree like any other.
  FILE_INFO link;
  // Only passing through the link is refused; the link itself can be stat'ed and is FT_SLINK.
  ASSERT_EQ(0, FSStat(W(via), link));
  EXPECT_EQ(FT_SLINK, link.type);
  // Outside the watched folder links are the configuration's business.
  TempDir elsewhere;
  ASSERT_EQ(0, symlink(outside.path().c_str(), (elsewhere / "link").c_str()));
  FILE_INFO through;
  // Outside the watched folder a path through a link is followed as usual.
  ASSERT_EQ(0, FSStat(W(elsewhere / "link/precious"), through));
  EXPECT_TRUE(through.isExist);
}

// The system sees a path only up to a NUL: "dir\0junk" would name "dir".
TEST_F(FileOpTest, APathHoldingANulIsRefusedNotCut) {
  // The NUL is appended with qarnstring(1, L'\0') because a string literal would end at it.
  const qarnstring cut = W(tmp / "dir") + qarnstring(1, L'\0') + L"junk";
  const qarnstring cut_file = W(tmp / "file.txt") + qarnstring(1, L'\0') + L"x";
  FILE_INFO info;
  EXPECT_EQ(-1, FSStat(cut, info));
  EXPECT_EQ(-1, FSRemove(cut, false));
  EXPECT_EQ(-1, FSRemove(cut, true));
  EXPECT_EQ(nullptr, FSOpenWrite(cut_file));
  EXPECT_EQ(nullptr, FSOpenAppend(cut_file));
  EXPECT_EQ(nullptr, FSOpenRead(cut_file));
  EXPECT_EQ(-1, FSRemoveFile(cut_file));
  EXPECT_EQ(-1, FSRename(W(tmp / "dir/inner"), cut_file));
  EXPECT_EQ(-1, FSCopy(W(tmp / "dir/inner"), cut_file, false));
  EXPECT_EQ(-1, FSUTime(cut_file, 0, 1000));
  EXPECT_EQ("x", ReadFile(tmp / "dir/inner"));
  EXPECT_EQ("hello", ReadFile(tmp / "file.txt"));
}

// "stuck" cannot leave the 0555 folder, so the removal returns -1, yet "dir/inner" beside it is
// still removed.
TEST_F(FileOpTest, RemoveEmptiesWhatItCanAroundAnUndeletableFile) {
  mkdir((tmp / "dir/locked").c_str(), 0755);
  WriteFile(tmp / "dir/locked/stuck", "s");
  const int outcome = AsOrdinaryUser(
      tmp.path(), [&] { chmod((tmp / "dir/locked").c_str(), 0555); },
      [&] { return FSRemove(W(tmp / "dir"), false) == -1 ? 0 : 1; });
  EXPECT_EQ(0, outcome) << "an undeletable file must make the removal fail";
  EXPECT_FALSE(PathExists(tmp / "dir/inner"));
  EXPECT_TRUE(PathExists(tmp / "dir/locked/stuck"));
}

// The trash lives in $XDG_DATA_HOME/Trash for paths on the same file system.
class TrashTest : public FileOpTest {
 protected:
  void SetUp() override {
    FileOpTest::SetUp();
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }
  TempDir data;
};

TEST_F(TrashTest, RemoveWithUndoMovesIntoTheTrashWithARecord) {
  WriteFile(tmp / "a b%.txt", "first");
  ASSERT_EQ(0, FSRemove(W(tmp / "a b%.txt"), true));
  EXPECT_FALSE(PathExists(tmp / "a b%.txt"));
  EXPECT_EQ("first", ReadFile(data / "Trash/files/a b%.txt"));
  const std::string info = ReadFile(data / "Trash/info/a b%.txt.trashinfo");
  // The record starts with "[Trash Info]" and a Path= line holding the original path
  // percent-encoded, the space as %20 and "%" itself as %25; DeletionDate follows and a newline
  // ends it.
  EXPECT_EQ(0u, info.find("[Trash Info]\nPath=" + tmp.path() + "/a%20b%25.txt\nDeletionDate=")) << info;
  EXPECT_EQ('\n', info.back());

  // A second entry of the same name takes the next free name.
  WriteFile(tmp / "a b%.txt", "second");
  ASSERT_EQ(0, FSRemove(W(tmp / "a b%.txt"), true));
  // The second "a b%.txt" is stored as "a b%.txt.2", and its record takes that name too.
  EXPECT_EQ("second", ReadFile(data / "Trash/files/a b%.txt.2"));
  EXPECT_TRUE(PathExists(data / "Trash/info/a b%.txt.2.trashinfo"));

  // Folders and links go to the trash whole; what lies behind a link stays.
  ASSERT_EQ(0, FSRemove(W(tmp / "dir"), true));
  EXPECT_EQ("x", ReadFile(data / "Trash/files/dir/inner"));
  ASSERT_EQ(0, FSRemove(W(tmp / "dirlink"), true));
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
}

TEST_F(TrashTest, ALongNameGoesToTheTrashUnderAShorterOne) {
  // 250 bytes: allowed on disk, too long once ".trashinfo" is added.
  std::string name;
  while (name.size() < 248) name += "\xC3\xA9";  // é, two bytes each
  // 124 é of two bytes each make 248 bytes and "xx" makes 250; ".trashinfo" adds 10 more, 260,
  // above the usual 255-byte name limit.
  name += "xx";
  WriteFile(tmp / name, "long");
  ASSERT_EQ(0, FSRemove(W(tmp / name), true));
  EXPECT_FALSE(PathExists(tmp / name));
  // The stored name keeps the first 200 bytes, 100 whole é, so no character is cut in half; the
  // record's Path= still holds the full name.
  const std::string kept = name.substr(0, 200);
  EXPECT_EQ("long", ReadFile(data / ("Trash/files/" + kept)));
  const std::string info = ReadFile(data / ("Trash/info/" + kept + ".trashinfo"));
  EXPECT_NE(std::string::npos, info.find("Path=" + tmp.path() + "/%C3%A9%C3%A9")) << info;
  EXPECT_NE(std::string::npos, info.find("%C3%A9xx\n")) << "the whole original name is recorded";
}

TEST_F(TrashTest, AMissingDataFolderIsCreated) {
  // XDG_DATA_HOME now names a data folder two levels below `data` that does not exist yet.
  setenv("XDG_DATA_HOME", (data / "new/share").c_str(), 1);
  ASSERT_EQ(0, FSRemove(W(tmp / "file.txt"), true));
  EXPECT_EQ("hello", ReadFile(data / "new/share/Trash/files/file.txt"));
  EXPECT_TRUE(PathExists(data / "new/share/Trash/info/file.txt.trashinfo"));
}

TEST_F(TrashTest, AnUnusableTrashFallsBackToThePlainRemoval) {
  mkdir((data / "Trash").c_str(), 0700);
  // "files" is a plain file, so nothing can go into the trash; the removal still succeeds and
  // leaves no record.
  WriteFile(data / "Trash/files", "not a folder");
  ASSERT_EQ(0, FSRemove(W(tmp / "file.txt"), true));
  EXPECT_FALSE(PathExists(tmp / "file.txt"));
  EXPECT_FALSE(PathExists(data / "Trash/info/file.txt.trashinfo"));
}

TEST_F(TrashTest, ATrashInsideTheWatchedFolderIsNeverUsed) {
  // Watching "/" puts every trash inside the watched folder: what went into
  // one would come back as new files. The removal is then a plain one.
  ASSERT_EQ(0, FSInit(L"/"));
  const int rc = FSRemove(W(tmp / "file.txt"), true);
  FSInit(tmp.wpath());  // leave no watched "/" behind for later tests in this process
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(PathExists(tmp / "file.txt"));
  EXPECT_FALSE(PathExists(data / "Trash/files/file.txt"));
  EXPECT_FALSE(PathExists(data / "Trash/info/file.txt.trashinfo"));
}

TEST_F(TrashTest, ATrashThatRefusesTheEntryRemovesNothing) {
  // The trash is there, but its record folder takes no record: the removal
  // was to be undoable, so it fails and the file stays.
  mkdir((data / "Trash").c_str(), 0700);
  mkdir((data / "Trash/files").c_str(), 0700);
  mkdir((data / "Trash/info").c_str(), 0700);
  // The body expects -3, the result for a trash that takes no record, and the file must stay.
  const int outcome = AsOrdinaryUser(
      tmp.path(),
      [&] {
        if (geteuid() == 0) {
          EXPECT_EQ(0, chown(data.path().c_str(), 65534, 65534));
          for (const char* sub : {"/Trash", "/Trash/files", "/Trash/info"}) {
            EXPECT_EQ(0, chown((data.path() + sub).c_str(), 65534, 65534));
          }
        }
        // "info" loses its write bit, so no record can be written into it.
        chmod((data / "Trash/info").c_str(), 0500);
      },
      [&] { return FSRemove(W(tmp / "file.txt"), true) == -3 ? 0 : 1; });
  EXPECT_EQ(0, outcome) << "a refused trash entry must fail the removal";
  EXPECT_EQ("hello", ReadFile(tmp / "file.txt"));
}

TEST(FileOpMktemp, NamesAreFreshAndInTheFolder) {
  TempDir tmp;
  std::set<qarnstring> names;
  // Fifty calls give fifty different paths inside the folder, none of which exists: FSMktemp names
  // a file without making it.
  for (int i = 0; i < 50; ++i) {
    qarnstring path;
    ASSERT_EQ(0, FSMktemp(tmp.wpath(), path));
    EXPECT_EQ(0u, path.find(tmp.wpath() + L"/"));
    EXPECT_FALSE(IsFileExist(path));
    names.insert(path);
  }
  EXPECT_EQ(50u, names.size());
}

TEST(FileOpRemoveTemps, RemovesLeftTemporaryFilesButKeepsTheNamedOnesAndEverythingElse) {
  TempDir tmp;
  std::vector<qarnstring> temps;
  for (int i = 0; i < 3; ++i) {
    qarnstring path;
    ASSERT_EQ(0, FSMktemp(tmp.wpath(), path));
    // Three files are made at temporary names, as a killed run would leave them.
    WriteFile(WideToUtf8(path), "left by a killed run");
    temps.push_back(path);
  }
  const qarnstring kept_name = temps[1].substr(temps[1].rfind(L'/') + 1);
  WriteFile(tmp / "notes.txt", "not a temporary file");
  ASSERT_EQ(0, mkdir((tmp / "qtmp-folder").c_str(), 0700));
  ASSERT_EQ(0, symlink("notes.txt", (tmp / "qtmp-link").c_str()));

  // The temporary file whose name is in the keep list stays, so 2 of the 3 are removed; a folder
  // and a link named "qtmp-..." stay, and a missing folder gives -1.
  EXPECT_EQ(2, FSRemoveTemps(tmp.wpath(), {kept_name}));
  EXPECT_FALSE(IsFileExist(temps[0]));
  EXPECT_TRUE(IsFileExist(temps[1])) << "a name in keep stays";
  EXPECT_FALSE(IsFileExist(temps[2]));
  EXPECT_EQ("not a temporary file", ReadFile(tmp / "notes.txt"));
  EXPECT_TRUE(PathExists(tmp / "qtmp-folder")) << "only files are temporary";
  EXPECT_TRUE(IsFileExist(W(tmp / "qtmp-link"))) << "only files are temporary";
  EXPECT_EQ(0, FSRemoveTemps(tmp.wpath(), {kept_name})) << "nothing more to remove";
  EXPECT_EQ(-1, FSRemoveTemps(W(tmp / "missing"), {}));
}

}  // namespace
