#include "folder-watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "utility.h"

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read takes up to this many bytes of events, as the design's buffer.
constexpr size_t kReadBytes = 65536;
// Reads one batch may take while events keep coming (a bound on memory).
constexpr int kMaxReadsPerBatch = 64;

// How long a move whose old name ended a read waits for its new name. The
// kernel queues both halves within one rename, so the wait only bridges a
// read that fell between them; a move out of the tree costs this delay.
constexpr int kPairWaitMs = 50;

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How often a watch with nothing to read looks whether its folder was
// removed: the folder held open is reported removed (IN_DELETE_SELF) only
// once the last descriptor of it is closed, and its removal may come
// without any record (an empty folder).
constexpr int kRootCheckMs = 1000;

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::atomic<size_t> default_watch_limit{0};

}  // namespace

size_t FolderWatch::WatchShare(size_t user_limit) { return user_limit < 2 ? 1 : user_limit / 2; }

size_t FolderWatch::UserWatchLimit() {
  FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re");
  if (!f) return 0;
  unsigned long n = 0;
  const bool read = std::fscanf(f, "%lu", &n) == 1;
  std::fclose(f);
  return read ? static_cast<size_t>(n) : 0;
}

void FolderWatch::SetDefaultWatchLimit(size_t n) { default_watch_limit = n; }

FolderWatch::FolderWatch() {
  m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const size_t set = default_watch_limit;
  const size_t user = UserWatchLimit();
  // Where the limit cannot be read the kernel's own refusal is the bound.
  m_watch_limit = set ? set : user ? WatchShare(user) : static_cast<size_t>(-1);
}

FolderWatch::~FolderWatch() {
  Close();
  if (m_wake_fd >= 0) close(m_wake_fd);
}

int FolderWatch::Open(const qarnstring& root) {
  const int fd = open(WideToUtf8(root).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Close();
    return -1;
  }
  return Open(root, fd);
}

int FolderWatch::Open(const qarnstring& /*root*/, int root_fd) {
  Close();
  m_root_fd = root_fd;
  if (m_wake_fd < 0) {
    Close();
    errno = EMFILE;
    return -1;
  }
  m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_fd < 0) {
    const int err = errno;
    Close();
    errno = err;
    return -1;
  }
  // Every folder is reached from the open one, whatever its path names by
  // now: through the descriptor's own name in /proc.
  m_root = "/proc/self/fd/" + std::to_string(m_root_fd);
  m_out_of_watches = false;
  m_some_unwatched = false;
  m_unwatched.clear();
  m_root_wd = AddOne(-1, std::string(), m_root);
  if (m_root_wd < 0) {
    const int err = errno;
    Close();
    errno = err;
    return -1;
  }
  AddTree(-1, std::string());
  return 0;
}

bool FolderWatch::RootRemoved() const {
  struct stat st;
  return m_root_fd >= 0 && fstat(m_root_fd, &st) == 0 && st.st_nlink == 0;
}

void FolderWatch::Close() {
  if (m_fd >= 0) close(m_fd);  // drops every watch of the descriptor
  m_fd = -1;
  if (m_root_fd >= 0) close(m_root_fd);
  m_root_fd = -1;
  m_root_wd = -1;
  m_nodes.clear();
  m_children.clear();
  m_pending = PendingMove();
  m_overflowed = false;
  m_root_gone = false;
}

