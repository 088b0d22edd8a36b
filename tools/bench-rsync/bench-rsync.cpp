// Times our MD4, signature, delta and patch on files of 1 MiB and 256 MiB
// beside Nettle's raw MD4 on the same bytes in memory and the `rdiff` program
// on the same files; and the preparation of an upload in one read
// (RSPrepareUpload) beside the delta alone and the four separate reads it
// replaces. The files are made in a private temporary folder at
// start and removed at the end.
//
//   bench-rsync [--benchmark_filter=...]      (needs /usr/bin/rdiff)

#include <benchmark/benchmark.h>
#include <nettle/md4.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rs-api.h"
#include "utility.h"

extern char** environ;

namespace {

std::string g_dir;

struct Files {
  std::vector<uint8_t> basis_bytes;
  std::string basis, newer, one_byte, sig, delta;
};

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size() || fclose(fp) != 0) {
    fprintf(stderr, "bench-rsync: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// Basis: pseudo-random bytes. New version: a changed byte run every 64 KiB
// and a short insertion near the start, so the delta is mostly matches.
// Another new version has one byte changed in the middle.
const Files& FilesOf(size_t size) {
  static std::map<size_t, Files> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  Files& f = cache[size];
  const std::string tag = std::to_string(size);
  f.basis = g_dir + "/basis-" + tag;
  f.newer = g_dir + "/new-" + tag;
  f.one_byte = g_dir + "/one-byte-" + tag;
  f.sig = g_dir + "/sig-" + tag;
  f.delta = g_dir + "/delta-" + tag;
  f.basis_bytes.resize(size);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) f.basis_bytes[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  std::vector<uint8_t> newer = f.basis_bytes;
  newer[size / 2] ^= 0x01;
  Write(f.one_byte, newer);
  newer[size / 2] ^= 0x01;
  for (size_t i = 1000; i + 32 < size; i += 65536) {
    for (size_t k = 0; k < 32; ++k) newer[i + k] ^= 0x5A;
  }
  newer.insert(newer.begin() + static_cast<long>(size / 3), 777, 0x42);
  Write(f.basis, f.basis_bytes);
  Write(f.newer, newer);
  if (RSCalcSign(Utf8ToWide(f.basis).c_str(), Utf8ToWide(f.sig).c_str()) != 0 ||
      RSCalcDelta(Utf8ToWide(f.sig).c_str(), Utf8ToWide(f.newer).c_str(), Utf8ToWide(f.delta).c_str()) != 0) {
    fprintf(stderr, "bench-rsync: cannot prepare signature and delta\n");
    exit(1);
  }
  return f;
}

// Runs rdiff once; adds the child's processor time (user + system) to
// `cpu_ms`, the figure to compare with our CPU column on a loaded machine.
void RunRdiff(benchmark::State& state, double& cpu_ms, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/rdiff", "--force"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  struct rusage usage {};
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError("rdiff failed");
  }
  cpu_ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs rdiff with `args` once per iteration and reports its processor time.
void RdiffLoop(benchmark::State& state, const std::vector<std::string>& args) {
  double cpu_ms = 0;
  for (auto _ : state) RunRdiff(state, cpu_ms, args);
  state.counters["rdiff_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Fail(benchmark::State& state, int rc) {
  if (rc != 0) state.SkipWithError("operation failed");
}

void BM_NettleMD4Buffer(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  uint8_t digest[MD4_DIGEST_SIZE];
  for (auto _ : state) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, f.basis_bytes.size(), f.basis_bytes.data());
    md4_digest(&ctx, sizeof digest, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RSCalcMD4(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const qarnstring path = Utf8ToWide(f.basis);
  unsigned char digest[16];
  for (auto _ : state) Fail(state, RSCalcMD4(path.c_str(), digest));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RSCalcSign(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const qarnstring in = Utf8ToWide(f.basis), out = Utf8ToWide(g_dir + "/out.sig");
  for (auto _ : state) Fail(state, RSCalcSign(in.c_str(), out.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RdiffSign(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  RdiffLoop(state, {"-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", f.basis, g_dir + "/out.sig"});
}

// The new version a benchmark with arguments (size, version) works on:
// version 0 has many small changes, version 1 one changed byte.
const std::string& NewVersion(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  return state.range(1) == 0 ? f.newer : f.one_byte;
}

void BM_RSCalcDelta(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const qarnstring sig = Utf8ToWide(f.sig), in = Utf8ToWide(NewVersion(state)), out = Utf8ToWide(g_dir + "/out.delta");
  for (auto _ : state) Fail(state, RSCalcDelta(sig.c_str(), in.c_str(), out.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Delta, new signature and MD4 from one read; version 2 makes a whole copy
// instead of the delta (no stored signature).
void BM_RSPrepareUpload(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const bool copy = state.range(1) == 2;
  const qarnstring sig = copy ? qarnstring() : Utf8ToWide(f.sig);
  const qarnstring in = Utf8ToWide(copy ? f.one_byte : NewVersion(state));
  const qarnstring content = Utf8ToWide(g_dir + "/out.content"), new_sig = Utf8ToWide(g_dir + "/out.sig");
  unsigned char digest[16];
  uint64_t size = 0;
  for (auto _ : state) {
    Fail(state, RSPrepareUpload(copy ? nullptr : sig.c_str(), in.c_str(), content.c_str(), new_sig.c_str(), digest,
                                &size));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What the one read replaces: MD4, delta, signature and MD4 again, each
// reading the file.
void BM_SeparateSteps(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const qarnstring sig = Utf8ToWide(f.sig), in = Utf8ToWide(NewVersion(state));
  const qarnstring delta = Utf8ToWide(g_dir + "/out.delta"), new_sig = Utf8ToWide(g_dir + "/out.sig");
  unsigned char digest[16];
  for (auto _ : state) {
    Fail(state, RSCalcMD4(in.c_str(), digest));
    Fail(state, RSCalcDelta(sig.c_str(), in.c_str(), delta.c_str()));
    Fail(state, RSCalcSign(in.c_str(), new_sig.c_str()));
    Fail(state, RSCalcMD4(in.c_str(), digest));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RdiffDelta(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  RdiffLoop(state, {"delta", f.sig, f.newer, g_dir + "/out.delta"});
}

void BM_RSPatchFile(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  const qarnstring basis = Utf8ToWide(f.basis), delta = Utf8ToWide(f.delta), out = Utf8ToWide(g_dir + "/out.new");
  for (auto _ : state) Fail(state, RSPatchFile(basis.c_str(), delta.c_str(), out.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RdiffPatch(benchmark::State& state) {
  const Files& f = FilesOf(static_cast<size_t>(state.range(0)));
  RdiffLoop(state, {"patch", f.basis, f.delta, g_dir + "/out.new"});
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// (size, version of the new file) for the delta steps. The CPU column counts
// every thread of the process: the one read works on three.
void Versions(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1 << 20, 256 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
  b->MeasureProcessCPUTime();
}

BENCHMARK(BM_NettleMD4Buffer)->Apply(Sizes);
BENCHMARK(BM_RSCalcMD4)->Apply(Sizes);
BENCHMARK(BM_RSCalcSign)->Apply(Sizes);
BENCHMARK(BM_RdiffSign)->Apply(Sizes);
BENCHMARK(BM_RSCalcDelta)->Apply(Versions);
BENCHMARK(BM_RSPrepareUpload)->Apply(Versions)->Args({1 << 20, 2})->Args({256 << 20, 2});
BENCHMARK(BM_SeparateSteps)->Apply(Versions);
BENCHMARK(BM_RdiffDelta)->Apply(Sizes);
BENCHMARK(BM_RSPatchFile)->Apply(Sizes);
BENCHMARK(BM_RdiffPatch)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench-rsync-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("bench-rsync: mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
