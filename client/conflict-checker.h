#ifndef QARN_CONFLICT_CHECKER_H
#define QARN_CONFLICT_CHECKER_H

#include <ctime>

#include "event.h"
#include "qarn-types.h"

class FileEventDB;

// Decides which of a local and a server event of one path a worker carries
// out, and moves changed local files aside as conflict copies. Holds only
// the client name its owner gave it; no state between calls; each worker
// keeps its own checker. Reaches the event database through FileEventDB's
// static operations.
class ConflictChecker {
 public:
  enum ConflictType {
    UnknownConflictType = -1,        // different paths: the server event is carried out
    Svr_IgnorThisEvent = 0,          // same origin: the second event is carried out
    Svr_ApplySvrFile = 1,
    SvrClt_SvrApply_CltRename = 10,
    SvrClt_Svr2DB_CltRename = 11,
    SvrClt_SvrApply = 12,            // the server event is carried out
    SvrClt_Svr2DB = 13,              // the server event (both removals or both directories)
    SvrClt_PushFile2Svr = 20,        // the local event is carried out, the server event dropped
  };

  // `client` is the client name that conflict copies carry (the configured
  // one, from the owner).
  explicit ConflictChecker(const qarnstring& client, FileEventDB* db = nullptr)
      : m_pFileEventDB(db), m_client(client) {}
  // With the watched folder `folder` (no trailing "/"), the checker also
  // looks at local files: see AdoptServerVersion.
  ConflictChecker(const qarnstring& client, const qarnstring& folder)
      : m_pFileEventDB(nullptr), m_client(client), m_folder(folder) {}

  // Rewrites `e1` to the event to carry out; `e2` is never changed.
  int checkConflict(Event& e1, const Event& e2);

  // The decision for server event `svr` and local event `clt` of one path.
  // A server removal that loses to a local change drops the path's records.
  // A path without a record whose local file already holds the server's
  // version takes that version's record (AdoptServerVersion): the local
  // event is carried out and finds nothing to send.
  int checkEventConflict(const Event& svr, const Event& clt);

  // When the local file of server event `svr`'s path, which has no record,
  // holds the version the event describes (the event carries its size and
  // hash, and the file has them), records that version for it, without a
  // signature, and returns true: nothing is transferred and nothing moved
  // aside. This is what a daemon killed between the server's answer to an
  // upload and its record finds at its next start. False in every other
  // case, and always without a watched folder.
  bool AdoptServerVersion(const Event& svr) const;

  // Moves the file at full local path `path` aside as
  // "<stem>_<client>_<Mon-DD-HHMM-YYYY>[_n]<extension>" in its folder, using
  // the checker's client name and the local time. An existing file is never
  // replaced: the next number is tried. 0 moved, negative when it failed.
  int renameConflictFile(const qarnstring& path) const;
  // The same at time `now`.
  int renameConflictFile(const qarnstring& path, time_t now) const;

  // The candidate name for attempt `n` (0: no number).
  static qarnstring ConflictName(const qarnstring& path, const qarnstring& client, time_t now, int n);

 private:
  FileEventDB* m_pFileEventDB;  // unused: the database is reached statically
  qarnstring m_client;
  qarnstring m_folder;  // the watched folder; empty: local files are not looked at
};

#endif
