// The task manager with test tasks: dispatch, the pending count, status,
// error reports, file-status rows and exceptions. The user interface is a
// real socket peer; the databases are real files.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "excep-list.h"
#include "file-event-db.h"
#include "file-status-db.h"
#include "log.h"
#include "process.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "task-manager-fixture.h"
#include "test-events.h"
#include "test-support.h"
#include "ui-peer.h"
#include "utility.h"

namespace {

// A task that idles until stopped. A worker may pull once when it starts and
// may read its context after it saw STOP, as real workers do.
class TestTask : public Task {
 public:
  TestTask(TaskManager* mgr, TaskContext* ctx, bool pull_on_start)
      : Task(mgr, ctx), pull_on_start_(pull_on_start) {}
  ~TestTask() override { Stop(); }
  int Init() override {
    ++inits;
    return 0;
  }
  void DoTask() override {
    if (pull_on_start_) {
      Event local, server;
      const int pulled = m_owner->PullEvent(local, server, this);
      first_pulled = server.isValid() ? server : local;
      first_pull = pulled;  // set last: a reader that sees it may read first_pulled
    }
    while (GetState() != STOP) SleepMs(5);
    if (m_ctx) m_ctx->GetServerEventCount();  // would block if Stop held the lock
  }
  bool IsConnected() override { return connected; }

  std::atomic<bool> connected{false};
  std::atomic<int> inits{0};
  std::atomic<int> first_pull{-1};
  Event first_pulled;

 private:
  bool pull_on_start_;
};

class TestFactory : public TaskFactory {
 public:
  Task* NewExpander(TaskManager* mgr) override { return expander = new TestTask(mgr, nullptr, false); }
  Task* NewSyncer(TaskManager* mgr, int v) override {
    version = v;
    syncer_pool = mgr->GetConnectionPool();
    return syncer = new TestTask(mgr, nullptr, false);
  }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    contexts.push_back(ctx);
    worker_pools.push_back(mgr->GetConnectionPool());
    workers.push_back(new TestTask(mgr, ctx, pull_on_start));
    return workers.back();
  }
  bool IsExcluded(const qarnstring& full_path) override { return excluded.count(full_path) != 0; }

  bool pull_on_start = false;
  int version = 0;
  TestTask* expander = nullptr;
  TestTask* syncer = nullptr;
  std::vector<TestTask*> workers;
  std::vector<TaskContext*> contexts;
  // The pool each engine found when it was made.
  ConnectionPool* syncer_pool = nullptr;
  std::vector<ConnectionPool*> worker_pools;
  std::set<qarnstring> excluded;
};

using TestEvents::Ev;
Event Local(const std::wstring& path, Event::Type type = Event::EV_MODIFY) { return Ev(type, path, false); }
Event Server(const std::wstring& path, uint64_t sync_id = 1, Event::Type type = Event::EV_MODIFY) {
  return Ev(type, path, true, sync_id);
}

class TaskManagerTest : public TaskManagerFixture {
 protected:
  void SetUp() override {
    TaskManagerFixture::SetUp();
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
  }
  void TearDown() override {
    mgr.reset();
    FileEventDB::destroy();
    TaskManagerFixture::TearDown();
  }
  // The record an upload of `path` leaves: the server's version `sync_id`.
  // The record holds the size and time of the file in the watched folder
  // when there is one.
  void Recorded(const std::wstring& path, uint64_t sync_id) {
    ClientFileEventInfo rec;
    rec.path = path;
    rec.isExist = 1;
    rec.syncID = sync_id;
    rec.updateClient = L"pc1";
    struct stat st;
    if (stat((dir / "w" + WideToUtf8(path)).c_str(), &st) == 0) {
      rec.fileSize = static_cast<uint64_t>(st.st_size);
      rec.fileModTime = static_cast<uint32_t>(st.st_mtime);
    }
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
  }
  static int SetMTime(const std::string& file, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    return utimensat(AT_FDCWD, file.c_str(), times, 0);
  }

  TaskManager& Make(int workers = 2, int version = 3) {
    mgr.reset();
    factory.workers.clear();
    factory.contexts.clear();
    mgr = std::make_unique<TaskManager>(workers, version, factory, *info);
    return *mgr;
  }
  Task* W(int i) { return factory.workers.at(i); }
  // Queues `e` as its producer would.
  void Push(const Event& e) {
    if (e.isServerEvent()) {
      mgr->PushServerEvent(e);
    } else {
      mgr->PushLocalEvent(e);
    }
  }

  // A worker's way of parking an event (first time: flag, lower, store).
  int Park(Event e) {
    if (!e.isExcep()) {
      if (e.isServerEvent()) mgr->DecPendingServerEvent();
      e.setExcep();
      mgr->AddEventToExcepList(e);
    }
    return mgr->PushExcepEvent(e);
  }

  TestFactory factory;
  std::unique_ptr<TaskManager> mgr;
};

TEST_F(TaskManagerTest, MakesTheTasksOfTheConfiguredVersionInIdOrder) {
  const struct {
    int configured, made;
  } rows[] = {{1, 1}, {2, 2}, {3, 3}, {7, 3}};
  for (const auto& r : rows) {
    TestFactory f;
    TaskManager m(3, r.configured, f, *info);
    EXPECT_EQ(f.version, r.made) << r.configured;
    ASSERT_EQ(f.workers.size(), 3u);
    EXPECT_EQ(f.syncer->GetId(), f.expander->GetId() + 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.workers[i]->GetId(), f.syncer->GetId() + 1 + i);
    EXPECT_EQ(m.GetStatus(), TaskManager::IDLE);
  }
}

TEST_F(TaskManagerTest, ProtocolsTwoAndThreeShareOnePoolMadeBeforeTheirEngines) {
  const struct {
    int configured;
    bool pooled;
  } rows[] = {{1, false}, {2, true}, {3, true}, {7, true}};
  for (const auto& r : rows) {
    TestFactory f;
    TaskManager m(2, r.configured, f, *info);
    ConnectionPool* pool = m.GetConnectionPool();
    EXPECT_EQ(pool != nullptr, r.pooled) << r.configured;
    EXPECT_EQ(f.syncer_pool, pool) << "the syncer must find the pool when it is made";
    ASSERT_EQ(f.worker_pools.size(), 2u);
    for (ConnectionPool* p : f.worker_pools) EXPECT_EQ(p, pool) << "a worker must find the pool when it is made";
    if (pool) {
      EXPECT_EQ(pool->Idle(), ConnectionPool::kSize);
    }
  }
}

