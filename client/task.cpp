#include "task.h"

#include "process.h"
#include "utility.h"

std::atomic<int> Task::task_count{0};

Task::Task(TaskManager* owner, TaskContext* ctx)
    : m_owner(owner), m_ctx(ctx), m_state(STOP), m_tid(), m_started(false), m_task_id(task_count++) {
  pthread_mutex_init(&m_state_mutex, nullptr);
}

Task::~Task() {
  Task::Stop();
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
  if (m_state == STOP) m_state = RUN;
  if (pthread_create(&m_tid, nullptr, &Task::Exec, this) != 0) {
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
    if (m_started && pthread_equal(m_tid, pthread_self())) return -1;
    m_state = STOP;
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
}

namespace {
// A sleeping task looks at its state this often, so a stop never waits for
// the rest of a slice.
constexpr unsigned kStatePollMs = 50;
}  // namespace

bool Task::SleepWhile(unsigned ms, bool (*keep)(State)) {
  while (ms > 0) {
    if (!keep(GetState())) return false;
    const unsigned step = ms < kStatePollMs ? ms : kStatePollMs;
    SleepMs(step);
    ms -= step;
  }
  return true;
}

int Task::Wait(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (!SleepWhile(m_wait_slice_ms.load(), [](State s) { return s == RUN; })) return -1;
  }
  return 0;
}

void Task::SleepSlice() { SleepWhile(m_wait_slice_ms.load(), [](State s) { return s != STOP; }); }

void* Task::Exec(void* arg) {
  static_cast<Task*>(arg)->DoTask();
  return nullptr;
}
