#include "file-op.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "file-op-seam.h"
#include "local-failure.h"
#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"file_op_debug";
bool is_fat = false;
// The watched folder as FSInit was given it, without a trailing "/"; empty
// before FSInit. Written at start-up before other threads run.
std::string watch_root;
// The watched folder itself, held open since FSInit (O_PATH): every path
// beneath watch_root is reached from it, so a swap of the folder's path for
// a link or another folder changes nothing the operations read or write.
// Replaced only by FSRetakeRoot, when the path names the folder wanted
// again. -1 before FSInit.
std::mutex root_mutex;
int root_fd = -1;

// A descriptor of the held folder of its own, for one operation (closed by
// the caller): -1 with errno when none is held.
int HeldRoot() {
  std::lock_guard<std::mutex> hold(root_mutex);
  if (root_fd < 0) {
    errno = ENOENT;
    return -1;
  }
  return fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
}

bool RootHeld() {
  std::lock_guard<std::mutex> hold(root_mutex);
  return root_fd >= 0;
}

// Makes `fd` the held folder, closing the one held before.
void HoldRoot(int fd) {
  std::lock_guard<std::mutex> hold(root_mutex);
  if (root_fd >= 0) close(root_fd);
  root_fd = fd;
}

// File-system magic numbers of the FAT family (linux/magic.h).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

std::string Native(const qarnstring& path) { return WideToUtf8(path); }


// What an error number means, in words.
qarnstring Cause(int err) {
  char text[256];
  return Utf8ToWide(strerror_r(err, text, sizeof text));
}

// True when `native` is the watched folder or lies beneath it.
bool InsideWatched(const std::string& native) {
  if (watch_root.empty()) return false;
  if (watch_root == "/") return true;
  return native.compare(0, watch_root.size(), watch_root) == 0 &&
         (native.size() == watch_root.size() || native[watch_root.size()] == '/');
}

// True when `native` lies beneath the watched folder (the folder itself not).
bool StrictlyInside(const std::string& native) {
  if (!InsideWatched(native)) return false;
  const size_t base = watch_root == "/" ? 0 : watch_root.size();
  return native.find_first_not_of('/', base) != std::string::npos;
}

std::function<void()> step_hook;  // test seam, see file-op-seam.h

// Between two steps of an operation inside the watched folder.
void Step() {
  if (step_hook) step_hook();
}

void LogLinkRefused(const qarnstring& path, int line) {
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): '%s' lies behind a symbolic link, refused\n",
                 line, path.c_str());
}

// Opens folder `name` of the folder open as `at` for use as the base of the
// *at calls; a link is followed only with `follow`. -1 with errno; ELOOP for
// a link that is not followed.
int OpenFolderAt(int at, const std::string& name, bool follow) {
  const int fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd >= 0 || follow || errno != ENOTDIR) return fd;
  struct stat st;
  errno = fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  return -1;
}

// The components of `native` from character `from` on, without empty ones
// and ".".
std::vector<std::string> Components(const std::string& native, size_t from) {
  std::vector<std::string> parts;
  for (size_t i = from; i < native.size();) {
    const size_t slash = std::min(native.find('/', i), native.size());
    const std::string part = native.substr(i, slash - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = slash + 1;
  }
  return parts;
}

// A path reached for one operation. Beneath the watched folder it is reached
// without following any link: its folders are opened one at a time from the
// watched folder down (O_NOFOLLOW), and the operation then works on the last
// component relative to the folder open last (the *at calls), so a folder
// swapped for a link at any moment is refused or, swapped once it is open,
// still the one the operation works in. Outside the watched folder, and for
// the folder itself, the path is taken as it is: links there are the
// configuration's business.
class Beneath {
 public:
  Beneath() = default;
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;
  ~Beneath() {
    if (fd_ >= 0) close(fd_);
  }

  // 0, or -1 with errno: EINVAL for a NUL or a ".." in the path, ELOOP for a
  // link on the way (both logged), else the system's reason (ENOENT, ENOTDIR
  // for a missing folder on the way).
  int Resolve(const std::string& native, const qarnstring& path, int line) {
    if (native.find('\0') != std::string::npos) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): a path holding a NUL is refused: '%s'\n",
                     line, path.c_str());
      errno = EINVAL;
      return -1;
    }
    // The watched folder itself, named by its path, is the one held.
    const bool root_itself = !StrictlyInside(native) && InsideWatched(native);
    inside_ = StrictlyInside(native) || root_itself;
    if (!inside_) {
      name_ = native;
      return 0;
    }
    const std::vector<std::string> parts =
        root_itself ? std::vector<std::string>() : Components(native, watch_root == "/" ? 0 : watch_root.size());
    if (parts.empty()) {
      // The watched folder itself, written with "." or a trailing "/".
      fd_ = HeldRoot();
      if (fd_ < 0) return -1;
      name_ = ".";
      return 0;
    }
    for (const std::string& part : parts) {
      if (part == "..") {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] file-op-win(%d): a path climbing out with \"..\" is refused: '%s'\n", line,
                       path.c_str());
        errno = EINVAL;
        return -1;
      }
    }
    int fd = HeldRoot();
    for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
      Step();
      const int next = OpenFolderAt(fd, parts[i], false);
      const int err = errno;
      close(fd);
      fd = next;
      errno = err;
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) LogLinkRefused(path, line);
      errno = err;
      return -1;
    }
    fd_ = fd;
    name_ = parts.back();
    Step();
    return 0;
  }

  // The folder to work in (AT_FDCWD for a path taken as it is) and the name
  // in it.
  int dir() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  const char* name() const { return name_.c_str(); }
  // The path lies beneath the watched folder: its last component is never
  // followed either.
  bool inside() const { return inside_; }

  // fstatat of the path itself, never following a link.
  int Stat(struct stat* st) const { return fstatat(dir(), name(), st, AT_SYMLINK_NOFOLLOW); }

 private:
  int fd_ = -1;
  std::string name_;
  bool inside_ = false;
};

// How OpenRegular opens a file.
enum class OpenMode {
  kRead,    // reading
  kWrite,   // writing, created or emptied
  kAppend,  // appending, created when missing
};

