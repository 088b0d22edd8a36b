#ifndef QARN_ENGINE_POLICY_V3_H
#define QARN_ENGINE_POLICY_V3_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "link-v3.h"

// What the worker loop does after an operation, by the operation's result.
enum WorkerAction {
  ACT_UNEXPECTED = -1,  // log, wait 3 s, same event again
  ACT_DONE = 0,         // the event is finished
  ACT_RETRY = 1,        // wait 3 s, same event again
  ACT_RETRY_LONG = 2,   // wait 120 s, same event again
  ACT_REREAD = 3,       // newer events arrived: read the worker's context again
  ACT_PARK = 4,         // give up for now: the exception list keeps it
};

// A failure of one event's own exchange or object (a wrong answer about that
// object, a refusal of it, a local failure), as opposed to the connection or
// the account, which every event meets alike. A worker tries such an event
// kParkAfterFailures times in a row, then parks it: a server that keeps
// answering wrongly about one object must not hold back every change after
// it.
bool FailsOneEventOnly(int code);
constexpr int kParkAfterFailures = 3;

// The error policy of a protocol-3 task: turns every error code into an
// action and decides which failures reach the user interface. An I/O failure
// (ERR_IO, or ERR_TIMEOUT, which counts as one) is reported only once it has
// lasted 30 seconds; the task is then DISCONNECTED and waits 120 seconds
// between attempts. A worker parks its event at the fourth failure of its
// own in a row (FailsOneEventOnly) and on a full quota or disk; the syncer has no event to park: it waits
// (120 s after ERR_INT, its stop) and retries.
//
// Used by the owning task's thread; IsConnected and SetConnectionState may
// be called from any thread (the connection state has its own mutex, a
// leaf under which nothing else is taken).
class ErrorPolicyV3 {
 public:
  enum ConnectionState { CONNECTED = 0, DISCONNECTED = 1, IDLE = 2 };

  using Clock = std::function<uint32_t()>;        // seconds
  using Reporter = std::function<void(int code)>; // TaskManager::ReportError

  // The policy of a worker (`syncer` false) or of the syncer; `voice` names
  // the task in the log lines.
  ErrorPolicyV3(const TaskVoice& voice, bool syncer, Reporter report, Clock clock = nullptr);
  // A worker's: `name` and `task_id` go into the log lines ("worker-v3",
  // "Worker (%d)").
  ErrorPolicyV3(const wchar_t* name, int task_id, Reporter report, Clock clock = nullptr);
  ~ErrorPolicyV3();
  ErrorPolicyV3(const ErrorPolicyV3&) = delete;
  ErrorPolicyV3& operator=(const ErrorPolicyV3&) = delete;

  // The action for `code` (codes outside 0..-16 give ACT_UNEXPECTED).
  // `exchange_broke`: an I/O failure or time-out after the server took the
  // connection, which counts as a failure of the event's own. `kept_link`:
  // one on a connection kept from before, which may have outlived its
  // server: it neither counts nor starts the count again.
  int HandleError(int code, bool exchange_broke = false, bool kept_link = false);
  // A worker's attempts on a new event begin: an event parked before is
  // parked again at its first failure of its own, so that it holds a
  // worker for one attempt per retry.
  void StartEvent(bool parked) { event_failures = parked ? kParkAfterFailures : 0; }
  // 1 when `code` was handed to the reporter now, else 0.
  int NotifyError(int code);
  // Lets the next error of any kind be reported again (after a resume).
  void ResetNotified() { last_notified = 0; }

  void SetConnectionState(ConnectionState state);
  ConnectionState GetConnectionState();
  bool IsConnected() { return GetConnectionState() == CONNECTED; }

 private:
  TaskVoice m_voice;
  bool m_syncer;
  Reporter m_report;
  Clock m_clock;
  std::atomic<int> last_notified{0};  // reset from the command thread on resume
  int event_failures = 0;  // failures of one event's own in a row
  uint32_t last_err_io_time = 0;
  ConnectionState conn_state = IDLE;
  pthread_mutex_t conn_state_lock;
};

#endif
