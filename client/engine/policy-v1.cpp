/*
 * Decides, for the one-shot protocol, which result codes reach the user interface and what a
 * worker does next. HandleError carries the state between calls: the last code seen, a count of
 * repeated I/O failures and time-outs, and a count of failures of one event's own. Reportable and
 * WorkerAction are plain lookups that it consults.
 */
#include "policy-v1.h"

#include "error-code.h"
#include "log.h"

ErrorPolicyV1::ErrorPolicyV1(const wchar_t* component, const wchar_t* module, bool syncer, Reporter report)
    : m_component(component), m_module(module), m_syncer(syncer), m_report(std::move(report)) {}

// Consulted only when the code differs from the previous one. Quota and disk codes pass only for a
// worker, and every unlisted code is never reported through this path.
bool ErrorPolicyV1::Reportable(int code) const {
  switch (code) {
    case ERR_OK:
    case ERR_AUTH:
    case ERR_VERSION:
    case ERR_TVMDISABLE: return true;
    case ERR_QUOTA:
    case ERR_DISKFULL: return !m_syncer;
    default: return false;
  }
}

int ErrorPolicyV1::WorkerAction(int code) {
  switch (code) {
    case ERR_OK: return ACT_DONE;
    case ERR_INT:
    case ERR_CONFLICT: return ACT_REREAD;
    case ERR_SYS:
    case ERR_QUOTA:
    case ERR_DISKFULL: return ACT_PARK;
    default: return ACT_RETRY;
  }
}

int ErrorPolicyV1::HandleError(int code, bool exchange_broke, bool kept_link) {
  const int io_limit = m_syncer ? 5 : 9;
  // last_err still holds the previous code here, so the first failure of a run is not counted. A
  // worker counts 1 at the second failure and 10 at the eleventh, then reports from the twelfth
  // on. Only ERR_OK clears io_count; another code in between leaves it as it is.
  if ((code == ERR_IO || code == ERR_TIMEOUT) && code == last_err) {
    if (io_count > io_limit) {
      Logger::LogMsg(Logger::L_INFO, m_component, L"[INFO] %s(%d): IO_ERROR: retry %d, set error to UI\n", m_module,
                     __LINE__, io_count);
      m_report(code);
    } else {
      ++io_count;
      Logger::LogMsg(Logger::L_INFO, m_component, L"[INFO] %s(%d): IO_ERROR: retry %d\n", m_module, __LINE__,
                     io_count);
    }
  }
  if (code != last_err) {
    last_err = code;
    if (Reportable(code)) m_report(code);
  }
  if (code == ERR_OK) {
    Logger::LogMsg(m_syncer ? Logger::L_DEBUG : Logger::L_INFO, m_component,
                   m_syncer ? L"[DEBUG] %s(%d): rc = 0, reset io err cnt%d\n" : L"[INFO] %s(%d): result = 0, reset io err cnt%d\n",
                   m_module, __LINE__, 0);
    io_count = 0;
  }
  int action = WorkerAction(code);
  // Only a counted failure raises the count. The fourth in a row exceeds kParkAfterFailures (3)
  // and turns the action into ACT_PARK.
  if (!m_syncer) {
    if (action == ACT_RETRY && (FailsOneEventOnly(code) || exchange_broke)) {
      ++event_failures;
    } else if (!kept_link) {
      event_failures = 0;
    }
    if (event_failures > kParkAfterFailures) action = ACT_PARK;
  }
  if (!m_syncer && action == ACT_RETRY) {
    Logger::LogMsg(Logger::L_INFO, m_component, L"[INFO] %s(%d): Retry ProcessEvent. %s\n", m_module, __LINE__,
                   GetErrorString(code));
  }
  return action;
}
