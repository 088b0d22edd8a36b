// The expander with a real task manager, a real watched folder in a private
// temporary folder and a real event database: the events it queues for
// directory expansions and rescans.

#include "expander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-list.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "process.h"
#include "rule-file-support.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "test-support.h"
#include "ui-peer.h"
#include "upload-filter.h"
#include "utility.h"
#include "watched-folder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A worker that idles until stopped: the test pulls the queued events in its
// name.
class IdleTask : public Task {
 public:
  IdleTask(TaskManager* mgr, TaskContext* ctx) : Task(mgr, ctx) {}
  ~IdleTask() override { Stop(); }
  void DoTask() override {
    while (GetState() != STOP) SleepMs(5);
  }
  TaskContext* Context() { return m_ctx; }
};

class ExpanderFactory : public TaskFactory {
 public:
  explicit ExpanderFactory(const qarnstring& folder) : folder(folder) {}
  Task* NewExpander(TaskManager* mgr) override {
    expander = new Expander(mgr, folder);
    expander->SetIdleSleep(5);
    return expander;
  }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    worker = new IdleTask(mgr, ctx);
    return worker;
  }
  bool IsExcluded(const qarnstring&) override { return false; }

  qarnstring folder;
  Expander* expander = nullptr;
  Task* worker = nullptr;
};

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// One queued event in a few words: "create dir /d", "upload /a.txt",
// "remove /x", "download dir /y". Anything unexpected shows in the text.
std::wstring Short(const Event& e) {
  std::wstring s;
  if (e.isServerEvent()) {
    s = e.m_type == Event::EV_MODIFY && e.m_syncID == kAllOnes ? L"download" : L"server?" + e.toString();
  } else if (e.m_type == Event::EV_CREATE) {
    s = L"create";
  } else if (e.m_type == Event::EV_MODIFY) {
    s = L"upload";
  } else if (e.m_type == Event::EV_REMOVE) {
    s = L"remove";
  } else {
    s = L"local?" + e.toString();
  }
  if (e.isLocalEvent() && e.m_syncID != 0) s += L" syncid?";
  if (e.m_mode & ~static_cast<uint32_t>(Event::F_DIR | Event::F_SERVER)) s += L" flags?";
  if (e.isDir()) s += L" dir";
  return s + L" " + e.m_path;
}

std::vector<std::wstring> Shorts(const std::vector<Event>& events) {
  std::vector<std::wstring> out;
  for (const Event& e : events) out.push_back(Short(e));
  return out;
}

class ExpanderTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    mgr.reset();
    FileEventDB::destroy();
  }

  // A fresh watched folder, empty databases and a task manager with its
  // expander (not started).
  void Open() {
    ASSERT_EQ(mkdir((tmp / "w").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp / "db").c_str(), 0700), 0);
    WriteFile(tmp / "client.conf", "watch=\"" + tmp / "w" + "\"\ndb_loc=\"" + tmp / "db" + "\"\n");
    info = std::make_unique<TMSysInfo>((tmp / "client.conf").c_str());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    factory = std::make_unique<ExpanderFactory>(info->FolderLocGet());
    mgr = std::make_unique<TaskManager>(1, 3, *factory, *info);
    ASSERT_NE(factory->expander, nullptr);
  }
  void Reopen() {
    TearDown();
    std::filesystem::remove_all(tmp / "w");
    std::filesystem::remove_all(tmp / "db");
    Open();
  }

  std::string Disk(const std::string& rel) { return tmp / "w" + rel; }
  // A file of `size` bytes with modification time `mtime`.
  void File(const std::string& rel, size_t size = 3, long mtime = 1500000000) {
    WriteFile(Disk(rel), std::string(size, 'x'));
    ASSERT_EQ(FSUTime(Utf8ToWide(Disk(rel)), 0, mtime), 0) << rel;
  }
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(Disk(rel).c_str(), 0700), 0) << rel; }
  // Disk entries from a list: a trailing "/" makes a directory.
  void Make(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      if (e.back() == '/') {
        Dir(e.substr(0, e.size() - 1));
      } else {
        File(e);
      }
    }
  }

  // A live row of the event database.
  void Row(const std::string& rel, bool dir, uint32_t mtime = 1000, uint64_t size = 10) {
    ClientFileEventInfo r;
    r.path = Utf8ToWide(rel);
    r.fileType = dir ? 1 : 0;
    r.isExist = 1;
    r.syncID = 7;
    r.fileModTime = mtime;
    r.fileSize = dir ? 0 : size;
    r.fileCheckSum = L"0123456789abcdef0123456789abcdef";
    r.updateClient = L"pc1";
    ASSERT_EQ(FileEventDB::setEventInfo(r), 0) << rel;
  }
  // A row that agrees with what is on disk now.
  void RowOfDisk(const std::string& rel) {
    FILE_INFO fi;
    ASSERT_EQ(FSStat(Utf8ToWide(Disk(rel)), fi), 0);
    ASSERT_TRUE(fi.isExist) << rel;
    Row(rel, fi.type == FT_DIR, fi.mtime, fi.size);
  }
  void RowsOfDisk(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) RowOfDisk(e.back() == '/' ? e.substr(0, e.size() - 1) : e);
  }

  static Event Expansion(const qarnstring& path) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_mode = Event::F_DIR | Event::F_EXPAND;
    return e;
  }
  static Event Rescan(const qarnstring& path, bool merge) {
    Event e = Expansion(path);
    e.setRescan();
    if (merge) e.setMerge();
    return e;
  }
  Expander& X() { return *factory->expander; }

  // Takes every queued event, as a worker would, in queue order per side.
  struct Queued {
    std::vector<Event> local, server;
  };
  Queued Drain() {
    Queued q;
    while (true) {
      Event local, server;
      if (mgr->PullEvent(local, server, factory->worker) == 0) break;
      if (local.isValid()) q.local.push_back(local);
      if (server.isValid()) q.server.push_back(server);
      mgr->DoneEvent(server.isValid() ? server : local);
    }
    return q;
  }

  TempDir tmp;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<ExpanderFactory> factory;
  std::unique_ptr<TaskManager> mgr;
};