// Opens regular file `at`; -1 (errno set) for anything else. O_NONBLOCK
// keeps the open of a FIFO from waiting for the other end, a link is never
// followed, and the kind is checked on the open descriptor itself, so
// nothing can swap it in between. A file is emptied only after that check,
// so neither a FIFO nor a device is ever opened for good. When `source` is
// given, the same file as it is refused before anything is cut. A file
// created here is readable and writable by its owner only: temporary copies
// of private files, signatures and the log must not be readable by others.
int OpenRegular(const Beneath& at, OpenMode mode, const struct stat* source = nullptr) {
  int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (mode == OpenMode::kRead) flags |= O_RDONLY;
  if (mode == OpenMode::kWrite) flags |= O_WRONLY | O_CREAT;
  if (mode == OpenMode::kAppend) flags |= O_WRONLY | O_CREAT | O_APPEND;
  const int fd = openat(at.dir(), at.name(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  bool usable = fstat(fd, &st) == 0;
  if (usable && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    usable = false;
  }
  if (usable && source && st.st_dev == source->st_dev && st.st_ino == source->st_ino) {
    errno = EINVAL;
    usable = false;
  }
  // An empty file is not cut: on ext4 cutting a file to nothing, even one
  // already empty, makes its close write its new content out at once.
  if (!usable || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      (mode == OpenMode::kWrite && st.st_size != 0 && ftruncate(fd, 0) != 0)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// ---- Test seam: a disk that runs full -------------------------------------
// Inert unless test code armed it with a control file (see file-op-seam.h).
// Files created for writing then go through LimitedWrite, which asks
// WritableBytes before every write.

std::string full_disk_control;  // empty: the seam is inert; set by FSSetFullDiskControl

// What the control file says for the file at `native`: nothing (false) when
// it is missing or names a text `native` does not contain; else the number
// of bytes such a file may hold and whether they are refused at the sync
// ("sync" first) instead of at the write.
bool FullDiskFor(const std::string& native, uint64_t& budget, bool& at_sync, bool any_path = false) {
  if (full_disk_control.empty()) return false;
  FILE* fp = fopen(full_disk_control.c_str(), "re");
  if (!fp) return false;
  char text[512] = "";
  const size_t got = fread(text, 1, sizeof text - 1, fp);
  fclose(fp);
  text[got] = '\0';
  const char* start = text;
  at_sync = strncmp(start, "sync ", 5) == 0;
  if (at_sync) start += 5;
  char* rest = nullptr;
  budget = strtoull(start, &rest, 10);
  std::string only = rest;
  only.erase(0, only.find_first_not_of(" \t"));
  only.erase(only.find_last_not_of(" \t\r\n") + 1);
  return any_path || only.empty() || native.find(only) != std::string::npos;
}

// How many of `len` further bytes a file at `native` that took `written`
// bytes so far may take.
size_t WritableBytes(const std::string& native, uint64_t written, size_t len) {
  uint64_t budget = 0;
  bool at_sync = false;
  if (!FullDiskFor(native, budget, at_sync) || at_sync) return len;
  if (written >= budget) return 0;
  return budget - written < len ? static_cast<size_t>(budget - written) : len;
}

// Writes what WritableBytes allows of `data` to `fd`: the count written,
// fewer than asked (0 included) with errno ENOSPC when the seam cut them, or
// -1 when the system's write failed before any byte.
ssize_t LimitedWrite(int fd, const std::string& native, uint64_t written, const char* data, size_t len) {
  const size_t allowed = WritableBytes(native, written, len);
  size_t done = 0;
  while (done < allowed) {
    const ssize_t put = write(fd, data + done, allowed - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  if (done < len) errno = ENOSPC;
  return static_cast<ssize_t>(done);
}

// A write stream of the seam (written only: it cannot seek): its
// descriptor, path and count of bytes taken.
struct LimitedFile {
  int fd;
  std::string native;
  uint64_t written = 0;
  FILE* fp = nullptr;  // the stream, once made
};

// Streams of the seam have no descriptor stdio knows of: FSSyncFile finds
// theirs here.
std::mutex limited_mutex;
std::map<FILE*, int> limited_fds;

FILE* OpenLimited(int fd, const std::string& native) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t len) -> ssize_t {
    LimitedFile* f = static_cast<LimitedFile*>(cookie);
    const ssize_t put = LimitedWrite(f->fd, f->native, f->written, data, len);
    if (put <= 0) return 0;  // stdio's failure mark; errno tells why
    f->written += static_cast<uint64_t>(put);
    return put;
  };
  io.close = [](void* cookie) -> int {
    LimitedFile* f = static_cast<LimitedFile*>(cookie);
    {
      std::lock_guard<std::mutex> lock(limited_mutex);
      limited_fds.erase(f->fp);
    }
    const int r = close(f->fd);
    delete f;
    return r;
  };
  LimitedFile* f = new LimitedFile{fd, native};
  FILE* fp = fopencookie(f, "wb", io);
  if (!fp) {
    delete f;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(limited_mutex);
  f->fp = fp;
  limited_fds[fp] = fd;
  return fp;
}

// The descriptor under `fp`, a stream of the seam's included; -1 if none.
int DescriptorOf(FILE* fp) {
  const int fd = fileno(fp);
  if (fd >= 0 || full_disk_control.empty()) return fd;
  std::lock_guard<std::mutex> lock(limited_mutex);
  const auto it = limited_fds.find(fp);
  return it == limited_fds.end() ? -1 : it->second;
}

// OpenRegular as a stdio stream, or null; refused paths are logged.
FILE* OpenStream(const qarnstring& path, OpenMode mode, int line) {
  const std::string native = Native(path);
  Beneath at;
  if (at.Resolve(native, path, line) != 0) return nullptr;
  const int fd = OpenRegular(at, mode);
  if (fd < 0) {
    NoteLocalFailure(errno, path);
    return nullptr;
  }
  if (mode == OpenMode::kRead) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (mode == OpenMode::kWrite && !full_disk_control.empty()) {
    FILE* fp = OpenLimited(fd, native);
    if (!fp) close(fd);
    return fp;
  }
  const char* const kModes[] = {"rb", "wb", "ab"};
  FILE* fp = fdopen(fd, kModes[static_cast<int>(mode)]);
  if (!fp) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

FILE_TYPE TypeOf(mode_t mode) {
  if (S_ISLNK(mode)) return FT_SLINK;
  if (S_ISDIR(mode)) return FT_DIR;
  if (S_ISREG(mode)) return FT_FILE;
  return FT_ERR;
}

// Removes folder `name` of the folder open as `parent_fd` with everything in
// it; `path` names it in messages. Every step works relative to an open
// folder and never follows a link, so a folder swapped for a link meanwhile
// is refused, not entered.
int RemoveDirectoryRecursive(int parent_fd, const char* name, const std::string& path) {
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d: cannot open folder '%s': %s\n",
                   __LINE__, err, Utf8ToWide(path).c_str(), Cause(err).c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  int result = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const std::string child = path + "/" + entry->d_name;
    if (S_ISDIR(st.st_mode)) {
      if (RemoveDirectoryRecursive(dirfd(dir), entry->d_name, child) != 0) result = -1;
    } else if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
      const int err = errno;
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] file-op-win(%d): DeleteFile: error code %d: cannot remove '%s': %s\n", __LINE__, err,
                     Utf8ToWide(child).c_str(), Cause(err).c_str());
      result = -1;
    }
  }
  closedir(dir);
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): RemoveDirectory: error code %d: cannot remove folder '%s': %s\n",
                   __LINE__, err, Utf8ToWide(path).c_str(), Cause(err).c_str());
    result = -1;
  }
  return result;
}

