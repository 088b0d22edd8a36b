// The TCP channel against real sockets: a local socket pair for the ring
// buffers, a scripted loopback peer for the waits and budgets.

#include "channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <thread>

#include "error-code.h"
#include "log.h"
#include "socket.h"
#include "test-support.h"
#include "wire-peer.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

// Every test runs with 50 ms slices: a budget of 10 then runs out after four
// idle slices, 200 ms instead of 12 s.
class ChannelTest : public ShortSliceTest<50> {};

TEST_F(ChannelTest, WriteOfExactlyCapacityQueuesWithoutSendingAndOneMoreIsRefused) {
  ChannelOnPair p(16);
  EXPECT_EQ(0, p.ch.Write(Pattern(16).data(), 16));
  EXPECT_EQ("", p.peer->TakeAll(50)) << "nothing may leave before a flush";
  ChannelOnPair q(16);
  EXPECT_EQ(ERR_INVAL, q.ch.Write(Pattern(17).data(), 17));
  EXPECT_EQ(0, q.ch.FlushWrite(0));
  EXPECT_EQ("", q.peer->TakeAll(50)) << "a refused write must queue nothing";
}

TEST_F(ChannelTest, WriteIntoAFullRingFirstSendsTheExcess) {
  ChannelOnPair p(8192);
  const std::string data = Pattern(8500);
  ASSERT_EQ(0, p.ch.Write(data.data(), 8000));
  EXPECT_EQ("", p.peer->TakeAll(30));
  ASSERT_EQ(0, p.ch.Write(data.data() + 8000, 500));
  const std::string early = p.peer->TakeAll(50);
  EXPECT_GE(early.size(), 308u) << "room for 500 new bytes needs at least 308 sent";
  ASSERT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ(data, early + p.peer->Take(data.size() - early.size()));
}

TEST_F(ChannelTest, RingsWrapAroundTheirEnd) {
  ChannelOnPair p(16);
  const std::string out = Pattern(40, 3);
  // Writes of 10, 12 and 9 bytes on a 16-byte ring, flushed in between,
  // place the later ones across the end of the buffer.
  ASSERT_EQ(0, p.ch.Write(out.data(), 10));
  ASSERT_EQ(0, p.ch.FlushWrite(0));
  ASSERT_EQ(0, p.ch.Write(out.data() + 10, 12));
  ASSERT_EQ(0, p.ch.Write(out.data() + 22, 9));  // overflows: flushes part first
  ASSERT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ(ToHex(out.substr(0, 31)), ToHex(p.peer->Take(31)));

  const std::string in = Pattern(30, 5);
  ASSERT_TRUE(p.peer->Send(in.substr(0, 10)));
  char buf[30];
  ASSERT_EQ(0, p.ch.Read(buf, 6));
  ASSERT_TRUE(p.peer->Send(in.substr(10)));
  unsigned got = 0;
  ASSERT_EQ(0, p.ch.Read(buf + 6, 24, &got));
  EXPECT_EQ(24u, got);
  EXPECT_EQ(ToHex(in), ToHex(std::string(buf, 30)));
}

TEST_F(ChannelTest, ReadLargerThanTheRingArrivesWhole) {
  ChannelOnPair p(8192);
  const std::string data = Pattern(20000, 1);
  std::thread feeder([&] { p.peer->Send(data); });
  std::string buf(20000, '\0');
  unsigned got = 0;
  EXPECT_EQ(0, p.ch.Read(buf.data(), 20000, &got));
  feeder.join();
  EXPECT_EQ(20000u, got);
  EXPECT_TRUE(buf == data) << "content differs after the chunked read";
}

TEST_F(ChannelTest, BigEndianIntegersBothWays) {
  ChannelOnPair p;
  ASSERT_EQ(0, p.ch.WriteByte(0xAB));
  ASSERT_EQ(0, p.ch.WriteInt16(0x0102));
  ASSERT_EQ(0, p.ch.WriteInt32(0x03040506));
  ASSERT_EQ(0, p.ch.WriteInt64(0x0708090A0B0C0D0EULL));
  ASSERT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ("AB 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", ToHex(p.peer->Take(15)));

  ASSERT_TRUE(p.peer->Send(Hex("FE 8001 80000001 8000000000000002 12")));
  uint8_t b = 0;
  uint16_t s = 0;
  uint32_t i = 0;
  uint64_t l = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&b));
  ASSERT_EQ(0, p.ch.ReadInt16(&s));
  ASSERT_EQ(0, p.ch.ReadInt32(&i));
  ASSERT_EQ(0, p.ch.ReadInt64(&l));
  EXPECT_EQ(0xFE, b);
  EXPECT_EQ(0x8001, s);
  EXPECT_EQ(0x80000001u, i);
  EXPECT_EQ(0x8000000000000002ULL, l);
  // One byte left, then the peer closes: a 4-byte read fails, output untouched.
  p.peer->Close();
  i = 77;
  EXPECT_EQ(ERR_IO, p.ch.ReadInt32(&i));
  EXPECT_EQ(77u, i);
}

