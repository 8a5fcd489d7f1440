// The effect binding: which exports the chain calls, in which order and with
// which arguments (against a recording stand-in of the library), the answers
// without the library or without an export, the loader's file name, and one
// run against the real library.
#include "effects.h"

#include <root_test.h>
#include <velkor/base/values.h>
#include <win/kernel/module.h>
#include <winp/base.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velkor;


// The process-wide family flags as the test left them are put back.
struct FlagGuard {
  // Sets both flags to false whatever they were before. As a destructor it also runs when a failed
  // ASSERT leaves the test early.
  ~FlagGuard() {
    g_bIsPlatformL = false;
    g_bIsPlatformN = false;
  }
};

// Settings under which modes 1 and 2 have nothing to do: gamma 10 is the ratio 1.00, and the value
// initialisation leaves descreen, fading, curve, brightness and contrast at zero. The threshold
// matters to one-bit output only.
ImageAdjustParameters neutral() {
  ImageAdjustParameters a{};
  a.iGamma = 10;
  a.Threshold = 128;
  return a;
}

class EffectBinding : public winp::testing::RootTest {
 protected:
  // Copies a built library into the root's system folder; its Windows path.
  std::u16string stage(const char* built, const std::u16string& name) {
    const std::u16string win = u"C:\\Windows\\System32\\" + name;
    std::filesystem::create_directories(std::filesystem::path(host(win)).parent_path());
    std::filesystem::copy_file(built, host(win), std::filesystem::copy_options::overwrite_existing);
    return win;
  }

  // The root must exist before stage() can copy into it. The three controls are looked up by name
  // in the loaded library, so they act on the very log and answers that the chain's calls reach
  // through the same handle.
  void SetUp() override {
    RootTest::SetUp();
    lib_ = std::make_unique<CEffectLibrary>(stage(RECORDER_BUILT, u"EffectRecorder.dll"));
    ASSERT_NE(lib_->handle(), nullptr);
    reset_ = reinterpret_cast<void (*)()>(GetProcAddress(lib_->handle(), "Recorder_Reset"));
    take_ = reinterpret_cast<int (*)(char*, int)>(GetProcAddress(lib_->handle(), "Recorder_Take"));
    set_ = reinterpret_cast<void (*)(const char*, int)>(GetProcAddress(lib_->handle(), "Recorder_SetResult"));
    ASSERT_TRUE(reset_ && take_ && set_);
    // Clears any log and answers the library still holds, so a result set by one test cannot fail
    // a step in the next.
    reset_();
  }
  void TearDown() override {
    // The library is released before the root that holds its file is taken down. From here on
    // reset_, take_ and set_ must not be called.
    lib_.reset();
    RootTest::TearDown();
  }

