#include "conflict-checker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "file-event-db.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "utility.h"

namespace {

Event Ev(Event::Type type, const qarnstring& path, bool server, uint64_t sync_id = 0, bool dir = false) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = sync_id;
  if (server) e.setServerEvent();
  if (dir) e.setDir();
  e.m_hash = server ? L"srvhash" : L"";
  e.m_size = server ? 11 : 22;
  return e;
}

bool Same(const Event& a, const Event& b) {
  return a.m_type == b.m_type && a.m_mode == b.m_mode && a.m_syncID == b.m_syncID && a.m_size == b.m_size &&
         a.m_time == b.m_time && a.m_hash == b.m_hash && a.m_path == b.m_path && a.m_opt == b.m_opt;
}

class ConflictTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite"))); }
  void TearDown() override { FileEventDB::destroy(); }
  void Put(const qarnstring& path, uint64_t sync_id, int type = 0) {
    ClientFileEventInfo r;
    r.path = path;
    r.syncID = sync_id;
    r.fileType = type;
    r.isExist = 1;
    ASSERT_EQ(0, FileEventDB::setEventInfo(r));
  }
  // Gives each recorded path a signature file, "sig<sync id>" in the folder.
  void GiveSignatures(std::initializer_list<const wchar_t*> paths) {
    for (const wchar_t* path : paths) {
      ClientFileEventInfo r;
      ASSERT_EQ(0, FileEventDB::getEventInfo(path, r));
      r.signaturePath = Utf8ToWide(tmp / ("sig" + std::to_string(r.syncID)));
      WriteFile(WideToUtf8(r.signaturePath), "signature");
      ASSERT_EQ(0, FileEventDB::setEventInfo(r));
    }
  }
  TempDir tmp;
  ConflictChecker checker{L"pc1"};
};

