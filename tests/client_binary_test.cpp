// Runs the real daemon.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "pathwend-support.h"
#include "rule-file-support.h"
#include "test-support.h"
#include "watch-info-rows.h"

namespace {

class ClientBinaryTest : public ::testing::Test {
 protected:
  // The daemon's user-interface sockets stay inside this test's folder.
  void SetUp() override { setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1); }
  // Unsetting the variable keeps it from reaching later tests in the same process, whose own
  // TempDir is a different folder.
  void TearDown() override { unsetenv("TALLOWMERE_PIPE_DIR"); }
  // A configuration in the temporary folder: watch and db_loc absolute; a
  // valid rule file beside the database folder.
  std::string Conf(const std::string& extra) {
    // The rule file is written first because start-up ends when it cannot be loaded; WriteRuleFile
    // places it relative to db(), at state/conf/filter as the rule-file tests show.
    WriteRuleFile(db());
    const std::string p = dir / "client.conf";
    WriteFile(p, "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\n" + extra);
    return p;
  }
  // The blank in the name means every configuration must quote the path, since a value with blanks
  // and no quotes is a syntax error.
  std::string watch() const { return dir / "sync root"; }
  std::string db() const { return dir / "state/db"; }
  // The log folder lies beside the database folder (state/log next to state/db), not inside it,
  // which the folder-refusal rows depend on.
  std::string log() const { return dir / "state/log/tallowmere_c.log"; }

  TempDir dir;
};

}  // namespace

// The daemon starts, reaches its event loop, creates its folders and ends with status 0 on
// SIGTERM, leaving start-up and shutdown lines in the log.
TEST_F(ClientBinaryTest, StartsWritesItsLogAndStopsOnSigterm) {
  // Let the daemon's start-up lines through.
  ASSERT_EQ(mkdir((dir / "state").c_str(), 0700), 0);
  // Each level is made and checked separately: state must exist before state/log, and the debug
  // file needs state/log.
  ASSERT_EQ(mkdir((dir / "state/log").c_str(), 0700), 0);
  WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=7\n");
  // The server is the loopback address, so no connection the daemon tries leaves the machine; the
  // port comes from HoldRefusingPort().
  const std::string conf =
      Conf("native_client=true\nserver=127.0.0.1\nport=" + std::to_string(HoldRefusingPort()) + "\n");

  Child client({CLIENT_BIN, conf});
  // The log line marks the end of start-up. Polling for it, rather than sleeping, keeps the test
  // as short as the daemon allows; the daemon's output is printed if the wait runs out.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(log()).find("main thread starts receiving events") != std::string::npos;
  }, 10000)) << client.Output();
  // Neither folder is made by the test: both come from the daemon's start-up.
  EXPECT_TRUE(PathExists(watch()));
  EXPECT_TRUE(PathExists(db()));

  // Signal reports whether the signal was sent; Wait returns the exit status, 0 for an orderly
  // stop.
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  // Log lines carry a level in brackets and a module name followed by "(", as every pattern in
  // these tests shows.
  EXPECT_NE(ReadFile(log()).find("[INFO] client("), std::string::npos);
  EXPECT_NE(ReadFile(log()).find("main thread down"), std::string::npos);
}

TEST_F(ClientBinaryTest, SigintStopsTooAndLogFolderIsCreated) {
  Child client({CLIENT_BIN, Conf("native_client=true\n")});
  // The log file is the first sign that the daemon is running, but it appears before the stop
  // signals are handled.
  ASSERT_TRUE(WaitFor([&] { return PathExists(log()); }, 10000)) << client.Output();
  // The log opens before the stop signals are caught; the watch-info
  // database is made after.
  ASSERT_TRUE(WaitFor([&] { return PathExists(db() + "/watch-info.sqlite"); }, 10000))
      << client.Output();
  // SIGINT is sent only once the watch-info database exists. Sent earlier, it would meet the
  // default action, which ends the process with a nonzero status instead of 0.
  ASSERT_TRUE(client.Signal(SIGINT));
  EXPECT_EQ(client.Wait(30000), 0) << client.Output();
}

