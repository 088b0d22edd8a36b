#ifndef QARN_PLATFORM_PROCESS_H
#define QARN_PLATFORM_PROCESS_H

#include <cstdio>
#include <string>

#include "qarn-types.h"

// Process-level services of the Linux platform layer.

// Has `handler` run on SIGINT and SIGTERM, and ignores SIGPIPE (a peer that
// went away makes a write fail instead of ending the process). The calling
// thread, and every thread it starts afterwards, keeps the two signals
// blocked: a thread of their own waits for them and calls `handler` there.
// A thread started earlier may still run `handler` as a signal handler, so
// it does only what one may. Call it before starting other threads. 0 or -1.
int InstallStopSignals(void (*handler)(int));

// From now on a stop signal calls nothing (the thread that waits for them
// takes and drops it); a call of the handler under way ends first. For a
// process about to tear down what the handler touches.
void EndStopSignals();

// Sleeps `ms` milliseconds (less when a signal the thread takes arrives).
void SleepMs(unsigned ms);

// The current directory, or empty when it cannot be read.
qarnstring CurrentDir();

// Makes `path` the current directory. 0 or -1.
int ChangeDir(const qarnstring& path);

// Absolute, clean `path` with every symbolic link resolved as far as the
// path exists; the components that do not exist yet follow unchanged.
qarnstring ResolvedPath(const qarnstring& path);

// 0 when this process may make and remove entries in folder `path` (it may
// write into it and enter it), else the errno value that tells why not
// (EACCES, EROFS, ENOENT ...).
int FolderWritable(const qarnstring& path);

// This process's id.
int ProcessId();

// True when a process `pid` exists (it may belong to another user).
bool ProcessExists(int pid);

// This process's effective user id.
unsigned UserId();

// The computer's host name; empty when it cannot be read.
std::string HostName();

// The owner and the permission bits (the low twelve bits of the mode) of the
// file open as `fp`. 0, or -1 with errno set.
int OpenFileOwner(FILE* fp, unsigned* uid, unsigned* mode);

// The owner of what `path` names, a symbolic link itself when it is one
// (never followed). 0, or -1 with errno set (ENOENT when nothing is there).
int PathOwner(const std::string& path, unsigned* uid);

// Creates regular file `path`, readable and writable by this user only, and
// writes `text` into it, only when nothing of that name exists: whatever
// stands there (a file another user made first, a link) is left untouched
// and fails the call with EEXIST. 0, or -1 with errno set.
int CreateNewPrivateFile(const std::string& path, const std::string& text);

// Claims the file `path` (created when missing) for this process, for as
// long as it lives: an exclusive lock that the kernel drops when the process
// ends, however it ends (kill -9 included), so no stale claim outlives it.
// The file then holds this process's id. 0 when claimed; 1 when another
// process holds the claim, `holder` then receiving its id (0 when it cannot
// be read); -1 with errno set when the file cannot be opened or locked.
// Never closed: the descriptor is kept, and not passed to programs started.
int ClaimForLife(const qarnstring& path, int* holder);

#endif
