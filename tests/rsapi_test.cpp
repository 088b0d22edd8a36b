#include <gtest/gtest.h>
#include <nettle/md4.h>
#include <sys/stat.h>

#include <string>

#include "file-event-db.h"
#include "log.h"
#include "rs-api.h"
#include "test-support.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

RunResult Rdiff(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/rdiff", "--force"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

class RsApiTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) { return tmp / name; }
  TempDir tmp;
};

TEST_F(RsApiTest, Md4MatchesTheReferenceDigestsInLowerCaseHex) {
  struct Row {
    std::string content;
    const wchar_t* hex;
  } rows[] = {
      {"", L"31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", L"a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", L"d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       L"e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Row& r : rows) {
    WriteFile(P("f"), r.content);
    qarnstring hash = L"old";
    ASSERT_EQ(0, CalculateMD4(W(P("f")), hash));
    EXPECT_EQ(r.hex, hash) << r.content;
    EXPECT_EQ(0, FileIntegrityCheck(W(P("f")), r.hex));
    qarnstring upper = r.hex;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    EXPECT_EQ(-1, FileIntegrityCheck(W(P("f")), upper)) << "case counts";
  }
}

TEST_F(RsApiTest, Md4OfAFileSpanningManyReadsEqualsTheDigestOfTheBuffer) {
  const std::string content = RandomBytes((3u << 20) + 12345, 7);
  WriteFile(P("big"), content);
  unsigned char want[16], got[16];
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, content.size(), reinterpret_cast<const uint8_t*>(content.data()));
  md4_digest(&ctx, 16, want);
  ASSERT_EQ(0, RSCalcMD4(W(P("big")).c_str(), got));
  EXPECT_EQ(0, memcmp(want, got, 16));
}

TEST_F(RsApiTest, UnreadableInputsFailWithoutBlocking) {
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0644));
  mkdir(P("dir").c_str(), 0755);
  for (const char* name : {"missing", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    qarnstring hash = L"untouched";
    EXPECT_EQ(-1, CalculateMD4(W(P(name)), hash));
    EXPECT_EQ(L"untouched", hash);
    EXPECT_EQ(-1, FileIntegrityCheck(W(P(name)), L"31d6cfe0d16ae931b73c59d7e0c089c0"));
    EXPECT_EQ(-1, RSCalcSign(W(P(name)).c_str(), W(P("sig")).c_str()));
  }
}

// Our signature must be rdiff's, byte for byte, at every block boundary.
TEST_F(RsApiTest, SignatureEqualsRdiffByteForByte) {
  for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 100000u}) {
    SCOPED_TRACE(size);
    WriteFile(P("basis"), RandomBytes(size, static_cast<unsigned>(size)));
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("ours.sig")).c_str()));
    RunResult r = Rdiff({"-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", P("basis"),
                         P("theirs.sig")});
    ASSERT_EQ(0, r.exit_code) << r.out;
    const std::string ours = ReadFile(P("ours.sig"));
    EXPECT_EQ(ReadFile(P("theirs.sig")), ours);
    ASSERT_GE(ours.size(), 4u);
    EXPECT_EQ(std::string("\x72\x73\x01\x36", 4), ours.substr(0, 4));
  }
}

// A basis and a new version that shares most of it: moved, changed and new blocks.
class DeltaTest : public RsApiTest {
 protected:
  void SetUp() override {
    const std::string base = RandomBytes(300000, 1);
    newer = base.substr(5000, 100000) + RandomBytes(777, 2) + base.substr(0, 5000) + base.substr(150000);
    WriteFile(P("basis"), base);
    WriteFile(P("new"), newer);
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
  }
  std::string newer;
};