  // The calls recorded since the last look, one per line.
  std::vector<std::string> calls() {
    // Looking empties the log, so a second call returns only what was recorded in between. Text
    // beyond 65535 bytes would be cut and lost.
    std::vector<char> buf(1 << 16);
    take_(buf.data(), static_cast<int>(buf.size()));
    std::vector<std::string> out;
    std::istringstream in(buf.data());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::unique_ptr<CEffectLibrary> lib_;
  void (*reset_)() = nullptr;
  int (*take_)(char*, int) = nullptr;
  void (*set_)(const char*, int) = nullptr;
  FlagGuard flags_;
  // Sized for the larger band: 64 rows of 300 pixels at 3 bytes are 57600 bytes. The grey band
  // uses the first 19200.
  std::vector<BYTE> pixels_ = std::vector<BYTE>(64 * 300 * 3, 0x80);
  // Height, bytes per row, width, bits per pixel, start line and resolution. The two bands differ
  // in start line and resolution, so the logged text also shows that these are handed on
  // unchanged.
  ImageInfo grey_{64, 300, 300, 8, 128, 300};
  ImageInfo colour_{64, 900, 300, 24, 0, 200};
};

TEST_F(EffectBinding, NeutralSettingsCallNothing) {
  // Mode 0 is left out because it calls a conversion even with neutral settings, as OneBitOutput
  // expects.
  for (int mode : {1, 2}) {
    ImageInfo band = mode == 1 ? grey_ : colour_;
    EXPECT_EQ(RunEffectChain(lib_->handle(), mode, &band, pixels_.data(), neutral()), 0);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(EffectBinding, ColourChainRunsEveryStepInOrderWithItsValues) {
  ImageAdjustParameters a = neutral();
  a.iDescreen = 1;
  a.iGamma = 15;
  a.iFade = 2;
  // The four places are the a, r, g and b arguments. Curve and contrast are zero in the first
  // place, so the curve call below shows that a later nonzero value is enough to make its step
  // run.
  int curve[4] = {0, 1, 0, 4}, bright[4] = {5, 0, 0, -7}, contrast[4] = {0, 20, 0, 0};
  std::memcpy(a.Curver, curve, sizeof curve);
  std::memcpy(a.iBright, bright, sizeof bright);
  std::memcpy(a.iContrast, contrast, sizeof contrast);
  ImageInfo band = colour_;
  EXPECT_EQ(RunEffectChain(lib_->handle(), 2, &band, pixels_.data(), a), 0);
  const std::string info = "[64 900 300 24 0 200]";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "Descreen " + info,
                         "ChangeGamma " + info + " 1.50",  // tenths as a ratio
                         "CorrectFading " + info + " 2",
                         "ColorCurse_Ajust " + info + " 0 1 0 4",
                         "Change_BrightAndConsent " + info + " 5 0 0 -7 0 20 0 0",
                     }));
  // Fading belongs to colour mode 2 alone.
  band = grey_;
  EXPECT_EQ(RunEffectChain(lib_->handle(), 1, &band, pixels_.data(), a), 0);
  auto grey = calls();
  // The same settings now give four calls instead of five. With fading gone the curve moves up to
  // index 2, and the count is asserted first because the next line indexes the list.
  ASSERT_EQ(grey.size(), 4u);
  EXPECT_EQ(grey[2].rfind("ColorCurse_Ajust", 0), 0u);
}

