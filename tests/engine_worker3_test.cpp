// The protocol-3 worker in this process, fed server events through the task
// manager, against the real test sync server. Another computer's changes
// are made by a real daemon (A) synchronising its own folder with the same
// server.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <random>

#include "client-task-mgr.h"
#include "connection-pool.h"
#include "engine-factory.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "link-v2.h"
#include "link-v3.h"
#include "policy-v3.h"
#include "proto-common.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "sysinfo-mgr.h"
#include "test-support.h"
#include "utility.h"

namespace {

constexpr int kWaitMs = 30000;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + gen() % 26);
  return s;
}

class WorkersOnlyFactory : public EngineFactory {
 public:
  using EngineFactory::EngineFactory;
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
};

class Worker3EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ASSERT_EQ(mkdir(watch().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "db").c_str(), 0700), 0);
    WriteFile(dir / "client.conf", "watch=\"" + watch() + "\"\ndb_loc=\"" + dir / "db" +
                                       "\"\nserver=127.0.0.1\nport=" + std::to_string(server.port()) +
                                       "\nsession=b\nclient=desk\nworker_count=2\n" +
                                       (Protocol() == 3 ? "" : "native_client=false\nproto_version=" +
                                                                   std::to_string(Protocol()) + "\n"));
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    ProtoInit(Protocol());
    ASSERT_EQ(FSInit(info->FolderLocGet()), 0);
    const qarnstring work = info->FolderLocGet() + L"/.QarnivelWorkingDirectory";
    ASSERT_EQ(FSMKDir(work, true), 0);
    TempFile::initialize(work);
    SignMgr::initialize(info->SignLocGet());
    ASSERT_EQ(FileStatusDB::initialize(info->CFSTATDBLocGet()), 0);
    ASSERT_EQ(FileEventDB::initialize(info->CFEDBLocGet()), 0);
    factory = WorkersOnly() ? std::make_unique<WorkersOnlyFactory>(*info) : std::make_unique<EngineFactory>(*info);
    mgr = std::make_unique<TaskManager>(2, Protocol(), *factory, *info);
    mgr->Start();
    // Without an expander the start's rescan is taken off the queue here.
    for (Event rescan; WorkersOnly() && mgr->GetExpandEvent(rescan);) mgr->DoneExpandEvent(rescan);
    a.Start();
  }
  void TearDown() override {
    if (mgr) mgr->Stop();
    mgr.reset();
    FileEventDB::destroy();
    ProtoInit(3);
    unsetenv("XDG_DATA_HOME");
  }
  virtual int Protocol() const { return 3; }
  // Only the workers run: no rescan or pull changes what a test lays out.
  virtual bool WorkersOnly() const { return false; }

  std::string watch() const { return dir / "b"; }

  // A (the other computer) makes `rel` hold `content`; the server's sync id
  // of the new version.
  uint64_t OnA(const std::string& rel, const std::string& content) {
    // The server places the content before it commits the new version, so
    // the content alone may show while the old version is still recorded.
    const uint64_t before = ReadServerObject(server.db(), rel).sync_id;
    WriteFile(a.watch() + "/" + rel, content);
    const std::string on_server = server.root() + "/" + rel;
    EXPECT_TRUE(WaitFor([&] { return PathExists(on_server) && ReadFile(on_server) == content; }, kWaitMs))
        << a.Log();
    uint64_t id = 0;
    EXPECT_TRUE(WaitFor([&] { return (id = a.RecordedSyncId("/" + rel)) > before &&
                                     id == ReadServerObject(server.db(), rel).sync_id; }, kWaitMs));
    return id;
  }

  int Signatures() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(WideToUtf8(info->SignLocGet()))) {
      (void)e;
      ++n;
    }
    return n;
  }

  void Push(Event::Type type, const std::string& rel, uint64_t sync_id, bool dir = false) {
    Event e;
    if (dir) e.setDir();
    e.m_type = type;
    e.m_path = Utf8ToWide("/" + rel);
    e.m_syncID = sync_id;
    e.setServerEvent();
    mgr->PushServerEvent(e);
  }

  // `folder`/`file` made here and only the file's creation carried out,
  // as when the file's event overtakes its folder's: the server makes the
  // folder for the upload. The server's version of the folder.
  uint64_t UploadedIntoUnsentFolder(const std::string& folder, const std::string& file) {
    EXPECT_EQ(mkdir((watch() + "/" + folder).c_str(), 0700), 0);
    WriteFile(watch() + "/" + folder + "/" + file, file + " content");
    PushLocal(Event::EV_CREATE, "/" + folder + "/" + file);
    const std::wstring wide = Utf8ToWide("/" + folder + "/" + file);
    EXPECT_TRUE(WaitFor([&] { return PathExists(server.root() + "/" + folder + "/" + file) && !mgr->IsHeld(wide); },
                        kWaitMs))
        << server.Describe();
    return ReadServerObject(server.db(), folder).sync_id;
  }
  // The folder removed here with the file, and both removals carried out.
  void RemovedHere(const std::string& folder, const std::string& file) {
    std::filesystem::remove_all(watch() + "/" + folder);
    PushLocal(Event::EV_REMOVE, "/" + folder + "/" + file);
    PushLocal(Event::EV_REMOVE, "/" + folder);
    ASSERT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/" + folder + "/" + file); }, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return mgr->GetStatus() == TaskManager::IDLE; }, kWaitMs));
  }
  void PushLocal(Event::Type type, const std::string& path) {
    Event e;
    e.m_type = type;
    e.m_path = Utf8ToWide(path);
    mgr->PushLocalEvent(e);
  }

  bool Holds(const std::string& rel, const std::string& content) {
    return WaitFor([&] { return PathExists(watch() + "/" + rel) && ReadFile(watch() + "/" + rel) == content; },
                   kWaitMs);
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), "client=laptop\n"};
  TempDir dir;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<EngineFactory> factory;
  std::unique_ptr<TaskManager> mgr;
};

}  // namespace