// renameat(2) that never replaces: 0 moved, 1 `to` exists, -1 other failure
// (errno set). Where the file system lacks RENAME_NOREPLACE, a hard link
// plus unlink gives the same guarantee for non-folders.
int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return -1;
  if (linkat(from_dir, from, to_dir, to, 0) != 0) return errno == EEXIST ? 1 : -1;
  if (unlinkat(from_dir, from, 0) != 0) {
    const int saved = errno;
    unlinkat(to_dir, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

// The system's listing of `dir`, opened on its first read.
DIR* Listing(DIR_HANDLE& dir) { return static_cast<DIR*>(dir.handle); }

bool IsDots(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// ---- The freedesktop.org trash ----------------------------------------------
// A trash folder holds "files/" (the trashed entries) and "info/" (one
// "<name>.trashinfo" record per entry, written before the move):
//   [Trash Info]
//   Path=<percent-encoded original path, absolute or relative to the top>
//   DeletionDate=YYYY-MM-DDThh:mm:ss   (local time)

// One shell-style delete at a time in the process, as the design's shell call.
// It also guards `warned_trashes`.
pthread_mutex_t trash_mutex = PTHREAD_MUTEX_INITIALIZER;
std::set<std::string> warned_trashes;

// Why a trash folder at `path` (`st` from lstat) cannot be the user's: null
// when it can. It must be a real folder (not a link), the user's own and,
// with `private_only`, closed to everyone else.
const char* NotOwnFolder(const struct stat& st, bool private_only) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if (private_only && (st.st_mode & 077) != 0) return "others may use it";
  return nullptr;
}

// A trash folder that is there but unusable is said once per process (under
// trash_mutex).
void WarnTrashOnce(const std::string& path, const char* why) {
  if (!warned_trashes.insert(path).second) return;
  Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] file-op-win(%d): the trash folder %s is not used: %s\n",
                 __LINE__, Utf8ToWide(path).c_str(), Utf8ToWide(why).c_str());
}

// Opens folder `name` of `at` (AT_FDCWD with an absolute `name`) for the
// *at calls, creating it (mode 0700) when missing; -1 unless it is a real
// folder of the user's own (and, with `private_only`, closed to others).
// `shown` names it in a warning.
int OpenOwnFolder(int at, const std::string& name, bool private_only, const std::string& shown) {
  if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = OpenFolderAt(at, name, false);
  struct stat st;
  if (fd < 0) {
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const char* why = NotOwnFolder(st, private_only);
      WarnTrashOnce(shown, why ? why : "it cannot be opened");
    }
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (const char* why = NotOwnFolder(st, private_only)) {
    WarnTrashOnce(shown, why);
    close(fd);
    return -1;
  }
  return fd;
}

std::string PercentEncode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The mount point holding `path`: the highest ancestor on the same device.
std::string TopDirOf(const std::string& path, dev_t dev) {
  std::string top = path;
  while (true) {
    const size_t slash = top.find_last_of('/');
    if (slash == std::string::npos) return "/";
    const std::string parent = slash == 0 ? "/" : top.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return top;
    if (parent == "/") return parent;
    top = parent;
  }
}

// The trash folder to use for an entry on device `dev`, open (-1 when no
// trash on that file system can be used), its path in `trash`, and the form
// of the recorded path (relative to `top` when it is a top-directory trash).
// A trash inside the watched folder is never used: what went into it would
// be synchronised back as new files, bringing a removal back to every
// client. Top-directory trashes follow the freedesktop.org rules: a shared
// "$top/.Trash" must be a real folder with the sticky bit, and the user's
// folder in it a real one of the user's own, closed to others; else
// "$top/.Trash-$uid", a real folder of the user's own; else none.
int FindTrash(const std::string& path, dev_t dev, std::string* trash, std::string* top) {
  top->clear();
  std::string data_home;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data_home = xdg;
  } else if (const char* home = getenv("HOME"); home && home[0] == '/') {
    data_home = std::string(home) + "/.local/share";
  }
  struct stat st;
  if (!data_home.empty() && !InsideWatched(data_home + "/Trash")) {
    // The home trash serves the file system of the data folder, or of its
    // nearest existing ancestor while the folder is still missing.
    std::string probe = data_home;
    while (stat(probe.c_str(), &st) != 0 && probe.size() > 1) {
      const size_t slash = probe.find_last_of('/');
      probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    const bool made = probe == data_home || FSMKDirP(Utf8ToWide(data_home), nullptr, false, -1, -1, 0700) == 0;
    *trash = data_home + "/Trash";
    if (st.st_dev == dev && made) {
      const int fd = OpenOwnFolder(AT_FDCWD, *trash, false, *trash);
      if (fd >= 0) return fd;
    }
  }
  const std::string mount = TopDirOf(path, dev);
  if (InsideWatched(mount)) return -1;
  const std::string base = mount == "/" ? std::string() : mount;
  const std::string uid = std::to_string(static_cast<unsigned long>(getuid()));
  const std::string shared = base + "/.Trash";
  if (lstat(shared.c_str(), &st) == 0) {
    const char* why = S_ISLNK(st.st_mode)           ? "it is a symbolic link"
                      : !S_ISDIR(st.st_mode)         ? "it is not a folder"
                      : !(st.st_mode & S_ISVTX)      ? "it lacks the sticky bit"
                      : st.st_dev != dev             ? "it lies on another file system"
                                                     : nullptr;
    if (why) WarnTrashOnce(shared, why);
    const int shared_fd = why ? -1 : OpenFolderAt(AT_FDCWD, shared, false);
    if (shared_fd >= 0) {
      const int fd = OpenOwnFolder(shared_fd, uid, true, shared + "/" + uid);
      close(shared_fd);
      if (fd >= 0) {
        *trash = shared + "/" + uid;
        *top = mount;
        return fd;
      }
    }
  }
  *trash = base + "/.Trash-" + uid;
  const int fd = OpenOwnFolder(AT_FDCWD, *trash, false, *trash);
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev) {
    *top = mount;
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Outcomes of MoveToTrash.
enum TrashOutcome {
  kTrashed = 0,    // the entry is in the trash
  kNoTrash = 1,    // no trash on its file system can be used: nothing changed
  kTrashFailed = -1,  // a usable trash refused the entry: nothing changed
};

// Closes the descriptors it holds when it goes.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int Keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// Moves `at` (whose path is `path`) into the trash. Called under trash_mutex.
TrashOutcome MoveToTrash(const Beneath& at, const std::string& path) {
  struct stat st;
  if (at.Stat(&st) != 0) return kTrashFailed;
  std::string top, trash;
  Descriptors open;
  const int trash_fd = open.Keep(FindTrash(path, st.st_dev, &trash, &top));
  if (trash_fd < 0) return kNoTrash;
  const int files_fd = open.Keep(OpenOwnFolder(trash_fd, "files", false, trash + "/files"));
  const int info_fd = open.Keep(OpenOwnFolder(trash_fd, "info", false, trash + "/info"));
  if (files_fd < 0 || info_fd < 0) return kNoTrash;
  std::string recorded = path;
  if (!top.empty() && top != "/" && recorded.compare(0, top.size() + 1, top + "/") == 0) {
    recorded = recorded.substr(top.size() + 1);
  }
  char when[32];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string record =
      "[Trash Info]\nPath=" + PercentEncode(recorded) + "\nDeletionDate=" + when + "\n";

  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty() || IsDots(name.c_str())) return kTrashFailed;
  // The record's name adds ".trashinfo" and maybe a number to the entry's:
  // a long name is shortened (at a character boundary) to leave room. The
  // record keeps the whole original path, so nothing is lost to a restore.
  constexpr size_t kMaxEntryName = 200;
  if (name.size() > kMaxEntryName) {
    size_t cut = kMaxEntryName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  for (int n = 1; n < 10000; ++n) {
    const std::string entry = n == 1 ? name : name + "." + std::to_string(n);
    const std::string info = entry + ".trashinfo";
    // The record is made exclusively first: it reserves the name.
    const int fd = openat(info_fd, info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return kTrashFailed;
    }
    const bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    const bool closed = close(fd) == 0;
    const int moved = written && closed ? RenameNoReplace(at.dir(), at.name(), files_fd, entry.c_str()) : -1;
    if (moved == 0) return kTrashed;
    const int saved = errno;
    unlinkat(info_fd, info.c_str(), 0);
    if (moved == 1) continue;  // a stray entry without record holds the name
    // A trash across a mount boundary (a bind mount of one file system) is
    // no trash for this entry.
    errno = saved;
    return moved < 0 && saved == EXDEV ? kNoTrash : kTrashFailed;
  }
  return kTrashFailed;
}

// Logs a failure of `what` on `path` with the system's reason in words.
void LogFailure(int line, const wchar_t* format, const qarnstring& path, int err) {
  NoteLocalFailure(err, path);
  Logger::LogMsg(Logger::L_ERR, kComponent, format, line, err, path.c_str(), Cause(err).c_str());
}

}  // namespace

