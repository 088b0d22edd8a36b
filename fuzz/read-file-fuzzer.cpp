// Feeds arbitrary bytes as a content transfer received into a file of a
// private folder: the file never holds more than the declared length, and a
// transfer that succeeds holds exactly its declared length.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz-support.h"
#include "proto-common.h"
#include "utility.h"

using fuzz::Check;

namespace {

// The DELTALEN value the input declares, when it has one where expected.
bool DeclaredLength(const uint8_t* data, size_t size, uint64_t& length) {
  if (size < 11 || data[0] != SPROTO_ID_DELTATYPE || data[2] != SPROTO_ID_DELTALEN) return false;
  length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | data[3 + i];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempFolder() + "/content";
  fuzz::FedChannel feed(data, size);
  uint8_t kind = 0xEE;
  const int rc = ProtoReadFile(feed.channel(), &kind, Utf8ToWide(path));
  Check(rc <= 0);
  struct stat st;
  Check(::stat(path.c_str(), &st) == 0);
  uint64_t length = 0;
  const bool declared = DeclaredLength(data, size, length);
  if (rc == 0) {
    Check(declared && static_cast<uint64_t>(st.st_size) == length);
    Check(kind == data[1]);
  } else if (declared) {
    Check(static_cast<uint64_t>(st.st_size) <= length);
  }
  ::unlink(path.c_str());
  return 0;
}
