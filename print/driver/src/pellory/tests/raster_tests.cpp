// The grey primitives, halftoning against a reference made from the matrix, the test-chart
// tweak and the sheet steps of the pipeline.
#include <halftone.h>
#include <pdev.h>
#include <raster.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace pellory;

namespace {

using Image = std::vector<BYTE>;

// 0, 1, 2, ... row by row.
Image Ramp(LONG w, LONG h) {
  Image img(static_cast<size_t>(w) * h);
  // The cast wraps at 256, so a larger picture repeats: at 64 wide, row 4 holds the same bytes as
  // row 0.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<BYTE>(i);
  return img;
}

BYTE At(const Image& img, LONG w, LONG x, LONG y) { return img[static_cast<size_t>(y) * w + x]; }

TEST(Primitives, QuarterTurns) {
  // Odd sizes reach the tail loops; 48 x 35 the blocked path and both tails; heights of whole
  // 64-row strips the streaming path.
  const SIZEL sizes[] = {{3, 2}, {48, 35}, {17, 64}, {64, 64}, {80, 192}, {192, 128}};
  for (SIZEL s : sizes) {
    for (BOOL cw : {FALSE, TRUE}) {
      Image img = Ramp(s.cx, s.cy), before = img;
      ASSERT_TRUE(RotateQuarter(img.data(), s.cx, s.cy, cw));
      LONG nw = s.cy;  // the turned image is as wide as the old one was high
      for (LONG r = 0; r < s.cx; ++r)
        for (LONG c = 0; c < s.cy; ++c) {
          // A clockwise turn reads source column r from the bottom up, the other way reads source
          // column cx - 1 - r from the top down. The 3 x 2 ramp becomes 3 0 / 4 1 / 5 2 clockwise
          // and 2 5 / 1 4 / 0 3 anticlockwise.
          BYTE want = cw ? At(before, s.cx, r, s.cy - 1 - c) : At(before, s.cx, s.cx - 1 - r, c);
          ASSERT_EQ(At(img, nw, c, r), want) << s.cx << "x" << s.cy << " cw " << cw << " at " << r << "," << c;
        }
      // Four turns one way give the picture back.
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(RotateQuarter(img.data(), i % 2 ? s.cx : s.cy, i % 2 ? s.cy : s.cx, cw));
      // The width and height passed swap with each of the three turns, since the first left the
      // picture s.cy wide; after the fourth it is s.cx wide again.
      EXPECT_EQ(img, before);
    }
  }
  Image tiny = Ramp(2, 2);
  EXPECT_FALSE(RotateQuarter(nullptr, 2, 2, TRUE));
  EXPECT_FALSE(RotateQuarter(tiny.data(), 0, 2, TRUE));
  EXPECT_FALSE(RotateQuarter(tiny.data(), 2, -1, FALSE));
  EXPECT_EQ(tiny, Ramp(2, 2));
}

TEST(Primitives, HalfTurnMirrorInvertLighten) {
  Image img = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(RotateHalf(img.data(), 3, 2));
  EXPECT_EQ(img, (Image{6, 5, 4, 3, 2, 1}));
  ASSERT_TRUE(MirrorRows(img.data(), 3, 2));
  EXPECT_EQ(img, (Image{4, 5, 6, 1, 2, 3}));
  Image v = {0, 100, 255};
  ASSERT_TRUE(InvertImage(v.data(), v.size()));
  EXPECT_EQ(v, (Image{255, 155, 0}));
  Image l = {0, 100, 255};
  ASSERT_TRUE(LightenImage(l.data(), l.size(), 30));
  EXPECT_EQ(l, (Image{30, 118, 255}));  // 225 / 255 * 100 + 30 = 118.2
  EXPECT_FALSE(RotateHalf(nullptr, 3, 2));
  EXPECT_FALSE(MirrorRows(img.data(), 3, 0));
  EXPECT_FALSE(InvertImage(nullptr, 3));
}

TEST(Primitives, Centring) {
  Image src = {1, 2, 3, 4};  // two rows of two
  Image rows(2 * 5, 0);
  ASSERT_TRUE(CentreRows(src.data(), 2, 2, rows.data(), 5));
  // Three rows are spare: one goes above the picture and two below it.
  EXPECT_EQ(rows, (Image{255, 255, 1, 2, 3, 4, 255, 255, 255, 255}));
  EXPECT_FALSE(CentreRows(src.data(), 2, 2, rows.data(), 1));

  Image cols(5 * 2, 0);
  ASSERT_TRUE(CentreColumns(src.data(), 2, 2, cols.data(), 5));
  EXPECT_EQ(cols, (Image{255, 1, 2, 255, 255, 255, 3, 4, 255, 255}));
  EXPECT_FALSE(CentreColumns(src.data(), 2, 2, cols.data(), 1));
}

TEST(Primitives, CellBorder) {
  const LONG w = 40, h = 30;
  Image img(w * h, 0xFF);
  ASSERT_TRUE(DrawCellBorder(img.data(), w, h, 8, 5, 1, 0));
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      // With inset 8 and thickness 5 the outer edge spans x 8 to 31 and y 8 to 21, the hollow x 13
      // to 26 and y 13 to 16; the ink lies between the two.
      bool inside_outer = x >= 8 && x < w - 8 && y >= 8 && y < h - 8;
      bool inside_inner = x >= 13 && x < w - 13 && y >= 13 && y < h - 13;
      ASSERT_EQ(At(img, w, x, y), inside_outer && !inside_inner ? 0 : 0xFF) << x << "," << y;
    }
  struct {
    LONG inset, thickness, style;
  } refused[] = {{0, 5, 1}, {101, 5, 1}, {8, 0, 1}, {8, 51, 1}, {8, 5, 2}, {12, 5, 1}};
  // The last entry would need 2 * (12 + 5) = 34 rows of the 30 there are. A refusal must come
  // before the first pixel is drawn, hence the fresh picture compared afterwards.
  for (auto& r : refused) {
    Image untouched(w * h, 0xFF);
    EXPECT_FALSE(DrawCellBorder(untouched.data(), w, h, r.inset, r.thickness, r.style, 0)) << r.inset;
    EXPECT_EQ(untouched, Image(w * h, 0xFF));
  }
}