bool FSIsFat() { return is_fat; }

int FSInit(const qarnstring& root) {
  if (root.empty() || root[0] != L'/') {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSInit: Invalid path (%s)\n",
                   __LINE__, root.c_str());
    errno = EINVAL;
    return -1;
  }
  // The path is followed as it is written, links included, this once: a
  // `watch` naming a link the user made is the folder it leads to.
  const int fd = open(Native(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statfs fs;
  if (fd < 0 || fstatfs(fd, &fs) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): GetVolumeInformation: Error code %d: cannot examine '%s': %s\n", root,
               err);
    errno = err;
    return -1;
  }
  HoldRoot(fd);
  watch_root = Native(root);
  while (watch_root.size() > 1 && watch_root.back() == '/') watch_root.pop_back();
  const long magic = static_cast<long>(fs.f_type);
  if (magic == kMsdosMagic || magic == kExfatMagic) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] file-op-win(%d): Detect a non-NTFS platform (%s)\n", __LINE__,
                   magic == kMsdosMagic ? L"vfat" : L"exfat");
    is_fat = true;
  }
  return 0;
}

int FSStat(const qarnstring& path, FILE_INFO& info) {
  Beneath at;
  struct stat st;
  if (at.Resolve(Native(path), path, __LINE__) != 0 || at.Stat(&st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      info.isExist = false;
      return 0;
    }
    if (err != ELOOP && err != EINVAL) {
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSStat: Error code %d: cannot examine '%s': %s\n", path, err);
    }
    errno = err;
    return -1;
  }
  info.isExist = true;
  info.path = path;
  info.type = TypeOf(st.st_mode);
  info.size = info.type == FT_DIR ? 0 : static_cast<uint64_t>(st.st_size);
  info.mtime = static_cast<uint32_t>(st.st_mtime);
  return 0;
}

int FSStamp(const qarnstring& path, FILE_STAMP& stamp) {
  Beneath at;
  if (at.Resolve(Native(path), path, __LINE__) != 0) return -1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (at.Stat(&st) != 0) return -1;
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  stamp.dev = static_cast<uint64_t>(st.st_dev);
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_ns = ns(st.st_mtim);
  stamp.ctime_ns = ns(st.st_ctim);
  stamp.links = static_cast<uint64_t>(st.st_nlink);
  const int64_t grain = st.st_ctim.tv_nsec != 0 ? 20000000 : is_fat ? 2000000000 : 1000000000;
  stamp.settled = stamp.ctime_ns + grain <= ns(now);
  return 0;
}

namespace {

// The watched folder's own path, as FSInit was given it.
bool IsWatchedPath(const std::string& native) {
  return InsideWatched(native) && Components(native, watch_root == "/" ? 0 : watch_root.size()).empty();
}

// Opens the watched folder's path as FSInit did, links followed: -1 with
// errno, ENOTDIR for anything but a folder there.
int OpenWatchedPath() { return open(watch_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

FOLDER_ID IdOf(const struct stat& st) {
  FOLDER_ID id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  return id;
}

}  // namespace

int FSHeldRoot(const qarnstring& path, FOLDER_ID& id) {
  if (!IsWatchedPath(Native(path))) return 1;
  const int fd = HeldRoot();
  if (fd < 0) return 1;
  struct stat st;
  const int r = fstat(fd, &st);
  close(fd);
  if (r != 0) return 1;
  id = IdOf(st);
  // A folder removed keeps its inode while it is held, with no name left.
  return st.st_nlink == 0 ? 2 : 0;
}

int FSRetakeRoot(const FOLDER_ID& want) {
  FOLDER_ID held;
  if (watch_root.empty()) return -1;
  if (FSHeldRoot(Utf8ToWide(watch_root), held) == 0 && held == want) return 0;
  const int fd = OpenWatchedPath();
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  struct stat st;
  // Examined on the descriptor opened: what the path named a moment later
  // does not count.
  if (fstat(fd, &st) != 0 || IdOf(st) != want) {
    close(fd);
    return 1;
  }
  HoldRoot(fd);
  return 0;
}

int FSRootDescriptor(const qarnstring& path) {
  if (!IsWatchedPath(Native(path))) {
    errno = ENOENT;
    return -1;
  }
  return HeldRoot();
}

int FSFolderId(const qarnstring& path, FOLDER_ID& id) {
  const std::string native = Native(path);
  if (RootHeld() && IsWatchedPath(native)) {
    // The watched folder's path is followed as it was at start-up: what it
    // names now, which need not be the folder held.
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return 1;
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSFolderId: Error code %d: cannot examine '%s': %s\n", path,
                 err);
      errno = err;
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) return 1;
    id = IdOf(st);
    return 0;
  }
  Beneath at;
  struct stat st;
  if (at.Resolve(native, path, __LINE__) != 0 || at.Stat(&st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return 1;
    if (err != ELOOP && err != EINVAL) {
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSFolderId: Error code %d: cannot examine '%s': %s\n", path,
                 err);
    }
    errno = err;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) return 1;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int FSMKDir(const qarnstring& path, bool isCreateParent) {
  if (isCreateParent) return FSMKDirP(path, nullptr, false, -1, -1, 0xffff);
  Beneath at;
  const bool resolved = at.Resolve(Native(path), path, __LINE__) == 0;
  if (resolved && (mkdirat(at.dir(), at.name(), 0777) == 0 || errno == EEXIST)) return 0;
  const int err = errno;
  if (err != ELOOP && err != EINVAL) {
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSMKDirP: error code %d: cannot create folder '%s': %s\n", path,
               err);
  }
  errno = err;
  return -1;
}

