// The daemon as the tests run it when they need a disk that runs full, fewer
// watches or a server that answers late: the seams are armed from the
// environment before the daemon's own main runs (QARN_FAIL_WRITES, the path
// of the full-disk control file; QARN_WATCH_LIMIT, the most watches the
// folder watcher takes; QARN_UNWATCHED_RESCAN_MS, how often folders without
// a watch are rescanned; QARN_WAIT_SLICE_MS, the channels' waiting slice, so
// that a server answering late spends a channel's budget in a fraction of a
// second). The shipped daemon reads no such variable.
#undef main

#include <cstdlib>

#include "channel.h"
#include "detector.h"
#include "file-op-seam.h"
#include "folder-watch.h"

int ClientMain(int argc, char** argv);

int main(int argc, char** argv) {
  const char* control = std::getenv("QARN_FAIL_WRITES");
  if (control && control[0] == '/') FSSetFullDiskControl(control);
  if (const char* limit = std::getenv("QARN_WATCH_LIMIT")) FolderWatch::SetDefaultWatchLimit(std::strtoul(limit, nullptr, 10));
  if (const char* ms = std::getenv("QARN_UNWATCHED_RESCAN_MS")) {
    Detector::SetUnwatchedRescanInterval(static_cast<unsigned>(std::strtoul(ms, nullptr, 10)));
  }
  if (const char* slice = std::getenv("QARN_WAIT_SLICE_MS")) Channel::SetWaitSlice(static_cast<unsigned>(std::atoi(slice)));
  return ClientMain(argc, argv);
}
