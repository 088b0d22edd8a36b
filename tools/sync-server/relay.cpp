/*
 * Puts a local socket pair between a client and its handler so that the bytes reaching the client
 * can be capped. The handler works on the inner end; one thread copies the client's bytes
 * unchanged to the outer end, another copies the handler's output back to the client up to the
 * limit, then ends the client's connection or swallows the rest. Both threads are joined after the
 * handler returns.
 */
#include "relay.h"

#include <thread>

#include "socket.h"

namespace {

// Copies everything from `from` to `to` until `from` ends; then ends `to`.
void Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    const ssize_t n = SockRecv(from, buf, sizeof(buf));
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = SockSend(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    if (done < n) break;
  }
  SockShutdown(to);
  SockShutdown(from);
}

// Like Pump, but lets only `limit` bytes through.
void LimitedPump(int from, int to, int64_t limit, bool cut) {
  char buf[16384];
  int64_t sent = 0;
  bool open = true;
  for (;;) {
    const ssize_t n = SockRecv(from, buf, sizeof(buf));
    if (n <= 0) break;
    if (!open) continue;  // stalled: swallow the rest
    // With limit 100 and 60 bytes already sent, a 16384-byte read passes only 40.
    const int64_t pass = std::min<int64_t>(n, limit - sent);
    ssize_t done = 0;
    while (done < pass) {
      const ssize_t w = SockSend(to, buf + done, static_cast<size_t>(pass - done));
      if (w <= 0) break;
      done += w;
    }
    sent += done;
    if (done < pass) break;
    if (sent >= limit) {
      open = false;
      if (cut) break;
    }
  }
  SockShutdown(to);
  if (cut || open) SockShutdown(from);
}

}  // namespace

void ServeThroughRelay(int client_fd, int64_t limit, bool cut, const std::function<void(int)>& serve) {
  int pair[2];
  if (SockPair(pair) != 0) {
    SockClose(client_fd);
    return;
  }
  std::thread up([&] { Pump(client_fd, pair[1]); });
  std::thread down([&] { LimitedPump(pair[1], client_fd, limit, cut); });
  serve(pair[0]);  // owns and closes pair[0]
  up.join();
  down.join();
  SockClose(pair[1]);
  SockClose(client_fd);
}
