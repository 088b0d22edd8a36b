// The daemon's log holds real problems, each once: a run without a user
// interface, and a server that cannot be reached for a while.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kSyncWaitMs = 60000;

// The error lines of `log` written more than once, without their time stamps.
// A worker's line tells the outcome of one file's attempt and may stand once
// for each of several files (an upload overtaken by a newer edit of its
// file, say), and an attempt cut short by such an edit says "Interrupted" at
// every layer it passed; what must not repeat is the daemon's own state,
// written by the other modules.
std::string RepeatedErrors(const std::string& log) {
  std::map<std::string, int> seen;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[ERROR]");
    if (at == std::string::npos || line.compare(at, 14, "[ERROR] worker") == 0) continue;
    if (line.size() >= 11 && line.compare(line.size() - 11, 11, "Interrupted") == 0) continue;
    ++seen[line.substr(at)];
  }
  std::string repeated;
  for (const auto& [text, n] : seen) {
    if (n > 1) repeated += std::to_string(n) + "x " + text + "\n";
  }
  return repeated;
}

bool ServerHoldsAll(const SyncServerProcess& server, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    const std::string path = server.root() + "/" + rel;
    if (!PathExists(path) || ReadFile(path) != content) return false;
  }
  return true;
}

class QuietLogTest : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(QuietLogTest, ARunWithoutAUserInterfaceWritesNoErrorTwice) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  const int proto = GetParam();
  // Not a native client: the daemon looks for a user interface, finds none,
  // and still has a notice for every change.
  SyncClientProcess client(server.port(), "proto_version=" + std::to_string(proto) + "\nnative_client=false\n");
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["before/f" + std::to_string(i) + ".txt"] = "before " + std::to_string(i);
  for (const auto& [rel, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(client.watch() + "/" + rel).parent_path());
    WriteFile(client.watch() + "/" + rel, content);
  }
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return ServerHoldsAll(server, files); }, kSyncWaitMs)) << client.Log();
  std::filesystem::create_directories(client.watch() + "/after");
  for (int i = 0; i < 20; ++i) {
    // New files in a new folder and in a folder the server already holds.
    const std::string rel = (i % 2 ? "before/h" : "after/g") + std::to_string(i) + ".txt";
    files[rel] = "after " + std::to_string(i);
    WriteFile(client.watch() + "/" + rel, files[rel]);
  }
  ASSERT_TRUE(WaitFor([&] { return ServerHoldsAll(server, files); }, kSyncWaitMs)) << client.Log();
  EXPECT_EQ(client.Stop(), 0);

  const std::string log = client.Log();
  // Said once, in words; the notices that cannot go anywhere add nothing.
  EXPECT_EQ(CountOf(log, "): Could not open pipe: no user interface is listening on "), 1) << log;
  EXPECT_EQ(CountOf(log, "): WriteFile to pipe failed. GLE="), 0) << log;
  EXPECT_EQ(RepeatedErrors(log), "") << log;
  // A server that behaves never has an answer taken for a lie.
  EXPECT_EQ(CountOf(log, "; not recorded, try it again"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Protocols, QuietLogTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

TEST(QuietLogServerTest, AnUnreachableServerIsNamedOnceAndItsReturnIsLogged) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  server.Stop();  // its port stays held by the fixture for the restart
  SyncClientProcess client(port);
  // The repeats are debug lines: let them through, to count the attempts.
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "worker_debug=7\nclient_debug=7\nchannel_debug=7\n");
  WriteFile(client.watch() + "/waiting.txt", "made while the server is down");
  client.Start();
  const std::string again = "): still cannot reach the server at " + address + "\n";
  ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), again) >= 3; }, kSyncWaitMs)) << client.Log();

  server.Restart();
  ASSERT_TRUE(WaitFor([&] { return PathExists(server.root() + "/waiting.txt"); }, kSyncWaitMs)) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  const std::string log = client.Log();
  // Named once: the channel's line, no other module's.
  EXPECT_EQ(CountOf(log, "[ERROR]"), 1) << log;
  EXPECT_EQ(CountOf(log, "): connect: Error Code: 111\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "): cannot reach the server at " + address + ": Connection refused"), 1) << log;
  EXPECT_EQ(CountOf(log, "[WARNING] channel("), 1) << log;
  EXPECT_NE(log.find("): the server at " + address + " is reached again after "), std::string::npos) << log;
  EXPECT_EQ(RepeatedErrors(log), "") << log;
}

namespace {

// The [ERROR], [WARNING] and [CRIT] lines of `log`, without their time
// stamps, but for the real problems of an outage: the server named
// unreachable (which the user may have to mend) and, closing it, reached
// again.
std::string ProblemLines(const std::string& log) {
  return ProblemLinesExcept(log, {"): cannot reach the server at ", " is reached again after "});
}

}  // namespace

