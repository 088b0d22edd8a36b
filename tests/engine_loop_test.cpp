// The worker loop every engine runs, with a scripted worker in place of the
// protocol operations: a real task manager, real file-status and event
// databases, the real exception-list file and a user-interface peer on a
// real socket. Waits are shortened through the task's wait slice; every
// check waits for a condition.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-status-db.h"
#include "policy-v3.h"
#include "sysinfo-mgr.h"
#include "task-manager-fixture.h"
#include "test-events.h"
#include "test-support.h"
#include "ui-peer.h"
#include "utility.h"
#include "log.h"
#include "worker-loop.h"
#include "worker1.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kSliceMs = 5;

// What the script makes of one attempt: the loop action and the outcome.
struct Step {
  int action;
  EngineWorker::NotifyEventType notify = EngineWorker::NOTIFY_NONE;
};
using Script = std::function<Step(const Event& e, int attempt)>;

struct Attempt {
  Event event;
  Clock::time_point when;
};

// A worker whose operation is the script: ProcessEvent hands the action on
// as the "error code", HandleError takes it as it is.
class ScriptedWorker : public EngineWorker {
 public:
  ScriptedWorker(TaskManager* mgr, TaskContext* ctx, const qarnstring& folder, const Script* script,
                 unsigned slice_ms = kSliceMs)
      : EngineWorker(mgr, ctx, L"worker-test", folder, L"tester"), script_(script) {
    SetWaitSlice(slice_ms);
  }
  ~ScriptedWorker() override { Stop(); }

  std::vector<Attempt> Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 protected:
  int ProcessEvent(const Event& e) override {
    int attempt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attempts_.push_back({e, Clock::now()});
      attempt = ++per_path_[e.m_path];
    }
    const Step outcome = (*script_)(e, attempt);
    notify_event_type = outcome.notify;
    return outcome.action;
  }
  int HandleError(int code) override { return code; }

 private:
  const Script* script_;
  std::mutex mutex_;
  std::vector<Attempt> attempts_;
  std::map<qarnstring, int> per_path_;
};

class LoopFactory : public TaskFactory {
 public:
  explicit LoopFactory(const Script* script) : script_(script) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    workers.push_back(new ScriptedWorker(mgr, ctx, folder, script_, slice_ms));
    return workers.back();
  }
  bool IsExcluded(const qarnstring&) override { return false; }

  qarnstring folder;
  unsigned slice_ms = kSliceMs;
  std::vector<ScriptedWorker*> workers;

 private:
  const Script* script_;
};

using TestEvents::Ev;
Event Local(const std::wstring& path, uint64_t size = 0, Event::Type type = Event::EV_MODIFY) {
  Event e = Ev(type, path, false);
  e.m_size = size;
  return e;
}
Event Server(const std::wstring& path, uint64_t sync_id, Event::Type type = Event::EV_MODIFY) {
  return Ev(type, path, true, sync_id);
}

class WorkerLoopTest : public TaskManagerFixture {
 protected:
  void SetUp() override {
    TaskManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    factory.folder = info->FolderLocGet();
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
  }
  void TearDown() override {
    mgr.reset();
    FileEventDB::destroy();
    TaskManagerFixture::TearDown();
  }

