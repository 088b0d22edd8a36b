// A folder copied in and then renamed or removed while its own files are
// still on their way to the server: two real daemons against the real test
// sync server, once per protocol. The server holds one upload half-way (or
// holds its answer), or holds back the report of the first uploads, until
// the user has moved the folder: nothing this computer uploaded under the old
// name may bring the folder back, nor take what another computer put there.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 90000;

// How the server meets the folder's uploads.
enum class Hold {
  kUploadContent,  // one upload waits before its content is taken
  kUploadAnswer,   // one upload is stored, its answer waits
  kReport,         // the pulls that report the first uploads wait
};

// What the user does.
enum class Move {
  kRenameFolder,  // F becomes G
  kRemoveFolder,  // F goes
  kRenameFile,    // only the held file F/big.bin becomes F/moved.bin
};

struct Case {
  const char* name;
  Hold hold;
  Move move;
  // The server refuses the folder's removal for the held upload's file;
  // the upload is answered, and done with, before that refusal is.
  bool answer_first = false;
};

const Case kCases[] = {
    {"RenameWhileAnUploadWaitsForContent", Hold::kUploadContent, Move::kRenameFolder},
    {"RenameWhileAnUploadAnswerWaits", Hold::kUploadAnswer, Move::kRenameFolder},
    {"RenameWhileAnUploadAnswerWaitsAnsweredFirst", Hold::kUploadAnswer, Move::kRenameFolder, true},
    {"RenameBeforeTheReportOfTheUploads", Hold::kReport, Move::kRenameFolder},
    {"RemoveWhileAnUploadWaitsForContent", Hold::kUploadContent, Move::kRemoveFolder},
    {"RemoveWhileAnUploadAnswerWaits", Hold::kUploadAnswer, Move::kRemoveFolder},
    {"RemoveBeforeTheReportOfTheUploads", Hold::kReport, Move::kRemoveFolder},
    // A file alone, renamed while its own upload is held: sound already.
    {"RenameAFileWhileItsUploadWaitsForContent", Hold::kUploadContent, Move::kRenameFile},
    {"RenameAFileWhileItsUploadAnswerWaits", Hold::kUploadAnswer, Move::kRenameFile},
};

std::string Conf(int version, const std::string& name) {
  return "proto_version=" + std::to_string(version) + "\nnative_client=false\nclient=" + name + "\nsession=session-" +
         name + "\n";
}

