// The engine's host side against a small test driver: the DDI call order, banding, hooks and the
// engine standing in for unhooked calls, DrvResetPDEV between pages, DrvEscape, and the driver's
// output reaching the job file through the spooler.
#include <gtest/gtest.h>
#include <win/kernel.h>
#include <win/gdi.h>
#include <win/spool.h>
#include <win/winddiui.h>
#include <winp/printhost.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "root_test.h"
#include "test_printer.h"

using winp::print::Brush;
using winp::print::DeviceContext;
using winp::print::DisplayList;
using winp::print::Image;
using winp::print::Path;

namespace {

// The queue that SetUp stages anew for each test; it has the test driver but no separate driver UI
// library.
constexpr char16_t kPrinter[] = u"Host Test Printer";

// Fixture that stages a printer and looks at a job from three sides: driver_calls() reads the call
// names the driver writes to the debug output, job_text() reads the records that reached the job
// file, and last_page() fetches the pixels from the driver. A test opens a context, plays a
// DisplayList through it and compares these views.
class HostTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, kPrinter), 0u);
  }

  // A DEVMODE for the test driver: 50 dpi keeps pages small (A4 is 413 x 584 pixels).
  static DEVMODEW devmode(short scale = 100, short paper = DMPAPER_A4,
                          short orientation = DMORIENT_PORTRAIT) {
    // The scale also picks the kind of surface: tests pass 100 for a whole-page surface and 150
    // for a banding one, and the page size in pixels stays the same.
    DEVMODEW dm = winp::print::plain_devmode(kPrinter);
    dm.dmPrintQuality = 50;
    dm.dmScale = scale;
    dm.dmPaperSize = paper;
    dm.dmOrientation = orientation;
    return dm;
  }

  // With a trace, the engine calls are recorded into the given vector, whose address the context
  // keeps as its callback argument, so declare the vector before the context. A failure is only
  // noted here, because a function returning a value cannot use ASSERT; callers test the pointer.
  std::unique_ptr<DeviceContext> open(const DEVMODEW& dm, std::vector<std::string>* trace = nullptr) {
    DWORD err = 0;
    auto dc = DeviceContext::create(kPrinter, &dm, &err, trace ? &record : nullptr, trace);
    EXPECT_TRUE(dc) << "error " << err;
    return dc;
  }
  static void record(const char* name, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  }

  // The DDI calls the driver received since the last look, without the brush realisations the
  // engine asks for on its own.
  std::vector<std::string> driver_calls() {
    std::vector<std::string> out;
    // Only text after the mark is read and the mark then moves to the end. Calling this and
    // dropping the result is how tests discard the calls made so far.
    std::istringstream in(debug_output().substr(seen_));
    seen_ = debug_output().size();
    for (std::string line; std::getline(in, line);)
      if (line.rfind("testdrv: ", 0) == 0 && line != "testdrv: DrvRealizeBrush")
        out.push_back(line.substr(9));
    return out;
  }

  // A newline at the end of the text adds no empty entry, so the size is the number of records.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string job_text(DWORD job) { return read_file(winp::job_data_path(job)); }

  // The field after `key` in a page record ("PAGE 1 413x584 copy 1/1 dark 123 sum 0badf00d").
  static std::string field(const std::string& record, const std::string& key) {
    // Words are compared whole. With the record above, "dark" gives "123"; a key that is missing
    // or comes last gives an empty string.
    std::istringstream in(record);
    for (std::string w; in >> w;)
      if (w == key && (in >> w)) return w;
    return {};
  }

  // Asks for the size with a null buffer first, then fetches the pixels, one byte each. Call it
  // while a context is still open, as the tests here do, because the library reference taken here
  // is dropped again before returning.
  static std::vector<BYTE> last_page(LONG& w, LONG& h) {
    HMODULE m = LoadLibraryW(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\HostTestDrv.dll");
    auto get = reinterpret_cast<DWORD (*)(BYTE*, DWORD, LONG*, LONG*)>(GetProcAddress(m, "TestDrvLastPage"));
    std::vector<BYTE> px(get ? get(nullptr, 0, &w, &h) : 0);
    if (get) get(px.data(), DWORD(px.size()), &w, &h);
    FreeLibrary(m);
    return px;
  }

  // A page that crosses the test driver's band boundaries (every third of 584 rows) with each kind
  // of drawing call.
  static DisplayList busy_page() {
    // Three filled rectangles, then one call of each other kind; EveryHookedCallReachesTheDriver
    // counts on exactly these numbers, so a change here changes its expectations.
    DisplayList page;
    page.fill_rect(RECTL{20, 150, 200, 250}, Brush::grey(0));
    page.fill_rect(RECTL{220, 180, 400, 420}, Brush::bits({0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F}));
    page.fill_rect(RECTL{10, 420, 120, 500}, Brush::hatched(HS_DIAGCROSS, 0, 0xFFFFFF));
    page.text("DejaVu Sans", 40, u"Banded text", 30, 210);
    // The line runs from row 5 to row 560 and so has to be drawn in all three bands.
    page.line(5, 5, 400, 560, 0);
    page.fill_path(Path().polygon_px({{200, 300}, {380, 560}, {20, 560}}), Brush::grey(96), FP_WINDINGMODE);
    page.stroke_path(Path().polygon_px({{100, 100}, {300, 100}, {300, 400}, {100, 400}}), 0);
    page.stroke_and_fill_path(Path().polygon_px({{300, 20}, {400, 20}, {350, 200}}), 0, Brush::grey(200));
    auto img = Image::make(64, 64);
    for (LONG y = 0; y < 64; ++y)
      for (LONG x = 0; x < 64; ++x) img->row(y)[x] = BYTE((x * 4) ^ (y * 4));
    page.copy_image(img, POINTL{150, 170});
    page.stretch_image(img, RECTL{250, 360, 378, 488});
    page.plg_image(img, POINTL{40, 360}, POINTL{110, 390}, POINTL{10, 430});
    page.alpha_image(img, RECTL{300, 180, 364, 244}, 128);
    page.transparent_image(img, RECTL{120, 380, 184, 444}, 0);
    page.gradient(RECTL{10, 520, 200, 580}, 0, 0xFFFFFF, false);
    // The paint and the gradient both start below row 500, in the last band, which the banding
    // test relies on.
    page.paint(RECTL{330, 500, 400, 580}, Brush::grey(64));
    return page;
  }

 private:
  size_t seen_ = 0;
};

