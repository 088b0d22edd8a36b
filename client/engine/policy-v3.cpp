/*
 * Maps protocol-3 result codes to a worker's or the syncer's next action, and to reports for the
 * user interface, through a table indexed by the negated code. HandleError checks the code's range
 * and looks up its entry, using SyncerEntry for the syncer. It lets NotifyError decide on the
 * report and, for a worker, applies the count of one event's own failures. NotifyError keeps the
 * last reported code and the start time of an I/O outage between calls. The connection state it
 * sets has its own mutex.
 */
#include "policy-v3.h"

#include <ctime>

#include "error-code.h"
#include "log.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";

// notify 1 routes the code through NotifyError. A negative action is logged by HandleError as
// unexpected.
struct PolicyEntry {
  int notify;
  int action;
};

// Indexed by the error code's absolute value.
constexpr PolicyEntry kPolicy[] = {
    {1, ACT_DONE},        // ERR_OK
    {0, ACT_REREAD},      // ERR_INT
    {1, ACT_RETRY},       // ERR_IO
    {0, ACT_RETRY},       // ERR_SYS
    {0, ACT_UNEXPECTED},  // ERR_INVAL
    {0, ACT_UNEXPECTED},  // ERR_PROTO
    {1, ACT_RETRY_LONG},  // ERR_AUTH
    {0, ACT_RETRY},       // ERR_SERVER
    {0, ACT_UNEXPECTED},  // ERR_CONFLICT
    {1, ACT_RETRY},       // ERR_TIMEOUT
    {1, ACT_RETRY_LONG},  // ERR_VERSION
    {0, ACT_UNEXPECTED},  // ERR_NOENT
    {0, ACT_UNEXPECTED},  // ERR_USER
    {0, ACT_UNEXPECTED},  // ERR_PASSWORD
    {1, ACT_RETRY_LONG},  // ERR_TVMDISABLE
    {1, ACT_PARK},        // ERR_QUOTA
    {1, ACT_PARK},        // ERR_DISKFULL
};
// 17 entries, so valid codes run from 0 down to -16.
constexpr int kPolicySize = sizeof(kPolicy) / sizeof(kPolicy[0]);

// Where the syncer's table differs: it has no event to park, and ERR_INT
// (its own stop) waits long.
PolicyEntry SyncerEntry(int code) {
  switch (code) {
    case ERR_INT: return {0, ACT_RETRY_LONG};
    case ERR_QUOTA:
    case ERR_DISKFULL: return {0, ACT_UNEXPECTED};
    // Reached only after HandleError's range check, so -code always indexes inside the table.
    default: return kPolicy[-code];
  }
}

// An I/O failure is reported once it has lasted this long.
constexpr uint32_t kIoReportDelay = 30;

uint32_t WallClock() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

ErrorPolicyV3::ErrorPolicyV3(const TaskVoice& voice, bool syncer, Reporter report, Clock clock)
    : m_voice(voice), m_syncer(syncer), m_report(std::move(report)), m_clock(clock ? std::move(clock) : Clock(WallClock)) {
  pthread_mutex_init(&conn_state_lock, nullptr);
}

ErrorPolicyV3::ErrorPolicyV3(const wchar_t* name, int task_id, Reporter report, Clock clock)
    : ErrorPolicyV3(TaskVoice{L"worker_debug", name, L"Worker (" + std::to_wstring(task_id) + L")"}, false,
                    std::move(report), std::move(clock)) {}

ErrorPolicyV3::~ErrorPolicyV3() { pthread_mutex_destroy(&conn_state_lock); }

void ErrorPolicyV3::SetConnectionState(ConnectionState state) {
  pthread_mutex_lock(&conn_state_lock);
  conn_state = state;
  pthread_mutex_unlock(&conn_state_lock);
}

ErrorPolicyV3::ConnectionState ErrorPolicyV3::GetConnectionState() {
  pthread_mutex_lock(&conn_state_lock);
  const ConnectionState state = conn_state;
  pthread_mutex_unlock(&conn_state_lock);
  return state;
}

int ErrorPolicyV3::HandleError(int code, bool exchange_broke, bool kept_link) {
  const wchar_t* module = m_voice.module;
  const wchar_t* who = m_voice.who.c_str();
  // Compared without negating: -INT_MIN would overflow.
  if (code > 0 || code <= -kPolicySize) {
    Logger::LogMsg(Logger::L_CRIT, m_voice.component, L"[CRIT] %s(%d): %s: unknown error code [%d].\n", module,
                   __LINE__, who, code);
    return ACT_UNEXPECTED;
  }
  if (m_syncer) {
    Logger::LogMsg(Logger::L_DEBUG, m_voice.component, L"[DEBUG] %s(%d): %s: HandleError: %s.\n", module, __LINE__,
                   who, GetErrorString(code));
  } else {
    Logger::LogMsg(Logger::L_INFO, m_voice.component, L"[INFO] %s(%d): %s: HandleError: %s.\n", module, __LINE__,
                   who, GetErrorString(code));
  }
  const PolicyEntry entry = m_syncer ? SyncerEntry(code) : kPolicy[-code];
  const int reported = entry.notify ? NotifyError(code) : 0;
  if (entry.action < 0) {
    Logger::LogMsg(Logger::L_CRIT, m_voice.component, L"[CRIT] %s(%d): %s: unexpected error code [%d].\n", module,
                   __LINE__, who, code);
  }
  if (m_syncer) {
    if (entry.action < 0) return entry.action;
    // A repeated I/O failure or time-out that NotifyError has just reported, after 30 s, waits
    // long. The syncer never counts event failures.
    return (code == ERR_IO || code == ERR_TIMEOUT) && reported == 1 ? ACT_RETRY_LONG : entry.action;
  }
  if (FailsOneEventOnly(code) || exchange_broke) {
    if (++event_failures > kParkAfterFailures) return ACT_PARK;
  } else if (!kept_link) {
    event_failures = 0;
  }
  // A worker waits long only for ERR_IO itself. A reported ERR_TIMEOUT keeps the table's
  // ACT_RETRY.
  if (code == ERR_IO && reported == 1) return ACT_RETRY_LONG;
  return entry.action;
}

bool FailsOneEventOnly(int code) {
  switch (code) {
    case ERR_SYS:
    case ERR_INVAL:
    case ERR_PROTO:
    case ERR_SERVER:
    case ERR_CONFLICT:
    case ERR_NOENT: return true;
    default: return false;  // success, an interruption, the connection, the account, quota and disk
  }
}

int ErrorPolicyV3::NotifyError(int code) {
  // Example: ERR_IO at t=100 stores 100 and returns 0, and repeats before t=130 (time-outs
  // included) also return 0. From t=130 every repeat marks the task DISCONNECTED and reports,
  // because the start time is not moved again.
  if (code == ERR_TIMEOUT) code = ERR_IO;
  if (code == last_notified) {
    if (code != ERR_IO) return 0;
    if (m_clock() - last_err_io_time < kIoReportDelay) return 0;
    SetConnectionState(DISCONNECTED);
    m_report(ERR_IO);
    return 1;
  }
  // Any other new code is reported at once. Only a change of code restarts the I/O timer.
  last_notified = code;
  if (code == ERR_IO) {
    last_err_io_time = m_clock();
    return 0;
  }
  m_report(code);
  return 1;
}
