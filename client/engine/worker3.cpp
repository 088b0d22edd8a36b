/*
 * Builds the protocol-3 worker from the task manager's pool, a voice tagged with the worker's id
 * and an error policy that reports through the owner. Each queued event reaches ProcessEvent,
 * which sends it to one of four operations by origin and type. Stop raises the abort flag before
 * stopping the task. RequestChannel records whether the connection was reused. Commit stores
 * records only under the path this client asked for.
 */
#include "worker3.h"

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "link-v3.h"
#include "log.h"
#include "place.h"
#include "sysinfo-mgr.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v3";


}  // namespace

int UnhandledResult(int result) { return ProtoResp2ErrorCode(result); }

Worker3::Worker3(TaskManager* owner, TaskContext* ctx, TMSysInfo& info, ErrorPolicyV3::Clock clock)
    : EngineWorker(owner, ctx, kName, info.FolderLocGet(), info.ClientGet()),
      m_info(info),
      pool(owner->GetConnectionPool()),
      m_voice(WorkerVoice(GetId())),
      m_policy(m_voice, false, [owner](int code) { owner->ReportError(code); }, std::move(clock)) {}

// Stops the thread while members such as m_policy and m_voice still exist.
Worker3::~Worker3() { Worker3::Stop(); }

int Worker3::Stop() {
  // Raised first, so the running operation can see it before Task::Stop takes effect.
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
  return Task::Stop();
}

int Worker3::Resume() {
  m_policy.ResetNotified();
  return Task::Resume();
}

qarnstring Worker3::Session() const { return m_info.SessionGet(); }

int Worker3::RequestChannel(Connection& conn) {
  // Read before the request, because the request may reconnect and change Ready.
  const bool kept = conn.Ready();
  const int r = ::RequestChannel(conn, m_info, m_voice, m_policy);
  // Reports success together with whether the link was already open.
  NoteLink(r == 0, kept);
  return r;
}

int Worker3::ProcessEvent(const Event& e) {
  // Cleared so that an outcome from the previous event does not carry over.
  notify_event_type = NOTIFY_NONE;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d): processEvent %s...\n", kName, __LINE__,
                 GetId(), e.toString().c_str());
  if (e.isServerEvent()) {
    if (!ServerPathAcceptable(e.m_path)) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Worker (%d): refused server path '%s'\n", kName,
                     __LINE__, GetId(), e.m_path.c_str());
      notify_event_type = NOTIFY_FILTERED;
      // 0 means the policy sees no error; the event ends as filtered.
      return 0;
    }
    // A server removal carries its sync id, so it is compared with the path's record.
    return e.m_type == Event::EV_REMOVE ? RemoveLocal(e.m_path, e.m_syncID) : DownloadRemote(e.m_syncID, e.m_path);
  }
  return e.m_type == Event::EV_REMOVE ? RemoveRemote(e.m_path) : UploadLocal(e.m_path);
}

int Worker3::Commit(ClientFileEventInfo record, const qarnstring& asked, const ClientFileEventInfo& old,
                    TempFile& signature) {
  if (record.path != asked) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] %s(%d): CommitDatabase: server answered for '%s' when asked for '%s'\n", kName,
                   __LINE__, record.path.c_str(), asked.c_str());
    // The record is stored under the path that was asked for, not the path the server answered
    // for.
    record.path = asked;
  }
  return CommitDatabase(record, signature, kName, old.signaturePath);
}