void FolderWatch::Wake() {
  if (m_wake_fd < 0) return;
  const uint64_t one = 1;
  while (write(m_wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int FolderWatch::Read(std::vector<FolderChange>& out) {
  out.clear();
  if (m_fd < 0 || m_wake_fd < 0 || m_root_gone) return -1;
  m_out_of_watches = false;
  alignas(struct inotify_event) char buf[kReadBytes];
  using Clock = std::chrono::steady_clock;
  const Clock::time_point idle_end = Clock::now() + std::chrono::milliseconds(m_idle_timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (m_idle_timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - Clock::now()).count();
      if (left <= 0 && !m_pending.active) return kIdle;
      wait_ms = left <= 0 ? 0 : static_cast<int>(left);
    }
    if (m_pending.active && (wait_ms < 0 || wait_ms > kPairWaitMs)) wait_ms = kPairWaitMs;
    struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    // An open folder hides its own removal from inotify: a quiet wait ends
    // at least once a second to look.
    if (!m_pending.active && (wait_ms < 0 || wait_ms > kRootCheckMs)) wait_ms = kRootCheckMs;
    const int n = poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents != 0) return -1;
    if (n == 0) {
      // The old name of a move found no new name: it left the tree.
      FlushPendingMove(out);
    } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
      return -1;
    } else if (fds[0].revents & POLLIN) {
      // Take what is queued now, so that a burst that overflowed the queue
      // costs one rescan instead of its records and then a rescan.
      for (int reads = 0; reads < kMaxReadsPerBatch; ++reads) {
        const ssize_t len = read(m_fd, buf, sizeof buf);
        if (len < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          return -1;
        }
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          // The kernel pads the name with NULs; the name ends at the first.
          const std::string name = ev->len ? std::string(ev->name) : std::string();
          Handle(ev->wd, ev->mask, ev->cookie, name, out);
          off += sizeof(struct inotify_event) + ev->len;
        }
      }
    }
    if (!m_root_gone && RootRemoved()) m_root_gone = true;
    if (m_root_gone) {
      out.clear();
      errno = ENOENT;
      return -1;
    }
    if (m_overflowed || m_out_of_watches) {
      if (m_overflowed) Resync();
      m_overflowed = false;
      m_pending = PendingMove();
      out.clear();
      return 0;
    }
    // A move still waiting for its new name stays for the next Read: the
    // records before it need not wait, even while moves keep coming.
    if (!out.empty()) return 1;
  }
}

void FolderWatch::Handle(int wd, unsigned mask, unsigned cookie, const std::string& name,
                         std::vector<FolderChange>& out) {
  if (mask & IN_Q_OVERFLOW) {
    m_overflowed = true;
    return;
  }
  if (m_overflowed) return;  // the watches are rebuilt once the batch is read
  if (wd == m_root_wd && (mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
    // Relative paths would now name places under a folder that is not the
    // watched one any more.
    m_root_gone = true;
    return;
  }
  if (mask & IN_IGNORED) {
    // The folder is gone (or its watch was dropped): forget it and, should
    // any remain, the watches below it.
    if (m_nodes.count(wd)) ForgetTree(wd, true);
    return;
  }
  if (!m_nodes.count(wd) || name.empty()) return;  // unknown watch, or the folder's own change
  const bool is_dir = (mask & IN_ISDIR) != 0;
  // Anything but the new half of the pending move ends the wait for it.
  if (m_pending.active && !((mask & IN_MOVED_TO) && cookie == m_pending.cookie)) {
    FlushPendingMove(out);
    // The change may come from the folder just moved out, whose watches
    // that forgot: it has no path in the tree any more.
    if (!m_nodes.count(wd)) return;
  }

  if (mask & IN_CREATE) {
    if (is_dir) AddTree(wd, name);
    Emit(FolderChange::ADDED, wd, name, out);
  } else if (mask & IN_DELETE) {
    // The kernel drops the watch of a removed folder itself.
    const int child = ChildOf(wd, name);
    if (child >= 0) ForgetTree(child, false);
    Emit(FolderChange::REMOVED, wd, name, out);
  } else if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
    Emit(FolderChange::MODIFIED, wd, name, out);
  } else if (mask & IN_MOVED_FROM) {
    m_pending.active = true;
    m_pending.cookie = cookie;
    m_pending.parent = wd;
    m_pending.name = name;
    m_pending.is_dir = is_dir;
  } else if (mask & IN_MOVED_TO) {
    if (!m_pending.active || !m_nodes.count(m_pending.parent)) {
      // Moved in from outside the tree (or from a folder no longer watched).
      m_pending.active = false;
      if (is_dir) AddTree(wd, name);
      if (m_some_unwatched) {
        // Perhaps from a folder of the tree without a watch, whose old path
        // nothing would report gone: only a rescan can tell.
        m_out_of_watches = true;
        return;
      }
      Emit(FolderChange::ADDED, wd, name, out);
      return;
    }
    // A half whose name cannot be handed on leaves the other one alone: a
    // removal of the old name, or an addition of the new one.
    const bool old_ok = Representable(m_pending.parent, m_pending.name);
    const bool new_ok = Representable(wd, name);
    Emit(new_ok ? FolderChange::RENAMED_OLD_NAME : FolderChange::REMOVED, m_pending.parent, m_pending.name, out);
    m_pending.active = false;
    const int moved = is_dir ? ChildOf(m_pending.parent, m_pending.name) : -1;
    // A name replaced by the move loses its watch through the kernel; the
    // entry must not outlive it under the new name.
    const int replaced = ChildOf(wd, name);
    if (replaced >= 0 && replaced != moved) ForgetTree(replaced, true);
    if (moved >= 0) {
      Detach(moved);
      m_nodes[moved] = Node{wd, name};
      m_children[wd][name] = moved;
    } else if (is_dir) {
      AddTree(wd, name);  // a folder that had no watch yet
    }
    Emit(old_ok ? FolderChange::RENAMED_NEW_NAME : FolderChange::ADDED, wd, name, out);
  }
}

