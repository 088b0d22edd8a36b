// The usual set-up mistakes, with the real daemon: each cause named once,
// in words, with its path or address; its repeats below "[WARNING]"; its
// mending said once.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "pathwend-support.h"
#include "proto-client.h"
#include "rule-file-support.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;

// Root may write into any folder: to meet a watched folder it may not write
// into, the daemon runs as the ordinary user nobody (through setpriv), with
// its private folder `home` opened to everyone (its files readable) and
// `watch` left to root, mode 0755. An ordinary user running the tests closes `watch` to itself
// (mode 0555). Fills `prefix` with what the daemon is started through; false
// (with `why`) when neither can be done here.
bool CloseToTheDaemon(const std::string& home, const std::string& watch, std::vector<std::string>* prefix,
                      std::string* why) {
  prefix->clear();
  if (geteuid() != 0) return chmod(watch.c_str(), 0555) == 0;
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    *why = "running as root without /usr/bin/setpriv: the daemon cannot be run as an ordinary user";
    return false;
  }
  chmod(home.c_str(), 0777);
  // Folders open to all; files readable only: the daemon refuses a
  // configuration file others may write.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (!e.is_symlink()) chmod(e.path().c_str(), e.is_directory() ? 0777 : 0644);
  }
  chmod(watch.c_str(), 0755);
  // The daemon's sockets lie in its state folder, which must be its own and
  // closed to others' writes (else it passes it over for one in /tmp).
  chown((home + "/state").c_str(), 65534, 65534);
  chmod((home + "/state").c_str(), 0755);
  *prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return true;
}

// Opens the folder `CloseToTheDaemon` closed again.
void Reopen(const std::string& watch) { chmod(watch.c_str(), geteuid() == 0 ? 0777 : 0755); }

class SetupMistakeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("TALLOWMERE_PIPE_DIR"); }
  // With `make_watch`, the watched folder is there already.
  std::string Conf(const std::string& extra, bool make_watch = true) {
    if (make_watch) std::filesystem::create_directories(watch());
    WriteRuleFile(db());
    std::filesystem::create_directories(dir / "state/log");
    WriteFile(dir / "state/log/tallowmere_c.debug", "channel_debug=7\n");
    const std::string p = dir / "client.conf";
    WriteFile(p, "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n" + extra);
    return p;
  }
  std::string watch() const { return dir / "sync root"; }
  std::string db() const { return dir / "state/db"; }
  std::string Log() const { return ReadFile(dir / "state/log/tallowmere_c.log"); }

  TempDir dir;
};

}  // namespace

// What stands at the path of `watch` decides at start-up: a folder that is
// missing is made and said so (a typo would otherwise go unnoticed while the
// server's files fill a new folder); anything but a folder ends start-up.
TEST_F(SetupMistakeTest, TheWatchedFolderIsMadeWithAWordOrRefusedWhenItIsNoFolder) {
  struct Row {
    const char* name;
    std::function<void()> make;  // puts what stands at the path
    bool runs;                   // the daemon starts (else exit status 255)
    std::string line;            // on standard error, and in the log when it runs
  };
  const std::string made = "the watched folder '" + watch() + "' did not exist and was made";
  const std::string no_folder = "): the watched folder '" + watch() + "' is not a folder\n";
  const Row rows[] = {
      {"missing", [] {}, true, "[WARNING] client("},
      {"a file in its place", [&] { WriteFile(watch(), "x"); }, false, no_folder},
      {"a FIFO in its place", [&] { mkfifo(watch().c_str(), 0600); }, false, no_folder},
  };
  for (const Row& r : rows) {
    std::filesystem::remove_all(dir / "state");
    std::filesystem::remove_all(watch());
    r.make();
    const std::string conf = Conf("", false);
    Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf, dir / "err.txt"});
    if (!r.runs) {
      EXPECT_EQ(client.Wait(10000), 255) << r.name << "\n" << ReadFile(dir / "err.txt");
      EXPECT_NE(ReadFile(dir / "err.txt").find("[ERROR] client("), std::string::npos) << r.name;
      EXPECT_NE(ReadFile(dir / "err.txt").find(r.line), std::string::npos) << r.name << "\n"
                                                                          << ReadFile(dir / "err.txt");
      EXPECT_FALSE(std::filesystem::is_directory(watch())) << r.name;
      continue;
    }
    // The stop handlers are in place once the event database exists.
    ASSERT_TRUE(WaitFor([&] {
      return (Log().find(made) != std::string::npos && PathExists(db() + "/event-db.sqlite")) || client.Wait(0) >= 0;
    }, 10000)) << r.name << "\n" << ReadFile(dir / "err.txt") << Log();
    ASSERT_TRUE(client.Signal(SIGTERM)) << r.name;
    EXPECT_EQ(client.Wait(10000), 0) << r.name;
    const std::string err = ReadFile(dir / "err.txt");
    EXPECT_EQ(CountOf(err, made), 1) << r.name << "\n" << err;
    EXPECT_NE(err.find(r.line), std::string::npos) << r.name << "\n" << err;
    EXPECT_EQ(CountOf(Log(), made), 1) << r.name << "\n" << Log();
    EXPECT_TRUE(std::filesystem::is_directory(watch())) << r.name;
  }
  // A folder that is there is taken without a word.
  std::filesystem::remove_all(dir / "state");
  std::filesystem::remove_all(watch());
  const std::string conf = Conf("");
  Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf, dir / "err.txt"});
  ASSERT_TRUE(WaitFor([&] { return PathExists(db() + "/event-db.sqlite") || client.Wait(0) >= 0; }, 10000));
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0);
  EXPECT_EQ(ReadFile(dir / "err.txt").find("did not exist"), std::string::npos) << ReadFile(dir / "err.txt");
}