TEST_F(ClientBinaryTest, AConfigurationItCannotUseEndsStartUpNamingTheFile) {
  // Input -> exit status -> the line on standard error. The daemon is started
  // in the test's folder, so a relative name is named by its full path.
  const std::string good = "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n";
  WriteRuleFile(db());
  // One row per refusal: the arguments, the file put in place, and the text standard error must
  // contain.
  struct Row {
    const char* name;
    std::vector<std::string> args;          // after the program's name
    std::function<void()> make;             // puts the file in place
    std::string line;                       // expected on standard error
  };
  const std::string conf = dir / "client.conf";
  // Relative "client.conf" is resolved in dir, so every message names conf's full path.
  const Row rows[] = {
      {"missing file", {"client.conf"}, [] {},
       "): the configuration file '" + conf + "' is missing\n"},
      {"a folder in its place", {"client.conf"}, [&] { std::filesystem::create_directories(conf); },
       "): the configuration file '" + conf + "' is a folder, not a file\n"},
      {"a syntax error", {"client.conf"}, [&] { WriteFile(conf, good + "watch = two words\n"); },
       "): the configuration file '" + conf + "' has a syntax error at line 4"},
      {"a port that is a word", {"client.conf"}, [&] { WriteFile(conf, good + "port = abc\n"); },
       "): the configuration file '" + conf + "': port 'abc' is not a number from 1 to 65535\n"},
      {"a port beyond 65535", {"client.conf"}, [&] { WriteFile(conf, good + "port = 99999\n"); },
       "): the configuration file '" + conf + "': port '99999' is not a number from 1 to 65535\n"},
      {"port 0", {"client.conf"}, [&] { WriteFile(conf, good + "port = 0\n"); },
       "): the configuration file '" + conf + "': port '0' is not a number from 1 to 65535\n"},
      {"a protocol version beyond 3", {"client.conf"}, [&] { WriteFile(conf, good + "proto_version = 4\n"); },
       "): the configuration file '" + conf + "': proto_version '4' is not a number from 1 to 3\n"},
      {"a protocol version that is a word", {"client.conf"},
       [&] { WriteFile(conf, good + "proto_version = abc\n"); },
       "): the configuration file '" + conf + "': proto_version 'abc' is not a number from 1 to 3\n"},
      {"an option it does not know", {"-x"}, [] {}, "): unknown option '-x' (usage: client [CONFIG_FILE])\n"},
      {"an unknown key is named before the error",
       {"client.conf"},
       [&] { WriteFile(conf, good + "sever = 10.0.0.1\nport = -1\n"); },
       "[WARNING] client("},
  };
  // Each row must end with status 255, an expected line on standard error and nothing on standard
  // output.
  for (const Row& r : rows) {
    // remove_all clears whatever the previous row left (a file or a folder) and does nothing when
    // the path is missing.
    std::filesystem::remove_all(conf);
    r.make();
    // In the shell, "$0" is dir.path() and "$@" is the binary with the row's arguments. cd then
    // exec runs the daemon in dir, in place of the shell, so "client.conf" resolves to conf.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), CLIENT_BIN};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // RunSplit keeps standard output and standard error apart, which lets each row require that
    // errors reach standard error only.
    const SplitRun run = RunSplit(argv, {}, 10000);
    EXPECT_EQ(run.exit_code, 255) << r.name << "\n" << run.err;
    EXPECT_NE(run.err.find(r.line), std::string::npos) << r.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << r.name;
  }
  // The unknown key's warning names the key and the file.
  WriteFile(conf, good + "sever = 10.0.0.1\nport = -1\n");
  // conf is absolute here, so no cd is needed.
  const SplitRun run = RunSplit({CLIENT_BIN, conf}, {}, 10000);
  EXPECT_NE(run.err.find("[WARNING] client("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("'" + conf + "' has a key this daemon does not know: 'sever'"), std::string::npos)
      << run.err;
  // Help is not the name of a file: the usage, on standard output.
  for (const char* help : {"--help", "-h"}) {
    const SplitRun run = RunSplit({CLIENT_BIN, help}, {}, 10000);
    EXPECT_EQ(run.exit_code, 0) << help << "\n" << run.err;
    // rfind(..., 0) == 0 is a starts-with test: the usage must be the first line of standard
    // output.
    EXPECT_EQ(run.out.rfind("usage: client [CONFIG_FILE]\n", 0), 0u) << help << "\n" << run.out;
    EXPECT_EQ(run.err, "") << help;
  }
  // Without an argument the daemon reads /tmp/client.conf, which a shared
  // machine may hold; the row runs only where it does not.
  if (!PathExists("/tmp/client.conf")) {
    const SplitRun bare = RunSplit({CLIENT_BIN}, {}, 10000);
    EXPECT_EQ(bare.exit_code, 255) << bare.err;
    // With no argument the message adds the usage, unlike the row where a named file is missing.
    EXPECT_NE(bare.err.find("): the configuration file '/tmp/client.conf' is missing (usage: client [CONFIG_FILE])\n"),
              std::string::npos)
        << bare.err;
  }
}

// The usual mistakes in the file are named with their cause: the file, the
// key that is missing and the key that was ignored, what is wrong on a line.
TEST_F(ClientBinaryTest, AConfigurationMistakeIsNamedWithItsCause) {
  // A valid rule file means only the configuration's text can end start-up.
  WriteRuleFile(db());
  const std::string conf = dir / "client.conf";
  // named ends with a blank because most expected lines continue straight after the quoted path;
  // the server and protocol rows use "':" instead.
  const std::string named = "): the configuration file '" + conf + "' ";
  const std::string w = "watch=\"" + watch() + "\"\n", d = "db_loc=\"" + db() + "\"\n";
  const struct {
    const char* name;
    std::string text;
    std::string line;  // expected on standard error
  } rows[] = {
      {"watch misspelt", "wacth = /x\n" + d,
       named + "has no watch key (the folder to keep in step); the unknown key 'wacth' was ignored\n"},
      {"watch misspelt beside another unknown key", "wacth = /x\nsever = 10.0.0.1\n" + d,
       named + "has no watch key (the folder to keep in step); the unknown keys were ignored: 'sever' 'wacth'\n"},
      {"no db_loc", w, named + "has no db_loc key (the folder of the daemon's databases)\n"},
      {"db_loc misspelt", w + "db_lco = /y\n",
       named + "has no db_loc key (the folder of the daemon's databases); the unknown key 'db_lco' was ignored\n"},
      {"an empty watch", "watch = \"\"\n" + d, named + "has an empty watch key (the folder to keep in step)\n"},
      {"a colon for =", "watch: /x\n" + d,
       named + "has a syntax error at line 1: '=' is expected after the key 'watch', not ':' (a key is made of "
               "letters, digits, '-' and '_')\n"},
      {"an unclosed quote", w + d + "client = \"my laptop\n",
       named + "has a syntax error at line 3: the quote (\") that opens the value is not closed on its line\n"},
      {"blanks without quotes", d + "watch = /my files\n",
       named + "has a syntax error at line 2: a value with blanks is written in quotes\n"},
      // Settings that could never reach a server.
      {"a server name longer than the engines take", w + d + "server = abcdefghijklmnopqrstuvwx\nport = 6690\n",
       "): the configuration file '" + conf +
           "': server 'abcdefghijklmnopqrstuvwx' is longer than 23 characters (write its IPv4 address, or a "
           "shorter host name)\n"},
      {"protocol 1 as a native client", w + d + "proto_version = 1\nnative_client = true\n",
       "): the configuration file '" + conf +
           "': protocol 1 cannot reach the server as a native client (no local socket on this platform): set "
           "native_client = false, or proto_version = 3\n"},
      {"protocol 2 as a native client", w + d + "proto_version = 2\nnative_client = true\n",
       "): the configuration file '" + conf + "': protocol 2 cannot reach the server as a native client"},
  };
  // Every row must give an error-level line with its own cause, never the generic "no folder to
  // watch" text.
  for (const auto& r : rows) {
    WriteFile(conf, r.text);
    // Mode 0600 leaves the file writable by its owner only, so the row's text is the only thing
    // that can make start-up fail.
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    const SplitRun run = RunSplit({CLIENT_BIN, conf}, {}, 10000);
    EXPECT_EQ(run.exit_code, 255) << r.name << "\n" << run.err;
    EXPECT_NE(run.err.find("[ERROR] client("), std::string::npos) << r.name << "\n" << run.err;
    EXPECT_NE(run.err.find(r.line), std::string::npos) << r.name << "\n" << run.err;
    // The generic message must not appear in place of, or next to, the specific cause.
    EXPECT_EQ(run.err.find("no folder to watch is configured"), std::string::npos) << r.name << "\n" << run.err;
  }
}

TEST_F(ClientBinaryTest, AnUnknownKeyIsWarnedOnStandardErrorAndInTheLogAndTheDaemonRuns) {
  const std::string conf = Conf("native_client=true\nwacth = /elsewhere\n");
  // In the shell, "$0" is the binary, "$1" the configuration and "$2" the file that receives
  // standard error. exec keeps the daemon in the shell's process, so Signal reaches the daemon
  // itself.
  Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf, dir / "err.txt"});
  // The key's name in the log shows the warning was written there too; standard error is printed
  // if the wait runs out.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log()).find("'wacth'") != std::string::npos; }, 10000))
      << ReadFile(dir / "err.txt");
  EXPECT_NE(ReadFile(dir / "err.txt").find("[WARNING] client("), std::string::npos);
  EXPECT_NE(ReadFile(dir / "err.txt").find("has a key this daemon does not know: 'wacth' (ignored)"),
            std::string::npos);
  // The event database is made after the signal handlers are installed:
  // from then on SIGTERM stops the daemon in order.
  ASSERT_TRUE(WaitFor([&] { return PathExists(db() + "/event-db.sqlite"); }, 10000)) << ReadFile(log());
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
}

