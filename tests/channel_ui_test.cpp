// The daemon's end of the user-interface sockets, against a real peer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "channel-ui.h"
#include "local-socket.h"
#include "log.h"
#include "test-support.h"
#include "ui-peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t0; duration_cast truncates, so 1.9 ms reads as 1,
// which keeps the lower bound in the pause test conservative.
long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Encodes v with the same helper the tests use to build commands; the stall test compares it with
// what WriteEvent(11) sends, and the little-endian test expects 0b 00 00 00 for 11, so both agree
// on the encoding.
std::string Int32(int32_t v) {
  std::string s;
  ui_msg::PutInt32(s, v);
  return s;
}

// Each test starts with a live daemon side and an accepted event connection. The 300 ms
// command-read timeout keeps the silent-connection test well under its 2 s bound, and both
// timeouts are set before Initialize.
class ChannelUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IPC_Channel::SetCommandReadTimeout(300);
    IPC_Channel::SetWriteTimeout(2000);
    ASSERT_EQ(IPC_Channel::Initialize(), 0);
    ASSERT_TRUE(peer.Accept());
  }
  void TearDown() override { IPC_Channel::Destroy(); }

  // Declared before peer, so it is built first: members initialise in declaration order, and peer
  // needs dir.path().
  TempDir dir;
  UiPeer peer{dir.path()};
};

// Each row is sent on a connection of its own, and cmd starts at 77 so the test can tell whether
// GetCmd wrote it. The two-byte row fails yet sets cmd to 0, the eight-byte row fails and leaves
// it, and a value outside the known commands is stored unchanged.
TEST_F(ChannelUiTest, GetCmdReadsOneCommandPerConnection) {
  struct Row {
    const char* name;
    std::string sent;
    int result;
    uint32_t cmd;  // 77: left untouched
  } rows[] = {
      {"four bytes of 3 are the command 3", Int32(3), 0, 3},
      {"a value outside the commands is stored as it comes", Int32(7), 0, 7},
      {"two bytes give the command 0", std::string("\x03\x00", 2), -1, 0},
      {"eight bytes are refused and leave the command", Int32(3) + Int32(3), -1, 77},
      {"a peer that closes without writing", "", -1, 77},
  };
  for (const auto& r : rows) {
    // SendRaw is static: it connects to the command socket path itself, not through the fixture's
    // peer.
    ASSERT_TRUE(UiPeer::SendRaw(r.sent)) << r.name;
    uint32_t cmd = 77;
    EXPECT_EQ(IPC_Channel::GetCmd(cmd), r.result) << r.name;
    EXPECT_EQ(cmd, r.cmd) << r.name;
  }
  // After every kind of failure the socket takes the next client.
  ASSERT_TRUE(UiPeer::SendCommand(DC_STOP));
  uint32_t cmd = 0;
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), 0);
  EXPECT_EQ(cmd, static_cast<uint32_t>(DC_STOP));
}

// Connects and sends nothing; GetCmd must give up with -1 under 2 s and leave cmd as it was.
TEST_F(ChannelUiTest, SilentCommandConnectionTimesOut) {
  const int fd = LocalSocketConnect(UiPeer::CommandPath(), 1000, 1000);
  ASSERT_GE(fd, 0);
  uint32_t cmd = 77;
  const auto t0 = Clock::now();
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_EQ(cmd, 77u);
  LocalSocketClose(fd);
}

TEST_F(ChannelUiTest, InterruptEndsTheWaitAndEveryLaterOne) {
  // Interrupt comes from another thread 100 ms into the wait, so it must end a GetCmd that is
  // already blocked.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    IPC_Channel::Interrupt();
  });
  uint32_t cmd = 77;
  const auto t0 = Clock::now();
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);
  stopper.join();
  EXPECT_LT(MsSince(t0), 1500);
  EXPECT_EQ(cmd, 77u);
  const auto t1 = Clock::now();
  // A second GetCmd also returns -1 within 500 ms, so the interrupt stays raised rather than being
  // spent on one wait.
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);
  EXPECT_LT(MsSince(t1), 500);
  // The command loop's pauses end too (a minute each otherwise).
  const auto t2 = Clock::now();
  // Two one-minute pauses together finish under 30 s, so Pause also honours the raised interrupt.
  IPC_Channel::Pause(60000);
  IPC_Channel::Pause(60000);
  EXPECT_LT(MsSince(t2), 30000);
}

