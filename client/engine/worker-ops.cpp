/*
 * Computes the checksums, rsync-style signatures and deltas that workers upload, decides whether a
 * local path differs from its database record, and commits server versions to the event database.
 * Hashing and delta work go through the RSCalc* calls, writing into paths reserved by a TempFile.
 * CalculateDeltaOrCopy chains a delta attempt with a whole-file copy into the same TempFile.
 * CommitDatabase makes a signature permanent only after its record is stored, then deletes the
 * signature file that record replaced.
 */
#include "worker-ops.h"


#include "file-op.h"
#include "log.h"
#include "rs-api.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
}  // namespace

// Both failure paths return -1 and leave `hash` untouched; the only difference is the log level,
// so a vanished file is not reported as an error.
int CalculateMD4(const qarnstring& path, qarnstring& hash, const wchar_t* worker) {
  unsigned char digest[16];
  if (RSCalcMD4(path.c_str(), digest) != 0) {
    // Removed or renamed since it was seen (a folder's removal or rename
    // came first): the caller takes it for changed, which it is.
    if (!IsFileExist(path)) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): CaculateMD4: '%s' is gone\n", worker, __LINE__,
                     path.c_str());
      return -1;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): CaculateMD4: Failed to calculate checksum for '%s'\n",
                   worker, __LINE__, path.c_str());
    return -1;
  }
  hash = HexDigest(digest);
  return 0;
}

qarnstring HexDigest(const unsigned char digest[16]) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  qarnstring hash;
  // High nibble first: a byte of 167 gives 167>>4 = 10 -> 'a', then 167&15 = 7 -> '7', so "a7".
  for (int i = 0; i < 16; ++i) {
    hash += kDigits[digest[i] >> 4];
    hash += kDigits[digest[i] & 15];
  }
  return hash;
}

int FileIntegrityCheck(const qarnstring& path, const qarnstring& expected, const wchar_t* worker) {
  qarnstring hash;
  // On a failed hash the comparison is never reached, so an unreadable file always fails the
  // check.
  return CalculateMD4(path, hash, worker) == 0 && hash == expected ? 0 : -1;
}

int CalculateSignature(const qarnstring& path, const TempFile& sig, const wchar_t* worker) {
  // An empty reserved path means the TempFile was never created; it fails without calling
  // RSCalcSign.
  if (sig.getPath().empty() || RSCalcSign(path.c_str(), sig.getPath().c_str()) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): CalculateSignature: Failed to calculate signature for '%s'\n", worker, __LINE__,
                   path.c_str());
    return -1;
  }
  return 0;
}

int CalculateDelta(const qarnstring& sig_path, const qarnstring& path, const TempFile& delta,
                   const wchar_t* worker) {
  if (delta.getPath().empty() || RSCalcDelta(sig_path.c_str(), path.c_str(), delta.getPath().c_str()) != 0) {
    // Logged only as a note because the caller falls back to sending the whole file.
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] %s(%d): CalculateDelta: Failed to calculate delta for '%s', upload whole file\n", worker,
                   __LINE__, path.c_str());
    return -1;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): delta: %s, signature: %s\n", worker, __LINE__,
                 delta.getPath().c_str(), sig_path.c_str());
  return 0;
}

int CalculateDeltaOrCopy(const qarnstring& sig_path, const qarnstring& path, TempFile& content, bool& is_delta,
                         const wchar_t* worker) {
  // A name is reserved only once, so a TempFile created earlier by the caller is reused.
  if (content.getPath().empty() && content.create() != 0) return -1;
  // With an empty signature path no delta is tried; after a failed delta, the whole copy goes to
  // the same reserved path.
  is_delta = !sig_path.empty() && CalculateDelta(sig_path, path, content, worker) == 0;
  if (is_delta) return 0;
  return FSCopy(path, content.getPath(), false);
}

bool LocallyModified(const FILE_INFO& cur, const ClientFileEventInfo& rec, const qarnstring& hash,
                     const wchar_t* worker) {
  // A change of kind is checked before size and time. The record's fileType is 0 for a file and 1
  // for a folder, so a current folder with record type 1 is unchanged.
  if (cur.type == FT_DIR) {
    if (rec.fileType != 0) return false;
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n",
                   worker, __LINE__, cur.path.c_str());
    return true;
  }
  if (rec.fileType == 1) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): ModificationCheck: '%s' appears as DIR in database, but now it is a file\n",
                   worker, __LINE__, cur.path.c_str());
    return true;
  }
  // Anything neither folder nor regular file is never reported as modified once its kind agrees.
  if (cur.type != FT_FILE) return false;
  if (cur.size != rec.fileSize || cur.mtime != rec.fileModTime) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): ModificationCheck: '%s' is modified (size and mtime not match)\n", worker,
                   __LINE__, cur.path.c_str());
    return true;
  }
  // An empty hash means the caller computed none, so matching size and mtime are enough.
  if (hash.empty()) return false;
  if (hash != rec.fileCheckSum) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): ModificationCheck: '%s' is modified (hash does not match)\n", worker, __LINE__,
                   cur.path.c_str());
    return true;
  }
  return false;
}

bool RacilyClean(const FILE_INFO& cur, const ClientFileEventInfo& rec) {
  return RecordIsRacy(cur.mtime, rec.signaturePath);
}

// `record` is taken by value so that overriding its signature path leaves the caller's copy
// unchanged.
int CommitDatabase(ClientFileEventInfo record, TempFile& sig, const wchar_t* worker, const qarnstring& superseded) {
  if (!sig.getPath().empty()) record.signaturePath = sig.getPath();
  const int result = FileEventDB::setEventInfo(record);
  if (result != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): CommitDatabase: Failed to update local event database. Error code = %d\n",
                   worker, __LINE__, result);
    return -1;
  }
  // The signature is made permanent only after the write succeeds, so a failed commit leaves it
  // temporary.
  sig.convert_permanent();
  // No record names the superseded signature any more.
  if (!superseded.empty() && superseded != record.signaturePath) FSRemove(superseded, false);
  return 0;
}
