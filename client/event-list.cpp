/*
 * Keeps a std::list in arrival order and a map from each path to its list node. List iterators
 * stay valid when other nodes are added or erased, so each index entry keeps pointing at its
 * event. Every operation locks the mutex through a CriticalSection for its whole body.
 */
#include "event-list.h"

#include "log.h"
#include "utility.h"

namespace {
const wchar_t* const kComponent = L"event_list_debug";
}

EventList::EventList() { pthread_mutex_init(&mutex, nullptr); }

EventList::~EventList() { pthread_mutex_destroy(&mutex); }

int EventList::Push(const Event& e, Event& old_event) {
  CriticalSection cs(&mutex);
  cs.start();
  auto found = index.find(e.m_path);
  if (found != index.end()) {
    old_event = *found->second;
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] event-list(%d): old event (%s) replaced by new event (%s)...\n", __LINE__,
                   old_event.toString().c_str(), e.toString().c_str());
    *found->second = e;
    return 0;
  }
  queue.push_back(e);
  // std::prev(end) is the node just appended.
  index.emplace(e.m_path, std::prev(queue.end()));
  return 1;
}

int EventList::Push(const Event& e) {
  // The replaced event is copied here and then dropped.
  Event scratch;
  return Push(e, scratch);
}

int EventList::Pop(Event& e) {
  CriticalSection cs(&mutex);
  cs.start();
  if (queue.empty()) return -1;
  // The index entry is erased while the front node, and so its path, still exists.
  index.erase(queue.front().m_path);
  e = queue.front();
  queue.pop_front();
  return 0;
}

int EventList::Pop(const qarnstring& path, Event& e) {
  CriticalSection cs(&mutex);
  cs.start();
  auto found = index.find(path);
  if (found == index.end()) return -1;
  e = *found->second;
  // The list node is erased before the map entry, because erasing the map entry invalidates
  // `found`.
  queue.erase(found->second);
  index.erase(found);
  return 0;
}

bool EventList::Peek(const qarnstring& path, Event& e) {
  CriticalSection cs(&mutex);
  cs.start();
  auto found = index.find(path);
  if (found == index.end()) return false;
  e = *found->second;
  return true;
}

bool EventList::Contains(const qarnstring& path) {
  CriticalSection cs(&mutex);
  cs.start();
  return index.count(path) != 0;
}

void EventList::Clear() {
  CriticalSection cs(&mutex);
  cs.start();
  index.clear();
  queue.clear();
}

bool EventList::IsEmpty() {
  CriticalSection cs(&mutex);
  cs.start();
  return queue.empty();
}

size_t EventList::Size() {
  CriticalSection cs(&mutex);
  cs.start();
  return queue.size();
}
