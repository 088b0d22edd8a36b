#ifndef QARN_PLATFORM_LOCAL_SOCKET_H
#define QARN_PLATFORM_LOCAL_SOCKET_H

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <vector>

// Unix-domain sockets of type SOCK_SEQPACKET: message boundaries are kept and
// every send is atomic. They carry the user-interface channels of the daemon.
// Functions return a descriptor or 0 on success and -1 on failure with errno
// set; no function raises SIGPIPE.

// The folder of the sockets: the first of these that is a real folder (not a
// link) of this user's own in which nobody else may write:
//   $TALLOWMERE_PIPE_DIR, $XDG_RUNTIME_DIR (when set; never made),
//   <tmp>/tallowmere-<uid>, then <tmp>/tallowmere-<uid>-1, -2, ... (made
//   with mode 0700 when missing), <tmp> being $TMPDIR, else /tmp.
// The daemon and every user interface walk the same list, so they meet in
// the same folder whatever another user put in a shared <tmp> before them.
// Empty, with errno, when none can be had.
std::string LocalSocketDir();

// The same, also telling the folders passed over on the way, each as
// "<folder> (<why>)": the first few, then one line with the count of the
// rest.
std::string LocalSocketDir(std::vector<std::string>& passed_over);

// The user name that ends the socket names: $USERNAME, else $USER, else the
// password database entry of the real user; empty when none is known.
std::string LocalUserName();

// Connects to the socket at `path`. `connect_timeout_ms` bounds a connect
// that waits for a full backlog; `send_timeout_ms` then bounds every send.
// A socket whose owner is another user is refused (EACCES).
int LocalSocketConnect(const std::string& path, int connect_timeout_ms, int send_timeout_ms);

// Creates a listening socket at `path`, usable by this process's user only
// (mode 0600); the file appears only once it accepts connections. A socket
// file left by an earlier run (nothing listens on it) is removed first. A
// socket that another process still listens on is left alone and fails the
// call with EADDRINUSE (that process sees one empty connection); any other
// kind of file at `path` is left alone and fails the call (EEXIST).
int LocalSocketListen(const std::string& path);

// Waits up to `timeout_ms` (-1: no limit) for a connection on `listen_fd`.
// Also returns early, with errno EINTR, once `wake_fd` (-1: none) becomes
// readable. A connection from another user is closed and fails the call
// (EACCES). Returns the new descriptor.
int LocalSocketAccept(int listen_fd, int wake_fd, int timeout_ms);

// Receives one message into `buf` within `timeout_ms` (ETIMEDOUT after it),
// returning early with EINTR once `wake_fd` is readable. Returns its length:
// 0 when the peer closed, and -1 with EMSGSIZE when the message was longer
// than `size` (the message is consumed).
ssize_t LocalSocketRecv(int fd, void* buf, size_t size, int wake_fd, int timeout_ms);

// Sends one message. With `dont_wait` a full peer fails the call with EAGAIN
// at once; otherwise the socket's send timeout applies (EAGAIN after it).
int LocalSocketSend(int fd, const void* buf, size_t size, bool dont_wait);

// Waits without a time limit until one of `fds` is readable (or closed by
// its peer) or `wake_fd` (-1: none) is. The index in `fds` of one that is,
// or -1 with errno EINTR once `wake_fd` is readable.
int LocalSocketWaitAny(const int* fds, size_t count, int wake_fd);

// The process id of the peer of connected socket `fd` (for a connection
// made with LocalSocketConnect: the process that listens), or -1.
int LocalSocketPeerPid(int fd);

// Closes `fd` when it is not -1.
void LocalSocketClose(int fd);

// Removes the socket file at `path` if it is one. 0 or -1. A listener
// removes its file before it closes its descriptor, so that no other
// process can take the name in between and lose its file to this call.
int LocalSocketUnlink(const std::string& path);

// A wake-up line for the waits above: Raise makes the read end readable for
// good. Raise is async-signal-safe, so a signal handler may call it.
int WakeLineOpen(int fds[2]);
void WakeLineRaise(int write_fd);
// Waits up to `timeout_ms` (without end if negative) for the line of read
// end `read_fd` to be raised: true once it is.
bool WakeLineWait(int read_fd, int timeout_ms);

#endif
