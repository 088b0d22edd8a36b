/*
 * Builds the bytes a protocol peer would send and gives tests raw ends of streams. Hex, BigEndian
 * and the Sec helpers compose sections, and Response builds a header. RawEnd loops SockSend and
 * SockRecv over one descriptor. ChannelOnPair joins a Channel to a RawEnd through a socket pair.
 * LoopbackPeer runs a script on its own thread against a TCP listener on 127.0.0.1.
 */
#include "wire-peer.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "socket.h"
#include "test-support.h"

std::string Hex(const std::string& text) {
  std::string out;
  int high = -1;
  // A first digit waits in `high` until the second completes the byte. Any other character is
  // skipped, even between two digits, so "6 B" gives one byte 0x6B.
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    // Four chars hold two digits, a space and the NUL. The last space is dropped below, so bytes
    // 01 and FF give "01 FF".
    std::snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string BigEndian(uint64_t v, int width) {
  std::string out;
  // Most significant byte first: v = 0x0102 with width 4 gives 00 00 01 02. Bits above `width`
  // bytes are dropped.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string Sec8(uint8_t id, uint8_t v) { return std::string(1, static_cast<char>(id)) + static_cast<char>(v); }
std::string Sec32(uint8_t id, uint32_t v) { return std::string(1, static_cast<char>(id)) + BigEndian(v, 4); }
std::string Sec64(uint8_t id, uint64_t v) { return std::string(1, static_cast<char>(id)) + BigEndian(v, 8); }
std::string SecData(uint8_t id, const std::string& data) {
  // Only the low 16 bits of the size are written.
  return std::string(1, static_cast<char>(id)) + BigEndian(data.size(), 2) + data;
}
// The NUL counts in the length: "ab" gives id, 00 03, 'a', 'b', 0.
std::string SecText(uint8_t id, const std::string& text) { return SecData(id, text + std::string(1, '\0')); }

// Four fixed bytes, then version, cmd and two zero bytes, then the result as an 8-bit section.
std::string Response(uint8_t cmd, uint8_t result, uint8_t version) {
  return Hex("6B0E93D1") + static_cast<char>(version) + static_cast<char>(cmd) + std::string(2, '\0') +
         Sec8(SPROTO_ID_RES, result);
}

RawEnd::~RawEnd() { Close(); }

// Loops because a send may take only part of the bytes. A result of zero or less returns false,
// even if some bytes already went out.
bool RawEnd::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = SockSend(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Each wait gets the full `timeout_ms`, so the total time can exceed it. At most the bytes still
// missing are read, so later bytes stay for the next call.
std::string RawEnd::Take(size_t n, int timeout_ms) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (SockWaitReadable(fd_, timeout_ms) <= 0) break;
    const size_t want = std::min(sizeof(buf), n - out.size());
    const ssize_t got = SockRecv(fd_, buf, want);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string RawEnd::TakeAll(int idle_ms) {
  std::string out;
  char buf[65536];
  while (SockWaitReadable(fd_, idle_ms) > 0) {
    const ssize_t got = SockRecv(fd_, buf, sizeof(buf));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Readable, then a receive of zero or less, means closed or reset.
bool RawEnd::AwaitClose(int timeout_ms) {
  if (SockWaitReadable(fd_, timeout_ms) <= 0) return false;
  char c;
  return SockRecv(fd_, &c, 1) <= 0;
}

void RawEnd::Close() {
  if (fd_ >= 0) SockClose(fd_);
  fd_ = -1;
}

// The channel gets fds[0], and the RawEnd owns fds[1] and closes it when destroyed.
ChannelOnPair::ChannelOnPair(unsigned capacity) : ch(capacity) {
  int fds[2];
  if (SockPair(fds) != 0) throw std::runtime_error("socketpair");
  ch.Attach(fds[0]);
  peer = std::make_unique<RawEnd>(fds[1]);
}

// Wraps a one-connection script: Accept waits its default 5000 ms, and the connection closes when
// the script returns.
LoopbackPeer::LoopbackPeer(std::function<void(RawEnd*)> script)
    : LoopbackPeer(std::function<void(LoopbackPeer&)>([script](LoopbackPeer& self) {
        std::unique_ptr<RawEnd> conn = self.Accept();
        script(conn.get());
      })) {}

LoopbackPeer::LoopbackPeer(std::function<void(LoopbackPeer&)> script) {
  listen_fd_ = SockListenTcp4("127.0.0.1", 0, 4);
  if (listen_fd_ < 0) throw std::runtime_error("listen");
  port_ = SockLocalPort(listen_fd_);
  // The listener and port are set before the thread starts, so the script can use them.
  thread_ = std::thread([this, script] { script(*this); });
}

std::unique_ptr<RawEnd> LoopbackPeer::Accept(int timeout_ms) {
  if (SockWaitReadable(listen_fd_, timeout_ms) <= 0) return nullptr;
  const int fd = SockAccept(listen_fd_);
  return fd >= 0 ? std::make_unique<RawEnd>(fd) : nullptr;
}

LoopbackPeer::~LoopbackPeer() {
  // Joining first keeps the listener open for as long as the script may accept on it.
  Join();
  if (listen_fd_ >= 0) SockClose(listen_fd_);
}

void LoopbackPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

// Throws instead of returning -1.
int UnusedPort() {
  const int port = HoldRefusingPort();
  if (port < 0) throw std::runtime_error("no port to hold");
  return port;
}
