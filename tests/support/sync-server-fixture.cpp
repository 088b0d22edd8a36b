#include "sync-server-fixture.h"

#include <csignal>
#include <cstdlib>

std::string SyncServerProcess::Binary() { return std::string(TOOLS_BIN_DIR) + "/sync-server/sync-server"; }

SyncServerProcess::SyncServerProcess(const std::vector<std::string>& extra) { Start(extra); }

SyncServerProcess::~SyncServerProcess() { Stop(); }

void SyncServerProcess::Start(const std::vector<std::string>& extra) {
  // A restart listens on the port the clients already know.
  const std::string listen = "127.0.0.1:" + std::to_string(last_port_ > 0 ? last_port_ : 0);
  std::vector<std::string> argv = {Binary(), "--listen", listen, "--root", root()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  extra_ = extra;
  child_ = std::make_unique<Child>(argv);
  port_ = -1;
  const std::string marker = "listening on 127.0.0.1:";
  WaitFor([&] { return child_->Output().find(marker) != std::string::npos; }, 5000);
  const std::string out = child_->Output();
  const size_t at = out.find(marker);
  if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + marker.size());
  if (port_ > 0) last_port_ = port_;
}

void SyncServerProcess::Stop() {
  if (child_) {
    child_->Signal(SIGTERM);
    child_->Wait(5000);
  }
  port_ = -1;
}

void SyncServerProcess::Restart(const std::vector<std::string>& extra) {
  Stop();
  Start(extra);
}
