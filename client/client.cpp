// The client daemon: start-up, the command loop on the main thread, shutdown.

#include <csignal>
#include <clocale>
#include <cstdio>
#include <memory>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "detector.h"
#include "engine-factory.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "process.h"
#include "proto-common.h"
#include "sysinfo-mgr.h"
#include "upload-filter.h"
#include "utility.h"
#include "watch-info-db.h"

namespace {

const wchar_t* const kComponent = L"client_debug";

// Cleared by SIGINT and SIGTERM; the command loop checks it every pass.
volatile sig_atomic_t run = 1;

// Also ends a wait for a user-interface command, so a stop takes effect
// at once whatever the user interface does.
void signal_handler(int) {
  run = 0;
  IPC_Channel::Interrupt();
}

// Before the log is open, start-up failures go to standard error.
void StartupError(const wchar_t* text, const qarnstring& path) {
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): %s: %s\n", __LINE__, text,
                 path.c_str());
}

// Checks the folders before anything is created: the daemon must never
// synchronise its own databases, logs or rule file.
int CheckFolders(TMSysInfo& info) {
  const qarnstring& watch = info.FolderLocGet();
  const qarnstring& db = info.DBLocGet();
  if (watch.empty()) {
    StartupError(L"no folder to watch is configured", watch);
    return -1;
  }
  if (db.empty()) {
    StartupError(L"no database folder is configured", db);
    return -1;
  }
  // Compared as written and with symbolic links resolved: a link must not
  // hide a database folder that really lies inside the watched folder.
  const qarnstring real_watch = ResolvedPath(watch);
  auto inside_watch = [&](const qarnstring& folder) {
    return IsPathWithin(folder, watch) || IsPathWithin(ResolvedPath(folder), real_watch);
  };
  if (inside_watch(db)) {
    StartupError(L"the database folder must not lie inside the watched folder", db);
    return -1;
  }
  // The log and the rule file lie in the folders "log" and "conf" beside the
  // database folder: neither may be the watched folder either.
  for (const wchar_t* beside : {L"/../log", L"/../conf"}) {
    const qarnstring folder = MakeAbsolutePath(db + beside, L"/");
    if (inside_watch(folder)) {
      StartupError(L"the log and rule-file folders must not lie inside the watched folder", folder);
      return -1;
    }
  }
  return 0;
}

int initialize(TMSysInfo& info) {
  if (CheckFolders(info) != 0) return -1;
  const qarnstring& watch = info.FolderLocGet();
  const qarnstring& db = info.DBLocGet();

  FSMKDir(watch, true);
  ChangeDir(watch);
  ProtoInit(ProtoVersionInEffect(info.ProtoVersionGet()));
  FSMKDir(db, true);

  // The log and its level file lie in the folder "log" beside the database folder.
  const qarnstring log_dir = MakeAbsolutePath(db + L"/../log", L"/");
  FSMKDir(log_dir, true);
  const std::string db_utf8 = WideToUtf8(db);
  Logger::Initialize(Logger::FILE_LOGGER, db_utf8 + "/../log/tallowmere_c.log",
                     db_utf8 + "/../log/tallowmere_c.debug", 20);

  FSInit(watch);
  // The rule file lies in the folder "conf" beside the database folder.
  if (UploadFilter::LoadBlackList(db + L"/../conf/filter") != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): Failed to load filter\n", __LINE__);
    return -1;
  }
  InstallStopSignals(signal_handler);
  TempFile::initialize(watch + L"/.QarnivelWorkingDirectory");
  SignMgr::initialize(info.SignLocGet());
  FileStatusDB::initialize(info.CFSTATDBLocGet());
  FileStatusDB::updateAllSyncingEntry();
  WatchInfoDB::initialize(info.CWINFODBLocGet());
  WatchInfoDB::setWatchPath(watch);
  WatchInfoDB::updateDaemonStatus(DAE_STAT_RUNING);
  FileEventDB::initialize(info.CFEDBLocGet());
  IPC_Channel::Initialize();
  return 0;
}

void destroy() {
  if (FileStatusDB::updateAllSyncingEntry() != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] client(%d): FileStatus: failed to remove syncing entries\n", __LINE__);
  }
  FileEventDB::destroy();
  IPC_Channel::Destroy();
  Logger::Destroy();
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const char* conf_path = argc > 1 ? argv[1] : "/tmp/client.conf";
  TMSysInfo* info = TMSysInfo::TMSystemInfoGet(conf_path);
  if (initialize(*info) < 0) return -1;

  EngineFactory factory(*info);
  auto manager = std::make_unique<TaskManager>(info->WorkerCountGet(), info->ProtoVersionGet(), factory, *info);
  auto detector = std::make_unique<Detector>(manager.get());
  detector->SetWatch(info->FolderLocGet());
  manager->Start();
  // The watcher starts last: every task that takes its events runs by then.
  detector->Run();

  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client(%d): main thread starts receiving events\n",
                 __LINE__);
  while (run) {
    if (info->IsNativeClient()) {
      SleepMs(1000);
      continue;
    }
    uint32_t cmd = DC_UNKNOW;
    IPC_Channel::GetCmd(cmd);
    if (!run || cmd == DC_STOP) break;  // a stop signal also ends the wait
    switch (cmd) {
      case DC_RESUME:
        manager->Resume();
        break;
      case DC_PAUSE:
        manager->Pause();
        break;
      case DC_RELOAD:
        info->ReloadIP(conf_path);
        manager->Resume();
        break;
      default:
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): unknown command: [%d] \n", __LINE__,
                       static_cast<int>(cmd));
        SleepMs(1000);
    }
  }

  manager->Stop();
  detector->Stop();
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client(%d): main thread down\n", __LINE__);
  detector.reset();
  manager.reset();
  destroy();
  return 0;
}
