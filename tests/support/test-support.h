#ifndef QARN_TEST_SUPPORT_H
#define QARN_TEST_SUPPORT_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qarn-types.h"

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  qarnstring wpath() const;
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
// How many times `what` occurs in `text` (overlapping occurrences count).
int CountOf(const std::string& text, const std::string& what);
// The "[ERROR]", "[WARNING]" and "[CRIT]" lines of a log, without their time
// stamps, one a line, except those holding one of `expected`.
std::string ProblemLinesExcept(const std::string& log, const std::vector<std::string>& expected);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// `n` bytes of reproducible noise: the same `seed` gives the same bytes.
std::string RandomBytes(size_t n, unsigned seed);

// Runs `call`, which opens FIFO `fifo`, on another thread and tells whether
// it returned within 3 seconds, storing its result. A call still waiting
// for the other end then is let go (both ends are opened and closed), so
// the test ends either way.
bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, const std::function<int()>& call, int* result);

// Result of a program run to its end.
struct RunResult {
  int exit_code = -1;   // exit status, or 128 + signal
  std::string out;      // standard output and standard error together
};

// Runs `argv` with the given extra environment ("NAME=value" entries).
RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {});

// Runs `write` in a forked child that is then killed with SIGKILL (no
// close, no clean-up, like a daemon killed at that point); true when the
// child got as far as the kill. `write` ends the child with _exit(1) on a
// failure.
bool WrittenThenKilled(const std::function<void()>& write);

// A program running in the background until Wait or destruction (which
// kills it).
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  int pid() const { return pid_; }
  bool Signal(int sig);
  // Waits up to `timeout_ms`; the exit code (or 128 + signal), -1 on timeout.
  int Wait(int timeout_ms);
  std::string Output();

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_path_;
};

// Another user (uid 65534, "nobody") making things in a shared folder, for
// tests run as root: each call forks a child that gives up its rights and
// does the one thing. False when that failed (or this process is no root).
// The paths must be reachable by that user.
bool MkdirAsOtherUser(const std::string& path, mode_t mode);
bool WriteFileAsOtherUser(const std::string& path, const std::string& content, mode_t mode);
bool SymlinkAsOtherUser(const std::string& target, const std::string& path);

// A SOCK_SEQPACKET socket another user (uid 65534) listens on at `path`
// until destruction; it accepts every connection and counts them. For tests
// run as root: ok() is false when it could not be made.
class OtherUserListener {
 public:
  explicit OtherUserListener(const std::string& path);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;
  bool ok() const { return ok_; }
  // Connections accepted so far.
  int Accepted();

 private:
  int pid_ = -1;
  int report_fd_ = -1;  // one byte a connection accepted
  int accepted_ = 0;
  bool ok_ = false;
};

// Binds `ip`:`port` (port 0: one the system picks) without listening, and
// keeps it bound until this test process ends: a connection there is
// refused, and no one else can listen there meanwhile. "0.0.0.0" holds the
// port on every local address. The port, or -1 when it could not be bound.
// A test gives a program it means to fail to connect such a port, never a
// fixed one (something may listen there) nor one it let go again.
int HoldRefusingPort(const std::string& ip = "0.0.0.0", int port = 0);

// Polls `cond` every 10 ms for up to `timeout_ms`.
template <typename F>
bool WaitFor(F cond, int timeout_ms);

#include <chrono>
#include <thread>
template <typename F>
bool WaitFor(F cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Permission faults need an ordinary user: under root, `body` runs in a child
// that gave up its rights (the tree under `open_up` is opened to everyone
// first, then `lock` runs as the owner). Returns what `body` returned (98
// when the child died, 99 when it could not give up its rights).
template <typename L, typename F>
int AsOrdinaryUser(const std::string& open_up, L lock, F body);

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
template <typename L, typename F>
int AsOrdinaryUser(const std::string& open_up, L lock, F body) {
  if (geteuid() != 0) {
    lock();
    return body();
  }
  chmod(open_up.c_str(), 0777);
  for (const auto& e : std::filesystem::recursive_directory_iterator(open_up)) {
    if (!e.is_symlink()) chmod(e.path().c_str(), 0777);
  }
  lock();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Edits a file in the middle of a read of it by this process, as a copy
// that keeps times does: until some descriptor of this process has read the
// file past its first megabyte, its time is set to `mtime` every 2 ms (so
// its status-change time stays recent); then its first byte (read already)
// is flipped and its time set to `mtime` again. A big sparse file makes the
// read long enough to be caught in the middle every time. Stops at
// destruction or Stop.
class MidReadEdit {
 public:
  MidReadEdit(const std::string& path, time_t mtime);
  ~MidReadEdit();
  MidReadEdit(const MidReadEdit&) = delete;
  MidReadEdit& operator=(const MidReadEdit&) = delete;

  // Stops the writer; true when the edit was made.
  bool Stop();

 private:
  struct State;
  State* state_;
};

// Mounts a tmpfs of `size` ("8m") at `path`, in a mount namespace of this
// process's own so that it cannot outlive the test: "" when mounted, else
// why not (a machine that does not let tests mount).
std::string MountSmallDisk(const std::string& path, const std::string& size);
// Gives the tmpfs at `path` the size `size` ("1m"): "" or why not.
std::string ResizeSmallDisk(const std::string& path, const std::string& size);

#endif
