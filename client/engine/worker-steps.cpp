// Steps of the removal and download operations that read the same in every
// protocol's worker: the log texts differ only by the module name.

#include <algorithm>
#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "file-list.h"
#include "file-op.h"
#include "log.h"
#include "watched-folder.h"
#include "place.h"
#include "worker-loop.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
}  // namespace

int EngineWorker::WaitForWorkBeneath(const qarnstring& path) {
  while (m_owner->HeldBeneath(path)) {
    if (Wait(1) != 0) return ERR_INT;
  }
  return 0;
}

bool EngineWorker::FolderMadeForFetch(const qarnstring& path) {
  if (!m_owner->TakeFolderMadeForFetch(path)) return false;
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): UploadLocal: folder '%s' was made here for a fetched file: the server's events of it "
                 L"settle it\n",
                 m_name, __LINE__, path.c_str());
  return true;
}

int EngineWorker::StatForLocalRemoval(const qarnstring& path, FILE_INFO& info) {
  // The work of other workers below the path ends first, also when the
  // path is not here yet: a download under way there makes its folder, which
  // this removal must find.
  if (const int r = WaitForWorkBeneath(path); r != 0) return r;
  if (FSStat(FullPath(path), info) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): RemoveLocal: File '%s' cannot be removed\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  return 0;
}

int EngineWorker::ForgetRemovedRecords(const qarnstring& path, int (*forget)(const qarnstring&)) {
  if (ForgetRecords(path, forget) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveLocal: Failed to remove database record for '%s'\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  return 0;
}

int EngineWorker::RemoveExistingLocal(const qarnstring& path, const FILE_INFO& info, uint64_t sync_id,
                                      int (*forget)(const qarnstring&), bool& stale) {
  stale = false;
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  // A removal older than what this client already holds (an old event
  // replayed) must not delete what the server still has.
  if (sync_id != 0 && rec.syncID > sync_id) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): RemoveLocal: removal of '%s' is older than its record, ignore it\n", m_name,
                   __LINE__, path.c_str());
    stale = true;
    return 0;
  }
  if (const int r = RemoveLocalObject(path, info, rec, sync_id); r != 0) return r;
  // Records made after the removal (this client's uploads, also those that
  // finish while the folder is walked) stay: they are in step with what the
  // server holds now.
  if (sync_id != 0 && sync_id != kNoEventVersion) {
    std::vector<qarnstring> signatures;
    FileEventDB::getSignaturePathsUpTo(path, sync_id, signatures);
    if (FileEventDB::rmEventInfoUpTo(path, sync_id, forget == FileEventDB::rmEventInfoV3) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] %s(%d): RemoveLocal: Failed to remove database record for '%s'\n", m_name, __LINE__,
                     path.c_str());
      return ERR_SYS;
    }
    for (const qarnstring& sig : signatures) FSRemoveFile(sig);
  } else if (ForgetRemovedRecords(path, forget) != 0) {
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_SERVER_REMOVE;
  return 0;
}

bool EngineWorker::RemoteRemovalNeeded(const qarnstring& path, ClientFileEventInfo& rec, int& result) {
  FILE_INFO info;
  if (FSStat(FullPath(path), info) != 0 || info.isExist) {
    // Present again, or its state unknown: the server's object must stay.
    // Present again is the ordinary course (replaced by a folder of the same
    // name, an edit that raced the removal): a note.
    if (info.isExist) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: File '%s' cannot be removed\n", m_name,
                     __LINE__, path.c_str());
    } else {
      Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): RemoveRemote: File '%s' cannot be removed\n",
                     m_name, __LINE__, path.c_str());
    }
    result = info.isExist ? 0 : ERR_SYS;
    // A folder made again: the records of what the old one held, and what
    // the new one holds, are settled by comparing it with its records. A
    // file here again goes on as a change of it: the removal may have taken
    // the place of its creation or edit in the queue.
    if (info.isExist && info.type == FT_DIR) m_owner->CompareWithRecords(path);
    if (info.isExist && info.type == FT_FILE) {
      Event change;
      change.m_type = Event::EV_MODIFY;
      change.m_path = path;
      m_owner->PushLocalEvent(change);
    }
    return false;
  }
  result = 0;
  if (FileEventDB::getEventInfo(path, rec) != 0) {
    // The usual echo of a removal this client applied itself (the other
    // side's removal or rename, a folder's content), or a file removed
    // before it was ever uploaded: nothing to do on the server.
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: File '%s' cannot be removed (no record)\n",
                   m_name, __LINE__, path.c_str());
    return false;
  }
  if (rec.isExist == 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: file '%s' has already been removed.\n",
                   m_name, __LINE__, path.c_str());
    return false;
  }
  return true;
}

