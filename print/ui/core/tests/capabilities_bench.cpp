// The paper-name answer of the capability query with a full custom paper store: the language
// library loaded for the call, the settings file prepared and read, 44 names formatted.
#include "entry_points.h"
#include "settings_stores.h"

#include <benchmark/benchmark.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A machine root of its own with the language library where the library looks for it.
struct Root {
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/capabilities-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    winp::make_root(dir);
    ::setenv("WINROOT", dir.c_str(), 1);
    winp::root_reset();
    winp::MappedPath system;
    winp::map_path(u"C:\\Windows\\System32", system);
    std::filesystem::create_directories(system.host);
    std::filesystem::copy_file(ENTRY_LANGUAGE_DLL, system.host + "/T7415enus.dll",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

void BM_PaperNamesWithSixteenCustomPapers(benchmark::State& state) {
  Root root;
  CustomPaperStore store;
  store.Prepare();
  for (int i = 0; i < 16; ++i) {
    CustomPaperRecord paper{};
    paper.Width = static_cast<WORD>(3000 + i);
    paper.Length = 5000;
    std::u16string name = u"Custom paper " + std::u16string(1, u'A' + i);
    lstrcpynW(paper.Name, name.c_str(), 25);
    paper.PaperCode = 288 + i;
    store.Add(name.c_str(), &paper, sizeof(paper));
  }
  LPWSTR device = const_cast<LPWSTR>(u"TESSARO T7415 Series");
  std::vector<WCHAR> names(44 * 64);
  for (auto _ : state) {
    DWORD n = DrvDeviceCapabilities(nullptr, device, DC_PAPERNAMES, names.data(), nullptr);
    if (n != 44) state.SkipWithError("the answer does not list 44 papers");
    benchmark::DoNotOptimize(names.data());
  }
}
BENCHMARK(BM_PaperNamesWithSixteenCustomPapers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
