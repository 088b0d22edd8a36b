// Operations on paths inside the watched folder stay inside it even when a
// folder on the way is swapped for a link to somewhere else while the
// operation runs: the swap is made through the module's step seam, at every
// step in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "file-op-seam.h"
#include "file-op.h"
#include "test-support.h"
#include "utility.h"

namespace {

namespace fs = std::filesystem;

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

// Every entry below `root` with its kind, content and time: two equal
// snapshots mean nothing there was written, made, removed or touched.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + ReadFile(e.path());
    seen[e.path().string().substr(root.size())] = what;
  }
  return seen;
}

// Makes `watch` a watched folder with a shared folder "pub/race" that
// another user may swap for a link to `outside`, the user's private folder,
// which holds the same names ("f", "sub/inner") with other content.
void MakeTrees(const TempDir& watch, const TempDir& outside) {
  fs::create_directories(watch / "pub/race/sub");
  fs::create_directories(watch / ".work");
  WriteFile(watch / "pub/race/f", "shared");
  WriteFile(watch / "pub/race/sub/inner", "shared inner");
  WriteFile(watch / ".work/fresh", "from the server");
  WriteFile(watch / "local", "local content");
  fs::create_directories(outside / "sub");
  WriteFile(outside / "f", "secret");
  WriteFile(outside / "sub/inner", "secret inner");
  ASSERT_EQ(0, FSInit(watch.wpath()));
}

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTrees(watch, outside);
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  void TearDown() override {
    FSSetStepHook(nullptr);
    unsetenv("XDG_DATA_HOME");
  }

  TempDir watch;
  TempDir outside;
  TempDir data;  // the trash
};

struct Operation {
  const char* name;
  // Runs the operation on paths below `w`, the watched folder; what it read,
  // for the reading operations.
  std::function<std::string(const std::string& w)> run;
  // Without a swap: the operation did its work.
  std::function<bool(const std::string& w)> done;
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

std::string ReadStream(FILE* fp) {
  if (!fp) return "";
  std::string text;
  char buf[256];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, got);
  fclose(fp);
  return text;
}

const Operation kOperations[] = {
    {"PlaceReplacing",
     [](const std::string& w) {
       FSRename(W(w + "/.work/fresh"), W(w + "/pub/race/f"));
       return std::string();
     },
     [](const std::string& w) { return ReadFile(w + "/pub/race/f") == "from the server"; }},
    {"PlaceNew",
     [](const std::string& w) {
       FSRenameNoReplace(W(w + "/.work/fresh"), W(w + "/pub/race/new"));
       return std::string();
     },
     [](const std::string& w) { return ReadFile(w + "/pub/race/new") == "from the server"; }},
    {"RemoveFile",
     [](const std::string& w) {
       FSRemove(W(w + "/pub/race/f"), false);
       return std::string();
     },
     [](const std::string& w) { return !PathExists(w + "/pub/race/f"); }},
    {"RemoveFolder",
     [](const std::string& w) {
       FSRemove(W(w + "/pub/race/sub"), false);
       return std::string();
     },
     [](const std::string& w) { return !PathExists(w + "/pub/race/sub"); }},
    {"Trash",
     [](const std::string& w) {
       FSRemove(W(w + "/pub/race/f"), true);
       return std::string();
     },
     [](const std::string& w) { return !PathExists(w + "/pub/race/f"); }},
    {"TrashFolder",
     [](const std::string& w) {
       FSMoveToTrash(W(w + "/pub/race/sub"));
       return std::string();
     },
     [](const std::string& w) { return !PathExists(w + "/pub/race/sub"); }},
    {"MakeFolders",
     [](const std::string& w) {
       FSMKDir(W(w + "/pub/race/made/deeper"), true);
       return std::string();
     },
     [](const std::string& w) { return fs::is_directory(w + "/pub/race/made/deeper"); }},
    {"MakeFolder",
     [](const std::string& w) {
       FSMKDir(W(w + "/pub/race/made"), false);
       return std::string();
     },
     [](const std::string& w) { return fs::is_directory(w + "/pub/race/made"); }},
    {"OpenForUpload",
     [](const std::string& w) { return ReadStream(FSOpenRead(W(w + "/pub/race/f"))); },
     [](const std::string&) { return true; }},
    {"CopyForUpload",
     [](const std::string& w) {
       FSCopy(W(w + "/pub/race/f"), W(w + "/.work/copy"), false);
       return PathExists(w + "/.work/copy") ? ReadFile(w + "/.work/copy") : std::string();
     },
     [](const std::string& w) { return ReadFile(w + "/.work/copy") == "shared"; }},
    {"OpenForWriting",
     [](const std::string& w) {
       FILE* fp = FSOpenWrite(W(w + "/pub/race/f"));
       if (fp) {
         fputs("overwritten", fp);
         fclose(fp);
       }
       return std::string();
     },
     [](const std::string& w) { return ReadFile(w + "/pub/race/f") == "overwritten"; }},
    {"CopyInto",
     [](const std::string& w) {
       FSCopy(W(w + "/local"), W(w + "/pub/race/f"), false);
       return std::string();
     },
     [](const std::string& w) { return ReadFile(w + "/pub/race/f") == "local content"; }},
    {"SetTime",
     [](const std::string& w) {
       FSUTime(W(w + "/pub/race/f"), 0, 1000);
       return std::string();
     },
     [](const std::string& w) {
       struct stat st {};
       return lstat((w + "/pub/race/f").c_str(), &st) == 0 && st.st_mtime == 1000;
     }},
};

