/*
 * Exercises the daemon's librsync wrappers and the worker routines built on them, using real files
 * in a per-test temporary directory. MD4 results are checked against fixed reference digests and
 * against nettle computing over the same bytes. Signatures and deltas are checked against the
 * rdiff program, byte for byte and by patching back in both directions. RSPrepareUpload, which
 * yields a delta or a copy plus a new signature, an MD4 and a size from one read, is compared
 * output by output with the separate routines across file shapes, a memory limit, foreign block
 * lengths and bad inputs. LocallyModified's verdicts and CommitDatabase's handling of signature
 * files close the file.
 */
#include <gtest/gtest.h>
#include <librsync.h>
#include <nettle/md4.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "file-event-db.h"
#include "log.h"
#include "rs-api.h"
#include "test-support.h"
#include "utility.h"
#include "worker-ops.h"

namespace {

// The routines take wide paths; the temporary paths are UTF-8.
qarnstring W(const std::string& s) { return Utf8ToWide(s); }

RunResult Rdiff(const std::vector<std::string>& args) {
  // --force lets rdiff overwrite outputs left by an earlier row of the same loop.
  std::vector<std::string> argv = {"/usr/bin/rdiff", "--force"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

class RsApiTest : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so names reused across tests never collide.
  std::string P(const std::string& name) { return tmp / name; }
  TempDir tmp;
};

// librsync's own messages never reach standard error: its warning at the
// signature of a file of 1 GiB and more (strong sums shorter than it
// recommends, which the signature format fixes) goes to the daemon's log.
TEST_F(RsApiTest, TheLibrarysMessagesGoToTheLogNotToStandardError) {
  // Levels file read by Logger::Initialize; the expected line is logged at INFO under the rsapi
  // module.
  WriteFile(P("levels"), "rsapi_debug = 6\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, P("daemon.log"), P("levels"), 20), 0);
  WriteFile(P("small"), "small");
  // A real signature is made first; since the log must end with a single line, this call must log
  // nothing.
  ASSERT_EQ(RSCalcSign(W(P("small")).c_str(), W(P("small.sig")).c_str()), 0);
  // What a signature of a file of 1 GiB asks of the library first (a
  // signature of such a file, even a sparse one, reads it whole: seconds).
  rs_magic_number magic = RS_MD4_SIG_MAGIC;
  // Passed by pointer, as rs_sig_args may adjust the magic and both lengths.
  size_t block = kRsBlockLength;
  size_t strong = kRsStrongLength;
  // Standard error is captured around the library call, so any direct write would appear in err.
  testing::internal::CaptureStderr();
  // 1 << 30 bytes is 1 GiB, the size that draws the warning, asked for without making such a file.
  const rs_result r = rs_sig_args(rs_long_t{1} << 30, &magic, &block, &strong);
  const std::string err = testing::internal::GetCapturedStderr();
  Logger::Destroy();
  EXPECT_EQ(r, RS_DONE);
  EXPECT_EQ(err, "");
  const std::string log = ReadFile(P("daemon.log"));
  EXPECT_NE(log.find("[INFO] rsapi("), std::string::npos) << log;
  EXPECT_NE(log.find("strong_len=8 smaller than recommended minimum"), std::string::npos) << log;
  // Exactly one line: the library's warning, nothing from the small signature made earlier.
  EXPECT_EQ(CountOf(log, "\n"), 1) << log;
}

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
    // Starts as "old", so a result that fails to overwrite it cannot pass.
    qarnstring hash = L"old";
    ASSERT_EQ(0, CalculateMD4(W(P("f")), hash));
    EXPECT_EQ(r.hex, hash) << r.content;
    // The check compares the file's digest with the given hex string and returns 0 on a match.
    EXPECT_EQ(0, FileIntegrityCheck(W(P("f")), r.hex));
    qarnstring upper = r.hex;
    // The upper-case copy must fail, so the comparison is case-sensitive.
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    EXPECT_EQ(-1, FileIntegrityCheck(W(P("f")), upper)) << "case counts";
  }
}

TEST_F(RsApiTest, Md4OfAFileSpanningManyReadsEqualsTheDigestOfTheBuffer) {
  // 3 MiB plus 12345 bytes, 3158073 in all, so the file takes many reads and the last one is
  // partial.
  const std::string content = RandomBytes((3u << 20) + 12345, 7);
  WriteFile(P("big"), content);
  unsigned char want[16], got[16];
  md4_ctx ctx;
  // The reference digest comes from nettle over the whole buffer in a single update.
  md4_init(&ctx);
  md4_update(&ctx, content.size(), reinterpret_cast<const uint8_t*>(content.data()));
  md4_digest(&ctx, 16, want);
  ASSERT_EQ(0, RSCalcMD4(W(P("big")).c_str(), got));
  EXPECT_EQ(0, memcmp(want, got, 16));
}

TEST_F(RsApiTest, UnreadableInputsFailWithoutBlocking) {
  // A FIFO with no writer would block a plain open for reading; each routine must return instead.
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0644));
  mkdir(P("dir").c_str(), 0755);
  for (const char* name : {"missing", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    qarnstring hash = L"untouched";
    // Each input fails with -1 and hash keeps its old value.
    EXPECT_EQ(-1, CalculateMD4(W(P(name)), hash));
    EXPECT_EQ(L"untouched", hash);
    EXPECT_EQ(-1, FileIntegrityCheck(W(P(name)), L"31d6cfe0d16ae931b73c59d7e0c089c0"));
    EXPECT_EQ(-1, RSCalcSign(W(P(name)).c_str(), W(P("sig")).c_str()));
  }
}