// A start that fails on what can be checked before anything is made (here
// the rule file is missing) leaves no new watched folder behind, and says
// nothing of one.
TEST_F(SetupMistakeTest, AStartThatFailsLeavesNoWatchedFolderBehind) {
  const std::string conf = Conf("", false);
  std::filesystem::remove(dir / "state/conf/filter");
  Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf, dir / "err.txt"});
  EXPECT_EQ(client.Wait(10000), 255) << ReadFile(dir / "err.txt");
  const std::string err = ReadFile(dir / "err.txt");
  EXPECT_NE(err.find("Failed to load filter"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not exist"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(watch()));
  // Said in the log too, which is opened before.
  EXPECT_NE(Log().find("[ERROR] client("), std::string::npos) << Log();
}

// A watched folder the daemon may not write into: changes made in it still
// go up, but nothing from the server can be placed. Named once at start-up
// (standard error and the log), the downloads wait without error lines, and
// the mending is said once, after which the server's files arrive.
TEST(SetupMistakeServerTest, AWatchedFolderTheDaemonCannotWriteIntoIsNamedOnceAndItsMendingToo) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  ASSERT_EQ(WriteAsOtherClient(server, "one.txt", "from the server"), SPROTO_RES_OK);
  ASSERT_EQ(WriteAsOtherClient(server, "two.txt", "also from the server"), SPROTO_RES_OK);
  SyncClientProcess client(server.port());
  std::vector<std::string> prefix;
  std::string why;
  if (!CloseToTheDaemon(client.home(), client.watch(), &prefix, &why)) GTEST_SKIP() << why;
  client.StartAs(prefix);
  // Tried again and again while the folder stays closed.
  ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), "DownloadRemote: '/one.txt' waits") >= 3; }, kWaitMs))
      << client.Output() << client.Log();
  WriteFile(client.watch() + "/made here.txt", "made here");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/made here.txt") == "made here"; }, kWaitMs))
      << client.Log();

  const std::string named = "the watched folder '" + client.watch() +
                            "' cannot be written by this daemon (Permission denied): changes made in it are still "
                            "uploaded, but the server's changes cannot be placed in it until it can\n";
  const std::string out = client.Output();
  EXPECT_EQ(CountOf(out, "[ERROR] client("), 1) << out;
  EXPECT_EQ(CountOf(out, named), 1) << out;
  std::string log = client.Log();
  EXPECT_EQ(CountOf(log, "[ERROR] client("), 1) << log;
  EXPECT_EQ(CountOf(log, named), 1) << log;
  // The working folder, which cannot be made either, is the file-operation
  // module's one line; nothing else is a problem.
  EXPECT_LE(CountOf(log, "] file-op-win("), 1) << log;
  EXPECT_EQ(ProblemLinesExcept(log, {named.substr(0, named.size() - 1), "] file-op-win("}), "") << log;

  Reopen(client.watch());
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(client.watch() + "/one.txt") == "from the server" &&
           ReadFile(client.watch() + "/two.txt") == "also from the server";
  }, kWaitMs)) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  log = client.Log();
  const std::string mended = "[WARNING] client(";
  EXPECT_EQ(CountOf(log, "): the watched folder '" + client.watch() +
                           "' can be written again: the server's changes are placed in it again\n"),
            1)
      << log;
  EXPECT_EQ(CountOf(log, mended), 1) << log;
  EXPECT_EQ(CountOf(log, named), 1) << log;
}

