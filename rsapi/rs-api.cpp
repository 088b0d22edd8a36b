#include "rs-api.h"

#include <librsync.h>
#include <nettle/md4.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "file-op.h"
#include "local-failure.h"
#include "log.h"
#include "utility.h"

namespace {

const wchar_t kComponent[] = L"rsapi_debug";

// librsync's own messages, which it would print on standard error, go to
// the log. Its errors come with a failed call that the caller reports: a
// note. Its warnings tell what the fixed signature format means for a file
// (strong sums shorter than it recommends at 1 GiB and more): information.
void LogLibraryMessage(rs_loglevel level, const char* message) {
  std::string text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const qarnstring wide = Utf8ToWide(text);
  if (level <= RS_LOG_ERR) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] rsapi(%d): %s\n", __LINE__, wide.c_str());
  } else if (level <= RS_LOG_INFO) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] rsapi(%d): %s\n", __LINE__, wide.c_str());
  } else {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] rsapi(%d): %s\n", __LINE__, wide.c_str());
  }
}

// Taken when the program starts, before any thread can call the library.
const bool kLibraryLogTaken = [] {
  rs_trace_set_level(RS_LOG_INFO);
  rs_trace_to(LogLibraryMessage);
  return true;
}();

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
    FILE* const fp = fp_;
    fp_ = nullptr;
    if (!fp || fclose(fp) == 0) return true;
    NoteLocalFailure(errno, qarnstring());
    return false;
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

struct SumsFree {
  void operator()(rs_signature_t* sums) const { rs_free_sumset(sums); }
};
using Sums = std::unique_ptr<rs_signature_t, SumsFree>;

// Loads the signature file `fp` ready for a delta; `stats` tells its block
// length and count. A signature that did not load whole must never reach the
// delta engine.
rs_result LoadSignature(FILE* fp, Sums& sums, rs_stats_t* stats = nullptr) {
  rs_signature_t* loaded = nullptr;
  rs_result r = rs_loadsig_file(fp, &loaded, stats);
  sums.reset(loaded);
  if (r == RS_DONE) r = rs_build_hash_table(loaded);
  return r;
}

// One consumer of the bytes of RSPrepareUpload's single read, fed in order.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the next `len` bytes; `last` marks the end of the file. False when
  // the sink failed; it then takes nothing more.
  virtual bool Take(const unsigned char* data, size_t len, bool last) = 0;
};

// Writes the bytes to `out` as they come: the whole copy.
class CopySink : public Sink {
 public:
  explicit CopySink(FILE* out) : out_(out) {}
  bool Take(const unsigned char* data, size_t len, bool) override {
    if (len == 0 || fwrite(data, 1, len, out_) == len) return true;
    NoteLocalFailure(errno, qarnstring());
    return false;
  }

 private:
  FILE* out_;
};

// Runs a librsync job (owned) over the bytes and writes its output to `out`.
// With a `window`, the job takes the bytes in steps of exactly that size
// (librsync's output can depend on its steps). librsync may leave input
// unconsumed when its output is full or when it wants more contiguous bytes
// than it was given; output is drained whenever it fills or blocks the job,
// and input left over is held here and given again, ahead of the next bytes.
class JobSink : public Sink {
 public:
  static constexpr size_t kWhole = SIZE_MAX;  // no limit: each chunk in one step
  JobSink(rs_job_t* job, FILE* out, size_t window = kWhole)
      : job_(job),
        out_(out),
        window_(std::max<size_t>(window, 1)),
        buf_(std::make_unique_for_overwrite<char[]>(kJobOutput)) {}
  // Also takes the MD4 of the output, and counts it, as it is written.
  void HashOutput(md4_ctx* md4, uint64_t* count) {
    md4_ = md4;
    count_ = count;
  }
  ~JobSink() override {
    if (job_) rs_job_free(job_);
  }
  JobSink(const JobSink&) = delete;
  JobSink& operator=(const JobSink&) = delete;
  explicit operator bool() const { return job_ != nullptr; }
  bool Take(const unsigned char* data, size_t len, bool last) override;