// A demo's course at the default log level: two daemons, one folder's worth
// of files, a conflict copy, the server lost and back twice, once in the
// middle of an upload, and a stop in the middle of transfers.
TEST(QuietLogDemoTest, TwoDaemonsThroughAConflictAndAnOutageLogOnlyRealProblems) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  SyncClientProcess a(port, "client=alpha\nsession=session-a\n");
  SyncClientProcess b(port, "client=beta\nsession=session-b\n");
  for (SyncClientProcess* c : {&a, &b}) WriteFile(c->home() + "/state/log/tallowmere_c.debug", "");
  a.Start();
  b.Start();
  const auto in_step = [&] {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kSyncWaitMs);
  };
  // Every file B downloads meets the watcher's report of its own placing.
  std::filesystem::create_directories(a.watch() + "/docs/sub");
  for (int i = 0; i < 10; ++i) WriteFile(a.watch() + "/docs/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  WriteFile(a.watch() + "/docs/sub/big.bin", RandomBytes(4 << 20, 7));
  ASSERT_TRUE(in_step()) << b.Log();

  // Both edit one file at once: the later upload finds the other's version
  // on the server and keeps its own edit as a conflict copy.
  WriteFile(a.watch() + "/docs/f1.txt", "alpha's edit");
  WriteFile(b.watch() + "/docs/f1.txt", "beta's edit");
  ASSERT_TRUE(WaitFor([&] { return ContentsStartingWith(FolderContents(a.watch()), "docs/f1_").size() == 1; },
                      kSyncWaitMs))
      << a.Log() << b.Log();
  ASSERT_TRUE(in_step()) << b.Log();
  const auto files = FolderContents(a.watch());
  std::vector<std::string> both{files.at("docs/f1.txt"), ContentsStartingWith(files, "docs/f1_").at(0)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"alpha's edit", "beta's edit"}));

  // The server lost while both are idle, a change made meanwhile, the
  // server back.
  // The server stopped until both daemons have named it lost `times` times.
  const auto lose_server = [&](int times) {
    server.Stop();
    for (SyncClientProcess* c : {&a, &b}) {
      ASSERT_TRUE(WaitFor([&] { return CountOf(c->Log(), "): cannot reach the server at ") == times; }, kSyncWaitMs))
          << c->Log();
    }
  };
  WriteFile(a.watch() + "/docs/while-down.txt", "made while the server is down");
  ASSERT_NO_FATAL_FAILURE(lose_server(1));
  server.Restart();
  ASSERT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/docs/while-down.txt"); }, kSyncWaitMs)) << b.Log();
  ASSERT_TRUE(in_step()) << b.Log();

  // Lost again, this time in the middle of an upload.
  const std::string pause = "upload /docs/during.bin pause content";
  server.SetFaults(pause + "\n");
  WriteFile(a.watch() + "/docs/during.bin", RandomBytes(1 << 20, 8));
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(pause) >= 1; }, kSyncWaitMs)) << a.Log();
  server.SetFaults("");
  ASSERT_NO_FATAL_FAILURE(lose_server(2));
  server.Restart();
  ASSERT_TRUE(WaitFor([&] { return PathExists(b.watch() + "/docs/during.bin"); }, kSyncWaitMs)) << b.Log();
  ASSERT_TRUE(in_step()) << b.Log();

  // Both stopped (Ctrl-C) in the middle of their transfers: A's upload, B's
  // download of an edit of A.
  const std::string up = "upload /docs/last.bin pause content";
  const std::string down = "download /docs/sub/big.bin pause content";
  server.SetFaults(up + "\n" + down + "\n");
  WriteFile(a.watch() + "/docs/sub/big.bin", RandomBytes(4 << 20, 9));
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(down) >= 1; }, kSyncWaitMs)) << b.Log();
  WriteFile(a.watch() + "/docs/last.bin", RandomBytes(1 << 20, 10));
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(up) >= 1; }, kSyncWaitMs)) << a.Log();
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  for (SyncClientProcess* c : {&a, &b}) {
    const std::string log = c->Log();
    EXPECT_EQ(ProblemLines(log), "") << log;
    EXPECT_EQ(CountOf(log, "): cannot reach the server at "), 2) << log;
    EXPECT_EQ(CountOf(log, " is reached again after "), 2) << log;
  }
}

namespace {

class QuietLogRenameTest : public ::testing::TestWithParam<int> {};

// The paths of every file and folder under `root`, for a failure's message.
std::string Names(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    names.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += n + " ";
  return text;
}

}  // namespace

