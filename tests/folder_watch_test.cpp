// The recursive inotify watcher on real folders: the records it hands on,
// the watches it keeps across moves, lost changes and waking a blocked read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folder-watch.h"
#include "test-support.h"
#include "utility.h"
#include "watch-support.h"

namespace {

namespace fs = std::filesystem;

struct Rec {
  int action;
  std::string name;
  bool operator==(const Rec& o) const { return action == o.action && name == o.name; }
};

std::string Show(const std::vector<Rec>& recs) {
  std::string s;
  for (const Rec& r : recs) s += std::to_string(r.action) + ":" + r.name + " ";
  return s;
}

// Reads on a thread of its own until destroyed (which wakes the read).
class Recorder {
 public:
  explicit Recorder(const std::string& root, size_t watch_limit = static_cast<size_t>(-1)) {
    watch.SetWatchLimit(watch_limit);
    opened = watch.Open(Utf8ToWide(root));
    watch_count = watch.WatchCount();
    reader = std::thread([this] {
      std::vector<FolderChange> batch;
      for (;;) {
        const int r = watch.Read(batch);
        if (r < 0) break;
        std::lock_guard<std::mutex> lock(mu);
        // The watcher belongs to this thread: its count is read here only.
        watch_count = watch.WatchCount();
        if (r == 0) {
          ++lost;
          out_of_watches = out_of_watches || watch.RanOutOfWatches();
        }
        for (const FolderChange& c : batch) recs.push_back({c.action, WideToUtf8(c.name)});
      }
    });
  }
  ~Recorder() {
    watch.Wake();
    reader.join();
  }

  std::vector<Rec> Records() {
    std::lock_guard<std::mutex> lock(mu);
    return recs;
  }
  int Lost() {
    std::lock_guard<std::mutex> lock(mu);
    return lost;
  }
  // The number of watches as of the last read.
  size_t WatchCount() {
    std::lock_guard<std::mutex> lock(mu);
    return watch_count;
  }
  // Whether `want` has been handed on as one run of adjacent records.
  bool HasRun(const std::vector<Rec>& want) {
    const std::vector<Rec> got = Records();
    for (size_t i = 0; i + want.size() <= got.size(); ++i) {
      if (std::equal(want.begin(), want.end(), got.begin() + i)) return true;
    }
    return false;
  }
  bool WaitRun(const std::vector<Rec>& want) {
    return WaitFor([&] { return HasRun(want); }, 3000);
  }
  size_t Count(const Rec& want) {
    const std::vector<Rec> got = Records();
    return std::count(got.begin(), got.end(), want);
  }
  bool Mentions(const std::string& name) {
    for (const Rec& r : Records()) {
      if (r.name == name) return true;
    }
    return false;
  }

  FolderWatch watch;
  int opened = -1;
  bool out_of_watches = false;

 private:
  std::thread reader;
  std::mutex mu;
  std::vector<Rec> recs;
  int lost = 0;
  size_t watch_count = 0;
};

// Creates (or truncates) a file and closes it: one create and one close-write.
void Touch(const std::string& path) { WriteFile(path, "x"); }

// A marker change that, once seen, shows every earlier change was read.
void Flush(const std::string& root, Recorder& r, int n) {
  const std::string name = "flush-" + std::to_string(n);
  Touch(root + "/" + name);
  ASSERT_TRUE(r.WaitRun({{FolderChange::MODIFIED, name}})) << Show(r.Records());
}

TEST(FolderWatchTest, FileChangesGiveAddedModifiedAndRemoved) {
  TempDir dir;
  Recorder r(dir.path());
  ASSERT_EQ(r.opened, 0);
  Touch(dir / "a.txt");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "a.txt"}, {FolderChange::MODIFIED, "a.txt"}})) << Show(r.Records());
  const size_t modified = r.Count({FolderChange::MODIFIED, "a.txt"});
  ASSERT_EQ(chmod((dir / "a.txt").c_str(), 0600), 0);
  EXPECT_TRUE(WaitFor([&] { return r.Count({FolderChange::MODIFIED, "a.txt"}) == modified + 1; }, 3000))
      << Show(r.Records());
  ASSERT_EQ(unlink((dir / "a.txt").c_str()), 0);
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "a.txt"}})) << Show(r.Records());
}

