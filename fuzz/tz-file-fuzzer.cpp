// Feeds arbitrary bytes as the time-zone file: the first two bytes give the
// local standard offset the stand-in reports, the rest is the file. The list
// of control servers is never empty.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz-support.h"
#include "host-lookup-stand-in.h"
#include "pw-utils.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempFolder() + "/tz.json";
  if (size < 2) return 0;
  fuzz::g_utc_offset_minutes = static_cast<int16_t>(data[0] << 8 | data[1]);
  Check(fuzz::WriteFile(path, data + 2, size - 2));
  std::vector<PW::IPPair> servers;
  Check(PW::QarnCtrlServIpGet(path, servers) == 0);
  Check(!servers.empty());
  ::unlink(path.c_str());
  return 0;
}