// The bit the rule gives a pixel: 600 dpi one bit, 1200 dpi a level.
int Reference(BYTE pixel, LONG x, LONG y, bool dpi1200) {
  int t = HalftoneMatrix[y % 16][x % 16];
  if (!dpi1200) return pixel < t ? 1 : 0;
  // Black skips the threshold: without that, a threshold of 192 or more would leave 63 or less and
  // drop it below level 3. For other greys max stops the difference going negative: grey 200 under
  // threshold 60 gives 55 - 60, so 0.
  int v = pixel == 0 ? 255 : std::max(0, 255 - pixel - t);
  // Grey 200 leaves 54 under threshold 1, which is level 2; under threshold 40 it leaves 15, which
  // is level 1.
  return v == 0 ? 0 : v <= 23 ? 1 : v <= 63 ? 2 : 3;
}

TEST(Halftone, MatchesTheMatrixRuleInBothModes) {
  const LONG w = 96, h = 40;
  std::mt19937 rng(7);
  Image img(w * h);
  for (auto& p : img) p = static_cast<BYTE>(rng());
  for (bool dpi1200 : {false, true}) {
    LONG row = dpi1200 ? w / 4 : w / 8;
    // The 0xAA fill has both set and clear bits, so pixels that the halftoning merely ORs in or
    // skips can show up as wrong.
    std::vector<BYTE> out(static_cast<size_t>(row) * h, 0xAA);
    EXPECT_EQ(HalftonePage(img.data(), w, h, out.data(), dpi1200 ? 1200 : 600), 0u);
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        BYTE b = out[static_cast<size_t>(y) * row + (dpi1200 ? x / 4 : x / 8)];
        // The leftmost pixel sits in the highest bits: x = 5 is bits 5 and 4 of byte 1 at 1200
        // dpi, and bit 2 of byte 0 at 600.
        int got = dpi1200 ? (b >> (6 - 2 * (x % 4))) & 3 : (b >> (7 - x % 8)) & 1;
        ASSERT_EQ(got, Reference(At(img, w, x, y), x, y, dpi1200)) << x << "," << y << " 1200 " << dpi1200;
      }
  }
}

