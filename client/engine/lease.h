#ifndef QARN_ENGINE_LEASE_H
#define QARN_ENGINE_LEASE_H

#include <cstdint>

#include "connection-pool.h"
#include "error-code.h"

// The next connection of `pool`, waiting while every one is lent out until
// one comes back, or null once `*abort_flag` (may be null) is raised. The
// flag is installed on the borrowed channel.
Connection* BorrowConnection(ConnectionPool* pool, int* abort_flag);

// A pooled connection borrowed for one exchange. It goes back ready only when
// the exchange ended on a message boundary (Keep); any other way out, an early
// return or a read that stopped mid-message, closes it before returning it.
// The channel's idle budget is set back to its default on every way out, so
// a budget raised for one upload never outlives that exchange.
class Lease {
 public:
  // Waits for a connection while every one is lent out, until one comes
  // back or `*abort_flag` is raised (get() is then null). The flag is
  // installed on the borrowed channel.
  Lease(ConnectionPool* pool, int* abort_flag);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection* get() const { return m_conn; }
  Channel& channel() const { return m_conn->GetChannel(); }

  // The exchange is complete: the server granted `alive` more seconds (0
  // closes the connection).
  void Keep(uint32_t alive);

  // The pause between two looks at an empty pool; tests shorten it.
  static void SetPollMs(unsigned ms);

 private:
  ConnectionPool* m_pool;
  Connection* m_conn = nullptr;
  bool m_kept = false;
};

// How far RunExchange got.
enum ExchangeStage {
  STAGE_NO_CONNECTION,  // the wait for a connection was aborted: ERR_INT
  STAGE_OPEN_FAILED,    // `open` failed: its code
  STAGE_EXCHANGED,      // the exchange ran: its code
};

// One exchange on a borrowed connection: waits for one (abortably, by
// `*abort_flag`), makes it usable with `open(Connection&)`, then runs
// `exchange(Channel&, uint32_t& alive)`. The connection goes back ready, for
// the `alive` seconds the server granted, only after an exchange that
// returned 0; any other way out closes it.
template <typename Open, typename Exchange>
int RunExchange(ConnectionPool* pool, int* abort_flag, ExchangeStage& stage, Open open, Exchange exchange) {
  stage = STAGE_NO_CONNECTION;
  Lease lease(pool, abort_flag);
  if (!lease.get()) return ERR_INT;
  int r = open(*lease.get());
  if (r < 0) {
    stage = STAGE_OPEN_FAILED;
    return r;
  }
  stage = STAGE_EXCHANGED;
  uint32_t alive = 0;
  r = exchange(lease.channel(), alive);
  if (r == 0) lease.Keep(alive);
  return r;
}

#endif
