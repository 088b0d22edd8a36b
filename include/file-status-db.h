#ifndef QARN_FILE_STATUS_DB_H
#define QARN_FILE_STATUS_DB_H

#include <functional>
#include <string>
#include <vector>

#include "qarn-types.h"

// Synchronisation state of a path, as stored in the file-status database.
typedef enum __tag_FStatus_Info_Type {
  FSTAT_UNKNOWN = 0,    // never stored
  FSTAT_SYNCED = 1,
  FSTAT_SYNCING = 2,
  FSTAT_UNSUPPORT = 3,
  FSTAT_NUM_OF_TYPE = 4,
} FStatus_Info_Type;

// Columns of table fstatinfo, in order.
typedef enum __tag_FSTAT_DB_SQL_FIELD_TYPE {
  FSTAT_DB_ID = 0,
  FSTAT_DB_PATH = 1,
  FSTAT_DB_FILETYPE = 2,
  FSTAT_DB_SYNCSTATUS = 3,
  FSTAT_DB_NUM_OF_TYPE = 4,
} FSTAT_DB_SQL_FIELD_TYPE;

// One row: `path` is the full local path ("/" separators).
struct FileStatusInfo {
  int fileType = 0;    // 0 file, 1 folder
  int syncStatus = 0;  // an FStatus_Info_Type value
  qarnstring path;

  FileStatusInfo() = default;
  FileStatusInfo(int type, int status, const qarnstring& p) : fileType(type), syncStatus(status), path(p) {}
  void clear() {
    fileType = 0;
    syncStatus = 0;
    path.clear();
  }
};

// One change of the file-status database, for FileStatusDB::applyChanges.
struct FileStatusChange {
  enum Kind { kSet, kRemove, kResetSyncing };
  Kind kind = kSet;
  FileStatusInfo info;  // kSet and kRemove
};

// The file-status database "file-status.sqlite": table fstatinfo(id, path
// unique, fileType, syncStatus). All static: the calls share one connection
// (opened by the first statement after initialize, again after a failed
// open; write-ahead logging, a busy timeout of 300000 ms), one statement at
// a time, so any thread may call at any time; SQLite's file locking
// separates it from other processes.
// initialize runs once at start-up before other threads use the database.
// Every operation returns 0 on success and -1 on failure (logged under
// "fstat_db_debug"); a path that cannot be converted to a database text
// (empty, holding a NUL, or too long) fails the operation before anything
// is run.
class FileStatusDB {
 public:
  // Records `location` and creates the table and its index if missing; an
  // existing database keeps its rows. On failure `reason`, when given, gets
  // why (UTF-8: SQLite's message).
  static int initialize(const qarnstring& location, std::string* reason = nullptr);

  // Every row in FSTAT_SYNCING becomes FSTAT_SYNCED.
  static int updateAllSyncingEntry();

  // Inserts the row of info.path, or replaces it (the row gets a new id).
  static int setFileSyncStat(const FileStatusInfo& info);

  // Deletes the row of info.path and the rows of every path beneath it.
  static int rmFileSyncStat(const FileStatusInfo& info);

  // Makes `changes` in order (kSet as setFileSyncStat, kRemove as
  // rmFileSyncStat, kResetSyncing as updateAllSyncingEntry) in one
  // transaction: one commit for all. `results` gets 0 or -1 per change, as
  // the single calls would give it: when a statement or the commit fails,
  // the transaction is rolled back and each change is made again on its own.
  // A transaction is all or nothing after a crash too: the rows stay those
  // before it or those after it, never a mixture.
  static void applyChanges(const std::vector<FileStatusChange>& changes, std::vector<int>& results);

  // Deletes every row whose path `gone` (asked once per row, with no lock
  // held) says no longer exists; other rows stay as they are, and so do
  // "syncing" rows, which are not asked about (after the start's reset
  // they are the running daemon's own, for events still to come). The rows are
  // read a batch at a time, so memory does not grow with their number, in
  // the order of their paths (the rows of one folder one after the other).
  // Start-up uses it for the rows of paths that vanished while the daemon
  // was down. The number of rows deleted, or -1 when the rows could not be
  // read or a deletion failed (what was deleted before stays deleted).
  static int dropRows(const std::function<bool(const qarnstring& path)>& gone);

 private:
  static std::string m_fstatDBPath;
};

#endif
