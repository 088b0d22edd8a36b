// The real daemon on a machine it shares with other users: whose
// configuration it takes, what it says of settings that expose the user,
// and which secrets stay out of its log and its file names.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "pathwend-support.h"
#include "rule-file-support.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr unsigned kNobody = 65534;
constexpr int kWaitMs = 60000;

class ClientTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "pipes");
    WriteRuleFile(db());
  }
  std::string watch() const { return dir / "sync root"; }
  std::string db() const { return dir / "state/db"; }
  std::string log() const { return ReadFile(dir / "state/log/tallowmere_c.log"); }
  std::string conf() const { return dir / "client.conf"; }
  std::vector<std::string> env() const { return {"TALLOWMERE_PIPE_DIR=" + dir / "pipes", "USERNAME=tester"}; }
  std::string Base() const {
    return "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n";
  }

  // A fresh log that shows the start-up lines.
  void PrepareLog() {
    std::filesystem::remove_all(dir / "state/log");
    std::filesystem::create_directories(dir / "state/log");
    WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=6\n");
  }

  // Starts the daemon on conf(): its exit code when it ended by itself
  // within 10 seconds, else -1 once it runs its command loop (it is then
  // stopped). `err` receives its standard error.
  int StartAndStop(std::string& err) {
    const std::string err_file = dir / "err.txt";
    Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf(), err_file}, env());
    int code = -1;
    const bool settled = WaitFor([&] {
      code = client.Wait(0);
      return code != -1 || log().find("main thread starts receiving events") != std::string::npos;
    }, 10000);
    if (settled && code == -1) {
      client.Signal(SIGTERM);
      EXPECT_EQ(client.Wait(10000), 0) << ReadFile(err_file);
    }
    err = ReadFile(err_file);
    return settled ? code : -2;
  }

  TempDir dir;
};

}  // namespace

