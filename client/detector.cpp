#include "detector.h"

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

void LogOutOfWatches() {
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] detector-win(%d): Out of inotify watches: changes in some folders are not seen; "
                 L"raise the limit fs.inotify.max_user_watches\n",
                 __LINE__);
}

}  // namespace

const qarnchar Detector::kWorkingDir[] = L".QarnivelWorkingDirectory";

Detector::Detector(TaskManager* owner) : Task(owner, nullptr), isRenameOldEvent(false) {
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
  if (OpenWatch(path) != 0) return -1;
  m_watch_path = path;
  m_links = std::make_unique<HardLinks>(path, kWorkingDir);
  return 0;
}

int Detector::OpenWatch(const qarnstring& path) {
  if (m_watch.Open(path) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] detector-win(%d): Failed to createFile to watch. error:[%ld]\n",
                   __LINE__, static_cast<long>(errno));
    return -1;
  }
  // Folders left unwatched now are still covered by a rescan: the one at
  // start-up, or the one that follows a return of the folder.
  if (m_watch.RanOutOfWatches()) LogOutOfWatches();
  CreateWorkingDir(path + L"/" + kWorkingDir);
  return 0;
}

bool Detector::AwaitWatchedFolder() {
  while (!WatchedFolder(m_watch_path).InPlace()) {
    SleepSlice();
    if (GetState() == STOP) return false;
  }
  if (OpenWatch(m_watch_path) != 0) return false;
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
  bool watching = m_watch_path.empty() || WatchedFolder(m_watch_path).InPlace() || AwaitWatchedFolder();
  while (watching) {
    const int r = m_watch.Read(batch);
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
      if (m_watch.RanOutOfWatches()) LogOutOfWatches();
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
  // not used (no temporary file is made in it); a failure to create it
  // leaves temporary files without their folder, which their users report.
  // The leading dot hides it.
  if (FSMKPrivateDir(full) != 1 || m_foreignWorkingDirSaid) return;
  m_foreignWorkingDirSaid = true;
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] detector-win(%d): the working folder %s is not a folder of this user's own: it is not "
                 L"used, and downloads cannot be placed until it is removed\n",
                 __LINE__, full.c_str());
}
