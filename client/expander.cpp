#include "expander.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "file-event-db.h"
#include "file-list.h"
#include "file-op.h"
#include "log.h"
#include "process.h"
#include "side-job.h"
#include "upload-filter.h"
#include "utility.h"
#include "watched-folder.h"

namespace {

const wchar_t* const kComponent = L"expander_debug";
// Upload events queued together by a rescan.
constexpr size_t kUploadBatch = 64;
// Reads of the event database a rescan makes before it gives up.
constexpr int kRecordReadAttempts = 3;
// Temporary files of the daemon; only the one directly in the watched folder.
const wchar_t* const kWorkingDirectory = L".QarnivelWorkingDirectory";
// A download made by a rescan: no stored record is at or above this id.
constexpr uint64_t kRescanSyncId = std::numeric_limits<uint64_t>::max();

}  // namespace

Expander::Expander(TaskManager* owner, const qarnstring& folder)
    : Task(owner, nullptr), m_folder(folder) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): Expander<%p> constructed\n", __LINE__,
                 static_cast<void*>(this));
}

Expander::~Expander() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): Expander<%p> destructed\n", __LINE__,
                 static_cast<void*>(this));
  Stop();  // the thread uses this object's members: join it before they go
}

int Expander::Stop() {
  abort_flag = 1;
  return Task::Stop();
}

void Expander::DoTask() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): Expander<%p> up\n", __LINE__,
                 static_cast<void*>(this));
  while (true) {
    const State state = GetState();
    if (state == STOP) break;
    // Both naps end early when the state changes or an expand event is
    // queued (the task manager wakes the expander).
    if (state == PAUSE) {
      Nap(m_idle_ms);
      continue;
    }
    Event e;
    if (!m_owner->GetExpandEvent(e)) {
      Nap(m_idle_ms);
      continue;
    }
    // Paused between the state test and the take: the event waits, untouched.
    if (GetState() != RUN) {
      m_owner->ReturnExpandEvent(e);
      continue;
    }
    ExpandEvent(e);
    m_owner->DoneExpandEvent(e);
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): Expander<%p> down\n", __LINE__,
                 static_cast<void*>(this));
}

qarnstring Expander::RelativePath(const qarnstring& full) const { return full.substr(m_folder.size()); }

namespace {

// The names of an event path ("/a//b" gives a and b). False for a "." or
// ".." name, which would alias another path or lead out of the folder.
bool SplitEventPath(const qarnstring& path, std::vector<qarnstring>& names) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find(L'/', i), path.size());
    const qarnstring name = path.substr(i, end - i);
    i = end + 1;
    if (name.empty()) continue;
    if (name == L"." || name == L"..") return false;
    names.push_back(name);
  }
  return true;
}

}  // namespace

void Expander::ExpandEvent(const Event& e) {
  std::vector<qarnstring> names;
  if (!SplitEventPath(e.m_path, names)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] expander(%d): ExpandEvent: invalid path: %s\n", __LINE__,
                   e.m_path.c_str());
    return;
  }
  if (!e.isRescan()) {
    qarnstring path;
    for (const qarnstring& name : names) path += L"/" + name;
    TraverseDir(m_folder + path, &Expander::PushEventCallback, this);
    return;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): rescan event: %s\n", __LINE__,
                 e.toString().c_str());
  const auto start = std::chrono::steady_clock::now();
  m_queued = 0;
  bool merge = e.isMerge();
  int unread = 0;
  for (RescanEnd end; (end = Rescan(names, merge)) != RescanEnd::kDone;) {
    if (end == RescanEnd::kRecordsUnread) {
      // A passing failure is tried again after a pause; a database that
      // stays unreadable leaves the rescan undone rather than half done.
      if (++unread >= kRecordReadAttempts) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] expander(%d): rescan of '%s' given up: the event database could not be read\n",
                       __LINE__, e.m_path.c_str());
        return;
      }
      if (!IdleUnlessStopped()) return;
      continue;
    }
    if (!AwaitWatchedFolder()) return;
    merge = true;
  }
  if (abort_flag) return;
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] expander(%d): rescan of '%s' done in %ld ms: %d events queued\n",
                 __LINE__, e.m_path.c_str(), ms, m_queued);
}

