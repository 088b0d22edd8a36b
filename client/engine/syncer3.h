#ifndef QARN_ENGINE_SYNCER3_H
#define QARN_ENGINE_SYNCER3_H

#include <atomic>
#include <cstdint>

#include "connection-pool.h"
#include "link-v3.h"
#include "policy-v3.h"
#include "proto-client.h"
#include "task.h"

class TMSysInfo;

// One pull of server events.
struct PullEventContext {
  uint64_t from_id = 0;  // events after this sync id are wanted
  qarnstring session;
  int response = 0;      // the server's result byte
  uint64_t to_id = 0;    // the server's current sync id
  EventVector events;    // in the order received
  RefusedVector refused; // events the reader would not hand on
  uint32_t alive = 0;    // keep-alive seconds granted; 0 closes the connection
};

// The protocol-3 syncer: pulls the server's events after the last sync id it
// applied, hands them to the task manager, waits until the workers finished
// every one and only then stores the new sync id, so a crash or a stop in
// between makes the next run ask for the same events again.
//
// Threads: its own; Stop, Resume and IsConnected come from other threads.
// `info` must outlive it.
class Syncer3 : public Task {
 public:
  Syncer3(TaskManager* owner, TMSysInfo& info, ErrorPolicyV3::Clock clock = nullptr);
  ~Syncer3() override;

  // Raises the abort flag (a pull in flight ends with ERR_INT), then stops
  // and joins the thread.
  int Stop() override;
  int Resume() override;
  bool IsConnected() override { return m_policy.IsConnected(); }
  void DoTask() override;

  // One pull over a pooled connection: 0, or the error code.
  int PullEvent(PullEventContext& context);
  // Pushes the pulled events, waits for the workers and stores the new sync
  // id: 0, or -1 when the wait was given up (the stored id stays).
  int ProcessEvents(PullEventContext& context);
  // 0 once no server event is pending; -1 when the task was stopped first.
  int WaitForWorkers();

  uint64_t SyncId() const { return sync_id.load(); }
  ErrorPolicyV3& Policy() { return m_policy; }

  // The pause between pulls that found nothing new, in Task::Wait seconds.
  static constexpr int kIdlePullPause = 5;

 private:
  int ProtoPullEvent(Channel& ch, PullEventContext& context);

  TMSysInfo& m_info;
  ConnectionPool* pool;
  int abort_flag = 0;
  std::atomic<uint64_t> sync_id{0};
  TaskVoice m_voice;
  ErrorPolicyV3 m_policy;
};

#endif
