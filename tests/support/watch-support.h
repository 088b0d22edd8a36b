#ifndef QARN_WATCH_SUPPORT_H
#define QARN_WATCH_SUPPORT_H

#include <string>

// Creates enough empty files in `folder` to overflow the kernel's queue of
// change notifications (fs.inotify.max_queued_events) of a watch that is not
// read meanwhile.
void FloodNotifications(const std::string& folder);

#endif
