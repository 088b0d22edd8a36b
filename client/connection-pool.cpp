#include "connection-pool.h"

#include "log.h"

namespace {

const wchar_t* const kComponent = L"connection_pool_debug";

class PoolLock {
 public:
  explicit PoolLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~PoolLock() { pthread_mutex_unlock(&m_); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace

ConnectionPool::ConnectionPool(ConnectionClock clock) : conns(new Connection[kSize]) {
  pthread_mutex_init(&mutex, nullptr);
  for (int i = 0; i < kSize; ++i) {
    conns[i].SetClock(clock);
    pool.push_back(&conns[i]);
  }
}

ConnectionPool::~ConnectionPool() {
  const int lent = kSize - Idle();
  if (lent != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] connection-pool(%d): ConnectionPool: deleted with %d connection(s) still lent out\n",
                   __LINE__, lent);
  }
  pthread_mutex_destroy(&mutex);
  for (int i = 0; i < kSize; ++i) {
    // A borrower's abort flag may be gone by now; closing flushes and would
    // look at it.
    conns[i].GetChannel().SetFlag(nullptr);
  }
  conns.reset();  // each channel closed and freed
}

int ConnectionPool::IndexOf(const Connection* conn) const {
  for (int i = 0; i < kSize; ++i) {
    if (conn == &conns[i]) return i;
  }
  return -1;
}

Connection* ConnectionPool::pop() {
  PoolLock lock(mutex);
  if (pool.empty()) return nullptr;
  Connection* conn = pool.front();
  pool.pop_front();
  const int index = IndexOf(conn);
  m_lent[index] = true;
  m_lent_round[index] = m_round;
  return conn;
}

void ConnectionPool::push(Connection* conn) {
  if (!conn) return;
  const int index = IndexOf(conn);
  PoolLock lock(mutex);
  if (index < 0 || !m_lent[index]) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] connection-pool(%d): push: connection %p is not lent out by this pool, ignored\n",
                   __LINE__, static_cast<const void*>(conn));
    return;
  }
  m_lent[index] = false;
  // The flag belongs to the borrower, which may be deleted before the
  // connection is used or closed again.
  conn->GetChannel().SetFlag(nullptr);
  if (m_lent_round[index] != m_round) conn->Drop();  // opened to the address before a DropAll
  if (conn->Ready()) {
    pool.push_front(conn);
  } else {
    pool.push_back(conn);
  }
}

void ConnectionPool::DropAll() {
  PoolLock lock(mutex);
  ++m_round;
  // Idle channels hold nothing queued: closing them does not wait.
  for (Connection* conn : pool) conn->Drop();
}

int ConnectionPool::Idle() {
  PoolLock lock(mutex);
  return static_cast<int>(pool.size());
}

void ConnectionPool::SetClock(const ConnectionClock& clock) {
  PoolLock lock(mutex);
  for (int i = 0; i < kSize; ++i) conns[i].SetClock(clock);
}