TEST_F(Worker3EngineTest, NewFileThenNewVersionArrive) {
  const std::string v1 = Bytes(200 * 1024, 1);
  const uint64_t s1 = OnA("report.txt", v1);
  Push(Event::EV_CREATE, "report.txt", s1);
  ASSERT_TRUE(Holds("report.txt", v1));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0; }, kWaitMs));
  ClientFileEventInfo rec;
  ASSERT_EQ(FileEventDB::getEventInfo(L"/report.txt", rec), 0);
  EXPECT_EQ(rec.syncID, s1);

  std::string v2 = v1;
  v2[100 * 1024] = '#';
  const uint64_t s2 = OnA("report.txt", v2);
  Push(Event::EV_MODIFY, "report.txt", s2);
  ASSERT_TRUE(Holds("report.txt", v2));
  ASSERT_TRUE(WaitFor([&] { return FileEventDB::getEventInfo(L"/report.txt", rec) == 0 && rec.syncID == s2; }, kWaitMs));
  // The superseded version's signature goes once the new record is stored.
  EXPECT_TRUE(WaitFor([&] { return Signatures() == 1; }, kWaitMs)) << Signatures() << " signature files";
}

TEST_F(Worker3EngineTest, ServerRemovalGoesToTheTrash) {
  const uint64_t s1 = OnA("old.txt", "old content");
  Push(Event::EV_CREATE, "old.txt", s1);
  ASSERT_TRUE(Holds("old.txt", "old content"));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0; }, kWaitMs));

  ASSERT_EQ(unlink((a.watch() + "/old.txt").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), "old.txt").exists; }, kWaitMs)) << a.Log();
  // The server's removal event comes after the version this client holds.
  Push(Event::EV_REMOVE, "old.txt", s1 + 1);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(watch() + "/old.txt"); }, kWaitMs));
  EXPECT_EQ(ReadFile(dir / "data/Trash/files/old.txt"), "old content");
  // The worker forgets the record after the file went to the trash.
  ClientFileEventInfo rec;
  EXPECT_TRUE(WaitFor([&] { return FileEventDB::getEventInfo(L"/old.txt", rec) != 0; }, kWaitMs))
      << "the removed file's record stays";
}