 private:
  bool Step(const unsigned char* data, size_t len, bool last);
  static constexpr size_t kJobOutput = 64 * 1024;
  bool Flush() {
    if (md4_ && used_ > 0) {
      md4_update(md4_, used_, reinterpret_cast<const uint8_t*>(buf_.get()));
      *count_ += used_;
    }
    const bool ok = used_ == 0 || fwrite(buf_.get(), 1, used_, out_) == used_;
    if (!ok) NoteLocalFailure(errno, qarnstring());
    used_ = 0;
    return ok;
  }

  rs_job_t* job_;
  FILE* out_;
  const size_t window_;
  std::unique_ptr<char[]> buf_;       // job output not yet written
  size_t used_ = 0;
  std::vector<char> held_;            // input the job has not consumed yet
  std::vector<unsigned char> piece_;  // a step begun in one chunk, ended in the next
  bool done_ = false;
  md4_ctx* md4_ = nullptr;
  uint64_t* count_ = nullptr;
};

bool JobSink::Take(const unsigned char* data, size_t len, bool last) {
  if (window_ == kWhole) return Step(data, len, last);
  // Steps of exactly `window_` bytes, whatever the chunks; only the last may
  // be shorter.
  while (len > 0 || last) {
    if (!piece_.empty() || len < window_) {
      const size_t n = std::min(len, window_ - piece_.size());
      piece_.insert(piece_.end(), data, data + n);
      data += n;
      len -= n;
      if (piece_.size() < window_ && !last) return true;
      const bool end = last && len == 0;
      if (!Step(piece_.data(), piece_.size(), end)) return false;
      piece_.clear();
      if (end) return true;
    } else {
      const bool end = last && len == window_;
      if (!Step(data, window_, end)) return false;
      data += window_;
      len -= window_;
      if (end) return true;
    }
  }
  return true;
}

bool JobSink::Step(const unsigned char* data, size_t len, bool last) {
  if (done_) return false;  // the job ended before its input did
  char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(data));
  if (!held_.empty()) {
    held_.insert(held_.end(), in, in + len);
    in = held_.data();
    len = held_.size();
  }
  rs_buffers_t b{};
  b.next_in = in;
  b.avail_in = len;
  b.eof_in = last;
  while (true) {
    b.next_out = buf_.get() + used_;
    b.avail_out = kJobOutput - used_;
    const size_t before = b.avail_in;
    const rs_result r = rs_job_iter(job_, &b);
    const size_t produced = kJobOutput - used_ - b.avail_out;
    used_ += produced;
    if (r == RS_DONE) {
      done_ = true;
      break;
    }
    if (r != RS_BLOCKED) return false;
    const bool progress = produced > 0 || b.avail_in != before;
    if (used_ == kJobOutput || (!progress && used_ > 0)) {
      if (!Flush()) return false;
      continue;
    }
    if (!progress) {
      if (last) return false;  // stuck at the end of the input
      break;                   // it wants more bytes than it holds
    }
    if (b.avail_in == 0 && !last) break;
  }
  if (b.avail_in == 0) {
    held_.clear();
  } else if (held_.empty()) {
    held_.assign(b.next_in, b.next_in + b.avail_in);
  } else {
    held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(b.avail_in));
  }
  if (!done_) return true;
  return last && held_.empty() && Flush();
}

// The chunks of one read of a file, handed in order to every sink. A ring of
// slots: the reader refills a slot only after every sink has released it.
// Stop() (any failure) ends every wait. Sinks wait on `published_cv_`, the
// reader on `freed_cv_`, so no one is woken for nothing.
class Relay {
 public:
  static constexpr size_t kChunk = 256 * 1024;
  struct Chunk {
    const unsigned char* data;
    size_t len;
    bool last;
  };

  explicit Relay(int sinks) : sinks_(sinks) {}

  // The buffer for chunk `seq` once it is free, or null after Stop().
  unsigned char* Claim(uint64_t seq) {
    Slot& s = slots_[seq % kSlots];
    std::unique_lock<std::mutex> lock(mu_);
    freed_cv_.wait(lock, [&] { return stopped_ || s.holders == 0; });
    if (stopped_) return nullptr;
    lock.unlock();
    if (!s.data) s.data = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    return s.data.get();
  }

