// Feeds arbitrary bytes as the exception list file. Every record read names
// a place inside the watched folder, and what is written back reads back to
// the same records.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "excep-list.h"
#include "fuzz-support.h"
#include "proto-common.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempFolder() + "/excep.list";
  Check(fuzz::WriteFile(path, data, size));
  ExcepList list;
  const int rc = list.read(path);
  Check(rc == 0 || rc == -1);
  for (const auto& [key, e] : list) {
    Check(key == e.m_path);
    Check(!e.m_path.empty() && e.m_path[0] == L'/' && ProtoIsSafePath(e.m_path));
    Check(e.m_type != Event::EV_RENAME && e.m_type != Event::EV_EMPTY);
  }
  Check(list.write(path) == 0);
  ExcepList again;
  Check(again.read(path) == 0);
  Check(again.list.size() == list.list.size());
  auto a = list.begin();
  for (auto b = again.begin(); b != again.end(); ++a, ++b) {
    Check(a->first == b->first && a->second.m_type == b->second.m_type && a->second.m_mode == b->second.m_mode &&
          a->second.m_syncID == b->second.m_syncID);
  }
  ::unlink(path.c_str());
  return 0;
}