void FolderWatch::FlushPendingMove(std::vector<FolderChange>& out) {
  if (!m_pending.active) return;
  m_pending.active = false;
  if (!m_nodes.count(m_pending.parent)) return;
  if (m_pending.is_dir) {
    // A folder moved out keeps its watches in the kernel: they would go on
    // reporting its changes under its old path.
    const int child = ChildOf(m_pending.parent, m_pending.name);
    if (child >= 0) ForgetTree(child, true);
  }
  if (m_some_unwatched) {
    // It may have gone into a folder of the tree that has no watch: not a
    // removal then. Only a rescan can tell.
    m_out_of_watches = true;
    return;
  }
  Emit(FolderChange::REMOVED, m_pending.parent, m_pending.name, out);
}

bool FolderWatch::WideName(int parent, const std::string& name, qarnstring& wide) const {
  const std::string dir = RelPath(parent);
  const std::string rel = dir.empty() ? name : dir + "/" + name;
  wide = Utf8ToWide(rel);
  // A name that is not UTF-8 would come out holding U+FFFD: the name of
  // another file.
  return WideToUtf8(wide) == rel;
}

bool FolderWatch::Representable(int parent, const std::string& name) const {
  qarnstring wide;
  return WideName(parent, name, wide);
}

void FolderWatch::Emit(int action, int parent, const std::string& name, std::vector<FolderChange>& out) {
  FolderChange change;
  if (!WideName(parent, name, change.name)) return;  // never handed on under another name
  change.action = action;
  out.push_back(std::move(change));
}

std::string FolderWatch::RelPath(int wd) const {
  std::vector<const std::string*> parts;
  for (auto it = m_nodes.find(wd); it != m_nodes.end() && it->second.parent >= 0;
       it = m_nodes.find(it->second.parent)) {
    parts.push_back(&it->second.name);
  }
  std::string path;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    if (!path.empty()) path += '/';
    path += **p;
  }
  return path;
}

std::string FolderWatch::FullPath(int parent, const std::string& name) const {
  if (parent < 0) return m_root;
  const std::string dir = RelPath(parent);
  std::string full = m_root == "/" ? std::string() : m_root;
  if (!dir.empty()) full += "/" + dir;
  return full + "/" + name;
}

int FolderWatch::AddOne(int parent, const std::string& name, const std::string& full) {
  // Only the root is asked for its own move: a folder below reports its
  // move through its parent. The root is named through its descriptor's link
  // in /proc, which must be followed to reach it; that descriptor was opened
  // as the folder itself.
  const bool capped = m_nodes.size() >= m_watch_limit;
  const int wd = capped ? -1
                        : inotify_add_watch(m_fd, full.c_str(),
                                            parent < 0 ? (kWatchMask & ~IN_DONT_FOLLOW) | IN_MOVE_SELF : kWatchMask);
  if (capped) errno = ENOSPC;
  if (wd < 0) {
    if (capped || errno == ENOSPC) {
      m_out_of_watches = m_some_unwatched = true;
      if (parent >= 0) m_unwatched.emplace(parent, name);
    }
    return -1;
  }
  const auto known = m_nodes.find(wd);
  if (known != m_nodes.end()) {
    // The same folder under a second name. Where it still is at its old
    // place too (a bind mount), it is never walked twice. Otherwise it was
    // moved and the move is not read yet: the entry follows it here, with
    // the watches below it, and the old name's move record later finds
    // nothing to drop.
    const std::string old_path = known->second.parent < 0 ? m_root : FullPath(known->second.parent, known->second.name);
    if (known->second.parent < 0 || SameFolder(old_path, full)) return -1;
    Detach(wd);
    known->second = Node{parent, name};
    m_children[parent][name] = wd;
    return -1;
  }
  m_nodes[wd] = Node{parent, name};
  if (parent >= 0) m_children[parent][name] = wd;
  return wd;
}

