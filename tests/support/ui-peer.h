#ifndef QARN_TEST_UI_PEER_H
#define QARN_TEST_UI_PEER_H

#include <cstdint>
#include <string>
#include <vector>

// The user interface's side of the daemon's sockets, for tests: points the
// socket folder at `dir` (TALLOWMERE_PIPE_DIR, user name "tester") and
// listens on the event socket. IPC_Channel::Initialize then connects to it.
class UiPeer {
 public:
  explicit UiPeer(const std::string& dir);
  ~UiPeer();
  UiPeer(const UiPeer&) = delete;
  UiPeer& operator=(const UiPeer&) = delete;

  // Takes the daemon's connection. False when none came within the time.
  bool Accept(int timeout_ms = 2000);

  // The next message as raw bytes; empty when none came within the time
  // (or the daemon closed its end).
  std::string Next(int timeout_ms = 2000);

  // The 4-byte values received until the socket stays quiet for `quiet_ms`.
  std::vector<int32_t> Values(int quiet_ms = 100);

  // Connects to the daemon's command socket, sends `bytes` as one message
  // (none when empty) and closes. False when the socket cannot be reached.
  static bool SendRaw(const std::string& bytes);
  static bool SendCommand(uint32_t cmd);

  // Stops reading: the daemon's writes then fill the socket.
  int connection() const { return conn_; }

  static std::string EventPath();
  static std::string CommandPath();

 private:
  int listen_ = -1;
  int conn_ = -1;
};

#endif
