// The upload of a local creation or change, protocols 1 and 2.

#include <optional>
#include <string>

#include "black-list.h"
#include "client-task-mgr.h"
#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "place.h"
#include "prepare.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "upload-filter.h"
#include "worker1.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
}  // namespace

int Worker::UploadLocal(const qarnstring& path) {
  const qarnstring full = FullPath(path);
  FILE_INFO info;
  const bool gone = FSStat(full, info) != 0 || !info.isExist;
  const char* excluded = nullptr;
  if (gone || (info.type != FT_FILE && info.type != FT_DIR) || InBlackList(full.c_str(), &excluded) != 0) {
    // A file gone before its upload (removed, renamed) is the ordinary
    // course, and so is a name the rules leave out; a special one, or a
    // name the server cannot take, is worth a warning.
    if (gone) {
      Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] %s(%d): UploadLocal: File '%s' cannot be uploaded\n", m_name,
                     __LINE__, full.c_str());
    } else if (const int rule = UploadFilter::FixedRule(excluded)) {
      UploadFilter::LogNotUploaded(m_name, __LINE__, path, info.type == FT_DIR, rule);
    } else if (UploadFilter::FirstWarning(path)) {
      // A link, a special file or one too large stays so at every try:
      // warned of once.
      Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): UploadLocal: File '%s' cannot be uploaded\n",
                     m_name, __LINE__, full.c_str());
    } else {
      Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] %s(%d): UploadLocal: File '%s' cannot be uploaded\n",
                     m_name, __LINE__, full.c_str());
    }
    m_isFakeEvent = true;
    // An excluded or special file is shown as such, not as synchronised.
    if (!gone) notify_event_type = NOTIFY_FILTERED;
    return 0;
  }
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  const bool known = rec.syncID != 0 && rec.isExist != 0;

  ObjectInfo obj;
  TempFile signature(m_info.SignLocGet());
  std::optional<FolderNotesOfUpload> notes;
  std::optional<FolderUploadUnderWay> folder_upload;
  int result;
  if (info.type == FT_DIR) {
    if (known && rec.fileType == 1) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): UploadLocal: Directory '%s' is already up-to-date, finish upload\n", m_name,
                     __LINE__, path.c_str());
      m_isFakeEvent = true;
      return 0;
    }
    if (!known && FolderMadeForFetch(path)) {
      m_isFakeEvent = true;
      return 0;
    }
    folder_upload.emplace(m_owner, path);
    result = UploadDirectory(rec.syncID, path, obj);
  } else {
    PreparedFile prepared;
    TempFile content;
    result = PrepareLocalFile(m_name, full, rec, content, signature, prepared, [this] { return NewerLocalEvents(); });
    if (result != 0) return result;
    if (!prepared.has_content) {
      // Only onto the content proved: a write since the proving read moved
      // the stamp, and keeps the file's own time.
      if (!prepared.hash.empty() && known && rec.fileModTime != info.mtime &&
          FileStillAsRead(full, prepared.stamp)) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       L"[INFO] %s(%d): UploadLocal: File content of '%s' is not changed, adjust attribute back\n",
                       m_name, __LINE__, path.c_str());
        FSUTime(full, rec.fileModTime, rec.fileModTime);
      }
      // The server already holds this content: the change is in step
      // without a transfer, and announced as such.
      notify_event_type = NOTIFY_CLIENT_MODIFY;
      return 0;
    }
    // What was read: the status and hash taken after the content.
    ObjectMetadata meta;
    meta.size = prepared.size;
    meta.mtime = prepared.mtime;
    meta.hash = prepared.hash;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): uploading file for '%s'...\n", m_name, __LINE__,
                   path.c_str());
    // Noted before the request goes out: the server may make them, and
    // report them to another worker, before the answer comes.
    notes.emplace(m_owner, path);
    result = UploadFile(rec.syncID, path, meta, prepared, content.getPath(), obj);
    // A file changed again since it was read keeps its own time, so the
    // newer change still differs from the record and is uploaded (the
    // watcher may not have told of it yet: the stamp tells).
    if (result == 0 && obj.metadata.mtime != prepared.mtime && !NewerLocalEvents() &&
        FileStillAsRead(full, prepared.stamp)) {
      FSUTime(full, obj.metadata.mtime, obj.metadata.mtime);
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): checking response (%d)\n", m_name, __LINE__, result);
  if (result == ERR_CONFLICT) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): UploadLocal: Pathname '%s' conflict.\n", m_name,
                   __LINE__, full.c_str());
    // Kept as a conflict copy; the server's version comes down in its place.
    return RenameConflict(full) < 0 ? ERR_SYS : ERR_CONFLICT;
  }
  if (result != 0) {
    Logger::LogError(Channel::OrdinaryEnd(result), kComponent, L"[ERROR] %s(%d): UploadLocal: Bad response. %s\n",
                     m_name, __LINE__, GetErrorString(result));
    return result;
  }
  if (!SyncIdBelievable(m_name, path, obj.sync_id, rec.syncID, 0, obj.type == SFT_DIR)) return ERR_SYS;
  if (notes) notes->Answered(obj.sync_id);
  if (Commit(path, obj, rec, signature) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): UploadLocal: Failed to update local event database.",
                   m_name, __LINE__);
    return ERR_SYS;
  }
  if (obj.type == SFT_DIR) m_owner->ForgetFolderNotes(path, false);
  notify_event_type = NOTIFY_CLIENT_MODIFY;
  if (notes) RemoveIfGoneAfterUpload(path, notes->after(), obj.sync_id, [&] { return RemoveRemote(path); });
  return 0;
}