// Whether the log of a daemon shows a server's report about `path` carried
// out to its end (of its creation; or of its removal, when that came first
// and the server reports only the newest state).
bool ReportHandled(const std::string& log, const std::string& path) {
  const std::string report = "] " + path + " (server,file)";
  size_t at = 0;
  while ((at = log.find("rocessEvent Event<EV_", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(report) != std::string::npos) {
      return log.find("processing event '" + path + "' done", at) != std::string::npos;
    }
    at += 1;
  }
  return false;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int VersionOf(int version) { return version; }
template <typename Table>
int VersionOf(const std::tuple<int, Table>& p) {
  return std::get<0>(p);
}

// Two daemons, A and B, of the protocol the parameter names, with the test
// server.
template <typename Param>
class TwoDaemons : public ::testing::TestWithParam<Param> {
 protected:
  // Both daemons have applied everything the server holds.
  bool CaughtUp() {
    uint64_t server_id = 0, on_a = 0, on_b = 0;
    return ReadServerSyncId(server.db(), &server_id) && a.ReadStoredSyncId(&on_a) && b.ReadStoredSyncId(&on_b) &&
           on_a >= server_id && on_b >= server_id;
  }

  // A, B and the server hold exactly `want` (no folder `gone` among them),
  // both daemons have caught up, and their records match their folders.
  bool Settled(const std::map<std::string, std::string>& want, const std::string& gone) {
    for (const std::string& root : {a.watch(), b.watch(), server.root()}) {
      if (FolderContents(root) != want || PathExists(root + "/" + gone)) return false;
    }
    return !ReadServerObject(server.db(), gone).exists && CaughtUp() && RecordsAgainstFolder(a).empty() &&
           RecordsAgainstFolder(b).empty();
  }

  std::string Sides() {
    std::string out;
    auto list = [&](const char* title, const std::string& root) {
      out += title;
      for (const auto& [rel, dir] : FolderEntries(root)) out += "  " + rel + (dir ? "/" : "") + "\n";
    };
    list("A:\n", a.watch());
    list("B:\n", b.watch());
    list("server:\n", server.root());
    // What a daemon moved out of the folder is kept in its trash.
    for (SyncClientProcess* c : {&a, &b}) {
      if (PathExists(c->trash())) list(c == &a ? "A's trash:\n" : "B's trash:\n", c->trash());
    }
    out += "A's records: " + RecordsAgainstFolder(a) + "\nB's records: " + RecordsAgainstFolder(b) + "\n";
    return out + "A's log:\n" + a.Log() + "B's log:\n" + b.Log() + "server's output:\n" + server.Output();
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), Conf(VersionOf(this->GetParam()), "alpha")};
  SyncClientProcess b{server.port(), Conf(VersionOf(this->GetParam()), "beta")};
};

class FolderMovedMidUploadTest : public TwoDaemons<std::tuple<int, Case>> {
 protected:
  const Case& TheCase() const { return std::get<1>(GetParam()); }
};

class FolderMadeAgainTest : public TwoDaemons<int> {};

class FolderMadeAgainElsewhereTest : public TwoDaemons<int> {};

// What the user (and the other computer) does while the removal of F on A
// waits for the answer of A's own upload below it.
enum class WhileRemovalWaits {
  kNested,      // F moves to H, a new F is made, and H moves into it as F/sub
  kRemake,      // F moves to G, and a new F with a new file is made
  kOtherWrites, // F moves to G; B writes its own F/big.bin
  kOtherEdits,  // F moves to G; B edits F/s0.txt
};

struct WaitCase {
  const char* name;
  WhileRemovalWaits what;
};

const WaitCase kWaitCases[] = {
    {"Nested", WhileRemovalWaits::kNested},
    {"Remake", WhileRemovalWaits::kRemake},
    {"OtherComputerWritesTheHeldFile", WhileRemovalWaits::kOtherWrites},
    {"OtherComputerEditsAFileOfIt", WhileRemovalWaits::kOtherEdits},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class FolderBackWhileItsRemovalWaitsTest : public TwoDaemons<std::tuple<int, WaitCase>> {
 protected:
  const WaitCase& TheCase() const { return std::get<1>(GetParam()); }

  // A, B and the server hold the same tree, both daemons have caught up,
  // and their records match their folders.
  bool InStep() {
    const auto tree = FolderEntries(server.root());
    const auto files = FolderContents(server.root());
    for (const std::string& root : {a.watch(), b.watch()}) {
      if (FolderEntries(root) != tree || FolderContents(root) != files) return false;
    }
    return CaughtUp() && RecordsAgainstFolder(a).empty() && RecordsAgainstFolder(b).empty();
  }
};

class RemovalAnsweredAfterTheLateUploadTest : public TwoDaemons<int> {};

}  // namespace

TEST_P(FolderMovedMidUploadTest, TheFolderEndsAsTheUserLeftIt) {
  const Case& c = TheCase();
  a.Start();
  b.Start();
  const std::map<std::string, std::string> files = {
      {"s0.txt", "small zero"},
      {"s1.txt", "small one"},
      {"sub/s2.txt", "small two, one level down"},
      {"big.bin", RandomBytes(256 * 1024, 36)},
  };

  // The report of the first uploads is held, or one upload is. A folder's
  // removal waits at the server too, until the old name's fate is played.
  const bool folder = c.move != Move::kRenameFile;
  // When the upload is answered first, the server refuses the removal at
  // once (it holds the uploaded file) and holds that answer.
  const std::string removal = !folder ? "" : c.answer_first ? "remove /F pause answer" : "remove /F pause request";
  std::string hold;
  switch (c.hold) {
    case Hold::kUploadContent: hold = "upload /F/big.bin pause content"; break;
    case Hold::kUploadAnswer: hold = "upload /F/big.bin pause answer"; break;
    case Hold::kReport: hold = "pull /F/s0.txt pause sections"; break;
  }
  server.SetFaults(hold + "\n" + removal + "\n");

  // The folder is copied in whole, as a user does.
  const std::string staging = a.home() + "/staging/F";
  for (const auto& [rel, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(staging + "/" + rel).parent_path());
    WriteFile(staging + "/" + rel, content);
  }
  ASSERT_EQ(std::rename(staging.c_str(), (a.watch() + "/F").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    if (server.FaultsPlayed(hold) < 1) return false;
    for (const auto& [rel, content] : files) {
      if (rel != "big.bin" && !ReadServerObject(server.db(), "F/" + rel).exists) return false;
    }
    return c.hold != Hold::kReport || ReadServerObject(server.db(), "F/big.bin").exists;
  }, kWaitMs)) << Sides();

  if (c.move == Move::kRemoveFolder) {
    std::filesystem::remove_all(a.watch() + "/F");
  } else if (c.move == Move::kRenameFile) {
    ASSERT_EQ(std::rename((a.watch() + "/F/big.bin").c_str(), (a.watch() + "/F/moved.bin").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "F/moved.bin").exists; }, kWaitMs)) << Sides();
  } else {
    ASSERT_EQ(std::rename((a.watch() + "/F").c_str(), (a.watch() + "/G").c_str()), 0);
    // The new name is uploaded whole while the old one still waits.
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& [rel, content] : files) {
        if (!ReadServerObject(server.db(), "G/" + rel).exists) return false;
      }
      return true;
    }, kWaitMs)) << Sides();
  }
  // The removal of the old name has reached the server and waits there.
  if (folder) {
    ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(removal) >= 1; }, kWaitMs)) << Sides();
  }

  if (c.hold == Hold::kReport) {
    // The report of the old name's versions reaches A before their removal
    // does.
    server.SetFaults(removal + "\n");
    ASSERT_TRUE(WaitFor([&] { return ReportHandled(a.Log(), "/F/s0.txt"); }, kWaitMs)) << Sides();
  }
  if (c.answer_first) {
    // The refusal waits while A is told of the stored file, finds it gone
    // here and removes it on the server.
    server.SetFaults(removal + "\n");
    ASSERT_TRUE(WaitFor([&] {
      return a.Log().find("UploadLocal: '/F/big.bin' was removed here while its upload was on its way") !=
                 std::string::npos &&
             !ReadServerObject(server.db(), "F/big.bin").exists;
    }, kWaitMs)) << Sides();
  }
  server.SetFaults("");

  std::map<std::string, std::string> want;
  for (const auto& [rel, content] : files) {
    if (c.move == Move::kRenameFolder) want["G/" + rel] = content;
    if (c.move == Move::kRenameFile) want["F/" + (rel == "big.bin" ? std::string("moved.bin") : rel)] = content;
  }
  EXPECT_TRUE(WaitFor([&] { return Settled(want, folder ? "F" : "F/big.bin"); }, kWaitMs)) << Sides();
}

