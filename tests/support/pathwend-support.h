#ifndef QARN_PATHWEND_SUPPORT_H
#define QARN_PATHWEND_SUPPORT_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pw-utils.h"
#include "test-support.h"

namespace PW {
// Readable candidates in test failures.
void PrintTo(const IPPair& pair, std::ostream* os);
}  // namespace PW

// The scripted control server (tests/support/control-server.py) on
// 127.0.0.1 at a port the system chose. `args` script its answers (--reply
// TEXT, --empty, --silent); every request is recorded for Requests().
class ControlServer {
 public:
  explicit ControlServer(const std::vector<std::string>& args);
  int port() const { return port_; }
  // The requests received so far, one JSON object a line.
  std::string Requests() const { return ReadFile(record_); }

 private:
  TempDir dir_;
  std::string record_;
  std::unique_ptr<Child> child_;
  int port_ = -1;
};

// The test sync server (tools/sync-server) listening on `ip` at a port the
// system chose, reporting `server_id` in the connection test.
class SyncServer {
 public:
  SyncServer(const std::string& ip, const std::string& server_id);
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = -1;
};

// A listener on `ip` that completes connections (the system's backlog
// accepts them) but never reads or answers.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A port that nothing listens on at any local address, held for the rest
// of the test process (see HoldRefusingPort).
int ClosedLoopbackPort();

// A program run with standard output and standard error kept apart.
struct SplitRun {
  int exit_code = -1;  // exit status, 128 + signal, or -1 when still running at the time limit
  std::string out;
  std::string err;
  double seconds = 0;  // how long it ran
};
SplitRun RunSplit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeout_ms = 60000);

// Sets the TZ environment variable for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();

 private:
  bool had_ = false;
  std::string old_;
};

#endif
