// The file-status database, on real SQLite files.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "file-status-db.h"
#include "test-support.h"
#include "utility.h"

namespace {

class FileStatusDbTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a new TempDir, so every test starts from a database file
  // that has just been initialized and holds no rows.
  void SetUp() override { ASSERT_EQ(FileStatusDB::initialize(Utf8ToWide(db_path)), 0); }

  // path -> (id, fileType, syncStatus)
  struct Row {
    // Row mirrors the columns read back by Rows(); id is read as a 64-bit integer.
    long long id;
    int type, status;
  };
  // Reads the table through a separate SQLite connection, not through FileStatusDB, so the tests
  // see what actually reached the file. The result is keyed by path and converted from UTF-8 to
  // wide text, matching the keys the tests look up.
  std::map<std::wstring, Row> Rows() {
    std::map<std::wstring, Row> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, path, fileType, syncStatus FROM fstatinfo", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows[Utf8ToWide(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)))] = {
          sqlite3_column_int64(st, 0), sqlite3_column_int(st, 2), sqlite3_column_int(st, 3)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // FileStatusInfo takes (type, status, path) in that order; type defaults to 0. A failed write
  // stops the test and prints the path as UTF-8.
  void Set(const std::wstring& path, int status, int type = 0) {
    ASSERT_EQ(FileStatusDB::setFileSyncStat(FileStatusInfo(type, status, path)), 0) << WideToUtf8(path);
  }

  TempDir dir;
  // Declared after dir, so dir already exists when the path is built from it; swapping the two
  // members would build the path from an unconstructed TempDir.
  std::string db_path = dir / "file-status.sqlite";
};

// The differing id shows that a second write for the same path replaces the row rather than
// updating it in place, yet still leaves only one row for the path.
TEST_F(FileStatusDbTest, SettingAPathTwiceLeavesOneRowWithANewId) {
  Set(L"/w/a", FSTAT_SYNCING);
  const long long first = Rows().at(L"/w/a").id;
  Set(L"/w/a", FSTAT_SYNCED, 1);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(L"/w/a").status, FSTAT_SYNCED);
  EXPECT_EQ(rows.at(L"/w/a").type, 1);
  EXPECT_NE(rows.at(L"/w/a").id, first);
}

// Calling initialize again on a file that already has the table must leave its rows alone.
TEST_F(FileStatusDbTest, InitializeKeepsTheRowsOfAnExistingDatabase) {
  Set(L"/w/a", FSTAT_UNSUPPORT);
  ASSERT_EQ(FileStatusDB::initialize(Utf8ToWide(db_path)), 0);
  EXPECT_EQ(Rows().at(L"/w/a").status, FSTAT_UNSUPPORT);
}

// Only SYNCING becomes SYNCED; a row already SYNCED, or one marked UNSUPPORT, keeps its status.
TEST_F(FileStatusDbTest, UpdateAllSyncingEntryResetsOnlySyncingRows) {
  Set(L"/w/1", FSTAT_SYNCED);
  Set(L"/w/2", FSTAT_SYNCING);
  Set(L"/w/3", FSTAT_UNSUPPORT);
  ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
  const auto rows = Rows();
  EXPECT_EQ(rows.at(L"/w/1").status, FSTAT_SYNCED);
  EXPECT_EQ(rows.at(L"/w/2").status, FSTAT_SYNCED);
  EXPECT_EQ(rows.at(L"/w/3").status, FSTAT_UNSUPPORT);
}