TEST_F(EffectBinding, FailingStepEndsTheChainWithItsResult) {
  ImageAdjustParameters a = neutral();
  a.iGamma = 20;
  a.Curver[0] = 3;
  a.iBright[0] = 10;
  // Any nonzero answer counts as a failure. The curve and brightness steps are due as well, so a
  // single logged call proves that the chain stopped at gamma.
  set_("ChangeGamma", 1);
  ImageInfo band = grey_;
  EXPECT_EQ(RunEffectChain(lib_->handle(), 1, &band, pixels_.data(), a), 1);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].rfind("ChangeGamma", 0), 0u);
  EXPECT_NE(debug_output().find("gamma error"), std::string::npos);

  // Answers persist, so gamma must be set back to 0 before the last step can be made to fail.
  // Gamma, curve and brightness are then all logged, and the 1 comes from the third.
  set_("ChangeGamma", 0);
  set_("Change_BrightAndConsent", 1);
  EXPECT_EQ(RunEffectChain(lib_->handle(), 1, &band, pixels_.data(), a), 1);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(EffectBinding, OneBitOutput) {
  struct Case {
    const char* name;
    bool l_family, n_family;
    int threshold;
    std::vector<std::string> expected;
  };
  // A converted row is rounded up to whole bytes and not padded further: 300 bits are 37.5 bytes,
  // hence 38, where padding to 4 bytes would give 40.
  const std::string src = "[64 300 300 8 128 300]", dst = "[64 38 300 1 128 300]";
  // In mode 0 a threshold of -1 selects the halftone. The gamma call precedes only the threshold,
  // and there it is made even at the neutral 1.00, unless the L flag is set. The number after
  // "same" is the threshold or, for the halftone, the screen: 0 normally, 1 under the N flag.
  const Case cases[] = {
      {"threshold", false, false, 128,
       {"ChangeGamma " + src + " 1.00", "ChangeThreshold " + src + " " + dst + " same 128"}},
      {"L family skips the gamma step", true, false, 128, {"ChangeThreshold " + src + " " + dst + " same 128"}},
      {"halftone without gamma", false, false, -1, {"ChangeHalftone " + src + " " + dst + " same 0"}},
      {"N variant of the screen", false, true, -1, {"ChangeHalftone " + src + " " + dst + " same 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bIsPlatformL = c.l_family;
    g_bIsPlatformN = c.n_family;
    ImageAdjustParameters a = neutral();
    a.Threshold = c.threshold;
    // A fresh copy for each case, since a successful conversion rewrites the descriptor it is
    // given.
    ImageInfo band = grey_;
    EXPECT_EQ(RunEffectChain(lib_->handle(), 0, &band, pixels_.data(), a), 0);
    EXPECT_EQ(calls(), c.expected);
    // The band now describes the converted rows.
    EXPECT_EQ(band.iBitsPerPixel, 1);
    EXPECT_EQ(band.iLineBytes, 38);
    EXPECT_EQ(band.iWidth, 300);
    EXPECT_EQ(band.iHeight, 64);
  }
}

TEST_F(EffectBinding, FailedConversionLeavesTheBandDescriptor) {
  set_("ChangeThreshold", 1);
  ImageInfo band = grey_;
  EXPECT_EQ(RunEffectChain(lib_->handle(), 0, &band, pixels_.data(), neutral()), 1);
  // The gamma step before the conversion succeeds, yet the whole descriptor must stay as it was:
  // the caller still has 8-bit rows of 300 bytes to describe.
  EXPECT_EQ(std::memcmp(&band, &grey_, sizeof band), 0);
}

TEST_F(EffectBinding, MissingExportStopsTheChainThere) {
  // This build lacks ColorCurse_Ajust. It is a second library beside the fixture's, with a log of
  // its own, so the calls have to be taken through its own handle.
  CEffectLibrary partial(stage(RECORDER_PARTIAL_BUILT, u"EffectRecorderPartial.dll"));
  ASSERT_NE(partial.handle(), nullptr);
  auto take = reinterpret_cast<int (*)(char*, int)>(GetProcAddress(partial.handle(), "Recorder_Take"));
  ImageAdjustParameters a = neutral();
  a.iDescreen = 1;
  a.Curver[0] = 2;
  // Brightness is due after the curve and its export exists, so its absence from the log shows
  // that the chain ends at the missing export instead of skipping it.
  a.iBright[0] = 30;
  ImageInfo band = grey_;
  EXPECT_EQ(RunEffectChain(partial.handle(), 1, &band, pixels_.data(), a), EFFECT_NO_EXPORT);
  char buf[4096];
  take(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "Descreen [64 300 300 8 128 300]\n");
  EXPECT_EQ(EffectColorCurve(partial.handle(), band, pixels_.data(), {1, 0, 0, 0}), EFFECT_NO_EXPORT);
}

TEST(EffectBindingWithoutLibrary, EveryWrapperAnswersFourAndTheBandStays) {
  FlagGuard flags;
  std::vector<BYTE> px(64 * 40, 0x55);
  const std::vector<BYTE> before = px;
  ImageInfo band{64, 40, 40, 8, 0, 300};
  ImageAdjustParameters a{};
  // A gamma other than 10 gives modes 1 and 2 a step that needs the library; with neutral settings
  // they would call nothing.
  a.iGamma = 12;
  a.Threshold = 100;
  for (int mode : {0, 1, 2}) {
    ImageInfo b = band;
    EXPECT_EQ(RunEffectChain(nullptr, mode, &b, px.data(), a), EFFECT_NO_LIBRARY);
    EXPECT_EQ(b.iBitsPerPixel, 8);
  }
  EXPECT_EQ(px, before);
  // 40 pixels at one bit each fill 5 bytes per row.
  ImageInfo dst{64, 5, 40, 1, 0, 300};
  EXPECT_EQ(EffectGamma(nullptr, band, px.data(), 1.0f), 4);
  EXPECT_EQ(EffectBrightContrast(nullptr, band, px.data(), {}, {}), 4);
  EXPECT_EQ(EffectColorCurve(nullptr, band, px.data(), {}), 4);
  EXPECT_EQ(EffectFading(nullptr, band, px.data(), 1), 4);
  EXPECT_EQ(EffectDescreen(nullptr, band, px.data()), 4);
  EXPECT_EQ(EffectThreshold(nullptr, band, px.data(), dst, px.data(), 1), 4);
  EXPECT_EQ(EffectHalftone(nullptr, band, px.data(), dst, px.data()), 4);
}

class EffectLoader : public winp::testing::RootTest {};

TEST_F(EffectLoader, LoadsFromTheDriverFolderUnderTheModelPrefix) {
  const std::u16string driver = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
  std::filesystem::create_directories(host(u"C:\\Windows\\twain_32\\TESSARO\\T7415"));
  write_file(host(u"C:\\Windows\\T7415.ini"), "[TWAIN]\r\nFile Prefix=T7415\r\n");
  // The expected path is made of the driver's own folder, the "File Prefix" value from the ini
  // file and the fixed ending "Tamrinx64.dll".
  const std::u16string path = effect_library_path(u"C:\\Windows", driver);
  EXPECT_EQ(path, u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll");

  // Not there yet: no handle, the failure logged, and the object works on.
  {
    CEffectLibrary missing(path);
    EXPECT_EQ(missing.handle(), nullptr);
    EXPECT_NE(debug_output().find("T7415Tamrinx64.dll"), std::string::npos);
  }
  // The skip comes after the checks of the path and of the absent file, so those run even in a
  // build without the effect library.
  if (std::string(TAMRIN_BUILT).empty()) GTEST_SKIP() << "the effect library is not part of this build";
  std::filesystem::copy_file(TAMRIN_BUILT, host(path));
  CEffectLibrary lib(path);
  ASSERT_NE(lib.handle(), nullptr);

  // The real library on a grey band: the one-bit chain and a grey adjustment.
  FlagGuard flags;
  std::vector<BYTE> px(4 * 16);
  // Each row is a ramp 0, 16, ... 240. Pixels 0 to 7 end at 112 and pixels 8 to 15 begin at 128,
  // so the threshold falls exactly on a byte boundary of the packed row.
  for (int r = 0; r < 4; ++r)
    for (int j = 0; j < 16; ++j) px[r * 16 + j] = static_cast<BYTE>(j * 16);
  ImageAdjustParameters a{};
  a.iGamma = 10;
  a.Threshold = 128;
  g_bIsPlatformL = true;  // no gamma step: the threshold acts on the values as they are
  ImageInfo band{4, 16, 16, 8, 0, 300};
  ASSERT_EQ(RunEffectChain(lib.handle(), 0, &band, px.data(), a), 0);
  EXPECT_EQ(band.iLineBytes, 2);
  for (int r = 0; r < 4; ++r) {
    // The packed rows lie one after another from the start of the same buffer, so row r begins at
    // r * 2 and no longer at r * 16. A value equal to the threshold sets its bit: pixel 8 holds
    // 128 and belongs to the 0xFF byte.
    EXPECT_EQ(px[r * 2], 0x00) << r;  // 0..112 below 128
    EXPECT_EQ(px[r * 2 + 1], 0xFF) << r;
  }
  std::vector<BYTE> grey(16, 127);
  // Gamma is still 10, so brightness is the only step due in mode 1. The product is 63.5, of which
  // 63 is added.
  a.iBright[0] = 50;
  ImageInfo g{1, 16, 16, 8, 0, 300};
  ASSERT_EQ(RunEffectChain(lib.handle(), 1, &g, grey.data(), a), 0);
  EXPECT_EQ(grey[0], 190);  // 127 + truncate(50 x 1.27)
}

}  // namespace
