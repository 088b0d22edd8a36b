#ifndef QARN_CLIENT_TASK_MGR_H
#define QARN_CLIENT_TASK_MGR_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "connection-pool.h"
#include "event-list.h"
#include "event.h"
#include "qarn-types.h"
#include "record-writer.h"
#include "task-context.h"
#include "task.h"

class TaskManager;
class TMSysInfo;

// Makes the tasks of a protocol version for the task manager: the engines
// supply one, tests another. The manager owns what it gets. A factory may
// return null for a task it has no engine for; the manager then runs
// without that task.
class TaskFactory {
 public:
  virtual ~TaskFactory() = default;
  virtual Task* NewExpander(TaskManager* mgr) = 0;
  virtual Task* NewSyncer(TaskManager* mgr, int version) = 0;
  // Worker `index` (from 0), whose mailbox is `ctx`.
  virtual Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int index, int version) = 0;
  // The exclusion test of protocol versions 1 and 2, applied by
  // DoneEvent(e, rptUI) to the full local path: true marks it unsupported.
  virtual bool IsExcluded(const qarnstring& full_path) = 0;
};

// The dispatcher of the daemon. Producers (folder watcher, syncer, rescans)
// queue events per path; workers pull the events of one path at a time and
// hold the path until they are done; newer events of a held path go to the
// holder's TaskContext. It also keeps the status shown to the user
// interface, the last error reported there, the file-status rows and the
// exception list.
//
// Threads: Start, Stop, Pause, Resume and the destructor run on the main
// thread; the other operations on any task thread. One mutex (m_mutex)
// guards queues, registry, expand queue, pending count, status and last
// error; it is taken before any EventList, TaskContext or ExcepList lock and
// is never held across a join or a task's Pause/Resume.
//
// Writes: what an operation decides to write (file-status rows, exception
// records, user-interface messages) is queued in a RecordWriter under
// m_mutex and written after m_mutex is released, before the operation
// returns, in the order decided (see RecordWriter): no task waits on the
// disk or the user interface for the mutex, and a row never overtakes one
// decided before it.
//
// Wake-ups: a queued event wakes the idle workers, an expand event the
// expander, the pending count reaching zero the syncer (Task::Wake), so
// none of them waits for the end of its idle slice.
//
// Pending server events: each server event raises the count once when it
// enters (queued in the server list or delivered to a holder's context) and
// lowers it once when it leaves: finished (DoneEvent or FinishEvent releasing
// its path; one that its holder must go on with keeps its share), dropped (overwritten
// in a context, or dropped as the echo of the holder's own transfer), or
// parked the first time (the worker calls DecPendingServerEvent as it sets
// F_EXCEP; the exception list then holds it). An event carrying F_EXCEP
// therefore holds no share of the count. The count never goes below zero.
//
// Parked events: a parked event re-queued with a delay waits aside until its
// time has come (PushExcepEvent); it counts as queued work (the status stays
// SYNCING) and holds no share of the pending count.
class TaskManager {
 public:
  enum Status { SYNCING = 10, IDLE = 11, PAUSE = 12 };

  // `n` workers of protocol `version`, made by `factory` in the order
  // expander, syncer, workers (which fixes their task ids). `info` gives the
  // watched folder and the exception-list file. Both must outlive the
  // manager (the factory's exclusion test is used until the end).
  TaskManager(int n, int version, TaskFactory& factory, TMSysInfo& info);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Queues the merge-mode rescan and the stored exception events, then
  // initialises and starts the expander, runs `before_workers` (start-up
  // work no worker may overlap, while the rescan already reads) and starts
  // each worker and the syncer.
  void Start(const std::function<void()>& before_workers = {});
  // Stops and joins the expander, the syncer and each worker, empties both
  // lists and the registry and sets IDLE without reporting it.
  void Stop();

