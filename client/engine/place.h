#ifndef QARN_ENGINE_PLACE_H
#define QARN_ENGINE_PLACE_H

#include <cstdint>
#include <vector>

#include "file-event-db.h"
#include "file-op.h"
#include "qarn-types.h"

// Decisions about the local file a server change lands on, shared by the
// workers of every protocol. `name` is the module name of the log lines.

// What the local basis of a download means for the new version.
enum BasisVerdict {
  BASIS_UNCHANGED = 0,   // as last synchronised: the new version may replace it
  BASIS_CHANGED = 1,     // changed locally (or not to be trusted): keep it as a conflict copy
  BASIS_EQUALS_NEW = 2,  // already holds the new version
  BASIS_VANISHED = 3,    // gone
};

// The verdict on the local path `local` (status of `full`) against its record
// `rec` (syncID 0: no record) and the new version (type `new_type`, and for a
// file its size and MD4). A BasisVerdict, or ERR_SYS when the basis cannot be
// hashed.
int HandleDownloadConflict(const wchar_t* name, const qarnstring& full, const FILE_INFO& local,
                           const ClientFileEventInfo& rec, uint8_t new_type, uint64_t new_size,
                           const qarnstring& new_hash);

// Makes way for a server folder at `full`, where the local file `local`
// stands: a file that still holds what its record `rec` says goes into the
// trash; a changed, unrecorded or irregular one, and any file when no trash
// can be used, is renamed aside as a conflict copy named for `client`, which
// is then synchronised like any new file. 0, or -1 when it stays in the way.
int MoveFileAside(const wchar_t* name, const qarnstring& full, const FILE_INFO& local,
                  const ClientFileEventInfo& rec, const qarnstring& client);

// True when a path the server names may be applied to the watched folder:
// it begins with "/" (the folder's own path is put directly before it, so
// "a/b" would name a sibling of the folder), has no empty, "." or ".."
// component, and does not lead into the folder's hidden working directory.
bool ServerPathAcceptable(const qarnstring& path);

// True when this system can hold a file at `full`: no name longer than 255
// bytes and no path longer than 4095 bytes in UTF-8.
bool PathStorableHere(const qarnstring& full);

// An event that names no version of the server's (a rescan's asks for
// whatever the server holds) carries this sync id.
constexpr uint64_t kNoEventVersion = UINT64_MAX;

// Whether the sync id `answered` that the server gives as the version of
// `path` may be recorded: not 0, not lower than the one the record holds
// (`held`), and, for a download, not lower than the one the server's own
// event named (`event`; 0 or kNoEventVersion name none). An answer of "up
// to date" gives the base it was asked with. False is logged: the caller
// records nothing and returns ERR_SYS, so the error policy tries again and
// the local content still differs from its record.
bool SyncIdBelievable(const wchar_t* name, const qarnstring& path, uint64_t answered, uint64_t held, uint64_t event,
                      bool folder);

// Removes the synchronised folder at `path` (relative to `folder`) without
// destroying content that was never synchronised or changed since: only
// files that still match their records go, into the trash (removed plainly
// when no trash can be used), and recorded folders left empty are removed;
// every other entry stays where it is with the folders above it, logged and
// listed in `kept` (relative paths). An entry gone meanwhile counts as
// removed. When the removal is a server's of version `removal_id` (0 or
// kNoEventVersion: none), a file whose record is newer stays too (this
// client's upload reached the server after the removal), and its record is
// added to `newer`. 0 all gone, 1 entries were kept, -1 a failure.
int RemoveSyncedTree(const wchar_t* name, const qarnstring& folder, const qarnstring& path,
                     std::vector<qarnstring>& kept, uint64_t removal_id = 0,
                     std::vector<ClientFileEventInfo>* newer = nullptr);

// The folder that holds `full` ("/" for a path directly under the root).
qarnstring ParentFolderOf(const qarnstring& full);

#endif