TEST_F(ConflictTest, VerdictTable) {
  const auto M = Event::EV_MODIFY, R = Event::EV_REMOVE;
  struct Row {
    const char* what;
    int record;  // sync id of the stored record, -1 for none
    Event svr, clt;
    int verdict;
    bool local_first;  // the first event ends as the local one
  } rows[] = {
      {"record holds the server's version", 8, Ev(M, L"/f", true, 8), Ev(M, L"/f", false), 20, true},
      {"record holds a newer version", 9, Ev(M, L"/f", true, 8), Ev(M, L"/f", false), 20, true},
      {"older record", 7, Ev(M, L"/f", true, 8), Ev(M, L"/f", false), 12, false},
      {"no record", -1, Ev(M, L"/f", true, 8), Ev(M, L"/f", false), 12, false},
      {"both removals", 7, Ev(R, L"/f", true, 8), Ev(R, L"/f", false), 13, false},
      {"both removals, record current", 8, Ev(R, L"/f", true, 8), Ev(R, L"/f", false), 20, true},
      {"local removal, server change", 7, Ev(M, L"/f", true, 8), Ev(R, L"/f", false), 12, false},
      {"server removal, local change", 7, Ev(R, L"/f", true, 8), Ev(M, L"/f", false), 20, true},
      {"two directories", -1, Ev(M, L"/f", true, 8, true), Ev(Event::EV_CREATE, L"/f", false, 0, true), 13, false},
      {"different paths", -1, Ev(M, L"/a", true, 8), Ev(M, L"/b", false), -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FileEventDB::rmEventInfo(L"/f");
    if (r.record >= 0) Put(L"/f", static_cast<uint64_t>(r.record));
    // Server event first, then local event first: same verdict.
    for (bool server_first : {true, false}) {
      SCOPED_TRACE(server_first ? "server first" : "local first");
      if (r.record >= 0) Put(L"/f", static_cast<uint64_t>(r.record));
      Event e1 = server_first ? r.svr : r.clt;
      const Event e2 = server_first ? r.clt : r.svr;
      EXPECT_EQ(r.verdict, checker.checkConflict(e1, e2));
      EXPECT_TRUE(Same(e1, r.local_first ? r.clt : r.svr));
    }
  }
}

TEST_F(ConflictTest, ALosingServerRemovalDropsTheRecordsBelowWithTheirSignatures) {
  Put(L"/d", 3, 1);
  Put(L"/d/x", 4);
  Put(L"/d/y/z", 5);
  Put(L"/dz", 6);
  // The files' signatures: those of the forgotten records go with them.
  ASSERT_NO_FATAL_FAILURE(GiveSignatures({L"/d/x", L"/d/y/z", L"/dz"}));
  Event e1 = Ev(Event::EV_REMOVE, L"/d", true, 8, true);
  EXPECT_EQ(20, checker.checkConflict(e1, Ev(Event::EV_MODIFY, L"/d", false, 0, true)));
  EXPECT_EQ(Event::EV_MODIFY, e1.m_type);
  ClientFileEventInfo out;
  for (const wchar_t* gone : {L"/d", L"/d/x", L"/d/y/z"}) EXPECT_EQ(-1, FileEventDB::getEventInfo(gone, out)) << gone;
  EXPECT_EQ(0, FileEventDB::getEventInfo(L"/dz", out));
  EXPECT_FALSE(PathExists(tmp / "sig4"));
  EXPECT_FALSE(PathExists(tmp / "sig5"));
  EXPECT_TRUE(PathExists(tmp / "sig6")) << "the signature of a record kept";
}

// The server's removal of a folder was carried out here (the folder's own
// record and those of its synchronised entries forgotten) while a new file
// kept in it was uploaded and recorded at a version after the removal. The
// local folder event that follows still wins, but forgets only what the
// removal covered: the upload's record stays with its signature, so the
// file's next event finds it in step instead of sending it as new and
// meeting its own version as a conflict.
TEST_F(ConflictTest, ALosingServerRemovalKeepsTheRecordsOfVersionsMadeAfterIt) {
  Put(L"/d/old", 4);
  Put(L"/d/new", 12);
  ASSERT_NO_FATAL_FAILURE(GiveSignatures({L"/d/old", L"/d/new"}));
  Event e1 = Ev(Event::EV_REMOVE, L"/d", true, 8, true);
  EXPECT_EQ(20, checker.checkConflict(e1, Ev(Event::EV_CREATE, L"/d", false, 0, true)));
  EXPECT_EQ(Event::EV_CREATE, e1.m_type);
  ClientFileEventInfo out;
  EXPECT_EQ(-1, FileEventDB::getEventInfo(L"/d/old", out));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d/new", out)) << "the record of the upload made after the removal";
  EXPECT_EQ(12u, out.syncID);
  EXPECT_FALSE(PathExists(tmp / "sig4"));
  EXPECT_TRUE(PathExists(tmp / "sig12")) << "the signature of the record kept";
}

TEST_F(ConflictTest, TwoEventsOfOneOriginKeepTheSecond) {
  for (bool server : {false, true}) {
    Event e1 = Ev(Event::EV_CREATE, L"/f", server, 1);
    const Event e2 = Ev(Event::EV_MODIFY, L"/f", server, 2);
    EXPECT_EQ(0, checker.checkConflict(e1, e2));
    EXPECT_TRUE(Same(e1, e2));
  }
}

// A path without a record whose local file already holds the version a
// server event describes (a daemon killed between the server's answer to its
// upload and its record) takes that version's record: the local event is
// carried out, finds nothing to send, and no conflict copy is made. Anything
// else leaves the decision as it was and writes no record.
TEST_F(ConflictTest, AnUnrecordedFileHoldingTheServersVersionTakesItsRecord) {
  const std::string folder = tmp / "watch";
  ASSERT_TRUE(std::filesystem::create_directories(folder + "/sub"));
  const std::string server_content = "what the server holds\n";
  const qarnstring server_hash = Utf8ToWide(Md4OfBytes(server_content));
  auto server_event = [&](bool with_hash, bool dir = false, Event::Type type = Event::EV_CREATE) {
    Event e = Ev(type, L"/sub/f.txt", true, 42, dir);
    e.m_hash = with_hash ? server_hash : L"";
    e.m_size = with_hash ? server_content.size() : 0;
    return e;
  };
  struct Row {
    const char* what;
    const char* local;  // the local file's content; null: a folder there, "" : nothing
    int record;         // sync id of the stored record, -1 for none
    Event svr;
    Event::Type local_type;
    int verdict;
    bool adopted;
  } rows[] = {
      {"unrecorded, same content", server_content.c_str(), -1, server_event(true), Event::EV_CREATE, 20, true},
      {"unrecorded, other content of the same size", "What the server holds\n", -1, server_event(true),
       Event::EV_MODIFY, 12, false},
      {"unrecorded, other size", "edited by the user\n", -1, server_event(true), Event::EV_MODIFY, 12, false},
      {"event without the server's hash", server_content.c_str(), -1, server_event(false), Event::EV_CREATE, 12,
       false},
      {"an older record", server_content.c_str(), 7, server_event(true), Event::EV_MODIFY, 12, false},
      {"a folder in the way", nullptr, -1, server_event(true), Event::EV_CREATE, 12, false},
      {"nothing there", "", -1, server_event(true), Event::EV_CREATE, 12, false},
      {"a local removal", server_content.c_str(), -1, server_event(true), Event::EV_REMOVE, 12, false},
      {"a server removal", server_content.c_str(), -1, server_event(true, false, Event::EV_REMOVE), Event::EV_MODIFY,
       20, false},
  };
  ConflictChecker looking{L"pc1", Utf8ToWide(folder)};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string file = folder + "/sub/f.txt";
    std::filesystem::remove_all(file);
    if (r.local == nullptr) {
      ASSERT_TRUE(std::filesystem::create_directory(file));
    } else if (*r.local) {
      WriteFile(file, r.local);
    }
    FileEventDB::rmEventInfo(L"/sub/f.txt");
    if (r.record >= 0) Put(L"/sub/f.txt", static_cast<uint64_t>(r.record));
    const Event clt = Ev(r.local_type, L"/sub/f.txt", false);
    Event e1 = r.svr;
    EXPECT_EQ(r.verdict, looking.checkConflict(e1, clt));
    EXPECT_TRUE(Same(e1, r.verdict == 20 ? clt : r.svr));
    ClientFileEventInfo rec;
    const bool recorded = FileEventDB::getEventInfo(L"/sub/f.txt", rec) == 0;
    if (r.adopted) {
      ASSERT_TRUE(recorded);
      EXPECT_EQ(rec.syncID, 42u);
      EXPECT_EQ(rec.fileType, 0);
      EXPECT_EQ(rec.isExist, 1);
      EXPECT_EQ(rec.fileSize, server_content.size());
      EXPECT_EQ(rec.fileCheckSum, server_hash);
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(rec.fileModTime, static_cast<uint32_t>(st.st_mtime)) << "the file's own time";
      EXPECT_EQ(rec.signaturePath, L"");
    } else {
      EXPECT_EQ(recorded, r.record >= 0) << "no record written";
      if (recorded) {
        EXPECT_EQ(rec.syncID, static_cast<uint64_t>(r.record));
      }
    }
    // The local file stays where it is, as it is; nothing is moved aside.
    if (r.local && *r.local) {
      EXPECT_EQ(ReadFile(file), r.local);
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder + "/sub")) ++entries;
    EXPECT_EQ(entries, r.local && !*r.local ? 0u : 1u);
  }
  // Without the watched folder the checker never looks at files.
  std::filesystem::remove_all(folder + "/sub/f.txt");
  WriteFile(folder + "/sub/f.txt", server_content);
  FileEventDB::rmEventInfo(L"/sub/f.txt");
  Event e1 = server_event(true);
  EXPECT_EQ(12, checker.checkConflict(e1, Ev(Event::EV_CREATE, L"/sub/f.txt", false)));
  ClientFileEventInfo rec;
  EXPECT_EQ(-1, FileEventDB::getEventInfo(L"/sub/f.txt", rec));
}