int EngineWorker::FinishRemoteRemoval(const qarnstring& path, int (*forget)(const qarnstring&), uint64_t mark) {
  std::vector<ClientFileEventInfo> kept;
  std::vector<qarnstring> ended;
  if (mark != kNoMark && m_owner->UploadsEndedBeneathSince(path, mark, ended)) {
    for (const qarnstring& file : ended) {
      ClientFileEventInfo rec;
      if (FileEventDB::getEventInfo(file, rec) == 0 && rec.isExist && rec.syncID != 0 &&
          rec.syncID != kNoEventVersion) {
        rec.path = file;
        kept.push_back(rec);
      }
    }
  }
  if (!kept.empty()) return FinishRemovalKeeping(path, kept, forget == FileEventDB::rmEventInfoV3);
  const int removed = ForgetRecords(path, forget);
  if (removed != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): RemoveRemote: Failed to update local event database. Error code = %d\n", m_name,
                   __LINE__, removed);
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_CLIENT_REMOVE;
  // A folder made again while its removal was under way: what it holds now
  // lost its records with the old one's, and is uploaded again.
  FILE_INFO now;
  if (FSStat(FullPath(path), now) == 0 && now.isExist && now.type == FT_DIR) m_owner->CompareWithRecords(path);
  return 0;
}

int EngineWorker::FinishRemovalKeeping(const qarnstring& path, const std::vector<ClientFileEventInfo>& kept,
                                       bool lift_parent) {
  // Uploads below answered while the removal was on its way: the server
  // carried them out after it (before it, the removal would have been
  // refused for them), so it holds their files again, and the folders
  // above them. Only what is older than they are is forgotten.
  uint64_t oldest = kept.front().syncID, newest = 0;
  for (const ClientFileEventInfo& rec : kept) {
    oldest = std::min(oldest, rec.syncID);
    newest = std::max(newest, rec.syncID);
  }
  std::vector<qarnstring> signatures;
  FileEventDB::getSignaturePathsUpTo(path, oldest - 1, signatures);
  if (const int r = FileEventDB::rmEventInfoUpTo(path, oldest - 1, lift_parent); r != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): RemoveRemote: Failed to update local event database. Error code = %d\n", m_name,
                   __LINE__, r);
    return ERR_SYS;
  }
  for (const qarnstring& sig : signatures) FSRemoveFile(sig);
  // The folders the server made again for them are recorded with the
  // newest of them, the version a removal of the folder is sent with.
  for (const ClientFileEventInfo& rec : kept) {
    for (size_t cut = rec.path.find(L'/', path.size() + 1);; cut = rec.path.find(L'/', cut + 1)) {
      const qarnstring folder = cut == qarnstring::npos ? path : rec.path.substr(0, cut);
      ClientFileEventInfo have;
      if (FileEventDB::getEventInfo(folder, have) != 0 || !have.isExist) {
        ClientFileEventInfo made;
        made.path = folder;
        made.syncID = newest;
        made.fileType = 1;
        made.isExist = 1;
        FileEventDB::setEventInfo(made);
      }
      if (cut == qarnstring::npos) break;
    }
  }
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): RemoveRemote: '%s' was made again on the server for an upload of this client "
                 L"answered after its removal: its records stay\n",
                 m_name, __LINE__, path.c_str());
  notify_event_type = NOTIFY_CLIENT_REMOVE;
  // A folder here is compared with them; one the user removed again since
  // goes with the removal that followed (the upload found it here).
  FILE_INFO now;
  if (FSStat(FullPath(path), now) == 0 && now.isExist && now.type == FT_DIR) m_owner->CompareWithRecords(path);
  return 0;
}

bool EngineWorker::OwnVersionRemovedHere(const qarnstring& path, uint64_t reported, uint64_t version,
                                         uint64_t recorded, bool present) {
  if (present || version == 0 || version == kNoEventVersion || recorded == 0 || recorded < version) return false;
  // A report of a version the record holds brings nothing new. A path asked
  // for again without a version (a folder fetched again, a merge rescan)
  // comes back unless the user removed it since.
  const bool noted = m_owner->RemovedHere(path);
  const bool report = reported != 0 && reported != kNoEventVersion;
  if (!noted && !report) return false;
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): DownloadRemote: '%s' was removed here after this client recorded its version: it is "
                 L"not made again\n",
                 m_name, __LINE__, path.c_str());
  // No removal of it was seen here (yet): the watcher has not told of it,
  // or never will (gone while no watcher looked). The comparison of its
  // folder with the records settles it, as the folder is then.
  if (!noted) m_owner->CompareWithRecords(path);
  return true;
}

