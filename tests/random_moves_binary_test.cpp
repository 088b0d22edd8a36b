// Seeded random sequences of a user's moves on two computers (make, write,
// rename, remove and make again files and folders, nested moves) against the
// real test sync server, which holds answers and stores of the paths moved
// at random; both real daemons then settle. Every sequence must end with
// both folders equal to the server's tree and the records matching the
// folders, every last version written somewhere (its path, a conflict copy,
// a trash), and nothing the user removed or renamed away back where it was.
//
// A failing sequence prints its seed; it replays from the seed alone. The
// suite runs a fixed set of seeds; more run by hand with
//   QARN_RANDOM_MOVES=FIRST:COUNT unit_tests --gtest_filter='*ManySeeds*'
// (each sequence with its own server and daemons; several such runs with
// other ranges go side by side; QARN_RANDOM_MOVES_DEBUG sets the daemons'
// log levels).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kSettleMs = 120000;
// A pacing wait: the next move comes when the server played a hold (or the
// path reached it), or after this long; no outcome depends on it.
constexpr int kPaceMs = 4000;

const char* const kFolderNames[] = {"F", "G", "H"};
const char* const kFileNames[] = {"a.txt", "b.txt", "big.bin"};

std::string Conf(int version, const std::string& name) {
  return "proto_version=" + std::to_string(version) + "\nnative_client=false\nclient=" + name + "\nsession=session-" +
         name + "\n";
}

