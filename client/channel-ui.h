#ifndef QARN_CHANNEL_UI_H
#define QARN_CHANNEL_UI_H

#include <cstdint>
#include <string>
#include <vector>

#include "event.h"
#include "qarn-types.h"

// The two sockets between the daemon and the user interface, in the folder of
// LocalSocketDir(), each name followed by the user name:
//   "tallowmere_event<user>"  created by the user interface; the daemon
//                             connects and writes, daemon -> UI:
//       status or error: int32 value (10 SYNCING, 11 IDLE, or a negative
//                        error code)                                4 bytes
//       file record:     int32 Event type | int32 N | N bytes of the
//                        path in UTF-16LE, no terminator          8 + N <= 260
//   "tallowmere_cmd<user>"    created by the daemon; the user interface
//                             connects and sends one command, UI -> daemon:
//       command:         uint32 DaemonCtrl value                   4 bytes
// Integers are little-endian; each message is one SOCK_SEQPACKET message.

enum DaemonCtrl : uint32_t {
  DC_UNKNOW = 0,
  DC_STOP = 1,
  DC_RESUME = 2,
  DC_PAUSE = 3,
  DC_RELOAD = 4,
};

namespace ui_msg {

constexpr size_t kStatusSize = 4;
constexpr size_t kCommandSize = 4;
constexpr size_t kFileHeaderSize = 8;
constexpr size_t kMaxFileRecord = 260;

const char* const kEventName = "tallowmere_event";
const char* const kCommandName = "tallowmere_cmd";

// Full socket paths for the current user.
std::string EventSocketPath();
std::string CommandSocketPath();

const char* const kNativeSuffix = ".native";

// A daemon that runs as a native client takes no commands and has no
// command socket; it leaves this file, holding its process id as decimal
// text, beside where the socket would be, so that a user interface can
// tell "takes no commands" from "not running".
std::string NativeMarkerPath();
// The process id a marker names when that process still runs and the
// marker is this user's own; 0 otherwise.
int RunningNativeDaemon();
// The process id marker `path` holds when it is this user's own; 0 otherwise.
int MarkerPid(const std::string& path);

// Two daemons of one user: the first takes the names above; another that
// finds them taken by a running daemon uses names of its own, the shared
// name followed by "." and its process id (the marker then ends in
// ".native" after that).
std::string CommandSocketPathOf(int pid);
std::string NativeMarkerPathOf(int pid);

// A daemon of this user found under a name of its own.
struct DaemonSeen {
  int pid;
  bool native;       // a marker: it takes no commands
  std::string path;  // its command socket or marker
};
// Every such daemon that still runs, by process id.
std::vector<DaemonSeen> OtherDaemons();

// Little-endian 32-bit values.
void PutInt32(std::string& out, int32_t value);
int32_t GetInt32(const char* p);

// The file record of `type` and `path`; -1 (nothing built) when the path
// needs more than 126 UTF-16 code units.
int EncodeFileRecord(int32_t type, const qarnstring& path, std::string& out);

// Reads a file record; false when its length field does not match `size`.
bool DecodeFileRecord(const char* data, size_t size, int32_t& type, qarnstring& path);

}  // namespace ui_msg

// The daemon's end of both sockets: static members only. Initialize and
// Destroy run on the main thread while no other thread uses the channel;
// GetCmd runs on the main thread only; WriteEvent and WriteFileEvent may be
// called from any thread (each message is one atomic send). Writes never
// raise SIGPIPE and are bounded in time: a user interface that stops reading
// costs at most one send timeout, after which writes do not wait until one
// gets through again.
class IPC_Channel {
 public:
  // Connects to the event socket, then creates the command socket. -1 when
  // the event socket cannot be reached or the command socket cannot be
  // made. With no user interface listening that is said once (log and
  // standard error); then every GetCmd looks for one again, quietly, and
  // sends are dropped without a line until one is found. A command socket on
  // which another daemon of this user listens is left to it: this daemon
  // takes CommandSocketPathOf(its process id) instead and says so.
  static int Initialize();

  // Instead of Initialize, for a daemon without a user interface (a native
  // client): no socket is opened, notices are dropped without a send and
  // without a word, and the native-client marker is made (never through a
  // file that stands there already: a running native daemon's marker is
  // left to it, and this daemon makes NativeMarkerPathOf(its id)).
  static void InitializeWithoutUi();

  // Closes both sockets and removes the command socket's file; forgets the
  // failed waits.
  static void Destroy();

  // Sends a status or error code. 0, or -1 when it could not be sent.
  // Failed sends are logged as the design words them, but only the first of
  // a run of the same failure, and the first send that works again after
  // them: without a user interface every notice would fail. The last status
  // is kept: a user interface found after start-up is sent it first.
  static int WriteEvent(int status);

  // Sends the file record of `e`'s type and path. -1 for a path longer than
  // 126 UTF-16 code units (nothing sent; the first of the run is logged),
  // for a native client (nothing built) or a failed send.
  static int WriteFileEvent(const Event& e);

  // Waits for one connection on the command socket and reads its command
  // into `cmd`. 0 with `cmd` set; -1 when the wait failed or was ended by
  // Interrupt (cmd untouched), the peer sent nothing, too much or nothing in
  // time (cmd untouched), or 1 to 3 bytes (cmd 0). The connection is closed
  // in every case. A failed wait is logged when it differs from the failed
  // wait before; the first accepted connection after failed waits is
  // logged as the recovery.
  static int GetCmd(uint32_t& cmd);

  // Ends the current and every later wait of GetCmd and Pause at once.
  // Async-signal-safe: the stop-signal handler calls it.
  static void Interrupt();

  // Waits `ms` milliseconds, or until Interrupt.
  static void Pause(unsigned ms);

  // Time limits (tests shorten them): how long an accepted command
  // connection may stay silent, and how long one write may wait.
  static void SetCommandReadTimeout(int ms);
  static void SetWriteTimeout(int ms);
};

#endif
