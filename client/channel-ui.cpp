#include "channel-ui.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "file-op.h"
#include "process.h"

#include "local-socket.h"
#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"channel_ui_debug";

// Stands for the design's 20-second wait for a busy pipe.
constexpr int kConnectTimeoutMs = 20000;

// Written by the main thread only (start-up, a user interface found later,
// shutdown), read by every thread that sends.
std::atomic<int> event_fd{-1};
int command_fd = -1;
// No user interface listened at start-up: that was said once, the daemon
// looks for one at each wait for a command, and the failed sends and waits
// this implies are not logged one by one. Read by every thread that sends.
std::atomic<bool> awaiting_ui{false};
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
// The last status (not error) the task manager reported, -1 before the
// first, under `status_lock`: a user interface found after start-up is told
// it at once instead of nothing until the next change.
std::mutex status_lock;
int last_status = -1;

// Empty when no folder for the sockets can be had.
std::string SocketPath(const char* name) {
  const std::string dir = LocalSocketDir();
  return dir.empty() ? std::string() : dir + "/" + name + LocalUserName();
}

// A line that whoever started the daemon should read: on standard error
// too, since the log may be the last place a user looks (first there, so
// that whoever sees it in the log finds it on standard error as well).
void SayAlsoOnStderr(Logger::Level level, const wchar_t* tag, int line, const qarnstring& text) {
  std::fputs((WideToUtf8(tag) + " channel-ui-win(" + std::to_string(line) + "): " + WideToUtf8(text) + "\n").c_str(),
             stderr);
  Logger::LogMsg(level, kComponent, (qarnstring(tag) + L" channel-ui-win(%d): %s\n").c_str(), line, text.c_str());
}

// One message to the user interface. After a send timed out, later sends do
// not wait until one gets through: a stuck reader must not hold up the
// callers, who write under the task manager's mutex.
// Without a socket (no user interface at start-up) nothing is sent at all.
int SendToUi(const std::string& msg) {
  if (without_ui) return -1;
  if (awaiting_ui && event_fd < 0) return -1;  // said once, at start-up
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
std::string NativeMarkerPath() { return CommandSocketPath() + kNativeSuffix; }
std::string CommandSocketPathOf(int pid) { return CommandSocketPath() + "." + std::to_string(pid); }
std::string NativeMarkerPathOf(int pid) { return CommandSocketPathOf(pid) + kNativeSuffix; }

int MarkerPid(const std::string& path) {
  // In a folder every user may write (/tmp) a marker of another user's
  // making names no daemon of ours.
  unsigned owner = 0;
  if (PathOwner(path, &owner) != 0 || owner != UserId()) return 0;
  FILE* fp = FSOpenRead(Utf8ToWide(path));
  if (!fp) return 0;
  int pid = 0;
  if (std::fscanf(fp, "%d", &pid) != 1) pid = 0;
  std::fclose(fp);
  return pid;
}

int RunningNativeDaemon() {
  const int pid = MarkerPid(NativeMarkerPath());
  return pid > 0 && ProcessExists(pid) ? pid : 0;
}

std::vector<DaemonSeen> OtherDaemons() {
  std::vector<DaemonSeen> seen;
  const std::string dir = LocalSocketDir();
  const std::string prefix = std::string(kCommandName) + LocalUserName() + ".";
  DIR_HANDLE listing;
  if (FSOpenDir(Utf8ToWide(dir), 0, listing) != 0) return seen;
  DIR_ENTRY entry;
  while (FSReadDir(listing, entry) > 0) {
    const std::string name = WideToUtf8(entry.name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t end = prefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    const std::string rest = name.substr(end);
    if (end == prefix.size() || end - prefix.size() > 9 || (!rest.empty() && rest != kNativeSuffix)) continue;
    const int pid = std::stoi(name.substr(prefix.size(), end - prefix.size()));
    const std::string path = dir + "/" + name;
    unsigned owner = 0;
    if (pid <= 0 || !ProcessExists(pid) || PathOwner(path, &owner) != 0 || owner != UserId()) continue;
    // A marker counts only while it names its own process.
    if (!rest.empty() && MarkerPid(path) != pid) continue;
    seen.push_back({pid, !rest.empty(), path});
  }
  FSCloseDir(listing);
  std::sort(seen.begin(), seen.end(), [](const DaemonSeen& a, const DaemonSeen& b) { return a.pid < b.pid; });
  return seen;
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

namespace {

// Folders passed over for the sockets (another user's, a link, one others
// may write in) and whether none could be had, said once each (main thread
// only): the user interface looks where the daemon does, past them.
std::set<std::string> passed_over_said;
bool no_socket_folder_said = false;

void SayPassedOverSocketFolders() {
  std::vector<std::string> passed_over;
  const std::string dir = LocalSocketDir(passed_over);
  const int err = errno;
  for (const std::string& folder : passed_over) {
    if (!passed_over_said.insert(folder).second) continue;
    SayAlsoOnStderr(Logger::L_WARNING, L"[WARNING]", __LINE__,
                    L"the socket folder " + Utf8ToWide(folder) + L" is not used: the user-interface sockets are in " +
                        (dir.empty() ? qarnstring(L"no folder") : Utf8ToWide(dir)));
  }
  if (dir.empty() && !no_socket_folder_said) {
    no_socket_folder_said = true;
    SayAlsoOnStderr(Logger::L_ERR, L"[ERROR]", __LINE__,
                    L"no folder for the user-interface sockets can be had (" + Utf8ToWide(std::strerror(err)) +
                        L"): set TALLOWMERE_PIPE_DIR to a folder of this user's own");
  }
}

// Creates this daemon's command socket: the shared name when it is free,
// else, when another daemon of this user listens there, a name of this
// process's own, said on standard error and in the log so that the two
// are told apart. 0 or -1.
int OpenCommandSocket() {
  command_path = ui_msg::CommandSocketPath();
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): CUI: CreateNamedPipe on %s\n",
                 __LINE__, Utf8ToWide(command_path).c_str());
  command_fd = LocalSocketListen(command_path);
  if (command_fd < 0 && errno == EADDRINUSE) {
    const std::string shared = command_path;
    command_path = ui_msg::CommandSocketPathOf(ProcessId());
    command_fd = LocalSocketListen(command_path);
    if (command_fd >= 0) {
      SayAlsoOnStderr(Logger::L_WARNING, L"[WARNING]", __LINE__,
                      L"the command socket " + Utf8ToWide(shared) +
                          L" is in use by another daemon of this user: this daemon (process " +
                          std::to_wstring(ProcessId()) + L") takes its commands on " + Utf8ToWide(command_path) +
                          L" (clientctl --pid " + std::to_wstring(ProcessId()) + L")");
      return 0;
    }
  }
  if (command_fd < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] channel-ui-win(%d): CUI: CreateNamedPipe failed, GLE=%d. (%s)\n", __LINE__, errno,
                   Utf8ToWide(command_path).c_str());
    command_path.clear();
    return -1;
  }
  return 0;
}

