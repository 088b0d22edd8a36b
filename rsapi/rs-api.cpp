#include "rs-api.h"

#include <librsync.h>
#include <nettle/md4.h>

#include <cstdio>

#include "file-op.h"

namespace {

// Closes what it holds; Close() reports a failed final write (a full disk).
class Stream {
 public:
  explicit Stream(FILE* fp) : fp_(fp) {}
  ~Stream() { Close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return fp_; }
  explicit operator bool() const { return fp_ != nullptr; }
  bool Close() {
    if (!fp_) return true;
    const bool ok = fclose(fp_) == 0;
    fp_ = nullptr;
    return ok;
  }

 private:
  FILE* fp_;
};

// The files of a delta or a patch: two inputs, then the output, opened only
// when the inputs opened.
struct TwoInOneOut {
  TwoInOneOut(const wchar_t* in1, const wchar_t* in2, const wchar_t* to)
      : first(FSOpenRead(in1)), second(first ? FSOpenRead(in2) : nullptr), out(second ? FSOpenWrite(to) : nullptr) {}
  explicit operator bool() const { return static_cast<bool>(out); }
  Stream first, second, out;
};

// Reads of 64 KiB straight into a stack buffer (stdio passes reads this
// large through without copying): few system calls, and no fresh heap
// pages to fault in on every call.
constexpr size_t kHashChunk = 64 * 1024;

}  // namespace

int RSCalcMD4(const wchar_t* path, unsigned char digest[16]) {
  Stream in(FSOpenRead(path));
  if (!in) return -1;
  unsigned char buf[kHashChunk];
  md4_ctx ctx;
  md4_init(&ctx);
  while (true) {
    const size_t got = fread(buf, 1, kHashChunk, in.get());
    if (got > 0) md4_update(&ctx, got, buf);
    if (got < kHashChunk) {
      if (ferror(in.get())) return -1;
      if (feof(in.get())) break;
    }
  }
  md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
  return 0;
}

int RSCalcSign(const wchar_t* basis, const wchar_t* sig) {
  Stream in(FSOpenRead(basis));
  if (!in) return -1;
  Stream out(FSOpenWrite(sig));
  if (!out) return -1;
  const rs_result r = rs_sig_file(in.get(), out.get(), kRsBlockLength, kRsStrongLength, RS_MD4_SIG_MAGIC, nullptr);
  return r == RS_DONE && out.Close() ? 0 : -1;
}

int RSCalcDelta(const wchar_t* sig, const wchar_t* newfile, const wchar_t* delta) {
  TwoInOneOut files(sig, newfile, delta);
  if (!files) return -1;
  rs_signature_t* sums = nullptr;
  // A signature that did not load whole must never reach the delta engine.
  rs_result r = rs_loadsig_file(files.first.get(), &sums, nullptr);
  if (r == RS_DONE) r = rs_build_hash_table(sums);
  if (r == RS_DONE) r = rs_delta_file(sums, files.second.get(), files.out.get(), nullptr);
  if (sums) rs_free_sumset(sums);
  return r == RS_DONE && files.out.Close() ? 0 : -1;
}

int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile) {
  TwoInOneOut files(basis, delta, newfile);
  if (!files) return -1;
  const rs_result r = rs_patch_file(files.first.get(), files.second.get(), files.out.get(), nullptr);
  return r == RS_DONE && files.out.Close() ? 0 : -1;
}
