#ifndef QARN_DETECTOR_H
#define QARN_DETECTOR_H

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "event.h"
#include "folder-watch.h"
#include "hard-links.h"
#include "qarn-types.h"
#include "task.h"

class TaskManager;

// The folder watcher: turns the change notifications of the watched tree
// into local events for TaskManager::PushLocalEvent. A rename inside the
// tree becomes a removal of the old path followed by a creation of the new
// one (a folder's creation also asks for its expansion); lost notifications
// become one full rescan without merge. The hidden working directory is
// created again whenever it goes, and changes inside it are not reported.
//
// When the watched folder itself goes (removed, moved away, its disk
// unmounted), or at start the folder at the path is not the one the event
// database records, the watcher asks for a merge-mode rescan (which reports
// the folder gone and holds back every verdict until it is back) and looks
// again at every slice of the task until the recorded folder is back (see
// WatchedFolder); it then watches it anew and asks for another merge-mode
// rescan for the changes nobody saw.
//
// Folders the watch leaves without a watch (beyond its share of the user's
// watches) are named once, with the limit and how to raise it, and are
// rescanned every UnwatchedRescanInterval instead.
//
// A file written under one of its several names (hard links) changed under
// all of them: each other name it has in the folder is queued as changed
// too (see HardLinks).
//
// The owner calls SetWatch once, then Task::Run; Stop (from the owner's
// thread) wakes the thread wherever it waits and joins it.
class Detector : public Task {
 public:
  // The name of the hidden working directory directly inside the watched folder.
  static const qarnchar kWorkingDir[];

  explicit Detector(TaskManager* owner);
  ~Detector() override;

  // Watches the tree at `path` and creates the working directory in it.
  // 0, or -1 when the folder cannot be watched (said once): the thread then
  // tries again, as it does whenever a watch of the folder cannot be made,
  // until it is watched or stopped.
  int SetWatch(const qarnstring& path);

  // Replaces the pause between two tries to watch the folder (tests); runs
  // on the watcher's thread.
  void SetRetrySleep(std::function<void()> sleep) { m_retrySleep = std::move(sleep); }
  // Lets the watch hold at most `n` folders (tests; 0: none can be made).
  // Before Run, or from the retry pause above.
  void SetWatchLimit(size_t n) { m_watch.SetWatchLimit(n); }

  void DoTask() override;
  int Stop() override;

  // Fills `e` from one change record: 0 when `e` is to be queued (unless
  // the record was a rename's old name, see isRenameOldEvent), -1 when the
  // record is dropped. Paths are left without their leading "/".
  int Translate(Event& e, const FolderChange& change);
  // Whether the record Translate took last was a rename's old name: kept
  // for its partner, not queued.
  bool IsRenameOld() const { return isRenameOldEvent; }

  // How often folders left without a watch are rescanned: 60 s unless set
  // (tests shorten it). Applies to watchers started afterwards.
  static void SetUnwatchedRescanInterval(unsigned ms);

 private:
  // Opens the watch of `path` and makes the working directory there: 0 or -1.
  int OpenWatch(const qarnstring& path);
  // Waits until the recorded folder is at the watched path and watches it
  // again, trying again after a pause while a watch cannot be made: true,
  // or false once stopped.
  bool AwaitWatchedFolder();
  void Queue(Event e);
  // Waits while paused: true once running again, false on STOP.
  bool WaitWhilePaused();
  void CreateWorkingDir(const qarnstring& full);
  // The folders left without a watch ("/a/b"), the working directory left
  // out.
  std::vector<qarnstring> Unwatched();
  // Names the first folder left without a watch, once.
  void SayUnwatched();
  // Queues rescans of the folders without a watch once the interval passed.
  void RescanUnwatchedWhenDue();

  Event m_lastEvent;  // the pending old half of a rename (EV_RENAME), else EV_EMPTY
  FolderWatch m_watch;
  qarnstring m_watch_path;
  std::unique_ptr<HardLinks> m_links;  // made by SetWatch
  bool isRenameOldEvent;
  bool m_unwatchedSaid = false;
  std::chrono::milliseconds m_unwatched_interval;
  std::chrono::steady_clock::time_point m_next_unwatched_rescan;
  // The watch SetWatch made is open.
  bool m_watching = false;
  // A failed watch was said since the last that worked: not said again.
  bool m_watchFailureSaid = false;
  std::function<void()> m_retrySleep;  // null: a pause of a few seconds
};

#endif