TEST_F(HostTest, UnbandedDocumentCallsTheDriverInTheEnginesOrder) {
  // The context lives in an inner scope so that its destructor runs before the calls are compared;
  // the three closing Disable calls come from there.
  DWORD job = 0;
  {
    auto dc = open(devmode());
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->page_width(), 413);
    EXPECT_EQ(dc->page_height(), 584);
    job = dc->start_doc(u"Order test");
    ASSERT_NE(job, 0u);
    DisplayList page;
    page.fill_rect(RECTL{10, 10, 50, 50}, Brush::grey(0));
    page.text("DejaVu Sans", 30, u"Hi", 60, 60);
    page.line(0, 100, 200, 100, 0);
    page.fill_path(Path().polygon_px({{10, 200}, {100, 200}, {50, 300}}), Brush::grey(0));
    page.copy_image(Image::make(8, 8, 0), POINTL{300, 300});
    ASSERT_TRUE(dc->end_page(page));
    ASSERT_TRUE(dc->end_doc());
  }
  // The full list is compared, so an extra call fails as well as a missing one. Setup goes from
  // driver to PDEV to surface, the five drawing calls follow in list order, with the glyph mode
  // asked before the text, and teardown undoes the setup in reverse.
  const std::vector<std::string> want = {
      "DrvQueryDriverInfo", "DrvEnableDriver", "DrvEnablePDEV",   "DrvCompletePDEV", "DrvEnableSurface",
      "DrvStartDoc",        "DrvStartPage",    "DrvBitBlt",       "DrvGetGlyphMode", "DrvTextOut",
      "DrvLineTo",          "DrvFillPath",     "DrvCopyBits",     "DrvSendPage",     "DrvEndDoc",
      "DrvDisableSurface",  "DrvDisablePDEV",  "DrvDisableDriver"};
  EXPECT_EQ(driver_calls(), want);

  auto out = lines_of(job_text(job));
  ASSERT_EQ(out.size(), 3u) << job_text(job);
  EXPECT_EQ(out[0], "DOC Order test job " + std::to_string(job));
  // rfind with position 0 is a prefix test; the dark count and checksum after the prefix are left
  // open.
  EXPECT_EQ(out[1].rfind("PAGE 1 413x584 copy 1/1 ", 0), 0u) << out[1];
  // The rectangle alone covers 40 x 40 = 1600 pixels, so the rest of the drawing must have added
  // to it.
  EXPECT_GT(std::stoul(field(out[1], "dark")), 40u * 40u);
  EXPECT_EQ(out[2], "END 1");
}

// Plays one list onto a whole-page surface and onto a banding one, then compares the two pages by
// checksum and pixel by pixel.
TEST_F(HostTest, BandedPageMatchesTheSamePageDrawnWhole) {
  const DisplayList page = busy_page();
  DWORD whole_job = 0, banded_job = 0;
  std::vector<BYTE> whole, banded;
  LONG w = 0, h = 0;
  {
    auto dc = open(devmode());
    ASSERT_TRUE(dc);
    EXPECT_FALSE(winp::ddi::is_banding_surface(dc->surface()));
    whole_job = dc->start_doc(u"whole");
    ASSERT_TRUE(dc->end_page(page));
    ASSERT_TRUE(dc->end_doc());
    whole = last_page(w, h);
  }
  // Drops the calls of the whole-page run, so the counts below belong to the banded run alone.
  driver_calls();
  {
    auto dc = open(devmode(150));
    ASSERT_TRUE(dc);
    EXPECT_TRUE(winp::ddi::is_banding_surface(dc->surface()));
    // A third of 584 rows, rounded up. The bands start at rows 0, 195 and 390, and the last one
    // holds 194 rows.
    EXPECT_EQ(dc->surface()->sizlBitmap.cy, 195);
    banded_job = dc->start_doc(u"banded");
    ASSERT_TRUE(dc->end_page(page));
    EXPECT_EQ(dc->bands_last_page(), 3u);
    ASSERT_TRUE(dc->end_doc());
    banded = last_page(w, h);
  }
  auto calls = driver_calls();
  // On a banding surface DrvStartBanding and DrvNextBand take the place of DrvStartPage and
  // DrvSendPage, so neither of those may appear.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvStartPage"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvSendPage"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvStartBanding"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvQueryPerBandInfo"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvNextBand"), 3);
  // A band draws only what reaches it: the first third holds neither paint nor gradient.
  auto first_band_end = std::find(calls.begin(), calls.end(), "DrvNextBand");
  EXPECT_EQ(std::count(calls.begin(), first_band_end, "DrvPaint"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvPaint"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvLineTo"), 3);

  auto a = lines_of(job_text(whole_job)), b = lines_of(job_text(banded_job));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // The checksums come from the job files and the pixels below from the driver's memory, so both
  // the spooled output and the drawn page are compared.
  EXPECT_EQ(field(a[1], "sum"), field(b[1], "sum")) << a[1] << "\n" << b[1];
  ASSERT_EQ(whole.size(), size_t(413 * 584));
  ASSERT_EQ(banded.size(), whole.size());
  size_t differ = 0;
  for (size_t i = 0; i < whole.size(); ++i) differ += whole[i] != banded[i];
  EXPECT_EQ(differ, 0u);
  // The black rectangle crosses the first band boundary at row 195 and lands where it was drawn.
  EXPECT_EQ(banded[size_t(194) * 413 + 60], 0);
  EXPECT_EQ(banded[size_t(196) * 413 + 60], 0);
  EXPECT_EQ(banded[size_t(251) * 413 + 60], 0xFF);
}

