// The client daemon: start-up, the command loop on the main thread, shutdown.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channel-ui.h"
#include "client-task-mgr.h"
#include "command-loop.h"
#include "detector.h"
#include "engine-factory.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "process.h"
#include "proto-common.h"
#include "side-job.h"
#include "sysinfo-mgr.h"
#include "upload-filter.h"
#include "utility.h"
#include "watch-info-db.h"
#include "watched-folder.h"

namespace {

const wchar_t* const kComponent = L"client_debug";

// Cleared by SIGINT and SIGTERM; the command loop checks it every pass. The
// handler runs on another thread than the loop (or as a signal handler), so
// the flag is a lock-free atomic: a volatile sig_atomic_t orders nothing
// between threads.
std::atomic<int> run{1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free flag");

// Also ends a wait for a user-interface command, so a stop takes effect
// at once whatever the user interface does.
void signal_handler(int) {
  run = 0;
  IPC_Channel::Interrupt();
}

const char kUsage[] =
    "usage: client [CONFIG_FILE]\n"
    "Keeps the folder named by `watch` in CONFIG_FILE (default /tmp/client.conf) in step\n"
    "with the folder on the server it names; stops on SIGTERM or SIGINT.\n";

// Set once the log file is open: start-up failures are written there too.
bool log_open = false;

// A start-up step failed: one "[ERROR]" line on standard error (the log may
// not be open, and whoever started the daemon should see why it ended) and
// in the log once it is open. Returns -1.
int StartupFailed(int line, const qarnstring& message) {
  const std::string text = "[ERROR] client(" + std::to_string(line) + "): " + WideToUtf8(message) + "\n";
  std::fputs(text.c_str(), stderr);
  if (log_open) Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): %s\n", line, message.c_str());
  return -1;
}

// Warnings about the configuration file, given on standard error at once
// and written to the log once it is open.
std::vector<std::string> config_warnings;

void WarnAboutConfig() {
  for (const std::string& warning : config_warnings) {
    std::fputs(("[WARNING] client(" + std::to_string(__LINE__) + "): " + warning + "\n").c_str(), stderr);
  }
}

void LogConfigWarnings() {
  for (const std::string& warning : config_warnings) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] client(%d): %s\n", __LINE__,
                   Utf8ToWide(warning).c_str());
  }
}

// The configuration file's path made absolute against the start-up
// directory: the daemon changes into the watched folder, and a reload must
// read this file again, never a file of that name inside the synchronised
// folder.
std::string ConfigPath(const char* given) {
  return WideToUtf8(MakeAbsolutePath(Utf8ToWide(given), CurrentDir()));
}

// A step on `path` failed for `reason` (UTF-8: the system's or SQLite's text).
int StepFailed(int line, const wchar_t* step, const qarnstring& path, const std::string& reason) {
  return StartupFailed(line, qarnstring(step) + L" [" + path + L"]: " + Utf8ToWide(reason));
}

// The text of the system error the last failed call left in errno.
std::string SystemError() { return std::strerror(errno); }

// Checks the folders before anything is created: the daemon must never
// synchronise its own databases, logs or rule file.
int CheckFolders(TMSysInfo& info) {
  const qarnstring& watch = info.FolderLocGet();
  const qarnstring& db = info.DBLocGet();
  if (watch.empty()) return StartupFailed(__LINE__, L"no folder to watch is configured");
  if (db.empty()) return StartupFailed(__LINE__, L"no database folder is configured");
  // Compared as written and with symbolic links resolved: a link must not
  // hide a database folder that really lies inside the watched folder.
  const qarnstring real_watch = ResolvedPath(watch);
  auto inside_watch = [&](const qarnstring& folder) {
    return IsPathWithin(folder, watch) || IsPathWithin(ResolvedPath(folder), real_watch);
  };
  if (inside_watch(db)) {
    return StartupFailed(__LINE__, L"the database folder must not lie inside the watched folder: " + db);
  }
  // Nor the other way round: the database folder holds the signature folder
  // and the databases, which a synchronised folder must never reach.
  if (IsPathWithin(watch, db) || IsPathWithin(real_watch, ResolvedPath(db))) {
    return StartupFailed(__LINE__, L"the watched folder must not lie inside the database folder: " + watch);
  }
  // The log and the rule file lie in the folders "log" and "conf" beside the
  // database folder: neither may be the watched folder either.
  for (const wchar_t* beside : {L"/../log", L"/../conf"}) {
    const qarnstring folder = MakeAbsolutePath(db + beside, L"/");
    if (inside_watch(folder)) {
      return StartupFailed(__LINE__,
                           L"the log and rule-file folders must not lie inside the watched folder: " + folder);
    }
  }
  return 0;
}

