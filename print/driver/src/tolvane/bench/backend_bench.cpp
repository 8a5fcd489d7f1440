// An A4 sheet at 600 dpi (4960 x 7016) through each back-end's page exports into a spooled sheet
// file, and JBIG-KIT alone encoding the same sheet with the same settings. Counter peak_x8bit: the
// most memory the back-end's call holds at once (operator new), over the sheet's 8-bit size.
#include "../tests/backend_test.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <jbig.h>
}

#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

namespace {

constexpr unsigned kBits = 4960, kLines = 7016;

// Built once, on the first call, from the fixed seed 3, so each benchmark encodes the same
// picture. Callers take a copy, because the encoders want a writable pointer.
const std::vector<BYTE>& Sheet() {
  static const std::vector<BYTE> s = tolvane_test::MakeSheet(kBits, kLines, 3);
  return s;
}

// Live and peak bytes of operator new over the whole process (the back-ends' buffers included).
std::atomic<size_t> g_live{0}, g_peak{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counts what malloc really handed out rather than n, because the plain operator delete is told no
// size and must subtract the same figure. A request for 0 bytes becomes 1, since malloc(0) may
// return null, which would be taken for a failure.
__attribute__((noinline)) void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = g_live += malloc_usable_size(p);
  size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored a higher one.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

// A Windows root private to this process: the process id in its name keeps parallel runs apart.
struct Root {
  Root() {
    dir = std::filesystem::temp_directory_path() / ("tolvane_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    winp::make_root(dir.string());
    setenv("WINROOT", dir.c_str(), 1);
    winp::root_reset();
  }
  ~Root() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

struct Backend {
  // Loaded from the build tree: the measured work is the sheet, not the loader.
  explicit Backend(const char* file) {
    module = dlopen(file, RTLD_NOW);
    start = reinterpret_cast<PFN_CmdStartPage>(module ? dlsym(module, kCmdStartPageName) : nullptr);
    send = reinterpret_cast<PFN_CmdSendPage>(module ? dlsym(module, kCmdSendPageName) : nullptr);
    end = reinterpret_cast<PFN_CmdEndPage>(module ? dlsym(module, kCmdEndPageName) : nullptr);
  }
  void* module;
  PFN_CmdStartPage start;
  PFN_CmdSendPage send;
  PFN_CmdEndPage end;
};

void RunBackend(benchmark::State& state, const char* file) {
  // Static, because the benchmark library may call this function several times while it settles
  // the iteration count.
  static Root root;
  Backend b(file);
  if (!b.start || !b.send || !b.end) {
    state.SkipWithError("back-end not loaded");
    return;
  }
  std::vector<BYTE> bitmap = Sheet();
  std::vector<DWORD> table(kSpoolSheetEntries);
  std::u16string path = winp::user_temp_dir() + u"\\ps.tmp";
  HANDLE sheet_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OutputChannel ch{};
  ch.sheet_file = sheet_file;
  // With send_now left at 0, WriteChannel returns after the file write, so the null printer handle
  // is not used.
  ch.spool = 1;
  ch.sheet_sizes = table.data();
  double peak = 0, bytes = 0;
  for (auto _ : state) {
    // Rewinding keeps the file from growing with the iterations; the table entry must restart at 0
    // because WriteChannel adds to it.
    SetFilePointer(sheet_file, 0, nullptr, FILE_BEGIN);
    table[0] = 0;
    // The sheet copy, the table and the harness are live already; taking them as the baseline
    // leaves what the calls add. JBIG-KIT's own malloc calls do not pass through operator new and
    // are not counted.
    const size_t before = g_live;
    g_peak = before;
    CmdPageParams p{};
    p.x_res = p.y_res = 60;
    p.copies = 1;
    p.sheet_number = 1;
    p.paper_width = p.image_width = p.sent_width = kBits;
    p.paper_height = p.image_height = p.sent_height = kLines;
    p.paper_id = 9;
    p.channel = ch;
    CmdSendParams s{};
    s.flags3 = 0x20;
    s.bits_per_line = kBits;
    s.lines = kLines;
    s.bitmap = bitmap.data();
    s.channel = ch;
    s.jbig_encode = tolvane_test::JbigEncode;
    CmdEndPageParams e{};
    e.channel = ch;
    if (!b.start(&p) || !b.send(&s) || !b.end(&e)) state.SkipWithError("the sheet failed");
    tolvane_test::JbigCalls().clear();
    // The divisor is 4960 x 7016 = 34,799,360 bytes. The PJL back-end's reserve of 8,699,840 bytes
    // alone would therefore read 0.25.
    peak = std::max(peak, double(g_peak - before) / (double(kBits) * kLines));
    bytes = table[0];
  }
  CloseHandle(sheet_file);
  state.counters["peak_x8bit"] = peak;
  state.counters["job_bytes"] = bytes;
}

// JBIG-KIT alone: the sheet as the back-end's stripes (PJL) or as one image (ZjStream).
void RunJbigKit(benchmark::State& state, unsigned stripe, int options, unsigned l0) {
  std::vector<BYTE> bitmap = Sheet();
  size_t total = 0;
  auto sink = [](unsigned char*, size_t len, void* t) { *static_cast<size_t*>(t) += len; };
  for (auto _ : state) {
    total = 0;
    // With 512 lines, 7016 gives 13 full stripes and a last one of 360; with kLines the loop runs
    // once.
    for (unsigned first = 0; first < kLines; first += stripe) {
      const unsigned n = std::min(stripe, kLines - first);
      unsigned char* planes[1] = {bitmap.data() + size_t(first) * (kBits / 8)};
      jbg_enc_state s;
      jbg_enc_init(&s, kBits, n, 1, planes, sink, &total);
      jbg_enc_layers(&s, 0);
      // An l0 of 0 stands for the whole piece, as in EncodeStripes. The total includes JBIG-KIT's
      // 20-byte header per image, which the back-ends' callback drops, and none of the back-ends'
      // own commands.
      jbg_enc_options(&s, 3, options, l0 ? l0 : n, 0, 0);
      jbg_enc_out(&s);
      jbg_enc_free(&s);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["job_bytes"] = double(total);
}

void BM_PjlSheet(benchmark::State& state) { RunBackend(state, TOLVANE_C_DLL); }
// Keep 512 and 0x58 equal to kStripeLines and kStripeOptions in the PJL back-end, or the two
// timings stop being comparable.
void BM_JbigKitPjlStripes(benchmark::State& state) { RunJbigKit(state, 512, 0x58, 0); }
void BM_ZjsSheet(benchmark::State& state) { RunBackend(state, TOLVANE_M_DLL); }
void BM_JbigKitZjsPage(benchmark::State& state) { RunJbigKit(state, kLines, 0x5C, 128); }

BENCHMARK(BM_PjlSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbigKitPjlStripes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZjsSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbigKitZjsPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