// A picture handed over strip by strip lands as the same picture copied whole, on a whole-page and
// on a banding surface; a band asks only for the strips that reach it, and a strip its source cannot
// give fails that call alone.
TEST_F(HostTest, PictureInStripsMatchesThePictureCopiedWhole) {
  // At 300 x 500 pixels and placed at row 30, the picture covers page rows 30 to 529 and so
  // crosses both band edges.
  auto img = Image::make(300, 500);
  for (LONG y = 0; y < img->height; ++y)
    for (LONG x = 0; x < img->width; ++x) img->row(y)[x] = BYTE((x * 7) ^ (y * 3));
  const POINTL at{40, 30};
  for (short scale : {100, 150}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    LONG w = 0, h = 0;
    std::vector<BYTE> whole, strips;
    {
      auto dc = open(devmode(scale));
      ASSERT_TRUE(dc);
      ASSERT_NE(dc->start_doc(u"whole"), 0u);
      DisplayList page;
      page.copy_image(img, at);
      ASSERT_TRUE(dc->end_page(page));
      ASSERT_TRUE(dc->end_doc());
      whole = last_page(w, h);
    }
    std::vector<LONG> asked;
    {
      auto dc = open(devmode(scale));
      ASSERT_TRUE(dc);
      ASSERT_NE(dc->start_doc(u"strips"), 0u);
      DisplayList page;
      // The callback gets the strip's first row within the picture and an image already sized for
      // it to fill. It runs while end_page plays the list, not when the call is added, so whatever
      // it captures must live until then.
      page.copy_strips(at, img->width, img->height,
                       [&](LONG top, Image& strip) {
                         asked.push_back(top);
                         EXPECT_EQ(strip.width, img->width);
                         // 500 rows in strips of 37 make 13 full strips and a last one of 500 -
                         // 481 = 19 rows.
                         EXPECT_EQ(strip.height, std::min<LONG>(37, img->height - top));
                         for (LONG k = 0; k < strip.height; ++k)
                           std::copy_n(img->row(top + k), img->width, strip.row(k));
                         return true;
                       },
                       37);
      ASSERT_TRUE(dc->end_page(page));
      EXPECT_EQ(dc->failed_calls_last_page(), 0u);
      ASSERT_TRUE(dc->end_doc());
      strips = last_page(w, h);
    }
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(strips.size(), whole.size());
    EXPECT_TRUE(strips == whole);
    // Each of the 14 strips is asked for once per band it reaches: a strip across a band's edge
    // twice, none that misses every band.
    std::vector<LONG> distinct = asked;
    // unique only removes neighbouring duplicates, so the list has to be sorted first.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), 14u);
    // The band edges at page rows 195 and 390 are picture rows 165 and 360, inside the strips that
    // start at 148 and 333. Those two are asked for twice, which gives 14 + 2 = 16.
    EXPECT_LE(asked.size(), scale == 100 ? 14u : 16u);
  }

  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  ASSERT_NE(dc->start_doc(u"failing strip"), 0u);
  DisplayList page;
  // No strip height is passed here, and the default puts strips at rows 0, 64 and 128. The second
  // one fills its pixels with black and then reports failure, so any black in its place would mean
  // that a refused strip was drawn.
  page.copy_strips(at, img->width, img->height, [&](LONG top, Image& strip) {
    std::fill(strip.pixels.begin(), strip.pixels.end(), BYTE(0));
    return top != 64;
  });
  // The failed call makes end_page return false, yet the page is still sent: a false result alone
  // does not mean that no page went out.
  EXPECT_FALSE(dc->end_page(page));
  EXPECT_EQ(dc->pages_sent(), 1u);
  EXPECT_EQ(dc->failed_calls_last_page(), 1u);
  ASSERT_TRUE(dc->end_doc());
  LONG w = 0, h = 0;
  std::vector<BYTE> px = last_page(w, h);
  ASSERT_EQ(px.size(), size_t(w) * h);
  // The three samples are in the picture's first column, in its rows 63, 64 and 128.
  EXPECT_EQ(px[size_t(at.y + 63) * w + at.x], 0);      // the strip above
  EXPECT_EQ(px[size_t(at.y + 64) * w + at.x], 0xFF);   // the strip that failed
  EXPECT_EQ(px[size_t(at.y + 128) * w + at.x], 0);     // and the one below
}

TEST_F(HostTest, EveryHookedCallReachesTheDriver) {
  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  ASSERT_NE(dc->start_doc(u"hooks"), 0u);
  // Drops the startup calls, so that only the drawing of this page is counted.
  driver_calls();
  ASSERT_TRUE(dc->end_page(busy_page()));
  auto calls = driver_calls();
  // DrvBitBlt is expected three times for the page's three filled rectangles and the other names
  // once each. On an unbanded surface the list is played a single time.
  for (const char* name : {"DrvBitBlt", "DrvTextOut", "DrvLineTo", "DrvFillPath", "DrvStrokePath",
                           "DrvStrokeAndFillPath", "DrvCopyBits", "DrvStretchBlt", "DrvPlgBlt",
                           "DrvAlphaBlend", "DrvTransparentBlt", "DrvGradientFill", "DrvPaint"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), name), name == std::string("DrvBitBlt") ? 3 : 1) << name;
  dc->end_doc();
}