TEST_F(ExpanderTest, ANewDirectoryBecomesOneCreationPerEntryAtEveryDepth) {
  Make({"/d/", "/d/e/", "/d/e/h/", "/d/g.txt", "/other.txt"});
  File("/d/e/f", 5, 1111);
  ASSERT_EQ(symlink("e", Disk("/d/link").c_str()), 0);
  ASSERT_EQ(mkfifo(Disk("/d/pipe").c_str(), 0600), 0);

  // The watcher's event goes to the expand queue, not to the workers.
  mgr->PushLocalEvent(Expansion(L"/d"));
  Event e;
  ASSERT_TRUE(mgr->GetExpandEvent(e));
  X().ExpandEvent(e);
  mgr->DoneExpandEvent(e);

  const Queued q = Drain();
  EXPECT_THAT(q.server, IsEmpty());
  const std::vector<std::wstring> got = Shorts(q.local);
  EXPECT_THAT(got, UnorderedElementsAreArray({L"create dir /d", L"create dir /d/e", L"create dir /d/e/h",
                                              L"create /d/e/f", L"create /d/g.txt"}))
      << "links and FIFOs are no entries; the folder's siblings are untouched";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), L"create dir /d") << "the directory itself comes first";
  auto pos = [&](const std::wstring& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  EXPECT_LT(pos(L"create dir /d/e"), pos(L"create /d/e/f")) << "a directory comes before its content";
  EXPECT_LT(pos(L"create dir /d/e"), pos(L"create dir /d/e/h"));

  FILE_INFO d;
  ASSERT_EQ(FSStat(Utf8ToWide(Disk("/d")), d), 0);
  int checked = 0;
  for (const Event& ev : q.local) {
    if (ev.m_path == L"/d/e/f") {
      EXPECT_EQ(ev.m_time, 1111) << "a file's time is its modification time";
      ++checked;
    }
    if (ev.m_path == L"/d") {
      EXPECT_EQ(ev.m_time, static_cast<int32_t>(d.mtime));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
}

TEST_F(ExpanderTest, AnExpansionOfAPathThatIsNoLongerADirectoryReportsWhatIsThere) {
  File("/was-dir");
  X().ExpandEvent(Expansion(L"/was-dir"));
  X().ExpandEvent(Expansion(L"/vanished"));
  EXPECT_THAT(Shorts(Drain().local), ElementsAre(L"create /was-dir"));
}

// A folder's entry gone while the expansion walks it is the ordinary course:
// a note, never an error.
TEST_F(ExpanderTest, AnEntryGoneDuringTheWalkIsANote) {
  WriteFile(tmp / "levels", "expander_debug = 5\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
  EXPECT_EQ(Expander::PushEventCallback(Utf8ToWide(tmp / "gone meanwhile"), &X()), 0);
  Logger::Destroy();
  const std::string log = ReadFile(tmp / "log");
  EXPECT_NE(log.find("[NOTE] expander("), std::string::npos) << log;
  EXPECT_NE(log.find("): PushEventCallback: non-existing path: " + tmp / "gone meanwhile"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_TRUE(Drain().local.empty());
}

TEST_F(ExpanderTest, AnExpansionNeverLeavesTheWatchedFolder) {
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0700), 0);
  WriteFile(tmp / "outside/secret", "s");
  Make({"/d/", "/d/x"});
  X().ExpandEvent(Expansion(L"/../outside"));
  X().ExpandEvent(Expansion(L"/d/../../outside"));
  X().ExpandEvent(Expansion(L"/d/./x"));
  X().ExpandEvent(Expansion(L"//d/"));
  EXPECT_THAT(Shorts(Drain().local), ElementsAre(L"create dir /d", L"create /d/x"));
}

TEST_F(ExpanderTest, AnExpansionNeverFollowsALinkThatReplacedAFolderOnItsPath) {
  // The expansion of /a/sub was queued while a was a folder; a is now a link
  // to a folder outside, where a sub folder exists too.
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "outside/sub").c_str(), 0700), 0);
  WriteFile(tmp / "outside/sub/secret", "s");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), Disk("/a").c_str()), 0);
  X().ExpandEvent(Expansion(L"/a/sub"));
  Row("/a/sub/kept", false);
  X().ExpandEvent(Rescan(L"/a/sub", false));
  EXPECT_THAT(Shorts(Drain().local), IsEmpty()) << "nothing outside the watched folder is listed";
}

