#include "local-socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.empty()) {
    errno = ENOENT;  // no folder for it
    return false;
  }
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

void SetSendTimeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool PeerIsOwnUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Waits until `fd` is readable or `wake_fd` is. 1 ready, -1 with errno
// (EINTR woken, ETIMEDOUT).
int WaitReadable(int fd, int wake_fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int left = -1;
    if (timeout_ms >= 0) {
      const auto now = Clock::now();
      left = now >= end ? 0
                        : static_cast<int>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
    }
    const int r = poll(fds, wake_fd >= 0 ? 2 : 1, left);
    if (r < 0 && errno != EINTR) return -1;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      errno = EINTR;
      return -1;
    }
    if (r > 0 && fds[0].revents) return 1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A signal without a raised wake line: wait on.
  }
}

// Whether the socket file at `addr` is left over from a process that is
// gone: only a refused connection says so. A listener that accepts (or whose
// backlog is full) is alive and fails with EADDRINUSE; any other answer
// cannot tell, and its errno is kept. The probe of a live listener reaches
// it as one connection that sends nothing.
bool SocketIsStale(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  const int err = r == 0 ? 0 : errno;
  close(fd);
  if (err == ECONNREFUSED || err == ENOENT) return true;
  errno = (err == 0 || err == EAGAIN || err == EINPROGRESS) ? EADDRINUSE : err;
  return false;
}

}  // namespace

namespace {

// Why the folder `st` (from lstat) cannot hold the sockets; null when it can.
// Nobody else may put anything in it: not a socket that takes the user's
// commands, nor a file of a socket's name that keeps the socket out.
const char* UnfitSocketFolder(const struct stat& st, std::string& why) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid()) {
    why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return why.c_str();
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write in it";
  return nullptr;
}

// Folders passed over beyond this many are only counted: another user may
// have made thousands.
constexpr size_t kNamedPassedOver = 4;

}  // namespace

std::string LocalSocketDir(std::vector<std::string>& passed_over) {
  passed_over.clear();
  size_t unnamed = 0;
  auto pass_over = [&](const std::string& folder, const std::string& why) {
    if (passed_over.size() < kNamedPassedOver) {
      passed_over.push_back(folder + " (" + why + ")");
    } else {
      ++unnamed;
    }
  };
  const char* tmp = NonEmptyEnv("TMPDIR");
  const std::string base = std::string(tmp ? tmp : "/tmp") + "/tallowmere-" + std::to_string(geteuid());
  auto done = [&](std::string found) {
    if (unnamed > 0) passed_over.push_back(base + "-* (" + std::to_string(unnamed) + " more, unfit alike)");
    return found;
  };
  std::string why;
  struct stat st;
  for (const char* name : {"TALLOWMERE_PIPE_DIR", "XDG_RUNTIME_DIR"}) {
    const char* d = NonEmptyEnv(name);
    if (!d) continue;
    if (lstat(d, &st) != 0) {
      pass_over(d, std::string("$") + name + ": " + std::strerror(errno));
    } else if (const char* unfit = UnfitSocketFolder(st, why)) {
      pass_over(d, std::string("$") + name + ": " + unfit);
    } else {
      return done(d);
    }
  }
  // The walk ends at the first name nobody took: another user can make only
  // so many folders.
  int vanished = 0;
  for (unsigned n = 0; n < 1000000; ++n) {
    const std::string folder = n == 0 ? base : base + "-" + std::to_string(n);
    // Made private from the start: mkdir's mode, less the umask, is at most
    // 0700, and a folder made by this user is never changed by another.
    if (mkdir(folder.c_str(), 0700) == 0) return done(folder);
    if (errno != EEXIST) {
      const int err = errno;
      pass_over(folder, std::strerror(err));
      done(std::string());
      errno = err;
      return std::string();
    }
    if (lstat(folder.c_str(), &st) != 0) {
      // Gone meanwhile: the same name is tried again, a few times.
      if (errno == ENOENT && ++vanished < 3) {
        --n;
        continue;
      }
      pass_over(folder, std::strerror(errno));
      continue;
    }
    const char* unfit = UnfitSocketFolder(st, why);
    if (!unfit) return done(folder);
    pass_over(folder, unfit);
  }
  done(std::string());
  errno = EEXIST;
  return std::string();
}

