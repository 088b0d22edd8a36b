// The local sockets of the user-interface channels: when a listener's file
// appears, what two listeners starting at once get, and which folder holds
// them on a machine shared with other users.

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local-socket.h"
#include "test-support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 1000;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Spins without sleeping, so that a file that exists for a few microseconds
// only is still seen. False when `want` is not reached within five seconds.
bool SpinUntil(const std::string& path, bool want) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Exists(path) != want) {
    if (Clock::now() > end) return false;
  }
  return true;
}

TEST(LocalSocketTest, ASocketFileAcceptsConnectionsAsSoonAsItIsThere) {
  TempDir dir;
  const std::string path = dir / "s";
  std::atomic<int> looking{0}, connected{0}, removed{0}, refused{0}, missed{0};
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ++looking;
      if (!SpinUntil(path, true)) {
        ++missed;
        return;
      }
      const int fd = LocalSocketConnect(path, 1000, 1000);
      if (fd < 0) ++refused;
      LocalSocketClose(fd);
      ++connected;
      // The next round begins once this round's file is gone.
      while (removed.load() <= i) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The peer is looking for the file before it is made.
    while (looking.load() <= i) std::this_thread::yield();
    const int fd = LocalSocketListen(path);
    EXPECT_GE(fd, 0) << "round " << i << ": " << strerror(errno);
    // The peer gives up by itself when it sees no file.
    while (connected.load() <= i && missed.load() == 0) std::this_thread::yield();
    EXPECT_EQ(LocalSocketUnlink(path), 0);
    LocalSocketClose(fd);
    ++removed;
    if (missed.load() > 0) break;
  }
  peer.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "a peer found the file before it accepted connections";
  // The name the socket was made ready under is gone too.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LocalSocketTest, OfTwoListenersStartingAtOnceOneGetsTheName) {
  TempDir dir;
  const std::string path = dir / "s";
  for (int i = 0; i < kRounds; ++i) {
    std::atomic<int> ready{0};
    int fds[2] = {-1, -1};
    int errs[2] = {0, 0};
    auto start = [&](int k) {
      ++ready;
      while (ready.load() < 2) {
      }
      fds[k] = LocalSocketListen(path);
      errs[k] = errno;
    };
    std::thread a(start, 0), b(start, 1);
    a.join();
    b.join();
    ASSERT_EQ((fds[0] >= 0) + (fds[1] >= 0), 1) << "round " << i << ": the first listener lost its name";
    EXPECT_EQ(errs[fds[0] >= 0 ? 1 : 0], EADDRINUSE) << "round " << i;
    EXPECT_EQ(LocalSocketUnlink(path), 0);
    LocalSocketClose(fds[0]);
    LocalSocketClose(fds[1]);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Sets (or, with an empty value, clears) environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& v : vars) {
      const char* old = std::getenv(v.first.c_str());
      saved_.push_back({v.first, old ? old : "", old != nullptr});
      if (v.second.empty()) {
        unsetenv(v.first.c_str());
      } else {
        setenv(v.first.c_str(), v.second.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& v : saved_) {
      if (v.was_set) {
        setenv(v.name.c_str(), v.value.c_str(), 1);
      } else {
        unsetenv(v.name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name, value;
    bool was_set;
  };
  std::vector<Saved> saved_;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Without TALLOWMERE_PIPE_DIR and XDG_RUNTIME_DIR the sockets live in a
// folder of the user's own under $TMPDIR: what others put under its names
// first (a folder of theirs, a link, a file, or a folder of the user's that
// others may write in) is passed over, named, and the next name taken; the
// walk ends in the same folder every time.
TEST(LocalSocketDirTest, SquattedNamesInASharedFolderArePassedOverToAFolderOfTheUsersOwn) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the other user reaches the shared folder
  const std::string shared = dir / "tmp";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ScopedEnv env{{"TALLOWMERE_PIPE_DIR", ""}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", shared}};
  const std::string base = shared + "/tallowmere-" + std::to_string(geteuid());
  const bool root = geteuid() == 0;

  struct Squat {
    std::string name;
    std::string why;
  };
  std::vector<Squat> squats;
  if (root) {
    // A folder of another user, open to all.
    ASSERT_TRUE(MkdirAsOtherUser(base, 0777));
    squats.push_back({base, "it belongs to another user (uid 65534)"});
  } else {
    ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
    squats.push_back({base, "others may write in it"});
  }
  // A link to a folder of the user's own.
  ASSERT_EQ(mkdir((dir / "mine").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "mine").c_str(), (base + "-1").c_str()), 0);
  squats.push_back({base + "-1", "it is a symbolic link"});
  // A plain file.
  WriteFile(base + "-2", "not a folder");
  squats.push_back({base + "-2", "it is not a folder"});
  // A folder of the user's own that others may write in.
  ASSERT_EQ(mkdir((base + "-3").c_str(), 0700), 0);
  ASSERT_EQ(chmod((base + "-3").c_str(), 0777), 0);
  squats.push_back({base + "-3", "others may write in it"});

  std::vector<std::string> passed_over;
  const std::string found = LocalSocketDir(passed_over);
  EXPECT_EQ(found, base + "-4");
  const struct stat st = StatOf(found);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(passed_over.size(), squats.size());
  for (size_t i = 0; i < squats.size(); ++i) {
    EXPECT_EQ(passed_over[i], squats[i].name + " (" + squats[i].why + ")");
  }
  // Every later look, a user interface's included, ends in the same folder.
  EXPECT_EQ(LocalSocketDir(), found);
  EXPECT_EQ(LocalSocketDir(), found);
  // A socket made there is private whatever the umask.
  const mode_t old_mask = umask(0);
  const int fd = LocalSocketListen(found + "/s");
  umask(old_mask);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(StatOf(found + "/s").st_mode & 07777, 0600u);
  EXPECT_EQ(LocalSocketUnlink(found + "/s"), 0);
  LocalSocketClose(fd);
}

// Many names taken: the walk goes past all of them, naming the first few and
// counting the rest, so a crowd of squatted names neither stops it nor
// floods the log.
TEST(LocalSocketDirTest, ManySquattedNamesAreWalkedPastAndOnlyTheFirstFewNamed) {
  TempDir dir;
  ScopedEnv env{{"TALLOWMERE_PIPE_DIR", ""}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", dir.path()}};
  const std::string base = dir / ("tallowmere-" + std::to_string(geteuid()));
  WriteFile(base, "taken");
  for (int n = 1; n < 50; ++n) WriteFile(base + "-" + std::to_string(n), "taken");
  std::vector<std::string> passed_over;
  EXPECT_EQ(LocalSocketDir(passed_over), base + "-50");
  ASSERT_EQ(passed_over.size(), 5u);
  EXPECT_EQ(passed_over[0], base + " (it is not a folder)");
  EXPECT_EQ(passed_over[3], base + "-3 (it is not a folder)");
  EXPECT_EQ(passed_over[4], base + "-* (46 more, unfit alike)");
}

// A folder named by TALLOWMERE_PIPE_DIR or XDG_RUNTIME_DIR is used only when
// it is a real folder of the user's own that no one else may write in;
// otherwise it is named and the next one tried. Such a folder is never made.
TEST(LocalSocketDirTest, AFolderNamedByTheEnvironmentIsUsedOnlyWhenItIsTheUsersOwnAndPrivate) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir / "tmp";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string fallback = shared + "/tallowmere-" + std::to_string(geteuid());
  const std::string good = dir / "good";
  ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
  ASSERT_EQ(chmod(good.c_str(), 0755), 0);
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string theirs = shared + "/theirs";
  if (geteuid() == 0) {
    ASSERT_TRUE(MkdirAsOtherUser(theirs, 0700));
  }

  struct Row {
    const char* what;
    std::string pipe_dir, runtime_dir;
    std::string expected;
    std::vector<std::string> passed_over;
  } rows[] = {
      {"the user's folder", good, "", good, {}},
      {"the runtime folder", "", good, good, {}},
      {"the first of both", good, open, good, {}},
      {"open to all, then the runtime folder", open, good, good, {open + " ($TALLOWMERE_PIPE_DIR: others may write in it)"}},
      {"a link", link, "", fallback, {link + " ($TALLOWMERE_PIPE_DIR: it is a symbolic link)"}},
      {"missing", dir / "missing", "", fallback,
       {dir / "missing" + " ($TALLOWMERE_PIPE_DIR: No such file or directory)"}},
      {"another user's", "", theirs, fallback, {theirs + " ($XDG_RUNTIME_DIR: it belongs to another user (uid 65534))"}},
  };
  for (const Row& r : rows) {
    if (r.runtime_dir == theirs && geteuid() != 0) continue;  // needs another user
    ScopedEnv env{{"TALLOWMERE_PIPE_DIR", r.pipe_dir}, {"XDG_RUNTIME_DIR", r.runtime_dir}, {"TMPDIR", shared}};
    std::vector<std::string> passed_over;
    EXPECT_EQ(LocalSocketDir(passed_over), r.expected) << r.what;
    EXPECT_EQ(passed_over, r.passed_over) << r.what;
  }
  EXPECT_FALSE(PathExists(dir / "missing")) << "a folder the environment names is never made";
  EXPECT_EQ(StatOf(good).st_mode & 07777, 0755u) << "nor changed";
}

}  // namespace
