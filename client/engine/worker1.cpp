/*
 * Carries out the protocol-1 worker's uploads, downloads and removals, with one connection per
 * request. OpenLink makes a fresh one-shot channel, and an Exchange lends it to a single request.
 * The channel is destroyed once the whole answer has been read or the exchange breaks.
 * NodeOperation sends content-less requests over such an exchange. ProcessEvent routes server
 * events to local removal or download, and local events to remote removal, rename or upload. Stop
 * raises both m_stopping and the context's notify flag, so any wait in flight can end.
 */
#include "worker1.h"

#include <vector>

#include "client-task-mgr.h"
#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "place.h"
#include "sysinfo-mgr.h"
#include "task-context.h"
#include "utility.h"
#include "worker-ops.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";

// The log lines of a failed connect, by request.
const wchar_t* const kConnectFailed[] = {
    L"[ERROR] %s(%d): UploadFile: Failed to establish communication channel. %s\n",
    L"[ERROR] %s(%d): UploadDirectory: Failed to establish connection. %s\n",
    L"[ERROR] %s(%d): DownloadRemote: Failed to establish communication channel %s\n",
    L"[ERROR] %s(%d): RemoveRemote: Failed to establish communication channel. %s\n",
};
}  // namespace

// For a native client only ip and port are cleared and the function returns. session and
// domain_socket keep whatever `auth` held, which is a default-constructed value when called from
// Auth().
void GetAuthInfo(TMSysInfo& info, AuthInfo& auth) {
  if (info.IsNativeClient()) {
    auth.ip.clear();
    auth.port = 0;
    return;
  }
  auth.ip = WideToUtf8(info.IPGet());
  auth.port = info.PortGet();
  auth.session = info.SessionGet();
  auth.domain_socket.clear();
}

// Strips one leading slash only: "/a/b" becomes "a/b", while "a" and an empty path pass through
// unchanged.
qarnstring WirePathV1(const qarnstring& path) { return !path.empty() && path[0] == L'/' ? path.substr(1) : path; }

// The policy's callback reports each error code to the owning task manager through SetLastError.
Worker::Worker(TaskManager* owner, TaskContext* ctx, TMSysInfo& info, const wchar_t* name)
    : EngineWorker(owner, ctx, name, info.FolderLocGet(), info.ClientGet()),
      m_info(info),
      m_policy(kComponent, name, false, [owner](int code) { owner->SetLastError(code); }) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker<%p> constructed\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