  // Queue an event (0). A held path's event goes to its holder's context.
  // A local event with F_EXPAND goes to the expand queue instead. An event
  // that replaces a queued parked one erases that one's exception record.
  int PushLocalEvent(const Event& e);
  // As PushLocalEvent for each of `events` in order, under one hold of the
  // mutex: their "syncing" rows are written in one transaction. The events
  // are a rescan's uploads of what its walk listed, which may be older than
  // an event queued since: a local removal queued (or given to the path's
  // holder) for a path that is absent now stays, and that path's upload is
  // dropped.
  void PushLocalEvents(const std::vector<Event>& events);
  int PushServerEvent(const Event& e);

  // Worker `t` takes the events of one path, which it then holds: 0 when
  // nothing is queued (both EV_EMPTY), 1 for one event (the other EV_EMPTY,
  // or `local` untouched after a server head without local partner), 2 for
  // a local and a server event of one path.
  int PullEvent(Event& local, Event& server, Task* t);

  // The holder finished `e`. 0 when the path is released; -1 when newer
  // events wait in the holder's context (a server event `e` then keeps its
  // share of the pending count: a holder that drops it for the newer events
  // calls DecPendingServerEvent). The one event of the other side that is
  // the echo of the holder's own transfer is dropped: a local event after a
  // download when the path holds what its record says, a server event after
  // an upload when the path's record holds its version. The rptUI form (protocols 1 and 2)
  // also writes the path's file-status row and, when asked, the per-file
  // notice. A path that nobody holds is logged and gives 0.
  int DoneEvent(const Event& e);
  int DoneEvent(const Event& e, bool rptUI);
  // DoneEvent for the engines that choose the path's row themselves: when
  // the path is released, its row is written with `status` (0 removes it)
  // in the same step, before the status turns idle. No newer event of the
  // path can then be queued, carried out and recorded between the release
  // and the row, which this older outcome would overwrite. `notice`, when
  // not EV_EMPTY, is the per-file notice sent with the row, once the path
  // is released and before the status turns idle.
  int FinishEvent(const Event& e, int status, const Event& notice = Event());

  int GetPendingServerEvent();
  // Whether a worker holds `path` (tests).
  bool IsHeld(const qarnstring& path);
  // A worker gives up a server event without DoneEvent: on the conflict
  // answer that drops it, and when it parks it the first time. Never for an
  // event that already carries F_EXCEP.
  void DecPendingServerEvent();

  // Expand queue: directory events and rescans for the expander.
  void PushExpandEvent(const Event& e);
  bool GetExpandEvent(Event& e);
  // Puts an expand event taken but not begun back at the head of the queue
  // (the expander was paused meanwhile).
  void ReturnExpandEvent(const Event& e);
  void DoneExpandEvent(const Event& e);
  // Drops queued local events and expansions and queues a full rescan, in
  // merge mode when asked or when a merge rescan was still queued or running.
  void IssueRescan(bool do_merge);
  // Queues a rescan of each folder of `paths` ("/a/b") that has none queued
  // yet: folders the watcher cannot watch are kept in step this way.
  void RescanFolders(const std::vector<qarnstring>& paths);

  // ---- Status, errors, notices, file-status rows, exceptions ----
  Status GetStatus();
  // Pause the tasks and set PAUSE (not reported); Resume sets SYNCING or
  // IDLE (reported when it changed), resumes the tasks and clears the last
  // error.
  void Pause();
  void Resume();

  // Protocols 1 and 2: records a code that differs from the last; sends it
  // when negative.
  void SetLastError(int err);
  void ResetLastError();
  // Protocol 3: sends a negative code that differs from the last sent; an
  // I/O error is held back while the syncer or a worker is connected.
  void ReportError(int err);
  // The condition behind `err` is over: when `err` is still the last error
  // reported, it is forgotten (nothing is sent), so that it is reported
  // again should it come back.
  void ClearLastError(int err);
  int GetLastError();

  // The per-file notice to the user interface.
  void NotifyEvent(const Event& e);