  // The manager runs on the test's clock: a parked event is due again only
  // once the test moves `now` on by the pause (PauseOver).
  TaskManager& Make(int workers = 1) {
    mgr = std::make_unique<TaskManager>(workers, 3, factory, *info);
    mgr->SetClock([this] { return now.load(); });
    return *mgr;
  }
  void PauseOver() { now += static_cast<int64_t>(EngineWorker::kParkedRetryPause) * 1000; }
  void RunWorkers() {
    for (ScriptedWorker* w : factory.workers) ASSERT_EQ(w->Run(), 0);
  }
  void Push(const Event& e) {
    if (e.isServerEvent()) {
      mgr->PushServerEvent(e);
    } else {
      mgr->PushLocalEvent(e);
    }
  }
  // Every attempt of every worker, in time order.
  std::vector<Attempt> Attempts() {
    std::vector<Attempt> all;
    for (ScriptedWorker* w : factory.workers) {
      for (const Attempt& a : w->Attempts()) all.push_back(a);
    }
    std::sort(all.begin(), all.end(), [](const Attempt& a, const Attempt& b) { return a.when < b.when; });
    return all;
  }
  size_t AttemptCount() { return Attempts().size(); }
  // The attempts on events of `path` from `side` (server or local).
  size_t AttemptsOn(const std::wstring& path, bool server) {
    size_t n = 0;
    for (const Attempt& a : Attempts()) n += a.event.m_path == path && a.event.isServerEvent() == server ? 1 : 0;
    return n;
  }
  // Nothing queued or held any more, and the pending count settled.
  bool Settled() { return mgr->GetStatus() == TaskManager::IDLE; }

  void Touch(const std::string& path) { WriteFile(dir / "w" + path, "content"); }
  std::string ExcepFile() {
    const std::string path = WideToUtf8(info->EXCEPLISTLocGet());
    return PathExists(path) ? ReadFile(path) : std::string();
  }
  void Record(const std::wstring& path, uint64_t sync_id) {
    ClientFileEventInfo rec;
    rec.path = path;
    rec.syncID = sync_id;
    rec.isExist = 1;
    ASSERT_EQ(FileEventDB::setEventInfo(rec), 0);
  }
  // The file notices the user interface received until the manager reported
  // itself idle: (type, path).
  std::vector<std::pair<int, qarnstring>> NoticesUntilIdle() {
    std::vector<std::pair<int, qarnstring>> notices;
    for (std::string msg = peer.Next(5000); !msg.empty(); msg = peer.Next(5000)) {
      if (msg.size() == ui_msg::kStatusSize) {
        if (ui_msg::GetInt32(msg.data()) == TaskManager::IDLE) break;
        continue;
      }
      int32_t type = 0;
      qarnstring path;
      EXPECT_TRUE(ui_msg::DecodeFileRecord(msg.data(), msg.size(), type, path));
      notices.emplace_back(type, path);
    }
    return notices;
  }

  std::atomic<int64_t> now{1000};
  Script script;
  LoopFactory factory{&script};
  std::unique_ptr<TaskManager> mgr;
};

TEST_F(WorkerLoopTest, AFinishedEventReleasesItsPathWritesItsRowAndSendsItsNotice) {
  using NT = EngineWorker::NotifyEventType;
  using Notices = std::set<std::pair<int, qarnstring>>;
  struct Case {
    const char* name;
    Event event;
    bool exists;
    NT outcome;
    int row;
    int notice;  // 0: none
  } rows[] = {
      {"nothing changed", Local(L"/kept"), true, EngineWorker::NOTIFY_NONE, FSTAT_SYNCED, 0},
      {"nothing changed, the path is gone", Local(L"/gone"), false, EngineWorker::NOTIFY_NONE, 0, 0},
      {"refused by the rules", Local(L"/refused"), true, EngineWorker::NOTIFY_FILTERED, FSTAT_UNSUPPORT, 0},
      {"a download placed", Server(L"/fetched", 3), true, EngineWorker::NOTIFY_SERVER_MODIFY, FSTAT_SYNCED,
       Event::EV_MODIFY},
      {"an upload committed", Local(L"/sent"), true, EngineWorker::NOTIFY_CLIENT_MODIFY, FSTAT_SYNCED,
       Event::EV_MODIFY},
      {"a local removal done", Server(L"/removed-here", 4, Event::EV_REMOVE), false,
       EngineWorker::NOTIFY_SERVER_REMOVE, 0, Event::EV_REMOVE},
      {"a removal on the server done", Local(L"/removed-there", 0, Event::EV_REMOVE), false,
       EngineWorker::NOTIFY_CLIENT_REMOVE, 0, Event::EV_REMOVE},
  };
  std::map<qarnstring, NT> outcome_of;
  for (const Case& r : rows) outcome_of[r.event.m_path] = r.outcome;
  script = [&](const Event& e, int) { return Step{ACT_DONE, outcome_of.at(e.m_path)}; };
  Make();
  for (const Case& r : rows) {
    if (r.exists) Touch(WideToUtf8(r.event.m_path));
    Push(r.event);
    EXPECT_EQ(Row(r.event.m_path), FSTAT_SYNCING) << r.name << ": a queued event marks its row";
  }
  RunWorkers();
  const auto notices = NoticesUntilIdle();

  // Every row is final by the time the user interface hears "idle".
  EXPECT_TRUE(Settled());
  EXPECT_EQ(AttemptCount(), std::size(rows)) << "each event is carried out once";
  Notices expected;
  for (const Case& r : rows) {
    EXPECT_EQ(Row(r.event.m_path), r.row) << r.name;
    if (r.notice) expected.emplace(r.notice, r.event.m_path);
  }
  EXPECT_EQ(Notices(notices.begin(), notices.end()), expected);
  EXPECT_EQ(notices.size(), expected.size());
  EXPECT_EQ(mgr->GetPendingServerEvent(), 0);

  // Released: a new event of a finished path is pulled and carried out.
  Push(Local(L"/kept", 2));
  EXPECT_TRUE(WaitFor([&] { return AttemptCount() == std::size(rows) + 1 && Settled(); }, 5000));
}

