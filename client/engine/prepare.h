#ifndef QARN_ENGINE_PREPARE_H
#define QARN_ENGINE_PREPARE_H

#include <cstdint>
#include <functional>
#include <string>

#include "file-event-db.h"
#include "file-op.h"
#include "qarn-types.h"
#include "utility.h"

// The content of a changed local file, ready to be sent.
struct PreparedFile {
  bool has_content = false;  // false: unchanged since the record, nothing to send
  bool is_delta = false;     // the content is an rsync delta against the record's signature
  uint64_t size = 0;         // size of the file's new content
  uint32_t mtime = 0;        // the file's time when its content was proved unchanged
  qarnstring hash;           // MD4 of the new content; empty when the cheap check decided
  FILE_STAMP stamp;          // the file's stamp, the same before and after the read that
                             // made `hash`; ino 0 when the read is not known to have seen
                             // one state (FileStillAsRead)
  bool in_memory = false;    // the content is `bytes`, not the `content` file
  std::string bytes;
};

// Files up to this size have their content (delta or copy) prepared in
// memory: no temporary file to make, write, read and remove. Memory never
// holds more: a file that grows while it is read ends the attempt as a
// changed file, a delta larger than the file is made in a temporary file.
constexpr uint64_t kInMemoryContent = 1 << 20;

// Prepares the upload of the regular file at `full` (any protocol): a cheap
// size-and-time check against `rec` (when `rec.syncID` is not 0), the content
// hash, a delta against the record's signature (or a whole copy when there is
// none or no delta can be made), the new signature, and proof that the file
// did not change meanwhile (its stamp unchanged across the read, or, for a
// file changed within the clock tick, a hash taken before the read). `content` and
// `signature` are fresh TempFiles, reserved here as needed; `content` stays
// unused when the content is held in memory (`out.in_memory`). `newer_local`
// tells whether newer local events of the path arrived; it is asked between
// the steps. `name` is the module name of the log lines.
//
// 0 (see `out.has_content`), ERR_INT when the file changed or newer events
// arrived (try again), ERR_SYS for a local failure.
int PrepareLocalFile(const wchar_t* name, const qarnstring& full, const ClientFileEventInfo& rec, TempFile& content,
                     TempFile& signature, PreparedFile& out, const std::function<bool()>& newer_local);

// True when the file at `full` is still in the state `read` (a
// PreparedFile's stamp) describes: a time may then be put on it without
// hiding a change made since the read. False for an unknown stamp.
bool FileStillAsRead(const qarnstring& full, const FILE_STAMP& read);

#endif
