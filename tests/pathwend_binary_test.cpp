// Runs the real locator against scripted control servers and sync servers on
// loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pathwend-support.h"
#include "test-support.h"

namespace {

// Runs the built locator as a child process. Each test gets a fresh temporary folder, and that
// folder's "log" subfolder is passed as the locator's third argument, the log folder.
class PathwendBinaryTest : public ::testing::Test {
 protected:
  // The log folder exists and is private (0700) before every test. Tests that need a missing log
  // folder pass dir / "absent" instead.
  void SetUp() override { ASSERT_EQ(mkdir(logs().c_str(), 0700), 0); }

  std::string logs() const { return dir / "log"; }
  // The one file the locator writes in the log folder. Log() reads it whole, so checks look for
  // substrings anywhere in this run's log.
  std::string log() const { return dir / "log/pathwend.log"; }
  std::string Log() const { return ReadFile(log()); }
  // Lets the notes of progress ("Try ...") into the log.
  void LogProgress() { WriteFile(logs() + "/tallowmere_c.debug", "pathwend_debug=6\n"); }

  // A time-zone file naming the control servers on 127.0.0.1 at `ports`, in
  // order, for every offset.
  std::string TzFile(const std::vector<int>& ports) {
    std::string info, names;
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string name = "s" + std::to_string(i);
      // The first entry has no leading comma, and every later one starts with ", ", so the text
      // stays valid JSON for any number of ports, including none.
      info += (i ? ", \"" : "\"") + name + R"(": {"ip": "127.0.0.1", "port": )" +
              std::to_string(ports[i]) + "}";
      names += (i ? ", \"" : "\"") + name + "\"";
    }
    // The file is always dir/tz.conf, so each call overwrites the file from the previous call.
    const std::string path = dir / "tz.conf";
    WriteFile(path, "{\"serv_info\": {" + info + "}, \"tz_map\": [{\"lower\": -720, \"upper\": 840, "
                    "\"serv\": [" + names + "]}]}");
    return path;
  }

  // The binary path goes first, then the test's arguments. TZ and LC_ALL are fixed so that runs do
  // not depend on the host's settings. The result keeps standard output, standard error, the exit
  // code and the elapsed seconds apart.
  SplitRun Run(const std::vector<std::string>& args, int timeout_ms = 60000) {
    std::vector<std::string> argv = {PATHWEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunSplit(argv, {"TZ=UTC", "LC_ALL=C.UTF-8"}, timeout_ms);
  }
  // The locator takes exactly three arguments, in this order: the server id, the time-zone file
  // and the log folder.
  SplitRun Locate(const std::string& id, const std::vector<int>& ctrl_ports) {
    return Run({id, TzFile(ctrl_ports), logs()});
  }

  // An answer of the control server: LAN port, external port, interfaces,
  // external address, relay address and port.
  static std::string Answer(const std::string& id, int port, int ext_port,
                            const std::vector<std::string>& interfaces, const std::string& external,
                            const std::string& relay = "", int relay_port = 0) {
    // errno 0 is the value the control-server loop accepts as success. Any other number, or an
    // errno that is not an integer, makes it try the next control server.
    Json::Value answer(Json::objectValue);
    answer["errno"] = 0;
    answer["service"]["port"] = port;
    answer["service"]["ext_port"] = ext_port;
    answer["service"]["relay_ip"] = relay;
    answer["service"]["relay_port"] = relay_port;
    answer["server"]["serverID"] = id;
    answer["server"]["interface"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < interfaces.size(); ++i) {
      Json::Value iface;
      // Interfaces are named eth0, eth1 and so on. The candidate list skips names that start with
      // "ppp", so every address given here becomes a LAN candidate.
      iface["name"] = "eth" + std::to_string(i);
      iface["ip"] = interfaces[i];
      answer["server"]["interface"].append(iface);
    }
    answer["server"]["external"]["ip"] = external;
    // FastWriter gives compact JSON on one line. It is handed to the scripted control server as
    // the argument of --reply.
    return Json::FastWriter().write(answer);
  }

  TempDir dir;
};

TEST_F(PathwendBinaryTest, WrongArgumentCountPrintsUsageOnStandardError) {
  const std::string usage = std::string("Usage: ") + PATHWEND_BIN +
                            " [server id] [tz conf path] [log folder]\n"
                            "Parameters:\n"
                            "\tserver id: server id for HV.\n"
                            "\ttz config path: path for time zone configuration file.\n"
                            "\ttz log folder: path for log folder.\n";
  // Every argument count except three: none, one, two and four. Each one must print the usage and
  // nothing else.
  const std::vector<std::vector<std::string>> calls = {{}, {"id"}, {"id", "tz"},
                                                       {"id", "tz", logs(), "extra"}};
  for (const auto& args : calls) {
    const SplitRun r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.out, "") << args.size() << ": standard output carries the result line only";
    EXPECT_EQ(r.err, usage) << args.size();
  }
  // A wrong call stops before any log is opened, so no log file is created.
  EXPECT_FALSE(PathExists(log()));
}

