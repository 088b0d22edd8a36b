#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "utility.h"

namespace {

// What the thread that waits for the stop signals calls; null once the
// process no longer wants them (EndStopSignals). Read and cleared under
// the lock, so nothing the handler touches is torn down while it runs.
std::mutex stop_lock;
void (*stop_handler)(int) = nullptr;

}  // namespace

int InstallStopSignals(void (*handler)(int)) {
  // A thread that still takes the stop signals (one started before this
  // call) runs the handler.
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns with EINTR
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return -1;
  // Every other thread is started with them blocked, and one thread of
  // their own waits for them and runs the handler as an ordinary call: a
  // stop never depends on which thread the kernel picks, or on when a
  // runtime (a sanitizer's) gets round to an interrupted thread's handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  {
    std::lock_guard<std::mutex> hold(stop_lock);
    stop_handler = handler;
  }
  try {
    std::thread([stop] {
      for (;;) {
        int sig = 0;
        if (sigwait(&stop, &sig) != 0) continue;
        std::lock_guard<std::mutex> hold(stop_lock);
        if (stop_handler) stop_handler(sig);
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    return -1;
  }
  return 0;
}

void EndStopSignals() {
  std::lock_guard<std::mutex> hold(stop_lock);
  stop_handler = nullptr;
}

void SleepMs(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

qarnstring CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return Utf8ToWide(buf.data());
    if (errno != ERANGE) return qarnstring();
    buf.resize(buf.size() * 2);
  }
}

int ChangeDir(const qarnstring& path) { return chdir(WideToUtf8(path).c_str()) == 0 ? 0 : -1; }

qarnstring ResolvedPath(const qarnstring& path) {
  const qarnstring clean = MakeAbsolutePath(path, CurrentDir());
  // Resolve the longest prefix that exists; keep the rest as written.
  size_t cut = clean.size();
  for (;;) {
    const qarnstring head = cut == 0 ? qarnstring(L"/") : clean.substr(0, cut);
    if (char* real = realpath(WideToUtf8(head).c_str(), nullptr)) {
      qarnstring resolved = Utf8ToWide(real);
      std::free(real);
      return MakeAbsolutePath(resolved + clean.substr(cut), L"/");
    }
    if (cut == 0) return clean;
    cut = clean.rfind(L'/', cut - 1);
    if (cut == qarnstring::npos) return clean;
  }
}

int ProcessId() { return static_cast<int>(getpid()); }

bool ProcessExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int ClaimForLife(const qarnstring& path, int* holder) {
  if (holder) *holder = 0;
  const int fd = open(WideToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // A lock of the open file itself (flock): only this descriptor's close,
  // or the end of the process, lets it go.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK && holder) {
      char text[32] = {};
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n > 0) *holder = std::atoi(text);
    }
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? 1 : -1;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  // The claim holds whether or not the id is written: only what a refused
  // start can name depends on it.
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
  static_cast<void>(written);
  return 0;
}

unsigned UserId() { return static_cast<unsigned>(geteuid()); }

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

int OpenFileOwner(FILE* fp, unsigned* uid, unsigned* mode) {
  struct stat st {};
  if (fp == nullptr || fstat(fileno(fp), &st) != 0) return -1;
  *uid = static_cast<unsigned>(st.st_uid);
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  return 0;
}

int PathOwner(const std::string& path, unsigned* uid) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  *uid = static_cast<unsigned>(st.st_uid);
  return 0;
}

int CreateNewPrivateFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      errno = err;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    const int err = errno;
    unlink(path.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int FolderWritable(const qarnstring& path) {
  // The effective ids decide, as they do for the daemon's own writes.
  if (faccessat(AT_FDCWD, WideToUtf8(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}
