// A folder copied in and then renamed or removed while its own files are
// still on their way to the server: two real daemons against the real test
// sync server, once per protocol. The server holds one upload half-way (or
// holds its answer), or holds back the report of the first uploads, until
// the user has moved the folder: nothing this computer uploaded under the old
// name may bring the folder back.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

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

struct Case {
  const char* name;
  Hold hold;
  bool remove;  // the user removes the folder (else renames it to G)
};

const Case kCases[] = {
    {"RenameWhileAnUploadWaitsForContent", Hold::kUploadContent, false},
    {"RenameWhileAnUploadAnswerWaits", Hold::kUploadAnswer, false},
    {"RenameBeforeTheReportOfTheUploads", Hold::kReport, false},
    {"RemoveWhileAnUploadWaitsForContent", Hold::kUploadContent, true},
    {"RemoveWhileAnUploadAnswerWaits", Hold::kUploadAnswer, true},
    {"RemoveBeforeTheReportOfTheUploads", Hold::kReport, true},
};

std::string Conf(int version, const std::string& name) {
  return "proto_version=" + std::to_string(version) + "\nnative_client=false\nclient=" + name + "\nsession=session-" +
         name + "\n";
}

// What the records of `c` say exists, against what its folder holds: ""
// when they match (each entry recorded with its kind, and nothing recorded
// as existing that is not there), else the differences.
std::string RecordsAgainstFolder(const SyncClientProcess& c) {
  std::map<std::string, SyncClientProcess::Record> records;
  if (!c.ReadRecords(&records)) return "records unreadable\n";
  std::map<std::string, bool> recorded;
  for (const auto& [path, r] : records) {
    if (r.exists) recorded[path] = r.type == 1;
  }
  const auto here = FolderEntries(c.watch());
  std::string diff;
  for (const auto& [path, dir] : recorded) {
    auto found = here.find(path);
    if (found == here.end() || found->second != dir) diff += "recorded, not here: " + path + "\n";
  }
  for (const auto& [path, dir] : here) {
    if (!recorded.count(path)) diff += "here, not recorded: " + path + "\n";
  }
  return diff;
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

class FolderMovedMidUploadTest : public ::testing::TestWithParam<std::tuple<int, Case>> {
 protected:
  int Version() const { return std::get<0>(GetParam()); }
  const Case& TheCase() const { return std::get<1>(GetParam()); }

  // Both daemons have applied everything the server holds.
  bool CaughtUp() {
    uint64_t server_id = 0, on_a = 0, on_b = 0;
    return ReadServerSyncId(server.db(), &server_id) && a.ReadStoredSyncId(&on_a) && b.ReadStoredSyncId(&on_b) &&
           on_a >= server_id && on_b >= server_id;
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
    out += "A's records: " + RecordsAgainstFolder(a) + "\nB's records: " + RecordsAgainstFolder(b) + "\n";
    return out + "A's log:\n" + a.Log() + "B's log:\n" + b.Log() + "server's output:\n" + server.Output();
  }

  SyncServerProcess server;
  SyncClientProcess a{server.port(), Conf(Version(), "alpha")};
  SyncClientProcess b{server.port(), Conf(Version(), "beta")};
};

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

  // The report of the first uploads is held, or one upload is.
  const std::string removal = "remove /F pause request";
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

  if (c.remove) {
    std::filesystem::remove_all(a.watch() + "/F");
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
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(removal) >= 1; }, kWaitMs)) << Sides();

  if (c.hold == Hold::kReport) {
    // The report of the old name's versions reaches A before their removal
    // does.
    server.SetFaults(removal + "\n");
    ASSERT_TRUE(WaitFor([&] { return ReportHandled(a.Log(), "/F/s0.txt"); }, kWaitMs)) << Sides();
  }
  server.SetFaults("");

  std::map<std::string, std::string> want;
  if (!c.remove) {
    for (const auto& [rel, content] : files) want["G/" + rel] = content;
  }
  auto settled = [&] {
    for (const std::string& root : {a.watch(), b.watch(), server.root()}) {
      if (FolderContents(root) != want || PathExists(root + "/F")) return false;
    }
    return !ReadServerObject(server.db(), "F").exists && CaughtUp() && RecordsAgainstFolder(a).empty() &&
           RecordsAgainstFolder(b).empty();
  };
  EXPECT_TRUE(WaitFor(settled, kWaitMs)) << Sides();
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, FolderMovedMidUploadTest, ::testing::Combine(::testing::Values(1, 2, 3), ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, Case>>& p) {
      return std::string("P") + std::to_string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });
