/*
 * Exercises the event database against a real SQLite file in a private temporary folder, and the
 * folder setup of the signature manager. Each fixture test opens the shared FileEventDB connection
 * in SetUp and closes it in TearDown. In between it writes records through setEventInfo and checks
 * them two ways: through the library's readers, and through the sqlite3 shell run as a separate
 * process, which sees only committed data. The checks cover stored paths (kept without their
 * leading slash), directory rules over whole subtrees, version-bounded removals, the file list
 * built from live rows, refusal of paths with no UTF-8 form, and write-ahead logging.
 */
#include "file-event-db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "file-list.h"
#include "sqlite-util.h"
#include "test-support.h"
#include "utility.h"

namespace {

// Fills every field the database requires, so a test only varies path, type, sync id and
// existence. A type of 0 (a file) gets size 10 and any other type gets size 0, matching the zero
// sizes the list and directory checks expect.
ClientFileEventInfo Record(const qarnstring& path, int type, uint64_t sync_id, int exists = 1) {
  ClientFileEventInfo r;
  r.path = path;
  r.fileType = type;
  r.syncID = sync_id;
  r.isExist = exists;
  r.fileSize = type == 0 ? 10 : 0;
  r.fileModTime = 1000;
  r.fileCheckSum = L"0123456789abcdef0123456789abcdef";
  r.updateClient = L"pc1";
  r.signaturePath = L"/db/sign/s1";
  r.macHash = L"m";
  return r;
}

// A real database file in a private folder, opened as the daemon opens it.
class EventDbTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body runs when the file cannot be opened, so no test
  // body runs against a closed database.
  void SetUp() override { ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(db_path))); }
  void TearDown() override { FileEventDB::destroy(); }

  // An ASSERT failing here returns only from this helper, not from the calling test. The path is
  // streamed into the message so the failing write can be identified.
  void Put(const qarnstring& path, int type, uint64_t sync_id, int exists = 1) {
    ASSERT_EQ(0, FileEventDB::setEventInfo(Record(path, type, sync_id, exists))) << path;
  }
  // path -> (sync id, isExist), read with the sqlite3 shell: the file is plain SQLite.
  std::map<std::string, std::pair<uint64_t, int>> Rows() {
    // The shell prints each row as "path|syncID|isExist". The first and last '|' split it, so
    // "d/x|15|1" becomes {"d/x", {15, 1}}. Lines without two separators, such as a trailing empty
    // line, are skipped.
    RunResult r = RunProgram({"/usr/bin/sqlite3", db_path, "SELECT path, syncID, isExist FROM eventinfo;"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    std::map<std::string, std::pair<uint64_t, int>> rows;
    size_t pos = 0;
    while (pos < r.out.size()) {
      const size_t end = r.out.find('\n', pos);
      const std::string line = r.out.substr(pos, end - pos);
      // When no newline is left, end is npos, so substr takes the rest of the output and pos jumps
      // to the end, which ends the loop.
      pos = end == std::string::npos ? r.out.size() : end + 1;
      const size_t a = line.find('|'), b = line.rfind('|');
      if (a == std::string::npos || a == b) continue;
      rows[line.substr(0, a)] = {std::stoull(line.substr(a + 1, b - a - 1)), std::stoi(line.substr(b + 1))};
    }
    return rows;
  }

  // tmp must stay declared before db_path: members are built in declaration order, and db_path is
  // made from tmp.
  TempDir tmp;
  std::string db_path = tmp / "event-db.sqlite";
};

TEST_F(EventDbTest, AFreshFileHoldsTheSchemaAndTheConfigurationRows) {
  // The expected text is exactly what sqlite3 prints for .schema, tabs included, so any change to
  // a column, default or index must be copied here.
  RunResult schema = RunProgram({"/usr/bin/sqlite3", db_path, ".schema"});
  ASSERT_EQ(0, schema.exit_code) << schema.out;
  EXPECT_EQ(
      "CREATE TABLE eventinfo ( \tid integer primary key, \tfileType integer NOT NULL, \tisExist integer NOT "
      "NULL, \tsyncID NUMERIC NOT NULL, \tpDirID NUMERIC default NULL, \tfileSize NUMERIC NOT NULL, "
      "\tfileModTime NUMERIC NOT NULL, \tfileCheckSum text NOT NULL, \tbaseName text NOT NULL, \tpath text "
      "unique NOT NULL, \tfilePrivilege text default NULL, \tupdateClient text NOT NULL, \tsignPath text "
      "default NULL, \tmacHash text default NULL, \twindowsHash text default NULL, \tlinuxHash text default "
      "NULL, \tqarnHash text default NULL, \tinode INTEGER);\n"
      "CREATE TABLE config_table ( \tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, \tvalue  VARCHAR NOT "
      "NULL );\n"
      "CREATE INDEX eventinfo_syncID_idx on eventinfo(syncID);\n"
      "CREATE INDEX eventinfo_baseName_idx on eventinfo(baseName);\n"
      "CREATE INDEX eventinfo_path_idx on eventinfo(path);\n"
      "CREATE INDEX eventinfo_updateClient_idx on eventinfo(updateClient);\n",
      schema.out);
  // A fresh file already holds two configuration rows, sync_id 0 and version 2, before anything is
  // written.
  RunResult config =
      RunProgram({"/usr/bin/sqlite3", db_path, "SELECT key, value FROM config_table ORDER BY key;"});
  EXPECT_EQ("sync_id|0\nversion|2\n", config.out);
}

TEST_F(EventDbTest, TheSyncIdSurvivesARestart) {
  uint64_t id = 99;
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(0u, id);
  ASSERT_EQ(0, FileEventDB::setSyncId(1234));
  // initialize on an open database returns 0 and keeps the connection, so only destroy followed by
  // initialize proves the value is read back from disk.
  EXPECT_EQ(0, FileEventDB::initialize(Utf8ToWide(db_path))) << "a second initialize is a no-op";
  FileEventDB::destroy();
  ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(db_path)));
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(1234u, id);
  // Both extremes, UINT64_MAX and 0, must round-trip unchanged.
  ASSERT_EQ(0, FileEventDB::setSyncId(UINT64_MAX));
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(UINT64_MAX, id);
  ASSERT_EQ(0, FileEventDB::setSyncId(0));
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(0u, id);

  // With the row deleted behind the library's back, getSyncId reports -1 rather than a default
  // value.
  RunProgram({"/usr/bin/sqlite3", db_path, "DELETE FROM config_table WHERE key = 'sync_id';"});
  EXPECT_EQ(-1, FileEventDB::getSyncId(id));
}

