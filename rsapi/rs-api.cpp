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
    FILE* const fp = fp_;
    fp_ = nullptr;
    return !fp || fclose(fp) == 0;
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
    return len == 0 || fwrite(data, 1, len, out_) == len;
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

// RSPrepareUpload with the content written to the stream `open_content`
// gives (opened only once the signature is loaded; closed here).
int PrepareUpload(const wchar_t* sig, const wchar_t* newfile, const std::function<FILE*()>& open_content,
                  const wchar_t* new_sig, unsigned char digest[16], uint64_t* size) {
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
  JobSink sig_sink(rs_sig_begin(kRsBlockLength, kRsStrongLength, RS_MD4_SIG_MAGIC), sig_out.get());
  if (!sig_sink) return -1;
  uint64_t count = 0;
  if (!OnePass(in.get(), *content_sink, sig_sink, digest, count)) return -1;
  if (!content_out.Close() || !sig_out.Close()) return -1;
  *size = count;
  return 0;
}

}  // namespace

int RSPrepareUpload(const wchar_t* sig, const wchar_t* newfile, const wchar_t* content, const wchar_t* new_sig,
                    unsigned char digest[16], uint64_t* size) {
  return PrepareUpload(sig, newfile, [content] { return FSOpenWrite(content); }, new_sig, digest, size);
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
  return r == RS_DONE && files.out.Close() ? 0 : -1;
}
