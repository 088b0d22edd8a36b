#include "command-loop.h"

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "connection-pool.h"
#include "log.h"
#include "sysinfo-mgr.h"

namespace {

const wchar_t* const kComponent = L"client_debug";
constexpr unsigned kPauseMs = 1000;

}  // namespace

void CommandLoop(TaskManager& manager, TMSysInfo& info, const std::string& conf_path,
                 const std::atomic<int>& run, const std::function<void(unsigned)>& sleep) {
  RepeatedFailure unknown;
  while (run) {
    if (info.IsNativeClient()) {
      sleep(kPauseMs);
      continue;
    }
    uint32_t cmd = DC_UNKNOW;
    IPC_Channel::GetCmd(cmd);
    if (!run || cmd == DC_STOP) break;  // a stop signal also ends the wait
    switch (cmd) {
      case DC_RESUME:
        manager.Resume();
        break;
      case DC_PAUSE:
        manager.Pause();
        break;
      case DC_RELOAD:
        info.ReloadIP(conf_path.c_str());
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
    if (const long failed = unknown.Succeeded()) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] client(%d): a known command again after %ld unknown ones\n", __LINE__, failed);
    }
  }
}
