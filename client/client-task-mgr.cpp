#include "client-task-mgr.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "channel-ui.h"
#include "error-code.h"
#include "excep-list.h"
#include "file-event-db.h"
#include "file-op.h"
#include "file-status-db.h"
#include "log.h"
#include "sysinfo-mgr.h"

namespace {

const wchar_t* const kComponent = L"client_task_mgr_debug";

// Whether a server event holds a share of the pending count: a parked one
// (F_EXCEP) gave its share up when it was first parked.
bool HoldsShare(const Event& e) { return e.isServerEvent() && !e.isExcep(); }

// Hands each folder above `path` to `visit`, the nearest first, until it
// answers false. One text cut shorter at each step: a path thousands of
// folders deep does not become thousands of copies of itself.
template <typename Visit>
void ForFoldersAbove(const qarnstring& path, Visit visit) {
  qarnstring folder = path;
  for (size_t slash = folder.rfind(L'/'); slash != qarnstring::npos && slash > 0;
       slash = folder.rfind(L'/', slash - 1)) {
    folder.resize(slash);
    if (!visit(folder)) return;
  }
}

// Whether `path` lies below `folder`.
bool IsBeneath(const qarnstring& path, const qarnstring& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'/';
}

}  // namespace

TaskManager::TaskManager(int n, int version, TaskFactory& factory, TMSysInfo& info)
    : m_status(IDLE),
      m_last_err(0),
      m_size(n < 0 ? 0 : n),
      m_pending_server_events(0),
      m_factory(factory),
      m_folder(info.FolderLocGet()),
      m_excep_file(info.EXCEPLISTLocGet()),
      m_records(m_excep_file, kComponent) {
  pthread_mutex_init(&m_mutex, nullptr);
  for (int i = 0; i < m_size; ++i) m_ctx.push_back(std::make_unique<TaskContext>());
  m_expander.reset(factory.NewExpander(this));
  const int v = version == 1 || version == 2 ? version : 3;
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): TaskManager: protocol version: %d\n",
                 __LINE__, v);
  if (v != 1) m_conn_pool = std::make_unique<ConnectionPool>();
  m_syncer.reset(factory.NewSyncer(this, v));
  for (int i = 0; i < m_size; ++i) m_task.emplace_back(factory.NewWorker(this, m_ctx[i].get(), i, v));
}

TaskManager::~TaskManager() {
  Stop();
  m_task.clear();
  m_syncer.reset();
  m_expander.reset();
  m_conn_pool.reset();  // no task is left to hold a connection
  m_ctx.clear();
  pthread_mutex_destroy(&m_mutex);
}

// ---- Start and stop ---------------------------------------------------------

void TaskManager::Start(const std::function<void()>& before_workers) {
  // Queued before any task runs, so no worker can take a path first.
  IssueRescan(true);
  LoadExcepList();
  // The expander only reads and queues: its rescan may start while the
  // caller's start-up work still runs; the tasks that carry events out wait.
  auto run = [](Task* t) {
    if (!t) return;
    t->Init();
    t->Run();
  };
  run(m_expander.get());
  if (before_workers) before_workers();
  for (auto& t : m_task) run(t.get());
  run(m_syncer.get());
}

void TaskManager::Stop() {
  if (m_expander) m_expander->Stop();
  if (m_syncer) m_syncer->Stop();
  for (int i = 0; i < m_size; ++i) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): stopping task #%d\n", __LINE__, i);
    // Tells a transfer in flight to give up; no lock is held across the join.
    m_ctx[i]->SetNotify();
    if (m_task[i]) m_task[i]->Stop();
  }
  Lock();
  m_lfel.Clear();
  m_sfel.Clear();
  m_parked.clear();
  m_registry.clear();
  m_status = IDLE;
  Unlock();
}

void TaskManager::Release() {
  const RecordWriter::Ticket written = m_records.Last();
  const bool workers = m_wake_workers, expander = m_wake_expander, syncer = m_wake_syncer;
  m_wake_workers = m_wake_expander = m_wake_syncer = false;
  Unlock();
  m_records.Flush(written);
  if (workers) {
    for (auto& t : m_task) {
      if (t) t->Wake();
    }
  }
  if (expander && m_expander) m_expander->Wake();
  if (syncer && m_syncer) m_syncer->Wake();
}

// ---- Queues -------------------------------------------------------------------

int TaskManager::IndexOf(const Task* t) const {
  if (!t) return -1;
  for (int i = 0; i < m_size; ++i) {
    if (m_task[i].get() == t) return i;
  }
  return -1;
}

TaskContext* TaskManager::HolderContext(const qarnstring& path, int* index) {
  *index = -1;
  auto found = m_registry.find(path);
  if (found == m_registry.end()) return nullptr;
  *index = IndexOf(found->second);
  return *index < 0 ? nullptr : m_ctx[*index].get();
}

void TaskManager::CountEntering(const Event& e, const Event* replaced) {
  const int delta = (HoldsShare(e) ? 1 : 0) - (replaced && HoldsShare(*replaced) ? 1 : 0);
  if (delta > 0) ++m_pending_server_events;
  if (delta < 0) LowerPending();
}

void TaskManager::CountLeaving(const Event& e) {
  if (HoldsShare(e)) LowerPending();
}

void TaskManager::LowerPending() {
  if (m_pending_server_events > 0) {
    // The syncer waits for the count to reach zero before it pulls again.
    if (--m_pending_server_events == 0) m_wake_syncer = true;
    return;
  }
  Logger::LogMsg(Logger::L_WARNING, kComponent,
                 L"[WARNING] client-task-mgr(%d): pending server-event count is already 0\n", __LINE__);
}

