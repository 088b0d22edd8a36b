// The protocol-3 upload of a local creation or change.

#include <optional>

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "log.h"
#include "place.h"
#include "prepare.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "upload-filter.h"
#include "worker3.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v3";
}  // namespace

// Checks in a fixed order (full path length, then size, then name) and returns the first nonzero
// rule. A file both too deep and too large is reported for its path length.
int Worker3::TestFile(const qarnstring& path, uint64_t size, uint64_t full_length) {
  if (int r = black_list.TestFullPathSize(full_length)) return r;
  if (int r = black_list.TestFileSize(size)) return r;
  return black_list.TestFilePath(path);
}

// Uses the same order without the size check: full path length, then name.
int Worker3::TestDirectory(const qarnstring& path, uint64_t full_length) {
  if (int r = black_list.TestFullPathSize(full_length)) return r;
  return black_list.TestDirectoryPath(path);
}

// Runs PrepareLocalFile with NewerLocalEvents as its interrupt check and fills the file block only
// when content must be sent. With no content to send, it returns 0 and leaves data_blocks at
// BLK_COMMON_ATTR. UploadLocal reads that as the server already holding this content.
int Worker3::PrepareFileBlock(const qarnstring& path, const ClientFileEventInfo& rec, UploadRequest& request,
                              TempFile& signature, FILE_STAMP& read) {
  PreparedFile prepared;
  TempFile content;
  const int r = PrepareLocalFile(kName, FullPath(path), rec, content, signature, prepared,
                                 [this] { return NewerLocalEvents(); });
  // Copied out even on failure or when there is no content, for the later FileStillAsRead checks.
  read = prepared.stamp;
  if (r != 0 || !prepared.has_content) return r;
  // Adding BLK_FILE is what makes UploadLocal send content. The mtime below overrides the one
  // UploadLocal took from its earlier stat.
  request.data_blocks |= BLK_FILE;
  request.common_attr.mtime = prepared.mtime;  // the time of the content read
  request.file.desc.size = prepared.size;
  request.file.desc.hash = prepared.hash;
  request.file.desc.type = prepared.is_delta ? 1 : 0;
  request.file.data.tmpfile = content;
  request.file.data.in_memory = prepared.in_memory;
  request.file.data.memory.swap(prepared.bytes);
  return 0;
}

