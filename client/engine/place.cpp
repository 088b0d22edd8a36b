#include "place.h"

#include <ctime>

#include "conflict-checker.h"
#include "detector.h"
#include "error-code.h"
#include "file-event-db.h"
#include "log.h"
#include "proto-common.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";

void LogBasis(const wchar_t* name, int line, const wchar_t* text) {
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: %s\n", name, line, text);
}

// One removal of a folder's content.
struct TreeRemoval {
  const wchar_t* name;
  const qarnstring& folder;
  uint64_t removal_id;                  // the removal's version; 0 when it names none
  std::vector<qarnstring>& kept;
  std::vector<ClientFileEventInfo>& newer;
  bool no_trash = false;                // no usable trash was found (and that was logged)
};

// True when the file `info` at `path` still holds what its record says: size
// and time, and its content when those cannot be trusted. A record newer
// than the removal (an upload that reached the server after it) is listed
// in `newer` and its file stays.
bool FileInStep(TreeRemoval& t, const qarnstring& path, const FILE_INFO& info) {
  const wchar_t* name = t.name;
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0 || rec.syncID == 0 || rec.isExist == 0 || rec.fileType != 0 ||
      info.type != FT_FILE || LocallyModified(info, rec, qarnstring(), name)) {
    return false;
  }
  if (t.removal_id != 0 && t.removal_id != kNoEventVersion && rec.syncID > t.removal_id) {
    t.newer.push_back(rec);
    return false;
  }
  if (!RacilyClean(info, rec)) return true;
  qarnstring hash;
  return CalculateMD4(info.path, hash, name) == 0 && !LocallyModified(info, rec, hash, name);
}

// A synchronised folder whose content may go with it.
bool FolderRecorded(const qarnstring& path) {
  ClientFileEventInfo rec;
  return FileEventDB::getEventInfo(path, rec) == 0 && rec.syncID != 0 && rec.isExist != 0 && rec.fileType == 1;
}

// Removes what lies at `path` entry by entry: a file that still holds what
// its record says goes into the trash (removed plainly when no trash can be
// used), a recorded folder left empty is removed, and so is one without a
// record that this removal emptied; everything else stays,
// with the folders above it, and is listed in `kept`. 0 all gone, 1 entries
// were kept, -1 a failure.
int RemoveEntries(TreeRemoval& t, const qarnstring& path) {
  const wchar_t* name = t.name;
  std::vector<qarnstring>& kept = t.kept;
  bool& no_trash = t.no_trash;
  const qarnstring full = t.folder + path;
  FILE_INFO info;
  if (FSStat(full, info) != 0) return -1;
  if (!info.isExist) return 0;
  if (info.type == FT_DIR) {
    DIR_HANDLE dir;
    FSOpenDir(full, 1, dir);
    DIR_ENTRY entry;
    std::vector<qarnstring> children;
    int r;
    while ((r = FSReadDir(dir, entry)) == 1) {
      if (entry.name == L"." || entry.name == L"..") continue;
      children.push_back(path + L"/" + entry.name);
    }
    FSCloseDir(dir);
    if (r < 0) return -1;
    int result = 0;
    for (const qarnstring& child : children) {
      const int c = RemoveEntries(t, child);
      if (c < 0) return -1;
      if (c > 0) result = 1;
    }
    if (result != 0) return 1;
    if (!FolderRecorded(path)) {
      // Gone meanwhile with its records (another event of the same removal
      // took it first): done, not kept.
      if (FSStat(full, info) == 0 && !info.isExist) return 0;
      // Emptied of synchronised content only (made here for files fetched
      // into it before its own record came): it goes with them.
      if (!children.empty() && FSRemoveEmptyDir(full) == 0) return 0;
      // Made here and never synchronised: it is the user's, empty or not.
      Logger::LogMsg(Logger::L_NOTICE, kComponent,
                     L"[NOTE] %s(%d): RemoveDirectory: folder '%s' was never synchronised, keep it\n", name,
                     __LINE__, full.c_str());
      kept.push_back(path);
      return 1;
    }
    ClientFileEventInfo rec;
    if (t.removal_id != 0 && t.removal_id != kNoEventVersion && FileEventDB::getEventInfo(path, rec) == 0 &&
        rec.syncID > t.removal_id) {
      // Recorded after the removal (made again on the server since): it is
      // in step with what the server holds now, and stays with its record.
      return 1;
    }
    if (FSRemoveEmptyDir(full) != 0) {
      // Something arrived meanwhile: it stays, and so does its folder.
      FSStat(full, info);
      if (!info.isExist) return 0;
      kept.push_back(path);
      return 1;
    }
    return 0;
  }
  if (!FileInStep(t, path, info)) {
    // Gone meanwhile, with its record (another event of the same removal
    // took it first): done, not kept.
    if (FSStat(full, info) == 0 && !info.isExist) return 0;
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] %s(%d): RemoveDirectory: '%s' was changed or never synchronised, keep it\n", name,
                   __LINE__, full.c_str());
    kept.push_back(path);
    return 1;
  }
  int removed = no_trash ? 1 : FSMoveToTrash(full);
  if (removed > 0) {
    if (!no_trash) {
      Logger::LogMsg(Logger::L_NOTICE, kComponent,
                     L"[NOTE] %s(%d): RemoveDirectory: no usable trash for '%s', removing synchronised entries only\n",
                     name, __LINE__, full.c_str());
    }
    no_trash = true;
    removed = FSRemoveFile(full);
  }
  if (removed == 0) return 0;
  // Gone meanwhile (removed by another event of the same removal): done.
  if (FSStat(full, info) == 0 && !info.isExist) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveDirectory: Failed to remove '%s'\n", name,
                 __LINE__, full.c_str());
  return -1;
}

}  // namespace