  // File-status rows of an event's path, written before they return: 0 or
  // -1.
  int SyncingEvent2FStatDB(const Event& e);
  int SyncedEvent2FStatDB(const Event& e);
  int UnSuppEvent2FStatDB(const Event& e);
  // Without the manager's mutex: `status` 0 removes the row, 1 to 3 set it.
  int UpdateFileStatusDatabase(const qarnstring& path, bool is_dir, int status);

  // The exception-list file: store or erase the record of `e`'s path.
  void AddEventToExcepList(const Event& e);
  void EraseEventFromExcepList(const Event& e);
  // Re-queues a parked event and releases its path: 0. -1 when the holder's
  // context has newer events (the parked event is dropped from the queues;
  // its record stays in the file; the holder goes on with them); 1 when a
  // newer event of the path is already queued (the parked one is dropped and
  // the path released).
  //
  // With a `delay_ms`, the event may not be retried before that time has
  // passed: it waits aside, and joins the tail of its queue once its time
  // has come. Meanwhile the workers take other events; a newer event of the
  // same side and path replaces it, and a fresh event of the other side
  // takes it as its partner at once (the two are settled together).
  //
  // `notice`, when not EV_EMPTY, is the user-interface notice of an outcome
  // of the path reached while it was held (an upload before the parked
  // event): it is sent with the release, and only then.
  int PushExcepEvent(const Event& e, unsigned delay_ms = 0, const Event& notice = Event());
  // Queues every stored exception record (called by Start).
  void LoadExcepList();

  // The monotonic clock, in milliseconds, that parked events are timed by;
  // tests set their own before the tasks start.
  using Clock = std::function<int64_t()>;
  void SetClock(Clock clock);
  // Called with the path before the manager reads a path's state on the
  // disk or its record, as it finishes an event (for tests: a file system
  // that hangs). Set before the tasks start.
  using PathReadHook = std::function<void(const qarnstring&)>;
  void SetPathReadHook(PathReadHook hook) { m_read_hook = std::move(hook); }

  // The folders above an uploaded file, which the server makes when they
  // are missing there. A folder made and removed here before its own
  // creation was sent has no record, but the server holds it for such an
  // upload: its report from the server is then this client's echo, and the
  // worker sends the folder's removal instead of making it again. Only a
  // version the server made for the upload itself is taken so: one newer
  // than every server version known here when the upload was sent, and no
  // newer than the upload's answer.
  //
  // Called before an upload of the file `path` is sent: notes each folder
  // above it that has no record here (up to the nearest recorded one) with
  // the newest server version known here. Answers the upload's ticket (0
  // when nothing was noted), for UploadAnswered or UploadUnanswered.
  uint64_t NoteFoldersAboveUpload(const qarnstring& path);
  // The upload's answer: the server's new version of the file `path`.
  void UploadAnswered(uint64_t ticket, const qarnstring& path, uint64_t answer);
  // The upload ended without an answer: its notes go.
  void UploadUnanswered(uint64_t ticket, const qarnstring& path);
  // Whether the server's version `sync_id` of `folder` is one it made for an
  // answered upload noted here. The folder's notes go when it is not (also
  // those of uploads still waiting for their answer); when it is, they stay
  // until ForgetFolderNotes. Another computer may have made it within the
  // same span: its removal is sent with `sync_id` as the base, which the
  // server refuses when anything newer is in it.
  bool FolderMadeForUpload(const qarnstring& folder, uint64_t sync_id);
  // Whether a folder below `folder` is noted as made for an answered upload
  // (its own report may still be under way in another worker).
  bool MadeForUploadBeneath(const qarnstring& folder);
  // The newest server version known here: every report up to it has been
  // carried out or queued.
  uint64_t NewestKnownVersion();
  // An upload of the file `path`, sent when the newest version known here
  // was `after`, was answered with version `answer` after the file was gone
  // here: the folders above it that are gone here too (removed here, and
  // perhaps on the server, while it was on its way) may have been made
  // again by the server for it, and are noted as made for that upload,
  // whatever their records say (their removal may still be under way).
  void NoteFoldersMadeAgain(const qarnstring& path, uint64_t after, uint64_t answer);
  // The notes of `path` go (the folder is recorded), and with `beneath`
  // those of every folder below it too (it is removed).
  void ForgetFolderNotes(const qarnstring& path, bool beneath);

