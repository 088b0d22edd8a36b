// The preparation of a changed local file for upload: nothing for an
// unchanged file, a delta against the recorded signature, a whole copy
// otherwise, and a retry when the file changes on the way. Real files in a
// temporary folder; deltas are checked by patching them back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "error-code.h"
#include "file-event-db.h"
#include "file-op.h"
#include "prepare.h"
#include "rs-api.h"
#include "test-support.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { Contents(20000); }
  void Contents(size_t size) {
    old_content = RandomBytes(size, 1);
    new_content = old_content.substr(0, 9000) + "an edit in the middle" + old_content.substr(9000);
  }
  // What the preparation made to be sent.
  static std::string Sent(const PreparedFile& out, const TempFile& content) {
    return out.in_memory ? out.bytes : ReadFile(WideToUtf8(content.getPath()));
  }

  // Writes `content` to the file and sets its time.
  void Put(const std::string& content, time_t mtime = 1700000000) {
    WriteFile(file(), content);
    const struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(utime(file().c_str(), &times), 0);
  }
  std::string file() const { return tmp / "f.bin"; }

  // The record of what the file holds now, with `signature` as its signature.
  ClientFileEventInfo RecordOfNow(const qarnstring& signature) {
    FILE_INFO info;
    EXPECT_EQ(FSStat(W(file()), info), 0);
    ClientFileEventInfo rec;
    rec.syncID = 41;
    rec.isExist = 1;
    rec.fileType = 0;
    rec.path = L"/f.bin";
    rec.fileSize = info.size;
    rec.fileModTime = info.mtime;
    EXPECT_EQ(CalculateMD4(W(file()), rec.fileCheckSum), 0);
    rec.signaturePath = signature;
    return rec;
  }
  // A signature of the file as it is now, in the signature folder.
  qarnstring SignNow() {
    TempFile sig(W(signs.path()));
    EXPECT_EQ(sig.create(), 0);
    EXPECT_EQ(CalculateSignature(W(file()), sig), 0);
    sig.convert_permanent();
    return sig.getPath();
  }

  // The old content recorded with the signature path `sign` gives for it,
  // then the new content written over it with a later time.
  ClientFileEventInfo OldRecordedThenNew(const std::function<qarnstring()>& sign) {
    Put(old_content);
    const ClientFileEventInfo rec = RecordOfNow(sign());
    Put(new_content, 1700000100);
    return rec;
  }
  ClientFileEventInfo OldSignedThenNew() {
    return OldRecordedThenNew([this] { return SignNow(); });
  }

  int Prepare(const ClientFileEventInfo& rec, TempFile& content, TempFile& signature, PreparedFile& out,
              std::function<bool()> newer = [] { return false; }) {
    return PrepareLocalFile(L"worker-v3", W(file()), rec, content, signature, out, newer);
  }

  // Waits until the file's last change is past the clock tick, so that its
  // stamp can vouch for it; false when it never is.
  bool WaitSettled() {
    FILE_STAMP stamp;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FSStamp(W(file()), stamp) == 0 && !stamp.settled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stamp.settled;
  }

  TempDir tmp, signs;
  std::string old_content, new_content;
};

// A file small enough to be prepared in memory, and one too big for it.
class PrepareSizeTest : public PrepareTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override { Contents(GetParam()); }
  bool InMemory() const { return new_content.size() <= kInMemoryContent; }
};

INSTANTIATE_TEST_SUITE_P(Sizes, PrepareSizeTest, ::testing::Values(size_t{20000}, size_t{kInMemoryContent + 50000}),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                           return p.param <= kInMemoryContent ? "InMemory" : "InAFile";
                         });