  void Publish(uint64_t seq, size_t len, bool last) {
    Slot& s = slots_[seq % kSlots];
    {
      std::lock_guard<std::mutex> lock(mu_);
      s.len = len;
      s.last = last;
      s.holders = sinks_;
      published_ = seq + 1;
    }
    published_cv_.notify_all();
  }

  // Chunk `seq` once it is published; false after Stop().
  bool Wait(uint64_t seq, Chunk& c) {
    const Slot& s = slots_[seq % kSlots];
    std::unique_lock<std::mutex> lock(mu_);
    published_cv_.wait(lock, [&] { return stopped_ || published_ > seq; });
    if (stopped_) return false;
    c = Chunk{s.data.get(), s.len, s.last};
    return true;
  }

  void Release(uint64_t seq) {
    Slot& s = slots_[seq % kSlots];
    bool freed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      freed = --s.holders == 0;
    }
    if (freed) freed_cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    published_cv_.notify_all();
    freed_cv_.notify_all();
  }

 private:
  static constexpr size_t kSlots = 8;
  struct Slot {
    std::unique_ptr<unsigned char[]> data;  // made at first use: small files need one
    size_t len = 0;
    bool last = false;
    int holders = 0;
  };
  const int sinks_;
  std::mutex mu_;
  std::condition_variable published_cv_, freed_cv_;
  Slot slots_[kSlots];
  uint64_t published_ = 0;
  bool stopped_ = false;
};

// Feeds every chunk of `relay` to `sink` until the last; true when it took
// them all. Stops the relay when the sink fails.
bool Drain(Relay& relay, Sink& sink) {
  for (uint64_t seq = 0;; ++seq) {
    Relay::Chunk c;
    if (!relay.Wait(seq, c)) return false;
    const bool ok = sink.Take(c.data, c.len, c.last);
    relay.Release(seq);
    if (!ok) {
      relay.Stop();
      return false;
    }
    if (c.last) return true;
  }
}

// Reads up to `want` bytes of `in` into `buf`; false on a read error. `last`
// tells that the file ended there.
bool ReadChunk(FILE* in, unsigned char* buf, size_t want, size_t& got, bool& last) {
  got = fread(buf, 1, want, in);
  last = got < want;
  return !last || !ferror(in);
}

// Files up to this size are done in one loop: threads would cost more than
// they save.
constexpr size_t kSmallFile = 64 * 1024;

// One read of `in` feeding both sinks and the MD4. A file that ends within
// its first kSmallFile bytes is done in one loop on this thread. Otherwise
// each sink runs on a thread of its own while this thread reads and hashes;
// a chunk is hashed after it is handed on (the sinks only read it, and only
// this thread refills its slot), so the sinks never wait for the hash. True
// when every byte reached both sinks.
bool OnePass(FILE* in, Sink& content, Sink& signature, unsigned char digest[16], uint64_t& size) {
  Relay relay(2);
  md4_ctx ctx;
  md4_init(&ctx);
  unsigned char* buf = relay.Claim(0);
  size_t got = 0;
  bool last = false;
  if (!ReadChunk(in, buf, kSmallFile, got, last)) return false;
  size = got;
  if (last) {
    md4_update(&ctx, got, buf);
    md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
    return content.Take(buf, got, true) && signature.Take(buf, got, true);
  }
  bool content_ok = false, signature_ok = false, read_ok = true;
  std::thread content_thread, signature_thread;
  try {
    content_thread = std::thread([&] { content_ok = Drain(relay, content); });
    signature_thread = std::thread([&] { signature_ok = Drain(relay, signature); });
  } catch (const std::system_error&) {
    relay.Stop();
  }
  for (uint64_t seq = 0;; ++seq) {
    relay.Publish(seq, got, last);
    md4_update(&ctx, got, buf);
    if (last) break;
    buf = relay.Claim(seq + 1);
    if (!buf || !ReadChunk(in, buf, Relay::kChunk, got, last)) {
      read_ok = false;
      relay.Stop();
      break;
    }
    size += got;
  }
  if (content_thread.joinable()) content_thread.join();
  if (signature_thread.joinable()) signature_thread.join();
  md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
  return read_ok && content_ok && signature_ok;
}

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
  if (r != RS_DONE) NoteLocalFailure(errno, sig);  // the library's own write failed (a full disk)
  return r == RS_DONE && out.Close() ? 0 : -1;
}

