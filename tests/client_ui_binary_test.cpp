// The real daemon steered by the real user-interface stand-in, clientctl.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "local-socket.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kClientctl = std::string(TOOLS_BIN_DIR) + "/clientctl/clientctl";

class ClientUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"state", "state/conf", "state/log", "pipes"}) {
      ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0) << d;
    }
    // The smallest rule file that is accepted: a version and nothing to exclude.
    WriteFile(dir / "state/conf/filter", "[Version]\nmajor = 1\nminor = 0\n");
    WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=7\nsysinfo_mgr=7\nchannel_ui_debug=7\n");
    ASSERT_GT(port, 0);
    WriteConf("127.0.0.1");
  }

  // The daemons reach for a server on a port this test holds on every local
  // address: their connections are refused, whatever runs on the machine.
  void WriteConf(const std::string& server) {
    WriteFile(conf(), "watch=\"" + dir / "sync root" + "\"\ndb_loc=\"" + dir / "state/db" +
                          "\"\nnative_client=0\nserver=" + server + "\nport=" + std::to_string(port) + "\n");
  }
  std::string conf() const { return dir / "client.conf"; }
  std::string log() { return ReadFile(dir / "state/log/tallowmere_c.log"); }
  std::vector<std::string> env() const { return {"TALLOWMERE_PIPE_DIR=" + dir / "pipes", "USERNAME=tester"}; }
  std::string cmd_socket() const { return dir / "pipes/tallowmere_cmdtester"; }

  int Ctl(const std::string& verb) { return RunProgram({kClientctl, verb}, env()).exit_code; }

  // The user-interface channel and the command loop logged no error (the
  // server these daemons are given refuses them, which is one).
  static void NoUiErrors(const std::string& text) {
    for (const char* unwanted : {"[ERROR] channel-ui-win(", "[ERROR] client(", "unknown command"}) {
      EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << text;
    }
  }

  // A second daemon of the same user, with folders of its own: its
  // configuration file, `extra` appended.
  std::string SecondDaemonConf(const std::string& extra) {
    for (const char* d : {"second", "second/conf", "second/log"}) mkdir((dir / d).c_str(), 0700);
    WriteFile(dir / "second/conf/filter", "[Version]\nmajor = 1\nminor = 0\n");
    WriteFile(dir / "second/log/tallowmere_c.debug", "client_debug=7\nchannel_ui_debug=7\n");
    const std::string second_conf = dir / "second.conf";
    WriteFile(second_conf, "watch=\"" + dir / "second root" + "\"\ndb_loc=\"" + dir / "second/db" + "\"\nserver=127.0.0.1\nport=" +
                               std::to_string(port) + "\n" + extra);
    return second_conf;
  }

  bool LogHas(const std::string& text, int timeout_ms = 5000) {
    return WaitFor([&] { return log().find(text) != std::string::npos; }, timeout_ms);
  }

  // Runs one statement on the daemon's file-status database.
  void Sql(const std::string& sql, int* first_int = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "state/db/file-status.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const int rc = sqlite3_step(st);
    if (first_int) *first_int = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  TempDir dir;
  const int port = HoldRefusingPort();
};

