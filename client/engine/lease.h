#ifndef QARN_ENGINE_LEASE_H
#define QARN_ENGINE_LEASE_H

#include <cstdint>

#include "connection-pool.h"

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

#endif
