// Store operations on a full settings file: a favourite added beside 15 others, and the listing
// of 16 custom paper names.
#include <benchmark/benchmark.h>
#include <winp/base.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings_stores.h"

namespace {

// A machine root of its own, with a prepared settings file.
struct Root {
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/settings-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    winp::make_root(dir);
    ::setenv("WINROOT", dir.c_str(), 1);
    // WINROOT must point to the new folder before the reset, and the settings file is prepared
    // last so that it is made inside that folder.
    winp::root_reset();
    PrepareSettingsFile();
  }
  ~Root() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// An index of 0 gives the suffix A and 15 gives P, so sixteen names differ in their last letter.
std::u16string Name(const char16_t* stem, int i) { return stem + std::u16string(1, u'A' + i); }

void BM_AddFavoriteBesideFifteen(benchmark::State& state) {
  Root root;
  DriverDevmode record;
  std::memset(&record, 0x11, sizeof(record));
  PrivateDevmode* priv = &record.priv;
  DEVMODEW* pub = &record.dm;
  // The context holds the addresses of priv and pub, so both pointers must outlive it.
  FavoriteContext context{&record, &priv, &pub};
  FavoriteStore store;
  for (int i = 0; i < 15; ++i) store.Add(Name(u"Favourite ", i).c_str(), &context, 0);
  for (auto _ : state) {
    // The same name is added in each round and replaces its entry, so the store stays at 16 and
    // the work per round does not grow.
    if (store.Add(u"The sixteenth", &context, 0) != 1) state.SkipWithError("add failed");
  }
  if (store.Count() != 16) state.SkipWithError("the store does not hold 16 favourites");
}
BENCHMARK(BM_AddFavoriteBesideFifteen)->Unit(benchmark::kMillisecond);

void BM_ListSixteenCustomPapers(benchmark::State& state) {
  Root root;
  CustomPaperStore store;
  for (int i = 0; i < 16; ++i) {
    CustomPaperRecord paper{};
    paper.Width = 3000;
    paper.Length = 5000;
    // The codes run from 288 to 303, one for each paper.
    paper.PaperCode = 288 + i;
    store.Add(Name(u"Paper ", i).c_str(), &paper, sizeof(paper));
  }
  NameList* names = CreateNameList();
  for (auto _ : state) {
    // Count is inside the timed loop, so the result covers both it and the listing.
    int count = store.Count();
    if (store.List(names->names, count) != 16) state.SkipWithError("listing failed");
  }
  FreeNameList(names);
}
BENCHMARK(BM_ListSixteenCustomPapers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