TEST_F(ClientUiTest, PauseResumeReloadAndStopThroughTheSockets) {
  // A parked event from an earlier run: queued again at start-up.
  ASSERT_EQ(mkdir((dir / "state/db").c_str(), 0700), 0);
  WriteFile(dir / "state/db/excep.list", "3 34 1205 /docs/a.txt\n");

  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000))
      << listen.Output();
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << client.Output() << log();
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << log();
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("daemon connected") != std::string::npos; }, 5000));

  EXPECT_EQ(Ctl("pause"), 0);
  EXPECT_EQ(Ctl("resume"), 0);
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("status 10 syncing") != std::string::npos; }, 5000))
      << "resumed with the parked event queued\n" << listen.Output();
  EXPECT_EQ(listen.Output().find("status 12"), std::string::npos) << "the pause is not reported";

  EXPECT_EQ(Ctl("pause"), 0);
  WriteConf("127.0.0.3");
  EXPECT_EQ(Ctl("reload"), 0);
  ASSERT_TRUE(LogHas("ip: 127.0.0.3")) << log();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = listen.Output();
        const size_t first = out.find("status 10 syncing");
        return first != std::string::npos && out.find("status 10 syncing", first + 1) != std::string::npos;
      },
      5000))
      << "reload resumes a paused daemon\n" << listen.Output();

  // A row left syncing while the daemon runs is reset by the stop.
  Sql("INSERT INTO fstatinfo (path, fileType, syncStatus) VALUES ('/x/busy', 0, 2)");
  const auto t0 = Clock::now();
  EXPECT_EQ(Ctl("stop"), 0);
  EXPECT_EQ(client.Wait(5000), 0) << client.Output();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
  int status = 0;
  Sql("SELECT syncStatus FROM fstatinfo WHERE path = '/x/busy'", &status);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(PathExists(cmd_socket())) << "the command socket goes with the daemon";

  EXPECT_EQ(listen.Wait(5000), 0) << listen.Output();
  EXPECT_NE(listen.Output().find("daemon gone"), std::string::npos) << listen.Output();
  EXPECT_NE(log().find("main thread down"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "state/db/excep.list"), "3 34 1205 /docs/a.txt\n") << "kept until it succeeds";
}

TEST_F(ClientUiTest, ReloadReadsTheFileNamedAtStartNotOneOfThatNameInTheWatchedFolder) {
  // The daemon changes into the watched folder: a configuration named by a
  // relative path must not be looked up there again, where anyone who can
  // put a file into the synchronised folder could name another server.
  ASSERT_EQ(mkdir((dir / "sync root").c_str(), 0700), 0);
  WriteFile(dir / "sync root/client.conf", "server=10.66.66.66\nport=4242\n");
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child client({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" client.conf", dir.path(), CLIENT_BIN}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << client.Output() << log();
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << log();

  WriteConf("127.0.0.2");
  EXPECT_EQ(Ctl("reload"), 0);
  ASSERT_TRUE(LogHas("CLIENT_INFO Reload ip & port")) << log();
  ASSERT_TRUE(LogHas("ip: 127.0.0.2")) << log();
  EXPECT_EQ(log().find("10.66.66.66"), std::string::npos) << log();
  EXPECT_EQ(log().find("port: 4242"), std::string::npos) << log();
  EXPECT_EQ(Ctl("stop"), 0);
  EXPECT_EQ(client.Wait(5000), 0) << client.Output();
}

TEST_F(ClientUiTest, UnknownCommandIsLoggedAndTheLoopGoesOn) {
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << client.Output() << log();

  // clientctl sends only the four commands; a raw peer sends the value 7.
  const int fd = LocalSocketConnect(cmd_socket(), 2000, 2000);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(LocalSocketSend(fd, "\x07\x00\x00\x00", 4, false), 0);
  LocalSocketClose(fd);
  ASSERT_TRUE(LogHas("unknown command: [7]")) << log();
  EXPECT_EQ(Ctl("stop"), 0);
  EXPECT_EQ(client.Wait(5000), 0) << client.Output();
}

TEST_F(ClientUiTest, SigtermDuringAWaitForACommandStopsAtOnce) {
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << client.Output() << log();
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << log();

  // No command ever comes: ending at all shows the signal ended the wait.
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_EQ(listen.Wait(3000), 0) << listen.Output();
}

// native_client left out and no user interface running: said once, in
// words, with the place the daemon waits for one; no [ERROR] lines; a user
// interface that comes later is found and steers the daemon.
TEST_F(ClientUiTest, WithoutAUserInterfaceTheDaemonSaysOnceWhereItWaitsForOneAndTakesOneThatComes) {
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << client.Output() << log();
  const std::string said = "Could not open pipe: no user interface is listening on " + dir / "pipes/tallowmere_eventtester" +
                           " (No such file or directory): the daemon syncs on, waits for one there and takes no "
                           "commands until it comes (a daemon meant to run without one is configured with "
                           "native_client = true)\n";
  // Several passes of the command loop, each a look for a user interface.
  ASSERT_TRUE(WaitFor([&] { return log().find("CLIENT_INFO") != std::string::npos; }, 5000));
  EXPECT_EQ(client.Wait(2500), -1) << "the daemon ended:\n" << client.Output() << log();
  std::string text = log();
  EXPECT_NE(text.find("[WARNING] channel-ui-win("), std::string::npos) << text;
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(text.find(said), text.rfind(said)) << "said once\n" << text;
  EXPECT_NE(client.Output().find(said), std::string::npos) << "and on standard error\n" << client.Output();
  NoUiErrors(text);
  EXPECT_FALSE(PathExists(cmd_socket()));
  EXPECT_EQ(Ctl("stop"), 2) << "no command socket to reach";

  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("daemon connected") != std::string::npos; }, 10000))
      << listen.Output() << log();
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << log();
  EXPECT_TRUE(LogHas("a user interface listens on " + dir / "pipes/tallowmere_eventtester" + " now")) << log();
  // It is told the status at once, not only at the next change.
  EXPECT_TRUE(WaitFor([&] { return listen.Output().find("status 11 idle") != std::string::npos; }, 5000))
      << listen.Output();
  EXPECT_EQ(Ctl("stop"), 0);
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_EQ(listen.Wait(5000), 0) << listen.Output();
  NoUiErrors(log());
}

