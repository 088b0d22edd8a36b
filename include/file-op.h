#ifndef QARN_FILE_OP_H
#define QARN_FILE_OP_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>

#include "qarn-types.h"

// Local file operations for both programs. Paths are absolute POSIX paths
// held as wide strings; only "/" separates components. Unless stated
// otherwise a function returns 0 on success and -1 on failure, logging the
// system's error under "file_op_debug". Every function may be called from
// any thread.
//
// Links are never followed inside the watched folder (the one FSInit was
// given): every function that examines, lists, reads, writes, creates,
// renames or removes reaches a path beneath it through its folders, opened
// one at a time from the watched folder down without following a link, and
// then works on the last component relative to the folder it opened last.
// A link on the way is refused (-1, or null; errno ELOOP), and a folder
// swapped for a link while the operation runs is either refused or, swapped
// once it was opened, still the folder worked in: a link in the tree cannot
// lead a change to files outside it. A path holding a NUL character, or a
// ".." beneath the watched folder, is refused the same way (errno EINVAL).
//
// Files these functions create are readable and writable by their owner
// only (0600): temporary copies, signatures and the log hold what the user
// may keep private.

typedef enum _FILE_TYPE_tag {
  FT_ERR = 0,    // a FIFO, socket or device: never read or uploaded
  FT_FILE = 1,   // a regular file
  FT_DIR = 2,    // a folder
  FT_SLINK = 3,  // a symbolic link, whatever it points to; never followed
  FT_HLINK = 4,
  FT_DEV = 5,
  FT_FIFO = 6,
  FT_SOCK = 7,
} FILE_TYPE;

typedef struct _FILE_INFO_tag {
  qarnstring path;      // the path examined
  qarnstring name;      // never filled here
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;   // last write, Unix seconds
  uint64_t size = 0;    // bytes; 0 for a folder
  bool isExist = false;

  bool operator==(const _FILE_INFO_tag& o) const {
    return isExist == o.isExist && size == o.size && mtime == o.mtime && type == o.type &&
           path == o.path && name == o.name;
  }
  bool operator!=(const _FILE_INFO_tag& o) const { return !(*this == o); }
} FILE_INFO;

// Examines the volume of the watched folder: on the FAT family file times
// are rounded down to even seconds (see FSUTime). Remembers the folder for
// the link rule above and holds it open (see FSHeldRoot): `root` is
// followed as it is written, a link to a folder included, this once. -1 with errno set for a relative path (EINVAL) or a
// failed query. Called once at start-up before other threads run. The test
// seams of the module are in file-op-seam.h.
int FSInit(const qarnstring& root);

// True when FSInit found a FAT-family volume.
bool FSIsFat();

// Examines `path` without following a link. A missing path (or missing
// parent) gives 0 with isExist false and the other fields untouched.
int FSStat(const qarnstring& path, FILE_INFO& info);

// Everything the file system changes when a file is written, renamed over or
// has its times set: which file (device, inode), its size, and its
// modification and status-change times to the nanosecond.
struct FILE_STAMP {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t links = 0;  // the file's number of names (hard links); not compared
  // The status-change time lies far enough in the past that any later change
  // must give the file another one: the kernel stamps a change with its
  // coarse clock, at least the reading taken just before the file was
  // examined, rounded to the file system's grain (taken as 20 ms when the
  // time has a fraction of a second, else a whole second, two on FAT).
  // False for a file changed within that grain of now: a change made in the
  // same tick could leave every field as it was.
  bool settled = false;