TEST_F(ChannelTest, SilentPeerTimesOutAfterFourIdleSlices) {
  ChannelOnPair p;
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, p.ch.ReadByte(&b));
  const long ms = MsSince(start);
  EXPECT_GE(ms, 4 * static_cast<long>(kSliceMs) - 10) << "gave up before four idle slices";
  EXPECT_LT(ms, 2000);
  // A longer budget waits for more slices.
  p.ch.SetTimeout(30);
  const auto start2 = Clock::now();
  EXPECT_EQ(ERR_TIMEOUT, p.ch.ReadByte(&b));
  EXPECT_GE(MsSince(start2), 10 * static_cast<long>(kSliceMs) - 10);
}

TEST_F(ChannelTest, TricklingPeerDoesNotResetTheBudget) {
  LoopbackPeer peer([](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    // One byte after each idle slice, 40 in all unless the client gives up.
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs * 3 / 2));
      if (!conn->Send("x")) return;
    }
  });
  Channel ch(8192);
  ASSERT_EQ(0, ch.Open("127.0.0.1", peer.port(), false));
  char buf[1000];
  unsigned got = 0;
  EXPECT_EQ(ERR_TIMEOUT, ch.Read(buf, sizeof(buf), &got));
  EXPECT_GE(got, 2u);
  EXPECT_LT(got, 40u) << "progress must not restart the idle budget";
  ch.Close();
}

TEST_F(ChannelTest, PeerThatClosesFailsTheReadWithWhatArrived) {
  LoopbackPeer peer([](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    conn->Send("hello");
    conn->Close();
  });
  Channel ch(8192);
  ASSERT_EQ(0, ch.Open("127.0.0.1", peer.port(), false));
  char buf[10];
  unsigned got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ERR_IO, ch.Read(buf, sizeof(buf), &got));
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(5u, got);
  EXPECT_EQ("hello", std::string(buf, got));
}

TEST_F(ChannelTest, RefusedConnectFailsAtOnce) {
  Channel::SetWaitSlice(3000);  // the real slice: the failure must not wait for it
  Channel ch(8192);
  const auto start = Clock::now();
  EXPECT_EQ(ERR_IO, ch.Open("127.0.0.1", UnusedPort(), false));
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_FALSE(ch.IsOpen());
}

TEST_F(ChannelTest, UnusableAddressesAreRefused) {
  struct Case {
    const char* name;
    std::string ip;
    int port;
    int expected;
  } cases[] = {
      {"empty address", "", 80, ERR_INVAL},
      {"negative port", "127.0.0.1", -1, ERR_INVAL},
      {"port above 65535", "127.0.0.1", 65536, ERR_INVAL},
      {"a name no resolver knows", "no-such-host.invalid", 80, ERR_IO},
      {"not an address", "1.2.3", 80, ERR_IO},
  };
  for (const Case& c : cases) {
    Channel ch(8192);
    EXPECT_EQ(c.expected, ch.Open(c.ip, c.port, false)) << c.name;
    EXPECT_FALSE(ch.IsOpen()) << c.name;
  }
}

// A host name is looked up: "localhost" reaches a listener on loopback, and
// a refusing port there is refused as at its address.
TEST_F(ChannelTest, AHostNameIsResolved) {
  const int listener = SockListenTcp4("127.0.0.1", 0, 4);
  ASSERT_GE(listener, 0);
  Channel ch(8192);
  EXPECT_EQ(0, ch.Open("localhost", SockLocalPort(listener), false));
  EXPECT_TRUE(ch.IsOpen());
  ch.Close();
  SockClose(listener);
  EXPECT_EQ(ERR_IO, ch.Open("localhost", HoldRefusingPort("127.0.0.1"), false));
}

TEST_F(ChannelTest, ChannelWithoutSocketFailsTransfersAtOnce) {
  Channel::SetWaitSlice(3000);
  Channel ch(8192);
  EXPECT_EQ(0, ch.Open(std::string("/run/sync.sock")));
  const auto start = Clock::now();
  EXPECT_EQ(0, ch.WriteInt32(1));
  EXPECT_EQ(ERR_IO, ch.FlushWrite(0));
  uint8_t b;
  EXPECT_EQ(ERR_IO, ch.ReadByte(&b));
  EXPECT_LT(MsSince(start), 1000) << "no wait on a channel without a socket";
}