void TaskManager::Notify(int index, const Event& e) {
  if (index < 0) {
    CountLeaving(e);  // no mailbox to deliver to: the event is dropped
    return;
  }
  Event replaced;
  const bool had = m_ctx[index]->PushEvent(e, &replaced) != 0;
  CountEntering(e, had ? &replaced : nullptr);
}

bool TaskManager::DeliverToHolder(const Event& e) {
  auto found = m_registry.find(e.m_path);
  if (found == m_registry.end()) return false;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): registry found for '%s'\n", __LINE__,
                 e.m_path.c_str());
  Notify(IndexOf(found->second), e);
  return true;
}

void TaskManager::MarkQueued(const Event& e) {
  if (m_status == IDLE) SetStatus(SYNCING);  // a paused status stays
  QueueRowOf(e, FSTAT_SYNCING, kSyncingTexts, false);
  m_wake_workers = true;
}

int TaskManager::PushLocalEvent(const Event& e) {
  if (e.isExpand()) {
    PushExpandEvent(e);
    return 0;
  }
  Lock();
  QueueLocal(e);
  Release();
  return 0;
}

void TaskManager::PushLocalEvents(const std::vector<Event>& events) {
  if (events.empty()) return;
  Lock();
  for (const Event& e : events) {
    if (e.isExpand()) {
      if (!e.isValid() || !e.isDir()) continue;
      m_exp_event.push_back(e);
      m_wake_expander = true;
    } else if (RemovalQueued(e.m_path) && !PresentNow(e.m_path)) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent,
                     L"[DEBUG] client-task-mgr(%d): removal of '%s' queued since the rescan listed it, kept\n",
                     __LINE__, e.m_path.c_str());
    } else {
      QueueLocal(e);
    }
  }
  Release();
}

bool TaskManager::PresentNow(const qarnstring& path) const {
  // Looked at under the mutex: a removal made after this look queues its
  // own event after the upload.
  FILE_INFO info;
  return FSStat(GenFStatFullPath(path), info) != 0 || info.isExist;
}

bool TaskManager::RemovalQueued(const qarnstring& path) {
  Event queued;
  int index;
  if (TaskContext* ctx = HolderContext(path, &index)) {
    queued = ctx->PeekLocalEvent();
  } else {
    m_lfel.Peek(path, queued);
  }
  return queued.m_type == Event::EV_REMOVE;
}

void TaskManager::EraseRemovalNotes(const qarnstring& path, bool beneath) {
  auto drop = [&](std::map<qarnstring, RemovalNote>::iterator it) {
    m_removed_order.erase(it->second.order);
    return m_removed_here.erase(it);
  };
  if (auto it = m_removed_here.find(path); it != m_removed_here.end()) drop(it);
  if (!beneath) return;
  for (auto it = m_removed_here.lower_bound(path + L"/"); it != m_removed_here.end() && IsBeneath(it->first, path);) {
    it = drop(it);
  }
}

void TaskManager::NoteRemoval(const qarnstring& path, bool removed) {
  EraseRemovalNotes(path, removed);
  // Only the recent ones matter: the reports of this client's own versions
  // follow within a pull or two. The oldest go first.
  while (!m_removed_order.empty() && m_removed_here.size() >= m_removal_note_limit) {
    m_removed_here.erase(m_removed_order.begin()->second);
    m_removed_order.erase(m_removed_order.begin());
  }
  const uint64_t order = ++m_removals_noted;
  m_removed_here[path] = {order, removed};
  m_removed_order[order] = path;
}

bool TaskManager::CoveredByRemoval(const qarnstring& path) const {
  bool covered = false;
  ForFoldersAbove(path, [&](const qarnstring& folder) { return !(covered = m_removed_here.count(folder) != 0); });
  return covered;
}

void TaskManager::NoteFoldersMadeForFetch(const std::vector<qarnstring>& folders) {
  Lock();
  // Only the recent ones matter: the watcher reports a creation at once.
  if (m_made_for_fetch.size() + folders.size() > 4096) m_made_for_fetch.clear();
  m_made_for_fetch.insert(folders.begin(), folders.end());
  Unlock();
}

bool TaskManager::TakeFolderMadeForFetch(const qarnstring& path) {
  Lock();
  const bool made = m_made_for_fetch.erase(path) != 0;
  Unlock();
  return made;
}

void TaskManager::NoteLocalEvent(const Event& e) {
  auto own = m_removed_here.find(e.m_path);
  if (e.m_type == Event::EV_REMOVE) {
    m_made_for_fetch.erase(e.m_path);
    for (auto it = m_made_for_fetch.lower_bound(e.m_path + L"/");
         it != m_made_for_fetch.end() && IsBeneath(*it, e.m_path);) {
      it = m_made_for_fetch.erase(it);
    }
    // A folder's note covers what lies below it.
    if (own == m_removed_here.end() && CoveredByRemoval(e.m_path)) return;
    NoteRemoval(e.m_path, true);
    return;
  }
  // Made again: so is every folder above it. What the old folders held and
  // was not made again stays removed.
  if (own != m_removed_here.end() || CoveredByRemoval(e.m_path)) NoteRemoval(e.m_path, false);
  ForFoldersAbove(e.m_path, [&](const qarnstring& folder) {
    auto it = m_removed_here.find(folder);
    if (it != m_removed_here.end()) {
      it->second.removed = false;
    } else if (CoveredByRemoval(folder)) {
      NoteRemoval(folder, false);
    }
    return true;
  });
}