TEST_P(PrepareSizeTest, WhatIsSentForEachRecord) {
  enum Expect { kNothing, kWhole, kDelta };
  struct Row {
    const char* name;
    std::function<ClientFileEventInfo()> setup;  // leaves the new content in the file
    Expect expect;
  } rows[] = {
      {"unchanged by the weak check",
       [&] {
         Put(new_content);
         return RecordOfNow(L"/no/signature/needed");
       },
       kNothing},
      {"no record",
       [&] {
         Put(new_content);
         return ClientFileEventInfo();
       },
       kWhole},
      {"a record with a signature of the old content", [&] { return OldSignedThenNew(); }, kDelta},
      {"same content, only touched",
       [&] {
         Put(new_content);
         const ClientFileEventInfo rec = RecordOfNow(SignNow());
         Put(new_content, 1700000200);
         return rec;
       },
       kNothing},
      {"a record whose signature is missing",
       [&] { return OldRecordedThenNew([&] { return W(signs / "gone.sig"); }); }, kWhole},
      {"a record whose signature is corrupt",
       [&] {
         return OldRecordedThenNew([&] {
           WriteFile(signs / "corrupt.sig", "this is no signature");
           return W(signs / "corrupt.sig");
         });
       },
       kWhole},
      {"a record without signature", [&] { return OldRecordedThenNew([] { return qarnstring(); }); }, kWhole},
      {"a record of a folder",
       [&] {
         Put(new_content);
         ClientFileEventInfo rec = RecordOfNow(SignNow());
         rec.fileType = 1;
         return rec;
       },
       kWhole},
      {"a record of a removed path",
       [&] {
         ClientFileEventInfo rec = OldSignedThenNew();
         rec.isExist = 0;
         return rec;
       },
       kWhole},
  };
  qarnstring new_hash;
  Put(new_content);
  ASSERT_EQ(CalculateMD4(W(file()), new_hash), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ClientFileEventInfo rec = r.setup();
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    ASSERT_EQ(Prepare(rec, content, signature, out), 0);
    EXPECT_EQ(out.has_content, r.expect != kNothing);
    if (r.expect == kNothing) {
      EXPECT_TRUE(content.getPath().empty()) << "nothing is read or written for an unchanged file";
      EXPECT_TRUE(signature.getPath().empty());
      continue;
    }
    EXPECT_EQ(out.is_delta, r.expect == kDelta);
    EXPECT_EQ(out.size, new_content.size());
    EXPECT_EQ(out.hash, new_hash);
    EXPECT_EQ(out.in_memory, InMemory());
    EXPECT_EQ(content.getPath().empty(), InMemory()) << "a temporary file only for content not held in memory";
    const std::string sent = Sent(out, content);
    if (r.expect == kWhole) {
      EXPECT_TRUE(sent == new_content) << "the whole copy differs from the file";
    } else {
      EXPECT_LT(sent.size(), new_content.size() / 2) << "a delta of a small edit is small";
      WriteFile(tmp / "basis", old_content);
      WriteFile(tmp / "delta", sent);
      ASSERT_EQ(RSPatchFile(W(tmp / "basis").c_str(), W(tmp / "delta").c_str(), W(tmp / "patched").c_str()), 0);
      EXPECT_TRUE(ReadFile(tmp / "patched") == new_content) << "the delta does not patch to the new content";
    }
    // The new signature is the new content's: a delta against it of the
    // unchanged file patches an identical copy.
    TempFile check(tmp.wpath());
    ASSERT_EQ(check.create(), 0);
    ASSERT_EQ(RSCalcDelta(signature.getPath().c_str(), W(file()).c_str(), check.getPath().c_str()), 0);
    WriteFile(tmp / "basis", new_content);
    ASSERT_EQ(RSPatchFile(W(tmp / "basis").c_str(), check.getPath().c_str(), W(tmp / "patched").c_str()), 0);
    EXPECT_TRUE(ReadFile(tmp / "patched") == new_content);
  }
}