int RSCalcDelta(const wchar_t* sig, const wchar_t* newfile, const wchar_t* delta) {
  TwoInOneOut files(sig, newfile, delta);
  if (!files) return -1;
  Sums sums;
  rs_result r = LoadSignature(files.first.get(), sums);
  if (r == RS_DONE) r = rs_delta_file(sums.get(), files.second.get(), files.out.get(), nullptr);
  return r == RS_DONE && files.out.Close() ? 0 : -1;
}

namespace {

// Takes nothing: the signature made after the read (SignFromDelta).
class NullSink : public Sink {
 public:
  bool Take(const unsigned char*, size_t, bool) override { return true; }
};

// A big-endian number of `n` bytes from `in`; false at the end of it.
bool ReadBig(FILE* in, int n, uint64_t& v) {
  unsigned char b[8];
  if (fread(b, 1, static_cast<size_t>(n), in) != static_cast<size_t>(n)) return false;
  v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return true;
}

void PutBig(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

constexpr size_t kSumLength = 4 + kRsStrongLength;  // rolling sum, strong sum

// The entries (rolling and strong sum) of signature file `sig` when it is
// one of ours (MD4, kRsBlockLength, kRsStrongLength); false otherwise.
bool SignatureEntries(const wchar_t* sig, std::string& entries) {
  Stream in(FSOpenRead(sig));
  uint64_t magic = 0, block = 0, strong = 0;
  if (!in || !ReadBig(in.get(), 4, magic) || !ReadBig(in.get(), 4, block) || !ReadBig(in.get(), 4, strong) ||
      magic != RS_MD4_SIG_MAGIC || block != kRsBlockLength || strong != kRsStrongLength) {
    return false;
  }
  char buf[kHashChunk];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in.get())) > 0) entries.append(buf, got);
  return !ferror(in.get()) && entries.size() % kSumLength == 0;
}

// For every block of a new file of `size` bytes, the old block whose sums
// are its own (-1 for none): the blocks the delta `delta` (librsync's
// stream) copies whole from a block boundary of the old file. The delta
// copies only after it found a block's rolling sum and strong sum equal to
// the old one's, so the old signature holds exactly the sums the new block
// has. `old_blocks` is the old signature's count. False for a delta that
// cannot be read.
bool CopiedBlocks(FILE* delta, uint64_t size, uint64_t old_blocks, std::vector<int64_t>& from) {
  const uint64_t bl = kRsBlockLength;
  from.assign((size + bl - 1) / bl, -1);
  uint64_t magic = 0;
  if (!ReadBig(delta, 4, magic) || magic != RS_DELTA_MAGIC) return false;
  static const int kWidth[] = {1, 2, 4, 8};
  uint64_t pos = 0;  // in the new file
  for (;;) {
    const int op = fgetc(delta);
    if (op == EOF) return false;
    if (op == 0) return pos == size;  // the end
    uint64_t len = 0, where = 0;
    if (op <= 0x40) {
      len = static_cast<uint64_t>(op);  // a literal of `op` bytes
    } else if (op <= 0x44) {
      if (!ReadBig(delta, kWidth[op - 0x41], len)) return false;
    } else if (op <= 0x54) {
      const int k = op - 0x45;
      if (!ReadBig(delta, kWidth[k / 4], where) || !ReadBig(delta, kWidth[k % 4], len)) return false;
      // Every new block wholly in the copy that starts on an old block's
      // boundary. A new block shorter than a block (the last) is one only
      // when the copy ends with it: a copy is made of whole old blocks.
      for (uint64_t b = (pos + bl - 1) / bl; b < from.size() && b * bl < pos + len; ++b) {
        const uint64_t blen = std::min(bl, size - b * bl);
        const uint64_t old = where + (b * bl - pos);
        if (b * bl + blen > pos + len || old % bl != 0 || old / bl >= old_blocks) continue;
        if (blen < bl && b * bl + blen != pos + len) continue;
        from[b] = static_cast<int64_t>(old / bl);
      }
    } else {
      return false;
    }
    if (op <= 0x44 && fseek(delta, static_cast<long>(len), SEEK_CUR) != 0) return false;
    pos += len;
    if (pos > size) return false;
  }
}