TEST_F(HostTest, EngineDrawsWhatTheSurfaceDoesNotHook) {
  DEVMODEW dm = devmode();
  dm.dmDitherType = DMDITHER_USER;  // the test driver then hooks nothing
  std::vector<std::string> trace;
  auto dc = open(dm, &trace);
  ASSERT_TRUE(dc);
  // With no hook set, drawing must stay in the engine. The trace shows the Eng calls and the debug
  // output the Drv calls, so the two are checked against each other.
  EXPECT_EQ(winp::ddi::surface_hooks(dc->surface()), 0u);
  DWORD job = dc->start_doc(u"unhooked");
  DisplayList page;
  page.fill_rect(RECTL{0, 0, 100, 100}, Brush::grey(0));
  page.line(0, 200, 300, 200, 0);
  page.fill_path(Path().polygon_px({{10, 300}, {200, 300}, {100, 450}}), Brush::grey(0));
  ASSERT_TRUE(dc->end_page(page));
  ASSERT_TRUE(dc->end_doc());
  for (const char* name : {"EngBitBlt", "EngLineTo", "EngFillPath"})
    EXPECT_NE(std::find(trace.begin(), trace.end(), name), trace.end()) << name;
  auto calls = driver_calls();
  for (const char* name : {"DrvBitBlt", "DrvLineTo", "DrvFillPath"})
    EXPECT_EQ(std::find(calls.begin(), calls.end(), name), calls.end()) << name;
  auto out = lines_of(job_text(job));
  ASSERT_EQ(out.size(), 3u);
  // The rectangle alone gives 100 x 100 = 10,000 dark pixels, so the engine's own drawing did
  // reach the driver's page.
  EXPECT_GT(std::stoul(field(out[1], "dark")), 100u * 100u);
}

TEST_F(HostTest, NewDevmodeBetweenPagesResetsThePdev) {
  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  DWORD job = dc->start_doc(u"reset");
  DisplayList page;
  page.fill_rect(RECTL{0, 0, 30, 30}, Brush::grey(0));
  ASSERT_TRUE(dc->end_page(page));
  driver_calls();

  // The same DEVMODE again changes nothing.
  DEVMODEW same = devmode();
  // An unchanged DEVMODE must succeed without a single driver call; the list read next has to be
  // empty.
  ASSERT_TRUE(dc->reset(&same));
  EXPECT_TRUE(driver_calls().empty());

  DEVMODEW a5 = devmode(100, DMPAPER_A5, DMORIENT_LANDSCAPE);
  ASSERT_TRUE(dc->reset(&a5));
  // The new PDEV is enabled first, so that DrvResetPDEV can carry state over while the old one
  // still exists. Only then are the old surface and PDEV taken down, and the new surface comes
  // last.
  const std::vector<std::string> want = {"DrvEnablePDEV",     "DrvResetPDEV",   "DrvCompletePDEV",
                                         "DrvDisableSurface", "DrvDisablePDEV", "DrvEnableSurface"};
  EXPECT_EQ(driver_calls(), want);
  // A5 on its side is 210 x 148 mm, which at 50 dpi gives 413 x 291 pixels; the width happens to
  // equal that of upright A4.
  EXPECT_EQ(dc->page_width(), 413);
  EXPECT_EQ(dc->page_height(), 291);
  ASSERT_TRUE(dc->end_page(page));
  ASSERT_TRUE(dc->end_doc());

  auto out = lines_of(job_text(job));
  ASSERT_EQ(out.size(), 4u) << job_text(job);
  EXPECT_EQ(out[1].rfind("PAGE 1 413x584 ", 0), 0u) << out[1];
  // The new PDEV carries on the job: its page counter and the end of the document.
  EXPECT_EQ(out[2].rfind("PAGE 2 413x291 ", 0), 0u) << out[2];
  EXPECT_EQ(out[3], "END 2");
}

TEST_F(HostTest, EscapesReachTheDriverAndPassThroughToTheJob) {
  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  DWORD job = dc->start_doc(u"escape");
  ULONG code = PASSTHROUGH;
  // QUERYESCSUPPORT takes the number of another escape as its input: the driver answers 1 for
  // PASSTHROUGH and 0 for escape 4.
  EXPECT_EQ(dc->escape(QUERYESCSUPPORT, 4, &code, 0, nullptr), 1u);
  code = 4;
  EXPECT_EQ(dc->escape(QUERYESCSUPPORT, 4, &code, 0, nullptr), 0u);

  // The first two bytes are a little-endian count, here 5. The four letters and the newline reach
  // the job, and the 'x' beyond the count is left out.
  const BYTE raw[] = {5, 0, 'R', 'A', 'W', '!', '\n', 'x'};
  EXPECT_EQ(dc->escape(PASSTHROUGH, sizeof raw, raw, 0, nullptr), 5u);
  // The count claims 9 bytes where only 2 follow, so the whole call is refused and nothing is
  // written.
  const BYTE too_long[] = {9, 0, 'a', 'b'};
  // The last error is cleared first, so the code checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(dc->escape(PASSTHROUGH, sizeof too_long, too_long, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
  ASSERT_TRUE(dc->end_doc());
  auto out = lines_of(job_text(job));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "RAW!");
  auto calls = driver_calls();
  // The two queries and the two pass-through calls; the refused one also got as far as the driver.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvEscape"), 4);
}

