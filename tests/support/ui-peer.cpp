/*
 * Plays the user interface's end of the daemon's two local sockets. The constructor sets the
 * socket folder and user name in the environment and listens on the event socket. Accept then
 * takes the daemon's connection, and Next and Values read what arrives on it. SendRaw and
 * SendCommand open a fresh connection to the command socket for each message.
 */
#include "ui-peer.h"

#include <cstdlib>

#include "channel-ui.h"
#include "local-socket.h"

UiPeer::UiPeer(const std::string& dir) {
  setenv("TALLOWMERE_PIPE_DIR", dir.c_str(), 1);
  setenv("USERNAME", "tester", 1);
  listen_ = LocalSocketListen(EventPath());
}

// The connection and the listener are closed, then the socket file is removed so a later peer can
// listen at that path again.
UiPeer::~UiPeer() {
  LocalSocketClose(conn_);
  LocalSocketClose(listen_);
  LocalSocketUnlink(EventPath());
}

bool UiPeer::Accept(int timeout_ms) {
  conn_ = LocalSocketAccept(listen_, -1, timeout_ms);
  return conn_ >= 0;
}

std::string UiPeer::Next(int timeout_ms) {
  char buf[512];
  const ssize_t n = LocalSocketRecv(conn_, buf, sizeof(buf), -1, timeout_ms);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The loop ends at the first empty Next, after `quiet_ms` pass with no message. Messages that are
// not kStatusSize bytes long are skipped.
std::vector<int32_t> UiPeer::Values(int quiet_ms) {
  std::vector<int32_t> values;
  for (std::string m = Next(quiet_ms); !m.empty(); m = Next(quiet_ms)) {
    if (m.size() == ui_msg::kStatusSize) values.push_back(ui_msg::GetInt32(m.data()));
  }
  return values;
}

bool UiPeer::SendRaw(const std::string& bytes) {
  const int fd = LocalSocketConnect(CommandPath(), 2000, 2000);
  if (fd < 0) return false;
  // Empty bytes only connect and close, and that still counts as success.
  const bool ok = bytes.empty() || LocalSocketSend(fd, bytes.data(), bytes.size(), false) == 0;
  LocalSocketClose(fd);
  return ok;
}

bool UiPeer::SendCommand(uint32_t cmd) {
  std::string msg;
  ui_msg::PutInt32(msg, static_cast<int32_t>(cmd));
  return SendRaw(msg);
}

std::string UiPeer::EventPath() { return ui_msg::EventSocketPath(); }
std::string UiPeer::CommandPath() { return ui_msg::CommandSocketPath(); }