// Looks for a user interface that came after start-up; quiet while there is
// none. True once one is reached and the command socket is made.
bool ReachLateUi() {
  SayPassedOverSocketFolders();
  const std::string event_path = ui_msg::EventSocketPath();
  const int fd = LocalSocketConnect(event_path, 1000, write_timeout_ms.load());
  if (fd < 0) return false;
  event_stalled = false;
  {
    std::lock_guard<std::mutex> hold(status_lock);
    event_fd = fd;
    awaiting_ui = false;
    if (last_status >= 0) {
      std::string msg;
      ui_msg::PutInt32(msg, last_status);
      SendToUi(msg);
    }
  }
  OpenCommandSocket();
  Logger::LogMsg(Logger::L_WARNING, kComponent,
                 L"[WARNING] channel-ui-win(%d): a user interface listens on %s now: it is told the status and "
                 L"file notices from here on, and commands are taken on %s\n",
                 __LINE__, Utf8ToWide(event_path).c_str(), Utf8ToWide(command_path).c_str());
  return command_fd >= 0;
}

}  // namespace

int IPC_Channel::Initialize() {
  if (wake_fds[0] < 0 && WakeLineOpen(wake_fds) == 0) wake_write_fd = wake_fds[1];

  SayPassedOverSocketFolders();
  const std::string event_path = ui_msg::EventSocketPath();
  event_stalled = false;
  event_fd = LocalSocketConnect(event_path, kConnectTimeoutMs, write_timeout_ms.load());
  if (event_fd < 0) {
    const int err = errno;
    awaiting_ui = true;
    if (err == EAGAIN || err == ETIMEDOUT) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] channel-ui-win(%d): Could not open pipe: 20 second wait timed out.\n",
                     __LINE__);
    } else {
      // The usual case: native_client left out, and no user interface runs.
      SayAlsoOnStderr(Logger::L_WARNING, L"[WARNING]", __LINE__,
                      L"Could not open pipe: no user interface is listening on " + Utf8ToWide(event_path) + L" (" +
                          Utf8ToWide(std::strerror(err)) +
                          L"): the daemon syncs on, waits for one there and takes no commands until it comes "
                          L"(a daemon meant to run without one is configured with native_client = true)");
    }
    return -1;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): pipe handle is valid.\n",
                 __LINE__);
  return OpenCommandSocket();
}