TEST_F(ChannelTest, RaisedAbortFlagStopsFlushAndKeepsBytesQueued) {
  ChannelOnPair p;
  int flag = 1;
  p.ch.SetFlag(&flag);
  ASSERT_EQ(0, p.ch.WriteInt32(0x01020304));
  EXPECT_EQ(ERR_INT, p.ch.FlushWrite(0));
  EXPECT_EQ("", p.peer->TakeAll(30));
  flag = 0;
  EXPECT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ("01 02 03 04", ToHex(p.peer->Take(4)));
  p.ch.SetFlag(nullptr);
}

TEST_F(ChannelTest, AbortFlagRaisedByAnotherThreadEndsAWaitingRead) {
  Channel::SetWaitSlice(3000);  // production slices: the flag must not wait for one to end
  ChannelOnPair p;
  p.ch.SetTimeout(600);
  int flag = 0;
  p.ch.SetFlag(&flag);
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic_ref<int>(flag).store(1);
  });
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_EQ(ERR_INT, p.ch.ReadByte(&b));
  raiser.join();
  EXPECT_LT(MsSince(start), 900) << "the flag must end the read within about 100 ms";
  p.ch.SetFlag(nullptr);
}

TEST_F(ChannelTest, ChannelReopensAfterClose) {
  LoopbackPeer peer([](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ("ping", conn->Take(4));
    conn->Send("pong");
  });
  Channel ch(8192);
  ASSERT_EQ(0, ch.Open("127.0.0.1", peer.port(), false));
  ASSERT_EQ(0, ch.Write("ping", 4));
  ASSERT_EQ(0, ch.FlushWrite(0));
  char buf[4];
  ASSERT_EQ(0, ch.Read(buf, 4));
  EXPECT_EQ("pong", std::string(buf, 4));
  ch.Close();
  EXPECT_FALSE(ch.IsOpen());
  uint8_t b;
  EXPECT_EQ(ERR_IO, ch.ReadByte(&b));
}

}  // namespace

namespace {

TEST_F(ChannelTest, ConnectThatNeverCompletesGivesUpAfterItsBudget) {
  // A listener whose accept queue is full drops further handshakes, so the
  // next connect hangs until the channel gives up.
  const int listener = SockListenTcp4("127.0.0.1", 0, 0);
  ASSERT_GE(listener, 0);
  const int port = SockLocalPort(listener);
  std::vector<std::unique_ptr<Channel>> fillers;
  int rc = 0;
  long ms = 0;
  for (int i = 0; i < 8 && rc == 0; ++i) {
    auto ch = std::make_unique<Channel>(64);
    const auto start = Clock::now();
    rc = ch->Open("127.0.0.1", port, false);
    ms = MsSince(start);
    fillers.push_back(std::move(ch));
  }
  SockClose(listener);
  EXPECT_EQ(ERR_IO, rc) << "the queue never filled";
  EXPECT_GE(ms, 4 * static_cast<long>(kSliceMs) - 10);
  EXPECT_LT(ms, 2000);
}

}  // namespace

namespace {

TEST_F(ChannelTest, AbortFlagEndsAConnectThatNeverCompletes) {
  Channel::SetWaitSlice(3000);  // production slices
  const int listener = SockListenTcp4("127.0.0.1", 0, 0);
  ASSERT_GE(listener, 0);
  const int port = SockLocalPort(listener);
  int flag = 0;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic_ref<int>(flag).store(1);
  });
  // Fill the accept queue until a connect hangs; the raised flag ends it.
  std::vector<std::unique_ptr<Channel>> fillers;
  int rc = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 8 && rc == 0; ++i) {
    auto ch = std::make_unique<Channel>(64);
    ch->SetFlag(&flag);
    rc = ch->Open("127.0.0.1", port, false);
    fillers.push_back(std::move(ch));
  }
  raiser.join();
  SockClose(listener);
  EXPECT_EQ(ERR_INT, rc);
  EXPECT_LT(MsSince(start), 1500) << "the flag must end the connect within about 100 ms";
}

}  // namespace

