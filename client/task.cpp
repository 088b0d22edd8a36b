/*
 * Implements the thread lifecycle and the sleeps of Task. One mutex guards the state, the started
 * flag and the woken flag, and one condition variable on the monotonic clock is broadcast by
 * SetState, Wake and Stop. Run creates the thread, which goes through Exec into DoTask; Stop sets
 * STOP, wakes any sleeper and joins outside the lock. Wait, SleepSlice and Nap all end in
 * SleepWhile, differing only in which states keep them asleep and whether a Wake ends them.
 */
#include "task.h"

#include <cerrno>
#include <ctime>

#include "utility.h"

std::atomic<int> Task::task_count{0};

Task::Task(TaskManager* owner, TaskContext* ctx)
    : m_owner(owner), m_ctx(ctx), m_state(STOP), m_tid(), m_started(false), m_task_id(task_count++) {
  pthread_mutex_init(&m_state_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The monotonic clock matches DeadlineIn, so changing the wall clock neither shortens nor
  // stretches a sleep.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_changed, &attr);
  pthread_condattr_destroy(&attr);
}

Task::~Task() {
  Task::Stop();
  pthread_cond_destroy(&m_changed);
  pthread_mutex_destroy(&m_state_mutex);
}

int Task::Pause() {
  SetState(PAUSE);
  return 0;
}

int Task::Resume() {
  SetState(RUN);
  return 0;
}

int Task::Run() {
  CriticalSection cs(&m_state_mutex);
  cs.start();
  if (m_started) return 0;
  const State before = m_state;
  // A task paused before Run keeps PAUSE; only STOP becomes RUN.
  if (m_state == STOP) m_state = RUN;
  if (pthread_create(&m_tid, nullptr, &Task::Exec, this) != 0) {
    // A failed start restores the old state, so no thread exists and the state is not RUN.
    m_state = before;
    return -1;
  }
  m_started = true;
  return 0;
}

int Task::Stop() {
  pthread_t tid;
  {
    CriticalSection cs(&m_state_mutex);
    cs.start();
    // The task's own thread would deadlock joining itself, so it is refused.
    if (m_started && pthread_equal(m_tid, pthread_self())) return -1;
    m_state = STOP;
    // Ends any sleep in SleepWhile at once, so the thread reads STOP before its deadline.
    pthread_cond_broadcast(&m_changed);
    if (!m_started) return 0;
    tid = m_tid;
  }
  // The thread reads the state under the mutex: never hold it across the join.
  if (pthread_join(tid, nullptr) != 0) {
    SetState(RUN);
    return -1;
  }
  CriticalSection cs(&m_state_mutex);
  cs.start();
  m_started = false;
  return 0;
}

Task::State Task::GetState() {
  CriticalSection cs(&m_state_mutex);
  cs.start();
  return m_state;
}

void Task::SetState(State state) {
  CriticalSection cs(&m_state_mutex);
  cs.start();
  m_state = state;
  // Also a sleep that begins only after this change (its caller looked at
  // the old state) ends at once.
  m_woken = true;
  pthread_cond_broadcast(&m_changed);
}

void Task::Wake() {
  CriticalSection cs(&m_state_mutex);
  cs.start();
  m_woken = true;
  pthread_cond_broadcast(&m_changed);
}

namespace {

timespec DeadlineIn(unsigned ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // One carry is enough because ms % 1000 adds at most 999 ms: 1500 ms from tv_nsec 700000000
  // gives seconds + 1 and 1200000000 ns, which normalises to seconds + 2 and 200000000 ns.
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

bool Task::SleepWhile(unsigned ms, bool (*keep)(State), bool wakeable) {
  const timespec deadline = DeadlineIn(ms);
  CriticalSection cs(&m_state_mutex);
  cs.start();
  for (;;) {
    // The state is checked before the woken flag, so an unconsumed Wake stays set for a later nap.
    if (!keep(m_state)) return false;
    if (wakeable && m_woken) {
      m_woken = false;
      return true;
    }
    // A broadcast or spurious wakeup loops back to recheck against the same absolute deadline.
    if (pthread_cond_timedwait(&m_changed, &m_state_mutex, &deadline) == ETIMEDOUT) return keep(m_state);
  }
}

int Task::Wait(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    // The sleep is not wakeable, so a Wake stays pending for the next SleepSlice or Nap.
    if (!SleepWhile(m_wait_slice_ms.load(), [](State s) { return s == RUN; }, false)) return -1;
  }
  return 0;
}

void Task::SleepSlice() { Nap(m_wait_slice_ms.load()); }

void Task::Nap(unsigned ms) {
  // A change of state wakes the nap too (SetState), so the caller's loop
  // looks at the new state at once.
  SleepWhile(ms, [](State s) { return s != STOP; }, true);
}

void* Task::Exec(void* arg) {
  static_cast<Task*>(arg)->DoTask();
  return nullptr;
}