// `server` may be a host name: the platform's resolver gives its address.
TEST(SetupMistakeServerTest, AServerGivenByAHostNameIsReached) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port(), "server=localhost\n");
  WriteFile(client.watch() + "/a.txt", "through localhost");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(server.root() + "/a.txt") == "through localhost"; }, kWaitMs))
      << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  EXPECT_EQ(ProblemLinesExcept(client.Log(), {}), "") << client.Log();
}

// A name the resolver does not know is named once, like an unreachable
// server, with the name as written.
TEST_F(SetupMistakeTest, AHostNameThatCannotBeResolvedIsNamedOnce) {
  const std::string conf = Conf("server=no-such-host.invalid\nport=6690\n");
  Child client({CLIENT_BIN, conf});
  const std::string named = "[ERROR] channel(";
  const std::string reason =
      "): cannot reach the server at no-such-host.invalid:6690: the name cannot be resolved to an IPv4 address";
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "still cannot reach the server at no-such-host.invalid:6690") >= 2; },
                      kWaitMs))
      << Log();
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0);
  EXPECT_EQ(CountOf(Log(), reason), 1) << Log();
  EXPECT_EQ(CountOf(Log(), named), 1) << Log();
  EXPECT_EQ(ProblemLinesExcept(Log(), {reason}), "") << Log();
}

// Another kind of server at the configured port (here an HTTP server, which
// waits for a line that never comes): what answers there is named once as
// no sync server; the attempts that follow are below "[WARNING]".
TEST_F(SetupMistakeTest, APortWhereSomethingElseAnswersIsNamedOnce) {
  ControlServer http({"--reply", "{}", "--lifetime", "300"});
  const std::string address = "127.0.0.1:" + std::to_string(http.port());
  const std::string conf = Conf("server=127.0.0.1\nport=" + std::to_string(http.port()) + "\n");
  WriteFile(watch() + "/a.txt", "waits for a sync server");
  Child client({CLIENT_BIN, conf});
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "still no sync server at " + address) >= 2; }, 3 * kWaitMs))
      << Log();
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(30000), 0);
  const std::string named = "): what answers at " + address + " is not a sync server: ";
  EXPECT_EQ(CountOf(Log(), named), 1) << Log();
  EXPECT_EQ(ProblemLinesExcept(Log(), {named}), "") << Log();
}

namespace {

// A peer that greets every connection with a line of its own protocol (as
// an SSH server does) and then closes it. Listens on a loopback port the
// kernel chose, until destroyed.
class BannerPeer {
 public:
  BannerPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        static const char kBanner[] = "SSH-2.0-OtherServer_1.0\r\n";
        const ssize_t sent = send(c, kBanner, sizeof(kBanner) - 1, MSG_NOSIGNAL);
        static_cast<void>(sent);
        close(c);
      }
    });
  }
  ~BannerPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  BannerPeer(const BannerPeer&) = delete;
  BannerPeer& operator=(const BannerPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A peer that answers at once with bytes of another protocol: named once as
// no sync server, like the silent one; the header it sent is no error line
// of its own at every attempt.
TEST_F(SetupMistakeTest, APortWhereAnotherProtocolAnswersIsNamedOnce) {
  BannerPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  // (Protocols 1 and 2 take no native client, which these daemons are.)
  for (int proto : {3}) {
    SCOPED_TRACE("protocol " + std::to_string(proto));
    std::filesystem::remove_all(dir / "state");
    const std::string conf = Conf("server=127.0.0.1\nport=" + std::to_string(peer.port()) +
                                  "\nproto_version=" + std::to_string(proto) + "\n");
    WriteFile(watch() + "/a.txt", "waits for a sync server");
    Child client({CLIENT_BIN, conf});
    ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "still no sync server at " + address) >= 3; }, 3 * kWaitMs))
        << Log();
    ASSERT_TRUE(client.Signal(SIGTERM));
    EXPECT_EQ(client.Wait(30000), 0);
    const std::string named =
        "): what answers at " + address + " is not a sync server: its answer is not of the sync";
    EXPECT_EQ(CountOf(Log(), named), 1) << Log();
    EXPECT_EQ(ProblemLinesExcept(Log(), {named}), "") << Log();
  }
}
