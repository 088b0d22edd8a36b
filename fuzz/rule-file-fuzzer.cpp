// Feeds arbitrary bytes to the rule-file parser as a rule file. When the
// file is accepted, its rules are applied to fixed paths and to every line
// of the input read as a path, so the tests meet whatever the parser stored.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ob-filter.h"
#include "parser.h"

namespace {

// What every Filter must hold, whatever the input: a broken one stops the run.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckString(const char* s) {
  // Stored text is never empty (an empty prefix or name would match every
  // path) and never beyond the string limit.
  Check(s == nullptr || (s[0] != '\0' && std::strlen(s) <= kParserMaxString));
}

void CheckSet(const value_type_string_set& set) {
  Check(set.used <= set.capacity);
  Check(set.capacity == 0 || set.set != nullptr);
  for (size_t i = 0; i < set.used; ++i) {
    Check(set.set[i] != nullptr);
    CheckString(set.set[i]);
  }
}

void CheckFilter(const Filter& f) {
  CheckString(f.Common.black_char.str);
  CheckString(f.File.black_char.str);
  CheckString(f.Directory.black_char.str);
  CheckSet(f.Common.black_prefix);
  CheckSet(f.File.black_ext);
  CheckSet(f.File.black_name);
  CheckSet(f.File.black_prefix);
  CheckSet(f.Directory.black_name);
  CheckSet(f.Directory.black_prefix);
  CheckSet(f.EA.black_ea_name);
}

void CheckPathResult(int r) { Check(r <= 0 && r >= -6); }

const char* const kPaths[] = {
    "/", "", "/a", "/a/b/c.tar.gz", "/.tmp", "/x/Report.TMP", "/~lock.doc", "/~old/a.txt",
    "/desktop.ini/x.txt", "/a:b/c", "/abcdefghi/x", "/caf\xc3\xa9/\xc3\xa0.txt", "relative/x",
    "//a//b//", "/a.", "/\xff\xfe/\xc3",
};

void ApplyRules(const Filter* filter, const uint8_t* data, size_t size) {
  for (const char* path : kPaths) {
    CheckPathResult(filter_test_path(filter, false, path));
    CheckPathResult(filter_test_path(filter, true, path));
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 64; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    CheckPathResult(filter_test_path(filter, false, line.c_str()));
    CheckPathResult(filter_test_path(filter, true, line.c_str()));
    start = end + 1;
  }
  for (uint64_t size_value : {uint64_t{0}, uint64_t{1024}, UINT64_MAX}) {
    Check(filter_test_file_size(filter, size_value) == 0 || filter_test_file_size(filter, size_value) == -8);
    Check(filter_test_full_path_size(filter, size_value) == 0 ||
          filter_test_full_path_size(filter, size_value) == -9);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Filter filter;
  if (filter_init(&filter) != 0) {
    filter_destroy(&filter);
    return 0;
  }
  int r = PARSE_OK;
  if (size > 0) {
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!fp) {
      filter_destroy(&filter);
      return 0;
    }
    r = parse_stream(&filter, fp);
    std::fclose(fp);
  }
  Check(r == PARSE_OK || r == PARSE_UNDEFINED_KEYS || r == PARSE_FAILED);
  CheckFilter(filter);
  // Accepted as filter_read accepts; a refused file is destroyed first.
  const bool accepted =
      r == PARSE_OK || (r == PARSE_UNDEFINED_KEYS && filter.Version.major == 1 && filter.Version.minor > 0);
  if (!accepted) filter_destroy(&filter);
  ApplyRules(&filter, data, size);
  filter_destroy(&filter);
  return 0;
}