// The user moves folder F away and makes a new, empty F at once, while all
// of A's workers are busy: the removal of F still waits in A's queue when
// the creation of the new F takes its place there. What the old F held goes
// from the server and from B (the new name holds it), and A keeps no record
// of it.
TEST_P(FolderMadeAgainTest, AFolderMovedAwayAndMadeAgainAtOnceKeepsNoRecordOfWhatLeftIt) {
  // The task manager's queue tells when the creation took the removal's place.
  WriteFile(a.home() + "/state/log/tallowmere_c.debug", "worker_debug=7\nclient_debug=7\nevent_list_debug=7\n");
  a.Start();
  b.Start();
  const std::map<std::string, std::string> files = {{"s0.txt", "small zero"}, {"sub/s1.txt", "small one"}};
  for (const auto& [rel, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(a.watch() + "/F/" + rel).parent_path());
    WriteFile(a.watch() + "/F/" + rel, content);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& [rel, content] : files) {
      if (a.RecordedSyncId("/F/" + rel) == 0 || !PathExists(b.watch() + "/F/" + rel)) return false;
    }
    return true;
  }, kWaitMs)) << Sides();

  // Every worker of A waits on an upload held at the server.
  std::string holds;
  for (int i = 0; i < 3; ++i) holds += "upload /w" + std::to_string(i) + ".txt pause request\n";
  server.SetFaults(holds);
  for (int i = 0; i < 3; ++i) WriteFile(a.watch() + "/w" + std::to_string(i) + ".txt", "waiting " + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 3; ++i) {
      if (server.FaultsPlayed("upload /w" + std::to_string(i) + ".txt pause request") < 1) return false;
    }
    return true;
  }, kWaitMs)) << Sides();

  ASSERT_EQ(std::rename((a.watch() + "/F").c_str(), (a.watch() + "/G").c_str()), 0);
  ASSERT_EQ(mkdir((a.watch() + "/F").c_str(), 0700), 0);
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = a.Log();
    const size_t at = log.find("old event (Event<EV_REMOVE>: [0] /F (local");
    return at != std::string::npos && log.find("replaced by new event", at) < log.find('\n', at);
  }, kWaitMs)) << Sides();
  server.SetFaults("");

  std::map<std::string, std::string> want;
  for (const auto& [rel, content] : files) want["G/" + rel] = content;
  for (int i = 0; i < 3; ++i) want["w" + std::to_string(i) + ".txt"] = "waiting " + std::to_string(i);
  EXPECT_TRUE(WaitFor([&] {
    return Settled(want, "F/s0.txt") && PathExists(a.watch() + "/F") && PathExists(b.watch() + "/F") &&
           PathExists(server.root() + "/F");
  }, kWaitMs)) << Sides();
}