TEST(Halftone, FlatPages) {
  const LONG w = 32, h = 16;
  struct {
    BYTE grey;
    LONG quality;
    // Level 3 sets two bits, hence 2 * w * h for black at 1200 dpi. For grey 128, 122 of the
    // matrix's 256 thresholds lie above 128, and the 32 x 16 page holds the matrix twice, so 244.
    int ones;  // bits set in the whole bitmap
  } cases[] = {{255, 600, 0}, {255, 1200, 0}, {0, 600, w * h}, {0, 1200, 2 * w * h}, {128, 600, 122 * 2}};
  for (auto& c : cases) {
    Image img(w * h, c.grey);
    std::vector<BYTE> out(c.quality == 1200 ? w * h / 4 : w * h / 8, 0);
    HalftonePage(img.data(), w, h, out.data(), c.quality);
    int ones = 0;
    for (BYTE b : out) ones += __builtin_popcount(b);
    EXPECT_EQ(ones, c.ones) << "grey " << int(c.grey) << " at " << c.quality;
  }
  // 1200 dpi, grey 200: threshold 1 (row 3, column 4) and 6 (0, 0) give level 2, 55 (1, 0) level 0.
  EXPECT_EQ(Reference(200, 4, 3, true), 2);
  Image img(w * h, 200);
  std::vector<BYTE> out(w * h / 4, 0);
  HalftonePage(img.data(), w, h, out.data(), 1200);
  EXPECT_EQ((out[3 * 8 + 1] >> 6) & 3, 2);  // x 4 of row 3
  EXPECT_EQ((out[0] >> 6) & 3, 2);
  EXPECT_EQ((out[8] >> 6) & 3, 0);
  // A null picture returns 0 as a halftoned page does, so the result does not tell them apart.
  EXPECT_EQ(HalftonePage(nullptr, w, h, out.data(), 600), 0u);
}

// A bitmap that is the test chart: every region holds a count inside its range.
struct Chart {
  static constexpr LONG kW = 4736, kH = 6784;
  std::vector<BYTE> bits = std::vector<BYTE>(static_cast<size_t>(kW / 8) * kH, 0);
  void Set(LONG x, LONG y) { bits[static_cast<size_t>(y) * (kW / 8) + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8)); }
  bool Get(LONG x, LONG y) const { return (bits[static_cast<size_t>(y) * (kW / 8) + x / 8] >> (7 - x % 8)) & 1; }
  // n dots in the rectangle, row by row from its top-left corner.
  void Fill(LONG x, LONG y, LONG w, LONG n) {
    // The start is rounded down to a whole byte, so x 2367 starts at 2360. Setting 1100 dots in
    // rows of 397 fills two rows and 306 dots of the third.
    for (LONG i = 0; i < n; ++i) Set(x / 8 * 8 + i % w, y + i / w);
  }
  Chart() {
    Fill(2367, 581, 397, 1100);
    for (auto [x, y] : {std::pair{255, 936}, {4281, 936}, {255, 6265}, {4281, 6265}, {1304, 3955}})
      Fill(x, y, 227, 26000);
    Fill(4153, 3856, 369, 110000);
  }
};

TEST(TestChart, ThickensTheAreaOnAMatch) {
  Chart c;
  c.Set(1700, 700);  // a lone dot inside the area
  c.Set(1500, 700);  // and one outside it
  Chart before = c;
  AdjustTestChart(c.bits.data(), Chart::kW, Chart::kH, 600);
  for (LONG y = 699; y <= 701; ++y)
    for (LONG x = 1699; x <= 1701; ++x) EXPECT_TRUE(c.Get(x, y)) << x << "," << y;
  EXPECT_FALSE(c.Get(1501, 700));
  // Growth is one pixel each way from the original dots; if added dots grew in turn, this one
  // would be set too.
  EXPECT_FALSE(c.Get(1702, 700));
  // Region 0 overlaps the area: its dots grew too, nothing left the area.
  size_t changed = 0;
  for (size_t i = 0; i < c.bits.size(); ++i) changed += c.bits[i] != before.bits[i];
  EXPECT_GT(changed, 0u);
  for (LONG y = 0; y < Chart::kH; y += 97) EXPECT_EQ(c.Get(1601, y), before.Get(1601, y)) << y;
}

