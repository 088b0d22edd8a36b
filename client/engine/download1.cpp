// The download of a server creation or change, protocols 1 and 2.

#include <vector>

#include "channel.h"
#include "error-code.h"
#include "local-cause.h"
#include "log.h"
#include "place.h"
#include "rs-api.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "worker-ops.h"
#include "worker1.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
}  // namespace

int Worker::DownloadRemote(uint64_t sync_id, const qarnstring& path) {
  const qarnstring full = FullPath(path);
  ClientFileEventInfo rec;
  FILE_INFO local;
  if (const int r = StartDownload(path, rec, local); r != 0) return r > 0 ? 0 : r;
  // The server reports this client's own change back. A path that is gone
  // locally is fetched all the same (removed while the daemon was stopped:
  // nothing else would bring it back), unless the user removed it since.
  if (TrustsEventVersion() && OwnVersionRemovedHere(path, sync_id, sync_id, rec.syncID, local.isExist)) return 0;
  if (TrustsEventVersion() && sync_id != 0 && rec.syncID == sync_id && local.isExist) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: File '%s' is already up-to-date (echo).\n",
                   m_name, __LINE__, path.c_str());
    m_isFakeEvent = true;
    return 0;
  }
  // Nothing is fetched that cannot be placed: a folder closed to the
  // daemon, a full disk (LocalCauses). A server that does not name its
  // versions leaves only the content to tell whether a file held here is
  // already that version (an echo): it is fetched.
  const bool may_be_echo = !TrustsEventVersion() && local.isExist && rec.syncID != 0;
  if (!may_be_echo && LocalCauses::DownloadHeldBack(m_folder, full)) return ERR_SYS;
  const bool recorded = rec.syncID != 0;
  const uint64_t recorded_version = rec.syncID;
  // Without a local basis the record says nothing: the server sends the whole file.
  if (!local.isExist) rec.syncID = 0;

  Exchange x(*this);
  int rc = x.Open(USE_DOWNLOAD);
  if (rc != 0) return rc;
  Channel& ch = x.channel();
  int result = 0;
  if ((rc = ProtoWriteDownloadRequest(ch, Auth().session, rec.syncID, WirePathV1(path))) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): DownloadRemote: Failed to send download request. %s\n", m_name, __LINE__,
                     GetErrorString(rc));
    return rc;
  }
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_SEND, &result)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): DownloadRemote: Failed to failed to get server's response. %s\n", m_name,
                     __LINE__, GetErrorString(rc));
    return rc;
  }
  if (result != SPROTO_RES_OK) {
    x.Answered();
    // Nothing to send: the version this client holds is the current one.
    if (result == SPROTO_RES_UPTODATE && rec.syncID != 0) {
      if (!SyncIdBelievable(m_name, path, rec.syncID, rec.syncID, sync_id, rec.fileType == 1)) return ERR_SYS;
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: File '%s' is already up-to-date.\n",
                     m_name, __LINE__, path.c_str());
      return 0;
    }
    rc = ProtoResp2ErrorCode(result);
    if (rc == ERR_NOENT) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n", m_name,
                     __LINE__, path.c_str());
      return RemoveLocal(path);
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Bad response: %s\n", m_name, __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  ObjectInfo obj;
  if ((rc = ProtoReadObjectInfo(ch, obj)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): DownloadRemote: Failed to failed to get new object info. %s\n", m_name,
                     __LINE__, GetErrorString(rc));
    return rc;
  }
  // A file's content follows its description, unless the server has nothing
  // to send because the client's base already holds the current version. On
  // a kept-alive link the next byte tells which: a content transfer or the
  // next message.
  TempFile received;
  uint8_t kind = 0;
  bool content = false;
  if (obj.isFile()) {
    uint8_t next = 0;
    content = KeptAlive() ? ch.Peek(&next) == 0 && next == SPROTO_ID_DELTATYPE : obj.sync_id != rec.syncID;
    if (content) {
      if (received.create() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n",
                       m_name, __LINE__);
        return ERR_SYS;
      }
      if ((rc = ProtoReadFile(ch, &kind, received.getPath())) != 0) {
        Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                         L"[ERROR] %s(%d): DownloadRemote: Failed to receive file for '%s'. %s\n", m_name, __LINE__,
                         path.c_str(), GetErrorString(rc));
        return rc;
      }
    }
  }
  x.Answered();
  if (!SyncIdBelievable(m_name, path, obj.sync_id, rec.syncID, sync_id, obj.type == SFT_DIR)) return ERR_SYS;
  // A fetch the start-up rescan asked for names no version: its conflict
  // with a removal made here meanwhile was settled for the server's file
  // (the removal was dropped), so the file is made again here.
  if (sync_id != kNoEventVersion &&
      OwnVersionRemovedHere(path, sync_id, obj.sync_id, recorded_version, local.isExist)) {
    return 0;
  }
  // This client's own folder, removed here before its creation was sent:
  // the removal goes to the server instead of the folder coming back.
  if (int settled = 0; obj.type == SFT_DIR && SettledFolderMadeForUpload(path, obj.sync_id, recorded, local.isExist,
                                                                         FileEventDB::rmEventInfo, settled)) {
    return settled;
  }
  if (obj.sync_id == rec.syncID) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: File '%s' is already up-to-date.\n",
                   m_name, __LINE__, path.c_str());
    if (!KeptAlive()) m_isFakeEvent = true;
    return 0;
  }
  if (obj.isFile() && !content) {
    if (local.isExist && FileIntegrityCheck(full, obj.metadata.hash, m_name) == 0) {
      return KeepLocalAsServerVersion(path, rec, obj);
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: No content came for '%s'\n", m_name,
                   __LINE__, path.c_str());
    return ERR_SERVER;
  }

  TempFile signature(m_info.SignLocGet());
  TempFile fresh;
  if (obj.isFile()) {
    if (signature.create() != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n", m_name,
                     __LINE__);
      return ERR_SYS;
    }
    if (kind != 0) {
      if (fresh.create() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n",
                       m_name, __LINE__);
        return ERR_SYS;
      }
      if (RSPatchFile(full.c_str(), received.getPath().c_str(), fresh.getPath().c_str()) != 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after patching ...\n", m_name,
                       __LINE__, path.c_str());
        const int settled = SettleFailedBasis(path, rec, obj, true, true);
        return settled == 0 ? KeepLocalAsServerVersion(path, rec, obj) : settled;
      }
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): DownloadRemote: '%s' rebuilt from a delta\n", m_name,
                     __LINE__, path.c_str());
    } else {
      fresh = received;
    }
    if (NewerLocalEvents()) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): DownloadRemote: Local modification while patching '%s', try it again\n", m_name,
                     __LINE__, path.c_str());
      return ERR_INT;
    }
    qarnstring hash;
    if (CalculateMD4(fresh.getPath(), hash, m_name) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): DownloadRemote: Failed to verify patched new file (%s), try it again\n", m_name,
                     __LINE__, fresh.getPath().c_str());
      return ERR_SYS;
    }
    if (hash != obj.metadata.hash) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after incorrect patch file ...\n", m_name,
                     __LINE__, path.c_str());
      const int settled = SettleFailedBasis(path, rec, obj, false, kind != 0);
      return settled == 0 ? KeepLocalAsServerVersion(path, rec, obj) : settled;
    }
    if (CalculateSignature(fresh.getPath(), signature, m_name) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create signature file\n",
                     m_name, __LINE__);
      return ERR_SYS;
    }
    if (NewerLocalEvents()) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): DownloadRemote: Local modification while calculating new signature for '%s', try it again.\n",
                     m_name, __LINE__, path.c_str());
      return ERR_INT;
    }
  }
  // A folder here already is recorded, not made: one the user removes
  // meanwhile stays removed, and its removal takes this version from the
  // server.
  return PlaceDownload(path, rec, obj, fresh, signature, obj.type == SFT_DIR && FolderHeldAlready(path, local));
}