TEST_F(ClientBinaryTest, UnreadableValuesAreWarnedWithTheDefaultTakenAndTheSettingsAreLogged) {
  std::filesystem::create_directories(dir / "state/log");
  // sysinfo_mgr=6 raises that module's level so the settings block, under "[INFO] sysinfo-mgr(",
  // reaches the log.
  WriteFile(dir / "state/log/tallowmere_c.debug", "sysinfo_mgr=6\n");
  // Each bad value takes a default: native_client "yes" and ssl "maybe" both become false, and
  // worker_count "many" becomes 3.
  const std::string conf = Conf("native_client=yes\nssl=maybe\nworker_count=many\n");
  Child client({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", CLIENT_BIN, conf, dir / "err.txt"});
  // The event database is made after the signal handlers are installed:
  // from then on SIGTERM stops the daemon in order.
  ASSERT_TRUE(WaitFor(
      [&] {
        // "port: 0" shows the settings block has been logged with no port key given; the event
        // database shows SIGTERM is handled by then.
        return ReadFile(log()).find("  port: 0\n") != std::string::npos && PathExists(db() + "/event-db.sqlite");
      },
      10000))
      << ReadFile(dir / "err.txt") << ReadFile(log());
  // Value warnings put "': " after the quoted path, unlike the file-level messages, which go on
  // with a blank.
  const std::string named = "the configuration file '" + conf + "': ";
  const std::string warnings[] = {
      named + "native_client 'yes' is neither \"true\" nor \"false\": false is taken\n",
      named + "ssl 'maybe' is neither \"true\" nor \"false\": false is taken\n",
      named + "worker_count 'many' is not a whole number: 3 is taken\n",
  };
  const std::string err = ReadFile(dir / "err.txt");
  const std::string log_text = ReadFile(log());
  // Each warning must be on standard error and in the log, with the same text in both.
  for (const std::string& w : warnings) {
    EXPECT_NE(err.find("): " + w), std::string::npos) << w << err;
    EXPECT_NE(log_text.find("[WARNING] client("), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("): " + w), std::string::npos) << w << log_text;
  }
  // The settings, once the log is open.
  EXPECT_NE(log_text.find("[INFO] sysinfo-mgr("), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("): CLIENT_INFO:\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("):   watch: " + watch() + "\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("):   db_loc: " + db() + "\n"), std::string::npos) << log_text;
  // No server key was given, so the logged server value is empty.
  EXPECT_NE(log_text.find("):   server: \n"), std::string::npos) << log_text;
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << ReadFile(dir / "err.txt");
}

// Each configuration places the watched folder and the daemon's own folders so that they overlap.
// The daemon must end with 255 and an error, before it loads the rule file or makes a database
// folder inside the watched one.
TEST_F(ClientBinaryTest, RefusesBadFolders) {
  struct Row {
    const char* name;
    std::string conf;
  } rows[] = {
      {"database inside the watched folder",
       "watch=\"" + watch() + "\"\ndb_loc=\"" + watch() + "/.db\"\nnative_client=true\n"},
      {"database is the watched folder",
       "watch=\"" + watch() + "\"\ndb_loc=\"" + watch() + "/\"\nnative_client=true\n"},
      {"log folder inside the watched folder",
       "watch=\"" + watch() + "\"\ndb_loc=\"" + watch() + "/x/db\"\nnative_client=true\n"},
      {"watched folder inside the database folder",
       "watch=\"" + db() + "/sync\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n"},
      {"watched folder is the signature folder",
       "watch=\"" + db() + "/sign\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n"},
      {"no watched folder", "db_loc=\"" + db() + "\"\nnative_client=true\n"},
      {"no database folder", "watch=\"" + watch() + "\"\nnative_client=true\n"},
      // The log and the rule file lie in folders beside the database folder.
      {"the log folder is the watched folder",
       "watch=\"" + dir / "state/log" + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n"},
      {"the rule-file folder is the watched folder",
       "watch=\"" + dir / "state/conf" + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n"},
      // "elsewhere" is a link to the watched folder: the database lies inside it.
      {"database inside the watched folder behind a link",
       "watch=\"" + watch() + "\"\ndb_loc=\"" + dir / "elsewhere/.db" + "\"\nnative_client=true\n"},
  };
  // The watched folder must exist before the link to it is made, so that elsewhere/.db resolves
  // into it.
  ASSERT_EQ(mkdir(watch().c_str(), 0700), 0);
  // dir/elsewhere points at the watched folder, so db_loc elsewhere/.db is really inside watch().
  ASSERT_EQ(symlink(watch().c_str(), (dir / "elsewhere").c_str()), 0);
  // A rule file that loads: only the folders can make start-up fail.
  WriteRuleFile(db());
  // The rule file for the linked database folder lands beside it, under elsewhere, so a missing
  // rule file cannot be the reason that row fails.
  WriteRuleFile(dir / "elsewhere/.db");
  for (const auto& r : rows) {
    const std::string conf = dir / "bad.conf";
    WriteFile(conf, r.conf);
    Child client({CLIENT_BIN, conf});
    // Wait(5000) gives the exit status; 255 is the refusal status used throughout.
    EXPECT_EQ(client.Wait(5000), 255) << r.name << "\n" << client.Output();
    EXPECT_NE(client.Output().find("[ERROR] client("), std::string::npos) << r.name << "\n" << client.Output();
    // No filter error is allowed, so the folders alone must be what ends start-up.
    EXPECT_EQ(client.Output().find("Failed to load filter"), std::string::npos) << r.name;
    // The daemon may not make its database folder inside the watched one, even in a row that is
    // refused for another overlap.
    EXPECT_FALSE(PathExists(watch() + "/.db")) << r.name;
  }
}

// Every kind of unloadable rule file ends start-up with 255 and a line naming the file and the
// cause, both on the daemon's output and in the log, before the watch-info database is made.
TEST_F(ClientBinaryTest, StartUpEndsWhenTheRuleFileCannotBeLoaded) {
  const std::string rule_file = dir / "state/conf/filter";
  // kMissing leaves no rule file; kFile writes content; kFolder and kFifo put a folder or a named
  // pipe at the file's path.
  enum Kind { kMissing, kFile, kFolder, kFifo };
  struct Row {
    const char* name;
    int proto_version;
    Kind kind;
    const char* content;
    std::string reason;  // after "Failed to load filter [<path>]: "
  };
  const Row rows[] = {
      {"missing, protocol 3", 3, kMissing, "", "is missing"},
      {"missing, protocol 2", 2, kMissing, "", "is missing"},
      {"missing, protocol 1", 1, kMissing, "", "is missing"},
      {"syntax error", 3, kFile, "[Common]\n\nmax_length = 05\n", "syntax error at line 3 (VALUE_NUMERIC_ILLEGAL_SYNTAX)"},
      {"unknown key in version 1.0", 1, kFile, "[Version]\nmajor = 1\nminor = 0\n[File]\nmax_age = 3\n",
       "1 unknown key(s) in a file of version 1.0 (allowed from version 1.1 on)"},
      {"a folder in its place", 2, kFolder, "", "is a folder, not a file"},
      {"a FIFO in its place", 3, kFifo, "", "is not a regular file (a FIFO, socket or device)"},
  };
  for (const Row& r : rows) {
    // Clearing state keeps each row from finding the previous row's rule file, log or databases.
    std::filesystem::remove_all(dir / "state");
    // Only protocol 3 runs as a native client, since protocols 1 and 2 as native clients are
    // refused as configuration errors before the rule file is read.
    const std::string conf =
        Conf("native_client=" + std::string(r.proto_version == 3 ? "true" : "false") +
             "\nproto_version=" + std::to_string(r.proto_version) + "\n");
    // Conf() has just written a valid rule file; removing it is what makes kMissing missing.
    // Removing a path that is not there returns false without throwing.
    std::filesystem::remove(rule_file);
    if (r.kind == kFile) WriteRuleFile(db(), r.content);
    if (r.kind == kFolder) std::filesystem::create_directories(rule_file);
    if (r.kind == kFifo) {
      ASSERT_EQ(mkfifo(rule_file.c_str(), 0600), 0);
    }
    // res.out holds what the daemon wrote; the same full line is looked for there and in the log.
    const RunResult res = RunProgram({CLIENT_BIN, conf});
    EXPECT_EQ(res.exit_code, 255) << r.name << "\n" << res.out;
    // The path sits in brackets, followed by ": " and the row's reason, up to the newline.
    const std::string line = "): Failed to load filter [" + rule_file + "]: " + r.reason + "\n";
    EXPECT_NE(res.out.find(line), std::string::npos) << r.name << "\n" << res.out;
    // The line is in the log as well, so the log is open before the rule file is loaded.
    const std::string log_text = ReadFile(log());
    EXPECT_NE(log_text.find("[ERROR] client("), std::string::npos) << r.name << "\n" << log_text;
    EXPECT_NE(log_text.find(line), std::string::npos) << r.name << "\n" << log_text;
    // Start-up ended before the later steps.
    EXPECT_FALSE(PathExists(db() + "/watch-info.sqlite")) << r.name;
  }
}

TEST_F(ClientBinaryTest, AnEmptyRuleFileIsValid) {
  const std::string conf = Conf("native_client=true\n");
  WriteRuleFile(db(), "");
  Child client({CLIENT_BIN, conf});
  // Either outcome ends the wait: the event database means start-up passed the rule file, and
  // Wait(0) >= 0 means the daemon has already ended.
  ASSERT_TRUE(WaitFor([&] { return PathExists(db() + "/event-db.sqlite") || client.Wait(0) >= 0; }, 10000));
  // Wait(0) returning -1 means the daemon is still running, so the empty rule file was accepted.
  EXPECT_EQ(client.Wait(0), -1) << "the daemon ended:\n" << client.Output();
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(10000), 0) << client.Output();
  EXPECT_EQ(client.Output().find("Failed to load filter"), std::string::npos) << client.Output();
}

// A rule file the daemon may not read ends start-up with 255 and a filter error in the log.
TEST_F(ClientBinaryTest, UnreadableRuleFileEndsStartUp) {
  const std::string conf = Conf("native_client=true\n");
  // Root reads every file: the daemon then runs as an ordinary user.
  const int exit_code = AsOrdinaryUser(
      dir.path(),
      [&] {
        chmod((dir / "state/conf/filter").c_str(), 0);
        chmod(conf.c_str(), 0644);  // others may not write it
      },
      [&] {
        // If the file is still readable, rights were not given up. Returning 2 then fails the
        // check for 255 instead of letting the test pass for the wrong reason.
        if (access((dir / "state/conf/filter").c_str(), R_OK) == 0) return 2;
        return RunProgram({CLIENT_BIN, conf}).exit_code;
      });
  EXPECT_EQ(exit_code, 255);
  EXPECT_NE(ReadFile(log()).find("Failed to load filter"), std::string::npos);
}

// Each row blocks one start-up step with a file or folder of the wrong kind. The first error line
// must name the path and the reason, and the rows marked logged must have it in the log as well.
TEST_F(ClientBinaryTest, StartUpEndsWhenAStepItNeedsFails) {
  // Each row puts something in the way of one start-up step. The message
  // names the path and the system's or SQLite's reason; from the log step on
  // it is in the log too.
  struct Row {
    const char* name;
    std::function<void()> block;
    std::string path;    // named in the message
    std::string reason;
    // False for the steps up to and including opening the log, true for the later signature-folder
    // and database steps.
    bool logged;         // the log was open when the step failed
    // Empty means the configuration from Conf() is used as written.
    std::string watch;   // the watched folder, when not the usual one
  };
  // "Not a directory", "File exists" and "Is a directory" are the system's texts for the errors;
  // "unable to open database file" is SQLite's.
  const Row rows[] = {
      // A file where the watched folder goes: SetupMistakeTest.
      {"a file where a parent of the watched folder goes", [&] { WriteFile(dir / "blocker", "x"); },
       dir / "blocker/sync root", "Not a directory", false, dir / "blocker/sync root"},
      {"a file where the database folder goes", [&] { WriteFile(db(), "x"); }, db(), "File exists", false, ""},
      {"a file where the log folder goes", [&] { WriteFile(dir / "state/log", "x"); }, dir / "state/log",
       "File exists", false, ""},
      {"a folder where the log file goes", [&] { std::filesystem::create_directories(log()); },
       "tallowmere_c.log]", "Is a directory", false, ""},
      {"a file where the signature folder goes",
       [&] {
         std::filesystem::create_directories(db());
         WriteFile(db() + "/sign", "x");
       },
       db() + "/sign", "File exists", true, ""},
      {"a folder where the file-status database goes",
       [&] { std::filesystem::create_directories(db() + "/file-status.sqlite"); }, db() + "/file-status.sqlite",
       "unable to open database file", true, ""},
      {"a folder where the watch-info database goes",
       [&] { std::filesystem::create_directories(db() + "/watch-info.sqlite"); }, db() + "/watch-info.sqlite",
       "unable to open database file", true, ""},
      {"a folder where the event database goes",
       [&] { std::filesystem::create_directories(db() + "/event-db.sqlite"); }, db() + "/event-db.sqlite",
       "unable to open database file", true, ""},
  };
  for (const Row& r : rows) {
    // All three paths are cleared, because earlier rows may have left a blocker, folders made by
    // the daemon, or a database.
    std::filesystem::remove_all(dir / "state");
    std::filesystem::remove_all(watch());
    std::filesystem::remove_all(dir / "blocker");
    std::string conf = Conf("native_client=true\n");
    // The blocker row needs a watched folder under dir/blocker, which the usual configuration does
    // not name.
    if (!r.watch.empty()) {
      WriteFile(conf, "watch=\"" + r.watch + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n");
    }
    // The block is put in place after Conf(), so the configuration and rule file exist and only
    // the block differs between rows.
    r.block();
    Child client({CLIENT_BIN, conf});  // killed at the end of the pass if it runs on
    EXPECT_EQ(client.Wait(5000), 255) << r.name << "\n" << client.Output();
    const std::string out = client.Output();
    // Only the first error line is taken, so the path and the reason must both appear on that one
    // line.
    const size_t at = out.find("[ERROR] client(");
    ASSERT_NE(at, std::string::npos) << r.name << "\n" << out;
    // For the log-file row, the path check matches "tallowmere_c.log]", with the bracket that
    // closes the path in the message.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(r.path), std::string::npos) << r.name << "\n" << line;
    EXPECT_NE(line.find(": " + r.reason), std::string::npos) << r.name << "\n" << line;
    if (r.logged) {
      // The log must contain the whole line, ended by a newline.
      EXPECT_NE(ReadFile(log()).find(line + "\n"), std::string::npos) << r.name << "\n" << ReadFile(log());
    }
  }
}

// Folders the daemon may not write or enter end start-up with 255. Only the watched-folder failure
// reaches the log, and in neither case is the event database made.
TEST_F(ClientBinaryTest, FoldersTheDaemonMayNotUseEndStartUp) {
  // Root may do anything: the daemon then runs as an ordinary user.
  struct Row {
    const char* name;
    // The folder is made with the usual rights, then given mode by the first function passed to
    // AsOrdinaryUser.
    std::string folder;  // made, then closed to the daemon with `mode`
    mode_t mode;
    std::string line;    // the end of the message
    bool logged;
  };
  const Row rows[] = {
      {"an unwritable database folder", db(), 0555,
       "): cannot claim the database folder [" + db() + "/daemon.lock]: Permission denied\n", false},
      {"a watched folder it may not enter", watch(), 0,
       "): cannot enter the watched folder [" + watch() + "]: Permission denied\n", true},
  };
  for (const Row& r : rows) {
    std::filesystem::remove_all(dir / "state");
    std::filesystem::remove_all(watch());
    const std::string conf = Conf("native_client=true\n");
    std::filesystem::create_directories(r.folder);
    // The second function returns only an int, so the daemon's output is passed out through this
    // file.
    const std::string out_file = dir / "out.txt";
    const int exit_code = AsOrdinaryUser(
        dir.path(),
        [&] {
          chmod(r.folder.c_str(), r.mode);
          chmod(conf.c_str(), 0644);  // others may not write it
        },
        [&] {
          // Both modes, 0555 and 0, deny writing to anyone but root, so a writable folder means
          // rights were not given up; 2 then fails the check for 255.
          if (access(r.folder.c_str(), W_OK) == 0) return 2;  // rights not given up
          Child client({CLIENT_BIN, conf});
          const int code = client.Wait(5000);
          WriteFile(out_file, client.Output());
          return code;
        });
    // The owner gets its rights back so that the next pass's remove_all can delete the folder.
    chmod(r.folder.c_str(), 0700);  // the next pass removes it
    EXPECT_EQ(exit_code, 255) << r.name;
    const std::string out = ReadFile(out_file);
    EXPECT_NE(out.find(r.line), std::string::npos) << r.name << "\n" << out;
    // The line must be in the log exactly when the row says it is logged, and absent otherwise.
    EXPECT_EQ(ReadFile(log()).find(r.line) != std::string::npos, r.logged) << r.name << "\n" << ReadFile(log());
    EXPECT_FALSE(PathExists(db() + "/event-db.sqlite")) << r.name;
  }
}

// With a valid rule file, the daemon starts and stops cleanly and leaves one watch-info row for
// the watched folder.
TEST_F(ClientBinaryTest, StartsWithAValidRuleFileAndRecordsTheWatchedFolder) {
  std::filesystem::create_directories(dir / "state/log");
  WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=7\n");
  Child client({CLIENT_BIN, Conf("native_client=true\n")});
  // The row is written before the daemon starts receiving events.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log()).find("starts receiving") != std::string::npos ||
                                   client.Wait(0) >= 0; },
                      10000))
      << client.Output();
  ASSERT_TRUE(client.Signal(SIGTERM));
  ASSERT_EQ(client.Wait(30000), 0) << client.Output();
  EXPECT_EQ(ReadFile(log()).find("Failed to load filter"), std::string::npos);

  // Exactly one row is expected, holding the watched folder's path and the value 1.
  EXPECT_EQ(ReadWatchInfoRows(db() + "/watch-info.sqlite"), (WatchInfoRows{{watch(), 1}}));
}

// While the first daemon holds the database folder, a second one is refused with one line that
// names the holder's process. After the first is killed outright, a third one starts.
TEST_F(ClientBinaryTest, ASecondDaemonOnTheSameDatabaseFolderIsRefusedUntilTheFirstIsGone) {
  std::filesystem::create_directories(dir / "state/log");
  WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=7\n");
  const std::string conf = Conf("native_client=true\n");
  Child first({CLIENT_BIN, conf});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log()).find("main thread starts receiving events") != std::string::npos ||
                                   first.Wait(0) >= 0; },
                      10000))
      << first.Output();
  // -1 from Wait(0) shows the first daemon is still running, so the refusal below is caused by it.
  ASSERT_EQ(first.Wait(0), -1) << first.Output();

  // The second names another watched folder: it must not even create it.
  const std::string other_watch = dir / "other root";
  const std::string second_conf = dir / "second.conf";
  WriteFile(second_conf, "watch=\"" + other_watch + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n");
  // The log's size at this point lets the checks below look only at what was written after it.
  const size_t log_size = ReadFile(log()).size();
  const SplitRun second = RunSplit({CLIENT_BIN, second_conf}, {}, 10000);
  EXPECT_EQ(second.exit_code, 255) << second.err;
  // One line, naming the folder and the running daemon.
  EXPECT_EQ(second.err.rfind("[ERROR] client(", 0), 0u) << second.err;
  // A single newline means the refusal is exactly one line.
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
  EXPECT_NE(second.err.find("): the database folder '" + db() + "' is in use by a running daemon (process " +
                            std::to_string(first.pid()) + ")\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // The refusal comes before the daemon makes its watched folder.
  EXPECT_FALSE(PathExists(other_watch)) << "the refused daemon touched nothing";
  // The refused daemon writes nothing to the shared log; searching from log_size skips the first
  // daemon's lines.
  EXPECT_EQ(ReadFile(log()).find("in use by a running daemon", log_size), std::string::npos) << ReadFile(log());
  EXPECT_EQ(first.Wait(0), -1) << "the running daemon goes on:\n" << first.Output();

  // A daemon killed outright leaves no claim behind.
  ASSERT_TRUE(first.Signal(SIGKILL));
  // A process ended by a signal is reported as 128 plus the signal's number, so SIGKILL gives 137.
  ASSERT_EQ(first.Wait(10000), 128 + SIGKILL);
  Child third({CLIENT_BIN, second_conf});
  // The third daemon makes its watched folder and reaches its event loop, so the killed daemon's
  // claim did not block it.
  ASSERT_TRUE(WaitFor([&] { return PathExists(other_watch) && ReadFile(log()).rfind("main thread starts receiving events") >
                                                                   log_size; },
                      10000))
      << third.Output() << ReadFile(log());
  ASSERT_TRUE(third.Signal(SIGTERM));
  EXPECT_EQ(third.Wait(10000), 0) << third.Output();
}