TEST(FolderWatchTest, WritesWithoutCloseGiveNoRecordUntilTheClose) {
  TempDir dir;
  Recorder r(dir.path());
  const int fd = open((dir / "w.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "w.bin"}}));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(write(fd, "abc", 3), 3);
  Flush(dir.path(), r, 1);
  for (const Rec& rec : r.Records()) EXPECT_NE(rec, (Rec{FolderChange::MODIFIED, "w.bin"})) << "a write was reported";
  close(fd);
  EXPECT_TRUE(r.WaitRun({{FolderChange::MODIFIED, "w.bin"}}));
}

TEST(FolderWatchTest, MovesInsideTheTreeGiveAdjacentOldAndNewNames) {
  const struct {
    const char* what;
    std::string from, to;
  } rows[] = {
      {"a file in one folder", "a.txt", "b.txt"},
      {"a file into a sub-folder", "a.txt", "sub/a.txt"},
      {"a file over an existing one", "a.txt", "taken.txt"},
      {"a folder", "folder", "renamed"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "folder/inner");
    Touch(dir / "a.txt");
    Touch(dir / "taken.txt");
    Recorder r(dir.path());
    fs::rename(dir / row.from, dir / row.to);
    EXPECT_TRUE(r.WaitRun({{FolderChange::RENAMED_OLD_NAME, row.from}, {FolderChange::RENAMED_NEW_NAME, row.to}}))
        << row.what << ": " << Show(r.Records());
  }
}

TEST(FolderWatchTest, AMovedFolderReportsItsChildrenUnderTheNewPath) {
  TempDir dir;
  fs::create_directories(dir / "d/e/f");
  Recorder r(dir.path());
  fs::rename(dir / "d", dir / "moved");
  ASSERT_TRUE(r.WaitRun({{FolderChange::RENAMED_OLD_NAME, "d"}, {FolderChange::RENAMED_NEW_NAME, "moved"}}));
  Touch(dir / "moved/e/f/x");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "moved/e/f/x"}})) << Show(r.Records());
  // A folder below the moved one moves on: its paths follow again.
  fs::create_directories(dir / "other");
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "other"}}));
  fs::rename(dir / "moved/e", dir / "other/e2");
  ASSERT_TRUE(r.WaitRun({{FolderChange::RENAMED_OLD_NAME, "moved/e"}, {FolderChange::RENAMED_NEW_NAME, "other/e2"}}))
      << Show(r.Records());
  ASSERT_EQ(unlink((dir / "other/e2/f/x").c_str()), 0);
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "other/e2/f/x"}})) << Show(r.Records());
}

TEST(FolderWatchTest, AFolderMovedIntoAFolderNotYetWatchedStaysWatched) {
  TempDir dir;
  fs::create_directories(dir / "d/e/f");
  Recorder r(dir.path());
  // The move may land before the new folder is watched: then the new folder
  // is found holding it, and the old name's record comes later.
  fs::create_directories(dir / "fresh");
  fs::rename(dir / "d/e", dir / "fresh/e2");
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "fresh"}})) << Show(r.Records());
  Touch(dir / "fresh/e2/f/y");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "fresh/e2/f/y"}})) << Show(r.Records());
  EXPECT_EQ(r.WatchCount(), 5u) << "the root, d, fresh, fresh/e2 and fresh/e2/f";
}

TEST(FolderWatchTest, MovingOutGivesRemovedAndItsFolderIsNoLongerWatched) {
  TempDir dir, outside;
  fs::create_directories(dir / "tree/deep");
  Touch(dir / "file");
  Recorder r(dir.path());
  const size_t before = r.WatchCount();
  fs::rename(dir / "tree", outside / "tree");
  fs::rename(dir / "file", outside / "file");
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "tree"}})) << Show(r.Records());
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "file"}})) << Show(r.Records());
  // Changes in the moved-out folder must not come back under its old path.
  Touch(outside / "tree/deep/x");
  Flush(dir.path(), r, 1);
  EXPECT_FALSE(r.Mentions("tree/deep/x")) << Show(r.Records());
  for (const Rec& rec : r.Records()) EXPECT_NE(rec.action, FolderChange::RENAMED_OLD_NAME) << Show(r.Records());
  EXPECT_EQ(r.WatchCount(), before - 2);
}

// The first change read after a folder moved out can come from the moved
// folder itself: it is never handed on as a change of the watched folder.
TEST(FolderWatchTest, AChangeInAFolderJustMovedOutIsNotTakenForOneAtTheTop) {
  TempDir dir, outside;
  fs::create_directories(dir / "tree");
  Touch(dir / "tree/inner.txt");
  Recorder r(dir.path());
  fs::rename(dir / "tree", outside / "tree");
  fs::remove(outside / "tree/inner.txt");
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "tree"}})) << Show(r.Records());
  Flush(dir.path(), r, 1);
  EXPECT_FALSE(r.Mentions("inner.txt")) << Show(r.Records());
}