TEST_F(ChannelUiTest, APauseWithoutInterruptLastsItsTime) {
  const auto t0 = Clock::now();
  // With no interrupt raised, Pause waits at least the asked 50 ms.
  IPC_Channel::Pause(50);
  EXPECT_GE(MsSince(t0), 50);
}

// The command socket must be a socket file with mode 0600, owned by the effective user, so other
// users cannot send commands.
TEST_F(ChannelUiTest, CommandSocketIsUsableByItsOwnerOnly) {
  struct stat st;
  ASSERT_EQ(stat(UiPeer::CommandPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(ChannelUiTest, StaleSocketFileDoesNotBlockStartUp) {
  // Destroy first so the fixture's socket is gone and the path can be bound by hand.
  IPC_Channel::Destroy();
  // A socket file whose owner is gone, as a crashed run leaves it.
  const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size minus one, together with the zeroed addr, keeps sun_path terminated even if the path
  // is long.
  std::strncpy(addr.sun_path, UiPeer::CommandPath().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing without unlink leaves the file on disk with no listener behind it, which is what
  // Initialize must cope with.
  close(stale);
  ASSERT_TRUE(PathExists(UiPeer::CommandPath()));

  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(UiPeer::SendCommand(DC_PAUSE));
  uint32_t cmd = 0;
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), 0);
  EXPECT_EQ(cmd, static_cast<uint32_t>(DC_PAUSE));
}

// A second listener on the live path must fail with EADDRINUSE. Clearing errno first makes sure
// the value checked was set by this call. The first GetCmd then sees the probe's empty connection
// and fails, and only the second reads DC_PAUSE.
TEST_F(ChannelUiTest, ALiveCommandSocketIsNotTakenOver) {
  // A second daemon of the same user must not remove the socket of the
  // running one: it fails with EADDRINUSE and the running one keeps it.
  errno = 0;
  const int taken = LocalSocketListen(UiPeer::CommandPath());
  if (taken >= 0) {
    LocalSocketClose(taken);
    FAIL() << "the running daemon's command socket was replaced";
  }
  EXPECT_EQ(errno, EADDRINUSE);
  ASSERT_TRUE(UiPeer::SendCommand(DC_PAUSE));
  // The probe that found the socket alive was one empty connection.
  uint32_t cmd = 0;
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), 0);
  EXPECT_EQ(cmd, static_cast<uint32_t>(DC_PAUSE));
}

// A regular file at the socket path makes Initialize fail, and its contents stay untouched.
TEST_F(ChannelUiTest, ARegularFileInThePlaceOfTheCommandSocketIsKept) {
  IPC_Channel::Destroy();
  WriteFile(UiPeer::CommandPath(), "not a socket");
  EXPECT_EQ(IPC_Channel::Initialize(), -1);
  EXPECT_EQ(ReadFile(UiPeer::CommandPath()), "not a socket");
}

TEST_F(ChannelUiTest, StatusAndErrorMessagesAreFourLittleEndianBytes) {
  EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
  // -2 is sent as two's complement, so the bytes are fe ff ff ff.
  EXPECT_EQ(IPC_Channel::WriteEvent(-2), 0);
  EXPECT_EQ(peer.Next(), std::string("\x0b\x00\x00\x00", 4));
  EXPECT_EQ(peer.Next(), std::string("\xfe\xff\xff\xff", 4));
}

