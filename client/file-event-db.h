#ifndef QARN_FILE_EVENT_DB_H
#define QARN_FILE_EVENT_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "file-op.h"
#include "qarn-types.h"

class FileList;

// What was last agreed with the server about one path. Plain value.
typedef struct ClientFileEventInfo {
  int32_t fileType = 0;      // 0 a file, 1 a directory
  int32_t isExist = 0;       // 0: a kept row of a deleted path
  uint32_t fileModTime = 0;  // Unix seconds
  uint64_t syncID = 0;       // server sync id of the version last applied
  uint64_t pDirID = 0;
  uint64_t fileSize = 0;
  qarnstring fileCheckSum;   // MD4, 32 lower-case hexadecimal characters
  qarnstring baseName;
  qarnstring path;           // relative to the watched folder, "/docs/a.txt"
  qarnstring filePrivilege;
  qarnstring updateClient;   // client that made the last change
  qarnstring signaturePath;  // full local path of this version's signature
  qarnstring macHash;
  qarnstring windowsHash;
  qarnstring linuxHash;
  qarnstring qarnHash;
} EVENTINFO;

// True when a file record's size and time cannot vouch for the file's
// content: times are whole seconds (two on FAT), and the record was made
// within two seconds of the file's recorded time `mtime`, so a later write in
// that second may have left both as recorded, however long ago that was. The
// record was made when its signature file `signature` was written; without
// one, the clock stands in for that moment.
bool RecordIsRacy(uint32_t mtime, const qarnstring& signature);

// The hash of a signature file's name (UTF-8, as stored after the last "/").
inline size_t SignatureNameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The columns of table eventinfo, in table order.
enum __tag_EVENT_INFO_SQL_TYPE {
  EVINFO_ID = 0,
  EVINFO_FILETYPE,
  EVINFO_ISEXIST,
  EVINFO_SYNCID,
  EVINFO_PDIRID,
  EVINFO_FILESIZE,
  EVINFO_FILEMODTIME,
  EVINFO_FILECHECKSUM,
  EVINFO_BASENAME,
  EVINFO_PATH,
  EVINFO_FILEPRIVILEGE,
  EVINFO_UPDATECLIEN,
  EVINFO_SIGNPATH,
  EVINFO_MACHASH,
  EVINFO_WINDOWSHASH,
  EVINFO_LINUXHASH,
  EVINFO_QARNHASH,
  EVINFO_INODE,
  EVINFO_NUM_OF_TYPE,
};

struct __tag_FILE_EVENT_DB_FIELD {
  const char* pFieldName;
  bool blIsNumber;
};
extern const __tag_FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE];

// The daemon's memory of every synchronised path: the SQLite file
// "event-db.sqlite" in the database folder, one connection for the process.
// Paths are given in memory form ("/a/b.txt"); one leading "/" is dropped, so
// "a/b.txt" names the same row. Every statement runs under one mutex, so any
// thread may call; initialize and destroy run on the main thread while no
// task runs. Results: 0 success; every non-zero value is a failure (-1, or
// SQLite's own result code where stated). Paths with characters that have no
// UTF-8 form (or a NUL) are refused with -1.
class FileEventDB {
 public:
  // Opens (creating when missing) the database and adds any missing table,
  // index and configuration row. 0 also when already open; -1 on failure,
  // when `reason`, if given, gets why (UTF-8: SQLite's message).
  static int initialize(const qarnstring& location, std::string* reason = nullptr);
  static void destroy();

  // Fills `info` from the row of `path` (then 0). For a directory, syncID is
  // the greatest sync id of the directory and every row below it, deleted
  // ones included. -1 for no row (info keeps its fields, but path is emptied),
  // an empty path or a failure.
  static int getEventInfo(const qarnstring& path, ClientFileEventInfo& info);

  // Writes the record, replacing the row of its path. A deleted directory
  // (isExist 0, fileType 1) instead turns every live row of the directory
  // and below it whose sync id is not above the record's into a deleted row
  // with the record's sync id, time and client.
  static int setEventInfo(const ClientFileEventInfo& info);

  // Appends the signature files named by the row of `path` and every row
  // below it. 0, or non-zero on a failure.
  static int getSignaturePaths(const qarnstring& path, std::vector<qarnstring>& signatures);
  // Appends the signature files named by every row. 0, or non-zero on a
  // failure.
  static int getAllSignaturePaths(std::vector<qarnstring>& signatures);
  // Sets `hashes` to the hashes (SignatureNameHash) of the file names of
  // every signature file a row names, sorted: a start-up with many records
  // holds eight bytes a name, not every name. A name whose hash is missing
  // is named by no row; one whose hash is there almost surely is (a
  // collision only keeps a file). 0, or non-zero on a failure.
  static int getAllSignatureNameHashes(std::vector<size_t>& hashes);

  // Deletes the row of `path` and every row below it (0 when none matched).
  static int rmEventInfo(const qarnstring& path);

  // As rmEventInfo, and in the same transaction the parent directory's row
  // takes the removed entry's sync id when its own is lower. 0 or -1; a
  // failed transaction is rolled back.
  static int rmEventInfoV3(const qarnstring& path);

  // As rmEventInfo (with `lift_parent`: rmEventInfoV3), but rows whose sync
  // id is above `version` stay: they were recorded after the removal of that
  // version. 0 or -1; a failed transaction is rolled back.
  static int rmEventInfoUpTo(const qarnstring& path, uint64_t version, bool lift_parent);
  // The signature paths of the rows rmEventInfoUpTo would delete.
  static int getSignaturePathsUpTo(const qarnstring& path, uint64_t version, std::vector<qarnstring>& signatures);

  // The last server sync id the syncer applied. -1 when unreadable.
  static int getSyncId(uint64_t& id);
  static int setSyncId(uint64_t id);

  // The watched folder the daemon last accepted, kept in the configuration
  // row "watch_folder": its path, device and inode. 0 with the three filled;
  // 1 when none is recorded (or the row cannot be read as one); -1 on a
  // failure.
  static int getWatchFolder(qarnstring& path, FOLDER_ID& id);
  // Records `path` with `id` in place of any earlier record. 0 or -1.
  static int setWatchFolder(const qarnstring& path, const FOLDER_ID& id);

  // Whether any live row exists: 1 yes, 0 none, -1 on a failure.
  static int hasLiveRows();

  // Adds every live row (prefix "" or "/") or every live row below `prefix`
  // to `list` by path; rows the list refuses are skipped. A file row whose
  // size and time cannot vouch for its content (RecordIsRacy) is listed with
  // a size no file has, so that a comparison by size and time finds it
  // changed and its content decides.
  static int getFileList(FileList& list, const qarnstring& prefix);

  // A GLOB pattern matching exactly the paths below `path` ("a[1]" gives
  // "a[[]1]/*").
  static std::string SubtreePattern(const std::string& path);

 private:
  // Deletes the row of `path` and the rows below it (`bounded`: only those
  // whose sync id is at most `version`); with `lift_parent` the parent's row
  // first takes the entry's sync id when its own is lower.
  static int RemoveRows(const qarnstring& path, bool lift_parent, bool bounded, uint64_t version);

  static sqlite3* m_db;
  static std::mutex m_dbMutex;
  static std::string m_eventDBPath;
};

// The folder of the signature files ("sign" in the database folder).
class SignMgr {
 public:
  // Remembers the folder and creates it with missing parents. 0, or -1 with
  // errno set when the folder cannot be made.
  static int initialize(const qarnstring& folder);

  static qarnstring m_SignFolderPath;
};

#endif