// An upload whose server echo reaches the worker's context before the path
// is released: the echo changes nothing, and the upload is still announced,
// once, when the path is released.
TEST_F(WorkerLoopTest, AnOutcomeFollowedByAnEventThatChangedNothingIsStillAnnounced) {
  script = [&](const Event& e, int) {
    if (e.isLocalEvent()) {
      Push(Server(L"/up", 9));  // the path is held: this goes to the worker's context
      return Step{ACT_DONE, EngineWorker::NOTIFY_CLIENT_MODIFY};
    }
    return Step{ACT_DONE, EngineWorker::NOTIFY_NONE};
  };
  Make();
  Touch("/up");
  Push(Local(L"/up", 1, Event::EV_CREATE));
  RunWorkers();
  const auto notices = NoticesUntilIdle();
  EXPECT_EQ(AttemptCount(), 2u);
  EXPECT_EQ(notices, (std::vector<std::pair<int, qarnstring>>{{Event::EV_CREATE, L"/up"}}));
  EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
}

// An upload finished while the server's newer version of the path waited
// in the worker's context; that version cannot be fetched and is parked,
// which releases the path. The upload is announced all the same when the
// path is released, and the row stays "syncing": the parked version is
// still to come.
TEST_F(WorkerLoopTest, AnUploadFollowedByAParkedServerEventIsStillAnnounced) {
  script = [&](const Event& e, int) {
    if (e.isLocalEvent()) {
      Push(Server(L"/up", 9));  // the path is held: this goes to the worker's context
      return Step{ACT_DONE, EngineWorker::NOTIFY_CLIENT_MODIFY};
    }
    return Step{ACT_PARK};
  };
  Make();
  Touch("/up");
  Push(Local(L"/up", 1, Event::EV_CREATE));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 2 && !mgr->IsHeld(L"/up"); }, 5000));
  std::vector<std::pair<int, qarnstring>> notices;
  for (std::string msg = peer.Next(5000); !msg.empty(); msg = peer.Next(notices.empty() ? 5000 : 300)) {
    if (msg.size() == ui_msg::kStatusSize) continue;
    int32_t type = 0;
    qarnstring path;
    EXPECT_TRUE(ui_msg::DecodeFileRecord(msg.data(), msg.size(), type, path));
    notices.emplace_back(type, path);
  }
  EXPECT_EQ(notices, (std::vector<std::pair<int, qarnstring>>{{Event::EV_CREATE, L"/up"}}))
      << "the upload was never announced";
  EXPECT_EQ(Row(L"/up"), FSTAT_SYNCING);
  EXPECT_NE(ExcepFile().find(" /up"), std::string::npos);
}

