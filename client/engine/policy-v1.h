#ifndef QARN_ENGINE_POLICY_V1_H
#define QARN_ENGINE_POLICY_V1_H

#include <functional>

#include "policy-v3.h"

// The error policy of the one-shot protocol (worker and syncer alike): which
// results reach the user interface and, for a worker, what the loop does
// next (a WorkerAction). A result that differs from the previous one is
// reported at once when it is OK or one the user must act on (login,
// version, disabled service, and for a worker a full quota or disk). An I/O
// failure or a time-out repeated with the same code counts up; it is
// reported on every repetition past `io_limit` (a worker's 9: the 12th
// identical failure in a row; the syncer's 5: the 8th). A success resets
// the count.
//
// Used by the owning task's thread only.
class ErrorPolicyV1 {
 public:
  using Reporter = std::function<void(int code)>;  // TaskManager::SetLastError

  // `module` ("worker", "syncer") and `component` name the log lines.
  ErrorPolicyV1(const wchar_t* component, const wchar_t* module, bool syncer, Reporter report);

  // Counts and reports `code` (the I/O and change rules). Returns the
  // worker's action for it: ACT_DONE, ACT_RETRY (wait 3 s, same event),
  // ACT_REREAD (read the context again) or ACT_PARK. A failure of the
  // event's own (FailsOneEventOnly) is retried kParkAfterFailures times in
  // a row, then parked; so is an I/O failure or time-out after the server
  // took the connection (`exchange_broke`); one on a connection kept from
  // before (`kept_link`), which may have outlived its server, leaves the
  // count as it was. The syncer uses only the counting and reporting.
  int HandleError(int code, bool exchange_broke = false, bool kept_link = false);
  // A worker's attempts on a new event begin: an event parked before is
  // parked again at its first failure of its own.
  void StartEvent(bool parked) { event_failures = parked ? kParkAfterFailures : 0; }
  // After a resume every code counts as new.
  void Reset() { last_err = 0; }

  int IoCount() const { return io_count; }
  int LastError() const { return last_err; }

  // The action of a worker for `code`, with no counting or reporting.
  static int WorkerAction(int code);

 private:
  bool Reportable(int code) const;

  const wchar_t* m_component;
  const wchar_t* m_module;
  bool m_syncer;
  Reporter m_report;
  int last_err = 0;
  int io_count = 0;
  int event_failures = 0;  // retried failures of one event's own in a row
};

#endif