TEST_F(TaskManagerTest, PullEventPairsTheEventsOfOnePath) {
  struct Row {
    const char* name;
    std::function<void(TaskManager&)> queue;
    int result;
    std::wstring local, server;  // expected paths; L"-" for EV_EMPTY, L"untouched"
  } rows[] = {
      {"nothing queued", [](TaskManager&) {}, 0, L"-", L"-"},
      {"only a local event", [](TaskManager& m) { m.PushLocalEvent(Local(L"/a")); }, 1, L"/a", L"-"},
      {"only a server event", [](TaskManager& m) { m.PushServerEvent(Server(L"/a")); }, 1, L"-", L"/a"},
      {"a server head with its local partner",
       [](TaskManager& m) {
         m.PushLocalEvent(Local(L"/x"));
         m.PushLocalEvent(Local(L"/a"));
         m.PushServerEvent(Server(L"/a"));
       },
       2, L"/a", L"/a"},
      {"a server head without partner leaves the local argument",
       [](TaskManager& m) {
         m.PushLocalEvent(Local(L"/x"));
         m.PushServerEvent(Server(L"/a"));
       },
       1, L"untouched", L"/a"},
      {"a parked server head yields to the local head and its partner",
       [](TaskManager& m) {
         Event parked = Server(L"/p");
         parked.setExcep();
         m.PushExcepEvent(parked);
         m.PushServerEvent(Server(L"/a"));
         m.PushLocalEvent(Local(L"/a"));
         m.PushLocalEvent(Local(L"/b"));
       },
       2, L"/a", L"/a"},
  };
  for (const auto& r : rows) {
    TaskManager& m = Make();
    r.queue(m);
    Event local = Local(L"untouched"), server;
    EXPECT_EQ(m.PullEvent(local, server, W(0)), r.result) << r.name;
    EXPECT_EQ(local.isValid() ? local.m_path : L"-", r.local) << r.name;
    EXPECT_EQ(server.isValid() ? server.m_path : L"-", r.server) << r.name;
    mgr.reset();
  }
}

TEST_F(TaskManagerTest, AParkedServerEventMovesToTheTailWhenLocalWorkWaits) {
  TaskManager& m = Make();
  Event parked = Server(L"/p");
  parked.setExcep();
  ASSERT_EQ(m.PushExcepEvent(parked), 0);
  m.PushServerEvent(Server(L"/s"));
  m.PushLocalEvent(Local(L"/l"));
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  EXPECT_EQ(local.m_path, L"/l");
  EXPECT_FALSE(server.isValid());
  ASSERT_EQ(m.PullEvent(local, server, W(1)), 1);
  EXPECT_EQ(server.m_path, L"/s") << "the fresh server event now leads";
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1) << "with no local work left the parked event is taken";
  EXPECT_EQ(server.m_path, L"/p");
  EXPECT_TRUE(server.isExcep());
}

TEST_F(TaskManagerTest, EventsOfAHeldPathGoToTheHoldersContext) {
  TaskManager& m = Make();
  m.PushLocalEvent(Local(L"/a"));
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(1)), 1);
  ASSERT_EQ(m.DoneEvent(Local(L"/other")), 0) << "a path nobody holds";
  m.PushLocalEvent(Local(L"/a", Event::EV_REMOVE));
  m.PushServerEvent(Server(L"/a", 9));
  EXPECT_EQ(factory.contexts[1]->GetLocalEventCount(), 1);
  EXPECT_EQ(factory.contexts[1]->GetServerEventCount(), 1);
  EXPECT_TRUE(factory.contexts[1]->IsNotified());
  EXPECT_TRUE(factory.contexts[0]->IsEmpty());
  EXPECT_EQ(m.PullEvent(local, server, W(0)), 0) << "nothing was queued";
}

// A server event is the echo of an upload only when the path's record holds
// its version; another server change that comes while a local event is
// carried out (one that sent nothing, or went up before that change) is
// carried out too, never dropped. Likewise a local event is the echo of a
// download only when the path holds what its record says: a local change
// that comes while a server event is carried out (one that wrote nothing,
// the echo of this client's own upload) is carried out too.
TEST_F(TaskManagerTest, DoneEventToleratesOneEchoOfTheOtherSide) {
  enum Disk { kAbsent, kAsRecorded, kChanged };
  struct Row {
    const char* name;
    Event carried;
    std::vector<Event> meanwhile;
    uint64_t recorded;  // the version the path's record holds when done; 0 none
    Disk disk;          // the local file when done
    int result;
  } rows[] = {
      {"download, then its local echo", Server(L"/a"), {Local(L"/a")}, 1, kAsRecorded, 0},
      {"download, then two local changes", Server(L"/a"), {Local(L"/a"), Local(L"/a")}, 1, kAsRecorded, -1},
      {"download, then a newer server event", Server(L"/a"), {Server(L"/a", 2)}, 1, kAsRecorded, -1},
      {"a download that wrote nothing, then a local change", Server(L"/a"), {Local(L"/a")}, 1, kChanged, -1},
      {"a download, then a local change of an unrecorded file", Server(L"/a"), {Local(L"/a")}, 0, kChanged, -1},
      {"a removal done, then its local echo", Server(L"/a", 1, Event::EV_REMOVE),
       {Local(L"/a", Event::EV_REMOVE)}, 0, kAbsent, 0},
      {"a removal done, then the file back", Server(L"/a", 1, Event::EV_REMOVE), {Local(L"/a")}, 0, kChanged, -1},
      {"download, then the file removed", Server(L"/a"), {Local(L"/a", Event::EV_REMOVE)}, 1, kAbsent, -1},
      {"upload, then its server echo", Local(L"/a"), {Server(L"/a", 4)}, 4, kAsRecorded, 0},
      {"upload, then the echo of an older version", Local(L"/a"), {Server(L"/a", 3)}, 4, kAsRecorded, 0},
      {"local event, then another client's change", Local(L"/a"), {Server(L"/a", 5)}, 4, kAsRecorded, -1},
      {"local event, then a server change of an unrecorded path", Local(L"/a"), {Server(L"/a", 5)}, 0, kChanged,
       -1},
      {"local event, then a server removal", Local(L"/a"), {Server(L"/a", 5, Event::EV_REMOVE)}, 4, kAsRecorded, -1},
      {"upload, then a local change", Local(L"/a"), {Local(L"/a")}, 4, kAsRecorded, -1},
      {"upload, then two server events", Local(L"/a"), {Server(L"/a", 2), Server(L"/a", 3)}, 4, kAsRecorded, -1},
      {"nothing meanwhile", Local(L"/a"), {}, 0, kChanged, 0},
  };
  const std::string file = dir / "w/a";
  for (const auto& r : rows) {
    TaskManager& m = Make();
    ASSERT_EQ(FileEventDB::rmEventInfoV3(L"/a"), 0);
    std::remove(file.c_str());
    if (r.disk != kAbsent) {
      WriteFile(file, "as recorded");
      ASSERT_EQ(SetMTime(file, 1500000000), 0);
    }
    if (r.recorded != 0) Recorded(L"/a", r.recorded);
    if (r.disk == kChanged) WriteFile(file, "changed since");
    Push(r.carried);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1) << r.name;
    for (const Event& e : r.meanwhile) Push(e);
    EXPECT_EQ(m.DoneEvent(r.carried), r.result) << r.name;
    EXPECT_EQ(factory.contexts[0]->IsEmpty(), r.result == 0) << r.name << ": an echo is dropped";
    mgr.reset();
  }
}