TEST_F(ClientUiTest, ANativeClientTellsNoUserInterfaceAndClientctlSaysItTakesNoCommands) {
  WriteFile(conf(), "watch=\"" + dir / "sync root" + "\"\ndb_loc=\"" + dir / "state/db" +
                        "\"\nnative_client=true\nserver=127.0.0.1\nport=" + std::to_string(port) + "\n");
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << client.Output() << log();
  ASSERT_TRUE(LogHas("native client: no user interface is told anything")) << log();
  // The settings name the server it is given, not a socket it never uses.
  EXPECT_TRUE(LogHas("):   port: " + std::to_string(port) + "\n")) << log();
  EXPECT_NE(log().find("):   native client: no user interface\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("domain socket"), std::string::npos) << log();
  EXPECT_FALSE(PathExists(cmd_socket()));
  const RunResult stop = RunProgram({kClientctl, "stop"}, env());
  EXPECT_EQ(stop.exit_code, 4) << stop.out;
  EXPECT_NE(stop.out.find("clientctl: the daemon (process " + std::to_string(client.pid()) +
                          ") takes no commands: it runs as a native client"),
            std::string::npos)
      << stop.out;
  EXPECT_EQ(log().find("Could not open pipe"), std::string::npos) << log();
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_EQ(listen.Output().find("daemon connected"), std::string::npos) << listen.Output();
  EXPECT_EQ(Ctl("stop"), 2) << "the marker goes with the daemon";
}

// Two daemons of one user, each with its own folders: the second finds the
// command socket taken, takes one of its own and says where; clientctl
// reaches each, tells which one took a command, and names the other.
TEST_F(ClientUiTest, TwoDaemonsOfOneUserAreEachReachedByClientctl) {
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child first({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << first.Output() << log();
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << log();

  const std::string second_conf = SecondDaemonConf("native_client=0\n");
  const std::string second_log = dir / "second/log/tallowmere_c.log";
  Child second({CLIENT_BIN, second_conf}, env());
  const std::string own = cmd_socket() + "." + std::to_string(second.pid());
  ASSERT_TRUE(WaitFor([&] { return PathExists(own); }, 10000)) << second.Output() << ReadFile(second_log);
  const std::string said = "the command socket " + cmd_socket() +
                           " is in use by another daemon of this user: this daemon (process " +
                           std::to_string(second.pid()) + ") takes its commands on " + own + " (clientctl --pid " +
                           std::to_string(second.pid()) + ")";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(second_log).find(said) != std::string::npos; }, 5000))
      << ReadFile(second_log);
  EXPECT_NE(second.Output().find("[WARNING] channel-ui-win("), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find(said), std::string::npos) << second.Output();

  // Each is reached by its process id; without one the first is, and the
  // answer says so and names the second.
  const RunResult pause_second =
      RunProgram({kClientctl, "--pid", std::to_string(second.pid()), "pause"}, env());
  EXPECT_EQ(pause_second.exit_code, 0) << pause_second.out;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(second_log).find("Get daemon ctrl cmd: 3") != std::string::npos; }, 5000))
      << ReadFile(second_log);
  EXPECT_EQ(log().find("Get daemon ctrl cmd: 3"), std::string::npos) << "the pause went to the second only";
  EXPECT_EQ(Ctl("pause"), 0);
  EXPECT_TRUE(LogHas("Get daemon ctrl cmd: 3")) << log();
  const RunResult resume = RunProgram({kClientctl, "resume"}, env());
  EXPECT_EQ(resume.exit_code, 0) << resume.out;
  EXPECT_NE(resume.out.find("clientctl: resume went to the daemon of process " + std::to_string(first.pid()) +
                            " on " + cmd_socket()),
            std::string::npos)
      << resume.out;
  EXPECT_NE(resume.out.find("clientctl: the daemon of process " + std::to_string(second.pid()) +
                            " takes commands on " + own + ": clientctl --pid " + std::to_string(second.pid()) +
                            " resume"),
            std::string::npos)
      << resume.out;
  EXPECT_TRUE(LogHas("Get daemon ctrl cmd: 2")) << log();
  EXPECT_EQ(RunProgram({kClientctl, "--pid", std::to_string(second.pid()), "resume"}, env()).exit_code, 0);
  // The user interface hears both, each line naming its daemon: a resume
  // is answered with the status.
  for (const Child* c : {&first, &second}) {
    const std::string pid = std::to_string(c->pid());
    EXPECT_TRUE(WaitFor([&] { return listen.Output().find("daemon connected (process " + pid + ")") != std::string::npos; },
                        5000))
        << listen.Output();
    EXPECT_TRUE(WaitFor([&] { return listen.Output().find("process " + pid + ": status 1") != std::string::npos; }, 5000))
        << listen.Output();
  }
  // A process id that is neither daemon's reaches neither.
  const RunResult wrong = RunProgram({kClientctl, "--pid", std::to_string(listen.pid()), "stop"}, env());
  EXPECT_EQ(wrong.exit_code, 2) << wrong.out;
  EXPECT_NE(wrong.out.find("no daemon of process " + std::to_string(listen.pid()) + " takes commands"),
            std::string::npos)
      << wrong.out;

  EXPECT_EQ(RunProgram({kClientctl, "--pid", std::to_string(first.pid()), "stop"}, env()).exit_code, 0);
  EXPECT_EQ(first.Wait(5000), 0) << first.Output() << log();
  EXPECT_EQ(second.Wait(0), -1) << "the second daemon runs on";
  EXPECT_EQ(RunProgram({kClientctl, "--pid", std::to_string(second.pid()), "stop"}, env()).exit_code, 0);
  EXPECT_EQ(second.Wait(5000), 0) << second.Output();
  EXPECT_FALSE(PathExists(own)) << "the second daemon's socket goes with it";
  EXPECT_EQ(listen.Wait(5000), 0) << "listen ends when the last daemon has gone\n" << listen.Output();
  for (const std::string& text : {log(), ReadFile(second_log)}) NoUiErrors(text);
}

