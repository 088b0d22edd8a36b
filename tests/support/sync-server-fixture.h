#ifndef QARN_TEST_SYNC_SERVER_FIXTURE_H
#define QARN_TEST_SYNC_SERVER_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "test-support.h"

// The test sync server running on 127.0.0.1 at a port the system picks,
// with its tree and database in a private temporary folder.
class SyncServerProcess {
 public:
  // Starts the server with `extra` options; the folder survives Restart.
  explicit SyncServerProcess(const std::vector<std::string>& extra = {});
  ~SyncServerProcess();

  // Stops the server and starts it again on the same port, folder and
  // database, with the same options or with `extra` in their place.
  void Restart() { Restart(extra_); }
  void Restart(const std::vector<std::string>& extra);
  void Stop();

  int port() const { return port_; }
  std::string root() const { return dir_ / "root"; }
  std::string db() const { return dir_ / "root.sqlite"; }
  bool running() const { return port_ > 0; }
  std::string Output() const { return child_ ? child_->Output() : std::string(); }

  static std::string Binary();

 private:
  void Start(const std::vector<std::string>& extra);

  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = -1;
  int last_port_ = -1;
  std::vector<std::string> extra_;
};

#endif
