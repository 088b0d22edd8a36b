// What the file-operation module creates is the user's alone where it holds
// the user's data (temporary copies, signatures, the log, the working
// folder), new content keeps the mode of the file it replaces, and a trash
// another user could read or steer is never used. Modes are checked on real
// files with stat.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "file-op.h"
#include "log.h"
#include "test-support.h"
#include "utility.h"

namespace {

namespace fs = std::filesystem;

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

constexpr uid_t kNobody = 65534;

// The permission bits of `path` (a link itself), or -1 when it is missing.
int ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A folder every user may write in, with the sticky bit.
void MakeShared(const std::string& path) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), 01777);
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_uid;
}

// Runs the test body under umask 022, the usual one, whatever the runner set.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask = umask(022); }
  void TearDown() override { umask(old_mask); }
  mode_t old_mask = 0;
  TempDir tmp;
};

TEST_F(PrivateFilesTest, FilesTheModuleCreatesAreTheOwnersAlone) {
  WriteFile(tmp / "source", "a private file");
  ASSERT_EQ(0, chmod((tmp / "source").c_str(), 0600));
  struct Row {
    const char* name;
    std::function<bool(const std::string& path)> create;
  } rows[] = {
      {"written", [](const std::string& p) {
         FILE* fp = FSOpenWrite(W(p));
         return fp && fclose(fp) == 0;
       }},
      {"appended", [](const std::string& p) {
         FILE* fp = FSOpenAppend(W(p));
         return fp && fclose(fp) == 0;
       }},
      {"copied", [&](const std::string& p) { return FSCopy(W(tmp / "source"), W(p), false) == 0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = tmp / r.name;
    ASSERT_TRUE(r.create(path));
    EXPECT_EQ(0600, ModeOf(path)) << "a temporary copy, a signature or the log must not be readable by others";
  }
}

TEST_F(PrivateFilesTest, MakeFoldersHonoursTheModeItIsGiven) {
  ASSERT_EQ(0, FSMKDirP(W(tmp / "share/deeper"), nullptr, false, -1, -1, 0700));
  EXPECT_EQ(0700, ModeOf(tmp / "share"));
  EXPECT_EQ(0700, ModeOf(tmp / "share/deeper"));
  ASSERT_EQ(0, FSMKDir(W(tmp / "content/sub"), true));
  EXPECT_EQ(0755, ModeOf(tmp / "content")) << "content folders keep the umask's mode";
  EXPECT_EQ(0755, ModeOf(tmp / "content/sub"));
  // A missing data folder made for the trash is the user's alone.
  setenv("XDG_DATA_HOME", (tmp / "home/.local/share").c_str(), 1);
  WriteFile(tmp / "gone", "x");
  EXPECT_EQ(0, FSRemove(W(tmp / "gone"), true));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(0700, ModeOf(tmp / "home/.local/share"));
  EXPECT_EQ(0700, ModeOf(tmp / "home/.local"));
}

TEST_F(PrivateFilesTest, NewContentTakesTheModeOfTheFileItReplaces) {
  struct Row {
    const char* name;
    int replaced;  // -1: nothing is replaced
    int expected;
  } rows[] = {
      {"private", 0600, 0600},
      {"group", 0640, 0640},
      {"program", 0755, 0755},
      {"set-user program", 04755, 0755},  // never a set-user bit for content from elsewhere
      {"new", -1, 0644},                  // a new file: 0666 less the umask
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string target = tmp / r.name;
    if (r.replaced >= 0) {
      WriteFile(target, "old");
      ASSERT_EQ(0, chmod(target.c_str(), r.replaced));
    }
    FILE* fp = FSOpenWrite(W(tmp / "fresh"));
    ASSERT_NE(nullptr, fp);
    fputs("new", fp);
    fclose(fp);
    ASSERT_EQ(0, FSPlaceFile(W(tmp / "fresh"), W(target)));
    EXPECT_EQ("new", ReadFile(target));
    EXPECT_EQ(r.expected, ModeOf(target));
  }
}

TEST_F(PrivateFilesTest, KeepPrivateClosesTheUsersOwnFileAndNothingElse) {
  WriteFile(tmp / "db", "x");
  ASSERT_EQ(0, chmod((tmp / "db").c_str(), 0644));
  EXPECT_EQ(0, FSKeepPrivate(W(tmp / "db")));
  EXPECT_EQ(0600, ModeOf(tmp / "db"));
  ASSERT_EQ(0, symlink((tmp / "db").c_str(), (tmp / "link").c_str()));
  EXPECT_EQ(-1, FSKeepPrivate(W(tmp / "link")));
  EXPECT_EQ(-1, FSKeepPrivate(W(tmp / "missing")));
}

// The working folder: the user's own, 0700, or not used at all.
TEST_F(PrivateFilesTest, TheWorkingFolderIsTheUsersOwnOrNotUsed) {
  const bool root = geteuid() == 0;
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> before;  // what is there first
    int result;
    int mode;  // the folder's mode afterwards
  } rows[] = {
      {"missing", [](const std::string&) {}, 0, 0700},
      {"the user's own, open to all", [](const std::string& p) { mkdir(p.c_str(), 0777), chmod(p.c_str(), 0777); }, 0,
       0700},
      {"another user's", [](const std::string& p) {
         mkdir(p.c_str(), 0777), chmod(p.c_str(), 0777), chown(p.c_str(), kNobody, kNobody);
       },
       1, 0777},
      {"a file", [](const std::string& p) { WriteFile(p, "x"); }, 1, 0644},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (std::string(r.name) == "another user's" && !root) {
      std::printf("skipped case '%s': making a folder of another user needs root\n", r.name);
      continue;
    }
    const std::string path = tmp / (std::string("w-") + r.name);
    r.before(path);
    EXPECT_EQ(r.result, FSMKPrivateDir(W(path)));
    EXPECT_EQ(r.mode, ModeOf(path));
  }
  // A link in its place is left alone, and what it points to too.
  ASSERT_EQ(0, mkdir((tmp / "target").c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp / "target").c_str(), (tmp / "w-link").c_str()));
  EXPECT_EQ(1, FSMKPrivateDir(W(tmp / "w-link")));
  EXPECT_EQ(0755, ModeOf(tmp / "target"));
}

