// The main thread's command loop against real sockets, with its one-second
// sleep replaced: what it obeys and what it logs.

#include "command-loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "file-status-db.h"
#include "log.h"
#include "process.h"
#include "sysinfo-mgr.h"
#include "task-manager-fixture.h"
#include "test-support.h"
#include "ui-peer.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CommandLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IPC_Channel::Destroy();  // no channel left from another test
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log_path(), dir / "no-levels", 20), 0);
  }
  void TearDown() override {
    manager.reset();
    IPC_Channel::Destroy();
    Logger::Destroy();
  }

  void Make(bool native) {
    WriteFile(dir / "client.conf", "watch=\"" + dir / "w" + "\"\ndb_loc=\"" + dir / "db" +
                                       "\"\nnative_client=" + (native ? "true" : "false") + "\n");
    info = std::make_unique<TMSysInfo>((dir / "client.conf").c_str());
    manager = std::make_unique<TaskManager>(1, 3, factory, *info);
  }

  // Runs the loop on this thread; the sleep is recorded, and the loop is
  // told to stop at the `stop_after`-th.
  void RunUntilSleeps(int stop_after) {
    CommandLoop(*manager, *info, dir / "client.conf", run, [&](unsigned ms) {
      sleeps.push_back(ms);
      if (static_cast<int>(sleeps.size()) >= stop_after) run = 0;
    });
  }

  std::string log_path() const { return dir / "client.log"; }

  TempDir dir;
  NoTasks factory;
  std::unique_ptr<TMSysInfo> info;
  std::unique_ptr<TaskManager> manager;
  std::atomic<int> run{1};
  std::vector<unsigned> sleeps;
};

TEST_F(CommandLoopTest, WithoutAUserInterfaceTheFailedWaitsAreLoggedOnce) {
  Make(false);
  RunUntilSleeps(5);
  EXPECT_EQ(sleeps, std::vector<unsigned>(5, 1000u)) << "one second after every failed wait";
  Logger::Destroy();
  const std::string log = ReadFile(log_path());
  // A wait that brought no command is no unknown command: the channel
  // names its cause, once.
  EXPECT_EQ(Count(log, "[ERROR] client("), 0u) << log;
  EXPECT_EQ(Count(log, "unknown command"), 0u) << log;
  EXPECT_EQ(Count(log, "): CUI: ConnectNamedPipe error : " + std::to_string(EBADF) + "\n"), 1u) << log;
}

TEST_F(CommandLoopTest, ANativeClientOnlySleepsUntilItIsStopped) {
  Make(true);
  RunUntilSleeps(3);
  EXPECT_EQ(sleeps, std::vector<unsigned>(3, 1000u));
  Logger::Destroy();
  EXPECT_EQ(ReadFile(log_path()), "") << "the command socket is never waited on";
}

// A stop signal reaches whichever thread of the daemon the kernel picks, so
// the flag is cleared on another thread than the loop's and nothing else
// passes between them.
TEST_F(CommandLoopTest, AStopClearedOnAnotherThreadEndsTheLoop) {
  Make(true);
  std::atomic<int> passes{0};
  std::atomic<bool> left{false};
  auto loop = std::async(std::launch::async, [&] {
    CommandLoop(*manager, *info, dir / "client.conf", run, [&](unsigned) {
      ++passes;
      SleepMs(1);
    });
    left = true;
  });
  const bool slept = WaitFor([&] { return passes.load() >= 2; }, 5000);
  run = 0;  // as the signal handler does
  EXPECT_TRUE(slept) << "the loop never slept";
  EXPECT_TRUE(WaitFor([&] { return left.load(); }, 10000)) << "the loop did not see the stop";
}

TEST_F(CommandLoopTest, ARunOfOneUnknownValueIsLoggedOnceAndItsEndToo) {
  UiPeer peer(dir.path());
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(peer.Accept());
  Make(false);
  auto loop = std::async(std::launch::async, [&] { RunUntilSleeps(100); });

  for (uint32_t cmd : {7u, 7u, 7u, static_cast<uint32_t>(DC_PAUSE), 7u, 8u, 8u, static_cast<uint32_t>(DC_STOP)}) {
    ASSERT_TRUE(UiPeer::SendCommand(cmd)) << cmd;
  }
  if (loop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    run = 0;
    IPC_Channel::Interrupt();
    FAIL() << "the loop did not leave on the stop command";
  }
  loop.get();
  EXPECT_EQ(sleeps.size(), 6u) << "one second after each unknown value";
  EXPECT_EQ(manager->GetStatus(), TaskManager::PAUSE);
  Logger::Destroy();
  const std::string log = ReadFile(log_path());
  EXPECT_EQ(Count(log, "): unknown command: [7] \n"), 2u) << "once per run\n" << log;
  EXPECT_EQ(Count(log, "): unknown command: [8] \n"), 1u) << log;
  EXPECT_EQ(Count(log, "[WARNING] client("), 1u) << log;
  EXPECT_EQ(Count(log, "): a known command again after 3 unknown ones\n"), 1u) << log;
}

TEST_F(CommandLoopTest, WithoutAServerAReloadPausesAndNeitherAResumeNorAReloadNamingNoneLetsTheTasksRun) {
  UiPeer peer(dir.path());
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(peer.Accept());
  Make(false);  // the file names no server
  auto loop = std::async(std::launch::async, [&] { RunUntilSleeps(100); });
  const std::string notice = "): no server is configured in '" + dir / "client.conf" +
                             "' (server and port): waiting for a reload that names one\n";
  auto notices = [&] { return Count(ReadFile(log_path()), notice); };

  ASSERT_TRUE(UiPeer::SendCommand(DC_RELOAD));
  ASSERT_TRUE(WaitFor([&] { return notices() == 1; }, 5000)) << ReadFile(log_path());
  EXPECT_EQ(manager->GetStatus(), TaskManager::PAUSE) << "a reload naming no server pauses";
  ASSERT_TRUE(UiPeer::SendCommand(DC_RESUME));
  ASSERT_TRUE(WaitFor([&] { return notices() == 2; }, 5000)) << ReadFile(log_path());
  EXPECT_EQ(manager->GetStatus(), TaskManager::PAUSE) << "a resume without a server leaves the tasks paused";

  // No task of this manager connects anywhere; the port named is one this
  // test holds, where nothing answers.
  const int held = HoldRefusingPort("127.0.0.1");
  ASSERT_GT(held, 0);
  WriteFile(dir / "client.conf",
            ReadFile(dir / "client.conf") + "server=127.0.0.1\nport=" + std::to_string(held) + "\n");
  ASSERT_TRUE(UiPeer::SendCommand(DC_RELOAD));
  ASSERT_TRUE(UiPeer::SendCommand(DC_STOP));
  if (loop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    run = 0;
    IPC_Channel::Interrupt();
    FAIL() << "the loop did not leave on the stop command";
  }
  loop.get();
  EXPECT_NE(manager->GetStatus(), TaskManager::PAUSE) << "a reload naming a server resumes";
  EXPECT_EQ(notices(), 2u) << ReadFile(log_path());
  EXPECT_TRUE(sleeps.empty());
}

}  // namespace