bool EngineWorker::FolderHeldAlready(const qarnstring& path, const FILE_INFO& was) {
  if (!was.isExist || was.type != FT_DIR) return false;
  // Here when the fetch began: it is only recorded, never made again, so a
  // move or removal by the user at any moment of the fetch stands (its
  // event follows and takes this version from the server).
  FILE_INFO now;
  if (FSStat(FullPath(path), now) == 0 && !now.isExist) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Folder '%s' was removed here while it was fetched: it is recorded, "
                   L"not made again\n",
                   m_name, __LINE__, path.c_str());
  }
  return true;
}

bool EngineWorker::OwnUploadLandedBeneath(const qarnstring& folder, uint64_t base, uint64_t mark) {
  bool logged = false;
  while (m_owner->UploadUnderWay(folder)) {
    if (!logged) {
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): RemoveRemote: an upload of this client below '%s' is on its way, waiting for its "
                     L"answer\n",
                     m_name, __LINE__, folder.c_str());
      logged = true;
    }
    if (Wait(1) != 0) return false;
  }
  // The upload waited for may have removed its file from the server again
  // (it was gone here): the removal is worth sending again either way.
  if (logged) return true;
  // Answered before the refusal was read: the same holds.
  if (m_owner->UploadEndedBeneathSince(folder, mark)) return true;
  ClientFileEventInfo now;
  return FileEventDB::getEventInfo(folder, now) == 0 && now.syncID > base;
}

void EngineWorker::RemoveIfGoneAfterUpload(const qarnstring& path, uint64_t after, uint64_t answer,
                                           const std::function<int()>& remove) {
  FILE_INFO info;
  if (FSStat(FullPath(path), info) != 0 || info.isExist) return;
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): UploadLocal: '%s' was removed here while its upload was on its way: removing it on "
                 L"the server\n",
                 m_name, __LINE__, path.c_str());
  // Noted first: the server's reports of those folders may come before
  // the removal below is through (or when it fails). Only the file goes
  // now, with its own version: the folders go at their reports, each with
  // its own version, so that nothing another computer wrote in them since
  // goes with them.
  m_owner->NoteFoldersMadeAgain(path, after, answer);
  if (remove() == 0) return;
  // Cut short or failed: the removal queued below sends it again, from the
  // record of the version this upload made, which the removal of a folder
  // above may have taken meanwhile (without it the removal finds nothing to
  // do and the server's report brings the file back).
  ClientFileEventInfo rec;
  if (answer != 0 && (FileEventDB::getEventInfo(path, rec) != 0 || rec.syncID < answer)) {
    rec = ClientFileEventInfo();
    rec.path = path;
    rec.syncID = answer;
    rec.fileType = 0;
    rec.isExist = 1;
    FileEventDB::setEventInfo(rec);
  }
  Event e;
  e.m_type = Event::EV_REMOVE;
  e.m_path = path;
  m_owner->PushLocalEvent(e);
}

bool EngineWorker::SettledFolderMadeForUpload(const qarnstring& path, uint64_t sync_id, bool recorded, bool present,
                                              int (*forget)(const qarnstring&), int& result) {
  result = 0;
  if (recorded || present) {
    m_owner->ForgetFolderNotes(path, false);
    return false;
  }
  // An upload of this client below a folder the user removed here may have
  // made it again on the server: its answer decides (the file is then
  // removed, and the folder with it), so the report is fetched again after
  // it.
  if (m_owner->UploadUnderWay(path) && m_owner->RemovedHere(path)) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: an upload of this client below '%s' is on its way, waiting for its "
                   L"answer\n",
                   m_name, __LINE__, path.c_str());
    while (m_owner->UploadUnderWay(path) && Wait(1) == 0) {
    }
    result = ERR_INT;
    return true;
  }
  // Only the version made for this client's upload is removed, with that
  // version as the base: one the client neither made nor held never is,
  // nor anything another computer wrote in it since.
  if (!m_owner->FolderMadeForUpload(path, sync_id)) return false;
  // The report took an exchange to fetch: the user may have made the folder
  // again meanwhile (or it was recorded). Only the state now may send a
  // removal; a state that cannot be read sends none.
  ClientFileEventInfo rec;
  FILE_INFO now;
  if ((FileEventDB::getEventInfo(path, rec) == 0 && rec.syncID != 0) ||
      FSStat(FullPath(path), now) != 0 || now.isExist) {
    m_owner->ForgetFolderNotes(path, false);
    return false;
  }
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): DownloadRemote: Folder '%s' was made on the server for an upload and removed here "
                 L"before its creation was sent: removing it on the server\n",
                 m_name, __LINE__, path.c_str());
  // This client's own files below it go first, each with its own version.
  // A folder below it made for the same upload goes with the report of its
  // own version, which another worker may be settling now: a refusal while
  // such a folder is noted is tried again for a while, so that the outcome
  // does not hang on which report is settled first.
  bool removed = false;
  if ((result = RemoveFolderAfterOwnEntries(path, sync_id, false, removed)) != 0) return true;  // the note stays
  if (!removed) {
    m_owner->ForgetFolderNotes(path, false);
    // Something newer is in it on the server: the folder comes here with it.
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: Folder '%s' holds newer content on the server, keep it\n", m_name,
                   __LINE__, path.c_str());
    return false;
  }
  result = FinishRemoteRemoval(path, forget);
  return true;
}

