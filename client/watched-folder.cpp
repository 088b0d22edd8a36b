#include "watched-folder.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "process.h"
#include "utility.h"

#include "detector.h"
#include "file-event-db.h"
#include "log.h"

namespace {

const wchar_t* const kComponent = L"client_debug";

// Nothing but the hidden working directory, which the daemon itself makes.
// A folder that cannot be read counts as empty: it tells nothing either.
bool HoldsNothing(const qarnstring& folder) {
  DIR_HANDLE dir;
  FSOpenDir(folder, 0, dir);
  DIR_ENTRY ent;
  bool empty = true;
  while (empty && FSReadDir(dir, ent) > 0) {
    empty = ent.name == L"." || ent.name == L".." || ent.name == Detector::kWorkingDir;
  }
  FSCloseDir(dir);
  return empty;
}

}  // namespace

bool AcceptWatchedFolder(const qarnstring& folder) {
  // The folder held since start-up, not whatever the path names by now.
  FOLDER_ID now;
  const int held = FSHeldRoot(folder, now);
  if (held == 2 || (held == 1 && FSFolderId(folder, now) != 0)) return false;
  qarnstring recorded_path;
  FOLDER_ID recorded;
  const int got = FileEventDB::getWatchFolder(recorded_path, recorded);
  const bool other_disk = got == 0 && recorded_path == folder && recorded.dev != now.dev;
  if (other_disk && FileEventDB::hasLiveRows() != 0 && HoldsNothing(folder)) return false;
  if (got == 0 && recorded_path == folder && recorded == now) return true;
  // Not the recorded folder, but nothing can be lost by taking it: a first
  // start, another path, no rows, a folder holding files (a disk that is
  // back under another number, files put in place while the daemon was
  // down), or the folder made anew on the same disk. The start-up rescan
  // runs in merge mode and removes nothing.
  if (FileEventDB::setWatchFolder(folder, now) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] client(%d): cannot record the watched folder %s in the event database\n", __LINE__,
                   folder.c_str());
  }
  return true;
}

WatchedFolder::WatchedFolder(const qarnstring& folder) : m_folder(folder) {
  qarnstring path;
  FOLDER_ID id;
  m_recorded = FileEventDB::getWatchFolder(path, id) == 0 && path == folder;
  if (m_recorded) m_id = id;
}

bool WatchedFolder::InPlace() const {
  FOLDER_ID held;
  const int holding = FSHeldRoot(m_folder, held);
  FOLDER_ID now;
  if (holding == 1) return FSFolderId(m_folder, now) == 0 && (!m_recorded || now == m_id);
  // The operations work in the folder held: it must be the one wanted and
  // still at the path. Another is held (the empty mount point start-up
  // found) until the path names the wanted one again; without a record,
  // the folder at the path is wanted once the one held was removed.
  if (FSFolderId(m_folder, now) != 0) return false;
  const FOLDER_ID want = m_recorded ? m_id : holding == 2 ? now : held;
  if (held != want && FSRetakeRoot(want) != 0) return false;
  return now == want;
}

namespace {

std::mutex access_lock;
qarnstring access_folder;
// The errno value of the last Check that found the folder closed, else 0.
std::atomic<int> access_closed{0};

}  // namespace

void WatchedFolderAccess::Initialize(const qarnstring& folder) {
  std::lock_guard<std::mutex> hold(access_lock);
  access_folder = folder;
  access_closed = 0;
}

std::string WatchedFolderAccess::WorkingFolderProblem(const qarnstring& folder) {
  const qarnstring working = folder + L"/" + Detector::kWorkingDir;
  unsigned owner = 0;
  if (PathOwner(WideToUtf8(working), &owner) != 0) return std::string();
  if (owner != UserId()) return "it belongs to another user (uid " + std::to_string(owner) + ")";
  FILE_INFO info;
  if (FSStat(working, info) != 0 || !info.isExist) return std::string();  // gone meanwhile
  if (info.type == FT_SLINK) return "it is a symbolic link";
  return info.type == FT_DIR ? std::string() : "it is not a folder";
}

qarnstring WatchedFolderAccess::Describe(int err) {
  if (err == kWorkingFolderNotOwn) {
    return L"the working folder " + access_folder + L"/" + Detector::kWorkingDir +
           L" is not a folder of this user's own (" + Utf8ToWide(WorkingFolderProblem(access_folder)) +
           L"): changes made here are still uploaded, but the server's changes cannot be placed until it is "
           L"removed (by its owner or root)";
  }
  return L"the watched folder '" + access_folder + L"' cannot be written by this daemon (" +
         Utf8ToWide(std::strerror(err)) +
         L"): changes made in it are still uploaded, but the server's changes cannot be placed in it until it can";
}

int WatchedFolderAccess::Check() {
  std::lock_guard<std::mutex> hold(access_lock);
  if (access_folder.empty()) return 0;
  int err = FolderWritable(access_folder);
  if (err == 0 && !WorkingFolderProblem(access_folder).empty()) err = kWorkingFolderNotOwn;
  const int before = access_closed.exchange(err);
  if (err != 0 && before != err) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] client(%d): %s\n", __LINE__, Describe(err).c_str());
  } else if (err == 0 && before == kWorkingFolderNotOwn) {
    FSMKPrivateDir(access_folder + L"/" + Detector::kWorkingDir);
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] client(%d): the working folder %s/%s is this user's own again: the server's changes "
                   L"are placed again\n",
                   __LINE__, access_folder.c_str(), Detector::kWorkingDir);
  } else if (err == 0 && before != 0) {
    // The working directory could not be made while the folder was closed.
    FSMKPrivateDir(access_folder + L"/" + Detector::kWorkingDir);
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] client(%d): the watched folder '%s' can be written again: the server's changes are "
                   L"placed in it again\n",
                   __LINE__, access_folder.c_str());
  }
  return err;
}

bool WatchedFolderAccess::Closed() { return access_closed.load() != 0; }
