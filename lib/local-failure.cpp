/*
 * Keeps, per thread, the first failure noted whose cause is local (no space, quota, permission,
 * read-only) with its path, until TakeLocalFailure hands it over and clears it.
 */
#include "local-failure.h"

#include <cerrno>

namespace {
thread_local LocalFailure noted;
}  // namespace

bool IsNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

bool IsLocalCause(int err) { return IsNoSpace(err) || err == EACCES || err == EPERM || err == EROFS; }

void NoteLocalFailure(int err, const qarnstring& path) {
  if (noted.err != 0 || !IsLocalCause(err)) return;
  noted.err = err;
  noted.path = path;
}

LocalFailure TakeLocalFailure() {
  LocalFailure taken = noted;
  noted = LocalFailure();
  return taken;
}