int EngineWorker::RemoveOwnEntriesBelow(const qarnstring& folder, bool with_folders) {
  StringBuffer names;
  FileList recorded(names);
  if (FileEventDB::getFileList(recorded, folder) != 0) return ERR_SYS;
  // The records in walk order, read backwards: what a folder holds comes
  // before the folder.
  std::vector<qarnstring> entries;
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    const FileList::Entry& entry = *it;
    if ((with_folders || !entry.is_dir()) && entry.path.size() > folder.size() &&
        entry.path.compare(0, folder.size(), folder) == 0 && entry.path[folder.size()] == L'/') {
      entries.push_back(entry.path);
    }
  }
  // The outcome is the operation's own, not that of the entries below it.
  const NotifyEventType outcome = notify_event_type;
  int r = 0;
  for (const qarnstring& entry : entries) {
    // Each goes only when gone here and recorded as existing, with its
    // recorded version as the base (RemoteRemovalNeeded).
    if ((r = RemoveRemote(entry)) != 0) break;
  }
  notify_event_type = outcome;
  return r;
}

int EngineWorker::RemoveFolderAfterOwnEntries(const qarnstring& path, uint64_t base, bool with_folders,
                                              bool& removed) {
  removed = false;
  // A folder below made for this client's answered upload goes with the
  // server's report of it, which another worker may be settling now: a
  // refusal while such a folder is noted is tried again for a while, so
  // that the outcome does not hang on which is settled first.
  for (int tries = 0;; ++tries) {
    if (const int r = RemoveOwnEntriesBelow(path, with_folders); r != 0) return r;
    if (const int r = SendFolderRemoval(path, base, removed); r != 0) return r;
    if (removed || tries >= kMadeForUploadTries || !m_owner->MadeForUploadBeneath(path)) return 0;
    if (Wait(1) != 0) return ERR_INT;
  }
}

int EngineWorker::SettleRefusedFolderRemoval(const qarnstring& path, int (*forget)(const qarnstring&)) {
  if (m_settling_refusal) return 0;  // the folder above fetches what stays
  // The user's removal still holds for what this client had in it: each
  // recorded entry gone here is removed with its own version. Once they are
  // gone, a folder still gone here may hold nothing newer than its record:
  // it goes too. A folder the user has made again meanwhile stays, with
  // what the user put in it.
  ClientFileEventInfo rec;
  FILE_INFO here;
  bool removed = false;
  if (FileEventDB::getEventInfo(path, rec) == 0 && rec.isExist && FSStat(FullPath(path), here) == 0 &&
      (!here.isExist || here.type == FT_DIR)) {
    m_settling_refusal = true;
    const int r = here.isExist ? RemoveOwnEntriesBelow(path, true)
                               : RemoveFolderAfterOwnEntries(path, rec.syncID, true, removed);
    m_settling_refusal = false;
    if (r == 0 && removed) return FinishRemoteRemoval(path, forget);
  }
  // What the server keeps comes here with the folders above it: another
  // computer's work, and whatever could not be removed (a failure leaves
  // it as the server holds it, never lost here).
  FetchFolderAgain(path);
  return 0;
}

