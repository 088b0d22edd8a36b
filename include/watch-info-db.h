#ifndef QARN_WATCH_INFO_DB_H
#define QARN_WATCH_INFO_DB_H

#include <cstddef>
#include <string>

#include "qarn-types.h"

// The watch-info database "watch-info.sqlite" in the database folder: one
// row per watched folder with the daemon's status, for other processes to
// read. Nothing in the daemon reads it back.
//
//   CREATE TABLE watchinfo (watchpath text unique NOT NULL,  -- UTF-8, "/"-separated
//                           daestatus integer NOT NULL);    -- a Daemon_Status_Type
//
// A static facade: every operation opens the database, runs one statement
// and closes it again. Used on the main thread during start-up only; takes
// no lock. Failures are logged under "watchinfo_db_debug".

enum __tag_Watchinfo_DB_SQL_Field_Type { WINFO_ID_PATH = 0, WINFO_ID_STATUS = 1 };

enum __tag_Daemon_Status_Type {
  DAE_STAT_UNKNOWN = 0,
  DAE_STAT_RUNING = 1,
  DAE_STAT_PAUSING = 2,
  DAE_STAT_STOPING = 3,
};

class WatchInfoDB {
 public:
  WatchInfoDB() = delete;

  // Stores `location` (the database file) for every later operation and
  // creates the table when missing. 0, or -1 for an empty path (the stored
  // one is then kept) or when the database cannot be opened or set up;
  // `reason`, when given, then gets why (UTF-8: SQLite's message).
  static int initialize(const qarnstring& location, std::string* reason = nullptr);

  // Records `inFolderPath` with DAE_STAT_UNKNOWN, replacing its earlier row.
  // Returns SQLite's result of opening the database: 0 once it opened,
  // whatever became of the statement.
  static int setWatchPath(const qarnstring& inFolderPath);

  // Sets the status of every row. Returns as setWatchPath.
  static int updateDaemonStatus(int daeStatus);

  // Clears `count` bytes at `mbstr` and writes the UTF-8 form of `str` there
  // with its terminator. Returns the bytes written, terminator included, or
  // 0 when that does not fit in `count` (nothing but zeros is then written).
  static size_t wcstombsIfNeed(char* mbstr, const qarnchar* str, size_t count);

 private:
  static std::string m_watchinfoDBPath;  // UTF-8; empty until initialize
};

#endif