// The user removes folder F and makes it again at once, with a new file,
// while the report of F's first uploads waits at the server: the old files
// stay gone everywhere, and the new F holds only the new file.
TEST_P(FolderMadeAgainTest, TheOldFilesStayGoneWhenTheFolderIsMadeAgainBeforeTheReportOfTheirUploads) {
  a.Start();
  b.Start();
  const std::string hold = "pull /F/s0.txt pause sections";
  server.SetFaults(hold + "\n");
  const std::string staging = a.home() + "/staging/F";
  std::filesystem::create_directories(staging);
  WriteFile(staging + "/s0.txt", "small zero");
  WriteFile(staging + "/s1.txt", "small one");
  ASSERT_EQ(std::rename(staging.c_str(), (a.watch() + "/F").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return server.FaultsPlayed(hold) >= 1 && a.RecordedSyncId("/F/s0.txt") != 0 && a.RecordedSyncId("/F/s1.txt") != 0;
  }, kWaitMs)) << Sides();

  std::filesystem::remove_all(a.watch() + "/F");
  ASSERT_EQ(mkdir((a.watch() + "/F").c_str(), 0755), 0);
  WriteFile(a.watch() + "/F/new.txt", "new");
  ASSERT_TRUE(WaitFor([&] { return ReadServerObject(server.db(), "F/new.txt").exists; }, kWaitMs)) << Sides();
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return Settled({{"F/new.txt", "new"}}, "F/s0.txt"); }, kWaitMs)) << Sides();
}

// A's upload of F/big.bin is held before its content; the user removes F on
// A and the removal lands; another computer then makes F again with a file
// of its own, and A has not heard of it (its pulls that report it wait)
// when the upload is answered. A takes its own file back from the server,
// and nothing else: the other computer's file stays in F everywhere.
TEST_P(FolderMadeAgainElsewhereTest, AnotherComputersFileInTheFolderSurvivesALateUploadAnswer) {
  a.Start();
  b.Start();
  const std::string hold = "upload /F/big.bin pause content";
  const std::string pull_hold = "pull /F/other.txt pause sections";
  server.SetFaults(hold + "\n");
  const std::string staging = a.home() + "/staging/F";
  std::filesystem::create_directories(staging);
  WriteFile(staging + "/s0.txt", "small zero");
  WriteFile(staging + "/big.bin", RandomBytes(256 * 1024, 36));
  ASSERT_EQ(std::rename(staging.c_str(), (a.watch() + "/F").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return server.FaultsPlayed(hold) >= 1 && ReadServerObject(server.db(), "F/s0.txt").exists &&
           a.RecordedSyncId("/F/s0.txt") != 0;
  }, kWaitMs)) << Sides();

  std::filesystem::remove_all(a.watch() + "/F");
  ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), "F").exists; }, kWaitMs)) << Sides();

  server.SetFaults(hold + "\n" + pull_hold + "\n");
  const std::string other = "another computer's file";
  ASSERT_EQ(WriteAsOtherClient(server, "F/other.txt", other), SPROTO_RES_OK);
  ASSERT_TRUE(ReadServerObject(server.db(), "F/other.txt").exists);

  // The upload goes on, and is taken back from the server at its answer;
  // A's reports of F still wait meanwhile.
  server.SetFaults(pull_hold + "\n");
  ASSERT_TRUE(WaitFor([&] {
    return a.Log().find("while its upload was on its way") != std::string::npos &&
           !ReadServerObject(server.db(), "F/big.bin").exists;
  }, kWaitMs)) << Sides();
  EXPECT_TRUE(ReadServerObject(server.db(), "F/other.txt").exists) << Sides();
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return Settled({{"F/other.txt", other}}, "F/big.bin"); }, kWaitMs)) << Sides();
  EXPECT_FALSE(PathExists(a.watch() + "/F/s0.txt")) << Sides();
}