Worker::~Worker() {
  // Stops the thread before the members it may be using, such as m_oneshot and m_policy, are
  // destroyed.
  Worker::Stop();
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker<%p> destructed\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

int Worker::Stop() {
  // m_stopping is a plain int that a channel polls as its abort flag from another thread, so it is
  // written through atomic_ref.
  std::atomic_ref<int>(m_stopping).store(1);
  m_ctx->SetNotify();
  return Task::Stop();
}

int Worker::Resume() {
  // Clears the policy's memory of earlier results before the task resumes.
  m_policy.Reset();
  return Task::Resume();
}

AuthInfo Worker::Auth() {
  AuthInfo auth;
  GetAuthInfo(m_info, auth);
  return auth;
}

// kConnectFailed is indexed by LinkUse, so its entries must stay in the enum's order: file upload,
// directory upload, download, remove.
void Worker::LogConnectFailed(LinkUse use, int code) {
  Logger::LogError(Channel::OrdinaryEnd(code), kComponent, kConnectFailed[use], m_name, __LINE__,
                   GetErrorString(code));
}

int Worker::OpenLink(LinkUse use, Channel** channel) {
  // Each open replaces any previous one-shot channel.
  m_oneshot = std::make_unique<Channel>(kProtoChannelSize);
  const int rc = ProtoOpenOneShot(*m_oneshot, Auth(), m_name);
  // A native client's local socket opens nothing: no server took it.
  NoteLink(rc == 0 && m_oneshot->IsOpen());
  if (rc != 0) {
    LogConnectFailed(use, rc);
    // A failed open keeps no channel, so the next request starts from nothing.
    m_oneshot.reset();
    return rc;
  }
  // A stop ends a transfer in flight.
  m_oneshot->SetFlag(m_ctx->NotifyFlag());
  *channel = m_oneshot.get();
  return 0;
}

// Protocol 1 closes the connection after every request, so an answered link and a broken one end
// the same way.
void Worker::LinkAnswered() { m_oneshot.reset(); }

void Worker::LinkBroken() { m_oneshot.reset(); }

int Worker::Exchange::Open(LinkUse use) {
  Channel* ch = nullptr;
  const int rc = m_worker.OpenLink(use, &ch);
  // m_channel is set only on success, so Answered or Broken after a failed open do nothing.
  if (rc == 0) m_channel = ch;
  return rc;
}

void Worker::Exchange::Answered() {
  // The null check makes ending idempotent: the destructor's Broken after Answered does nothing.
  if (!m_channel) return;
  m_channel = nullptr;
  m_worker.LinkAnswered();
}

void Worker::Exchange::Broken() {
  if (!m_channel) return;
  m_channel = nullptr;
  m_worker.LinkBroken();
}

int Worker::NodeOperation(LinkUse use, uint64_t base, uint8_t type, uint8_t op, const qarnstring& path,
                          ObjectInfo& out) {
  Exchange x(*this);
  int rc = x.Open(use);
  if (rc != 0) return rc;
  // Once its request is out, the server carries the operation out whatever
  // the client does: the answer is read whatever arrives meanwhile. Cut
  // short by a newer change of the path, a folder made or an entry removed
  // on the server would go unrecorded here (a folder made so came back here
  // at its report after the user removed it). Only a stop ends the wait.
  x.channel().SetFlag(&m_stopping);
  // Stays false unless ProtoDoNodeOperation reports that the whole answer was read. In that case
  // the Exchange destructor ends the link as broken.
  bool answered = false;
  rc = ProtoDoNodeOperation(x.channel(), Auth().session, base, type, op, WirePathV1(path), out, &answered);
  // Puts back the notify flag OpenLink installed, once the protected wait is over.
  x.channel().SetFlag(m_ctx->NotifyFlag());
  if (answered) x.Answered();
  return rc;
}

int Worker::ProcessEvent(const Event& e) {
  m_isFakeEvent = false;
  notify_event_type = NOTIFY_NONE;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): ProcessEvent %s...\n", m_name, __LINE__,
                 e.toString().c_str());
  if (e.isServerEvent()) {
    // A refused server path is reported as filtered and returns 0, not an error code.
    if (!ServerPathAcceptable(e.m_path)) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): refused server path '%s'\n", m_name, __LINE__,
                     e.m_path.c_str());
      notify_event_type = NOTIFY_FILTERED;
      return 0;
    }
    // A server removal deletes locally; every other server event type downloads.
    return e.m_type == Event::EV_REMOVE ? RemoveLocal(e.m_path, e.m_syncID) : DownloadRemote(e.m_syncID, e.m_path);
  }
  if (e.m_type == Event::EV_REMOVE) return RemoveRemote(e.m_path);
  if (e.m_type == Event::EV_RENAME) return RenameRemote(e.m_path, e.m_opt);
  // Any local event that is neither a removal nor a rename is uploaded.
  return UploadLocal(e.m_path);
}

int Worker::RenameRemote(const qarnstring& old_path, const qarnstring& new_path) {
  // Both results are dropped, so a rename returns 0 whatever either step returned.
  RemoveRemote(old_path);
  UploadLocal(new_path);
  return 0;
}

int Worker::Commit(const qarnstring& path, const ObjectInfo& obj, const ClientFileEventInfo& old,
                   TempFile& signature) {
  ClientFileEventInfo record;
  record.syncID = obj.sync_id;
  record.path = path;  // the path asked for, whatever form the server answers in
  record.fileType = obj.type;
  record.isExist = 1;
  record.fileModTime = obj.metadata.mtime;
  // Only a file carries size, hash and signature path; other types keep the record's defaults.
  if (obj.type == SFT_FILE) {
    record.fileSize = obj.metadata.size;
    record.fileCheckSum = obj.metadata.hash;
    record.signaturePath = old.signaturePath;
  }
  return CommitDatabase(record, signature, m_name, old.signaturePath);
}