TEST_F(PathwendBinaryTest, ArgumentTooLongToConvertIsSystemError) {
  // An id of 9000 characters fails before the time-zone file is read. That is why the time-zone
  // file does not need to exist here.
  const SplitRun r = Run({std::string(9000, 'x'), dir / "tz.conf", logs()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "err:errsys");
  EXPECT_FALSE(PathExists(log()));
}

TEST_F(PathwendBinaryTest, ATimeZoneFileThatCannotBeUsedIsNamedOnStandardError) {
  const std::string tz = dir / "tz.conf";
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string err;  // the line on standard error
  };
  // Each row makes the time-zone file unusable in one way. The row for a missing file does
  // nothing, because the loop has already removed the path.
  const Row rows[] = {
      {"missing", [] {}, "pathwend: the time-zone file '" + tz + "' is missing\n"},
      {"a folder", [&] { std::filesystem::create_directories(tz); },
       "pathwend: the time-zone file '" + tz + "' is a folder, not a file\n"},
      {"not JSON", [&] { WriteFile(tz, "serv_info = x\n"); },
       "pathwend: the time-zone file '" + tz + "' is not JSON\n"},
      {"no serv_info", [&] { WriteFile(tz, R"({"tz_map": []})"); },
       "pathwend: the time-zone file '" + tz + "' lacks the object \"serv_info\"\n"},
      {"tz_map not an array", [&] { WriteFile(tz, R"({"serv_info": {}, "tz_map": {}})"); },
       "pathwend: the time-zone file '" + tz + "' lacks the array \"tz_map\"\n"},
  };
  for (const Row& r : rows) {
    // remove_all clears whatever the previous row left, whether a file or a folder, so each row
    // starts from nothing.
    std::filesystem::remove_all(tz);
    r.make();
    const SplitRun run = Run({"HV", tz, logs()});
    EXPECT_EQ(run.exit_code, 1) << r.name;
    // Even with the reason on standard error, standard output still carries only the result line.
    // The log also gets an ERROR line.
    EXPECT_EQ(run.out, "err:errsys") << r.name;
    EXPECT_EQ(run.err, r.err) << r.name;
    EXPECT_NE(Log().find("[ERROR] pathwend("), std::string::npos) << r.name << Log();
  }
}

TEST_F(PathwendBinaryTest, ControlServerWithoutPortIsSystemError) {
  // A control-server port of 0 gets no HTTP manager, because MgrGet refuses ports of 0 or below.
  // This is a system error with exit code 2, not a control-server failure.
  const SplitRun r = Locate("HV", {0});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "err:errsys");
  EXPECT_NE(Log().find("[ERROR] pathwend("), std::string::npos);
  EXPECT_NE(Log().find("Failed to get http manager!"), std::string::npos) << Log();
}

TEST_F(PathwendBinaryTest, EveryControlServerFailing) {
  ControlServer empty({"--reply", "{}"});
  ControlServer invalid({"--reply", R"({"errno": 4})"});
  ControlServer other({"--reply", R"({"errno": 9})"});
  struct Row {
    const char* name;
    std::vector<int> ports;
    const char* out;
  } rows[] = {
      {"no errno", {empty.port()}, "err:errctrl"},
      {"errno 4 first", {invalid.port(), other.port()}, "err:errinvalidid"},
      {"errno 9 first", {other.port(), invalid.port()}, "err:errctrl"},
      {"errno 4 then not JSON", {invalid.port(), empty.port()}, "err:errinvalidid"},
  };
  for (const Row& row : rows) {
    const SplitRun r = Locate("HV", row.ports);
    EXPECT_EQ(r.exit_code, 3) << row.name;
    EXPECT_EQ(r.out, row.out) << row.name;
    EXPECT_EQ(r.err, "") << row.name;
    EXPECT_NE(Log().find("Failed to get HV ip list from all of control servers!"),
              std::string::npos)
        << row.name << Log();
  }
}

