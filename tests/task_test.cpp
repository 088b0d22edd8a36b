// The task thread base.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "task.h"
#include "test-support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts its thread starts and polls its state like every daemon task.
class PollingTask : public Task {
 public:
  // Each second asked of Wait lasts one slice set here, and the same slice is kept for DoTask's
  // paused sleep, so the paused loop looks at the state once per slice.
  explicit PollingTask(unsigned slice_ms = 10) : Task(nullptr, nullptr), slice_ms_(slice_ms) {
    SetWaitSlice(slice_ms);
  }
  // Stop here joins a thread that a test left running, as in TaskPausedBeforeItsStartStartsPaused.
  ~PollingTask() override { Stop(); }
  void DoTask() override {
    // Counted once per thread, so tests can tell whether Run started a new one.
    ++starts;
    while (GetState() != STOP) {
      // Paused: Wait refuses at once, so sleep one slice before looking again.
      if (Wait(1) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms_));
    }
  }
  // Atomic because the task's thread writes it while the test thread reads it.
  std::atomic<int> starts{0};

 private:
  unsigned slice_ms_;
};

TEST(TaskTest, RunStartsOneThreadOnly) {
  PollingTask t;
  EXPECT_EQ(t.GetState(), Task::STOP);
  EXPECT_EQ(t.Run(), 0);
  EXPECT_EQ(t.Run(), 0);
  t.Pause();
  // A third Run while paused still returns 0, yet it neither starts a thread nor puts the state
  // back to RUN.
  EXPECT_EQ(t.Run(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.starts.load() == 1; }, 2000));
  EXPECT_EQ(t.GetState(), Task::PAUSE) << "Run leaves a running task's state alone";
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(t.starts.load(), 1);
}

TEST(TaskTest, StopIsHarmlessOnATaskWithoutThread) {
  struct Row {
    const char* name;
    bool pause_first;
  } rows[] = {{"never started", false}, {"paused before it was started", true}};
  for (const auto& r : rows) {
    PollingTask t;
    // A PAUSE set with no thread is turned back to STOP by Stop, as the check below shows.
    if (r.pause_first) t.Pause();
    EXPECT_EQ(t.Stop(), 0) << r.name;
    EXPECT_EQ(t.Stop(), 0) << r.name;
    EXPECT_EQ(t.GetState(), Task::STOP) << r.name;
    EXPECT_EQ(t.starts.load(), 0) << r.name;
  }
}

TEST(TaskTest, StoppedTaskCanRunAgain) {
  PollingTask t;
  ASSERT_EQ(t.Run(), 0);
  ASSERT_EQ(t.Stop(), 0);
  // The second Run starts a fresh thread, so starts reaches 2.
  ASSERT_EQ(t.Run(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.starts.load() == 2; }, 2000));
  EXPECT_EQ(t.Stop(), 0);
}

TEST(TaskTest, TaskPausedBeforeItsStartStartsPaused) {
  PollingTask t;
  t.Pause();
  ASSERT_EQ(t.Run(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.starts.load() == 1; }, 2000));
  EXPECT_EQ(t.GetState(), Task::PAUSE);
}

TEST(TaskTest, PausedTaskStopsWithinOneSlice) {
  PollingTask t(200);
  ASSERT_EQ(t.Run(), 0);
  // With a 200 ms slice the paused loop sees STOP after at most one sleep, well inside the 1000 ms
  // bound.
  t.Pause();
  const auto t0 = Clock::now();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST(TaskTest, WaitSleepsOnlyWhileRunning) {
  struct Row {
    const char* name;
    Task::State state;
    int seconds;
    int result;
  } rows[] = {
      {"running: all slices", Task::RUN, 3, 0},
      {"paused: at once", Task::PAUSE, 3, -1},
      {"stopping: at once", Task::STOP, 3, -1},
      {"no time asked", Task::PAUSE, 0, 0},
  };
  for (const auto& r : rows) {
    PollingTask t;
    t.SetWaitSlice(50);
    // No thread runs, so Wait is called on the test thread against the state set here.
    t.SetState(r.state);
    const auto t0 = Clock::now();
    EXPECT_EQ(t.Wait(r.seconds), r.result) << r.name;
    const auto took = Clock::now() - t0;
    // The row with no time asked expects 0 even while paused, and its lower bound is 0 ms.
    if (r.result == 0) {
      EXPECT_GE(took, std::chrono::milliseconds(50 * r.seconds)) << r.name;
    } else {
      // 40 ms is under one 50 ms slice, so a refusal that slept even a single slice fails here.
      EXPECT_LT(took, std::chrono::milliseconds(40)) << r.name;
    }
  }
}

// An idle or paused sleep ends when work comes or the state changes, long
// before its slice (a minute here) is over; a wake that came first is not
// lost.
TEST(TaskTest, AnIdleSleepEndsAtAWakeOrAChangeOfState) {
  struct Row {
    const char* name;
    Task::State state;           // while sleeping
    std::function<void(Task&)> before;  // before the sleep begins
    std::function<void(Task&)> during;  // while it may be under way
  } rows[] = {
      {"woken", Task::RUN, nullptr, [](Task& t) { t.Wake(); }},
      {"woken before it slept", Task::RUN, [](Task& t) { t.Wake(); }, nullptr},
      {"paused, then resumed", Task::PAUSE, nullptr, [](Task& t) { t.Resume(); }},
      {"running, then paused", Task::RUN, nullptr, [](Task& t) { t.Pause(); }},
      {"stopped", Task::PAUSE, nullptr, [](Task& t) { t.SetState(Task::STOP); }},
      {"already stopped", Task::STOP, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    // A one-minute slice means only a wake or a change of state can end SleepSlice inside the
    // 20000 limit of WaitFor.
    PollingTask t(60000);
    t.SetState(r.state);
    if (r.before) r.before(t);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
      t.SleepSlice();
      done = true;
    });
    // This may run before the sleeper has begun, which also covers a wake or change that lands
    // before the sleep.
    if (r.during) r.during(t);
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 20000)) << r.name;
    sleeper.join();
  }
}

TEST(TaskTest, AWakeDoesNotShortenARetryPause) {
  PollingTask t(150);
  t.SetState(Task::RUN);
  std::atomic<bool> done{false};
  // -2 is neither Wait result, so an unset value would show.
  int result = -2;
  const auto t0 = Clock::now();
  std::thread waiter([&] {
    result = t.Wait(2);
    done = true;
  });
  // Wakes keep arriving until Wait returns; with 150 ms slices the two requested seconds must
  // still take at least 300 ms.
  while (!done.load()) {
    t.Wake();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300)) << "two slices, wakes or not";
}

TEST(TaskTest, IdsFollowConstructionOrder) {
  PollingTask a, b, c;
  EXPECT_EQ(b.GetId(), a.GetId() + 1);
  EXPECT_EQ(c.GetId(), b.GetId() + 1);
  EXPECT_EQ(Task::task_count.load(), c.GetId() + 1);
}

// A task whose body tries to stop itself: that would join its own thread.
class SelfStoppingTask : public Task {
 public:
  SelfStoppingTask() : Task(nullptr, nullptr) {}
  ~SelfStoppingTask() override { Stop(); }
  // Stop runs on the task's own thread here; result starts at 1 so any return value shows, and the
  // test expects -1.
  void DoTask() override { result = Stop(); }
  std::atomic<int> result{1};
};

TEST(TaskTest, StopFromTheTasksOwnThreadIsRefused) {
  SelfStoppingTask t;
  ASSERT_EQ(t.Run(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.result.load() != 1; }, 2000));
  EXPECT_EQ(t.result.load(), -1);
}

}  // namespace