// Each server event raises the pending count once and lowers it once.
TEST_F(TaskManagerTest, PendingCountFollowsEveryServerEventOnce) {
  struct Step {
    const char* what;
    std::function<void()> act;
    int pending;
  };
  Event local, server, se, le;
  auto pull = [&](int w) { return [&, w] { mgr->PullEvent(local, server, W(w)); }; };
  auto from_context = [&](int w) { return [&, w] { factory.contexts[w]->GetEvents(se, le); }; };
  auto push_s = [&](const wchar_t* p, uint64_t id = 1) { return [&, p, id] { mgr->PushServerEvent(Server(p, id)); }; };
  auto push_l = [&](const wchar_t* p) { return [&, p] { mgr->PushLocalEvent(Local(p)); }; };
  auto done = [&](Event& e) { return [&] { mgr->DoneEvent(e); }; };
  auto park = [&](Event& e) { return [&] { EXPECT_EQ(Park(e), 0); }; };

  const struct {
    const char* name;
    std::vector<Step> steps;
  } sequences[] = {
      {"append and replace",
       {{"append /a", push_s(L"/a"), 1}, {"replace /a", push_s(L"/a", 2), 1}, {"append /b", push_s(L"/b"), 2}}},
      {"pull and finish", {{"append", push_s(L"/a"), 1}, {"pull", pull(0), 1}, {"done", done(server), 0}}},
      {"hand to a context, dropped as the upload's echo",
       {{"local /a", push_l(L"/a"), 0},
        {"pull", pull(0), 0},
        {"server /a to the context", push_s(L"/a"), 1},
        {"the upload recorded /a at 1", [this] { Recorded(L"/a", 1); }, 1},
        {"upload done", done(local), 0}}},
      {"hand to a context, then carried out",
       {{"local /a", push_l(L"/a"), 0},
        {"pull", pull(0), 0},
        {"server /a to the context", push_s(L"/a"), 1},
        {"local /a to the context", push_l(L"/a"), 1},
        {"upload done, continue", done(local), 1},
        {"take the context's events", from_context(0), 1},
        {"download done", done(se), 0}}},
      {"a context's server event overwritten",
       {{"local /a", push_l(L"/a"), 0},
        {"pull", pull(0), 0},
        {"server 1 to the context", push_s(L"/a", 1), 1},
        {"server 2 overwrites it", push_s(L"/a", 2), 1},
        {"upload done, continue", done(local), 1},
        {"take the context's events", from_context(0), 1},
        {"download done", done(se), 0}}},
      {"park, park again, re-queued success",
       {{"append /a", push_s(L"/a"), 1},
        {"append /b", push_s(L"/b"), 2},
        {"pull /a", pull(0), 2},
        {"park /a", park(server), 1},
        {"pull /b", pull(1), 1},
        {"pull parked /a", pull(0), 1},
        {"park /a again", park(server), 1},
        {"pull parked /a", pull(0), 1},
        {"re-queued /a succeeds", done(server), 1}}},
      {"a server event its holder must go on with keeps its share until it leaves",
       {{"append /a", push_s(L"/a"), 1},
        {"pull /a", pull(0), 1},
        {"append /b", push_s(L"/b", 2), 2},
        {"local /a to the context", push_l(L"/a"), 2},
        {"another local /a to the context", push_l(L"/a"), 2},
        {"download of /a done, continue", done(server), 2},
        {"take the context's events", from_context(0), 2},
        {"download of /a done again", done(server), 1}}},
      {"a fresh server event replaces a parked one",
       {{"append /a", push_s(L"/a"), 1},
        {"pull", pull(0), 1},
        {"park", park(server), 0},
        {"fresh /a replaces it", push_s(L"/a", 5), 1},
        {"pull", pull(0), 1},
        {"done", done(server), 0}}},
  };
  for (const auto& seq : sequences) {
    Make();
    for (const Step& s : seq.steps) {
      s.act();
      EXPECT_EQ(mgr->GetPendingServerEvent(), s.pending) << seq.name << ": after " << s.what;
    }
    mgr.reset();
  }
}

TEST_F(TaskManagerTest, FinishEventWritesTheRowOnlyWhenItReleasesThePath) {
  TaskManager& m = Make();
  WriteFile(WideToUtf8(info->FolderLocGet()) + "/a", "x");
  m.PushLocalEvent(Local(L"/a"));
  ASSERT_EQ(Row(L"/a"), FSTAT_SYNCING);
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  m.PushLocalEvent(Local(L"/a"));  // to the holder's context
  EXPECT_EQ(m.FinishEvent(local, FSTAT_SYNCED), -1);
  EXPECT_EQ(Row(L"/a"), FSTAT_SYNCING) << "the holder goes on: the row is not the finished event's";
  EXPECT_EQ(m.GetStatus(), TaskManager::SYNCING);
  factory.contexts[0]->Clear();
  peer.Values();
  ASSERT_EQ(m.FinishEvent(local, FSTAT_UNSUPPORT), 0);
  EXPECT_EQ(Row(L"/a"), FSTAT_UNSUPPORT);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{TaskManager::IDLE});
  m.PushLocalEvent(Local(L"/a"));
  EXPECT_EQ(m.PullEvent(local, server, W(1)), 1) << "released";
  ASSERT_EQ(m.FinishEvent(local, 0), 0);
  EXPECT_EQ(Row(L"/a"), 0) << "status 0 removes the row";
}

// The worker decides a finished event's status before the release; a path
// removed in between (a folder removed whole while its download or upload
// ended, whose removal is then the echo of nothing) must not be left with a
// row, which nothing later would remove.
TEST_F(TaskManagerTest, FinishEventOfAPathGoneMeanwhileRemovesItsRow) {
  TaskManager& m = Make();
  const std::string folder = WideToUtf8(info->FolderLocGet()) + "/gone";
  std::filesystem::create_directories(folder);
  m.PushServerEvent(Server(L"/gone"));
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(m.FinishEvent(server, FSTAT_SYNCED), 0);
  EXPECT_EQ(Row(L"/gone"), 0) << "a row of a path that is gone";
}

// Finishing an event reads its path on the disk and its record: whether an
// event delivered meanwhile is the echo of this one, whether the path is
// still there for its row. A file system that hangs there (a stalled
// network share) holds the worker that finishes, never the other tasks: the
// watcher still queues, other workers still take and finish their paths.
TEST_F(TaskManagerTest, AFinishHeldByAHungFileSystemBlocksNoOtherTask) {
  const struct {
    const char* name;
    Event carried;
    std::vector<Event> meanwhile;
  } rows[] = {
      {"the status read", Local(L"/slow"), {}},
      {"the local echo check", Server(L"/slow", 4), {Local(L"/slow")}},
      {"the server echo check", Local(L"/slow"), {Server(L"/slow", 4)}},
  };
  const std::string folder = WideToUtf8(info->FolderLocGet());
  WriteFile(folder + "/slow", "x");
  WriteFile(folder + "/other", "y");
  Recorded(L"/slow", 4);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<bool> hung{false}, thawed{false};
    TaskManager& m = Make();
    m.SetPathReadHook([&](const qarnstring& path) {
      if (path != L"/slow") return;
      hung = true;
      while (!thawed) SleepMs(1);
    });
    Push(r.carried);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
    for (const Event& e : r.meanwhile) Push(e);
    std::thread finisher([&] { m.FinishEvent(r.carried, FSTAT_SYNCED); });
    EXPECT_TRUE(WaitFor([&] { return hung.load(); }, 10000));
    std::atomic<bool> others_done{false};
    std::thread others([&] {
      m.PushLocalEvent(Local(L"/other"));
      Event l, s;
      if (m.PullEvent(l, s, W(1)) == 1 && m.FinishEvent(l, FSTAT_SYNCED) == 0) others_done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return others_done.load(); }, 10000))
        << "another path waited for the hung file system";
    thawed = true;
    finisher.join();
    others.join();
    EXPECT_EQ(Row(L"/other"), FSTAT_SYNCED);
    mgr.reset();
  }
}

