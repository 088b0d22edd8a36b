#ifndef QARN_ENGINE_LINK_V3_H
#define QARN_ENGINE_LINK_V3_H

#include "connection.h"
#include "proto-v3.h"
#include "qarn-types.h"

class TMSysInfo;
class ErrorPolicyV3;

// Who speaks in the log lines a protocol-3 task shares with the others: the
// log component, the module name and the task's own name ("Worker (3)",
// "Syncer"), e.g. "[ERROR] syncer-v3(%d): Syncer: failed to connect ...".
struct TaskVoice {
  const wchar_t* component;
  const wchar_t* module;
  qarnstring who;
};

// The voice of protocol-3 worker `task_id`.
TaskVoice WorkerVoice(int task_id);

// The channel-request exchange (REQUEST_CONNECT) on an open channel: sets
// `context.alive` to 0 first; 0 or the failing step's code.
int ProtoRequestChannel(Channel& ch, RequestChannelContext& context, const TaskVoice& voice);

// Makes a borrowed connection of a protocol-3 task usable: reused inside its
// keep-alive window (the connection state untouched), else reconnected to
// the configured server and granted a channel, which sets `policy`'s state
// CONNECTED. 0, ERR_IO when the server grants no keep-alive, the mapped
// code of another refusal, or the transport's code.
int RequestChannel(Connection& conn, TMSysInfo& info, const TaskVoice& voice, ErrorPolicyV3& policy);

#endif