bool TaskManager::RemovedHere(const qarnstring& path) {
  Lock();
  auto own = m_removed_here.find(path);
  const bool removed = own != m_removed_here.end() ? own->second.removed : CoveredByRemoval(path);
  Unlock();
  return removed;
}

void TaskManager::ForgetRemovedHere(const qarnstring& path) {
  Lock();
  EraseRemovalNotes(path, true);
  Unlock();
}

void TaskManager::CompareWithRecords(const qarnstring& path) {
  // The comparison walks a folder that is here: one that is gone says
  // nothing of its entries, its parent does.
  qarnstring folder = path;
  for (;;) {
    FILE_INFO info;
    if (folder.empty() || folder == L"/") {
      folder = L"/";
      break;
    }
    if (FSStat(GenFStatFullPath(folder), info) == 0 && info.isExist && info.type == FT_DIR) break;
    const size_t cut = folder.rfind(L'/');
    folder = cut == 0 || cut == qarnstring::npos ? qarnstring(L"/") : folder.substr(0, cut);
  }
  Lock();
  // One queued comparison of the folder (or of one above it) does.
  for (const Event& queued : m_exp_event) {
    if (queued.isRescan() && (queued.m_path == L"/" || queued.m_path == folder || IsBeneath(folder, queued.m_path))) {
      Unlock();
      return;
    }
  }
  QueueFolderRescan(folder,
                    L"[INFO] client-task-mgr(%d): folder '%s' may disagree with its records: it is compared with "
                    L"them\n");
  Release();
}

void TaskManager::SetRemovalNoteLimit(size_t n) {
  Lock();
  m_removal_note_limit = std::max<size_t>(n, 1);
  Unlock();
}

void TaskManager::QueueFolderRescan(const qarnstring& path, const wchar_t* why) {
  Logger::LogMsg(Logger::L_INFO, kComponent, why, __LINE__, path.c_str());
  PushFolderRescan(path);
}

void TaskManager::PushFolderRescan(const qarnstring& path) {
  Event rescan;
  rescan.m_type = Event::EV_CREATE;
  rescan.m_path = path;
  rescan.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
  // While the start-up merge is to come or runs, nothing missing here is
  // taken for removed.
  if (m_merge_running) rescan.setMerge();
  for (const Event& queued : m_exp_event) {
    if (queued.isRescan() && queued.isMerge()) rescan.setMerge();
  }
  m_exp_event.push_back(rescan);
  m_wake_expander = true;
}

void TaskManager::RescanFolders(const std::vector<qarnstring>& paths) {
  Lock();
  for (const qarnstring& path : paths) {
    bool queued = false;
    for (const Event& e : m_exp_event) queued = queued || (e.isRescan() && (e.m_path == path || e.m_path == L"/"));
    if (!queued) PushFolderRescan(path);
  }
  Release();
}

void TaskManager::QueueLocal(const Event& e) {
  // A folder removed and made again before its removal was carried out:
  // the new folder's event takes the removal's place, so the entries the
  // old one held and the new one lacks are found by comparing the folder
  // with its records (they are removed on the server then).
  const bool made_again = e.m_type != Event::EV_REMOVE && e.isDir() && RemovalQueued(e.m_path);
  NoteLocalEvent(e);
  if (made_again) {
    QueueFolderRescan(e.m_path,
                      L"[INFO] client-task-mgr(%d): folder '%s' was removed and made again before its removal was "
                      L"carried out: it is compared with its records\n");
  }
  if (!DeliverToHolder(e)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): push local event: %s\n", __LINE__,
                   e.toString().c_str());
    Event old;
    // A newer local event supersedes a parked one: its record must not be
    // retried at the next start.
    DropParked(e);
    if (m_lfel.Push(e, old) == 0 && old.isExcep()) QueueExcepErase(old);
    MarkQueued(e);
  }
}

int TaskManager::PushServerEvent(const Event& e) {
  Lock();
  // Events that name no version of their own (a folder fetched again, a
  // rescan's download) carry the largest one: they say nothing of how far
  // the server's versions have come.
  if (e.m_syncID != std::numeric_limits<uint64_t>::max() && e.m_syncID > m_server_seen.load()) {
    m_server_seen = e.m_syncID;
  }
  if (!DeliverToHolder(e)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): push server event: %s\n", __LINE__,
                   e.toString().c_str());
    Event old;
    DropParked(e);
    const bool replaced = m_sfel.Push(e, old) == 0;
    CountEntering(e, replaced ? &old : nullptr);
    // A newer server event supersedes a parked one.
    if (replaced && old.isExcep()) QueueExcepErase(old);
    MarkQueued(e);
  }
  Release();
  return 0;
}

