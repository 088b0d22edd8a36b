#ifndef QARN_ENGINE_WORKER_LOOP_H
#define QARN_ENGINE_WORKER_LOOP_H

#include <cstdint>
#include <functional>
#include <utility>

#include "conflict-checker.h"
#include "event.h"
#include "file-event-db.h"
#include "file-op.h"
#include "qarn-types.h"
#include "task.h"
#include "watched-folder.h"

class TaskManager;
class TaskContext;

// The loop every sync worker runs, whatever its protocol: take the events of
// one path from the task manager, settle a local-against-server conflict,
// carry the event out (ProcessEvent), turn the result into an action
// (HandleError) and finish the event: the user-interface notice, the release
// of the path, the path's file-status row. Newer events of the held path
// arrive in the worker's TaskContext and are read there.
//
// Pending server events stay balanced: a server event the worker drops
// without finishing it (replaced by a newer one, lost to a local change)
// gives its share back at once; a parked event (F_EXCEP) holds none.
class EngineWorker : public Task {
 public:
  // Outcome of the event being processed, chosen by the operation.
  enum NotifyEventType {
    NOTIFY_NONE = 0,           // nothing changed: row synced, no notice
    NOTIFY_FILTERED = 1,       // refused by the rules or not storable here: row unsupported
    NOTIFY_SERVER_MODIFY = 2,  // a download placed
    NOTIFY_SERVER_REMOVE = 3,  // a local removal done
    NOTIFY_CLIENT_MODIFY = 4,  // an upload committed
    NOTIFY_CLIENT_REMOVE = 5,  // a removal on the server done
  };

  // `name` is the module name of the log lines ("worker-v3"); `folder` the
  // watched folder; `client` the name conflict copies carry. `owner` and
  // `ctx` must outlive the task.
  EngineWorker(TaskManager* owner, TaskContext* ctx, const wchar_t* name, const qarnstring& folder,
               const qarnstring& client);

  void DoTask() override;

  // Finishes `e`: 0 when the path is released, -1 when the worker goes on
  // with newer events of the path.
  int DoneEvent(const Event& e);
  // Parks `e` on the exception list and queues it again: 0 when the path is
  // released, -1 when the worker goes on with newer events of the path.
  int DoneEventByException(Event& e);
  // The user-interface notice that outcome `type` of the finished event
  // `done` calls for (logged), EV_EMPTY for none: a change carries the
  // event's own type, a removal EV_REMOVE.
  Event NoticeOf(NotifyEventType type, const Event& done);

  // The time before a parked event may be tried again, in seconds of the
  // task manager's clock (the event waits there, not the worker).
  static constexpr unsigned kParkedRetryPause = 5;
  // The pause before an attempt repeated because the file changed while
  // nothing newer arrived: seconds of Task::Wait (whose slices tests shorten).
  static constexpr int kRereadPause = 3;
  // How often (a second apart) the removal of a folder made for an upload
  // is sent again while a folder below it, made for the same upload, is
  // still on the server.
  static constexpr int kMadeForUploadTries = 10;

  NotifyEventType GetNotifyEventType() const { return notify_event_type; }

 protected:
  // Carries out `e`; the error code for HandleError.
  virtual int ProcessEvent(const Event& e) = 0;
  // The loop action (WorkerAction) for an operation's result.
  virtual int HandleError(int code) = 0;
  // The attempts on an event begin; `parked` when it was parked before.
  virtual void StartEvent(bool /*parked*/) {}
  // The attempt got a connection to the server (`ok`) or failed to: the
  // latest decides. `kept`: one kept open from before, which, when it
  // breaks, may only have outlived its server (a restart).
  void NoteLink(bool ok, bool kept = false) { m_link = !ok ? LINK_NONE : kept ? LINK_KEPT : LINK_OPENED; }
  // The attempt's `code` is a broken exchange on a connection the server
  // took: a failure of this event's exchange, not of the connection, when
  // it comes every time.
  bool ExchangeBroke(int code) const;
  // The attempt's `code` is a broken exchange on a kept connection, which
  // tells nothing of the event: its count of failures stays as it was.
  bool KeptLinkBroke(int code) const;
  // No event to process.
  virtual void OnIdle() {}

