#include "worker-loop.h"

#include <vector>

#include "channel.h"
#include "client-task-mgr.h"
#include "error-code.h"
#include "file-op.h"
#include "file-status-db.h"
#include "local-cause.h"
#include "log.h"
#include "watched-folder.h"
#include "policy-v3.h"
#include "place.h"
#include "task-context.h"
#include "worker-ops.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
}  // namespace

EngineWorker::EngineWorker(TaskManager* owner, TaskContext* ctx, const wchar_t* name, const qarnstring& folder,
                           const qarnstring& client)
    : Task(owner, ctx), m_name(name), m_folder(folder), m_checker(client, folder), m_place(folder) {}

bool EngineWorker::NewerLocalEvents() { return m_ctx->GetLocalEventCount() >= 1; }

void EngineWorker::Supersede(const Event& e) {
  if (!e.isValid()) return;
  if (e.isExcep()) {
    // A parked event replaced by a newer one: its record must not bring it
    // back at the next start.
    m_owner->EraseEventFromExcepList(e);
  } else if (e.isServerEvent()) {
    m_owner->DecPendingServerEvent();
  }
}

int EngineWorker::PullEvents(Event& e1, Event& e2) {
  const int n = m_owner->PullEvent(e1, e2, this);
  // The task manager hands a lone server event in e2; e1 then keeps old content.
  if (n == 1 && e2.isValid()) e1 = e2;
  return n;
}

int EngineWorker::RereadContext(Event& e1, Event& e2, bool& nothing_new) {
  Event server, local;
  m_ctx->GetEvents(server, local);
  nothing_new = !server.isValid() && !local.isValid();
  const bool from_server = e1.isServerEvent();
  Event& same = from_server ? server : local;
  Event& other = from_server ? local : server;
  e2 = other;
  if (same.isValid()) {
    Supersede(e1);
    e1 = same;
  }
  const int n = other.isValid() ? 2 : 1;
  if (e1.isLocalEvent()) e1.swap(e2);
  if (n == 1 && e2.isValid()) e1 = e2;
  return n;
}

