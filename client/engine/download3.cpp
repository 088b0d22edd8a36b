// The protocol-3 download of a server creation or change.

#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "local-cause.h"
#include "log.h"
#include "place.h"
#include "rs-api.h"
#include "sysinfo-mgr.h"
#include "worker-ops.h"
#include "worker3.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v3";

}  // namespace

int Worker3::DownloadRemote(uint64_t sync_id, const qarnstring& path) {
  const qarnstring full = FullPath(path);
  ClientFileEventInfo rec;
  FILE_INFO local;
  if (const int r = StartDownload(path, rec, local); r != 0) return r > 0 ? 0 : r;
  // The version the database holds is only here when the path is too: a
  // file deleted while the daemon was down is fetched again (a merge rescan
  // asks for it), even when the server's event is this client's own echo.
  if (OwnVersionRemovedHere(path, sync_id, sync_id, rec.syncID, local.isExist)) return 0;
  const bool held = local.isExist && (rec.fileType == 1) == (local.type == FT_DIR);
  if (rec.syncID == sync_id && held) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: File '%s' is already up-to-date (server echo).\n", kName, __LINE__,
                   path.c_str());
    return 0;
  }
  // Nothing is fetched that cannot be placed: a folder closed to the
  // daemon, a full disk (LocalCauses).
  if (LocalCauses::DownloadHeldBack(m_folder, full)) return ERR_SYS;
  // Without a local basis the record says nothing: the server sends the whole file.
  ClientFileEventInfo basis_rec = rec;
  if (!local.isExist) basis_rec.syncID = 0;

  DownloadContext context;
  context.request.session = Session();
  context.request.obj.sync_id = basis_rec.syncID;
  context.request.obj.path = path;
  context.request.sync_blocks = kSyncBlocks;
  ExchangeStage stage;
  int r = RunExchange(
      pool, &abort_flag, stage, [this](Connection& conn) { return RequestChannel(conn); },
      [&](Channel& ch, uint32_t& alive) {
        const int got = ProtoDownloadObject(ch, context, GetId());
        alive = context.response.alive;
        return got;
      });
  if (stage != STAGE_EXCHANGED) {
    // A stop or a newer change while connecting is the ordinary course.
    if (stage == STAGE_OPEN_FAILED && !Channel::LastOpenFailureRepeated()) {
      Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to establish communication channel %s\n",
                     kName, __LINE__, GetErrorString(r));
    }
    return r;
  }
  if (r != 0) {
    Logger::LogError(Channel::OrdinaryEnd(r), kComponent,
                     L"[ERROR] %s(%d): Worker (%d): failed to download '%s'. %s.\n", kName, __LINE__, GetId(),
                     path.c_str(), GetErrorString(r));
    return r;
  }
  DownloadResponse& response = context.response;
  // "Up to date" names the base as the server's version.
  if (response.code == SPROTO_RES_UPTODATE) {
    return SyncIdBelievable(kName, path, basis_rec.syncID, rec.syncID, sync_id, rec.fileType == 1) ? 0 : ERR_SYS;
  }
  if (response.code == SPROTO_RES_NOENT) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n",
                   kName, __LINE__, path.c_str());
    return RemoveLocal(path);
  }
  if (response.code != SPROTO_RES_OK) {
    r = UnhandledResult(response.code);
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Bad response: %s\n", kName, __LINE__,
                   GetErrorString(r));
    return r;
  }

  if (!SyncIdBelievable(kName, path, response.obj.sync_id, rec.syncID, sync_id,
                        response.new_obj_type == SFT_DIR)) return ERR_SYS;

  TempFile signature(m_info.SignLocGet());
  FileBlock& content = response.file;
  const bool new_dir = response.new_obj_type == SFT_DIR;
  bool ready = false;     // the new version is verified (or is a folder)
  bool new_file = false;  // a temporary file holds content to put in place
  if (new_dir) {
    // This client's own folder, removed here before its creation was sent:
    // the removal goes to the server instead of the folder coming back.
    int settled = 0;
    if (SettledFolderMadeForUpload(path, response.obj.sync_id, rec.syncID != 0, local.isExist,
                                   FileEventDB::rmEventInfoV3, settled)) {
      return settled;
    }
    // A folder here already is recorded, not made: one the user removes
    // meanwhile stays removed, and its removal takes this version from the
    // server.
    if (!FolderHeldAlready(path, local)) {
      // A file in the way of the server's folder is kept, never destroyed.
      if (local.isExist && local.type != FT_DIR && MoveFileAside(kName, full, local, rec, m_info.ClientGet()) != 0) {
        return ERR_SYS;
      }
      if (FSMKDir(full, true) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Cannot create directory %s\n",
                       kName, __LINE__, path.c_str());
        return ERR_SYS;
      }
    }
    ready = true;
  } else if (!(response.data_blocks & BLK_FILE)) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: File content of '%s' is not modified.\n",
                   kName, __LINE__, path.c_str());
    return PlaceUnchangedContent(context, rec, local);
  } else {
    if (content.isDelta()) {
      TempFile patched;
      if (patched.create() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n", kName,
                       __LINE__);
        return ERR_SYS;
      }
      if (RSPatchFile(full.c_str(), content.getTempPath().c_str(), patched.getPath().c_str()) != 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after patching ...\n", kName, __LINE__,
                       path.c_str());
        new_file = true;
      } else {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): DownloadRemote: '%s' rebuilt from a delta\n", kName,
                       __LINE__, path.c_str());
        content.data.tmpfile.remove();
        content.data.tmpfile = patched;
      }
    }
    if (!new_file) {
      qarnstring hash;
      if (CalculateMD4(content.getTempPath(), hash, kName) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] %s(%d): DownloadRemote: Failed to verify patched new file, try it again\n", kName,
                       __LINE__);
        return ERR_SYS;
      }
      new_file = true;
      if (hash == content.desc.hash) {
        if (signature.create() != 0) {
          Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n",
                         kName, __LINE__);
          return ERR_SYS;
        }
        if (CalculateSignature(content.getTempPath(), signature, kName) != 0) {
          Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to create signature file\n",
                         kName, __LINE__);
          return ERR_SYS;
        }
        ready = true;
      } else {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after incorrect patch file ...\n",
                       kName, __LINE__, path.c_str());
      }
    }
  }

  FILE_INFO now;
  if (FSStat(full, now) != 0) return ERR_SYS;
  const int verdict =
      HandleDownloadConflict(kName, full, now, basis_rec, response.new_obj_type, content.desc.size, content.desc.hash);
  if (verdict < 0) return verdict;

  if (!ready) {
    switch (verdict) {
      case BASIS_UNCHANGED:
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Basis unchanged but cannot prepare file\n",
                       kName, __LINE__);
        return ERR_SYS;
      case BASIS_VANISHED:
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] %s(%d): DownloadRemote: Basis unchanged but cannot prepare file (basis removed)\n",
                       kName, __LINE__);
        return ERR_INT;
      case BASIS_EQUALS_NEW:
        content.data.tmpfile.remove();
        new_file = false;
        break;
      default:
        Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): DownloadRemote: Basis changed, try to resolve conflict\n",
                       kName, __LINE__);
        // The next attempt finds no basis and asks for the whole file.
        if (now.isExist && RenameConflict(full) < 0) return ERR_SYS;
        return ERR_INT;
    }
  } else if (now.isExist) {
    if (verdict == BASIS_CHANGED) {
      if (RenameConflict(full) < 0) return ERR_SYS;
    } else if (verdict == BASIS_EQUALS_NEW) {
      if (new_file) content.data.tmpfile.remove();
      new_file = false;
    } else if (!new_dir && now.type == FT_DIR) {
      // A server file replaces a local folder.
      std::vector<qarnstring> kept;
      const int removed = RemoveSyncedTree(kName, m_folder, path, kept);
      if (removed < 0 || (removed > 0 && RenameConflict(full) < 0)) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveDirectory: Failed to remove '%s'\n", kName,
                       __LINE__, full.c_str());
        return ERR_SYS;
      }
    }
  }

  // The content that stays in place is the new version: its signature must
  // be made from it, not kept from the old one.
  if (!new_dir && !new_file && signature.getPath().empty()) {
    if (signature.create() != 0 || CalculateSignature(full, signature, kName) != 0) return ERR_SYS;
  }

  // The user touched the path while the new version arrived: let the
  // conflict rules weigh that change before anything is put in its place.
  if (new_file && NewerLocalEvents()) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Detect modification of '%s' during download, try it again\n", kName,
                   __LINE__, path.c_str());
    return ERR_INT;
  }
  const qarnstring& target = new_file ? content.getTempPath() : full;
  if (response.data_blocks & BLK_COMMON_ATTR) FSUTime(target, response.common_attr.mtime, response.common_attr.mtime);
  if (const int r = new_file ? PlaceNewContent(path, target, now) : 0; r != 0) return r;
  const int committed = CommitDownload(context, rec, signature);
  if (committed != 0) {
    LogDownloadCommitFailed(path, committed);
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_SERVER_MODIFY;
  return 0;
}