// Each case lists rows that the removal must take and look-alike rows it must keep. "/w/ab" shares
// a prefix without being beneath "/w/a", and a backslash does not count as a separator. A quote
// must not break the statement, and [ ] * ? must match only literally, so "/w/[a]xy" and "/w/a"
// stay.
TEST_F(FileStatusDbTest, RemovalTakesThePathAndItsSubtreeOnly) {
  struct Case {
    const char* name;
    std::wstring removed;
    std::vector<std::wstring> gone, kept;
  } cases[] = {
      {"a folder and what lies beneath it",
       L"/w/a",
       {L"/w/a", L"/w/a/b", L"/w/a/b/c"},
       {L"/w/ab", L"/w/a\\c", L"/w/b"}},
      {"a single quote in the name", L"/w/it's", {L"/w/it's", L"/w/it's/x"}, {L"/w/its"}},
      {"glob characters match only themselves",
       L"/w/[a]*?",
       {L"/w/[a]*?", L"/w/[a]*?/x"},
       {L"/w/a", L"/w/[a]xy", L"/w/[a]*?z/x", L"/w/a/x"}},
  };
  // The gone and kept rows are written first, then one removal is made, then the leftover table is
  // checked.
  for (const auto& c : cases) {
    for (const auto& p : c.gone) Set(p, FSTAT_SYNCED);
    for (const auto& p : c.kept) Set(p, FSTAT_SYNCED);
    ASSERT_EQ(FileStatusDB::rmFileSyncStat(FileStatusInfo(1, 0, c.removed)), 0) << c.name;
    const auto rows = Rows();
    for (const auto& p : c.gone) EXPECT_EQ(rows.count(p), 0u) << c.name << ": " << WideToUtf8(p);
    for (const auto& p : c.kept) EXPECT_EQ(rows.count(p), 1u) << c.name << ": " << WideToUtf8(p);
    // After each case the database is initialized again and the kept rows are removed. The next
    // case then starts with an empty table; otherwise "/w/a" kept in a later case could be
    // confused with rows from an earlier one.
    ASSERT_EQ(FileStatusDB::initialize(Utf8ToWide(db_path)), 0);
    for (const auto& p : c.kept) FileStatusDB::rmFileSyncStat(FileStatusInfo(0, 0, p));
  }
}

// Paths that cannot become database text must make both calls return -1 and change nothing.
TEST_F(FileStatusDbTest, APathThatCannotBeConvertedFailsAndTouchesNoRow) {
  Set(L"/w/a", FSTAT_SYNCED);
  Set(L"/w/b", FSTAT_SYNCING);
  // The embedded NUL needs the explicit length 7; built from the plain literal, the string would
  // stop at the NUL and be an ordinary path.
  const std::wstring unusable[] = {L"", std::wstring(L"/w/a\0/x", 7), std::wstring(9000, L'x')};
  for (const auto& p : unusable) {
    EXPECT_EQ(FileStatusDB::rmFileSyncStat(FileStatusInfo(0, 0, p)), -1) << p.size();
    EXPECT_EQ(FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCED, p)), -1) << p.size();
  }
  // Both rows written before are still there, so no failing call touched the table.
  EXPECT_EQ(Rows().size(), 2u);
}

// The table is dropped behind FileStatusDB's back, so every statement fails with SQLITE_ERROR (1)
// and "no such table".
TEST_F(FileStatusDbTest, AFailedStatementIsReportedAsAFailure) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE fstatinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCED, L"/w/a")), -1);
  EXPECT_EQ(FileStatusDB::rmFileSyncStat(FileStatusInfo(0, 0, L"/w/a")), -1);
  EXPECT_EQ(FileStatusDB::updateAllSyncingEntry(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[ERROR] file-status-db(";
  const std::string failed = "): sqlite3_exec error. errCode:(1) error:[no such table: fstatinfo]\n";
  const size_t first = err.find(failed);
  ASSERT_NE(first, std::string::npos) << err;
  // The first message form must appear at least twice, and the second form below must appear as
  // well, so each of the three failing calls leaves a line on stderr.
  EXPECT_NE(err.find(failed, first + 1), std::string::npos) << "one line for each of the two statements\n" << err;
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("): FileStatusDB: sqlite3_exec: no such table: fstatinfo  (1)\n"), std::string::npos) << err;
}

// The folder does not exist, so opening fails with SQLITE_CANTOPEN (14). The calls made after the
// failed initialize must fail too, each with its own log line.
TEST_F(FileStatusDbTest, ADatabaseThatCannotBeOpenedFailsEveryStatement) {
  const std::string missing = dir / "no such folder/file-status.sqlite";
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileStatusDB::initialize(Utf8ToWide(missing)), -1);
  EXPECT_EQ(FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCED, L"/w/a")), -1);
  EXPECT_EQ(FileStatusDB::rmFileSyncStat(FileStatusInfo(0, 0, L"/w/a")), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] file-status-db("), std::string::npos) << err;
  // One message is logged without the error code and, below, one form with errCode:[14] is logged
  // at least twice.
  EXPECT_NE(err.find("): open db failed. db-path:[" + missing + "] errmsg:["), std::string::npos) << err;
  const std::string failed = "): open db failed. db-path:[" + missing + "] errCode:[14] errmsg:[";
  const size_t first = err.find(failed);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(failed, first + 1), std::string::npos) << "one line for each of the two statements\n" << err;
}

// The path defaults to empty for kinds such as kResetSyncing that need no path.
FileStatusChange Change(FileStatusChange::Kind kind, const std::wstring& path = L"", int status = 0, int type = 0) {
  FileStatusChange c;
  c.kind = kind;
  c.info = FileStatusInfo(type, status, path);
  return c;
}