// Names are built in the process locale and the local time zone.
class ConflictNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static constexpr time_t kWhen = 1796826720;  // 2026-12-09 14:32 UTC
  TempDir tmp;
};

TEST_F(ConflictNameTest, TheSuffixGoesBeforeTheExtensionOfTheNameOnly) {
  struct Row {
    const wchar_t* path;
    const wchar_t* client;
    const wchar_t* want;
  } rows[] = {
      {L"/sync/docs/report.txt", L"pc1", L"/sync/docs/report_pc1_Dec-09-1432-2026.txt"},
      {L"/sync/docs/README", L"pc1", L"/sync/docs/README_pc1_Dec-09-1432-2026"},
      {L"/sync/rel.2/readme", L"pc1", L"/sync/rel.2/readme_pc1_Dec-09-1432-2026"},
      {L"/sync/.profile", L"pc1", L"/sync/_pc1_Dec-09-1432-2026.profile"},
      {L"/sync/a.tar.gz", L"pc1", L"/sync/a.tar_pc1_Dec-09-1432-2026.gz"},
      {L"/sync/x.txt", L"office/pc1", L"/sync/x_office_pc1_Dec-09-1432-2026.txt"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.want, ConflictChecker::ConflictName(r.path, r.client, kWhen, 0)) << r.path;
  EXPECT_EQ(L"/s/report_pc1_Dec-09-1432-2026_3.txt", ConflictChecker::ConflictName(L"/s/report.txt", L"pc1", kWhen, 3));
}

TEST_F(ConflictNameTest, TakenNamesAreNeverReplaced) {
  const std::string file = tmp / "report.txt";
  const std::string stem = tmp / "report_pc1_Dec-09-1432-2026";
  WriteFile(stem + ".txt", "taken");
  for (int n = 1; n <= 5; ++n) WriteFile(stem + "_" + std::to_string(n) + ".txt", "taken");
  WriteFile(file, "mine");
  ASSERT_EQ(0, ConflictChecker(L"pc1").renameConflictFile(Utf8ToWide(file), kWhen));
  EXPECT_FALSE(PathExists(file));
  EXPECT_EQ("mine", ReadFile(stem + "_6.txt"));
  EXPECT_EQ("taken", ReadFile(stem + ".txt"));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ("taken", ReadFile(stem + "_" + std::to_string(n) + ".txt"));

  // Beyond 99 the numbers go on; nothing is overwritten.
  for (int n = 6; n <= 120; ++n) WriteFile(stem + "_" + std::to_string(n) + ".txt", "taken");
  WriteFile(file, "again");
  ASSERT_EQ(0, ConflictChecker(L"pc1").renameConflictFile(Utf8ToWide(file), kWhen));
  EXPECT_EQ("again", ReadFile(stem + "_121.txt"));
  EXPECT_EQ("taken", ReadFile(stem + "_99.txt"));

  // A client name with "/" makes no folder.
  WriteFile(file, "slash");
  ASSERT_EQ(0, ConflictChecker(L"a/b").renameConflictFile(Utf8ToWide(file), kWhen));
  EXPECT_EQ("slash", ReadFile(tmp / "report_a_b_Dec-09-1432-2026.txt"));

  EXPECT_LT(ConflictChecker(L"pc1").renameConflictFile(Utf8ToWide(tmp / "missing.txt"), kWhen), 0);
}

TEST_F(ConflictNameTest, TheCopyCarriesTheClientNameItsOwnerGaveAndTheTimeOfTheCall) {
  const std::string file = tmp / "report.txt";
  WriteFile(file, "mine");
  const qarnstring path = Utf8ToWide(file);
  const time_t before = time(nullptr);
  ASSERT_EQ(0, ConflictChecker(L"office-7").renameConflictFile(path));
  const time_t after = time(nullptr);
  EXPECT_FALSE(PathExists(file));
  // The minute may turn during the call.
  const std::string first = WideToUtf8(ConflictChecker::ConflictName(path, L"office-7", before, 0));
  const std::string last = WideToUtf8(ConflictChecker::ConflictName(path, L"office-7", after, 0));
  EXPECT_TRUE(PathExists(first) || PathExists(last)) << first;
  EXPECT_EQ("mine", ReadFile(PathExists(first) ? first : last));
}

}  // namespace
