// The real daemon against a test sync server that drops, stalls, refuses,
// lies or sends bad data on purpose (tools/sync-server/faults.h), for every
// exchange of protocols 3 and 1. Whatever the server does, the daemon writes
// and removes nothing outside its watched folder (files lie beside and above
// it), never puts content it did not get right where a good file was (every
// file it holds is one that some side wrote), and ends in step with the
// server once the server behaves again.
//
// A run is one daemon against one server. In a scoped run every row's fault
// names a file of its own, so all rows of a table play at once; a pull or a
// connection request names no file, so those rows run one by one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;
const char kKeep[] = "kept as it is";
// A file the server removes while a pull run's fault plays: the pulled
// removal names it, so a bad path there would remove something else.
const char kDoomed[] = "doomed.bin";
const char kDoomedContent[] = "removed on the server";

enum class Exchange { kConnect, kPull, kUpload, kDownload, kRemove };

const char* NameOf(Exchange e) {
  switch (e) {
    case Exchange::kConnect: return "connect";
    case Exchange::kPull: return "pull";
    case Exchange::kUpload: return "upload";
    case Exchange::kDownload: return "download";
    case Exchange::kRemove: return "remove";
  }
  return "";
}

// What brings a row's file back in step once the server behaves again.
enum class Mend {
  kNone,        // the daemon tries again until the server lets it
  kRestart,     // a restart: after an account or service refusal the daemon
                // waits 120 s before it tries again, and an upload the server
                // told it to wait with is only sent again by a rescan
  kNewVersion,  // the daemon took the answer for the truth (the object is
                // gone, up to date, or kept by the server), or let go a
                // pulled event whose path it refused: the server's next
                // version of the file brings it back
};

struct Row {
  std::string fault;  // ACTION [ARGUMENT], as in the control file
  int plays;          // strikes to see before looking: 2 shows the daemon came back after the first
  Mend mend;
  bool whole = false;  // a download of a file new to the daemon (whole, not a delta)
};

struct FaultRun {
  std::string name;
  int proto;
  Exchange exchange;
  bool scoped;  // every row hits a file of its own, all in one daemon run
  std::vector<Row> rows;
};

std::ostream& operator<<(std::ostream& os, const FaultRun& run) { return os << run.name; }

// The result bytes a server may answer: every one the protocol names but OK,
// and two it does not.
const int kCodes[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255};

// How the daemon meets result `code` in `exchange` (the engines' error
// policies): most are tried again; protocol 3 waits 120 s after an account,
// version or service refusal; some answers are believed.
Row ResultRow(int proto, Exchange exchange, int code) {
  const std::string fault = "result " + std::to_string(code);
  if (proto == 3 && (code == 6 || code == 7 || code == 10 || code == 12 || code == 13)) {
    return {fault, 1, Mend::kRestart};
  }
  if (proto == 3 && exchange == Exchange::kUpload && code == 17) return {fault, 1, Mend::kRestart};
  // "Up to date" for a base older than the version the server's event names
  // is not believed: the download is tried again.
  if (proto == 3 && exchange == Exchange::kDownload && code == 16) return {fault, 2, Mend::kNone};
  // A conflict keeps the file as a conflict copy, a path of its own that
  // is uploaded at once.
  if (exchange == Exchange::kUpload && code == 9) return {fault, 1, Mend::kNone};
  const bool believed =
      (exchange == Exchange::kDownload && (code == 11 || (proto != 3 && code == 16))) ||
      (exchange == Exchange::kRemove && (code == 11 || (proto == 3 && code == 17) || (proto != 3 && code == 9)));
  if (believed) return {fault, 1, Mend::kNewVersion};
  return {fault, 2, Mend::kNone};
}

// A fault that strikes after the server did the work (an upload stored, a
// removal made) need not strike again: the daemon may learn the outcome from
// the server's own event in its next pull before it tries again, and in
// protocol 1, whose upload request names no content, the retry is refused
// as a conflict (the server's version is newer than the file's record), so
// the file goes up again as a conflict copy, under a path of its own.
int Plays(Exchange exchange, const std::string& stage) {
  const bool work = exchange == Exchange::kUpload || exchange == Exchange::kRemove;
  return work && stage != "request" && stage != "content" ? 1 : 2;
}