TEST_F(EventDbTest, TheWatchedFolderRecordKeepsPathDeviceAndInodeAcrossARestart) {
  qarnstring path = L"untouched";
  FOLDER_ID id{1, 2};
  // With no record, getWatchFolder returns 1 and leaves both outputs as they were.
  EXPECT_EQ(1, FileEventDB::getWatchFolder(path, id)) << "a new database records no folder";
  EXPECT_EQ(L"untouched", path);

  // Holds spaces, an apostrophe and characters outside ASCII, all of which must come back
  // unchanged after a restart.
  const qarnstring odd = L"/media/a disk/it's \u00e9t\u00e9 \u4e2d";
  ASSERT_EQ(0, FileEventDB::setWatchFolder(L"/elsewhere", FOLDER_ID{5, 6}));
  ASSERT_EQ(0, FileEventDB::setWatchFolder(odd, FOLDER_ID{UINT64_MAX, 2}));
  FileEventDB::destroy();
  ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(db_path)));
  ASSERT_EQ(0, FileEventDB::getWatchFolder(path, id));
  EXPECT_EQ(odd, path) << "the later record replaces the earlier one";
  EXPECT_EQ(id, (FOLDER_ID{UINT64_MAX, 2}));
  uint64_t sync_id = 99;
  ASSERT_EQ(0, FileEventDB::getSyncId(sync_id));
  EXPECT_EQ(0u, sync_id) << "the other configuration rows are left alone";

  // An empty folder path is refused with -1 and leaves the stored record as it was.
  EXPECT_EQ(-1, FileEventDB::setWatchFolder(L"", FOLDER_ID{1, 1}));
  // Each value is written over the stored record with the shell. Each must read as no record (1),
  // neither an error nor a half-parsed folder. None of these values contains a quote, so the SQL
  // built around it stays well formed.
  for (const char* bad : {"garbage", "1 2", "1 2 ", "-1x 2 /p", "1  2 /p", ""}) {
    RunProgram({"/usr/bin/sqlite3", db_path,
                std::string("UPDATE config_table SET value = '") + bad + "' WHERE key = 'watch_folder';"});
    EXPECT_EQ(1, FileEventDB::getWatchFolder(path, id)) << "'" << bad << "' is no record";
  }
}

