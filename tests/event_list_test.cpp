// The per-path event queue and the worker's mailbox.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "event-list.h"
#include "task-context.h"
#include "test-events.h"

namespace {

using TestEvents::Ev;

// Lists the queued paths from front to back, so a test can check both which paths are queued and
// their order.
std::vector<std::wstring> Paths(const EventList& list) {
  std::vector<std::wstring> out;
  for (auto it = list.cbegin(); it != list.cend(); ++it) out.push_back(it->m_path);
  return out;
}

TEST(EventListTest, NewerEventReplacesTheQueuedOneInPlace) {
  EventList list;
  Event old;
  // Push returns 1 when the path is new to the queue. It returns 0 when the push replaces the
  // event already queued for that path, and then copies the replaced event into `old`.
  EXPECT_EQ(list.Push(Ev(Event::EV_CREATE, L"/a", false, 1), old), 1);
  EXPECT_EQ(list.Push(Ev(Event::EV_CREATE, L"/b"), old), 1);
  EXPECT_EQ(list.Push(Ev(Event::EV_REMOVE, L"/a", false, 2), old), 0);
  EXPECT_EQ(old.m_syncID, 1u) << "the replaced event is handed back";
  // The replacement keeps /a at the front, where its first push put it, instead of moving it
  // behind /b.
  EXPECT_EQ(Paths(list), (std::vector<std::wstring>{L"/a", L"/b"}));
  EXPECT_EQ(list.Size(), 2u);

  Event e;
  ASSERT_EQ(list.Pop(e), 0);
  EXPECT_EQ(e.m_type, Event::EV_REMOVE);
  EXPECT_EQ(e.m_syncID, 2u);
}

TEST(EventListTest, PopByPathTakesTheEntryWhereverItStands) {
  EventList list;
  for (const wchar_t* p : {L"/a", L"/b", L"/c"}) list.Push(Ev(Event::EV_MODIFY, p));
  Event e;
  ASSERT_EQ(list.Pop(L"/b", e), 0);
  EXPECT_EQ(e.m_path, L"/b");
  EXPECT_EQ(Paths(list), (std::vector<std::wstring>{L"/a", L"/c"}));
  EXPECT_FALSE(list.Contains(L"/b"));
  // The path can be queued again, at the tail.
  EXPECT_EQ(list.Push(Ev(Event::EV_MODIFY, L"/b")), 1);
  // Once popped, /b counts as new again: Push returns 1 and appends it after /c.
  EXPECT_EQ(Paths(list), (std::vector<std::wstring>{L"/a", L"/c", L"/b"}));
}

TEST(EventListTest, FailedPopsLeaveTheEventUntouched) {
  EventList list;
  Event e = Ev(Event::EV_MODIFY, L"/keep", false, 9);
  // A pop from an empty list and a pop of an absent path both return -1. Neither may write into e,
  // so its path and sync id 9 must survive.
  EXPECT_EQ(list.Pop(e), -1);
  list.Push(Ev(Event::EV_CREATE, L"/other"));
  EXPECT_EQ(list.Pop(L"/missing", e), -1);
  EXPECT_EQ(e.m_path, L"/keep");
  EXPECT_EQ(e.m_syncID, 9u);
}

TEST(EventListTest, SizeIsTheNumberOfDistinctQueuedPaths) {
  EventList list;
  const wchar_t* pushes[] = {L"/a", L"/b", L"/a", L"/c", L"/b", L"/d"};
  for (const wchar_t* p : pushes) list.Push(Ev(Event::EV_MODIFY, p));
  // Six pushes over four paths: the repeats of /a and /b replace in place, so Size is 4, not 6,
  // and the order is /a, /b, /c, /d.
  EXPECT_EQ(list.Size(), 4u);
  Event e;
  list.Pop(e);
  list.Pop(L"/d", e);
  // One pop from the front takes /a and one pop by path takes /d, which leaves /b and /c.
  EXPECT_EQ(list.Size(), 2u);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Pop(e), -1);
}