bool Beneath(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool AtOrBeneath(const std::string& path, const std::string& folder) {
  return path == folder || Beneath(path, folder);
}

std::string Parent(const std::string& rel) {
  const size_t cut = rel.rfind('/');
  return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// One sequence: two daemons of one protocol and the server, the moves drawn
// from `seed`, and what the checks need to know of them.
class Sequence {
 public:
  explicit Sequence(uint64_t seed)
      : seed_(seed),
        version_(1 + static_cast<int>(seed % 3)),
        rng_(seed * 0x9E3779B97F4A7C15ull + 41),
        a_(server_.port(), Conf(version_, "alpha")),
        b_(server_.port(), Conf(version_, "beta")) {}

  // Runs the moves and the settling; "" when every check holds, else what
  // went wrong (with the moves, both sides and the logs).
  std::string Run() {
    // QARN_RANDOM_MOVES_DEBUG names the daemons' log levels ("worker_debug=7
    // detector_debug=7", one per line), to follow a failing seed.
    if (const char* levels = std::getenv("QARN_RANDOM_MOVES_DEBUG")) {
      for (SyncClientProcess* c : {&a_, &b_}) WriteFile(c->home() + "/state/log/tallowmere_c.debug", levels);
    }
    a_.Start();
    b_.Start();
    // The user's moves begin once both daemons watch their folders.
    if (!WaitFor([&] {
          return a_.Log().find("main thread starts receiving events") != std::string::npos &&
                 b_.Log().find("main thread starts receiving events") != std::string::npos;
        }, kSettleMs)) {
      return Failure("a daemon never started");
    }
    const int moves = 6 + Below(7);
    for (int i = 0; i < moves; ++i) Move(i);
    server_.SetFaults("");
    held_.clear();
    moves_ += "(every hold lifted)\n";
    if (!WaitFor([&] { return InStep(); }, kSettleMs)) return Failure("never in step");
    return Check();
  }

 private:
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool OneIn(int n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(static_cast<int>(N))];
  }

  struct Side {
    const char* name;
    SyncClientProcess* daemon;
  };

  // The user's removal (or rename away) of `rel` on one computer, with the
  // contents of the files it held there.
  struct Left {
    int step;   // the move (from 0)
    int order;  // when, among every Left and Made
    int side;
    std::string rel;
    std::map<std::string, std::string> files;  // full relative path -> content
  };
  // A path made at a step (written, made, or a rename's destination).
  struct Made {
    int step;
    int order;
    int side;
    std::string rel;
  };

  void Move(int step) {
    const int side_index = Below(2);
    const Side side = side_index == 0 ? Side{"A", &a_} : Side{"B", &b_};
    const std::string root = side.daemon->watch();
    const auto entries = FolderEntries(root);
    std::vector<std::string> folders{""};
    std::vector<std::string> all;
    for (const auto& [rel, dir] : entries) {
      all.push_back(rel);
      if (dir) folders.push_back(rel);
    }
    if (OneIn(5) && !held_.empty()) {
      auto it = held_.begin();
      std::advance(it, Below(static_cast<int>(held_.size())));
      moves_ += "lift " + *it + "\n";
      held_.erase(it);
      SetFaults();
    }
    const int kind = Below(10);
    if (kind < 4 || all.empty()) {
      Write(step, side_index, side, folders);
    } else if (kind < 5) {
      const std::string rel = Join(folders[Below(static_cast<int>(folders.size()))], Pick(kFolderNames));
      if (PathExists(root + "/" + rel)) return;
      moves_ += std::string(side.name) + ": mkdir " + rel + "\n";
      mkdir((root + "/" + rel).c_str(), 0755);
      made_.push_back({step, ++order_, side_index, rel});
    } else if (kind < 7) {
      Rename(step, side_index, side, all, folders);
    } else if (kind < 9) {
      const std::string rel = all[Below(static_cast<int>(all.size()))];
      Remove(step, side_index, side, rel);
    } else {
      // Removed and made again at once, with a new file in it.
      std::vector<std::string> made_folders(folders.begin() + 1, folders.end());
      if (made_folders.empty()) return;
      const std::string rel = made_folders[Below(static_cast<int>(made_folders.size()))];
      Remove(step, side_index, side, rel);
      moves_ += std::string(side.name) + ": mkdir " + rel + "\n";
      mkdir((root + "/" + rel).c_str(), 0755);
      made_.push_back({step, ++order_, side_index, rel});
      WriteAt(step, side_index, side, Join(rel, Pick(kFileNames)));
    }
  }

  void Write(int step, int side_index, const Side& side, const std::vector<std::string>& folders) {
    WriteAt(step, side_index, side, Join(folders[Below(static_cast<int>(folders.size()))], Pick(kFileNames)));
  }

  void WriteAt(int step, int side_index, const Side& side, const std::string& rel) {
    const std::string full = side.daemon->watch() + "/" + rel;
    std::error_code ec;
    if (std::filesystem::is_directory(full, ec)) return;
    if (!std::filesystem::is_directory(std::filesystem::path(full).parent_path(), ec)) return;
    // A hold of this very upload, now and then: its answer, or its store.
    std::string hold;
    if (OneIn(3)) {
      hold = "upload /" + rel + (OneIn(2) ? " pause answer" : " pause content");
      Hold(hold);
    }
    if (PathExists(full)) superseded_.insert(ReadFile(full));
    const int version = ++written_count_;
    const std::string content = "version " + std::to_string(version) + " of seed " + std::to_string(seed_) + " by " +
                                side.name + "\n" +
                                (rel.find("big") != std::string::npos ? RandomBytes(256 * 1024, version) : "");
    moves_ += std::string(side.name) + ": write " + rel + " (version " + std::to_string(version) + ")\n";
    WriteFile(full, content);
    written_.insert(content);
    made_.push_back({step, ++order_, side_index, rel});
    if (!hold.empty()) Pace(hold);
  }

  void Rename(int step, int side_index, const Side& side, const std::vector<std::string>& all,
              const std::vector<std::string>& folders) {
    const std::string root = side.daemon->watch();
    const std::string from = all[Below(static_cast<int>(all.size()))];
    std::error_code ec;
    const bool dir = std::filesystem::is_directory(root + "/" + from, ec);
    const std::string into = folders[Below(static_cast<int>(folders.size()))];
    if (AtOrBeneath(into, from)) return;
    const std::string to = Join(into, dir ? Pick(kFolderNames) : Pick(kFileNames));
    if (PathExists(root + "/" + to)) return;
    if (dir && OneIn(3)) Hold("remove /" + from + (OneIn(2) ? " pause answer" : " pause request"));
    moves_ += std::string(side.name) + ": rename " + from + " -> " + to + "\n";
    if (std::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) != 0) return;
    // What went away with it is read at its new place: the rename was one
    // step, nothing could change it in between.
    Left left{step, ++order_, side_index, from, {}};
    ReadBelow(root, to, from, left.files);
    left_.push_back(left);
    made_.push_back({step, ++order_, side_index, to});
    for (const auto& [rel, dir_below] : FolderEntries(root + "/" + to)) {
      made_.push_back({step, ++order_, side_index, to + "/" + rel});
    }
  }

  void Remove(int step, int side_index, const Side& side, const std::string& rel) {
    const std::string root = side.daemon->watch();
    std::error_code ec;
    const bool dir = std::filesystem::is_directory(root + "/" + rel, ec);
    if (dir && OneIn(3)) Hold("remove /" + rel + (OneIn(2) ? " pause answer" : " pause request"));
    moves_ += std::string(side.name) + ": remove " + rel + "\n";
    // Moved out of the watched folder first, in one step: what was removed
    // is read there, exactly.
    const std::string out = side.daemon->home() + "/removed/" + std::to_string(++removed_count_);
    std::filesystem::create_directories(Parent(out), ec);
    if (std::rename((root + "/" + rel).c_str(), out.c_str()) != 0) return;
    Left left{step, ++order_, side_index, rel, {}};
    ReadBelow(Parent(out), std::filesystem::path(out).filename().string(), rel, left.files);
    for (const auto& [path, content] : left.files) superseded_.insert(content);
    left_.push_back(left);
    std::filesystem::remove_all(out, ec);
  }

  // The files at `base`/`at` (a file or a folder) by the path they had as
  // `as`.
  static void ReadBelow(const std::string& base, const std::string& at, const std::string& as,
                        std::map<std::string, std::string>& files) {
    const std::string full = base + "/" + at;
    std::error_code ec;
    if (!std::filesystem::is_directory(full, ec)) {
      files[as] = ReadFile(full);
      return;
    }
    for (const auto& [rel, content] : FolderContents(full)) files[as + "/" + rel] = content;
  }

  void Hold(const std::string& line) {
    if (!held_.insert(line).second) return;
    moves_ += "hold " + line + "\n";
    SetFaults();
  }

  void SetFaults() {
    std::string lines;
    for (const std::string& line : held_) lines += line + "\n";
    server_.SetFaults(lines);
  }

  void Pace(const std::string& hold) {
    WaitFor([&] { return server_.FaultsPlayed(hold) >= 1; }, kPaceMs);
  }

  bool CaughtUp() {
    uint64_t server_id = 0, on_a = 0, on_b = 0;
    return ReadServerSyncId(server_.db(), &server_id) && a_.ReadStoredSyncId(&on_a) && b_.ReadStoredSyncId(&on_b) &&
           on_a >= server_id && on_b >= server_id;
  }

  bool InStep() {
    const auto tree = FolderEntries(server_.root());
    const auto files = FolderContents(server_.root());
    for (SyncClientProcess* c : {&a_, &b_}) {
      if (FolderEntries(c->watch()) != tree || FolderContents(c->watch()) != files) return false;
    }
    return CaughtUp() && RecordsAgainstFolder(a_).empty() && RecordsAgainstFolder(b_).empty();
  }

  std::string Check() {
    const auto files = FolderContents(server_.root());
    const auto tree = FolderEntries(server_.root());
    std::set<std::string> somewhere;
    for (const auto& [rel, content] : files) somewhere.insert(content);
    for (SyncClientProcess* c : {&a_, &b_}) {
      if (!PathExists(c->trash())) continue;
      for (const auto& [rel, content] : FolderContents(c->trash())) somewhere.insert(content);
    }
    std::string wrong;
    for (const std::string& content : written_) {
      if (!superseded_.count(content) && !somewhere.count(content)) {
        wrong += "lost: " + content.substr(0, content.find('\n')) + "\n";
      }
    }
    for (const Left& left : left_) {
      // Made there again since (by anyone), or by the other computer at any
      // time (its work there may win over the move): then it may be back.
      auto made_again = [&](const std::string& rel) {
        for (const Made& m : made_) {
          if (AtOrBeneath(m.rel, rel) && (m.order > left.order || m.side != left.side)) return true;
        }
        return false;
      };
      // A file back where the user took it from, with what it held there
      // (a conflict copy is made again, under the same name within the same
      // minute, when what was renamed from it meets the server's version).
      for (const auto& [rel, content] : left.files) {
        const bool conflict_copy = rel.find("_alpha_") != std::string::npos || rel.find("_beta_") != std::string::npos;
        auto found = files.find(rel);
        if (found != files.end() && found->second == content && !made_again(rel) && !conflict_copy) {
          wrong += "came back: " + rel + " (moved away at move " + std::to_string(left.step + 1) + ")\n";
        }
      }
      // A folder back where it was.
      if (tree.count(left.rel) && tree.at(left.rel) && !made_again(left.rel)) {
        wrong += "came back: folder " + left.rel + " (moved away at move " + std::to_string(left.step + 1) + ")\n";
      }
    }
    return wrong.empty() ? std::string() : Failure(wrong);
  }

  std::string Failure(const std::string& what) {
    std::string out = "seed " + std::to_string(seed_) + " (protocol " + std::to_string(version_) + "): " + what +
                      "\nmoves:\n" + moves_;
    auto list = [&](const char* title, const std::string& root) {
      out += title;
      for (const auto& [rel, dir] : FolderEntries(root)) out += "  " + rel + (dir ? "/" : "") + "\n";
    };
    list("A:\n", a_.watch());
    list("B:\n", b_.watch());
    list("server:\n", server_.root());
    out += "A's records: " + RecordsAgainstFolder(a_) + "\nB's records: " + RecordsAgainstFolder(b_) + "\n";
    if (std::getenv("QARN_RANDOM_MOVES_QUIET")) return out;
    return out + "A's log:\n" + a_.Log() + "B's log:\n" + b_.Log() + "server's output:\n" + server_.Output();
  }

  uint64_t seed_;
  int version_;
  std::mt19937_64 rng_;
  SyncServerProcess server_;
  SyncClientProcess a_;
  SyncClientProcess b_;
  std::set<std::string> held_;
  std::string moves_;
  std::set<std::string> written_;
  std::set<std::string> superseded_;
  std::vector<Left> left_;
  std::vector<Made> made_;
  int written_count_ = 0;
  int order_ = 0;
  int removed_count_ = 0;
};

