// The protocol-1 upload of a local creation or change.

#include "black-list.h"
#include "error-code.h"
#include "log.h"
#include "prepare.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "worker1.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker";
// The server may take this long to answer an upload (it stores the content first).
constexpr uint32_t kUploadTimeout = 600;
}  // namespace

int Worker::UploadLocal(const qarnstring& path) {
  const qarnstring full = FullPath(path);
  FILE_INFO info;
  if (FSStat(full, info) != 0 || !info.isExist || (info.type != FT_FILE && info.type != FT_DIR) ||
      InBlackList(full.c_str()) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] worker(%d): UploadLocal: File '%s' cannot be uploaded\n",
                   __LINE__, full.c_str());
    return 0;
  }
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  const bool known = rec.syncID != 0 && rec.isExist != 0;

  ObjectInfo obj;
  TempFile signature(m_info.SignLocGet());
  int result;
  if (info.type == FT_DIR) {
    if (known && rec.fileType == 1) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] worker(%d): UploadLocal: Directory '%s' is already up-to-date, finish upload\n", __LINE__,
                     path.c_str());
      return 0;
    }
    result = UploadDirectory(rec.syncID, path, obj);
  } else {
    PreparedFile prepared;
    TempFile content;
    result = PrepareLocalFile(kName, full, rec, content, signature, prepared, [this] { return NewerLocalEvents(); });
    if (result != 0) return result;
    if (!prepared.has_content) {
      if (known && rec.fileModTime != info.mtime) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] worker(%d): UploadLocal: File content of '%s' is not changed, adjust attribute back\n",
                       __LINE__, path.c_str());
        FSUTime(full, rec.fileModTime, rec.fileModTime);
      }
      return 0;
    }
    ObjectMetadata meta;
    meta.size = prepared.size;
    meta.mtime = info.mtime;
    meta.hash = prepared.hash;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] worker(%d): uploading file for '%s'...\n", __LINE__,
                   path.c_str());
    result = UploadFile(rec.syncID, path, meta, prepared, content.getPath(), obj);
    // A file changed again since it was read keeps its own time, so the
    // newer change still differs from the record and is uploaded.
    if (result == 0 && obj.metadata.mtime != info.mtime && !NewerLocalEvents()) {
      FSUTime(full, obj.metadata.mtime, obj.metadata.mtime);
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] worker(%d): checking response (%d)\n", __LINE__, result);
  if (result == ERR_CONFLICT) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] worker(%d): UploadLocal: Pathname '%s' conflict.\n", __LINE__,
                   full.c_str());
    // Kept as a conflict copy; the server's version comes down in its place.
    return RenameConflict(full) < 0 ? ERR_SYS : ERR_CONFLICT;
  }
  if (result != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): UploadLocal: Bad response. %s\n", __LINE__,
                   GetErrorString(result));
    return result;
  }
  if (Commit(path, obj, rec, signature) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): UploadLocal: Failed to update local event database.",
                   __LINE__);
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_CLIENT_MODIFY;
  return 0;
}

int Worker::UploadDirectory(uint64_t base, const qarnstring& path, ObjectInfo& out) {
  return TMAPICreateDirectory(Auth(), base, WirePathV1(path), out);
}

int Worker::UploadFile(uint64_t base, const qarnstring& path, const ObjectMetadata& meta, const PreparedFile& prepared,
                       const qarnstring& content, ObjectInfo& out) {
  Channel ch(kProtoChannelSize);
  const AuthInfo auth = Auth();
  int rc = ProtoOpenOneShot(ch, auth, L"UploadFile");
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): UploadFile: Failed to establish communication channel. %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  ch.SetFlag(m_ctx->NotifyFlag());
  ch.SetTimeout(kUploadTimeout);
  // Each answer of the server: 0, or the mapped refusal or transport code.
  auto answer = [&]() {
    int result = 0;
    int r = ProtoReadResponse(ch, SCMD_EVT_RECV, &result);
    if (r != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): UploadFile: Bad response code. %s\n", __LINE__,
                     GetErrorString(r));
      return r;
    }
    if (result == SPROTO_RES_OK) return 0;
    r = ProtoResp2ErrorCode(result);
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker(%d): UploadFile: Bad response: %s\n", __LINE__,
                   GetErrorString(r));
    if (r == ERR_CONFLICT) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] worker(%d): UploadFile: Pathname '%s' conflict.\n", __LINE__,
                     path.c_str());
    }
    return r;
  };
  auto failed = [&](const wchar_t* text, int r) {
    Logger::LogMsg(Logger::L_ERR, kComponent, text, __LINE__, GetErrorString(r));
    return r;
  };
  if ((rc = ProtoWriteUploadRequest(ch, auth.session, base, SFT_FILE, FOP_CREATE, WirePathV1(path))) != 0) {
    return failed(L"[ERROR] worker(%d): UploadFile: Failed to send upload request. %s\n", rc);
  }
  if ((rc = ch.FlushWrite(0)) != 0) return failed(L"[ERROR] worker(%d): UploadFile: Failed to send data. %s\n", rc);
  if ((rc = answer()) != 0) return rc;
  if ((rc = ProtoWriteObjectMetadata(ch, meta)) != 0) {
    return failed(L"[ERROR] worker(%d): UploadFile: Failed to send object metadata to server. %s\n", rc);
  }
  const uint8_t kind = prepared.is_delta ? 1 : 0;
  if ((rc = prepared.in_memory ? ProtoWriteBytes(ch, kind, prepared.bytes) : ProtoWriteFile(ch, kind, content)) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker(%d): UploadFile: Failed to send file data (located at %s) to the server. %s\n",
                   __LINE__, prepared.in_memory ? L"memory" : content.c_str(), GetErrorString(rc));
    return rc;
  }
  if ((rc = ch.FlushWrite(0)) != 0) return failed(L"[ERROR] worker(%d): UploadFile: Failed to send data. %s\n", rc);
  if ((rc = answer()) != 0) return rc;
  ch.SetFlag(nullptr);
  if ((rc = ProtoReadObjectInfo(ch, out)) != 0) {
    return failed(L"[ERROR] worker(%d): UploadFile: Failed to get new file info. %s\n", rc);
  }
  return 0;
}
