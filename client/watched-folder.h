#ifndef QARN_WATCHED_FOLDER_H
#define QARN_WATCHED_FOLDER_H

#include <string>

#include "file-op.h"
#include "qarn-types.h"

// The folder the daemon synchronises, told apart from whatever else may turn
// up at its path: an unmounted disk or network share leaves an empty mount
// point on another device, and a folder moved away leaves nothing or a new
// folder behind. Neither may be read as the folder with all its files
// deleted. The event database records the path, device and inode of the
// folder the daemon accepted; rescans compare the folder with the database
// only while the folder at the path is that one.
//
// Back: a folder is the recorded one exactly when it has the recorded device
// and inode. A folder moved back has them; a disk mounted again normally gets
// its old device number, and its file system's root keeps its inode. A copy,
// a new folder under the name, or a disk or share that returns with another
// device number is not taken for it while the daemon runs: the daemon keeps
// waiting and says so. A restart adopts such a folder once it holds files
// (AcceptWatchedFolder).

// Start-up, once the event database is open and `folder` exists: records
// `folder` as the accepted one and returns true, except when the database
// holds live rows, the folder recorded for this path lay on another device,
// and `folder` is empty (nothing but the hidden working directory): that is
// the mount point of a disk that is not there. Then the record stays, the
// rescans wait for the recorded folder, and the result is false.
bool AcceptWatchedFolder(const qarnstring& folder);

// The record of one watched folder, read once at construction. Cheap to ask
// again and again; any thread.
class WatchedFolder {
 public:
  explicit WatchedFolder(const qarnstring& folder);

  // Whether the folder at the path is the recorded one. Without a record for
  // this path (none made yet, or the database unreadable), whether a folder
  // is there at all. Once the folder is held open (FSInit), the file
  // operations work in the held folder: it must also be the one the path
  // names. Another held (the empty mount point start-up found) gives way to
  // the recorded folder once the path names that again; without a record,
  // a held folder that was removed gives way to the folder at the path.
  bool InPlace() const;

 private:
  qarnstring m_folder;
  bool m_recorded = false;
  FOLDER_ID m_id;
};

// Whether the daemon may write into the watched folder and its working
// folder is its own. Without it, changes
// made here are still uploaded, but nothing from the server can be placed:
// each download would fail at every layer it passes, over and over. The
// cause is named once, in one "[ERROR]" line with the folder and the
// system's reason, and its end once, in a "[WARNING]" line; downloads meanwhile
// wait without an error line of their own. Any thread.
class WatchedFolderAccess {
 public:
  // The folder to look at; before any task runs.
  static void Initialize(const qarnstring& folder);
  // Looks now (a few system calls), logging a change of state: 0 when the
  // folder can be written, else the errno value that tells why not, or
  // kWorkingFolderNotOwn when something not a folder of this user's own
  // stands at the working folder's name (a folder another user made first
  // in a watched folder others may write in, a link, a file).
  static int Check();
  static constexpr int kWorkingFolderNotOwn = -1;
  // What stands at the working folder's name of `folder`, in words, when it
  // is not a folder of this user's own ("it belongs to another user (uid
  // 65534)"); empty when it is one, or when nothing is there (it is made).
  static std::string WorkingFolderProblem(const qarnstring& folder);
  // The text of the start-up and log line for `err`, a Check result.
  static qarnstring Describe(int err);
  // True while the last Check found the folder closed to the daemon.
  static bool Closed();
};

#endif
