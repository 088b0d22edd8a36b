#ifndef QARN_CONNECTION_H
#define QARN_CONNECTION_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "channel.h"
#include "proto-common.h"

// Seconds since 1970-01-01 UTC, cut to 32 bits. Tests hand in their own to
// move time without waiting for a keep-alive window to pass.
using ConnectionClock = std::function<uint32_t()>;

inline uint32_t ConnectionWallClock() { return static_cast<uint32_t>(std::time(nullptr)); }

// One kept-alive server connection of protocols 2 and 3: a channel and the
// keep-alive window the server granted on it. Used again within that window
// it needs no new connect and channel request.
//
// Not thread-safe: one borrower at a time (ConnectionPool lends it out).
class Connection {
 public:
  // `clock` null: the wall clock.
  explicit Connection(ConnectionClock clock = nullptr)
      : channel(kProtoChannelSize),
        m_clock(clock ? std::move(clock) : ConnectionClock(ConnectionWallClock)),
        m_default_timeout(channel.GetTimeout()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Usable without a new connect: a grant is held, the channel is open, no
  // more than `alive_value` seconds have passed since `last_access`, and the
  // server has not closed its end meanwhile (it stopped, say: an exchange
  // on that connection could only fail). The difference is unsigned, so a
  // clock set back before `last_access` makes it not ready.
  bool Ready() const {
    return alive_value != 0 && channel.IsOpen() && static_cast<uint32_t>(m_clock() - last_access) <= alive_value &&
           !channel.PeerClosed();
  }

  // Records the grant of the server's last answer: the window restarts now.
  // 0 ends the connection (the channel is closed).
  void Update(uint32_t alive) {
    alive_value = alive;
    if (alive == 0) {
      last_access = 0;
      channel.Close();
    } else {
      last_access = m_clock();
    }
  }

  // After an I/O failure: the channel is closed and the grant forgotten.
  void Drop() {
    channel.Close();
    last_access = 0;
    alive_value = 0;
  }

  // Opens a new TCP connection to `ip`:`port` (never TLS). The old channel is
  // closed first and its grant goes with it: the new connection is not ready
  // until the server grants it a window (Update). It starts with the default
  // timeout, whatever a failed exchange of an earlier borrower left raised.
  // 0 or the channel's error code.
  int Connect(const std::string& ip, int port) {
    Reset();
    return channel.Open(ip, port, false);
  }

  // The local-socket form: opens nothing and returns 0, so the exchange that
  // follows fails with ERR_IO.
  int Connect(const std::string& local_path) {
    Reset();
    return channel.Open(local_path);
  }

  Channel& GetChannel() { return channel; }

  // Sets the channel's idle budget back to its default, after an exchange
  // that raised it.
  void RestoreTimeout() { channel.SetTimeout(m_default_timeout); }

  uint32_t LastAccess() const { return last_access; }
  uint32_t AliveValue() const { return alive_value; }

  // Replaces the clock; only while nobody else uses the connection.
  void SetClock(ConnectionClock clock) { m_clock = clock ? std::move(clock) : ConnectionClock(ConnectionWallClock); }

 private:
  void Reset() {
    Drop();
    channel.SetTimeout(m_default_timeout);
  }

  uint32_t last_access = 0;  // when the last exchange kept it alive; 0 when closed
  uint32_t alive_value = 0;  // seconds granted with the last answer; 0: not alive
  Channel channel;
  ConnectionClock m_clock;
  uint32_t m_default_timeout;  // the channel's own, restored for every new connection
};

#endif
