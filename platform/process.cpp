#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "utility.h"

int InstallStopSignals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns with EINTR
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? 0 : -1;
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

int FolderWritable(const qarnstring& path) {
  // The effective ids decide, as they do for the daemon's own writes.
  if (faccessat(AT_FDCWD, WideToUtf8(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}