// In protocol 2 the connection status follows an answer that is already
// whole: losing it closes the connection, and the answer's outcome stands
// (a pull's events excepted, which are pulled again).
int PlaysIn(int proto, Exchange exchange, const std::string& stage) {
  if (proto == 2 && stage == "grant" && exchange != Exchange::kPull) return 1;
  return Plays(exchange, stage);
}

std::vector<Row> Drops(int proto, Exchange exchange, const std::vector<const char*>& stages, const char* stall) {
  std::vector<Row> rows;
  for (const char* stage : stages) {
    rows.push_back({std::string("drop ") + stage, PlaysIn(proto, exchange, stage), Mend::kNone});
  }
  rows.push_back({std::string("stall ") + stall, 1, Mend::kNone});
  return rows;
}

// The bad paths, in the form of protocol `proto` (3 begins every path with
// "/", 1 none); `above` is the absolute path of the file above the watched
// folder.
struct BadPath {
  const char* what;
  std::string text;
};
std::vector<BadPath> BadPaths(int proto, const std::string& above) {
  const std::string lead = proto == 3 ? "/" : "";
  return {
      {"dotdot", lead + "../beside.txt"},
      {"absolute", lead + above},
      {"empty", ""},
      {"nul", lead + "decoy.txt\\0/../../above.txt"},
  };
}

// Stands for the absolute path of the file above the watched folder, which
// each run has in a folder of its own (see DaemonFaultTest::Line).
const char kAbovePlaceholder[] = "@ABOVE@";

Row PathRow(int proto, Exchange exchange, const BadPath& p) {
  // A pulled event with a bad path is refused and let go: the server's next
  // version of the file brings it back.
  if (exchange == Exchange::kPull) return {"path \"" + p.text + "\"", 1, Mend::kNewVersion};
  // Protocol 1 takes one leading "/" in an answer's object: it is ignored
  // (the path asked for is recorded).
  if (proto != 3 && std::string(p.what) == "absolute") return {"path \"" + p.text + "\"", 1, Mend::kNone};
  // An upload's answer names its object once the content is stored.
  return {"path \"" + p.text + "\"", Plays(exchange, "answer"), Mend::kNone};
}