TEST(TestChart, LeftAloneWhenItIsNotTheChart) {
  struct {
    const char* name;
    LONG width;
    LONG quality;
    bool spoil;
  } cases[] = {{"too narrow", 4454, 600, false}, {"region 6 short", 4736, 600, true}, {"1200 dpi", 4736, 1200, false}};
  for (auto& k : cases) {
    Chart c;
    if (k.spoil) {
      // 99999 dots in region 6.
      LONG x0 = 4153 / 8 * 8;
      // Fill can only add dots, so the constructor's 110000 are cleared first. They reach into the
      // 299th row, inside the 368 cleared here.
      for (LONG y = 3856; y < 3856 + 368; ++y)
        for (LONG x = x0; x < x0 + 369; ++x) c.bits[static_cast<size_t>(y) * (Chart::kW / 8) + x / 8] &= ~(0x80 >> (x % 8));
      c.Fill(4153, 3856, 369, 99999);
    }
    // On a match this dot would grow to 3 x 3, so an unchanged bitmap shows that the adjustment
    // did not run.
    c.Set(1700, 700);
    Chart before = c;
    AdjustTestChart(c.bits.data(), k.width, Chart::kH, k.quality);
    EXPECT_EQ(c.bits, before.bits) << k.name;
  }
}

// ---- the sheet steps ----

struct Sheet {
  DriverPdev pdev{};
  Image bits;
  Sheet(LONG w, LONG h, SHORT orientation = DMORIENT_PORTRAIT) {
    bits = Ramp(w, h);
    // The record borrows the buffer of bits, so bits must not be resized, nor the Sheet copied,
    // while pdev is in use.
    pdev.sheet_bits = bits.data();
    pdev.sheet_width = w;
    pdev.sheet_height = h;
    pdev.orientation = orientation;
    pdev.pages_per_sheet = 1;
    pdev.printer_paper_code = 1;
  }
};

TEST(PageEffects, InOrder) {
  struct {
    DWORD effects;
    SHORT orientation;
    // Landscape and two pages a sheet each swap the mirror's axis, so having both brings back the
    // left-to-right one.
    DWORD pps;
    Image want;  // of the ramp 0..5 as 3 x 2
  } cases[] = {
      {kEffectNegative, 1, 1, {255, 254, 253, 252, 251, 250}},
      {kEffectRotate180, 1, 1, {5, 4, 3, 2, 1, 0}},
      {kEffectNegative | kEffectRotate180, 1, 1, {250, 251, 252, 253, 254, 255}},
      {kEffectMirror, 1, 1, {2, 1, 0, 5, 4, 3}},
      {kEffectMirror, 2, 1, {3, 4, 5, 0, 1, 2}},  // landscape: a flip top to bottom
      {kEffectMirror, 1, 2, {3, 4, 5, 0, 1, 2}},
      {kEffectMirror, 2, 2, {2, 1, 0, 5, 4, 3}},
  };
  for (auto& c : cases) {
    Sheet s(3, 2, c.orientation);
    s.pdev.effects = c.effects;
    s.pdev.pages_per_sheet = c.pps;
    ApplyPageEffects(&s.pdev);
    EXPECT_EQ(s.bits, c.want) << "effects " << c.effects << " orientation " << c.orientation << " pps " << c.pps;
  }
}