// Our signature must be rdiff's, byte for byte, at every block boundary.
TEST_F(RsApiTest, SignatureEqualsRdiffByteForByte) {
  // Sizes around the 2048-byte block: empty, one byte, one short of a block, exactly one, one
  // over, and many blocks.
  for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 100000u}) {
    SCOPED_TRACE(size);
    WriteFile(P("basis"), RandomBytes(size, static_cast<unsigned>(size)));
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("ours.sig")).c_str()));
    // rdiff is told the same settings: MD4 strong sums, rollsum, 2048-byte blocks and 8-byte
    // strong sums.
    RunResult r = Rdiff({"-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", P("basis"),
                         P("theirs.sig")});
    ASSERT_EQ(0, r.exit_code) << r.out;
    const std::string ours = ReadFile(P("ours.sig"));
    EXPECT_EQ(ReadFile(P("theirs.sig")), ours);
    // The first four bytes, the format's magic, are pinned as well, so a change of format on both
    // sides would still be caught.
    ASSERT_GE(ours.size(), 4u);
    EXPECT_EQ(std::string("\x72\x73\x01\x36", 4), ours.substr(0, 4));
  }
}

// A basis and a new version that shares most of it: moved, changed and new blocks.
class DeltaTest : public RsApiTest {
 protected:
  void SetUp() override {
    const std::string base = RandomBytes(300000, 1);
    // newer is 100000 bytes taken from offset 5000, then 777 new bytes, then the first 5000 bytes,
    // then everything from offset 150000: 255777 bytes, with offsets 105000 to 150000 dropped.
    newer = base.substr(5000, 100000) + RandomBytes(777, 2) + base.substr(0, 5000) + base.substr(150000);
    WriteFile(P("basis"), base);
    WriteFile(P("new"), newer);
    // Every DeltaTest starts with the basis signature already written to basis.sig.
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
  }
  std::string newer;
};

TEST_F(DeltaTest, OurDeltaPatchesWithRdiffAndOurs) {
  ASSERT_EQ(0, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("delta")).c_str()));
  // Under a tenth is under 25577 bytes, reachable only if the moved blocks are sent as copy
  // commands.
  EXPECT_LT(ReadFile(P("delta")).size(), newer.size() / 10) << "the shared blocks were sent whole";
  // rdiff applying our delta shows its format matches the library's.
  RunResult r = Rdiff({"patch", P("basis"), P("delta"), P("by-rdiff")});
  ASSERT_EQ(0, r.exit_code) << r.out;
  EXPECT_TRUE(ReadFile(P("by-rdiff")) == newer);
  ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), W(P("delta")).c_str(), W(P("by-us")).c_str()));
  EXPECT_TRUE(ReadFile(P("by-us")) == newer);
}

