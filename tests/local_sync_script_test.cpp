// Runs scripts/local-sync, the demo of two folders kept in step through the
// test server, with the programs of this build.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pathwend-support.h"
#include "test-support.h"

namespace {

class LocalSyncScriptTest : public ::testing::Test {
 protected:
  // The script beside a stand-in for scripts/setup (the build is there
  // already) and this build's programs in its build folder.
  void SetUp() override {
    std::filesystem::create_directories(top / "scripts");
    std::filesystem::copy_file(std::string(SOURCE_DIR) + "/scripts/local-sync", script());
    WriteFile(top / "scripts/setup", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(top / "scripts/setup", std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(std::filesystem::path(TOOLS_BIN_DIR).parent_path(), top / "build");
  }

  // What a failed check left running goes, by process id.
  void TearDown() override {
    for (int pid : Pids()) kill(pid, SIGKILL);
  }

  std::string script() const { return top / "scripts/local-sync"; }
  std::string demo() const { return dir / "demo"; }

  // The processes whose command line names the demo folder (and `program`).
  int Running(const std::string& program = "") const { return static_cast<int>(Pids(program).size()); }
  std::vector<int> Pids(const std::string& program = "") const {
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string cmdline = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      if (cmdline.find(demo()) != std::string::npos && cmdline.find(program) != std::string::npos) {
        pids.push_back(std::atoi(e->d_name));
      }
    }
    if (proc) closedir(proc);
    return pids;
  }

  // Starts the script as a script would start it in the background: with
  // SIGINT ignored, in a process group of its own (the one a Ctrl-C reaches).
  std::unique_ptr<Child> StartFromAScript() {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setsid", "/bin/bash", "-c", "trap '' INT; exec \"$0\" \"$1\"", script(), demo()});
    EXPECT_TRUE(WaitFor([&] { return child->Output().find("kept in step") != std::string::npos; }, 20000))
        << child->Output();
    // Server and two daemons.
    EXPECT_TRUE(WaitFor([&] { return Running("sync-server") == 1 && Running("client.conf") == 2; }, 10000))
        << child->Output();
    return child;
  }

  TempDir dir;
  TempDir top;
};

}  // namespace

TEST_F(LocalSyncScriptTest, CtrlCAndSigtermStopEverythingAlsoWhenStartedFromAScript) {
  struct Row {
    const char* name;
    bool whole_group;  // Ctrl-C reaches every process of the group
    int sig;
  } rows[] = {
      {"Ctrl-C", true, SIGINT},
      {"SIGINT to the script", false, SIGINT},
      {"SIGTERM to the script", false, SIGTERM},
  };
  for (const Row& r : rows) {
    std::unique_ptr<Child> demo_run = StartFromAScript();
    ASSERT_EQ(demo_run->Wait(0), -1) << r.name << "\n" << demo_run->Output();
    ASSERT_EQ(kill(r.whole_group ? -demo_run->pid() : demo_run->pid(), r.sig), 0) << r.name;
    EXPECT_NE(demo_run->Wait(20000), -1) << r.name << ": the script ends\n" << demo_run->Output();
    EXPECT_TRUE(WaitFor([&] { return Running() == 0; }, 10000)) << r.name << ": " << Running("sync-server")
                                                                << " servers, " << Running("client.conf")
                                                                << " daemons left\n" << demo_run->Output();
    // The next row starts afresh even after a failure.
    for (int pid : Pids()) kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Running() == 0; }, 10000));
  }
}

TEST_F(LocalSyncScriptTest, ASecondStartOnTheSameFolderIsRefused) {
  std::unique_ptr<Child> first = StartFromAScript();
  const SplitRun second = RunSplit({script(), demo()}, {}, 20000);
  EXPECT_NE(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.err.find("local-sync: " + demo() + " is in use by a running local-sync (process " +
                            std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(Running("sync-server"), 1) << "no second server";
  EXPECT_EQ(Running("client.conf"), 2) << "no more daemons";
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_NE(first->Wait(20000), -1) << first->Output();
  EXPECT_TRUE(WaitFor([&] { return Running() == 0; }, 10000));
}

// Everything stays in DIR, the trash too: a file removed on one side goes
// into the other daemon's trash inside DIR, never the user's own.
TEST_F(LocalSyncScriptTest, AFileRemovedOnOneSideGoesIntoATrashInsideTheDemoFolder) {
  std::unique_ptr<Child> run = StartFromAScript();
  WriteFile(demo() + "/a/sync/note.txt", "to be removed");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(demo() + "/b/sync/note.txt") == "to be removed"; }, 60000))
      << run->Output() << ReadFile(demo() + "/b/state/log/tallowmere_c.log");
  std::filesystem::remove(demo() + "/a/sync/note.txt");
  ASSERT_TRUE(WaitFor([&] { return !PathExists(demo() + "/b/sync/note.txt"); }, 60000))
      << ReadFile(demo() + "/b/state/log/tallowmere_c.log");
  EXPECT_EQ(ReadFile(demo() + "/b/data/Trash/files/note.txt"), "to be removed");
  EXPECT_TRUE(PathExists(demo() + "/b/data/Trash/info/note.txt.trashinfo"));
  ASSERT_TRUE(run->Signal(SIGTERM));
  EXPECT_NE(run->Wait(20000), -1) << run->Output();
  EXPECT_TRUE(WaitFor([&] { return Running() == 0; }, 10000));
}
