#ifndef QARN_TEST_EVENTS_H
#define QARN_TEST_EVENTS_H

#include <cstdint>

#include "event.h"

namespace TestEvents {

// An event of `type` for `path`, from the server when `server`.
inline Event Ev(Event::Type type, const qarnstring& path, bool server = false, uint64_t sync_id = 0) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = sync_id;
  if (server) e.setServerEvent();
  return e;
}

}  // namespace TestEvents

#endif