// The reverse direction: a delta made by rdiff must apply with RSPatchFile.
TEST_F(DeltaTest, RdiffDeltaPatchesWithOurs) {
  RunResult r = Rdiff({"delta", P("basis.sig"), P("new"), P("rdiff.delta")});
  ASSERT_EQ(0, r.exit_code) << r.out;
  ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), W(P("rdiff.delta")).c_str(), W(P("out")).c_str()));
  EXPECT_TRUE(ReadFile(P("out")) == newer);
}

// The hashing form writes the same bytes and gives the MD4 and size of what
// it wrote, for deltas of every shape (a delta of many reads included).
TEST_F(DeltaTest, ThePatchThatHashesItsResultWritesTheSameBytes) {
  const std::string big = RandomBytes(3000000, 7);
  WriteFile(P("big"), big);
  ASSERT_EQ(0, RSCalcSign(W(P("big")).c_str(), W(P("big.sig")).c_str()));
  // One byte at offset 1000000 is replaced, leaving every other block of the three megabytes
  // unchanged.
  WriteFile(P("big.new"), big.substr(0, 1000000) + "x" + big.substr(1000001));
  WriteFile(P("empty"), "");
  struct Row {
    const char* name;
    const char* basis;
    const char* sig;
    const char* target;
  } rows[] = {
      {"moved and new blocks", "basis", "basis.sig", "new"},
      {"one byte in three megabytes", "big", "big.sig", "big.new"},
      {"the whole file against no blocks", "empty", nullptr, "new"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty basis has no prepared signature; its signature has no blocks, so all of new becomes
    // literal data.
    if (!r.sig) {
      ASSERT_EQ(0, RSCalcSign(W(P(r.basis)).c_str(), W(P("empty.sig")).c_str()));
    }
    ASSERT_EQ(0, RSCalcDelta(W(P(r.sig ? r.sig : "empty.sig")).c_str(), W(P(r.target)).c_str(), W(P("d")).c_str()));
    unsigned char digest[16], want[16];
    uint64_t size = 0;
    // This form of RSPatchFile also hands back the MD4 and byte count of what it wrote.
    ASSERT_EQ(0, RSPatchFile(W(P(r.basis)).c_str(), W(P("d")).c_str(), W(P("hashed")).c_str(), digest, &size));
    EXPECT_TRUE(ReadFile(P("hashed")) == ReadFile(P(r.target)));
    EXPECT_EQ(ReadFile(P(r.target)).size(), size);
    ASSERT_EQ(0, RSCalcMD4(W(P(r.target)).c_str(), want));
    EXPECT_EQ(0, std::memcmp(digest, want, 16));
  }
  WriteFile(P("bad.delta"), RandomBytes(5000, 4));
  unsigned char digest[16];
  uint64_t size = 0;
  // Random bytes are no delta, and the hashing form must fail with -1 as well.
  EXPECT_EQ(-1, RSPatchFile(W(P("basis")).c_str(), W(P("bad.delta")).c_str(), W(P("out")).c_str(), digest, &size));
}

TEST_F(DeltaTest, BadSignaturesAndDeltasFailInsteadOfAborting) {
  const std::string sig = ReadFile(P("basis.sig"));
  // The header is twelve bytes, three four-byte fields (magic, block length, strong length); the
  // "cut inside a block sum" row keeps five bytes of the first sum after it.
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
    // Every bad signature gives -1 from RSCalcDelta rather than ending the process.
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
  // A missing basis, and below, an output inside a folder that does not exist, also fail with -1.
  EXPECT_EQ(-1, RSPatchFile(W(P("missing")).c_str(), W(P("delta")).c_str(), W(P("out")).c_str()));
  EXPECT_EQ(-1, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("no/such/delta")).c_str()));
}

