#ifndef QARN_CONNECTION_POOL_H
#define QARN_CONNECTION_POOL_H

#include <pthread.h>

#include <deque>
#include <memory>

#include "connection.h"

// The four kept-alive server connections of the process (protocols 2 and 3),
// shared by the syncer and the workers. A task borrows one for an exchange
// (pop) and returns it right after (push); a connection still inside its
// keep-alive window goes to the front, so it is the next one lent out, any
// other to the back.
//
// Thread-safe. A borrowed connection belongs to its borrower alone until it
// is pushed back. The pool owns the connections: deleting it closes them,
// so every borrower must have returned its connection (and stopped using
// it) by then.
class ConnectionPool {
 public:
  static constexpr int kSize = 4;

  // `clock` (null: the wall clock) decides every connection's readiness.
  explicit ConnectionPool(ConnectionClock clock = nullptr);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The front connection, or null when all are lent out. Never waits.
  Connection* pop();

  // Returns a borrowed connection: in front when it is Ready, else at the
  // back. The borrower's abort flag is taken off its channel. Null is
  // ignored, and so is (logged) a connection this pool does not own or one
  // that is not lent out: it must never be lent to two borrowers.
  void push(Connection* conn);

  // The server's address has changed (a reload): the idle connections are
  // closed now and those lent out when they come back, so that every later
  // exchange connects to the address read from then on.
  void DropAll();

  // Connections not lent out.
  int Idle();

  // Replaces the clock of every connection; only before anything is lent.
  void SetClock(const ConnectionClock& clock);

 private:
  int IndexOf(const Connection* conn) const;

  std::deque<Connection*> pool;          // not lent out, front first
  std::unique_ptr<Connection[]> conns;   // the kSize connections
  bool m_lent[kSize] = {};               // guarded by mutex
  unsigned m_round = 0;                  // DropAll calls so far; guarded by mutex
  unsigned m_lent_round[kSize] = {};     // m_round when each was lent; guarded by mutex
  pthread_mutex_t mutex;                 // guards pool and m_lent
};

#endif
