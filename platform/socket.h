#ifndef QARN_PLATFORM_SOCKET_H
#define QARN_PLATFORM_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// TCP over IPv4 with POSIX sockets. Descriptors are plain ints, -1 for none.
// Failing calls return -1 and leave the reason in errno.

// A new IPv4 stream socket, or -1.
int SockCreateTcp4();

// Linger on close for `seconds`. 0 or -1.
int SockSetLinger(int fd, int seconds);
// Sends every flushed message at once instead of holding a small one back
// until the peer acknowledged the last (Nagle), which costs a delayed
// acknowledgement (about 40 ms) per request. 0, or -1 (not a TCP socket).
int SockSetNoDelay(int fd);

// Switches the socket to non-blocking mode. 0 or -1.
int SockSetNonBlock(int fd);

// Starts connecting to dotted IPv4 `ip` and `port` (0..65535). Returns 0 when
// connected at once, 1 while the connection is in progress (wait for
// writability, then read SockPendingError), -1 on failure; an address that is
// not a dotted IPv4 address fails with errno EINVAL.
int SockConnectStart(int fd, const std::string& ip, int port);

// True when `ip` is a dotted IPv4 address (no name to look up).
bool IsDottedIPv4(const std::string& ip);

// The socket's pending error (SO_ERROR): 0 when none, else an errno value.
int SockPendingError(int fd);

// Waits up to `timeout_ms` for the socket to become writable (or readable).
// 1 when ready (an error or hang-up on the socket counts as ready, so that
// the next send or recv reports it), 0 on timeout, -1 on failure.
int SockWaitWritable(int fd, int timeout_ms);
int SockWaitReadable(int fd, int timeout_ms);

// One send (never raising SIGPIPE) or recv: the count moved, 0 for a peer
// that closed (recv), or -1.
ssize_t SockSend(int fd, const void* data, size_t len);
ssize_t SockRecv(int fd, void* buf, size_t len);
// The same without waiting: -1 with errno EAGAIN (or EWOULDBLOCK) when the
// socket has no room, or no bytes, right now.
ssize_t SockTrySend(int fd, const void* data, size_t len);
ssize_t SockTryRecv(int fd, void* buf, size_t len);

// True when the peer has closed its end and nothing is left to read: a
// peek that does not wait reads the end of the stream.
bool SockPeerClosed(int fd);

// shutdown in both directions; close. 0 or -1.
int SockShutdown(int fd);
int SockClose(int fd);

// A listening socket bound to `ip`:`port` (0 lets the system choose), with
// address reuse on. The descriptor, or -1.
int SockListenTcp4(const std::string& ip, int port, int backlog);

// The local port of a bound socket, or -1.
int SockLocalPort(int fd);

// Accepts one connection (blocking). The new descriptor, or -1.
int SockAccept(int listen_fd);

// A connected pair of local stream sockets (for relays and tests). 0 or -1.
int SockPair(int fds[2]);

// The text of an errno value.
std::string SockErrorText(int err);

#endif