bool Expander::AwaitWatchedFolder() {
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] expander(%d): the watched folder %s is gone or is not the folder synchronised so far: "
                 L"nothing is removed, uploaded or downloaded until it is back\n",
                 __LINE__, m_folder.c_str());
  m_owner->ReportError(ERR_SYS);
  while (!WatchedFolder(m_folder).InPlace()) {
    if (!IdleUnlessStopped()) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] expander(%d): waiting for the watched folder: user stopped\n",
                     __LINE__);
      return false;
    }
  }
  m_owner->ClearLastError(ERR_SYS);
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] expander(%d): the watched folder %s is back: it is compared in merge mode\n", __LINE__,
                 m_folder.c_str());
  return true;
}

bool Expander::IdleUnlessStopped() {
  // In short steps, so that a stop ends the wait at once.
  constexpr unsigned kStepMs = 50;
  for (unsigned left = m_idle_ms; left > 0;) {
    if (abort_flag) return false;
    const unsigned step = std::min(left, kStepMs);
    SleepMs(step);
    left -= step;
  }
  return !abort_flag;
}

Expander::RescanEnd Expander::Rescan(const std::vector<qarnstring>& names, bool merge) {
  const WatchedFolder place(m_folder);
  if (!place.InPlace()) return RescanEnd::kFolderLost;
  bool lost = false;
  bool unread = false;
  m_unlisted.clear();
  // One name arena per list: the database's rows are read on a thread of
  // their own while this one walks the folder, and an arena is not
  // thread-safe. The comparison compares texts, not arena places.
  StringBuffer fs_buf, db_buf;
  {
    FileList fs(fs_buf);
    FileList db(db_buf);
    // Both lists name their entries relative to the watched folder: below a
    // sub-path the folder walk starts at that directory's node, and both
    // lists hold the directories on the way, which then compare as equal.
    int root = 0;
    qarnstring prefix;
    for (const qarnstring& name : names) {
      prefix += L"/" + name;
      root = fs.AddDirectory(root, name, 0);
      if (root < 0) break;
    }
    if (!prefix.empty()) db.AddDirectory(prefix, 0);
    {
      const qarnstring below = prefix.empty() ? L"/" : prefix;
      SideJob reader([&db, &below, &unread] { unread = FileEventDB::getFileList(db, below) != 0; });
      if (root >= 0) {
        BuildLocalFileList(m_folder + prefix, root, fs);
      } else {
        m_unlisted.insert(prefix);
      }
    }
    // Moved away or replaced during the walk (the listing itself is of the
    // folder held open): nothing is compared until it is back.
    lost = !place.InPlace();
    if (!lost && unread) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] expander(%d): the records below '%s' could not all be read: nothing is compared\n",
                     __LINE__, prefix.empty() ? L"/" : prefix.c_str());
    } else if (!lost) {
      m_place = &place;
      CompareFileList(fs, db, merge);
      lost = m_place_lost;
      m_place = nullptr;
      m_place_lost = false;
    }
  }
  m_unlisted.clear();
  if (lost) return RescanEnd::kFolderLost;
  return unread ? RescanEnd::kRecordsUnread : RescanEnd::kDone;
}

bool Expander::BeyondServerLimit(const qarnstring& full) {
  const qarnstring rel = RelativePath(full);
  const uint64_t max_full = UploadFilter::black_list.MaxFullPath();
  const bool over_rule = max_full != 0 && full.size() > max_full;
  // The server's paths are UTF-8: a character takes up to four bytes.
  size_t bytes = 0;
  for (const wchar_t c : rel) {
    const auto v = static_cast<uint32_t>(c);
    bytes += v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
  }
  if (!over_rule && bytes <= kMaxConvertUnits) return false;
  const size_t slash = rel.rfind(L'/');
  const qarnstring folder = slash == 0 || slash == qarnstring::npos ? qarnstring(L"/") : rel.substr(0, slash);
  {
    std::lock_guard<std::mutex> hold(m_beyond_mutex);
    if (!m_beyond_said.insert(folder).second) return true;
  }
  const std::wstring limit = over_rule ? std::to_wstring(max_full) + L" characters, the watched folder's path included"
                                       : std::to_wstring(kMaxConvertUnits) + L" bytes";
  Logger::LogMsg(Logger::L_WARNING, kComponent,
                 L"[WARNING] expander(%d): folder '%s' holds entries whose paths are longer than the server takes "
                 L"(%s): they are not synchronised, nor anything in them\n",
                 __LINE__, folder.c_str(), limit.c_str());
  return true;
}

