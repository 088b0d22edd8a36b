#ifndef QARN_FILE_OP_H
#define QARN_FILE_OP_H

#include <cstdint>

#include "qarn-types.h"

// Local file operations for both programs. Paths are absolute POSIX paths
// held as wide strings; only "/" separates components. Unless stated
// otherwise a function returns 0 on success and -1 on failure, logging the
// system's error under "file_op_debug". Every function may be called from
// any thread.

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
// are rounded down to even seconds (see FSUTime). -1 for a relative path or
// a failed query. Called once at start-up before other threads run.
int FSInit(const qarnstring& root);

// True when FSInit found a FAT-family volume.
bool FSIsFat();

// Examines `path` without following a link. A missing path (or missing
// parent) gives 0 with isExist false and the other fields untouched.
int FSStat(const qarnstring& path, FILE_INFO& info);

// Creates the folder; with `isCreateParent` every missing parent too. An
// existing object of the name counts as success without `isCreateParent`.
int FSMKDir(const qarnstring& path, bool isCreateParent);

// Creates every missing folder of `path`. An existing non-folder in the way
// fails (errno EEXIST for the last component, ENOTDIR before it) unless
// `blForceCreate`, which removes it first. The other arguments are ignored.
int FSMKDirP(const qarnstring& path, const wchar_t* endptr, bool blForceCreate, int uid, int gid,
             uint16_t mode);

// Sets `path` to a name in folder `prefix` that no file has yet. Names are
// unique across the threads of the process; no file is created.
int FSMktemp(const qarnstring& prefix, qarnstring& path);

// True when the path exists (a dangling link included).
bool IsFileExist(const qarnstring& path);

// Removes a file, or a folder with everything in it; a link inside the
// folder is removed itself and nothing behind it is touched. 0 for a missing
// path; -1 for an empty path, for a link or special file named directly, or
// when anything could not be removed (what could be is gone).
int FSRemove(const qarnstring& path, bool allowundo);

#endif