TEST_F(WorkerLoopTest, ANewerLocalEventArrivingDuringAnAttemptIsCarriedOutNextWithoutAPull) {
  const struct {
    const char* name;
    int action;  // of the attempt during which the newer event arrives
  } rows[] = {{"the attempt finished", ACT_DONE}, {"the attempt asked to read again", ACT_REREAD},
              {"the attempt parked the event", ACT_PARK}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    factory.workers.clear();
    script = [&](const Event& e, int) {
      if (e.m_path == L"/a" && e.m_size == 1) {
        Push(Local(L"/a", 2));  // the path is held: this goes to the worker's context
        return Step{r.action};
      }
      return Step{ACT_DONE};
    };
    Make();
    Touch("/a");
    Touch("/b");
    Push(Local(L"/a", 1));
    Push(Local(L"/b"));
    RunWorkers();
    ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 3 && Settled(); }, 5000));
    const auto attempts = Attempts();
    EXPECT_EQ(attempts[1].event.m_path, L"/a") << "the queued /b was pulled before the newer /a";
    EXPECT_EQ(attempts[1].event.m_size, 2u);
    EXPECT_EQ(attempts[2].event.m_path, L"/b");
    EXPECT_EQ(ExcepFile(), "") << "an event replaced by a newer one is not parked";
    EXPECT_EQ(Row(L"/a"), FSTAT_SYNCED);
    mgr.reset();
  }
}

TEST_F(WorkerLoopTest, TheRowOfAFinishedEventStaysSyncingWhileANewerEventOfThePathWaits) {
  int row_seen_by_newer = -1;
  script = [&](const Event& e, int) {
    if (e.m_size == 1) {
      Push(Local(L"/a", 2));
    } else {
      row_seen_by_newer = Row(L"/a");
    }
    return Step{ACT_DONE};
  };
  Make();
  Touch("/a");
  Push(Local(L"/a", 1));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 2 && Settled(); }, 5000));
  EXPECT_EQ(row_seen_by_newer, FSTAT_SYNCING) << "the older event's outcome overwrote the row";
  EXPECT_EQ(Row(L"/a"), FSTAT_SYNCED);
}

TEST_F(WorkerLoopTest, AParkedEventIsListedOnceLowersThePendingCountOnceAndWaitsBeforeItsRetry) {
  // /b keeps the other worker and its share of the pending count busy.
  std::atomic<bool> release_b{false};
  std::mutex listed_mutex;
  std::vector<std::string> listed;  // the exception-list file at each attempt on /a
  script = [&](const Event& e, int attempt) {
    if (e.m_path == L"/b") return Step{release_b ? ACT_DONE : ACT_RETRY};
    {
      std::lock_guard<std::mutex> lock(listed_mutex);
      listed.push_back(ExcepFile());
    }
    if (attempt == 2) WriteFile(WideToUtf8(info->EXCEPLISTLocGet()), "");  // a second listing would show
    return Step{attempt < 3 ? ACT_PARK : ACT_DONE};
  };
  Make(2);
  Touch("/a");
  Touch("/b");
  Push(Server(L"/b", 4));
  ASSERT_EQ(mgr->GetPendingServerEvent(), 1);
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptCount() >= 1; }, 5000));
  Push(Server(L"/a", 3));
  for (size_t tried = 1; tried <= 2; ++tried) {
    // Parked: not tried again while /b is retried a few times more.
    ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", true) == tried && !mgr->IsHeld(L"/a"); }, 5000));
    const size_t on_b = AttemptsOn(L"/b", true);
    ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/b", true) >= on_b + 3; }, 5000));
    EXPECT_EQ(AttemptsOn(L"/a", true), tried) << "a parked event was retried before its time";
    PauseOver();
  }
  ASSERT_TRUE(WaitFor([&] { return Row(L"/a") == FSTAT_SYNCED; }, 5000));

  std::lock_guard<std::mutex> lock(listed_mutex);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], "");
  EXPECT_NE(listed[1].find(" /a"), std::string::npos) << "parked, but not listed: " << listed[1];
  EXPECT_EQ(listed[2], "") << "parked again, and listed again";
  EXPECT_EQ(mgr->GetPendingServerEvent(), 1) << "only /b's share may be left";

  std::vector<Attempt> on_a;
  for (const Attempt& a : Attempts()) {
    if (a.event.m_path == L"/a") on_a.push_back(a);
  }
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_FALSE(on_a[0].event.isExcep());
  EXPECT_TRUE(on_a[1].event.isExcep());
  EXPECT_TRUE(on_a[2].event.isExcep());

  release_b = true;
  ASSERT_TRUE(WaitFor([&] { return Settled(); }, 5000));
  EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
  EXPECT_EQ(ExcepFile(), "");
}