TEST(DuplexSide, TurnsTheBackSide) {
  // Other papers: only the back of a long-edge turn is turned, by half.
  struct {
    DWORD mode, sent;
    bool turned;
  } plain[] = {{2, 1, true}, {2, 0, false}, {1, 1, false}, {0, 1, false}};
  for (auto& c : plain) {
    Sheet s(3, 2);
    s.pdev.duplex_mode = c.mode;
    s.pdev.sheets_sent = c.sent;
    SIZEL image{3, 2}, paper{10, 20};
    OrientForDuplexSide(&s.pdev, &image, &paper);
    // A 3 x 2 ramp differs from its half turn, so comparing with the untouched ramp tells whether
    // it was turned.
    EXPECT_EQ(s.bits == Ramp(3, 2), !c.turned) << "mode " << c.mode << " sent " << c.sent;
    EXPECT_EQ(image.cx, 3);
    EXPECT_EQ(paper.cx, 10);
  }
  // A5 fed short edge first: always a quarter turn, its direction by side, mode and layout.
  struct {
    // In these cases landscape or two pages a sheet gives a clockwise turn, and plain portrait the
    // other way. The back in mode 1 reverses this: portrait there goes clockwise, landscape
    // anticlockwise. The back in mode 2 turns as a front does.
    DWORD mode, sent, pps;
    SHORT orientation;
    bool clockwise;
  } a5[] = {{0, 0, 1, 2, true},  {0, 0, 1, 1, false}, {0, 1, 2, 1, true},  {1, 1, 1, 1, true},
            {1, 1, 1, 2, false}, {2, 1, 1, 2, true},  {2, 1, 1, 1, false}, {2, 0, 2, 1, true}};
  for (auto& c : a5) {
    Sheet s(3, 2, c.orientation);
    s.pdev.printer_paper_code = kPrinterCodeA5Rotated;
    s.pdev.duplex_mode = c.mode;
    s.pdev.sheets_sent = c.sent;
    s.pdev.pages_per_sheet = c.pps;
    SIZEL image{3, 2}, paper{10, 20};
    OrientForDuplexSide(&s.pdev, &image, &paper);
    Image want = Ramp(3, 2);
    RotateQuarter(want.data(), 3, 2, c.clockwise);
    EXPECT_EQ(s.bits, want) << "mode " << c.mode << " sent " << c.sent << " orientation " << c.orientation;
    EXPECT_EQ(image.cx, 2);
    EXPECT_EQ(image.cy, 3);
    EXPECT_EQ(paper.cx, 20);
    EXPECT_EQ(paper.cy, 10);
  }
}

TEST(ZoomedPage, LandsInItsCorner) {
  enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
  // Code 18 puts the back in mode 1 in the corner diagonally opposite the front's, code 1 the back
  // in mode 2. So landscape at 18 goes from top left to bottom right in mode 1, while its mode 2
  // back stays top left.
  struct {
    WORD printer_code;
    SHORT orientation;
    DWORD mode, sent;
    Corner corner;
  } cases[] = {
      {18, 2, 1, 1, BottomRight}, {18, 2, 1, 0, TopLeft},    {18, 2, 2, 1, TopLeft},
      {18, 1, 1, 1, TopRight},    {18, 1, 0, 0, BottomLeft}, {1, 2, 2, 1, TopRight},
      {1, 2, 0, 0, BottomLeft},   {1, 1, 2, 1, BottomRight}, {1, 1, 1, 1, TopLeft},
  };
  for (auto& c : cases) {
    Sheet s(2, 2, c.orientation);
    s.pdev.printer_paper_code = c.printer_code;
    s.pdev.duplex_mode = c.mode;
    s.pdev.sheets_sent = c.sent;
    Image target(4 * 3, 0xFF);
    PlaceZoomedPage(&s.pdev, 4, 3, SIZEL{2, 2}, target.data());
    // The page leaves two spare columns and one spare row, so the far corners start at x 2 and y
    // 1.
    LONG ox = (c.corner == TopRight || c.corner == BottomRight) ? 2 : 0;
    LONG oy = (c.corner == BottomLeft || c.corner == BottomRight) ? 1 : 0;
    Image want(4 * 3, 0xFF);
    for (LONG y = 0; y < 2; ++y)
      for (LONG x = 0; x < 2; ++x) want[(oy + y) * 4 + ox + x] = static_cast<BYTE>(y * 2 + x);
    EXPECT_EQ(target, want) << "code " << c.printer_code << " orientation " << c.orientation << " mode " << c.mode
                            << " sent " << c.sent;
  }
}

}  // namespace
