// The real daemon downloads a file from the test sync server while the user
// edits that file: the server pauses the download (tools/sync-server/faults.h,
// "pause"), the test changes the local file, then lets the download finish.
// Whatever the engine makes of it (a conflict copy, a retry), the user's
// edit and the server's version both survive in the watched folder, no file
// ever holds a mix of the two, no temporary file is left behind, and the
// daemon goes on and ends cleanly. One daemon run per protocol: every row
// has a file of its own, and its download goes on once that file is edited.

#include <gtest/gtest.h>

#include <utime.h>

#include <map>
#include <set>

#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;
constexpr size_t kSize = 12000;  // six rsync blocks of 2048 bytes, the last one short
const char kKeep[] = "kept as it is";

// How the user changes the file while its download is paused.
enum class Edit {
  kCreate,            // a file of the user's own where the daemon had none
  kOtherSize,         // bytes appended
  kSameSizeCopied,    // one byte changed in a block the server's delta copies from the basis
  kSameSizeReplaced,  // one byte changed in a block the server's delta sends anew
};

struct Row {
  const char* name;
  bool whole;         // the file is new to the daemon: it comes whole (else as a delta)
  const char* stage;  // where the server pauses the download
  Edit edit;
};

// Where the server's new version differs from the one both sides held: two
// bytes, in the first block and the fifth, so its delta sends those blocks
// and copies the others from the basis.
constexpr size_t kServerChanges[] = {100, 9000};

const Row kRows[] = {
    {"whole_mid_content", true, "content", Edit::kCreate},
    {"whole_before_answer", true, "request", Edit::kCreate},
    {"delta_mid_content_other_size", false, "content", Edit::kOtherSize},
    {"delta_mid_content_same_size_copied_block", false, "content", Edit::kSameSizeCopied},
    {"delta_mid_content_same_size_replaced_block", false, "content", Edit::kSameSizeReplaced},
    {"delta_before_answer_same_size", false, "request", Edit::kSameSizeCopied},
};

class BasisChangeTest : public ::testing::TestWithParam<int> {
 protected:
  int proto() const { return GetParam(); }
  static std::string Rel(size_t row) { return std::string(kRows[row].name) + ".bin"; }
  std::string Local(size_t row) const { return client.watch() + "/" + Rel(row); }
  std::string Line(size_t row) const { return "download /" + Rel(row) + " pause " + kRows[row].stage; }

  // The version both sides hold before the download (delta rows).
  static std::string Basis(size_t row) { return RandomBytes(kSize, 300 + static_cast<unsigned>(row)); }
  // The server's new version.
  static std::string Server(size_t row) {
    if (kRows[row].whole) return RandomBytes(kSize, 400 + static_cast<unsigned>(row));
    std::string s = Basis(row);
    for (size_t at : kServerChanges) s[at] ^= 1;
    return s;
  }
  // The user's edit during the download.
  static std::string Edited(size_t row) {
    std::string s = Basis(row);
    switch (kRows[row].edit) {
      case Edit::kCreate:
        return "made by the user while the download ran: " + RandomBytes(500, 500 + static_cast<unsigned>(row));
      case Edit::kOtherSize:
        return s + "appended by the user";
      case Edit::kSameSizeCopied:
        s[3000] ^= 0x20;
        return s;
      case Edit::kSameSizeReplaced:
        s[kServerChanges[0] + 1] ^= 0x20;
        return s;
    }
    return s;
  }

  static bool Holds(const std::map<std::string, std::string>& files, const std::string& content) {
    for (const auto& [name, c] : files) {
      if (c == content) return true;
    }
    return false;
  }

