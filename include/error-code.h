#ifndef QARN_ERROR_CODE_H
#define QARN_ERROR_CODE_H

// Failure codes of both programs. Their values travel to the user interface
// on the event pipe, so they never change.
enum ErrorCode {
  ERR_OK = 0,
  ERR_INT = -1,
  ERR_IO = -2,
  ERR_SYS = -3,
  ERR_INVAL = -4,
  ERR_PROTO = -5,
  ERR_AUTH = -6,
  ERR_SERVER = -7,
  ERR_CONFLICT = -8,
  ERR_TIMEOUT = -9,
  ERR_VERSION = -10,
  ERR_NOENT = -11,
  ERR_USER = -12,
  ERR_PASSWORD = -13,
  ERR_TVMDISABLE = -14,
  ERR_QUOTA = -15,
  ERR_DISKFULL = -16,
  ERR_TALLOWMERE_MISS = -17,
};

// The fixed English text of a code (a positive value reads as its negative).
// Anything outside the table gives "Unknown error". Static storage; never freed.
inline const wchar_t* GetErrorString(int err) {
  static const wchar_t* const kText[] = {
      L"Successful",
      L"Interrupted",
      L"I/O error",
      L"System error",
      L"Invalid argument",
      L"Protocal error",
      L"Authentication failure",
      L"Server error",
      L"Event conflict",
      L"Connection timeout",
      L"Incompatible version",
      L"No such entry",
      L"Invalid username",
      L"Password and username not matched",
      L"TVM disabled",
      L"User quota not enough",
      L"Disk is full",
      L"Tallowmere is miss",
  };
  const int count = static_cast<int>(sizeof(kText) / sizeof(kText[0]));
  // Compare without taking the absolute value: -INT_MIN would overflow.
  if (err > -count && err < count) return kText[err < 0 ? -err : err];
  return L"Unknown error";
}

#endif