// Trace: the reset turns /w/old, /w/a and /w/b to SYNCED, and the later set makes /w/a UNSUPPORT.
// Removing /w/d takes /w/d/x, and /w/c stays SYNCING because it is written after the reset. The
// NUL path yields -1 alone while all other changes still apply, so results hold one entry per
// change, in order.
TEST_F(FileStatusDbTest, ChangesInOneTransactionAreMadeInOrderEachWithItsResult) {
  Set(L"/w/old", FSTAT_SYNCING);
  Set(L"/w/d/x", FSTAT_SYNCED);
  using K = FileStatusChange;
  const std::vector<FileStatusChange> changes = {
      Change(K::kSet, L"/w/a", FSTAT_SYNCING),
      Change(K::kSet, L"/w/b", FSTAT_SYNCING, 1),
      Change(K::kSet, std::wstring(L"/w/a\0x", 6), FSTAT_SYNCED),  // no database text: fails alone
      Change(K::kResetSyncing),                                      // /w/old, /w/a and /w/b
      Change(K::kSet, L"/w/a", FSTAT_UNSUPPORT),                     // after the reset: stays
      Change(K::kRemove, L"/w/d"),
      Change(K::kSet, L"/w/c", FSTAT_SYNCING),
  };
  std::vector<int> results;
  FileStatusDB::applyChanges(changes, results);
  // There is one result per change, in the order given: only the third change, the one with the
  // NUL path, fails.
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0, 0, 0, 0}));
  const auto rows = Rows();
  std::map<std::wstring, std::pair<int, int>> got;
  for (const auto& [path, row] : rows) got[path] = {row.type, row.status};
  const std::map<std::wstring, std::pair<int, int>> want = {{L"/w/old", {0, FSTAT_SYNCED}},
                                                            {L"/w/a", {0, FSTAT_UNSUPPORT}},
                                                            {L"/w/b", {1, FSTAT_SYNCED}},
                                                            {L"/w/c", {0, FSTAT_SYNCING}}};
  EXPECT_EQ(want, got);
}

TEST_F(FileStatusDbTest, AFailingTransactionIsMadeAgainChangeByChange) {
  // A trigger refuses one path: its statement fails inside the transaction,
  // which is rolled back; made one by one, the others succeed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON fstatinfo WHEN NEW.path = '/w/refused' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  using K = FileStatusChange;
  std::vector<int> results;
  testing::internal::CaptureStderr();
  FileStatusDB::applyChanges({Change(K::kSet, L"/w/a", FSTAT_SYNCED), Change(K::kSet, L"/w/refused", FSTAT_SYNCED),
                              Change(K::kSet, L"/w/b", FSTAT_SYNCING)},
                             results);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0}));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.count(L"/w/refused"), 0u);
  // RAISE(ABORT) gives SQLITE_CONSTRAINT (19); the log line must carry that code and the trigger's
  // message.
  EXPECT_NE(err.find("sqlite3_exec error. errCode:(19) error:[refused]"), std::string::npos)
      << "the failing change is logged as on its own\n"
      << err;
}

// Runs without the fixture: an empty path, a path under folders that do not exist, and an existing
// directory must all make initialize fail.
TEST(FileStatusDbInitTest, UnusableLocationsFail) {
  TempDir dir;
  EXPECT_EQ(FileStatusDB::initialize(L""), -1);
  EXPECT_EQ(FileStatusDB::initialize(Utf8ToWide(dir / "no/such/folder/db.sqlite")), -1);
  EXPECT_EQ(FileStatusDB::initialize(dir.wpath()), -1) << "a folder is no database";
}

}  // namespace

// Rows go to the write-ahead log of the kept connection: a daemon killed
// right after writing them leaves all of them, in a sound database.
TEST_F(FileStatusDbTest, RowsOfAKilledDaemonAreKeptInASoundWriteAheadLoggedFile) {
  // The writes run inside the callback; _exit(1) is called if any write fails. /w/f7 is written
  // twice, so 50 distinct rows result, the last with SYNCING.
  ASSERT_TRUE(WrittenThenKilled([&] {
    for (int i = 0; i < 50; ++i) {
      if (FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCED, L"/w/f" + std::to_wstring(i))) != 0) _exit(1);
    }
    if (FileStatusDB::setFileSyncStat(FileStatusInfo(0, FSTAT_SYNCING, L"/w/f7")) != 0) _exit(1);
  }));
  // The sqlite3 command-line tool must report the journal mode as wal and the integrity check as
  // ok.
  const RunResult check = RunProgram({"/usr/bin/sqlite3", db_path, "PRAGMA journal_mode; PRAGMA integrity_check;"});
  EXPECT_EQ(check.out, "wal\nok\n");
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 50u);
  ASSERT_EQ(rows.count(L"/w/f7"), 1u);
  EXPECT_EQ(rows.at(L"/w/f7").status, FSTAT_SYNCING);
  // The reset after the kill turns the surviving SYNCING row into SYNCED.
  ASSERT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
  EXPECT_EQ(Rows().at(L"/w/f7").status, FSTAT_SYNCED);
}

