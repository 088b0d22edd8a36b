#include "file-op.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"file_op_debug";
bool is_fat = false;
// The watched folder as FSInit was given it, without a trailing "/"; empty
// before FSInit. Written at start-up before other threads run.
std::string watch_root;

// File-system magic numbers of the FAT family (linux/magic.h).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

std::string Native(const qarnstring& path) { return WideToUtf8(path); }

int Errno() { return errno; }

// True when `native` is the watched folder or lies beneath it.
bool InsideWatched(const std::string& native) {
  if (watch_root.empty()) return false;
  if (watch_root == "/") return true;
  return native.compare(0, watch_root.size(), watch_root) == 0 &&
         (native.size() == watch_root.size() || native[watch_root.size()] == '/');
}

// True when a folder component of `native` below the watched folder is a
// symbolic link: the path would lead out of the tree (or elsewhere in it)
// through a link, which is never followed. Components that do not exist end
// the test; the watched folder's own path is not examined.
bool BehindLink(const std::string& native) {
  if (watch_root.empty()) return false;
  const size_t base = watch_root == "/" ? 0 : watch_root.size();
  if (base > 0 && (native.size() <= base || native.compare(0, base, watch_root) != 0 || native[base] != '/')) {
    return false;
  }
  for (size_t slash = native.find('/', base + 1); slash != std::string::npos;
       slash = native.find('/', slash + 1)) {
    if (native[slash - 1] == '/') continue;  // "//" in the path
    struct stat st;
    if (lstat(native.substr(0, slash).c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Refuses a path that holds a NUL (the system would see only the part before
// it, another path: errno EINVAL) or that leads through a link inside the
// watched folder (errno ELOOP), and logs it.
bool Refused(const std::string& native, const qarnstring& path, int line) {
  if (native.find('\0') != std::string::npos) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): a path holding a NUL is refused: '%s'\n",
                   line, path.c_str());
    errno = EINVAL;
    return true;
  }
  if (!BehindLink(native)) return false;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): '%s' lies behind a symbolic link, refused\n",
                 line, path.c_str());
  errno = ELOOP;
  return true;
}

// How OpenRegular opens a file.
enum class OpenMode {
  kRead,    // reading
  kWrite,   // writing, created or emptied
  kAppend,  // appending, created when missing
};

// Opens regular file `native`; -1 (errno set) for anything else. O_NONBLOCK
// keeps the open of a FIFO from waiting for the other end, a link is never
// followed, and the kind is checked on the open descriptor itself, so
// nothing can swap it in between. A file is emptied only after that check,
// so neither a FIFO nor a device is ever opened for good. When `source` is
// given, the same file as it is refused before anything is cut.
int OpenRegular(const std::string& native, OpenMode mode, const struct stat* source = nullptr) {
  int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (mode == OpenMode::kRead) flags |= O_RDONLY;
  if (mode == OpenMode::kWrite) flags |= O_WRONLY | O_CREAT;
  if (mode == OpenMode::kAppend) flags |= O_WRONLY | O_CREAT | O_APPEND;
  const int fd = open(native.c_str(), flags, 0666);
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
// Inert unless FSInit found QARN_FAIL_WRITES naming a control file (see
// file-op.h). Files created for writing then go through LimitedWrite, which
// asks WritableBytes before every write.

std::string full_disk_control;  // empty: the seam is inert; set by FSInit

// What the control file says for the file at `native`: nothing (false) when
// it is missing or names a text `native` does not contain; else the number
// of bytes such a file may hold and whether they are refused at the sync
// ("sync" first) instead of at the write.
bool FullDiskFor(const std::string& native, uint64_t& budget, bool& at_sync) {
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
  return only.empty() || native.find(only) != std::string::npos;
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
  if (Refused(native, path, line)) return nullptr;
  const int fd = OpenRegular(native, mode);
  if (fd < 0) return nullptr;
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
// it. Every step works relative to an open folder and never follows a link,
// so a folder swapped for a link meanwhile is refused, not entered.
int RemoveDirectoryRecursive(int parent_fd, const char* name) {
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   Errno());
    if (fd >= 0) close(fd);
    return -1;
  }
  int result = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (RemoveDirectoryRecursive(dirfd(dir), entry->d_name) != 0) result = -1;
    } else if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): DeleteFile: error code %d\n",
                     __LINE__, Errno());
      result = -1;
    }
  }
  closedir(dir);
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n",
                   __LINE__, Errno());
    result = -1;
  }
  return result;
}

