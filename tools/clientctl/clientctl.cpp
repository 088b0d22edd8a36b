// clientctl: plays the user interface of the client daemon.
//
//   clientctl listen                     create the event socket, accept the
//                                        daemon and print each message as a
//                                        line until the daemon goes away:
//                                          status 10 syncing
//                                          error -2 I/O error
//                                          file 1 added /docs/a.txt
//   clientctl stop|resume|pause|reload   send that command to the daemon
//
// Exit codes: 0 done; 1 usage; 2 the daemon is not there; 3 other failure;
// 4 the daemon runs as a native client and takes no commands.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel-ui.h"
#include "error-code.h"
#include "local-socket.h"
#include "process.h"
#include "utility.h"

namespace {

int wake_fds[2] = {-1, -1};

void OnStopSignal(int) { WakeLineRaise(wake_fds[1]); }

int Usage() {
  std::fprintf(stderr, "usage: clientctl listen | stop | resume | pause | reload\n");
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

  int result = 0;
  const int conn = LocalSocketAccept(listen_fd, wake_fds[0], -1);
  if (conn < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "clientctl: accept: %s\n", std::strerror(errno));
      result = 3;
    }
  } else {
    std::printf("daemon connected\n");
    std::fflush(stdout);
    char buf[ui_msg::kMaxFileRecord];
    for (;;) {
      const ssize_t n = LocalSocketRecv(conn, buf, sizeof(buf), wake_fds[0], -1);
      if (n == 0) {
        std::printf("daemon gone\n");
        break;
      }
      if (n < 0) {
        if (errno == EMSGSIZE) {
          std::printf("malformed message: too long\n");
          std::fflush(stdout);
          continue;
        }
        if (errno != EINTR) {
          std::fprintf(stderr, "clientctl: read: %s\n", std::strerror(errno));
          result = 3;
        }
        break;
      }
      PrintMessage(buf, n);
    }
    LocalSocketClose(conn);
  }
  LocalSocketUnlink(path);
  LocalSocketClose(listen_fd);
  std::fflush(stdout);
  return result;
}

int SendCommand(DaemonCtrl cmd) {
  const std::string path = ui_msg::CommandSocketPath();
  const int fd = LocalSocketConnect(path, 5000, 5000);
  if (fd < 0) {
    const int err = errno;
    if (const int pid = ui_msg::RunningNativeDaemon()) {
      std::fprintf(stderr,
                   "clientctl: the daemon (process %d) takes no commands: it runs as a native client "
                   "(native_client = true); stop it with SIGTERM or SIGINT\n",
                   pid);
      return 4;
    }
    std::fprintf(stderr, "clientctl: the daemon is not running (cannot reach %s: %s)\n", path.c_str(),
                 std::strerror(err));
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  const std::string verb = argv[1];
  if (verb == "listen") return Listen();
  const struct {
    const char* name;
    DaemonCtrl cmd;
  } commands[] = {{"stop", DC_STOP}, {"resume", DC_RESUME}, {"pause", DC_PAUSE}, {"reload", DC_RELOAD}};
  for (const auto& c : commands) {
    if (verb == c.name) return SendCommand(c.cmd);
  }
  return Usage();
}