// Those reads come before the release: a change the user makes after them,
// reported by the watcher before the release, is never taken for the echo
// of the finished download.
TEST_F(TaskManagerTest, AChangeReportedAfterTheFinishReadTheDiskIsNoEcho) {
  const std::string file = WideToUtf8(info->FolderLocGet()) + "/a";
  WriteFile(file, "as recorded");
  Recorded(L"/a", 4);
  TaskManager& m = Make();
  int reads = 0;
  m.SetPathReadHook([&](const qarnstring&) {
    if (++reads != 2) return;
    // The echo check has read the file as recorded; the user edits it now.
    WriteFile(file, "edited after the echo check");
    m.PushLocalEvent(Local(L"/a"));
  });
  Push(Server(L"/a", 4));
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  Push(Local(L"/a"));  // the download's own echo
  EXPECT_EQ(m.FinishEvent(server, FSTAT_SYNCED), -1) << "the edit was dropped as an echo";
  EXPECT_GE(reads, 2);
  EXPECT_EQ(factory.contexts[0]->GetLocalEventCount(), 2);
}

TEST_F(TaskManagerTest, PendingCountNeverGoesBelowZero) {
  TaskManager& m = Make();
  m.DecPendingServerEvent();
  EXPECT_EQ(m.GetPendingServerEvent(), 0);
  m.PushServerEvent(Server(L"/a"));
  EXPECT_EQ(m.GetPendingServerEvent(), 1);
}

TEST_F(TaskManagerTest, ANewerQueuedEventErasesTheParkedRecord) {
  const Event parked[] = {Server(L"/a"), Local(L"/a", Event::EV_REMOVE)};
  for (const Event& failed : parked) {
    TaskManager& m = Make();
    Push(failed);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
    ASSERT_EQ(Park(failed), 0);
    ASSERT_NE(ReadFile(dir / "db/excep.list").find("/a"), std::string::npos);
    Event newer = failed;
    newer.m_type = Event::EV_CREATE;
    newer.m_syncID = 7;
    Push(newer);
    EXPECT_EQ(ReadFile(dir / "db/excep.list"), "") << failed.toString().c_str();
  }
}

// A parked event re-queued with a delay waits aside until its time: the
// workers meanwhile pull other events, a newer event of its side replaces
// it (and its record), a fresh event of the other side takes it as its
// partner, and until it is done the manager is not idle.
TEST_F(TaskManagerTest, AParkedEventWithADelayWaitsAsideUntilItsTime) {
  struct Row {
    const char* name;
    Event parked;
    std::function<void(TaskManager&)> meanwhile;
    int64_t waited;  // ms the clock moves on before the pull
    int pulled;
    bool pulled_parked;  // the parked event is among those pulled
  } rows[] = {
      {"its time not yet come", Local(L"/a"), [](TaskManager&) {}, 999, 0, false},
      {"its time come", Local(L"/a"), [](TaskManager&) {}, 1000, 1, true},
      {"a server event's time come", Server(L"/a"), [](TaskManager&) {}, 1000, 1, true},
      {"another path is pulled meanwhile", Local(L"/a"), [](TaskManager& m) { m.PushLocalEvent(Local(L"/b")); }, 0,
       1, false},
      {"a newer local event replaces it", Local(L"/a"), [](TaskManager& m) { m.PushLocalEvent(Local(L"/a")); }, 1000,
       1, false},
      {"a newer server event replaces it", Server(L"/a"), [](TaskManager& m) { m.PushServerEvent(Server(L"/a", 2)); },
       1000, 1, false},
      {"a server event takes it as partner", Local(L"/a"), [](TaskManager& m) { m.PushServerEvent(Server(L"/a")); },
       0, 2, true},
      {"a local event takes it as partner", Server(L"/a"), [](TaskManager& m) { m.PushLocalEvent(Local(L"/a")); }, 0,
       2, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t now = 5000;
    TaskManager& m = Make();
    m.SetClock([&now] { return now; });
    Push(r.parked);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
    Event parked = r.parked;
    if (parked.isServerEvent()) m.DecPendingServerEvent();
    parked.setExcep();
    m.AddEventToExcepList(parked);
    ASSERT_EQ(m.PushExcepEvent(parked, 1000), 0);
    EXPECT_EQ(m.GetStatus(), TaskManager::SYNCING) << "a parked event is work still to do";
    r.meanwhile(m);
    now += r.waited;
    local = Event();
    server = Event();
    EXPECT_EQ(m.PullEvent(local, server, W(1)), r.pulled);
    EXPECT_EQ(local.isExcep() || server.isExcep(), r.pulled_parked);
    const bool replaced = !r.pulled_parked && r.pulled == 1 && (local.m_path == L"/a" || server.m_path == L"/a");
    EXPECT_EQ(ReadFile(dir / "db/excep.list").find("/a") != std::string::npos, !replaced)
        << "the record goes with the parked event it replaced, and only then";
    EXPECT_EQ(m.GetPendingServerEvent(), server.isValid() && !server.isExcep() ? 1 : 0)
        << "the parked event holds no share";
    mgr.reset();
    WriteFile(dir / "db/excep.list", "");
  }
}

TEST_F(TaskManagerTest, ARescanDropsParkedLocalEventsAndKeepsParkedServerEvents) {
  TaskManager& m = Make();
  m.SetClock([] { return int64_t{0}; });
  for (const Event& e : {Local(L"/l"), Server(L"/s")}) {
    Push(e);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
    Event parked = e;
    parked.setExcep();
    ASSERT_EQ(m.PushExcepEvent(parked, 1000), 0);
  }
  m.IssueRescan(false);
  m.SetClock([] { return int64_t{1000}; });
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  EXPECT_EQ(server.m_path, L"/s");
  EXPECT_TRUE(server.isExcep());
  EXPECT_EQ(m.PullEvent(local, server, W(1)), 0) << "the rescan finds the local change again";
}

TEST_F(TaskManagerTest, PushExcepEventNeverDropsANewerEvent) {
  struct Row {
    const char* name;
    Event failed;
    std::vector<Event> newer;  // delivered to the holder's context meanwhile
    int result;
    bool requeued;
  } rows[] = {
      {"server event, newer server event waiting", Server(L"/a"), {Server(L"/a", 2)}, -1, false},
      {"server event, newer local event waiting", Server(L"/a"), {Local(L"/a")}, -1, false},
      {"local event, newer local event waiting", Local(L"/a"), {Local(L"/a")}, -1, false},
      {"local event, newer server event waiting", Local(L"/a"), {Server(L"/a")}, -1, false},
      {"nothing newer", Server(L"/a"), {}, 0, true},
      {"nothing newer, local", Local(L"/a"), {}, 0, true},
  };
  for (const auto& r : rows) {
    TaskManager& m = Make();
    Push(r.failed);
    Event local, server;
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1) << r.name;
    for (const Event& e : r.newer) Push(e);
    EXPECT_EQ(Park(r.failed), r.result) << r.name;
    EXPECT_EQ(factory.contexts[0]->IsEmpty(), r.newer.empty()) << r.name << ": the newer events stay";
    const int pulled = m.PullEvent(local, server, W(1));
    EXPECT_EQ(pulled == 1, r.requeued) << r.name;
    if (r.requeued) {
      EXPECT_TRUE((r.failed.isServerEvent() ? server : local).isExcep()) << r.name;
    }
    mgr.reset();
  }
}

