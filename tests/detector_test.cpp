// The folder watcher on a real folder with a real task manager: what reaches
// the queues, in which order and with which flags; the hidden working
// directory; rescans after lost changes; stopping.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client-task-mgr.h"
#include "detector.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "test-support.h"
#include "utility.h"
#include "watch-support.h"

namespace {

namespace fs = std::filesystem;

const std::string kWork = ".QarnivelWorkingDirectory";

// Workers that never run: the test pulls their events itself.
class IdleFactory : public TaskFactory {
 public:
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* mgr, TaskContext* c, int, int) override {
    ctx = c;
    return worker = new Task(mgr, c);
  }
  bool IsExcluded(const qarnstring&) override { return false; }
  Task* worker = nullptr;
  TaskContext* ctx = nullptr;
};

// What a queue held: type, path and flags, as "EV 1 /a 5" for easy reading.
std::string Show(const Event& e) {
  return std::to_string(e.m_type) + " " + WideToUtf8(e.m_path) + " " + std::to_string(e.m_mode);
}
std::string Show(int type, const std::string& path, unsigned mode) {
  return std::to_string(type) + " " + path + " " + std::to_string(mode);
}
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "] ";
  return s;
}

constexpr unsigned kDir = Event::F_DIR;
constexpr unsigned kExpand = Event::F_DIR | Event::F_EXPAND;
const std::string kMergeRescan =
    Show(Event::EV_CREATE, "/", Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN | Event::F_MERGE);

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "w");
    fs::create_directories(dir / "db");
    WriteFile(dir / "client.conf", "watch=\"" + root + "\"\ndb_loc=\"" + dir / "db" + "\"\n");
    WriteFile(dir / "levels", "detector_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "levels", 20), 0);
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    mgr = std::make_unique<TaskManager>(1, 3, factory, *info);
  }
  void TearDown() override {
    det.reset();
    mgr.reset();
    FileEventDB::destroy();
    Logger::Destroy();
  }

  // A watcher on the folder, running; it looks for a watched folder that
  // went every `slice_ms` (0: the task's default).
  void Watch(unsigned slice_ms = 0) {
    det = std::make_unique<Detector>(mgr.get());
    ASSERT_EQ(det->SetWatch(Utf8ToWide(root)), 0);
    if (slice_ms) det->SetWaitSlice(slice_ms);
    ASSERT_EQ(det->Run(), 0);
  }
  // Records the folder now at `where` as the watched folder, in a real
  // event database.
  void Record(const std::string& where) {
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    FOLDER_ID id;
    ASSERT_EQ(FSFolderId(Utf8ToWide(where), id), 0);
    ASSERT_EQ(FileEventDB::setWatchFolder(Utf8ToWide(root), id), 0);
  }
  bool LogShows(const std::string& text) {
    return WaitFor([&] { return ReadFile(dir / "client.log").find(text) != std::string::npos; }, 3000);
  }
  size_t LogCount(const std::string& text) {
    const std::string log = ReadFile(dir / "client.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Takes what the queues hold: local events (pulled and released as a
  // worker would) and expand events.
  void Drain() {
    Event local, server;
    while (mgr->PullEvent(local, server, factory.worker) > 0) {
      locals.push_back(Show(local));
      // Changes that came while the path was held wait in the worker's context.
      Event done = local;
      while (mgr->DoneEvent(done) != 0) {
        Event se, le;
        if (factory.ctx->GetEvents(se, le) == 0 || !le.isValid()) break;
        locals.push_back(Show(le));
        done = le;
      }
    }
    Event e;
    while (mgr->GetExpandEvent(e)) {
      expands.push_back(Show(e));
      mgr->DoneExpandEvent(e);
    }
  }
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  bool WaitLocal(const std::string& want) {
    return WaitFor([&] { Drain(); return Contains(locals, want); }, 3000);
  }
  bool WaitExpand(const std::string& want) {
    return WaitFor([&] { Drain(); return Contains(expands, want); }, 3000);
  }
  // A change that, once queued, shows every earlier change was handled.
  void Flush(int n) {
    const std::string name = "flush-" + std::to_string(n);
    WriteFile(root + "/" + name, "x");
    ASSERT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/" + name, 0))) << Join(locals);
  }
  bool Mentioned(const std::string& path) {
    for (const auto* v : {&locals, &expands}) {
      for (const std::string& s : *v) {
        if (s.find(" " + path + " ") != std::string::npos) return true;
      }
    }
    return false;
  }
  // The events the watcher queued, in order, as its log shows them.
  std::vector<std::string> Translated() {
    std::vector<std::string> lines;
    const std::string text = ReadFile(dir / "client.log");
    const std::string tag = "Translated event: ";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      lines.push_back(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));
    }
    return lines;
  }
  // The log line of a queued event is written just after it is queued: wait
  // for the first `n` lines rather than read the log once the queue shows it.
  std::vector<std::string> WaitTranslated(size_t n) {
    std::vector<std::string> lines;
    WaitFor([&] { return (lines = Translated()).size() >= n; }, 3000);
    return lines;
  }
  bool WorkDirThere() {
    struct stat st;
    return lstat((root + "/" + kWork).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  TempDir dir;
  TempDir outside;
  const std::string root = dir / "w";
  IdleFactory factory;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<TaskManager> mgr;
  std::unique_ptr<Detector> det;
  std::vector<std::string> locals, expands;
};

TEST_F(DetectorTest, FileChangesBecomeLocalEvents) {
  Watch();
  WriteFile(root + "/a.txt", "one");
  // Creation and the write that follows are one queued path: the newest wins.
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/a.txt", 0))) << Join(locals);
  ASSERT_EQ(unlink((root + "/a.txt").c_str()), 0);
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/a.txt", 0))) << Join(locals);
  const auto lines = WaitTranslated(3);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Event<EV_ADD>: [0] /a.txt (local,file)");
  EXPECT_EQ(lines[1], "Event<EV_MODIFY>: [0] /a.txt (local,file)");
}

TEST_F(DetectorTest, ARenameIsARemovalThenACreation) {
  WriteFile(root + "/old.txt", "x");
  fs::create_directories(root + "/folder/inner");
  Watch();
  fs::rename(root + "/old.txt", root + "/new.txt");
  ASSERT_TRUE(WaitLocal(Show(Event::EV_CREATE, "/new.txt", 0))) << Join(locals);
  fs::rename(root + "/folder", root + "/moved");
  // Both halves carry the flags of the new name; only the creation asks for
  // the folder to be walked.
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/folder", kDir))) << Join(locals);
  EXPECT_TRUE(WaitExpand(Show(Event::EV_CREATE, "/moved", kExpand))) << Join(expands);
  const std::vector<std::string> want = {
      "Event<EV_REMOVE>: [0] /old.txt (local,file)",
      "Event<EV_ADD>: [0] /new.txt (local,file)",
      "Event<EV_REMOVE>: [0] /folder (local,dir)",
      "Event<EV_ADD>: [0] /moved (local,dir,expand)",
  };
  EXPECT_EQ(WaitTranslated(want.size()), want);
}

TEST_F(DetectorTest, FoldersAppearingAreWalkedAndTheirLaterChangesSeen) {
  Watch();
  // A new folder with content made before any watch on it could exist.
  fs::create_directories(root + "/n/deep/er");
  ASSERT_TRUE(WaitExpand(Show(Event::EV_CREATE, "/n", kExpand))) << Join(expands);
  // The inner folders may be seen a batch later; a later record shows they are watched.
  Flush(1);
  WriteFile(root + "/n/deep/er/x", "x");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/n/deep/er/x", 0))) << Join(locals);
  // Moved in from outside the tree, with content.
  fs::create_directories(outside / "in/sub");
  fs::rename(outside / "in", root + "/in");
  ASSERT_TRUE(WaitExpand(Show(Event::EV_CREATE, "/in", kExpand))) << Join(expands);
  WriteFile(root + "/in/sub/y", "y");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/in/sub/y", 0))) << Join(locals);
  // A moved folder's children report under the new path.
  fs::rename(root + "/n", root + "/n2");
  ASSERT_TRUE(WaitExpand(Show(Event::EV_CREATE, "/n2", kExpand))) << Join(expands);
  ASSERT_EQ(unlink((root + "/n2/deep/er/x").c_str()), 0);
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/n2/deep/er/x", 0))) << Join(locals);
  // A removed folder is no longer there to be seen as one.
  fs::remove_all(root + "/n2");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/n2", 0))) << Join(locals);
}

TEST_F(DetectorTest, MovingOutOfTheTreeIsARemoval) {
  fs::create_directories(root + "/leaving/child");
  Watch();
  fs::rename(root + "/leaving", outside / "leaving");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/leaving", 0))) << Join(locals);
  WriteFile(outside / "leaving/child/z", "z");
  Flush(1);
  EXPECT_FALSE(Mentioned("/leaving/child/z")) << Join(locals);
}

TEST_F(DetectorTest, TheWorkingDirectoryIsKeptAndItsChangesHidden) {
  Watch();
  EXPECT_TRUE(WorkDirThere()) << "made by SetWatch";
  WriteFile(root + "/" + kWork + "/temp", "t");
  fs::create_directories(root + "/" + kWork + "/sub");
  fs::remove_all(root + "/" + kWork);
  EXPECT_TRUE(WaitFor([&] { return WorkDirThere(); }, 3000)) << "re-created after removal";
  fs::rename(root + "/" + kWork, outside / "gone");
  Flush(1);
  EXPECT_TRUE(WorkDirThere()) << "re-created after a move out";
  EXPECT_FALSE(Mentioned("/" + kWork)) << Join(locals) << Join(expands);
  for (const std::string& s : locals) EXPECT_EQ(s.find(kWork), std::string::npos) << Join(locals);
  for (const std::string& s : expands) EXPECT_EQ(s.find(kWork), std::string::npos) << Join(expands);
  EXPECT_NE(ReadFile(dir / "client.log").find("recreating working directory ..."), std::string::npos);
}

TEST_F(DetectorTest, TheWorkingDirectoryMovedInsideTheTreeLeavesAFolderToWalk) {
  Watch();
  WriteFile(root + "/" + kWork + "/temp", "t");
  fs::rename(root + "/" + kWork, root + "/kept");
  // The folder's content was never reported: it must be walked.
  EXPECT_TRUE(WaitExpand(Show(Event::EV_CREATE, "/kept", kExpand))) << Join(expands);
  EXPECT_TRUE(WaitFor([&] { return WorkDirThere(); }, 3000));
}

TEST_F(DetectorTest, WhatMovesIntoTheWorkingDirectoryIsRemoved) {
  WriteFile(root + "/a.txt", "x");
  fs::create_directories(root + "/folder");
  Watch();
  // Over the (empty) working directory itself.
  fs::rename(root + "/folder", root + "/" + kWork);
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/folder", 0))) << Join(locals);
  fs::rename(root + "/a.txt", root + "/" + kWork + "/a.txt");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/a.txt", 0))) << Join(locals);
  Flush(1);
  EXPECT_FALSE(Mentioned("/" + kWork)) << Join(locals) << Join(expands);
}

TEST_F(DetectorTest, OnlyTheExactWorkingDirectoryIsHidden) {
  for (const std::string& name : {kWork + "X", "sub/" + kWork, std::string(".qarnivelworkingdirectory")}) {
    fs::create_directories(root + "/" + name);
  }
  Watch();
  for (const std::string& name : {kWork + "X", "sub/" + kWork, std::string(".qarnivelworkingdirectory")}) {
    WriteFile(root + "/" + name + "/f", "f");
    EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/" + name + "/f", 0))) << name << ": " << Join(locals);
  }
  fs::remove_all(root + "/.qarnivelworkingdirectory");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_REMOVE, "/.qarnivelworkingdirectory", 0))) << Join(locals);
  EXPECT_FALSE(PathExists(root + "/.qarnivelworkingdirectory")) << "another name is not re-created";
}

