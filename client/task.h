#ifndef QARN_TASK_H
#define QARN_TASK_H

#include <pthread.h>

#include <atomic>

class TaskManager;
class TaskContext;

// The base of every thread of the daemon but the main one: workers, syncers,
// the expander and the folder watcher. A task owns at most one POSIX thread,
// which runs DoTask; DoTask must look at GetState regularly and return once
// it reads STOP, also while paused. Run, Pause, Resume and Stop are called by
// the owner (the main thread), never by the task's own thread.
//
// A derived task must call Stop in its own destructor: when the base
// destructor runs, the derived part the thread may still use is gone.
class Task {
 public:
  enum State { RUN = 0, PAUSE = 1, STOP = 2 };

  // `owner` and `ctx` are not owned; `ctx` is null for tasks that are not
  // workers. The task starts in STOP and takes the next task id.
  Task(TaskManager* owner, TaskContext* ctx);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual int Init() { return 0; }
  // State PAUSE; the thread keeps running. 0.
  virtual int Pause();
  // State RUN. 0.
  virtual int Resume();
  // State STOP, then joins the thread if one was started. 0, or -1 when the
  // join failed (state RUN again) or the task's own thread called it.
  virtual int Stop();
  virtual void DoTask() {}
  // Whether the task holds a working server connection; tasks without one
  // answer false. The task manager asks before it reports an I/O error.
  virtual bool IsConnected() { return false; }

  // Starts the thread unless one runs already (0 then, no second thread).
  // A task paused before it was started starts paused. 0, or -1 when the
  // thread cannot be created (state STOP).
  int Run();

  State GetState();
  void SetState(State state);
  int GetId() const { return m_task_id; }

  // Sleeps `seconds` one-second slices while the state stays RUN: 0 after
  // the last slice, -1 at once when the state is (or becomes) anything else.
  // Wake does not end it: it is the pause of a timed retry.
  int Wait(int seconds);

  // Sleeps one slice of Wait (the idle and paused polls), or less: it ends
  // at once when the state changes or Wake is called, also when Wake came
  // after the task last looked for work and before this sleep began.
  void SleepSlice();
  // The same for `ms` instead of one slice.
  void Nap(unsigned ms);

  // Ends the task's current or next SleepSlice or Nap: work has come (an
  // event queued, a count the task waits on reached zero). Any thread.
  void Wake();

  // The length of Wait's slices (tests shorten it); 1000 ms by default.
  void SetWaitSlice(unsigned ms) { m_wait_slice_ms = ms; }

  static void* Exec(void* arg);

 private:
  // Sleeps `ms` while `keep(state)` holds: false when it stopped holding.
  // A wakeable sleep also ends (true) at a Wake.
  bool SleepWhile(unsigned ms, bool (*keep)(State), bool wakeable);

 public:

  // Number of tasks constructed so far; the next task's id.
  static std::atomic<int> task_count;

 protected:
  TaskManager* m_owner;
  TaskContext* m_ctx;

 private:
  State m_state;
  pthread_mutex_t m_state_mutex;  // guards m_state, m_started and m_woken
  pthread_cond_t m_changed;       // signalled by SetState and Wake (monotonic clock)
  bool m_woken = false;           // a Wake or state change no nap has consumed yet
  pthread_t m_tid;
  bool m_started;  // a thread was created and not yet joined
  int m_task_id;
  std::atomic<unsigned> m_wait_slice_ms{1000};
};

#endif