std::string RunSeed(uint64_t seed) { return Sequence(seed).Run(); }

// The suite's fixed seeds, a few a case so that the cases run side by side.
class RandomMovesTest : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(RandomMovesTest, BothComputersEndInStepWithNothingLostOrBack) {
  constexpr int kSeedsPerCase = 2;
  for (int i = 0; i < kSeedsPerCase; ++i) {
    const uint64_t seed = static_cast<uint64_t>(GetParam()) * kSeedsPerCase + i;
    const std::string failure = RunSeed(seed);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomMovesTest, ::testing::Range(0, 6));

// Seeds that failed in runs by hand, each a plain test. Their moves replay
// from the seed; the daemons' timing does not, so each is run a few times.
class RandomMovesSeenFailingTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomMovesSeenFailingTest, EndsInStepWithNothingLostOrBack) {
  for (int round = 0; round < 3; ++round) {
    const std::string failure = RunSeed(GetParam());
    ASSERT_TRUE(failure.empty()) << failure;
  }
}

// 12006: a file written before the daemon watched its folder (the moves now
// begin once both do). 10041, 15005, 11002, 12034: a version written on
// both computers at once, then renamed or removed, was found nowhere.
// 23148: a folder removed came back empty. 20185: a file moved away came
// back. 24228: never in step. 23124: a folder removed while the removal of
// its own late-answered file was on its way came back empty. 30207, 30925:
// a file written at the top was never uploaded (a change in a folder just
// moved out, read next, was taken for the removal of a file of the same
// name at the top). 25173 (seen under AddressSanitizer): folder H, moved
// away while its removal was held, came back empty. 34117: a folder removed
// again after an upload below it was answered while its first removal
// waited came back with the file.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomMovesSeenFailingTest,
                         ::testing::Values(uint64_t{10041}, uint64_t{11002}, uint64_t{12006}, uint64_t{12034},
                                           uint64_t{15005}, uint64_t{20185}, uint64_t{23124}, uint64_t{23148},
                                           uint64_t{24228}, uint64_t{25173}, uint64_t{30207}, uint64_t{30925},
                                           uint64_t{34117}),
                         [](const ::testing::TestParamInfo<uint64_t>& p) { return "Seed" + std::to_string(p.param); });

// QARN_RANDOM_MOVES=FIRST:COUNT runs COUNT seeds from FIRST and names every
// one that failed.
TEST(RandomMovesByHandTest, ManySeeds) {
  const char* range = std::getenv("QARN_RANDOM_MOVES");
  if (!range) GTEST_SKIP() << "set QARN_RANDOM_MOVES=FIRST:COUNT to run";
  const std::string text = range;
  const size_t colon = text.find(':');
  const uint64_t first = std::stoull(text.substr(0, colon));
  const uint64_t count = colon == std::string::npos ? 1 : std::stoull(text.substr(colon + 1));
  std::string failed;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const std::string failure = RunSeed(seed);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), failure.empty() ? "ok" : "FAILED");
    std::fflush(stdout);
    if (!failure.empty()) {
      failed += " " + std::to_string(seed);
      ADD_FAILURE() << failure;
    }
  }
  if (!failed.empty()) std::printf("failed seeds:%s\n", failed.c_str());
}