TEST_F(TaskManagerTest, StatusReportsFollowTheQueues) {
  TaskManager& m = Make();
  m.PushLocalEvent(Local(L"/a"));
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{10});
  Event local, server;
  m.PullEvent(local, server, W(0));
  m.DoneEvent(local);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{11});
  EXPECT_EQ(m.GetStatus(), TaskManager::IDLE);

  m.Pause();
  EXPECT_EQ(m.GetStatus(), TaskManager::PAUSE);
  EXPECT_EQ(factory.workers[0]->GetState(), Task::PAUSE);
  EXPECT_EQ(factory.syncer->GetState(), Task::PAUSE);
  EXPECT_EQ(factory.expander->GetState(), Task::PAUSE);
  m.PushLocalEvent(Local(L"/b"));
  EXPECT_EQ(m.GetStatus(), TaskManager::PAUSE) << "a queued event leaves a paused status";
  EXPECT_TRUE(peer.Values().empty()) << "the paused status is not reported";

  m.Resume();
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{10}) << "resumed with an event queued";
  EXPECT_EQ(factory.workers[1]->GetState(), Task::RUN);
  m.Resume();
  EXPECT_TRUE(peer.Values().empty()) << "an unchanged status is not sent again";

  m.PullEvent(local, server, W(0));
  m.DoneEvent(local);
  m.Pause();
  m.Resume();
  EXPECT_EQ(peer.Values(), (std::vector<int32_t>{11, 11}));

  m.Pause();
  m.DoneExpandEvent(Ev(Event::EV_CREATE, L"/", false));
  EXPECT_EQ(m.GetStatus(), TaskManager::IDLE) << "a finished expansion with nothing left ends a pause";
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{11});
}

TEST_F(TaskManagerTest, SetLastErrorSendsEachNewFailure) {
  TaskManager& m = Make();
  for (int err : {-2, -2, 0, -2, -5, -5}) m.SetLastError(err);
  EXPECT_EQ(peer.Values(), (std::vector<int32_t>{-2, -2, -5}));
  EXPECT_EQ(m.GetLastError(), -5);
  m.Resume();  // clears the last error (and reports the status once)
  EXPECT_EQ(m.GetLastError(), 0);
  m.SetLastError(-5);
  EXPECT_EQ(peer.Values(), (std::vector<int32_t>{-5}));
}

TEST_F(TaskManagerTest, ReportErrorHoldsBackAnIoErrorWhileATaskIsConnected) {
  TaskManager& m = Make();
  factory.syncer->connected = true;
  m.ReportError(-2);
  factory.syncer->connected = false;
  factory.workers[1]->connected = true;
  m.ReportError(-2);
  EXPECT_TRUE(peer.Values().empty());
  factory.workers[1]->connected = false;
  m.ReportError(-2);
  m.ReportError(-2);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{-2});

  m.ReportError(-5);
  m.ReportError(0);
  m.ReportError(-5);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{-5}) << "a success does not clear the last error";
  m.ResetLastError();
  m.ReportError(-5);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{-5});
}

TEST_F(TaskManagerTest, AConditionThatIsOverIsReportedAgainWhenItReturns) {
  TaskManager& m = Make();
  m.ReportError(-3);
  m.ClearLastError(-3);
  EXPECT_EQ(m.GetLastError(), 0);
  m.ReportError(-3);
  EXPECT_EQ(peer.Values(), (std::vector<int32_t>{-3, -3})) << "over and back: reported twice";
  m.ReportError(-5);
  m.ClearLastError(-3);
  EXPECT_EQ(m.GetLastError(), -5) << "another task's later error is not forgotten";
  m.ReportError(-5);
  EXPECT_EQ(peer.Values(), std::vector<int32_t>{-5});
}

TEST_F(TaskManagerTest, FileStatusRowsFollowTheEvents) {
  TaskManager& m = Make(2, 1);
  FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCED, info->FolderLocGet() + L"/gone"));
  m.PushLocalEvent(Local(L"/gone", Event::EV_REMOVE));
  EXPECT_EQ(Row(L"/gone"), FSTAT_SYNCING) << "a queued removal first marks the row";
  m.PushLocalEvent(Local(L"/new", Event::EV_CREATE));
  factory.excluded.insert(info->FolderLocGet() + L"/bad.tmp");
  m.PushLocalEvent(Local(L"/bad.tmp", Event::EV_CREATE));
  peer.Values();

  Event local, server;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
    ASSERT_EQ(m.DoneEvent(local, true), 0);
  }
  EXPECT_EQ(Row(L"/gone"), 0) << "a finished removal removes the row";
  EXPECT_EQ(Row(L"/new"), FSTAT_SYNCED);
  EXPECT_EQ(Row(L"/bad.tmp"), FSTAT_UNSUPPORT);

  // Per-file notices for the two synced paths only, then the idle status.
  std::vector<std::string> messages;
  for (std::string msg = peer.Next(200); !msg.empty(); msg = peer.Next(200)) messages.push_back(msg);
  ASSERT_EQ(messages.size(), 3u);
  int32_t type;
  qarnstring path;
  ASSERT_TRUE(ui_msg::DecodeFileRecord(messages[0].data(), messages[0].size(), type, path));
  EXPECT_EQ(path, L"/gone");
  ASSERT_TRUE(ui_msg::DecodeFileRecord(messages[1].data(), messages[1].size(), type, path));
  EXPECT_EQ(path, L"/new");
  EXPECT_EQ(ui_msg::GetInt32(messages[2].data()), 11);

  EXPECT_EQ(m.UpdateFileStatusDatabase(L"/p", false, FSTAT_SYNCING), 0);
  EXPECT_EQ(Row(L"/p"), FSTAT_SYNCING);
  EXPECT_EQ(m.UpdateFileStatusDatabase(L"/p", false, 0), 0);
  EXPECT_EQ(Row(L"/p"), 0);
}