// The signature of `newfile` (`size` bytes, unchanged since the delta was
// made from it) into `new_sig`: the sums of the blocks the delta copies from
// the old file come from the old signature's `entries`; the other blocks are
// read again and signed by librsync, run by run.
bool SignFromDelta(FILE* delta, const std::string& entries, const wchar_t* newfile, uint64_t size, FILE* new_sig) {
  std::vector<int64_t> from;
  if (!CopiedBlocks(delta, size, entries.size() / kSumLength, from)) return false;
  std::string out;
  PutBig(out, RS_MD4_SIG_MAGIC);
  PutBig(out, kRsBlockLength);
  PutBig(out, kRsStrongLength);
  Stream in(FSOpenRead(newfile));
  if (!in) return false;
  std::vector<unsigned char> buf(Relay::kChunk);
  for (size_t b = 0; b < from.size();) {
    if (from[b] >= 0) {
      out.append(entries, static_cast<size_t>(from[b]) * kSumLength, kSumLength);
      ++b;
      continue;
    }
    size_t end = b;
    while (end < from.size() && from[end] < 0) ++end;
    // Blocks b..end: signed as a file of their own (its header dropped).
    char* run = nullptr;
    size_t run_len = 0;
    {
      Stream run_out(open_memstream(&run, &run_len));
      JobSink sign(rs_sig_begin(kRsBlockLength, kRsStrongLength, RS_MD4_SIG_MAGIC), run_out.get());
      bool ok = run_out && sign && fseeko(in.get(), static_cast<off_t>(b * kRsBlockLength), SEEK_SET) == 0;
      uint64_t left = std::min<uint64_t>(size, end * static_cast<uint64_t>(kRsBlockLength)) - b * kRsBlockLength;
      while (ok) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        ok = fread(buf.data(), 1, want, in.get()) == want;
        left -= want;
        ok = ok && sign.Take(buf.data(), want, left == 0);
        if (left == 0) break;
      }
      ok = ok && run_out.Close();
      if (!ok || run_len != 12 + (end - b) * kSumLength) {
        free(run);
        return false;
      }
    }
    out.append(run + 12, run_len - 12);
    free(run);
    b = end;
  }
  return fwrite(out.data(), 1, out.size(), new_sig) == out.size();
}

// RSPrepareUpload with the content written to the stream `open_content`
// gives (opened only once the signature is loaded; closed here).
// `reopen_content`, when given, opens the content for reading after it is
// written: the new signature is then made from the delta (SignFromDelta).
int PrepareUpload(const wchar_t* sig, const wchar_t* newfile, const std::function<FILE*()>& open_content,
                  const wchar_t* new_sig, unsigned char digest[16], uint64_t* size,
                  const std::function<FILE*()>& reopen_content = nullptr) {
  Stream in(FSOpenRead(newfile));
  if (!in) return -1;
  Sums sums;  // outlives the delta job that reads it
  rs_stats_t sig_stats{};
  if (sig && *sig) {
    Stream sig_in(FSOpenRead(sig));
    if (!sig_in || LoadSignature(sig_in.get(), sums, &sig_stats) != RS_DONE) return kRsBadSignature;
  }
  Stream content_out(open_content());
  if (!content_out) return -1;
  Stream sig_out(FSOpenWrite(new_sig));
  if (!sig_out) return -1;
  std::string old_entries;
  const bool from_delta = sums && reopen_content && SignatureEntries(sig, old_entries);
  std::unique_ptr<Sink> content_sink;
  if (sums) {
    // Against a signature of no blocks librsync writes each step's input as
    // one literal: steps of one block, as rs_delta_file takes, give its bytes.
    const size_t window = sig_stats.sig_blocks == 0 ? sig_stats.block_len : JobSink::kWhole;
    auto delta = std::make_unique<JobSink>(rs_delta_begin(sums.get()), content_out.get(), window);
    if (!*delta) return -1;
    content_sink = std::move(delta);
  } else {
    content_sink = std::make_unique<CopySink>(content_out.get());
  }
  JobSink sig_job(rs_sig_begin(kRsBlockLength, kRsStrongLength, RS_MD4_SIG_MAGIC), sig_out.get());
  NullSink no_sig;
  if (!sig_job) return -1;
  uint64_t count = 0;
  if (!OnePass(in.get(), *content_sink, from_delta ? static_cast<Sink&>(no_sig) : sig_job, digest, count)) return -1;
  if (!content_out.Close()) return -1;
  if (from_delta) {
    Stream delta(reopen_content());
    if (!delta || !SignFromDelta(delta.get(), old_entries, newfile, count, sig_out.get())) {
      // Not one of the deltas read here: the signature the usual way.
      if (fseeko(sig_out.get(), 0, SEEK_SET) != 0 || ftruncate(fileno(sig_out.get()), 0) != 0) return -1;
      Stream again(FSOpenRead(newfile));
      if (!again || rs_sig_file(again.get(), sig_out.get(), kRsBlockLength, kRsStrongLength, RS_MD4_SIG_MAGIC,
                                nullptr) != RS_DONE) {
        return -1;
      }
    }
  }
  if (!sig_out.Close()) return -1;
  *size = count;
  return 0;
}

}  // namespace