TEST_F(EventDbTest, LiveRowsAreToldFromDeletedOnes) {
  EXPECT_EQ(0, FileEventDB::hasLiveRows());
  Put(L"/d", 1, 3);
  // Writing the same path again with isExist 0 replaces the row, so the table still holds a row
  // but none counts as live.
  Put(L"/d", 1, 4, 0);  // deleted directory: the row stays, not live
  EXPECT_EQ(0, FileEventDB::hasLiveRows());
  Put(L"/f", 0, 5);
  EXPECT_EQ(1, FileEventDB::hasLiveRows());
}

TEST_F(EventDbTest, ARecordReadsBackWholeUnderEitherPathForm) {
  // The size (2^40) and time (4000000000) need more than 32 bits, and qarnHash holds a character
  // outside the basic plane. A field that was narrowed anywhere would therefore fail to compare
  // equal.
  ClientFileEventInfo in = Record(L"/a/b.txt", 0, 42);
  in.pDirID = 7;
  in.fileSize = 1ull << 40;
  in.fileModTime = 4000000000u;
  in.baseName = L"b.txt";
  in.filePrivilege = L"rw";
  in.windowsHash = L"w";
  in.linuxHash = L"l";
  in.qarnHash = L"q\u00e9\U0001F600";
  ASSERT_EQ(0, FileEventDB::setEventInfo(in));
  // Lookup accepts the path with or without its leading slash and always returns it with one.
  for (const qarnstring& path : {qarnstring(L"/a/b.txt"), qarnstring(L"a/b.txt")}) {
    ClientFileEventInfo out;
    ASSERT_EQ(0, FileEventDB::getEventInfo(path, out));
    EXPECT_EQ(in.fileType, out.fileType);
    EXPECT_EQ(in.isExist, out.isExist);
    EXPECT_EQ(in.fileModTime, out.fileModTime);
    EXPECT_EQ(in.syncID, out.syncID);
    EXPECT_EQ(in.pDirID, out.pDirID);
    EXPECT_EQ(in.fileSize, out.fileSize);
    EXPECT_EQ(in.fileCheckSum, out.fileCheckSum);
    EXPECT_EQ(in.baseName, out.baseName);
    EXPECT_EQ(L"/a/b.txt", out.path);
    EXPECT_EQ(in.filePrivilege, out.filePrivilege);
    EXPECT_EQ(in.updateClient, out.updateClient);
    EXPECT_EQ(in.signaturePath, out.signaturePath);
    EXPECT_EQ(in.macHash, out.macHash);
    EXPECT_EQ(in.windowsHash, out.windowsHash);
    EXPECT_EQ(in.linuxHash, out.linuxHash);
    EXPECT_EQ(in.qarnHash, out.qarnHash);
  }
  EXPECT_EQ(1u, Rows().count("a/b.txt")) << "stored without the leading /";
}

TEST_F(EventDbTest, WritingAPathAgainReplacesItsRowWithANewId) {
  Put(L"/f", 0, 1);
  // The shell queries 'f' because stored paths carry no leading slash.
  RunResult first = RunProgram({"/usr/bin/sqlite3", db_path, "SELECT id FROM eventinfo WHERE path = 'f';"});
  Put(L"f", 0, 2);
  RunResult second = RunProgram({"/usr/bin/sqlite3", db_path, "SELECT id FROM eventinfo WHERE path = 'f';"});
  // The second write, though given without the slash, names the same row. It is replaced rather
  // than updated, so its id changes and exactly one row, with sync id 2, remains.
  EXPECT_NE(first.out, second.out);
  EXPECT_EQ((std::map<std::string, std::pair<uint64_t, int>>{{"f", {2, 1}}}), Rows());
}

TEST_F(EventDbTest, AMissingRowLeavesTheRecordButEmptiesItsPath) {
  ClientFileEventInfo out = Record(L"/keep", 0, 77);
  // On a miss, getEventInfo returns -1 and empties path but leaves the other fields, so callers
  // must check the return value rather than the fields.
  EXPECT_EQ(-1, FileEventDB::getEventInfo(L"/nothing", out));
  EXPECT_EQ(77u, out.syncID);
  EXPECT_TRUE(out.path.empty());
  EXPECT_EQ(-1, FileEventDB::getEventInfo(L"", out));
  EXPECT_EQ(-1, FileEventDB::rmEventInfo(L""));
}