TEST(FolderWatchTest, MovingInGivesAddedAndWatchesEverythingInside) {
  TempDir dir, outside;
  fs::create_directories(outside / "in/a/b");
  Touch(outside / "loose");
  Recorder r(dir.path());
  fs::rename(outside / "in", dir / "in");
  fs::rename(outside / "loose", dir / "loose");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "in"}})) << Show(r.Records());
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "loose"}})) << Show(r.Records());
  Touch(dir / "in/a/b/new");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "in/a/b/new"}})) << Show(r.Records());
}

TEST(FolderWatchTest, ANewFolderAndWhatItHeldIsWatchedBeforeItsRecordIsHandedOn) {
  TempDir dir;
  FolderWatch w;
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  // Everything below "a" exists before the watcher has seen "a".
  fs::create_directories(dir / "a/b/c");
  std::vector<FolderChange> batch;
  ASSERT_EQ(w.Read(batch), 1);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].action, FolderChange::ADDED);
  EXPECT_EQ(batch[0].name, L"a");
  EXPECT_EQ(w.WatchCount(), 4u) << "the root, a, a/b and a/b/c";
  Touch(dir / "a/b/c/x");
  ASSERT_EQ(w.Read(batch), 1);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch[0].action, FolderChange::ADDED);
  EXPECT_EQ(batch[0].name, L"a/b/c/x");
}

TEST(FolderWatchTest, RemovingATreeReportsItsContentThenItself) {
  TempDir dir;
  fs::create_directories(dir / "t/u");
  Touch(dir / "t/u/x");
  Recorder r(dir.path());
  fs::remove_all(dir / "t");
  EXPECT_TRUE(r.WaitRun({{FolderChange::REMOVED, "t"}})) << Show(r.Records());
  EXPECT_TRUE(r.HasRun({{FolderChange::REMOVED, "t/u/x"}})) << Show(r.Records());
  EXPECT_TRUE(WaitFor([&] { return r.WatchCount() == 1; }, 3000)) << "only the root stays watched";
  // A new folder of the same name is watched afresh.
  fs::create_directories(dir / "t");
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "t"}}));
  Touch(dir / "t/y");
  EXPECT_TRUE(r.WaitRun({{FolderChange::ADDED, "t/y"}})) << Show(r.Records());
}

TEST(FolderWatchTest, LinksAreReportedButNeverEntered) {
  TempDir dir, outside;
  Recorder r(dir.path());
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "link"}}));
  Touch(outside / "behind");
  Flush(dir.path(), r, 1);
  EXPECT_FALSE(r.Mentions("link/behind")) << Show(r.Records());
}

TEST(FolderWatchTest, NamesThatAreNotUtf8AreNeverHandedOnUnderAnotherName) {
  // Such a name would be read as one holding U+FFFD in its place: another
  // file's name, which a removal would then remove on the server. A move
  // across such a name gives its valid half alone, as a removal or addition.
  TempDir dir;
  const std::string bad = "bad\xff";
  Touch(dir / "old.txt");
  Touch(dir / ("in" + bad));
  fs::create_directories(dir / ("dir" + bad));
  Recorder r(dir.path());
  Touch(dir / bad);
  ASSERT_EQ(unlink((dir / bad).c_str()), 0);
  Touch(dir / ("dir" + bad + "/inside"));
  fs::rename(dir / "old.txt", dir / ("out" + bad));
  fs::rename(dir / ("in" + bad), dir / "new.txt");
  Flush(dir.path(), r, 1);
  const std::string replaced = WideToUtf8(std::wstring(1, 0xFFFD));
  for (const Rec& rec : r.Records()) {
    EXPECT_EQ(rec.name.find(replaced), std::string::npos) << Show(r.Records());
  }
  EXPECT_TRUE(r.HasRun({{FolderChange::REMOVED, "old.txt"}})) << Show(r.Records());
  EXPECT_TRUE(r.HasRun({{FolderChange::ADDED, "new.txt"}})) << Show(r.Records());
  for (const Rec& rec : r.Records()) {
    EXPECT_NE(rec.action, FolderChange::RENAMED_OLD_NAME) << "no half rename: " << Show(r.Records());
    EXPECT_NE(rec.action, FolderChange::RENAMED_NEW_NAME) << "no half rename: " << Show(r.Records());
  }
}