TEST_F(Worker3EngineTest, OlderServerRemovalNeverDeletesANewerFile) {
  OnA("keep.txt", "earlier");
  const uint64_t s1 = OnA("keep.txt", "current");
  ASSERT_GT(s1, 1u);
  Push(Event::EV_CREATE, "keep.txt", s1);
  ASSERT_TRUE(Holds("keep.txt", "current"));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0; }, kWaitMs));
  // A removal replayed from before the version this client holds.
  Push(Event::EV_REMOVE, "keep.txt", s1 - 1);
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                      kWaitMs));
  EXPECT_EQ(ReadFile(watch() + "/keep.txt"), "current");
}

TEST_F(Worker3EngineTest, ConflictWithALocalEditKeepsBothContents) {
  const uint64_t s1 = OnA("shared.txt", "first version");
  Push(Event::EV_CREATE, "shared.txt", s1);
  ASSERT_TRUE(Holds("shared.txt", "first version"));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0; }, kWaitMs));

  WriteFile(watch() + "/shared.txt", "edited here, not yet uploaded");
  const uint64_t s2 = OnA("shared.txt", "edited on the other computer");
  Push(Event::EV_MODIFY, "shared.txt", s2);
  ASSERT_TRUE(Holds("shared.txt", "edited on the other computer"));
  bool copy_found = false;
  for (const auto& e : std::filesystem::directory_iterator(watch())) {
    const std::string name = e.path().filename();
    if (name.rfind("shared_desk_", 0) == 0) {
      copy_found = true;
      EXPECT_EQ(ReadFile(e.path()), "edited here, not yet uploaded");
    }
  }
  EXPECT_TRUE(copy_found) << "the local edit survives as a conflict copy";
}

// A file gone here while no watcher looked (or before the watcher told of
// it), and its own version reported again: the report brings nothing new,
// so the file is not made again; its folder is compared with its records,
// which settles it as the folder is: the removal goes to the server. (A
// removal while the daemon was stopped is fetched again by the start-up
// merge, not by reports.)
TEST_F(Worker3EngineTest, AFileGoneLocallyIsNotMadeAgainByItsEchoButSettledByTheComparison) {
  const uint64_t s1 = OnA("lost.txt", "still on the server");
  Push(Event::EV_CREATE, "lost.txt", s1);
  ASSERT_TRUE(Holds("lost.txt", "still on the server"));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0; }, kWaitMs));
  ASSERT_EQ(unlink((watch() + "/lost.txt").c_str()), 0);
  Push(Event::EV_MODIFY, "lost.txt", s1);
  EXPECT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), "lost.txt").exists; }, kWaitMs))
      << "the comparison did not send the removal";
  EXPECT_FALSE(PathExists(watch() + "/lost.txt"));
}

TEST_F(Worker3EngineTest, AFolderRemovedOnTheServerTakesItsFilesSignaturesWithIt) {
  ASSERT_EQ(mkdir((a.watch() + "/box").c_str(), 0700), 0);
  const uint64_t x = OnA("box/x.txt", "x content");
  const uint64_t y = OnA("box/y.txt", "y content");
  Push(Event::EV_CREATE, "box", x, true);
  Push(Event::EV_CREATE, "box/x.txt", x);
  Push(Event::EV_CREATE, "box/y.txt", y);
  ASSERT_TRUE(Holds("box/x.txt", "x content") && Holds("box/y.txt", "y content"));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && Signatures() == 2; }, kWaitMs))
      << Signatures() << " signature files";

  Push(Event::EV_REMOVE, "box", y + 10, true);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(watch() + "/box"); }, kWaitMs));
  EXPECT_TRUE(WaitFor([&] { return Signatures() == 0; }, kWaitMs)) << Signatures() << " signature files left";
  // Its files went into the trash one by one, each in step with its record.
  EXPECT_EQ(ReadFile(dir / "data/Trash/files/x.txt"), "x content");
  EXPECT_EQ(ReadFile(dir / "data/Trash/files/y.txt"), "y content");
}

