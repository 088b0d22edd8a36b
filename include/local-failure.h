#ifndef QARN_LOCAL_FAILURE_H
#define QARN_LOCAL_FAILURE_H

#include "qarn-types.h"

// A failure whose cause lies on this computer and lasts until the user or
// the system mends it: a full disk or quota, no permission, a read-only file
// system. The layer that meets it notes it here (per thread); the worker
// that ran the attempt takes it afterwards, names the cause once and lets
// the change wait, instead of every layer logging its failure at every try.
struct LocalFailure {
  int err = 0;      // the errno value; 0: none noted
  qarnstring path;  // where it was met
};

// True for the errno values that tell such a cause (ENOSPC, EDQUOT, EACCES,
// EPERM, EROFS).
bool IsLocalCause(int err);
// True for those that tell a full disk or quota.
bool IsNoSpace(int err);

// Notes `err` met at `path` when it tells such a cause and nothing is noted
// yet on this thread: the first cause of an attempt is the one that counts.
void NoteLocalFailure(int err, const qarnstring& path);
// What this thread noted since it last asked (err 0: nothing); forgets it.
LocalFailure TakeLocalFailure();

#endif