int HandleDownloadConflict(const wchar_t* name, const qarnstring& full, const FILE_INFO& local,
                           const ClientFileEventInfo& rec, uint8_t new_type, uint64_t new_size,
                           const qarnstring& new_hash) {
  const bool recorded = rec.syncID != 0;
  const bool exists = local.isExist;
  const bool local_dir = local.type == FT_DIR;
  const bool new_dir = new_type == 1;
  bool modified = false;
  bool compare = false;  // go on to the comparison with the new version

  if (!recorded) {
    if (!exists) {
      LogBasis(name, __LINE__, L"Basis is not changed (vanish).");
    } else {
      LogBasis(name, __LINE__, L"Basis does not appear in database.");
      compare = true;
    }
  } else if (!exists) {
    LogBasis(name, __LINE__, L"Basis file vanished.");
    compare = true;
  } else if (local_dir && rec.fileType == 1) {
    LogBasis(name, __LINE__, L"Basis file is unchanged (dir)");
  } else if (local_dir) {
    LogBasis(name, __LINE__, L"Basis file appears as FILE in database, but now it is a directory");
    compare = true;
  } else if (rec.fileType == 1) {
    LogBasis(name, __LINE__, L"Basis appears as DIR in database, but now it is a file");
    compare = true;
  } else if (local.type != FT_FILE) {
    // A link or a special file took the recorded file's place: whatever its
    // size, it is not that file, and the new version must not replace it.
    LogBasis(name, __LINE__, L"Basis file is not a regular file any more");
    return BASIS_CHANGED;
  } else if (local.size != rec.fileSize) {
    LogBasis(name, __LINE__, L"Basis file is modified (size not match) ");
    compare = true;
  }

  if (compare) {
    if (!exists) return BASIS_VANISHED;
    if (local_dir) return new_dir ? BASIS_EQUALS_NEW : BASIS_CHANGED;
    if (new_dir) return BASIS_CHANGED;
    if (local.size != new_size) return BASIS_CHANGED;
    modified = true;
  }

  qarnstring basis_hash;
  bool changed = modified;
  if (exists && local.type == FT_FILE) {
    if (CalculateMD4(full, basis_hash, name) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): CheckBasisFile: Failed to calculate checksum for basis file\n", name, __LINE__);
      return ERR_SYS;
    }
    if (recorded && basis_hash != rec.fileCheckSum) {
      LogBasis(name, __LINE__, L"Basis file is locally modified");
      changed = true;
    }
  }
  if (!changed) return BASIS_UNCHANGED;

  if (!exists) return BASIS_CHANGED;
  if (new_dir) {
    if (local_dir) {
      LogBasis(name, __LINE__, L"Basis is now directory, ignore modification.");
      return BASIS_EQUALS_NEW;
    }
    return BASIS_CHANGED;
  }
  if (local.type == FT_FILE && basis_hash == new_hash) {
    LogBasis(name, __LINE__, L"Basis file is the same as the remote file, we are done.");
    return BASIS_EQUALS_NEW;
  }
  return BASIS_CHANGED;
}

