#ifndef QARN_EXPANDER_H
#define QARN_EXPANDER_H

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "event.h"
#include "qarn-types.h"
#include "task.h"

class FileList;
class WatchedFolder;

// The task that turns whole-folder work from the task manager's expand queue
// into ordinary per-path events:
// - an expansion (a new directory, F_DIR and F_EXPAND): one EV_CREATE local
//   event for the directory and for every entry below it, at every depth,
//   each directory before its content;
// - a rescan (F_RESCAN): the folder and the event database's live rows are
//   compared in walk order; a difference becomes an upload (EV_MODIFY, local),
//   a removal (EV_REMOVE, local) or, in merge mode (F_MERGE), a download
//   (EV_MODIFY, server, sync id all ones) of a path only the database knows.
// Only regular files and directories are listed; links, FIFOs, sockets and
// devices are never reported. The hidden working directory at the top of the
// folder is left out of rescans.
//
// A rescan compares only while the watched folder is the one the event
// database records (see WatchedFolder): when it is gone or replaced (an
// unmounted disk's empty mount point, a folder moved away) the rescan queues
// nothing more, reports ERR_SYS to the user interface, logs the folder and
// waits, looking again at every idle slice, until the folder is back or the
// task is stopped; it then compares in merge mode, so that what went missing
// meanwhile is downloaded again, never removed on the server.
//
// Owned and started by the TaskManager; one thread of its own, and during a
// rescan a second one that reads the event database while the first walks
// the folder (joined before the comparison); no TaskContext. Stop raises an
// abort flag first so that a walk or comparison in progress ends at its next
// entry; the flag stays raised for the rest of the object's life.
class Expander : public Task {
 public:
  // `folder` is the watched folder (an absolute path). `owner` must outlive
  // the task.
  Expander(TaskManager* owner, const qarnstring& folder);
  ~Expander() override;

  // Raises the abort flag, then stops and joins the thread (Task::Stop).
  int Stop() override;
  // The thread's loop: takes expand events until the state is STOP.
  void DoTask() override;

  // Carries out one expand event (an expansion or a rescan) on the calling
  // thread. A rescan that ran to its end logs at INFO how long it took and
  // how many events it queued.
  void ExpandEvent(const Event& e);

  // Adds the files and directories below `folder` (a full local path) to
  // `list` under directory `dir_id` (0 is the list's root, where the hidden
  // working directory is skipped). A folder that cannot be read completely,
  // and an entry the list refused, are remembered as not listed. 0.
  int BuildLocalFileList(const qarnstring& folder, int dir_id, FileList& list);

  // Walks both lists from the greatest path to the lowest and queues an
  // event for every difference. A database-only path within a folder the
  // last BuildLocalFileList could not list is left alone. Within a rescan,
  // the comparison ends before a database-only verdict once the watched
  // folder is no longer in place.
  void CompareFileList(FileList& fs, FileList& db, bool merge);

  // Upload events are gathered (up to kUploadBatch) and queued together,
  // their "syncing" rows then written in one transaction; FlushUploads
  // queues the gathered ones, and runs before any other event is queued so
  // that the order of events is kept.
  // Those tell what the walk saw: a removal queued for the path since stays
  // (TaskManager::PushLocalEvents). An upload decided by a look at the disk
  // just now (PushUploadNow) is queued at once and replaces any event.
  void PushUploadEvent(const qarnstring& path, bool is_dir);
  void PushUploadNow(const qarnstring& path, bool is_dir);
  void FlushUploads();
  void PushRemoveEvent(const qarnstring& path, bool is_dir);
  void PushDownloadEvent(const qarnstring& path, bool is_dir);

  // The expansion's TraverseDir callback; `expander` is the Expander. 0 go
  // on, -1 stop (aborted, or an invalid path).
  static int PushEventCallback(const qarnstring& path, void* expander);

  // How long the loop sleeps while paused or with nothing queued; 1000 ms by
  // default (tests shorten it).
  void SetIdleSleep(unsigned ms) { m_idle_ms = ms; }

 private:
  // The watched-folder-relative form of full path `full` ("" for the folder
  // itself).
  qarnstring RelativePath(const qarnstring& full) const;
  bool IsUnlisted(const qarnstring& path) const;
  // Compares the folder below the path made of `names` (the whole folder
  // when empty) with the database's rows below it. False when the watched
  // folder was not in place before or after the walk, or went during the
  // comparison: the verdicts from then on were not queued. Records that
  // could not all be read compare nothing: rows not read would look absent.
  enum class RescanEnd { kDone, kFolderLost, kRecordsUnread };
  RescanEnd Rescan(const std::vector<qarnstring>& names, bool merge);
  // Reports the watched folder gone and waits until it is back: true, or
  // false once stopped.
  bool AwaitWatchedFolder();
  // Sleeps one idle slice unless stopped (then false at once).
  bool IdleUnlessStopped();
  // A path only the database knows: a download in merge mode, else a
  // removal; nothing when its folder could not be listed or it has a "." or
  // ".." name; an upload when it is back on disk by now.
  void DatabaseOnly(const qarnstring& path, bool is_dir, bool merge);
  // Whether `path` (relative) is a file or directory on disk now, and which.
  bool PresentNow(const qarnstring& path, bool& is_dir) const;
  // Logs the abort of the comparison when the flag is raised.
  bool CompareAborted();
  // Whether full local path `full` is longer than the server takes (the
  // rule file's limit on the full path, or the longest path the protocol
  // carries): it is then not synchronised, nor anything in it. Said once for
  // each folder where that limit is crossed.
  bool BeyondServerLimit(const qarnstring& full);

  std::atomic<int> abort_flag{0};
  qarnstring m_folder;
  std::atomic<unsigned> m_idle_ms{1000};
  // Relative paths whose content the folder walk could not (fully) record:
  // their database rows say nothing about what is on disk.
  std::set<qarnstring> m_unlisted;
  // During a rescan: the watched folder it compares, and whether it went
  // away during the comparison.
  const WatchedFolder* m_place = nullptr;
  bool m_place_lost = false;
  // Events the running rescan queued (for its closing log line).
  int m_queued = 0;
  std::vector<Event> m_uploads;
  // The folders (relative) said to hold paths longer than the server takes.
  std::mutex m_beyond_mutex;
  std::set<qarnstring> m_beyond_said;
};

#endif