  bool same(const FILE_STAMP& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

// Stamps `path` without following a link. 0, or -1 (with errno) when it
// cannot be examined.
int FSStamp(const qarnstring& path, FILE_STAMP& stamp);

// Where a folder lives: the device that holds it and its inode number there.
// Two paths name one folder exactly when both numbers agree. A folder that
// is moved keeps them; a copy, or a new folder made under the old name, does
// not; the empty mount point an unmounted disk leaves behind lies on another
// device than the disk's own root.
typedef struct _FOLDER_ID_tag {
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool operator==(const _FOLDER_ID_tag& o) const { return dev == o.dev && ino == o.ino; }
  bool operator!=(const _FOLDER_ID_tag& o) const { return !(*this == o); }
} FOLDER_ID;

// Fills `id` for the folder `path` itself, without following a link: 0; 1
// when nothing of that name exists or it is no folder (a link to one
// included); -1 on any other failure (logged, errno set). The watched
// folder's own path is the exception: it is followed as FSInit followed it,
// and tells which folder the path names now, the held one or another.
int FSFolderId(const qarnstring& path, FOLDER_ID& id);

// The watched folder is held open from FSInit on: the functions of this
// module reach every path beneath it (and the folder itself) from the folder
// held, never through its path again, so a swap of that path (for a link, or
// another folder) changes nothing they read or write. Whether the path still
// names the held folder is the caller's question (FSFolderId above).

// The folder held for the watched folder `path`: 0 with its `id`; 2 with its
// `id` when it was removed meanwhile (held, but no name leads to it any
// more); 1 when `path` is not the watched folder or nothing is held.
int FSHeldRoot(const qarnstring& path, FOLDER_ID& id);

// Holds the folder the watched folder's path names now (links followed, as
// at FSInit) in place of the one held, when it is folder `want`: the
// folder synchronised is back (a disk mounted again). 0 when `want` is held
// (also when it was already), 1 when the path names anything else or
// nothing, -1 on a failure or before FSInit.
int FSRetakeRoot(const FOLDER_ID& want);

// A descriptor of the held folder of the caller's own (O_PATH; the caller
// closes it), for the watched folder `path`: -1 (errno ENOENT) when `path`
// is not the watched folder or nothing is held.
int FSRootDescriptor(const qarnstring& path);

// Creates the folder; with `isCreateParent` every missing parent too. An
// existing object of the name counts as success without `isCreateParent`.
// On failure errno tells why the first folder that could not be made failed.
int FSMKDir(const qarnstring& path, bool isCreateParent);

// Creates every missing folder of `path`, stopping at the first that cannot
// be made (errno from it). An existing non-folder in the way fails (errno
// EEXIST for the last component, ENOTDIR before it) unless `blForceCreate`,
// which removes it first. The folders made get the permission bits `mode`
// (less the umask); 0xffff stands for 0777. `uid` and `gid` are ignored.
int FSMKDirP(const qarnstring& path, const wchar_t* endptr, bool blForceCreate, int uid, int gid,
             uint16_t mode);

// Makes `path` a folder of the user's own that nobody else may enter
// (0700): creates it, or takes the user's own folder there, closing it to
// others. 0; 1 when something else holds the name (a folder of another
// user, a link, a file), which is left as it is; -1 on a failure (errno).
int FSMKPrivateDir(const qarnstring& path);

// Closes regular file `path`, the user's own, to everyone else (clears the
// group and other permission bits; a link is never followed). 0, or -1
// (errno EPERM for another user's file or no regular file).
int FSKeepPrivate(const qarnstring& path);

// Sets `path` to a name in folder `prefix` that no file has yet. Names are
// unique across the threads of the process; no file is created. A folder
// that belongs to another user is refused (-1, errno EACCES, logged): what
// is written in it could be theirs.
int FSMktemp(const qarnstring& prefix, qarnstring& path);

// Removes the files of folder `prefix` that FSMktemp named, except those
// whose names are in `keep`: what a process killed before it could delete
// them left behind. Only for a folder no running task makes names in. The
// number of files removed, or -1 when the folder cannot be read.
int FSRemoveTemps(const qarnstring& prefix, const std::set<qarnstring>& keep);
// The same, keeping the files for whose names `keep` says true.
int FSRemoveTempsBut(const qarnstring& prefix, const std::function<bool(const qarnstring& name)>& keep);

// True when the path exists (a dangling link included).
bool IsFileExist(const qarnstring& path);

// Moves `from` to `to`, replacing an existing file there. Fails (-1) across
// file systems.
int FSRename(const qarnstring& from, const qarnstring& to);

// Moves new content `from` (a temporary file) into place at `to`, replacing
// the file there as FSRename does. The content takes the permission bits of
// the file it replaces, else those of a file made new (0666 less the umask);
// never a set-user or set-group bit. With nothing there to replace, a
// `fallback_mode` other than 0 is taken instead of the new file's (the mode
// of a file just set aside as a conflict copy). 0 or -1.
int FSPlaceFile(const qarnstring& from, const qarnstring& to, unsigned fallback_mode = 0);

// As FSPlaceFile, only when `to` is still what `was` describes: nothing, or
// a regular file of that size and time. A file made where there was none is
// never replaced, however late; a file judged there is looked at once more
// just before the rename. 0 moved, 1 `to` changed since (nothing moved,
// `from` stays), -1 any other failure.
int FSPlaceFileOver(const qarnstring& from, const qarnstring& to, const FILE_INFO& was, unsigned fallback_mode = 0);

// The permission bits of the regular file at `path` (never a set-user or
// set-group bit), or 0 when it is not one.
unsigned FSFileMode(const qarnstring& path);

// Moves `from` to `to` only when nothing of that name exists: an existing
// entry is never replaced. 0 moved, 1 the name is taken (nothing changed),
// -1 any other failure.
int FSRenameNoReplace(const qarnstring& from, const qarnstring& to);

// Sets the last-write time of a file (Unix seconds; `atime` is ignored and
// the access time is left alone). On a FAT-family volume the time is rounded
// down to an even second. A folder fails (-1). A link is never followed.
int FSUTime(const qarnstring& path, long atime, long mtime);

// An open folder listing: FSOpenDir, FSReadDir until 0, FSCloseDir. Belongs
// to one caller at a time; it cannot be copied, so no two objects ever close
// one listing.
typedef struct _DIR_HANDLE_tag {
  _DIR_HANDLE_tag() = default;
  _DIR_HANDLE_tag(const _DIR_HANDLE_tag&) = delete;
  _DIR_HANDLE_tag& operator=(const _DIR_HANDLE_tag&) = delete;

  qarnstring path;   // the folder
  int flag = 0;      // bit 0: fill mtime and size of each entry
  void* handle = nullptr;  // the system's listing, once the first read opened it
  bool closed = false;     // FSCloseDir ran: later reads fail
} DIR_HANDLE;

typedef struct _DIR_ENTRY_tag {
  qarnstring name;   // the entry's own name
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;  // with flag bit 0
  uint64_t size = 0;   // with flag bit 0, for FT_FILE only
  uint64_t dev = 0;    // with flag bit 0: which file (device, inode),
  uint64_t ino = 0;    // and how many names it has
  uint64_t links = 0;
} DIR_ENTRY;

// Remembers the folder and the flag; touches no file. Always 0.
int FSOpenDir(const qarnstring& path, int flag, DIR_HANDLE& dir);

// Reads the next entry ("." and ".." included; callers skip them). 1 an
// entry, 0 no more entries, -1 an error (an empty or unreadable folder path,
// a read after FSCloseDir). Links are FT_SLINK, FIFOs, sockets and devices
// FT_ERR; nothing is followed.
int FSReadDir(DIR_HANDLE& dir, DIR_ENTRY& entry);

// Ends the listing. Harmless on a listing never read and when repeated.
void FSCloseDir(DIR_HANDLE& dir);

// A pre-order walk: `fn(dir)` first (non-zero: -2 at once), then every entry
// of the folder; a folder entry is walked recursively, any other entry
// (links included, which are never entered) is handed to `fn`. A `fn`
// result of kTraverseSkip leaves that entry's folder unentered and goes on;
// any other non-zero result, or a refused sub-folder, ends the loop over the
// current folder only; a sub-folder that cannot be listed is logged and
// skipped. 0, -1 when `dir` itself cannot be listed, -2 when `fn` refused
// `dir`.
constexpr int kTraverseSkip = 2;
int TraverseDir(const qarnstring& dir, int (*fn)(const qarnstring& path, void* pPriv),
                void* pPriv);

// Removes a file, or a folder with everything in it; a link inside the
// folder is removed itself and nothing behind it is touched. With
// `allowundo` the path is moved into the user's trash (freedesktop.org
// layout: $XDG_DATA_HOME/Trash, or the .Trash-$uid folder at the top of
// another file system) when one on the same file system can be used, and
// removed plainly otherwise; a usable trash that refuses the entry gives -3
// and nothing is removed. 0 for a missing path, also for one that goes while
// it is being moved into the trash; -1 for an empty path, for a
// link or special file named directly (without trash), or when anything
// could not be removed (what could be is gone).
int FSRemove(const qarnstring& path, bool allowundo);

// Removes the one entry `path` that is not a folder: a file, or a link
// itself (never what it points to). Never uses the trash. 0, also for a
// missing path; -1 for an empty path, a folder (errno EISDIR) or a failure.
int FSRemoveFile(const qarnstring& path);

// Copies the content of regular file `from` into `to` (created or
// truncated); with `isDelOrigin` the source is deleted once the copy is
// complete. Times and permissions are not carried over. A link at either
// end is refused, never followed; so are a target that is no regular file
// (a FIFO, a device) and a target that is the source itself.
int FSCopy(const qarnstring& from, const qarnstring& to, bool isDelOrigin);

// Opens a regular file for reading as a stdio stream, or null: a link,
// FIFO, socket, device or folder is refused without blocking. The caller
// closes it with fclose.
FILE* FSOpenRead(const qarnstring& path);

// Creates or truncates regular file `path` for writing as a stdio stream, or
// null: a link, FIFO, socket, device or folder is refused without blocking
// and without being changed.
FILE* FSOpenWrite(const qarnstring& path);

// Removes the folder `path` only when it is empty: 0, or -1 (a folder with
// entries is left whole).
int FSRemoveEmptyDir(const qarnstring& path);

// Moves `path` (a file or a folder with everything in it) into the user's
// trash, as FSRemove with undo does, but never removes it plainly: 0 in the
// trash, 1 when no trash on its file system can be used (nothing changed),
// -1 when the trash refused it (nothing changed).
int FSMoveToTrash(const qarnstring& path);

// Pushes the content of regular file `path` through to the disk, so a rename
// that follows cannot outlive it after a power loss. 0, or -1 (errno set)
// when the content may not have reached the disk: it must not replace
// anything then.
int FSSyncPath(const qarnstring& path);

// 0 when this process may make and remove entries in folder `path` (write
// into it and enter it), else the errno value that tells why not (EACCES,
// EROFS, ENOENT ...). A link on the way is refused as for every operation.
int FSFolderWritable(const qarnstring& path);

// The bytes an ordinary user may still write on the file system of `path`
// (which must exist): 0, or -1 (errno set).
int FSFreeBytes(const qarnstring& path, uint64_t& bytes);

// Pushes the entries of folder `path` (a name just renamed or linked into
// it) through to the disk. A link in its place is refused. 0 or -1.
int FSSyncDir(const qarnstring& path);

// Opens regular file `path` for appending as a stdio stream, creating it
// when missing, or null: a link, FIFO, socket, device or folder is refused
// without blocking and without being changed. Every write goes to the end.
FILE* FSOpenAppend(const qarnstring& path);

// Pushes what `fp` holds through to the disk (stdio buffer and the system's
// cache), so a rename that follows cannot outlive the content after a power
// loss. 0 or -1.
int FSSyncFile(FILE* fp);

#endif
