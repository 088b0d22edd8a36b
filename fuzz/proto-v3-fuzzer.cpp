// Feeds arbitrary bytes as the protocol-3 server's answers: the upload
// acknowledgement followed by the upload response, the download response
// (content into temporary files of a private folder) or the removal
// response; the first byte picks which.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz-support.h"
#include "proto-v3.h"

using fuzz::Check;

namespace {

// An object id is set whole or not at all, and only to a safe path.
void CheckObject(const ObjectID& obj) {
  if (obj.path.empty()) {
    Check(obj.sync_id == 0);
  } else {
    Check(ProtoIsSafePath(obj.path));
  }
}

bool Exists(const qarnstring& path) {
  struct stat st;
  return !path.empty() && ::stat(WideToUtf8(path).c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = TempFile::initialize(Utf8ToWide(fuzz::TempFolder())) == 0;
  Check(ready);
  if (size == 0) return 0;
  fuzz::FedChannel feed(data + 1, size - 1);
  Channel& ch = feed.channel();
  switch (data[0] % 3) {
    case 0: {
      uint32_t ack = 0;
      int rc = ProtoReadUploadAck(ch, &ack);
      Check(rc <= 0);
      if (rc != 0) break;
      UploadResponse response;
      rc = ProtoReadUploadResponse(ch, response);
      Check(rc <= 0);
      CheckObject(response.obj);
      if (rc != 0) Check(response.alive == 0);
      break;
    }
    case 1: {
      qarnstring file_path, mac_path;
      {
        DownloadResponse response;
        const int rc = ProtoReadDownloadResponse(ch, response);
        Check(rc <= 0);
        if (rc != 0) Check(response.alive == 0);
        CheckObject(response.obj);
        if (rc == 0 && response.code == SPROTO_RES_OK) {
          Check(!response.obj.path.empty());
          if (response.data_blocks & BLK_FILE) {
            Check(response.new_obj_type != SFT_DIR);
            Check(Exists(response.file.getTempPath()));
          }
        }
        file_path = response.file.getTempPath();
        mac_path = response.mac_attr.getTempPath();
      }
      // The response owned its temporary files: none outlives it.
      Check(!Exists(file_path) && !Exists(mac_path));
      break;
    }
    case 2: {
      RemoveResponse response;
      const int rc = ProtoReadRemoveResponse(ch, response);
      Check(rc <= 0);
      if (rc != 0) Check(response.alive == 0);
      break;
    }
  }
  return 0;
}