  // The files of `root` whose content neither side ever wrote (a mix, a
  // torn or corrupt file), as "name" lines; empty when there are none.
  std::string Unknown(const std::string& root) const {
    std::string bad;
    for (const auto& [name, content] : FolderContents(root)) {
      if (!known_.count(content)) bad += name + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return bad;
  }

  // The row's both versions are in the watched folder, under any name.
  bool BothKept(size_t row) const {
    const auto files = FolderContents(client.watch());
    return Holds(files, Edited(row)) && Holds(files, Server(row));
  }

  std::string Listing() const {
    std::string out;
    for (const auto& [name, content] : FolderContents(client.watch())) {
      out += "  " + name + " (" + std::to_string(content.size()) + " bytes)\n";
    }
    return out;
  }

  // The watched folder, what the server played and the daemon's log: the
  // lines that name `name` when one is given, else the end.
  std::string Story(const std::string& name = "") const {
    const std::string log = client.Log();
    std::string lines;
    for (size_t at = 0; !name.empty() && at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      if (log.substr(at, end - at).find(name) != std::string::npos) lines += log.substr(at, end - at + 1);
      at = end + 1;
    }
    if (lines.empty()) lines = log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    return "\n--- watched folder:\n" + Listing() + "--- server:\n" + server.Output() + "\n--- daemon log:\n" + lines;
  }

  SyncServerProcess server;
  SyncClientProcess client{server.port(),
                           (proto() != 3 ? "proto_version=" + std::to_string(proto()) + "\nnative_client=false\n"
                                         : std::string()) +
                               "client=laptop\nworker_count=24\n"};
  std::set<std::string> known_;
};

TEST_P(BasisChangeTest, ALocalEditDuringADownloadAndTheServersVersionBothSurvive) {
  const size_t rows = std::size(kRows);
  ASSERT_TRUE(server.running());
  known_.insert(kKeep);
  for (size_t i = 0; i < rows; ++i) {
    ASSERT_NE(Edited(i), Server(i)) << kRows[i].name;
    known_.insert(Server(i));
    known_.insert(Edited(i));
    if (!kRows[i].whole) known_.insert(Basis(i));
  }

  // Every delta row's file in step first. Its time lies well in the past,
  // so that an edit is told from it even by size and time alone.
  WriteFile(client.watch() + "/keep.txt", kKeep);
  for (size_t i = 0; i < rows; ++i) {
    if (kRows[i].whole) continue;
    WriteFile(Local(i), Basis(i));
    const struct utimbuf old{1000000000, 1000000000};
    ASSERT_EQ(utime(Local(i).c_str(), &old), 0);
  }
  // The engines' every line, for the story of a failure.
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "worker_debug = 7\n");
  client.Start();
  for (size_t i = 0; i < rows; ++i) {
    if (kRows[i].whole) continue;
    ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/" + Rel(i)) != 0; }, kWaitMs)) << Rel(i) << Story();
  }

  // The server's new versions, whose downloads pause.
  auto lines = [&](const std::set<size_t>& of) {
    std::string text;
    for (size_t i : of) text += Line(i) + "\n";
    return text;
  };
  std::set<size_t> paused;
  for (size_t i = 0; i < rows; ++i) paused.insert(i);
  server.SetFaults(lines(paused));
  for (size_t i = 0; i < rows; ++i) ASSERT_EQ(WriteAsOtherClient(server, Rel(i), Server(i)), SPROTO_RES_OK) << Rel(i);

  // As soon as a row's download waits, the user edits its file, then that
  // download goes on. One at a time: the daemon may hold back some
  // downloads while others wait, and a download that waits too long ends
  // on the daemon's own timeout, before the edit.
  while (!paused.empty()) {
    size_t hit = rows;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (size_t i : paused) {
            if (server.FaultsPlayed(Line(i)) >= 1) {
              hit = i;
              return true;
            }
          }
          return false;
        },
        kWaitMs))
        << "no download paused among:\n" << lines(paused) << Story();
    WriteFile(Local(hit), Edited(hit));
    paused.erase(hit);
    server.SetFaults(lines(paused));
  }

  // A mixed file must never show, not even for a while.
  std::string mixed, mixed_story;
  for (size_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(WaitFor(
        [&] {
          if (mixed.empty() && !(mixed = Unknown(client.watch())).empty()) {
            mixed_story = Story(mixed.substr(0, mixed.find(' ')));
          }
          return BothKept(i);
        },
        kWaitMs))
        << kRows[i].name << ": "
        << (Holds(FolderContents(client.watch()), Edited(i)) ? "the server's version never arrived"
                                                              : "the user's edit was lost")
        << Story(Rel(i));
  }
  EXPECT_TRUE(WaitFor([&] { return FolderContents(client.watch()) == FolderContents(server.root()); }, kWaitMs))
      << "not in step with the server" << Story();
  for (size_t i = 0; i < rows; ++i) EXPECT_TRUE(BothKept(i)) << kRows[i].name << Story(Rel(i));
  EXPECT_EQ(mixed, "") << "a file held content that no side wrote" << mixed_story;
  EXPECT_EQ(Unknown(client.watch()), "") << "a file holds content that no side wrote";
  EXPECT_EQ(Unknown(server.root()), "") << "the server holds content that no side wrote";
  EXPECT_EQ(ReadFile(client.watch() + "/keep.txt"), kKeep);
  EXPECT_TRUE(WaitFor([&] { return WorkingFilesLeft(client.watch()).empty(); }, kWaitMs))
      << "temporary files left:\n" << WorkingFilesLeft(client.watch());
  EXPECT_TRUE(client.Alive()) << Story();
  EXPECT_EQ(client.Stop(), 0) << Story();
}

INSTANTIATE_TEST_SUITE_P(Protocols, BasisChangeTest, ::testing::Values(3, 2, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "P" + std::to_string(info.param); });

}  // namespace
