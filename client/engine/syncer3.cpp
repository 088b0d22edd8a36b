/*
 * Runs the protocol-3 syncer thread. DoTask loads the stored sync id. Each pass then builds a
 * PullEventContext from that id and the session, PullEvent carries the request over a pooled
 * connection through RunExchange, and the error policy turns the outcome into an action. On
 * ACT_DONE, ProcessEvents pushes the events, waits for the workers and only then advances
 * `sync_id` and its stored copy; any other action pauses and retries from the same id.
 */
#include "syncer3.h"

#include "client-task-mgr.h"
#include "channel.h"
#include "error-code.h"
#include "file-event-db.h"
#include "lease.h"
#include "log.h"
#include "pulled-events.h"
#include "syncer-steps.h"
#include "sysinfo-mgr.h"

namespace {
const wchar_t* const kComponent = L"syncer_debug";
const wchar_t* const kName = L"syncer-v3";
}  // namespace

// m_voice is declared, and so built, before m_policy, which is given it; the policy reports error
// codes through the owner's ReportError.
Syncer3::Syncer3(TaskManager* owner, TMSysInfo& info, ErrorPolicyV3::Clock clock)
    : Task(owner, nullptr),
      m_info(info),
      pool(owner->GetConnectionPool()),
      m_voice{kComponent, L"syncer-v3", L"Syncer"},
      m_policy(m_voice, true, [owner](int code) { owner->ReportError(code); }, std::move(clock)) {}

Syncer3::~Syncer3() { Syncer3::Stop(); }

int Syncer3::Stop() {
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
  return Task::Stop();
}

int Syncer3::Resume() {
  m_policy.ResetNotified();
  return Task::Resume();
}

void Syncer3::DoTask() {
  uint64_t stored = 0;
  // An unreadable id restarts from 0, so every event the server has is pulled again.
  if (FileEventDB::getSyncId(stored) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] syncer-v3(%d): Syncer: failed to get initial sync id ... starts from 0\n",
                   __LINE__);
    stored = 0;
  }
  sync_id = stored;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] syncer-v3(%d): Syncer: start working with sync id %llu\n",
                 __LINE__, static_cast<unsigned long long>(stored));
  while (NextPass(*this)) {
    PullEventContext context;
    // `sync_id` moves only in ProcessEvents after the workers finish, so a failed or interrupted
    // pass asks again from the same id.
    context.from_id = sync_id;
    context.session = m_info.SessionGet();
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] syncer-v3(%d): Syncer: pull event since %llu\n", __LINE__,
                   static_cast<unsigned long long>(context.from_id));
    const int action = m_policy.HandleError(PullEvent(context));
    if (action == ACT_DONE) {
      Channel::ExchangeDone();
      // The result is not checked: when the wait is given up, `sync_id` stays and the next pass,
      // if any, repeats the pull.
      ProcessEvents(context);
    } else if (action == ACT_RETRY_LONG) {
      Wait(120);
    } else {
      if (action < 0) Logger::LogMsg(Logger::L_CRIT, kComponent, L"[CRIT] syncer-v3(%d): abort()\n", __LINE__);
      Wait(3);
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] syncer-v3(%d): Syncer: stop working, now sync id %llu.\n",
                 __LINE__, static_cast<unsigned long long>(sync_id.load()));
}

int Syncer3::PullEvent(PullEventContext& context) {
  ExchangeStage stage;
  // The second callback copies the granted keep-alive out, so RunExchange learns whether the
  // connection may stay open.
  int r = RunExchange(
      pool, &abort_flag, stage, [this](Connection& conn) { return RequestChannel(conn, m_info, m_voice, m_policy); },
      [&](Channel& ch, uint32_t& alive) {
        const int pulled = ProtoPullEvent(ch, context);
        alive = context.alive;
        return pulled;
      });
  // When the exchange never took place, only an open failure that does not repeat the last one is
  // logged.
  if (stage != STAGE_EXCHANGED) {
    // A stop or a newer change while connecting is the ordinary course.
    if (stage == STAGE_OPEN_FAILED && !Channel::LastOpenFailureRepeated()) {
      Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] syncer-v3(%d): PullEvent: fail to establish communication channel\n",
                     __LINE__);
    }
    return r;
  }
  if (r < 0) {
    Logger::LogError(Channel::OrdinaryEnd(r), kComponent,
                     L"[ERROR] syncer-v3(%d): PullEvent: fail to pull events. %s.\n", __LINE__, GetErrorString(r));
    return r;
  }
  // An OK answer succeeds even with no new events; ProcessEvents tells that case apart by
  // comparing the ids.
  if (context.response == SPROTO_RES_OK) return 0;
  r = ProtoResp2ErrorCode(context.response);
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] syncer-v3(%d): PullEvent: response: %s.\n", __LINE__,
                 GetErrorString(r));
  return r;
}

int Syncer3::ProtoPullEvent(Channel& ch, PullEventContext& context) {
  // Zeroed first, so a failure before the alive section reports 0 and the connection is closed.
  context.alive = 0;
  int rc = ProtoWritePullEventRequest(ch, context.session, context.from_id);
  if (rc != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] syncer-v3(%d): PullEvent: fail to send request. %s\n", __LINE__, GetErrorString(rc));
    return rc;
  }
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_PULL, &context.response)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] syncer-v3(%d): PullEvent: fail to recv response. %s\n", __LINE__, GetErrorString(rc));
    return rc;
  }
  // Events come only with an OK answer, but the alive section is read after every answer.
  if (context.response == SPROTO_RES_OK && (rc = ProtoReadEventsV3(ch, &context.to_id, context.events, &context.refused)) != 0) {
    Logger::LogError(rc == ERR_INT, kComponent, L"[ERROR] syncer-v3(%d): PullEvent: fail to recv events. %s\n",
                     __LINE__, GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, &context.alive);
  if (rc < 0) {
    Logger::LogError(rc == ERR_INT, kComponent,
                     L"[ERROR] syncer-v3(%d): PullEvent: fail to recv channel alive. %s\n", __LINE__, GetErrorString(rc));
    return rc;
  }
  return 0;
}

int Syncer3::ProcessEvents(PullEventContext& context) {
  // With from_id 40 and to_id 40 there is nothing new: the pass just pauses kIdlePullPause seconds
  // and returns Wait's result.
  if (context.to_id == context.from_id) return Wait(kIdlePullPause);
  KeepApplicableEvents(kName, m_owner, m_info.FolderLocGet(), context.events, context.refused);
  PushServerEvents(m_owner, context.events, kName, L"[DEBUG] %s(%d): ProcessEvents: PushServerEvent: %s\n");
  // If the wait was given up, the ids are not advanced.
  if (WaitForWorkers() != 0) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] syncer-v3(%d): ProcessEvents: interrupted while waiting events being done ...\n", __LINE__);
    return -1;
  }
  // With from_id 40 and to_id 57, 57 is kept only after the workers finished. If the task stops
  // earlier, the next pull starts again after 40.
  sync_id = context.to_id;
  FileEventDB::setSyncId(context.to_id);
  return 0;
}

int Syncer3::WaitForWorkers() {
  // IsConnected, called from other threads, reports the IDLE state for the whole wait.
  m_policy.SetConnectionState(ErrorPolicyV3::IDLE);
  // A paused syncer keeps waiting, and says so.
  return WaitForServerEvents(*this, m_owner, kName, L"[NOTE] %s(%d): Program stopped while syncing files ...\n",
                             L"[DEBUG] %s(%d): Wait for workers (still %d pending server events).\n", false);
}