int Expander::PushEventCallback(const qarnstring& path, void* expander) {
  Expander* x = static_cast<Expander*>(expander);
  if (x->abort_flag) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] expander(%d): PushEventCallback: user stopped\n", __LINE__);
    return -1;
  }
  if (path.empty() || path == L"." || path == L"..") {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] expander(%d): PushEventCallback: invalid path: %s\n",
                   __LINE__, path.c_str());
    return -1;
  }
  if (path.size() > x->m_folder.size() && x->BeyondServerLimit(path)) return kTraverseSkip;
  FILE_INFO info;
  const int examined = FSStat(path, info);
  if (examined != 0 || !info.isExist) {
    // Gone during the walk (removed, renamed away) is the ordinary course;
    // a status that cannot be read is not.
    const bool gone = examined == 0;
    Logger::LogMsg(gone ? Logger::L_NOTICE : Logger::L_ERR, kComponent,
                   gone ? L"[NOTE] expander(%d): PushEventCallback: non-existing path: %s, but continue expanding ...\n"
                        : L"[ERROR] expander(%d): PushEventCallback: non-existing path: %s, but continue expanding ...\n",
                   __LINE__, path.c_str());
    return 0;
  }
  // Links are never followed nor synchronised; FIFOs, sockets and devices
  // are never read.
  if (info.type != FT_FILE && info.type != FT_DIR) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] expander(%d): PushEventCallback: skipping '%s', neither file nor directory\n", __LINE__,
                   path.c_str());
    return 0;
  }
  const qarnstring rel = x->RelativePath(path);
  if (rel.empty()) return 0;  // the watched folder itself is no entry of it
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = rel;
  e.m_time = static_cast<int32_t>(info.mtime);
  if (info.type == FT_DIR) e.setDir();
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): Expander push %s\n", __LINE__,
                 e.toString().c_str());
  x->m_owner->PushLocalEvent(e);
  return 0;
}

int Expander::BuildLocalFileList(const qarnstring& folder, int dir_id, FileList& list) {
  // Reading a folder and the status of each entry is nearly all of the
  // walk's time, and folders can be read side by side: kWalkers threads
  // (this one among them) take folders from a shared stack, each reads its
  // folder without the lock, then adds what it read to the list (which is
  // not thread-safe) under the lock and stacks the subfolders.
  constexpr int kWalkers = 3;
  std::mutex mutex;
  std::condition_variable more;
  std::vector<std::pair<qarnstring, int>> todo{{folder, dir_id}};
  int reading = 0;  // folders taken and not yet added
  bool stop_told = false;
  auto walk = [&] {
    std::vector<DIR_ENTRY> entries;
    DIR_ENTRY ent;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      more.wait(lock, [&] { return !todo.empty() || reading == 0; });
      if (todo.empty()) break;  // nothing stacked and nobody reading: done
      const auto [dir, id] = std::move(todo.back());
      todo.pop_back();
      ++reading;
      lock.unlock();
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): BuildLocalFileList: path '%s'\n", __LINE__,
                     dir.c_str());
      entries.clear();
      DIR_HANDLE handle;
      FSOpenDir(dir, 1, handle);
      int read;
      bool stopped = false;
      while ((read = FSReadDir(handle, ent)) > 0) {
        if (ent.name == L"." || ent.name == L"..") continue;
        if (abort_flag) {
          stopped = true;
          break;
        }
        if (id == 0 && ent.name == kWorkingDirectory) continue;
        if (ent.type != FT_FILE && ent.type != FT_DIR) continue;
        entries.push_back(ent);
      }
      FSCloseDir(handle);
      const qarnstring rel = RelativePath(dir);
      lock.lock();
      --reading;
      if (stopped) {
        if (!stop_told) {
          Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] expander(%d): BuildLocalFileList: user stopped\n",
                         __LINE__);
        }
        stop_told = true;
        todo.clear();
      }
      for (const DIR_ENTRY& e : entries) {
        if (BeyondServerLimit(dir + L"/" + e.name)) {
          // Not listed: the records of such a path, if any, are left alone.
          m_unlisted.insert(rel + L"/" + e.name);
          continue;
        }
        if (e.type == FT_FILE) {
          Logger::LogMsg(Logger::L_DEBUG, kComponent,
                         L"[DEBUG] expander(%d): BuildLocalFileList: add file '%s' (%u, %llu)\n", __LINE__,
                         e.name.c_str(), static_cast<unsigned>(e.mtime), static_cast<unsigned long long>(e.size));
          if (list.AddFile(id, e.name, e.mtime, e.size) != 0) m_unlisted.insert(rel + L"/" + e.name);
          continue;
        }
        const int sub = list.AddDirectory(id, e.name, e.mtime);
        if (sub < 0) {
          Logger::LogMsg(Logger::L_ERR, kComponent,
                         L"[ERROR] expander(%d): BuildLocalFileList: Failed to add directory '%s'.\n", __LINE__,
                         (dir + L"/" + e.name).c_str());
          m_unlisted.insert(rel + L"/" + e.name);
        } else if (!stopped && !abort_flag) {
          todo.emplace_back(dir + L"/" + e.name, sub);
        }
      }
      if (read < 0 && !stopped) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] expander(%d): BuildLocalFileList: cannot read '%s'; its database entries are kept\n",
                       __LINE__, dir.c_str());
        m_unlisted.insert(rel.empty() ? qarnstring(L"/") : rel);
      }
      more.notify_all();
    }
  };
  {
    std::vector<std::unique_ptr<SideJob>> helpers;
    for (int i = 1; i < kWalkers; ++i) helpers.push_back(std::make_unique<SideJob>(walk));
    walk();
  }
  return 0;
}

