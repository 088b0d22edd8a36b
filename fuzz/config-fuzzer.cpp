// Feeds arbitrary bytes as the configuration file: a refused file leaves
// nothing behind and names its line and what is wrong there, and every value
// read can be asked for as a number.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "fuzz-support.h"
#include "utility.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempFolder() + "/config";
  Check(fuzz::WriteFile(path, data, size));
  Config config;
  int line = 0;
  std::string why;
  const int rc = config.read(path.c_str(), &line, &why);
  Check(rc == 0 || rc == -1);
  if (rc == -1) Check(config.begin() == config.end() && line > 0 && !why.empty());
  for (auto& entry : config) (void)config.get_int(entry.first);
  ::unlink(path.c_str());
  return 0;
}
