/*
 * Makes pooled protocol-2 connections usable and keeps them in step with the server's keep-alive
 * grants. ConnectPooled reconnects a connection outside its window, sends the connection request
 * and reads the grant. ReadConnectionStatus reads the grant that follows each answer. Both end in
 * conn.Update with the grant, or, for ReadConnectionStatus, conn.Drop when nothing usable was
 * granted, so the pool sees a connection as ready only after a nonzero grant.
 */
#include "link-v2.h"

#include <string>

#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "proto-client.h"
#include "sysinfo-mgr.h"
#include "utility.h"

int ConnectPooled(Connection& conn, TMSysInfo& info, const wchar_t* component, const wchar_t* module) {
  // Inside the keep-alive window the connection is reused as it is, with nothing sent.
  if (conn.Ready()) return 0;
  int rc;
  if (info.IsNativeClient()) {
    // A native client connects with an empty address and no port.
    rc = conn.Connect(std::string());
  } else {
    const std::string ip = WideToUtf8(info.IPGet());
    // An address longer than kAuthInfoIpMax bytes gives ERR_INVAL without any connect attempt.
    rc = ip.size() > kAuthInfoIpMax ? ERR_INVAL : conn.Connect(ip, info.PortGet());
  }
  if (rc != 0) {
    if (Channel::LastOpenFailureRepeated()) return rc;  // named once, by the channel
    // A connect cut short by the stop is the ordinary end: a note.
    Logger::LogError(Channel::OrdinaryEnd(rc), component,
                     L"[ERROR] %s(%d): ConnectToServer: Failed to establish TCP connection to server. %s\n", module,
                     __LINE__, GetErrorString(rc));
    return rc;
  }
  Channel& ch = conn.GetChannel();
  if ((rc = ProtoWriteConnRequest(ch, info.SessionGet())) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), component,
                     L"[ERROR] %s(%d): ConnectToServer: Failed to send establish request. %s\n", module, __LINE__,
                     GetErrorString(rc));
    return rc;
  }
  uint32_t alive = 0;
  // The read's result is kept apart from `alive` because it is the function's return value.
  const int read = ProtoReadConnResponse(ch, &alive);
  if (read < 0) {
    Logger::LogError(Channel::OrdinaryEnd(read), component,
                     L"[ERROR] %s(%d): ConnectToServer: Failed to receive response from server. %s\n", module,
                     __LINE__, GetErrorString(read));
    // An unreadable grant counts as 0, so Update below leaves the connection not ready.
    alive = 0;
  }
  conn.Update(alive);
  if (alive != 0) {
    Logger::LogMsg(Logger::L_INFO, component, L"[INFO] %s(%d): ConnectToServer: establish connection to %s\n", module,
                   __LINE__, info.IPGet().c_str());
  } else {
    Logger::LogMsg(Logger::L_INFO, component,
                   L"[INFO] %s(%d): ConnectToServer: connection refused by server (perhaps server is overloaded?).\n",
                   module, __LINE__);
  }
  // A refusal returns the nonnegative read result, so callers must not take 0 or more as "ready".
  return read;
}

int ReadConnectionStatus(Connection& conn, const wchar_t* component, const wchar_t* module) {
  uint32_t alive = 0;
  const int read = ProtoReadConnResponse(conn.GetChannel(), &alive);
  if (read < 0) {
    Logger::LogMsg(Logger::L_ERR, component,
                   L"[ERROR] %s(%d): UpdateChannelStatus: Failed to receive alive value from server. %s\n", module,
                   __LINE__, GetErrorString(read));
  }
  // Any failed read, refusal or grant of 0 drops the connection.
  if (read >= 0 && alive != 0) {
    conn.Update(alive);
  } else {
    Logger::LogMsg(Logger::L_INFO, component, L"[INFO] %s(%d): UpdateChannelStatus: connection closed by server\n",
                   module, __LINE__);
    conn.Drop();
  }
  return read;
}
