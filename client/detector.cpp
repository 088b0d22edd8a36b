#include "detector.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "client-task-mgr.h"
#include "file-op.h"
#include "log.h"
#include "process.h"
#include "watched-folder.h"

namespace {

const wchar_t kComponent[] = L"detector_debug";

// How often a paused watcher looks at its state again.
constexpr unsigned kPauseSliceMs = 100;
// How long a watcher whose folder could not be watched waits before it
// tries again.
constexpr unsigned kWatchRetryMs = 3000;

std::atomic<unsigned> unwatched_rescan_ms{60000};

}  // namespace

const qarnchar Detector::kWorkingDir[] = L".QarnivelWorkingDirectory";

void Detector::SetUnwatchedRescanInterval(unsigned ms) { unwatched_rescan_ms = ms; }

Detector::Detector(TaskManager* owner)
    : Task(owner, nullptr), isRenameOldEvent(false), m_unwatched_interval(unwatched_rescan_ms.load()) {
  m_watch.SetIdleTimeout(static_cast<int>(m_unwatched_interval.count()));
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): Detector<%p> constructed\n", __LINE__,
                 static_cast<void*>(this));
}

Detector::~Detector() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): Detector<%p> destructed\n", __LINE__,
                 static_cast<void*>(this));
  Stop();
}

int Detector::SetWatch(const qarnstring& path) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): Detector watch path: %s\n", __LINE__,
                 path.c_str());
  m_watch_path = path;
  m_links = std::make_unique<HardLinks>(path, kWorkingDir);
  // Not watched yet: said once, and the thread tries again.
  m_watching = OpenWatch(path) == 0;
  return m_watching ? 0 : -1;
}

int Detector::OpenWatch(const qarnstring& path) {
  // The folder held since start-up, never what its path names by now; a
  // watcher without one (no FSInit for this path) opens the path itself.
  const int root = FSRootDescriptor(path);
  if ((root >= 0 ? m_watch.Open(path, root) : m_watch.Open(path)) != 0) {
    const int err = errno;
    if (!m_watchFailureSaid) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] detector-win(%d): Failed to createFile to watch. error:[%ld]: tried again until it "
                     L"can be watched\n",
                     __LINE__, static_cast<long>(err));
    }
    m_watchFailureSaid = true;
    errno = err;
    return -1;
  }
  m_watchFailureSaid = false;
  // Folders left unwatched now are still covered by a rescan: the one at
  // start-up, or the one that follows a return of the folder, and then the
  // periodic ones.
  m_next_unwatched_rescan = std::chrono::steady_clock::now() + m_unwatched_interval;
  if (m_watch.RanOutOfWatches()) SayUnwatched();
  CreateWorkingDir(path + L"/" + kWorkingDir);
  return 0;
}

std::vector<qarnstring> Detector::Unwatched() {
  static const qarnstring kWorking = kWorkingDir;
  std::vector<qarnstring> folders;
  for (const qarnstring& rel : m_watch.UnwatchedFolders()) {
    if (rel.compare(0, kWorking.size(), kWorking) == 0 && (rel.size() == kWorking.size() || rel[kWorking.size()] == L'/')) {
      continue;
    }
    folders.push_back(L"/" + rel);
  }
  return folders;
}

void Detector::SayUnwatched() {
  if (m_unwatchedSaid) return;
  const std::vector<qarnstring> folders = Unwatched();
  if (folders.empty()) return;
  m_unwatchedSaid = true;
  Logger::LogMsg(Logger::L_WARNING, kComponent,
                 L"[WARNING] detector-win(%d): folder '%s' is not watched, nor any folder below it or made later "
                 L"beyond the limit: this daemon uses %lu of at most %lu watches, leaving the rest of the %lu this "
                 L"user may have to other programs. Changes there are found by a rescan every %lu s instead; to "
                 L"watch every folder, raise fs.inotify.max_user_watches (sysctl)\n",
                 __LINE__, folders.front().substr(1).c_str(), static_cast<unsigned long>(m_watch.WatchCount()),
                 static_cast<unsigned long>(m_watch.WatchLimit()),
                 static_cast<unsigned long>(FolderWatch::UserWatchLimit()),
                 static_cast<unsigned long>(std::max<long long>(1, m_unwatched_interval.count() / 1000)));
}

