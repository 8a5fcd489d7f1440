// EngBitBlt SRCCOPY of an A4 page at 600 dpi (8 bits per pixel) against memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <win/ddi.h>

#include <cstring>
#include <vector>

namespace {

// An A4 sheet of 210 x 297 mm at 600 dpi. One page is 4960 * 7016 = 34,799,360 bytes at 8 bits per
// pixel, and 4960 divides by 4, so DWORD-aligned rows need no padding and the blit covers as many
// bytes as the memcpy.
constexpr LONG kWidth = 4960, kHeight = 7016;

void BM_Memcpy(benchmark::State& state) {
  std::vector<BYTE> a((size_t)kWidth * kHeight, 0x55), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Without these two barriers the compiler could see that b is never read and drop the copy
    // being timed.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_EngBitBltSrcCopyA4(benchmark::State& state) {
  // A width of 0 leaves the row stride to the engine, and the null bits pointer makes it allocate
  // the pixels itself.
  HBITMAP hs = EngCreateBitmap(SIZEL{kWidth, kHeight}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
  HBITMAP hd = EngCreateBitmap(SIZEL{kWidth, kHeight}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* src = EngLockSurface(reinterpret_cast<HSURF>(hs));
  SURFOBJ* dst = EngLockSurface(reinterpret_cast<HSURF>(hd));
  // Writing both surfaces before the loop keeps first-touch page faults out of the timing.
  std::memset(src->pvBits, 0x55, src->cjBits);
  std::memset(dst->pvBits, 0xAA, dst->cjBits);
  RECTL r{0, 0, kWidth, kHeight};
  POINTL o{0, 0};
  for (auto _ : state) {
    if (!EngBitBlt(dst, src, nullptr, nullptr, nullptr, &r, &o, nullptr, nullptr, nullptr, ROP4_SRCCOPY))
      state.SkipWithError("EngBitBlt failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kWidth * kHeight);
  // The locks are released before the surfaces are deleted, since src and dst point into them.
  EngUnlockSurface(src);
  EngUnlockSurface(dst);
  EngDeleteSurface(reinterpret_cast<HSURF>(hs));
  EngDeleteSurface(reinterpret_cast<HSURF>(hd));
}
BENCHMARK(BM_EngBitBltSrcCopyA4)->Unit(benchmark::kMillisecond);

// A 300-dpi grey image enlarged onto the 600-dpi page, and the page shrunk back with halftoning.
void BM_EngStretchBlt(benchmark::State& state) {
  const LONG half_w = kWidth / 2, half_h = kHeight / 2;
  HBITMAP hs = EngCreateBitmap(SIZEL{half_w, half_h}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
  HBITMAP hd = EngCreateBitmap(SIZEL{kWidth, kHeight}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* small = EngLockSurface(reinterpret_cast<HSURF>(hs));
  SURFOBJ* page = EngLockSurface(reinterpret_cast<HSURF>(hd));
  // The byte cast wraps the ramp at 256, so i = 37 gives 259 - 256 = 3; neighbouring source pixels
  // therefore differ.
  for (ULONG i = 0; i < small->cjBits; ++i) static_cast<BYTE*>(small->pvBits)[i] = (BYTE)(i * 7);
  RECTL big{0, 0, kWidth, kHeight}, little{0, 0, half_w, half_h};
  bool enlarge = state.range(0) == 0;
  for (auto _ : state) {
    BOOL ok = enlarge ? EngStretchBlt(page, small, nullptr, nullptr, nullptr, nullptr, nullptr, &big, &little, nullptr,
                                      COLORONCOLOR)
                      : EngStretchBlt(small, page, nullptr, nullptr, nullptr, nullptr, nullptr, &little, &big, nullptr,
                                      HALFTONE);
    if (!ok) state.SkipWithError("EngStretchBlt failed");
    benchmark::ClobberMemory();
  }
  // Both directions are credited with the full page, so their rates can be compared although the
  // small image holds a quarter of the pixels.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kWidth * kHeight);
  EngUnlockSurface(small);
  EngUnlockSurface(page);
  EngDeleteSurface(reinterpret_cast<HSURF>(hs));
  EngDeleteSurface(reinterpret_cast<HSURF>(hd));
}
// Arg(0) enlarges the small image onto the page, Arg(1) shrinks the page into it.
BENCHMARK(BM_EngStretchBlt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