void EngineWorker::DoTask() {
  Event e1, e2;
  bool pull = true;
  bool reread_pause = false;  // the last attempt asked for a re-read
  LogUp();
  for (;;) {
    const State state = GetState();
    if (state == STOP) {
      LogDown();
      return;
    }
    if (state == PAUSE) {
      SleepSlice();
      continue;
    }

    int n;
    if (pull) {
      n = PullEvents(e1, e2);
      if (n == 0) {
        OnIdle();
        SleepSlice();
        continue;
      }
    } else {
      bool nothing_new = false;
      n = RereadContext(e1, e2, nothing_new);
      // The same attempt again with nothing newer (a file that keeps
      // changing, a log held open): wait instead of hashing it at once.
      if (reread_pause && nothing_new && Wait(kRereadPause) != 0) {
        reread_pause = false;
        continue;
      }
    }
    reread_pause = false;
    pull = false;

    if (n == 2) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): checking conflict: e1: %s, e2: %s...\n", m_name,
                     __LINE__, e1.toString().c_str(), e2.toString().c_str());
      const Event first = e1;
      const Event& server = e1.isServerEvent() ? first : e2;
      const Event& local = e1.isServerEvent() ? e2 : first;
      // A local event that changed nothing (the echo of this worker's own
      // download) must not win over the server's newer removal.
      const bool echo = server.m_type == Event::EV_REMOVE && local.m_type != Event::EV_REMOVE && IsLocalEcho(local);
      const int result = echo ? ConflictChecker::SvrClt_SvrApply : m_checker.checkConflict(e1, e2);
      if (echo) e1 = server;
      if (result == ConflictChecker::SvrClt_PushFile2Svr) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): decreasing pending event count\n", m_name,
                       __LINE__);
        Supersede(server);
      } else if (result == ConflictChecker::Svr_IgnorThisEvent) {
        Supersede(first);
      } else {
        Supersede(local);
      }
    }
    // From here on e1 is the one event held: the other was settled above
    // (or was a copy of e1), so a re-read may replace e2 without losing one.
    e2 = Event();

    // Attempts on e1. `failed` is the code of the last failed attempt: a
    // pause or stop that ends the retries says which failure it left.
    int failed = 0;
    StartEvent(e1.isExcep());
    for (;;) {
      if (GetState() != RUN) {
        if (failed != 0) LogOutcome(OUTCOME_KEPT, e1, failed);
        break;
      }
      // While the watched folder is away (its disk unmounted, the folder
      // moved) or another stands in its place, nothing is read or written
      // there: the event waits until the folder is back.
      if (!m_place.InPlace()) {
        if (Wait(3) != 0) {
          if (failed != 0) LogOutcome(OUTCOME_KEPT, e1, failed);
          break;
        }
        continue;
      }
      m_link = LINK_NONE;
      // A failure whose cause lies on this computer (a full disk, no
      // permission) is named once, in one line of its own: the lines of the
      // layers it passed on the way go to the debug level.
      TakeLocalFailure();  // what this thread noted before is not this attempt's
      int code;
      LocalFailure local;
      {
        Logger::Held lines;
        code = ProcessEvent(e1);
        local = TakeLocalFailure();
        lines.Release(code == ERR_SYS && local.err != 0);
      }
      const bool local_cause = code == ERR_SYS && local.err != 0;
      if (local_cause) {
        code = LocalCauses::Met(m_name, m_folder, e1.m_path, local);
      } else {
        LocalCauses::Settled(m_name, e1.m_path, code);
      }
      // Such a cause lasts until the user mends it: the event waits parked,
      // tried again every few seconds, whatever the protocol.
      int action = HandleError(code);
      if (local_cause) action = ACT_PARK;
      if (action == ACT_DONE) {
        Channel::ExchangeDone();
        pull = DoneEvent(e1) == 0;
        break;
      }
      if (action == ACT_REREAD) {
        LogOutcome(OUTCOME_KEPT, e1, code);
        reread_pause = true;
        break;
      }
      if (action == ACT_PARK) {
        // A change set aside may need the user's help: named when it is
        // first parked, not at every later try.
        // A download held back by a watched folder closed to the daemon
        // waits for the cause named once: a note.
        const bool cause_named = local_cause || (code == ERR_SYS && WatchedFolderAccess::Closed());
        if (!e1.isExcep()) {
          Logger::LogMsg(cause_named ? Logger::L_NOTICE : Logger::L_WARNING, kComponent,
                         cause_named ? L"[NOTE] %s(%d): Worker (%d): '%s' set aside after failing: %s; tried again every %u seconds\n"
                                     : L"[WARNING] %s(%d): Worker (%d): '%s' set aside after failing: %s; tried again every %u seconds\n",
                         m_name, __LINE__, GetId(), e1.m_path.c_str(), GetErrorString(code), kParkedRetryPause);
        }
        pull = DoneEventByException(e1) == 0;
        LogOutcome(OUTCOME_PARKED, e1, code);
        break;
      }
      if (action < 0) {
        Logger::LogMsg(Logger::L_CRIT, kComponent, L"[CRIT] %s(%d): abort()\n", m_name, __LINE__);
      }
      failed = code;
      if (Wait(action == ACT_RETRY_LONG ? 120 : 3) != 0) {
        LogOutcome(OUTCOME_KEPT, e1, failed);
        break;
      }
    }
  }
}

bool EngineWorker::ExchangeBroke(int code) const {
  return m_link == LINK_OPENED && (code == ERR_IO || code == ERR_TIMEOUT);
}

bool EngineWorker::KeptLinkBroke(int code) const {
  return m_link == LINK_KEPT && (code == ERR_IO || code == ERR_TIMEOUT);
}

int EngineWorker::FileStatusOf(NotifyEventType type, const Event& e) {
  switch (type) {
    case NOTIFY_FILTERED: return FSTAT_UNSUPPORT;
    case NOTIFY_SERVER_REMOVE:
    case NOTIFY_CLIENT_REMOVE: return FSTAT_UNKNOWN;
    default: break;
  }
  // A path that is gone has no row to show, not a synchronised one.
  FILE_INFO info;
  if (FSStat(FullPath(e.m_path), info) == 0 && !info.isExist) return FSTAT_UNKNOWN;
  return FSTAT_SYNCED;
}

