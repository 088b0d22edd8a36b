#include "black-list-v2.h"

#include <string>

#include "file-op.h"
#include "utility.h"

namespace {

// The UTF-8 form of `wide`, when it has an exact one: no NUL (the filter
// reads C strings, so the rest would be dropped) and only Unicode scalar
// values (anything else would be tested as U+FFFD, not as itself).
bool ExactUtf8(const qarnstring& wide, std::string& out) {
  for (const wchar_t c : wide) {
    const auto u = static_cast<uint32_t>(c);
    if (u == 0 || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return false;
  }
  out = WideToUtf8(wide);
  return true;
}

}  // namespace

BlackList2::BlackList2() : loaded(false) { filter_init(&filter); }

BlackList2::~BlackList2() { Clear(); }

void BlackList2::Clear() {
  // Also when nothing was loaded: the initial filter holds slots too.
  filter_destroy(&filter);
  loaded = false;
}

int BlackList2::Load(const qarnstring& path, std::string* reason) {
  Clear();
  if (filter_init(&filter) != 0) {
    filter_destroy(&filter);
    if (reason) *reason = "out of memory";
    return -1;
  }
  std::string native;
  if (!ExactUtf8(path, native)) {
    if (reason) *reason = "its path has no UTF-8 form";
    return -1;
  }
  // A FIFO, socket or device is no rule file; opening a FIFO would wait for
  // a writer forever.
  FILE_INFO info;
  if (FSStat(path, info) == 0 && info.isExist && info.type == FT_ERR) {
    if (reason) *reason = "is not a regular file (a FIFO, socket or device)";
    return -1;
  }
  const int r = filter_read(&filter, native.c_str(), reason);
  loaded = r == 0;
  return r;
}

int BlackList2::TestPath(const qarnstring& path, bool is_dir) const {
  std::string native;
  if (!ExactUtf8(path, native)) return FILTER_BAD_PATH;
  return filter_test_path(&filter, is_dir, native.c_str());
}

int BlackList2::TestFilePath(const qarnstring& path) const { return TestPath(path, false); }

int BlackList2::TestDirectoryPath(const qarnstring& path) const { return TestPath(path, true); }

int BlackList2::TestFileSize(uint64_t size) const { return filter_test_file_size(&filter, size); }

int BlackList2::TestFullPathSize(uint64_t size) const {
  return filter_test_full_path_size(&filter, size);
}