  // Uploads under way, from before the request goes out until its answer
  // is recorded (FolderNotesOfUpload for a file, FolderUploadUnderWay for a
  // folder): a folder removal the server refuses for this client's own file
  // or folder, stored but not yet recorded here, is tried again once its
  // record is made.
  void UploadStarted(const qarnstring& path);
  // Whether a worker holds a path below `folder` (a download or an upload
  // under way there).
  bool HeldBeneath(const qarnstring& folder);
  void UploadEnded(const qarnstring& path);
  bool UploadUnderWay(const qarnstring& folder);
  // A mark of the uploads ended so far, and whether an upload below
  // `folder` ended after `mark` was taken: its answer may have come before
  // the refusal of a folder removal sent meanwhile was read.
  uint64_t UploadEndsMark();
  bool UploadEndedBeneathSince(const qarnstring& folder, uint64_t mark);
  // The paths of the uploads below `folder` that ended after `mark`: false
  // when that is no longer known (more uploads ended since than are kept).
  bool UploadsEndedBeneathSince(const qarnstring& folder, uint64_t mark, std::vector<qarnstring>& paths);

  // Whether the user removed (or renamed away) `path`, or a folder above it,
  // while the daemon ran: the last local event of that path was a removal.
  // Such a path is not made again here for a report of a version this
  // client already recorded: its removal goes to the server instead.
  bool RemovedHere(const qarnstring& path);
  // The removals noted at and below `path` go (the folder is fetched again).
  void ForgetRemovedHere(const qarnstring& path);
  // Folders a download made here for the file it placed, before the
  // server's own event of each was carried out. Their creation, which the
  // watcher reports, is the daemon's own: the server's events of the
  // folder settle it (it is recorded, or removed with what it holds), and
  // it is never sent to the server as the user's new folder, which would
  // make again on the server a folder removed there meanwhile. A note goes
  // at the first report of the folder's creation, or with a removal at or
  // above it.
  void NoteFoldersMadeForFetch(const std::vector<qarnstring>& folders);
  bool TakeFolderMadeForFetch(const qarnstring& path);
  // Folder `path` (or, when it is gone, the nearest folder above it that is
  // here) and its records may disagree after a step that could not settle
  // them (a removal that found the folder back, a report of a version
  // recorded here of a path gone here): the folder is compared with its
  // records (a rescan of it is queued), which settles it with the server.
  void CompareWithRecords(const qarnstring& path);
  // At most `n` removals are noted (65,536 unless a test sets it); past it
  // the oldest notes go first.
  void SetRemovalNoteLimit(size_t n);

  // The server connections shared by the syncer and the workers of
  // protocols 2 and 3, made before them and deleted after them; null for
  // protocol 1.
  ConnectionPool* GetConnectionPool() { return m_conn_pool.get(); }

 private:
  void Lock() { pthread_mutex_lock(&m_mutex); }
  void Unlock() { pthread_mutex_unlock(&m_mutex); }
  // Unlocks, then writes what was queued and wakes the tasks marked for it.
  void Release();

