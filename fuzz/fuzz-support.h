// What the fuzz targets share: a Channel that reads the fuzz input as the
// server's bytes, a private temporary folder, and the input as a file.
#ifndef QARN_FUZZ_SUPPORT_H
#define QARN_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "channel.h"

namespace fuzz {

// A hard stop for a broken invariant: libFuzzer keeps the input.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Once per process: a short waiting slice (a short input then fails at
// once, never after the production budget) and no SIGPIPE.
void Setup();

// A channel over one end of a socket pair whose other end sends `data` and
// then shuts its sending side, so reads past the input end with ERR_IO.
// Whatever the code under test sends lands unread in the other end.
class FedChannel {
 public:
  FedChannel(const uint8_t* data, size_t size);
  ~FedChannel();
  FedChannel(const FedChannel&) = delete;
  FedChannel& operator=(const FedChannel&) = delete;

  Channel& channel() { return ch; }

 private:
  Channel ch;
  int peer = -1;
  std::thread writer;  // only for an input the socket buffer cannot hold
};

// A folder of this process's own, made on first use and removed at exit:
// every target removes what it creates there.
const std::string& TempFolder();

// Writes `data` to `path` (created or truncated); false when that fails.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz

#endif
