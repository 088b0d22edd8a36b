#ifndef QARN_ENGINE_PULLED_EVENTS_H
#define QARN_ENGINE_PULLED_EVENTS_H

#include <cstddef>

#include "proto-client.h"
#include "qarn-types.h"

class TaskManager;

// The events of one pull that may be applied to the watched folder `folder`
// stay in `events`, in their order. Every other one is left out and logged
// once under `module` ("syncer", "syncer-v2", "syncer-v3") with its sync id,
// its path (escaped) and the reason: those the event reader refused
// (`refused`), and those whose path leads into the daemon's working folder
// or is longer than this system can hold. When any was left out the user
// interface is told once (ERR_PROTO). The syncer then goes on as if the
// events left out were done, so its stored sync id moves past them and they
// are never pulled again. Returns the number left out.
size_t KeepApplicableEvents(const wchar_t* module, TaskManager* owner, const qarnstring& folder, EventVector& events,
                            const RefusedVector& refused);

#endif