TEST(FolderWatchTest, OverflowIsReportedAsLostAndTheWatchesAreRebuilt) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  FolderWatch w;
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  FloodNotifications(dir.path());
  // A move nobody reads in time: afterwards, paths must follow the disk.
  fs::rename(dir / "sub", dir / "sub2");
  std::vector<FolderChange> batch;
  ASSERT_EQ(w.Read(batch), 0);
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(w.RanOutOfWatches());
  Touch(dir / "sub2/after");
  int r = 0;
  do {
    r = w.Read(batch);  // a few events that followed the overflow may come first
  } while (r == 1 && batch.back().name != L"sub2/after");
  ASSERT_EQ(r, 1);
  EXPECT_EQ(batch.back().name, L"sub2/after");
}

TEST(FolderWatchTest, RunningOutOfWatchesIsReportedAsLost) {
  TempDir dir;
  Recorder r(dir.path(), 2);
  ASSERT_EQ(r.opened, 0);
  fs::create_directories(dir / "one");
  ASSERT_TRUE(r.WaitRun({{FolderChange::ADDED, "one"}}));
  fs::create_directories(dir / "two");
  EXPECT_TRUE(WaitFor([&] { return r.Lost() == 1; }, 3000));
  EXPECT_TRUE(r.out_of_watches);
  EXPECT_FALSE(r.Mentions("two")) << "records of a batch with lost changes are left to the rescan";
}

TEST(FolderWatchTest, AMoveBetweenAWatchedFolderAndOneLeftUnwatchedIsLost) {
  // Without a watch on the folder one half of the move never comes: the file
  // into it is still in the tree, and the file out of it left a path behind
  // that nothing reports gone. Only a rescan may tell what happened.
  const struct {
    const char* from;
    const char* to;
  } rows[] = {{"a.txt", "unwatched/a.txt"}, {"unwatched/b.txt", "b.txt"}};
  for (const auto& row : rows) {
    TempDir dir;
    fs::create_directories(dir / "unwatched");
    Touch(dir / "a.txt");
    Touch(dir / "unwatched/b.txt");
    Recorder r(dir.path(), 1);  // the root alone
    ASSERT_EQ(r.opened, 0);
    ASSERT_EQ(r.WatchCount(), 1u);
    fs::rename(dir / row.from, dir / row.to);
    EXPECT_TRUE(WaitFor([&] { return r.Lost() >= 1; }, 3000)) << row.from << ": " << Show(r.Records());
    Flush(dir.path(), r, 1);
    EXPECT_FALSE(r.Mentions("a.txt") || r.Mentions("b.txt")) << Show(r.Records());
  }
}

TEST(FolderWatchTest, AStreamOfMovesOutIsHandedOnWhileItFlows) {
  // Each move out waits a moment for a new name that never comes; the moves
  // before it must not wait for the stream to pause. The stream flows until
  // the first move is handed on (at most kMoves moves, many seconds): how
  // soon that is depends on the machine's load, whether it is while the
  // stream flows does not.
  TempDir dir, outside;
  constexpr int kMoves = 1500;
  for (int i = 0; i < kMoves; ++i) Touch(dir / ("f" + std::to_string(i)));
  Recorder r(dir.path());
  std::atomic<bool> seen{false};
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread mover([&] {
    for (int i = 0; i < kMoves && !seen; ++i) {
      const std::string name = "f" + std::to_string(i);
      fs::rename(dir / name, outside / name);
      moved = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
  });
  bool early = false;
  WaitFor(
      [&] {
        if (r.Mentions("f0")) {
          early = !done;
          seen = true;
        }
        return seen || done;
      },
      60000);
  seen = true;
  mover.join();
  EXPECT_TRUE(early) << "the first move was not handed on while the stream flowed (" << moved << " moves)";
  const std::string last = "f" + std::to_string(moved - 1);
  EXPECT_TRUE(WaitFor([&] { return r.Count({FolderChange::REMOVED, last}) == 1; }, 3000)) << last;
}

TEST(FolderWatchTest, OpenReportsAFolderItCouldNotWatchEntirely) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  FolderWatch w;
  w.SetWatchLimit(2);
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  EXPECT_TRUE(w.RanOutOfWatches());
  EXPECT_EQ(w.WatchCount(), 2u);
}