TEST_F(ExpanderTest, ADatabaseRowLeadingOutOfTheWatchedFolderGivesNoEvent) {
  // A stored path with a "." or ".." name would be downloaded, uploaded or
  // removed outside the watched folder, or alias another path.
  WriteFile(tmp / "escaped", "outside");
  Row("/../escaped", false);
  Row("/../gone", false);
  Row("/./x", false);
  Row("/ok", false);
  for (const bool merge : {false, true}) {
    X().ExpandEvent(Rescan(L"/", merge));
  }
  const Queued q = Drain();
  EXPECT_THAT(Shorts(q.local), ElementsAre(L"remove /ok"));
  EXPECT_THAT(Shorts(q.server), ElementsAre(L"download /ok"));
  EXPECT_EQ(ReadFile(tmp / "escaped"), "outside");
}

// One watched folder and database holding every kind of difference.
class RescanTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    Make({"/same.txt", "/changed-size.txt", "/changed-time.txt", "/new.txt", "/newdir/", "/newdir/in.txt",
          "/kept/", "/kept/x", "/clash", "/clash2/"});
    RowsOfDisk({"/same.txt", "/kept/x"});
    Row("/kept", true, 5);  // directories are compared by kind only
    FILE_INFO fi;
    ASSERT_EQ(FSStat(Utf8ToWide(Disk("/changed-size.txt")), fi), 0);
    Row("/changed-size.txt", false, fi.mtime, fi.size + 1);
    ASSERT_EQ(FSStat(Utf8ToWide(Disk("/changed-time.txt")), fi), 0);
    Row("/changed-time.txt", false, fi.mtime - 1, fi.size);
    Row("/clash", true);    // a file on disk, a directory in the database
    Row("/clash2", false);  // and the other way round
    Row("/gone.txt", false);
    Row("/gonedir", true);
    Row("/gonedir/y", false);
  }
};

TEST_F(RescanTest, MergeModeUploadsLocalDifferencesAndDownloadsWhatOnlyTheDatabaseKnows) {
  X().ExpandEvent(Rescan(L"/", true));
  EXPECT_EQ(mgr->GetPendingServerEvent(), 5) << "downloads are counted like the syncer's events";
  const Queued q = Drain();
  EXPECT_THAT(Shorts(q.local),
              UnorderedElementsAreArray({L"upload /newdir/in.txt", L"upload dir /newdir", L"upload /new.txt",
                                         L"upload dir /clash2", L"upload /clash", L"upload /changed-time.txt",
                                         L"upload /changed-size.txt"}));
  EXPECT_THAT(Shorts(q.server),
              UnorderedElementsAreArray({L"download /gonedir/y", L"download dir /gonedir", L"download /gone.txt",
                                         L"download /clash2", L"download dir /clash"}));
  EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
}

TEST_F(RescanTest, WithoutMergeWhatOnlyTheDatabaseKnowsIsRemovedChildFirstInWalkOrder) {
  X().ExpandEvent(Rescan(L"/", false));
  const Queued q = Drain();
  EXPECT_THAT(q.server, IsEmpty());
  EXPECT_THAT(Shorts(q.local),
              ElementsAre(L"upload /newdir/in.txt", L"upload dir /newdir", L"upload /new.txt",
                          L"remove /gonedir/y", L"remove dir /gonedir", L"remove /gone.txt",
                          L"upload dir /clash2", L"upload /clash", L"upload /changed-time.txt",
                          L"upload /changed-size.txt"));
}