// Rows of paths that are gone go, every other row stays as it was; more
// rows than one read takes are all looked at, and a path the caller cannot
// judge (it answers false) keeps its row. A "syncing" row stays unasked:
// the daemon's start turns every stored one "synced", so one that is
// syncing was written by the running daemon (the sweep runs beside its
// rescan), for an event still to be carried out.
TEST_F(FileStatusDbTest, DropRowsTakesExactlyTheRowsOfPathsThatAreGone) {
  // The 2500 rows are inserted directly in one transaction, with type i % 2 and status i % 3 + 1,
  // so a third of them carry any one of the three statuses.
  constexpr int kRows = 2500;
  std::map<std::wstring, Row> before;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < kRows; ++i) {
    char* sql = sqlite3_mprintf("INSERT INTO fstatinfo (id, path, fileType, syncStatus) VALUES (NULL, '/w/f%d', %d, %d)",
                                i, i % 2, i % 3 + 1);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_free(sql);
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Written through FileStatusDB with status SYNCED, this row puts a quote in the table as well;
  // it is the extra row in kRows + 1.
  Set(L"/w/it's", FSTAT_SYNCED);
  before = Rows();
  ASSERT_EQ(before.size(), static_cast<size_t>(kRows + 1));

  std::map<std::wstring, int> asked;
  // The callback counts each path it is asked about. It calls a path gone if it is "/w/it's" or
  // its number is 3 mod 7; "/w/it's" has no digit, so its digits value is npos.
  const auto gone = [&](const std::wstring& path) {
    ++asked[path];
    const size_t digits = path.find_first_of(L"0123456789");
    return path == L"/w/it's" || (digits != std::wstring::npos && std::stoi(path.substr(digits)) % 7 == 3);
  };
  const auto syncing = [](const std::wstring& path) {
    const size_t digits = path.find_first_of(L"0123456789");
    return digits != std::wstring::npos && std::stoi(path.substr(digits)) % 3 + 1 == FSTAT_SYNCING;
  };
  // Both counts start at 1 for "/w/it's", which is SYNCED and so is both asked about and dropped.
  // After that, each row whose status is not FSTAT_SYNCING is counted as asked, and also as
  // dropped if its number is 3 mod 7.
  int dropped_expected = 1;
  size_t asked_expected = 1;
  for (int i = 0; i < kRows; ++i) {
    dropped_expected += i % 7 == 3 && i % 3 + 1 != FSTAT_SYNCING ? 1 : 0;
    asked_expected += i % 3 + 1 != FSTAT_SYNCING ? 1 : 0;
  }
  EXPECT_EQ(FileStatusDB::dropRows(gone), dropped_expected);

  EXPECT_EQ(asked.size(), asked_expected) << "every row but the syncing ones is looked at";
  // Every path asked about must be asked exactly once, even though the rows are more than a single
  // read takes.
  for (const auto& [path, n] : asked) EXPECT_EQ(n, 1) << "looked at more than once: " << WideToUtf8(path);
  const std::map<std::wstring, Row> after = Rows();
  EXPECT_EQ(after.size(), before.size() - dropped_expected);
  for (const auto& [path, row] : before) {
    const auto kept = after.find(path);
    // Rows that are gone and not syncing must have vanished. Every other row must keep its id,
    // type and status unchanged.
    if (gone(path) && !syncing(path)) {
      EXPECT_EQ(kept, after.end()) << WideToUtf8(path);
    } else if (kept == after.end()) {
      ADD_FAILURE() << "row lost: " << WideToUtf8(path);
    } else {
      EXPECT_EQ(kept->second.id, row.id) << WideToUtf8(path);
      EXPECT_EQ(kept->second.type, row.type) << WideToUtf8(path);
      EXPECT_EQ(kept->second.status, row.status) << WideToUtf8(path);
    }
  }
  // Nothing gone: nothing dropped.
  EXPECT_EQ(FileStatusDB::dropRows([](const std::wstring&) { return false; }), 0);
  EXPECT_EQ(Rows().size(), after.size());
}