TEST_F(DeltaTest, WorkerRoutinesWriteToTheReservedNamesAndFallBackToACopy) {
  TempFile sig(tmp.wpath());
  // create reserves the TempFile's name; only a created TempFile accepts a signature.
  ASSERT_EQ(0, sig.create());
  ASSERT_EQ(0, CalculateSignature(W(P("basis")), sig));
  EXPECT_EQ(ReadFile(P("basis.sig")), ReadFile(WideToUtf8(sig.getPath())));
  TempFile unreserved(tmp.wpath());
  // Never created, so CalculateSignature refuses it with -1.
  EXPECT_EQ(-1, CalculateSignature(W(P("basis")), unreserved));

  TempFile delta(tmp.wpath());
  ASSERT_EQ(0, delta.create());
  // The delta is built against the reserved signature and must patch the basis back into newer.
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
    // is_delta starts opposite to the expected value, so each row proves the routine set it.
    bool is_delta = !r.delta;
    // Every row returns 0: a missing, empty or unloadable signature falls back to a copy instead
    // of failing.
    ASSERT_EQ(0, CalculateDeltaOrCopy(r.sig, W(P("new")), content, is_delta));
    EXPECT_EQ(r.delta, is_delta);
    if (!r.delta) {
      // The fallback copy holds exactly the new file's bytes.
      EXPECT_TRUE(ReadFile(WideToUtf8(content.getPath())) == newer);
    }
  }
  TempFile content(tmp.wpath());
  bool is_delta = true;
  // With no source file there is nothing to copy, so the call fails.
  EXPECT_EQ(-1, CalculateDeltaOrCopy(L"", W(P("missing")), content, is_delta));
}

// What one read of a file gives, beside what the separate routines give.
class PrepareUploadTest : public RsApiTest {
 protected:
  struct Outputs {
    std::string content, sig;
    unsigned char digest[16];
    uint64_t size = 0;
  };

  int Prepare(const qarnstring& sig, Outputs& out, bool stable = false) {
    // The digest is zeroed and size set to all ones, so any output left unset shows up in the
    // comparison.
    memset(out.digest, 0, sizeof out.digest);
    out.size = ~0ull;
    // An empty sig becomes nullptr, which asks for a whole copy instead of a delta.
    const int rc = RSPrepareUpload(sig.empty() ? nullptr : sig.c_str(), W(P("new")).c_str(), W(P("content")).c_str(),
                                   W(P("new.sig")).c_str(), out.digest, &out.size, stable);
    // The outputs are read back only on success; after a failure they may be absent.
    if (rc == 0) {
      out.content = ReadFile(P("content"));
      out.sig = ReadFile(P("new.sig"));
    }
    return rc;
  }

  // The separate routines over the same file: the delta against "basis.sig"
  // (or the file itself when `delta` is false), its signature and its MD4.
  Outputs Separately(bool delta) {
    Outputs want;
    if (delta) {
      EXPECT_EQ(0, RSCalcDelta(W(P("basis.sig")).c_str(), W(P("new")).c_str(), W(P("want.delta")).c_str()));
      want.content = ReadFile(P("want.delta"));
    } else {
      want.content = ReadFile(P("new"));
    }
    EXPECT_EQ(0, RSCalcSign(W(P("new")).c_str(), W(P("want.sig")).c_str()));
    want.sig = ReadFile(P("want.sig"));
    EXPECT_EQ(0, RSCalcMD4(W(P("new")).c_str(), want.digest));
    want.size = ReadFile(P("new")).size();
    return want;
  }

  // All four outputs are compared: content, signature, MD4 and size.
  void ExpectSame(const Outputs& want, const Outputs& got) {
    EXPECT_TRUE(want.content == got.content) << "content of " << got.content.size() << " bytes, want "
                                             << want.content.size();
    EXPECT_TRUE(want.sig == got.sig) << "signature of " << got.sig.size() << " bytes, want " << want.sig.size();
    EXPECT_EQ(0, memcmp(want.digest, got.digest, 16)) << "MD4 differs";
    EXPECT_EQ(want.size, got.size);
  }
};

