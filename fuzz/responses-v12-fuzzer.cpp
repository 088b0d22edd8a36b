// Feeds arbitrary bytes as the protocol-1/2 server's answers. The first
// byte picks the reader: an object description alone, a response header of
// a chosen command, or the node operation (create or remove) whose request
// goes unread into the socket pair.

#include <cstddef>
#include <cstdint>

#include "error-code.h"
#include "fuzz-support.h"
#include "proto-client.h"

using fuzz::Check;

namespace {

void CheckInfo(const ObjectInfo& info, bool filled) {
  if (!filled) {
    // Untouched on failure.
    Check(info.sync_id == 77 && info.path == L"/untouched");
    return;
  }
  Check(ProtoIsSafePath(info.path));
  if (info.type != SFT_FILE) Check(info.metadata.size == 0 && info.metadata.hash.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  fuzz::FedChannel feed(data + 1, size - 1);
  Channel& ch = feed.channel();
  ObjectInfo info;
  info.sync_id = 77;
  info.path = L"/untouched";
  switch (choice % 4) {
    case 0: {
      const int rc = ProtoReadObjectInfo(ch, info);
      Check(rc <= 0);
      CheckInfo(info, rc == 0);
      break;
    }
    case 1: {
      int result = -1;
      const int rc = ProtoReadResponse(ch, static_cast<uint8_t>(choice >> 2), &result);
      Check(rc <= 0);
      Check(rc == 0 ? result >= 0 && result <= 255 : result == -1);
      Check(ProtoResp2ErrorCode(result) <= 0);
      break;
    }
    case 2:
    case 3: {
      const uint8_t op = choice % 4 == 2 ? FOP_CREATE : FOP_DEL;
      const int rc = ProtoDoNodeOperation(ch, L"session", 5, SFT_DIR, op, L"/a/b", info);
      Check(rc <= 0);
      CheckInfo(info, rc == 0 && op == FOP_CREATE);
      break;
    }
  }
  return 0;
}