void Detector::RescanUnwatchedWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_next_unwatched_rescan) return;
  m_next_unwatched_rescan = now + m_unwatched_interval;
  const std::vector<qarnstring> folders = Unwatched();
  if (!folders.empty()) m_owner->RescanFolders(folders);
}

bool Detector::AwaitWatchedFolder() {
  for (;;) {
    while (!WatchedFolder(m_watch_path).InPlace()) {
      SleepSlice();
      if (GetState() == STOP) return false;
    }
    if (OpenWatch(m_watch_path) == 0) break;
    // Said once by OpenWatch; the folder may be going again meanwhile, so
    // it is looked for anew after the pause.
    m_retrySleep ? m_retrySleep() : Nap(kWatchRetryMs);
    if (GetState() == STOP) return false;
  }
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] detector-win(%d): Watched folder %s is back: watching it again\n",
                 __LINE__, m_watch_path.c_str());
  // What changed while nobody watched: missing paths are downloaded again.
  m_owner->IssueRescan(true);
  return true;
}

int Detector::Stop() {
  m_watch.Wake();
  const int r = Task::Stop();
  if (r == 0) m_watch.Close();  // the thread is gone: nobody reads any more
  return r;
}

void Detector::DoTask() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): detect start!\n", __LINE__);
  std::vector<FolderChange> batch;
  // Another folder at the path (the empty mount point of a disk that is not
  // there): a watch of it would never see the real one come back.
  bool watching = !m_watch_path.empty() &&
                  ((m_watching && WatchedFolder(m_watch_path).InPlace()) || AwaitWatchedFolder());
  while (watching) {
    RescanUnwatchedWhenDue();
    const int r = m_watch.Read(batch);
    if (r == FolderWatch::kIdle) continue;
    if (r < 0 && m_watch.RootGone() && GetState() != STOP) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] detector-win(%d): Watched folder %s was removed or moved: changes are no longer seen\n",
                     __LINE__, m_watch_path.c_str());
      // Never a rescan that may remove: in merge mode it reports the folder
      // gone and waits for it.
      m_owner->IssueRescan(true);
      watching = AwaitWatchedFolder();
      continue;
    }
    if (r < 0 || GetState() == STOP) break;
    if (r == 0) {
      if (m_watch.RanOutOfWatches()) SayUnwatched();
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] detector-win(%d): Event queue overflow, rescan watch\n",
                     __LINE__);
      m_owner->IssueRescan(false);
      continue;
    }
    for (const FolderChange& change : batch) {
      // A pause holds the records back instead of dropping them: a dropped
      // record would be a change never synchronised.
      if (!WaitWhilePaused()) break;
      Event e;
      if (Translate(e, change) != 0 || isRenameOldEvent) continue;
      if (e.m_type == Event::EV_RENAME) {
        Event removal = e;
        removal.m_type = Event::EV_REMOVE;
        removal.m_path = L"/" + e.m_path;
        removal.m_opt.clear();
        Event creation = e;
        creation.m_type = Event::EV_CREATE;
        creation.m_path = L"/" + e.m_opt;
        creation.m_opt.clear();
        if (creation.isDir()) creation.setExpand();
        Queue(removal);
        Queue(creation);
      } else {
        e.m_path = L"/" + e.m_path;
        Queue(e);
        // Written under one of its names, a file changed under all of them.
        if (e.m_type == Event::EV_MODIFY && !e.isDir() && m_links) {
          for (const qarnstring& other : m_links->OthersOf(e.m_path)) {
            Event same = e;
            same.m_path = other;
            Queue(same);
          }
        }
      }
    }
    if (GetState() == STOP) break;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): Detector<%p> stop working\n", __LINE__,
                 static_cast<void*>(this));
}