// Two native daemons of one user: each marks itself; the one that stops
// takes only its own marker, so clientctl still tells the other apart from
// a daemon that is not running.
TEST_F(ClientUiTest, TwoNativeDaemonsOfOneUserAreEachToldApart) {
  WriteFile(conf(), "watch=\"" + dir / "sync root" + "\"\ndb_loc=\"" + dir / "state/db" +
                        "\"\nnative_client=true\nserver=127.0.0.1\nport=" + std::to_string(port) + "\n");
  const std::string marker = cmd_socket() + ".native";
  Child first({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(marker) == std::to_string(first.pid()) + "\n"; }, 5000))
      << first.Output() << log();
  Child second({CLIENT_BIN, SecondDaemonConf("native_client=true\n")}, env());
  const std::string own = cmd_socket() + "." + std::to_string(second.pid()) + ".native";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(own) == std::to_string(second.pid()) + "\n"; }, 5000))
      << second.Output() << ReadFile(dir / "second/log/tallowmere_c.log");
  EXPECT_EQ(ReadFile(marker), std::to_string(first.pid()) + "\n") << "the first daemon's marker stays its own";
  const std::string said = "the native-client marker " + marker +
                           " names another running daemon of this user (process " + std::to_string(first.pid()) +
                           "): this daemon (process " + std::to_string(second.pid()) + ") marks itself in " + own;
  EXPECT_TRUE(WaitFor([&] { return second.Output().find(said) != std::string::npos; }, 5000)) << second.Output();
  for (const Child* c : {&first, &second}) {
    const RunResult r = RunProgram({kClientctl, "--pid", std::to_string(c->pid()), "stop"}, env());
    EXPECT_EQ(r.exit_code, 4) << r.out;
    EXPECT_NE(r.out.find("the daemon (process " + std::to_string(c->pid()) + ") takes no commands"),
              std::string::npos)
        << r.out;
  }

  // The second stops first: the first is still told as a native client.
  ASSERT_TRUE(second.Signal(SIGTERM));
  EXPECT_EQ(second.Wait(10000), 0) << second.Output();
  EXPECT_FALSE(PathExists(own));
  const RunResult stop = RunProgram({kClientctl, "stop"}, env());
  EXPECT_EQ(stop.exit_code, 4) << stop.out;
  EXPECT_NE(stop.out.find("the daemon (process " + std::to_string(first.pid()) + ") takes no commands"),
            std::string::npos)
      << stop.out;
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(10000), 0) << first.Output();
  EXPECT_FALSE(PathExists(marker));
}

