#ifndef QARN_RECORD_WRITER_H
#define QARN_RECORD_WRITER_H

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "event.h"
#include "file-status-db.h"
#include "qarn-types.h"

// What the task manager writes outside memory, in the order it decides it:
// file-status rows, exception-list records and user-interface messages.
//
// The manager decides under its own mutex and queues there (Queue*: memory
// only), then releases its mutex and calls Flush with the ticket it got.
// Flush returns once that record and every record queued before it are
// written, by this thread or by another thread that was flushing meanwhile:
// whoever holds the writer takes every queued record and writes them in
// queue order, so a record never overtakes one queued before it (a finished
// row never overwrites a newer "syncing" row of the same path). One flush
// writes its rows in one transaction, its exception records in one rewrite
// of the list, and then its messages.
//
// Rows never wait for messages, nor messages for exception records: each
// kind keeps its own order, and a message is sent only after every row
// queued before it is written.
//
// Thread-safe. The writer's locks are taken after the manager's mutex, never
// before it; Flush must be called without the manager's mutex.
class RecordWriter {
 public:
  using Ticket = uint64_t;

  // `excep_file`: the exception list. `component`: the log component of the
  // failures (the manager's).
  RecordWriter(const qarnstring& excep_file, const wchar_t* component);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // A file-status row: set to `info`, or removed with the rows below it
  // (`remove`). A failed write logs `error` (a format of the line and the
  // text `shown`). `awaited`: the caller wants the result from Flush.
  Ticket QueueRow(const FileStatusInfo& info, bool remove, const wchar_t* error, const qarnstring& shown,
                  bool awaited = false);
  // Every "syncing" row becomes "synced"; a failure logs `error` (a format
  // of the line only).
  Ticket QueueResetSyncing(const wchar_t* error);
  // Stores (`add`) or erases the exception record of `e`'s path.
  Ticket QueueExcep(const Event& e, bool add);
  // A status or error code, or a per-file notice, for the user interface.
  Ticket QueueStatus(int code);
  Ticket QueueNotice(const Event& e);

  // Writes what is queued up to `ticket` (0: nothing to wait for). For a
  // record queued as awaited, the result of its write: 0, or -1 when it
  // failed; 0 otherwise.
  int Flush(Ticket ticket);

  // The ticket of the last record queued (0 before the first).
  Ticket Last();

 private:
  enum Kind { kRowSet, kRowRemove, kResetSyncing, kExcepAdd, kExcepErase, kStatus, kNotice };
  struct Record {
    Kind kind;
    FileStatusInfo row;
    Event event;
    int code = 0;
    const wchar_t* error = nullptr;
    qarnstring shown;
    bool awaited = false;
  };

  Ticket Queue(Record r);
  // The kept result of `ticket` (0 when none is kept), forgotten then.
  // m_queue_mutex held.
  int TakeResult(Ticket ticket);
  // Writes `batch` (records first+0, first+1, ...): their results in order.
  std::vector<int> Write(const std::vector<Record>& batch);

  const qarnstring m_excep_file;
  const wchar_t* const m_component;

  std::mutex m_write_mutex;  // held while a batch is written; taken before m_queue_mutex
  std::mutex m_queue_mutex;  // guards the members below
  std::vector<Record> m_pending;
  Ticket m_queued = 0;   // ticket of the last record queued
  Ticket m_written = 0;  // every ticket up to it is written
  // Results of written awaited records, kept until their own Flush takes
  // them (another thread may have written them).
  std::unordered_map<Ticket, int> m_results;
};

#endif
