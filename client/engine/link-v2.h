#ifndef QARN_ENGINE_LINK_V2_H
#define QARN_ENGINE_LINK_V2_H

#include "connection.h"

class TMSysInfo;

// The pooled connections of protocol 2, shared by its worker and syncer.
// `component` and `module` name the log lines ("worker_debug", "worker-v2").

// Makes a borrowed connection usable: nothing to do inside its keep-alive
// window; otherwise it is reconnected to the configured server and the
// connection request is sent, and the server's answer (0 when it could not
// be read) becomes the connection's window. 0 or more when usable or
// answered (the connection is ready only when the server granted time), a
// negative code when the connect, the request or the answer failed.
int ConnectPooled(Connection& conn, TMSysInfo& info, const wchar_t* component, const wchar_t* module);

// Reads the connection status the server sends after each answer and keeps
// the connection for the time it grants; a status that cannot be read, a
// refusal or a grant of 0 closes it. The read's result.
int ReadConnectionStatus(Connection& conn, const wchar_t* component, const wchar_t* module);

#endif
