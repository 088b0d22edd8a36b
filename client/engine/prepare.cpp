#include "prepare.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "error-code.h"
#include "file-op.h"
#include "log.h"
#include "rs-api.h"
#include "worker-ops.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";

// A record made within the clock's grain of its file's time cannot vouch
// for the content by size and time, so every rescan queues the file to be
// hashed again. Once the file is proved to hold the recorded content, the
// signature's time (the moment the record was last known good) moves to
// `began`, the clock read before the proving read: a change made during or
// after that read gives the file a time as late, so it stays racy.
void Vouch(const FILE_INFO& first, const ClientFileEventInfo& rec, long began) {
  if (rec.signaturePath.empty() || !RacilyClean(first, rec)) return;
  FSUTime(rec.signaturePath, began, began);
}
}  // namespace

int PrepareLocalFile(const wchar_t* name, const qarnstring& full, const ClientFileEventInfo& rec, TempFile& content,
                     TempFile& signature, PreparedFile& out, const std::function<bool()>& newer_local) {
  out = PreparedFile();
  FILE_INFO first;
  if (FSStat(full, first) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): PrepareFileBlock: Failed to get file status for '%s', redo\n",
                   name, __LINE__, full.c_str());
    return ERR_SYS;
  }
  const bool known = rec.syncID != 0 && rec.isExist != 0;
  if (known && !LocallyModified(first, rec, qarnstring(), name) && !RacilyClean(first, rec)) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): PrepareFileBlock: File '%s' is not modified (weak check)\n",
                   name, __LINE__, full.c_str());
    return 0;
  }
  // The proof that the one read below saw one state of the file: its stamp
  // (size, inode, times to the nanosecond) unchanged across the read. Every
  // write, truncation, rename over it and time set moves the status-change
  // time, which a writer cannot put back (short of setting the system clock
  // back), so this is as safe as hashing the file again, and spares a second
  // read; it only fails for a change made
  // within the clock tick of the stamp, so a file changed that recently is
  // hashed before the read (a big one is given the tick to pass first).
  // Writes through a shared mapping reach no watcher and move no time until
  // written back: neither check sees those reliably.
  const long began = static_cast<long>(time(nullptr));
  FILE_STAMP stamp;
  if (FSStamp(full, stamp) != 0) {
    // Gone since its first look (removed, or its folder renamed aside as a
    // conflict copy): the ordinary course, which the retry finds.
    const bool gone = errno == ENOENT || errno == ENOTDIR;
    Logger::LogMsg(gone ? Logger::L_INFO : Logger::L_ERR, kComponent,
                   gone ? L"[INFO] %s(%d): PrepareFileBlock: Failed to get file status for '%s', redo\n"
                        : L"[ERROR] %s(%d): PrepareFileBlock: Failed to get file status for '%s', redo\n",
                   name, __LINE__, full.c_str());
    return gone ? ERR_INT : ERR_SYS;
  }
  if (!stamp.settled && first.size > kInMemoryContent) {
    // What the file is after the wait is what the read must find.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (FSStat(full, first) != 0 || FSStamp(full, stamp) != 0) return ERR_SYS;
  }
  const bool by_stamp = stamp.settled;
  qarnstring h1;
  if (!by_stamp && CalculateMD4(full, h1, name) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): PrepareFileBlock: Failed to calculate checksum for '%s', try it again\n", name,
                   __LINE__, full.c_str());
    return ERR_SYS;
  }

  const bool delta_base = known && rec.fileType == 0 && !rec.signaturePath.empty();
  if (!by_stamp && delta_base && h1 == rec.fileCheckSum) {
    // The hash tells what the file held while it was read, not now: a write
    // behind the read, its time put back, is seen only in the stamp.
    FILE_STAMP after;
    if (FSStamp(full, after) != 0 || !after.same(stamp)) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                     name, __LINE__, full.c_str());
      return ERR_INT;
    }
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): PrepareFileBlock: File content of '%s' is not changed\n",
                   name, __LINE__, full.c_str());
    Vouch(first, rec, began);
    out.hash = h1;
    out.stamp = stamp;
    return 0;
  }
  if (!delta_base) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] %s(%d): PrepareFileBlock: Cannot retrieve base event info for file '%s'\n", name, __LINE__,
                   full.c_str());
  }
  bool in_memory = first.size <= kInMemoryContent;
  if ((!in_memory && content.create() != 0) || signature.create() != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): PrepareFileBlock: Failed to create TempFile, try it again\n",
                   name, __LINE__);
    return ERR_SYS;
  }
  if (newer_local()) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: Detect modification of '%s' while calculating delta, try it again\n",
                   name, __LINE__, full.c_str());
    return ERR_INT;
  }
  // One read of the file gives the delta (or the whole copy), the new
  // signature and the hash that proves the content is still the one hashed
  // first. A delta that cannot be made (a lost or damaged signature) falls
  // back to the whole file rather than failing the upload for ever.
  unsigned char digest[16];
  uint64_t size = 0;
  bool is_delta = delta_base;
  auto prepare = [&](const wchar_t* sig) {
    return in_memory ? RSPrepareUpload(sig, full.c_str(), out.bytes, kInMemoryContent, signature.getPath().c_str(),
                                       digest, &size)
                     : RSPrepareUpload(sig, full.c_str(), content.getPath().c_str(), signature.getPath().c_str(),
                                       digest, &size, by_stamp);
  };
  int made = prepare(delta_base ? rec.signaturePath.c_str() : nullptr);
  if (made == kRsBadSignature) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] %s(%d): CalculateDelta: Failed to calculate delta for '%s', upload whole file\n", name,
                   __LINE__, full.c_str());
    is_delta = false;
    made = prepare(nullptr);
  }
  if (made == kRsTooLarge) {
    // More than memory may hold: the file grew since its first status (a
    // file still being written), or its delta is larger than the file.
    FILE_INFO now;
    if (FSStat(full, now) != 0 || now != first) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                     name, __LINE__, full.c_str());
      return ERR_INT;
    }
    if (content.create() != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): PrepareFileBlock: Failed to create TempFile, try it again\n", name, __LINE__);
      return ERR_SYS;
    }
    in_memory = false;
    made = prepare(is_delta ? rec.signaturePath.c_str() : nullptr);
  }
  if (made != 0) {
    // Most often the user moved or replaced the file while it was read:
    // that is a change to follow, not a failure.
    FILE_INFO now;
    if (FSStat(full, now) == 0 && (!now.isExist || now.type != FT_FILE || now != first)) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                     name, __LINE__, full.c_str());
      return ERR_INT;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): PrepareFileBlock: Failed to calculate signature for '%s', retry ...\n", name,
                   __LINE__, full.c_str());
    return ERR_SYS;
  }
  if (is_delta) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): PrepareFileBlock: delta is ready (%s)\n", name,
                   __LINE__, in_memory ? L"in memory" : content.getPath().c_str());
  }
  if (newer_local()) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: Detect modification of '%s' while calculating signature, try it again\n",
                   name, __LINE__, full.c_str());
    return ERR_INT;
  }
  FILE_INFO second;
  if (FSStat(full, second) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): PrepareFileBlock: Failed to get file status for '%s', undo\n",
                   name, __LINE__, full.c_str());
    return ERR_SYS;
  }
  const qarnstring h2 = HexDigest(digest);
  if (first != second || size != second.size) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                   name, __LINE__, full.c_str());
    return ERR_INT;
  }
  FILE_STAMP after;
  if (by_stamp && (FSStamp(full, after) != 0 || !after.same(stamp))) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                   name, __LINE__, full.c_str());
    return ERR_INT;
  }
  if (!by_stamp && h1 != h2) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): PrepareFileBlock: File '%s' is modified while preparing upload (hash not match), try it again\n",
                   name, __LINE__, full.c_str());
    return ERR_INT;
  }
  if (by_stamp && delta_base && h2 == rec.fileCheckSum) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): PrepareFileBlock: File content of '%s' is not changed\n",
                   name, __LINE__, full.c_str());
    content.remove();
    signature.remove();
    Vouch(first, rec, began);
    out.hash = h2;
    out.stamp = stamp;
    return 0;
  }
  // The state the read saw, for a time put on the file later: proved by the
  // stamp, or, hashed twice, by a stamp unchanged across both reads.
  if (by_stamp || (FSStamp(full, after) == 0 && after.same(stamp))) out.stamp = stamp;
  out.has_content = true;
  out.is_delta = is_delta;
  out.size = second.size;
  out.mtime = second.mtime;
  out.hash = h2;
  out.in_memory = in_memory;
  return 0;
}

bool FileStillAsRead(const qarnstring& full, const FILE_STAMP& read) {
  FILE_STAMP now;
  return read.ino != 0 && FSStamp(full, now) == 0 && now.same(read);
}
