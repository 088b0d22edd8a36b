#include "process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <ctime>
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