TEST_F(PathwendBinaryTest, InvalidIdThenUnreachableServer) {
  ControlServer invalid({"--reply", R"({"errno": 4})"});
  // A loopback port with nothing listening on it, so the request is refused at once.
  const int closed = ClosedLoopbackPort();
  const SplitRun r = Locate("HV", {invalid.port(), closed});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "err:errinvalidid");
  EXPECT_NE(Log().find("Incorrect response from control server (4)!"), std::string::npos) << Log();
  // The unreachable one is named with its port and the reason, in the log
  // and on standard error.
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  EXPECT_NE(Log().find("): Failed to send request to control server " + address + ": Couldn't connect to server!\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(r.err, "pathwend: the control server " + address + " cannot be reached: Couldn't connect to server\n");
  // With the log on standard error (no log folder), its line says it once.
  const SplitRun on_stderr = Run({"HV", TzFile({closed}), dir / "absent"});
  EXPECT_EQ(on_stderr.exit_code, 3);
  EXPECT_EQ(CountOf(on_stderr.err, address), 1) << on_stderr.err;
  EXPECT_NE(on_stderr.err.find("Failed to send request to control server " + address + ": Couldn't connect to server!"),
            std::string::npos)
      << on_stderr.err;
}

TEST_F(PathwendBinaryTest, AnswerWithoutAddressesIsNetworkError) {
  LogProgress();
  ControlServer ctrl({"--reply", R"({"errno": 0, "server": {"serverID": "HV"}})"});
  // This marker is written before the run so that the test can check that the run replaces the old
  // log instead of appending to it.
  WriteFile(log(), "old run marker\n");
  const SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "err:errnetwork");
  // The old log is replaced by this run's.
  EXPECT_EQ(Log().find("old run marker"), std::string::npos);
  EXPECT_NE(Log().find("Try control server 127.0.0.1 ..."), std::string::npos) << Log();
  // The control server saw the request for this ID.
  Json::Value request;
  // Requests() holds the recorded request as one JSON object. Its body member is the request text,
  // which is parsed again below.
  ASSERT_EQ(PW::JsonParse(ctrl.Requests(), request), 0);
  Json::Value body;
  ASSERT_EQ(PW::JsonParse(request["body"].asString(), body), 0);
  EXPECT_EQ(body["serverID"].asString(), "HV");
  EXPECT_EQ(request["user_agent"].asString(), "Qarnivel/Bjlovydhq-1.0-2218");
}

TEST_F(PathwendBinaryTest, CandidatesThatRefuseAreNetworkError) {
  LogProgress();
  const int closed = ClosedLoopbackPort();
  ControlServer ctrl({"--reply", R"({"errno": 0, "service": {"port": )" + std::to_string(closed) +
                                     R"(, "ext_port": )" + std::to_string(closed) + R"(},
      "server": {"interface": [{"ip": "127.0.0.2", "name": "eth0"}],
                 "external": {"ip": "127.0.0.3"}}})"});
  const SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "err:errnetwork");
  // A refused connection must end the run quickly, well below any read timeout.
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_NE(Log().find("Try HV IP (127.0.0.2) ..."), std::string::npos) << Log();
  EXPECT_NE(Log().find("Failed to connect HV IP (127.0.0.2)!"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Failed to connect HV IP (127.0.0.3)!"), std::string::npos) << Log();
}

}  // namespace

TEST_F(PathwendBinaryTest, TheNormalCourseIsLoggedBelowTheDefaultLevel) {
  ControlServer ctrl({"--reply", R"({"errno": 0, "server": {"serverID": "HV"}})"});
  // Default level: only what went wrong.
  SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.out, "err:errnetwork");
  EXPECT_EQ(Log().find("Try control server"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Control server response"), std::string::npos) << Log();
  // Asked for, the same lines as notes of progress.
  LogProgress();
  r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.out, "err:errnetwork");
  const std::string text = Log();
  // The line of each, from its tag on.
  auto line_of = [&](const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return std::string();
    // If the match is on the first line, rfind returns npos, and npos + 1 wraps to 0, so start is
    // the beginning of the text.
    const size_t start = text.rfind('\n', at) + 1;
    const size_t tag = text.find('[', start);
    // The result runs from the first '[' of that line, which is the level tag, up to the newline
    // after the match.
    return text.substr(tag, text.find('\n', at) - tag);
  };
  // rfind with position 0 returns 0 only if the line starts with the prefix, so this is a
  // starts-with test.
  EXPECT_EQ(line_of("Try control server").rfind("[INFO] pathwend(", 0), 0u) << text;
  EXPECT_NE(line_of("Try control server").find("): Try control server 127.0.0.1 ..."), std::string::npos) << text;
  EXPECT_EQ(line_of("Control server response").rfind("[INFO] pathwend(", 0), 0u) << text;
  // Even with progress notes on, this run logs no ERROR before the candidates are tried.
  EXPECT_EQ(text.find("[ERROR] pathwend("), std::string::npos) << "nothing went wrong before the candidates\n" << text;
}