TEST_F(PrepareUploadTest, OneReadGivesWhatTheSeparateRoutinesGive) {
  // 5 MiB plus 4321 bytes, taken on threads; flipping the low bit of the byte at 3 MiB changes
  // exactly one block.
  const std::string big = RandomBytes((5u << 20) + 4321, 11);
  std::string one_byte = big;
  one_byte[3u << 20] ^= 0x01;
  const std::string mid = RandomBytes((1u << 20) + 99, 12);
  std::string inserted = mid;
  // 777 bytes go in 300 bytes before 256 KiB, then three at offset 10, shifting every later block
  // off its boundary.
  inserted.insert(256 * 1024 - 300, RandomBytes(777, 13));
  inserted.insert(10, "xyz");
  struct Row {
    const char* what;
    std::string basis, newer;
  } rows[] = {
      {"empty file", RandomBytes(5000, 14), ""},
      {"smaller than a block", RandomBytes(5000, 15), RandomBytes(1000, 16)},
      {"empty basis", "", RandomBytes(300000, 17)},
      {"several MiB, one byte changed", big, one_byte},
      {"bytes inserted", mid, inserted},
      // Small files are done in one loop, larger ones on threads: both sides
      // of the limit, and a file that ends where a read ends.
      {"64 KiB less one byte", RandomBytes(70000, 18), RandomBytes(65535, 19)},
      {"64 KiB", RandomBytes(70000, 20), RandomBytes(65536, 21)},
      {"64 KiB and one byte", RandomBytes(70000, 22), RandomBytes(65537, 23)},
      {"ends where a read ends", RandomBytes(300000, 24), RandomBytes(320 * 1024, 25)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFile(P("basis"), r.basis);
    WriteFile(P("new"), r.newer);
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));

    Outputs delta;
    ASSERT_EQ(0, Prepare(W(P("basis.sig")), delta));
    ExpectSame(Separately(true), delta);
    // The content must patch the basis back into the new file, not merely match RSCalcDelta.
    ASSERT_EQ(0, RSPatchFile(W(P("basis")).c_str(), W(P("content")).c_str(), W(P("patched")).c_str()));
    EXPECT_TRUE(ReadFile(P("patched")) == r.newer) << "the delta does not patch back to the file";
    // One block differs, so the delta must stay under 20000 bytes.
    if (r.basis == big) {
      EXPECT_LT(delta.content.size(), 20000u) << "the shared blocks were sent whole";
    }
    // A file proved unchanged: the sums of the copied blocks come from the
    // old signature, the same signature byte for byte.
    Outputs stable;
    ASSERT_EQ(0, Prepare(W(P("basis.sig")), stable, true));
    ExpectSame(Separately(true), stable);

    Outputs copy;
    // No signature: the content is a copy of the file.
    ASSERT_EQ(0, Prepare(L"", copy));
    ExpectSame(Separately(false), copy);
    EXPECT_TRUE(copy.content == r.newer);
  }
}

// The content kept in memory holds at most its limit: up to it the same
// bytes as the file form, beyond it kRsTooLarge, and the read stops there
// (a file of several MiB is not read into memory whole).
TEST_F(PrepareUploadTest, TheContentKeptInMemoryNeverExceedsItsLimit) {
  constexpr size_t kLimit = 100000;
  // A delta against a basis that matches nothing carries the whole 100000-byte file as literal
  // data plus commands, which passes the limit.
  struct Row {
    const char* what;
    size_t size;
    bool delta;
    int rc;
  } rows[] = {
      {"a copy at the limit", kLimit, false, 0},
      {"a copy one byte past it", kLimit + 1, false, kRsTooLarge},
      {"a delta under it", kLimit / 2, true, 0},
      {"a delta that matches nothing, the file at the limit", kLimit, true, kRsTooLarge},
      {"several MiB", 6u << 20, false, kRsTooLarge},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFile(P("basis"), RandomBytes(kLimit, 30));
    WriteFile(P("new"), RandomBytes(r.size, 31));
    ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
    const qarnstring sig = r.delta ? W(P("basis.sig")) : qarnstring();
    // memory starts non-empty; afterwards it must equal the file form or be empty.
    std::string memory = "left from before";
    unsigned char digest[16];
    uint64_t size = 0;
    // This overload fills a string up to kLimit in place of writing a content file.
    EXPECT_EQ(RSPrepareUpload(r.delta ? sig.c_str() : nullptr, W(P("new")).c_str(), memory, kLimit,
                              W(P("new.sig")).c_str(), digest, &size),
              r.rc);
    EXPECT_LE(memory.size(), kLimit);
    if (r.rc == 0) {
      Outputs file;
      ASSERT_EQ(0, Prepare(sig, file));
      EXPECT_TRUE(memory == file.content) << "the memory form differs from the file form";
      EXPECT_EQ(size, r.size);
    } else {
      // On failure the string is cleared, not left partly filled.
      EXPECT_TRUE(memory.empty());
    }
  }
}