TEST_F(EventDbTest, ADirectoryReportsTheNewestSyncIdOfItsSubtree) {
  // A directory read reports the largest sync id among its own row and the rows below it. Here d
  // is 5 and d/x is 9, giving 9.
  Put(L"/d", 1, 5);
  Put(L"/d/x", 0, 9);
  // /dx is not below /d, because only rows under "d/" count, so its 50 must not appear in the
  // result for /d.
  Put(L"/dx", 0, 50);  // a sibling whose name begins with the directory's
  ClientFileEventInfo out;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d", out));
  EXPECT_EQ(9u, out.syncID);

  // rmEventInfoV3 deletes d/x but lifts the parent's own row to the removed child's sync id. The
  // directory therefore still reads 9, now from its own row.
  ASSERT_EQ(0, FileEventDB::rmEventInfoV3(L"/d/x"));
  EXPECT_EQ(0u, Rows().count("d/x"));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d", out));
  EXPECT_EQ(9u, out.syncID);
  EXPECT_EQ((std::pair<uint64_t, int>{9, 1}), Rows()["d"]) << "the parent's own row took the sync id";
}

TEST_F(EventDbTest, TopLevelRemovalTouchesNoOtherRow) {
  Put(L"/t", 1, 3);
  Put(L"/t/in", 0, 8);
  Put(L"/u", 0, 4);
  // Removing a top-level entry deletes it and its subtree, and leaves every other row untouched.
  ASSERT_EQ(0, FileEventDB::rmEventInfoV3(L"/t"));
  EXPECT_EQ((std::map<std::string, std::pair<uint64_t, int>>{{"u", {4, 1}}}), Rows());
}

TEST_F(EventDbTest, ADeletedDirectoryRecordMarksItsOlderLiveRows) {
  Put(L"/d", 1, 10);
  Put(L"/d/x", 0, 15);
  Put(L"/d/y", 0, 25);
  Put(L"/d2", 0, 1);
  // A deleted record for d at sync id 20 marks every live row below d that is older than 20. Here
  // d/x (15) becomes deleted with id 20, d/y (25) is newer and stays live, and the sibling d2 is
  // not below d.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Record(L"/d", 1, 20, 0)));
  auto rows = Rows();
  EXPECT_EQ((std::pair<uint64_t, int>{20, 0}), rows["d"]);
  EXPECT_EQ((std::pair<uint64_t, int>{20, 0}), rows["d/x"]);
  EXPECT_EQ((std::pair<uint64_t, int>{25, 1}), rows["d/y"]);
  EXPECT_EQ((std::pair<uint64_t, int>{1, 1}), rows["d2"]);
  ClientFileEventInfo out;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d/x", out));
  // Marked rows lose their size, checksum and signature path.
  EXPECT_EQ(0u, out.fileSize);
  EXPECT_TRUE(out.fileCheckSum.empty());
  EXPECT_TRUE(out.signaturePath.empty());

  // A deleted record for a directory that has no row adds none.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Record(L"/nodir", 1, 30, 0)));
  EXPECT_EQ(0u, Rows().count("nodir")) << "a directory without a row gets none";
}

// A removal of a given version leaves the rows recorded after it, in either
// form (with the parent's sync id lifted, or not), and lists the signatures
// of exactly the rows it deletes.
TEST_F(EventDbTest, ARemovalUpToAVersionKeepsTheRowsRecordedAfterIt) {
  for (bool lift : {false, true}) {
    SCOPED_TRACE(lift ? "lifting the parent" : "plain");
    // Clears what the previous pass left, since removing /p takes its whole subtree. On the first
    // pass neither path has a row.
    for (const qarnstring& p : {qarnstring(L"/p"), qarnstring(L"/dx")}) FileEventDB::rmEventInfo(p);
    Put(L"/p", 1, 3);
    ClientFileEventInfo folder = Record(L"/p/d", 1, 10);
    // The folder has no signature path, so it must not appear among the signatures listed.
    folder.signaturePath.clear();
    ASSERT_EQ(0, FileEventDB::setEventInfo(folder));
    ClientFileEventInfo old_file = Record(L"/p/d/old", 0, 12);
    old_file.signaturePath = L"/db/sign/old";
    ClientFileEventInfo new_file = Record(L"/p/d/new", 0, 30);
    new_file.signaturePath = L"/db/sign/new";
    ASSERT_EQ(0, FileEventDB::setEventInfo(old_file));
    ASSERT_EQ(0, FileEventDB::setEventInfo(new_file));
    Put(L"/p/dx", 0, 5);  // a sibling whose name begins alike

    std::vector<qarnstring> signatures;
    // Only rows at or below p/d with a sync id of at most 20 and a signature path are listed. The
    // folder (10) has none, old (12) is listed and new (30) is too recent.
    ASSERT_EQ(0, FileEventDB::getSignaturePathsUpTo(L"/p/d", 20, signatures));
    EXPECT_EQ(signatures, std::vector<qarnstring>{L"/db/sign/old"});
    // Removes p/d (10) and old (12), keeps new (30) even though its folder row goes, and leaves
    // the sibling p/dx. With lift set, the parent p takes 10, the removed folder's own sync id,
    // not the 12 of the file below it.
    ASSERT_EQ(0, FileEventDB::rmEventInfoUpTo(L"/p/d", 20, lift));
    auto rows = Rows();
    EXPECT_EQ(rows.count("p/d"), 0u);
    EXPECT_EQ(rows.count("p/d/old"), 0u);
    EXPECT_EQ(rows["p/d/new"], (std::pair<uint64_t, int>{30, 1}));
    EXPECT_EQ(rows["p/dx"], (std::pair<uint64_t, int>{5, 1}));
    EXPECT_EQ(rows["p"].first, lift ? 10u : 3u);
  }
}