// rename(2) that never replaces: 0 moved, 1 `to` exists, -1 other failure
// (errno set). Where the file system lacks RENAME_NOREPLACE, a hard link
// plus unlink gives the same guarantee for non-folders.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  if (link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? 1 : -1;
  if (unlink(from.c_str()) != 0) {
    const int saved = errno;
    unlink(to.c_str());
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
pthread_mutex_t trash_mutex = PTHREAD_MUTEX_INITIALIZER;

bool IsRealDir(const std::string& path, struct stat* st) {
  return lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// Creates `path` (mode 0700) unless it is a folder already; never follows a link.
bool EnsurePrivateDir(const std::string& path) {
  struct stat st;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && IsRealDir(path, &st);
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

// The trash folder to use for an entry on device `dev`, and the form of the
// recorded path (relative to `top` when it is a top-directory trash). Empty
// when no trash on that file system can be used. A trash inside the watched
// folder is never used: what went into it would be synchronised back as new
// files, bringing a removal back to every client.
std::string FindTrash(const std::string& path, dev_t dev, std::string* top) {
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
    const std::string trash = data_home + "/Trash";
    if (st.st_dev == dev && made && EnsurePrivateDir(trash)) return trash;
  }
  const std::string mount = TopDirOf(path, dev);
  if (InsideWatched(mount)) return std::string();
  const std::string base = mount == "/" ? std::string() : mount;
  const std::string uid = std::to_string(static_cast<unsigned long>(getuid()));
  // An administrator-made $top/.Trash (sticky, not a link) holds one folder per user.
  const std::string shared = base + "/.Trash";
  if (IsRealDir(shared, &st) && (st.st_mode & S_ISVTX) && st.st_dev == dev &&
      EnsurePrivateDir(shared + "/" + uid)) {
    *top = mount;
    return shared + "/" + uid;
  }
  const std::string own = base + "/.Trash-" + uid;
  if (EnsurePrivateDir(own) && IsRealDir(own, &st) && st.st_dev == dev && st.st_uid == getuid()) {
    *top = mount;
    return own;
  }
  return std::string();
}

// Outcomes of MoveToTrash.
enum TrashOutcome {
  kTrashed = 0,    // the entry is in the trash
  kNoTrash = 1,    // no trash on its file system can be used: nothing changed
  kTrashFailed = -1,  // a usable trash refused the entry: nothing changed
};

// Moves `path` into the trash.
TrashOutcome MoveToTrash(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return kTrashFailed;
  std::string top;
  const std::string trash = FindTrash(path, st.st_dev, &top);
  if (trash.empty() || !EnsurePrivateDir(trash + "/files") || !EnsurePrivateDir(trash + "/info")) {
    return kNoTrash;
  }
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
    const std::string info = trash + "/info/" + entry + ".trashinfo";
    // The record is made exclusively first: it reserves the name.
    const int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return kTrashFailed;
    }
    const bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    const bool closed = close(fd) == 0;
    const std::string target = trash + "/files/" + entry;
    const int moved = written && closed ? RenameNoReplace(path, target) : -1;
    if (moved == 0) return kTrashed;
    const int saved = errno;
    unlink(info.c_str());
    if (moved == 1) continue;  // a stray entry without record holds the name
    // A trash across a mount boundary (a bind mount of one file system) is
    // no trash for this entry.
    return moved < 0 && saved == EXDEV ? kNoTrash : kTrashFailed;
  }
  return kTrashFailed;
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
  struct statfs fs;
  if (statfs(Native(root).c_str(), &fs) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): GetVolumeInformation: Error code %d\n", __LINE__, Errno());
    return -1;
  }
  watch_root = Native(root);
  while (watch_root.size() > 1 && watch_root.back() == '/') watch_root.pop_back();
  const char* control = getenv("QARN_FAIL_WRITES");
  full_disk_control = control && control[0] == '/' ? control : "";
  if (!full_disk_control.empty()) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] file-op-win(%d): test seam: writes fail as on a full disk while %s exists\n", __LINE__,
                   Utf8ToWide(full_disk_control).c_str());
  }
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
  const std::string native = Native(path);
  if (Refused(native, path, __LINE__)) return -1;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      info.isExist = false;
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSStat: Failed on %s. Error code %d\n", __LINE__,
                   path.c_str(), Errno());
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
  const std::string native = Native(path);
  if (Refused(native, path, __LINE__)) return -1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) return -1;
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  stamp.dev = static_cast<uint64_t>(st.st_dev);
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_ns = ns(st.st_mtim);
  stamp.ctime_ns = ns(st.st_ctim);
  const int64_t grain = st.st_ctim.tv_nsec != 0 ? 20000000 : is_fat ? 2000000000 : 1000000000;
  stamp.settled = stamp.ctime_ns + grain <= ns(now);
  return 0;
}

