#ifndef QARN_PLATFORM_FOLDER_WATCH_H
#define QARN_PLATFORM_FOLDER_WATCH_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qarn-types.h"

// One change in a watched tree, shaped like the change records of the
// design: an action and the path relative to the watched folder ("/"
// between components, no leading "/").
struct FolderChange {
  enum Action {
    ADDED = 1,
    REMOVED = 2,
    MODIFIED = 3,
    RENAMED_OLD_NAME = 4,  // always followed at once by RENAMED_NEW_NAME
    RENAMED_NEW_NAME = 5,
  };
  int action = 0;
  qarnstring name;
};

// A recursive watch of one folder tree over inotify: one watch per folder.
//
// - A folder that appears (created or moved in) is watched, with every
//   folder already inside it, before its record is handed on.
// - Modified means a file written and closed, or changed attributes; never
//   one record per write.
// - A move inside the tree gives RENAMED_OLD_NAME then RENAMED_NEW_NAME in
//   one batch, and the watches below a moved folder take its new path. A
//   move out of the tree gives REMOVED (the watches below are dropped); a
//   move in gives ADDED. While some folder of the tree has no watch (the
//   limit was reached), a move out or in is reported as lost changes
//   instead: it may have gone into that folder, or come from it.
// - A path that is not valid UTF-8 is never handed on (converted, it would
//   name another file); a move between such a name and a valid one gives
//   the valid half alone, as REMOVED or ADDED.
// - Symbolic links are never followed or entered.
// - It holds at most its share of the user's watches (WatchShare): the
//   watches are counted per user, and a watcher that took them all would
//   leave the user's other programs (editors, file managers) none. Folders
//   beyond it stay unwatched (UnwatchedFolders); their owner covers them by
//   rescans.
//
// Read runs on one thread; Wake may be called from any other thread while
// Read blocks. Open and Close must not run while Read does.
class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching the tree at `root` (an absolute path). 0, or -1 with
  // errno set when `root` itself cannot be watched (a watch opened earlier
  // is closed first). Sub-folders that cannot be watched are skipped; when
  // that was for lack of watches, RanOutOfWatches answers true.
  int Open(const qarnstring& root);
  // The same for the folder open as `root_fd` (any descriptor of a folder,
  // O_PATH will do), which this object takes and closes: the tree is watched
  // from that folder, wherever `root` leads by now. `root` only names it.
  int Open(const qarnstring& root, int root_fd);

  // Blocks until changes arrive: 1 with at least one record in `out`; 0
  // when changes were lost (the kernel's queue overflowed, or a new folder
  // could not be watched for lack of watches): only a rescan finds them; -1
  // once woken, after Close, without Open, on a failure of the notification
  // descriptor, and once the watched folder itself was removed or moved
  // (RootGone). `out` is cleared first.
  // With an idle timeout set, kIdle once that long passed with nothing to
  // hand on.
  int Read(std::vector<FolderChange>& out);
  static constexpr int kIdle = 2;
  // How long a Read waits for changes before it returns kIdle; -1 (the
  // default) waits for ever.
  void SetIdleTimeout(int ms) { m_idle_timeout_ms = ms; }

  // Makes a blocked Read return -1 at once, and every later Read too.
  void Wake();

  // Ends the watch. Safe to repeat.
  void Close();

  // Whether a folder could not be watched because the limit of watches
  // (fs.inotify.max_user_watches) was reached, during Open or the last Read,
  // or the last Read lost a move while a folder was left unwatched.
  bool RanOutOfWatches() const { return m_out_of_watches; }

  // Whether the watched folder itself was removed or moved away: nothing
  // more is reported until the next Open.
  bool RootGone() const { return m_root_gone; }

  // The number of folders watched.
  size_t WatchCount() const { return m_nodes.size(); }

  // The highest folders of the tree (relative paths) left without a watch
  // for lack of watches since the last Open, as far as they are still
  // folders: nothing below them is watched either.
  std::vector<qarnstring> UnwatchedFolders();

  // The watches a watcher takes at most of the `user_limit` the user has
  // (fs.inotify.max_user_watches): half, leaving the other half to the
  // user's other programs however small the limit; at least one.
  static size_t WatchShare(size_t user_limit);
  // The user's limit as the system states it; 0 when it cannot be read.
  static size_t UserWatchLimit();
  // The most watches this object holds: its share of the user's limit
  // unless set.
  size_t WatchLimit() const { return m_watch_limit; }
  // Lets this object hold at most `n` watches, as if the system's limit
  // were reached (tests).
  void SetWatchLimit(size_t n) { m_watch_limit = n; }
  // The limit every watcher made from now on starts with, instead of its
  // share of the user's limit; 0 restores the share (tests).
  static void SetDefaultWatchLimit(size_t n);

 private:
  struct Node {
    int parent;        // watch of the folder holding this one; -1 for the root
    std::string name;  // own name; empty for the root
  };
  struct PendingMove {
    bool active = false;
    unsigned cookie = 0;
    int parent = -1;
    std::string name;
    bool is_dir = false;
  };

  void Handle(int wd, unsigned mask, unsigned cookie, const std::string& name,
              std::vector<FolderChange>& out);
  void FlushPendingMove(std::vector<FolderChange>& out);
  void Emit(int action, int parent, const std::string& name, std::vector<FolderChange>& out);
  // The relative path of `name` in `parent`, wide: false when it does not
  // survive the conversion.
  bool WideName(int parent, const std::string& name, qarnstring& wide) const;
  bool Representable(int parent, const std::string& name) const;
  std::string RelPath(int wd) const;
  std::string FullPath(int parent, const std::string& name) const;
  // Watches the folder `name` in `parent` and every folder below it.
  void AddTree(int parent, const std::string& name);
  int AddOne(int parent, const std::string& name, const std::string& full);
  int ChildOf(int parent, const std::string& name) const;
  // Takes `wd` out of its parent's list of children.
  void Detach(int wd);
  // Forgets `wd` and every watch below it; with `remove` the kernel's
  // watches are dropped too.
  void ForgetTree(int wd, bool remove);
  // The folder open as m_root_fd was removed: no name leads to it.
  bool RootRemoved() const;
  // Rebuilds every watch from the tree as it is now (after lost changes,
  // when moves may have gone unseen).
  void Resync();

  int m_fd = -1;       // inotify
  int m_root_fd = -1;  // the watched folder itself, open
  int m_wake_fd = -1;  // eventfd, made at construction; never read, so a wake lasts
  int m_root_wd = -1;
  std::string m_root;
  std::map<int, Node> m_nodes;
  std::map<int, std::map<std::string, int>> m_children;
  PendingMove m_pending;
  bool m_out_of_watches = false;
  // Some folder of the tree has no watch (for lack of watches) since the
  // last Open or rebuild: a move out may have gone there.
  bool m_some_unwatched = false;
  bool m_overflowed = false;
  bool m_root_gone = false;
  size_t m_watch_limit;
  int m_idle_timeout_ms = -1;
  // The highest folders left without a watch, by the watch of the folder
  // holding them and their name: a rename above them changes their path.
  std::set<std::pair<int, std::string>> m_unwatched;
};

#endif