// A stored signature may use other blocks (made by rdiff): the delta is
// still RSCalcDelta's, byte for byte.
TEST_F(PrepareUploadTest, SignaturesOfOtherBlockLengthsGiveTheSameDelta) {
  const std::string base = RandomBytes(700000, 51);
  std::string newer = base;
  // Eight bytes inserted at offset 70000 move every later block.
  newer.insert(70000, "inserted");
  struct Row {
    const char* what;
    std::string basis;
    const char* block;
  } rows[] = {
      {"empty basis, blocks of 700", "", "700"},
      {"blocks of 4096", base, "4096"},
  };
  WriteFile(P("new"), newer);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFile(P("basis"), r.basis);
    // rdiff writes signatures with other block lengths, including a header-only one for the empty
    // basis.
    RunResult run = Rdiff({"-H", "md4", "-R", "rollsum", "-b", r.block, "-S", "8", "signature", P("basis"),
                           P("basis.sig")});
    ASSERT_EQ(0, run.exit_code) << run.out;
    Outputs got;
    // The block length must be read from the signature's header for the delta to match
    // RSCalcDelta's.
    ASSERT_EQ(0, Prepare(W(P("basis.sig")), got));
    ExpectSame(Separately(true), got);
  }
}

TEST_F(PrepareUploadTest, ASignatureThatCannotBeLoadedAsksForAWholeCopy) {
  WriteFile(P("basis"), RandomBytes(100000, 21));
  WriteFile(P("new"), RandomBytes(100000, 22));
  ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
  const std::string sig = ReadFile(P("basis.sig"));
  std::string bad_length = sig;
  // Bytes 4 to 7 hold the block length; zeroing them leaves the rest of the signature intact.
  bad_length.replace(4, 4, 4, '\0');  // block length 0
  ASSERT_EQ(0, mkfifo(P("fifo.sig").c_str(), 0644));
  struct Row {
    const char* what;
    std::string content;  // written to "bad.sig" unless null
    const char* name;
  } rows[] = {
      {"empty", "", "bad.sig"},
      {"bad magic", "\x01\x02\x03\x04" + sig.substr(4), "bad.sig"},
      {"cut in the header", sig.substr(0, 6), "bad.sig"},
      {"cut inside a block sum", sig.substr(0, 12 + 5), "bad.sig"},
      {"block length 0", bad_length, "bad.sig"},
      {"garbage", RandomBytes(5000, 23), "bad.sig"},
      {"missing", "", "gone.sig"},
      {"a FIFO", "", "fifo.sig"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows naming another file use it as it is: one missing, one a FIFO.
    if (std::string(r.name) == "bad.sig") WriteFile(P("bad.sig"), r.content);
    // content is removed first, so the check below sees whether this call created it.
    unlink(P("content").c_str());
    Outputs out;
    // kRsBadSignature differs from -1, so a caller can tell a bad signature from other failures
    // and fall back to a copy.
    EXPECT_EQ(kRsBadSignature, Prepare(W(P(r.name)), out));
    EXPECT_FALSE(PathExists(P("content"))) << "an output was made before the signature loaded";
  }
  Outputs copy;
  // Without a signature the same file goes through as a whole copy.
  ASSERT_EQ(0, Prepare(L"", copy));
  ExpectSame(Separately(false), copy);
}

TEST_F(PrepareUploadTest, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  WriteFile(P("basis"), RandomBytes(10000, 31));
  ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0644));
  // A link to basis is refused as input; it is also tried as an output below.
  ASSERT_EQ(0, symlink(P("basis").c_str(), P("link").c_str()));
  ASSERT_EQ(0, mkdir(P("dir").c_str(), 0755));
  for (const char* name : {"fifo", "link", "dir", "missing"}) {
    SCOPED_TRACE(name);
    // Each input is tried both with the basis signature and with none.
    for (const qarnstring& sig : {W(P("basis.sig")), qarnstring()}) {
      unsigned char digest[16];
      uint64_t size = 7;
      EXPECT_EQ(-1, RSPrepareUpload(sig.empty() ? nullptr : sig.c_str(), W(P(name)).c_str(), W(P("content")).c_str(),
                                    W(P("new.sig")).c_str(), digest, &size));
      // On refusal size keeps its old value of 7.
      EXPECT_EQ(7u, size);
    }
  }
  WriteFile(P("new"), "content");
  Outputs out;
  // Each bad target is tried as the content output, then as the signature output.
  for (const char* to : {"no/such/dir/out", "fifo", "link"}) {
    SCOPED_TRACE(to);
    unsigned char digest[16];
    uint64_t size = 0;
    EXPECT_EQ(-1, RSPrepareUpload(nullptr, W(P("new")).c_str(), W(P(to)).c_str(), W(P("new.sig")).c_str(), digest,
                                  &size));
    EXPECT_EQ(-1, RSPrepareUpload(nullptr, W(P("new")).c_str(), W(P("content")).c_str(), W(P(to)).c_str(), digest,
                                  &size));
  }
  // basis still holds 10000 bytes, so no write followed the link.
  EXPECT_EQ(ReadFile(P("basis")).size(), 10000u) << "the link's target was written";
}