TEST_F(TaskManagerTest, FileStatusWritersReportAFailedWrite) {
  TaskManager& m = Make();
  // A folder where the database file was: every open fails.
  const std::string db = WideToUtf8(info->CFSTATDBLocGet());
  ASSERT_EQ(std::remove(db.c_str()), 0);
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "no-levels", 20), 0);
  const std::string full = WideToUtf8(info->FolderLocGet()) + "/p";
  struct Row {
    const char* name;
    std::function<int()> write;
    std::string logged;
  } rows[] = {
      {"syncing", [&] { return m.SyncingEvent2FStatDB(Local(L"/p")); },
       "failed to set syncing event into FStatDB.\n  path:[" + full + "]\n"},
      {"syncing removal", [&] { return m.SyncingEvent2FStatDB(Local(L"/p", Event::EV_REMOVE)); },
       "failed to set syncing event into FStatDB.\n  path:[" + full + "]\n"},
      {"synced", [&] { return m.SyncedEvent2FStatDB(Local(L"/p")); },
       "failed to set synced event into FStatDB.\n  path:[" + full + "]"},
      {"synced removal", [&] { return m.SyncedEvent2FStatDB(Local(L"/p", Event::EV_REMOVE)); },
       "failed to rm synced event from FStatDB.\n  path:[" + full + "]"},
      {"unsupported", [&] { return m.UnSuppEvent2FStatDB(Local(L"/p")); },
       "failed to set UnSupp event into FStatDB.\n  path:[" + full + "]"},
      {"unsupported removal", [&] { return m.UnSuppEvent2FStatDB(Local(L"/p", Event::EV_REMOVE)); },
       "failed to rm UnSupp event from FStatDB.\n  path:[" + full + "]"},
      // The direct update names the folder-relative path.
      {"status set", [&] { return m.UpdateFileStatusDatabase(L"/p", false, FSTAT_SYNCING); },
       "failed to set synced event (/p) to FStatDB.\n"},
      {"status removed", [&] { return m.UpdateFileStatusDatabase(L"/p", true, 0); },
       "failed to remove event (/p) from FStatDB.\n"},
  };
  for (const Row& r : rows) {
    const size_t before = ReadFile(dir / "client.log").size();
    EXPECT_EQ(r.write(), -1) << r.name;
    const std::string added = ReadFile(dir / "client.log").substr(before);
    EXPECT_NE(added.find("[ERROR] client-task-mgr("), std::string::npos) << r.name << "\n" << added;
    EXPECT_NE(added.find(r.logged), std::string::npos) << r.name << "\n" << added;
  }
  Logger::Destroy();
}

TEST_F(TaskManagerTest, IssueRescanKeepsServerEventsOnly) {
  TaskManager& m = Make();
  m.PushServerEvent(Server(L"/s"));
  m.PushLocalEvent(Local(L"/l"));
  // A dropped local event of a path that is there keeps its row (the rescan
  // looks at it again); one of a path that is gone (a folder made and
  // removed before its events were carried out) loses it: no later event
  // of that path would ever remove it.
  WriteFile(WideToUtf8(info->FolderLocGet()) + "/here", "x");
  m.PushLocalEvent(Local(L"/here"));
  Event dir_event = Ev(Event::EV_CREATE, L"/d", false);
  dir_event.setDir();
  dir_event.setExpand();
  m.PushLocalEvent(dir_event);
  Event no_dir = Ev(Event::EV_CREATE, L"/f", false);
  no_dir.setExpand();
  m.PushLocalEvent(no_dir);  // an expansion of a file is dropped

  m.IssueRescan(false);
  EXPECT_EQ(Row(L"/s"), FSTAT_SYNCING);
  EXPECT_EQ(Row(L"/l"), 0);
  EXPECT_EQ(Row(L"/here"), FSTAT_SYNCED);
  Event e;
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_EQ(e.m_path, L"/");
  EXPECT_EQ(e.m_mode, 13u);
  EXPECT_FALSE(m.GetExpandEvent(e)) << "queued expansions were dropped";
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);
  EXPECT_EQ(server.m_path, L"/s");
  EXPECT_EQ(m.PullEvent(local, server, W(1)), 0);
}

TEST_F(TaskManagerTest, ALaterRescanKeepsAQueuedMergeRescanInMergeMode) {
  // Lost changes reported before the start-up rescan ran: paths missing
  // locally must still be downloaded, never removed on the server.
  TaskManager& m = Make();
  m.IssueRescan(true);
  m.IssueRescan(false);
  Event e;
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_TRUE(e.isRescan());
  EXPECT_TRUE(e.isMerge()) << "the merge rescan was replaced by a removing one";
  EXPECT_FALSE(m.GetExpandEvent(e));
  m.DoneExpandEvent(e);
  m.IssueRescan(false);  // once it has been taken, a later rescan does not merge
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_FALSE(e.isMerge());
}

TEST_F(TaskManagerTest, ARescanAskedForWhileTheMergeRescanRunsMergesToo) {
  // Lost changes reported while the start-up rescan is still comparing: its
  // downloads of paths missing locally may not have arrived, and a removing
  // rescan would remove those paths on the server.
  TaskManager& m = Make();
  m.IssueRescan(true);
  Event running;
  ASSERT_TRUE(m.GetExpandEvent(running));
  ASSERT_TRUE(running.isMerge());
  m.IssueRescan(false);
  m.DoneExpandEvent(running);
  Event e;
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_TRUE(e.isRescan());
  EXPECT_TRUE(e.isMerge()) << "asked for while the merge rescan ran";
  m.DoneExpandEvent(e);
  m.IssueRescan(false);
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_FALSE(e.isMerge()) << "no merge rescan queued or running any more";
}

TEST_F(TaskManagerTest, StartQueuesTheRescanAndStoredExceptionsBeforeAnyTaskRuns) {
  WriteFile(dir / "db/excep.list", "3 34 1205 /parked\n");
  factory.pull_on_start = true;
  TaskManager& m = Make(1);
  m.Start();
  TestTask* worker = factory.workers[0];
  ASSERT_TRUE(WaitFor([&] { return worker->first_pull.load() != -1; }, 2000));
  EXPECT_EQ(worker->first_pull.load(), 1);
  EXPECT_EQ(worker->first_pulled.m_path, L"/parked");
  EXPECT_TRUE(worker->first_pulled.isExcep());
  EXPECT_EQ(worker->inits.load(), 1);
  EXPECT_EQ(factory.syncer->inits.load(), 1);
  EXPECT_EQ(m.GetPendingServerEvent(), 0) << "a parked event holds no share of the count";
  EXPECT_EQ(ReadFile(dir / "db/excep.list"), "3 34 1205 /parked\n") << "the record stays until success";
  Event e;
  ASSERT_TRUE(m.GetExpandEvent(e));
  EXPECT_EQ(e.m_mode, 29u) << "the merge-mode rescan";
  peer.Values();

  m.Stop();
  EXPECT_EQ(worker->GetState(), Task::STOP);
  EXPECT_EQ(factory.expander->GetState(), Task::STOP);
  EXPECT_EQ(m.GetStatus(), TaskManager::IDLE);
  EXPECT_TRUE(peer.Values().empty()) << "the stop's idle status is not reported";
  Event local, server;
  EXPECT_EQ(m.PullEvent(local, server, W(0)), 0) << "the lists are empty";
}

