#include "worker2.h"

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "link-v2.h"
#include "log.h"
#include "place.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "worker-ops.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v2";

// The log lines of a connection the server refused, by request.
const wchar_t* const kRefused[] = {
    L"[ERROR] %s(%d): UploadDirectory: Server refuse connection.\n",
    L"[ERROR] %s(%d): UploadDirectory: Server refuse connection.\n",
    L"[ERROR] %s(%d): DownloadRemote: Server refuse our connection.\n",
    L"[ERROR] %s(%d): RemoveRemote: Server refuse our connection.\n",
};
}  // namespace

Worker2::Worker2(TaskManager* owner, TaskContext* ctx, TMSysInfo& info)
    : Worker(owner, ctx, info, kName), pool(owner->GetConnectionPool()) {}

Worker2::~Worker2() { Worker2::Stop(); }

int Worker2::ProcessEvent(const Event& e) {
  const int result = Worker::ProcessEvent(e);
  // Every attempt borrows anew; the connection goes back open and inside
  // its window, or closed.
  if (conn) {
    pool->push(conn);
    conn = nullptr;
  }
  return result;
}

int Worker2::ConnectToServer(bool* kept) {
  // The abort flag installed here lets a stop end a transfer in flight.
  if (!conn && pool) conn = BorrowConnection(pool, m_ctx->NotifyFlag());
  if (!conn) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): ConnectToServer: out of connection\n", m_name,
                   __LINE__);
    return ERR_SYS;
  }
  if (kept) *kept = conn->Ready();
  return ConnectPooled(*conn, m_info, kComponent, m_name);
}

int Worker2::UpdateChannelStatus() {
  if (conn) ReadConnectionStatus(*conn, kComponent, m_name);
  return 0;
}

int Worker2::OpenLink(LinkUse use, Channel** channel) {
  NoteLink(false);
  bool kept = false;
  int rc = ConnectToServer(&kept);
  if (rc < 0) {
    LogConnectFailed(use, rc);
    if (conn) conn->Drop();
    // A refused connection is no answer to the request never sent: a code
    // the operations read as the server's verdict on the object (a conflict
    // would move the user's file aside, a missing object remove it) becomes
    // a plain server failure.
    if (rc == ERR_CONFLICT || rc == ERR_NOENT) rc = ERR_SERVER;
    return rc;
  }
  if (!conn->Ready()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, kRefused[use], m_name, __LINE__);
    return ERR_IO;
  }
  *channel = &conn->GetChannel();
  NoteLink(true, kept);
  return 0;
}

void Worker2::LinkAnswered() {
  // A budget raised for one upload never outlives it.
  conn->RestoreTimeout();
  UpdateChannelStatus();
}

void Worker2::LinkBroken() {
  conn->Drop();
  conn->RestoreTimeout();
}

int Worker2::SettleFailedBasis(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                               bool patch_failed, bool was_delta) {
  // A whole file that fails its hash says nothing about the local basis.
  if (!was_delta) return Worker::SettleFailedBasis(path, rec, obj, patch_failed, was_delta);
  return CheckBasisFile(FullPath(path), nullptr, rec, obj, false);
}

int Worker2::MakeWayForDownload(const qarnstring& path, const FILE_INFO& now, const ClientFileEventInfo& rec,
                                const ObjectInfo& obj) {
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after new file is generated\n", m_name,
                 __LINE__, path.c_str());
  return CheckBasisFile(FullPath(path), &now, rec, obj, true);
}

int Worker2::BasisIsRemote(const qarnstring& full, const ObjectInfo& obj) {
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): CheckBasisFile: Basis file is the same as the remote file, we are done\n", m_name,
                 __LINE__);
  FSUTime(full, obj.metadata.mtime, obj.metadata.mtime);
  return 0;
}