int EngineWorker::DoneEvent(const Event& e) {
  const NotifyEventType type = notify_event_type;
  notify_file_status = FileStatusOf(type, e);
  notify_event_type = NOTIFY_NONE;
  // The user interface hears of the path once it is released. While newer
  // events of the path wait, the newest outcome worth a notice is kept: an
  // upload followed by its own echo is still announced.
  const Event notice = NoticeOf(type, e);
  if (notice.isValid()) m_held_notice = notice;
  if (!m_ctx->IsEmpty()) return -1;
  if (e.isExcep()) m_owner->EraseEventFromExcepList(e);
  if (m_owner->FinishEvent(e, notify_file_status, m_held_notice) != 0) {
    LogOutcome(OUTCOME_NOT_YET_DONE, e, 0);
    return -1;
  }
  m_held_notice = Event();
  notify_file_status = -1;
  LogOutcome(OUTCOME_DONE, e, 0);
  return 0;
}

void EngineWorker::LogUp() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d) up\n", m_name, __LINE__, GetId());
}

void EngineWorker::LogDown() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d) down\n", m_name, __LINE__, GetId());
}

void EngineWorker::LogOutcome(Outcome outcome, const Event& e, int) {
  if (outcome == OUTCOME_DONE) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d): processing event '%s' done\n", m_name,
                   __LINE__, GetId(), e.m_path.c_str());
  } else if (outcome == OUTCOME_NOT_YET_DONE) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Worker (%d): processing event '%s' not yet done.\n",
                   m_name, __LINE__, GetId(), e.m_path.c_str());
  }
}

int EngineWorker::DoneEventByException(Event& e) {
  if (!e.isExcep()) {
    e.setExcep();
    m_owner->AddEventToExcepList(e);
    // The exception list holds it from now on: its share of the pending
    // count goes once, at the first park.
    if (e.isServerEvent()) m_owner->DecPendingServerEvent();
  }
  // The parked event may be tried again only after a pause, so that a
  // lasting failure cannot keep a worker spinning through it; meanwhile the
  // workers take other events.
  // An outcome reached earlier while the path was held (an upload before
  // this newer server event) is announced with the release.
  const int r = m_owner->PushExcepEvent(e, kParkedRetryPause * 1000, m_held_notice);
  if (r >= 0) m_held_notice = Event();  // the path is released, its notice sent
  if (r == 0) return 0;
  if (r > 0) {
    // A newer event of the path is queued: it supersedes the parked one.
    m_owner->EraseEventFromExcepList(e);
    return 0;
  }
  // Newer events of the path wait in this worker's context: it goes on with
  // them and still holds the parked event, whose record stays until that
  // event is carried out or superseded (a restart meanwhile brings it back).
  return -1;
}

Event EngineWorker::NoticeOf(NotifyEventType type, const Event& done) {
  Event e;
  switch (type) {
    case NOTIFY_SERVER_MODIFY:
    case NOTIFY_CLIENT_MODIFY:
      // The event's own kind: created, changed, renamed.
      e.m_type = done.m_type == Event::EV_REMOVE || done.m_type == Event::EV_EMPTY ? Event::EV_MODIFY : done.m_type;
      break;
    case NOTIFY_SERVER_REMOVE:
    case NOTIFY_CLIENT_REMOVE: e.m_type = Event::EV_REMOVE; break;
    default: e.m_type = Event::EV_EMPTY; break;
  }
  e.m_path = done.m_path;
  if (e.m_type != Event::EV_EMPTY) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] %s(%d): event type = %d, path = %s\n", m_name, __LINE__,
                   static_cast<int>(e.m_type), e.m_path.c_str());
  }
  return e;
}