// A record is 4 bytes of type, 4 bytes of path length in bytes, then UTF-16LE. 8 + 2 × 126 = 260,
// so 126 units fit. A character above U+FFFF counts as two units: 1 + 63 + 31 × 2 = 126 fits,
// while 1 + 62 + 32 × 2 = 127 does not, though it is only 95 characters.
TEST_F(ChannelUiTest, FileRecordCountsThePathInUtf16Units) {
  struct Row {
    const char* name;
    qarnstring path;
    bool sent;
  } rows[] = {
      {"126 units fill the 260-byte record", L"/" + qarnstring(125, L'a'), true},
      {"127 units do not fit", L"/" + qarnstring(126, L'a'), false},
      {"a supplementary character takes two units", L"/" + qarnstring(63, L'a') + qarnstring(31, L'\U0001F600'),
       true},
      {"95 characters of 127 units do not fit", L"/" + qarnstring(62, L'a') + qarnstring(32, L'\U0001F600'),
       false},
  };
  for (const auto& r : rows) {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_path = r.path;
    EXPECT_EQ(IPC_Channel::WriteFileEvent(e), r.sent ? 0 : -1) << r.name;
    // A short wait is enough to show that nothing arrives for a refused path.
    const std::string got = peer.Next(r.sent ? 2000 : 100);
    if (!r.sent) {
      EXPECT_TRUE(got.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(got.size(), 260u) << r.name;
    int32_t type;
    qarnstring path;
    ASSERT_TRUE(ui_msg::DecodeFileRecord(got.data(), got.size(), type, path)) << r.name;
    EXPECT_EQ(type, Event::EV_MODIFY) << r.name;
    EXPECT_EQ(path, r.path) << r.name;
  }
}

TEST_F(ChannelUiTest, FileRecordBytes) {
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = L"/\u00e9\U0001F600";
  ASSERT_EQ(IPC_Channel::WriteFileEvent(e), 0);
  // EV_CREATE is 1, the length is 8 bytes for 4 units, and U+1F600 becomes the surrogates D83D
  // DE00, stored low byte first.
  const std::string expected("\x01\x00\x00\x00\x08\x00\x00\x00/\x00\xe9\x00\x3d\xd8\x00\xde", 16);
  EXPECT_EQ(peer.Next(), expected);
}

TEST(ChannelUiGoneTest, WritesToAUserInterfaceThatWentAwayFailWithoutSignal) {
  TempDir dir;
  auto peer = std::make_unique<UiPeer>(dir.path());
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(peer->Accept());
  // Destroying the peer closes the user interface's end of the event connection.
  peer.reset();  // the user interface exits
  // A SIGPIPE would end this test program here.
  EXPECT_EQ(IPC_Channel::WriteEvent(10), -1);
  EXPECT_EQ(IPC_Channel::WriteEvent(11), -1);
  IPC_Channel::Destroy();
}

TEST(ChannelUiGoneTest, WithoutAUserInterfaceNoCommandSocketIsMade) {
  TempDir dir;
  // setenv changes the process environment, so these values stay in force for every later test in
  // this binary.
  setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1);
  setenv("USERNAME", "tester", 1);
  // No UiPeer is listening here, so Initialize fails and makes no command socket; after that,
  // GetCmd and WriteEvent fail at once.
  EXPECT_EQ(IPC_Channel::Initialize(), -1);
  EXPECT_FALSE(PathExists(UiPeer::CommandPath()));
  uint32_t cmd = 77;
  const auto t0 = Clock::now();
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_EQ(cmd, 77u);
  EXPECT_EQ(IPC_Channel::WriteEvent(11), -1);
  IPC_Channel::Destroy();
}

TEST(ChannelUiGoneTest, RepeatedFailedWaitsAreLoggedOnceAndTheRecoveryToo) {
  TempDir dir;
  setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1);
  setenv("USERNAME", "tester", 1);
  // Destroy leaves no command socket, so each of the four waits below fails at once.
  IPC_Channel::Destroy();  // no command socket: every wait fails at once
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "no-levels", 20), 0);
  uint32_t cmd = 77;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(IPC_Channel::GetCmd(cmd), -1);

  UiPeer peer(dir.path());
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(UiPeer::SendCommand(DC_PAUSE));
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), 0);
  ASSERT_TRUE(UiPeer::SendCommand(DC_RESUME));
  EXPECT_EQ(IPC_Channel::GetCmd(cmd), 0);
  IPC_Channel::Destroy();
  Logger::Destroy();

  const std::string log = ReadFile(dir / "client.log");
  // The expected failure line carries the error number EBADF, and it must appear only once across
  // all four failures.
  const std::string failed = "): CUI: ConnectNamedPipe error : " + std::to_string(EBADF) + "\n";
  size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(failed, at + 1), std::string::npos) << "logged once for the run\n" << log;
  const std::string recovered = "[WARNING] channel-ui-win(";
  at = log.find(recovered);
  ASSERT_NE(at, std::string::npos) << log;
  // The recovery line is a warning that counts the failed waits, 4 here, and is written only once.
  EXPECT_NE(log.find("): CUI: waiting for a command works again after 4 failed waits\n", at), std::string::npos)
      << log;
  EXPECT_EQ(log.find(recovered, at + 1), std::string::npos) << "the recovery is logged once\n" << log;
}