// A folder renamed on one computer reaches the other as the old folder's
// removal and the new folder's files; neither daemon takes the entries the
// removal finds gone already for a failure.
TEST_P(QuietLogRenameTest, AFolderRenamedOnOneComputerLogsNoProblemOnEither) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  // Protocols 1 and 2 reach the server here only as clients that are not
  // native, so their daemons find no user interface; the check below leaves
  // out what they say about that.
  const bool native = GetParam() == 3;
  const std::string proto = "proto_version=" + std::to_string(GetParam()) + "\n" +
                            (native ? "" : "native_client=false\n");
  SyncClientProcess a(server.port(), proto + "client=alpha\nsession=session-a\n");
  SyncClientProcess b(server.port(), proto + "client=beta\nsession=session-b\n");
  for (SyncClientProcess* c : {&a, &b}) WriteFile(c->home() + "/state/log/tallowmere_c.debug", "");
  std::filesystem::create_directories(a.watch() + "/docs/sub");
  WriteFile(a.watch() + "/docs/top.txt", "stays where it is");
  WriteFile(a.watch() + "/docs/sub/one.txt", "one");
  WriteFile(a.watch() + "/docs/sub/two.txt", "two");
  WriteFile(a.watch() + "/docs/sub/big.bin", RandomBytes(2 << 20, 11));
  a.Start();
  b.Start();
  const auto in_step = [&] {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kSyncWaitMs);
  };
  ASSERT_TRUE(in_step()) << a.Log() << b.Log();
  const auto before = FolderContents(a.watch());
  ASSERT_EQ(before.size(), 4u);

  std::filesystem::rename(a.watch() + "/docs/sub", a.watch() + "/docs/moved");
  std::map<std::string, std::string> after;
  for (const auto& [rel, content] : before) {
    std::string moved = rel;
    if (moved.rfind("docs/sub/", 0) == 0) moved = "docs/moved/" + moved.substr(9);
    after[moved] = content;
  }
  ASSERT_TRUE(WaitFor([&] {
    return FolderContents(b.watch()) == after && !PathExists(b.watch() + "/docs/sub");
  }, kSyncWaitMs)) << "A: " << Names(a.watch()) << "\nB: " << Names(b.watch()) << "\nserver: "
                   << Names(server.root()) << "\n" << a.Log() << b.Log();
  ASSERT_TRUE(in_step()) << a.Log() << b.Log();
  EXPECT_EQ(FolderContents(a.watch()), after);
  EXPECT_FALSE(PathExists(server.root() + "/docs/sub"));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  for (SyncClientProcess* c : {&a, &b}) {
    const std::string log = c->Log();
    std::string problems = ProblemLines(log);
    if (!native) {
      // Without a user interface the pipe's and the command loop's lines
      // stand for the missing interface, not for the files.
      EXPECT_EQ(CountOf(log, "): Could not open pipe: no user interface is listening on "), 1) << log;
      std::string rest;
      std::istringstream in(problems);
      for (std::string line; std::getline(in, line);) {
        if (line.find("] channel-ui-win(") == std::string::npos && line.find("] client(") == std::string::npos) {
          rest += line + "\n";
        }
      }
      problems = rest;
    }
    EXPECT_EQ(problems, "") << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, QuietLogRenameTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

// A change the server keeps cutting off is set aside after its tries: one
// warning names it, the broken exchanges themselves are no errors, and it
// goes through once the server lets it.
TEST(QuietLogServerTest, AChangeSetAsideIsNamedOnce) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string drop = "upload /stuck.txt drop content";
  server.SetFaults(drop + "\n");
  SyncClientProcess client(server.port());
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "");
  WriteFile(client.watch() + "/stuck.txt", RandomBytes(256 * 1024, 9));
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), "'/stuck.txt' set aside after failing") == 1; }, kSyncWaitMs))
      << client.Log();
  // Tried again while parked, and cut off again.
  const int played = server.FaultsPlayed(drop);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(drop) > played; }, kSyncWaitMs)) << client.Log();
  server.SetFaults("");
  // On a slow machine the cut-off exchanges can have lasted the 30 seconds
  // after which the worker waits 120 seconds before it tries again.
  ASSERT_TRUE(WaitFor([&] { return PathExists(server.root() + "/stuck.txt"); }, kSyncWaitMs + 120000))
      << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  const std::string log = client.Log();
  EXPECT_EQ(CountOf(log, "'/stuck.txt' set aside after failing"), 1) << log;
  EXPECT_EQ(CountOf(log, "[WARNING]"), 1) << log;
  EXPECT_EQ(CountOf(log, "[ERROR]"), 0) << log;
}

