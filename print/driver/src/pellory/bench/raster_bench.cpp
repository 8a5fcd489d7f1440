// An A4 sheet at 600 dpi (4736 x 6784 grey pixels): halftoning, a quarter turn, and a plain copy
// of the sheet as the yardstick for the turn.
#include <halftone.h>
#include <raster.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr LONG kWidth = 4736, kHeight = 6784;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

std::vector<BYTE> MakeSheet() {
  std::vector<BYTE> sheet(kPixels);
  std::mt19937 rng(1);
  for (auto& p : sheet) p = static_cast<BYTE>(rng());
  return sheet;
}

void BM_HalftoneA4(benchmark::State& state) {
  std::vector<BYTE> sheet = MakeSheet();
  std::vector<BYTE> bits(kPixels / 8);
  for (auto _ : state) {
    pellory::HalftonePage(sheet.data(), kWidth, kHeight, bits.data(), 600);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}
BENCHMARK(BM_HalftoneA4)->Unit(benchmark::kMillisecond);

void BM_HalftoneA4At1200(benchmark::State& state) {
  std::vector<BYTE> sheet = MakeSheet();
  std::vector<BYTE> bits(kPixels / 4);
  for (auto _ : state) {
    pellory::HalftonePage(sheet.data(), kWidth, kHeight, bits.data(), 1200);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}
BENCHMARK(BM_HalftoneA4At1200)->Unit(benchmark::kMillisecond);

// A copy of the sheet into a buffer of its own, as the turn makes one.
void BM_CopyA4(benchmark::State& state) {
  std::vector<BYTE> sheet = MakeSheet();
  for (auto _ : state) {
    BYTE* copy = static_cast<BYTE*>(std::malloc(kPixels));
    std::memcpy(copy, sheet.data(), kPixels);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}
BENCHMARK(BM_CopyA4)->Unit(benchmark::kMillisecond);

void BM_RotateQuarterA4(benchmark::State& state) {
  std::vector<BYTE> sheet = MakeSheet();
  bool clockwise = false;
  for (auto _ : state) {
    // Alternate directions so the sheet keeps its shape between rounds.
    pellory::RotateQuarter(sheet.data(), clockwise ? kHeight : kWidth, clockwise ? kWidth : kHeight, clockwise);
    clockwise = !clockwise;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}
BENCHMARK(BM_RotateQuarterA4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