// The host says when a page's list has been played for the last time: after its drawing reached the
// surface and before the driver sends the page, or after the last band on a banding surface.
TEST_F(HostTest, APageSaysWhenItsListIsPlayed) {
  for (short scale : {short(100), short(150)}) {
    SCOPED_TRACE(scale);
    auto dc = open(devmode(scale));
    ASSERT_TRUE(dc);
    ASSERT_NE(dc->start_doc(u"played"), 0u);
    DisplayList page;
    page.copy_image(Image::make(8, 8, 0), POINTL{300, 300});
    driver_calls();
    int played = 0;
    ASSERT_TRUE(dc->end_page(page, [&] {
      ++played;
      // The marker carries the driver's own prefix, so driver_calls() lists it in order among the
      // real calls.
      OutputDebugStringA("testdrv: (played)\n");
    }));
    EXPECT_EQ(played, 1);
    const auto calls = driver_calls();
    const auto at = std::find(calls.begin(), calls.end(), "(played)");
    ASSERT_NE(at, calls.end());
    if (scale == 100) {
      // Rules out an empty left side before at - 1 is read; the check on at + 1 does the same for
      // the right side.
      ASSERT_NE(at, calls.begin());
      EXPECT_EQ(*(at - 1), "DrvCopyBits");
      ASSERT_NE(at + 1, calls.end());
      EXPECT_EQ(*(at + 1), "DrvSendPage");
    } else {
      // After the marker no band may draw the picture again, and all three bands must have been
      // handed over before it.
      EXPECT_EQ(std::count(at, calls.end(), "DrvCopyBits"), 0);
      EXPECT_EQ(std::count(calls.begin(), at, "DrvNextBand"), 3);
    }
    ASSERT_TRUE(dc->end_doc());
  }
}

// The context is destroyed with its document still open. The destructor has to close the job
// towards the driver with DrvEndDoc, before any teardown call, and leave no job file behind.
TEST_F(HostTest, ClosingInsideADocumentAbortsTheJob) {
  DWORD job = 0;
  {
    auto dc = open(devmode());
    ASSERT_TRUE(dc);
    job = dc->start_doc(u"abandoned");
    ASSERT_NE(job, 0u);
    // Drops everything up to here, so the first call seen afterwards is the first one the
    // destructor makes.
    driver_calls();
  }
  auto calls = driver_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "DrvEndDoc");
  EXPECT_FALSE(exists(winp::job_data_path(job)));
}

TEST_F(HostTest, FailuresAreReportedWithTheirReason) {
  DWORD err = 0;
  DEVMODEW dm = devmode();
  EXPECT_FALSE(DeviceContext::create(u"No Such Printer", &dm, &err));
  EXPECT_NE(err, 0u);

  // An engine older than the driver accepts.
  err = 0;
  EXPECT_FALSE(winp::print::Driver::load(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\HostTestDrv.dll",
                                         &err, 0x10000));
  EXPECT_EQ(err, DWORD(ERROR_BAD_DRIVER_LEVEL));
  // A driver that reports kernel mode is refused before it is enabled.
  err = 0;
  // Empties the record, so that the single call expected below is the one made by loading this
  // driver.
  driver_calls();
  const std::string kernel = host(u"C:\\Windows\\System32\\HostKernelDrv.dll");
  // The target folder may not exist yet, and copy_file does not create it.
  std::filesystem::create_directories(std::filesystem::path(kernel).parent_path());
  std::filesystem::copy_file(KERNEL_DRIVER, kernel, std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(winp::print::Driver::load(u"C:\\Windows\\System32\\HostKernelDrv.dll", &err));
  EXPECT_EQ(err, DWORD(ERROR_BAD_DRIVER));
  // The driver is asked for its properties and nothing more; DrvEnableDriver must not appear.
  EXPECT_EQ(driver_calls(), std::vector<std::string>{"DrvQueryDriverInfo"});
  err = 0;
  EXPECT_FALSE(winp::print::Driver::load(u"C:\\Windows\\NoDriver.dll", &err));
  EXPECT_NE(err, 0u);

  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  DisplayList page;
  // Pages need an open document. Without start_doc, end_page fails with the spooler's own error
  // code, and end_doc fails too.
  SetLastError(0);
  EXPECT_FALSE(dc->end_page(page));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SPL_NO_STARTDOC));
  EXPECT_FALSE(dc->end_doc());
}

TEST_F(HostTest, SpoolerThatCannotTakeThePageFailsIt) {
  auto dc = open(devmode());
  ASSERT_TRUE(dc);
  ASSERT_NE(dc->start_doc(u"full disk"), 0u);
  // From here on the spooler accepts no data, until spool_clear_faults() below.
  winp::spool_short_writes(0);
  DisplayList page;
  page.fill_rect(RECTL{0, 0, 10, 10}, Brush::grey(0));
  EXPECT_FALSE(dc->end_page(page));
  // A page counts as sent only once its data was taken. The drawing failures are counted
  // separately, so a caller can tell a spooler problem from a drawing one.
  EXPECT_EQ(dc->pages_sent(), 0u);
  EXPECT_EQ(dc->failed_calls_last_page(), 0u);  // the drawing itself went well
  winp::spool_clear_faults();
  // The document outlives the failed page: the same list can be sent again and is counted as the
  // first page.
  EXPECT_TRUE(dc->end_page(page));
  EXPECT_EQ(dc->pages_sent(), 1u);
  EXPECT_TRUE(dc->end_doc());
}

