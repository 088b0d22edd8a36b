#include "conflict-checker.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "file-event-db.h"
#include "file-op.h"
#include "log.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

const wchar_t* const kComponent = L"conflict_checker_debug";

// Numbered names tried after the plain one before the copy gives up.
constexpr int kMaxConflictNumber = 9999;

}  // namespace

int ConflictChecker::checkEventConflict(const Event& svr, const Event& clt) {
  if (svr.m_path != clt.m_path) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] conflict-checker(%d): Events are from two different path. svr-path:[%s] client-path:[%s]\n",
                   __LINE__, svr.m_path.c_str(), clt.m_path.c_str());
    return UnknownConflictType;
  }
  ClientFileEventInfo record;
  const bool recorded = FileEventDB::getEventInfo(svr.m_path, record) == 0;
  if (recorded && record.syncID >= svr.m_syncID) {
    return SvrClt_PushFile2Svr;  // the database already holds this version or a newer one
  }
  if (!recorded && clt.m_type != Event::EV_REMOVE && AdoptServerVersion(svr)) return SvrClt_PushFile2Svr;
  if (clt.m_type == Event::EV_REMOVE) {
    return svr.m_type == Event::EV_REMOVE ? SvrClt_Svr2DB : SvrClt_SvrApply;
  }
  if (svr.m_type == Event::EV_REMOVE) {
    // The local change wins over the server's deletion and is sent for a
    // path that no longer has a record; the signatures the forgotten records
    // named go with them. Records newer than the deletion stay: they are of
    // versions the server received after it (an upload into a folder whose
    // removal was already carried out here), in step with what it holds now.
    const uint64_t upto = svr.m_syncID != 0 ? svr.m_syncID : UINT64_MAX;
    std::vector<qarnstring> signatures;
    FileEventDB::getSignaturePathsUpTo(svr.m_path, upto, signatures);
    if (FileEventDB::rmEventInfoUpTo(svr.m_path, upto, true) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] conflict-checker(%d): Failed to apply server event\n",
                     __LINE__);
    } else {
      for (const qarnstring& sig : signatures) FSRemoveFile(sig);
    }
    return SvrClt_PushFile2Svr;
  }
  if (svr.isDir() && clt.isDir()) return SvrClt_Svr2DB;
  return SvrClt_SvrApply;
}

bool ConflictChecker::AdoptServerVersion(const Event& svr) const {
  if (m_folder.empty() || !svr.isServerEvent() || svr.m_type == Event::EV_REMOVE || svr.isDir() ||
      svr.m_hash.empty()) {
    return false;
  }
  const qarnstring full = m_folder + svr.m_path;
  FILE_INFO info;
  if (FSStat(full, info) != 0 || !info.isExist || info.type != FT_FILE || info.size != svr.m_size) return false;
  qarnstring hash;
  if (CalculateMD4(full, hash, L"conflict-checker") != 0 || hash != svr.m_hash) return false;
  ClientFileEventInfo adopted;
  adopted.path = svr.m_path;
  adopted.syncID = svr.m_syncID;
  adopted.fileType = 0;
  adopted.isExist = 1;
  adopted.fileSize = info.size;
  adopted.fileCheckSum = hash;
  // The file's own time: a later rescan finds it as recorded. Without a
  // signature its next change is sent whole.
  adopted.fileModTime = info.mtime;
  if (FileEventDB::setEventInfo(adopted) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] conflict-checker(%d): Failed to record '%s' at version %llu\n",
                   __LINE__, svr.m_path.c_str(), static_cast<unsigned long long>(svr.m_syncID));
    return false;
  }
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] conflict-checker(%d): '%s' already holds the server's version %llu: recorded as synchronised\n",
                 __LINE__, svr.m_path.c_str(), static_cast<unsigned long long>(svr.m_syncID));
  return true;
}

// Every meeting of two events of a path is traced at the debug level: it is
// the ordinary course (the watcher reports each file a download places). The
// letter names the case, not a client: "c" two events of the same origin,
// "a" the server's event came first, "b" the local one did.
int ConflictChecker::checkConflict(Event& e1, const Event& e2) {
  if (e1.isServerEvent() == e2.isServerEvent()) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] conflict-checker(%d): c: e1: %s e2: %s\n", __LINE__,
                   e1.toString().c_str(), e2.toString().c_str());
    e1 = e2;
    return Svr_IgnorThisEvent;
  }
  Event local;
  int type;
  if (e1.isServerEvent()) {
    type = checkEventConflict(e1, e2);
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] conflict-checker(%d): a: e1: %s e2: %s  conflictType:%d\n",
                   __LINE__, e1.toString().c_str(), e2.toString().c_str(), type);
    local = e2;
  } else {
    type = checkEventConflict(e2, e1);
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] conflict-checker(%d): b: e1: %s e2: %s  conflictType:%d\n\n\n\n\n\n", __LINE__,
                   e1.toString().c_str(), e2.toString().c_str(), type);
    local = e1;
    e1 = e2;
  }
  if (type == SvrClt_PushFile2Svr) e1 = local;
  return type;
}

qarnstring ConflictChecker::ConflictName(const qarnstring& path, const qarnstring& client, time_t now, int n) {
  // A "/" in the client name would name a folder; it stands as "_" instead.
  qarnstring who = client;
  for (wchar_t& c : who) {
    if (c == L'/') c = L'_';
  }
  struct tm local;
  localtime_r(&now, &local);
  wchar_t when[64];
  if (wcsftime(when, sizeof when / sizeof when[0], L"%b-%d-%H%M-%Y", &local) == 0) when[0] = L'\0';
  qarnstring suffix = L"_" + who + L"_" + when;
  if (n > 0) suffix += L"_" + std::to_wstring(n);

  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  const bool has_ext = dot != qarnstring::npos && (slash == qarnstring::npos || dot > slash);
  const qarnstring stem = has_ext ? path.substr(0, dot) : path;
  const qarnstring ext = has_ext ? path.substr(dot) : qarnstring();
  return stem + suffix + ext;
}

int ConflictChecker::renameConflictFile(const qarnstring& path) const {
  return renameConflictFile(path, time(nullptr));
}

int ConflictChecker::renameConflictFile(const qarnstring& path, time_t now) const {
  qarnstring target;
  for (int n = 0; n <= kMaxConflictNumber; ++n) {
    target = ConflictName(path, m_client, now, n);
    // Never replaces: a name taken meanwhile moves on to the next number.
    const int moved = FSRenameNoReplace(path, target);
    if (moved == 0) return 0;
    if (moved < 0) break;
  }
  const int err = errno;
  const qarnstring text = Utf8ToWide(strerror(err));
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] conflict-checker(%d): rename failed. From:[%s] To:[%s] error:[%s]\n", __LINE__,
                 path.c_str(), target.c_str(), text.c_str());
  return -1;
}