TEST_F(WorkerLoopTest, AParkedEventSupersededByANewerOneLosesItsRecord) {
  const struct {
    const char* name;
    Event first, newer;
  } rows[] = {
      {"local", Local(L"/a", 1), Local(L"/a", 2)},
      {"server", Server(L"/a", 5), Server(L"/a", 6)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    factory.workers.clear();
    script = [&](const Event& e, int attempt) {
      if (e.m_size == r.newer.m_size && e.m_syncID == r.newer.m_syncID) return Step{ACT_DONE};
      if (attempt == 2) Push(r.newer);  // while the parked event is retried
      return Step{ACT_PARK};
    };
    Make();
    Touch("/a");
    Push(r.first);
    RunWorkers();
    ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 1 && !mgr->IsHeld(L"/a"); }, 5000));
    PauseOver();
    ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 3 && Settled(); }, 5000));
    const auto attempts = Attempts();
    EXPECT_TRUE(attempts[1].event.isExcep());
    EXPECT_EQ(attempts[2].event.m_size, r.newer.m_size);
    EXPECT_EQ(attempts[2].event.m_syncID, r.newer.m_syncID);
    EXPECT_FALSE(attempts[2].event.isExcep());
    EXPECT_EQ(ExcepFile(), "") << "the replaced event would come back at the next start";
    EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
    mgr.reset();
  }
}

TEST_F(WorkerLoopTest, ALocalAndAServerEventOfOnePathAreSettledOnceAndThePendingCountReturnsToZero) {
  const struct {
    const char* name;
    uint64_t recorded;  // 0: no record
    Event server;
    bool local_wins;
  } rows[] = {
      {"the database holds the server's version (result 20)", 5, Server(L"/a", 5), true},
      {"a server removal loses to a local change (result 20)", 0, Server(L"/a", 7, Event::EV_REMOVE), true},
      {"a newer server version (result 12)", 1, Server(L"/a", 5), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    factory.workers.clear();
    script = [](const Event&, int) { return Step{ACT_DONE}; };
    Make();
    Touch("/a");
    if (r.recorded) Record(L"/a", r.recorded);
    Push(r.server);
    Push(Local(L"/a", 1));
    ASSERT_EQ(mgr->GetPendingServerEvent(), 1);
    RunWorkers();
    ASSERT_TRUE(WaitFor([&] { return AttemptCount() >= 1 && Settled(); }, 5000));
    const auto attempts = Attempts();
    ASSERT_EQ(attempts.size(), 1u) << "both events were carried out";
    EXPECT_EQ(attempts[0].event.isServerEvent(), !r.local_wins);
    EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
    mgr.reset();
    FileEventDB::rmEventInfo(L"/a");
  }
}

TEST_F(WorkerLoopTest, ARereadWithNothingNewWaitsBeforeTheNextAttempt) {
  script = [](const Event&, int attempt) { return Step{attempt == 1 ? ACT_REREAD : ACT_DONE}; };
  Make();
  Touch("/a");
  Push(Local(L"/a"));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptCount() == 2 && Settled(); }, 5000));
  const auto attempts = Attempts();
  EXPECT_GE(attempts[1].when - attempts[0].when, std::chrono::milliseconds(EngineWorker::kRereadPause * kSliceMs))
      << "the same attempt was repeated at once";
  EXPECT_EQ(Row(L"/a"), FSTAT_SYNCED);
}