  // The loop's own log lines. The defaults are the protocol-3 texts; a
  // protocol whose design words them otherwise overrides them.
  enum Outcome {
    OUTCOME_DONE,          // finished and released
    OUTCOME_NOT_YET_DONE,  // finished, newer events of the path wait
    OUTCOME_PARKED,        // put on the exception list (`code`: the failure)
    OUTCOME_KEPT,          // left for a re-read, also when a pause or stop ended
                           // its retries (`code`: the failure)
  };
  virtual void LogUp();
  virtual void LogDown();
  virtual void LogOutcome(Outcome outcome, const Event& e, int code);

  // Local events delivered to the context since the path was taken.
  bool NewerLocalEvents();
  qarnstring FullPath(const qarnstring& path) const { return m_folder + path; }
  // The local path differs from its record: size, time or type, or (when it
  // was written too recently for those to tell) its content.
  bool ChangedSinceRecord(const FILE_INFO& info, const ClientFileEventInfo& rec);

  // Deletes the records of `path` and everything below it with `forget`
  // (the protocol's form of the deletion), then the signature files they
  // named, which nothing names any more. `forget`'s result.
  int ForgetRecords(const qarnstring& path, int (*forget)(const qarnstring&));

  // True when the path of local event `local` still holds what its record
  // says: the event changed nothing.
  bool IsLocalEcho(const Event& local);

  // Applies a server removal (version `sync_id`) to the existing local
  // `path` (status `info`, record `rec`): an object unchanged since its
  // record goes to the trash; of a folder only the files in step go, and
  // what was never synchronised, changed since, or recorded after the
  // removal stays and is queued for upload again; a changed or unrecorded
  // object becomes a conflict copy, or stays while newer local events wait.
  // 0, or ERR_SYS.
  int RemoveLocalObject(const qarnstring& path, const FILE_INFO& info, const ClientFileEventInfo& rec,
                        uint64_t sync_id);
  // True (logged) when `path`, found present before, is gone now: another
  // worker applied the server's removal of a folder above it meanwhile (the
  // server lists one removal per entry, and each worker holds only its own
  // path), which took it to the trash and its records with it.
  bool GoneMeanwhile(const qarnstring& path);