int Worker3::UploadLocal(const qarnstring& path) {
  const qarnstring full = FullPath(path);
  FILE_INFO info;
  // A failed stat is an error, unlike a vanished path, which ends with 0 and leaves
  // notify_event_type unset.
  if (FSStat(full, info) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): UploadLocal: failed to get local file system info of '%s'\n",
                   kName, __LINE__, path.c_str());
    return ERR_SYS;
  }
  if (!info.isExist) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n", kName,
                   __LINE__, path.c_str());
    return 0;
  }
  if (info.type != FT_FILE && info.type != FT_DIR) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): UploadLocal: '%s' cannot be uploaded (unsupported file)\n", kName, __LINE__,
                   path.c_str());
    notify_event_type = NOTIFY_FILTERED;
    return 0;
  }
  const bool is_dir = info.type == FT_DIR;
  const int blocked = is_dir ? TestDirectory(path, full.size()) : TestFile(path, info.size, full.size());
  if (blocked != 0) {
    UploadFilter::LogNotUploaded(kName, __LINE__, path, is_dir, blocked);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
  }

  ClientFileEventInfo rec;
  // No record, or an unreadable one, means a new object: sync id 0 goes out as its base.
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  UploadContext context;
  UploadRequest& request = context.request;
  request.session = Session();
  request.obj.sync_id = rec.syncID;
  request.obj.path = path;
  // The request starts with attributes alone; PrepareFileBlock adds BLK_FILE when content is
  // needed.
  request.data_blocks = BLK_COMMON_ATTR;
  request.common_attr.mtime = info.mtime;

  TempFile signature(m_info.SignLocGet());
  FILE_STAMP read;
  if (is_dir) {
    // A directory recorded as existing with fileType 1 needs nothing sent, and no notification
    // type is set.
    if (rec.syncID != 0 && rec.isExist != 0 && rec.fileType == 1) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): UploadLocal: Directory '%s' is already up-to-date, finish upload\n", kName,
                     __LINE__, path.c_str());
      return 0;
    }
    // A directory without a live record is not uploaded when FolderMadeForFetch claims it.
    if ((rec.syncID == 0 || rec.isExist == 0) && FolderMadeForFetch(path)) return 0;
    request.new_obj_type = SFT_DIR;
  } else {
    const int r = PrepareFileBlock(path, rec, request, signature, read);
    if (r < 0) {
      // ERR_INT: the file changed while it was read (one still being
      // written); the retry that follows is expected.
      Logger::LogMsg(r == ERR_INT ? Logger::L_INFO : Logger::L_ERR, kComponent,
                     r == ERR_INT ? L"[INFO] %s(%d): UploadLocal: failed to prepare file block for '%s'. %s\n"
                                  : L"[ERROR] %s(%d): UploadLocal: failed to prepare file block for '%s'. %s\n",
                     kName, __LINE__, path.c_str(), GetErrorString(r));
      return r;
    }
    request.new_obj_type = SFT_FILE;
  }
  // Checked after preparation for files and directories alike. ERR_INT abandons the attempt rather
  // than send a state that is already outdated.
  if (NewerLocalEvents()) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: Detect modification of '%s' after mac attribute is done, try it again\n",
                   kName, __LINE__, path.c_str());
    return ERR_INT;
  }
  // A file whose request still holds only BLK_COMMON_ATTR needs no transfer. With the record at
  // 100 and the file at 130, the file is set back to 100, but only if its stamp still matches the
  // read.
  if (!is_dir && request.data_blocks == BLK_COMMON_ATTR) {
    // Only onto the content proved: a write since the proving read keeps
    // the file's own time.
    if (rec.fileModTime != info.mtime && FileStillAsRead(full, read)) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): UploadLocal: File content and attr of '%s' is not changed, adjust mtime back\n",
                     kName, __LINE__, path.c_str());
      FSUTime(full, rec.fileModTime, rec.fileModTime);
    }
    // The server already holds this content: the change is in step without
    // a transfer, and announced as such.
    notify_event_type = NOTIFY_CLIENT_MODIFY;
    return 0;
  }

  // Kept for CommitUpload, which takes size, hash and MAC hash from the request only for the
  // blocks recorded here.
  const uint32_t described = request.data_blocks;
  // Noted before the request goes out: the server may make them, and report
  // them to another worker, before the answer comes.
  std::optional<FolderNotesOfUpload> notes;
  // Both live until UploadLocal returns, covering the exchange and the commit. A directory gets
  // folder_upload; a file gets notes.
  std::optional<FolderUploadUnderWay> folder_upload;
  if (is_dir) {
    folder_upload.emplace(m_owner, path);
  } else {
    notes.emplace(m_owner, path);
  }
  ExchangeStage stage;
  // The second callback copies the granted keep-alive out for RunExchange.
  int r = RunExchange(
      pool, &abort_flag, stage, [this](Connection& conn) { return RequestChannel(conn); },
      [&](Channel& ch, uint32_t& alive) {
        const int sent = ProtoUploadObject(ch, context, GetId());
        alive = context.response.alive;
        return sent;
      });
  // No exchange took place. Only a first, non-repeated open failure is logged.
  if (stage != STAGE_EXCHANGED) {
    // A stop or a newer change while connecting is the ordinary course.
    if (stage == STAGE_OPEN_FAILED && !Channel::LastOpenFailureRepeated()) {
      Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] %s(%d): UploadFile: Failed to establish communication channel.\n",
                     kName, __LINE__);
    }
    return r;
  }
  // Any nonzero code from the exchange ends the upload before the server's verdict is looked at.
  if (r != 0) {
    Logger::LogError(Channel::OrdinaryEnd(r), kComponent,
                     L"[ERROR] %s(%d): Worker (%d): fail to upload '%s'. %s.\n", kName, __LINE__, GetId(),
                     path.c_str(), GetErrorString(r));
    return r;
  }

  const UploadResponse& response = context.response;
  switch (response.code) {
    case SPROTO_RES_OK:
      // A returned sync id that SyncIdBelievable rejects against the record's id aborts with
      // ERR_SYS before anything is written.
      if (!SyncIdBelievable(kName, path, response.obj.sync_id, rec.syncID, 0, is_dir)) return ERR_SYS;
      if (notes) notes->Answered(response.obj.sync_id);
      // A file changed again since it was read keeps its own time, so the
      // newer change still differs from the record and is uploaded (the
      // watcher may not have told of it yet: the stamp tells).
      if (response.common_attr.mtime != request.common_attr.mtime && !NewerLocalEvents() &&
          (is_dir || FileStillAsRead(full, read))) {
        // With request mtime 130 and server mtime 131, the file is set to 131 to match the record
        // written next. A directory skips the stamp check, since no read stamp was taken for it.
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       L"[DEBUG] %s(%d): Worker (%d): set modified time back to sync with server.\n", kName, __LINE__,
                       GetId());
        FSUTime(full, response.common_attr.mtime, response.common_attr.mtime);
      }
      // Committed after any time adjustment, so file and record carry the same server mtime.
      if (CommitUpload(context, rec, described, signature) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): UploadLocal: Failed to update local event database.\n",
                       kName, __LINE__);
        return ERR_SYS;
      }
      if (is_dir) m_owner->ForgetFolderNotes(path, false);
      notify_event_type = NOTIFY_CLIENT_MODIFY;
      if (notes) {
        // Given the notes gathered after the request and the new sync id; RemoveRemote is only its
        // callback.
        RemoveIfGoneAfterUpload(path, notes->after(), response.obj.sync_id, [&] { return RemoveRemote(path); });
      }
      return 0;
    case SPROTO_RES_NOENT:
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): UploadFile: file is removed during transfer, try it again.\n", kName, __LINE__);
      // The server lost the file mid-transfer: the result is ERR_INT, with nothing committed.
      return ERR_INT;
    case SPROTO_RES_CONFLICT:
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): UploadFile: Pathname '%s' conflict.\n", kName,
                     __LINE__, path.c_str());
      // The local file is renamed to a conflict copy. ERR_INT ends the attempt, or ERR_SYS when
      // the rename failed.
      return RenameConflict(full) < 0 ? ERR_SYS : ERR_INT;
    case SPROTO_RES_WAIT:
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): UploadFile: wait until '%s' is synced with server ... \n", kName, __LINE__,
                     path.c_str());
      // Returns 0 with nothing committed and no notification type set.
      return 0;
    default:
      r = UnhandledResult(response.code);
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): UploadFile: Bad response: %s\n", kName, __LINE__,
                     GetErrorString(r));
      return r;
  }
}

