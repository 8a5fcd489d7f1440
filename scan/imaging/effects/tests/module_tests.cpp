// Both builds of the library as a caller sees them: loaded by name from a
// root, every export found, and the settings as they stand after loading.
#include <root_test.h>
#include <tamrin/tamrin.h>
#include <win/kernel/module.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Each build is copied into the root's System32 under its own file name, loaded by its Windows
// path and called only through GetProcAddress pointers. The order inside the test matters: the
// first two edits see the settings left by loading, and only then do the setters change them.
const char* const kExports[] = {
    "ChangeGamma",          "ChangeHalftone",          "ChangeSize",         "ChangeThreshold",
    "ChangeToGray_Preview", "Change_BrightAndConsent", "ColorCurse_Ajust",   "CorrectFading",
    "Curve_BrightAndConsent", "Descreen",              "GetHistogramData",   "Halftone_Preview",
    "RotationImg",          "SetGrayPreviewFlag",      "SetRGBorder",        "Theashold_Preview",
};
// A name dropped by mistake would otherwise just shorten the loop over the list, and the test
// would still pass.
static_assert(sizeof(kExports) / sizeof(kExports[0]) == 16);

class TamrinModule : public winp::testing::RootTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    // The library goes before the root it was loaded from; a failed load leaves module_ null and
    // nothing to free.
    if (module_) FreeLibrary(module_);
    RootTest::TearDown();
  }
  HMODULE load(const std::string& built) {
    const std::string name = std::filesystem::path(built).filename().string();
    // Widening char by char is right only for ASCII file names.
    const std::u16string win = u"C:\\Windows\\System32\\" + std::u16string(name.begin(), name.end());
    std::filesystem::create_directories(std::filesystem::path(host(win)).parent_path());
    // copy_file fails if the target exists, so load is meant for one call per test.
    std::filesystem::copy_file(built, host(win));
    module_ = LoadLibraryW(win.c_str());
    return module_;
  }
  template <typename Fn>
  Fn get(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  HMODULE module_ = nullptr;
};

TEST_P(TamrinModule, ExportsAndLoadTimeSettings) {
  ASSERT_NE(load(GetParam()), nullptr);
  for (const char* name : kExports) EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;

  // Byte order 1: a red brightness reaches the first byte.
  auto bright = get<decltype(&Change_BrightAndConsent)>("Change_BrightAndConsent");
  std::vector<BYTE> px = {100, 100, 100};
  ASSERT_EQ(bright(ImageInfo{1, 3, 1, 24, 0, 300}, px.data(), 0, 50, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(px, (std::vector<BYTE>{163, 100, 100}));
  // Grey-curve flag 0: colour gets the colour pre-curve (50 gives 63; the grey one gives 70).
  auto gamma = get<decltype(&ChangeGamma)>("ChangeGamma");
  px = {50, 50, 50};
  ASSERT_EQ(gamma(ImageInfo{1, 3, 1, 24, 0, 300}, px.data(), 1.0f), 0);
  EXPECT_EQ(px[0], 63);

  auto order = get<decltype(&SetRGBorder)>("SetRGBorder");
  auto flag = get<decltype(&SetGrayPreviewFlag)>("SetGrayPreviewFlag");
  // Both setters return the value they were given. A flag of -3 counts as set, so the same 50 now
  // takes the grey curve.
  EXPECT_EQ(order(7), 7);
  EXPECT_EQ(flag(-3), -3);
  px = {50, 50, 50};
  ASSERT_EQ(gamma(ImageInfo{1, 3, 1, 24, 0, 300}, px.data(), 1.0f), 0);
  EXPECT_EQ(px[0], 70);
  order(1);
  flag(0);
}

INSTANTIATE_TEST_SUITE_P(Builds, TamrinModule, ::testing::Values(TAMRIN_BUILT, TAMRIN32_BUILT));

}  // namespace