namespace {

// Channels whose log goes to a file, every channel line included.
class ChannelLogTest : public ShortSliceTest<50> {
 protected:
  void SetUp() override {
    ShortSliceTest<50>::SetUp();
    WriteFile(dir / "levels", "channel_debug = 7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "channel.log", dir / "levels", 20));
  }
  void TearDown() override {
    Logger::Destroy();
    ShortSliceTest<50>::TearDown();
  }
  std::string Log() const { return ReadFile(dir / "channel.log"); }

  TempDir dir;
};

TEST_F(ChannelLogTest, ClosingAChannelWithoutSocketLogsNothing) {
  {
    Channel never_opened(8192);
    never_opened.Close();
    Channel local(8192);
    ASSERT_EQ(0, local.Open(std::string("/run/sync.sock")));
    ASSERT_EQ(0, local.WriteInt32(7));  // queued on no socket: dropped silently
    const std::string before = Log();
    local.Close();
    local.Close();
    EXPECT_EQ(before, Log()) << "a channel without a socket has nothing to send or shut down";
  }  // the destructors close once more
  EXPECT_EQ(std::string::npos, Log().find("Channel: ")) << Log();

  // A channel that had a socket logs its close, once, and no shutdown failure.
  ChannelOnPair p;
  p.ch.Close();
  p.ch.Close();
  const std::string log = Log();
  const std::string closed = "Channel: socket ";
  ASSERT_NE(std::string::npos, log.find(closed)) << log;
  EXPECT_EQ(log.find(closed), log.rfind(closed)) << log;
  EXPECT_EQ(std::string::npos, log.find("shutdown")) << log;
}

TEST_F(ChannelLogTest, APeerThatWentAwayIsANoteUntilBytesMoveAgain) {
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send("a"));
  uint8_t byte = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&byte));
  EXPECT_FALSE(Channel::PeerGone());
  p.peer->Close();
  EXPECT_EQ(ERR_IO, p.ch.ReadByte(&byte));
  EXPECT_TRUE(Channel::PeerGone()) << "the server went away: a reconnect names it if it lasts";
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("[NOTE] channel(")) << log;
  EXPECT_EQ(std::string::npos, log.find("[ERROR] channel(")) << log;

  ChannelOnPair q;
  ASSERT_TRUE(q.peer->Send("b"));
  ASSERT_EQ(0, q.ch.ReadByte(&byte));
  EXPECT_FALSE(Channel::PeerGone()) << "bytes moved again";
}

TEST(ChannelCloseTest, CloseDoesNotWaitForAPeerThatStoppedReadingOrWent) {
  // A real loopback connection whose peer never reads: the test fills the
  // socket's buffers until a send would block, then hands the socket to a
  // channel with production slices, whose flush budget would last 12 s.
  struct Case {
    const char* name;
    bool peer_closes;  // the peer goes away before the close, else it stays and never reads
  } cases[] = {{"peer stopped reading", false}, {"peer went away", true}};
  for (const Case& c : cases) {
    const int listener = SockListenTcp4("127.0.0.1", 0, 1);
    ASSERT_GE(listener, 0);
    const int fd = SockCreateTcp4();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, SockConnectStart(fd, "127.0.0.1", SockLocalPort(listener)));
    int peer = SockAccept(listener);
    SockClose(listener);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, SockSetLinger(fd, 1));  // as Open sets it
    ASSERT_EQ(0, SockSetNonBlock(fd));
    const std::string block(65536, 'x');
    size_t filled = 0;
    while (SockSend(fd, block.data(), block.size()) > 0) filled += block.size();
    ASSERT_GT(filled, 0u) << c.name;

    Channel ch(8192);
    ASSERT_EQ(0, ch.Attach(fd));
    ASSERT_EQ(0, ch.Write(block.data(), 8192));  // queued: no room left in the socket
    if (c.peer_closes) {
      SockClose(peer);
      peer = -1;
    }
    const auto start = Clock::now();
    ch.Close();
    const long ms = MsSince(start);
    EXPECT_FALSE(ch.IsOpen()) << c.name;
    EXPECT_LT(ms, 3000) << c.name << ": Close waited for the peer";
    if (peer >= 0) SockClose(peer);
  }
}

TEST_F(ChannelTest, CloseHandsOverWhatTheSocketTakes) {
  // Bytes still queued leave with the close when the socket has room.
  ChannelOnPair p;
  ASSERT_EQ(0, p.ch.Write("tail", 4));
  p.ch.Close();
  EXPECT_EQ("tail", p.peer->Take(4));
}

// An exchange given up on purpose (the abort flag raised) stays cut off: the
// rest of an upload leaving with the close would let the server take a
// version the client never records.
TEST_F(ChannelTest, CloseAfterAnAbortSendsNothingOfTheAbandonedExchange) {
  ChannelOnPair p;
  int flag = 0;
  p.ch.SetFlag(&flag);
  ASSERT_EQ(0, p.ch.Write("head", 4));
  ASSERT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ("head", p.peer->Take(4));
  ASSERT_EQ(0, p.ch.Write("rest", 4));
  flag = 1;
  EXPECT_EQ(ERR_INT, p.ch.FlushWrite(0));
  p.ch.Close();
  p.ch.SetFlag(nullptr);
  EXPECT_EQ("", p.peer->TakeAll(30)) << "the abandoned rest left with the close";
}

}  // namespace