// The start-up work given to Start (the daemon's sweeps) runs once the
// expander runs, so the rescan reads beside it, and before any worker or the
// syncer is even initialised: nothing that writes files or records overlaps it.
TEST_F(TaskManagerTest, StartRunsTheStartUpWorkAfterTheExpanderStartsAndBeforeAnyOtherTask) {
  TaskManager& m = Make(2);
  int calls = 0;
  m.Start([&] {
    ++calls;
    EXPECT_EQ(factory.expander->inits.load(), 1);
    EXPECT_NE(factory.expander->GetState(), Task::STOP) << "the expander runs";
    for (TestTask* w : factory.workers) EXPECT_EQ(w->inits.load(), 0) << "a worker started first";
    EXPECT_EQ(factory.syncer->inits.load(), 0) << "the syncer started first";
    Event e;
    EXPECT_TRUE(m.GetExpandEvent(e) && e.isRescan() && e.isMerge()) << "the rescan is queued for the expander";
    m.DoneExpandEvent(e);
  });
  EXPECT_EQ(calls, 1);
  for (TestTask* w : factory.workers) EXPECT_EQ(w->inits.load(), 1);
  EXPECT_EQ(factory.syncer->inits.load(), 1);
  m.Stop();
}

}  // namespace

namespace {

// Producers and workers on their own threads, as in the daemon: whatever the
// interleaving, every server event is counted down once and nothing is left.
TEST_F(TaskManagerTest, ConcurrentProducersAndWorkersLeaveNothingPending) {
  TaskManager& m = Make(3);
  std::atomic<bool> producing{true};
  std::atomic<int> carried{0};
  auto path = [](int i) { return L"/p" + std::to_wstring(i % 10); };
  // The paths are there: a finished event of a path that is gone leaves no row.
  for (int i = 0; i < 10; ++i) WriteFile(WideToUtf8(info->FolderLocGet() + path(i)), "x");

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 80; ++i) m.PushServerEvent(Server(path(i), i + 1));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 80; ++i) m.PushLocalEvent(Local(path(i * 7)));
  });
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      Task* me = W(w);
      TaskContext* ctx = factory.contexts[w];
      for (;;) {
        Event local, server;
        const int n = m.PullEvent(local, server, me);
        if (n == 0) {
          if (!producing) return;
          std::this_thread::yield();
          continue;
        }
        // With two events the server one is carried out (as after a conflict
        // check that keeps the server's version).
        Event e = server.isValid() ? server : local;
        while (m.FinishEvent(e, FSTAT_SYNCED) != 0) {
          Event se, le;
          ASSERT_GT(ctx->GetEvents(se, le), 0) << "DoneEvent asked to continue with an empty context";
          // `e` is dropped for the newer events: a server event gives its share back.
          if (e.isServerEvent()) m.DecPendingServerEvent();
          e = se.isValid() ? se : le;
        }
        ++carried;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  producing = false;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();

  EXPECT_GT(carried.load(), 0);
  EXPECT_EQ(m.GetPendingServerEvent(), 0);
  Event local, server;
  EXPECT_EQ(m.PullEvent(local, server, W(0)), 0);
  EXPECT_EQ(m.GetStatus(), TaskManager::IDLE);
  // Every path was finished last: no older "syncing" row came after it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Row(path(i)), FSTAT_SYNCED) << WideToUtf8(path(i));
}

// The row of a finished event is written after the dispatcher's mutex is
// released. A newer event of the path queued meanwhile must still win: its
// "syncing" row is written after the finished one, never before. Another
// connection holds the database's write lock so that the finished row waits
// while the newer event is queued; the manager answers meanwhile.
TEST_F(TaskManagerTest, AFinishedRowNeverOverwritesTheSyncingRowOfANewerEvent) {
  TaskManager& m = Make();
  m.PushLocalEvent(Local(L"/p"));
  Event local, server;
  ASSERT_EQ(m.PullEvent(local, server, W(0)), 1);

  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(WideToUtf8(info->CFSTATDBLocGet()).c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread finisher([&] { EXPECT_EQ(m.FinishEvent(local, FSTAT_SYNCED), 0); });
  // Released (the status turned idle under the mutex), its row not written.
  ASSERT_TRUE(WaitFor([&] { return m.GetStatus() == TaskManager::IDLE; }, 10000));
  std::thread producer([&] { m.PushLocalEvent(Local(L"/p")); });
  ASSERT_TRUE(WaitFor([&] { return m.GetStatus() == TaskManager::SYNCING; }, 10000));
  EXPECT_EQ(m.GetPendingServerEvent(), 0) << "the manager answers while the rows wait";
  ASSERT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(blocker);
  finisher.join();
  producer.join();
  EXPECT_EQ(Row(L"/p"), FSTAT_SYNCING) << "the path is queued again: its newer row stands";
  EXPECT_EQ(peer.Values(), (std::vector<int32_t>{TaskManager::SYNCING, TaskManager::IDLE, TaskManager::SYNCING}));
}

// A task that looks for its work and otherwise sleeps one slice (a minute
// here): only a wake from the manager can end the sleep early.
class Sleeper : public Task {
 public:
  using Look = std::function<bool(Sleeper&)>;
  Sleeper(TaskManager* mgr, TaskContext* ctx, Look look) : Task(mgr, ctx), look_(std::move(look)) {
    SetWaitSlice(60000);
  }
  ~Sleeper() override { Stop(); }
  void DoTask() override {
    while (GetState() != STOP) {
      if (look_(*this)) {
        ++found;
        continue;
      }
      asleep = true;
      SleepSlice();
    }
  }
  TaskManager& Owner() { return *m_owner; }

  std::atomic<int> found{0};
  std::atomic<bool> asleep{false};
  std::atomic<bool> armed{false};

 private:
  Look look_;
};

class SleeperFactory : public TaskFactory {
 public:
  Task* NewExpander(TaskManager* mgr) override {
    return expander = new Sleeper(mgr, nullptr, [](Sleeper& s) {
             Event e;
             return s.Owner().GetExpandEvent(e);
           });
  }
  Task* NewSyncer(TaskManager* mgr, int) override {
    // Waits, like a syncer, for the pending count to come back to zero.
    return syncer = new Sleeper(mgr, nullptr, [](Sleeper& s) {
             return s.armed && s.Owner().GetPendingServerEvent() == 0 && s.armed.exchange(false);
           });
  }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    return worker = new Sleeper(mgr, ctx, [](Sleeper& s) {
             Event local, server;
             const int n = s.Owner().PullEvent(local, server, &s);
             if (n == 0) return false;
             s.Owner().DoneEvent(server.isValid() ? server : local);
             return true;
           });
  }
  bool IsExcluded(const qarnstring&) override { return false; }

  Sleeper* expander = nullptr;
  Sleeper* syncer = nullptr;
  Sleeper* worker = nullptr;
};

TEST_F(TaskManagerTest, IdleTasksAreWokenWhenTheirWorkComes) {
  SleeperFactory f;
  TaskManager m(1, 3, f, *info);
  for (Sleeper* t : {f.expander, f.syncer, f.worker}) ASSERT_EQ(t->Run(), 0);
  ASSERT_TRUE(WaitFor([&] { return f.expander->asleep && f.syncer->asleep && f.worker->asleep; }, 10000));

  f.syncer->armed = true;
  m.PushServerEvent(Server(L"/s"));
  EXPECT_TRUE(WaitFor([&] { return f.worker->found.load() == 1; }, 20000)) << "the worker takes the event at once";
  EXPECT_TRUE(WaitFor([&] { return f.syncer->found.load() == 1; }, 20000))
      << "the syncer learns at once that the count is back to zero";

  Event expansion = Ev(Event::EV_CREATE, L"/d", false);
  expansion.setDir();
  expansion.setExpand();
  m.PushLocalEvent(expansion);
  EXPECT_TRUE(WaitFor([&] { return f.expander->found.load() == 1; }, 20000)) << "the expander takes it at once";
  m.Stop();
}

}  // namespace