class FolderMadeForUploadTest : public Worker3EngineTest, public ::testing::WithParamInterface<int> {
 protected:
  int Protocol() const override { return GetParam(); }
  bool WorkersOnly() const override { return true; }
};

// A removal that finds its file here (it took the place of the file's
// creation in the queue) hands the file on as a change: it is uploaded.
TEST_P(FolderMadeForUploadTest, ARemovalThatFindsItsFileHereSendsTheFile) {
  WriteFile(watch() + "/back.txt", "here after all");
  PushLocal(Event::EV_REMOVE, "/back.txt");
  EXPECT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "back.txt").exists; }, kWaitMs))
      << server.Describe();
}

// A folder made and removed before its own creation was carried out, while
// the upload of a file in it went through: the server made the folder for
// that upload. The server's report of the folder must not bring it back
// here; the folder the user removed goes from the server too.
TEST_P(FolderMadeForUploadTest, AFolderRemovedBeforeItsCreationWasSentLeavesTheServerToo) {
  const uint64_t folder = UploadedIntoUnsentFolder("gone", "f.txt");
  ASSERT_NE(folder, 0u) << "the server made the folder for the upload";
  ASSERT_NO_FATAL_FAILURE(RemovedHere("gone", "f.txt"));

  Push(Event::EV_CREATE, "gone", folder, true);
  EXPECT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/gone"); }, kWaitMs)) << "the removal was lost";
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                      kWaitMs));
  EXPECT_FALSE(PathExists(watch() + "/gone")) << "the removed folder came back";
  ClientFileEventInfo rec;
  EXPECT_NE(FileEventDB::getEventInfo(L"/gone", rec), 0) << "no record of the removed folder";
}

// The folder's removal meets a dropped connection: the retry still removes
// it instead of making it here.
TEST_P(FolderMadeForUploadTest, AFolderRemovalCutOffOnTheWayIsTriedAgain) {
  const uint64_t folder = UploadedIntoUnsentFolder("cut", "f.txt");
  ASSERT_NE(folder, 0u);
  ASSERT_NO_FATAL_FAILURE(RemovedHere("cut", "f.txt"));
  const std::string fault = "remove /cut drop request";
  server.SetFaults(fault + "\n");
  Push(Event::EV_CREATE, "cut", folder, true);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(fault) >= 1; }, kWaitMs)) << server.Describe();
  server.SetFaults("");
  EXPECT_TRUE(WaitFor([&] { return !PathExists(server.root() + "/cut"); }, kWaitMs)) << "the removal was lost";
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                      kWaitMs));
  EXPECT_FALSE(PathExists(watch() + "/cut")) << "the removed folder came back";
}

// The same folder, made again here by the user while the server's report of
// it was being fetched, reported by the watcher then or not yet: the user's
// folder stays, and so does the server's; nothing is removed on the server.
TEST_P(FolderMadeForUploadTest, AFolderMadeAgainDuringItsDownloadIsNotRemovedFromTheServer) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported by the watcher" : "not yet reported");
    const std::string name = reported ? "again" : "unseen";
    const uint64_t folder = UploadedIntoUnsentFolder(name, "f.txt");
    ASSERT_NE(folder, 0u);
    ASSERT_NO_FATAL_FAILURE(RemovedHere(name, "f.txt"));
    const std::string fault = "download /" + name + " pause header";
    server.SetFaults(fault + "\n");
    Push(Event::EV_CREATE, name, folder, true);
    ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(fault) >= 1; }, kWaitMs)) << server.Describe();
    ASSERT_EQ(mkdir((watch() + "/" + name).c_str(), 0700), 0);
    if (reported) {
      Event made;
      made.m_type = Event::EV_CREATE;
      made.m_path = Utf8ToWide("/" + name);
      made.setDir();
      mgr->PushLocalEvent(made);
    }
    server.SetFaults("");
    ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                        kWaitMs));
    EXPECT_TRUE(PathExists(watch() + "/" + name)) << "the user's folder went";
    const ServerObject there = ReadServerObject(server.db(), name);
    EXPECT_TRUE(there.exists) << "the folder was removed on the server";
    EXPECT_EQ(there.sync_id, folder) << "the folder was removed on the server and made again";
    ClientFileEventInfo rec;
    EXPECT_EQ(FileEventDB::getEventInfo(Utf8ToWide("/" + name), rec), 0);
    EXPECT_EQ(rec.syncID, folder);
  }
}

