#ifndef QARN_UPLOAD_FILTER_H
#define QARN_UPLOAD_FILTER_H

#include <string>

#include "black-list-v2.h"
#include "qarn-types.h"

// The process-wide rule-file filter, for the upload engine to apply before
// every upload. Start-up loads it once, whatever the protocol version,
// before any thread starts; it is only read afterwards.
class UploadFilter {
 public:
  static BlackList2 black_list;

  // Loads the rule file at `path` into black_list: 0, or -1 when it is
  // missing, unreadable or refused (start-up then ends); `reason`, when
  // given, receives why.
  static int LoadBlackList(const qarnstring& path, std::string* reason = nullptr);

  // Logs for the worker `module` that `path` (a folder when `is_dir`) is not
  // uploaded because the filter's test gave `rule` (one of ob-filter.h's
  // negative results). An exclusion the user asked for (a name, prefix or
  // extension of the rule file) is the ordinary course: an "[INFO]" line.
  // Any other (a character, a length or a size the server does not take)
  // may need the user: one "[WARNING]" a path for the life of the process,
  // in words; its repeats are notes. Any thread.
  static void LogNotUploaded(const wchar_t* module, int line, const qarnstring& path, bool is_dir, int rule);
  // True the first time it is asked about `path` in the life of the
  // process: a path that cannot be sent is warned of once, its later tries
  // are notes. Any thread.
  static bool FirstWarning(const qarnstring& path);
  // The rule of ob-filter.h that stands for a reason line of the fixed
  // exclusion test (InBlackList, protocols 1 and 2); 0 for one without such
  // a rule (a file too big, a special file) and for null.
  static int FixedRule(const char* reason);
};

#endif