void FolderWatch::AddTree(int parent, const std::string& name) {
  // The root is watched by Open; below it, walk without recursion so a deep
  // tree cannot exhaust the stack.
  std::vector<int> todo;
  if (parent < 0) {
    if (m_root_wd >= 0) todo.push_back(m_root_wd);
  } else {
    const std::string full = FullPath(parent, name);
    if (!IsFolder(full)) return;
    const int wd = AddOne(parent, name, full);
    if (wd >= 0) todo.push_back(wd);
  }
  while (!todo.empty()) {
    const int wd = todo.back();
    todo.pop_back();
    const std::string dir = wd == m_root_wd ? m_root : FullPath(m_nodes[wd].parent, m_nodes[wd].name);
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (const struct dirent* e = readdir(d)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      const std::string full = (dir == "/" ? std::string() : dir) + "/" + entry;
      if (e->d_type == DT_UNKNOWN && !IsFolder(full)) continue;
      const int child = AddOne(wd, entry, full);
      if (child >= 0) todo.push_back(child);
    }
    closedir(d);
  }
}

int FolderWatch::ChildOf(int parent, const std::string& name) const {
  const auto dir = m_children.find(parent);
  if (dir == m_children.end()) return -1;
  const auto it = dir->second.find(name);
  return it == dir->second.end() ? -1 : it->second;
}

void FolderWatch::ForgetTree(int wd, bool remove) {
  std::vector<int> todo{wd};
  while (!todo.empty()) {
    const int cur = todo.back();
    todo.pop_back();
    const auto kids = m_children.find(cur);
    if (kids != m_children.end()) {
      for (const auto& k : kids->second) todo.push_back(k.second);
      m_children.erase(kids);
    }
    const auto node = m_nodes.find(cur);
    if (node == m_nodes.end()) continue;
    if (cur == wd) Detach(cur);
    m_nodes.erase(node);
    if (remove) inotify_rm_watch(m_fd, cur);
    if (cur == m_root_wd) m_root_wd = -1;
  }
}

void FolderWatch::Detach(int wd) {
  const auto node = m_nodes.find(wd);
  if (node == m_nodes.end() || node->second.parent < 0) return;
  const auto siblings = m_children.find(node->second.parent);
  if (siblings == m_children.end()) return;
  const auto it = siblings->second.find(node->second.name);
  if (it != siblings->second.end() && it->second == wd) siblings->second.erase(it);
}

void FolderWatch::Resync() {
  std::set<int> before;
  for (const auto& n : m_nodes) before.insert(n.first);
  m_nodes.clear();
  m_children.clear();
  m_some_unwatched = false;
  m_unwatched.clear();
  // Adding a watch to a folder watched already gives its old number back.
  m_root_wd = AddOne(-1, std::string(), m_root);
  if (m_root_wd < 0) m_root_gone = true;
  AddTree(-1, std::string());
  for (const int wd : before) {
    if (!m_nodes.count(wd)) inotify_rm_watch(m_fd, wd);
  }
}

std::vector<qarnstring> FolderWatch::UnwatchedFolders() {
  std::vector<qarnstring> folders;
  for (auto it = m_unwatched.begin(); it != m_unwatched.end();) {
    qarnstring wide;
    // Its parent gone, or itself gone or moved (its new place is named anew
    // when it cannot be watched there), or never to be handed on under its
    // own name.
    if (!m_nodes.count(it->first) || !IsFolder(FullPath(it->first, it->second)) ||
        !WideName(it->first, it->second, wide)) {
      it = m_unwatched.erase(it);
      continue;
    }
    folders.push_back(std::move(wide));
    ++it;
  }
  return folders;
}