// The same folder, made by this client's upload, but holding another
// computer's file by the time its report arrives: nothing of that file may
// go, and the folder comes here with it.
TEST_P(FolderMadeForUploadTest, AFolderThatGotAnotherComputersFileIsNotRemovedFromTheServer) {
  const uint64_t folder = UploadedIntoUnsentFolder("shared", "mine.txt");
  ASSERT_NE(folder, 0u);
  ASSERT_TRUE(WaitFor([&] { return PathExists(a.watch() + "/shared"); }, kWaitMs)) << a.Log();
  const uint64_t theirs = OnA("shared/theirs.txt", "theirs");
  ASSERT_NO_FATAL_FAILURE(RemovedHere("shared", "mine.txt"));

  Push(Event::EV_CREATE, "shared", folder, true);
  Push(Event::EV_CREATE, "shared/theirs.txt", theirs);
  EXPECT_TRUE(Holds("shared/theirs.txt", "theirs"));
  EXPECT_EQ(ReadFile(server.root() + "/shared/theirs.txt"), "theirs");
}

// The folder's report is taken while the upload that made it waits for its
// answer. The folder is then this client's, recorded here: once the user
// removed it and the other computer made a folder of that name again, that
// one comes here and stays on the server.
TEST_P(FolderMadeForUploadTest, AFolderReportedBeforeItsUploadWasAnsweredIsNotTakenForItLater) {
  ASSERT_EQ(mkdir((watch() + "/early").c_str(), 0700), 0);
  WriteFile(watch() + "/early/f.txt", "f content");
  const std::string hold = "upload /early/f.txt pause answer";
  server.SetFaults(hold + "\n");
  PushLocal(Event::EV_CREATE, "/early/f.txt");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold) >= 1; }, kWaitMs)) << server.Describe();
  const uint64_t folder = ReadServerObject(server.db(), "early").sync_id;
  ASSERT_NE(folder, 0u) << "the server made the folder for the upload";
  Push(Event::EV_CREATE, "early", folder, true);
  ClientFileEventInfo rec;
  ASSERT_TRUE(WaitFor([&] { return FileEventDB::getEventInfo(L"/early", rec) == 0 && rec.syncID == folder; }, kWaitMs));
  server.SetFaults("");
  ASSERT_TRUE(WaitFor([&] { return FileEventDB::getEventInfo(L"/early/f.txt", rec) == 0 && rec.syncID != 0; },
                      kWaitMs));

  std::filesystem::remove_all(watch() + "/early");
  PushLocal(Event::EV_REMOVE, "/early/f.txt");
  PushLocal(Event::EV_REMOVE, "/early");
  ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), "early").exists; }, kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetStatus() == TaskManager::IDLE; }, kWaitMs));
  // The other computer has carried out all of it: the folder came and went.
  uint64_t last = 0;
  ASSERT_TRUE(ReadServerSyncId(server.db(), &last));
  ASSERT_TRUE(WaitFor([&] {
    uint64_t applied = 0;
    return a.ReadStoredSyncId(&applied) && applied >= last;
  }, kWaitMs)) << a.Log();
  ASSERT_FALSE(PathExists(a.watch() + "/early")) << a.Log();

  ASSERT_EQ(mkdir((a.watch() + "/early").c_str(), 0700), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "early").exists; }, kWaitMs)) << a.Log();
  Push(Event::EV_CREATE, "early", ReadServerObject(server.db(), "early").sync_id, true);
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                      kWaitMs));
  EXPECT_TRUE(ReadServerObject(server.db(), "early").exists) << "the other computer's folder left the server";
  EXPECT_TRUE(PathExists(watch() + "/early")) << "the other computer's folder did not come here";
}

