#include "file-op.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"file_op_debug";
bool is_fat = false;

// File-system magic numbers of the FAT family (linux/magic.h).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

std::string Native(const qarnstring& path) { return WideToUtf8(path); }

int Errno() { return errno; }

FILE_TYPE TypeOf(mode_t mode) {
  if (S_ISLNK(mode)) return FT_SLINK;
  if (S_ISDIR(mode)) return FT_DIR;
  if (S_ISREG(mode)) return FT_FILE;
  return FT_ERR;
}

int RemoveDirectoryRecursive(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", __LINE__,
                   Errno());
    return -1;
  }
  int result = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    const std::string child = path + "/" + entry->d_name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (RemoveDirectoryRecursive(child) != 0) result = -1;
    } else if (unlink(child.c_str()) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): DeleteFile: error code %d\n",
                     __LINE__, Errno());
      result = -1;
    }
  }
  closedir(dir);
  if (rmdir(path.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n",
                   __LINE__, Errno());
    result = -1;
  }
  return result;
}

}  // namespace

bool FSIsFat() { return is_fat; }

int FSInit(const qarnstring& root) {
  if (root.empty() || root[0] != L'/') {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSInit: Invalid path (%s)\n",
                   __LINE__, root.c_str());
    return -1;
  }
  struct statfs fs;
  if (statfs(Native(root).c_str(), &fs) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] file-op-win(%d): GetVolumeInformation: Error code %d\n", __LINE__, Errno());
    return -1;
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
  struct stat st;
  if (lstat(Native(path).c_str(), &st) != 0) {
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

int FSMKDir(const qarnstring& path, bool isCreateParent) {
  if (isCreateParent) return FSMKDirP(path, nullptr, false, -1, -1, 0xffff);
  if (mkdir(Native(path).c_str(), 0777) == 0 || errno == EEXIST) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSMKDirP: error code %d\n",
                 __LINE__, Errno());
  return -1;
}

int FSMKDirP(const qarnstring& path, const wchar_t*, bool blForceCreate, int, int, uint16_t) {
  if (path.empty()) return -1;
  std::string copy = Native(path);
  bool last_failed = false;
  // The leading "/" is never created; each later "/" and the end mark a prefix.
  for (size_t i = 1; i <= copy.size(); ++i) {
    if (i < copy.size() && copy[i] != '/') continue;
    const bool last = i == copy.size() || i + 1 == copy.size();
    const std::string prefix = copy.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;  // "//" in the path
    struct stat st;
    last_failed = false;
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
      last_failed = true;
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                     __LINE__, Utf8ToWide(prefix).c_str());
    } else {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMKDirP: %s\n", __LINE__,
                     Utf8ToWide(prefix).c_str());
    }
    if (last) break;
  }
  return last_failed ? -1 : 0;
}

int FSMktemp(const qarnstring& prefix, qarnstring& path) {
  static std::atomic<unsigned long> counter{0};
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] file-op-win(%d): FSMktemp: prefix [%s], path[%s]\n",
                 __LINE__, prefix.c_str(), path.c_str());
  const long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long n = counter.fetch_add(1);
    qarnstring candidate = prefix + L"/qtmp" + std::to_wstring(pid) + L"_" + std::to_wstring(n);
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

bool IsFileExist(const qarnstring& path) {
  struct stat st;
  return lstat(Native(path).c_str(), &st) == 0;
}

int FSRemove(const qarnstring& path, bool /*allowundo*/) {
  if (path.empty()) return -1;
  FILE_INFO info;
  if (FSStat(path, info) != 0) return -1;
  if (!info.isExist) return 0;
  const std::string native = Native(path);
  if (info.type == FT_DIR) return RemoveDirectoryRecursive(native);
  if (info.type != FT_FILE) return -1;
  if (unlink(native.c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] file-op-win(%d): FSRemove: failed on %s. error code %d\n",
                   __LINE__, path.c_str(), Errno());
    return -1;
  }
  return 0;
}
