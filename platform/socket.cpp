// POSIX sockets for the channel, the test server and their tests.

#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The port is checked before the cast to 16 bits, so 70000 is refused instead of wrapping to 4464;
// inet_pton gives 1 only for a whole dotted-quad text, so a host name or "1.2.3" fails here.
bool MakeAddress(const std::string& ip, int port, sockaddr_in& addr) {
  if (port < 0 || port > 65535) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

// poll is restarted on EINTR with the full timeout, so signals can stretch the total wait. A
// descriptor poll cannot use (POLLNVAL) becomes -1 with EBADF, while POLLERR and POLLHUP fall
// through to 1 and leave the next call to report them.
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  return 1;
}

}  // namespace

bool IsDottedIPv4(const std::string& ip) {
  in_addr addr{};
  return inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

// SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
int SockCreateTcp4() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

// With l_onoff set and 0 seconds, close drops unsent data and resets the connection instead of
// closing it normally.
int SockSetLinger(int fd, int seconds) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

int SockSetNoDelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

int SockSetNonBlock(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int SockConnectStart(int fd, const std::string& ip, int port) {
  sockaddr_in addr;
  if (!MakeAddress(ip, port, addr)) {
    errno = EINVAL;
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  // Only a non-blocking socket gets EINPROGRESS; any other errno, including a blocking connect
  // that failed, is -1.
  return errno == EINPROGRESS ? 1 : -1;
}

int SockPendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it. When the query itself fails, its errno is returned, so a
  // failed query never reads as 0.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int SockWaitWritable(int fd, int timeout_ms) { return WaitFor(fd, POLLOUT, timeout_ms); }

int SockWaitReadable(int fd, int timeout_ms) { return WaitFor(fd, POLLIN, timeout_ms); }

ssize_t SockSend(int fd, const void* data, size_t len) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A partial count
    // is returned as it is, not sent again.
    n = send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SockTrySend(int fd, const void* data, size_t len) {
  ssize_t n;
  do {
    n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SockTryRecv(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = recv(fd, buf, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SockRecv(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = recv(fd, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool SockPeerClosed(int fd) {
  char c;
  ssize_t n;
  do {
    // The peeked byte stays queued; pending data and EAGAIN (nothing yet, still open) both give
    // false.
    n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

int SockShutdown(int fd) { return shutdown(fd, SHUT_RDWR); }

int SockClose(int fd) { return close(fd); }

int SockListenTcp4(const std::string& ip, int port, int backlog) {
  sockaddr_in addr;
  if (!MakeAddress(ip, port, addr)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = SockCreateTcp4();
  if (fd < 0) return -1;
  const int on = 1;
  // SO_REUSEADDR is set before bind so that a port with connections left in TIME_WAIT can be bound
  // again at once.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int SockLocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int SockAccept(int listen_fd) {
  int fd;
  do {
    // accept4 sets close-on-exec in the same call, leaving no moment in which an exec could
    // inherit the descriptor.
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int SockPair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

std::string SockErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  return strerror_r(err, buf, sizeof(buf));
}