  // The steps of the removals and downloads that every protocol takes alike
  // (worker-steps.cpp); `forget` is the protocol's form of the record
  // deletion, as for ForgetRecords.
  //
  // The status of `path` before a server removal: 0, or ERR_SYS (logged).
  int StatForLocalRemoval(const qarnstring& path, FILE_INFO& info);
  // Waits while other workers hold paths below `path` (single downloads
  // and uploads, which end); ERR_INT when the worker is stopped.
  int WaitForWorkBeneath(const qarnstring& path);
  // A folder with no record that a download made here for its file: its
  // creation is the daemon's own and is not sent (NoteFoldersMadeForFetch).
  bool FolderMadeForFetch(const qarnstring& path);
  // Applies a server removal with sync id `sync_id` to the existing `path`
  // (status `info`) and forgets its records: 0 with NOTIFY_SERVER_REMOVE,
  // or the failure. A removal older than the record is ignored: 0, `stale`
  // set.
  int RemoveExistingLocal(const qarnstring& path, const FILE_INFO& info, uint64_t sync_id,
                          int (*forget)(const qarnstring&), bool& stale);
  // ForgetRecords after a server removal: 0, or ERR_SYS (logged).
  int ForgetRemovedRecords(const qarnstring& path, int (*forget)(const qarnstring&));
  // The checks before a local removal is sent: true when the server's object
  // is to be removed (`rec` is the path's record); false when nothing is
  // sent, with `result` the operation's answer.
  bool RemoteRemovalNeeded(const qarnstring& path, ClientFileEventInfo& rec, int& result);
  // The server refused the removal of folder `path` (something newer is in
  // it, another computer's work): the user's removal still stands for what
  // this client held there. Each entry recorded below it and gone here is
  // removed from the server, deepest first, with its own version as the
  // base (what another computer changed since stays); then the folder's
  // removal is sent once more, with its record's version
  // (RemoveFolderAfterOwnEntries), unless the user has made the folder
  // again meanwhile. When the server still keeps it, what stays is fetched
  // (FetchFolderAgain). 0, or the failure of the last step.
  int SettleRefusedFolderRemoval(const qarnstring& path, int (*forget)(const qarnstring&));
  // Every entry this client still records below folder `path`, and the
  // folder, are asked for as the server holds them now.
  void FetchFolderAgain(const qarnstring& path);
  // The end of a removal the server carried out: the records go, the outcome
  // is NOTIFY_CLIENT_REMOVE. 0, or ERR_SYS (logged). With `mark` (the
  // UploadEndsMark taken before the removal was sent), the records of
  // uploads below answered since stay: the server carried them out after
  // the removal, making the folders above them again, which are recorded
  // with them, and the folder is compared with its records.
  static constexpr uint64_t kNoMark = UINT64_MAX;
  int FinishRemoteRemoval(const qarnstring& path, int (*forget)(const qarnstring&), uint64_t mark = kNoMark);
  // FinishRemoteRemoval with the records `kept` of uploads below answered
  // while the removal was on its way. 0, or ERR_SYS (logged).
  int FinishRemovalKeeping(const qarnstring& path, const std::vector<ClientFileEventInfo>& kept, bool lift_parent);
  // The server's report of folder `path` (version `sync_id`), which is gone
  // here and has no record (`recorded`, `present`: as found before the
  // download; both are read again after it, since the user may have made
  // the folder meanwhile). When an upload of this client made the folder on
  // the server, the user removed it here before its creation was sent (or
  // after the server removed it, and made it again for an upload answered
  // late): this client's files recorded below it are removed one by one,
  // each with its own version, then the folder with `sync_id` as the base,
  // instead of the folder coming back. True when that
  // settled the report (`result`: 0, or the failure); false when the folder
  // is to be made here as usual (the server keeps it because something
  // newer is in it, or it is not this client's).
  bool SettledFolderMadeForUpload(const qarnstring& path, uint64_t sync_id, bool recorded, bool present,
                                  int (*forget)(const qarnstring&), int& result);
  // The server's version `version` of `path` (0 or kNoEventVersion: none
  // named) meets a path gone here whose record (`recorded`, its version)
  // holds that version or a newer one: this client's own version, and the
  // path went here since. True (logged) when it is not made again: a report
  // (`reported`, the version the event named, is one) brings nothing new,
  // and the local removal, queued or under way, takes the version from the
  // server; when no removal of the path was seen here (yet), the folder
  // above it is compared with its records. A path asked for without a
  // version (a folder fetched again, the start-up merge after a removal
  // while the daemon was stopped) comes back unless the user removed it
  // while the daemon ran.
  bool OwnVersionRemovedHere(const qarnstring& path, uint64_t reported, uint64_t version, uint64_t recorded,
                             bool present);
  // The server refused the removal of folder `folder` sent with `base`:
  // waits while an upload of this client below it is on its way (the
  // server may hold that file already), then true when it waited, or when
  // the folder's record now names a newer version than `base`, or when
  // such an upload ended after `mark` (UploadEndsMark, taken before the
  // removal was sent): the removal is sent again.
  bool OwnUploadLandedBeneath(const qarnstring& folder, uint64_t base, uint64_t mark);
  // The server's folder `path` is fetched, and a folder stood at `path` when
  // the fetch began (`was`): it is recorded, never made again, whatever the
  // user does with it meanwhile (a removal or move, logged when seen, is
  // followed by its own event). False when there was none, or a file.
  bool FolderHeldAlready(const qarnstring& path, const FILE_INFO& was);
  // After an upload of file `path` was recorded (version `answer`; sent
  // when the newest version known here was `after`): when the file is gone
  // here meanwhile (the user removed it, or renamed a folder above it),
  // `remove` takes it from the server at once (when that fails, a local
  // removal of the path is queued for the retries); the server's reports of
  // the folders above that it made again for it remove them
  // (TaskManager::NoteFoldersMadeAgain, SettledFolderMadeForUpload).
  void RemoveIfGoneAfterUpload(const qarnstring& path, uint64_t after, uint64_t answer,
                               const std::function<int()>& remove);
  // The protocol's removal exchange for such a folder, with `base` as its
  // version: 0 with `removed` (the server removed it, or it was gone), or
  // the failure. Without one the folder stays.
  virtual int SendFolderRemoval(const qarnstring&, uint64_t, bool& removed) {
    removed = false;
    return 0;
  }
  // The protocol's removal of `path` from the server, gone here, with its
  // record's version as the base: 0 when done or not needed, or the failure.
  virtual int RemoveRemote(const qarnstring&) { return 0; }
  // Each file (and, with `with_folders`, each folder, after what it holds)
  // recorded below `folder` and gone here is removed from the server, with
  // its own version as the base (one changed there since stays): 0, or the
  // first failure.
  int RemoveOwnEntriesBelow(const qarnstring& folder, bool with_folders);
  // RemoveOwnEntriesBelow, then the removal of `folder` itself with `base`
  // as its version, both again a second apart (kMadeForUploadTries at most)
  // while the server refuses it and a folder below is noted as made for an
  // answered upload: 0 with `removed`, or the first failure.
  int RemoveFolderAfterOwnEntries(const qarnstring& folder, uint64_t base, bool with_folders, bool& removed);
  // The first steps of a download of `path`: 1 when this system cannot hold
  // the path (logged; the event ends with NOTIFY_FILTERED), ERR_SYS when its
  // status cannot be read (logged), else 0 with its record `rec` (empty for
  // none) and its status `local`.
  int StartDownload(const qarnstring& path, ClientFileEventInfo& rec, FILE_INFO& local);
  // Puts the verified new content `fresh` (a temporary file) in place of
  // `path`: parent folders made, content on disk first, then renamed over
  // the path, which must still hold what the conflict rules judged
  // (`judged`, or nothing when that was set aside). 0; ERR_INT (logged) when
  // the user changed the path meanwhile: nothing replaced, the next attempt
  // weighs that change; or ERR_SYS (logged).
  int PlaceNewContent(const qarnstring& path, const qarnstring& fresh, const FILE_INFO& judged);
  // Logs a download whose record could not be written (`code`: the result).
  void LogDownloadCommitFailed(const qarnstring& path, int code);