// Goes through the three sources of a DEVMODE: a plain one, the printer's stored default and the
// driver UI. The source field names the one used, and why is filled when the UI gave none.
TEST_F(HostTest, ApplicationDevmodeFallsBackWhenTheDriverUiGivesNone) {
  auto copies = [](DEVMODEW* dm, void*) {
    dm->dmCopies = 3;
    // dmFields tells which members of a DEVMODE are meant, so the copy count is set together with
    // its flag.
    dm->dmFields |= DM_COPIES;
  };
  winp::print::DevmodeResult r;
  DWORD err = 0;
  ASSERT_TRUE(winp::print::application_devmode(kPrinter, copies, nullptr, r, &err));
  EXPECT_EQ(r.source, "plain");
  EXPECT_FALSE(r.why.empty());
  EXPECT_EQ(r.get()->dmCopies, 3);
  EXPECT_EQ(r.get()->dmPaperSize, DMPAPER_A4);

  // A stored default of the printer is taken next, the changes applied on top.
  DEVMODEW stored = devmode(100, DMPAPER_LETTER);
  const BYTE* b = reinterpret_cast<const BYTE*>(&stored);
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"With Default",
                                                std::vector<BYTE>(b, b + sizeof stored)),
            0u);
  ASSERT_TRUE(winp::print::application_devmode(u"With Default", copies, nullptr, r, &err));
  EXPECT_EQ(r.source, "printer");
  EXPECT_EQ(r.get()->dmPaperSize, DMPAPER_LETTER);
  EXPECT_EQ(r.get()->dmCopies, 3);

  // A driver UI that answers gives its own DEVMODE, into which it merges the changes itself.
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"With UI", {}, TEST_UI), 0u);
  auto many = [](DEVMODEW* dm, void*) {
    // 12 is above the limit of 9 in the test UI. A result of 9 can only come from the UI's own
    // merge, since setting the field directly would leave 12.
    dm->dmCopies = 12;
    dm->dmFields |= DM_COPIES;
  };
  ASSERT_TRUE(winp::print::application_devmode(u"With UI", many, nullptr, r, &err));
  EXPECT_EQ(r.source, "driver");
  EXPECT_TRUE(r.why.empty()) << r.why;
  // The driver's private bytes directly follow the public structure. The size is checked before
  // they are read.
  ASSERT_EQ(r.bytes.size(), sizeof(DEVMODEW) + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data()) + sizeof(DEVMODEW), 4), "HUI!");
  EXPECT_EQ(r.get()->dmCopies, 9);  // the driver UI's limit: the merge was its own
  EXPECT_EQ(r.bytes[sizeof(DEVMODEW) + 4], 1);

  EXPECT_FALSE(winp::print::application_devmode(u"No Such Printer", copies, nullptr, r, &err));
  EXPECT_NE(err, 0u);
}

// The driver UI library of a printer DC's queue hears of the DC's life as on Windows: each event in
// its place among the driver's own calls, with its arguments.
class DocumentEventTest : public HostTest {
 protected:
  // A second queue beside the plain one; it has the same driver but also the test UI library,
  // which logs the events it receives.
  static constexpr char16_t kUiPrinter[] = u"Events Printer";
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, kUiPrinter, {}, TEST_UI), 0u);
    // The test's own reference keeps the library, and what it was told to do, across contexts.
    ui_ = LoadLibraryW(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\HostTestUI.dll");
    ASSERT_NE(ui_, nullptr);
    // These exports steer the library: one makes a chosen event fail with a given error, the other
    // makes it hand out a DEVMODE of its own.
    fail_ = reinterpret_cast<void (*)(INT, DWORD)>(GetProcAddress(ui_, "TestUiFailEvent"));
    replace_ = reinterpret_cast<void (*)(BOOL, short)>(GetProcAddress(ui_, "TestUiReplaceDevmode"));
    ASSERT_TRUE(fail_ && replace_);
  }
  void TearDown() override {
    // Both settings are reset while the library is still loaded, because the function pointers
    // lead into it. The null checks cover a SetUp that stopped early.
    if (fail_) fail_(0, 0);
    if (replace_) replace_(FALSE, 1);
    if (ui_) FreeLibrary(ui_);
    HostTest::TearDown();
  }
  std::unique_ptr<DeviceContext> open_ui(DWORD* err, short copies = 1) {
    DEVMODEW dm = devmode();
    dm.dmCopies = copies;
    return DeviceContext::create(kUiPrinter, &dm, err);
  }
  // The events and the driver's calls since the last look, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(debug_output().substr(seen_));
    // This mark is separate from the one in HostTest, so calls() and driver_calls() do not move
    // each other's position.
    seen_ = debug_output().size();
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("testui: ", 0) == 0) out.push_back(line.substr(8));
      if (line.rfind("testdrv: ", 0) == 0 && line != "testdrv: DrvRealizeBrush") out.push_back(line.substr(9));
    }
    return out;
  }
  HMODULE ui_ = nullptr;
  void (*fail_)(INT, DWORD) = nullptr;
  void (*replace_)(BOOL, short) = nullptr;
  size_t seen_ = 0;
};