// Walks from rbegin to rend, so paths come out in descending path order.
std::vector<qarnstring> Listed(const qarnstring& prefix) {
  StringBuffer buf;
  FileList list(buf);
  EXPECT_EQ(0, FileEventDB::getFileList(list, prefix));
  std::vector<qarnstring> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(it->path);
  return out;
}

TEST_F(EventDbTest, EverySignatureNamedByARowIsListed) {
  const struct {
    const wchar_t* path;
    const wchar_t* signature;
  } rows[] = {
      {L"/a.txt", L"/db/sign/qtmp1_1"},
      {L"/d/b.txt", L"/db/sign/qtmp1_2"},
      {L"/d/e/c.txt", L"/db/sign/qtmp1_3"},
      {L"/d", L""},  // a folder names none
  };
  for (const auto& row : rows) {
    // An empty signature marks the folder row (type 1); the others are files.
    ClientFileEventInfo r = Record(row.path, row.signature[0] ? 0 : 1, 5);
    r.signaturePath = row.signature;
    ASSERT_EQ(0, FileEventDB::setEventInfo(r));
  }
  std::vector<qarnstring> all;
  ASSERT_EQ(0, FileEventDB::getAllSignaturePaths(all));
  // Sorted first because the reader's order is not asserted, only the set of paths.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<qarnstring>{L"/db/sign/qtmp1_1", L"/db/sign/qtmp1_2", L"/db/sign/qtmp1_3"}));
}

TEST_F(EventDbTest, TheFileListHoldsLiveRowsOnly) {
  Put(L"/d", 1, 1);
  Put(L"/d/x", 0, 2);
  // Only the file has a row; /e and /e/deep exist in the list because FileList creates missing
  // parents.
  Put(L"/e/deep/f", 0, 3);  // parents without rows are made by the list
  Put(L"/gone", 0, 4, 0);
  // The deleted /gone is left out. "/" and "" both mean the whole table.
  EXPECT_EQ((std::vector<qarnstring>{L"/e/deep/f", L"/e/deep", L"/e", L"/d/x", L"/d"}), Listed(L"/"));
  EXPECT_EQ(Listed(L"/"), Listed(L""));
  // A prefix limits the list to that directory and what lies below it, still named from the root.
  EXPECT_EQ((std::vector<qarnstring>{L"/d/x", L"/d"}), Listed(L"/d")) << "rows below d, named from the root";
}

