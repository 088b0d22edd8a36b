// clientctl: plays the user interface of the client daemon.
//
//   clientctl listen                     create the event socket, accept the
//                                        daemons of this user and print each
//                                        message as a line until the last
//                                        one goes away (with more than one,
//                                        each line begins "process N: "):
//                                          status 10 syncing
//                                          error -2 I/O error
//                                          file 1 added /docs/a.txt
//   clientctl stop|resume|pause|reload   send that command to the daemon
//   clientctl --pid N stop|...           send it to the daemon of process N,
//                                        when more than one of this user runs
//
// Exit codes: 0 done; 1 usage; 2 the daemon is not there; 3 other failure;
// 4 the daemon runs as a native client and takes no commands.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel-ui.h"
#include "file-op.h"
#include "error-code.h"
#include "local-socket.h"
#include "process.h"
#include "utility.h"

namespace {

int wake_fds[2] = {-1, -1};

void OnStopSignal(int) { WakeLineRaise(wake_fds[1]); }

int Usage() {
  std::fprintf(stderr, "usage: clientctl listen | [--pid N] stop | resume | pause | reload\n");
  return 1;
}

const char* StatusWord(int32_t v) {
  switch (v) {
    case 10: return "syncing";
    case 11: return "idle";
    case 12: return "paused";
  }
  return nullptr;
}

// The event type of a file notice, in words.
const char* FileWord(int32_t type) {
  switch (type) {
    case 1: return "added";
    case 2: return "removed";
    case 3: return "changed";
    case 4: return "renamed";
  }
  return "unknown";
}

void PrintMessage(const char* data, ssize_t n) {
  if (n == static_cast<ssize_t>(ui_msg::kStatusSize)) {
    const int32_t v = ui_msg::GetInt32(data);
    if (v < 0) {
      std::printf("error %d %s\n", v, WideToUtf8(GetErrorString(v)).c_str());
    } else if (const char* word = StatusWord(v)) {
      std::printf("status %d %s\n", v, word);
    } else {
      std::printf("value %d\n", v);
    }
  } else {
    int32_t type;
    qarnstring path;
    if (ui_msg::DecodeFileRecord(data, static_cast<size_t>(n), type, path)) {
      std::printf("file %d %s %s\n", type, FileWord(type), WideToUtf8(path).c_str());
    } else {
      std::printf("malformed message of %d bytes\n", static_cast<int>(n));
    }
  }
  std::fflush(stdout);
}

int Listen() {
  const std::string path = ui_msg::EventSocketPath();
  const int listen_fd = LocalSocketListen(path);
  if (listen_fd < 0 && errno == EADDRINUSE) {
    std::fprintf(stderr, "clientctl: %s is in use: another user interface is listening\n", path.c_str());
    return 3;
  }
  if (listen_fd < 0) {
    std::fprintf(stderr, "clientctl: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return 3;
  }
  if (WakeLineOpen(wake_fds) != 0 || InstallStopSignals(OnStopSignal) != 0) {
    std::fprintf(stderr, "clientctl: %s\n", std::strerror(errno));
    LocalSocketUnlink(path);
    LocalSocketClose(listen_fd);
    return 3;
  }
  std::printf("listening on %s\n", path.c_str());
  std::fflush(stdout);

  // Every daemon of this user may connect: each is served until it goes,
  // and the run ends when the last one has gone. Once more than one has
  // connected, each line names the process it came from.
  int result = 0;
  struct Daemon {
    int fd;
    int pid;
  };
  std::vector<Daemon> daemons;
  bool several = false;
  for (;;) {
    std::vector<int> fds{listen_fd};
    for (const Daemon& d : daemons) fds.push_back(d.fd);
    const int ready = LocalSocketWaitAny(fds.data(), fds.size(), wake_fds[0]);
    if (ready < 0) {
      if (errno != EINTR) {
        std::fprintf(stderr, "clientctl: wait: %s\n", std::strerror(errno));
        result = 3;
      }
      break;
    }
    if (ready == 0) {
      const int conn = LocalSocketAccept(listen_fd, wake_fds[0], 0);
      if (conn < 0) {
        if (errno == EINTR) break;
        if (errno == ETIMEDOUT || errno == EACCES) continue;
        std::fprintf(stderr, "clientctl: accept: %s\n", std::strerror(errno));
        result = 3;
        break;
      }
      daemons.push_back({conn, LocalSocketPeerPid(conn)});
      several = several || daemons.size() > 1;
      std::printf("daemon connected (process %d)\n", daemons.back().pid);
      std::fflush(stdout);
      continue;
    }
    Daemon& d = daemons[static_cast<size_t>(ready - 1)];
    const std::string from = several ? "process " + std::to_string(d.pid) + ": " : std::string();
    char buf[ui_msg::kMaxFileRecord];
    const ssize_t n = LocalSocketRecv(d.fd, buf, sizeof(buf), wake_fds[0], -1);
    if (n > 0) {
      std::fputs(from.c_str(), stdout);
      PrintMessage(buf, n);
      continue;
    }
    if (n < 0 && errno == EMSGSIZE) {
      std::printf("%smalformed message: too long\n", from.c_str());
      std::fflush(stdout);
      continue;
    }
    if (n < 0 && errno == EINTR) break;
    if (n < 0) {
      std::fprintf(stderr, "clientctl: read: %s\n", std::strerror(errno));
      result = 3;
    }
    std::printf("%sdaemon gone\n", from.c_str());
    std::fflush(stdout);
    LocalSocketClose(d.fd);
    daemons.erase(daemons.begin() + (ready - 1));
    if (daemons.empty()) break;
  }
  for (const Daemon& d : daemons) LocalSocketClose(d.fd);
  LocalSocketUnlink(path);
  LocalSocketClose(listen_fd);
  std::fflush(stdout);
  return result;
}

// The other daemons of this user, as a hint after a line that `verb` could
// not be sent: where each one is reached.
void TellOtherDaemons(const std::string& verb, int except) {
  for (const ui_msg::DaemonSeen& d : ui_msg::OtherDaemons()) {
    if (d.pid == except) continue;
    if (d.native) {
      std::fprintf(stderr, "clientctl: the daemon of process %d runs as a native client and takes no commands\n",
                   d.pid);
    } else {
      std::fprintf(stderr, "clientctl: the daemon of process %d takes commands on %s: clientctl --pid %d %s\n", d.pid,
                   d.path.c_str(), d.pid, verb.c_str());
    }
  }
}

int NativeAnswer(int pid) {
  std::fprintf(stderr,
               "clientctl: the daemon (process %d) takes no commands: it runs as a native client "
               "(native_client = true); stop it with SIGTERM or SIGINT\n",
               pid);
  return 4;
}

// Sends `cmd` to the daemon on the shared command socket, or with `pid` to
// that process's daemon: on a socket of its own when it has one, else on the
// shared socket, and then only when that process listens there.
int SendCommand(DaemonCtrl cmd, const std::string& verb, int pid) {
  const std::string shared = ui_msg::CommandSocketPath();
  std::string path = shared;
  if (pid > 0) {
    if (ui_msg::RunningNativeDaemon() == pid || ui_msg::MarkerPid(ui_msg::NativeMarkerPathOf(pid)) == pid) {
      return NativeAnswer(pid);
    }
    if (IsFileExist(Utf8ToWide(ui_msg::CommandSocketPathOf(pid)))) path = ui_msg::CommandSocketPathOf(pid);
  }
  const int fd = LocalSocketConnect(path, 5000, 5000);
  if (fd < 0) {
    const int err = errno;
    if (pid > 0) {
      std::fprintf(stderr, "clientctl: no daemon of process %d takes commands (cannot reach %s: %s)\n", pid,
                   path.c_str(), std::strerror(err));
      TellOtherDaemons(verb, pid);
      return 2;
    }
    if (const int native = ui_msg::RunningNativeDaemon()) return NativeAnswer(native);
    std::fprintf(stderr, "clientctl: the daemon is not running (cannot reach %s: %s)\n", path.c_str(),
                 std::strerror(err));
    TellOtherDaemons(verb, 0);
    return 2;
  }
  // The shared socket belongs to the first daemon of this user: a command
  // meant for another process must not reach it.
  const int listener = LocalSocketPeerPid(fd);
  if (pid > 0 && listener != pid) {
    LocalSocketClose(fd);
    std::fprintf(stderr, "clientctl: no daemon of process %d takes commands (%s is process %d's)\n", pid,
                 path.c_str(), listener);
    TellOtherDaemons(verb, pid);
    return 2;
  }
  std::string msg;
  ui_msg::PutInt32(msg, static_cast<int32_t>(cmd));
  const int r = LocalSocketSend(fd, msg.data(), msg.size(), false);
  const int err = errno;
  LocalSocketClose(fd);
  if (r != 0) {
    std::fprintf(stderr, "clientctl: cannot send the command: %s\n", std::strerror(err));
    return 3;
  }
  // With more than one daemon of this user, say which one took it.
  if (pid <= 0 && !ui_msg::OtherDaemons().empty()) {
    std::fprintf(stderr, "clientctl: %s went to the daemon of process %d on %s\n", verb.c_str(), listener,
                 path.c_str());
    TellOtherDaemons(verb, listener);
  }
  return 0;
}

// Names the folders passed over for the sockets (another user's, a link, one
// others may write in), as the daemon does: both look past them to the same
// folder.
void SayPassedOverFolders() {
  std::vector<std::string> passed_over;
  const std::string dir = LocalSocketDir(passed_over);
  const int err = errno;
  for (const std::string& folder : passed_over) {
    std::fprintf(stderr, "clientctl: the socket folder %s is not used: the sockets are in %s\n", folder.c_str(),
                 dir.empty() ? "no folder" : dir.c_str());
  }
  if (dir.empty()) {
    std::fprintf(stderr, "clientctl: no folder for the sockets can be had (%s): set TALLOWMERE_PIPE_DIR to a folder "
                 "of this user's own\n", std::strerror(err));
  }
}

// The process id of "--pid N", or -1 when `text` is not a positive number.
int ParsePid(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int pid = std::stoi(text);
  return pid > 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0;
  if (argc == 4 && std::string(argv[1]) == "--pid") {
    if ((pid = ParsePid(argv[2])) < 0) return Usage();
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) return Usage();
  const std::string verb = argv[1];
  SayPassedOverFolders();
  if (verb == "listen" && pid == 0) return Listen();
  const struct {
    const char* name;
    DaemonCtrl cmd;
  } commands[] = {{"stop", DC_STOP}, {"resume", DC_RESUME}, {"pause", DC_PAUSE}, {"reload", DC_RELOAD}};
  for (const auto& c : commands) {
    if (verb == c.name) return SendCommand(c.cmd, verb, pid);
  }
  return Usage();
}