// A native-client marker another user made first in a shared folder is
// never written through: the daemon marks itself under a name of its own.
TEST_F(ClientUiTest, ANativeMarkerAnotherUserMadeFirstIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the marker is given to another user (uid 65534)";
  WriteFile(conf(), "watch=\"" + dir / "sync root" + "\"\ndb_loc=\"" + dir / "state/db" +
                        "\"\nnative_client=true\nserver=127.0.0.1\nport=" + std::to_string(port) + "\n");
  const std::string marker = cmd_socket() + ".native";
  WriteFile(marker, "1\n");
  ASSERT_EQ(chown(marker.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(marker.c_str(), 0666), 0);
  Child client({CLIENT_BIN, conf()}, env());
  const std::string own = cmd_socket() + "." + std::to_string(client.pid()) + ".native";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(own) == std::to_string(client.pid()) + "\n"; }, 5000))
      << client.Output() << log();
  EXPECT_TRUE(WaitFor([&] {
    return client.Output().find("the native-client marker " + marker + " was made by another user") !=
           std::string::npos;
  }, 5000)) << client.Output();
  EXPECT_EQ(ReadFile(marker), "1\n") << "the other user's file is not written";
  const RunResult stop = RunProgram({kClientctl, "--pid", std::to_string(client.pid()), "stop"}, env());
  EXPECT_EQ(stop.exit_code, 4) << stop.out;
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_EQ(ReadFile(marker), "1\n");
  EXPECT_FALSE(PathExists(own));
}

