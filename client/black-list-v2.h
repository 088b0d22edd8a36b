#ifndef QARN_BLACK_LIST_V2_H
#define QARN_BLACK_LIST_V2_H

#include <cstdint>
#include <string>

#include "ob-filter.h"
#include "qarn-types.h"

// The rule-file filter for wide paths. Empty (excluding nothing) until Load
// accepts a rule file. Load and Clear run while no thread tests; the tests
// only read and may run on several threads at once.
//
// Test results are those of ob-filter.h: 0 when the path may be
// synchronised, otherwise the rule that excludes it.
class BlackList2 {
 public:
  BlackList2();
  ~BlackList2();
  BlackList2(const BlackList2&) = delete;
  BlackList2& operator=(const BlackList2&) = delete;

  // Replaces the rules with those of the rule file at `path`. 0, or -1 when
  // the file is missing, unreadable or refused; the filter then excludes
  // nothing. `reason`, when given, receives why the file was refused.
  int Load(const qarnstring& path, std::string* reason = nullptr);

  // Drops the rules.
  void Clear();

  // A "/"-rooted path relative to the watched folder. A path that has no
  // exact UTF-8 form (a NUL, a lone surrogate) gives -1: not synchronised.
  int TestFilePath(const qarnstring& path) const;
  int TestDirectoryPath(const qarnstring& path) const;

  int TestFileSize(uint64_t size) const;
  // `size`: the length of the full local path in characters.
  int TestFullPathSize(uint64_t size) const;
  // The most characters of a full local path the rules allow; 0: no limit.
  uint64_t MaxFullPath() const { return loaded ? filter.Common.max_path : 0; }

 private:
  int TestPath(const qarnstring& path, bool is_dir) const;

  Filter filter;
  bool loaded;
};

#endif