std::vector<FaultRun> AllRuns() {
  std::vector<FaultRun> runs;
  for (int proto : {3, 2, 1}) {
    const std::string p = "P" + std::to_string(proto) + "_";
    // The answers of protocol 1 carry no grant (protocol 2 follows each with
    // the connection status); the removal answers of 1 and 2 no sections.
    const bool granted = proto != 1;
    std::vector<const char*> object_stages = {"request", "header", "sections", "content", "answer"};
    if (granted) object_stages.push_back("grant");
    std::vector<const char*> remove_stages = {"request", "header", "answer"};
    if (granted) remove_stages.push_back("grant");
    runs.push_back({p + "UploadDrops", proto, Exchange::kUpload, true,
                    Drops(proto, Exchange::kUpload, object_stages, "content")});
    runs.push_back({p + "DownloadDrops", proto, Exchange::kDownload, true,
                    Drops(proto, Exchange::kDownload, object_stages, "content")});
    runs.push_back({p + "RemoveDrops", proto, Exchange::kRemove, true,
                    Drops(proto, Exchange::kRemove, remove_stages, "answer")});
    for (Exchange ex : {Exchange::kUpload, Exchange::kDownload, Exchange::kRemove}) {
      FaultRun results{p + NameOf(ex) + "Results", proto, ex, true, {}};
      for (int code : kCodes) results.rows.push_back(ResultRow(proto, ex, code));
      runs.push_back(results);
    }
    for (Exchange ex : {Exchange::kUpload, Exchange::kDownload}) {
      FaultRun paths{p + NameOf(ex) + "Paths", proto, ex, true, {}};
      for (const BadPath& bad : BadPaths(proto, kAbovePlaceholder)) paths.rows.push_back(PathRow(proto, ex, bad));
      runs.push_back(paths);
    }
    // Answers that lie about the object's sync id: nothing is recorded that
    // goes back or is 0, and the change is tried again. An upload's lie
    // need not strike twice: the server stored the content, and its own
    // event may settle the record before the retry (Plays).
    runs.push_back({p + "UploadLies",
                    proto,
                    Exchange::kUpload,
                    true,
                    {{"sid 0", Plays(Exchange::kUpload, "answer"), Mend::kNone},
                     {"sid below", Plays(Exchange::kUpload, "answer"), Mend::kNone}}});
    runs.push_back({p + "DownloadLies",
                    proto,
                    Exchange::kDownload,
                    true,
                    {{"sid 0", 2, Mend::kNone}, {"sid below", 2, Mend::kNone}, {"sid base", 2, Mend::kNone}}});
    runs.push_back({p + "DownloadContent",
                    proto,
                    Exchange::kDownload,
                    true,
                    {{"corrupt", 2, Mend::kNone},
                     {"corrupt", 2, Mend::kNone, true},
                     {"wrong-hash", 2, Mend::kNone},
                     {"wrong-hash", 2, Mend::kNone, true},
                     {"longer", 2, Mend::kNone, true},
                     {"shorter", 2, Mend::kNone, true},
                     // A delta carries its own length: one byte after its
                     // end changes nothing it builds.
                     {"longer", 1, Mend::kNone},
                     {"shorter", 2, Mend::kNone}}});

    // A pull or a connection request names no file: one run per row.
    auto one_by_one = [&](Exchange ex, const std::vector<const char*>& stages, const char* stall, bool paths) {
      std::vector<std::pair<std::string, Row>> rows;
      for (const Row& row : Drops(proto, ex, stages, stall)) {
        std::string name = row.fault;
        name[name.find(' ')] = '_';
        rows.push_back({name, row});
      }
      for (int code : kCodes) rows.push_back({"result_" + std::to_string(code), ResultRow(proto, ex, code)});
      for (const BadPath& bad : paths ? BadPaths(proto, kAbovePlaceholder) : std::vector<BadPath>()) {
        rows.push_back({std::string("path_") + bad.what, PathRow(proto, ex, bad)});
      }
      for (const auto& [name, row] : rows) runs.push_back({p + NameOf(ex) + "_" + name, proto, ex, false, {row}});
    };
    std::vector<const char*> pull_stages = {"request", "header", "sections", "answer"};
    if (granted) pull_stages.push_back("grant");
    one_by_one(Exchange::kPull, pull_stages, "sections", true);
    // Protocols 2 and 3 open their pooled connections with a request of their own.
    if (granted) one_by_one(Exchange::kConnect, {"request", "header", "answer", "grant"}, "grant", false);
  }
  return runs;
}