int FSFolderId(const qarnstring& path, FOLDER_ID& id) {
  const std::string native = Native(path);
  if (Refused(native, path, __LINE__)) return -1;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 1;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSFolderId: Failed on %s. Error code %d\n",
                   __LINE__, path.c_str(), Errno());
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) return 1;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int FSMKDir(const qarnstring& path, bool isCreateParent) {
  if (isCreateParent) return FSMKDirP(path, nullptr, false, -1, -1, 0xffff);
  const std::string native = Native(path);
  if (Refused(native, path, __LINE__)) return -1;
  if (mkdir(native.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSMKDirP: error code %d\n",
                 __LINE__, Errno());
  return -1;
}

int FSMKDirP(const qarnstring& path, const wchar_t*, bool blForceCreate, int, int, uint16_t) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string copy = Native(path);
  // Every component counts here, the last one too: nothing is made behind a link.
  if (Refused(copy + "/", path, __LINE__)) return -1;
  // The leading "/" is never created; each later "/" and the end mark a prefix.
  for (size_t i = 1; i <= copy.size(); ++i) {
    if (i < copy.size() && copy[i] != '/') continue;
    const bool last = i == copy.size() || i + 1 == copy.size();
    const std::string prefix = copy.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;  // "//" in the path
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (last) break;
        continue;
      }
      if (!blForceCreate) {
        errno = last ? EEXIST : ENOTDIR;
        return -1;
      }
      unlink(prefix.c_str());
    }
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      // Nothing below can be made either; errno keeps this folder's reason.
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                     __LINE__, Utf8ToWide(prefix).c_str());
      return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP: %s\n", __LINE__,
                   Utf8ToWide(prefix).c_str());
    if (last) break;
  }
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
  const long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long n = counter.fetch_add(1);
    qarnstring candidate = prefix + L"/" + kTempName + std::to_wstring(pid) + L"_" + std::to_wstring(n);
    struct stat st;
    if (lstat(Native(candidate).c_str(), &st) != 0 && errno == ENOENT) {
      path = candidate;
      return 0;
    }
  }
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSMktemp: %s -- %s\n", __LINE__,
                 L"", Utf8ToWide(strerror(EEXIST)).c_str());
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
  struct stat st;
  return lstat(Native(path).c_str(), &st) == 0;
}

