#include "worker3.h"

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "log.h"
#include "place.h"
#include "sysinfo-mgr.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v3";

// The longest server address the connection accepts (the design's field
// held 24 bytes with the terminator).
constexpr size_t kMaxAddress = 23;

}  // namespace

int UnhandledResult(int result) { return ProtoResp2ErrorCode(result); }

Worker3::Worker3(TaskManager* owner, TaskContext* ctx, TMSysInfo& info, ErrorPolicyV3::Clock clock)
    : EngineWorker(owner, ctx, kName, info.FolderLocGet()),
      m_info(info),
      pool(owner->GetConnectionPool()),
      m_policy(kName, GetId(), [owner](int code) { owner->ReportError(code); }, std::move(clock)) {}

Worker3::~Worker3() { Worker3::Stop(); }

int Worker3::Stop() {
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
  return Task::Stop();
}

int Worker3::Resume() {
  m_policy.ResetNotified();
  return Task::Resume();
}

qarnstring Worker3::Session() const { return m_info.SessionGet(); }

int Worker3::EstablishConnection(Connection& conn) {
  const std::string ip = WideToUtf8(m_info.IPGet());
  int r;
  if (ip.size() > kMaxAddress) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Worker (%d): server address '%s' is too long\n",
                   kName, __LINE__, GetId(), Utf8ToWide(ip).c_str());
    r = ERR_INVAL;
  } else {
    r = conn.Connect(ip, m_info.PortGet());
  }
  if (r != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): Worker (%d): Failed to establish TCP connection to server. %s\n", kName, __LINE__,
                   GetId(), GetErrorString(r));
  } else {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d): Connect to server (%s).\n", kName,
                   __LINE__, GetId(), Utf8ToWide(ip).c_str());
  }
  return r;
}

int Worker3::RequestChannel(Connection& conn) {
  if (conn.Ready()) return 0;
  RequestChannelContext context;
  context.session = Session();
  int r = EstablishConnection(conn);
  if (r < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Worker (%d): failed to connect to server.\n", kName,
                   __LINE__, GetId());
    return r;
  }
  r = ProtoRequestChannel(conn.GetChannel(), context, GetId());
  if (r < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): Worker (%d): failed to finish request channel protocol\n", kName, __LINE__,
                   GetId());
    return r;
  }
  if (context.response == SPROTO_RES_OK && context.alive != 0) {
    conn.Update(context.alive);
    m_policy.SetConnectionState(ErrorPolicyV3::CONNECTED);
    return 0;
  }
  if (context.response == SPROTO_RES_OK) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): Worker (%d): connection refused by server.\n", kName,
                   __LINE__, GetId());
    return ERR_IO;
  }
  r = ProtoResp2ErrorCode(context.response);
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Worker (%d): RequestChannel: %s\n", kName, __LINE__,
                 GetId(), GetErrorString(r));
  return r;
}

int Worker3::ProcessEvent(const Event& e) {
  notify_event_type = NOTIFY_NONE;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d): processEvent %s...\n", kName, __LINE__,
                 GetId(), e.toString().c_str());
  if (e.isServerEvent()) {
    if (!ServerPathAcceptable(e.m_path)) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Worker (%d): refused server path '%s'\n", kName,
                     __LINE__, GetId(), e.m_path.c_str());
      notify_event_type = NOTIFY_FILTERED;
      return 0;
    }
    return e.m_type == Event::EV_REMOVE ? RemoveLocal(e.m_path, e.m_syncID) : DownloadRemote(e.m_syncID, e.m_path);
  }
  return e.m_type == Event::EV_REMOVE ? RemoveRemote(e.m_path) : UploadLocal(e.m_path);
}

int Worker3::RenameConflict(const qarnstring& full) {
  return ConflictChecker::renameConflictFile(full, m_info.ClientGet(), time(nullptr));
}

int Worker3::Commit(ClientFileEventInfo record, const qarnstring& asked, const ClientFileEventInfo& old,
                    TempFile& signature) {
  if (record.path != asked) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] %s(%d): CommitDatabase: server answered for '%s' when asked for '%s'\n", kName,
                   __LINE__, record.path.c_str(), asked.c_str());
    record.path = asked;
  }
  return CommitDatabase(record, signature, kName, old.signaturePath);
}