class BeneathTableTest : public BeneathTest, public ::testing::WithParamInterface<Operation> {};

// Without a swap each operation does its work; with the swap at any one of
// its steps, nothing behind the link is read, written, made or removed.
TEST_P(BeneathTableTest, ASwapAtAnyStepLeadsNothingOutOfTheWatchedFolder) {
  const Operation& op = GetParam();
  int steps = 0;
  FSSetStepHook([&] { ++steps; });
  const std::string read = op.run(watch.path());
  FSSetStepHook(nullptr);
  ASSERT_TRUE(op.done(watch.path())) << "the operation must work without a swap";
  EXPECT_NE(read, "secret");
  ASSERT_GT(steps, 0) << "the operation must pass the step seam";

  for (int at = 1; at <= steps; ++at) {
    SCOPED_TRACE("swap at step " + std::to_string(at) + " of " + std::to_string(steps));
    TempDir w;
    TempDir out;
    MakeTrees(w, out);
    const auto before = Snapshot(out.path());
    int step = 0;
    FSSetStepHook([&] {
      if (++step != at) return;
      ASSERT_EQ(0, rename((w / "pub/race").c_str(), (w / "pub/race.real").c_str()));
      ASSERT_EQ(0, symlink(out.path().c_str(), (w / "pub/race").c_str()));
    });
    const std::string got = op.run(w.path());
    FSSetStepHook(nullptr);
    EXPECT_NE(got, "secret") << "the private file was read through the link";
    EXPECT_NE(got, "secret inner");
    EXPECT_EQ(before, Snapshot(out.path())) << "the folder behind the link was changed";
  }
  FSInit(watch.wpath());
}

