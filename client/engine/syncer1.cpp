/*
 * Runs the protocol-1 syncer task. It loads the stored sync id and then, pass by pass, pulls the
 * events since that id, keeps the applicable ones, hands them to the task manager and waits until
 * they are all handled. Only then does it record the pulled range's end as the new sync id, both
 * in memory and in FileEventDB. A failed pull, or a pull that moves the id nowhere, waits
 * kPullPause and tries again.
 */
#include "syncer1.h"

#include "client-task-mgr.h"
#include "channel.h"
#include "error-code.h"
#include "file-event-db.h"
#include "log.h"
#include "pulled-events.h"
#include "syncer-steps.h"
#include "sysinfo-mgr.h"
#include "worker1.h"

namespace {
const wchar_t* const kComponent = L"syncer_debug";
}  // namespace

Syncer::Syncer(TaskManager* owner, TMSysInfo& info, const wchar_t* name)
    : Task(owner, nullptr),
      m_name(name),
      m_info(info),
      m_policy(kComponent, name, true, [owner](int code) { owner->SetLastError(code); }) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Syncer<%p> constructed\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

Syncer::~Syncer() {
  Task::Stop();
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Syncer<%p> destructed\n", m_name, __LINE__,
                 static_cast<void*>(this));
}

int Syncer::Resume() {
  // The error policy is reset on each resume, so errors counted before a pause do not carry over.
  m_policy.Reset();
  return Task::Resume();
}

int Syncer::PullEvent(uint64_t base, uint64_t* to_id, EventVector& events, RefusedVector& refused) {
  *to_id = base;
  AuthInfo auth;
  GetAuthInfo(m_info, auth);
  const int rc = TMAPIPullEvent(auth, base, to_id, events, &refused);
  if (rc < 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] %s(%d): PullEvent: Failed to pull event.\n", m_name,
                     __LINE__);
    return rc;
  }
  LogPulled(base, *to_id, events);
  return 0;
}

void Syncer::LogPulled(uint64_t base, uint64_t to_id, const EventVector& events) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): PullEvent: %d events (base id = %llu, to_id = %llu)\n",
                 m_name, __LINE__, static_cast<int>(events.size()), static_cast<unsigned long long>(base),
                 static_cast<unsigned long long>(to_id));
  for (const Event& e : events) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): PullEvent: %s\n", m_name, __LINE__,
                   e.toString().c_str());
  }
}

int Syncer::HandOver(EventVector& events, const RefusedVector& refused) {
  // Paths come without their leading "/" (the reader refused any that had one).
  for (Event& e : events) e.m_path.insert(0, 1, L'/');
  // The count left out is not needed here: the events left out still move the sync id past them.
  KeepApplicableEvents(m_name, m_owner, m_info.FolderLocGet(), events, refused);
  // The third argument of the pushed-event format is the event's text.
  PushServerEvents(m_owner, events, m_name, L"[DEBUG] %s(%d): Syncer PushServerEvent: %s\n");
  // A paused syncer keeps waiting without the progress line.
  return WaitForServerEvents(*this, m_owner, m_name, L"[NOTE] %s(%d): program stopped while syncing files ...\n",
                             L"[DEBUG] %s(%d): wait pending (still %d pending server events).\n", true);
}

void Syncer::DoTask() {
  m_policy.Reset();
  uint64_t stored = 0;
  // Without a stored id, the syncer starts from 0 and pulls every event again.
  if (FileEventDB::getSyncId(stored) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): Syncer: Failed to get initial sync id ... starts from 0\n", m_name, __LINE__);
    stored = 0;
  }
  sync_id = stored;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Syncer<%p> start working with sync id %llu\n",
                 m_name, __LINE__, static_cast<void*>(this), static_cast<unsigned long long>(stored));
  while (NextPass(*this)) {
    EventVector events;
    RefusedVector refused;
    uint64_t to_id = 0;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): pull event since %llu\n", m_name, __LINE__,
                   static_cast<unsigned long long>(sync_id.load()));
    const int rc = PullEvent(sync_id, &to_id, events, refused);
    // The policy sees every pull result, including success, so it can clear what it reported.
    m_policy.HandleError(rc);
    if (rc < 0) {
      Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] %s(%d): PullEvent: %s\n", m_name, __LINE__,
                       GetErrorString(rc));
      Wait(kPullPause);
      continue;
    }
    // Reached only after a successful pull.
    Channel::ExchangeDone();
    // An unchanged id means no new events: pause, then pull again.
    if (to_id == sync_id) {
      Wait(kPullPause);
      continue;
    }
    // HandOver fails only on a stop while events wait; leaving before the id is stored makes the
    // next start pull them again.
    if (HandOver(events, refused) != 0) break;
    // The new id is stored only once every event is handled; for example, a pull from 100 that
    // ends at 130 stores 130 only when the pending count reaches 0.
    sync_id = to_id;
    FileEventDB::setSyncId(to_id);
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] %s(%d): Syncer<%p> stop working. Now sync id %llu. %s\n",
                 m_name, __LINE__, static_cast<void*>(this), static_cast<unsigned long long>(sync_id.load()),
                 GetErrorString(ERR_OK));
}