int Worker2::CheckBasisFile(const qarnstring& full, const FILE_INFO* info, const ClientFileEventInfo& rec,
                            const ObjectInfo& obj, bool after_new) {
  FILE_INFO own;
  if (!info) {
    if (FSStat(full, own) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): CheckBasisFile: Failed to get file info of basis file\n",
                     m_name, __LINE__);
      return ERR_SYS;
    }
    info = &own;
  }
  // A basis gone meanwhile: the next attempt asks for the whole object.
  if (!info->isExist) return after_new ? 0 : ERR_INT;
  const bool is_dir = info->type == FT_DIR;
  if (is_dir && obj.type == SFT_DIR) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): CheckBasisFile: Basis file appears as DIR now, and we want a directory, done\n",
                   m_name, __LINE__);
    return 0;
  }
  const bool recorded = rec.syncID != 0;
  bool modified = true;
  bool hash_decides = false;
  // A basis that already holds the server's version (an earlier attempt
  // placed it but could not record it) is never taken for a local change,
  // whatever its record says.
  qarnstring hash;
  if (info->type == FT_FILE && obj.isFile() && info->size == obj.metadata.size) {
    if (CalculateMD4(full, hash, m_name) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): CheckBasisFile: Failed to calculate checksum for basis file\n", m_name, __LINE__);
      return ERR_SYS;
    }
    if (hash == obj.metadata.hash) return BasisIsRemote(full, obj);
  }
  if (is_dir) {
    if (recorded && rec.fileType == 0) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): CheckBasisFile: Basis file appears as FILE in database, but now it is a directory\n",
                     m_name, __LINE__);
    } else if (recorded && rec.fileType == 1) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Basis file is unchanged (dir)\n",
                     m_name, __LINE__);
      modified = false;
    }
  } else if (info->type != FT_FILE) {
    // A link or special file holds nothing this client synchronised: it is
    // kept aside, never followed or replaced.
  } else if (!recorded) {
    hash_decides = true;
  } else if (rec.fileType == 1) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): CheckBasisFile: Basis appears as DIR in database, but now it is a file\n", m_name,
                   __LINE__);
  } else if (info->size != rec.fileSize) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Basis file is modified (size not match)\n",
                   m_name, __LINE__);
  } else {
    hash_decides = true;
  }
  if (hash_decides) {
    if (hash.empty() && CalculateMD4(full, hash, m_name) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): CheckBasisFile: Failed to calculate checksum for basis file\n", m_name, __LINE__);
      return ERR_SYS;
    }
    if (obj.isFile() && hash == obj.metadata.hash) return BasisIsRemote(full, obj);
    if (recorded && rec.fileType == 0 && rec.fileCheckSum == hash) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Basis file is unchanged (dir)\n",
                     m_name, __LINE__);
      modified = false;
    }
  }
  if (modified) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Basis file is modified, resolve conflict\n",
                   m_name, __LINE__);
    if (RenameConflict(full) < 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): CheckBasisFile: Failed to rename %s.\n", m_name,
                     __LINE__, full.c_str());
      return ERR_SYS;
    }
    // After a failed patch the next attempt finds no basis and asks for the
    // whole object.
    return after_new ? 0 : ERR_INT;
  }
  if (!after_new) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): CheckBasisFile: Basis file is unchanged but failed to generate new file. Library failure.\n",
                   m_name, __LINE__);
    return ERR_SYS;
  }
  // An unchanged basis of the other kind makes way without losing anything
  // that was never synchronised.
  const qarnstring path = full.substr(m_folder.size());
  int removed = 0;
  if (is_dir && obj.isFile()) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Type jump (%s), remove old first\n",
                   m_name, __LINE__, L"dir -> file");
    removed = RemoveFolderForFile(path);
  } else if (!is_dir && !obj.isFile()) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CheckBasisFile: Type jump (%s), remove old first\n",
                   m_name, __LINE__, L"file -> dir");
    removed = MoveFileAside(m_name, full, *info, rec, m_info.ClientGet()) != 0 ? ERR_SYS : 0;
  }
  if (removed != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): CheckBasisFile: Failed to remove %s\n", m_name,
                   __LINE__, full.c_str());
    return ERR_SYS;
  }
  return 0;
}
