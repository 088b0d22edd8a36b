#ifndef QARN_ENGINE_SYNCER1_H
#define QARN_ENGINE_SYNCER1_H

#include <atomic>
#include <cstdint>

#include "policy-v1.h"
#include "proto-client.h"
#include "task.h"

class TMSysInfo;

// The server-event puller of protocol version 1, and the base of protocol
// 2's: pulls every event after the last sync id it applied, hands each to
// the task manager, waits until none is pending and only then stores the new
// sync id, so a stop in between makes the next run ask for the same events
// again. Protocol 1 pulls over a one-shot connection (this class); protocol 2
// over a pooled one (Syncer2).
//
// Threads: its own; Stop and Resume come from other threads. `info` must
// outlive it.
class Syncer : public Task {
 public:
  // `name` is the module name of the log lines ("syncer", "syncer-v2").
  Syncer(TaskManager* owner, TMSysInfo& info, const wchar_t* name = L"syncer");
  ~Syncer() override;

  int Resume() override;
  void DoTask() override;

  // One pull after `base`: 0 with `to_id`, `events` and `refused` (the
  // events the reader would not hand on) filled, or the error code.
  virtual int PullEvent(uint64_t base, uint64_t* to_id, EventVector& events, RefusedVector& refused);

  uint64_t SyncId() const { return sync_id.load(); }

  // Seconds between pulls that failed or found nothing new.
  static constexpr int kPullPause = 5;

 protected:
  // Logs the events of a good pull.
  void LogPulled(uint64_t base, uint64_t to_id, const EventVector& events);

  const wchar_t* m_name;
  TMSysInfo& m_info;

 private:
  // Pushes the applicable `events` and waits for the workers: 0 once none
  // is pending, -1 when stopped first.
  int HandOver(EventVector& events, const RefusedVector& refused);

  std::atomic<uint64_t> sync_id{0};
  ErrorPolicyV1 m_policy;
};

#endif