// The server refuses /a's upload, which is parked; the server's newer
// version of /a then comes and is taken together with the parked local
// event. A pause and a resume while the worker holds both must not lose the
// server's event: it is carried out, and its share of the pending count
// goes, or the syncer waits for it for ever.
TEST_F(WorkerLoopTest, AServerEventTakenWithAParkedLocalEventSurvivesAPause) {
  factory.slice_ms = 50;  // a pause arriving while the worker holds /a is not missed
  script = [&](const Event& e, int) {
    if (e.m_path == L"/a" && !e.isServerEvent() && !e.isExcep()) {
      Push(Local(L"/b"));
      return Step{ACT_PARK};
    }
    if (e.m_path == L"/b") {
      Push(Server(L"/a", 5));  // /a is parked, nobody holds it: queued
      return Step{ACT_DONE};
    }
    return Step{ACT_DONE, e.isServerEvent() ? EngineWorker::NOTIFY_SERVER_MODIFY : EngineWorker::NOTIFY_NONE};
  };
  Make();
  Touch("/a");
  Touch("/b");
  Record(L"/a", 1);  // the server's version 5 is newer: it wins the conflict
  Push(Local(L"/a"));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/b", false) == 1 && (mgr->IsHeld(L"/a") || AttemptsOn(L"/a", true)); },
                      5000));
  mgr->Pause();
  mgr->Resume();
  EXPECT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", true) == 1 && mgr->GetPendingServerEvent() == 0 && Settled(); },
                      5000))
      << "server attempts on /a: " << AttemptsOn(L"/a", true)
      << ", pending server events: " << mgr->GetPendingServerEvent();
  EXPECT_EQ(ExcepFile(), "") << "the parked event lost to the server's version";
}

// A server event parked while a local event of the path arrives: the worker
// goes on with both, the server's newer version wins, and its next failure
// parks it again. It must still be on the exception list (a restart brings
// it back), and it leaves the list once it is carried out.
TEST_F(WorkerLoopTest, AParkedEventThatTheWorkerKeepsWithANewerOneStaysListedUntilItIsDone) {
  std::atomic<bool> fixed{false};
  std::atomic<bool> listed_at_third{false};
  script = [&](const Event& e, int attempt) {
    if (!e.isServerEvent()) return Step{ACT_DONE};
    if (attempt == 1) Push(Local(L"/a"));  // arrives while the attempt fails
    if (attempt == 3) listed_at_third = ExcepFile().find(" /a") != std::string::npos;
    return Step{fixed ? ACT_DONE : ACT_PARK};
  };
  Make();
  Touch("/a");
  Record(L"/a", 1);  // the server's version 5 is newer: it wins the conflict
  Push(Server(L"/a", 5));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", true) == 2 && !mgr->IsHeld(L"/a"); }, 5000));
  EXPECT_NE(ExcepFile().find(" /a"), std::string::npos) << "parked, but a restart would not bring it back";
  EXPECT_EQ(AttemptsOn(L"/a", false), 0u) << "the local event lost the conflict";
  PauseOver();
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", true) == 3 && !mgr->IsHeld(L"/a"); }, 5000));
  EXPECT_TRUE(listed_at_third);
  EXPECT_NE(ExcepFile().find(" /a"), std::string::npos);
  fixed = true;
  PauseOver();
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", true) == 4 && Settled(); }, 5000));
  EXPECT_EQ(ExcepFile(), "");
  EXPECT_EQ(mgr->GetPendingServerEvent(), 0);
}