TEST_F(PrivateFilesTest, NoTemporaryFileIsNamedInAnotherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  ASSERT_EQ(0, mkdir((tmp / "theirs").c_str(), 0777));
  ASSERT_EQ(0, chown((tmp / "theirs").c_str(), kNobody, kNobody));
  qarnstring name;
  errno = 0;
  EXPECT_EQ(-1, FSMktemp(W(tmp / "theirs"), name));
  EXPECT_EQ(EACCES, errno);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(0, FSMktemp(tmp.wpath(), name)) << "the user's own folder serves";
}

// Trash folders at the top of another file system (a tmpfs mounted for the
// test: the home trash lies on another device), as the desktop's trash rules
// have them: a shared ".Trash" only with the sticky bit and not a link, the
// user's folder in it only when it is the user's own and closed to others;
// else ".Trash-$uid", the user's own; else a plain removal.
class TopTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system and making another user's folders need root";
    ASSERT_EQ(0, mkdir((tmp / "top").c_str(), 0755));
    if (mount("tmpfs", (tmp / "top").c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "this machine lets no tmpfs be mounted: " << strerror(errno);
    }
    mounted = true;
    ASSERT_EQ(0, mkdir(top("watch").c_str(), 0755));
    ASSERT_EQ(0, FSInit(W(top("watch"))));
    setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    if (mounted) umount2((tmp / "top").c_str(), MNT_DETACH);
  }

 public:
  std::string top(const std::string& rel) const { return tmp / ("top/" + rel); }

 protected:
  TempDir tmp;
  bool mounted = false;
};