// A file of this client's own, removed here just after a start while its
// removal is still queued, meets the start-up rescan's fetch of it (which
// names no version): the two are settled for the server's file, so the file
// is made here again and stays on the server; neither side is left without
// the other's view of it, whatever the protocol.
TEST_P(FolderMadeForUploadTest, ARescanFetchMeetingARemovalStillQueuedMakesTheFileAgain) {
  WriteFile(watch() + "/mine.txt", "mine");
  PushLocal(Event::EV_CREATE, "/mine.txt");
  ClientFileEventInfo rec;
  ASSERT_TRUE(WaitFor([&] { return FileEventDB::getEventInfo(L"/mine.txt", rec) == 0 && rec.syncID != 0; }, kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return mgr->GetStatus() == TaskManager::IDLE; }, kWaitMs));

  // Both events wait in the queue together, as when the watcher saw the
  // removal before the rescan's walk passed the path.
  mgr->Pause();
  ASSERT_EQ(unlink((watch() + "/mine.txt").c_str()), 0);
  PushLocal(Event::EV_REMOVE, "/mine.txt");
  Push(Event::EV_MODIFY, "mine.txt", std::numeric_limits<uint64_t>::max());
  mgr->Resume();

  EXPECT_TRUE(Holds("mine.txt", "mine")) << "the file was neither made again here nor removed from the server";
  ASSERT_TRUE(WaitFor([&] { return mgr->GetPendingServerEvent() == 0 && mgr->GetStatus() == TaskManager::IDLE; },
                      kWaitMs));
  EXPECT_TRUE(ReadServerObject(server.db(), "mine.txt").exists);
  EXPECT_TRUE(PathExists(watch() + "/mine.txt"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, FolderMadeForUploadTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

class KeptConnectionTest : public Worker3EngineTest, public ::testing::WithParamInterface<int> {
 protected:
  int Protocol() const override { return GetParam(); }
  bool WorkersOnly() const override { return true; }

  // Every connection of the pool opened and granted a keep-alive window, as
  // after a busy spell of the syncer and several workers.
  void AllConnectionsKept() {
    ConnectionPool* pool = mgr->GetConnectionPool();
    std::vector<Connection*> lent;
    for (Connection* c; (c = pool->pop()) != nullptr;) lent.push_back(c);
    ASSERT_EQ(lent.size(), static_cast<size_t>(ConnectionPool::kSize));
    ErrorPolicyV3 policy(L"worker-v3", 0, [](int) {});
    for (Connection* c : lent) {
      const int r = Protocol() == 3 ? RequestChannel(*c, *info, WorkerVoice(0), policy)
                                    : ConnectPooled(*c, *info, L"worker_debug", L"worker-v2");
      EXPECT_GE(r, 0) << "not granted";
      EXPECT_TRUE(c->Ready());
    }
    for (Connection* c : lent) pool->push(c);
  }
  std::string ExcepFile() {
    const std::string path = WideToUtf8(info->EXCEPLISTLocGet());
    return PathExists(path) ? ReadFile(path) : std::string();
  }
};

// The server restarts while the pool still keeps its connections: each kept
// one breaks at its first use. That is the connection, which every change
// meets alike, not a failure of the change the worker happens to carry out:
// it is never parked.
TEST_P(KeptConnectionTest, KeptConnectionsBrokenByARestartParkNothing) {
  ASSERT_NO_FATAL_FAILURE(AllConnectionsKept());
  server.Restart();
  ASSERT_TRUE(server.running());
  WriteFile(watch() + "/after.txt", "after the restart");
  PushLocal(Event::EV_CREATE, "/after.txt");
  bool parked = false;
  EXPECT_TRUE(WaitFor([&] {
    parked = parked || ExcepFile().find("/after.txt") != std::string::npos;
    return PathExists(server.root() + "/after.txt") && mgr->GetStatus() == TaskManager::IDLE;
  }, kWaitMs)) << server.Describe();
  EXPECT_FALSE(parked) << "a change was parked for connections the server dropped as it restarted";
  EXPECT_EQ(ReadFile(server.root() + "/after.txt"), "after the restart");
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeptConnectionTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });
