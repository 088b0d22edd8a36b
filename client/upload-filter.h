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
};

#endif