TEST_F(PathwendBinaryTest, AnEmptyServerIdIsRefusedAsInvalid) {
  ControlServer ctrl({"--reply", R"({"errno": 0, "server": {"serverID": ""}})"});
  // The empty id is refused before any control server is asked, with exit code 3 and the
  // invalid-id result.
  const SplitRun r = Locate("", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "err:errinvalidid");
  EXPECT_EQ(r.err, "pathwend: the server id is empty: not a valid id\n");
  EXPECT_NE(Log().find("[ERROR] pathwend("), std::string::npos) << Log();
  EXPECT_NE(Log().find("): the server id is empty: not a valid id\n"), std::string::npos) << Log();
  EXPECT_EQ(ctrl.Requests(), "") << "no control server is asked";
}

TEST_F(PathwendBinaryTest, ALogThatCannotBeOpenedIsNamedOnStandardError) {
  ControlServer ctrl({"--reply", "{}"});
  const std::string absent = dir / "absent";
  const SplitRun r = Run({"HV", TzFile({ctrl.port()}), absent});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "err:errctrl");
  // rfind at position 0 requires the notice to be the very first line on standard error.
  EXPECT_EQ(r.err.rfind("pathwend: cannot open the log '" + absent +
                            "/pathwend.log': No such file or directory; the log goes to standard error\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("There is no response from control server!"), std::string::npos) << r.err;
  // Said once: no second line about the same log.
  EXPECT_EQ(CountOf(r.err, "pathwend.log"), 1) << r.err;
  // The locator does not create a missing log folder.
  EXPECT_FALSE(PathExists(absent));
}

// A log folder others may write in: a log or level file another user made
// first is neither removed, written nor read. Their log keeps the run on
// standard error, said once; their level file leaves the default levels.
TEST_F(PathwendBinaryTest, FilesOfAnotherUserInASharedLogFolderAreNeitherWrittenNorRead) {
  // The files must belong to uid 65534, and only root can create files for another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files are made by another user (uid 65534)";
  // The test folder can be passed through (0711) and the log folder is world-writable with the
  // sticky bit (01777), so it works like a shared folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(logs().c_str(), 01777), 0);
  const std::string levels = logs() + "/tallowmere_c.debug";
  ASSERT_TRUE(WriteFileAsOtherUser(levels, "pathwend_debug=7\n", 0666));
  ControlServer ctrl({"--reply", R"({"errno": 0, "server": {"serverID": "HV"}})"});

  // Only their level file: the log is the user's, private, at the default levels.
  SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.out, "err:errnetwork");
  struct stat st {};
  // lstat describes the path itself without following links. The log this run made must belong to
  // the runner and be private, with mode 0600.
  ASSERT_EQ(lstat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = Log();
  EXPECT_EQ(text.find("Try control server"), std::string::npos) << text;
  EXPECT_EQ(text.find("[DEBUG]"), std::string::npos) << text;
  EXPECT_NE(text.find("the level file " + levels + " belongs to another user (uid 65534): it is not read"),
            std::string::npos)
      << text;

  // Their log too: it stays as it was, and the run's lines go to standard error.
  ASSERT_EQ(unlink(log().c_str()), 0);
  ASSERT_TRUE(WriteFileAsOtherUser(log(), "their line\n", 0666));
  r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.out, "err:errnetwork");
  EXPECT_EQ(ReadFile(log()), "their line\n") << "neither removed nor written";
  EXPECT_NE(r.err.find("pathwend: cannot open the log '" + log() +
                       "': it belongs to another user (uid 65534); the log goes to standard error\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the level file " + levels + " belongs to another user (uid 65534): it is not read"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "pathwend.log"), 1) << r.err;
  EXPECT_EQ(r.err.find("Try control server"), std::string::npos) << r.err;
  // The other user's level file is not touched either.
  EXPECT_EQ(ReadFile(levels), "pathwend_debug=7\n");
}

TEST_F(PathwendBinaryTest, FolderNamedLikeTheLogIsKeptAndOutputStaysClean) {
  // A folder sits where the log file would go. It must be kept, and its content must survive the
  // run.
  ASSERT_EQ(mkdir(log().c_str(), 0700), 0);
  WriteFile(log() + "/keep", "data");
  ControlServer ctrl({"--reply", "{}"});
  const SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 3);
  // With no log file the messages go to standard error, never into the result.
  EXPECT_EQ(r.out, "err:errctrl");
  EXPECT_NE(r.err.find("There is no response from control server!"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(log() + "/keep"), "data");
}