int Worker::RemoveLocal(const qarnstring& path, uint64_t sync_id) {
  FILE_INFO info;
  if (const int r = StatForLocalRemoval(path, info); r != 0) return r;
  if (info.isExist) {
    bool stale = false;
    const int r = RemoveExistingLocal(path, info, sync_id, FileEventDB::rmEventInfo, stale);
    if (stale) m_isFakeEvent = true;
    return r;
  }
  // Nothing exists locally, so the event is marked fake and only the records are forgotten.
  m_isFakeEvent = true;
  return ForgetRemovedRecords(path, FileEventDB::rmEventInfo);
}

int Worker::RemoveRemote(const qarnstring& path) {
  ClientFileEventInfo rec;
  int r = 0;
  ObjectInfo obj;
  uint64_t mark = 0;
  // A folder refused for this client's own file, which the server holds
  // and which is recorded only now, is sent again with that file's version.
  do {
    // When no removal is needed, this returns r as the check or the previous attempt left it.
    if (!RemoteRemovalNeeded(path, rec, r)) return r;
    // The mark is taken before the request so that OwnUploadLandedBeneath can spot this client's
    // uploads finished after it.
    mark = m_owner->UploadEndsMark();
    // A record of fileType 1 is removed as a directory, any other as a file.
    r = NodeOperation(USE_REMOVE, rec.syncID, rec.fileType == 1 ? SFT_DIR : SFT_FILE, FOP_DEL, path, obj);
  } while (r == ERR_CONFLICT && rec.fileType == 1 && OwnUploadLandedBeneath(path, rec.syncID, mark));
  // A missing object counts as removed and goes on to FinishRemoteRemoval like a success.
  if (r == ERR_NOENT) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
                   m_name, __LINE__, path.c_str());
    r = 0;
  }
  // On a conflict a file is simply left in place, while a folder is handed to
  // SettleRefusedFolderRemoval.
  if (r == ERR_CONFLICT) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): RemoveRemote: Object '%s' on the server is modified, abort anyway\n", m_name,
                   __LINE__, path.c_str());
    if (rec.fileType == 1) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: rescan directory '%s'\n", m_name,
                     __LINE__, path.c_str());
      return SettleRefusedFolderRemoval(path, FileEventDB::rmEventInfo);
    }
    return 0;
  }
  if (r != 0) {
    Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] %s(%d): RemoveRemote: Failed to remove '%s'. %s\n",
                     m_name, __LINE__, path.c_str(), GetErrorString(r));
    return r;
  }
  return FinishRemoteRemoval(path, FileEventDB::rmEventInfo, mark);
}

int Worker::SendFolderRemoval(const qarnstring& path, uint64_t base, bool& removed) {
  ObjectInfo obj;
  const int r = NodeOperation(USE_REMOVE, base, SFT_DIR, FOP_DEL, path, obj);
  // ERR_NOENT counts as removed and returns 0. ERR_CONFLICT returns 0 with removed false, and any
  // other code is returned as is.
  removed = r == 0 || r == ERR_NOENT;
  return removed || r == ERR_CONFLICT ? 0 : r;
}

void Worker::LogUp() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker<%p> up\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

void Worker::LogDown() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker<%p> down\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

// Only logs. OUTCOME_NOT_YET_DONE prints the message of code 0 rather than `code`.
void Worker::LogOutcome(Outcome outcome, const Event& e, int code) {
  const wchar_t* path = e.m_path.c_str();
  switch (outcome) {
    case OUTCOME_DONE:
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): processing event '%s' done\n", m_name, __LINE__,
                     path);
      break;
    case OUTCOME_NOT_YET_DONE:
      Logger::LogMsg(Logger::L_DEBUG, kComponent,
                     L"[DEBUG] %s(%d): processing event '%s' not yet done ... DoneEvent fail %s\n", m_name, __LINE__,
                     path, GetErrorString(0));
      break;
    case OUTCOME_PARKED:
      Logger::LogMsg(Logger::L_DEBUG, kComponent,
                     L"[DEBUG] %s(%d): processing event '%s' not yet done EXCEPTION... %s\n", m_name, __LINE__, path,
                     GetErrorString(code));
      break;
    case OUTCOME_KEPT:
      Logger::LogMsg(Logger::L_DEBUG, kComponent,
                     L"[DEBUG] %s(%d): processing event '%s' not yet done ... error encounter %s\n", m_name, __LINE__,
                     path, GetErrorString(code));
      break;
  }
}
