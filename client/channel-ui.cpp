#include "channel-ui.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "file-op.h"
#include "process.h"

#include "local-socket.h"
#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"channel_ui_debug";

// Stands for the design's 20-second wait for a busy pipe.
constexpr int kConnectTimeoutMs = 20000;

int event_fd = -1;
int command_fd = -1;
std::string command_path;
int wake_fds[2] = {-1, -1};
std::atomic<int> wake_write_fd{-1};
std::atomic<bool> event_stalled{false};
std::atomic<int> command_read_timeout_ms{5000};
std::atomic<int> write_timeout_ms{2000};
// Failed waits for a command, which the command loop repeats every second
// for as long as the cause lasts (main thread only).
RepeatedFailure wait_failures;
// Failed sends to the user interface, which every notice repeats while it is
// away; any thread sends.
std::mutex send_failures_lock;
RepeatedFailure send_failures;
// Set for a native client: there is no user interface to tell anything.
std::atomic<bool> without_ui{false};
// File notices refused in this run because the path does not fit the
// record: the first is logged, the others only at level 7 (a tree of long
// names would otherwise give one line a file).
std::atomic<long> too_long_paths{0};
std::string marker_path;

std::string SocketPath(const char* name) { return LocalSocketDir() + "/" + name + LocalUserName(); }

// One message to the user interface. After a send timed out, later sends do
// not wait until one gets through: a stuck reader must not hold up the
// callers, who write under the task manager's mutex.
// Without a socket (no user interface at start-up) nothing is sent at all.
int SendToUi(const std::string& msg) {
  if (without_ui) return -1;
  const bool stalled = event_stalled.load();
  if (event_fd >= 0 && LocalSocketSend(event_fd, msg.data(), msg.size(), stalled) == 0) {
    if (stalled) event_stalled = false;
    std::lock_guard<std::mutex> hold(send_failures_lock);
    if (const long failed = send_failures.Succeeded()) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] channel-ui-win(%d): writing to the user interface works again after %ld failed "
                     L"writes\n",
                     __LINE__, failed);
    }
    return 0;
  }
  const int err = event_fd >= 0 ? errno : EBADF;
  if (err == EAGAIN && !stalled) event_stalled = true;
  std::lock_guard<std::mutex> hold(send_failures_lock);
  if (send_failures.Failed(err)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): WriteFile to pipe failed. GLE=%d\n",
                   __LINE__, err);
  }
  return -1;
}

void PutUtf16Unit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

// UTF-16LE of `path`; a value that is no Unicode scalar value becomes U+FFFD.
std::string ToUtf16Le(const qarnstring& path) {
  std::string out;
  for (wchar_t wc : path) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      PutUtf16Unit(out, 0xD800 + (c >> 10));
      PutUtf16Unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      PutUtf16Unit(out, c);
    }
  }
  return out;
}

qarnstring FromUtf16Le(const char* p, size_t bytes) {
  qarnstring out;
  const auto unit = [p](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(p[2 * i + 1])) << 8;
  };
  const size_t n = bytes / 2;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

}  // namespace

