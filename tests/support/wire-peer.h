#ifndef QARN_TEST_WIRE_PEER_H
#define QARN_TEST_WIRE_PEER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel.h"
#include "proto-common.h"

// A test whose channels wait in slices of `SliceMs` instead of 3 s, so time
// budgets run out in a fraction of a second. The slice length and the
// header's protocol version are put back afterwards.
template <unsigned SliceMs>
class ShortSliceTest : public ::testing::Test {
 protected:
  static constexpr unsigned kSliceMs = SliceMs;
  void SetUp() override { Channel::SetWaitSlice(SliceMs); }
  void TearDown() override {
    Channel::SetWaitSlice(3000);
    ProtoInit(3);
  }
};

// Bytes from hexadecimal text; blanks are ignored ("6B0E93D1 03 0B 0000").
std::string Hex(const std::string& text);
// The bytes as spaced hexadecimal, for readable failures.
std::string ToHex(const std::string& bytes);

// Sections as a peer sends them: the id byte, then the value, big-endian;
// data with its 16-bit length; text with its NUL.
std::string BigEndian(uint64_t v, int width);
std::string Sec8(uint8_t id, uint8_t v);
std::string Sec32(uint8_t id, uint32_t v);
std::string Sec64(uint8_t id, uint64_t v);
std::string SecData(uint8_t id, const std::string& data);
std::string SecText(uint8_t id, const std::string& text);
// A response header of protocol `version` (3 unless given) for `cmd`, and
// its result byte.
std::string Response(uint8_t cmd, uint8_t result, uint8_t version = 3);

// One end of a connected stream seen raw by a test: what it sends arrives
// at the other end, what it takes came from there.
class RawEnd {
 public:
  explicit RawEnd(int fd) : fd_(fd) {}
  ~RawEnd();
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;

  bool Send(const std::string& bytes);
  // Exactly `n` bytes, or fewer when the other end closes or `timeout_ms`
  // passes without data.
  std::string Take(size_t n, int timeout_ms = 3000);
  // Everything that arrives until nothing more comes for `idle_ms`.
  std::string TakeAll(int idle_ms = 200);
  // True when the other end closed the stream (or reset it) within
  // `timeout_ms` without sending anything more; false when a byte came
  // first (it is consumed) or the stream stayed open.
  bool AwaitClose(int timeout_ms);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A channel attached to one end of a local socket pair, the test holding
// the other end: byte-exact checks without a network.
struct ChannelOnPair {
  explicit ChannelOnPair(unsigned capacity = 8192);
  Channel ch;
  std::unique_ptr<RawEnd> peer;
};

// A scripted TCP peer on 127.0.0.1 at a port the system picks. `script`
// runs on a thread of its own with the first accepted connection (null when
// nobody connected within 5 seconds). The destructor joins the thread.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(RawEnd*)> script);
  // For a peer that serves several connections: `script` runs on a thread
  // of its own and takes each connection itself (Accept).
  explicit LoopbackPeer(std::function<void(LoopbackPeer&)> script);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  int port() const { return port_; }
  void Join();

  // The next connection, or null when none came within `timeout_ms`. Only
  // the script's thread calls it.
  std::unique_ptr<RawEnd> Accept(int timeout_ms = 5000);

 private:
  int listen_fd_ = -1;
  int port_ = -1;
  std::thread thread_;
};

// A port on which nothing listens on any local address, held for the rest
// of the test process (see HoldRefusingPort).
int UnusedPort();

#endif
