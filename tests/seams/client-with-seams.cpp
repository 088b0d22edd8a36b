// The daemon as the tests run it when they need a disk that runs full: the
// full-disk seam is armed from the environment (QARN_FAIL_WRITES, the path
// of its control file) before the daemon's own main runs. The shipped daemon
// reads no such variable.
#undef main

#include <cstdlib>

#include "file-op-seam.h"

int ClientMain(int argc, char** argv);

int main(int argc, char** argv) {
  const char* control = std::getenv("QARN_FAIL_WRITES");
  if (control && control[0] == '/') FSSetFullDiskControl(control);
  return ClientMain(argc, argv);
}
