// Feeds arbitrary bytes as the server's event list, of protocols 1/2 when
// built with EVENTS_V3 = 0 and of protocol 3 otherwise. Whatever comes, the
// events returned hold safe paths, and no more of them than the input can
// describe.

#include <cstddef>
#include <cstdint>

#include "fuzz-support.h"
#include "proto-client.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FedChannel feed(data, size);
  uint64_t to_id = 0;
  EventVector events;
  const int rc = EVENTS_V3 ? ProtoReadEventsV3(feed.channel(), &to_id, events)
                           : ProtoReadEvents(feed.channel(), &to_id, events);
  Check(rc <= 0);
  // SID and EVT_COUNT, then at least SEQID SID FILETYPE FILESTATUS and a
  // PATH of one byte for every event.
  Check(events.size() <= size / (5 + 9 + 2 + 2 + 4));
  for (const Event& ev : events) {
    Check(ev.isServerEvent());
    Check(ev.m_type == Event::EV_CREATE || ev.m_type == Event::EV_REMOVE);
    Check(ProtoIsSafePath(ev.m_path));
    if (EVENTS_V3) Check(ev.m_path[0] == L'/');
  }
  return 0;
}
