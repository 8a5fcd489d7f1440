// BitBlt SRCCOPY of a 1920 x 1080 32-bit surface against memcpy of the same bytes: between two
// DIB sections, and from a memory DC onto a window's surface (the paint path).
#include <benchmark/benchmark.h>
#include <win/gdi.h>
#include <win/user.h>

#include <cstring>
#include <vector>

namespace {

// Times a plain memcpy of one full frame as the baseline, then the same number of bytes through
// BitBlt, first between two memory surfaces and then onto a window. Each benchmark reports bytes
// processed from the same frame size, so the throughput figures compare directly. Surface sets up
// and tears down the DC and bitmap outside the timed loops.
constexpr LONG kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = (size_t)kWidth * kHeight * 4;

void BM_Memcpy(benchmark::State& state) {
  std::vector<BYTE> a(kBytes, 0x55), b(kBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Nothing reads the copy, so these two calls keep the compiler from dropping it.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

struct Surface {
  HDC dc;
  HBITMAP bm;
  // The bitmap the DC was created with; it goes back in before bm is deleted, since a selected
  // bitmap cannot be deleted.
  HGDIOBJ old;
  explicit Surface(BYTE fill) {
    BITMAPINFO bmi{};
    // The negative height makes rows run top-down. At 32 bits a row needs no padding, so kBytes
    // covers the whole section.
    bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bm = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::memset(bits, fill, kBytes);
    old = SelectObject(dc, bm);
  }
  ~Surface() {
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
};

void BM_BitBltSrcCopy(benchmark::State& state) {
  Surface src(0x55), dst(0xAA);
  for (auto _ : state) {
    if (!BitBlt(dst.dc, 0, 0, kWidth, kHeight, src.dc, 0, 0, SRCCOPY)) state.SkipWithError("BitBlt failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_BitBltSrcCopy)->Unit(benchmark::kMillisecond);

void BM_BitBltToWindow(benchmark::State& state) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"bench";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, u"bench", u"", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                           nullptr);
  Surface src(0x55);
  for (auto _ : state) {
    // Getting and releasing the DC is timed too, as a paint would do both for each frame.
    HDC dc = GetDC(w);
    if (!BitBlt(dc, 0, 0, kWidth, kHeight, src.dc, 0, 0, SRCCOPY)) state.SkipWithError("BitBlt failed");
    ReleaseDC(w, dc);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
  DestroyWindow(w);
}
BENCHMARK(BM_BitBltToWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