int Detector::Translate(Event& e, const FolderChange& change) {
  isRenameOldEvent = false;
  switch (change.action) {
    case FolderChange::ADDED: e.m_type = Event::EV_CREATE; break;
    case FolderChange::REMOVED: e.m_type = Event::EV_REMOVE; break;
    case FolderChange::MODIFIED: e.m_type = Event::EV_MODIFY; break;
    case FolderChange::RENAMED_OLD_NAME:
      e.m_type = Event::EV_RENAME;
      isRenameOldEvent = true;
      break;
    case FolderChange::RENAMED_NEW_NAME: e.m_type = Event::EV_RENAME; break;
    default:
      e.m_type = Event::EV_EMPTY;
      return -1;
  }
  const qarnstring& name = change.name;
  const qarnstring full = m_watch_path + L"/" + name;

  // Only the working directory directly under the watched folder is
  // guarded, by its exact name: names differ by case on this system.
  static const size_t kLen = sizeof(kWorkingDir) / sizeof(kWorkingDir[0]) - 1;
  if (name.compare(0, kLen, kWorkingDir) == 0 && (name.size() == kLen || name[kLen] == L'/')) {
    const bool itself = name.size() == kLen;
    if (itself) {
      if (change.action == FolderChange::REMOVED || change.action == FolderChange::RENAMED_OLD_NAME) {
        CreateWorkingDir(full);
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): recreating working directory ...\n",
                       __LINE__);
      }
    } else {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): ignoring changes to %s\n", __LINE__,
                     name.c_str());
    }
    if (change.action == FolderChange::RENAMED_NEW_NAME && m_lastEvent.m_type == Event::EV_RENAME) {
      // Moved into the working directory: the old name left the synchronised
      // tree, so its removal must still reach the server.
      e.m_type = Event::EV_REMOVE;
      e.m_mode = 0;
      e.m_time = static_cast<int32_t>(time(nullptr));
      e.m_path = m_lastEvent.m_path;
      e.m_opt.clear();
      m_lastEvent.m_type = Event::EV_EMPTY;
      return 0;
    }
    if (itself) m_lastEvent.m_type = Event::EV_EMPTY;
    return -1;
  }

  e.m_path = name;
  e.m_mode = 0;
  e.m_time = static_cast<int32_t>(time(nullptr));

  bool unpaired_new_name = false;
  if (change.action == FolderChange::RENAMED_NEW_NAME) {
    if (m_lastEvent.m_type == Event::EV_RENAME) {
      e.m_opt = name;
      e.m_path = m_lastEvent.m_path;
      m_lastEvent.m_type = Event::EV_EMPTY;
    } else {
      e.m_type = Event::EV_CREATE;
      unpaired_new_name = true;
    }
  }
  if (change.action == FolderChange::RENAMED_OLD_NAME) m_lastEvent = e;

  FILE_INFO info;
  if (FSStat(full, info) == 0 && info.isExist && info.type == FT_DIR) e.setDir();
  // A folder that appears, also under a new name whose old one was never
  // seen, is walked: what it holds arrived without records of its own.
  if (e.isDir() && (change.action == FolderChange::ADDED || unpaired_new_name)) e.setExpand();
  return 0;
}

void Detector::Queue(Event e) {
  m_owner->PushLocalEvent(e);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): Translated event: %s\n", __LINE__,
                 e.toString().c_str());
}

bool Detector::WaitWhilePaused() {
  for (;;) {
    const State s = GetState();
    if (s == RUN) return true;
    if (s == STOP) return false;
    SleepMs(kPauseSliceMs);
  }
}

void Detector::CreateWorkingDir(const qarnstring& full) {
  // Temporary copies of the user's files lie here: the folder must be the
  // user's own and closed to others. One that another user made first is
  // not used (no temporary file is made in it): the check that holds the
  // downloads back names it, once. A failure to create it leaves temporary
  // files without their folder, which their users report. The leading dot
  // hides it.
  if (FSMKPrivateDir(full) == 1) WatchedFolderAccess::Check();
}