// A long list (more records than the reader examines at once, in batches on
// side threads) gives every live record its own time and size, or no size
// when the record was made within two seconds of its file's time (its
// signature file's time tells), so that size and time cannot vouch for it.
TEST_F(EventDbTest, EveryRecordOfALongListIsListedWithItsSizeUnlessItIsRacy) {
  // 2600 records, more than two of the reader's batches.
  constexpr int kFiles = 2600;  // two full batches and a part, and more
  const std::string signs = tmp / "sign";
  ASSERT_EQ(0, mkdir(signs.c_str(), 0700));
  enum Kind { kSettled, kRacy, kNoSignature };
  // Every third record is racy, and of the rest every seventh has no signature file; for example i
  // = 0 is racy and i = 7 has no signature.
  auto kind = [](int i) { return i % 3 == 0 ? kRacy : i % 7 == 0 ? kNoSignature : kSettled; };
  std::map<qarnstring, std::pair<uint32_t, uint64_t>> expected;  // path -> (time, size)
  for (int i = 0; i < kFiles; ++i) {
    const qarnstring path = L"/d" + std::to_wstring(i % 13) + L"/f" + std::to_wstring(i);
    const uint32_t mtime = 1000000 + static_cast<uint32_t>(i);
    const std::string sign = signs + "/s" + std::to_string(i);
    if (kind(i) != kNoSignature) {
      WriteFile(sign, "sig");
      // Made two seconds after the file's time (racy), or a minute after.
      const struct timespec times[2] = {{mtime + 60, 0}, {mtime + (kind(i) == kRacy ? 2 : 60), 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, sign.c_str(), times, 0)) << sign;
    }
    ClientFileEventInfo r = Record(path, 0, 7);
    r.fileModTime = mtime;
    r.fileSize = 100 + static_cast<uint64_t>(i);
    r.signaturePath = Utf8ToWide(sign);
    ASSERT_EQ(0, FileEventDB::setEventInfo(r));
    // A missing signature counts as made now, long after the file's time.
    expected[path] = {mtime, kind(i) == kRacy ? UINT64_MAX : r.fileSize};
  }
  // Rows for the 13 folders, so each is listed with its own time and size 0 rather than as a
  // parent made by the list.
  for (int d = 0; d < 13; ++d) {
    ClientFileEventInfo r = Record(L"/d" + std::to_wstring(d), 1, 7);
    r.fileModTime = 500 + static_cast<uint32_t>(d);
    ASSERT_EQ(0, FileEventDB::setEventInfo(r));
    expected[r.path] = {r.fileModTime, 0};
  }
  // A deleted record must not be listed; the size comparison below also catches any extra entry.
  Put(L"/d1/gone", 0, 8, 0);

  StringBuffer buf;
  FileList list(buf);
  ASSERT_EQ(0, FileEventDB::getFileList(list, L"/"));
  std::map<qarnstring, std::pair<uint32_t, uint64_t>> listed;
  for (auto it = list.rbegin(); it != list.rend(); ++it) listed[it->path] = {it->mtime, it->size};
  EXPECT_EQ(listed.size(), expected.size());
  for (const auto& [path, want] : expected) {
    const auto got = listed.find(path);
    if (got == listed.end()) {
      ADD_FAILURE() << "not listed: " << WideToUtf8(path);
      continue;
    }
    EXPECT_EQ(got->second, want) << WideToUtf8(path);
  }
}

// Names holding GLOB's special characters must match only themselves.
TEST_F(EventDbTest, SubtreeOperationsMatchSpecialNamesLiterally) {
  struct Row {
    const wchar_t* dir;
    const wchar_t* sibling;  // would match if the name were a pattern
  } rows[] = {{L"/a[1]", L"/a1/x"}, {L"/b*", L"/bzz/x"}, {L"/c?", L"/cc/x"}, {L"/[d", L"/[d]/x"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.dir));
    // Each directory name holds a GLOB special character, and each sibling would fall under the
    // directory if that name were read as a pattern.
    Put(r.dir, 1, 1);
    Put(qarnstring(r.dir) + L"/x", 0, 5);
    Put(r.sibling, 0, 9);
    ClientFileEventInfo out;
    ASSERT_EQ(0, FileEventDB::getEventInfo(r.dir, out));
    // The sibling's sync id (9) is larger than the child's (5), so any leak into the directory
    // rule shows up here.
    EXPECT_EQ(5u, out.syncID) << "the sibling's sync id leaked into the directory rule";
    // The entry below, and its parent made by the list; nothing of the sibling.
    EXPECT_EQ((std::vector<qarnstring>{qarnstring(r.dir) + L"/x", r.dir}), Listed(r.dir));
    // Removal must delete the directory's subtree but not the sibling.
    ASSERT_EQ(0, FileEventDB::rmEventInfo(r.dir));
    auto left = Rows();
    // Keys from Rows are UTF-8 without the leading slash, hence substr(1).
    EXPECT_EQ(0u, left.count(WideToUtf8(qarnstring(r.dir) + L"/x").substr(1)));
    EXPECT_EQ(1u, left.count(WideToUtf8(r.sibling).substr(1)));
    // Cleared so the next row's sibling check starts from a table without it.
    FileEventDB::rmEventInfo(r.sibling);
  }
  EXPECT_EQ("a[[]1]/*", FileEventDB::SubtreePattern("a[1]"));
}