namespace ui_msg {

std::string EventSocketPath() { return SocketPath(kEventName); }
std::string CommandSocketPath() { return SocketPath(kCommandName); }
std::string NativeMarkerPath() { return CommandSocketPath() + ".native"; }

namespace {

// The process id the marker holds, or 0.
int MarkerPid() {
  FILE* fp = FSOpenRead(Utf8ToWide(NativeMarkerPath()));
  if (!fp) return 0;
  int pid = 0;
  if (std::fscanf(fp, "%d", &pid) != 1) pid = 0;
  std::fclose(fp);
  return pid;
}

}  // namespace

int RunningNativeDaemon() {
  const int pid = MarkerPid();
  return ProcessExists(pid) ? pid : 0;
}

void PutInt32(std::string& out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int32_t GetInt32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

int EncodeFileRecord(int32_t type, const qarnstring& path, std::string& out) {
  const std::string text = ToUtf16Le(path);
  if (kFileHeaderSize + text.size() > kMaxFileRecord) return -1;
  out.clear();
  PutInt32(out, type);
  PutInt32(out, static_cast<int32_t>(text.size()));
  out += text;
  return 0;
}

bool DecodeFileRecord(const char* data, size_t size, int32_t& type, qarnstring& path) {
  if (size < kFileHeaderSize) return false;
  const int32_t n = GetInt32(data + 4);
  if (n < 0 || static_cast<size_t>(n) != size - kFileHeaderSize || n % 2 != 0) return false;
  type = GetInt32(data);
  path = FromUtf16Le(data + kFileHeaderSize, static_cast<size_t>(n));
  return true;
}

}  // namespace ui_msg

int IPC_Channel::Initialize() {
  if (wake_fds[0] < 0 && WakeLineOpen(wake_fds) == 0) wake_write_fd = wake_fds[1];

  const std::string event_path = ui_msg::EventSocketPath();
  event_stalled = false;
  event_fd = LocalSocketConnect(event_path, kConnectTimeoutMs, write_timeout_ms.load());
  if (event_fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == ETIMEDOUT) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] channel-ui-win(%d): Could not open pipe: 20 second wait timed out.\n",
                     __LINE__);
    } else {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] channel-ui-win(%d): Could not open pipe. name = %s,  GLE=%d\n", __LINE__,
                     Utf8ToWide(event_path).c_str(), err);
    }
    return -1;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): pipe handle is valid.\n",
                 __LINE__);

  command_path = ui_msg::CommandSocketPath();
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): CUI: CreateNamedPipe on %s\n",
                 __LINE__, Utf8ToWide(command_path).c_str());
  command_fd = LocalSocketListen(command_path);
  if (command_fd < 0 && errno == EADDRINUSE) {
    // Another daemon of this user has it: its socket stays, this daemon
    // runs on without commands.
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] channel-ui-win(%d): CUI: command socket %s is in use by a running daemon; "
                   L"this daemon takes no commands\n",
                   __LINE__, Utf8ToWide(command_path).c_str());
    return -1;
  }
  if (command_fd < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): CUI: CreateNamedPipe failed, GLE=%d.\n",
                   __LINE__, errno);
    return -1;
  }
  return 0;
}

void IPC_Channel::InitializeWithoutUi() {
  if (wake_fds[0] < 0 && WakeLineOpen(wake_fds) == 0) wake_write_fd = wake_fds[1];
  without_ui = true;
  marker_path = ui_msg::NativeMarkerPath();
  FILE* fp = FSOpenWrite(Utf8ToWide(marker_path));
  if (fp) {
    std::fprintf(fp, "%d\n", ProcessId());
    if (std::fclose(fp) != 0) fp = nullptr;
  }
  if (!fp) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] channel-ui-win(%d): cannot write %s (error %d): a user interface will take this "
                   L"daemon for one that is not running\n",
                   __LINE__, Utf8ToWide(marker_path).c_str(), errno);
    marker_path.clear();
  }
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] channel-ui-win(%d): native client: no user interface is told anything and no command "
                 L"is taken; stop the daemon with SIGTERM or SIGINT\n",
                 __LINE__);
}

void IPC_Channel::Destroy() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): IPC_Channel Destroy\n", __LINE__);
  if (!marker_path.empty()) {
    // A second native daemon of this user may have written it since.
    if (ui_msg::MarkerPid() == ProcessId()) FSRemoveFile(Utf8ToWide(marker_path));
    marker_path.clear();
  }
  without_ui = false;
  if (command_fd >= 0) {
    LocalSocketUnlink(command_path);
    LocalSocketClose(command_fd);
    command_fd = -1;
  }
  LocalSocketClose(event_fd);
  event_fd = -1;
  // The handler may still run: let it see no line before the line goes.
  wake_write_fd = -1;
  LocalSocketClose(wake_fds[0]);
  LocalSocketClose(wake_fds[1]);
  wake_fds[0] = wake_fds[1] = -1;
  wait_failures = RepeatedFailure();  // a channel made later starts afresh
  too_long_paths = 0;
  std::lock_guard<std::mutex> hold(send_failures_lock);
  send_failures = RepeatedFailure();
}