int TaskManager::PullEvent(Event& local, Event& server, Task* t) {
  Lock();
  QueueDueParked();
  int result;
  qarnstring primary;
  if (m_sfel.IsEmpty() && m_lfel.IsEmpty()) {
    local.m_type = Event::EV_EMPTY;
    server.m_type = Event::EV_EMPTY;
    Unlock();
    return 0;
  }
  // A parked event of the other side is the partner of a fresh one: the two
  // are settled together, whatever the parked one's time.
  if (m_sfel.IsEmpty()) {
    m_lfel.Pop(local);
    primary = local.m_path;
    const bool partner = TakeParked(primary, true, server);
    if (!partner) server.m_type = Event::EV_EMPTY;
    result = partner ? 2 : 1;
  } else if (m_lfel.IsEmpty()) {
    m_sfel.Pop(server);
    primary = server.m_path;
    const bool partner = TakeParked(primary, false, local);
    if (!partner) local.m_type = Event::EV_EMPTY;
    result = partner ? 2 : 1;
  } else {
    m_sfel.Pop(server);
    bool partner;
    if (server.isExcep()) {
      // A parked event yields to local work and to fresher server events.
      m_sfel.Push(server);
      server.m_type = Event::EV_EMPTY;
      m_lfel.Pop(local);
      primary = local.m_path;
      partner = m_sfel.Pop(primary, server) == 0 || TakeParked(primary, true, server);
    } else {
      primary = server.m_path;
      partner = m_lfel.Pop(primary, local) == 0 || TakeParked(primary, false, local);
    }
    result = partner ? 2 : 1;
  }
  m_registry[primary] = t;
  Unlock();
  return result;
}

bool TaskManager::RecordHolds(const Event& server) {
  if (server.isValid() && m_read_hook) m_read_hook(server.m_path);
  ClientFileEventInfo rec;
  return server.isValid() && FileEventDB::getEventInfo(server.m_path, rec) == 0 && rec.syncID != 0 &&
         rec.syncID >= server.m_syncID;
}

bool TaskManager::LocalHolds(const qarnstring& path) {
  if (m_read_hook) m_read_hook(path);
  ClientFileEventInfo rec;
  const bool recorded = FileEventDB::getEventInfo(path, rec) == 0 && rec.syncID != 0 && rec.isExist != 0;
  FILE_INFO info;
  if (FSStat(GenFStatFullPath(path), info) != 0) return false;
  if (!info.isExist) return !recorded;
  if (!recorded) return false;
  if (info.type == FT_DIR) return rec.fileType == 1;
  // Size and time tell only when the file was not written again within
  // the time's resolution of its record; else it may have changed.
  return info.type == FT_FILE && rec.fileType == 0 && info.size == rec.fileSize && info.mtime == rec.fileModTime &&
         !RecordIsRacy(info.mtime, rec.signaturePath);
}

TaskManager::FinishReads TaskManager::ReadForFinish(const Event& e, bool status_too) {
  FinishReads reads;
  int index;
  Lock();
  reads.ctx = HolderContext(e.m_path, &index);
  Unlock();
  if (reads.ctx) {
    reads.ctx->GetCounts(reads.servers, reads.locals);
    // Peeked after the counts: a server event delivered in between raises
    // the count, which the core then finds changed.
    if (reads.servers == 1) reads.server_echo = RecordHolds(reads.ctx->PeekServerEvent());
    if (reads.locals == 1) reads.local_holds = LocalHolds(e.m_path);
  }
  if (status_too) {
    if (m_read_hook) m_read_hook(e.m_path);
    FILE_INFO info;
    reads.gone = FSStat(GenFStatFullPath(e.m_path), info) == 0 && !info.isExist;
  }
  return reads;
}

int TaskManager::DoneEventCore(const Event& e, const FinishReads& reads) {
  int index;
  TaskContext* ctx = HolderContext(e.m_path, &index);
  if (!m_registry.count(e.m_path)) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] client-task-mgr(%d): done event of a path nobody holds: %s\n",
                   __LINE__, e.toString().c_str());
    CountLeaving(e);
    return 0;
  }
  int servers = 0, locals = 0;
  if (ctx) ctx->GetCounts(servers, locals);

  // One local event is the echo of the download just written only when the
  // path holds what its record says; any other is a change made while the
  // path was held (or one a download that wrote nothing, the echo of this
  // client's own upload, cannot explain), which dropping would lose until
  // the next rescan. One server event is the echo of the upload just made
  // only when the path's record already holds its version; any other is a
  // change made on the server while the path was held (another client's
  // version or removal), which dropping would lose for good, since the
  // syncer moves past it.
  //
  // The path and its record were read before the mutex; an event delivered
  // since may stand for a change made after those reads: then nothing is
  // taken for an echo.
  const bool fresh = ctx && ctx == reads.ctx && servers == reads.servers && locals == reads.locals;
  const bool server_echo = servers == 1 && fresh && reads.server_echo;
  const bool local_echo = locals == 0 || (locals == 1 && fresh && reads.local_holds);
  const bool release = e.isServerEvent() ? servers == 0 && local_echo : (servers == 0 || server_echo) && locals == 0;
  if (!release) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] client-task-mgr(%d): Get %d server event, %d local event for '%s', continue job\n",
                   __LINE__, servers, locals, e.m_path.c_str());
    return -1;
  }
  // A server event leaves only now: while its holder goes on with the newer
  // events, it may yet be dropped for one of them or carried out again, and
  // either lowers the count then.
  CountLeaving(e);
  if (ctx) {
    Event echo_server, echo_local;
    ctx->GetEvents(echo_server, echo_local);
    if (echo_server.isValid()) CountLeaving(echo_server);
  }
  m_registry.erase(e.m_path);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): unregistry for '%s'\n", __LINE__,
                 e.m_path.c_str());
  return 0;
}

bool TaskManager::NothingQueuedOrHeld() {
  return m_registry.empty() && m_sfel.Size() == 0 && m_lfel.Size() == 0 && m_parked.empty();
}

void TaskManager::IdleTest() {
  if (m_status == SYNCING && NothingQueuedOrHeld()) SetStatus(IDLE);
}

