#ifndef QARN_TASK_CONTEXT_H
#define QARN_TASK_CONTEXT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "event.h"

// The mailbox of one worker. While the worker holds a path, the task manager
// delivers newer events of that path here instead of queuing them: one slot
// keeps the newest server event, one the newest local event, each with a
// count of deliveries, and the notify flag tells the worker to look.
//
// Locking contract: every operation takes `m_lock` itself, except lock(),
// unlock() and clear_nolock(). A caller may hold the lock (lock()/unlock())
// to keep the context unchanged across several steps; while it holds it, it
// may call clear_nolock() and the notify-flag operations, nothing else
// (the mutex is not recursive). `m_lock` is taken after the task manager's
// mutex, and no other lock is taken while it is held.
class TaskContext {
 public:
  enum Slot { SERVER = 0, LOCAL = 1 };

  TaskContext() { pthread_mutex_init(&m_lock, nullptr); }
  ~TaskContext() { pthread_mutex_destroy(&m_lock); }
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // Puts `e` into the slot of its origin (the newest wins), counts it and
  // raises the notify flag. Returns 1 when an earlier event of that origin
  // was overwritten (copied into `*replaced` when given), else 0.
  int PushEvent(const Event& e, Event* replaced = nullptr) {
    lock();
    const int slot = e.isServerEvent() ? SERVER : LOCAL;
    const int had = m_count[slot] > 0 ? 1 : 0;
    if (had && replaced) *replaced = m_event[slot];
    m_event[slot] = e;
    ++m_count[slot];
    Flag().store(1);
    unlock();
    return had;
  }

  // Raises the notify flag. Lock-free.
  void SetNotify() { Flag().store(1); }
  bool IsNotified() { return Flag().load() != 0; }

  // The flag itself, for a channel that polls it as its abort flag
  // (Channel::SetFlag): an int that every thread reads and writes atomically.
  int* NotifyFlag() { return &m_notify; }

  bool IsEmpty() {
    int s, l;
    GetCounts(s, l);
    return s == 0 && l == 0;
  }
  int GetServerEventCount() {
    int s, l;
    GetCounts(s, l);
    return s;
  }
  int GetLocalEventCount() {
    int s, l;
    GetCounts(s, l);
    return l;
  }
  // Both counts read together.
  void GetCounts(int& server, int& local) {
    lock();
    server = m_count[SERVER];
    local = m_count[LOCAL];
    unlock();
  }

  void Clear() {
    lock();
    clear_nolock();
    unlock();
  }

  // A copy of the server slot (EV_EMPTY when it holds none); the context
  // stays as it is.
  Event PeekServerEvent() {
    lock();
    const Event e = m_event[SERVER];
    unlock();
    return e;
  }

  // A copy of the local slot (EV_EMPTY when it holds none).
  Event PeekLocalEvent() {
    lock();
    const Event e = m_event[LOCAL];
    unlock();
    return e;
  }

  // Copies the server slot into `se` and the local slot into `le`, empties
  // the context (flag included) and returns how many copies are events.
  int GetEvents(Event& se, Event& le) {
    lock();
    se = m_event[SERVER];
    le = m_event[LOCAL];
    clear_nolock();
    unlock();
    return (se.isValid() ? 1 : 0) + (le.isValid() ? 1 : 0);
  }

  // Empties the slots and counts and lowers the flag; the caller holds the lock.
  void clear_nolock() {
    m_event[SERVER] = Event();
    m_event[LOCAL] = Event();
    m_count[SERVER] = 0;
    m_count[LOCAL] = 0;
    Flag().store(0);
  }

  void lock() { pthread_mutex_lock(&m_lock); }
  void unlock() { pthread_mutex_unlock(&m_lock); }

 private:
  std::atomic_ref<int> Flag() { return std::atomic_ref<int>(m_notify); }

  alignas(std::atomic_ref<int>::required_alignment) int m_notify = 0;
  Event m_event[2];
  int32_t m_count[2] = {0, 0};
  pthread_mutex_t m_lock;
};

#endif
