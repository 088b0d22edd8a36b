/*
 * Makes a borrowed connection of a protocol-3 task usable. It connects to the configured server
 * when the keep-alive window has run out, then runs the REQUEST_CONNECT exchange. The server's
 * response and grant are then turned into a connection update and a CONNECTED state, or into an
 * error code. TaskVoice names each log line, so workers and the syncer share one routine. Failures
 * that are only the stop ending a connection are logged through Channel::OrdinaryEnd at a lower
 * weight.
 */
#include "link-v3.h"

#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "policy-v3.h"
#include "sysinfo-mgr.h"
#include "utility.h"

namespace {

// The longest server address a connection accepts (the design's field held
// 24 bytes with its terminator).
constexpr size_t kMaxAddress = 23;

// A server that went away in the middle is named elsewhere: the line is
// then a note.
int Failed(const TaskVoice& v, int line, const wchar_t* what, int rc) {
  // Returns `rc` unchanged, so callers can log and return in one statement.
  Logger::LogError(Channel::OrdinaryEnd(rc), v.component, L"[ERROR] %s(%d): %s: %s. %s\n", v.module, line,
                   v.who.c_str(), what, GetErrorString(rc));
  return rc;
}

int EstablishConnection(Connection& conn, TMSysInfo& info, const TaskVoice& v) {
  const std::string ip = WideToUtf8(info.IPGet());
  // An address longer than kMaxAddress bytes gives ERR_INVAL without any connect attempt.
  const int r = ip.size() > kMaxAddress ? ERR_INVAL : conn.Connect(ip, info.PortGet());
  // A server that stays unreachable is named once, by the channel.
  if (r != 0 && Channel::LastOpenFailureRepeated()) return r;
  if (r != 0) return Failed(v, __LINE__, L"Failed to establish TCP connection to server", r);
  Logger::LogMsg(Logger::L_DEBUG, v.component, L"[DEBUG] %s(%d): %s: Connect to server (%s).\n", v.module, __LINE__,
                 v.who.c_str(), Utf8ToWide(ip).c_str());
  return 0;
}

}  // namespace

int ProtoRequestChannel(Channel& ch, RequestChannelContext& context, const TaskVoice& v) {
  // Resetting first means a failed or refused exchange always leaves a grant of 0.
  context.alive = 0;
  int rc = ProtoWriteConnRequest(ch, context.session);
  if (rc != 0) return Failed(v, __LINE__, L"failed to send establish request", rc);
  if ((rc = ProtoReadResponse(ch, SCMD_REQUEST_CONNECT, &context.response)) != 0) {
    return Failed(v, __LINE__, L"failed to read response", rc);
  }
  // A response other than OK carries no alive section. The exchange still returns 0, and
  // RequestChannel maps the response.
  if (context.response != SPROTO_RES_OK) return 0;
  rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, &context.alive);
  // Only a negative result of the section read is a failure.
  if (rc < 0) return Failed(v, __LINE__, L"failed to read alive value", rc);
  return 0;
}

int ProtoRequestChannel(Channel& ch, RequestChannelContext& context, int task_id) {
  // Worker tasks name themselves by number, through WorkerVoice.
  return ProtoRequestChannel(ch, context, WorkerVoice(task_id));
}

TaskVoice WorkerVoice(int task_id) {
  return TaskVoice{L"worker_debug", L"worker-v3", L"Worker (" + std::to_wstring(task_id) + L")"};
}

int RequestChannel(Connection& conn, TMSysInfo& info, const TaskVoice& v, ErrorPolicyV3& policy) {
  // Inside the window, `policy` keeps its current state.
  if (conn.Ready()) return 0;
  RequestChannelContext context;
  context.session = info.SessionGet();
  int r = EstablishConnection(conn, info, v);
  if (r < 0) {
    // A server that stays unreachable has already been named by the channel, so no second line is
    // logged.
    if (Channel::LastOpenFailureRepeated()) return r;
    Logger::LogMsg(Logger::L_ERR, v.component, L"[ERROR] %s(%d): %s: failed to connect to server.\n", v.module,
                   __LINE__, v.who.c_str());
    return r;
  }
  r = ProtoRequestChannel(conn.GetChannel(), context, v);
  if (r < 0) {
    Logger::LogError(Channel::OrdinaryEnd(r), v.component,
                     L"[ERROR] %s(%d): %s: failed to finish request channel protocol\n", v.module, __LINE__,
                     v.who.c_str());
    return r;
  }
  // Only an OK response with a nonzero grant marks the connection ready and the policy CONNECTED.
  if (context.response == SPROTO_RES_OK && context.alive != 0) {
    conn.Update(context.alive);
    policy.SetConnectionState(ErrorPolicyV3::CONNECTED);
    return 0;
  }
  // An OK response that grants no time gives ERR_IO, and the connection stays not ready.
  if (context.response == SPROTO_RES_OK) {
    Logger::LogMsg(Logger::L_INFO, v.component, L"[INFO] %s(%d): %s: connection refused by server.\n", v.module,
                   __LINE__, v.who.c_str());
    return ERR_IO;
  }
  // Any other response becomes the code that ProtoResp2ErrorCode maps it to.
  r = ProtoResp2ErrorCode(context.response);
  Logger::LogMsg(Logger::L_ERR, v.component, L"[ERROR] %s(%d): %s: RequestChannel: %s\n", v.module, __LINE__,
                 v.who.c_str(), GetErrorString(r));
  return r;
}