int TaskManager::DoneEvent(const Event& e) {
  const FinishReads reads = ReadForFinish(e, false);
  Lock();
  const int r = DoneEventCore(e, reads);
  IdleTest();
  Release();
  return r;
}

int TaskManager::DoneEvent(const Event& e, bool rptUI) {
  const FinishReads reads = ReadForFinish(e, false);
  Lock();
  const int r = DoneEventCore(e, reads);
  if (r == 0) {
    const qarnstring full = GenFStatFullPath(e.m_path);
    if (m_factory.IsExcluded(full)) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent,
                     L"[DEBUG] client-task-mgr(%d): UnSuppEvent2FStatDB: File '%s' is in blacklist.\n", __LINE__,
                     full.c_str());
      QueueRowOf(e, FSTAT_UNSUPPORT, kUnSuppTexts, false);
    } else {
      QueueRowOf(e, FSTAT_SYNCED, kSyncedTexts, false);
      if (rptUI) m_records.QueueNotice(e);
    }
  }
  IdleTest();
  Release();
  return r;
}

int TaskManager::GetPendingServerEvent() {
  Lock();
  const int n = m_pending_server_events;
  Unlock();
  return n;
}

bool TaskManager::IsHeld(const qarnstring& path) {
  Lock();
  const bool held = m_registry.count(path) != 0;
  Unlock();
  return held;
}

void TaskManager::DecPendingServerEvent() {
  Lock();
  LowerPending();
  Release();
}

// ---- Expand queue -------------------------------------------------------------

void TaskManager::PushExpandEvent(const Event& e) {
  if (!e.isValid() || !e.isDir()) return;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): PushExpandEvent: %s\n", __LINE__,
                 e.toString().c_str());
  Lock();
  m_exp_event.push_back(e);
  m_wake_expander = true;
  Release();
}

void TaskManager::ReturnExpandEvent(const Event& e) {
  Lock();
  m_exp_event.push_front(e);
  if (e.isRescan() && e.isMerge()) m_merge_running = false;
  m_wake_expander = true;
  Release();
}

bool TaskManager::GetExpandEvent(Event& e) {
  Lock();
  if (m_exp_event.empty()) {
    e.m_type = Event::EV_EMPTY;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): GetExpandEvent: none\n", __LINE__);
    Unlock();
    return false;
  }
  e = m_exp_event.front();
  m_exp_event.pop_front();
  if (e.isRescan() && e.isMerge()) m_merge_running = true;
  SetStatus(SYNCING);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): GetExpandEvent: %s\n", __LINE__,
                 e.toString().c_str());
  Release();
  return true;
}

void TaskManager::DoneExpandEvent(const Event& e) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): DoneExpandEvent: %s\n", __LINE__,
                 e.toString().c_str());
  Lock();
  if (e.isRescan() && e.isMerge()) m_merge_running = false;
  if (NothingQueuedOrHeld()) SetStatus(IDLE);
  Release();
}

void TaskManager::IssueRescan(bool do_merge) {
  Event rescan;
  rescan.m_type = Event::EV_CREATE;
  rescan.m_path = L"/";
  rescan.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
  if (do_merge) rescan.m_mode |= Event::F_MERGE;

  Lock();
  // A merge rescan still waiting or running (the one queued at start-up)
  // keeps its merge mode: without it, paths missing locally (their downloads
  // perhaps still to come) would be removed on the server instead.
  if (m_merge_running) rescan.setMerge();
  for (const Event& queued : m_exp_event) {
    if (queued.isRescan() && queued.isMerge()) rescan.setMerge();
  }
  m_exp_event.clear();
  // The rows of the dropped local events turn "synced" below; the rescan
  // looks again at every path that is there, but finds nothing to do for
  // one that is gone without a record (a folder made and removed before
  // its events were carried out): such a row goes now, or it would stay.
  std::vector<qarnstring> gone;
  auto note_gone = [&](const Event& e) {
    FILE_INFO info;
    if (FSStat(GenFStatFullPath(e.m_path), info) == 0 && !info.isExist) gone.push_back(e.m_path);
  };
  for (auto it = m_lfel.cbegin(); it != m_lfel.cend(); ++it) note_gone(*it);
  for (const ParkedEvent& p : m_parked) {
    if (p.e.isLocalEvent()) note_gone(p.e);
  }
  m_lfel.Clear();
  m_parked.remove_if([](const ParkedEvent& p) { return p.e.isLocalEvent(); });
  m_records.QueueResetSyncing(L"[ERROR] client-task-mgr(%d): Failed to remove syncing entry from FStatDB.\n");
  for (const qarnstring& path : gone) QueueStatusRow(path, false, FSTAT_UNKNOWN, false);
  for (auto it = m_sfel.cbegin(); it != m_sfel.cend(); ++it) QueueRowOf(*it, FSTAT_SYNCING, kSyncingTexts, false);
  for (const ParkedEvent& p : m_parked) QueueRowOf(p.e, FSTAT_SYNCING, kSyncingTexts, false);
  m_exp_event.push_back(rescan);
  m_wake_expander = true;
  Release();
}

// ---- Status and errors ----------------------------------------------------------

void TaskManager::SetStatus(Status status) {
  if (status == m_status) return;
  m_status = status;
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): TaskManager: now %d\n", __LINE__,
                 static_cast<int>(status));
  if (status != PAUSE) m_records.QueueStatus(status);
}