int MoveFileAside(const wchar_t* name, const qarnstring& full, const FILE_INFO& local,
                  const ClientFileEventInfo& rec, const qarnstring& client) {
  // Against a new folder only an unchanged synchronised file is UNCHANGED.
  const int verdict = HandleDownloadConflict(name, full, local, rec, 1, 0, qarnstring());
  if (verdict < 0) return -1;
  if (verdict == BASIS_UNCHANGED && FSMoveToTrash(full) == 0) return 0;
  return ConflictChecker(client).renameConflictFile(full) < 0 ? -1 : 0;
}

bool ServerPathAcceptable(const qarnstring& path) {
  if (path.empty() || path[0] != L'/' || !ProtoIsSafePath(path)) return false;
  const qarnstring hidden = qarnstring(L"/") + Detector::kWorkingDir;
  return !(path.compare(0, hidden.size(), hidden) == 0 &&
           (path.size() == hidden.size() || path[hidden.size()] == L'/'));
}

bool PathStorableHere(const qarnstring& full) {
  const std::string native = WideToUtf8(full);
  if (native.size() > 4095) return false;
  size_t start = 0;
  while (start <= native.size()) {
    size_t slash = native.find('/', start);
    if (slash == std::string::npos) slash = native.size();
    if (slash - start > 255) return false;
    start = slash + 1;
  }
  return true;
}

bool SyncIdBelievable(const wchar_t* name, const qarnstring& path, uint64_t answered, uint64_t held, uint64_t event,
                      bool folder) {
  const bool named = event != 0 && event != kNoEventVersion;
  // A folder's version does not follow its entries: the server may name the
  // one it was made with after this client recorded a later one (its
  // attributes sent again, or the folder made anew), so only 0 is a lie.
  if (answered != 0 && (folder || (answered >= held && (!named || answered >= event)))) return true;
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] %s(%d): The server answered sync id %llu for '%s', whose record holds %llu and event %llu; "
                 L"not recorded, try it again\n",
                 name, __LINE__, static_cast<unsigned long long>(answered), path.c_str(),
                 static_cast<unsigned long long>(held), static_cast<unsigned long long>(named ? event : 0));
  return false;
}

int RemoveSyncedTree(const wchar_t* name, const qarnstring& folder, const qarnstring& path,
                     std::vector<qarnstring>& kept, uint64_t removal_id, std::vector<ClientFileEventInfo>* newer) {
  std::vector<ClientFileEventInfo> later;
  TreeRemoval t{name, folder, removal_id, kept, newer ? *newer : later};
  return RemoveEntries(t, path);
}

qarnstring ParentFolderOf(const qarnstring& full) {
  const size_t slash = full.rfind(L'/');
  return slash == qarnstring::npos || slash == 0 ? qarnstring(L"/") : full.substr(0, slash);
}