TEST_F(DocumentEventTest, ADocumentRaisesEachEventInItsPlace) {
  calls();
  DWORD job = 0, err = 0;
  // Several events pass a pointer as their input, so the logged sizes follow the pointer size of
  // the build.
  const std::string ptr = std::to_string(sizeof(void*));
  {
    auto dc = open_ui(&err, 2);
    ASSERT_TRUE(dc) << err;
    job = dc->start_doc(u"Events");
    ASSERT_NE(job, 0u);
    ULONG code = PASSTHROUGH;
    EXPECT_EQ(dc->escape(QUERYESCSUPPORT, 4, &code, 0, nullptr), 1u);
    DisplayList page;
    page.fill_rect(RECTL{10, 10, 50, 50}, Brush::grey(0));
    ASSERT_TRUE(dc->end_page(page));
    ASSERT_TRUE(dc->end_doc());
  }
  // Each event line gives the name, whether a DC handle came along, the input and output sizes,
  // and then the arguments. The PRE events come ahead of the driver calls they belong to and the
  // POST events after them; ENDPAGE is raised between the drawing and DrvSendPage.
  const std::vector<std::string> want = {
      "CREATEDCPRE nodc in " + std::to_string(sizeof(DOCEVENT_CREATEDCPRE)) + " out " + ptr +
          " WINSPOOL 'Events Printer' ic 0 copies 2",
      "DrvQueryDriverInfo", "DrvEnableDriver", "DrvEnablePDEV", "DrvCompletePDEV", "DrvEnableSurface",
      "CREATEDCPOST nodc in " + ptr + " out 0 devmode -",
      "STARTDOCPRE nodc in " + ptr + " out 0 'Events'",
      "DrvStartDoc",
      "STARTDOCPOST nodc in 4 out 0 job " + std::to_string(job),
      "ESCAPE nodc in " + std::to_string(sizeof(DOCEVENT_ESCAPE)) + " out 0 escape " +
          std::to_string(QUERYESCSUPPORT) + " 4",
      "DrvEscape",
      "STARTPAGE nodc in 0 out 0", "DrvStartPage", "DrvBitBlt", "ENDPAGE nodc in 0 out 0", "DrvSendPage",
      "ENDDOCPRE nodc in 0 out 0", "DrvEndDoc", "ENDDOCPOST nodc in 0 out 0",
      "DELETEDC nodc in 0 out 0",
      "DrvDisableSurface", "DrvDisablePDEV", "DrvDisableDriver"};
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(lines_of(job_text(job)).size(), 4u) << job_text(job);  // two copies of the page

  // On a banding surface the page is drawn after ENDPAGE, band by band; a new DEVMODE between
  // pages is announced before and after the PDEV changes.
  {
    DEVMODEW dm = devmode(150);
    auto dc = DeviceContext::create(kUiPrinter, &dm, &err);
    ASSERT_TRUE(dc);
    ASSERT_NE(dc->start_doc(u"Bands"), 0u);
    DEVMODEW other = devmode(150, DMPAPER_LETTER);
    // Drops the calls from creating the context and starting the document, so the list below
    // begins with the reset.
    calls();
    ASSERT_TRUE(dc->reset(&other));
    auto seen = calls();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "RESETDCPRE nodc in " + ptr + " out " + ptr + " devmode 1");
    EXPECT_EQ(seen.back(), "RESETDCPOST nodc in " + ptr + " out 0 devmode -");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "DrvResetPDEV"), seen.end());
    DisplayList page;
    page.fill_rect(RECTL{10, 10, 50, 50}, Brush::grey(0));
    ASSERT_TRUE(dc->end_page(page));
    seen = calls();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "STARTPAGE nodc in 0 out 0");
    EXPECT_EQ(seen[1], "ENDPAGE nodc in 0 out 0");
    EXPECT_EQ(seen[2], "DrvStartBanding");
    ASSERT_TRUE(dc->end_doc());
  }
}

TEST_F(DocumentEventTest, AFailingEventFailsTheCallItBelongsTo) {
  // One row for each event that is made to fail, with the effect expected from the refusal.
  struct Case {
    INT event;
    const char* step;  // the call that fails: "create", "start", "page", or none
    const char* absent;  // a driver call the refusal keeps from being made
  };
  const Case cases[] = {
      {DOCUMENTEVENT_CREATEDCPRE, "create", "DrvEnablePDEV"},
      {DOCUMENTEVENT_STARTDOCPRE, "start", "DrvStartDoc"},
      {DOCUMENTEVENT_STARTDOCPOST, "start", ""},
      {DOCUMENTEVENT_STARTPAGE, "page", "DrvStartPage"},
      {DOCUMENTEVENT_ENDPAGE, "page", "DrvSendPage"},
      {DOCUMENTEVENT_ENDDOCPRE, "", ""},
      {DOCUMENTEVENT_ENDDOCPOST, "", ""},
      {DOCUMENTEVENT_DELETEDC, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string step = c.step;
    // Each round overwrites the setting of the round before, so one event at a time is refused.
    // The calls() after it drops what earlier rounds logged.
    fail_(c.event, ERROR_ACCESS_DENIED);
    calls();
    DWORD err = 0, job = 0;
    {
      auto dc = open_ui(&err);
      if (step == "create") {
        EXPECT_FALSE(dc);
        EXPECT_EQ(err, DWORD(ERROR_ACCESS_DENIED));
      } else {
        ASSERT_TRUE(dc) << err;
        SetLastError(0);
        job = dc->start_doc(u"refused");
        if (step == "start") {
          EXPECT_EQ(job, 0u);
          EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
          // This also holds for STARTDOCPOST, where the driver had already begun the document: the
          // caller must not be left with half a job.
          EXPECT_FALSE(dc->in_document());
        } else {
          ASSERT_NE(job, 0u);
          DisplayList page;
          page.fill_rect(RECTL{10, 10, 50, 50}, Brush::grey(0));
          SetLastError(0);
          // Only STARTPAGE and ENDPAGE can stop the page; in the rounds for the end events it goes
          // out as usual.
          EXPECT_EQ(dc->end_page(page), step != "page");
          EXPECT_EQ(dc->pages_sent(), step == "page" ? 0u : 1u);
          if (step == "page") {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
          }
          // The end events cannot stop a document from ending.
          EXPECT_TRUE(dc->end_doc());
        }
      }
    }
    // Read after the context has left its scope, so that the DELETEDC raised by its destructor is
    // included.
    const auto seen = calls();
    if (*c.absent) {
      EXPECT_EQ(std::find(seen.begin(), seen.end(), c.absent), seen.end());
    }
    // Only a context that came to be is deleted; a job refused after it began is aborted.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "DELETEDC nodc in 0 out 0"), step == "create" ? 0 : 1);
    // By the time this event fails DrvStartDoc has been called, so the document must be aborted
    // and the driver told once that it ended.
    if (c.event == DOCUMENTEVENT_STARTDOCPOST) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), "ABORTDOC nodc in 0 out 0"), seen.end());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "DrvEndDoc"), 1);
    }
    // After a refused CREATEDCPRE no context exists, so the matching POST event must not be raised
    // either.
    if (step == "create") {
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                              [](const std::string& s) { return s.rfind("CREATEDCPOST", 0) == 0; }),
                0);
    }
  }
}

