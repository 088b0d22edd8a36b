#ifndef QARN_EVENT_LIST_H
#define QARN_EVENT_LIST_H

#include <pthread.h>

#include <list>
#include <map>

#include "event.h"
#include "qarn-types.h"

// A first-in-first-out queue holding at most one event per path: a newer
// event for a queued path overwrites the queued one where it stands.
// Every operation but the iteration takes the list's own mutex. Walking the
// list (cbegin/cend) takes none: the walker must hold the lock under which
// every change of the list happens (the task manager's mutex).
class EventList {
 public:
  class const_iterator {
   public:
    explicit const_iterator(std::list<Event>::const_iterator pos) : pos_(pos) {}
    bool operator!=(const const_iterator& o) const { return pos_ != o.pos_; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const Event& operator*() const { return *pos_; }
    const Event* operator->() const { return &*pos_; }

   private:
    std::list<Event>::const_iterator pos_;
  };

  // The list has no capacity: it grows with the number of queued paths.
  EventList();
  ~EventList();
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  // Queues `e`. 1 when appended; 0 when it replaced the queued event of its
  // path in place, which is then copied into `old_event`.
  int Push(const Event& e, Event& old_event);
  int Push(const Event& e);

  // Removes the head (or the entry of `path`) into `e`. 0, or -1 with `e`
  // untouched when the list is empty (the path is not queued).
  int Pop(Event& e);
  int Pop(const qarnstring& path, Event& e);

  bool Contains(const qarnstring& path);
  // Copies the queued event of `path` into `e`; false (and `e` untouched)
  // when the path is not queued.
  bool Peek(const qarnstring& path, Event& e);
  void Clear();
  bool IsEmpty();
  size_t Size();

  const_iterator cbegin() const { return const_iterator(queue.cbegin()); }
  const_iterator cend() const { return const_iterator(queue.cend()); }

 private:
  std::map<qarnstring, std::list<Event>::iterator> index;  // one entry per queued path
  std::list<Event> queue;                                  // arrival order
  pthread_mutex_t mutex;
};

#endif