int FSMKDirP(const qarnstring& path, const wchar_t*, bool blForceCreate, int, int, uint16_t mode) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  const std::string native = Native(path);
  if (native.find('\0') != std::string::npos) {
    Beneath refused;
    refused.Resolve(native, path, __LINE__);  // logs the refusal, sets errno
    return -1;
  }
  const mode_t perms = mode == 0xffff ? 0777 : mode & 07777;
  // Down from "/" (or the current folder, for a relative path) one folder at
  // a time; beneath the watched folder no link is followed, the last
  // component's included: nothing is made behind one. A path inside the
  // watched folder starts at the folder held, never at its path.
  const bool absolute = native[0] == '/';
  const bool from_root = absolute && InsideWatched(native) && RootHeld();
  const std::vector<std::string> parts =
      Components(native, from_root && watch_root != "/" ? watch_root.size() : 0);
  int fd = from_root ? HeldRoot() : open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string prefix = from_root && watch_root != "/" ? watch_root : std::string();
  for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    prefix += (absolute || !prefix.empty() ? "/" : "") + part;
    const bool inside = absolute && StrictlyInside(prefix);
    int err = 0;
    if (inside) {
      Step();
      if (part == "..") {
        Beneath refused;
        refused.Resolve(native, path, __LINE__);  // logs the refusal
        err = EINVAL;
      }
    }
    struct stat st;
    const bool exists = err == 0 && fstatat(fd, part.c_str(), &st, inside ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (err == 0 && !exists && errno != ENOENT) err = errno;
    if (err == 0 && exists && !S_ISDIR(st.st_mode)) {
      if (S_ISLNK(st.st_mode)) {
        LogLinkRefused(path, __LINE__);
        err = ELOOP;
      } else if (!blForceCreate) {
        err = last ? EEXIST : ENOTDIR;
      } else {
        unlinkat(fd, part.c_str(), 0);
      }
    }
    if (err == 0 && !(exists && S_ISDIR(st.st_mode))) {
      if (mkdirat(fd, part.c_str(), perms) == 0) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP: %s\n", __LINE__,
                       Utf8ToWide(prefix).c_str());
      } else if (errno != EEXIST) {
        // Nothing below can be made either; errno keeps this folder's reason.
        err = errno;
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP fail: %s: %s\n", __LINE__,
                       Utf8ToWide(prefix).c_str(), Cause(err).c_str());
      }
    }
    const int next = err == 0 ? OpenFolderAt(fd, part, !inside) : -1;
    if (err == 0 && next < 0) {
      err = errno;
      if (err == ELOOP) LogLinkRefused(path, __LINE__);
    }
    close(fd);
    fd = next;
    errno = err;
  }
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

namespace {
// The start of every name FSMktemp makes.
const wchar_t* const kTempName = L"qtmp";
}  // namespace

int FSMktemp(const qarnstring& prefix, qarnstring& path) {
  static std::atomic<unsigned long> counter{0};
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMktemp: prefix [%s], path[%s]\n",
                 __LINE__, prefix.c_str(), path.c_str());
  // A folder another user owns could hand them what is written in it.
  Beneath at;
  struct stat st;
  if (at.Resolve(Native(prefix), prefix, __LINE__) == 0 && at.Stat(&st) == 0 && st.st_uid != geteuid()) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSMktemp: %s -- the folder belongs to another user (uid %d): no "
                   L"temporary file is made in it\n",
                   __LINE__, prefix.c_str(), static_cast<int>(st.st_uid));
    errno = EACCES;
    return -1;
  }
  const long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long n = counter.fetch_add(1);
    qarnstring candidate = prefix + L"/" + kTempName + std::to_wstring(pid) + L"_" + std::to_wstring(n);
    Beneath name;
    struct stat taken;
    if (name.Resolve(Native(candidate), candidate, __LINE__) == 0 && name.Stat(&taken) != 0 && errno == ENOENT) {
      path = candidate;
      return 0;
    }
  }
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSMktemp: %s -- %s\n", __LINE__,
                 L"", Cause(EEXIST).c_str());
  return -1;
}

int FSRemoveTemps(const qarnstring& prefix, const std::set<qarnstring>& keep) {
  return FSRemoveTempsBut(prefix, [&keep](const qarnstring& name) { return keep.count(name) != 0; });
}

int FSRemoveTempsBut(const qarnstring& prefix, const std::function<bool(const qarnstring& name)>& keep) {
  const qarnstring start = kTempName;
  std::vector<qarnstring> left;
  DIR_HANDLE dir;
  FSOpenDir(prefix, 0, dir);
  DIR_ENTRY entry;
  int read;
  while ((read = FSReadDir(dir, entry)) > 0) {
    if (entry.type == FT_FILE && entry.name.compare(0, start.size(), start) == 0 && !keep(entry.name)) {
      left.push_back(entry.name);
    }
  }
  FSCloseDir(dir);
  if (read < 0) return -1;
  int removed = 0;
  for (const qarnstring& name : left) removed += FSRemoveFile(prefix + L"/" + name) == 0 ? 1 : 0;
  return removed;
}

bool IsFileExist(const qarnstring& path) {
  Beneath at;
  struct stat st;
  return at.Resolve(Native(path), path, __LINE__) == 0 && at.Stat(&st) == 0;
}