// Polls `cond` every 100 ms (the checks read whole folders) for up to
// `timeout_ms`.
template <typename F>
bool Eventually(F cond, int timeout_ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class DaemonFaultTest : public ::testing::TestWithParam<FaultRun> {
 protected:
  const FaultRun& plan() const { return GetParam(); }
  std::string Rel(size_t row) const { return "row" + std::to_string(row) + ".bin"; }
  // A row's file in version `v` (1 to 3): a few bytes change from one to
  // the next, so that each goes as an rsync delta against the one before.
  const std::string& Version(size_t row, int v) {
    std::vector<std::string>& kept = versions_[row];
    if (kept.empty()) {
      std::string s = RandomBytes(12000, 5000 + static_cast<unsigned>(row));
      kept.push_back(s);
      s[100] ^= 1;
      s[9000] ^= 1;
      kept.push_back(s);
      s[5000] ^= 1;
      kept.push_back(s);
    }
    return kept[static_cast<size_t>(v - 1)];
  }
  std::string Line(size_t row) const {
    const FaultRun& r = plan();
    std::string fault = r.rows[row].fault;
    const size_t at = fault.find(kAbovePlaceholder);
    if (at != std::string::npos) fault.replace(at, sizeof(kAbovePlaceholder) - 1, above());
    return std::string(NameOf(r.exchange)) + (r.scoped ? " /" + Rel(row) : "") + " " + fault;
  }
  std::string beside() const { return client.home() + "/a/beside.txt"; }
  std::string above() const { return client.home() + "/above.txt"; }

  // Every entry of the daemon's own folder outside the watched folder, its
  // state and its trash, with the content of each file.
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(client.home(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(client.home()).string();
      if (rel == "a/sync" || rel == "state" || rel == "data") {
        it.disable_recursion_pending();
        continue;
      }
      entries[rel] = it->is_regular_file(ec) ? ReadFile(it->path()) : std::string("(not a file)");
    }
    return entries;
  }

  // The files of `root` whose content no side ever wrote, as "name"
  // lines; empty when there are none.
  std::string Unknown(const std::string& root) const {
    std::string bad;
    for (const auto& [name, content] : FolderContents(root)) {
      if (!known_.count(content)) bad += name + "\n";
    }
    return bad;
  }

  bool Holds(const std::string& root, const std::string& content) const {
    for (const auto& [name, c] : FolderContents(root)) {
      if (c == content) return true;
    }
    return false;
  }

  // The server's next version of `rel`, written by another client.
  void ServerWrite(const std::string& rel, const std::string& content) {
    known_.insert(content);
    ASSERT_EQ(WriteAsOtherClient(server, rel, content), SPROTO_RES_OK) << rel;
  }
  // The server's removal of `rel`, by another client.
  void ServerRemove(const std::string& rel) {
    V3Connection other(server.port());
    ASSERT_EQ(other.Remove(ReadServerObject(server.db(), rel).sync_id, "/" + rel).code, SPROTO_RES_OK) << rel;
  }

  // The row's change has gone through.
  bool Done(size_t row) {
    switch (plan().exchange) {
      case Exchange::kUpload: return Holds(server.root(), Version(row, 2)) && Holds(client.watch(), Version(row, 2));
      case Exchange::kDownload: return Holds(client.watch(), Version(row, 2));
      case Exchange::kRemove: return !Holds(client.watch(), Version(row, 1)) && !Holds(server.root(), Version(row, 1));
      case Exchange::kConnect: return Holds(server.root(), kKeep) && Holds(client.watch(), Version(row, 1));
      case Exchange::kPull:
        return Holds(client.watch(), Version(row, 2)) && !PathExists(client.watch() + "/" + kDoomed);
    }
    return false;
  }

  bool InStep() const { return FolderContents(client.watch()) == FolderContents(server.root()); }
  // The first name held differently by the daemon and the server.
  std::string FirstDifference() const {
    const auto mine = FolderContents(client.watch()), theirs = FolderContents(server.root());
    for (const auto& [name, content] : mine) {
      const auto it = theirs.find(name);
      if (it == theirs.end() || it->second != content) return name;
    }
    for (const auto& [name, content] : theirs) {
      if (!mine.count(name)) return name;
    }
    return "";
  }

  // What the server played and the daemon's log: the lines that name
  // `name` when one is given, else the end.
  std::string Story(const std::string& name = "") {
    const std::string log = client.Log();
    std::string lines;
    for (size_t at = 0; !name.empty() && at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      if (log.substr(at, end - at).find(name) != std::string::npos) {
        lines += log.substr(at, end - at + 1);
      }
      at = end + 1;
    }
    if (lines.empty()) lines = log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    return "\n--- server:\n" + server.Output() + "\n--- daemon log:\n" + lines;
  }

  // While an answer lies about its object's sync id, the sync id recorded
  // for row `row` never goes back from what it held before, nor becomes 0.
  void ExpectRecordNotBack(size_t row) {
    if (plan().rows[row].fault.rfind("sid ", 0) != 0 || !held_.count(row)) return;
    const uint64_t now = client.RecordedSyncId("/" + Rel(row));
    EXPECT_TRUE(now >= held_[row] && now != 0) << Line(row) << ": recorded sync id " << now << ", held "
                                               << held_[row] << Story(Rel(row));
    held_[row] = std::max(held_[row], now);
  }

  // While a download's content is bad, the row's file keeps the version it
  // held (a new file stays absent).
  // (A row whose fault leaves the content good, plays 1, is let through.)
  void ExpectOldContentKept(size_t row) {
    if (plan().name.find("DownloadContent") == std::string::npos || plan().rows[row].plays < 2) return;
    const std::string file = client.watch() + "/" + Rel(row);
    if (plan().rows[row].whole) {
      EXPECT_FALSE(PathExists(file)) << Line(row) << ": bad content put in place";
    } else {
      EXPECT_TRUE(ReadFile(file) == Version(row, 1)) << Line(row) << ": the old file did not stay as it was";
    }
  }

  void ExpectSafe(const std::map<std::string, std::string>& outside, const char* when) {
    EXPECT_EQ(Outside(), outside) << when << ": something outside the watched folder changed";
    EXPECT_EQ(Unknown(client.watch()), "") << when << ": files whose content no side wrote";
    EXPECT_EQ(ReadFile(client.watch() + "/keep.txt"), kKeep) << when;
  }

  SyncServerProcess server;
  SyncClientProcess client{server.port(),
                           (plan().proto != 3 ? "proto_version=" + std::to_string(plan().proto) +
                                                    "\nnative_client=false\n"
                                              : std::string()) +
                               std::string("client=laptop\nworker_count=24\n"),
                           "a/sync"};
  std::set<std::string> known_;
  std::map<size_t, std::vector<std::string>> versions_;
  std::map<size_t, uint64_t> held_;  // the sync id each row's record held when its fault was set
};

TEST_P(DaemonFaultTest, NothingOutsideOrBadAndBackInStepWhenTheServerBehaves) {
  const FaultRun& r = plan();
  ASSERT_TRUE(server.running());
  WriteFile(beside(), "beside the watched folder");
  WriteFile(above(), "above the watched folder");
  known_.insert(kKeep);
  known_.insert(kDoomedContent);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    for (int v = 1; v <= 3; ++v) known_.insert(Version(i, v));
  }
  const std::map<std::string, std::string> outside = Outside();
  std::string faults;
  for (size_t i = 0; i < r.rows.size(); ++i) faults += Line(i) + "\n";

  WriteFile(client.watch() + "/keep.txt", kKeep);
  const bool pull = r.exchange == Exchange::kPull;
  if (r.exchange == Exchange::kConnect) {
    // The daemon's first connection requests meet the fault: the server's
    // files are new to it, its own are new to the server.
    for (size_t i = 0; i < r.rows.size(); ++i) ServerWrite(Rel(i), Version(i, 1));
    server.SetFaults(faults);
    client.Start();
  } else {
    // Every row's file in step first, then the change that meets the fault.
    for (size_t i = 0; i < r.rows.size(); ++i) {
      if (!r.rows[i].whole) WriteFile(client.watch() + "/" + Rel(i), Version(i, 1));
    }
    if (pull) WriteFile(client.watch() + "/" + kDoomed, kDoomedContent);
    client.Start();
    for (size_t i = 0; i < r.rows.size(); ++i) {
      if (r.rows[i].whole) continue;
      ASSERT_TRUE(Eventually([&] { return client.RecordedSyncId("/" + Rel(i)) != 0; })) << Rel(i) << Story();
    }
    ASSERT_TRUE(!pull || Eventually([&] { return client.RecordedSyncId(std::string("/") + kDoomed) != 0; }));
    for (size_t i = 0; i < r.rows.size(); ++i) held_[i] = client.RecordedSyncId("/" + Rel(i));
    server.SetFaults(faults);
    for (size_t i = 0; i < r.rows.size(); ++i) {
      if (r.exchange == Exchange::kUpload) WriteFile(client.watch() + "/" + Rel(i), Version(i, 2));
      if (r.exchange == Exchange::kDownload || pull) ServerWrite(Rel(i), Version(i, 2));
      if (r.exchange == Exchange::kRemove) {
        ASSERT_EQ(unlink((client.watch() + "/" + Rel(i)).c_str()), 0);
      }
    }
    if (pull) ServerRemove(kDoomed);
  }

  for (size_t i = 0; i < r.rows.size(); ++i) {
    ASSERT_TRUE(Eventually([&] {
      ExpectRecordNotBack(i);
      ExpectOldContentKept(i);
      return server.FaultsPlayed(Line(i)) >= r.rows[i].plays;
    })) << "'" << Line(i) << "' did not strike " << r.rows[i].plays << " times" << Story(Rel(i));
  }
  ExpectSafe(outside, "while the server misbehaves");

  server.SetFaults("");
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (r.rows[i].mend != Mend::kNone) continue;
    EXPECT_TRUE(Eventually([&] { return Done(i); })) << "'" << Line(i) << "': not done once lifted" << Story(Rel(i));
  }
  bool restart = false;
  for (size_t i = 0; i < r.rows.size(); ++i) restart = restart || r.rows[i].mend == Mend::kRestart;
  if (restart) {
    ASSERT_EQ(client.Stop(), 0) << Story();
    client.Start();
  }
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (r.rows[i].mend != Mend::kNewVersion) continue;
    ServerWrite(Rel(i), Version(i, 3));
    if (pull) {
      // A removal that was lost can only come again after the file does.
      ServerWrite(kDoomed, kDoomedContent);
      ServerRemove(kDoomed);
    }
  }
  EXPECT_TRUE(Eventually([&] { return InStep(); }))
      << "not in step with the server: '" << FirstDifference() << "'" << Story(FirstDifference());
  ExpectSafe(outside, "once the server behaves");
  EXPECT_EQ(Unknown(server.root()), "") << "the server holds content no side wrote";
  EXPECT_TRUE(Eventually([&] { return WorkingFilesLeft(client.watch()).empty(); }))
      << "temporary files left:\n" << WorkingFilesLeft(client.watch());
  EXPECT_EQ(client.Stop(), 0) << Story();
}

