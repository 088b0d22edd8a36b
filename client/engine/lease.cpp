/*
 * Lends a pooled connection to one exchange. The constructor polls every poll_ms until the pool
 * yields a connection or the abort flag is set. The destructor returns the connection, dropped
 * unless Keep recorded it as alive.
 */
#include "lease.h"

#include <atomic>

#include "process.h"

namespace {
std::atomic<unsigned> poll_ms{50};
}  // namespace

void Lease::SetPollMs(unsigned ms) { poll_ms = ms; }

Connection* BorrowConnection(ConnectionPool* pool, int* abort_flag) {
  // More tasks than connections: wait for one to come back.
  for (;;) {
    Connection* conn = pool->pop();
    if (conn) {
      conn->GetChannel().SetFlag(abort_flag);
      return conn;
    }
    // On abort the lease holds no connection, and its destructor then returns nothing to the pool.
    if (abort_flag && __atomic_load_n(abort_flag, __ATOMIC_RELAXED) != 0) return nullptr;
    SleepMs(poll_ms);
  }
}

Lease::Lease(ConnectionPool* pool, int* abort_flag) : m_pool(pool), m_conn(BorrowConnection(pool, abort_flag)) {}

void Lease::Keep(uint32_t alive) {
  m_conn->Update(alive);
  m_kept = true;
}

Lease::~Lease() {
  if (!m_conn) return;
  if (!m_kept) m_conn->Drop();
  m_conn->RestoreTimeout();
  m_pool->push(m_conn);
}