TaskManager::Status TaskManager::GetStatus() {
  Lock();
  const Status s = m_status;
  Unlock();
  return s;
}

void TaskManager::Pause() {
  for (auto& t : m_task) {
    if (t) t->Pause();
  }
  if (m_syncer) m_syncer->Pause();
  if (m_expander) m_expander->Pause();
  Lock();
  SetStatus(PAUSE);
  Release();
}

void TaskManager::Resume() {
  Lock();
  SetStatus(NothingQueuedOrHeld() ? IDLE : SYNCING);
  Release();
  for (auto& t : m_task) {
    if (t) t->Resume();
  }
  ResetLastError();
  if (m_syncer) m_syncer->Resume();
  if (m_expander) m_expander->Resume();
}

void TaskManager::SetLastError(int err) {
  Lock();
  if (err != m_last_err) {
    m_last_err = err;
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): TaskManager: reporting error %d\n",
                   __LINE__, err);
    if (err < 0) m_records.QueueStatus(err);
  }
  Release();
}

void TaskManager::ResetLastError() {
  Lock();
  m_last_err = 0;
  Unlock();
}

void TaskManager::ReportError(int err) {
  Lock();
  if (err == m_last_err || err >= 0) {
    Unlock();
    return;
  }
  if (err == ERR_IO) {
    if (m_syncer && m_syncer->IsConnected()) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): ReportError: syncer is still connected\n",
                     __LINE__);
      Unlock();
      return;
    }
    for (int i = 0; i < m_size; ++i) {
      if (m_task[i] && m_task[i]->IsConnected()) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       L"[DEBUG] client-task-mgr(%d): ReportError: worker (%d) is still connected\n", __LINE__, i);
        Unlock();
        return;
      }
    }
  }
  m_last_err = err;
  m_records.QueueStatus(err);
  Release();
}

void TaskManager::ClearLastError(int err) {
  Lock();
  if (m_last_err == err) m_last_err = 0;
  Unlock();
}

int TaskManager::GetLastError() {
  Lock();
  const int err = m_last_err;
  Unlock();
  return err;
}

void TaskManager::NotifyEvent(const Event& e) { m_records.Flush(m_records.QueueNotice(e)); }

// ---- File-status rows -------------------------------------------------------------

qarnstring TaskManager::GenFStatFullPath(const qarnstring& path) const { return m_folder + path; }

RecordWriter::Ticket TaskManager::QueueRowOf(const Event& e, int status, const RowTexts& texts, bool awaited) {
  const qarnstring full = GenFStatFullPath(e.m_path);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, texts.debug, __LINE__, full.c_str());
  const bool remove = e.m_type == Event::EV_REMOVE && texts.remove_err;
  return m_records.QueueRow(FileStatusInfo(e.isDir() ? 1 : 0, status, full), remove,
                            remove ? texts.remove_err : texts.set_err, full, awaited);
}

const TaskManager::RowTexts TaskManager::kSyncingTexts = {
    L"[DEBUG] client-task-mgr(%d): syncing event to fstatdb. path:[%s]\n", nullptr,
    L"[ERROR] client-task-mgr(%d): failed to set syncing event into FStatDB.\n  path:[%s]\n"};
const TaskManager::RowTexts TaskManager::kSyncedTexts = {
    L"[DEBUG] client-task-mgr(%d): synced event to fstatdb. path:[%s]\n",
    L"[ERROR] client-task-mgr(%d): failed to rm synced event from FStatDB.\n  path:[%s]",
    L"[ERROR] client-task-mgr(%d): failed to set synced event into FStatDB.\n  path:[%s]"};
const TaskManager::RowTexts TaskManager::kUnSuppTexts = {
    L"[DEBUG] client-task-mgr(%d): set unsupported event to fstatdb. path:[%s]\n",
    L"[ERROR] client-task-mgr(%d): failed to rm UnSupp event from FStatDB.\n  path:[%s]",
    L"[ERROR] client-task-mgr(%d): failed to set UnSupp event into FStatDB.\n  path:[%s]"};

int TaskManager::SyncingEvent2FStatDB(const Event& e) {
  return m_records.Flush(QueueRowOf(e, FSTAT_SYNCING, kSyncingTexts, true));
}

int TaskManager::SyncedEvent2FStatDB(const Event& e) {
  return m_records.Flush(QueueRowOf(e, FSTAT_SYNCED, kSyncedTexts, true));
}

int TaskManager::UnSuppEvent2FStatDB(const Event& e) {
  return m_records.Flush(QueueRowOf(e, FSTAT_UNSUPPORT, kUnSuppTexts, true));
}

RecordWriter::Ticket TaskManager::QueueStatusRow(const qarnstring& path, bool is_dir, int status, bool awaited) {
  const qarnstring full = GenFStatFullPath(path);
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] client-task-mgr(%d): updating status (%d) of '%s'\n",
                 __LINE__, status, full.c_str());
  const bool remove = status == FSTAT_UNKNOWN;
  return m_records.QueueRow(FileStatusInfo(is_dir ? 1 : 0, status, full), remove,
                            remove ? L"[ERROR] client-task-mgr(%d): failed to remove event (%s) from FStatDB.\n"
                                   : L"[ERROR] client-task-mgr(%d): failed to set synced event (%s) to FStatDB.\n",
                            path, awaited);
}

int TaskManager::UpdateFileStatusDatabase(const qarnstring& path, bool is_dir, int status) {
  return m_records.Flush(QueueStatusRow(path, is_dir, status, true));
}

