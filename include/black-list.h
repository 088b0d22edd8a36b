#ifndef QARN_BLACK_LIST_H
#define QARN_BLACK_LIST_H

#include <cstdint>

#include "qarn-types.h"

// The fixed exclusion test of protocol versions 1 and 2: rules built into
// the program say which local paths are never synchronised.
//
// `path` is a full local path; only "/" separates its components ("\" is a
// character of a name, caught by the character rule). Returns 1 when the
// path is excluded, after writing the reason ("bad ext", "bad name",
// "bad prefix", "bad char", "bad dir", "bad attribute") as one line to
// standard output; 0 when it is not. A path whose status cannot be read is
// judged by its name alone, after a line on standard error. Keeps no state:
// any thread may call it. `reason`, when given, receives that line (a
// static text, null when the path is not excluded).
int InBlackList(const xchar* path, const char** reason = nullptr);

// Files above this size are excluded.
constexpr uint64_t kBlackListMaxSize = 1073741824;  // 1 GiB

#endif
