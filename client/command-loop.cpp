/*
 * Runs the main thread between start-up and shutdown. Each pass checks the stop flag, then either
 * sleeps (native client) or waits for one user-interface command and turns it into TaskManager
 * calls. SayNoServer reports a missing server; while none is configured, a reload pauses the tasks
 * and a resume leaves them paused.
 */
#include "command-loop.h"

#include <cstdio>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "connection-pool.h"
#include "log.h"
#include "sysinfo-mgr.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"client_debug";
// The pause, in milliseconds, given to `sleep` after a wait that brought nothing and after an
// unknown command, so neither case spins.
constexpr unsigned kPauseMs = 1000;

}  // namespace

void SayNoServer(const std::string& conf_path, bool native, bool on_stderr) {
  const qarnstring text =
      L"no server is configured in '" + Utf8ToWide(conf_path) + L"' (server and port): " +
      (native ? L"a native client takes no reload, so it does not sync until it is started again with one"
              : L"waiting for a reload that names one");
  Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] client(%d): %s\n", __LINE__, text.c_str());
  if (on_stderr) {
    std::fputs(("[WARNING] client(" + std::to_string(__LINE__) + "): " + WideToUtf8(text) + "\n").c_str(), stderr);
  }
}

void CommandLoop(TaskManager& manager, TMSysInfo& info, const std::string& conf_path,
                 const std::atomic<int>& run, const std::function<void(unsigned)>& sleep) {
  // Counts a run of the same unrecognised command so the loop logs only its start and, later, its
  // end.
  RepeatedFailure unknown;
  while (run) {
    if (info.IsNativeClient()) {
      sleep(kPauseMs);
      continue;
    }
    uint32_t cmd = DC_UNKNOW;
    const int got = IPC_Channel::GetCmd(cmd);
    // Checked after GetCmd because a stop signal interrupts the wait; whatever command came with
    // it is not carried out.
    if (!run || cmd == DC_STOP) break;  // a stop signal also ends the wait
    if (got != 0 && cmd == DC_UNKNOW) {
      // No command came: the channel said why (once). Not an unknown one.
      sleep(kPauseMs);
      continue;
    }
    switch (cmd) {
      case DC_RESUME:
        if (!info.HasServer()) {
          SayNoServer(conf_path, false, false);
          break;
        }
        manager.Resume();
        break;
      case DC_PAUSE:
        manager.Pause();
        break;
      case DC_RELOAD:
        info.ReloadIP(conf_path.c_str());
        if (!info.HasServer()) {
          manager.Pause();
          SayNoServer(conf_path, false, false);
          break;
        }
        // Kept connections lead to the old address: the next exchange
        // connects to the one just read.
        if (ConnectionPool* pool = manager.GetConnectionPool()) pool->DropAll();
        manager.Resume();
        break;
      default:
        if (unknown.Failed(cmd)) {
          Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): unknown command: [%d] \n", __LINE__,
                         static_cast<int>(cmd));
        }
        sleep(kPauseMs);
        continue;
    }
    // Reached only by known commands, including a refused resume; a nonzero count means a run of
    // unknown ones has just ended.
    if (const long failed = unknown.Succeeded()) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] client(%d): a known command again after %ld unknown ones\n", __LINE__, failed);
    }
  }
}
