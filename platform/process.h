#ifndef QARN_PLATFORM_PROCESS_H
#define QARN_PLATFORM_PROCESS_H

#include "qarn-types.h"

// Process-level services of the Linux platform layer.

// Installs `handler` for SIGINT and SIGTERM without restarting interrupted
// calls, and ignores SIGPIPE (a peer that went away makes a write fail
// instead of ending the process). 0 or -1.
int InstallStopSignals(void (*handler)(int));

// Sleeps `ms` milliseconds. Ends early when a signal is delivered, so a
// loop that sleeps between checks of a stop flag reacts at once.
void SleepMs(unsigned ms);

// The current directory, or empty when it cannot be read.
qarnstring CurrentDir();

// Makes `path` the current directory. 0 or -1.
int ChangeDir(const qarnstring& path);

// Absolute, clean `path` with every symbolic link resolved as far as the
// path exists; the components that do not exist yet follow unchanged.
qarnstring ResolvedPath(const qarnstring& path);

// This process's id.
int ProcessId();

// True when a process `pid` exists (it may belong to another user).
bool ProcessExists(int pid);

#endif