// The watched folder itself exchanged for a link to a folder of the user's
// (another user who may write in its parent) before the operation: the
// operation still works in the folder held since FSInit, under its new name,
// and nothing behind the link is read, written, made or removed.
TEST_P(BeneathTableTest, TheWatchedFolderExchangedForALinkLeadsNothingOutOfIt) {
  const Operation& op = GetParam();
  TempDir top;
  const std::string w = top / "w";
  const std::string away = top / "w.away";
  for (const std::string& tree : {w, outside.path() + "/copy"}) {
    fs::create_directories(tree + "/pub/race/sub");
    fs::create_directories(tree + "/.work");
    WriteFile(tree + "/pub/race/f", "shared");
    WriteFile(tree + "/pub/race/sub/inner", "shared inner");
    WriteFile(tree + "/.work/fresh", "from the server");
    WriteFile(tree + "/local", "local content");
  }
  WriteFile(outside / "copy/pub/race/f", "secret");
  ASSERT_EQ(FSInit(W(w)), 0);
  FOLDER_ID held;
  ASSERT_EQ(FSHeldRoot(W(w), held), 0);
  const auto before = Snapshot(outside.path());
  ASSERT_EQ(0, symlink((outside / "copy").c_str(), away.c_str()));
  ASSERT_EQ(0, renameat2(AT_FDCWD, w.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE));

  const std::string read = op.run(w);
  EXPECT_NE(read, "secret") << "read through the link";
  EXPECT_EQ(before, Snapshot(outside.path())) << "the folder behind the link was changed";
  EXPECT_TRUE(op.done(away)) << "the operation works in the folder held, under its new name";

  FOLDER_ID now;
  ASSERT_EQ(FSFolderId(W(w), now), 0);
  EXPECT_NE(now, held) << "the path is followed, and names another folder now";
  EXPECT_EQ(FSRetakeRoot(held), 0) << "held already";
  FOLDER_ID elsewhere = held;
  elsewhere.ino += 1000000;
  EXPECT_EQ(FSRetakeRoot(elsewhere), 1) << "only the folder asked for is taken";
  FOLDER_ID still;
  EXPECT_EQ(FSHeldRoot(W(w), still), 0);
  EXPECT_EQ(still, held);
  FSInit(watch.wpath());
}

INSTANTIATE_TEST_SUITE_P(Operations, BeneathTableTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.name); });

// The watched folder itself written with "." or a trailing "/" is the
// folder, not a path beneath it with no name.
TEST(BeneathTest, TheWatchedFolderWrittenWithADotIsTheFolderItself) {
  TempDir watch;
  ASSERT_EQ(FSInit(Utf8ToWide(watch.path())), 0);
  for (const std::string& written : {watch.path() + "/.", watch.path() + "/./", watch.path() + "//"}) {
    FILE_INFO info;
    ASSERT_EQ(FSStat(Utf8ToWide(written), info), 0) << written;
    EXPECT_TRUE(info.isExist) << written;
    EXPECT_EQ(info.type, FT_DIR) << written;
  }
}

// A watched folder named through a link the user made is the folder the link
// leads to, taken once: FSFolderId follows the path, the operations work in
// that folder, and the folder at the path is taken again only when it is
// the one asked for.
TEST(BeneathTest, AWatchedFolderNamedByALinkIsTheFolderItLeadsTo) {
  TempDir top;
  fs::create_directories(top / "data/Sync");
  ASSERT_EQ(0, symlink((top / "data/Sync").c_str(), (top / "Sync").c_str()));
  const qarnstring link = W(top / "Sync");
  ASSERT_EQ(FSInit(link), 0);
  FOLDER_ID real, named, held;
  struct stat st;
  ASSERT_EQ(stat((top / "data/Sync").c_str(), &st), 0);
  real.dev = st.st_dev;
  real.ino = st.st_ino;
  ASSERT_EQ(FSFolderId(link, named), 0);
  EXPECT_EQ(named, real);
  ASSERT_EQ(FSHeldRoot(link, held), 0);
  EXPECT_EQ(held, real);
  FILE* fp = FSOpenWrite(W(top / "Sync/a.txt"));
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_TRUE(PathExists(top / "data/Sync/a.txt"));
  EXPECT_EQ(FSMKDir(W(top / "Sync/d/e"), true), 0);
  EXPECT_TRUE(fs::is_directory(top / "data/Sync/d/e"));

  // The folder moved away and another made at its place: the held one is
  // kept; moved back, it is the folder the path names again.
  fs::rename(top / "data/Sync", top / "data/Away");
  fs::create_directories(top / "data/Sync");
  FOLDER_ID other;
  ASSERT_EQ(FSFolderId(link, other), 0);
  EXPECT_NE(other, real);
  EXPECT_EQ(FSRetakeRoot(real), 0) << "held already";
  EXPECT_EQ(FSRetakeRoot(other), 0) << "the folder at the path, when it is the one asked for";
  ASSERT_EQ(FSHeldRoot(link, held), 0);
  EXPECT_EQ(held, other);
  FSInit(W(top.path()));
}

}  // namespace
