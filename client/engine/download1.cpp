// The protocol-1 download of a server creation or change.

#include <vector>

#include "error-code.h"
#include "log.h"
#include "place.h"
#include "rs-api.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "worker-ops.h"
#include "worker1.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker";

}  // namespace

int Worker::DownloadRemote(const qarnstring& path) {
  const qarnstring full = FullPath(path);
  // A path this system cannot hold is never recorded as synchronised.
  if (!PathStorableHere(full)) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] worker(%d): DownloadRemote: Path too long for '%s', abort\n",
                   __LINE__, path.c_str());
    notify_event_type = NOTIFY_FILTERED;
    return 0;
  }
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  FILE_INFO local;
  if (FSStat(full, local) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to get local file info (%s)\n",
                   __LINE__, path.c_str());
    return ERR_SYS;
  }
  // Without a local basis the record says nothing: the server sends the whole file.
  if (!local.isExist) rec.syncID = 0;

  Channel ch(kProtoChannelSize);
  const AuthInfo auth = Auth();
  int rc = ProtoOpenOneShot(ch, auth, L"DownloadRemote");
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): DownloadRemote: Failed to establish communication channel %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  ch.SetFlag(m_ctx->NotifyFlag());
  int result = 0;
  if ((rc = ProtoWriteDownloadRequest(ch, auth.session, rec.syncID, WirePathV1(path))) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to send download request. %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_SEND, &result)) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): DownloadRemote: Failed to failed to get server's response. %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  if (result != SPROTO_RES_OK) {
    rc = ProtoResp2ErrorCode(result);
    if (rc == ERR_NOENT) {
      ch.Close();
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n", __LINE__,
                     path.c_str());
      return RemoveLocal(path);
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Bad response: %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  ObjectInfo obj;
  if ((rc = ProtoReadObjectInfo(ch, obj)) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): DownloadRemote: Failed to failed to get new object info. %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  if (obj.sync_id == rec.syncID) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] worker(%d): DownloadRemote: File '%s' is already up-to-date.\n",
                   __LINE__, path.c_str());
    m_isFakeEvent = true;
    return 0;
  }

  TempFile signature(m_info.SignLocGet());
  TempFile fresh;
  if (obj.isFile()) {
    TempFile received;
    if (signature.create() != 0 || received.create() != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to create TempFile\n",
                     __LINE__);
      return ERR_SYS;
    }
    uint8_t kind = 0;
    if ((rc = ProtoReadFile(ch, &kind, received.getPath())) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to receive file for '%s'. %s\n",
                     __LINE__, path.c_str(), GetErrorString(rc));
      return rc;
    }
    ch.Close();
    if (kind != 0) {
      if (fresh.create() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to create TempFile\n",
                       __LINE__);
        return ERR_SYS;
      }
      if (RSPatchFile(full.c_str(), received.getPath().c_str(), fresh.getPath().c_str()) != 0) {
        if (FileIntegrityCheck(full, rec.fileCheckSum, kName) != 0) {
          if (FileIntegrityCheck(full, obj.metadata.hash, kName) == 0) return RecordHeldVersion(path, rec, obj, signature);
          Logger::LogMsg(Logger::L_INFO, kComponent,
                         L"[INFO] worker(%d): DownloadRemote: Base file '%s' is modified, resolve conflict\n", __LINE__,
                         path.c_str());
          // The next attempt finds no basis and asks for the whole file.
          return RenameConflict(full) < 0 ? ERR_SYS : ERR_INT;
        }
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] worker(%d): DownloadRemote: Failed to patch file '%s' using rsync library.\n", __LINE__,
                       path.c_str());
        return ERR_SYS;
      }
    } else {
      fresh = received;
    }
    if (NewerLocalEvents()) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Local modification while patching '%s', try it again\n",
                     __LINE__, path.c_str());
      return ERR_INT;
    }
    qarnstring hash;
    if (CalculateMD4(fresh.getPath(), hash, kName) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] worker(%d): DownloadRemote: Failed to verify patched new file (%s), try it again\n",
                     __LINE__, fresh.getPath().c_str());
      return ERR_SYS;
    }
    if (hash != obj.metadata.hash) {
      if (kind != 0 && FileIntegrityCheck(full, rec.fileCheckSum, kName) != 0) {
        if (FileIntegrityCheck(full, obj.metadata.hash, kName) == 0) return RecordHeldVersion(path, rec, obj, signature);
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] worker(%d): DownloadRemote: Base file '%s' is modified (incorrect hash), resolve conflict\n",
                       __LINE__, path.c_str());
        return RenameConflict(full) < 0 ? ERR_SYS : ERR_INT;
      }
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] worker(%d): DownloadRemote: Patch file is incorrect, abort and try again\n", __LINE__);
      return ERR_SYS;
    }
    if (CalculateSignature(fresh.getPath(), signature, kName) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Failed to create signature file\n",
                     __LINE__);
      return ERR_SYS;
    }
    if (NewerLocalEvents()) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Local modification while calculating new signature for '%s', try it again.\n",
                     __LINE__, path.c_str());
      return ERR_INT;
    }
  }
  ch.Close();
  return PlaceDownload(path, rec, obj, fresh, signature);
}