// Builds a fresh record from the server's answer: id, path and mtime come from the response, and
// the type from the request. Content fields and the MAC hash come from the request only for blocks
// listed in `described`, otherwise from the old record. An attribute-only OK therefore keeps the
// old size and hash. A directory's record keeps the default size, checksum and signature path.
int Worker3::CommitUpload(const UploadContext& context, const ClientFileEventInfo& rec, uint32_t described,
                          TempFile& signature) {
  const UploadRequest& request = context.request;
  const UploadResponse& response = context.response;
  ClientFileEventInfo record;
  record.syncID = response.obj.sync_id;
  record.path = response.obj.path;
  record.fileType = request.new_obj_type;
  record.isExist = 1;
  record.fileModTime = response.common_attr.mtime;
  if (request.new_obj_type == SFT_FILE) {
    // The server holds the described content after an OK, whether it asked
    // for it or already had it: size, hash and signature describe that one.
    if (described & BLK_FILE) {
      record.fileSize = request.file.desc.size;
      record.fileCheckSum = request.file.desc.hash;
    } else {
      record.fileSize = rec.fileSize;
      record.fileCheckSum = rec.fileCheckSum;
    }
  }
  record.macHash = (described & BLK_MAC_ATTR) ? request.mac_attr.desc.hash : rec.macHash;
  if (request.new_obj_type == SFT_FILE) record.signaturePath = rec.signaturePath;
  return Commit(record, request.obj.path, rec, signature);
}
