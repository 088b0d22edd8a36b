#include "pathwend-support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

void PW::PrintTo(const IPPair& pair, std::ostream* os) {
  *os << "{" << pair.ip << ":" << pair.port << " mode " << pair.mode << "}";
}

ControlServer::ControlServer(const std::vector<std::string>& args) : record_(dir_ / "requests") {
  std::vector<std::string> argv = {"/usr/bin/env", "python3",
                                   std::string(SOURCE_DIR) + "/tests/support/control-server.py",
                                   "--record", record_, "--lifetime", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv);
  const bool up = WaitFor([&] { return child_->Output().find('\n') != std::string::npos; }, 10000);
  const std::string out = child_->Output();
  if (!up || out.rfind("port ", 0) != 0) throw std::runtime_error("control server: " + out);
  port_ = std::atoi(out.c_str() + 5);
}

SyncServer::SyncServer(const std::string& ip, const std::string& server_id) {
  child_ = std::make_unique<Child>(std::vector<std::string>{
      std::string(TOOLS_BIN_DIR) + "/sync-server/sync-server", "--listen", ip + ":0", "--root",
      dir_ / "root", "--server-id", server_id});
  const std::string mark = "listening on " + ip + ":";
  const bool up =
      WaitFor([&] { return child_->Output().find(mark) != std::string::npos; }, 10000);
  const std::string out = child_->Output();
  if (!up) throw std::runtime_error("sync server: " + out);
  port_ = std::atoi(out.c_str() + out.find(mark) + mark.size());
}

SilentListener::SilentListener(const std::string& ip) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("silent listener on " + ip);
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { close(fd_); }

int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

SplitRun RunSplit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeout_ms) {
  TempDir dir;
  const std::string out_path = dir / "out";
  const std::string err_path = dir / "err";
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  SplitRun r;
  int status = 0;
  const auto end = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) setenv("TZ", old_.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
