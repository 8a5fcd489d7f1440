// A 64-row band of a 600-dpi A4 page (4960 pixels), grey and colour: each
// curve-type adjustment beside cv::LUT on the same band, the whole chain as
// the scanner driver runs it, and the cost of looking an export up by name.
//
// The library works on one thread, so OpenCV is held to one thread as well.
#include "effects.h"

#include <benchmark/benchmark.h>
#include <tamrin/tamrin.h>
#include <win/kernel/module.h>
#include <winp/base.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const int kRows = 64, kWidth = 4960;

// A machine root of its own holding the built library.
struct Root {
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamrin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    winp::make_root(dir);
    ::setenv("WINROOT", dir.c_str(), 1);
    winp::root_reset();
    std::filesystem::path to = std::filesystem::path(dir) / "c" / "Windows" / "System32" / "Tamrinx64.dll";
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(TAMRIN_BUILT, to, std::filesystem::copy_options::overwrite_existing);
    lib = std::make_unique<velkor::CEffectLibrary>(u"C:\\Windows\\System32\\Tamrinx64.dll");
    if (!lib->handle()) std::abort();
  }
  ~Root() {
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<velkor::CEffectLibrary> lib;
};

Root& root() {
  static Root r;
  return r;
}

template <typename Fn>
Fn get(const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(root().lib->handle(), name));
}

struct Band {
  explicit Band(int bpp) : info{kRows, kWidth * bpp, kWidth, bpp * 8, 0, 600}, bytes(size_t(kRows) * kWidth * bpp) {
    std::mt19937 rng(1);
    for (auto& b : bytes) b = BYTE(rng());
    pristine = bytes;
  }
  int64_t size() const { return int64_t(bytes.size()); }
  ImageInfo info;
  std::vector<BYTE> bytes, pristine;
};

void BM_Lut(benchmark::State& state) {
  cv::setNumThreads(1);
  const int bpp = int(state.range(0));
  Band band(bpp);
  cv::Mat src(kRows, kWidth, CV_8UC(bpp), band.bytes.data()), dst(kRows, kWidth, CV_8UC(bpp));
  cv::Mat lut(1, 256, CV_8UC(bpp));
  for (int i = 0; i < 256 * bpp; ++i) lut.data[i] = BYTE(255 - i / bpp);
  for (auto _ : state) {
    cv::LUT(src, lut, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

void BM_BrightContrast(benchmark::State& state) {
  auto fn = get<decltype(&Change_BrightAndConsent)>("Change_BrightAndConsent");
  Band band(int(state.range(0)));
  for (auto _ : state) {
    fn(band.info, band.bytes.data(), 10, 5, 0, -5, 20, 0, 3, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

void BM_Gamma(benchmark::State& state) {
  auto fn = get<decltype(&ChangeGamma)>("ChangeGamma");
  Band band(int(state.range(0)));
  for (auto _ : state) {
    fn(band.info, band.bytes.data(), 1.8f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

void BM_ColourCurve(benchmark::State& state) {
  auto fn = get<decltype(&ColorCurse_Ajust)>("ColorCurse_Ajust");
  Band band(int(state.range(0)));
  for (auto _ : state) {
    fn(band.info, band.bytes.data(), 3, 1, 0, 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

void BM_Descreen(benchmark::State& state) {
  auto fn = get<decltype(&Descreen)>("Descreen");
  Band band(int(state.range(0)));
  for (auto _ : state) {
    fn(band.info, band.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

void BM_Fading(benchmark::State& state) {
  auto fn = get<decltype(&CorrectFading)>("CorrectFading");
  Band band(3);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(band.bytes.data(), band.pristine.data(), band.bytes.size());
    state.ResumeTiming();
    fn(band.info, band.bytes.data(), 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

// Each curve-type adjustment and cv::LUT on the same band in turns within one run, so that
// the load of the machine weighs on both alike; the counter "ratio" is adjustment / LUT.
void BM_VersusLut(benchmark::State& state) {
  cv::setNumThreads(1);
  const int which = int(state.range(0)), bpp = int(state.range(1));
  auto bc = get<decltype(&Change_BrightAndConsent)>("Change_BrightAndConsent");
  auto gamma = get<decltype(&ChangeGamma)>("ChangeGamma");
  auto curve = get<decltype(&ColorCurse_Ajust)>("ColorCurse_Ajust");
  Band band(bpp);
  cv::Mat src(kRows, kWidth, CV_8UC(bpp), band.bytes.data()), dst(kRows, kWidth, CV_8UC(bpp));
  cv::Mat lut(1, 256, CV_8UC(bpp));
  for (int i = 0; i < 256 * bpp; ++i) lut.data[i] = BYTE(255 - i / bpp);
  using Clock = std::chrono::steady_clock;
  Clock::duration lut_time{}, effect_time{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    cv::LUT(src, lut, dst);
    benchmark::DoNotOptimize(dst.data);
    Clock::time_point t1 = Clock::now();
    if (which == 0)
      bc(band.info, band.bytes.data(), 10, 5, 0, -5, 20, 0, 3, 0);
    else if (which == 1)
      gamma(band.info, band.bytes.data(), 1.8f);
    else
      curve(band.info, band.bytes.data(), 3, 1, 0, 2);
    benchmark::ClobberMemory();
    Clock::time_point t2 = Clock::now();
    lut_time += t1 - t0;
    effect_time += t2 - t1;
  }
  state.counters["ratio"] = double(effect_time.count()) / double(std::max<Clock::rep>(lut_time.count(), 1));
  state.SetBytesProcessed(state.iterations() * band.size());
}

// The chain with every step of its kind switched on.
void BM_Chain(benchmark::State& state) {
  const int mode = int(state.range(0));
  Band band(mode == 2 ? 3 : 1);
  ImageAdjustParameters a{};
  a.iGamma = 10;
  a.Threshold = 128;
  if (mode != 0) {
    // Second argument 0: every step; 1: gamma, curves and brightness/contrast
    // (descreen and fading correction off, as they are unless asked for).
    const bool all = state.range(1) == 0;
    a.iDescreen = all;
    a.iGamma = 18;
    a.iFade = all ? 2 : 0;
    a.Curver[0] = 3;
    a.iBright[0] = 10;
    a.iContrast[0] = 20;
  } else {
    a.Threshold = int(state.range(1));
  }
  HMODULE lib = root().lib->handle();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(band.bytes.data(), band.pristine.data(), band.bytes.size());
    ImageInfo info = band.info;
    state.ResumeTiming();
    if (velkor::RunEffectChain(lib, mode, &info, band.bytes.data(), a) != 0) state.SkipWithError("chain failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * band.size());
}

// What each wrapper adds to a band: one look-up by name.
void BM_ExportLookup(benchmark::State& state) {
  HMODULE lib = root().lib->handle();
  for (auto _ : state) benchmark::DoNotOptimize(GetProcAddress(lib, "Change_BrightAndConsent"));
}

}  // namespace

BENCHMARK(BM_Lut)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrightContrast)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gamma)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourCurve)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
// Adjustment 0 brightness/contrast, 1 gamma, 2 colour curves; grey and colour.
BENCHMARK(BM_VersusLut)->ArgsProduct({{0, 1, 2}, {1, 3}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Descreen)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fading)->Unit(benchmark::kMicrosecond);
// Colour mode 2 and grey mode 1 (every step, then the curve steps alone), one
// bit with a threshold and with the halftone.
BENCHMARK(BM_Chain)->Args({2, 0})->Args({2, 1})->Args({1, 0})->Args({1, 1})->Args({0, 128})->Args({0, -1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportLookup)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