int TaskManager::FinishEvent(const Event& e, int status, const Event& notice) {
  const FinishReads reads = ReadForFinish(e, status != FSTAT_UNKNOWN);
  Lock();
  const int r = DoneEventCore(e, reads);
  // The worker chose the status before the release; a path removed since
  // (its removal taken for the echo of this event, or not yet seen by the
  // watcher) keeps no row: nothing later would remove it. Read before the
  // mutex: a removal after that read delivers its event to the holder
  // before the release (no release then) or queues it after (its own
  // finish removes the row).
  if (r == 0 && reads.gone) status = FSTAT_UNKNOWN;
  // Queued with the release, under the mutex: a newer event of the path
  // can only be queued after it, and its "syncing" row is written after
  // this one.
  if (r == 0) QueueStatusRow(e.m_path, e.isDir(), status, false);
  if (r == 0 && notice.m_type != Event::EV_EMPTY) m_records.QueueNotice(notice);
  IdleTest();
  Release();
  return r;
}

// ---- Exceptions -----------------------------------------------------------------------

void TaskManager::AddEventToExcepList(const Event& e) {
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): AddEventToExcepList load event %s\n",
                 __LINE__, e.toString().c_str());
  m_records.Flush(m_records.QueueExcep(e, true));
}

RecordWriter::Ticket TaskManager::QueueExcepErase(const Event& e) {
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): EraseEventFromExcepList load event %s\n",
                 __LINE__, e.toString().c_str());
  return m_records.QueueExcep(e, false);
}

void TaskManager::EraseEventFromExcepList(const Event& e) { m_records.Flush(QueueExcepErase(e)); }

int TaskManager::PushExcepEvent(const Event& e, unsigned delay_ms, const Event& notice) {
  const Event parked = e;
  Lock();
  int index;
  TaskContext* ctx = HolderContext(parked.m_path, &index);
  int servers = 0, locals = 0;
  if (ctx) ctx->GetCounts(servers, locals);
  if (servers > 0 || locals > 0) {
    // Newer events of the path wait in the holder's context: they win, and
    // the holder goes on with them. The record stays in the file.
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] client-task-mgr(%d): Get %d server event, %d local event for '%s', continue job, drop EXCEP\n",
                   __LINE__, servers, locals, parked.m_path.c_str());
    CountLeaving(parked);
    Release();
    return -1;
  }
  EventList& list = parked.isServerEvent() ? m_sfel : m_lfel;
  const bool newer_queued = list.Contains(parked.m_path);
  if (newer_queued) {
    CountLeaving(parked);
  } else if (delay_ms > 0) {
    m_parked.push_back({parked, Now() + delay_ms});
  } else {
    list.Push(parked);
    m_wake_workers = true;
  }
  if (ctx) ctx->Clear();
  m_registry.erase(parked.m_path);
  if (notice.m_type != Event::EV_EMPTY) m_records.QueueNotice(notice);
  Release();
  return newer_queued ? 1 : 0;
}

int64_t TaskManager::Now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TaskManager::QueueDueParked() {
  if (m_parked.empty()) return;
  const int64_t now = Now();
  for (auto it = m_parked.begin(); it != m_parked.end();) {
    const Event& e = it->e;
    if (it->due > now || m_registry.count(e.m_path)) {
      ++it;
      continue;
    }
    EventList& list = e.isServerEvent() ? m_sfel : m_lfel;
    if (list.Contains(e.m_path)) {
      QueueExcepErase(e);  // a newer event of the path is queued: it wins
    } else {
      list.Push(e);
    }
    it = m_parked.erase(it);
  }
}

bool TaskManager::TakeParked(const qarnstring& path, bool server, Event& e) {
  for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
    if (it->e.m_path == path && it->e.isServerEvent() == server) {
      e = it->e;
      m_parked.erase(it);
      return true;
    }
  }
  return false;
}

void TaskManager::DropParked(const Event& e) {
  Event parked;
  if (TakeParked(e.m_path, e.isServerEvent(), parked)) QueueExcepErase(parked);
}

void TaskManager::UploadStarted(const qarnstring& path) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  m_uploading.insert(path);
}

void TaskManager::UploadEnded(const qarnstring& path) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  auto it = m_uploading.find(path);
  if (it != m_uploading.end()) m_uploading.erase(it);
  // Only the recent ones matter: a removal asks about the uploads ended
  // during its own exchange with the server.
  constexpr size_t kMaxEnds = 4096;
  m_upload_ends.emplace_back(++m_upload_end_mark, path);
  if (m_upload_ends.size() > kMaxEnds) m_upload_ends.pop_front();
}

uint64_t TaskManager::UploadEndsMark() {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  return m_upload_end_mark;
}

bool TaskManager::UploadEndedBeneathSince(const qarnstring& folder, uint64_t mark) {
  // Past the bound the order of answers is unknown: sending again is safe.
  std::vector<qarnstring> paths;
  return !UploadsEndedBeneathSince(folder, mark, paths) || !paths.empty();
}

bool TaskManager::UploadsEndedBeneathSince(const qarnstring& folder, uint64_t mark,
                                           std::vector<qarnstring>& paths) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  if (!m_upload_ends.empty() && m_upload_ends.front().first > mark + 1) return false;
  for (auto it = m_upload_ends.rbegin(); it != m_upload_ends.rend() && it->first > mark; ++it) {
    if (IsBeneath(it->second, folder)) paths.push_back(it->second);
  }
  return true;
}