TEST_F(RescanTest, ARescanRunToItsEndLogsHowManyEventsItQueued) {
  WriteFile(tmp / "levels", "expander_debug = 6\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
  X().ExpandEvent(Rescan(L"/", true));
  Logger::Destroy();
  const Queued q = Drain();
  const std::string log = ReadFile(tmp / "log");
  const std::regex done(R"(\[INFO\] expander\(\d+\): rescan of '/' done in \d+ ms: (\d+) events queued\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, done)) << log;
  EXPECT_EQ(std::to_string(q.local.size() + q.server.size()), m[1].str()) << log;
  EXPECT_EQ("12", m[1].str());
}

TEST_F(RescanTest, TheRescanThreadServesTheExpandQueueUntilStopped) {
  mgr->Start();  // queues the merge-mode rescan
  Queued all;
  auto collect = [&] {
    Queued q = Drain();
    for (Event& e : q.local) all.local.push_back(e);
    for (Event& e : q.server) all.server.push_back(e);
  };
  auto seen = [&](const std::wstring& s) {
    const auto local = Shorts(all.local), server = Shorts(all.server);
    return std::count(local.begin(), local.end(), s) + std::count(server.begin(), server.end(), s) > 0;
  };
  ASSERT_TRUE(WaitFor([&] { return collect(), seen(L"upload /new.txt") && seen(L"download /gone.txt"); }, 5000));

  // Paused, it takes nothing; resumed, it expands what waited.
  Make({"/later/", "/later/z"});
  mgr->Pause();
  mgr->PushLocalEvent(Expansion(L"/later"));
  SleepMs(60);
  collect();
  EXPECT_FALSE(seen(L"create dir /later")) << "a paused expander must not take an event";
  mgr->Resume();
  ASSERT_TRUE(WaitFor([&] { return collect(), seen(L"create dir /later") && seen(L"create /later/z"); }, 5000));

  mgr->Stop();
  EXPECT_EQ(X().GetState(), Task::STOP);
}

TEST_F(ExpanderTest, PathsThatSortDifferentlyByBytesThanInWalkOrderStillMeet) {
  // " ", "!", "-" and "." sort below "/" as bytes, but a file a.txt comes
  // before everything inside a directory a in the walk: the two heads must
  // be compared in walk order or they pass each other.
  const std::vector<std::string> many = {"/a/", "/a/x", "/a/x y", "/a/x.y", "/a-b", "/a b", "/a!", "/a0",
                                         "/a~", "/a\xc3\xa9"};
  const std::vector<std::string> ax = {"/a/", "/a/x"};
  struct Case {
    const char* name;
    std::vector<std::string> both, disk_only, db_only;
    bool merge;
    std::vector<std::wstring> local, server;
  } cases[] = {
      {"all equal, merge", many, {}, {}, true, {}, {}},
      {"all equal, no merge", many, {}, {}, false, {}, {}},
      {"a new file a.txt beside a directory a", ax, {"/a.txt"}, {}, true, {L"upload /a.txt"}, {}},
      {"a.txt known only to the database, merge", ax, {}, {"/a.txt"}, true, {}, {L"download /a.txt"}},
      {"a.txt known only to the database", ax, {}, {"/a.txt"}, false, {L"remove /a.txt"}, {}},
      {"a name with a space known only to the database", ax, {}, {"/a b"}, false, {L"remove /a b"}, {}},
      {"a new file a-b one level down", {"/d/", "/d/a/", "/d/a/x"}, {"/d/a-b"}, {}, true, {L"upload /d/a-b"}, {}},
      {"a new entry inside a among lookalikes", many, {"/a/w"}, {}, false, {L"upload /a/w"}, {}},
      {"a/x-z known only to the database", many, {}, {"/a/x-z"}, false, {L"remove /a/x-z"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    Make(c.both);
    RowsOfDisk(c.both);
    Make(c.disk_only);
    for (const std::string& p : c.db_only) Row(p, false);
    X().ExpandEvent(Rescan(L"/", c.merge));
    const Queued q = Drain();
    EXPECT_THAT(Shorts(q.local), ElementsAreArray(c.local));
    EXPECT_THAT(Shorts(q.server), ElementsAreArray(c.server));
  }
}

TEST_F(ExpanderTest, TheHiddenWorkingDirectoryIsLeftOutOnlyAtTheTop) {
  Make({"/.QarnivelWorkingDirectory/", "/.QarnivelWorkingDirectory/tmp1", "/sub/", "/sub/.QarnivelWorkingDirectory/",
        "/sub/.QarnivelWorkingDirectory/f", "/.QarnivelWorkingDirectoryX/"});
  X().ExpandEvent(Rescan(L"/", true));
  const Queued q = Drain();
  EXPECT_THAT(q.server, IsEmpty());
  EXPECT_THAT(Shorts(q.local),
              ElementsAre(L"upload /sub/.QarnivelWorkingDirectory/f", L"upload dir /sub/.QarnivelWorkingDirectory",
                          L"upload dir /sub", L"upload dir /.QarnivelWorkingDirectoryX"));
}

TEST_F(ExpanderTest, LinksFifosAndSocketsAreNeverListed) {
  Make({"/real/", "/real/x", "/target.txt"});
  RowsOfDisk({"/real/", "/real/x", "/target.txt"});
  ASSERT_EQ(symlink("target.txt", Disk("/file-link").c_str()), 0);
  ASSERT_EQ(symlink("real", Disk("/dir-link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", Disk("/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Disk("/pipe").c_str(), 0600), 0);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = Disk("/sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  X().ExpandEvent(Rescan(L"/", true));
  X().ExpandEvent(Rescan(L"/", false));
  const Queued q = Drain();
  EXPECT_THAT(q.local, IsEmpty()) << ::testing::PrintToString(Shorts(q.local));
  EXPECT_THAT(q.server, IsEmpty());
}

TEST_F(ExpanderTest, AWatchedFolderThatCannotBeReadRemovesNothing) {
  Make({"/a.txt", "/d/", "/d/x"});
  RowsOfDisk({"/a.txt", "/d/", "/d/x"});
  // The folder is in place but its listing fails: no listing, no verdict.
  const int outcome = AsOrdinaryUser(
      tmp.path(), [&] { chmod(Disk("").c_str(), 0); },
      [&] {
        if (access(Disk("").c_str(), R_OK | X_OK) == 0) return 2;
        X().ExpandEvent(Rescan(L"/", false));
        X().ExpandEvent(Rescan(L"/", true));
        const Queued q = Drain();
        return q.local.empty() && q.server.empty() ? 0 : 1;
      });
  chmod(Disk("").c_str(), 0700);
  EXPECT_EQ(outcome, 0) << "an unreadable watched folder must give no removal and no download";
}

// Folders are read side by side: over a tree of many folders at several
// depths every entry is listed exactly once, so only the real differences
// give events, wherever they lie.
TEST_F(ExpanderTest, AWalkOverManyFoldersFindsEveryDifferenceAndNothingElse) {
  std::vector<std::string> agreed, missing_rows;
  for (int a = 0; a < 6; ++a) {
    const std::string top = "/a" + std::to_string(a);
    agreed.push_back(top + "/");
    agreed.push_back(top + "/top.txt");
    for (int b = 0; b < 6; ++b) {
      const std::string mid = top + "/b" + std::to_string(b);
      std::vector<std::string>& rows = a == 4 && b == 1 ? missing_rows : agreed;
      rows.push_back(mid + "/");
      for (int f = 0; f < 8; ++f) rows.push_back(mid + "/f" + std::to_string(f));
    }
  }
  Make(agreed);
  Make(missing_rows);
  RowsOfDisk(agreed);
  ASSERT_EQ(unlink(Disk("/a2/b3/f4").c_str()), 0);
  File("/a2/b3/f4", 7);  // another size than its row's
  Row("/a1/b1/ghost", false);

  X().ExpandEvent(Rescan(L"/", false));
  std::vector<std::wstring> expected{L"upload /a2/b3/f4", L"remove /a1/b1/ghost", L"upload dir /a4/b1"};
  for (int f = 0; f < 8; ++f) expected.push_back(L"upload /a4/b1/f" + std::to_wstring(f));
  EXPECT_THAT(Shorts(Drain().local), UnorderedElementsAreArray(expected));
}

TEST_F(ExpanderTest, ASubFolderThatCannotBeReadKeepsItsRows) {
  Make({"/locked/", "/locked/x", "/open/", "/open/y"});
  RowsOfDisk({"/locked/", "/locked/x", "/open/", "/open/y"});
  Row("/open/gone", false);
  // Root reads any folder: the rescan runs as an ordinary user.
  const int outcome = AsOrdinaryUser(
      tmp.path(), [&] { chmod(Disk("/locked").c_str(), 0); },
      [&] {
        // The fault needs a folder this user really cannot list.
        if (access(Disk("/locked").c_str(), R_OK | X_OK) == 0) return 2;
        X().ExpandEvent(Rescan(L"/", false));
        const std::vector<std::wstring> got = Shorts(Drain().local);
        return got == std::vector<std::wstring>{L"remove /open/gone"} ? 0 : 1;
      });
  chmod(Disk("/locked").c_str(), 0700);
  EXPECT_EQ(outcome, 0) << "only the path really gone may be removed; the locked folder's rows stay";
}

TEST_F(ExpanderTest, ARescanOfASubFolderComparesOnlyThatFolder) {
  Make({"/sub/", "/sub/a", "/sub/new", "/sub/deep/", "/sub/deep/k", "/outside-new"});
  RowsOfDisk({"/sub/", "/sub/a", "/sub/deep/", "/sub/deep/k"});
  Row("/sub/gone", false);
  Row("/outside-gone", false);
  X().ExpandEvent(Rescan(L"/sub", false));
  X().ExpandEvent(Rescan(L"/missing", false));
  Row("/missing/r", false);
  X().ExpandEvent(Rescan(L"/missing/", false));
  X().ExpandEvent(Rescan(L"/sub/../outside-gone", false));
  const Queued q = Drain();
  EXPECT_THAT(q.server, IsEmpty());
  EXPECT_THAT(Shorts(q.local), ElementsAre(L"upload /sub/new", L"remove /sub/gone"));
}

// A same-size write in the second a file's record was made leaves size and
// time as recorded; a rescan, however long after, lets the content decide
// (the worker sends nothing when it is unchanged). A record made well after
// the file's time is trusted.
TEST_F(ExpanderTest, AFileWhoseRecordWasMadeInItsSecondIsComparedByContent) {
  const long written = 1500000000;
  struct Row {
    const char* rel;
    long record_made;  // the time of the record's signature file; 0: none
    bool rescanned;
  } rows[] = {
      {"/made-in-its-second", written, true},
      {"/made-a-second-after", written + 1, true},
      {"/made-ten-seconds-after", written + 10, false},
      {"/without-signature", 0, false},
  };
  std::vector<std::wstring> expected;
  for (const Row& r : rows) {
    File(r.rel, 3, written);
    FILE_INFO fi;
    ASSERT_EQ(FSStat(Utf8ToWide(Disk(r.rel)), fi), 0);
    ClientFileEventInfo rec;
    rec.path = Utf8ToWide(r.rel);
    rec.isExist = 1;
    rec.syncID = 7;
    rec.fileModTime = fi.mtime;
    rec.fileSize = fi.size;
    rec.fileCheckSum = L"0123456789abcdef0123456789abcdef";
    rec.updateClient = L"pc1";
    if (r.record_made != 0) {
      const std::string sig = tmp / (std::string(r.rel + 1) + ".sig");
      WriteFile(sig, "signature");
      ASSERT_EQ(FSUTime(Utf8ToWide(sig), 0, r.record_made), 0);
      rec.signaturePath = Utf8ToWide(sig);
    }
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0) << r.rel;
    if (r.rescanned) expected.push_back(L"upload " + Utf8ToWide(r.rel));
  }
  X().ExpandEvent(Rescan(L"/", true));
  const Queued q = Drain();
  EXPECT_THAT(q.server, IsEmpty());
  EXPECT_THAT(Shorts(q.local), UnorderedElementsAreArray(expected));
}

TEST_F(ExpanderTest, AStoppedExpanderQueuesNothingAndSaysWhy) {
  WriteFile(tmp / "levels", "expander_debug = 7\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
  Make({"/new.txt", "/d/", "/d/x"});
  Row("/gone.txt", false);
  EXPECT_EQ(X().Stop(), 0);
  X().ExpandEvent(Rescan(L"/", false));
  X().ExpandEvent(Expansion(L"/d"));
  Logger::Destroy();
  const Queued q = Drain();
  EXPECT_THAT(q.local, IsEmpty());
  EXPECT_THAT(q.server, IsEmpty());
  const std::string log = ReadFile(tmp / "log");
  for (const char* line : {"[INFO] expander(", "): BuildLocalFileList: user stopped\n",
                           "): CompareFileList: user stopped\n", "): PushEventCallback: user stopped\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("done in"), std::string::npos) << "a stopped rescan is not done:\n" << log;
}

}  // namespace

namespace {

// The folder walk and the comparison are apart in time: a path the walk did
// not find but that is there again by the comparison (an editor's save by
// rename, a move back) is uploaded, never removed on the server nor
// downloaded over; a path really gone keeps its verdict.
TEST_F(ExpanderTest, APathBackOnDiskByTheComparisonIsUploadedNotRemovedNorDownloaded) {
  struct Case {
    bool merge;
    std::vector<std::wstring> local, server;
  };
  const Case cases[] = {
      {false, {L"remove /gone", L"upload dir /backdir", L"upload /back.txt"}, {}},
      {true, {L"upload dir /backdir", L"upload /back.txt"}, {L"download /gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merge ? "merge" : "no merge");
    Reopen();
    StringBuffer buf;
    FileList fs(buf);
    FileList db(buf);
    ASSERT_EQ(db.AddFile(L"/back.txt", 1000, 3), 0);
    ASSERT_EQ(db.AddDirectory(L"/backdir", 0), 1);
    ASSERT_EQ(db.AddFile(L"/gone", 1000, 3), 0);
    // Written after the folder list was made, as if during the walk.
    Make({"/back.txt", "/backdir/"});
    X().CompareFileList(fs, db, c.merge);
    const Queued q = Drain();
    EXPECT_THAT(Shorts(q.local), ElementsAreArray(c.local));
    EXPECT_THAT(Shorts(q.server), ElementsAreArray(c.server));
  }
}

}  // namespace

namespace {

// The comparison's uploads tell what the walk saw, which may be older than
// what was queued since: a removal the user made after the walk listed the
// file stays queued (also in the mailbox of a worker busy with the path),
// whatever the walk saw. Lost, the removal would never be sent, and the next
// start would bring the file back. A file there again is uploaded.
TEST_F(ExpanderTest, ARemovalQueuedAfterTheWalkListedTheFileIsNotReplacedByItsUpload) {
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "no merge");
    Reopen();
    StringBuffer buf;
    FileList fs(buf);
    FileList db(buf);
    // Listed by the walk, changed since their records; more than one batch
    // of uploads, so that the batches are queued on the way.
    for (int i = 0; i < 150; ++i) {
      const qarnstring name = L"/f" + std::to_wstring(1000 + i);
      ASSERT_EQ(fs.AddFile(name, 2000, 3), 0);
      ASSERT_EQ(db.AddFile(name, 1000, 3), 0);
    }
    // A worker is busy with /f1148 (an earlier upload).
    Event held;
    held.m_type = Event::EV_MODIFY;
    held.m_path = L"/f1148";
    ASSERT_EQ(mgr->PushLocalEvent(held), 0);
    Event local, server;
    ASSERT_NE(mgr->PullEvent(local, server, factory->worker), 0);
    ASSERT_EQ(Short(local), L"upload /f1148");
    // Removed by the user after the walk: the watcher's removals are queued,
    // the busy worker's given to it.
    for (const char* rel : {"/f1000", "/f1077", "/f1148", "/f1010"}) {
      Event e;
      e.m_type = Event::EV_REMOVE;
      e.m_path = Utf8ToWide(rel);
      ASSERT_EQ(mgr->PushLocalEvent(e), 0);
    }
    // One made again since, its creation unseen (the watcher's queue ran
    // over): the upload replaces its removal.
    File("/f1010");

    X().CompareFileList(fs, db, merge);
    TaskContext* ctx = static_cast<IdleTask*>(factory->worker)->Context();
    Event mailed_server, mailed_local;
    ctx->GetEvents(mailed_server, mailed_local);
    EXPECT_EQ(Short(mailed_local), L"remove /f1148") << "the busy worker's removal was replaced";
    mgr->DoneEvent(local);
    const Queued q = Drain();
    std::vector<std::wstring> expected = {L"remove /f1000", L"remove /f1077"};
    for (int i = 1; i < 150; ++i) {
      if (i != 77 && i != 148) expected.push_back(L"upload /f" + std::to_wstring(1000 + i));
    }
    EXPECT_THAT(Shorts(q.local), UnorderedElementsAreArray(expected));
    EXPECT_THAT(Shorts(q.server), IsEmpty());
  }
}

}  // namespace

namespace {

// A read of the event database that fails midway (a damaged page) leaves
// the records after the damage unread: compared, their files would look new
// and be uploaded as never synchronised. Nothing is queued from such a list;
// the rescan is tried again and, the database staying damaged, given up.
TEST_F(ExpanderTest, ARescanWhoseRecordsCannotAllBeReadQueuesNothing) {
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "no merge");
    Reopen();
    const std::string marker = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    Dir("/d");
    RowOfDisk("/d");
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "/d/f" + std::to_string(1000 + i);
      File(rel);
      RowOfDisk(rel);
      if (i == kFiles / 2) {
        // The row whose page is damaged, found in the file by its checksum.
        ClientFileEventInfo r;
        ASSERT_EQ(FileEventDB::getEventInfo(Utf8ToWide(rel), r), 0);
        r.fileCheckSum = Utf8ToWide(marker);
        ASSERT_EQ(FileEventDB::setEventInfo(r), 0);
      }
    }
    mgr.reset();
    FileEventDB::destroy();
    const std::string db_file = WideToUtf8(info->CFEDBLocGet());
    std::string bytes = ReadFile(db_file);
    const size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos);
    const size_t page_size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    ASSERT_GE(page_size, 512u);
    const size_t page = at / page_size * page_size;
    ASSERT_GT(page, 0u);
    bytes[page] = 0;  // no kind of page
    WriteFile(db_file, bytes);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    mgr = std::make_unique<TaskManager>(1, 3, *factory, *info);
    {
      StringBuffer buf;
      FileList partial(buf);
      ASSERT_EQ(FileEventDB::getFileList(partial, L"/"), -1) << "the read does not fail";
      size_t listed = 0;
      for (auto it = partial.rbegin(); it != partial.rend(); ++it) ++listed;
      ASSERT_GT(listed, 2u) << "the read does not fail midway";
    }

    X().ExpandEvent(Rescan(L"/", merge));
    const Queued q = Drain();
    EXPECT_THAT(Shorts(q.local), IsEmpty());
    EXPECT_THAT(Shorts(q.server), IsEmpty());
  }
}

}  // namespace

namespace {

// The watched folder gone or replaced under a rescan: a real folder whose
// identity the event database records, and the user interface's socket.
class VanishedFolderTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    ASSERT_EQ(IPC_Channel::Initialize(), 0);
    ASSERT_TRUE(ui.Accept());
    WriteFile(tmp / "levels", "expander_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
  }
  void TearDown() override {
    EndRescan();
    Logger::Destroy();
    IPC_Channel::Destroy();
    ExpanderTest::TearDown();
  }

  // A new watched folder and database; the socket and the log stay.
  void Renew() {
    EndRescan();
    ExpanderTest::TearDown();
    std::filesystem::remove_all(tmp / "w");
    std::filesystem::remove_all(tmp / "db");
    std::filesystem::remove_all(tmp / "away");
    Open();
  }
  void Record() {
    FOLDER_ID id;
    ASSERT_EQ(FSFolderId(info->FolderLocGet(), id), 0);
    ASSERT_EQ(FileEventDB::setWatchFolder(info->FolderLocGet(), id), 0);
  }
  // The folder as the tests find it: synchronised files, a file not yet
  // uploaded and a row whose file went while the daemon was not looking.
  void Synchronised() {
    Make({"/a.txt", "/d/", "/d/x", "/new.txt"});
    RowsOfDisk({"/a.txt", "/d/", "/d/x"});
    Row("/gone.txt", false);
    Record();
  }
  void MoveAway() { std::filesystem::rename(tmp / "w", tmp / "away"); }
  void MoveBack() {
    std::filesystem::remove_all(tmp / "w");
    std::filesystem::rename(tmp / "away", tmp / "w");
  }

  void StartRescan(bool merge) {
    done = false;
    rescan = std::thread([this, merge] {
      X().ExpandEvent(Rescan(L"/", merge));
      done = true;
    });
  }
  void EndRescan() {
    if (!rescan.joinable()) return;
    X().Stop();
    rescan.join();
  }
  bool Finished() {
    if (!WaitFor([&] { return done.load(); }, 5000)) return false;
    rescan.join();
    return true;
  }
  // Waits until the user interface received `value`, and keeps what came.
  bool UiReceived(int32_t value) {
    return WaitFor([&] {
      for (int32_t v : ui.Values(20)) sent.push_back(v);
      return std::count(sent.begin(), sent.end(), value) > 0;
    }, 5000);
  }
  // The log lines holding `tag` (the level and the unit) and then `text`.
  size_t LogCount(const std::string& tag, const std::string& text) {
    const std::string log = ReadFile(tmp / "log");
    size_t n = 0;
    for (size_t from = 0; from < log.size();) {
      const size_t end = std::min(log.find('\n', from), log.size());
      const std::string line = log.substr(from, end - from);
      const size_t at = line.find(tag);
      if (at != std::string::npos && line.find(text, at) != std::string::npos) ++n;
      from = end + 1;
    }
    return n;
  }

  TempDir pipes;
  UiPeer ui{pipes.path()};
  std::vector<int32_t> sent;
  std::thread rescan;
  std::atomic<bool> done{false};
};

TEST_F(VanishedFolderTest, AFolderGoneOrReplacedIsNeverReadAsDeletedAndIsMergedOnceBack) {
  const std::string w = tmp / "w";
  const struct Case {
    const char* name;
    std::function<void()> replace;  // puts something at the path once the folder moved away
    bool merge;                      // the rescan asked for
  } cases[] = {
      {"moved away, nothing in its place", [] {}, false},
      {"an empty folder in its place, as a mount point without its disk",
       [&] { ASSERT_EQ(mkdir(w.c_str(), 0700), 0); }, false},
      {"the start-up rescan on an empty folder in its place",
       [&] { ASSERT_EQ(mkdir(w.c_str(), 0700), 0); }, true},
      {"another folder with other files in its place",
       [&] {
         ASSERT_EQ(mkdir(w.c_str(), 0700), 0);
         WriteFile(w + "/a.txt", "another disk's a.txt");
         WriteFile(w + "/foreign.txt", "f");
       },
       false},
      {"a file in its place", [&] { WriteFile(w, "not a folder"); }, false},
  };
  const std::string gone_line = "): the watched folder " + w + " is gone or is not the folder synchronised so far";
  const std::string back_line = "): the watched folder " + w + " is back: it is compared in merge mode";
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Renew();
    sent.clear();
    Synchronised();
    MoveAway();
    c.replace();
    StartRescan(c.merge);

    ASSERT_TRUE(UiReceived(ERR_SYS)) << "the user interface must hear of it";
    ASSERT_TRUE(WaitFor([&] { return LogCount("[ERROR] expander(", gone_line) == round; }, 5000))
        << "an error line names the folder";
    EXPECT_FALSE(done) << "the rescan waits for the folder";
    Queued q = Drain();
    EXPECT_THAT(Shorts(q.local), IsEmpty()) << "no removal, no upload of what is not the folder";
    EXPECT_THAT(Shorts(q.server), IsEmpty()) << "no download into what is not the folder";

    MoveBack();
    ASSERT_TRUE(Finished());
    q = Drain();
    EXPECT_THAT(Shorts(q.local), ElementsAre(L"upload /new.txt"));
    EXPECT_THAT(Shorts(q.server), ElementsAre(L"download /gone.txt")) << "what is missing is fetched, not removed";
    EXPECT_EQ(LogCount("[INFO] expander(", back_line), round);
    EXPECT_EQ(mgr->GetLastError(), 0) << "a later absence is reported again";
  }
}

TEST_F(VanishedFolderTest, ACopyInItsPlaceIsNotTheFolderAndAStopEndsTheWait) {
  Synchronised();
  MoveAway();
  std::filesystem::copy(tmp / "away", tmp / "w", std::filesystem::copy_options::recursive);
  WatchedFolder place(info->FolderLocGet());
  EXPECT_FALSE(place.InPlace()) << "same names and content, but another folder";
  StartRescan(false);
  ASSERT_TRUE(UiReceived(ERR_SYS));
  EXPECT_THAT(Shorts(Drain().local), IsEmpty());
  X().Stop();
  ASSERT_TRUE(Finished()) << "a stop ends the wait";
  const Queued q = Drain();
  EXPECT_THAT(Shorts(q.local), IsEmpty());
  EXPECT_THAT(Shorts(q.server), IsEmpty());
  EXPECT_EQ(LogCount("[INFO] expander(", "): waiting for the watched folder: user stopped"), 1u)
      << "it was still waiting when stopped";
  EXPECT_EQ(LogCount("[INFO] expander(", " is back"), 0u);
}

}  // namespace

TEST_F(ExpanderTest, APathLongerThanTheServerTakesIsNeitherQueuedNorWalkedAndNamedOnce) {
  // The rule file's limit counts the whole local path: the watched folder's
  // path and then room for "/a/b" and no more.
  const size_t limit = WideToUtf8(info->FolderLocGet()).size() + 4;
  std::string rules = kValidRuleFile;
  rules.replace(rules.find("max_path = 4096"), 15, "max_path = " + std::to_string(limit));
  WriteFile(tmp / "rules", rules);
  ASSERT_EQ(UploadFilter::LoadBlackList(Utf8ToWide(tmp / "rules")), 0);
  struct ClearRules {
    ~ClearRules() { UploadFilter::black_list.Clear(); }
  } clear_rules;
  Make({"/a/", "/a/b/", "/a/b/c/", "/a/b/c/d.txt", "/a/bb/", "/a/bb/e.txt", "/a/x"});
  WriteFile(tmp / "levels", "");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
  X().ExpandEvent(Expansion(L"/a"));
  EXPECT_THAT(Shorts(Drain().local),
              UnorderedElementsAreArray({L"create dir /a", L"create dir /a/b", L"create /a/x"}));
  // A rescan lists nothing beyond the limit either, and leaves alone what
  // the records hold there.
  RowsOfDisk({"/a/", "/a/b/", "/a/x"});
  Row("/a/bb", true);
  X().ExpandEvent(Rescan(L"/", false));
  EXPECT_THAT(Shorts(Drain().local), IsEmpty());
  Logger::Destroy();
  const std::string log = ReadFile(tmp / "log");
  const std::string said = "longer than the server takes (" + std::to_string(limit) + " characters";
  EXPECT_EQ(CountOf(log, said), 2) << log;  // once for /a, once for /a/b
  EXPECT_EQ(CountOf(log, "folder '/a/b' holds"), 1) << log;
  EXPECT_EQ(CountOf(log, "folder '/a' holds"), 1) << log;
}