int RSPrepareUpload(const wchar_t* sig, const wchar_t* newfile, const wchar_t* content, const wchar_t* new_sig,
                    unsigned char digest[16], uint64_t* size, bool stable) {
  std::function<FILE*()> reopen;
  if (stable) reopen = [content] { return FSOpenRead(content); };
  return PrepareUpload(sig, newfile, [content] { return FSOpenWrite(content); }, new_sig, digest, size, reopen);
}

namespace {

// A stream into a string that takes at most `limit` bytes: a write past it
// fails (and with it the sink that writes), so the read stops there.
struct CappedString {
  std::string* out;
  size_t limit;
  bool over = false;
};

ssize_t CappedWrite(void* cookie, const char* data, size_t len) {
  auto* to = static_cast<CappedString*>(cookie);
  if (len > to->limit - to->out->size()) {
    to->over = true;
    return 0;  // an error for stdio
  }
  to->out->append(data, len);
  return static_cast<ssize_t>(len);
}

FILE* OpenCapped(CappedString* to) {
  cookie_io_functions_t io{};
  io.write = CappedWrite;
  return fopencookie(to, "w", io);
}

}  // namespace

int RSPrepareUpload(const wchar_t* sig, const wchar_t* newfile, std::string& content, size_t limit,
                    const wchar_t* new_sig, unsigned char digest[16], uint64_t* size) {
  content.clear();
  CappedString to{&content, limit};
  const int r = PrepareUpload(sig, newfile, [&] { return OpenCapped(&to); }, new_sig, digest, size);
  // The stream is closed by now: `content` holds all it took.
  if (to.over) {
    std::string().swap(content);
    return kRsTooLarge;
  }
  return r;
}

int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile, unsigned char digest[16],
                uint64_t* size) {
  TwoInOneOut files(basis, delta, newfile);
  if (!files) return -1;
  md4_ctx ctx;
  md4_init(&ctx);
  uint64_t count = 0;
  JobSink patch(rs_patch_begin(rs_file_copy_cb, files.first.get()), files.out.get());
  if (!patch) return -1;
  patch.HashOutput(&ctx, &count);
  std::vector<unsigned char> buf(Relay::kChunk);
  for (;;) {
    const size_t got = fread(buf.data(), 1, buf.size(), files.second.get());
    if (got < buf.size() && ferror(files.second.get())) return -1;
    const bool last = got < buf.size();
    if (!patch.Take(buf.data(), got, last)) return -1;
    if (last) break;
  }
  if (!files.out.Close()) return -1;
  md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
  *size = count;
  return 0;
}

int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile) {
  TwoInOneOut files(basis, delta, newfile);
  if (!files) return -1;
  const rs_result r = rs_patch_file(files.first.get(), files.second.get(), files.out.get(), nullptr);
  if (r != RS_DONE) NoteLocalFailure(errno, newfile);
  return r == RS_DONE && files.out.Close() ? 0 : -1;
}