// A same-size edit in the second its record was made leaves size and time
// as recorded; only the content can tell, however late the file is looked at
// (a retry after a failed upload, an event that waited in the queue). A
// record made well after the file's time leaves the cheap check trusted.
TEST_F(PrepareTest, AnEditInTheSecondItsRecordWasMadeIsSentHoweverLateItIsLookedAt) {
  const time_t written = 1700000000;
  struct Row {
    const char* name;
    time_t record_made;  // the time of the record's signature file
    bool sent;
  } rows[] = {
      {"record made in the file's second", written, true},
      {"record made the second after", written + 1, true},
      {"record made ten seconds after", written + 10, false},
  };
  std::string edited = old_content;
  edited[5000] ^= 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Put(old_content, written);
    const ClientFileEventInfo rec = RecordOfNow(SignNow());
    const struct utimbuf made = {r.record_made, r.record_made};
    ASSERT_EQ(utime(WideToUtf8(rec.signaturePath).c_str(), &made), 0);
    Put(edited, written);
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    ASSERT_EQ(Prepare(rec, content, signature, out), 0);
    EXPECT_EQ(out.has_content, r.sent);
    EXPECT_TRUE(!r.sent || out.is_delta) << "an edit goes as a delta";
  }
}

// A record made in its file's second is hashed at every look (each
// rescan queues it again) until a look proves the content unchanged: its
// signature's time then says the record was good just now, and the cheap
// check is trusted from there on. An edit made after that proof, in the
// same second as it, is still sent.
TEST_F(PrepareTest, ARacyRecordProvedUnchangedIsTrustedAfterwardsButALaterEditIsStillSent) {
  const time_t written = 1700000000;
  Put(old_content, written);
  const ClientFileEventInfo rec = RecordOfNow(SignNow());
  const struct utimbuf made = {written, written};
  ASSERT_EQ(utime(WideToUtf8(rec.signaturePath).c_str(), &made), 0);
  FILE_INFO info;
  ASSERT_EQ(FSStat(W(file()), info), 0);
  ASSERT_TRUE(RacilyClean(info, rec));
  {
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    ASSERT_EQ(Prepare(rec, content, signature, out), 0);
    EXPECT_FALSE(out.has_content) << "the content is the recorded one";
  }
  EXPECT_FALSE(RacilyClean(info, rec)) << "the record is vouched for from now on";

  // The file written again now: its time is as late as the proof.
  std::string edited = old_content;
  edited[5000] ^= 1;
  const time_t now = time(nullptr);
  Put(edited, now);
  ASSERT_EQ(FSStat(W(file()), info), 0);
  EXPECT_TRUE(RacilyClean(info, rec));
  ClientFileEventInfo same_time = rec;
  same_time.fileModTime = info.mtime;  // size and time as recorded: only the content tells
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  ASSERT_EQ(Prepare(same_time, content, signature, out), 0);
  EXPECT_TRUE(out.has_content);
}

