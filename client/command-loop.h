#ifndef QARN_COMMAND_LOOP_H
#define QARN_COMMAND_LOOP_H

#include <atomic>
#include <functional>
#include <string>

class TaskManager;
class TMSysInfo;

// Says, in the log and when `on_stderr` also on standard error, that
// `conf_path` names no server and that the daemon waits for a reload naming
// one; a native client, which takes no reload, waits until it is started
// again with one.
void SayNoServer(const std::string& conf_path, bool native, bool on_stderr);

// The main thread's life between start-up and shutdown. Each pass first
// looks at `run` (cleared by the stop signals, on whichever thread they
// reach) and leaves when it is 0. A native client (no user interface) then
// only sleeps a second. Otherwise it waits for one user-interface command
// and obeys it: stop leaves the loop; pause and resume go to `manager`;
// reload reads the server address and port from `conf_path` again and
// resumes. While no server is configured (see TMSysInfo::HasServer) the
// tasks stay paused: a reload that names none pauses them and says so, and
// a resume only says so, instead of letting the engines try an empty
// address. A wait that brought no command (no user interface yet, a peer
// that sent nothing) is followed by a one-second sleep; the channel logs its
// cause. Any other value is logged and followed by a one-second sleep; of a
// run of the same unrecognised value only the first is logged, and the end
// of the run.
//
// `sleep` takes milliseconds; the daemon gives IPC_Channel::Pause, which a
// stop signal ends early. Tests give a sleep of their own.
void CommandLoop(TaskManager& manager, TMSysInfo& info, const std::string& conf_path,
                 const std::atomic<int>& run, const std::function<void(unsigned)>& sleep);

#endif
