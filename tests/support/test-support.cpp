#include "test-support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "log.h"
#include "utility.h"

bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, const std::function<int()>& call, int* result) {
  auto running = std::async(std::launch::async, call);
  const bool returned = running.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!returned) {
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  *result = running.get();
  return returned;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qarn-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so a test that locked a folder is cleaned too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

qarnstring TempDir::wpath() const { return Utf8ToWide(path_); }

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ProblemLinesExcept(const std::string& log, const std::vector<std::string>& expected) {
  std::istringstream in(log);
  std::string line, found;
  while (std::getline(in, line)) {
    size_t at = line.find("[ERROR]");
    if (at == std::string::npos) at = line.find("[WARNING]");
    if (at == std::string::npos) at = line.find("[CRIT]");
    if (at == std::string::npos) continue;
    bool known = false;
    for (const std::string& e : expected) known = known || line.find(e) != std::string::npos;
    if (!known) found += line.substr(at) + "\n";
  }
  return found;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

namespace {

int StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& out_path) {
  // Everything the child needs is made before the fork: the test process
  // runs threads, and a child of a threaded process may only make calls
  // that take no lock (an allocation could wait for ever on a lock another
  // thread held at the fork) until it runs the program.
  std::vector<std::string> vars;
  auto name_of = [](const std::string& var) { return var.substr(0, var.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || name_of(given) == name_of(var);
    if (!replaced) vars.push_back(var);
  }
  // As putenv, one after the other: the last given value of a name wins,
  // and a given variable without "=" only removes that variable.
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later = later || name_of(env[j]) == name_of(env[i]);
    if (!later && env[i].find('=') != std::string::npos) vars.push_back(env[i]);
  }
  std::vector<char*> envp;
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A new, empty file of a name no other file has: a name made of the process
// id could be that of a file a killed test process left behind, and the
// parent would read the old process's output (a dead server's port) before
// the child had truncated it.
std::string OutPath() {
  char name[] = "/tmp/qarn-test-out-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child(argv, env);
  RunResult r;
  r.exit_code = child.Wait(60000);
  r.out = child.Output();
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : out_path_(OutPath()) {
  pid_ = StartProcess(argv, env, out_path_);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  unlink(out_path_.c_str());
}

bool Child::Signal(int sig) { return !reaped_ && kill(pid_, sig) == 0; }

int Child::Wait(int timeout_ms) {
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = DecodeStatus(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::Output() { return ReadFile(out_path_); }

namespace {

// Every test starts with the logger as a fresh process has it: a console log
// on standard error. Under ctest each test runs in a process of its own; this
// keeps a whole run of the test program in one process equally reliable.
class FreshLoggerPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    Logger::Initialize(Logger::STDERR_LOGGER, "", "/nonexistent/levels", 20);
  }
};

const bool kFreshLoggerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLoggerPerTest);
  return true;
}();

}  // namespace

bool WrittenThenKilled(const std::function<void()>& write) {
  const pid_t pid = fork();
  if (pid == 0) {
    write();
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

namespace {
// How far a descriptor of this process that names `real` has read it; -1
// when none does.
long long ReadPosition(const std::string& real) {
  long long pos = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() != real) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    long long value = 0;
    while (info >> key >> value) {
      if (key == "pos:") pos = std::max(pos, value);
    }
  }
  return pos;
}
}  // namespace

struct MidReadEdit::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> edited{false};
  std::atomic<bool> touched{false};
  std::thread writer;
};

MidReadEdit::MidReadEdit(const std::string& path, time_t mtime) : state_(new State) {
  const std::string real = std::filesystem::canonical(path).string();
  State* st = state_;
  st->writer = std::thread([st, real, mtime] {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    while (!st->stop) {
      if (ReadPosition(real) > (1 << 20)) {
        const int fd = open(real.c_str(), O_RDWR);
        unsigned char byte = 0;
        if (fd >= 0 && pread(fd, &byte, 1, 0) < 0) byte = 0;
        byte ^= 0x5a;
        const bool wrote = fd >= 0 && pwrite(fd, &byte, 1, 0) == 1;
        if (fd >= 0) close(fd);
        st->edited = wrote && utimensat(AT_FDCWD, real.c_str(), times, 0) == 0;
        return;
      }
      utimensat(AT_FDCWD, real.c_str(), times, 0);
      st->touched = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The file is recent before the reader first looks at it.
  while (!st->touched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool MidReadEdit::Stop() {
  state_->stop = true;
  if (state_->writer.joinable()) state_->writer.join();
  return state_->edited;
}

MidReadEdit::~MidReadEdit() {
  Stop();
  delete state_;
}

int HoldRefusingPort(const std::string& ip, int port) {
  // No SO_REUSEADDR: with it, another socket that sets it too could bind
  // the same address and listen.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return ntohs(addr.sin_port);  // the socket stays open for the process's life
}

namespace {

// Runs `body` in a child as uid 65534; true when it returned 0.
template <typename F>
bool AsOtherUser(F body) {
  if (geteuid() != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool MkdirAsOtherUser(const std::string& path, mode_t mode) {
  return AsOtherUser([&] { return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0; });
}

bool WriteFileAsOtherUser(const std::string& path, const std::string& content, mode_t mode) {
  return AsOtherUser([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                    fchmod(fd, mode) == 0;
    close(fd);
    return ok;
  });
}

bool SymlinkAsOtherUser(const std::string& target, const std::string& path) {
  return AsOtherUser([&] { return symlink(target.c_str(), path.c_str()) == 0; });
}

OtherUserListener::OtherUserListener(const std::string& path) {
  if (geteuid() != 0) return;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  pid_ = fork();
  if (pid_ == 0) {
    close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // Open to all, as a squatter would make it.
    if (fd < 0 || fchmod(fd, 0777) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 16) != 0) {
      _exit(1);
    }
    char byte = 'r';
    if (write(report[1], &byte, 1) != 1) _exit(1);
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) {
        byte = 'a';
        if (write(report[1], &byte, 1) != 1) _exit(1);
        close(conn);
      }
    }
  }
  close(report[1]);
  report_fd_ = report[0];
  char byte = 0;
  ok_ = pid_ > 0 && read(report_fd_, &byte, 1) == 1 && byte == 'r';
  if (ok_) fcntl(report_fd_, F_SETFL, O_NONBLOCK);
}

int OtherUserListener::Accepted() {
  char buf[64];
  ssize_t n;
  while (report_fd_ >= 0 && (n = read(report_fd_, buf, sizeof buf)) > 0) accepted_ += static_cast<int>(n);
  return accepted_;
}

OtherUserListener::~OtherUserListener() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (report_fd_ >= 0) close(report_fd_);
}

std::string MountSmallDisk(const std::string& path, const std::string& size) {
  if (unshare(CLONE_NEWNS) == 0) mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (mount("qarn-test", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
    return std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
  }
  return "";
}

std::string ResizeSmallDisk(const std::string& path, const std::string& size) {
  if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) != 0) return std::strerror(errno);
  return "";
}
