// The local sockets of the user-interface channels: when a listener's file
// appears, and what two listeners starting at once get.

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

}  // namespace