int FSRemove(const qarnstring& path, bool allowundo) {
  if (path.empty()) return -1;
  FILE_INFO info;
  if (FSStat(path, info) != 0) return -1;
  if (!info.isExist) return 0;
  const std::string native = Native(path);
  if (allowundo) {
    pthread_mutex_lock(&trash_mutex);
    const TrashOutcome trashed = MoveToTrash(native);
    const int err = errno;
    pthread_mutex_unlock(&trash_mutex);
    if (trashed == kTrashed) return 0;
    // Gone meanwhile (a removal of the folder above it came first): what was
    // asked is done.
    if (trashed == kTrashFailed && err == ENOENT && !IsFileExist(path)) return 0;
    if (trashed == kTrashFailed) {
      // The removal was to be undoable: a trash that refused the entry (a
      // full disk, a refused record) must not turn it into a plain one.
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] file-op-win(%d): FSRemove: moving %s into the trash failed. error code %d\n",
                     __LINE__, path.c_str(), err);
      return -3;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] file-op-win(%d): FSRemove: no usable trash for %s, removing it\n", __LINE__,
                   path.c_str());
  }
  if (info.type == FT_DIR) return RemoveDirectoryRecursive(AT_FDCWD, native.c_str());
  if (info.type != FT_FILE) return -1;
  if (unlink(native.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSRemove: failed on %s. error code %d\n",
                   __LINE__, path.c_str(), Errno());
    return -1;
  }
  return 0;
}

int FSRemoveFile(const qarnstring& path) {
  const std::string native = Native(path);
  if (path.empty() || Refused(native, path, __LINE__)) return -1;
  // unlink(2) removes a link itself, never what it points to, and refuses a folder.
  if (unlink(native.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSRemoveFile: failed on %s. error code %d\n",
                 __LINE__, path.c_str(), Errno());
  return -1;
}

int FSRename(const qarnstring& from, const qarnstring& to) {
  const std::string source = Native(from);
  const std::string target = Native(to);
  if (Refused(source, from, __LINE__) || Refused(target, to, __LINE__)) return -1;
  if (rename(source.c_str(), target.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSRename: error code %d\n",
                   __LINE__, Errno());
    return -1;
  }
  return 0;
}

int FSRenameNoReplace(const qarnstring& from, const qarnstring& to) {
  const std::string source = Native(from);
  const std::string target = Native(to);
  if (Refused(source, from, __LINE__) || Refused(target, to, __LINE__)) return -1;
  const int result = RenameNoReplace(source, target);
  if (result < 0) {
    const int err = errno;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSRename: error code %d\n",
                   __LINE__, err);
    errno = err;  // callers name the cause
  }
  return result;
}

int FSUTime(const qarnstring& path, long /*atime*/, long mtime) {
  uint32_t seconds = static_cast<uint32_t>(mtime);
  if (is_fat) seconds &= ~1u;
  const std::string native = Native(path);
  if (Refused(native, path, __LINE__)) return -1;
  struct stat st;
  // A folder's time is not set, as the design's open for attribute writing
  // refuses folders: the entries made in a folder change its time anyway,
  // and a time set here would reach the folder watcher as a change of its
  // own. That is expected, not an error: -1 with EISDIR, logged for
  // debugging only.
  if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] file-op-win(%d): FSUTime: '%s' is a folder: its time is not set\n", __LINE__,
                   path.c_str());
    errno = EISDIR;
    return -1;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSUTime: error code %d\n",
                 __LINE__, Errno());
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
    const std::string native = Native(dir.path);
    if (Refused(native, dir.path, __LINE__)) return -1;
    dir.handle = opendir(native.c_str());
    if (!dir.handle) return -1;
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
    if (dir.flag & 1) {
      entry.mtime = static_cast<uint32_t>(st.st_mtime);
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

int TraverseDir(const qarnstring& dir, int (*fn)(const qarnstring& path, void* pPriv), void* pPriv) {
  if (fn(dir, pPriv) != 0) return -2;
  FILE_INFO info;
  if (FSStat(dir, info) != 0 || !info.isExist || info.type != FT_DIR) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] file-op-win(%d): TraverseDir: '%s' is not directory, stop here\n",
                   __LINE__, dir.c_str());
    return 0;
  }
  DIR_HANDLE listing;
  FSOpenDir(dir, 0, listing);
  DIR_ENTRY entry;
  int read = FSReadDir(listing, entry);
  if (read < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): TraverseDir: cannot list '%s'. error code %d\n", __LINE__,
                   dir.c_str(), Errno());
    FSCloseDir(listing);
    return -1;
  }
  for (; read > 0; read = FSReadDir(listing, entry)) {
    if (entry.name == L"." || entry.name == L"..") continue;
    const qarnstring child = dir + L"/" + entry.name;
    if (entry.type == FT_DIR) {
      const int result = TraverseDir(child, fn, pPriv);
      if (result == -1) continue;  // unreadable sub-folder: logged, siblings go on
      if (result < 0) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       L"[NOTE] file-op-win(%d): TraverseDir: stopped at '%s'\n", __LINE__,
                       child.c_str());
        break;
      }
    } else if (fn(child, pPriv) != 0) {
      Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] file-op-win(%d): TraverseDir: stopped at '%s'\n",
                     __LINE__, child.c_str());
      break;
    }
  }
  FSCloseDir(listing);
  return 0;
}

