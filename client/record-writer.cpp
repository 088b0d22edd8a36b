#include "record-writer.h"

#include "channel-ui.h"
#include "excep-list.h"
#include "log.h"

RecordWriter::RecordWriter(const qarnstring& excep_file, const wchar_t* component)
    : m_excep_file(excep_file), m_component(component) {}

RecordWriter::Ticket RecordWriter::Queue(Record r) {
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  m_pending.push_back(std::move(r));
  return ++m_queued;
}

RecordWriter::Ticket RecordWriter::QueueRow(const FileStatusInfo& info, bool remove, const wchar_t* error,
                                            const qarnstring& shown, bool awaited) {
  Record r;
  r.kind = remove ? kRowRemove : kRowSet;
  r.row = info;
  r.error = error;
  r.shown = shown;
  r.awaited = awaited;
  return Queue(std::move(r));
}

RecordWriter::Ticket RecordWriter::QueueResetSyncing(const wchar_t* error) {
  Record r;
  r.kind = kResetSyncing;
  r.error = error;
  return Queue(std::move(r));
}

RecordWriter::Ticket RecordWriter::QueueExcep(const Event& e, bool add) {
  Record r;
  r.kind = add ? kExcepAdd : kExcepErase;
  r.event = e;
  return Queue(std::move(r));
}

RecordWriter::Ticket RecordWriter::QueueStatus(int code) {
  Record r;
  r.kind = kStatus;
  r.code = code;
  return Queue(std::move(r));
}

RecordWriter::Ticket RecordWriter::QueueNotice(const Event& e) {
  Record r;
  r.kind = kNotice;
  r.event = e;
  return Queue(std::move(r));
}

RecordWriter::Ticket RecordWriter::Last() {
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  return m_queued;
}

int RecordWriter::TakeResult(Ticket ticket) {
  const auto found = m_results.find(ticket);
  if (found == m_results.end()) return 0;
  const int r = found->second;
  m_results.erase(found);
  return r;
}

int RecordWriter::Flush(Ticket ticket) {
  if (ticket == 0) return 0;
  {
    // Written already (by a flush of another thread): no need to wait for
    // the writer.
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_written >= ticket) return TakeResult(ticket);
  }
  std::lock_guard<std::mutex> writing(m_write_mutex);
  std::vector<Record> batch;
  Ticket first = 0;
  {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_written < ticket) {
      // Everything queued so far: it was all queued before or with
      // `ticket`'s record, or after it, and goes out in that order.
      batch.swap(m_pending);
      first = m_written + 1;
    }
  }
  if (!batch.empty()) {
    const std::vector<int> results = Write(batch);
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].awaited) m_results[first + i] = results[i];
    }
    m_written = first + batch.size() - 1;
  }
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  return TakeResult(ticket);
}

std::vector<int> RecordWriter::Write(const std::vector<Record>& batch) {
  std::vector<int> results(batch.size(), 0);
  // A row set again later in the batch need not be written first: the rows
  // of one batch are one transaction, and the later set replaces the whole
  // row whatever came between ("syncing" then "synchronised" of a file
  // finished meanwhile is one write). The earlier record takes the later
  // one's result.
  std::unordered_map<qarnstring, size_t> last_set;
  std::vector<size_t> set_by(batch.size());
  for (size_t i = batch.size(); i-- > 0;) {
    if (batch[i].kind != kRowSet) continue;
    const auto found = last_set.emplace(batch[i].row.path, i).first;
    set_by[i] = found->second;
  }
  std::vector<FileStatusChange> rows;
  std::vector<size_t> row_at;
  std::vector<ExcepList::Change> exceps;
  std::vector<size_t> excep_at;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Record& r = batch[i];
    if (r.kind == kRowSet && set_by[i] != i) continue;
    if (r.kind == kRowSet || r.kind == kRowRemove || r.kind == kResetSyncing) {
      FileStatusChange c;
      c.kind = r.kind == kRowSet ? FileStatusChange::kSet
               : r.kind == kRowRemove ? FileStatusChange::kRemove
                                      : FileStatusChange::kResetSyncing;
      c.info = r.row;
      rows.push_back(std::move(c));
      row_at.push_back(i);
    } else if (r.kind == kExcepAdd || r.kind == kExcepErase) {
      exceps.push_back({r.kind == kExcepAdd, r.event});
      excep_at.push_back(i);
    }
  }
  if (!rows.empty()) {
    std::vector<int> done;
    FileStatusDB::applyChanges(rows, done);
    for (size_t k = 0; k < rows.size(); ++k) {
      const Record& r = batch[row_at[k]];
      results[row_at[k]] = done[k];
      if (done[k] == 0) continue;
      if (r.kind == kResetSyncing) {
        Logger::LogMsg(Logger::L_ERR, m_component, r.error, __LINE__);
      } else {
        Logger::LogMsg(Logger::L_ERR, m_component, r.error, __LINE__, r.shown.c_str());
      }
    }
  }
  if (!exceps.empty()) {
    std::vector<int> done;
    ExcepList::apply(m_excep_file, exceps, done);
    for (size_t k = 0; k < exceps.size(); ++k) results[excep_at[k]] = done[k];
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].kind == kRowSet && set_by[i] != i) results[i] = results[set_by[i]];
  }
  // Messages last: each one after every row queued before it.
  for (const Record& r : batch) {
    if (r.kind == kStatus) IPC_Channel::WriteEvent(r.code);
    if (r.kind == kNotice) IPC_Channel::WriteFileEvent(r.event);
  }
  return results;
}