// Opens the log, in the folder "log" beside the database folder, with its
// level file.
int OpenLog(const qarnstring& db) {
  const qarnstring log_dir = MakeAbsolutePath(db + L"/../log", L"/");
  if (FSMKDirP(log_dir, nullptr, false, -1, -1, 0700) != 0) {
    return StepFailed(__LINE__, L"cannot create the log folder", log_dir, SystemError());
  }
  const std::string db_utf8 = WideToUtf8(db);
  const std::string log_file = db_utf8 + "/../log/tallowmere_c.log";
  std::string why;
  if (Logger::Initialize(Logger::FILE_LOGGER, log_file, db_utf8 + "/../log/tallowmere_c.debug", 20, &why) != 0) {
    return StepFailed(__LINE__, L"cannot open the log", Utf8ToWide(log_file), why);
  }
  log_open = true;
  return 0;
}

// Opens the three databases. The watch-info rows are only read by other
// programs: a failure to write them is logged by that database and the
// daemon goes on; so does a failed reset of rows left syncing.
int OpenDatabases(TMSysInfo& info) {
  std::string reason;
  if (FileStatusDB::initialize(info.CFSTATDBLocGet(), &reason) != 0) {
    return StepFailed(__LINE__, L"cannot open the file-status database", info.CFSTATDBLocGet(), reason);
  }
  FileStatusDB::updateAllSyncingEntry();
  if (WatchInfoDB::initialize(info.CWINFODBLocGet(), &reason) != 0) {
    return StepFailed(__LINE__, L"cannot open the watch-info database", info.CWINFODBLocGet(), reason);
  }
  WatchInfoDB::setWatchPath(info.FolderLocGet());
  WatchInfoDB::updateDaemonStatus(DAE_STAT_RUNING);
  if (FileEventDB::initialize(info.CFEDBLocGet(), &reason) != 0) {
    return StepFailed(__LINE__, L"cannot open the event database", info.CFEDBLocGet(), reason);
  }
  return 0;
}

// Removes what a run killed before it could clean up left behind: the
// temporary files of the working directory (half-received downloads,
// prepared uploads) and the signature files no record names (made for a
// commit that never came, or replaced by one whose removal never came).
// Runs before any task, so no file of this run is among them; while the
// records cannot be read, every signature stays.
void RemoveLeftovers(const qarnstring& working, const qarnstring& signatures) {
  int removed = std::max(FSRemoveTemps(working, {}), 0);
  std::vector<size_t> named;
  if (FileEventDB::getAllSignatureNameHashes(named) == 0) {
    std::string utf8;
    removed += std::max(FSRemoveTempsBut(signatures,
                                      [&](const qarnstring& name) {
                                        utf8 = WideToUtf8(name);
                                        return std::binary_search(named.begin(), named.end(), SignatureNameHash(utf8));
                                      }),
                        0);
  }
  if (removed > 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client(%d): removed %d files an earlier run left behind\n",
                   __LINE__, removed);
  }
}

// The file-status rows of paths that vanished while no daemon ran (or
// before a killed one removed their rows) would show the user files that do
// not exist: they go. A path that cannot be examined keeps its row.
// The rows come folder by folder: one listing of a folder answers for all
// its rows, instead of a status read of every path (two or more system
// calls each, as many as the rescan's whole walk over again).
void DropVanishedStatusRows() {
  enum class Folder { kUnknown, kGone, kListed };
  struct Listing {
    Folder state = Folder::kUnknown;
    std::unordered_set<qarnstring> names;
  };
  // A folder's own row comes between the rows of its parent's other
  // entries: the listings of the last few folders are kept.
  constexpr size_t kKept = 64;
  std::unordered_map<qarnstring, Listing> listings;
  auto look = [](const qarnstring& dir, Listing& out) {
    FILE_INFO info;
    // A folder that cannot be examined (or is a link, never followed)
    // keeps its rows; one that is gone or a file takes its rows along.
    if (FSStat(dir, info) != 0) return;
    if (!info.isExist || (info.type != FT_DIR && info.type != FT_SLINK)) {
      out.state = Folder::kGone;
      return;
    }
    if (info.type != FT_DIR) return;
    DIR_HANDLE listing;
    FSOpenDir(dir, 0, listing);
    DIR_ENTRY entry;
    int read;
    while ((read = FSReadDir(listing, entry)) > 0) out.names.insert(entry.name);
    FSCloseDir(listing);
    if (read == 0) out.state = Folder::kListed;
  };
  const int dropped = FileStatusDB::dropRows([&](const qarnstring& path) {
    const size_t slash = path.rfind(L'/');
    if (slash == qarnstring::npos || slash == 0 || slash + 1 == path.size()) {
      FILE_INFO info;
      return FSStat(path, info) == 0 && !info.isExist;
    }
    const qarnstring dir = path.substr(0, slash);
    auto found = listings.find(dir);
    if (found == listings.end()) {
      if (listings.size() >= kKept) listings.clear();
      found = listings.emplace(dir, Listing()).first;
      look(dir, found->second);
    }
    const Listing& folder = found->second;
    if (folder.state == Folder::kGone) return true;
    return folder.state == Folder::kListed && folder.names.count(path.substr(slash + 1)) == 0;
  });
  if (dropped > 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] client(%d): dropped %d file-status rows of paths that no longer exist\n", __LINE__, dropped);
  }
}