TEST_F(EventDbTest, PathsWithoutAUtf8FormAreRefusedNotCut) {
  Put(L"/a", 0, 1);
  // An embedded NUL, a lone surrogate and a value above 0x10FFFF have no UTF-8 form. Each
  // operation must return -1 rather than cut the path; cut at the NUL, "/a\0b" would become "/a"
  // and overwrite the existing row.
  const qarnstring bad[] = {qarnstring(L"/a\0b", 4), qarnstring(L"/a") + static_cast<wchar_t>(0xD800),
                            qarnstring(L"/a") + static_cast<wchar_t>(0x110000)};
  for (const qarnstring& path : bad) {
    ClientFileEventInfo r = Record(path, 0, 2);
    EXPECT_EQ(-1, FileEventDB::setEventInfo(r));
    ClientFileEventInfo out;
    EXPECT_EQ(-1, FileEventDB::getEventInfo(path, out));
    EXPECT_EQ(-1, FileEventDB::rmEventInfo(path));
    EXPECT_EQ(-1, FileEventDB::rmEventInfoV3(qarnstring(L"/d/") + path.substr(1)));
  }
  // The row for /a still holds its original sync id 1, so no refused write reached it.
  EXPECT_EQ((std::map<std::string, std::pair<uint64_t, int>>{{"a", {1, 1}}}), Rows());
}

TEST_F(EventDbTest, LongPathsKeepTheirOwnRows) {
  // The two paths differ only in their last character, so they must stay distinct rows at this
  // length.
  const qarnstring stem(3000, L'\u00e9');  // 6000 bytes of UTF-8
  Put(L"/" + stem + L"1", 0, 1);
  Put(L"/" + stem + L"2", 0, 2);
  ClientFileEventInfo out;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/" + stem + L"1", out));
  EXPECT_EQ(1u, out.syncID);
  EXPECT_EQ(L"/" + stem + L"1", out.path);
  // Removing one long path must leave the other readable.
  ASSERT_EQ(0, FileEventDB::rmEventInfo(L"/" + stem + L"1"));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/" + stem + L"2", out));
}

// A failed removal transaction must not stay open on the shared connection:
// every later write would then be lost when the process ends.
TEST_F(EventDbTest, AFailedRemovalIsRolledBackAndLaterWritesLast) {
  Put(L"/p", 1, 1);
  Put(L"/p/q", 0, 2);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &other));
  // BEGIN IMMEDIATE takes the write lock on a second connection, so the removal below cannot write
  // and returns -1.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, FileEventDB::rmEventInfoV3(L"/p/q"));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr));
  sqlite3_close(other);

  // Written after the lock is released, this row must be committed. The shell, as another process,
  // sees it only if no transaction was left open.
  Put(L"/later", 0, 3);
  auto rows = Rows();  // another process sees only committed rows
  EXPECT_EQ(1u, rows.count("later"));
  // The failed removal changed nothing, so p/q is still there.
  EXPECT_EQ(1u, rows.count("p/q"));
}

TEST(EventDbClosed, EveryOperationFailsWithoutADatabase) {
  // Runs without the fixture, so the shared connection is closed first.
  FileEventDB::destroy();
  ClientFileEventInfo r = Record(L"/a", 0, 1);
  EXPECT_NE(0, FileEventDB::setEventInfo(r));
  EXPECT_EQ(-1, FileEventDB::getEventInfo(L"/a", r));
  EXPECT_EQ(-1, FileEventDB::rmEventInfo(L"/a"));
  EXPECT_EQ(-1, FileEventDB::rmEventInfoV3(L"/a/b"));
  uint64_t id;
  EXPECT_EQ(-1, FileEventDB::getSyncId(id));
  EXPECT_EQ(-1, FileEventDB::setSyncId(1));
  StringBuffer buf;
  FileList list(buf);
  EXPECT_EQ(-1, FileEventDB::getFileList(list, L"/"));
  qarnstring path;
  FOLDER_ID folder;
  EXPECT_EQ(-1, FileEventDB::getWatchFolder(path, folder));
  EXPECT_EQ(-1, FileEventDB::setWatchFolder(L"/w", folder));
  EXPECT_EQ(-1, FileEventDB::hasLiveRows());
  std::vector<qarnstring> signatures;
  EXPECT_NE(0, FileEventDB::getAllSignaturePaths(signatures));
  TempDir tmp;
  // initialize does not create missing parent folders; it returns -1.
  EXPECT_EQ(-1, FileEventDB::initialize(Utf8ToWide(tmp / "missing/dir/db.sqlite")));
}

TEST(SignMgrTest, CreatesTheFolderWithItsParents) {
  TempDir tmp;
  // Missing parents of the signature folder are created, and the folder path is kept in
  // m_SignFolderPath.
  EXPECT_EQ(0, SignMgr::initialize(Utf8ToWide(tmp / "db/sign")));
  EXPECT_TRUE(PathExists(tmp / "db/sign"));
  EXPECT_EQ(Utf8ToWide(tmp / "db/sign"), SignMgr::m_SignFolderPath);
}

