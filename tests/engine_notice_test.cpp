// What the user interface hears of each finished event, with the real
// workers of each protocol in this process (no syncer, no watcher: the test
// hands them their events) against the real test sync server, and a real
// daemon (A) as the other computer. The user interface is a real socket
// peer; the databases and the log are real files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "engine-factory.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "proto-common.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "task-manager-fixture.h"
#include "test-support.h"
#include "ui-peer.h"
#include "utility.h"
#include "worker3.h"

namespace {

constexpr int kWaitMs = 30000;

// The engine's workers only: every event comes from the test.
class WorkersOnlyFactory : public TaskFactory {
 public:
  explicit WorkersOnlyFactory(TMSysInfo& info) : engines_(info) {}
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int index, int version) override {
    return engines_.NewWorker(mgr, ctx, index, version);
  }
  bool IsExcluded(const qarnstring& full) override { return engines_.IsExcluded(full); }

 private:
  EngineFactory engines_;
};

using Notice = std::pair<int, std::string>;  // type, path

class EngineNoticeTest : public TaskManagerFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TaskManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.running());
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    WriteFile(dir / "levels", "worker_debug = 6\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 2), 0);
    WriteFile(dir / "client.conf", "watch=\"" + watch() + "\"\ndb_loc=\"" + dir / "db" +
                                       "\"\nserver=127.0.0.1\nport=" + std::to_string(server.port()) +
                                       "\nsession=b\nclient=desk\nnative_client=false\nproto_version=" +
                                       std::to_string(GetParam()) + "\n");
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    ProtoInit(GetParam());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    const qarnstring work = info->FolderLocGet() + L"/.QarnivelWorkingDirectory";
    ASSERT_EQ(FSMKDir(work, true), 0);
    TempFile::initialize(work);
    SignMgr::initialize(info->SignLocGet());
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    factory = std::make_unique<WorkersOnlyFactory>(*info);
    mgr = std::make_unique<TaskManager>(2, GetParam(), *factory, *info);
    mgr->Start();
    // No expander: the start's rescan is taken off the queue here.
    for (Event rescan; mgr->GetExpandEvent(rescan);) mgr->DoneExpandEvent(rescan);
    a.Start();
  }
  void TearDown() override {
    if (mgr) mgr->Stop();
    mgr.reset();
    FileEventDB::destroy();
    Logger::Destroy();
    ProtoInit(3);
    unsetenv("XDG_DATA_HOME");
    TaskManagerFixture::TearDown();
  }

  std::string watch() const { return dir / "w"; }
  std::string Log() const { return ReadFile(dir / "log"); }

  // A (the other computer) makes `rel` hold `content`: the server's sync id
  // of that version.
  uint64_t OnA(const std::string& rel, const std::string& content) {
    const uint64_t before = ReadServerObject(server.db(), rel).sync_id;
    WriteFile(a.watch() + "/" + rel, content);
    uint64_t id = 0;
    EXPECT_TRUE(WaitFor([&] { return (id = a.RecordedSyncId("/" + rel)) > before &&
                                     id == ReadServerObject(server.db(), rel).sync_id; }, kWaitMs))
        << a.Log();
    return id;
  }
  // A removes `rel`; the server's removal follows the version `sync_id`.
  void RemovedOnA(const std::string& rel) {
    ASSERT_EQ(unlink((a.watch() + "/" + rel).c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), rel).exists; }, kWaitMs)) << a.Log();
  }

  // Hands the workers `e` and waits until it is finished: the manager idle.
  void Run(Event::Type type, const std::string& rel, bool from_server, uint64_t sync_id = 0) {
    Event e;
    e.m_type = type;
    e.m_path = Utf8ToWide("/" + rel);
    e.m_syncID = sync_id;
    if (from_server) {
      e.setServerEvent();
      mgr->PushServerEvent(e);
    } else {
      mgr->PushLocalEvent(e);
    }
    ASSERT_TRUE(WaitFor([&] { return mgr->GetStatus() == TaskManager::IDLE && mgr->GetPendingServerEvent() <= 0; },
                        kWaitMs))
        << rel;
  }

  // The per-file notices received so far, in order (statuses skipped).
  std::vector<Notice> Notices() {
    std::vector<Notice> notices;
    for (std::string msg = peer.Next(300); !msg.empty(); msg = peer.Next(300)) {
      if (msg.size() == ui_msg::kStatusSize) continue;
      int32_t type = 0;
      qarnstring path;
      EXPECT_TRUE(ui_msg::DecodeFileRecord(msg.data(), msg.size(), type, path));
      notices.emplace_back(type, WideToUtf8(path));
    }
    return notices;
  }

  size_t Signatures() { return FolderContents(WideToUtf8(info->SignLocGet())).size(); }
  // A finished event's row is written after its release, which may make the
  // manager idle first.
  bool RowBecomes(const qarnstring& path, int status) {
    return WaitFor([&] { return Row(path) == status; }, kWaitMs);
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), "client=laptop\n"};
  std::unique_ptr<WorkersOnlyFactory> factory;
  std::unique_ptr<TaskManager> mgr;
};

