#ifndef QARN_FILE_OP_SEAM_H
#define QARN_FILE_OP_SEAM_H

#include <functional>
#include <string>

// Test seams of the file-operation module. Inert unless test code sets them;
// the programs never do, and nothing outside the process can.

// Called at every step of an operation on a path inside the watched folder:
// after each folder on the way to the path is opened, and once more just
// before the operation itself. Empty (none) by default. Set it only while no
// other thread uses the module.
void FSSetStepHook(std::function<void()> hook);

// Arms the full-disk seam with the absolute path of a control file (empty:
// disarm): every file written from then on through FSOpenWrite or as
// FSCopy's target behaves as on a disk that runs full while the control file
// exists. The file takes at most N bytes, N being the number the control
// file holds (none when it holds no number); the write that would go past
// them stores what fits and fails with ENOSPC. A text after the number limits
// this to paths that contain it ("0 /sign/": signature files only). With
// "sync" before the number every write succeeds and FSSyncPath fails with
// ENOSPC for a file of more than N bytes instead: a disk that finds it has no
// room only as cached writes go out (delayed allocation, network file
// systems). Removing the control file gives the space back. Appended files
// (the log) never fail.
void FSSetFullDiskControl(const std::string& control);

#endif
