#ifndef QARN_FILTER_SUPPORT_H
#define QARN_FILTER_SUPPORT_H

#include <string>

#include "ob-filter.h"

// A Filter that is initialised on construction and destroyed at the end.
struct ScopedFilter {
  ScopedFilter() { filter_init(&f); }
  ~ScopedFilter() { filter_destroy(&f); }
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;
  Filter f;
};

// What one parse of a rule-file text gave, with what it printed.
struct ParseOutcome {
  int result;
  std::string out;  // standard output (warnings)
  std::string err;  // standard error (the error line)
};

// Writes `text` to a temporary rule file and parses it into `filter`.
ParseOutcome ParseText(Filter* filter, const std::string& text);

// Writes `text` to a temporary rule file and runs filter_read on it.
int ReadText(Filter* filter, const std::string& text);

#endif
