// The daemon's start-up with its rule file and its watch-info record.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "rule-file-support.h"
#include "test-support.h"

namespace {

// Unlike the binary test's fixture, Conf() here writes only the configuration; each test puts its
// own rule file in place.
class ClientRuleFileTest : public ::testing::Test {
 protected:
  // The configuration always says native_client=true, whatever proto_version is.
  std::string Conf(int proto_version) {
    const std::string p = dir / "client.conf";
    WriteFile(p, "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\nnative_client=true\n" +
                     "proto_version=" + std::to_string(proto_version) + "\n");
    return p;
  }
  std::string watch() const { return dir / "sync root"; }
  std::string db() const { return dir / "state/db"; }
  std::string rule_file() const { return dir / "state/conf/filter"; }
  std::string log() const { return dir / "state/log/tallowmere_c.log"; }

  TempDir dir;
};

}  // namespace

// Each unusable rule file ends start-up with 255 and an error line that ends right after "Failed
// to load filter", before the watch-info database is made.
TEST_F(ClientRuleFileTest, StartUpEndsWhenTheRuleFileCannotBeLoaded) {
  enum Kind { kMissing, kFile, kFolder };
  struct Row {
    const char* name;
    int proto_version;
    Kind kind;
    const char* content;
  };
  const Row rows[] = {
      {"missing, protocol 3", 3, kMissing, ""},
      {"missing, protocol 2", 2, kMissing, ""},
      {"missing, protocol 1", 1, kMissing, ""},
      {"syntax error", 3, kFile, "[Common]\nmax_length = 05\n"},
      {"unknown key in version 1.0", 1, kFile, "[Version]\nmajor = 1\nminor = 0\n[File]\nmax_age = 3\n"},
      {"a folder in its place", 2, kFolder, ""},
  };
  for (const Row& r : rows) {
    // With state removed and nothing written, kMissing rows have no rule file at all.
    std::filesystem::remove_all(dir / "state");
    if (r.kind == kFile) WriteRuleFile(db(), r.content);
    if (r.kind == kFolder) std::filesystem::create_directories(rule_file());
    // Conf() runs after the rule file is in place; the rows differ only in the rule file and the
    // protocol.
    const RunResult res = RunProgram({CLIENT_BIN, Conf(r.proto_version)});
    EXPECT_EQ(res.exit_code, 255) << r.name << "\n" << res.out;
    const std::string log_text = ReadFile(log());
    EXPECT_NE(log_text.find("[ERROR] client("), std::string::npos) << r.name << "\n" << log_text;
    EXPECT_NE(log_text.find("): Failed to load filter\n"), std::string::npos) << r.name << "\n" << log_text;
    // Start-up ended before the later steps.
    EXPECT_FALSE(PathExists(db() + "/watch-info.sqlite")) << r.name;
  }
}

TEST_F(ClientRuleFileTest, UnreadableRuleFileEndsStartUp) {
  // Root can read a file with mode 0, so the test cannot fail start-up that way and is skipped.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteRuleFile(db());
  // Mode 0 takes all rights away, reading included, from anyone but root.
  ASSERT_EQ(chmod(rule_file().c_str(), 0), 0);
  const RunResult res = RunProgram({CLIENT_BIN, Conf(3)});
  EXPECT_EQ(res.exit_code, 255) << res.out;
  EXPECT_NE(ReadFile(log()).find("Failed to load filter"), std::string::npos);
}

TEST_F(ClientRuleFileTest, StartsWithAValidRuleFileAndRecordsTheWatchedFolder) {
  WriteRuleFile(db());
  std::filesystem::create_directories(dir / "state/log");
  WriteFile(dir / "state/log/tallowmere_c.debug", "client_debug=7\n");
  Child client({CLIENT_BIN, Conf(3)});
  // The watch-info database is read only after the daemon has stopped.
  const std::string dbfile = db() + "/watch-info.sqlite";
  // The row is written before the daemon starts receiving events.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log()).find("starts receiving") != std::string::npos ||
                                   client.Wait(0) >= 0; },
                      10000))
      << client.Output();
  ASSERT_TRUE(client.Signal(SIGTERM));
  ASSERT_EQ(client.Wait(3000), 0) << client.Output();
  EXPECT_EQ(ReadFile(log()).find("Failed to load filter"), std::string::npos);

  sqlite3* conn = nullptr;
  // The database is opened read-only, so the check cannot change what the daemon wrote.
  ASSERT_EQ(sqlite3_open_v2(dbfile.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "select watchpath, daestatus from watchinfo", -1, &stmt, nullptr),
            SQLITE_OK);
  // Exactly one row: the watched folder's path and 1, then SQLITE_DONE.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), watch());
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  // The statement is finalized before the connection is closed.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}
