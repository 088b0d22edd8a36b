#ifndef QARN_ENGINE_SYNCER2_H
#define QARN_ENGINE_SYNCER2_H

#include "connection-pool.h"
#include "syncer1.h"

// The server-event puller of protocol version 2: the protocol-1 syncer's
// loop, with each pull carried over a connection borrowed from the task
// manager's pool for that pull alone. The connection status that follows the
// server's answer is read on it; a pull whose status cannot be read fails
// as a whole, so its events are pulled again from the same base.
//
// Threads: its own; Stop and Resume come from other threads. `info` must
// outlive it.
class Syncer2 : public Syncer {
 public:
  Syncer2(TaskManager* owner, TMSysInfo& info);
  ~Syncer2() override;

  // Raises the abort flag (a pull in flight ends with ERR_INT), then stops
  // and joins the thread.
  int Stop() override;

  int PullEvent(uint64_t base, uint64_t* to_id, EventVector& events, RefusedVector& refused) override;

 private:
  int PullOn(Connection& conn, uint64_t base, uint64_t* to_id, EventVector& events, RefusedVector& refused);

  ConnectionPool* pool;
  int abort_flag = 0;
};

#endif