// Without TALLOWMERE_PIPE_DIR and XDG_RUNTIME_DIR (cron, a plain ssh login)
// the sockets live under $TMPDIR, which other users share. What another user
// put there first (sockets that listen on the names, a folder of the user's
// folder name with such sockets inside, a link, a file) does not keep the
// user's own clientctl from the daemon: both pass over them, the daemon
// names each once, and nothing reaches the other user's sockets.
TEST_F(ClientUiTest, SquattedSocketNamesInASharedTmpDoNotKeepClientctlFromTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the names are taken first by another user (uid 65534)";
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string base = shared + "/tallowmere-" + std::to_string(geteuid());
  // The names the sockets had in the shared folder itself.
  OtherUserListener old_cmd(shared + "/tallowmere_cmdtester"), old_event(shared + "/tallowmere_eventtester");
  ASSERT_TRUE(old_cmd.ok() && old_event.ok());
  // The folder of the user's: another user's, listening on both names inside.
  ASSERT_TRUE(MkdirAsOtherUser(base, 0777));
  OtherUserListener cmd(base + "/tallowmere_cmdtester"), event(base + "/tallowmere_eventtester");
  ASSERT_TRUE(cmd.ok() && event.ok());
  ASSERT_TRUE(SymlinkAsOtherUser(base, base + "-1"));
  ASSERT_TRUE(WriteFileAsOtherUser(base + "-2", "", 0666));
  const std::string own = base + "-3";
  const std::vector<std::string> shared_env{"TALLOWMERE_PIPE_DIR=", "XDG_RUNTIME_DIR=", "TMPDIR=" + shared,
                                            "USERNAME=tester"};

  Child listen({kClientctl, "listen"}, shared_env);
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on ") != std::string::npos; }, 5000))
      << listen.Output();
  EXPECT_NE(listen.Output().find("listening on " + own + "/tallowmere_eventtester\n"), std::string::npos)
      << listen.Output();
  Child client({CLIENT_BIN, conf()}, shared_env);
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("daemon connected") != std::string::npos; }, 10000))
      << listen.Output() << client.Output() << log();
  ASSERT_TRUE(WaitFor([&] { return PathExists(own + "/tallowmere_cmdtester"); }, 5000)) << client.Output() << log();
  const RunResult pause = RunProgram({kClientctl, "pause"}, shared_env);
  EXPECT_EQ(pause.exit_code, 0) << pause.out;
  EXPECT_NE(pause.out.find("clientctl: the socket folder " + base + " (it belongs to another user (uid 65534)) is "
                           "not used: the sockets are in " + own),
            std::string::npos)
      << pause.out;
  ASSERT_TRUE(LogHas("Get daemon ctrl cmd: 3")) << log();

  const std::string said = client.Output();
  for (const std::string& passed : {base + " (it belongs to another user (uid 65534))",
                                    base + "-1 (it is a symbolic link)", base + "-2 (it is not a folder)"}) {
    const std::string line = "the socket folder " + passed + " is not used: the user-interface sockets are in " + own;
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << line << "\n" << said;
  }
  const RunResult stop = RunProgram({kClientctl, "stop"}, shared_env);
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_TRUE(WaitFor([&] { return listen.Output().find("daemon gone") != std::string::npos; }, 5000))
      << listen.Output();
  EXPECT_EQ(listen.Wait(5000), 0) << listen.Output();
  EXPECT_EQ(old_cmd.Accepted() + old_event.Accepted() + cmd.Accepted() + event.Accepted(), 0)
      << "nothing reaches the other user's sockets";
  NoUiErrors(log());
  const struct stat folder = [&] {
    struct stat st {};
    lstat(own.c_str(), &st);
    return st;
  }();
  EXPECT_EQ(folder.st_uid, geteuid());
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(ClientUiTest, WithoutAServerTheDaemonSaysSoOnceWaitsQuietlyAndSyncsOnceAReloadNamesOne) {
  // A user interface may write the server into the file later: no server
  // and no port is not an error.
  SyncServerProcess server;
  ASSERT_TRUE(server.running()) << server.Describe();
  const std::string base = "watch=\"" + dir / "sync root" + "\"\ndb_loc=\"" + dir / "state/db" + "\"\nnative_client=false\n";
  WriteFile(conf(), base + "server=\"\"\n");
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  Child client({CLIENT_BIN, conf()}, env());
  ASSERT_TRUE(WaitFor([&] { return PathExists(cmd_socket()); }, 5000)) << client.Output() << log();
  ASSERT_TRUE(LogHas("main thread starts receiving events")) << log();
  WriteFile(dir / "sync root/a.txt", "first words");

  // A reload that still names no server changes nothing. By the time it is
  // done the syncer has long had its first turn.
  EXPECT_EQ(Ctl("reload"), 0);
  ASSERT_TRUE(LogHas("CLIENT_INFO Reload ip & port")) << log();
  EXPECT_EQ(Ctl("resume"), 0);
  const std::string notice = "no server is configured in '" + conf() + "'";
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = log();
    return text.find(notice) != text.rfind(notice);
  }, 5000)) << "the reload is answered\n" << log();
  EXPECT_EQ(client.Wait(0), -1) << client.Output();
  const std::string said = client.Output();
  EXPECT_NE(said.find("[WARNING] client("), std::string::npos) << said;
  EXPECT_NE(said.find(notice + " (server and port): waiting for a reload that names one\n"), std::string::npos)
      << said;
  EXPECT_EQ(said.find(notice), said.rfind(notice)) << "said once on standard error\n" << said;
  const std::string waiting = log();
  for (const char* unwanted : {"[CRIT]", "[ERROR]", "rgumants", "cannot reach the server"}) {
    EXPECT_EQ(waiting.find(unwanted), std::string::npos) << unwanted << "\n" << waiting;
  }
  EXPECT_FALSE(PathExists(server.root() + "/a.txt"));

  WriteFile(conf(), base + "server=127.0.0.1\nport=" + std::to_string(server.port()) + "\n");
  EXPECT_EQ(Ctl("reload"), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/a.txt") == "first words"; }, 60000))
      << log() << server.Output();
  EXPECT_EQ(Ctl("stop"), 0);
  EXPECT_EQ(client.Wait(5000), 0) << client.Output();
}