  // All below: m_mutex held.
  void SetStatus(Status status);
  int IndexOf(const Task* t) const;
  TaskContext* HolderContext(const qarnstring& path, int* index);
  void Notify(int index, const Event& e);
  bool DeliverToHolder(const Event& e);
  void MarkQueued(const Event& e);
  // PushLocalEvent's work for a local event without F_EXPAND; m_mutex held.
  void QueueLocal(const Event& e);
  // Queues a rescan of folder `path` (not in merge mode unless the start-up
  // merge is to come or runs), logged with `why` (one %d for the line, one
  // %s for the path); m_mutex held.
  void QueueFolderRescan(const qarnstring& path, const wchar_t* why);
  // The rescan event of folder `path`, queued; m_mutex held.
  void PushFolderRescan(const qarnstring& path);
  // What finishing `e` reads of the disk and of the event database, read
  // before m_mutex is taken (and without it held): a file system that hangs
  // then holds only the finishing worker, not every task waiting for the
  // mutex. DoneEventCore trusts the reads only while no event has been
  // delivered to the holder since (a context's counts only grow until its
  // holder empties it); otherwise the holder goes on with the newer
  // events, as for a change.
  struct FinishReads {
    TaskContext* ctx = nullptr;  // the holder's context as read
    int servers = 0, locals = 0;  // its counts before the reads
    bool server_echo = false;    // RecordHolds of its one server event
    bool local_holds = false;    // LocalHolds of the path, with one local event
    bool gone = false;           // the path is not in the watched folder (`status_too`)
  };
  FinishReads ReadForFinish(const Event& e, bool status_too);
  int DoneEventCore(const Event& e, const FinishReads& reads);
  // True when a local removal of `path` is queued or given to its holder.
  bool RemovalQueued(const qarnstring& path);
  // True unless `path` is known to be absent from the watched folder.
  bool PresentNow(const qarnstring& path) const;
  // True when the record of `server`'s path already holds its version: the
  // server event is the account of this client's own change (an echo).
  // Without m_mutex (ReadForFinish), like LocalHolds.
  bool RecordHolds(const Event& server);
  // True when `path` in the watched folder is what its record says (or is
  // absent without a record): a local event of it changed nothing.
  bool LocalHolds(const qarnstring& path);
  void IdleTest();
  void CountEntering(const Event& e, const Event* replaced);
  void CountLeaving(const Event& e);
  void LowerPending();
  bool NothingQueuedOrHeld();
  // Parked events waiting for their time (m_mutex held).
  int64_t Now() const;
  // Moves every parked event whose time has come, and whose path nobody
  // holds, to the tail of its queue.
  void QueueDueParked();
  // Takes the parked event of `path` from the side `server` into `e`.
  bool TakeParked(const qarnstring& path, bool server, Event& e);
  // A newer event `e` supersedes the parked event of its side and path:
  // that one and its exception record go.
  void DropParked(const Event& e);
  struct RowTexts {
    const wchar_t* debug;       // with the full path
    const wchar_t* remove_err;  // null: a removal sets the row like any event
    const wchar_t* set_err;
  };
  static const RowTexts kSyncingTexts, kSyncedTexts, kUnSuppTexts;
  // Queue the row of an event's path, of a path, or an exception record's
  // erasure (m_mutex held, or the caller flushes at once).
  RecordWriter::Ticket QueueRowOf(const Event& e, int status, const RowTexts& texts, bool awaited);
  RecordWriter::Ticket QueueStatusRow(const qarnstring& path, bool is_dir, int status, bool awaited);
  RecordWriter::Ticket QueueExcepErase(const Event& e);

  qarnstring GenFStatFullPath(const qarnstring& path) const;