int Worker::SettleFailedBasis(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                              bool patch_failed, bool was_delta) {
  const qarnstring full = FullPath(path);
  // An earlier attempt put the new version in place but could not record
  // it: it is recorded now, not taken for a local change.
  if (was_delta && FileIntegrityCheck(full, obj.metadata.hash, m_name) == 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: '%s' already holds the new version, record it\n",
                   m_name, __LINE__, path.c_str());
    return 0;
  }
  if (was_delta && FileIntegrityCheck(full, rec.fileCheckSum, m_name) != 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   patch_failed ? L"[INFO] %s(%d): DownloadRemote: Base file '%s' is modified, resolve conflict\n"
                                : L"[INFO] %s(%d): DownloadRemote: Base file '%s' is modified (incorrect hash), resolve conflict\n",
                   m_name, __LINE__, path.c_str());
    // The next attempt finds no basis and asks for the whole file.
    return RenameConflict(full) < 0 ? ERR_SYS : ERR_INT;
  }
  if (patch_failed) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): DownloadRemote: Failed to patch file '%s' using rsync library.\n", m_name,
                   __LINE__, path.c_str());
  } else {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Patch file is incorrect, abort and try again\n",
                   m_name, __LINE__);
  }
  return ERR_SYS;
}

int Worker::KeepLocalAsServerVersion(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj) {
  const qarnstring full = FullPath(path);
  TempFile signature(m_info.SignLocGet());
  qarnstring hash;
  // The signature is made from the file that stays, and the file must still
  // hold the server's version once it is made.
  if (signature.create() != 0 || CalculateSignature(full, signature, m_name) != 0 ||
      CalculateMD4(full, hash, m_name) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create signature file\n",
                   m_name, __LINE__);
    return ERR_SYS;
  }
  if (hash != obj.metadata.hash) return ERR_INT;
  if (CommitDownload(path, obj, rec, signature) != 0) return ERR_SYS;
  return 0;
}