// An output that stops taking bytes part-way ends the whole read with a
// failure: the reader and the other output stop too, nothing waits for ever.
TEST_F(PrepareUploadTest, AWriteFailurePartWayEndsThePass) {
  WriteFile(P("basis"), RandomBytes(1000, 41));
  ASSERT_EQ(0, RSCalcSign(W(P("basis")).c_str(), W(P("basis.sig")).c_str()));
  WriteFile(P("small"), RandomBytes(60000, 42));  // done in one loop
  WriteFile(P("big"), RandomBytes(6u << 20, 43));  // done on threads
  // Files may grow to 16 KiB only; a write past that fails (EFBIG).
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ would end the process at the limit; ignored, the write fails with EFBIG instead.
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old_action));
  struct rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  // Only the soft limit is lowered; saved restores it below.
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const qarnstring basis_sig = W(P("basis.sig"));
  std::vector<int> results;
  for (const char* name : {"small", "big"}) {
    for (const wchar_t* sig : {static_cast<const wchar_t*>(nullptr), basis_sig.c_str()}) {
      unsigned char digest[16];
      uint64_t size = 0;
      results.push_back(RSPrepareUpload(sig, W(P(name)).c_str(), W(P("content")).c_str(), W(P("new.sig")).c_str(),
                                        digest, &size));
    }
  }
  // Restored before the expectation, so a failure cannot leave later tests limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);
  // Each of the four passes must fail with -1 and return.
  EXPECT_EQ(std::vector<int>(4, -1), results) << "copy and delta of a small, then a big file";
}

