#ifndef QARN_ENGINE_SYNCER_STEPS_H
#define QARN_ENGINE_SYNCER_STEPS_H

#include "proto-client.h"
#include "task.h"

class TaskManager;

// Steps the syncers of every protocol take alike. Their log lines are given
// by the caller as formats whose first two arguments are the module name
// (`module`: "syncer", "syncer-v2", "syncer-v3") and the source line; they
// go to "syncer_debug". All run on the syncer's own thread.

// The top of a syncer's pass: false once `task` is stopped; while it is
// paused, it sleeps a slice and asks again.
bool NextPass(Task& task);

// Hands the pulled `events` to `owner` as server events, in their order,
// each logged with `pushed` (its third argument: the event's text).
void PushServerEvents(TaskManager* owner, const EventVector& events, const wchar_t* module, const wchar_t* pushed);

// Waits until `owner` holds no pending server event: 0 then, -1 (logged with
// `stopped`) when `task` is stopped first. Each poll while events are pending
// logs `waiting` (third argument: their count), except while the task is
// paused when `quiet_when_paused` is set.
int WaitForServerEvents(Task& task, TaskManager* owner, const wchar_t* module, const wchar_t* stopped,
                        const wchar_t* waiting, bool quiet_when_paused);

#endif
