/*
 * Steps shared by the syncer loops, each run on the syncer's thread. NextPass and
 * WaitForServerEvents poll the task state, sleeping one slice between tries, so a pause holds the
 * loop without ending it and a stop ends it. PushServerEvents feeds the owner's queue that
 * WaitForServerEvents then watches drain.
 */
#include "syncer-steps.h"

#include "client-task-mgr.h"
#include "log.h"

namespace {
const wchar_t* const kComponent = L"syncer_debug";
}  // namespace

bool NextPass(Task& task) {
  for (;;) {
    const Task::State state = task.GetState();
    if (state == Task::STOP) return false;
    // RUN and every other state except PAUSE and STOP start a pass; only PAUSE loops.
    if (state != Task::PAUSE) return true;
    task.SleepSlice();
  }
}

void PushServerEvents(TaskManager* owner, const EventVector& events, const wchar_t* module, const wchar_t* pushed) {
  for (const Event& e : events) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, pushed, module, __LINE__, e.toString().c_str());
    owner->PushServerEvent(e);
  }
}

int WaitForServerEvents(Task& task, TaskManager* owner, const wchar_t* module, const wchar_t* stopped,
                        const wchar_t* waiting, bool quiet_when_paused) {
  for (;;) {
    const int pending = owner->GetPendingServerEvent();
    // A count of zero, or a negative one, means nothing is left to wait for.
    if (pending < 1) return 0;
    const Task::State state = task.GetState();
    if (state == Task::STOP) {
      // A stop while downloads wait: the next start pulls them again.
      Logger::LogMsg(Logger::L_NOTICE, kComponent, stopped, module, __LINE__);
      return -1;
    }
    // With `quiet_when_paused` unset, the waiting line is logged on every poll, paused or not.
    if (state == Task::RUN || !quiet_when_paused) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, waiting, module, __LINE__, pending);
    }
    task.SleepSlice();
  }
}