// A busy server that answers an exchange late: the channel gives up and the
// retry goes through. That is the ordinary course: nothing at [WARNING] or
// above. A server that stays late is named once, and its end said once.
TEST(QuietLogServerTest, ALateAnswerMendedByTheRetryIsANoteAndOneThatLastsIsNamedOnce) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  SyncClientProcess client(server.port());
  WriteFile(client.home() + "/state/log/tallowmere_c.debug",
            "channel_debug=5\nproto_client_debug=5\nworker_debug=5\nsyncer_debug=5\n");
  client.Start({"QARN_WAIT_SLICE_MS=100"}, CLIENT_SEAMS_BIN);
  const std::string timeout = "ReadMore: Channel timeout for ";
  // Each row: a file whose upload (or removal) the server holds at its
  // request until the daemon gave up `timeouts` times, then lets through.
  struct Row {
    const char* name;
    bool removal;
    int timeouts;
  };
  for (const Row& r : {Row{"late.txt", false, 1}, Row{"gone.txt", true, 1}, Row{"slow.txt", false, 2}}) {
    const std::string rel = std::string("/") + r.name;
    const std::string content = std::string("answered late: ") + r.name;
    if (r.removal) {
      WriteFile(client.watch() + rel, content);
      ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId(rel) != 0; }, kSyncWaitMs)) << r.name << client.Log();
    }
    server.SetFaults((r.removal ? "remove " : "upload ") + rel + " pause request\n");
    const int before = CountOf(client.Log(), timeout);
    if (r.removal) {
      ASSERT_EQ(unlink((client.watch() + rel).c_str()), 0);
    } else {
      WriteFile(client.watch() + rel, content);
    }
    ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), timeout) >= before + r.timeouts; }, kSyncWaitMs))
        << r.name << "\n" << client.Log();
    server.SetFaults("");
    if (r.removal) {
      ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), r.name).exists; }, kSyncWaitMs))
          << r.name << "\n" << client.Log();
    } else {
      ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId(rel) != 0; }, kSyncWaitMs))
          << r.name << "\n" << client.Log();
      EXPECT_EQ(ReadFile(server.root() + rel), content);
    }
    if (r.timeouts == 1) {
      // Mended by the retry: notes only.
      EXPECT_EQ(ProblemLinesExcept(client.Log(), {}), "") << r.name << "\n" << client.Log();
      EXPECT_NE(client.Log().find("[NOTE] channel("), std::string::npos) << client.Log();
    }
  }
  // The removal waited for the header of the answer.
  EXPECT_NE(client.Log().find("[NOTE] proto-client("), std::string::npos) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  const std::string log = client.Log();
  // Lasting: named once, its end said once.
  EXPECT_EQ(CountOf(log, "[ERROR]"), 1) << log;
  EXPECT_EQ(CountOf(log, "[ERROR] channel("), 1) << log;
  EXPECT_EQ(CountOf(log, "): the server at " + address + " gave no answer in "), 1) << log;
  EXPECT_EQ(CountOf(log, "[WARNING] channel("), 1) << log;
  EXPECT_EQ(CountOf(log, "): the server at " + address + " answers in time again"), 1) << log;
  EXPECT_EQ(ProblemLinesExcept(log, {"gave no answer in", "answers in time again"}), "") << log;
}

// A file the user replaced by a folder of the same name while the server was
// away: the removal, tried once the server is back, finds the folder in its
// place, which is the ordinary course; the folder reaches the server (as a
// conflict copy: the server still held the file under that name).
TEST(QuietLogServerTest, AFileReplacedByAFolderWhileTheServerWasAwayLogsNoProblem) {
  SyncServerProcess server;
  ASSERT_TRUE(server.running());
  SyncClientProcess client(server.port());
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "worker_debug=7\nchannel_debug=7\n");
  WriteFile(client.watch() + "/thing", "a file first");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/thing") != 0; }, kSyncWaitMs)) << client.Log();
  server.Stop();
  const std::string again = "): still cannot reach the server at ";
  ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), again) >= 1; }, kSyncWaitMs)) << client.Log();
  ASSERT_EQ(unlink((client.watch() + "/thing").c_str()), 0);
  ASSERT_EQ(mkdir((client.watch() + "/thing").c_str(), 0700), 0);
  WriteFile(client.watch() + "/thing/inside.txt", "now a folder");
  // The removal is tried, and fails, while the server is away.
  const int tried = CountOf(client.Log(), again);
  ASSERT_TRUE(WaitFor([&] { return CountOf(client.Log(), again) >= tried + 3; }, kSyncWaitMs)) << client.Log();
  server.Restart();
  ASSERT_TRUE(WaitFor([&] {
    const auto here = FolderContents(client.watch());
    return here == FolderContents(server.root()) && here.size() == 1 && here.begin()->second == "now a folder";
  }, kSyncWaitMs)) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  const std::string log = client.Log();
  EXPECT_EQ(ProblemLinesExcept(log, {"): cannot reach the server at ", " is reached again after "}), "") << log;
}