TEST_F(DeltaTest, OurDeltaPatchesWithRdiffAndOurs) {
  ASSERT_EQ(0, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("delta")).c_str()));
  EXPECT_LT(ReadFile(P("delta")).size(), newer.size() / 10) << "the shared blocks were sent whole";
  RunResult r = Rdiff({"patch", P("basis"), P("delta"), P("by-rdiff")});
  ASSERT_EQ(0, r.exit_code) << r.out;
  EXPECT_TRUE(ReadFile(P("by-rdiff")) == newer);
  ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), W(P("delta")).c_str(), W(P("by-us")).c_str()));
  EXPECT_TRUE(ReadFile(P("by-us")) == newer);
}

TEST_F(DeltaTest, RdiffDeltaPatchesWithOurs) {
  RunResult r = Rdiff({"delta", P("basis.sig"), P("new"), P("rdiff.delta")});
  ASSERT_EQ(0, r.exit_code) << r.out;
  ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), W(P("rdiff.delta")).c_str(), W(P("out")).c_str()));
  EXPECT_TRUE(ReadFile(P("out")) == newer);
}

TEST_F(DeltaTest, BadSignaturesAndDeltasFailInsteadOfAborting) {
  const std::string sig = ReadFile(P("basis.sig"));
  struct Row {
    const char* what;
    std::string content;
  } sigs[] = {
      {"empty", ""},
      {"bad magic", "\x01\x02\x03\x04" + sig.substr(4)},
      {"header only, cut", sig.substr(0, 6)},
      {"cut inside a block sum", sig.substr(0, 12 + 5)},
      {"garbage", RandomBytes(5000, 3)},
  };
  for (const Row& r : sigs) {
    SCOPED_TRACE(r.what);
    WriteFile(P("bad.sig"), r.content);
    EXPECT_EQ(-1, RSCalcDelta(W(P("bad.sig")).c_str(), W(P("new")).c_str(), W(P("delta")).c_str()));
  }
  ASSERT_EQ(0, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("delta")).c_str()));
  const std::string delta = ReadFile(P("delta"));
  Row deltas[] = {
      {"empty", ""},
      {"garbage", RandomBytes(5000, 4)},
      {"cut", delta.substr(0, delta.size() / 2)},
  };
  for (const Row& r : deltas) {
    SCOPED_TRACE(r.what);
    WriteFile(P("bad.delta"), r.content);
    EXPECT_EQ(-1, RSPatchFile(W(P("basis")).c_str(), W(P("bad.delta")).c_str(), W(P("out")).c_str()));
  }
  EXPECT_EQ(-1, RSPatchFile(W(P("missing")).c_str(), W(P("delta")).c_str(), W(P("out")).c_str()));
  EXPECT_EQ(-1, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("no/such/delta")).c_str()));
}

TEST_F(DeltaTest, WorkerRoutinesWriteToTheReservedNamesAndFallBackToACopy) {
  TempFile sig(tmp.wpath());
  ASSERT_EQ(0, sig.create());
  ASSERT_EQ(0, CalculateSignature(W(P("basis")), sig));
  EXPECT_EQ(ReadFile(P("basis.sig")), ReadFile(WideToUtf8(sig.getPath())));
  TempFile unreserved(tmp.wpath());
  EXPECT_EQ(-1, CalculateSignature(W(P("basis")), unreserved));

  TempFile delta(tmp.wpath());
  ASSERT_EQ(0, delta.create());
  ASSERT_EQ(0, CalculateDelta(sig.getPath(), W(P("new")), delta));
  ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), delta.getPath().c_str(), W(P("out")).c_str()));
  EXPECT_TRUE(ReadFile(P("out")) == newer);

  struct Row {
    const char* what;
    qarnstring sig;
    bool delta;
  } rows[] = {
      {"good signature", sig.getPath(), true},
      {"no signature", L"", false},
      {"missing signature", W(P("gone.sig")), false},
      {"corrupt signature", W(P("new")), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempFile content(tmp.wpath());
    bool is_delta = !r.delta;
    ASSERT_EQ(0, CalculateDeltaOrCopy(r.sig, W(P("new")), content, is_delta));
    EXPECT_EQ(r.delta, is_delta);
    if (!r.delta) {
      EXPECT_TRUE(ReadFile(WideToUtf8(content.getPath())) == newer);
    }
  }
  TempFile content(tmp.wpath());
  bool is_delta = true;
  EXPECT_EQ(-1, CalculateDeltaOrCopy(L"", W(P("missing")), content, is_delta));
}