  Status m_status;
  int m_last_err;
  int m_size;
  std::vector<std::unique_ptr<TaskContext>> m_ctx;  // context i belongs to worker i
  std::vector<std::unique_ptr<Task>> m_task;        // workers, may hold nulls
  std::unique_ptr<Task> m_syncer;
  std::unique_ptr<Task> m_expander;
  pthread_mutex_t m_mutex;
  std::map<qarnstring, Task*> m_registry;  // held paths and their workers
  int m_pending_server_events;
  EventList m_sfel;
  EventList m_lfel;
  struct ParkedEvent {
    Event e;
    int64_t due;  // Now() from which it may be retried
  };
  std::list<ParkedEvent> m_parked;  // in the order parked
  // Noted folders (NoteFoldersAboveUpload): one span a noting upload.
  struct FolderNote {
    uint64_t ticket;
    uint64_t after;   // the newest server version known here when it was sent
    uint64_t answer;  // the upload's answer; 0 while it waits for it
  };
  std::mutex m_above_uploads_mutex;
  std::map<qarnstring, std::vector<FolderNote>> m_above_uploads;
  std::multiset<qarnstring> m_uploading;  // UploadStarted, under m_above_uploads_mutex
  // The latest ended uploads, oldest first, each with its mark (UploadEnded),
  // under m_above_uploads_mutex.
  std::deque<std::pair<uint64_t, qarnstring>> m_upload_ends;
  uint64_t m_upload_end_mark = 0;
  // Paths removed here (RemovedHere): a note covers what lies below its
  // path; a path made again under a note keeps one that names it present
  // (`removed` false), since the old entries below it stay removed. Each
  // with the order it was noted in, and the paths by that order (oldest
  // first); m_mutex.
  struct RemovalNote {
    uint64_t order;
    bool removed;  // the path itself is removed, not only what lay below it
  };
  std::map<qarnstring, RemovalNote> m_removed_here;
  std::map<uint64_t, qarnstring> m_removed_order;
  uint64_t m_removals_noted = 0;
  size_t m_removal_note_limit = 65536;
  void EraseRemovalNotes(const qarnstring& path, bool beneath);
  // Notes `path` (removed, or made again under a note), the newest.
  void NoteRemoval(const qarnstring& path, bool removed);
  bool CoveredByRemoval(const qarnstring& path) const;
  void NoteLocalEvent(const Event& e);
  // Folders made for a fetch (NoteFoldersMadeForFetch); m_mutex.
  std::set<qarnstring> m_made_for_fetch;
  uint64_t m_upload_tickets = 0;
  // The newest version of any server event queued so far (set under m_mutex).
  std::atomic<uint64_t> m_server_seen{0};
  std::deque<Event> m_exp_event;
  bool m_merge_running = false;  // the expander holds a merge rescan (from Get to Done)
  std::unique_ptr<ConnectionPool> m_conn_pool;
  TaskFactory& m_factory;
  qarnstring m_folder;
  qarnstring m_excep_file;
  RecordWriter m_records;
  Clock m_clock;
  PathReadHook m_read_hook;
  // Tasks to wake at the next Release (m_mutex).
  bool m_wake_workers = false;
  bool m_wake_expander = false;
  bool m_wake_syncer = false;
};

// The notes an upload of the file `path` leaves (NoteFoldersAboveUpload),
// taken when made, before the upload is sent; they go with it unless
// Answered gives them the upload's answer.
// A folder's upload under way (UploadStarted to UploadEnded): a removal of
// a folder above it that the server refuses for it is sent again once it is
// recorded here.
class FolderUploadUnderWay {
 public:
  FolderUploadUnderWay(TaskManager* mgr, const qarnstring& path) : m_mgr(mgr), m_path(path) {
    m_mgr->UploadStarted(path);
  }
  ~FolderUploadUnderWay() { m_mgr->UploadEnded(m_path); }
  FolderUploadUnderWay(const FolderUploadUnderWay&) = delete;
  FolderUploadUnderWay& operator=(const FolderUploadUnderWay&) = delete;

 private:
  TaskManager* m_mgr;
  qarnstring m_path;
};

class FolderNotesOfUpload {
 public:
  FolderNotesOfUpload(TaskManager* mgr, const qarnstring& path)
      : m_mgr(mgr), m_path(path), m_after(mgr->NewestKnownVersion()), m_ticket(mgr->NoteFoldersAboveUpload(path)) {
    m_mgr->UploadStarted(path);
  }
  // The newest server version known here when the upload was sent.
  uint64_t after() const { return m_after; }
  ~FolderNotesOfUpload() {
    m_mgr->UploadUnanswered(m_ticket, m_path);
    m_mgr->UploadEnded(m_path);
  }
  FolderNotesOfUpload(const FolderNotesOfUpload&) = delete;
  FolderNotesOfUpload& operator=(const FolderNotesOfUpload&) = delete;
  void Answered(uint64_t answer) {
    m_mgr->UploadAnswered(m_ticket, m_path, answer);
    m_ticket = 0;
  }

 private:
  TaskManager* m_mgr;
  qarnstring m_path;
  uint64_t m_after;
  uint64_t m_ticket;
};

#endif