// A parked event may not be tried again before its pause is over, but the
// pause is the event's: meanwhile the worker takes other events.
TEST_F(WorkerLoopTest, AParkedEventWaitsForItsTimeWhileTheWorkerTakesOtherEvents) {
  script = [&](const Event& e, int attempt) { return Step{e.m_path == L"/a" && attempt == 1 ? ACT_PARK : ACT_DONE}; };
  Make();
  for (const char* path : {"/a", "/b", "/c"}) Touch(path);
  Push(Local(L"/a"));
  RunWorkers();
  ASSERT_TRUE(WaitFor([&] { return ExcepFile().find(" /a") != std::string::npos; }, 5000));

  Push(Local(L"/b"));
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/b", false) == 1; }, 5000));
  EXPECT_EQ(AttemptsOn(L"/a", false), 1u) << "the parked event was tried again before its time";

  now += static_cast<int64_t>(EngineWorker::kParkedRetryPause) * 1000 - 1;
  Push(Local(L"/c"));
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/c", false) == 1; }, 5000));
  EXPECT_EQ(AttemptsOn(L"/a", false), 1u) << "the parked event was tried again before its time";
  EXPECT_EQ(mgr->GetStatus(), TaskManager::SYNCING) << "a parked event is still work to do";

  now += 1;
  ASSERT_TRUE(WaitFor([&] { return AttemptsOn(L"/a", false) == 2 && Settled(); }, 5000));
  const auto attempts = Attempts();
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_TRUE(attempts.back().event.isExcep());
  EXPECT_EQ(ExcepFile(), "");
  EXPECT_EQ(Row(L"/a"), FSTAT_SYNCED);
}

// A protocol-1 worker whose operation fails with the code given until it is
// told to succeed.
class FailingWorker : public Worker {
 public:
  FailingWorker(TaskManager* mgr, TaskContext* ctx, TMSysInfo& info) : Worker(mgr, ctx, info) {
    SetWaitSlice(kSliceMs);
  }
  std::atomic<int> code{ERR_OK};
  std::atomic<int> attempts{0};

 protected:
  int ProcessEvent(const Event&) override {
    ++attempts;
    return code.load();
  }
};

class FailingFactory : public TaskFactory {
 public:
  explicit FailingFactory(TMSysInfo& info) : info_(info) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int, int) override {
    worker = new FailingWorker(mgr, ctx, info_);
    return worker;
  }
  bool IsExcluded(const qarnstring&) override { return false; }
  FailingWorker* worker = nullptr;

 private:
  TMSysInfo& info_;
};

class PausedRetriesTest : public TaskManagerFixture {
 protected:
  void SetUp() override {
    TaskManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteFile(dir / "levels", "worker_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
  }
  void TearDown() override {
    mgr.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    TaskManagerFixture::TearDown();
  }
  size_t Count(const std::string& text) {
    const std::string log = ReadFile(dir / "log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<TaskManager> mgr;
};

// A failure retried in place is retried until a pause or a stop ends the
// retries; the log says so, naming the failure, and after the resume the
// event is tried again.
TEST_F(PausedRetriesTest, APauseThatEndsTheRetriesOfAFailedEventIsLogged) {
  const struct {
    const char* name;
    int code;
  } rows[] = {{"I/O failure", ERR_IO}, {"server failure", ERR_SERVER}, {"refused login", ERR_AUTH}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FailingFactory factory(*info);
    mgr = std::make_unique<TaskManager>(1, 1, factory, *info);
    WriteFile(dir / "w/a", "content");
    factory.worker->code = r.code;
    mgr->PushLocalEvent(Local(L"/a"));
    ASSERT_EQ(factory.worker->Run(), 0);
    ASSERT_TRUE(WaitFor([&] { return factory.worker->attempts >= 2; }, 5000)) << "retried in place";
    const std::string line =
        std::string("processing event '/a' not yet done ... error encounter ") + WideToUtf8(GetErrorString(r.code));
    const size_t before = Count(line);
    mgr->Pause();
    EXPECT_TRUE(WaitFor([&] { return Count(line) == before + 1; }, 5000)) << ReadFile(dir / "log");
    const int tried = factory.worker->attempts;
    factory.worker->code = ERR_OK;
    mgr->Resume();
    EXPECT_TRUE(WaitFor([&] { return factory.worker->attempts > tried && mgr->GetStatus() == TaskManager::IDLE; },
                        5000))
        << "the event was not tried again after the resume";
    EXPECT_EQ(Count(line), before + 1);
    mgr.reset();
  }
}

}  // namespace