// Every worker's messages carry its own module name.
TEST_F(RsApiTest, MessagesNameTheCallingWorker) {
  WriteFile(P("levels"), "worker_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, P("log"), P("levels"), 2));
  qarnstring hash;
  EXPECT_EQ(-1, CalculateMD4(W(P("missing")), hash, L"worker-v3"));
  FILE_INFO cur;
  cur.path = L"/w/f";
  cur.type = FT_DIR;
  ClientFileEventInfo rec;
  EXPECT_TRUE(LocallyModified(cur, rec, L"", L"worker-v2"));
  Logger::Destroy();
  const std::string log = ReadFile(P("log"));
  EXPECT_NE(std::string::npos, log.find("[ERROR] worker-v3(")) << log;
  EXPECT_NE(std::string::npos, log.find("): CaculateMD4: Failed to calculate checksum for '" + P("missing") + "'\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("[INFO] worker-v2(")) << log;
  EXPECT_NE(std::string::npos,
            log.find("): ModificationCheck: '/w/f' appears as FILE in database, but now it is a directory\n"))
      << log;
}

TEST(LocallyModifiedTest, VerdictTable) {
  auto cur = [](FILE_TYPE type, uint64_t size, uint32_t mtime) {
    FILE_INFO f;
    f.isExist = true;
    f.path = L"/w/p";
    f.type = type;
    f.size = size;
    f.mtime = mtime;
    return f;
  };
  auto rec = [](int type, uint64_t size, uint32_t mtime) {
    ClientFileEventInfo r;
    r.fileType = type;
    r.fileSize = size;
    r.fileModTime = mtime;
    r.fileCheckSum = L"aaaa";
    return r;
  };
  struct Row {
    const char* what;
    FILE_INFO cur;
    ClientFileEventInfo rec;
    const wchar_t* hash;
    bool modified;
  } rows[] = {
      {"dir vs dir, times differ", cur(FT_DIR, 0, 5), rec(1, 0, 9), L"", false},
      {"dir vs file record", cur(FT_DIR, 0, 5), rec(0, 0, 5), L"", true},
      {"file vs dir record", cur(FT_FILE, 3, 5), rec(1, 3, 5), L"", true},
      {"link vs dir record", cur(FT_SLINK, 3, 5), rec(1, 3, 5), L"", true},
      {"link vs file record", cur(FT_SLINK, 3, 6), rec(0, 3, 5), L"", false},
      {"special vs file record", cur(FT_ERR, 3, 6), rec(0, 3, 5), L"", false},
      {"size differs", cur(FT_FILE, 4, 5), rec(0, 3, 5), L"", true},
      {"time differs by a second", cur(FT_FILE, 3, 6), rec(0, 3, 5), L"", true},
      {"equal, weak check", cur(FT_FILE, 3, 5), rec(0, 3, 5), L"", false},
      {"equal, hash differs", cur(FT_FILE, 3, 5), rec(0, 3, 5), L"bbbb", true},
      {"equal, hash in other case", cur(FT_FILE, 3, 5), rec(0, 3, 5), L"AAAA", true},
      {"equal, hash equal", cur(FT_FILE, 3, 5), rec(0, 3, 5), L"aaaa", false},
      {"large size beyond 32 bits", cur(FT_FILE, 1ull << 32, 5), rec(0, 0, 5), L"", true},
  };
  for (const Row& r : rows) EXPECT_EQ(r.modified, LocallyModified(r.cur, r.rec, r.hash)) << r.what;
}

ClientFileEventInfo Rec(const qarnstring& path, int type, int exists, uint64_t sync_id) {
  ClientFileEventInfo r;
  r.path = path;
  r.fileType = type;
  r.isExist = exists;
  r.syncID = sync_id;
  return r;
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite"))); }
  void TearDown() override { FileEventDB::destroy(); }

  // Commits `r` with a fresh signature file whose TempFile then goes away;
  // gives the signature's path.
  qarnstring CommitWithSignature(const ClientFileEventInfo& r, int want) {
    TempFile sig(tmp.wpath());
    EXPECT_EQ(0, sig.create());
    WriteFile(WideToUtf8(sig.getPath()), "sig");
    EXPECT_EQ(want, CommitDatabase(r, sig));
    return sig.getPath();
  }
  TempDir tmp;
};

TEST_F(CommitTest, ACommittedSignatureOutlivesItsTempFile) {
  const qarnstring sig_path = CommitWithSignature(Rec(L"/f", 0, 1, 3), 0);
  EXPECT_TRUE(PathExists(WideToUtf8(sig_path)));
  ClientFileEventInfo out;
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/f", out));
  EXPECT_EQ(sig_path, out.signaturePath);
  EXPECT_EQ(3u, out.syncID);

  // A removed directory: no signature reserved, isExist 0 kept.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Rec(L"/d", 1, 1, 1)));
  TempFile none(tmp.wpath());
  ASSERT_EQ(0, CommitDatabase(Rec(L"/d", 1, 0, 4), none));
  ASSERT_EQ(0, FileEventDB::getEventInfo(L"/d", out));
  EXPECT_EQ(0, out.isExist);
  EXPECT_TRUE(out.signaturePath.empty());
}

TEST_F(CommitTest, ACommitDeletesTheSignatureItSupersedesAndNothingElse) {
  struct Row {
    const char* name;
    int type;            // of the new record
    bool new_signature;  // one was made for the new version
    bool keeps_old;      // the new record still names the old signature
    bool db_open;
    bool old_survives;
  } rows[] = {
      {"a new version with its signature", 0, true, false, true, false},
      {"a new version of the same content", 0, false, true, true, true},
      {"the file became a folder", 1, false, false, true, false},
      {"a failed commit", 0, true, false, false, true},
  };
  const std::string old_sig = tmp / "old.sig";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.db_open) FileEventDB::destroy();
    WriteFile(old_sig, "old");
    ClientFileEventInfo rec = Rec(L"/f", r.type, 1, 9);
    if (r.keeps_old) rec.signaturePath = W(old_sig);
    qarnstring new_path;
    int result;
    {
      TempFile sig(tmp.wpath());
      if (r.new_signature) {
        ASSERT_EQ(sig.create(), 0);
        WriteFile(WideToUtf8(sig.getPath()), "new");
      }
      new_path = sig.getPath();
      result = CommitDatabase(rec, sig, L"worker-v3", W(old_sig));
    }
    EXPECT_EQ(result, r.db_open ? 0 : -1);
    EXPECT_EQ(PathExists(old_sig), r.old_survives);
    if (r.new_signature) {
      EXPECT_EQ(IsFileExist(new_path), r.db_open) << "only a committed signature outlives its TempFile";
    }
    if (!r.db_open) {
      ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite")));
      continue;
    }
    ClientFileEventInfo out;
    ASSERT_EQ(0, FileEventDB::getEventInfo(L"/f", out));
    EXPECT_EQ(out.signaturePath, r.new_signature ? new_path : rec.signaturePath);
  }
}

TEST_F(CommitTest, AFailedCommitLeavesNoSignatureBehind) {
  FileEventDB::destroy();
  const qarnstring sig_path = CommitWithSignature(Rec(L"/f", 0, 1, 3), -1);
  EXPECT_FALSE(PathExists(WideToUtf8(sig_path)));
}

}  // namespace
