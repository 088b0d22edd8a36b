#include "local-cause.h"

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <mutex>

#include "error-code.h"
#include "file-op.h"
#include "log.h"
#include "place.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";

// A full disk lets downloads try again once it has this much more room
// than when it filled, or when this long passed since the last try (a
// small file may fit in less).
constexpr uint64_t kMoreRoom = 1 << 20;
constexpr std::chrono::seconds kTryAnyway{60};

using Clock = std::chrono::steady_clock;

std::mutex lock;
// The causes that hold changes back, by the event path they hold.
std::map<qarnstring, LocalFailure> held;
// The causes named, by where they were met and their errno value: a folder
// closed to the daemon is named once, however many changes it holds.
std::set<std::pair<qarnstring, int>> named;
struct DiskFull {
  bool full = false;
  qarnstring where;   // a folder on the full disk, to ask for its room
  qarnstring shown;   // the folder the user is told of
  uint64_t room = 0;  // bytes free when it last met a full disk
  Clock::time_point tried;
} disk;

qarnstring Reason(int err) { return Utf8ToWide(std::strerror(err)); }

bool Beneath(const qarnstring& path, const qarnstring& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'/';
}

}  // namespace

int LocalCauses::Met(const wchar_t* module, const qarnstring& folder, const qarnstring& path,
                     const LocalFailure& failure) {
  std::lock_guard<std::mutex> hold(lock);
  held[path] = failure;
  if (IsNoSpace(failure.err)) {
    // A file of the event database or a signature may lie on another disk
    // than the watched folder: the folder named is the one that is full.
    const bool here = failure.path.empty() || failure.path == folder || Beneath(failure.path, folder);
    const qarnstring shown = here ? folder : ParentFolderOf(failure.path);
    const bool named = disk.full && disk.shown == shown;
    disk.full = true;
    disk.shown = shown;
    disk.where = shown;
    uint64_t room = 0;
    if (FSFreeBytes(disk.where, room) == 0) disk.room = room;
    disk.tried = Clock::now();
    if (!named) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] %s(%d): no space left on the disk of '%s': downloads wait until there is room\n",
                     module, __LINE__, shown.c_str());
      return ERR_DISKFULL;
    }
  } else if (named.insert({failure.path, failure.err}).second) {
    const qarnstring where = failure.path.empty() ? folder + path : failure.path;
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] %s(%d): '%s': %s: the change of '%s', and any other that meets this, waits and is "
                   L"tried again quietly until this is mended\n",
                   module, __LINE__, where.c_str(), Reason(failure.err).c_str(), path.c_str());
    return ERR_SYS;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): '%s' still waits: %s\n", module, __LINE__,
                 path.c_str(), Reason(failure.err).c_str());
  return IsNoSpace(failure.err) ? ERR_DISKFULL : ERR_SYS;
}

void LocalCauses::Settled(const wchar_t* module, const qarnstring& path, int code) {
  if (code != ERR_OK) return;
  std::lock_guard<std::mutex> hold(lock);
  const auto it = held.find(path);
  if (it == held.end()) return;
  const LocalFailure was = it->second;
  const bool no_space = IsNoSpace(was.err);
  held.erase(it);
  // Mended: met again, it is named again, unless other changes still wait on it.
  bool still_held = false;
  for (const auto& h : held) still_held = still_held || (h.second.path == was.path && h.second.err == was.err);
  if (!still_held) named.erase({was.path, was.err});
  if (no_space && disk.full) {
    disk.full = false;
    Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] %s(%d): there is room again on the disk of '%s'\n", module,
                   __LINE__, disk.shown.c_str());
  }
  if (!no_space) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] %s(%d): '%s' goes on: what held it back is mended\n", module,
                   __LINE__, path.c_str());
  }
}

bool LocalCauses::DownloadHeldBack(const qarnstring& folder, const qarnstring& full) {
  // The nearest folder there is on the way: the folders missing below it
  // are made in it. The watched folder itself has its own check.
  qarnstring parent = ParentFolderOf(full);
  FILE_INFO info;
  while (Beneath(parent, folder) && FSStat(parent, info) == 0 && !info.isExist) parent = ParentFolderOf(parent);
  if (Beneath(parent, folder)) {
    const int err = FSFolderWritable(parent);
    if (IsLocalCause(err)) {
      NoteLocalFailure(err, parent);
      return true;
    }
  }
  std::lock_guard<std::mutex> hold(lock);
  if (!disk.full) return false;
  uint64_t room = 0;
  const bool more_room = FSFreeBytes(disk.where, room) == 0 && room > disk.room + kMoreRoom;
  if (more_room || Clock::now() - disk.tried >= kTryAnyway) {
    disk.tried = Clock::now();
    return false;
  }
  NoteLocalFailure(ENOSPC, disk.where);
  return true;
}