int FSRemove(const qarnstring& path, bool allowundo) {
  if (path.empty()) return -1;
  const std::string native = Native(path);
  Beneath at;
  struct stat st;
  if (at.Resolve(native, path, __LINE__) != 0 || at.Stat(&st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return 0;
    if (err != ELOOP && err != EINVAL) {
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSRemove: error code %d: cannot examine '%s': %s\n", path, err);
    }
    errno = err;
    return -1;
  }
  if (allowundo) {
    pthread_mutex_lock(&trash_mutex);
    const TrashOutcome trashed = MoveToTrash(at, native);
    const int err = errno;
    pthread_mutex_unlock(&trash_mutex);
    if (trashed == kTrashed) return 0;
    // Gone meanwhile (a removal of the folder above it came first): what was
    // asked is done.
    if (trashed == kTrashFailed && err == ENOENT && at.Stat(&st) != 0 && errno == ENOENT) return 0;
    if (trashed == kTrashFailed) {
      // The removal was to be undoable: a trash that refused the entry (a
      // full disk, a refused record) must not turn it into a plain one.
      NoteLocalFailure(err, path);
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] file-op-win(%d): FSRemove: moving %s into the trash failed. error code %d: %s\n",
                     __LINE__, path.c_str(), err, Cause(err).c_str());
      return -3;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] file-op-win(%d): FSRemove: no usable trash for %s, removing it\n", __LINE__,
                   path.c_str());
  }
  if (S_ISDIR(st.st_mode)) return RemoveDirectoryRecursive(at.dir(), at.name(), native);
  if (!S_ISREG(st.st_mode)) return -1;
  if (unlinkat(at.dir(), at.name(), 0) != 0) {
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSRemove: error code %d: cannot remove '%s': %s\n", path, errno);
    return -1;
  }
  return 0;
}

int FSRemoveFile(const qarnstring& path) {
  Beneath at;
  if (path.empty()) return -1;
  if (at.Resolve(Native(path), path, __LINE__) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  // unlink(2) removes a link itself, never what it points to, and refuses a folder.
  if (unlinkat(at.dir(), at.name(), 0) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
  const int err = errno;
  LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSRemoveFile: error code %d: cannot remove '%s': %s\n", path, err);
  errno = err;
  return -1;
}

namespace {

// Resolves both ends of a move; false (logged, errno set) when either is
// refused or missing on the way.
bool ResolveBoth(Beneath& from_at, const qarnstring& from, Beneath& to_at, const qarnstring& to, int line) {
  return from_at.Resolve(Native(from), from, line) == 0 && to_at.Resolve(Native(to), to, line) == 0;
}

void LogMoveFailed(int line, const qarnstring& from, const qarnstring& to, int err) {
  // The folder that refused the new name is where a lasting cause lies.
  NoteLocalFailure(err, to);
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] file-op-win(%d): FSRename: error code %d: cannot move '%s' to '%s': %s\n", line, err,
                 from.c_str(), to.c_str(), Cause(err).c_str());
}

}  // namespace

int FSRename(const qarnstring& from, const qarnstring& to) {
  Beneath from_at, to_at;
  if (!ResolveBoth(from_at, from, to_at, to, __LINE__) ||
      renameat(from_at.dir(), from_at.name(), to_at.dir(), to_at.name()) != 0) {
    const int err = errno;
    if (err != ELOOP && err != EINVAL) LogMoveFailed(__LINE__, from, to, err);
    errno = err;
    return -1;
  }
  return 0;
}

int FSRenameNoReplace(const qarnstring& from, const qarnstring& to) {
  Beneath from_at, to_at;
  const int result = ResolveBoth(from_at, from, to_at, to, __LINE__)
                         ? RenameNoReplace(from_at.dir(), from_at.name(), to_at.dir(), to_at.name())
                         : -1;
  if (result < 0) {
    const int err = errno;
    if (err != ELOOP && err != EINVAL) LogMoveFailed(__LINE__, from, to, err);
    errno = err;  // callers name the cause
  }
  return result;
}

int FSUTime(const qarnstring& path, long /*atime*/, long mtime) {
  uint32_t seconds = static_cast<uint32_t>(mtime);
  if (is_fat) seconds &= ~1u;
  Beneath at;
  if (at.Resolve(Native(path), path, __LINE__) != 0) {
    const int err = errno;
    if (err != ELOOP && err != EINVAL) {
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSUTime: error code %d: cannot set the time of '%s': %s\n",
                 path, err);
    }
    errno = err;
    return -1;
  }
  struct stat st;
  // A folder's time is not set, as the design's open for attribute writing
  // refuses folders: the entries made in a folder change its time anyway,
  // and a time set here would reach the folder watcher as a change of its
  // own. That is expected, not an error: -1 with EISDIR, logged for
  // debugging only.
  if (at.Stat(&st) == 0 && S_ISDIR(st.st_mode)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] file-op-win(%d): FSUTime: '%s' is a folder: its time is not set\n", __LINE__,
                   path.c_str());
    errno = EISDIR;
    return -1;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(at.dir(), at.name(), times, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSUTime: error code %d: cannot set the time of '%s': %s\n", path,
             err);
  errno = err;
  return -1;
}

int FSOpenDir(const qarnstring& path, int flag, DIR_HANDLE& dir) {
  FSCloseDir(dir);
  dir.path = path;
  dir.flag = flag;
  dir.closed = false;
  return 0;
}

int FSReadDir(DIR_HANDLE& dir, DIR_ENTRY& entry) {
  if (dir.closed || dir.path.empty()) return -1;
  if (!dir.handle) {
    Beneath at;
    if (at.Resolve(Native(dir.path), dir.path, __LINE__) != 0) return -1;
    const int fd = openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at.inside() ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    dir.handle = fdopendir(fd);
    if (!dir.handle) {
      close(fd);
      return -1;
    }
  }
  DIR* listing = Listing(dir);
  while (true) {
    errno = 0;
    struct dirent* found = readdir(listing);
    if (!found) return errno == 0 ? 0 : -1;
    struct stat st;
    const bool want_stat = (dir.flag & 1) != 0 || found->d_type == DT_UNKNOWN;
    if (want_stat) {
      if (fstatat(dirfd(listing), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the folder was read
        return -1;
      }
    } else {
      st.st_mode = DTTOIF(found->d_type);
    }
    Utf8ToWide(found->d_name, entry.name);
    entry.type = TypeOf(st.st_mode);
    entry.mtime = 0;
    entry.size = 0;
    entry.dev = entry.ino = entry.links = 0;
    if (dir.flag & 1) {
      entry.mtime = static_cast<uint32_t>(st.st_mtime);
      entry.dev = static_cast<uint64_t>(st.st_dev);
      entry.ino = static_cast<uint64_t>(st.st_ino);
      entry.links = static_cast<uint64_t>(st.st_nlink);
      if (entry.type == FT_FILE) entry.size = static_cast<uint64_t>(st.st_size);
    }
    return 1;
  }
}

void FSCloseDir(DIR_HANDLE& dir) {
  if (dir.handle) closedir(Listing(dir));
  dir.handle = nullptr;
  dir.closed = true;
  dir.path.clear();
}

namespace {

// The entries of folder `path` ("." and ".." left out), read whole and the
// folder closed again; false (logged) when it cannot be listed.
bool ListFolder(const qarnstring& path, std::vector<DIR_ENTRY>& entries) {
  DIR_HANDLE listing;
  FSOpenDir(path, 0, listing);
  DIR_ENTRY entry;
  int read = FSReadDir(listing, entry);
  if (read < 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): TraverseDir: cannot list '%s'. error code %d: %s\n", __LINE__,
                   path.c_str(), err, Cause(err).c_str());
    FSCloseDir(listing);
    return false;
  }
  for (; read > 0; read = FSReadDir(listing, entry)) {
    if (entry.name != L"." && entry.name != L"..") entries.push_back(std::move(entry));
  }
  FSCloseDir(listing);
  return true;
}

}  // namespace

