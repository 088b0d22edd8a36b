/*
 * Starts the helpers that network tests run against: a scripted control server and the test sync
 * server as child processes that print the port they took, a listener that never answers, and a
 * port nothing listens on. It also runs a program with its two output streams kept apart and sets
 * the time zone for a scope. Each helper holds its child process or socket for its own lifetime.
 */
#include "pathwend-support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

void PW::PrintTo(const IPPair& pair, std::ostream* os) {
  *os << "{" << pair.ip << ":" << pair.port << " mode " << pair.mode << "}";
}

ControlServer::ControlServer(const std::vector<std::string>& args) : record_(dir_ / "requests") {
  std::vector<std::string> argv = {"/usr/bin/env", "python3",
                                   std::string(SOURCE_DIR) + "/tests/support/control-server.py",
                                   "--record", record_, "--lifetime", "60"};
  // The default record file and lifetime come first; the caller's `args` follow them.
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv);
  // The server counts as up once it has printed a whole line; that line must start with "port ",
  // and the number after those 5 characters is the port, so "port 41234" gives 41234. Any other
  // first output throws with that output.
  const bool up = WaitFor([&] { return child_->Output().find('\n') != std::string::npos; }, 60000);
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
      WaitFor([&] { return child_->Output().find(mark) != std::string::npos; }, 60000);
  const std::string out = child_->Output();
  if (!up) throw std::runtime_error("sync server: " + out);
  port_ = std::atoi(out.c_str() + out.find(mark) + mark.size());
}

SilentListener::SilentListener(const std::string& ip) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  // The port is left 0 so the kernel picks one, which getsockname then reads back; an ip that does
  // not parse or any failing call closes the socket and throws.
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
  const int port = HoldRefusingPort();
  if (port < 0) throw std::runtime_error("no free port to hold");
  return port;
}

SplitRun RunSplit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeout_ms) {
  // A shell sends standard error to a file of its own, so the child's
  // captured output is standard output alone.
  TempDir dir;
  // "sh" fills $0, so "$@" is exactly `argv`; the error file's path comes through the environment
  // rather than the argument list.
  std::vector<std::string> cmd = {"/bin/sh", "-c", "exec \"$@\" 2>\"$QARN_ERR_FILE\"", "sh"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  std::vector<std::string> full_env = env;
  full_env.push_back("QARN_ERR_FILE=" + (dir / "err"));
  // Timing starts before the child is launched, so `seconds` includes its start-up.
  const auto start = std::chrono::steady_clock::now();
  Child child(cmd, full_env);
  SplitRun r;
  r.exit_code = child.Wait(timeout_ms);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = child.Output();
  r.err = ReadFile(dir / "err");
  return r;
}

ScopedTZ::ScopedTZ(const char* tz) {
  // The earlier value is kept, when there was one, so the destructor can put it back or unset TZ;
  // tzset makes the C library take up the change at once.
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