TEST_F(DocumentEventTest, TheDriverUiMayGiveTheContextItsOwnDevmode) {
  replace_(TRUE, 7);
  DWORD err = 0;
  // Two copies are asked for and the UI answers with seven, so the values below show which DEVMODE
  // won.
  auto dc = open_ui(&err, 2);
  ASSERT_TRUE(dc) << err;
  // The size is checked before the signature behind the public part is read.
  ASSERT_GE(dc->devmode().size(), sizeof(DEVMODEW) + 8);
  EXPECT_EQ(reinterpret_cast<const DEVMODEW*>(dc->devmode().data())->dmCopies, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dc->devmode().data()) + sizeof(DEVMODEW), 4), "HUI!");
  // The job is made with the DC's DEVMODE.
  const DWORD job = dc->start_doc(u"given");
  ASSERT_NE(job, 0u);
  DWORD need = 0;
  // The first call has no buffer and is made only to learn the size needed; the second fills the
  // buffer. pDevMode points into info, so the vector must outlive the checks on it.
  GetJobW(dc->printer(), job, 2, nullptr, 0, &need);
  std::vector<BYTE> info(need);
  ASSERT_TRUE(GetJobW(dc->printer(), job, 2, info.data(), need, &need));
  const auto* ji = reinterpret_cast<const JOB_INFO_2W*>(info.data());
  ASSERT_NE(ji->pDevMode, nullptr);
  EXPECT_EQ(ji->pDevMode->dmCopies, 7);
  auto seen = calls();
  // A DEVMODE supplied by the UI shows as its copy count in this event; where none was supplied
  // the log has a dash.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CREATEDCPOST nodc in " + std::to_string(sizeof(void*)) +
                                                    " out 0 devmode 7"),
            seen.end());
  EXPECT_TRUE(dc->end_doc());
}

TEST_F(DocumentEventTest, TheSpoolerAnswersForAQueueWithoutTheEvent) {
  struct Case {
    const char16_t* printer;
    int want;
  };
  // The plain printer's driver UI library is the rendering driver itself, which has no such export.
  for (const Case& c : {Case{kPrinter, DOCUMENTEVENT_UNSUPPORTED}, Case{kUiPrinter, DOCUMENTEVENT_SUCCESS}}) {
    HANDLE h = nullptr;
    // OpenPrinterW takes a non-const string, hence the cast on the literal.
    ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(c.printer), &h, nullptr));
    for (int round = 0; round < 2; ++round)  // the library is looked for once per handle
      EXPECT_EQ(DocumentEvent(h, nullptr, DOCUMENTEVENT_STARTPAGE, 0, nullptr, 0, nullptr), c.want);
    ClosePrinter(h);
  }
  // The address of a local variable is no printer handle; the answer must be a failure, distinct
  // from the unsupported reply of a queue that lacks the export.
  int stale = 0;
  EXPECT_EQ(DocumentEvent(&stale, nullptr, DOCUMENTEVENT_STARTPAGE, 0, nullptr, 0, nullptr), DOCUMENTEVENT_FAILURE);
}

// A DC made through CreateDCW has a handle, unlike a DeviceContext opened directly. CREATEDCPRE
// still comes without one, as the DC does not exist yet; CREATEDCPOST and DELETEDC carry it.
TEST_F(DocumentEventTest, AGdiPrinterDcCarriesItsHandle) {
  calls();
  DEVMODEW dm = devmode();
  HDC hdc = CreateDCW(u"WINSPOOL", kUiPrinter, nullptr, &dm);
  ASSERT_NE(hdc, nullptr);
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().rfind("CREATEDCPRE nodc", 0), 0u) << seen.front();
  // This path reports ic 1, where opening a DeviceContext directly was logged with ic 0.
  EXPECT_NE(seen.front().find("ic 1"), std::string::npos) << seen.front();
  EXPECT_EQ(seen.back(), "CREATEDCPOST dc in " + std::to_string(sizeof(void*)) + " out 0 devmode -");
  EXPECT_TRUE(DeleteDC(hdc));
  seen = calls();
  ASSERT_FALSE(seen.empty());
  // The event is raised before the driver is taken down, so it must be the first entry.
  EXPECT_EQ(seen.front(), "DELETEDC dc in 0 out 0");

  // Refused, CreateDCW fails with the driver UI's reason.
  fail_(DOCUMENTEVENT_CREATEDCPRE, ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(CreateDCW(u"WINSPOOL", kUiPrinter, nullptr, &dm), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

}  // namespace