int FSCopy(const qarnstring& from, const qarnstring& to, bool isDelOrigin) {
  FILE* in = FSOpenRead(from);
  if (!in) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSCopy: Invalid source. Error code %d\n", __LINE__, Errno());
    return -1;
  }
  const std::string target = Native(to);
  struct stat source;
  const bool known = fstat(fileno(in), &source) == 0;
  const int out =
      Refused(target, to, __LINE__) ? -1 : OpenRegular(target, OpenMode::kWrite, known ? &source : nullptr);
  if (out < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSCopy: Invalid destination. Error code %d\n", __LINE__,
                   Errno());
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
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] file-op-win(%d): FSCopy: ReadFile failed with error code %d\n", __LINE__,
                     Errno());
      result = -1;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = LimitedWrite(out, target, copied, buf + done, static_cast<size_t>(got - done));
      if (put <= 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d\n",
                       __LINE__, Errno());
        result = -1;
        break;
      }
      done += put;
      copied += static_cast<uint64_t>(put);
    }
  }
  fclose(in);
  if (close(out) != 0 && result == 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSCopy: WriteFile failed with error code %d\n", __LINE__,
                   Errno());
    result = -1;
  }
  if (result == 0 && isDelOrigin && unlink(Native(from).c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): FSCopy: DeleteFile failed with error code %d\n", __LINE__,
                   Errno());
    return -1;
  }
  return result;
}

FILE* FSOpenRead(const qarnstring& path) { return OpenStream(path, OpenMode::kRead, __LINE__); }

FILE* FSOpenWrite(const qarnstring& path) { return OpenStream(path, OpenMode::kWrite, __LINE__); }

FILE* FSOpenAppend(const qarnstring& path) { return OpenStream(path, OpenMode::kAppend, __LINE__); }

int FSSyncFile(FILE* fp) {
  if (std::fflush(fp) != 0 || fsync(DescriptorOf(fp)) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSSyncFile: error code %d\n", __LINE__,
                   Errno());
    return -1;
  }
  return 0;
}

int FSMoveToTrash(const qarnstring& path) {
  const std::string native = Native(path);
  if (path.empty() || Refused(native, path, __LINE__)) return -1;
  pthread_mutex_lock(&trash_mutex);
  const TrashOutcome trashed = MoveToTrash(native);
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
  errno = err;
  return r;
}

int FSSyncDir(const qarnstring& path) {
  const std::string native = Native(path);
  if (path.empty() || Refused(native, path, __LINE__)) return -1;
  const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = fsync(fd) == 0 ? 0 : -1;
  close(fd);
  return r;
}

int FSRemoveEmptyDir(const qarnstring& path) {
  const std::string native = Native(path);
  if (path.empty() || Refused(native, path, __LINE__)) return -1;
  return rmdir(native.c_str()) == 0 ? 0 : -1;
}