INSTANTIATE_TEST_SUITE_P(Protocols, EngineNoticeTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

// What only the protocol-3 worker logs.
class EngineNoticeV3Test : public EngineNoticeTest {};
INSTANTIATE_TEST_SUITE_P(Protocols, EngineNoticeV3Test, ::testing::Values(3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

}  // namespace

// Each finished event is announced once its path is released, with the
// event's own type: an upload, a download, removals on either side, and
// uploads that needed no transfer (the weak check, an equal content). What
// changed nothing here (the echo of a removal applied here, a removal of a
// file already gone) is not announced; excluded and special files are
// shown as unsupported, not as synchronised.
TEST_P(EngineNoticeTest, TheUserInterfaceHearsOfEachFinishedEventByItsOwnType) {
  const std::string up = watch() + "/up.txt";
  WriteFile(up, "made here");
  Run(Event::EV_CREATE, "up.txt", false);
  EXPECT_EQ(ReadFile(server.root() + "/up.txt"), "made here") << Log();
  EXPECT_TRUE(RowBecomes(L"/up.txt", FSTAT_SYNCED)) << Row(L"/up.txt");

  Run(Event::EV_MODIFY, "up.txt", false);  // nothing changed: the weak check
  struct stat st {};
  ASSERT_EQ(stat(up.c_str(), &st), 0);
  const struct utimbuf later = {st.st_mtime + 100, st.st_mtime + 100};
  ASSERT_EQ(utime(up.c_str(), &later), 0);
  Run(Event::EV_MODIFY, "up.txt", false);  // touched: the content is the server's

  const uint64_t down = OnA("down.txt", "made there");
  Run(Event::EV_CREATE, "down.txt", true, down);
  EXPECT_EQ(ReadFile(watch() + "/down.txt"), "made there");

  ASSERT_EQ(unlink(up.c_str()), 0);
  Run(Event::EV_REMOVE, "up.txt", false);
  EXPECT_FALSE(ReadServerObject(server.db(), "up.txt").exists);

  RemovedOnA("down.txt");
  Run(Event::EV_REMOVE, "down.txt", true, down + 1);
  EXPECT_FALSE(PathExists(watch() + "/down.txt"));
  // The folder watcher's account of that removal, after the path was released.
  Run(Event::EV_REMOVE, "down.txt", false);

  const uint64_t gone = OnA("gone.txt", "soon gone");
  Run(Event::EV_CREATE, "gone.txt", true, gone);
  ASSERT_EQ(unlink((watch() + "/gone.txt").c_str()), 0);  // while nothing watched
  RemovedOnA("gone.txt");
  Run(Event::EV_REMOVE, "gone.txt", true, gone + 1);

  ASSERT_EQ(mkfifo((watch() + "/pipe").c_str(), 0600), 0);
  Run(Event::EV_CREATE, "pipe", false);
  EXPECT_TRUE(RowBecomes(L"/pipe", FSTAT_UNSUPPORT)) << "a special file is shown as unsupported";
  if (GetParam() != 3) {
    // The fixed exclusion rules of protocols 1 and 2.
    WriteFile(watch() + "/draft.tmp", "never sent");
    Run(Event::EV_CREATE, "draft.tmp", false);
    EXPECT_TRUE(RowBecomes(L"/draft.tmp", FSTAT_UNSUPPORT)) << "an excluded file is shown as unsupported";
    EXPECT_FALSE(PathExists(server.root() + "/draft.tmp"));
  }

  const std::vector<Notice> expected = {
      {Event::EV_CREATE, "/up.txt"},   {Event::EV_MODIFY, "/up.txt"},   {Event::EV_MODIFY, "/up.txt"},
      {Event::EV_CREATE, "/down.txt"}, {Event::EV_REMOVE, "/up.txt"},   {Event::EV_REMOVE, "/down.txt"},
      {Event::EV_CREATE, "/gone.txt"},
  };
  EXPECT_EQ(Notices(), expected) << Log();
  EXPECT_EQ(Signatures(), 0u) << "signature files of paths no record names";
  // The echo of a removal made here is no error.
  const std::string log = Log();
  EXPECT_NE(log.find("RemoveRemote: File '/down.txt' cannot be removed (no record)"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// An upload whose file changed again while it was prepared is tried again:
// an expected event, not an error.
TEST_P(EngineNoticeV3Test, AnUploadOvertakenByANewerEditIsNoError) {
  WriteFile(watch() + "/busy.log", RandomBytes(300000, 5));
  TaskContext ctx;
  Worker3 worker(mgr.get(), &ctx, *info);
  Event newer;
  newer.m_type = Event::EV_MODIFY;
  newer.m_path = L"/busy.log";
  ctx.PushEvent(newer);
  EXPECT_EQ(worker.UploadLocal(L"/busy.log"), ERR_INT);
  const std::string log = Log();
  EXPECT_NE(log.find("UploadLocal: failed to prepare file block for '/busy.log'. Interrupted"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}