TEST_F(DetectorTest, LostChangesAskForOneRescanWithoutMerge) {
  det = std::make_unique<Detector>(mgr.get());
  ASSERT_EQ(det->SetWatch(Utf8ToWide(root)), 0);
  FloodNotifications(root);
  ASSERT_EQ(det->Run(), 0);
  const std::string rescan = Show(Event::EV_CREATE, "/", Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN);
  EXPECT_TRUE(WaitExpand(rescan)) << Join(expands);
  Flush(1);
  EXPECT_EQ(std::count(expands.begin(), expands.end(), rescan), 1) << Join(expands);
  EXPECT_FALSE(Mentioned("/f0")) << "the records of a lost batch are left to the rescan";
  EXPECT_NE(ReadFile(dir / "client.log").find("[INFO] detector-win("), std::string::npos);
  EXPECT_NE(ReadFile(dir / "client.log").find("Event queue overflow, rescan watch"), std::string::npos);
}

TEST_F(DetectorTest, StopEndsABlockedWatcherPromptly) {
  Watch();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in its read
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(det->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_NE(ReadFile(dir / "client.log").find("stop working"), std::string::npos);
  EXPECT_EQ(det->Stop(), 0) << "a second stop is harmless";
}

TEST_F(DetectorTest, StopEndsAPausedWatcher) {
  Watch();
  det->Pause();
  WriteFile(root + "/held", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Drain();
  EXPECT_FALSE(Mentioned("/held")) << "nothing is queued while paused";
  det->Resume();
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/held", 0))) << "held back, not dropped: " << Join(locals);
  det->Pause();
  WriteFile(root + "/held2", "x");  // the thread now waits with this record in hand
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(det->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(DetectorTest, AMissingFolderIsSaidOnceAndWatchedOnceItIsThere) {
  det = std::make_unique<Detector>(mgr.get());
  std::atomic<int> tries{0};
  det->SetRetrySleep([&] { ++tries; });
  const std::string missing = dir / "missing";
  EXPECT_EQ(det->SetWatch(Utf8ToWide(missing)), -1);
  EXPECT_FALSE(PathExists(missing));
  det->SetWaitSlice(20);
  ASSERT_EQ(det->Run(), 0);
  ASSERT_TRUE(LogShows("detect start!"));
  fs::create_directory(missing);
  ASSERT_TRUE(LogShows("): Watched folder " + missing + " is back: watching it again")) << ReadFile(dir / "client.log");
  WriteFile(missing + "/after", "x");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/after", 0))) << Join(locals);
  EXPECT_EQ(LogCount("Failed to createFile to watch. error:["), 1u);
  EXPECT_EQ(LogCount("stop working"), 0u);
  EXPECT_EQ(det->Stop(), 0);
}

TEST_F(DetectorTest, AWatchThatCannotBeMadeIsSaidOnceAndTriedAgainUntilItIs) {
  det = std::make_unique<Detector>(mgr.get());
  det->SetWatchLimit(0);
  std::atomic<int> tries{0};
  // The pause between tries: the third lifts the limit.
  det->SetRetrySleep([&] {
    if (++tries == 3) det->SetWatchLimit(static_cast<size_t>(-1));
  });
  EXPECT_EQ(det->SetWatch(Utf8ToWide(root)), -1);
  ASSERT_EQ(det->Run(), 0);
  ASSERT_TRUE(LogShows("): Watched folder " + root + " is back: watching it again")) << ReadFile(dir / "client.log");
  EXPECT_EQ(tries.load(), 3);
  WriteFile(root + "/after", "x");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/after", 0))) << "watched: " << Join(locals);
  EXPECT_EQ(LogCount("Failed to createFile to watch. error:[28]"), 1u) << "said once, not at every try";
  EXPECT_EQ(LogCount("stop working"), 0u);
  EXPECT_TRUE(WorkDirThere());
  EXPECT_EQ(det->Stop(), 0);
}

TEST_F(DetectorTest, TheWatchedFolderGoneIsWaitedForAndWatchedAgainOnceBack) {
  Record(root);
  Watch(20);
  Flush(0);  // watching by now
  fs::rename(root, outside / "w");
  EXPECT_TRUE(LogShows("was removed or moved: changes are no longer seen")) << ReadFile(dir / "client.log");
  EXPECT_TRUE(WaitExpand(kMergeRescan)) << "a rescan that cannot remove: " << Join(expands);

  // Another folder in its place is not the watched one: what happens there
  // is not reported.
  fs::create_directory(root);
  WriteFile(root + "/stray", "x");

  fs::remove_all(root);
  fs::rename(outside / "w", root);
  ASSERT_TRUE(LogShows("[INFO] detector-win(")) << ReadFile(dir / "client.log");
  ASSERT_TRUE(LogShows("): Watched folder " + root + " is back: watching it again"));
  EXPECT_TRUE(WaitFor([&] { return Drain(), std::count(expands.begin(), expands.end(), kMergeRescan) == 2; }, 3000))
      << "one more merge rescan for what nobody saw: " << Join(expands);
  EXPECT_TRUE(WorkDirThere());
  WriteFile(root + "/after", "x");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/after", 0))) << "watched again: " << Join(locals);
  EXPECT_FALSE(Mentioned("/stray"));
  EXPECT_EQ(LogCount(" is back: watching it again"), 1u);
  EXPECT_EQ(LogCount("stop working"), 0u);
  EXPECT_EQ(det->Stop(), 0);
}

TEST_F(DetectorTest, AtStartAnotherFolderAtThePathIsNotWatchedUntilTheRecordedOneIsThere) {
  // The recorded folder is elsewhere (a disk not mounted); an empty folder
  // stands at the path.
  fs::create_directories(outside / "disk");
  Record(outside / "disk");
  Watch(20);
  WriteFile(root + "/early", "x");
  fs::rename(root, outside / "mount-point");
  fs::rename(outside / "disk", root);
  ASSERT_TRUE(LogShows("): Watched folder " + root + " is back: watching it again"));
  EXPECT_TRUE(WaitExpand(kMergeRescan)) << Join(expands);
  WriteFile(root + "/later", "x");
  EXPECT_TRUE(WaitLocal(Show(Event::EV_MODIFY, "/later", 0))) << Join(locals);
  EXPECT_FALSE(Mentioned("/early")) << "the mount point's changes are not the folder's";
}

TEST_F(DetectorTest, StopEndsAWatcherWaitingForItsFolder) {
  fs::create_directories(outside / "disk");
  Record(outside / "disk");
  Watch();  // the task's own one-second slices
  ASSERT_TRUE(LogShows("detect start!"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(det->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(LogShows("stop working"));
}

// Translate alone, record by record, on a folder with one file and one folder.
TEST_F(DetectorTest, TranslateTable) {
  fs::create_directories(root + "/dir");
  WriteFile(root + "/file", "x");
  Detector d(mgr.get());
  ASSERT_EQ(d.SetWatch(Utf8ToWide(root)), 0);
  const struct Row {
    const char* what;
    std::vector<std::pair<int, std::wstring>> records;
    // Per record: result, and when 0 the type, path, second path and flags.
    std::vector<std::string> want;
  } rows[] = {
      {"added file", {{1, L"file"}}, {"0 1 file> 0"}},
      {"added folder is walked", {{1, L"dir"}}, {"0 1 dir> 5"}},
      {"modified folder", {{3, L"dir"}}, {"0 3 dir> 1"}},
      {"removed", {{2, L"gone"}}, {"0 2 gone> 0"}},
      {"unknown action", {{9, L"file"}}, {"-1"}},
      {"rename pair", {{4, L"was"}, {5, L"dir"}}, {"old 4 was> 0", "0 4 was>dir 1"}},
      {"new name alone: a file", {{5, L"file"}}, {"0 1 file> 0"}},
      {"new name alone: a folder is walked", {{5, L"dir"}}, {"0 1 dir> 5"}},
      {"a backslash is part of a name", {{1, L"a\\b"}}, {"0 1 a\\b> 0"}},
      {"working directory removed", {{2, L".QarnivelWorkingDirectory"}}, {"-1"}},
      {"inside the working directory", {{3, L".QarnivelWorkingDirectory/t"}}, {"-1"}},
      {"moved out of the working directory", {{4, L".QarnivelWorkingDirectory/t"}, {5, L"file"}},
       {"-1", "0 1 file> 0"}},
      {"moved into the working directory", {{4, L"file"}, {5, L".QarnivelWorkingDirectory/file"}},
       {"old 4 file> 0", "0 2 file> 0"}},
      {"moved over the working directory", {{4, L"dir"}, {5, L".QarnivelWorkingDirectory"}},
       {"old 4 dir> 1", "0 2 dir> 0"}},
      {"working directory moved to a new name", {{4, L".QarnivelWorkingDirectory"}, {5, L"dir"}},
       {"-1", "0 1 dir> 5"}},
      {"a longer name is no working directory", {{1, L".QarnivelWorkingDirectoryX"}}, {"0 1 .QarnivelWorkingDirectoryX> 0"}},
      {"another case is no working directory", {{2, L".QARNIVELWORKINGDIRECTORY"}}, {"0 2 .QARNIVELWORKINGDIRECTORY> 0"}},
      {"deeper is no working directory", {{2, L"dir/.QarnivelWorkingDirectory"}}, {"0 2 dir/.QarnivelWorkingDirectory> 0"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& [action, name] : row.records) {
      Event e;
      FolderChange c;
      c.action = action;
      c.name = name;
      const int r = d.Translate(e, c);
      if (r != 0) {
        got.push_back(std::to_string(r));
        continue;
      }
      // The old half is kept for its partner, so it is shown with a mark.
      got.push_back(std::string(d.IsRenameOld() ? "old " : "0 ") + std::to_string(e.m_type) + " " +
                    WideToUtf8(e.m_path) + ">" + WideToUtf8(e.m_opt) + " " + std::to_string(e.m_mode));
      EXPECT_NE(e.m_time, 0) << row.what;
    }
    EXPECT_EQ(got, row.want) << row.what;
  }
  EXPECT_FALSE(PathExists(root + "/.QARNIVELWORKINGDIRECTORY"));
}

}  // namespace