TEST_F(TopTrashTest, OnlyATrashOfTheUsersOwnIsUsed) {
  const std::string uid = std::to_string(getuid());
  struct Row {
    const char* name;
    std::function<void(TopTrashTest& t)> before;
    const char* lands;  // the trash folder the file goes to; "" for a plain removal
  } rows[] = {
      {"a sticky shared trash", [&](TopTrashTest& t) { MakeShared(t.top(".Trash")); }, ".Trash/"},
      {"another user's folder in the shared trash",
       [&](TopTrashTest& t) {
         MakeShared(t.top(".Trash"));
         mkdir(t.top(".Trash/" + uid).c_str(), 0700);
         chown(t.top(".Trash/" + uid).c_str(), kNobody, kNobody);
       },
       ".Trash-"},
      {"the user's folder in the shared trash open to others",
       [&](TopTrashTest& t) {
         MakeShared(t.top(".Trash"));
         mkdir(t.top(".Trash/" + uid).c_str(), 0777);
         chmod(t.top(".Trash/" + uid).c_str(), 0777);
       },
       ".Trash-"},
      {"a shared trash without the sticky bit",
       [&](TopTrashTest& t) {
         mkdir(t.top(".Trash").c_str(), 0777);
         chmod(t.top(".Trash").c_str(), 0777);
       },
       ".Trash-"},
      {"a shared trash that is a link",
       [&](TopTrashTest& t) {
         MakeShared(t.top("elsewhere"));
         symlink(t.top("elsewhere").c_str(), t.top(".Trash").c_str());
       },
       ".Trash-"},
      {"another user's own trash and no shared one",
       [&](TopTrashTest& t) {
         mkdir(t.top(".Trash-" + uid).c_str(), 0700);
         chown(t.top(".Trash-" + uid).c_str(), kNobody, kNobody);
       },
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(top(".Trash"));
    fs::remove_all(top(".Trash-" + uid));
    fs::remove_all(top("elsewhere"));
    r.before(*this);
    WriteFile(top("watch/f"), r.name);
    ASSERT_EQ(0, FSRemove(W(top("watch/f")), true));
    EXPECT_FALSE(PathExists(top("watch/f")));
    const std::string shared = top(".Trash/" + uid + "/files/f");
    const std::string own = top(".Trash-" + uid + "/files/f");
    const std::string lands = r.lands;
    EXPECT_EQ(lands == ".Trash/", PathExists(shared) && !fs::is_symlink(top(".Trash")) && ReadFile(shared) == r.name);
    EXPECT_EQ(lands == ".Trash-", PathExists(own) && ReadFile(own) == r.name);
    if (lands == ".Trash/") {
      EXPECT_EQ(0700, ModeOf(top(".Trash/" + uid))) << "made for the user alone";
    }
    if (lands.empty()) {
      EXPECT_FALSE(PathExists(own)) << "another user's folder must not receive the file";
    }
    EXPECT_FALSE(PathExists(top("elsewhere/" + uid + "/files/f"))) << "a link must not be followed";
    if (PathExists(top(".Trash/" + uid)) && OwnerOf(top(".Trash/" + uid)) == kNobody) {
      EXPECT_FALSE(PathExists(shared)) << "another user's folder must not receive the file";
    }
  }
}

}  // namespace

namespace {

// An error line of the module names the path and the cause in words, so a
// folder the daemon may not write into is told, not only a number.
TEST(FileOpMessages, ErrorLinesNameThePathAndTheCauseInWords) {
  TempDir tmp;
  TempDir logs;
  ASSERT_EQ(0, mkdir((tmp / "locked").c_str(), 0755));
  WriteFile(tmp / "locked/f", "x");
  WriteFile(tmp / "mine", "y");
  struct Row {
    const char* name;
    std::function<bool()> fails;
    std::string path;  // named in the line
  } rows[] = {
      {"make folder", [&] { return FSMKDir(W(tmp / "locked/new"), false) == -1; }, tmp / "locked/new"},
      {"move into", [&] { return FSRename(W(tmp / "mine"), W(tmp / "locked/g")) == -1; }, tmp / "locked/g"},
      {"remove", [&] { return FSRemove(W(tmp / "locked/f"), false) == -1; }, tmp / "locked/f"},
      {"private folder", [&] { return FSMKPrivateDir(W(tmp / "locked/work")) == -1; }, tmp / "locked/work"},
  };
  const int outcome = AsOrdinaryUser(
      tmp.path(),
      [&] {
        chmod((tmp / "locked").c_str(), 0555);
        chmod(logs.path().c_str(), 0777);
      },
      [&] {
        if (Logger::Initialize(Logger::FILE_LOGGER, logs / "log.txt", logs / "none.debug", 20) != 0) return 2;
        int failed = 0;
        for (const Row& r : rows) failed += r.fails() ? 0 : 1;
        Logger::Destroy();
        return failed;
      });
  ASSERT_EQ(0, outcome) << "every operation must fail in a folder the user may not write into";
  const std::string log = ReadFile(logs / "log.txt");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t at = log.find("'" + r.path + "': " + strerror(EACCES));
    EXPECT_NE(at, std::string::npos) << log;
  }
}

}  // namespace
