// The printed watermark end to end: a staged root whose queues carry a default DEVMODE made by the
// settings core with a watermark record, printed to through printdoc and read back sheet by sheet
// with jbgtopbm (PJL stripes, ZjStream pages). The watermark is what the marked sheets have black
// that the same pages printed without one do not.
#include "watermark_e2e.h"

namespace {

// "Confidential" on both queues: on a white page its ink is centred (the middle of its box) and
// rises at 45 degrees, grey 178 halftoned inside the glyphs; over the document's black bars the
// page's black stays, in one job of four sheets.
TEST_F(WatermarkEndToEnd, ConfidentialIsCentredAtFortyFiveDegreesInLightGrey) {
  for (const std::string& queue : {kZjsQueue, kPjlQueue}) {
    SCOPED_TRACE(queue);
    Pair white = print_both(queue, confidential(), grey_page(255));
    ASSERT_EQ(white.marked.size(), 1u);
    const Sheet &m = white.marked[0], &o = white.plain[0];
    ASSERT_EQ(m.w, o.w);
    ASSERT_EQ(m.h, o.h);
    Ink k = mark_of(m, o);
    ASSERT_GT(k.n, 100000);
    EXPECT_NEAR((k.x0 + k.x1) / 2.0, m.w / 2.0, 0.02 * m.w);
    EXPECT_NEAR((k.y0 + k.y1) / 2.0, m.h / 2.0, 0.02 * m.h);
    EXPECT_NEAR(k.angle, 45.0, 3.0);
    EXPECT_NEAR(glyph_share(m, o), 0.30, 0.05);
    std::printf("ink %ld px, box middle (%.0f, %.0f), centroid (%.0f, %.0f) on %ld x %ld, axis %.2f deg, glyph share %.3f\n",
                k.n, (k.x0 + k.x1) / 2.0, (k.y0 + k.y1) / 2.0, k.cx, k.cy, m.w, m.h, k.angle, glyph_share(m, o));

    Pair doc = print_both(queue, confidential(), document());
    ASSERT_EQ(doc.marked.size(), 4u);
    for (size_t i = 0; i < doc.marked.size(); ++i) {
      SCOPED_TRACE("sheet " + std::to_string(i + 1));
      ASSERT_GT(mark_of(doc.marked[i], doc.plain[i]).n, 100000);
      EXPECT_NEAR(mark_of(doc.marked[i], doc.plain[i]).angle, 45.0, 3.0);
      EXPECT_EQ(lost_black(doc.marked[i], doc.plain[i]), 0);
    }
  }
}

// Angle 0 in the centre: level, the text's middle on the page's; Position 10 puts that middle at
// its offsets. At 54 points the text fits the page wherever it is put.
TEST_F(WatermarkEndToEnd, LevelTextSitsAtTheCentreOrAtItsOffsets) {
  struct Case {
    WORD position, x, y;
  };
  for (const Case& c : {Case{5, 50, 50}, Case{10, 30, 70}}) {
    SCOPED_TRACE(c.position);
    WatermarkRecord r = confidential();
    r.Angle = 0;
    r.FontSize = 54;
    r.Position = c.position;
    r.OffsetX = c.x;
    r.OffsetY = c.y;
    Pair p = print_both(kZjsQueue, r, "--test-page");
    ASSERT_EQ(p.marked.size(), 1u);
    const Sheet &m = p.marked[0], &o = p.plain[0];
    Ink k = mark_of(m, o);
    ASSERT_GT(k.n, 10000);
    EXPECT_NEAR(k.angle, 0.0, 3.0);
    // The ink box's middle: the text's cell is centred on the point, its capitals a little above.
    EXPECT_NEAR((k.x0 + k.x1) / 2.0, m.w * c.x / 100.0, 0.01 * m.w);
    EXPECT_NEAR((k.y0 + k.y1) / 2.0, m.h * c.y / 100.0, 0.01 * m.h);
  }
}

// The first page only: the later pages print as they do unmarked, and of a poster page only the
// first band (its first sheet) carries the mark.
TEST_F(WatermarkEndToEnd, FirstPageOnlyMarksTheFirstPageOrBand) {
  {
    Pair p = print_both(kPjlQueue, confidential(), document(), 1, true);
    ASSERT_EQ(p.marked.size(), 4u);
    EXPECT_GT(mark_of(p.marked[0], p.plain[0]).n, 100000);
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(p.marked[i] == p.plain[i]) << "sheet " << i + 1;
  }
  for (bool first_only : {true, false}) {
    SCOPED_TRACE(first_only ? "first page only" : "every page");
    Pair p = print_both(kZjsQueue, confidential(), "--test-page", 22, first_only);
    ASSERT_EQ(p.marked.size(), 4u);
    EXPECT_GT(mark_of(p.marked[0], p.plain[0]).n, 10000);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(p.marked[i] == p.plain[i], first_only) << "band " << i + 1;
  }
}

// Four pages to a sheet: a mark in each cell, centred there, at half the size it has on a page of
// its own relative to that page.
TEST_F(WatermarkEndToEnd, FourPagesPerSheetCarryFourMarksAtHalfSize) {
  Pair one = print_both(kZjsQueue, confidential(), document());
  ASSERT_EQ(one.marked.size(), 4u);
  const Ink whole = mark_of(one.marked[0], one.plain[0]);
  const double whole_share = whole.length / one.marked[0].w;
  Pair p = print_both(kZjsQueue, confidential(), document(), 4);
  ASSERT_EQ(p.marked.size(), 1u);
  const Sheet &m = p.marked[0], &o = p.plain[0];
  for (int cell = 0; cell < 4; ++cell) {
    SCOPED_TRACE("cell " + std::to_string(cell));
    const long x0 = cell % 2 * m.w / 2, y0 = cell / 2 * m.h / 2;
    Ink k = mark_of(m, o, x0, y0, x0 + m.w / 2, y0 + m.h / 2);
    ASSERT_GT(k.n, 1000);
    EXPECT_NEAR(k.cx, x0 + m.w / 4.0, 0.03 * m.w);
    EXPECT_NEAR(k.cy, y0 + m.h / 4.0, 0.03 * m.h);
    EXPECT_NEAR(k.angle, 45.0, 3.0);
    // Relative to its cell (half the page wide) the mark is half as long as a whole page's.
    EXPECT_NEAR(k.length / (m.w / 2.0), whole_share / 2, 0.1 * whole_share);
  }
  EXPECT_EQ(lost_black(m, o), 0);
}

// A picture whose left half is black: on white paper the left half of the page turns black and
// the right stays white; transparent, on a grey page, the grey under the black half is lightened
// away and the rest stays as it was.
TEST_F(WatermarkEndToEnd, APictureIsStretchedOverThePage) {
  write("half.bmp", bmp24(64, 90, [](long x, long) { return x < 32 ? 0 : 255; }));
  {
    Pair p = print_both(kZjsQueue, picture(win_file("half.bmp"), false), grey_page(255));
    ASSERT_EQ(p.marked.size(), 1u);
    const Sheet& m = p.marked[0];
    const Ink left = ink_of(m.w, m.h, [&](long x, long y) { return m.black(x, y); }, 0, 0, m.w / 2 - 8, m.h);
    const Ink right = ink_of(m.w, m.h, [&](long x, long y) { return m.black(x, y); }, m.w / 2 + 8, 0, m.w, m.h);
    EXPECT_EQ(left.n, (m.w / 2 - 8) * m.h);
    EXPECT_EQ(right.n, 0);
  }
  {
    Pair p = print_both(kZjsQueue, picture(win_file("half.bmp"), true), grey_page(128));
    ASSERT_EQ(p.marked.size(), 1u);
    const Sheet &m = p.marked[0], &o = p.plain[0];
    // Within the grey picture of the page (printdoc fits it, leaving white margins).
    const Ink grey = ink_of(o.w, o.h, [&](long x, long y) { return o.black(x, y); });
    const long top = grey.y0 + 16, bottom = grey.y1 - 16;
    auto black_in = [&](const Sheet& s, long x0, long x1) {
      return ink_of(s.w, s.h, [&](long x, long y) { return s.black(x, y); }, x0, top, x1, bottom).n;
    };
    const long left = std::max(grey.x0 + 16, 0L), right = std::min(grey.x1 - 16, m.w);
    ASSERT_GT(black_in(o, left, m.w / 2 - 8), 0);
    EXPECT_EQ(black_in(m, left, m.w / 2 - 8), 0);
    EXPECT_EQ(black_in(m, m.w / 2 + 8, right), black_in(o, m.w / 2 + 8, right));
  }
}

// A BMP whose stored size is a byte off, a missing file, and the port of a scanner that opens but
// has nothing to send: each page prints as it does without a watermark, and soon.
TEST_F(WatermarkEndToEnd, AnUnusablePicturePrintsThePagePlain) {
  std::string good = bmp24(64, 90, [](long x, long) { return x < 32 ? 0 : 255; });
  std::string off = good;
  off[2] = char(uint8_t(off[2]) + 1);
  write("off.bmp", off);
  // A scanner on port 0 that opens and then has nothing to read.
  winp::testing::SimDevicesProcess device;
  const std::string ready = device.start(SIMDEVICES_PATH, dir_ + "/root",
                                         "usb 0\n  descriptor 0x1234 0x0EF0 0x0105 0x0409\n"
                                         "  pipe 0 bulk in 0x81 512\n  pipe 1 bulk out 0x01 512\n",
                                         "scanner.txt");
  ASSERT_NE(ready.find("ready"), std::string::npos) << ready;
  std::vector<Sheet> plain;
  set_default(kPjlQueue, WatermarkRecord{});
  plain = print(kPjlQueue, "--test-page");
  ASSERT_EQ(plain.size(), 1u);
  for (const std::u16string& path : {win_file("off.bmp"), win_file("missing.bmp"), std::u16string(u"\\\\.\\Usbscan0")}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    set_default(kPjlQueue, picture(path, false));
    double seconds = 0;
    std::vector<Sheet> marked = print(kPjlQueue, "--test-page", &seconds);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_TRUE(marked[0] == plain[0]);
    EXPECT_LT(seconds, 30.0);
  }
}

}  // namespace