int Worker::UploadDirectory(uint64_t base, const qarnstring& path, ObjectInfo& out) {
  const int rc = NodeOperation(USE_UPLOAD_DIR, base, SFT_DIR, FOP_CREATE, path, out);
  if (rc < 0) {
    // Cut short by a newer change or a stop, or the server gone: a note.
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): UploadDirectory: Failed to create directory. %s\n", m_name, __LINE__,
                     GetErrorString(rc));
  }
  return rc;
}

int Worker::UploadFile(uint64_t base, const qarnstring& path, const ObjectMetadata& meta, const PreparedFile& prepared,
                       const qarnstring& content, ObjectInfo& out) {
  Exchange x(*this);
  int rc = x.Open(USE_UPLOAD_FILE);
  if (rc != 0) return rc;
  Channel& ch = x.channel();
  const AuthInfo auth = Auth();
  // Each answer of the server: 0, or the mapped refusal or transport code.
  // A refusal is a whole answer; a transport failure leaves the exchange broken.
  auto answer = [&](uint32_t timeout) {
    ch.SetTimeout(timeout);
    int result = 0;
    int r = ProtoReadResponse(ch, SCMD_EVT_RECV, &result);
    if (r != 0) {
      Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] %s(%d): UploadFile: Bad response code. %s\n",
                       m_name, __LINE__, GetErrorString(r));
      return r;
    }
    if (result == SPROTO_RES_OK) return 0;
    x.Answered();
    r = ProtoResp2ErrorCode(result);
    if (r != ERR_CONFLICT) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): UploadFile: Bad response: %s\n", m_name, __LINE__,
                     GetErrorString(r));
    } else {
      // A newer version on the server: the caller settles it with a conflict copy.
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): UploadFile: Pathname '%s' conflict.\n", m_name,
                     __LINE__, path.c_str());
    }
    return r;
  };
  auto failed = [&](const wchar_t* text, int r) {
    Logger::LogError(Channel::OrdinaryEnd(r), kComponent, text, m_name, __LINE__, GetErrorString(r));
    return r;
  };
  if ((rc = ProtoWriteUploadRequest(ch, auth.session, base, SFT_FILE, FOP_CREATE, WirePathV1(path))) != 0) {
    return failed(L"[ERROR] %s(%d): UploadFile: Failed to send upload request. %s\n", rc);
  }
  if ((rc = answer(FirstUploadAnswerTimeout())) != 0) return rc;
  if ((rc = ProtoWriteObjectMetadata(ch, meta)) != 0) {
    return failed(L"[ERROR] %s(%d): UploadFile: Failed to send object metadata to server. %s\n", rc);
  }
  const uint8_t kind = prepared.is_delta ? 1 : 0;
  if ((rc = prepared.in_memory ? ProtoWriteBytes(ch, kind, prepared.bytes) : ProtoWriteFile(ch, kind, content)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): UploadFile: Failed to send file data (located at %s) to the server. %s\n",
                     m_name, __LINE__, prepared.in_memory ? L"memory" : content.c_str(), GetErrorString(rc));
    return rc;
  }
  if ((rc = ch.FlushWrite(0)) != 0) return failed(L"[ERROR] %s(%d): UploadFile: Failed to send data. %s\n", rc);
  // The server holds the whole content now and commits it whatever the
  // client does: its verdict and the new object's description are read
  // whatever arrives meanwhile. Aborted here, a committed version would go
  // unrecorded and the next attempt would send an old base (or none, for a
  // new file), which the server refuses as a conflict. Only a stop ends
  // the wait.
  ch.SetFlag(&m_stopping);
  rc = answer(kUploadTimeout);
  if (rc == 0 && (rc = ProtoReadObjectInfo(ch, out)) != 0) {
    failed(L"[ERROR] %s(%d): UploadFile: Failed to get new file info. %s\n", rc);
  }
  // A refusal was a whole answer: protocol 1 has closed that connection.
  if (x.InUse()) ch.SetFlag(m_ctx->NotifyFlag());
  if (rc != 0) return rc;
  x.Answered();
  return 0;
}