void IPC_Channel::InitializeWithoutUi() {
  if (wake_fds[0] < 0 && WakeLineOpen(wake_fds) == 0) wake_write_fd = wake_fds[1];
  without_ui = true;
  SayPassedOverSocketFolders();
  // The marker is made only where nothing stands: a file of that name that
  // another user made first (in /tmp) is never written through. One this
  // user left behind, naming no running process, is taken over; one naming
  // a running daemon of this user is left to it, and this daemon writes a
  // marker of its own.
  const std::string text = std::to_string(ProcessId()) + "\n";
  marker_path = ui_msg::NativeMarkerPath();
  int written = CreateNewPrivateFile(marker_path, text);
  // Kept apart: the checks below change errno.
  int create_error = written != 0 ? errno : 0;
  unsigned owner = 0;
  if (create_error == EEXIST && PathOwner(marker_path, &owner) == 0 && owner == UserId() &&
      ui_msg::RunningNativeDaemon() == 0) {
    FSRemoveFile(Utf8ToWide(marker_path));
    written = CreateNewPrivateFile(marker_path, text);
    create_error = written != 0 ? errno : 0;
  }
  if (create_error == EEXIST) {
    const std::string shared = marker_path;
    const int other = ui_msg::RunningNativeDaemon();
    marker_path = ui_msg::NativeMarkerPathOf(ProcessId());
    if (PathOwner(marker_path, &owner) == 0 && owner == UserId()) FSRemoveFile(Utf8ToWide(marker_path));
    written = CreateNewPrivateFile(marker_path, text);
    create_error = written != 0 ? errno : 0;
    if (written == 0) {
      SayAlsoOnStderr(Logger::L_WARNING, L"[WARNING]", __LINE__,
                      L"the native-client marker " + Utf8ToWide(shared) +
                          (other > 0 ? L" names another running daemon of this user (process " +
                                           std::to_wstring(other) + L")"
                                     : qarnstring(L" was made by another user")) +
                          L": this daemon (process " + std::to_wstring(ProcessId()) + L") marks itself in " +
                          Utf8ToWide(marker_path));
    }
  }
  if (written != 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] channel-ui-win(%d): cannot write %s (error %d): a user interface will take this "
                   L"daemon for one that is not running\n",
                   __LINE__, Utf8ToWide(marker_path).c_str(), create_error);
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
    if (ui_msg::MarkerPid(marker_path) == ProcessId()) FSRemoveFile(Utf8ToWide(marker_path));
    marker_path.clear();
  }
  without_ui = false;
  awaiting_ui = false;
  if (command_fd >= 0) {
    LocalSocketUnlink(command_path);
    LocalSocketClose(command_fd);
    command_fd = -1;
  }
  LocalSocketClose(event_fd.exchange(-1));
  // The handler may still run: let it see no line before the line goes.
  wake_write_fd = -1;
  LocalSocketClose(wake_fds[0]);
  LocalSocketClose(wake_fds[1]);
  wake_fds[0] = wake_fds[1] = -1;
  wait_failures = RepeatedFailure();  // a channel made later starts afresh
  {
    std::lock_guard<std::mutex> hold(status_lock);
    last_status = -1;
  }
  too_long_paths = 0;
  passed_over_said.clear();
  no_socket_folder_said = false;
  std::lock_guard<std::mutex> hold(send_failures_lock);
  send_failures = RepeatedFailure();
}

int IPC_Channel::WriteEvent(int status) {
  std::string msg;
  ui_msg::PutInt32(msg, status);
  std::unique_lock<std::mutex> hold(status_lock, std::defer_lock);
  if (status >= 0) {
    // Kept for a user interface that comes later (see ReachLateUi); the
    // lock keeps a newer status from overtaking it there.
    hold.lock();
    last_status = status;
  }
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
                     __LINE__, EscapedForLog(e.m_path).c_str());
    }
    return -1;
  }
  if (SendToUi(msg) != 0) return -1;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel-ui-win(%d): WriteFile done bytes written : %d\n",
                 __LINE__, static_cast<int>(msg.size()));
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] channel-ui-win(%d): WriteFileEventMsg to UI done, type %d, path: %s\n", __LINE__,
                 static_cast<int>(e.m_type), EscapedForLog(e.m_path).c_str());
  return 0;
}

int IPC_Channel::GetCmd(uint32_t& cmd) {
  // Without a user interface so far (said at start-up) each wait looks for
  // one, and fails quietly while there is none; the caller waits a second.
  if (command_fd < 0 && awaiting_ui && !ReachLateUi()) return -1;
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
      // Ordinary: another daemon of this user looking whether the socket is
      // in use connects and closes without a word.
      Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] channel-ui-win(%d): CUI: client disconnected. %d\n",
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

void IPC_Channel::Pause(unsigned ms) {
  if (wake_fds[0] < 0) {
    SleepMs(ms);
    return;
  }
  WakeLineWait(wake_fds[0], static_cast<int>(ms));
}

void IPC_Channel::SetCommandReadTimeout(int ms) { command_read_timeout_ms = ms; }

void IPC_Channel::SetWriteTimeout(int ms) { write_timeout_ms = ms; }