// A file changed within the clock tick is proved unchanged by one hash
// equal to the record's. An edit in place made while that hash runs, the
// size kept and the time put back (as a copy that keeps times does), after
// the hash read the edited part: the look must not vouch for the record, and
// the next look must find the edit.
TEST_F(PrepareTest, AnEditWhileTheProvingHashRunsIsNotVouchedFor) {
  const time_t written = 1700000000;
  const off_t size = off_t{256} << 20;  // sparse: long to hash, nothing on disk
  {
    const int fd = open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  const struct utimbuf times = {written, written};
  ASSERT_EQ(utime(file().c_str(), &times), 0);
  // A record made in the file's second, with a signature of that time.
  WriteFile(signs / "f.sig", "a signature this look does not read");
  const ClientFileEventInfo rec = RecordOfNow(W(signs / "f.sig"));
  ASSERT_EQ(utime((signs / "f.sig").c_str(), &times), 0);
  FILE_INFO info;
  ASSERT_EQ(FSStat(W(file()), info), 0);
  ASSERT_TRUE(RacilyClean(info, rec));
  {
    MidReadEdit edit(file(), written);
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    const int r = Prepare(rec, content, signature, out);
    ASSERT_TRUE(edit.Stop()) << "the edit was not made while the file was read";
    EXPECT_TRUE(r != 0 || out.has_content) << "the edited file was found unchanged";
  }
  ASSERT_EQ(FSStat(W(file()), info), 0);
  ASSERT_EQ(info.mtime, static_cast<uint32_t>(written));
  EXPECT_TRUE(RacilyClean(info, rec)) << "the record was vouched for";
  // The next look, nothing changing meanwhile, goes on to send content: it
  // is asked for newer events right before the content is read.
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  bool reached_content = false;
  EXPECT_EQ(Prepare(rec, content, signature, out, [&] { return reached_content = true; }), ERR_INT);
  EXPECT_TRUE(reached_content) << "the edit is never sent";
}

TEST_P(PrepareSizeTest, TheTemporaryFilesGoWithTheirLastOwnerUnlessCommitted) {
  const ClientFileEventInfo rec = OldSignedThenNew();
  qarnstring content_path, signature_path;
  {
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    ASSERT_EQ(Prepare(rec, content, signature, out), 0);
    ASSERT_TRUE(out.has_content);
    content_path = content.getPath();
    signature_path = signature.getPath();
    ASSERT_EQ(InMemory(), content_path.empty());
    if (!InMemory()) {
      ASSERT_TRUE(IsFileExist(content_path));
    }
    ASSERT_TRUE(IsFileExist(signature_path));
  }
  if (!InMemory()) {
    EXPECT_FALSE(IsFileExist(content_path)) << "the delta outlived the upload";
  }
  EXPECT_FALSE(IsFileExist(signature_path)) << "an uncommitted signature outlived the upload";
  EXPECT_TRUE(IsFileExist(rec.signaturePath)) << "the recorded signature is not the preparation's to delete";
}

TEST_F(PrepareTest, ChangesOnTheWayAskForAnotherAttempt) {
  struct Row {
    const char* name;
    std::function<bool(int call)> newer;  // asked between the steps; may change the file
    int result;
  } rows[] = {
      {"newer events after the content", [](int call) { return call == 1; }, ERR_INT},
      {"newer events after the signature", [](int call) { return call == 2; }, ERR_INT},
      {"the file grew meanwhile",
       [&](int call) {
         if (call == 1) WriteFile(file(), new_content + "more");
         return false;
       },
       ERR_INT},
      // Changed between the first hash and the one read that makes the
      // outputs: the outputs would not describe the content hashed first.
      {"same size and time, other content",
       [&](int call) {
         if (call == 1) {
           std::string edited = new_content;
           edited[0] = static_cast<char>(edited[0] ^ 1);
           Put(edited, 1700000100);
         }
         return false;
       },
       ERR_INT},
      // Gone, or a folder in its place, when it is read: the user moved it,
      // which is no failure of this system.
      {"the file went meanwhile",
       [&](int call) {
         if (call == 1) std::remove(file().c_str());
         return false;
       },
       ERR_INT},
      {"a folder took its place",
       [&](int call) {
         if (call == 1) {
           std::remove(file().c_str());
           mkdir(file().c_str(), 0700);
         }
         return false;
       },
       ERR_INT},
      {"nothing happens", [](int) { return false; }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ClientFileEventInfo rec = OldSignedThenNew();
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    int calls = 0;
    EXPECT_EQ(Prepare(rec, content, signature, out, [&] { return r.newer(++calls); }), r.result);
    EXPECT_EQ(out.has_content, r.result == 0);
    rmdir(file().c_str());
  }
}

// A file small enough to be held in memory at its first look that grows
// while it is read is never held whole: the attempt ends as a changed file,
// with no more than the in-memory limit held on the way.
TEST_F(PrepareTest, AFileThatGrowsWhileItIsReadIsNeverHeldWholeInMemory) {
  Put(new_content);
  const std::string grown = RandomBytes(3 * kInMemoryContent, 3);
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  int calls = 0;
  // Asked first right before the content is read: the file has grown since
  // its first status was taken.
  EXPECT_EQ(Prepare(ClientFileEventInfo(), content, signature, out,
                    [&] {
                      if (++calls == 1) WriteFile(file(), grown);
                      return false;
                    }),
            ERR_INT);
  EXPECT_FALSE(out.has_content);
  EXPECT_LE(out.bytes.size(), kInMemoryContent) << "the grown file was buffered in memory";
}

// Content that does not fit the in-memory limit although the file did (a
// delta that matched nothing is a little larger than the file) is made in a
// temporary file instead.
TEST_F(PrepareTest, ContentLargerThanTheInMemoryLimitIsMadeInAFile) {
  const std::string old = RandomBytes(kInMemoryContent, 4);
  const std::string now = RandomBytes(kInMemoryContent, 5);  // nothing in common with the old
  Put(old);
  const ClientFileEventInfo rec = RecordOfNow(SignNow());
  Put(now, 1700000100);
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  ASSERT_EQ(Prepare(rec, content, signature, out), 0);
  ASSERT_TRUE(out.has_content);
  EXPECT_TRUE(out.is_delta);
  EXPECT_FALSE(out.in_memory);
  EXPECT_LE(out.bytes.size(), kInMemoryContent);
  const std::string sent = Sent(out, content);
  EXPECT_GT(sent.size(), kInMemoryContent);
  WriteFile(tmp / "basis", old);
  WriteFile(tmp / "delta", sent);
  ASSERT_EQ(RSPatchFile(W(tmp / "basis").c_str(), W(tmp / "delta").c_str(), W(tmp / "patched").c_str()), 0);
  EXPECT_TRUE(ReadFile(tmp / "patched") == now) << "the delta does not patch to the new content";
}

// A file last changed well before its preparation is proved unchanged by its
// stamp instead of a second hash: a one-byte edit in place, the size kept
// and the time put back, made while it is prepared (before or after the one
// read that makes the outputs) still asks for another attempt.
TEST_P(PrepareSizeTest, AnEditInPlaceWithItsTimePutBackIsCaughtWithoutASecondHash) {
  for (int edit_at : {1, 2}) {
    SCOPED_TRACE(edit_at == 1 ? "edited before the read" : "edited after the read");
    const ClientFileEventInfo rec = OldSignedThenNew();
    // Past the clock tick of its last change: the stamp can vouch for it.
    ASSERT_TRUE(WaitSettled());
    TempFile content(tmp.wpath()), signature(W(signs.path()));
    PreparedFile out;
    int calls = 0;
    auto edit = [&] {
      if (++calls != edit_at) return false;
      std::string edited = new_content;
      edited[edited.size() / 2] = static_cast<char>(edited[edited.size() / 2] ^ 1);
      {
        std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(edited.size() / 2));
        f.put(edited[edited.size() / 2]);
      }
      const struct utimbuf times = {1700000100, 1700000100};
      EXPECT_EQ(utime(file().c_str(), &times), 0);
      return false;
    };
    EXPECT_EQ(Prepare(rec, content, signature, out, edit), ERR_INT);
    EXPECT_FALSE(out.has_content);
  }
}

// With the stamp as proof, an unchanged content (only touched) is found
// after the read: nothing is sent and nothing is left behind.
TEST_P(PrepareSizeTest, ATouchedFileProvedByItsStampSendsNothing) {
  Put(new_content);
  const ClientFileEventInfo rec = RecordOfNow(SignNow());
  Put(new_content, 1700000200);
  ASSERT_TRUE(WaitSettled());
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  ASSERT_EQ(Prepare(rec, content, signature, out), 0);
  EXPECT_FALSE(out.has_content);
  EXPECT_EQ(out.hash, rec.fileCheckSum);
  EXPECT_TRUE(content.getPath().empty());
  EXPECT_TRUE(signature.getPath().empty());
}

// A file gone before it is read (removed, its folder renamed aside) is the
// ordinary course: the worker reads its event again and finds it gone,
// instead of parking it as a system error.
TEST_F(PrepareTest, AMissingFileIsLeftToTheRereadThatFindsItGone) {
  TempFile content(tmp.wpath()), signature(W(signs.path()));
  PreparedFile out;
  EXPECT_EQ(Prepare(ClientFileEventInfo(), content, signature, out), ERR_INT);
  EXPECT_FALSE(out.has_content);
}

}  // namespace