// The start-up sweeps: the leftovers (the event database and the signature
// folder) and the vanished rows (the file-status database and the watched
// folder) touch nothing of each other and run side by side. They also run
// beside the start-up rescan, which only reads and queues; no worker may
// start before they end (Join), since workers make temporary and signature
// files, and final file-status rows.
class StartupSweeps {
 public:
  StartupSweeps() = default;
  StartupSweeps(const StartupSweeps&) = delete;
  StartupSweeps& operator=(const StartupSweeps&) = delete;
  ~StartupSweeps() { Join(); }

  void Start(const qarnstring& working, const qarnstring& signatures, bool drop_rows) {
    leftovers_ = std::make_unique<SideJob>([working, signatures] { RemoveLeftovers(working, signatures); });
    if (drop_rows) rows_ = std::make_unique<SideJob>(DropVanishedStatusRows);
  }
  void Join() {
    leftovers_.reset();
    rows_.reset();
  }

 private:
  std::unique_ptr<SideJob> leftovers_, rows_;
};

// One daemon per database folder: two would race each other on every file
// of the same databases and watched folder. The claim is a lock on a file in
// the database folder, held until the process ends (the kernel drops it even
// after kill -9). A daemon that finds the folder claimed ends start-up
// before it creates, opens or writes anything else.
int ClaimDatabaseFolder(const qarnstring& db) {
  if (FSMKDirP(db, nullptr, false, -1, -1, 0700) != 0) {
    return StepFailed(__LINE__, L"cannot create the database folder", db, SystemError());
  }
  const qarnstring claim = db + L"/daemon.lock";
  int holder = 0;
  const int claimed = ClaimForLife(claim, &holder);
  if (claimed == 1) {
    return StartupFailed(__LINE__, L"the database folder '" + db + L"' is in use by a running daemon" +
                                       (holder > 0 ? L" (process " + std::to_wstring(holder) + L")" : qarnstring()));
  }
  if (claimed != 0) return StepFailed(__LINE__, L"cannot claim the database folder", claim, SystemError());
  return 0;
}