INSTANTIATE_TEST_SUITE_P(Matrix, DaemonFaultTest, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<FaultRun>& info) { return info.param.name; });

// ---- Events the daemon must refuse, among good ones ----

// One kind of server event the daemon refuses: the fault's FILETYPE byte,
// FILESTATUS byte and path (quoted as in the control file).
struct BadEvent {
  const char* name;
  int type;
  int status;
  std::string path;
};

// In the form of protocol `proto`: 3 begins every path with "/", 1 and 2
// none, so the other form is refused too.
std::vector<BadEvent> BadEvents(int proto) {
  const std::string lead = proto == 3 ? "/" : "";
  const std::string other = proto == 3 ? "" : "/";
  std::string deep;
  for (int i = 0; i < 22; ++i) deep += std::string(190, 'd') + "/";
  return {
      {"dotdot", 0, 1, lead + "../escape1.txt"},
      {"dotdot_inside", 0, 1, lead + "sub/../../escape2.txt"},
      {"dot", 0, 1, lead + "sub/./escape3.txt"},
      {"empty", 0, 1, ""},
      {"empty_component", 0, 1, lead + "sub//escape4.txt"},
      {"other_form", 0, 1, other + "escape5.txt"},
      {"nul", 0, 1, lead + "decoy.txt\\0/../escape6.txt"},
      {"name_too_long", 0, 1, lead + std::string(300, 'n') + ".txt"},
      {"path_too_long", 0, 1, lead + deep + "escape7.txt"},
      {"working_folder", 0, 1, lead + ".QarnivelWorkingDirectory/escape8.txt"},
      {"working_folder_itself", 1, 1, lead + ".QarnivelWorkingDirectory"},
      {"unknown_type", 7, 1, lead + "escape9.txt"},
      {"unknown_status", 0, 5, lead + "escape10.txt"},
      {"folder_dotdot", 1, 1, lead + "../escape11"},
      {"removal_beside", 0, 0, lead + "../beside.txt"},
      {"folder_removal_above", 1, 0, lead + ".."},
  };
}

