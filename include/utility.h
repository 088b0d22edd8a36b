#ifndef QARN_UTILITY_H
#define QARN_UTILITY_H

#include <pthread.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "qarn-types.h"

// ---- UTF-8 ---------------------------------------------------------------
// The one codec for every text that leaves memory (files, databases, wire).
// Malformed input (bad bytes, overlong forms, surrogates, values above
// U+10FFFF) becomes U+FFFD; the locale is never consulted.
qarnstring Utf8ToWide(std::string_view utf8);
// The same into `out`, whose storage is reused (a loop over many names).
void Utf8ToWide(std::string_view utf8, qarnstring& out);
std::string WideToUtf8(std::wstring_view wide);

// The bounded conversions: the input is taken up to its first NUL; a result
// longer than 8191 units (wide characters, or bytes for UTF-8) gives -1 and
// leaves `out` unchanged. An empty input gives an empty output and 0.
constexpr size_t kMaxConvertUnits = 8191;
int UTF8ToNativeStr(const std::string& in, qarnstring& out);
int NativeStrToUTF8(const qarnstring& in, std::string& out);

// `text` fit for one log line: a backslash, a quote and every control
// character are written as escapes (\\, \', \0, \n, \xNN), and past
// `max` characters the rest is left out and "..." added.
qarnstring EscapedForLog(const qarnstring& text, size_t max = 512);

// ---- Text files ----------------------------------------------------------------
// Reads one line of `fp` without its LF into `line`, keeping at most `max`
// bytes: a longer line is read to its end, the rest dropped and `too_long`
// set. False at the end of the file.
bool ReadTextLine(FILE* fp, size_t max, std::string& line, bool& too_long);

// ---- Paths -------------------------------------------------------------------
// `path` made absolute against `base` (when relative) and cleaned lexically:
// no ".", "..", repeated or trailing "/" (the root stays "/").
qarnstring MakeAbsolutePath(const qarnstring& path, const qarnstring& base);

// True when absolute, clean `path` is `folder` or lies beneath it.
bool IsPathWithin(const qarnstring& path, const qarnstring& folder);

// ---- TempFile --------------------------------------------------------------
// A unique temporary file name in a folder, shared by assignment and deleted
// by its last owner unless made permanent. Permanence belongs to the shared
// file, not to one owner: once any owner made it permanent, no owner deletes
// it on its way out. Not thread-safe: a TempFile and the objects sharing its
// file are used by one thread.
class TempFile {
 public:
  // Names are made in `folder`, or in the default folder when it is empty.
  explicit TempFile(const qarnstring& folder = qarnstring());
  TempFile(const TempFile&) = delete;
  ~TempFile();

  // Gives up this object's file (deleting it when this was its last owner and
  // it is not permanent) and shares `other`'s. Assigning an object to itself
  // changes nothing.
  TempFile& operator=(const TempFile& other);

  // Reserves a fresh name (no file is created) and becomes its only owner;
  // the new file is not permanent. 0, or -1 when this object already holds
  // a name or no name can be made.
  int create();

  // The reserved name; empty before create() and after remove().
  const qarnstring& getPath() const { return path; }

  // The shared file survives its last owner, whichever it is. Does nothing
  // while no name is reserved.
  void convert_permanent() {
    if (shared) shared->permanent = true;
  }

  // Deletes the file now, permanent or not, and lets go of it; other objects
  // that shared it keep the (now missing) name. The object may create() again.
  void remove();

  // Sets the folder used when a TempFile is made with an empty one. Called
  // once at start-up, before other threads run.
  static int initialize(const qarnstring& folder);

 private:
  // What the owners of one reserved name share.
  struct Shared {
    int owners = 1;
    bool permanent = false;
  };

  void release();

  qarnstring tmp_prefix;
  qarnstring path;
  Shared* shared;  // null while no name is reserved

  static qarnstring default_prefix;
};

// ---- CriticalSection ---------------------------------------------------------
// A guard over a mutex (not null): start() locks it (once), end() unlocks
// it, the destructor ends. Belongs to the thread that made it. It logs
// nothing, so guarding a state read never waits for the log's mutex.
// There is no guard over a file descriptor: such a guard would lock nothing.
class CriticalSection {
 public:
  explicit CriticalSection(pthread_mutex_t* mutex);
  explicit CriticalSection(int fd) = delete;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection() { end(); }

  void start();
  void end();

  static int lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
  static int unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
  static int lock(int) { return -1; }    // descriptor locking is not supported
  static int unlock(int) { return -1; }

 private:
  pthread_mutex_t* lock_mutex;
  bool in_lock;
};

#endif