// ---- Against sync servers on loopback ---------------------------------------------

TEST_F(PathwendBinaryTest, PassingLocalCandidateIsPrinted) {
  LogProgress();
  SyncServer server("127.0.0.2", "HV-7");
  // The external address is empty, so the only candidate is the LAN one. A passing candidate
  // prints its kind, address and port.
  ControlServer ctrl({"--reply", Answer("HV-7", server.port(), server.port(), {"127.0.0.2"}, "")});
  WriteFile(log(), "old run marker\n");
  const SplitRun r = Locate("HV-7", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LAN:127.0.0.2:" + std::to_string(server.port()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Log().find("old run marker"), std::string::npos);
  EXPECT_NE(Log().find("Try HV IP (127.0.0.2) ..."), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Failed to connect HV IP"), std::string::npos) << Log();
}

TEST_F(PathwendBinaryTest, ChoosesByKindOfAddress) {
  SyncServer lan("127.0.0.2", "HV");
  SyncServer wan("127.0.0.3", "HV");
  SyncServer relay("127.0.0.4", "HV");
  const int closed = ClosedLoopbackPort();
  ASSERT_EQ(HoldRefusingPort("127.0.0.5", lan.port()), lan.port()) << "nothing may listen on 127.0.0.5";
  struct Row {
    const char* name;
    std::string answer;
    std::string out;
  } rows[] = {
      {"LAN fails, WAN and relay pass",
       Answer("HV", closed, wan.port(), {"127.0.0.2"}, "127.0.0.3", "127.0.0.4", relay.port()),
       "WAN:127.0.0.3:" + std::to_string(wan.port())},
      {"only the relay passes",
       Answer("HV", closed, closed, {"127.0.0.2"}, "127.0.0.3", "127.0.0.4", relay.port()),
       "Zentrabind:127.0.0.4:" + std::to_string(relay.port())},
      {"LAN beats WAN and relay",
       Answer("HV", lan.port(), wan.port(), {"127.0.0.5", "127.0.0.2"}, "127.0.0.3", "127.0.0.4",
              relay.port()),  // 127.0.0.5 refuses
       "LAN:127.0.0.2:" + std::to_string(lan.port())},
  };
  for (const Row& row : rows) {
    ControlServer ctrl({"--reply", row.answer});
    const SplitRun r = Locate("HV", {ctrl.port()});
    EXPECT_EQ(r.exit_code, 0) << row.name;
    EXPECT_EQ(r.out, row.out) << row.name;
  }
}

TEST_F(PathwendBinaryTest, ServerWithAnotherIdFails) {
  SyncServer server("127.0.0.2", "other");
  // The sync server answers as "other" while the control server reported "HV". The probe checks
  // the id, so the connection counts as failed.
  ControlServer ctrl({"--reply", Answer("HV", server.port(), server.port(), {"127.0.0.2"}, "")});
  const SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "err:errnetwork");
  EXPECT_NE(Log().find("Failed to connect HV IP (127.0.0.2)!"), std::string::npos) << Log();
}

TEST_F(PathwendBinaryTest, IdReportedByControlServerIsExpected) {
  SyncServer server("127.0.0.2", "HV-real");
  ControlServer ctrl(
      {"--reply", Answer("HV-real", server.port(), server.port(), {"127.0.0.2"}, "")});
  // The id given on the command line is "alias", but the candidate list takes the id from the
  // control server's answer. The sync server reporting "HV-real" therefore passes.
  const SplitRun r = Locate("alias", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "LAN:127.0.0.2:" + std::to_string(server.port()));
}

// The silent candidate's probe would wait out its read budget (four 3-second
// slices); the tester's abort flag ends it as soon as the LAN answer is in.
TEST_F(PathwendBinaryTest, PassingLocalCandidateEndsRunWhileAnotherNeverAnswers) {
  SyncServer server("127.0.0.2", "HV");
  SilentListener silent("127.0.0.3");
  ControlServer ctrl({"--reply", Answer("HV", server.port(), silent.port(), {"127.0.0.2"},
                                        "127.0.0.3")});
  const SplitRun r = Locate("HV", {ctrl.port()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "LAN:127.0.0.2:" + std::to_string(server.port()));
  // The run must end well before the silent listener's read budget of 12 seconds runs out.
  EXPECT_LT(r.seconds, 2.0);
}
