#ifndef QARN_TYPES_H
#define QARN_TYPES_H

#include <string>

// Every path, name and message in memory is a wide string. On Linux wchar_t
// holds one Unicode code point (UTF-32); text crosses to files, databases and
// the wire as UTF-8 through the codec in utility.h.
typedef wchar_t qarnchar;
typedef std::wstring qarnstring;

// Character type of the plain-function modules (exclusion test, folder tree).
typedef wchar_t xchar;

#endif
