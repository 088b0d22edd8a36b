// The daemon as the tests run it when they need a disk that runs full: the
// full-disk seam is armed from the environment (QARN_FAIL_WRITES, the path
// of its control file) before the daemon's own main runs. QARN_WAIT_SLICE_MS
// shortens the channels' waiting slice, so that a server answering late
// spends a channel's budget in a fraction of a second. The shipped daemon
// reads no such variable.
#undef main

#include <cstdlib>

#include "channel.h"
#include "file-op-seam.h"

int ClientMain(int argc, char** argv);

int main(int argc, char** argv) {
  const char* control = std::getenv("QARN_FAIL_WRITES");
  if (control && control[0] == '/') FSSetFullDiskControl(control);
  if (const char* slice = std::getenv("QARN_WAIT_SLICE_MS")) Channel::SetWaitSlice(static_cast<unsigned>(std::atoi(slice)));
  return ClientMain(argc, argv);
}