TEST(TaskContextTest, DeliveriesKeepTheNewestOfEachOrigin) {
  struct Row {
    const char* name;
    std::vector<Event> delivered;
    int server_count, local_count, valid;
  } rows[] = {
      {"nothing", {}, 0, 0, 0},
      {"two local events", {Ev(Event::EV_CREATE, L"/p"), Ev(Event::EV_MODIFY, L"/p")}, 0, 2, 1},
      {"one of each", {Ev(Event::EV_MODIFY, L"/p", true, 5), Ev(Event::EV_MODIFY, L"/p")}, 1, 1, 2},
      {"three server events",
       {Ev(Event::EV_MODIFY, L"/p", true, 1), Ev(Event::EV_MODIFY, L"/p", true, 2),
        Ev(Event::EV_REMOVE, L"/p", true, 3)},
       3, 0, 1},
  };
  // A TaskContext holds one slot for the server origin and one for the local origin. It counts
  // every delivery per origin and raises its notify flag when it receives one.
  for (const auto& r : rows) {
    TaskContext ctx;
    for (const Event& e : r.delivered) ctx.PushEvent(e);
    EXPECT_EQ(ctx.GetServerEventCount(), r.server_count) << r.name;
    EXPECT_EQ(ctx.GetLocalEventCount(), r.local_count) << r.name;
    EXPECT_EQ(ctx.IsNotified(), !r.delivered.empty()) << r.name;
    Event se, le;
    // GetEvents returns how many of the two slots held an event (0, 1 or 2). It then leaves both
    // slots empty and the flag cleared, as the next two checks show.
    EXPECT_EQ(ctx.GetEvents(se, le), r.valid) << r.name;
    EXPECT_TRUE(ctx.IsEmpty()) << r.name;
    EXPECT_FALSE(ctx.IsNotified()) << r.name;
    if (!r.delivered.empty()) {
      const Event& last = r.delivered.back();
      // Each push overwrites its origin's slot, so the slot of the last delivery's origin must
      // hold that delivery's type.
      EXPECT_EQ((last.isServerEvent() ? se : le).m_type, last.m_type) << r.name;
    }
  }
}

TEST(TaskContextTest, PushEventHandsBackTheOverwrittenEvent) {
  TaskContext ctx;
  Event replaced;
  EXPECT_EQ(ctx.PushEvent(Ev(Event::EV_MODIFY, L"/p", true, 1), &replaced), 0);
  // The return tells whether the push overwrote an event of the same origin. The first local push
  // finds its slot empty even though a server event is held.
  EXPECT_EQ(ctx.PushEvent(Ev(Event::EV_MODIFY, L"/p"), &replaced), 0) << "the other origin's slot was empty";
  EXPECT_EQ(ctx.PushEvent(Ev(Event::EV_MODIFY, L"/p", true, 2), &replaced), 1);
  EXPECT_EQ(replaced.m_syncID, 1u);
}

TEST(TaskContextTest, HoldingTheLockStillAllowsTheNotifyFlagAndClear) {
  TaskContext ctx;
  ctx.PushEvent(Ev(Event::EV_MODIFY, L"/p"));
  // While the lock is held, SetNotify and clear_nolock must still work, so a caller already inside
  // the lock can use them.
  ctx.lock();
  ctx.SetNotify();
  EXPECT_TRUE(ctx.IsNotified());
  ctx.clear_nolock();
  ctx.unlock();
  EXPECT_TRUE(ctx.IsEmpty());
  // clear_nolock resets the flag read through NotifyFlag to 0 as well as emptying the slots.
  EXPECT_EQ(*ctx.NotifyFlag(), 0);
}

TEST(TaskContextTest, ConcurrentDeliveriesAreAllCounted) {
  TaskContext ctx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ctx, t] {
      // Threads with even t push server events and those with odd t push local ones. Each origin
      // thus gets 2 threads × 1000 = 2000 deliveries, and a lost update would show as a lower
      // count.
      for (int i = 0; i < 1000; ++i) ctx.PushEvent(Ev(Event::EV_MODIFY, L"/p", t % 2 == 0));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx.GetServerEventCount(), 2000);
  EXPECT_EQ(ctx.GetLocalEventCount(), 2000);
}

}  // namespace
