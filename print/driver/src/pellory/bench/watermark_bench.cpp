// ApplyWatermark on an A4 page at 600 dpi (4736 x 6784 grey pixels) with the built-in
// "Confidential" text and with a 2480 x 3508 24-bit picture, beside a memcpy of the 8-bit sheet.
// Each also reports the peak memory it adds (the process's resident high-water mark over what it
// held before), as a multiple of the sheet.
#include <devmode_model.h>
#include <driver_devmode.h>
#include <pdev.h>
#include <watermark.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr LONG kWidth = 4736, kHeight = 6784;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

// A machine root with a queue of the renderer, made once.
const std::string& Root() {
  static const std::string* dir = [] {
    std::string tmpl = "/tmp/wm-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    if (winp::make_root(tmpl) != 0) std::abort();
    ::setenv("WINROOT", tmpl.c_str(), 1);
    winp::root_reset();
    const std::string host = tmpl + "/c/Windows/System32/spool/drivers/x64/3";
    std::filesystem::create_directories(host);
    std::filesystem::copy_file(PELLORY_DLL, host + "/Pellory.dll");
    std::filesystem::copy_file(TEST_UI_DLL, host + "/PelloryTestUi.dll");
    winp::DriverSetup driver;
    driver.name = u"TESSARO T7415 Series";
    driver.driver_file = u"Pellory.dll";
    driver.config_file = u"PelloryTestUi.dll";
    winp::PrinterSetup p;
    p.name = u"Bench";
    p.driver = driver.name;
    if (winp::add_printer_driver(driver) != 0 || winp::add_printer(p) != 0) std::abort();
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return new std::string(tmpl);
  }();
  return *dir;
}

HANDLE Queue() {
  static HANDLE h = [] {
    Root();
    std::u16string name = u"Bench";
    HANDLE q = nullptr;
    if (!OpenPrinterW(name.data(), &q, nullptr)) std::abort();
    return q;
  }();
  return h;
}

WatermarkRecord Confidential() {
  WatermarkRecord r{};
  r.Index = 1;
  r.Kind = 1;
  const std::u16string text = u"Confidential", face = u"Arial";
  std::copy(text.begin(), text.end(), r.Text);
  std::copy(face.begin(), face.end(), r.FontName);
  r.FontSize = 114;
  r.Transparent = 1;
  r.Angle = 45;
  r.Position = 5;
  r.OffsetX = r.OffsetY = 50;
  r.Darkness = 1;
  return r;
}

// A 2480 x 3508 picture of grey bands, written once.
std::u16string Picture() {
  const std::string host = Root() + "/c/picture.bmp";
  if (!std::filesystem::exists(host)) {
    const long w = 2480, h = 3508, stride = w * 3;
    std::string f(54 + size_t(stride * h), '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int k = 0; k < n; ++k) f[at + size_t(k)] = char(v >> (8 * k));
    };
    f[0] = 'B', f[1] = 'M';
    put(2, uint32_t(f.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, uint32_t(w), 4);
    put(22, uint32_t(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (long y = 0; y < h; ++y)
      for (long x = 0; x < stride; ++x) f[54 + size_t(y * stride + x)] = char((x / 3 + y) / 16 % 2 ? 255 : 90);
    std::ofstream(host, std::ios::binary) << f;
  }
  return u"C:\\picture.bmp";
}

struct Page {
  pellory::DriverPdev* pdev;
  std::vector<BYTE> surface;
  explicit Page(const WatermarkRecord& mark) : surface(kPixels, 255) {
    Queue();
    DriverDevmode d{};
    SetDefaultDevmode(&d, u"Bench");
    d.dm.dmPaperSize = DMPAPER_A4;
    d.priv.WatermarkData = mark;
    pdev = static_cast<pellory::DriverPdev*>(std::calloc(1, sizeof(pellory::DriverPdev)));
    pdev->printer = Queue();
    if (!pellory::ReadDevmodeSettings(pdev, &d.dm)) std::abort();
    pdev->surface_bits = surface.data();
    pdev->surface_bytes = kPixels;
    pdev->surface_width = kWidth;
    pdev->surface_height = kHeight;
  }
  ~Page() {
    pellory::ReleaseWatermarkPicture(pdev);
    std::free(pdev);
  }
};

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// The resident memory one call adds at its peak, in sheets.
// The resident memory one call adds at its peak, in sheets: measured in a fresh process of this
// program (--peak), where page-sized blocks are mapped and unmapped, so that the high-water mark
// over what the process held before shows that call's alone.
double PeakSheets(const char* what) {
  std::string cmd = std::filesystem::read_symlink("/proc/self/exe").string() + " --peak " + what;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  pclose(p);
  return v;
}

WatermarkRecord PictureRecord() {
  WatermarkRecord r{};
  r.Kind = 2;
  const std::u16string path = Picture();
  std::copy(path.begin(), path.end(), r.PicturePath);
  r.Transparent = 1;
  return r;
}

int MeasurePeak(const std::string& what) {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Page page(what == "text" ? Confidential() : PictureRecord());
  // Fonts and the picture's first read (for a later page) come before.
  if (!pellory::ApplyWatermark(page.pdev)) return 1;
  if (what == "picture-first") pellory::ReleaseWatermarkPicture(page.pdev);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = StatusKiB("VmRSS:");
  if (!pellory::ApplyWatermark(page.pdev)) return 1;
  const long peak = StatusKiB("VmHWM:");
  std::printf("%.3f\n", (peak - before) * 1024.0 / double(kPixels));
  return 0;
}

void BM_CopySheet(benchmark::State& state) {
  std::vector<BYTE> sheet(kPixels, 200), copy(kPixels, 0);
  for (auto _ : state) {
    std::memcpy(copy.data(), sheet.data(), kPixels);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}
BENCHMARK(BM_CopySheet)->Unit(benchmark::kMillisecond);

void BM_ApplyConfidential(benchmark::State& state) {
  Page page(Confidential());
  if (!pellory::ApplyWatermark(page.pdev)) state.SkipWithError("no watermark");
  state.counters["peak_sheets"] = PeakSheets("text");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pellory::ApplyWatermark(page.pdev));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyConfidential)->Unit(benchmark::kMillisecond);

// Later pages of the job: the picture was read at the first.
void BM_ApplyPicture(benchmark::State& state) {
  Page page(PictureRecord());
  if (!pellory::ApplyWatermark(page.pdev)) state.SkipWithError("no watermark");
  state.counters["peak_sheets"] = PeakSheets("picture");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pellory::ApplyWatermark(page.pdev));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyPicture)->Unit(benchmark::kMillisecond);

// The first page of a job: the picture file read as well.
void BM_ApplyPictureFirstPage(benchmark::State& state) {
  Page page(PictureRecord());
  state.counters["peak_sheets"] = PeakSheets("picture-first");
  for (auto _ : state) {
    pellory::ReleaseWatermarkPicture(page.pdev);
    benchmark::DoNotOptimize(pellory::ApplyWatermark(page.pdev));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyPictureFirstPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") return MeasurePeak(argv[2]);
  // As the print host keeps them: page-sized buffers in the heap rather than mapped afresh.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
