#ifndef QARN_FILTER_OB_FILTER_H
#define QARN_FILTER_OB_FILTER_H

#include <cstdint>
#include <string>

#include "value-type.h"

// The rule file in memory: which names, characters, prefixes, extensions and
// sizes are never synchronised. A Filter is filled by filter_read (or parse)
// and then only read; the tests below may run on several threads at once.
// Plain structures: never copy a Filter.

struct VersionSection {
  int32_t major;
  int32_t minor;
};

struct CommonSection {
  value_type_string black_char;
  value_type_string_set black_prefix;
  uint64_t max_length;  // bytes of one name; 0: no limit
  uint64_t max_path;    // characters of the full local path; 0: no limit
};

struct FileSection {
  value_type_string black_char;
  value_type_string_set black_ext;
  value_type_string_set black_name;
  value_type_string_set black_prefix;
  uint64_t max_size;  // bytes; 0: no limit
};

struct DirectorySection {
  value_type_string black_char;
  value_type_string_set black_name;
  value_type_string_set black_prefix;
};

// Read with the file; no test applies it.
struct EASection {
  value_type_string_set black_ea_name;
};

struct Filter {
  VersionSection Version;
  CommonSection Common;
  FileSection File;
  DirectorySection Directory;
  EASection EA;
};

// Puts a Filter that holds nothing (new, or after filter_destroy) into its
// initial state: no rules, version 0.0. 0, or -1 when no memory (the Filter
// then holds no slots and must still be destroyed).
int filter_init(Filter* filter);

// Frees every string and set and zeroes every number. The Filter then
// excludes nothing; it must go through filter_init before it is filled
// again. Destroying twice is harmless.
void filter_destroy(Filter* filter);

// Reads the rule file at `path` (UTF-8) into an initialised Filter and
// decides whether it is accepted: 0, or -1 after destroying the Filter (a
// missing, unreadable or malformed file, or unknown keys in a file whose
// version is not 1.1 or a later 1.x). `reason`, when given, receives why a
// file was refused, in words ("is missing", "syntax error at line 3
// (KEY_ILLEGAL_CHARACTER)").
int filter_read(Filter* filter, const char* path, std::string* reason = nullptr);

// Test results: 0 when the path may be synchronised, else the rule that
// excludes it.
enum filter_test_result {
  FILTER_PASS = 0,
  FILTER_BAD_PATH = -1,     // not "/"-rooted, or a part too long
  FILTER_BLACK_CHAR = -2,
  FILTER_BLACK_PREFIX = -3,
  FILTER_BLACK_NAME = -4,
  FILTER_BLACK_EXT = -5,
  FILTER_MAX_LENGTH = -6,
  FILTER_MAX_SIZE = -8,
  FILTER_MAX_PATH = -9,
};

// Longest folder part (bytes) of a tested path, and longest file name.
constexpr size_t kFilterMaxFolderPart = 4095;
constexpr size_t kFilterMaxName = 511;

// Tests the names of a UTF-8 path. A file path (`is_dir` false) must begin
// with "/"; its file name and then each folder name from the root down are
// tested. A folder path has every name tested, its own last one included.
// 0, or -1 to -6.
int filter_test_path(const Filter* filter, bool is_dir, const char* path);

// 0, or -8 when `size` is above File.max_size (when that is not 0).
int filter_test_file_size(const Filter* filter, uint64_t size);

// 0, or -9 when `size` is above Common.max_path (when that is not 0).
int filter_test_full_path_size(const Filter* filter, uint64_t size);

// Per-section initial state and release, called in section order by
// filter_init and filter_destroy.
int version_section_init(VersionSection* s);
int common_section_init(CommonSection* s);
int file_section_init(FileSection* s);
int directory_section_init(DirectorySection* s);
int ea_section_init(EASection* s);
void version_section_destroy(VersionSection* s);
void common_section_destroy(CommonSection* s);
void file_section_destroy(FileSection* s);
void directory_section_destroy(DirectorySection* s);
void ea_section_destroy(EASection* s);

#endif