bool EngineWorker::ChangedSinceRecord(const FILE_INFO& info, const ClientFileEventInfo& rec) {
  if (LocallyModified(info, rec, qarnstring(), m_name)) return true;
  if (info.type != FT_FILE || !RacilyClean(info, rec)) return false;
  qarnstring hash;
  return CalculateMD4(info.path, hash, m_name) != 0 || LocallyModified(info, rec, hash, m_name);
}

int EngineWorker::RemoveLocalObject(const qarnstring& path, const FILE_INFO& info, const ClientFileEventInfo& rec,
                                    uint64_t sync_id) {
  const qarnstring full = FullPath(path);
  // The work of other workers below a folder ends first: a file fetched
  // there meanwhile, not yet recorded, would look like the user's own and
  // keep the folder (as a conflict copy).
  if (info.type == FT_DIR) {
    if (const int r = WaitForWorkBeneath(path); r != 0) return r;
  }
  if (rec.syncID != 0 && !ChangedSinceRecord(info, rec)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Removing local '%s'\n", m_name, __LINE__,
                   path.c_str());
    if (info.type != FT_DIR) {
      if (FSRemove(full, true) == 0) return 0;
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveLocal: Failed to remove path '%s'\n", m_name,
                     __LINE__, path.c_str());
      return ERR_SYS;
    }
    std::vector<qarnstring> kept;
    const int removed = RemoveSyncedTree(m_name, m_folder, path, kept, sync_id);
    if (removed < 0 && GoneMeanwhile(path)) return 0;
    if (removed < 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveDirectory: Failed to remove '%s'\n", m_name,
                     __LINE__, full.c_str());
      return ERR_SYS;
    }
    if (removed > 0) {
      // What was kept goes back to the server as new content.
      Event e;
      e.m_type = Event::EV_CREATE;
      e.m_path = path;
      e.setDir();
      e.setExpand();
      m_owner->PushLocalEvent(e);
    }
    return 0;
  }
  // A record that is missing, or content that could not be hashed, tells
  // of no change when the path itself is gone.
  if (GoneMeanwhile(path)) return 0;
  if (info.type == FT_DIR && rec.syncID == 0) {
    // A folder without a record (made here for files fetched into it before
    // its own record came, or by the user): what it holds in step with the
    // records goes with the removal; only what is left is kept aside.
    std::vector<qarnstring> kept;
    const int removed = RemoveSyncedTree(m_name, m_folder, path, kept, sync_id);
    if (removed == 0 || (removed < 0 && GoneMeanwhile(path))) return 0;
  }
  Logger::LogMsg(Logger::L_INFO, kComponent,
                 L"[INFO] %s(%d): RemoveLocal: Detect local modification to '%s', resolve conflict\n", m_name, __LINE__,
                 path.c_str());
  if (NewerLocalEvents()) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveLocal: Still local events, keep the file\n",
                   m_name, __LINE__);
    return 0;
  }
  return RenameConflict(full) < 0 ? ERR_SYS : 0;
}

bool EngineWorker::GoneMeanwhile(const qarnstring& path) {
  FILE_INFO now;
  if (FSStat(FullPath(path), now) != 0 || now.isExist) return false;
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveLocal: '%s' has already been removed\n", m_name,
                 __LINE__, path.c_str());
  return true;
}

bool EngineWorker::IsLocalEcho(const Event& local) {
  ClientFileEventInfo rec;
  FILE_INFO info;
  return FileEventDB::getEventInfo(local.m_path, rec) == 0 && rec.syncID != 0 && rec.isExist != 0 &&
         FSStat(FullPath(local.m_path), info) == 0 && info.isExist && !ChangedSinceRecord(info, rec);
}

int EngineWorker::ForgetRecords(const qarnstring& path, int (*forget)(const qarnstring&)) {
  std::vector<qarnstring> signatures;
  FileEventDB::getSignaturePaths(path, signatures);
  const int r = forget(path);
  // The notes of folders made for this client's uploads stay: each names
  // only the versions the server made between the upload's sending and its
  // answer, which a folder made later never has; and an upload answered
  // after its folder went here notes the folder whether or not this
  // removal has ended yet.
  if (r == 0) {
    for (const qarnstring& sig : signatures) FSRemoveFile(sig);
  }
  return r;
}