// A's upload of F/big.bin is stored and its answer held; the user moves F
// away, and the removal of F, refused for that very file, waits for the
// answer. Meanwhile the user makes F again (or the other computer writes in
// it). Once the answer comes, every side ends as the user left it: the old
// files of F stay gone, what was made again stays, and what the other
// computer wrote is kept.
TEST_P(FolderBackWhileItsRemovalWaitsTest, EverySideEndsAsTheUserLeftIt) {
  const WaitCase& c = TheCase();
  // The task manager's lines show the comparisons of folders with records.
  WriteFile(a.home() + "/state/log/tallowmere_c.debug", "worker_debug=7\nclient_debug=7\nclient_task_mgr_debug=7\n");
  a.Start();
  b.Start();
  const std::string big = RandomBytes(256 * 1024, 41);
  const std::string hold = "upload /F/big.bin pause answer";
  server.SetFaults(hold + "\n");
  const std::string staging = a.home() + "/staging/F";
  std::filesystem::create_directories(staging);
  WriteFile(staging + "/s0.txt", "small zero");
  WriteFile(staging + "/big.bin", big);
  ASSERT_EQ(std::rename(staging.c_str(), (a.watch() + "/F").c_str()), 0);
  // The other computer writes over the files it holds: a new file of the
  // held file's name would wait behind the held answer at the server.
  const bool other_writes = c.what == WhileRemovalWaits::kOtherWrites || c.what == WhileRemovalWaits::kOtherEdits;
  ASSERT_TRUE(WaitFor([&] {
    return server.FaultsPlayed(hold) >= 1 && ReadServerObject(server.db(), "F/s0.txt").exists &&
           PathExists(b.watch() + "/F/s0.txt") && (!other_writes || b.RecordedSyncId("/F/big.bin") != 0);
  }, kWaitMs)) << Sides();

  const std::string away = c.what == WhileRemovalWaits::kNested ? "H" : "G";
  ASSERT_EQ(std::rename((a.watch() + "/F").c_str(), (a.watch() + "/" + away).c_str()), 0);
  // The removal of F was refused for the stored file, and waits for its
  // answer (or, when it reached the server before the file was stored, F
  // went from the server and the file's late answer is to come).
  ASSERT_TRUE(WaitFor([&] {
    return a.Log().find("an upload of this client below '/F' is on its way") != std::string::npos ||
           !ReadServerObject(server.db(), "F").exists;
  }, kWaitMs)) << Sides();

  std::map<std::string, std::string> want;  // files that must be where they are named
  std::string other;                        // the other computer's content, kept somewhere
  switch (c.what) {
    case WhileRemovalWaits::kNested:
      ASSERT_EQ(mkdir((a.watch() + "/F").c_str(), 0755), 0);
      ASSERT_EQ(std::rename((a.watch() + "/H").c_str(), (a.watch() + "/F/sub").c_str()), 0);
      want = {{"F/sub/s0.txt", "small zero"}, {"F/sub/big.bin", big}};
      break;
    case WhileRemovalWaits::kRemake:
      ASSERT_EQ(mkdir((a.watch() + "/F").c_str(), 0755), 0);
      WriteFile(a.watch() + "/F/new.txt", "new");
      want = {{"G/s0.txt", "small zero"}, {"G/big.bin", big}, {"F/new.txt", "new"}};
      break;
    case WhileRemovalWaits::kOtherWrites:
    case WhileRemovalWaits::kOtherEdits: {
      const std::string rel = c.what == WhileRemovalWaits::kOtherWrites ? "F/big.bin" : "F/s0.txt";
      other = "beta's own " + rel;
      std::filesystem::create_directories(b.watch() + "/F");
      WriteFile(b.watch() + "/" + rel, other);
      // On the server under its name, or as a conflict copy; or, for the
      // held file, its own upload met the hold too (its answer, or a
      // refusal, waits with A's until the hold is lifted below).
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& [path, content] : FolderContents(server.root())) {
          if (content == other) return true;
        }
        return c.what == WhileRemovalWaits::kOtherWrites && server.FaultsPlayed(hold) >= 2;
      }, kWaitMs)) << Sides();
      want = {{"G/s0.txt", "small zero"}, {"G/big.bin", big}};
      break;
    }
  }
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] {
    if (!InStep()) return false;
    const auto files = FolderContents(server.root());
    for (const auto& [rel, content] : want) {
      auto found = files.find(rel);
      if (found == files.end() || found->second != content) return false;
    }
    if (!other.empty()) {
      bool kept = false;
      for (const auto& [rel, content] : files) kept = kept || content == other;
      if (!kept) return false;
    }
    // Nothing the user moved away came back.
    if (c.what == WhileRemovalWaits::kNested) {
      return !PathExists(server.root() + "/H") && !files.count("F/s0.txt") && !files.count("F/big.bin");
    }
    if (c.what == WhileRemovalWaits::kRemake) return files.size() == want.size();
    return true;
  }, kWaitMs)) << Sides();
}