int TraverseDir(const qarnstring& dir, int (*fn)(const qarnstring& path, void* pPriv), void* pPriv) {
  if (fn(dir, pPriv) != 0) return -2;
  FILE_INFO info;
  if (FSStat(dir, info) != 0 || !info.isExist || info.type != FT_DIR) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] file-op-win(%d): TraverseDir: '%s' is not directory, stop here\n",
                   __LINE__, dir.c_str());
    return 0;
  }
  // Without recursion, one folder open at a time, and one path that grows
  // and shrinks as the walk goes down and up: a tree thousands of folders
  // deep costs memory for its entries, not for its depth times its entries.
  struct Level {
    std::vector<DIR_ENTRY> entries;
    size_t next = 0;
    size_t path_size = 0;  // the size of `path` naming this folder
  };
  std::vector<Level> levels(1);
  if (!ListFolder(dir, levels.back().entries)) return -1;
  qarnstring path = dir;
  levels.back().path_size = path.size();
  while (!levels.empty()) {
    Level& level = levels.back();
    path.resize(level.path_size);
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const DIR_ENTRY& entry = level.entries[level.next++];
    path += L"/";
    path += entry.name;
    // A refused entry ends the loop over its folder only.
    bool stop = false;
    if (entry.type == FT_DIR) {
      Level below;
      const int r = fn(path, pPriv);
      stop = r != 0 && r != kTraverseSkip;
      if (r == 0 && FSStat(path, info) == 0 && info.isExist && info.type == FT_DIR && ListFolder(path, below.entries)) {
        // An unreadable sub-folder is logged and skipped: its siblings go on.
        below.path_size = path.size();
        levels.push_back(std::move(below));
        continue;
      }
    } else {
      const int r = fn(path, pPriv);
      stop = r != 0 && r != kTraverseSkip;
    }
    if (stop) {
      Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] file-op-win(%d): TraverseDir: stopped at '%s'\n", __LINE__,
                     path.c_str());
      level.next = level.entries.size();
    }
  }
  return 0;
}

int FSCopy(const qarnstring& from, const qarnstring& to, bool isDelOrigin) {
  FILE* in = FSOpenRead(from);
  if (!in) {
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSCopy: Invalid source. Error code %d: cannot read '%s': %s\n",
               from, errno);
    return -1;
  }
  const std::string target = Native(to);
  struct stat source;
  const bool known = fstat(fileno(in), &source) == 0;
  Beneath at;
  const int out =
      at.Resolve(target, to, __LINE__) != 0 ? -1 : OpenRegular(at, OpenMode::kWrite, known ? &source : nullptr);
  if (out < 0) {
    LogFailure(__LINE__,
               L"[ERROR] file-op-win(%d): FSCopy: Invalid destination. Error code %d: cannot write '%s': %s\n", to,
               errno);
    fclose(in);
    return -1;
  }
  const int src = fileno(in);
  int result = 0;
  uint64_t copied = 0;
  char buf[8192];
  while (result == 0) {
    const ssize_t got = read(src, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSCopy: ReadFile failed with error code %d: '%s': %s\n", from,
                 errno);
      result = -1;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = LimitedWrite(out, target, copied, buf + done, static_cast<size_t>(got - done));
      if (put <= 0) {
        LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d: '%s': %s\n", to,
                   errno);
        result = -1;
        break;
      }
      done += put;
      copied += static_cast<uint64_t>(put);
    }
  }
  fclose(in);
  if (close(out) != 0 && result == 0) {
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d: '%s': %s\n", to,
               errno);
    result = -1;
  }
  if (result == 0 && isDelOrigin) {
    Beneath origin;
    if (origin.Resolve(Native(from), from, __LINE__) != 0 || unlinkat(origin.dir(), origin.name(), 0) != 0) {
      LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSCopy: DeleteFile failed with error code %d: '%s': %s\n",
                 from, errno);
      return -1;
    }
  }
  return result;
}

FILE* FSOpenRead(const qarnstring& path) { return OpenStream(path, OpenMode::kRead, __LINE__); }

FILE* FSOpenWrite(const qarnstring& path) { return OpenStream(path, OpenMode::kWrite, __LINE__); }

FILE* FSOpenAppend(const qarnstring& path) { return OpenStream(path, OpenMode::kAppend, __LINE__); }