// Whoever may write the configuration file chooses the folder the daemon
// hands over and the server it hands it to.
TEST_F(ClientTrustTest, AConfigurationFileAnotherUserOwnsOrMayWriteIsRefused) {
  struct Row {
    const char* name;
    mode_t mode;
    bool nobody_owns;     // chown to nobody first: needs root
    std::string extra;    // appended to the file
    bool refused;         // else the daemon runs
    std::string said;     // on standard error (and in the log when it runs)
    std::string not_said; // never on standard error
  };
  const std::string named = "the configuration file '" + conf() + "'";
  const Row rows[] = {
      {"writable by others", 0646, false, "", true,
       named + " may be written by others (mode 0646), who could make this daemon sync any of your folders with "
               "any server: refused (chmod go-w)\n",
       "main thread"},
      {"writable by its group", 0660, false, "", true, named + " may be written by its group (mode 0660)", ""},
      {"writable by everyone", 0666, false, "", true, named + " may be written by group and others (mode 0666)", ""},
      {"owned by another user", 0644, true, "", true,
       named + " belongs to another user (uid 65534), who could make this daemon sync any of your folders with any "
               "server: refused (it must be your own or root's)\n",
       ""},
      {"owned by another user, private", 0600, true, "", true, named + " belongs to another user (uid 65534)", ""},
      {"a password others may read", 0644, false, "password = \"hunter2-xyz\"\n", false,
       "[WARNING] client(", ""},
      {"a password others may read, the line", 0604, false, "password = \"hunter2-xyz\"\n", false,
       named + " holds a password and can be read by other users (mode 0604): chmod o-r\n", "hunter2-xyz"},
      {"a password only the group may read", 0640, false, "password = \"hunter2-xyz\"\n", false, "",
       "holds a password"},
      {"no password, readable by all", 0644, false, "", false, "", "holds a password"},
      {"ssl = true", 0600, false, "ssl = true\n", false,
       named + ": ssl = true, but this daemon enciphers nothing: the session and every file cross the network in "
               "clear; reach a server beyond a trusted network through a tunnel (ssh -L, a VPN)\n",
       ""},
      {"ssl = false", 0600, false, "ssl = false\n", false, "", "enciphers nothing"},
  };
  int skipped = 0;
  for (const Row& r : rows) {
    if (r.nobody_owns && geteuid() != 0) {
      ++skipped;
      continue;
    }
    PrepareLog();
    std::filesystem::remove(conf());
    WriteFile(conf(), Base() + r.extra);
    ASSERT_EQ(chmod(conf().c_str(), r.mode), 0) << r.name;
    if (r.nobody_owns) {
      ASSERT_EQ(chown(conf().c_str(), kNobody, kNobody), 0) << r.name;
    }
    std::string err;
    const int code = StartAndStop(err);
    if (r.refused) {
      EXPECT_EQ(code, 255) << r.name << "\n" << err;
      EXPECT_NE(err.find("[ERROR] client("), std::string::npos) << r.name << "\n" << err;
      EXPECT_FALSE(PathExists(watch())) << r.name << ": nothing is made for a refused file";
    } else {
      EXPECT_EQ(code, -1) << r.name << ": the daemon runs\n" << err;
      if (!r.said.empty()) {
        EXPECT_NE(log().find(r.said), std::string::npos) << r.name << "\n" << log();
      }
    }
    if (!r.said.empty()) {
      EXPECT_NE(err.find(r.said), std::string::npos) << r.name << "\n" << err;
    }
    if (!r.not_said.empty()) {
      EXPECT_EQ(err.find(r.not_said), std::string::npos) << r.name << "\n" << err;
      EXPECT_EQ(log().find(r.not_said), std::string::npos) << r.name << "\n" << log();
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows need root to give the file to another user (uid 65534)";
}

// An ordinary user's daemon takes a file root made for it (a system-wide
// configuration); only root can show it, by running the daemon as nobody.
TEST_F(ClientTrustTest, AnOrdinaryUsersDaemonTakesAFileOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the daemon runs as nobody with a file root owns";
  PrepareLog();
  WriteFile(conf(), Base());
  const std::string err_file = dir / "err.txt";
  const int code = AsOrdinaryUser(
      dir.path(),
      [&] {
        ASSERT_EQ(chown(conf().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(conf().c_str(), 0644), 0);
        // The socket folder is the daemon's user's own, closed to others.
        ASSERT_EQ(chown((dir / "pipes").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((dir / "pipes").c_str(), 0700), 0);
      },
      [&] {
        Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf(), err_file}, env());
        if (!WaitFor([&] { return log().find("main thread starts receiving events") != std::string::npos; }, 10000)) {
          return 1;
        }
        client.Signal(SIGTERM);
        return client.Wait(10000) == 0 ? 0 : 2;
      });
  EXPECT_EQ(code, 0) << ReadFile(err_file) << log();
}

// The session is a credential: neither it nor the password reaches a log
// line at any level, and a conflict copy made without `client` or `user`
// is named after the computer instead.
TEST_F(ClientTrustTest, TheSessionAndThePasswordReachNoLogLineAndNoFileName) {
  const std::string session = "Sess10n-k3y-qv7", password = "Pa55-w0rd-zx9";
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Describe();
  const std::string extra = "session=" + session + "\npassword=" + password + "\n";
  SyncClientProcess a{server.port(), extra};
  SyncClientProcess b{server.port(), extra};
  // Every component at its most talkative.
  std::string levels;
  for (const char* c :
       {"client_debug", "sysinfo_mgr", "channel_ui_debug", "client_task_mgr_debug", "detector_debug",
        "expander_debug", "worker_debug", "syncer_debug", "channel_debug", "connection_pool_debug",
        "proto_common_debug", "proto_client_debug", "conflict_checker_debug", "event_list_debug", "excep_list_debug",
        "event_db_debug", "sign_mgr_debug", "fstat_db_debug", "watchinfo_db_debug", "flist_debug", "file_op_debug", "rsapi_debug",
        "utility_debug"}) {
    levels += std::string(c) + "=7\n";
  }
  for (const SyncClientProcess* c : {&a, &b}) WriteFile(c->home() + "/state/log/tallowmere_c.debug", levels);
  a.Start();
  b.Start();

  WriteFile(a.watch() + "/shared.txt", "first");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(b.watch() + "/shared.txt") == "first"; }, kWaitMs)) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/shared.txt") != 0; }, kWaitMs));
  // B edits while it is down; A's edit reaches the server meanwhile: B's
  // edit becomes a conflict copy, which both computers and the server get.
  ASSERT_EQ(b.Stop(), 0);
  WriteFile(b.watch() + "/shared.txt", "b's edit");
  WriteFile(a.watch() + "/shared.txt", "a's edit");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/shared.txt") == "a's edit"; }, kWaitMs));
  b.Start();
  std::string copy;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : std::filesystem::directory_iterator(a.watch())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("shared_", 0) == 0) copy = name;
    }
    return !copy.empty();
  }, kWaitMs)) << b.Log();

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(copy.rfind("shared_" + std::string(host) + "@Torvanhelm_", 0), 0u) << copy;
  for (const std::string& top : {a.watch(), b.watch(), server.root(), a.home(), b.home()}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(session), std::string::npos) << e.path();
      EXPECT_EQ(name.find(password), std::string::npos) << e.path();
    }
  }
  const std::string logs = a.Log() + b.Log();
  EXPECT_NE(logs.find("[DEBUG] proto-common("), std::string::npos) << "the wire messages are logged";
  EXPECT_NE(logs.find("WriteSection: SPROTO_ID_SESSION, string, (" + std::to_string(session.size()) +
                      " characters, not logged)"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(session), std::string::npos) << "the session is in a log line";
  EXPECT_EQ(logs.find(password), std::string::npos) << "the password is in a log line";
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}