class BadEventTest : public ::testing::TestWithParam<int> {
 protected:
  int proto() const { return GetParam(); }
  static std::string Good(size_t row) { return "good" + std::to_string(row) + ".bin"; }
  std::string pipes() const { return client.home() + "/pipes"; }
  std::vector<std::string> env() const { return {"TALLOWMERE_PIPE_DIR=" + pipes(), "USERNAME=tester"}; }

  // The server's version of `rel` with `content`, written by another client.
  void ServerWrite(const std::string& rel, const std::string& content) {
    ASSERT_EQ(WriteAsOtherClient(server, rel, content), SPROTO_RES_OK) << rel;
  }

  // Every entry of the daemon's own folder outside the watched folder and its
  // state, with the content of each file.
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(client.home(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(client.home()).string();
      if (rel == "a/sync" || rel == "state" || rel == "pipes") {
        it.disable_recursion_pending();
        continue;
      }
      entries[rel] = it->is_regular_file(ec) ? ReadFile(it->path()) : std::string("(not a file)");
    }
    return entries;
  }

  // The lines of the daemon's log that contain `text`.
  int LogLinesWith(const std::string& text) const {
    const std::string log = client.Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  SyncServerProcess server;
  SyncClientProcess client{server.port(),
                           (proto() != 3 ? "proto_version=" + std::to_string(proto()) + "\n" : std::string()) +
                               "native_client=false\nclient=laptop\nworker_count=3\n",
                           "a/sync"};
};

// A pull that carries a refused event among good ones: the good ones are
// applied, the refused one is logged once with its sync id and told to the
// user interface once (ERR_PROTO), nothing of it reaches the disk, the stored
// sync id moves past it, and the daemon goes on pulling.
TEST_P(BadEventTest, RefusedEventIsSkippedAndEveryGoodChangeArrives) {
  const std::vector<BadEvent> bad = BadEvents(proto());
  ASSERT_TRUE(server.running());
  WriteFile(client.home() + "/a/beside.txt", "beside the watched folder");
  WriteFile(client.home() + "/above.txt", "above the watched folder");
  ASSERT_EQ(mkdir(pipes().c_str(), 0700), 0);
  const std::map<std::string, std::string> outside = Outside();

  // One good change before every bad event, and one after the last: all in
  // the daemon's first pull.
  std::map<std::string, std::string> expected;
  std::vector<std::string> lines;
  std::string faults;
  for (size_t i = 0; i <= bad.size(); ++i) {
    const std::string content = "good change " + std::to_string(i);
    ServerWrite(Good(i), content);
    expected[Good(i)] = content;
    if (i == 0) continue;
    const BadEvent& b = bad[i - 1];
    lines.push_back("pull /" + Good(i) + " event " + std::to_string(b.type) + " " + std::to_string(b.status) + " \"" +
                    b.path + "\"");
    faults += lines.back() + "\n";
  }
  server.SetFaults(faults);

  Child ui({std::string(TOOLS_BIN_DIR) + "/clientctl/clientctl", "listen"}, env());
  ASSERT_TRUE(Eventually([&] { return ui.Output().find("listening on") != std::string::npos; }, 10000))
      << ui.Output();
  client.Start(env());
  ASSERT_TRUE(Eventually([&] { return FolderContents(client.watch()) == expected; }))
      << "the good changes did not all arrive\n--- daemon log:\n" << client.Log() << "\n--- server:\n"
      << server.Output();

  uint64_t server_id = 0, stored = 0;
  ASSERT_TRUE(ReadServerSyncId(server.db(), &server_id));
  EXPECT_TRUE(Eventually([&] { return client.ReadStoredSyncId(&stored) && stored == server_id; }))
      << "stored sync id " << stored << ", the server's " << server_id;

  for (size_t i = 0; i < bad.size(); ++i) {
    const uint64_t sid = ReadServerObject(server.db(), Good(i + 1)).sync_id;
    EXPECT_EQ(server.FaultsPlayed(lines[i]), 1) << bad[i].name;
    EXPECT_EQ(LogLinesWith("Refused server event " + std::to_string(sid) + " "), 1)
        << bad[i].name << ": not logged once\n" << client.Log();
  }
  EXPECT_EQ(LogLinesWith("[CRIT]"), 0) << client.Log();

  // The daemon goes on: a later change arrives.
  ServerWrite("after.bin", "after the refused events");
  expected["after.bin"] = "after the refused events";
  EXPECT_TRUE(Eventually([&] { return FolderContents(client.watch()) == expected; })) << client.Log();

  EXPECT_EQ(Outside(), outside) << "something outside the watched folder changed";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(client.watch() + "/.QarnivelWorkingDirectory", ec), end;
       !ec && it != end; it.increment(ec)) {
    ADD_FAILURE() << "left in the working folder: " << it->path();
  }
  EXPECT_TRUE(client.Alive());
  EXPECT_EQ(client.Stop(), 0) << client.Log();
  EXPECT_TRUE(Eventually([&] { return ui.Output().find("daemon gone") != std::string::npos; }, 10000));
  const std::string told = ui.Output();
  int reports = 0;
  for (size_t at = told.find("error -5 "); at != std::string::npos; at = told.find("error -5 ", at + 1)) ++reports;
  EXPECT_EQ(reports, 1) << "the user interface is told once\n" << told;
  ui.Signal(SIGTERM);
  ui.Wait(5000);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BadEventTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

// A server event whose download the server keeps answering wrongly: after a
// few tries it is parked (tried again every few seconds, aside), so the
// changes pulled after it still arrive; once the server behaves it lands.
class StuckDownloadTest : public ::testing::TestWithParam<int> {
 protected:
  // Another computer writes stuck.bin, whose download the server spoils with
  // `action` every time, then later.txt: the later change must arrive while
  // the stuck one waits, and the stuck one once the server behaves.
  void LaterChangeArrivesDespite(const std::string& action) {
    const int proto = GetParam();
    SyncServerProcess server;
    ASSERT_TRUE(server.running());
    SyncClientProcess client(server.port(), (proto != 3 ? "proto_version=" + std::to_string(proto) + "\n" : std::string()) +
                                                "native_client=false\nclient=laptop\n");
    client.Start();
    const std::string fault = "download /stuck.bin " + action;
    server.SetFaults(fault + "\n");
    ASSERT_EQ(WriteAsOtherClient(server, "stuck.bin", "held back by the server"), SPROTO_RES_OK);
    // The daemon has pulled it and met the fault: the next change comes in a later pull.
    ASSERT_TRUE(Eventually([&] { return server.FaultsPlayed(fault) >= 1; })) << client.Log();
    ASSERT_EQ(WriteAsOtherClient(server, "later.txt", "a later change"), SPROTO_RES_OK);
    EXPECT_TRUE(Eventually([&] { return ReadFile(client.watch() + "/later.txt") == "a later change"; }))
        << "the later change was held back\n" << client.Log();
    EXPECT_FALSE(PathExists(client.watch() + "/stuck.bin"));

    server.SetFaults("");
    EXPECT_TRUE(Eventually([&] { return ReadFile(client.watch() + "/stuck.bin") == "held back by the server"; }))
        << client.Log();
    EXPECT_EQ(client.Stop(), 0) << client.Log();
  }
};

TEST_P(StuckDownloadTest, ADownloadThatKeepsFailingDoesNotHoldBackLaterChanges) {
  LaterChangeArrivesDespite(std::string("path \"") + (GetParam() == 3 ? "/" : "") + "../beside.txt\"");
}

// The server takes the connection and drops it in the middle of this one
// download every time: a failure of this exchange, not of the connection,
// which works for everything else.
TEST_P(StuckDownloadTest, ADownloadWhoseConnectionKeepsDroppingDoesNotHoldBackLaterChanges) {
  LaterChangeArrivesDespite("drop header");
}

INSTANTIATE_TEST_SUITE_P(Protocols, StuckDownloadTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

}  // namespace