  // Moves the local file or folder at `full` aside as a conflict copy: 0, or
  // negative when it could not be moved. The server's content placed at
  // `full` next (PlaceNewContent) takes the mode of the file set aside.
  int RenameConflict(const qarnstring& full) {
    m_set_aside = {full, FSFileMode(full)};
    return m_checker.renameConflictFile(full);
  }

  const wchar_t* m_name;
  qarnstring m_folder;
  // The path last set aside as a conflict copy, and its mode.
  std::pair<qarnstring, unsigned> m_set_aside{qarnstring(), 0};
  NotifyEventType notify_event_type = NOTIFY_NONE;
  // A refused folder removal is being settled: a refusal of a folder below
  // it is settled by the one above.
  bool m_settling_refusal = false;
  int notify_file_status = -1;

 private:
  // Takes the events of a path: from the task manager (pull) or from the
  // context (re-read). The count of events now in e1/e2.
  int PullEvents(Event& e1, Event& e2);
  int RereadContext(Event& e1, Event& e2, bool& nothing_new);
  // `e` is given up without being finished.
  void Supersede(const Event& e);
  int FileStatusOf(NotifyEventType type, const Event& e);

  ConflictChecker m_checker;
  WatchedFolder m_place;  // the folder the database describes
  Event m_held_notice;    // the notice of the held path, sent at its release
  enum LinkState { LINK_NONE, LINK_KEPT, LINK_OPENED };
  LinkState m_link = LINK_NONE;  // how the attempt's latest connection was had
};

#endif
