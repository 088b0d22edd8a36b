#ifndef SYNC_SERVER_RELAY_H
#define SYNC_SERVER_RELAY_H

#include <cstdint>
#include <functional>

// Serves `client_fd` through a local socket pair so that the bytes sent to
// the client can be limited: `serve` gets the inner end. After `limit`
// bytes the client's connection is closed (`cut`) or gets nothing more while
// it stays open (stall). Returns when both directions have ended; closes
// every descriptor.
void ServeThroughRelay(int client_fd, int64_t limit, bool cut, const std::function<void(int)>& serve);

#endif