bool TaskManager::HeldBeneath(const qarnstring& folder) {
  Lock();
  auto it = m_registry.lower_bound(folder + L"/");
  const bool held = it != m_registry.end() && IsBeneath(it->first, folder);
  Unlock();
  return held;
}

bool TaskManager::UploadUnderWay(const qarnstring& folder) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  auto it = m_uploading.lower_bound(folder + L"/");
  return it != m_uploading.end() && IsBeneath(*it, folder);
}

uint64_t TaskManager::NewestKnownVersion() {
  // Every server event up to the stored sync id has been carried out; the
  // newer ones were queued.
  uint64_t applied = 0;
  if (FileEventDB::getSyncId(applied) != 0) applied = 0;
  return std::max(applied, m_server_seen.load());
}

void TaskManager::NoteFoldersMadeAgain(const qarnstring& path, uint64_t after, uint64_t answer) {
  // Every folder above the file that is gone here: whether its record went
  // already depends only on whether the removal of the folder, which may
  // run in another worker, has ended; the server may have made it again for
  // this upload either way. A folder the server kept reports no version in
  // the span of the upload.
  std::vector<qarnstring> unknown;
  ForFoldersAbove(path, [&](const qarnstring& folder) {
    FILE_INFO info;
    if (FSStat(GenFStatFullPath(folder), info) != 0 || info.isExist) return false;
    unknown.push_back(folder);
    return true;
  });
  if (unknown.empty()) return;
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  const uint64_t ticket = ++m_upload_tickets;
  for (const qarnstring& folder : unknown) m_above_uploads[folder].push_back({ticket, after, answer});
}

uint64_t TaskManager::NoteFoldersAboveUpload(const qarnstring& path) {
  // Only the recent ones matter: the server's report of a folder follows
  // the upload within a pull or two.
  constexpr size_t kMaxNoted = 4096;
  // A recorded folder is on the server, and so are the folders above it:
  // none of them is made for this upload.
  std::vector<qarnstring> unknown;
  ForFoldersAbove(path, [&](const qarnstring& folder) {
    ClientFileEventInfo rec;
    if (FileEventDB::getEventInfo(folder, rec) == 0 && rec.syncID != 0) return false;
    unknown.push_back(folder);
    return true;
  });
  if (unknown.empty()) return 0;
  const uint64_t after = NewestKnownVersion();
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  const uint64_t ticket = ++m_upload_tickets;
  for (const qarnstring& folder : unknown) m_above_uploads[folder].push_back({ticket, after, 0});
  if (m_above_uploads.size() > kMaxNoted) m_above_uploads.clear();
  return ticket;
}

void TaskManager::UploadAnswered(uint64_t ticket, const qarnstring& path, uint64_t answer) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  ForFoldersAbove(path, [&](const qarnstring& folder) {
    auto it = m_above_uploads.find(folder);
    if (it == m_above_uploads.end()) return true;
    for (FolderNote& note : it->second) {
      if (note.ticket == ticket) note.answer = answer;
    }
    return true;
  });
}

void TaskManager::UploadUnanswered(uint64_t ticket, const qarnstring& path) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  ForFoldersAbove(path, [&](const qarnstring& folder) {
    auto it = m_above_uploads.find(folder);
    if (it == m_above_uploads.end()) return true;
    std::vector<FolderNote>& notes = it->second;
    notes.erase(std::remove_if(notes.begin(), notes.end(), [&](const FolderNote& n) { return n.ticket == ticket; }),
                notes.end());
    if (notes.empty()) m_above_uploads.erase(it);
    return true;
  });
}

bool TaskManager::FolderMadeForUpload(const qarnstring& folder, uint64_t sync_id) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  auto it = m_above_uploads.find(folder);
  if (it == m_above_uploads.end()) return false;
  for (const FolderNote& note : it->second) {
    if (note.answer != 0 && note.after < sync_id && sync_id <= note.answer) return true;
  }
  m_above_uploads.erase(it);
  return false;
}

bool TaskManager::MadeForUploadBeneath(const qarnstring& folder) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  for (auto it = m_above_uploads.lower_bound(folder + L"/"); it != m_above_uploads.end() && IsBeneath(it->first, folder);
       ++it) {
    for (const FolderNote& note : it->second) {
      if (note.answer != 0) return true;
    }
  }
  return false;
}

void TaskManager::ForgetFolderNotes(const qarnstring& path, bool beneath) {
  std::lock_guard<std::mutex> lock(m_above_uploads_mutex);
  auto it = m_above_uploads.lower_bound(path);
  if (it != m_above_uploads.end() && it->first == path) it = m_above_uploads.erase(it);
  if (!beneath) return;
  const qarnstring prefix = path + L"/";
  for (it = m_above_uploads.lower_bound(prefix);
       it != m_above_uploads.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = m_above_uploads.erase(it);
  }
}

void TaskManager::SetClock(Clock clock) {
  Lock();
  m_clock = std::move(clock);
  Unlock();
}

void TaskManager::LoadExcepList() {
  m_records.Flush(m_records.Last());  // the file as every record queued so far leaves it
  ExcepList records;
  ExcepList::lock();
  records.read(m_excep_file);
  ExcepList::unlock();
  for (const auto& [path, record] : records) {
    Event e = record;
    e.setExcep();  // stored events are parked: they hold no share of the pending count
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] client-task-mgr(%d): LoadExcepList load event %s\n", __LINE__,
                   e.toString().c_str());
    PushExcepEvent(e);
  }
}
