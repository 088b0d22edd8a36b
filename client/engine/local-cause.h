#ifndef QARN_ENGINE_LOCAL_CAUSE_H
#define QARN_ENGINE_LOCAL_CAUSE_H

#include "local-failure.h"
#include "qarn-types.h"

// The one routine of every protocol's worker for a change held back by a
// cause on this computer (LocalFailure): a full disk under the watched
// folder, or a path the daemon may not read or write.
//
// A cause is named once, at [WARNING], in words with the folder or the path
// and the system's reason; the change is parked at once (retried every few
// seconds) and every try of it leaves one [DEBUG] line, the lines of the
// layers it passed going to the debug level (Logger::Held). A full disk holds every download back before its
// content is fetched until the disk has room again; a download whose folder
// cannot be written waits the same way before it fetches anything. The end
// of a cause is a note. Shared by the workers of the folder; any thread.
class LocalCauses {
 public:
  // The attempt on `path` (event path, in `folder`) failed with `code`
  // after noting `failure`, a local cause: names it when new (else one
  // [DEBUG] line) and returns the code the error policy is given:
  // ERR_DISKFULL for a full disk (reported to the user interface and parked
  // at once by every protocol), else ERR_SYS.
  static int Met(const wchar_t* module, const qarnstring& folder, const qarnstring& path,
                 const LocalFailure& failure);

  // The attempt on `path` ended without a local cause with `code`: a
  // success ends the cause that held it (a note).
  static void Settled(const wchar_t* module, const qarnstring& path, int code);

  // Before a download's content is fetched into `full` (of event path
  // `path`, below `folder`): true (a LocalFailure noted, the attempt to end
  // with ERR_SYS) when the folder it goes into cannot be written, or while
  // the disk is full and has no more room than when it filled.
  static bool DownloadHeldBack(const qarnstring& folder, const qarnstring& full);
};

#endif