int IPC_Channel::WriteEvent(int status) {
  std::string msg;
  ui_msg::PutInt32(msg, status);
  if (SendToUi(msg) != 0) return -1;
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] channel-ui-win(%d): Status message sent to UI: %d\n",
                 __LINE__, status);
  return 0;
}

int IPC_Channel::WriteFileEvent(const Event& e) {
  // A native client tells no user interface anything: no record is built.
  if (without_ui) return -1;
  std::string msg;
  if (ui_msg::EncodeFileRecord(e.m_type, e.m_path, msg) != 0) {
    if (too_long_paths++ == 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): File name too long, ignore\n",
                     __LINE__);
    } else {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): no notice for '%s': too long\n",
                     __LINE__, e.m_path.c_str());
    }
    return -1;
  }
  if (SendToUi(msg) != 0) return -1;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): WriteFile done bytes written : %d\n",
                 __LINE__, static_cast<int>(msg.size()));
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] channel-ui-win(%d): WriteFileEventMsg to UI done, type %d, path: %s\n", __LINE__,
                 static_cast<int>(e.m_type), e.m_path.c_str());
  return 0;
}

int IPC_Channel::GetCmd(uint32_t& cmd) {
  const int client = command_fd < 0 ? -1 : LocalSocketAccept(command_fd, wake_fds[0], -1);
  if (client < 0) {
    const int err = command_fd < 0 ? EBADF : errno;
    if (err != EINTR && wait_failures.Failed(err)) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): CUI: ConnectNamedPipe error : %d\n",
                     __LINE__, err);
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): get cmd exitting.\n", __LINE__);
    return -1;
  }
  if (const long failed = wait_failures.Succeeded()) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] channel-ui-win(%d): CUI: waiting for a command works again after %ld failed waits\n",
                   __LINE__, failed);
  }

  char buf[ui_msg::kCommandSize];
  const ssize_t n = LocalSocketRecv(client, buf, sizeof(buf), wake_fds[0], command_read_timeout_ms.load());
  const int err = errno;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): CUI: read %d byte\n", __LINE__,
                 static_cast<int>(n < 0 ? 0 : n));
  if (n <= 0) {
    if (n == 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): CUI: client disconnected. %d\n",
                     __LINE__, 0);
    } else {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel-ui-win(%d): CUI: ReadFile failed, GLE=%d.\n",
                     __LINE__, err);
    }
    LocalSocketClose(client);
    return -1;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): CUI: Read Cmd Success: translate\n",
                 __LINE__);
  if (static_cast<size_t>(n) != ui_msg::kCommandSize) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] channel-ui-win(%d): Daemon Ctrl should only get a uint32_t, but got %d bytes....\n",
                   __LINE__, static_cast<int>(n));
    cmd = DC_UNKNOW;
    LocalSocketClose(client);
    return -1;
  }
  cmd = static_cast<uint32_t>(ui_msg::GetInt32(buf));
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] channel-ui-win(%d): Get daemon ctrl cmd: %d\n", __LINE__,
                 static_cast<int>(cmd));
  LocalSocketClose(client);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): get cmd exitting.\n", __LINE__);
  return 0;
}

void IPC_Channel::Interrupt() { WakeLineRaise(wake_write_fd.load()); }

void IPC_Channel::SetCommandReadTimeout(int ms) { command_read_timeout_ms = ms; }

void IPC_Channel::SetWriteTimeout(int ms) { write_timeout_ms = ms; }