TEST(SignMgrTest, AFolderThatCannotBeMadeFailsWithTheReasonInErrno) {
  TempDir tmp;
  // A plain file where a parent folder should be makes initialize return -1, with errno set to
  // ENOTDIR.
  WriteFile(tmp / "db", "a file in the way");
  errno = 0;
  EXPECT_EQ(-1, SignMgr::initialize(Utf8ToWide(tmp / "db/sign")));
  EXPECT_EQ(ENOTDIR, errno);
}

}  // namespace

// Commits go to the write-ahead log without a disk sync: a daemon killed
// right after them still leaves every record, in a sound database.
TEST_F(EventDbTest, RecordsOfAKilledDaemonAreKeptInASoundWriteAheadLoggedFile) {
  // Closes the fixture's connection so the writer opens the file on its own.
  FileEventDB::destroy();
  ASSERT_TRUE(WrittenThenKilled([&] {
    // _exit skips destructors and exit handlers, so nothing closes the database on the way out.
    if (FileEventDB::initialize(Utf8ToWide(db_path)) != 0) _exit(1);
    for (int i = 1; i <= 50; ++i) {
      if (FileEventDB::setEventInfo(Record(L"/f" + std::to_wstring(i), 0, i)) != 0) _exit(1);
    }
    if (FileEventDB::setSyncId(50) != 0) _exit(1);
  }));
  // The file must be in WAL journal mode and pass SQLite's integrity check.
  RunResult mode = RunProgram({"/usr/bin/sqlite3", db_path, "PRAGMA journal_mode; PRAGMA integrity_check;"});
  EXPECT_EQ(mode.out, "wal\nok\n");
  EXPECT_EQ(Rows().size(), 50u);
  EXPECT_EQ(Rows()["f50"], std::make_pair(uint64_t{50}, 1));
  // Reopened both to read the sync id back and so TearDown's destroy has a connection to close.
  ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(db_path)));
  uint64_t id = 0;
  ASSERT_EQ(0, FileEventDB::getSyncId(id));
  EXPECT_EQ(id, 50u);
}

// Commits leave the copy of the write-ahead log into the database to the
// moment their writer has let go of the database: the log is still copied,
// so it does not grow without end, and every record is read back.
TEST_F(EventDbTest, TheLogIsCopiedIntoTheDatabaseAfterEnoughCommits) {
  constexpr int kRecords = 3000;
  // Each frame in the log is a 24-byte frame header plus a 4096-byte page.
  constexpr long long kFrame = 24 + 4096;  // a page in the log, with its header
  const std::string log = db_path + "-wal";
  auto size_of = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  };
  // Each 1000-character filler makes one record take about one page.
  const qarnstring filler(1000, L'x');  // about a page a record
  long long before = size_of(log), largest_commit = 0;
  for (int i = 0; i < kRecords; ++i) {
    ClientFileEventInfo r = Record(L"/f" + std::to_wstring(i), 0, i + 1, 1);
    r.filePrivilege = filler;
    ASSERT_EQ(0, FileEventDB::setEventInfo(r)) << i;
    // The log file keeps its size once reset, so growth across a commit counts the frames that
    // commit appended. Growth is rounded up to whole frames; for example 8240 bytes gives (8240 +
    // 4119) / 4120 = 2.
    const long long after = size_of(log);  // never shrinks: the most it held
    largest_commit = std::max(largest_commit, (after - before + kFrame - 1) / kFrame);
    before = after;
  }
  // Copied by the checkpointing thread, or by a commit that outran it: either
  // way the log, reused from its start once copied, never holds more than
  // the pages at which a commit copies it itself and those of one commit.
  EXPECT_LE(size_of(log), 32 + (LogCheckpointer::kLatePages + largest_commit) * kFrame)
      << "the log held " << (size_of(log) - 32) / kFrame << " pages; a commit wrote at most " << largest_commit;
  // What the log holds past the last copy is less than the pages that ask
  // for one, so most of the records reach the database file.
  EXPECT_TRUE(WaitFor([&] { return size_of(db_path) > 2 * 1024 * 1024; }, 60000))
      << "the records reached the database file: " << size_of(db_path) << " bytes";
  ClientFileEventInfo back;
  // Record i was written with sync id i + 1, so the last one, /f2999, has 3000.
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/f2999", back));
  EXPECT_EQ(back.syncID, 3000u);
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kRecords));
}