// How often `text` occurs in `log`.
int Count(const std::string& log, const std::string& text) {
  int n = 0;
  // Searching again from at + 1 also counts overlapping occurrences.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(ChannelUiGoneTest, FailedWritesAreLoggedOnceAndTheRecoveryToo) {
  TempDir dir;
  setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1);
  setenv("USERNAME", "tester", 1);
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "no-levels", 20), 0);
  // No user interface at start-up: every notice of the run fails.
  EXPECT_EQ(IPC_Channel::Initialize(), -1);
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = L"/a.txt";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(IPC_Channel::WriteEvent(10), -1);
    EXPECT_EQ(IPC_Channel::WriteFileEvent(e), -1);
  }
  IPC_Channel::Destroy();
  std::string log = ReadFile(dir / "client.log");
  // Said once, in words, where the daemon waits for a user interface; the
  // failed sends this implies add nothing.
  EXPECT_EQ(Count(log, "Could not open pipe"), 1) << log;
  EXPECT_EQ(Count(log, "[WARNING] channel-ui-win("), 1) << log;
  EXPECT_EQ(Count(log, "no user interface is listening on " + dir / "tallowmere_eventtester"), 1) << log;
  EXPECT_EQ(Count(log, "WriteFile to pipe failed"), 0) << log;
  EXPECT_EQ(Count(log, "[ERROR]"), 0) << log;

  // A user interface that stops reading: the timed-out write is logged, the
  // writes that fail at once after it are not, and the first that gets
  // through again is logged as the recovery.
  {
    UiPeer peer(dir.path());
    // A 200 ms write timeout keeps filling the peer's queue short.
    IPC_Channel::SetWriteTimeout(200);
    ASSERT_EQ(IPC_Channel::Initialize(), 0);
    ASSERT_TRUE(peer.Accept());
    int sent = 0;
    while (IPC_Channel::WriteEvent(10) == 0) ASSERT_LT(++sent, 1000000) << "writes never fail";
    // The 20 writes after the timed-out one fail at once. With the timed-out write that makes the
    // 21 counted in the recovery line.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(IPC_Channel::WriteEvent(10), -1);
    // Draining everything that was queued lets the next writes go through again.
    for (int i = 0; i < sent; ++i) ASSERT_FALSE(peer.Next(1000).empty()) << i;
    EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
    EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
    IPC_Channel::Destroy();
    IPC_Channel::SetWriteTimeout(2000);
  }
  Logger::Destroy();
  log = ReadFile(dir / "client.log");
  // Only the timed-out write is logged as a failure, with EAGAIN as its error number.
  EXPECT_EQ(Count(log, "): WriteFile to pipe failed. GLE=" + std::to_string(EAGAIN) + "\n"), 1) << log;
  EXPECT_EQ(Count(log, "): writing to the user interface works again after 21 failed writes\n"), 1) << log;
}