// The removal of F is made at the server and its answer held; A's late
// upload of F/big.bin then makes F again on the server, and its answer comes
// while the removal of F is still under way in another of A's workers. The
// server's F made for that upload goes again, whichever worker ends first.
TEST_P(RemovalAnsweredAfterTheLateUploadTest, TheFolderMadeForTheLateUploadGoes) {
  a.Start();
  b.Start();
  const std::map<std::string, std::string> files = {
      {"s0.txt", "small zero"}, {"s1.txt", "small one"}, {"big.bin", RandomBytes(256 * 1024, 42)}};
  const std::string hold = "upload /F/big.bin pause content";
  const std::string removal = "remove /F pause answer";
  server.SetFaults(hold + "\n" + removal + "\n");
  const std::string staging = a.home() + "/staging/F";
  std::filesystem::create_directories(staging);
  for (const auto& [rel, content] : files) WriteFile(staging + "/" + rel, content);
  ASSERT_EQ(std::rename(staging.c_str(), (a.watch() + "/F").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return server.FaultsPlayed(hold) >= 1 && ReadServerObject(server.db(), "F/s0.txt").exists &&
           ReadServerObject(server.db(), "F/s1.txt").exists;
  }, kWaitMs)) << Sides();

  ASSERT_EQ(std::rename((a.watch() + "/F").c_str(), (a.watch() + "/G").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& [rel, content] : files) {
      if (!ReadServerObject(server.db(), "G/" + rel).exists) return false;
    }
    return server.FaultsPlayed(removal) >= 1 && !ReadServerObject(server.db(), "F").exists;
  }, kWaitMs)) << Sides();

  // The upload goes on and makes F again on the server; its answer reaches
  // A while the removal's answer still waits.
  server.SetFaults(removal + "\n");
  ASSERT_TRUE(WaitFor([&] {
    return a.Log().find("'/F/big.bin' was removed here while its upload was on its way") != std::string::npos &&
           !ReadServerObject(server.db(), "F/big.bin").exists;
  }, kWaitMs)) << Sides();
  server.SetFaults("");

  std::map<std::string, std::string> want;
  for (const auto& [rel, content] : files) want["G/" + rel] = content;
  EXPECT_TRUE(WaitFor([&] { return Settled(want, "F"); }, kWaitMs)) << Sides();
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, FolderBackWhileItsRemovalWaitsTest,
    ::testing::Combine(::testing::Values(1, 2, 3), ::testing::ValuesIn(kWaitCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, WaitCase>>& p) {
      return std::string("P") + std::to_string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Protocols, RemovalAnsweredAfterTheLateUploadTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

INSTANTIATE_TEST_SUITE_P(Protocols, FolderMadeAgainElsewhereTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

INSTANTIATE_TEST_SUITE_P(Protocols, FolderMadeAgainTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "P" + std::to_string(p.param); });

INSTANTIATE_TEST_SUITE_P(
    Protocols, FolderMovedMidUploadTest, ::testing::Combine(::testing::Values(1, 2, 3), ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, Case>>& p) {
      return std::string("P") + std::to_string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });
