/*
 * These tests drive TMSysInfo, which reads a key=value configuration file, through its
 * constructor, its reload of server address and port, its process-wide instance getter and its
 * static CheckFile. Each test writes configuration text into a fresh temporary directory through
 * the fixture, builds an instance from that path and compares the getters with expected values.
 * Those values cover raw keys, built-in settings after a syntax error, empty keys for a missing
 * file, normalised worker counts and protocol versions, and file paths derived from the database
 * folder. One test reads the address on a second thread while the main thread reloads it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sysinfo-mgr.h"
#include "test-support.h"
#include "utility.h"

namespace {

class TMSysInfoTest : public ::testing::Test {
 protected:
  // Every call rewrites the same client.conf and returns its path, so a test that needs two files
  // at once names the second one itself.
  std::string Conf(const std::string& text) {
    const std::string p = dir / "client.conf";
    WriteFile(p, text);
    return p;
  }
  // gtest builds a new fixture for each test, so each test gets its own empty directory.
  TempDir dir;
};

}  // namespace

TEST_F(TMSysInfoTest, ReadsEveryKeyAndDerivesPaths) {
  // The unknown key is accepted silently, and the quotes around watch keep the space inside the
  // folder name.
  TMSysInfo info(Conf("user=ann\npassword=pw\nclient=laptop\nsession=s1\nserver=10.0.0.5\n"
                      "port=7001\nssl=true\nnative_client=true\nworker_count=2\nproto_version=1\n"
                      "watch=\"/srv/my sync\"\ndb_loc=/var/lib/qdb\nunknown=ignored\n")
                     .c_str());
  EXPECT_EQ(info.UserGet(), L"ann");
  EXPECT_EQ(info.ClientGet(), L"laptop");
  EXPECT_EQ(info.SessionGet(), L"s1");
  EXPECT_EQ(info.IPGet(), L"10.0.0.5");
  EXPECT_EQ(info.PortGet(), 7001);
  EXPECT_TRUE(info.IsNativeClient());
  EXPECT_EQ(info.WorkerCountGet(), 2);
  EXPECT_EQ(info.ProtoVersionGet(), 1);
  EXPECT_EQ(info.FolderLocGet(), L"/srv/my sync");
  EXPECT_EQ(info.DBLocGet(), L"/var/lib/qdb");
  // Each derived path is db_loc joined by a slash to a fixed file name.
  EXPECT_EQ(info.CFEDBLocGet(), L"/var/lib/qdb/event-db.sqlite");
  EXPECT_EQ(info.SignLocGet(), L"/var/lib/qdb/sign");
  EXPECT_EQ(info.CFSTATDBLocGet(), L"/var/lib/qdb/file-status.sqlite");
  EXPECT_EQ(info.CWINFODBLocGet(), L"/var/lib/qdb/watch-info.sqlite");
  EXPECT_EQ(info.EXCEPLISTLocGet(), L"/var/lib/qdb/excep.list");
}

TEST_F(TMSysInfoTest, Normalisation) {
  // Without `client` or `user` conflict copies are named after the
  // computer, never after the session, which is a credential.
  char name[256] = {};
  // The buffer starts zeroed and only size-1 bytes are offered, so the last byte stays zero and
  // the name is terminated even if gethostname truncates it.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  const qarnstring host = Utf8ToWide(name) + L"@Torvanhelm";
  // One row per case: the configuration text and the user, client, worker count and protocol
  // version it should yield.
  struct Row {
    const char* name;
    std::string text;
    const wchar_t* user;
    qarnstring client;
    int workers;
    int version;
  } rows[] = {
      {"user and session", "user=bob\nsession=tok\n", L"bob", L"bob@Torvanhelm", 3, 3},
      {"session only", "session=tok\n", L"tok", host, 3, 3},
      {"zero workers", "worker_count=0\n", L"", host, 3, 3},
      {"negative workers native", "worker_count=-4\nnative_client=true\n", L"", host, 2,
       3},
      {"five workers stay", "worker_count=5\n", L"", host, 5, 3},
      // Warned at start-up as not a whole number: the default, not its digits.
      {"workers with a tail", "worker_count=4x\n", L"", host, 3, 3},
      {"workers as a fraction", "worker_count=2.5\nnative_client=true\n", L"", host, 2, 3},
      {"workers as a fraction, not native", "worker_count=2.5\n", L"", host, 3, 3},
      {"version zero", "proto_version=0\n", L"", host, 3, 3},
      {"version two stays", "proto_version=2\n", L"", host, 3, 2},
      {"version seven stays", "proto_version=7\n", L"", host, 3, 7},
      {"capital True is false", "native_client=True\nworker_count=0\n", L"", host, 3,
       3},
  };
  // User falls back to session. Client is user plus the suffix, or the host plus it. A worker
  // count that is zero, negative or not whole becomes 2 for a native client and 3 otherwise.
  // Protocol 0 becomes 3, while 2 and 7 are kept.
  for (const auto& r : rows) {
    TMSysInfo info(Conf(r.text).c_str());
    EXPECT_EQ(info.UserGet(), r.user) << r.name;
    EXPECT_EQ(info.ClientGet(), r.client) << r.name;
    EXPECT_EQ(info.WorkerCountGet(), r.workers) << r.name;
    EXPECT_EQ(info.ProtoVersionGet(), r.version) << r.name;
  }
}

TEST_F(TMSysInfoTest, SyntaxErrorGivesBuiltInSettingsWithDerivedPaths) {
  // The line without '=' rejects the whole file, so built-in settings apply rather than anything
  // the file names before that line.
  TMSysInfo info(Conf("user=ann\nthis is not a line\n").c_str());
  EXPECT_EQ(info.SessionGet(), L"ledgerwinter");
  EXPECT_EQ(info.PortGet(), 6690);
  EXPECT_EQ(info.WorkerCountGet(), 3);  // never 0 workers
  EXPECT_EQ(info.ProtoVersionGet(), 3);
  EXPECT_FALSE(info.IsNativeClient());
  EXPECT_EQ(info.FolderLocGet(), L"/tallowmere");
  EXPECT_FALSE(info.IPGet().empty());
  // The built-in database folder "." is the start-up directory.
  const qarnstring db = info.DBLocGet();
  ASSERT_FALSE(db.empty());
  // A leading '/' shows that the built-in "." was resolved to an absolute start-up directory.
  EXPECT_EQ(db[0], L'/');
  EXPECT_EQ(info.CFEDBLocGet(), db + L"/event-db.sqlite");
  EXPECT_EQ(info.EXCEPLISTLocGet(), db + L"/excep.list");
}

TEST_F(TMSysInfoTest, MissingFileLeavesKeysAbsent) {
  // Unlike a syntax error, a missing file leaves address, port and folders empty or zero. Workers
  // and version are still normalised to 3, and the event database path becomes "/event-db.sqlite"
  // because the empty folder is joined with a slash.
  TMSysInfo info((dir / "absent.conf").c_str());
  EXPECT_EQ(info.IPGet(), L"");
  EXPECT_EQ(info.PortGet(), 0);
  EXPECT_EQ(info.FolderLocGet(), L"");
  EXPECT_EQ(info.CFEDBLocGet(), L"/event-db.sqlite");
  EXPECT_EQ(info.WorkerCountGet(), 3);
  EXPECT_EQ(info.ProtoVersionGet(), 3);
}

TEST_F(TMSysInfoTest, RelativeFoldersResolveAgainstStartDirectory) {
  TMSysInfo info(Conf("watch=sync\ndb_loc=../state/db\n").c_str());
  char buf[4096];
  // The test's current directory stands for the start directory that relative folders are resolved
  // against.
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const qarnstring start = Utf8ToWide(buf);
  EXPECT_EQ(info.FolderLocGet(), MakeAbsolutePath(L"sync", start));
  EXPECT_EQ(info.DBLocGet(), MakeAbsolutePath(L"../state/db", start));
  EXPECT_EQ(info.SignLocGet(), MakeAbsolutePath(L"../state/db", start) + L"/sign");
}

TEST_F(TMSysInfoTest, ReloadChangesOnlyAddressAndPort) {
  const std::string path = Conf("server=10.0.0.1\nport=6690\nworker_count=2\nwatch=/w\n");
  TMSysInfo info(path.c_str());
  WriteFile(path, "server=10.0.0.2\nport=7000\nworker_count=9\nwatch=/other\n");
  info.ReloadIP(path.c_str());
  EXPECT_EQ(info.IPGet(), L"10.0.0.2");
  EXPECT_EQ(info.PortGet(), 7000);
  // worker_count and watch keep the constructor's values even though the file now says 9 and
  // /other.
  EXPECT_EQ(info.WorkerCountGet(), 2);
  EXPECT_EQ(info.FolderLocGet(), L"/w");

  WriteFile(path, "server = bad line here\n");  // syntax error: nothing changes
  info.ReloadIP(path.c_str());
  EXPECT_EQ(info.IPGet(), L"10.0.0.2");
  EXPECT_EQ(info.PortGet(), 7000);

  WriteFile(path, "server=10.0.0.3\n");  // the port line is gone
  info.ReloadIP(path.c_str());
  EXPECT_EQ(info.IPGet(), L"10.0.0.3");
  // A reload that finds no port line sets the port to 0 instead of keeping 7000.
  EXPECT_EQ(info.PortGet(), 0);

  // A file others may write is trusted no more at a reload than at start.
  WriteFile(path, "server=10.9.9.9\nport=7777\n");
  // Mode 0666 makes the file writable by group and others, so the reload is refused and the
  // previous address and port stay.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  info.ReloadIP(path.c_str());
  EXPECT_EQ(info.IPGet(), L"10.0.0.3");
  EXPECT_EQ(info.PortGet(), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // With mode 0644 the same contents are now accepted.
  info.ReloadIP(path.c_str());
  EXPECT_EQ(info.IPGet(), L"10.9.9.9");
  EXPECT_EQ(info.PortGet(), 7777);
}

TEST_F(TMSysInfoTest, AddressReadsNeverTearDuringReloads) {
  const std::string a = Conf("server=10.0.0.1\n");
  const std::string b = dir / "b.conf";
  WriteFile(b, "server=192.168.200.200\n");
  TMSysInfo info(a.c_str());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const qarnstring ip = info.IPGet();
      // The two addresses differ in length and text, so a string half overwritten by a reload
      // would match neither and fail the assertion.
      ASSERT_TRUE(ip == L"10.0.0.1" || ip == L"192.168.200.200") << WideToUtf8(ip);
    }
  });
  // Even i loads b and odd i loads a, so the last pass (i = 299) leaves the address at a's
  // 10.0.0.1.
  for (int i = 0; i < 300; ++i) info.ReloadIP((i % 2 ? a : b).c_str());
  done = true;
  reader.join();
}

TEST_F(TMSysInfoTest, SingletonReadsOnlyTheFirstPath) {
  const std::string first = Conf("session=first\n");
  const std::string second = dir / "second.conf";
  WriteFile(second, "session=second\n");
  TMSysInfo* a = TMSysInfo::TMSystemInfoGet(first.c_str());
  // The second call returns the instance made by the first, and the second path is never read.
  TMSysInfo* b = TMSysInfo::TMSystemInfoGet(second.c_str());
  EXPECT_EQ(a, b);
  // The session comes from the first file only.
  EXPECT_EQ(a->SessionGet(), L"first");
}

TEST_F(TMSysInfoTest, CheckFileRefusesWhatCannotWorkAndWarnsOfWhatItCannotRead) {
  // Text -> the problem that ends start-up ("" when none) and the warnings,
  // each after "the configuration file '<path>'".
  struct Row {
    const char* name;
    std::string text;
    std::string problem;
    std::vector<std::string> warnings;
  } rows[] = {
      {"every value readable",
       "server=10.0.0.1\nport=7001\nssl=false\nnative_client=false\nworker_count=4\nproto_version=2\n", "", {}},
      {"protocol 2 as a native client", "native_client=true\nproto_version=2\n",
       ": protocol 2 cannot reach the server as a native client (no local socket on this platform): set "
       "native_client = false, or proto_version = 3",
       {}},
      {"protocol 1", "proto_version=1\n", "", {}},
      {"protocol 3", "proto_version=3\n", "", {}},
      {"protocol 4", "proto_version=4\n", ": proto_version '4' is not a number from 1 to 3", {}},
      {"protocol 0", "proto_version=0\n", ": proto_version '0' is not a number from 1 to 3", {}},
      {"protocol a word", "proto_version=abc\n", ": proto_version 'abc' is not a number from 1 to 3", {}},
      {"protocol with a tail", "proto_version=2x\n", ": proto_version '2x' is not a number from 1 to 3", {}},
      {"no server and no port: the daemon waits for a reload", "server=\"\"\nport=\"\"\n", "", {}},
      {"native_client yes",
       "native_client=yes\n",
       "",
       {": native_client 'yes' is neither \"true\" nor \"false\": false is taken"}},
      {"native_client in capitals",
       "native_client=True\n",
       "",
       {": native_client 'True' is neither \"true\" nor \"false\": false is taken"}},
      {"ssl maybe", "ssl=maybe\n", "", {": ssl 'maybe' is neither \"true\" nor \"false\": false is taken"}},
      {"ssl true: nothing is enciphered",
       "ssl=true\n",
       "",
       {": ssl = true, but this daemon enciphers nothing: the session and every file cross the network in clear; "
        "reach a server beyond a trusted network through a tunnel (ssh -L, a VPN)"}},
      {"worker_count a word",
       "worker_count=many\n",
       "",
       {": worker_count 'many' is not a whole number: 3 is taken"}},
      {"worker_count a word, native client",
       "native_client=true\nworker_count=2.5\n",
       "",
       {": worker_count '2.5' is not a whole number: 2 is taken"}},
      {"warnings come with an error too",
       "ssl=1\nproto_version=9\n",
       ": proto_version '9' is not a number from 1 to 3",
       {": ssl '1' is neither \"true\" nor \"false\": false is taken"}},
  };
  for (const Row& r : rows) {
    // Both folders are named: only what the row is about is missing.
    const std::string path = Conf("watch=/w\ndb_loc=/d\n" + r.text);
    const std::string named = "the configuration file '" + path + "'";
    std::vector<std::string> warnings;
    const std::string problem = TMSysInfo::CheckFile(path.c_str(), &warnings);
    // An empty problem means start-up may go on, and otherwise the problem is the file's name
    // followed by the row's text. Protocol 2 with a native client is refused, as is any protocol
    // outside 1 to 3 or with trailing characters. Empty quoted server and port pass.
    EXPECT_EQ(problem, r.problem.empty() ? "" : named + r.problem) << r.name;
    std::vector<std::string> expected;
    for (const std::string& w : r.warnings) expected.push_back(named + w);
    // Warnings come out in the order the rows list them and are collected even when a problem is
    // also returned. A boolean other than lowercase true or false warns and is read as false.
    EXPECT_EQ(warnings, expected) << r.name;
  }
}