int Worker::CommitDownload(const qarnstring& path, const ObjectInfo& obj, const ClientFileEventInfo& rec,
                           TempFile& signature) {
  const int committed = Commit(path, obj, rec, signature);
  if (committed != 0) LogDownloadCommitFailed(path, committed);
  return committed;
}

int Worker::MakeWayForDownload(const qarnstring& path, const FILE_INFO& now, const ClientFileEventInfo& rec,
                               const ObjectInfo& obj) {
  const qarnstring full = FullPath(path);
  const bool new_dir = !obj.isFile();
  const int verdict = HandleDownloadConflict(m_name, full, now, rec, obj.type, obj.metadata.size, obj.metadata.hash);
  if (verdict < 0) return verdict;
  if (verdict == BASIS_CHANGED) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Detect local modification to '%s', resolve conflict\n", m_name,
                   __LINE__, path.c_str());
    // The user's file is never replaced while it cannot be kept aside.
    return RenameConflict(full) < 0 ? ERR_SYS : 0;
  }
  if (new_dir && now.type != FT_DIR) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Type jump (file -> dir) for '%s', remove old file first\n", m_name,
                   __LINE__, path.c_str());
    return MoveFileAside(m_name, full, now, rec, m_info.ClientGet()) != 0 ? ERR_SYS : 0;
  }
  if (!new_dir && now.type == FT_DIR) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Type jump (dir -> file) for '%s', remove old file first\n", m_name,
                   __LINE__, path.c_str());
    return RemoveFolderForFile(path);
  }
  return 0;
}

int Worker::RemoveFolderForFile(const qarnstring& path) {
  // What was never synchronised stays, in a conflict copy of the folder.
  std::vector<qarnstring> kept;
  const int removed = RemoveSyncedTree(m_name, m_folder, path, kept);
  return removed < 0 || (removed > 0 && RenameConflict(FullPath(path)) < 0) ? ERR_SYS : 0;
}

int Worker::PlaceDownload(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                          TempFile& fresh, TempFile& signature, bool folder_held) {
  const qarnstring full = FullPath(path);
  FILE_INFO now;
  if (FSStat(full, now) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Downloading '%s' but cannot get local file system status\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  if (now.isExist) {
    const int r = MakeWayForDownload(path, now, rec, obj);
    if (r != 0) return r;
  }
  if (!obj.isFile()) {
    // A folder here when the fetch began is only recorded.
    if (!folder_held) {
      if (FSMKDir(full, true) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Cannot create directory %s\n",
                       m_name, __LINE__, path.c_str());
        return ERR_SYS;
      }
      FSUTime(full, obj.metadata.mtime, obj.metadata.mtime);
    }
  } else {
    FSUTime(fresh.getPath(), obj.metadata.mtime, obj.metadata.mtime);
    if (const int r = PlaceNewContent(path, fresh.getPath(), now); r != 0) return r;
  }
  if (CommitDownload(path, obj, rec, signature) != 0) return ERR_SYS;
  notify_event_type = NOTIFY_SERVER_MODIFY;
  return 0;
}