TEST(FolderWatchTest, WakeEndsABlockedReadPromptly) {
  TempDir dir;
  FolderWatch w;
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  int result = 1;
  std::thread reader([&] {
    std::vector<FolderChange> batch;
    result = w.Read(batch);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
  const auto start = std::chrono::steady_clock::now();
  w.Wake();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(result, -1);
  std::vector<FolderChange> batch;
  Touch(dir / "later");
  EXPECT_EQ(w.Read(batch), -1) << "a wake lasts";
}

TEST(FolderWatchTest, TheWatchedFolderRemovedOrMovedEndsTheWatch) {
  for (const bool moved : {false, true}) {
    TempDir dir, outside;
    fs::create_directories(dir / "root/sub");
    FolderWatch w;
    ASSERT_EQ(w.Open(Utf8ToWide(dir / "root")), 0);
    if (moved) {
      fs::rename(dir / "root", outside / "root");
      // Its changes elsewhere must not pass for changes of the watched folder.
      Touch(outside / "root/sub/x");
    } else {
      fs::remove_all(dir / "root");
    }
    std::vector<FolderChange> batch;
    EXPECT_EQ(w.Read(batch), -1) << (moved ? "moved" : "removed");
    EXPECT_TRUE(w.RootGone());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(w.Read(batch), -1);
  }
}

TEST(FolderWatchTest, WithoutAWatchReadFails) {
  TempDir dir;
  FolderWatch w;
  std::vector<FolderChange> batch;
  EXPECT_EQ(w.Read(batch), -1);
  EXPECT_EQ(w.Open(Utf8ToWide(dir / "missing")), -1);
  EXPECT_EQ(w.Read(batch), -1);
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  w.Close();
  w.Close();
  EXPECT_EQ(w.Read(batch), -1);
}

}  // namespace

namespace {

std::vector<std::string> Unwatched(FolderWatch& w) {
  std::vector<std::string> names;
  for (const qarnstring& n : w.UnwatchedFolders()) names.push_back(WideToUtf8(n));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(FolderWatchTest, ItsShareLeavesHalfOfTheUsersWatchesToOtherPrograms) {
  const struct {
    size_t user_limit;
    size_t share;
  } cases[] = {{8192, 4096}, {192521, 96260}, {1, 1}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(FolderWatch::WatchShare(c.user_limit), c.share) << c.user_limit;
  // Unless a test lowers it, a watcher holds at most the share of this
  // machine's limit.
  const std::string text = ReadFile("/proc/sys/fs/inotify/max_user_watches");
  if (!text.empty()) {
    FolderWatch w;
    EXPECT_EQ(w.WatchLimit(), FolderWatch::WatchShare(std::stoul(text)));
  }
}

TEST(FolderWatchTest, FoldersBeyondTheCapAreNamedAsUnwatched) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  fs::create_directories(dir / "d/e");
  FolderWatch w;
  // The root and one of its two folders: the other is left unwatched, and
  // so is everything below it, which is not walked.
  w.SetWatchLimit(2);
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  EXPECT_TRUE(w.RanOutOfWatches());
  // The highest folders without a watch are named, nothing below them.
  const std::vector<std::string> first = Unwatched(w);
  EXPECT_TRUE(first == std::vector<std::string>({"a/b", "d"}) || first == std::vector<std::string>({"a", "d/e"}))
      << ::testing::PrintToString(first);
  // A folder made once the cap is met is named too.
  fs::create_directories(dir / "new");
  std::vector<FolderChange> batch;
  EXPECT_EQ(w.Read(batch), 0);
  EXPECT_TRUE(w.RanOutOfWatches());
  std::vector<std::string> now = Unwatched(w);
  EXPECT_NE(std::find(now.begin(), now.end(), "new"), now.end());
  // One that is gone is not named any more.
  fs::remove_all(dir / "new");
  now = Unwatched(w);
  EXPECT_EQ(std::find(now.begin(), now.end(), "new"), now.end());
}

TEST(FolderWatchTest, AReadWithAnIdleTimeoutReturnsWhenNothingCame) {
  TempDir dir;
  FolderWatch w;
  w.SetIdleTimeout(50);
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  std::vector<FolderChange> batch;
  EXPECT_EQ(w.Read(batch), FolderWatch::kIdle);
  EXPECT_TRUE(batch.empty());
  Touch(dir / "x");
  int r = FolderWatch::kIdle;
  for (int i = 0; i < 100 && r == FolderWatch::kIdle; ++i) r = w.Read(batch);
  ASSERT_EQ(r, 1);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch[0].action, FolderChange::ADDED);
  EXPECT_EQ(WideToUtf8(batch[0].name), "x");
}

TEST(FolderWatchTest, AFolderLeftUnwatchedIsNamedUnderItsNewPathAfterARenameAboveIt) {
  TempDir dir;
  fs::create_directories(dir / "p/q");
  FolderWatch w;
  w.SetWatchLimit(2);  // the root and p
  ASSERT_EQ(w.Open(dir.wpath()), 0);
  ASSERT_EQ(Unwatched(w), std::vector<std::string>{"p/q"});
  fs::rename(dir / "p", dir / "r");
  std::vector<FolderChange> batch;
  ASSERT_EQ(w.Read(batch), 1);
  EXPECT_EQ(Unwatched(w), std::vector<std::string>{"r/q"});
}
