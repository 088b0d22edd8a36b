// The task manager's ordered writer, on a real file-status database, a real
// exception list and a real user-interface socket.

#include "record-writer.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "channel-ui.h"
#include "task-manager-fixture.h"
#include "test-events.h"
#include "utility.h"

namespace {

// Handed to every queued row: if that row fails, the writer formats its message from a number and
// the row's path; the tests here check only the return codes.
const wchar_t* const kError = L"[ERROR] test(%d): row of %s failed\n";

class RecordWriterTest : public TaskManagerFixture {
 protected:
  // The path is joined onto the fixture's folder, so "/p" names a file under it; the status is
  // stored exactly as given.
  FileStatusInfo Info(const std::wstring& path, int status) {
    return FileStatusInfo(0, status, info->FolderLocGet() + path);
  }
  // The false selects a set rather than a removal; with awaited true, the writer keeps the row's
  // own result for a later Flush of this ticket, even after another flush has written it.
  RecordWriter::Ticket Set(RecordWriter& w, const std::wstring& path, int status, bool awaited = false) {
    return w.QueueRow(Info(path, status), false, kError, path, awaited);
  }
};

TEST_F(RecordWriterTest, AFlushWritesEverythingQueuedBeforeItInQueueOrder) {
  RecordWriter w(info->EXCEPLISTLocGet(), L"test_debug");
  const RecordWriter::Ticket finished = Set(w, L"/p", FSTAT_SYNCED);
  const RecordWriter::Ticket newer = Set(w, L"/p", FSTAT_SYNCING);
  const RecordWriter::Ticket other = Set(w, L"/q", FSTAT_SYNCED);
  // A value of 0 here means no status has been written for /p yet.
  EXPECT_EQ(Row(L"/p"), 0) << "queued only";
  // The newer record's flush comes first: it takes the older one along.
  EXPECT_EQ(w.Flush(newer), 0);
  EXPECT_EQ(Row(L"/p"), FSTAT_SYNCING);
  EXPECT_EQ(Row(L"/q"), FSTAT_SYNCED) << "queued after the flushed one, written with it";
  // Both tickets were covered by the earlier flush, so each returns 0 without writing again; /p
  // must not fall back to the older SYNCED.
  EXPECT_EQ(w.Flush(finished), 0);
  EXPECT_EQ(w.Flush(other), 0);
  EXPECT_EQ(Row(L"/p"), FSTAT_SYNCING) << "a later flush of the older record writes nothing again";
}

// How many rows the file-status table was ever given: every write of a row
// (insert or replace) takes a new id.
long long RowsWritten(const std::wstring& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(WideToUtf8(db_path).c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // sqlite_sequence keeps the highest AUTOINCREMENT id handed out per table, so seq counts every
  // write ever made, not the rows present now.
  sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'fstatinfo'", -1, &st, nullptr);
  // A table never written has no sqlite_sequence row yet, and that counts as 0.
  const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST_F(RecordWriterTest, ARowSetAgainInTheSameFlushIsWrittenOnce) {
  RecordWriter w(info->EXCEPLISTLocGet(), L"test_debug");
  // Awaited, so its result must survive being superseded by the later set of /p.
  const RecordWriter::Ticket syncing = Set(w, L"/p", FSTAT_SYNCING, true);
  Set(w, L"/q", FSTAT_SYNCING);
  Set(w, L"/r", FSTAT_SYNCED);
  // A removal of /r between two sets of it; the last set still decides, so /r ends as
  // FSTAT_UNSUPPORT.
  w.QueueRow(Info(L"/r", 0), true, kError, L"/r");  // removed between its two sets
  Set(w, L"/p", FSTAT_SYNCED);
  Set(w, L"/r", FSTAT_UNSUPPORT);
  // Last() is the newest ticket, so this one flush writes the whole queue.
  EXPECT_EQ(w.Flush(w.Last()), 0);
  EXPECT_EQ(w.Flush(syncing), 0) << "the superseded record has the result of the write that replaced it";
  EXPECT_EQ(Row(L"/p"), FSTAT_SYNCED);
  EXPECT_EQ(Row(L"/q"), FSTAT_SYNCING);
  EXPECT_EQ(Row(L"/r"), FSTAT_UNSUPPORT);
  // Three ids for three paths: the superseded sets of /p and /r never reach the table.
  EXPECT_EQ(RowsWritten(info->CFSTATDBLocGet()), 3) << "one write per path";
}

TEST_F(RecordWriterTest, AnAwaitedResultReachesItsOwnFlushWhoeverWroteIt) {
  RecordWriter w(info->EXCEPLISTLocGet(), L"test_debug");
  const RecordWriter::Ticket bad =
      w.QueueRow(FileStatusInfo(0, FSTAT_SYNCED, std::wstring(L"/x\0y", 4)), false, kError, L"/x", true);
  const RecordWriter::Ticket good = Set(w, L"/g", FSTAT_SYNCED, true);
  const RecordWriter::Ticket removal = w.QueueRow(Info(L"/g", 0), true, kError, L"/g", true);
  // Flushing the newest ticket writes bad, good and the removal together, in queue order.
  EXPECT_EQ(w.Flush(removal), 0);
  EXPECT_EQ(w.Flush(bad), -1) << "written by the other flush, failed";
  EXPECT_EQ(w.Flush(good), 0);
  EXPECT_EQ(Row(L"/g"), 0) << "set, then removed, in that order";
}

TEST_F(RecordWriterTest, ExceptionRecordsAndMessagesKeepTheirOrder) {
  RecordWriter w(info->EXCEPLISTLocGet(), L"test_debug");
  // setExcep marks the event, which is then added to the exception list and removed again below.
  Event parked = TestEvents::Ev(Event::EV_MODIFY, L"/e", false);
  parked.setExcep();
  Event notice = TestEvents::Ev(Event::EV_MODIFY, L"/n", false);
  Set(w, L"/n", FSTAT_SYNCED);
  // true adds the entry; the later call with false takes it out, so only /kept remains in the
  // list.
  w.QueueExcep(parked, true);
  // A status becomes one message on the user-interface socket, in queue order with the notice.
  w.QueueStatus(10);
  w.QueueExcep(parked, false);
  w.QueueExcep(TestEvents::Ev(Event::EV_REMOVE, L"/kept", false), true);
  // Queued after the /n row, so the row must already be in the database when the notice is sent.
  w.QueueNotice(notice);
  w.QueueStatus(11);
  EXPECT_EQ(w.Flush(w.Last()), 0);
  // The file ends with the single entry still listed, in the writer's one-line form.
  EXPECT_EQ(ReadFile(WideToUtf8(info->EXCEPLISTLocGet())), "2 0 0 /kept\n");
  EXPECT_EQ(Row(L"/n"), FSTAT_SYNCED) << "written before the notice went out";
  std::vector<std::string> messages;
  // Next returns an empty string once no further message arrives in time, which ends the loop.
  for (std::string msg = peer.Next(200); !msg.empty(); msg = peer.Next(200)) messages.push_back(msg);
  // Three messages: the two statuses and the notice; the exception-list changes send none.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(ui_msg::GetInt32(messages[0].data()), 10);
  int32_t type;
  qarnstring path;
  ASSERT_TRUE(ui_msg::DecodeFileRecord(messages[1].data(), messages[1].size(), type, path));
  EXPECT_EQ(path, L"/n");
  EXPECT_EQ(ui_msg::GetInt32(messages[2].data()), 11);
}

// Threads decide under one lock (as the task manager does) and flush after
// it; whatever the interleaving, each path ends with the last row decided
// for it.
TEST_F(RecordWriterTest, ConcurrentFlushersNeverLetAnOlderRowWin) {
  RecordWriter w(info->EXCEPLISTLocGet(), L"test_debug");
  std::mutex decide;
  // last holds the status decided most recently for each path; it is updated under the same lock
  // as the queue, so both follow one order.
  std::vector<int> last(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int path = (t + i) % 4;
        // Statuses cycle through 1 to 3, so consecutive rows for a path usually differ and an
        // older row winning would show.
        const int status = 1 + (i * 7 + t) % 3;
        RecordWriter::Ticket ticket;
        {
          std::lock_guard<std::mutex> lock(decide);
          ticket = Set(w, L"/p" + std::to_wstring(path), status);
          last[path] = status;
        }
        // Flushing outside the lock lets threads race; one thread's flush may write another's
        // rows, and an older row must never overwrite a newer one.
        w.Flush(ticket);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Once all threads are joined, every row must hold the status its path was given last.
  for (int p = 0; p < 4; ++p) EXPECT_EQ(Row(L"/p" + std::to_wstring(p)), last[p]) << p;
}

}  // namespace
