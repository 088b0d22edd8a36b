// Feeds arbitrary bytes as the answer to a connection request, and as the
// answer to a connection test (the first byte picks which).

#include <cstddef>
#include <cstdint>

#include "fuzz-support.h"
#include "proto-client.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::FedChannel feed(data + 1, size - 1);
  if (data[0] & 1) {
    int version = -1;
    qarnstring serial = L"s", server_id = L"i";
    const int rc = ProtoReadTestConnResponse(feed.channel(), &version, serial, server_id);
    Check(rc <= 0);
    Check(rc == 0 ? version >= 0 && version <= 255 : version == -1);
  } else {
    uint32_t alive = 12345;
    const int rc = ProtoReadConnResponse(feed.channel(), &alive);
    // On OK the count of the ALIVE section read (5); a refusal sets no time.
    Check(rc <= 0 || rc == 5);
    if (rc < 0 && alive != 12345) Check(alive == 0);
  }
  return 0;
}