std::string LocalSocketDir() {
  std::vector<std::string> passed_over;
  return LocalSocketDir(passed_over);
}

std::string LocalUserName() {
  if (const char* u = NonEmptyEnv("USERNAME")) return u;
  if (const char* u = NonEmptyEnv("USER")) return u;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return std::string();
}

int LocalSocketConnect(const std::string& path, int connect_timeout_ms, int send_timeout_ms) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connect to a listener whose backlog is full waits up to the send timeout.
  SetSendTimeout(fd, connect_timeout_ms);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // In a shared folder such as /tmp another user could have put a socket of
  // the expected name there: talk only to a peer of our own user.
  if (!PeerIsOwnUser(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  SetSendTimeout(fd, send_timeout_ms);
  return fd;
}

int LocalSocketListen(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    if (!SocketIsStale(addr)) return -1;
    if (unlink(path.c_str()) != 0) return -1;
  }
  // The socket is made ready under a name of this process's own and only then
  // linked to `path`: a file at `path` always accepts connections, so a peer
  // that sees it is never refused, and nobody takes it for one left by a
  // process that is gone. The link also fails, where a rename would replace,
  // when another process put its socket at `path` in the meantime.
  // That name is not guessable either, so nobody can take it first.
  static std::atomic<unsigned> serial{0};
  uint32_t nonce = 0;
  if (getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) {
    nonce = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(nonce));
  const size_t slash = path.rfind('/');
  const std::string own = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".sock-" +
                          std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + hex;
  sockaddr_un own_addr;
  if (!FillAddress(own, own_addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The socket file takes the mode of the socket (less the umask) when bind
  // makes it: it is private from its first moment, and no path is changed
  // afterwards that someone could have swapped for a link.
  if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&own_addr), sizeof(own_addr)) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  const bool ready = listen(fd, 16) == 0 && link(own.c_str(), path.c_str()) == 0;
  const int err = errno;
  unlink(own.c_str());
  if (!ready) {
    close(fd);
    // Another process put a file at `path` since the test above.
    errno = err == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? EADDRINUSE : err;
    return -1;
  }
  return fd;
}

int LocalSocketAccept(int listen_fd, int wake_fd, int timeout_ms) {
  for (;;) {
    if (WaitReadable(listen_fd, wake_fd, timeout_ms) < 0) return -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    // The file mode keeps other users out; the peer's credentials make sure.
    if (!PeerIsOwnUser(fd)) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    return fd;
  }
}

ssize_t LocalSocketRecv(int fd, void* buf, size_t size, int wake_fd, int timeout_ms) {
  if (WaitReadable(fd, wake_fd, timeout_ms) < 0) return -1;
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (msg.msg_flags & MSG_TRUNC) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

int LocalSocketSend(int fd, const void* buf, size_t size, bool dont_wait) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = send(fd, buf, size, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) != size) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int LocalSocketWaitAny(const int* fds, size_t count, int wake_fd) {
  std::vector<pollfd> polled;
  for (size_t i = 0; i < count; ++i) polled.push_back({fds[i], POLLIN, 0});
  polled.push_back({wake_fd, POLLIN, 0});
  for (;;) {
    const int r = poll(polled.data(), polled.size(), -1);
    if (r < 0 && errno != EINTR) return -1;
    if (wake_fd >= 0 && (polled.back().revents & POLLIN)) {
      errno = EINTR;
      return -1;
    }
    for (size_t i = 0; r > 0 && i < count; ++i) {
      if (polled[i].revents) return static_cast<int>(i);
    }
  }
}

int LocalSocketPeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? static_cast<int>(cred.pid) : -1;
}

void LocalSocketClose(int fd) {
  if (fd >= 0) close(fd);
}

int LocalSocketUnlink(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return unlink(path.c_str()) == 0 ? 0 : -1;
}

int WakeLineOpen(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : -1; }

bool WakeLineWait(int read_fd, int timeout_ms) { return WaitReadable(read_fd, -1, timeout_ms) == 1; }

void WakeLineRaise(int write_fd) {
  if (write_fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  // A full pipe is readable already; the result does not matter.
  ssize_t ignored = write(write_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}