// Every step the daemon cannot run without ends start-up with -1 and says
// why; only the user interface may be missing. Starts the sweeps.
int initialize(TMSysInfo& info, StartupSweeps& sweeps) {
  if (CheckFolders(info) != 0) return -1;
  const qarnstring& watch = info.FolderLocGet();
  const qarnstring& db = info.DBLocGet();
  if (ClaimDatabaseFolder(db) != 0) return -1;

  // What can be checked is checked before the watched folder is made: a
  // start that fails leaves no new folder behind.
  FILE_INFO found;
  const bool existed = FSStat(watch, found) == 0 && found.isExist;
  if (existed && found.type != FT_DIR && found.type != FT_SLINK) {
    return StartupFailed(__LINE__, L"the watched folder '" + watch + L"' is not a folder");
  }
  if (OpenLog(db) != 0) return -1;
  LogConfigWarnings();
  info.LogSettings();
  // The rule file lies in the folder "conf" beside the database folder.
  const qarnstring rule_file = MakeAbsolutePath(db + L"/../conf/filter", L"/");
  std::string why;
  if (UploadFilter::LoadBlackList(rule_file, &why) != 0) {
    return StepFailed(__LINE__, L"Failed to load filter", rule_file, why);
  }
  if (FSMKDir(watch, true) != 0) {
    return StepFailed(__LINE__, L"cannot create the watched folder", watch, SystemError());
  }
  // A mistyped `watch` would silently become a new, empty folder filled
  // from the server: one that is made is said so.
  if (!existed) {
    const std::string made = "the watched folder '" + WideToUtf8(watch) +
                             "' did not exist and was made: the server's files are placed in it (if it is not the "
                             "folder meant, mend `watch`)";
    std::fputs(("[WARNING] client(" + std::to_string(__LINE__) + "): " + made + "\n").c_str(), stderr);
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] client(%d): %s\n", __LINE__,
                   Utf8ToWide(made).c_str());
  }
  if (ChangeDir(watch) != 0) {
    return StepFailed(__LINE__, L"cannot enter the watched folder", watch, SystemError());
  }
  ProtoInit(ProtoVersionInEffect(info.ProtoVersionGet()));
  // Named once at start-up, on standard error too; the downloads check it
  // again and name its end.
  // A working folder another user made first (in a watched folder others
  // may write in) would leave a daemon that uploads and never downloads:
  // start-up ends instead, before anything is synchronised.
  const std::string foreign_working = WatchedFolderAccess::WorkingFolderProblem(watch);
  if (!foreign_working.empty()) {
    return StartupFailed(__LINE__, L"the working folder " + watch + L"/" + Detector::kWorkingDir +
                                       L" is not a folder of this user's own (" + Utf8ToWide(foreign_working) +
                                       L"): without it no download can be placed; remove it (as its owner or "
                                       L"root) and start the daemon again");
  }
  WatchedFolderAccess::Initialize(watch);
  if (const int closed = WatchedFolderAccess::Check()) {
    std::fputs(("[ERROR] client(" + std::to_string(__LINE__) + "): " +
                WideToUtf8(WatchedFolderAccess::Describe(closed)) + "\n")
                   .c_str(),
               stderr);
  }
  if (FSInit(watch) != 0) {
    return StepFailed(__LINE__, L"cannot examine the file system of the watched folder", watch, SystemError());
  }
  if (InstallStopSignals(signal_handler) != 0) {
    return StartupFailed(__LINE__, L"cannot catch the stop signals: " + Utf8ToWide(SystemError()));
  }
  const qarnstring working = watch + L"/" + Detector::kWorkingDir;
  TempFile::initialize(working);
  if (SignMgr::initialize(info.SignLocGet()) != 0) {
    return StepFailed(__LINE__, L"cannot create the signature folder", info.SignLocGet(), SystemError());
  }
  if (OpenDatabases(info) != 0) return -1;
  // An empty folder in place of the synchronised one (the mount point of a
  // disk that is not there) is not read as a folder whose files were all
  // deleted: the rescans wait for the recorded folder instead.
  const bool accepted = AcceptWatchedFolder(watch);
  if (!accepted) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] client(%d): the watched folder %s is empty and on another device than the folder "
                   L"synchronised so far: waiting for that folder to come back\n",
                   __LINE__, watch.c_str());
  }
  sweeps.Start(working, info.SignLocGet(), accepted);
  // Without a user interface the daemon runs on and takes no commands. A
  // native client has none by design: it does not look for one, and tells
  // it nothing.
  if (info.IsNativeClient()) {
    IPC_Channel::InitializeWithoutUi();
  } else {
    IPC_Channel::Initialize();
  }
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
  // An argument that begins with "-" is an option, never a file's name (a
  // file of such a name is given as ./-name).
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!first.empty() && first[0] == '-') {
    return StartupFailed(__LINE__, L"unknown option '" + Utf8ToWide(first) + L"' (usage: client [CONFIG_FILE])");
  }
  const std::string conf_path = ConfigPath(argc > 1 ? argv[1] : "/tmp/client.conf");
  const std::string problem = TMSysInfo::CheckFile(conf_path.c_str(), &config_warnings);
  WarnAboutConfig();
  if (!problem.empty()) {
    return StartupFailed(__LINE__, Utf8ToWide(problem + (argc > 1 ? "" : " (usage: client [CONFIG_FILE])")));
  }
  TMSysInfo* info = TMSysInfo::TMSystemInfoGet(conf_path.c_str());
  StartupSweeps sweeps;
  if (initialize(*info, sweeps) < 0) return -1;

  EngineFactory factory(*info);
  auto manager = std::make_unique<TaskManager>(info->WorkerCountGet(), info->ProtoVersionGet(), factory, *info);
  auto detector = std::make_unique<Detector>(manager.get());
  detector->SetWatch(info->FolderLocGet());
  // Without a server the tasks start paused: nothing tries an empty address
  // or port 0 until a reload names a server.
  if (!info->HasServer()) {
    SayNoServer(conf_path, info->IsNativeClient(), true);
    manager->Pause();
  }
  manager->Start([&sweeps] { sweeps.Join(); });
  // The watcher starts last: every task that takes its events runs by then.
  detector->Run();

  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client(%d): main thread starts receiving events\n",
                 __LINE__);
  CommandLoop(*manager, *info, conf_path, run, IPC_Channel::Pause);
  // The stop is under way: a later signal no longer wakes the command
  // channel, whose wake line goes with it.
  EndStopSignals();

  manager->Stop();
  detector->Stop();
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client(%d): main thread down\n", __LINE__);
  detector.reset();
  manager.reset();
  destroy();
  return 0;
}