TEST(ChannelUiGoneTest, ANativeClientTriesNoSocketLogsNoFailureAndLeavesItsMarker) {
  TempDir dir;
  setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1);
  setenv("USERNAME", "tester", 1);
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "no-levels", 20), 0);
  UiPeer peer(dir.path());  // even a listening user interface is not told
  // InitializeWithoutUi must not connect even to a listening peer and must not make a command
  // socket. It records this process's pid as the running native daemon, and Destroy clears it and
  // removes the marker file.
  IPC_Channel::InitializeWithoutUi();
  EXPECT_FALSE(peer.Accept(200));
  EXPECT_FALSE(PathExists(UiPeer::CommandPath()));
  EXPECT_EQ(ui_msg::RunningNativeDaemon(), static_cast<int>(getpid()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(IPC_Channel::WriteEvent(10), -1);
  IPC_Channel::Destroy();
  EXPECT_EQ(ui_msg::RunningNativeDaemon(), 0);
  EXPECT_FALSE(PathExists(ui_msg::NativeMarkerPath())) << "the marker goes with the daemon";
  Logger::Destroy();
  const std::string log = ReadFile(dir / "client.log");
  // Five refused writes from a native client produce no error line.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// Notices of paths too long for the file record: a native client builds
// none and says nothing of them; with a user interface (or one that went
// away) the first is logged and the others of the run are not, and notices
// that fit are still sent.
TEST(ChannelUiGoneTest, PathsTooLongForANoticeAreLoggedOnceAndNotAtAllByANativeClient) {
  TempDir dir;
  setenv("TALLOWMERE_PIPE_DIR", dir.path().c_str(), 1);
  setenv("USERNAME", "tester", 1);
  Event too_long;
  too_long.m_type = Event::EV_CREATE;
  Event fits;
  fits.m_type = Event::EV_CREATE;
  fits.m_path = L"/a.txt";
  // Each mode logs to its own file, so the counts below cover one mode only.
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native client" : "with a user interface");
    const std::string log_path = dir / (native ? "native.log" : "ui.log");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log_path, dir / "no-levels", 20), 0);
    UiPeer peer(dir.path());
    if (native) {
      IPC_Channel::InitializeWithoutUi();
    } else {
      ASSERT_EQ(IPC_Channel::Initialize(), 0);
      ASSERT_TRUE(peer.Accept());
    }
    for (int i = 0; i < 5; ++i) {
      // The path is 1 + 200 + 1 = 202 units, past the 126 that fit, and its suffix differs each
      // round, so logging it only once is not down to repeated identical paths.
      too_long.m_path = L"/" + qarnstring(200, L'a') + std::to_wstring(i);
      EXPECT_EQ(IPC_Channel::WriteFileEvent(too_long), -1);
      EXPECT_EQ(IPC_Channel::WriteFileEvent(fits), native ? -1 : 0);
    }
    if (!native) {
      // /a.txt is 6 units: 8 header bytes plus 12.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(peer.Next().size(), 8u + 12u) << "the notice of /a.txt";
    }
    IPC_Channel::Destroy();
    Logger::Destroy();
    const std::string log = ReadFile(log_path);
    EXPECT_EQ(Count(log, "): File name too long, ignore\n"), native ? 0 : 1) << log;
    // With a user interface, the single ERROR is the too-long line; a native client logs neither.
    EXPECT_EQ(Count(log, "[ERROR]"), native ? 0 : 1) << log;
  }
}

// The 121-unit path makes each record 250 bytes, so the queue fills quickly. After the first write
// that times out, the next 20 must fail faster than one 200 ms timeout, and once the peer drains
// its queue a write gets through again.
TEST(ChannelUiStallTest, AUserInterfaceThatStopsReadingCostsOneTimeoutAtMost) {
  TempDir dir;
  UiPeer peer(dir.path());
  IPC_Channel::SetWriteTimeout(200);
  ASSERT_EQ(IPC_Channel::Initialize(), 0);
  ASSERT_TRUE(peer.Accept());
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = L"/" + qarnstring(120, L'x');

  // Fill the peer's queue until a write gives up.
  const auto t0 = Clock::now();
  int sent = 0;
  while (IPC_Channel::WriteFileEvent(e) == 0) {
    ++sent;
    ASSERT_LT(sent, 1000000) << "writes never fail";
  }
  EXPECT_LT(MsSince(t0), 5000);
  // Later writes fail at once instead of waiting for the timeout each.
  const auto t1 = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(IPC_Channel::WriteEvent(10), -1);
  EXPECT_LT(MsSince(t1), 150);

  // Once the user interface reads again, messages get through.
  for (int i = 0; i < sent; ++i) ASSERT_FALSE(peer.Next(1000).empty()) << i;
  EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
  EXPECT_EQ(peer.Next(), Int32(11));
  IPC_Channel::Destroy();
  // The write timeout is static and persists, so it is restored for the tests that run later.
  IPC_Channel::SetWriteTimeout(2000);
}

}  // namespace
