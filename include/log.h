#ifndef QARN_LOG_H
#define QARN_LOG_H

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "qarn-types.h"

// The one log of a program: static members only. Every thread writes through
// LogMsg; Initialize and Destroy run on the main thread while no other thread
// logs. Its mutex is always the last lock taken, so callers may log while
// holding any lock of their own.
//
// Formats are wide printf formats whose "%s" takes a wide string (const
// wchar_t*); by convention they begin with the level tag, the source unit and
// "(%d): ", the first argument being the source line:
//   Logger::LogMsg(Logger::L_ERR, L"client_debug",
//                  L"[ERROR] client(%d): Failed to load filter\n", __LINE__);
class Logger {
 public:
  enum Type { SYSLOG_LOGGER = 0, STDOUT_LOGGER = 1, STDERR_LOGGER = 2, FILE_LOGGER = 3 };
  enum Level {
    L_EMERG = 0, L_ALERT = 1, L_CRIT = 2, L_ERR = 3,
    L_WARNING = 4, L_NOTICE = 5, L_INFO = 6, L_DEBUG = 7,
  };

  // A component without a line in the level file passes up to this level.
  static constexpr int kDefaultLevel = L_WARNING;
  // The log is rotated once more characters than this were written to it.
  static constexpr long kRotateSize = 1048576;

  // Reads the per-component levels from `level_path` (default
  // "tallowmere.debug") and opens the log. For FILE_LOGGER an empty
  // `log_path` means "tallowmere.log"; the file is opened for appending.
  // Returns 0, or -1 with errno set when the log file cannot be opened
  // (messages then keep going to standard error), and `why`, when given, the
  // reason in words. `rotate_cnt` must be at least 1. Both files are opened
  // through the file-operation module: a link, FIFO or device in their place
  // is refused, never followed or waited on. Neither is used when it belongs
  // to another user (a folder others may write in): such a log fails the
  // call with EPERM, untouched; such a level file (root's excepted, as for
  // the configuration file) is not read (the default levels apply), which
  // the log says. A log that is created is private
  // (0600), and one an earlier version left open to others is closed to
  // them.
  static int Initialize(Type type, const std::string& log_path,
                        const std::string& level_path, int rotate_cnt, std::string* why = nullptr);

  // Writes one message when `level` is at most the level of `component`.
  // Arguments must be numbers or C strings (wide for "%s"). Leaves errno as
  // it found it. A message above every component's level costs one atomic
  // load: no lock, no copy of the component name.
  template <typename... Args>
  static void LogMsg(Level level, std::wstring_view component, const wchar_t* format, Args... args) {
    static_assert((std::is_scalar_v<Args> && ...),
                  "log arguments are numbers or C strings: pass .c_str()");
    if (held_depth > 0 && (level == L_ERR || level == L_WARNING)) {
      Hold(level, component, format, args...);
      return;
    }
    if (level > max_level.load(std::memory_order_relaxed)) return;
    Write(level, component, format, args...);
  }

  // While one lives on a thread, the "[ERROR]" and "[WARNING]" lines of
  // that thread are held back (with the time they were logged): the outcome
  // of an attempt decides what they are worth. Release(true) writes them at
  // L_DEBUG, their tag read as "[DEBUG]" (their cause is named in one line
  // of its own instead); otherwise they are written as they came, at the
  // latest when it ends. Not nested.
  class Held {
   public:
    Held() { ++held_depth; }
    ~Held() { Release(false); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void Release(bool demote);

   private:
    bool released_ = false;
  };

  // An "[ERROR]" line that, when `ordinary`, tells a failure already named
  // or of the ordinary course (the consequence of a server that went away,
  // say): it is then written as a note, its tag read as "[NOTE]".
  template <typename... Args>
  static void LogError(bool ordinary, std::wstring_view component, const wchar_t* format, Args... args) {
    if (!ordinary) {
      LogMsg(L_ERR, component, format, args...);
      return;
    }
    if (L_NOTICE > max_level.load(std::memory_order_relaxed)) return;
    std::wstring note(format);
    if (note.compare(0, 7, L"[ERROR]") == 0) note.replace(0, 7, L"[NOTE]");
    LogMsg(L_NOTICE, component, note.c_str(), args...);
  }

  // Closes a file log; later messages go time-stamped to standard output.
  static void Destroy();

  // Moves the file log to copy 0 (older copies shift up, the oldest is
  // dropped) and starts a new file. Called by LogMsg under its mutex; what
  // the file-operation module logs meanwhile on that thread is dropped, as
  // the log cannot write into itself while it rotates.
  static int Rotate();

  // The level that applies to `component` (for tests and diagnostics).
  static int LevelOf(const qarnstring& component);

 private:
  static void Write(int level, std::wstring_view component, const wchar_t* format, ...);
  // Formats a line for Held.
  static void Hold(int level, std::wstring_view component, const wchar_t* format, ...);
  // Writes a line made before, with its time stamp `stamp`.
  static void WriteMade(int level, std::wstring_view component, const std::wstring& stamp,
                        const std::wstring& message);

  inline static thread_local int held_depth = 0;

  static Type log_type;
  static FILE* log_fp;
  static long log_size;
  static int rotate_cnt;
  static std::string log_path;
  static std::map<qarnstring, int, std::less<>> log_level;
  // The highest level of any component (the default included), set by
  // Initialize: what lies above it is never written.
  static std::atomic<int> max_level;
};

// Keeps a failure that repeats (a wait that fails at once, every second)
// from filling the log: only the first failure of a run of identical ones
// is logged, and the success that ends the failures. One owner, no lock.
class RepeatedFailure {
 public:
  // A failure of kind `code`: true when it is to be logged (the first
  // failure, or one of another kind than the one before), false while it
  // repeats the one before.
  bool Failed(long code);
  // A success: the number of failures since the last success; the caller
  // logs the recovery when it is not 0.
  long Succeeded();

 private:
  long count_ = 0;  // failures since the last success
  long code_ = 0;   // kind of the last failure, while count_ > 0
};

#endif
