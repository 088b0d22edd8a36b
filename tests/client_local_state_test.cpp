// The daemon opens its signature folder and event database at start-up and
// closes the database at shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "rule-file-support.h"
#include "test-support.h"

// The daemon makes its signature folder and an event database with two tables at start-up, and
// logs the database's setup and teardown.
TEST(ClientLocalState, OpensTheSignatureFolderAndEventDatabase) {
  TempDir dir;
  WriteRuleFile(dir / "state/db");
  const std::string conf = dir / "client.conf";
  WriteFile(conf, "watch=\"" + (dir / "watch") + "\"\ndb_loc=\"" + (dir / "state/db") + "\"\nnative_client=true\n");
  mkdir((dir / "state").c_str(), 0700);
  ASSERT_EQ(0, mkdir((dir / "state/log").c_str(), 0700));
  // event_db_debug and client_debug are raised so that the database's lines and the start-up line
  // awaited below reach the log.
  WriteFile(dir / "state/log/tallowmere_c.debug", "event_db_debug=7\nclient_debug=7\n");
  const std::string log = dir / "state/log/tallowmere_c.log";

  // Its user-interface marker stays in the test's folder.
  Child client({CLIENT_BIN, conf}, {"TALLOWMERE_PIPE_DIR=" + dir.path()});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("main thread starts receiving events") != std::string::npos; },
                      10000))
      << client.Output();
  EXPECT_TRUE(PathExists(dir / "state/db/sign"));
  EXPECT_NE(std::string::npos, ReadFile(log).find("FileEventDB has been initialized with location"));
  // The sqlite3 command-line tool reads the table names while the daemon is still running.
  RunResult tables = RunProgram({"/usr/bin/sqlite3", dir / "state/db/event-db.sqlite",
                                 "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"});
  // Exactly these two tables, in name order.
  EXPECT_EQ("config_table\neventinfo\n", tables.out);

  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(0, client.Wait(3000)) << client.Output();
  // The teardown line is looked for only after the daemon has exited with status 0.
  EXPECT_NE(std::string::npos, ReadFile(log).find("FileEventDB has been deinitialzed\n"));
}
