/*
 * Carries each protocol-2 pull over a connection borrowed from the task manager's pool. PullEvent
 * borrows the connection. PullOn connects it, sends the request and reads the answer, the events
 * and the connection status. PullEvent then restores the connection's timeout and hands it back.
 * The caller's vectors and `to_id` change only once every part has been read, so a failed pull
 * leaves `to_id` at `base`. Stop raises the abort flag given to the borrow before the task stops.
 */
#include "syncer2.h"

#include "client-task-mgr.h"
#include "channel.h"
#include "error-code.h"
#include "lease.h"
#include "link-v2.h"
#include "log.h"
#include "sysinfo-mgr.h"

namespace {
const wchar_t* const kComponent = L"syncer_debug";
}  // namespace

Syncer2::Syncer2(TaskManager* owner, TMSysInfo& info)
    : Syncer(owner, info, L"syncer-v2"), pool(owner->GetConnectionPool()) {}

Syncer2::~Syncer2() { Syncer2::Stop(); }

int Syncer2::Stop() {
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
  return Task::Stop();
}

int Syncer2::PullEvent(uint64_t base, uint64_t* to_id, EventVector& events, RefusedVector& refused) {
  *to_id = base;
  // `to_id` was set to `base` first, so every failure below reports no progress. A missing pool
  // counts the same as an exhausted one and returns ERR_SYS.
  Connection* conn = pool ? BorrowConnection(pool, &abort_flag) : nullptr;
  if (!conn) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): ConnectToServer: out of connection\n", m_name,
                   __LINE__);
    return ERR_SYS;
  }
  const int rc = PullOn(*conn, base, to_id, events, refused);
  // Reached on every outcome of PullOn, so the connection always goes back to the pool, whether
  // dropped or not.
  conn->RestoreTimeout();
  pool->push(conn);
  return rc;
}

int Syncer2::PullOn(Connection& conn, uint64_t base, uint64_t* to_id, EventVector& events,
                    RefusedVector& refused) {
  int rc = ConnectPooled(conn, m_info, kComponent, m_name);
  if (rc < 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] %s(%d): PullEvent: Failed to connect to server %s:%d. \n", m_name, __LINE__,
                     m_info.IPGet().c_str(), m_info.PortGet());
    // The connection is dropped only where the exchange broke off midway; a refusal or a whole
    // answer leaves it as it is.
    conn.Drop();
    return rc;
  }
  if (!conn.Ready()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): PullEvent: Server refuse our connection.\n", m_name,
                   __LINE__);
    return ERR_IO;
  }
  Channel& ch = conn.GetChannel();
  if ((rc = ProtoWritePullEventRequest(ch, m_info.SessionGet(), base)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] %s(%d): PullEvent: Cannot send request. %s\n",
                     m_name, __LINE__, GetErrorString(rc));
    conn.Drop();
    return rc;
  }
  int result = 0;
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_PULL, &result)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] %s(%d): PullEvent: Bad response code. %s\n",
                     m_name, __LINE__, GetErrorString(rc));
    conn.Drop();
    return rc;
  }
  // Read into locals so that, on a later failure, the caller's vectors stay as they were.
  EventVector pulled;
  RefusedVector set_aside;
  uint64_t to = base;
  if (result == SPROTO_RES_OK && (rc = ProtoReadEvents(ch, &to, pulled, &set_aside)) != 0) {
    Logger::LogError(rc == ERR_INT, kComponent, L"[ERROR] %s(%d): PullEvent: Bad events code. %s\n", m_name,
                     __LINE__, GetErrorString(rc));
    conn.Drop();
    return rc;
  }
  // The status follows every answer; without it the events are not used.
  if ((rc = ReadConnectionStatus(conn, kComponent, m_name)) < 0) {
    Logger::LogError(rc == ERR_INT, kComponent,
                     L"[ERROR] %s(%d): PullEvent: Failed to update channel statue. %s\n", m_name, __LINE__,
                     GetErrorString(rc));
    return rc;
  }
  // Mapped only after the status was read, so a refused answer is still consumed in full.
  if (result != SPROTO_RES_OK) {
    rc = ProtoResp2ErrorCode(result);
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): PullEvent: Bad response: %s.\n", m_name, __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  *to_id = to;
  // Appended, not assigned, so LogPulled also sees whatever the vectors held before.
  events.insert(events.end(), pulled.begin(), pulled.end());
  refused.insert(refused.end(), set_aside.begin(), set_aside.end());
  LogPulled(base, to, events);
  return 0;
}