// Every worker's messages carry its own module name.
TEST_F(RsApiTest, MessagesNameTheCallingWorker) {
  WriteFile(P("levels"), "worker_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, P("log"), P("levels"), 2));
  qarnstring hash;
  // A folder cannot be hashed (a file that is gone is no failure).
  std::filesystem::create_directories(P("folder"));
  // The last argument names the module under which the failure is logged.
  EXPECT_EQ(-1, CalculateMD4(W(P("folder")), hash, L"worker-v3"));
  FILE_INFO cur;
  cur.path = L"/w/f";
  cur.type = FT_DIR;
  ClientFileEventInfo rec;
  // A directory now against a default record, which the log calls FILE, counts as modified and is
  // logged under worker-v2.
  EXPECT_TRUE(LocallyModified(cur, rec, L"", L"worker-v2"));
  Logger::Destroy();
  const std::string log = ReadFile(P("log"));
  EXPECT_NE(std::string::npos, log.find("[ERROR] worker-v3(")) << log;
  EXPECT_NE(std::string::npos, log.find("): CaculateMD4: Failed to calculate checksum for '" + P("folder") + "'\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("[INFO] worker-v2(")) << log;
  EXPECT_NE(std::string::npos,
            log.find("): ModificationCheck: '/w/f' appears as FILE in database, but now it is a directory\n"))
      << log;
}

TEST(LocallyModifiedTest, VerdictTable) {
  // Builds an existing entry at one fixed path; only type, size and mtime vary between rows.
  auto cur = [](FILE_TYPE type, uint64_t size, uint32_t mtime) {
    FILE_INFO f;
    f.isExist = true;
    f.path = L"/w/p";
    f.type = type;
    f.size = size;
    f.mtime = mtime;
    return f;
  };
  // Every record carries the hash "aaaa", so only the hash argument decides the hash rows.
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
  // An empty hash skips the hash comparison; a non-empty one must match exactly, case included.
  for (const Row& r : rows) EXPECT_EQ(r.modified, LocallyModified(r.cur, r.rec, r.hash)) << r.what;
}

// Fills only the fields the commit tests read.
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
  // Each test opens a fresh event database in its own folder, and TearDown closes it.
  void SetUp() override { ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite"))); }
  void TearDown() override { FileEventDB::destroy(); }

  // Commits `r` with a fresh signature file whose TempFile then goes away;
  // gives the signature's path.
  qarnstring CommitWithSignature(const ClientFileEventInfo& r, int want) {
    TempFile sig(tmp.wpath());
    EXPECT_EQ(0, sig.create());
    WriteFile(WideToUtf8(sig.getPath()), "sig");
    // On success the committed signature file outlives the TempFile handed in.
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
  // The record's syncID is stored as given.
  EXPECT_EQ(3u, out.syncID);

  // A removed directory: no signature reserved, isExist 0 kept.
  ASSERT_EQ(0, FileEventDB::setEventInfo(Rec(L"/d", 1, 1, 1)));
  TempFile none(tmp.wpath());
  // The TempFile is never created, so no signature is reserved for this record.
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
    // With the database closed, the commit fails and nothing on disk may change.
    if (!r.db_open) FileEventDB::destroy();
    WriteFile(old_sig, "old");
    ClientFileEventInfo rec = Rec(L"/f", r.type, 1, 9);
    // The new record still names the old signature, so the commit must keep that file.
    if (r.keeps_old) rec.signaturePath = W(old_sig);
    qarnstring new_path;
    int result;
    {
      // The inner scope destroys the TempFile before the checks, so only a committed signature can
      // remain.
      TempFile sig(tmp.wpath());
      if (r.new_signature) {
        ASSERT_EQ(sig.create(), 0);
        WriteFile(WideToUtf8(sig.getPath()), "new");
      }
      new_path = sig.getPath();
      // The old path names the signature this commit may supersede; it is deleted only once the
      // commit succeeds.
      result = CommitDatabase(rec, sig, L"worker-v3", W(old_sig));
    }
    EXPECT_EQ(result, r.db_open ? 0 : -1);
    EXPECT_EQ(PathExists(old_sig), r.old_survives);
    if (r.new_signature) {
      EXPECT_EQ(IsFileExist(new_path), r.db_open) << "only a committed signature outlives its TempFile";
    }
    if (!r.db_open) {
      // The database is reopened for the next row.
      ASSERT_EQ(0, FileEventDB::initialize(Utf8ToWide(tmp / "event-db.sqlite")));
      continue;
    }
    ClientFileEventInfo out;
    ASSERT_EQ(0, FileEventDB::getEventInfo(L"/f", out));
    // The stored path is the new signature's when one was made, otherwise whatever the record
    // named.
    EXPECT_EQ(out.signaturePath, r.new_signature ? new_path : rec.signaturePath);
  }
}

TEST_F(CommitTest, AFailedCommitLeavesNoSignatureBehind) {
  FileEventDB::destroy();
  // With the database closed, the commit fails and the TempFile takes its signature file with it.
  const qarnstring sig_path = CommitWithSignature(Rec(L"/f", 0, 1, 3), -1);
  EXPECT_FALSE(PathExists(WideToUtf8(sig_path)));
}

}  // namespace