int Worker::RecordHeldVersion(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                              TempFile& signature) {
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] worker(%d): DownloadRemote: '%s' already holds the new version, record it\n", __LINE__,
                 path.c_str());
  if (CalculateSignature(FullPath(path), signature, kName) != 0) return ERR_SYS;
  TempFile in_place;
  return PlaceDownload(path, rec, obj, in_place, signature);
}

int Worker::PlaceDownload(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                          TempFile& fresh, TempFile& signature) {
  const qarnstring full = FullPath(path);
  FILE_INFO now;
  if (FSStat(full, now) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): Downloading '%s' but cannot get local file system status\n", __LINE__,
                   path.c_str());
    return ERR_SYS;
  }
  const bool new_dir = !obj.isFile();
  const int verdict = HandleDownloadConflict(kName, full, now, rec, obj.type, obj.metadata.size, obj.metadata.hash);
  if (verdict < 0) return verdict;
  // Content said to be in place must still be the new version.
  const bool in_place = !new_dir && fresh.getPath().empty();
  if (in_place && verdict != BASIS_EQUALS_NEW) return ERR_INT;
  if (now.isExist) {
    if (verdict == BASIS_CHANGED) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Detect local modification to '%s', resolve conflict\n",
                     __LINE__, path.c_str());
      // The user's file is never replaced while it cannot be kept aside.
      if (RenameConflict(full) < 0) return ERR_SYS;
    } else if (new_dir && now.type != FT_DIR) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Type jump (file -> dir) for '%s', remove old file first\n",
                     __LINE__, path.c_str());
      if (MoveFileAside(kName, full, now, rec, m_info.ClientGet()) != 0) return ERR_SYS;
    } else if (!new_dir && now.type == FT_DIR) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): DownloadRemote: Type jump (dir -> file) for '%s', remove old file first\n",
                     __LINE__, path.c_str());
      std::vector<qarnstring> kept;
      const int removed = RemoveSyncedTree(kName, m_folder, path, kept);
      if (removed < 0 || (removed > 0 && RenameConflict(full) < 0)) return ERR_SYS;
    }
  }
  if (new_dir) {
    if (FSMKDir(full, true) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Cannot create directory %s\n",
                     __LINE__, path.c_str());
      return ERR_SYS;
    }
    FSUTime(full, obj.metadata.mtime, obj.metadata.mtime);
  } else {
    if (FSMKDir(ParentFolderOf(full), true) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] worker(%d): DownloadRemote: Cannot create parent directory of '%s'\n", __LINE__,
                     path.c_str());
      return ERR_SYS;
    }
    const qarnstring& target = in_place ? full : fresh.getPath();
    FSUTime(target, obj.metadata.mtime, obj.metadata.mtime);
    // Content the disk may not hold never replaces the old file.
    if (FSSyncPath(target) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: New content of '%s' did not reach the disk\n",
                     __LINE__, path.c_str());
      return ERR_SYS;
    }
    if (!in_place && FSRename(fresh.getPath(), full) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): DownloadRemote: Cannot rename from %s -> %s\n",
                     __LINE__, fresh.getPath().c_str(), path.c_str());
      return ERR_SYS;
    }
  }
  const int committed = Commit(path, obj, rec, signature);
  if (committed != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): DownloadRemote: Failed to commit changes to '%s' into local database. Error Code = %d\n",
                   __LINE__, path.c_str(), committed);
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_SERVER_MODIFY;
  return 0;
}