bool Expander::IsUnlisted(const qarnstring& path) const {
  if (m_unlisted.empty()) return false;
  qarnstring p = path;
  while (true) {
    if (m_unlisted.count(p)) return true;
    if (p.size() <= 1) return false;
    const size_t cut = p.rfind(L'/');
    p = cut == 0 || cut == qarnstring::npos ? qarnstring(L"/") : p.substr(0, cut);
  }
}

bool Expander::CompareAborted() {
  if (m_place_lost) return true;  // the rescan reports it and waits
  if (!abort_flag) return false;
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] expander(%d): CompareFileList: user stopped\n", __LINE__);
  return true;
}

void Expander::DatabaseOnly(const qarnstring& path, bool is_dir, bool merge) {
  // A stored path with a "." or ".." name leads out of the folder or aliases
  // another path: nothing is downloaded, uploaded or removed for it.
  std::vector<qarnstring> names;
  if (!SplitEventPath(path, names)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] expander(%d): CompareFileList: invalid path: %s\n", __LINE__,
                   path.c_str());
    return;
  }
  // A folder that could not be read says nothing about its entries: neither
  // remove them on the server nor download over what may still be there.
  if (IsUnlisted(path)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] expander(%d): CompareFileList: '%s' lies in a folder that could not be read, left alone\n",
                   __LINE__, path.c_str());
    return;
  }
  // Only the folder the database describes may lose a path: gone or
  // replaced since the walk, the rest of the comparison is left undone.
  if (m_place && !m_place->InPlace()) {
    m_place_lost = true;
    return;
  }
  // The walk is over by now: a path that is back on disk since (an editor's
  // save by rename, a move back) is uploaded like a new one, never removed
  // on the server nor downloaded over.
  bool now_dir = false;
  if (PresentNow(path, now_dir)) {
    PushUploadNow(path, now_dir);
    return;
  }
  if (merge) {
    PushDownloadEvent(path, is_dir);
    return;
  }
  PushRemoveEvent(path, is_dir);
  // Back between the look and the queueing: the upload follows the removal
  // (and replaces it while still queued), so the file is not lost.
  if (PresentNow(path, now_dir)) PushUploadNow(path, now_dir);
}

bool Expander::PresentNow(const qarnstring& path, bool& is_dir) const {
  FILE_INFO info;
  if (FSStat(m_folder + path, info) != 0 || !info.isExist) return false;
  // Only what a rescan lists counts: a link in its place is still no file.
  if (info.type != FT_FILE && info.type != FT_DIR) return false;
  is_dir = info.type == FT_DIR;
  return true;
}