int FSSyncFile(FILE* fp) {
  if (std::fflush(fp) != 0 || fsync(DescriptorOf(fp)) != 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSSyncFile: error code %d: %s\n", __LINE__,
                   err, Cause(err).c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int FSMoveToTrash(const qarnstring& path) {
  const std::string native = Native(path);
  Beneath at;
  if (path.empty() || at.Resolve(native, path, __LINE__) != 0) return -1;
  pthread_mutex_lock(&trash_mutex);
  const TrashOutcome trashed = MoveToTrash(at, native);
  pthread_mutex_unlock(&trash_mutex);
  if (trashed == kTrashed) return 0;
  return trashed == kNoTrash ? 1 : -1;
}

int FSSyncPath(const qarnstring& path) {
  FILE* fp = FSOpenRead(path);
  if (!fp) return -1;
  int r = fsync(fileno(fp)) == 0 ? 0 : -1;
  uint64_t budget = 0;
  bool at_sync = false;
  struct stat st;
  if (r == 0 && FullDiskFor(Native(path), budget, at_sync) && at_sync && fstat(fileno(fp), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) > budget) {
    errno = ENOSPC;  // the test seam's disk found no room as the writes went out
    r = -1;
  }
  const int err = errno;
  fclose(fp);
  if (r != 0) NoteLocalFailure(err, path);
  errno = err;
  return r;
}

int FSFolderWritable(const qarnstring& path) {
  Beneath at;
  if (path.empty() || at.Resolve(Native(path), path, __LINE__) != 0) return errno != 0 ? errno : EINVAL;
  // The effective ids decide, as they do for the daemon's own writes.
  return faccessat(at.dir(), at.name(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int FSFreeBytes(const qarnstring& path, uint64_t& bytes) {
  const std::string native = Native(path);
  struct statvfs vfs;
  if (statvfs(native.c_str(), &vfs) != 0) return -1;
  bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The test seam's disk holds no more than its budget for a new file, as
  // a whole whichever paths it fails: its room comes back when it is lifted.
  uint64_t budget = 0;
  bool at_sync = false;
  if (FullDiskFor(native, budget, at_sync, true) && budget < bytes) bytes = budget;
  return 0;
}

int FSSyncDir(const qarnstring& path) {
  Beneath at;
  if (path.empty() || at.Resolve(Native(path), path, __LINE__) != 0) return -1;
  const int fd = openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = fsync(fd) == 0 ? 0 : -1;
  close(fd);
  return r;
}

int FSRemoveEmptyDir(const qarnstring& path) {
  Beneath at;
  if (path.empty() || at.Resolve(Native(path), path, __LINE__) != 0) return -1;
  return unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

void FSSetStepHook(std::function<void()> hook) { step_hook = std::move(hook); }

void FSSetFullDiskControl(const std::string& control) {
  full_disk_control = control;
  if (!full_disk_control.empty()) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] file-op-win(%d): test seam: writes fail as on a full disk while %s exists\n", __LINE__,
                   Utf8ToWide(full_disk_control).c_str());
  }
}

namespace {

// The permission bits a file made new gets: 0666 less the process's umask,
// read once from the kernel (without changing it, so threads never race).
mode_t NewFileMode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* fp = fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      while (fgets(line, sizeof line, fp)) {
        if (sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value);
          break;
        }
      }
      fclose(fp);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Sets the permission bits of the regular file `at` (never following a link).
int ChangeMode(const Beneath& at, mode_t mode) {
  const int fd = openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int r = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
  if (r == 0 && (st.st_mode & 07777) != mode) r = fchmod(fd, mode);
  const int err = errno;
  close(fd);
  errno = err;
  return r;
}

}  // namespace

unsigned FSFileMode(const qarnstring& path) {
  Beneath at;
  struct stat st;
  if (at.Resolve(Native(path), path, __LINE__) != 0 || at.Stat(&st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_mode & 0777;
}

int FSPlaceFile(const qarnstring& from, const qarnstring& to, unsigned fallback_mode) {
  Beneath from_at, to_at;
  if (!ResolveBoth(from_at, from, to_at, to, __LINE__)) return -1;
  // Never a set-user or set-group bit: the content came from elsewhere.
  struct stat replaced;
  const mode_t mode = to_at.Stat(&replaced) == 0 && S_ISREG(replaced.st_mode) ? replaced.st_mode & 0777
                      : fallback_mode != 0                                    ? (fallback_mode & 0777)
                                                                              : NewFileMode();
  if (ChangeMode(from_at, mode) != 0 || renameat(from_at.dir(), from_at.name(), to_at.dir(), to_at.name()) != 0) {
    const int err = errno;
    LogMoveFailed(__LINE__, from, to, err);
    errno = err;
    return -1;
  }
  return 0;
}

namespace {

// Whether `st` is still the regular file `was` describes.
bool StillAsJudged(const struct stat& st, const FILE_INFO& was) {
  return was.isExist && was.type == FT_FILE && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == was.size &&
         static_cast<uint32_t>(st.st_mtime) == was.mtime;
}

}  // namespace

int FSPlaceFileOver(const qarnstring& from, const qarnstring& to, const FILE_INFO& was, unsigned fallback_mode) {
  Beneath from_at, to_at;
  if (!ResolveBoth(from_at, from, to_at, to, __LINE__)) return -1;
  struct stat there;
  const bool present = to_at.Stat(&there) == 0;
  if (present && !StillAsJudged(there, was)) return 1;
  const mode_t mode = present ? there.st_mode & 0777 : fallback_mode != 0 ? (fallback_mode & 0777) : NewFileMode();
  int err = 0;
  if (ChangeMode(from_at, mode) != 0) {
    err = errno;
  } else if (!present) {
    // Nothing there when it was judged: whatever appears since stays.
    const int r = RenameNoReplace(from_at.dir(), from_at.name(), to_at.dir(), to_at.name());
    if (r >= 0) return r;
    err = errno;
  } else if (to_at.Stat(&there) != 0 || !StillAsJudged(there, was)) {
    // Changed while the mode was set. (The file judged is replaced by a
    // plain rename: an exchange would show the watcher a removal of the
    // path.)
    return 1;
  } else if (renameat(from_at.dir(), from_at.name(), to_at.dir(), to_at.name()) == 0) {
    return 0;
  } else {
    err = errno;
  }
  LogMoveFailed(__LINE__, from, to, err);
  errno = err;
  return -1;
}

int FSMKPrivateDir(const qarnstring& path) {
  Beneath at;
  const bool resolved = at.Resolve(Native(path), path, __LINE__) == 0;
  if (resolved && mkdirat(at.dir(), at.name(), 0700) == 0) return 0;
  if (!resolved || errno != EEXIST) {
    const int err = errno;
    if (err == ELOOP || err == EINVAL) return -1;  // logged by the resolution
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSMKDirP: error code %d: cannot create folder '%s': %s\n", path, err);
    errno = err;
    return -1;
  }
  struct stat st;
  if (at.Stat(&st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return 1;
  if ((st.st_mode & 07777) == 0700) return 0;
  // Opened for reading (fchmod refuses an O_PATH descriptor), never through
  // a link: the folder examined above, or nothing.
  const int fd = openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  const int r = fstat(fd, &opened) == 0 && opened.st_uid == geteuid() ? fchmod(fd, 0700) : (errno = EPERM, -1);
  const int err = errno;
  close(fd);
  if (r != 0) {
    LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSMKPrivateDir: error code %d: cannot close '%s' to others: %s\n",
               path, err);
    errno = err;
    return -1;
  }
  return 0;
}

int FSKeepPrivate(const qarnstring& path) {
  Beneath at;
  struct stat st;
  if (at.Resolve(Native(path), path, __LINE__) != 0 || at.Stat(&st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 077) == 0) return 0;
  // No descriptor of the file itself is opened and closed here: closing one
  // would drop the locks a database connection of this process holds on it.
  if (fchmodat(at.dir(), at.name(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  LogFailure(__LINE__, L"[ERROR] file-op-win(%d): FSKeepPrivate: error code %d: cannot close '%s' to others: %s\n", path,
             err);
  errno = err;
  return -1;
}