TEST_F(ClientUiTest, ASecondListenerIsRefused) {
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  const RunResult again = RunProgram({kClientctl, "listen"}, env());
  EXPECT_EQ(again.exit_code, 3) << again.out;
  EXPECT_NE(again.out.find("another user interface is listening"), std::string::npos) << again.out;
  listen.Signal(SIGTERM);
  EXPECT_EQ(listen.Wait(3000), 0) << listen.Output();
}

TEST_F(ClientUiTest, ClientctlTellsItsFailures) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  } rows[] = {
      {"no verb", {}, 1, "usage"},
      {"unknown verb", {"frobnicate"}, 1, "usage"},
      {"no daemon to stop", {"stop"}, 2, "not running"},
      {"no daemon to pause", {"pause"}, 2, "not running"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {kClientctl};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const RunResult res = RunProgram(argv, env());
    EXPECT_EQ(res.exit_code, r.exit_code) << r.name << "\n" << res.out;
    EXPECT_NE(res.out.find(r.says), std::string::npos) << r.name << "\n" << res.out;
  }
}

TEST_F(ClientUiTest, ListenEndsOnSigtermAndRemovesItsSocket) {
  Child listen({kClientctl, "listen"}, env());
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, 5000));
  ASSERT_TRUE(PathExists(dir / "pipes/tallowmere_eventtester"));
  ASSERT_TRUE(listen.Signal(SIGTERM));
  EXPECT_EQ(listen.Wait(3000), 0) << listen.Output();
  EXPECT_FALSE(PathExists(dir / "pipes/tallowmere_eventtester"));
}

}  // namespace