void Expander::CompareFileList(FileList& fs, FileList& db, bool merge) {
  // Whichever way the comparison ends, what it gathered is queued.
  struct Queue {
    Expander* x;
    ~Queue() { x->FlushUploads(); }
  } queue{this};
  // Both walks run from the greatest path to the lowest in the order where
  // "/" is below every other character, so equal paths meet.
  FileList::reverse_iterator fs_it = fs.rbegin();
  FileList::reverse_iterator db_it = db.rbegin();
  const FileList::reverse_iterator fs_end = fs.rend();
  const FileList::reverse_iterator db_end = db.rend();
  while (fs_it != fs_end && db_it != db_end) {
    if (CompareAborted()) return;
    const FileList::Entry& f = *fs_it;
    const FileList::Entry& d = *db_it;
    const int order = FileList::ComparePath(f.path, d.path);
    if (order == 0) {
      if ((f.is_dir() && d.is_dir()) || (f.is_file() && d.is_file() && f.mtime == d.mtime && f.size == d.size)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): CompareFileList: skipping '%s' ...\n",
                       __LINE__, f.path.c_str());
      } else if (f.is_file() && d.is_file()) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       L"[DEBUG] expander(%d): CompareFileList: '%s' is locally modified ...\n", __LINE__,
                       f.path.c_str());
        PushUploadEvent(f.path, false);
      } else {
        PushUploadEvent(f.path, f.is_dir());
        if (merge) PushDownloadEvent(d.path, d.is_dir());
      }
      ++fs_it;
      ++db_it;
    } else if (order > 0) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): fs_iter: %s\n", __LINE__, f.path.c_str());
      PushUploadEvent(f.path, f.is_dir());
      ++fs_it;
    } else {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): db_iter: %s\n", __LINE__, d.path.c_str());
      DatabaseOnly(d.path, d.is_dir(), merge);
      ++db_it;
    }
  }
  for (; fs_it != fs_end; ++fs_it) {
    if (CompareAborted()) return;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): fs_iter: %s\n", __LINE__,
                   fs_it->path.c_str());
    PushUploadEvent(fs_it->path, fs_it->is_dir());
  }
  for (; db_it != db_end; ++db_it) {
    if (CompareAborted()) return;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): db_iter: %s\n", __LINE__,
                   db_it->path.c_str());
    DatabaseOnly(db_it->path, db_it->is_dir(), merge);
  }
}

namespace {

Event PathEvent(Event::Type type, const qarnstring& path, bool is_dir) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  if (is_dir) e.setDir();
  return e;
}

}  // namespace

void Expander::PushUploadEvent(const qarnstring& path, bool is_dir) {
  const Event e = PathEvent(Event::EV_MODIFY, path, is_dir);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): PushUploadEvent: %s\n", __LINE__,
                 e.toString().c_str());
  ++m_queued;
  m_uploads.push_back(e);
  if (m_uploads.size() >= kUploadBatch) FlushUploads();
}

void Expander::PushUploadNow(const qarnstring& path, bool is_dir) {
  const Event e = PathEvent(Event::EV_MODIFY, path, is_dir);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): PushUploadEvent: %s\n", __LINE__,
                 e.toString().c_str());
  ++m_queued;
  FlushUploads();
  m_owner->PushLocalEvent(e);
}

void Expander::FlushUploads() {
  m_owner->PushLocalEvents(m_uploads);
  m_uploads.clear();
}

void Expander::PushRemoveEvent(const qarnstring& path, bool is_dir) {
  const Event e = PathEvent(Event::EV_REMOVE, path, is_dir);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): PushRemoveEvent: %s\n", __LINE__,
                 e.toString().c_str());
  ++m_queued;
  FlushUploads();
  m_owner->PushLocalEvent(e);
}

void Expander::PushDownloadEvent(const qarnstring& path, bool is_dir) {
  Event e = PathEvent(Event::EV_MODIFY, path, is_dir);
  e.setServerEvent();
  e.m_syncID = kRescanSyncId;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] expander(%d): PushDownloadEvent: %s\n", __LINE__,
                 e.toString().c_str());
  ++m_queued;
  FlushUploads();
  m_owner->PushServerEvent(e);
}
