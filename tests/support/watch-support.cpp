#include "watch-support.h"

#include <cstdio>

#include "test-support.h"

void FloodNotifications(const std::string& folder) {
  int limit = 16384;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(f, "%d", &limit) != 1) limit = 16384;
    fclose(f);
  }
  // Each file makes a create and a close-write: twice as many events as files.
  for (int i = 0; i <= limit / 2; ++i) WriteFile(folder + "/f" + std::to_string(i), "");
}
