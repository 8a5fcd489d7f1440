// Throughput of the two page pools, one writer and one reader thread moving
// 64 KiB blocks, beside the machine's plain copy rate.
#include "datapool.h"

#include <benchmark/benchmark.h>
#include <winp/base.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kBlock = 64 * 1024;
// A whole number of blocks (256 MiB / 64 KiB = 4096), so no loop below needs a shorter last block;
// it also fits the int that SetDataSize takes.
const DWORD kPage = 256u << 20;  // bytes per page and per iteration

// A machine root of its own for the file pool's temporary folder.
struct Root {
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-bench-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so it needs the string's own writable
    // buffer.
    dir = ::mkdtemp(tmpl.data());
    winp::make_root(dir);
    ::setenv("WINROOT", dir.c_str(), 1);
    winp::root_reset();
  }
  ~Root() {
    // With an error code, remove_all reports a failed delete there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

void BM_PlainCopy(benchmark::State& state) {
  std::vector<BYTE> src(kPage, 0x5A), dst(kPage);
  for (auto _ : state) {
    for (DWORD pos = 0; pos < kPage; pos += kBlock) std::memcpy(dst.data() + pos, src.data() + pos, kBlock);
    // Together with the clobber, this keeps the compiler from dropping copies whose result nobody
    // reads.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

void BM_RingPool(benchmark::State& state) {
  velkor::CDataPool pool;
  std::vector<BYTE> src(kBlock, 0x5A), dst(kBlock);
  for (auto _ : state) {
    // A full page takes no more puts, so each iteration starts the pool afresh; the join below
    // guarantees the last writer is done with it.
    pool.Reset();
    pool.SetDataSize(static_cast<int>(kPage));
    std::thread writer([&] {
      for (DWORD pos = 0; pos < kPage; pos += kBlock) {
        // A nonzero answer means no room yet, so the writer asks again until the reader has
        // drained a block.
        while (pool.WaitForRoom(kBlock) != 0) {
        }
        pool.Put(src.data(), kBlock);
      }
    });
    for (DWORD pos = 0; pos < kPage; pos += kBlock) {
      while (pool.WaitForDataLen(kBlock) != 0) {
      }
      pool.Get(dst.data(), kBlock);
    }
    writer.join();
    benchmark::DoNotOptimize(dst.data());
  }
  // Each byte counts once, though it is copied both into and out of the pool.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

void BM_FilePool(benchmark::State& state) {
  // Declared before the pools, so the temporary folder outlives every page file in it.
  Root root;
  std::vector<BYTE> src(kBlock, 0x5A), dst(kBlock);
  for (auto _ : state) {
    velkor::CDataPoolFile pool;
    pool.SetDataSize(static_cast<int>(kPage));
    pool.SetTwainMode(true);
    // With automatic open the first put begins the page file, so no ResetPool is needed.
    pool.SetAutoOpen(true);
    std::thread writer([&] {
      for (DWORD pos = 0; pos < kPage; pos += kBlock) pool.Put(src.data(), kBlock);
    });
    for (DWORD pos = 0; pos < kPage; pos += kBlock) {
      while (pool.WaitForDataLen(kBlock) != 0) {
      }
      int got = 0;
      pool.Get(dst.data(), kBlock, &got);
      if (got != kBlock) state.SkipWithError("short read");
    }
    writer.join();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPage);
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, because the writer's work runs on a second thread that the main thread's CPU time
// would miss.
BENCHMARK(BM_RingPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilePool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