int EngineWorker::StartDownload(const qarnstring& path, ClientFileEventInfo& rec, FILE_INFO& local) {
  const qarnstring full = FullPath(path);
  // A path this system cannot hold is never recorded as synchronised.
  if (!PathStorableHere(full)) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): DownloadRemote: Path too long for '%s', abort\n",
                   m_name, __LINE__, path.c_str());
    notify_event_type = NOTIFY_FILTERED;
    return 1;
  }
  // Nothing can be placed in a watched folder closed to the daemon, nor
  // without a working folder of its own: the cause is named once
  // (WatchedFolderAccess), and the download waits.
  if (WatchedFolderAccess::Check() != 0) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] %s(%d): DownloadRemote: '%s' waits: nothing can be placed in the watched folder now\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  if (FSStat(full, local) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to get local file info (%s)\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  return 0;
}

int EngineWorker::PlaceNewContent(const qarnstring& path, const qarnstring& fresh, const FILE_INFO& judged) {
  const qarnstring full = FullPath(path);
  // The folders missing above the file are made for it, and noted as the
  // daemon's own before the watcher can report them.
  std::vector<qarnstring> missing;
  for (size_t cut = path.rfind(L'/'); cut != qarnstring::npos && cut > 0; cut = path.rfind(L'/', cut - 1)) {
    const qarnstring folder = path.substr(0, cut);
    FILE_INFO above;
    if (FSStat(FullPath(folder), above) != 0 || above.isExist) break;
    missing.push_back(folder);
  }
  if (!missing.empty()) m_owner->NoteFoldersMadeForFetch(missing);
  if (FSMKDir(ParentFolderOf(full), true) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Cannot create parent directory of '%s'\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  // What the conflict rules judged still stands at the path, or nothing
  // does (it was set aside for this content); from this look on, the move
  // itself makes sure (FSPlaceFileOver).
  FILE_INFO was;
  if (FSStat(full, was) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Failed to get local file info (%s)\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  const bool changed = was.isExist && (!judged.isExist || was.type != judged.type || was.size != judged.size ||
                                       was.mtime != judged.mtime);
  // Content the disk may not hold never replaces the old file.
  if (!changed && FSSyncPath(fresh) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: New content of '%s' did not reach the disk\n",
                   m_name, __LINE__, path.c_str());
    return ERR_SYS;
  }
  // The new content takes the mode of the file it replaces, or of the one
  // just set aside in its place as a conflict copy.
  const unsigned set_aside_mode = m_set_aside.first == full ? m_set_aside.second : 0;
  m_set_aside = {qarnstring(), 0};
  const int placed = changed ? 1 : FSPlaceFileOver(fresh, full, was, set_aside_mode);
  if (placed > 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): DownloadRemote: '%s' changed here while its new version was put in place, try it "
                   L"again\n",
                   m_name, __LINE__, path.c_str());
    return ERR_INT;
  }
  if (placed < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): DownloadRemote: Cannot rename from %s -> %s\n", m_name,
                   __LINE__, fresh.c_str(), path.c_str());
    return ERR_SYS;
  }
  return 0;
}

void EngineWorker::LogDownloadCommitFailed(const qarnstring& path, int code) {
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] %s(%d): DownloadRemote: Failed to commit changes to '%s' into local database. Error Code = %d\n",
                 m_name, __LINE__, path.c_str(), code);
}

void EngineWorker::FetchFolderAgain(const qarnstring& path) {
  // The records below the folder name what this client last held there;
  // each is asked for as the server holds it now, folders before content.
  StringBuffer names;
  FileList recorded(names);
  if (FileEventDB::getFileList(recorded, path) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): RemoveRemote: cannot read the records below '%s'; it comes back at the next "
                   L"start\n",
                   m_name, __LINE__, path.c_str());
  }
  // What comes back is wanted here again: reports of this client's own
  // versions below it are no longer taken for versions removed here.
  m_owner->ForgetRemovedHere(path);
  std::vector<Event> wanted;
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    const FileList::Entry& entry = *it;
    if (entry.path.size() <= path.size() || entry.path.compare(0, path.size(), path) != 0 ||
        entry.path[path.size()] != L'/') {
      continue;
    }
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_path = entry.path;
    e.m_syncID = kNoEventVersion;
    e.setServerEvent();
    if (entry.is_dir()) e.setDir();
    wanted.push_back(e);
  }
  Event folder;
  folder.m_type = Event::EV_MODIFY;
  folder.m_path = path;
  folder.m_syncID = kNoEventVersion;
  folder.setServerEvent();
  folder.setDir();
  wanted.push_back(folder);
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: fetching '%s' again (%d entries)\n", m_name,
                 __LINE__, path.c_str(), static_cast<int>(wanted.size()));
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) m_owner->PushServerEvent(*it);
}