// The folders an upload notes, and which later report of such a folder is
// taken as the server's folder made for that upload: only a version newer
// than every server version known here when the upload was sent, and no
// newer than its answer. A report taken before the answer (the server made
// the folder and another worker took its report first) leaves no note the
// answer could bring back.
TEST_F(TaskManagerTest, AFolderIsTakenAsMadeForAnUploadOnlyByAVersionOfThatUpload) {
  TaskManager& m = Make();
  Recorded(L"/kept", 3);
  ASSERT_EQ(FileEventDB::setSyncId(4), 0);
  m.PushServerEvent(Server(L"/other", 6));

  // Only the folders below the nearest recorded one.
  uint64_t ticket = m.NoteFoldersAboveUpload(L"/kept/new/deep/f.txt");
  ASSERT_NE(ticket, 0u);
  m.UploadAnswered(ticket, L"/kept/new/deep/f.txt", 9);
  EXPECT_FALSE(m.FolderMadeForUpload(L"/kept", 7)) << "a recorded folder is never noted";
  EXPECT_FALSE(m.FolderMadeForUpload(L"/kept/new", 6)) << "a version known here before the upload";
  EXPECT_FALSE(m.FolderMadeForUpload(L"/kept/new", 7)) << "its note went with the first report";
  EXPECT_FALSE(m.FolderMadeForUpload(L"/kept/new/deep", 10)) << "a version newer than the upload's answer";
  EXPECT_FALSE(m.FolderMadeForUpload(L"/kept/new/deep", 8)) << "its note went with the newer report";
  EXPECT_EQ(m.NoteFoldersAboveUpload(L"/kept/f.txt"), 0u) << "nothing to note under a recorded folder";

  // The version the upload made stays taken until the folder is settled.
  ticket = m.NoteFoldersAboveUpload(L"/made/f.txt");
  m.UploadAnswered(ticket, L"/made/f.txt", 12);
  EXPECT_TRUE(m.FolderMadeForUpload(L"/made", 7));
  EXPECT_TRUE(m.FolderMadeForUpload(L"/made", 12));
  m.ForgetFolderNotes(L"/made", false);
  EXPECT_FALSE(m.FolderMadeForUpload(L"/made", 12));

  // Reported before the answer came.
  ticket = m.NoteFoldersAboveUpload(L"/early/f.txt");
  EXPECT_FALSE(m.FolderMadeForUpload(L"/early", 13)) << "taken before the answer";
  m.UploadAnswered(ticket, L"/early/f.txt", 14);
  EXPECT_FALSE(m.FolderMadeForUpload(L"/early", 13)) << "the answer brought the note back";

  // An upload without an answer, and a removed folder, leave nothing.
  ticket = m.NoteFoldersAboveUpload(L"/lost/f.txt");
  m.UploadUnanswered(ticket, L"/lost/f.txt");
  EXPECT_FALSE(m.FolderMadeForUpload(L"/lost", 15));
  ticket = m.NoteFoldersAboveUpload(L"/top/sub/f.txt");
  m.UploadAnswered(ticket, L"/top/sub/f.txt", 20);
  m.ForgetFolderNotes(L"/top", true);
  EXPECT_FALSE(m.FolderMadeForUpload(L"/top/sub", 18));
  EXPECT_FALSE(m.FolderMadeForUpload(L"/top", 18));
}

// A server event without a version of its own (a folder fetched again after
// its removal was refused, a merge rescan's download) tells of no version
// the server made: an upload noted after it still takes the version the
// server makes for it as its folder.
TEST_F(TaskManagerTest, AnEventWithoutAVersionLeavesTheFolderNotesWorking) {
  TaskManager& m = Make();
  ASSERT_EQ(FileEventDB::setSyncId(4), 0);
  m.PushServerEvent(Server(L"/fetched/again.txt", std::numeric_limits<uint64_t>::max()));

  const uint64_t ticket = m.NoteFoldersAboveUpload(L"/made/f.txt");
  ASSERT_NE(ticket, 0u);
  m.UploadAnswered(ticket, L"/made/f.txt", 9);
  EXPECT_TRUE(m.FolderMadeForUpload(L"/made", 8)) << "the server's folder made for the upload is not taken so";
}

// The notes of removals made here are bounded: past the limit only the
// oldest go, never the recent ones whose reports are still to come.
TEST_F(TaskManagerTest, ThePathsRemovedHereAreBoundedByDroppingTheOldest) {
  TaskManager& m = Make();
  m.SetRemovalNoteLimit(3);
  for (const wchar_t* path : {L"/a", L"/b", L"/c", L"/d"}) Push(Local(path, Event::EV_REMOVE));
  EXPECT_FALSE(m.RemovedHere(L"/a")) << "the oldest note goes";
  for (const wchar_t* path : {L"/b", L"/c", L"/d", L"/d/below.txt"}) {
    EXPECT_TRUE(m.RemovedHere(path)) << "a recent removal was forgotten: " << WideToUtf8(path);
  }
  // A path made again leaves its note; a removal noted again is the newest.
  Push(Local(L"/b", Event::EV_CREATE));
  Push(Local(L"/c", Event::EV_REMOVE));
  Push(Local(L"/e", Event::EV_REMOVE));
  Push(Local(L"/f", Event::EV_REMOVE));
  EXPECT_FALSE(m.RemovedHere(L"/b"));
  EXPECT_FALSE(m.RemovedHere(L"/d")) << "the oldest note left goes";
  for (const wchar_t* path : {L"/c", L"/e", L"/f"}) EXPECT_TRUE(m.RemovedHere(path)) << WideToUtf8(path);
}

// A folder removed and made again is there again; what the old one held,
// and was not made again in the new one, stays removed.
TEST_F(TaskManagerTest, AFolderMadeAgainLeavesWhatTheOldOneHeldRemoved) {
  TaskManager& m = Make();
  Push(Local(L"/g", Event::EV_REMOVE));
  Push(Local(L"/g", Event::EV_CREATE));
  EXPECT_FALSE(m.RemovedHere(L"/g"));
  EXPECT_TRUE(m.RemovedHere(L"/g/old.txt")) << "the old folder's file came back with the new folder";
  Push(Local(L"/g/sub/new.txt", Event::EV_CREATE));
  EXPECT_FALSE(m.RemovedHere(L"/g/sub/new.txt"));
  EXPECT_FALSE(m.RemovedHere(L"/g/sub"));
  EXPECT_TRUE(m.RemovedHere(L"/g/sub/old.txt"));
  EXPECT_TRUE(m.RemovedHere(L"/g/old.txt"));
  Push(Local(L"/g", Event::EV_REMOVE));
  EXPECT_TRUE(m.RemovedHere(L"/g/sub/new.txt")) << "removed again with its folder";
}