// The server's version differs from the client's base only in its time.
// A local file that no longer matches its record was edited by the user:
// it keeps its own time, and a local event makes sure the edit is uploaded
// on top of the server's new version.
int Worker3::PlaceUnchangedContent(const DownloadContext& context, const ClientFileEventInfo& rec,
                                   const FILE_INFO& local) {
  const qarnstring& path = context.request.obj.path;
  const qarnstring full = FullPath(path);
  if (!local.isExist) return ERR_SYS;  // no basis to keep: ask again (for the whole file)
  bool edited = local.type != FT_FILE;
  if (!edited) {
    qarnstring hash;
    if (CalculateMD4(full, hash, kName) != 0) return ERR_SYS;
    edited = hash != rec.fileCheckSum;
  }
  if (!edited && (context.response.data_blocks & BLK_COMMON_ATTR)) {
    FSUTime(full, context.response.common_attr.mtime, context.response.common_attr.mtime);
  }
  TempFile no_signature;
  if (CommitDownload(context, rec, no_signature) != 0) {
    LogDownloadCommitFailed(path, -1);
    return ERR_SYS;
  }
  if (edited) {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_path = path;
    if (local.type == FT_DIR) e.setDir();
    m_owner->PushLocalEvent(e);
  }
  notify_event_type = NOTIFY_SERVER_MODIFY;
  return 0;
}

int Worker3::CommitDownload(const DownloadContext& context, const ClientFileEventInfo& rec, TempFile& signature) {
  const DownloadResponse& response = context.response;
  ClientFileEventInfo record;
  record.syncID = response.obj.sync_id;
  record.path = response.obj.path;
  record.fileType = response.new_obj_type;
  record.isExist = 1;
  if (response.new_obj_type == SFT_FILE) {
    if (response.data_blocks & BLK_FILE) {
      record.fileSize = response.file.desc.size;
      record.fileCheckSum = response.file.desc.hash;
    } else {
      record.fileSize = rec.fileSize;
      record.fileCheckSum = rec.fileCheckSum;
    }
    record.signaturePath = rec.signaturePath;
  }
  record.fileModTime = (response.data_blocks & BLK_COMMON_ATTR) ? response.common_attr.mtime : rec.fileModTime;
  record.macHash = (response.data_blocks & BLK_MAC_ATTR) ? response.mac_attr.desc.hash : rec.macHash;
  return Commit(record, context.request.obj.path, rec, signature);
}
