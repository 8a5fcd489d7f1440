// Area fills, path fills and strokes, cosmetic lines and glyph text.
#include <cmath>

#include "bitmap.h"

using ddi_test::Bitmap;
using ddi_test::rect;

namespace {

// Owns the PATHOBJ built from the builder and deletes it at the end of the scope, so a failing
// ASSERT that leaves the test early still frees it.
struct Path {
  PATHOBJ* po;
  explicit Path(const winp::ddi::PathBuilder& b) : po(b.build()) {}
  ~Path() { winp::ddi::delete_path(po); }
};

// Owns a brush in the same way. Declare it before the drawing call that uses bo, because that
// pointer ends with this object.
struct Brush {
  BRUSHOBJ* bo;
  explicit Brush(BRUSHOBJ* b) : bo(b) {}
  ~Brush() { winp::ddi::delete_brush(bo); }
};

// Counts exact matches only; a pixel of some other shade adds nothing, so a total also catches
// wrong colours.
size_t count_lit(const Bitmap& b, ULONG v) {
  size_t n = 0;
  for (LONG y = 0; y < b.cy(); ++y)
    for (LONG x = 0; x < b.cx(); ++x) n += b.get(x, y) == v;
  return n;
}

// The corners span x 2 to 6 and y 1 to 4, but only columns 2 to 5 and rows 1 to 3 are lit: 12
// pixels. With the right and bottom edges left out, two shapes sharing an edge do not paint it
// twice.
TEST(DdiFill, RectanglePathCoversLeftAndTopEdgesOnly) {
  Bitmap page(8, 6, BMF_8BPP);
  Brush ink(winp::ddi::create_solid_brush(255));
  winp::ddi::PathBuilder pb;
  pb.move_to_px(2, 1).line_to_px(6, 1).line_to_px(6, 4).line_to_px(2, 4).close_figure();
  Path p(pb);
  // A MIX holds the foreground operation in its low byte and the background one in the next, hence
  // the same R2 code twice.
  ASSERT_TRUE(EngFillPath(page.so(), p.po, nullptr, ink.bo, nullptr, R2_COPYPEN | (R2_COPYPEN << 8), FP_ALTERNATEMODE));
  EXPECT_EQ(page.picture([](ULONG v) { return v == 255; }),
            "........\n"
            "..####..\n"
            "..####..\n"
            "..####..\n"
            "........\n"
            "........\n");
}

// Unlike a fill alone, the stroke also reaches column 6 and row 4. Three shades tell the results
// apart: 0 for the outline, 128 for the inside and 255 for the untouched page.
TEST(DdiFill, StrokeAndFillPutsTheOutlineOverTheInside) {
  Bitmap page(8, 6, BMF_8BPP);
  page.fill(255);
  Brush edge(winp::ddi::create_solid_brush(0)), inside(winp::ddi::create_solid_brush(128));
  winp::ddi::PathBuilder pb;
  pb.move_to_px(1, 1).line_to_px(6, 1).line_to_px(6, 4).line_to_px(1, 4).close_figure();
  Path p(pb);
  ASSERT_TRUE(EngStrokeAndFillPath(page.so(), p.po, nullptr, nullptr, edge.bo, nullptr, inside.bo, nullptr, R2_COPYPEN,
                                   FP_WINDINGMODE));
  EXPECT_EQ(page.picture([](ULONG v) { return v == 0; }),
            "........\n"
            ".######.\n"
            ".#....#.\n"
            ".#....#.\n"
            ".######.\n"
            "........\n");
  EXPECT_EQ(page.get(3, 2), 128u);
  EXPECT_EQ(page.get(7, 2), 255u);
}

TEST(DdiFill, SelfCrossingStarUnderBothFillRules) {
  // A five-pointed star drawn in one stroke: its centre is wound twice.
  winp::ddi::PathBuilder pb;
  // Steps of 144 degrees visit every second point of the pentagon: -90, 54, 198, 342, 486. That is
  // what makes the sides cross.
  for (int k = 0; k < 5; ++k) {
    double a = (-90 + k * 144) * M_PI / 180;
    // FIX coordinates are in sixteenths of a pixel. For k = 0 the point is (20, 2) in pixels,
    // stored as (320, 32).
    FIX x = (FIX)std::lround((20 + 18 * std::cos(a)) * 16), y = (FIX)std::lround((20 + 18 * std::sin(a)) * 16);
    if (k == 0)
      pb.move_to(x, y);
    else
      pb.line_to(x, y);
  }
  pb.close_figure();
  Path p(pb);
  Brush ink(winp::ddi::create_solid_brush(255));
  Bitmap alt(40, 40, BMF_8BPP), wind(40, 40, BMF_8BPP);
  ASSERT_TRUE(EngFillPath(alt.so(), p.po, nullptr, ink.bo, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  ASSERT_TRUE(EngFillPath(wind.so(), p.po, nullptr, ink.bo, nullptr, R2_COPYPEN, FP_WINDINGMODE));
  // A winding count of 2 is even, so the alternate rule treats the centre as outside, while the
  // winding rule fills whatever count is not zero.
  EXPECT_EQ(alt.get(20, 20), 0u) << "alternate leaves the centre open";
  EXPECT_EQ(wind.get(20, 20), 255u) << "winding fills the centre";
  for (const Bitmap* b : {&alt, &wind}) {
    EXPECT_EQ(b->get(20, 6), 255u) << "top point";
    EXPECT_EQ(b->get(3, 3), 0u) << "outside";
  }
  // Outside the centre the two agree.
  for (LONG y = 0; y < 40; ++y)
    for (LONG x = 0; x < 40; ++x)
      if (alt.get(x, y) == 255) {
        ASSERT_EQ(wind.get(x, y), 255u) << x << "," << y;
      }
  // The inner pentagon has a radius of about 6.9 pixels and so an area of about 112; a margin of
  // 40 leaves room for how edge pixels are rounded.
  EXPECT_GT(count_lit(wind, 255), count_lit(alt, 255) + 40);
}

// R2_NOT inverts the destination and takes nothing from the brush, so 0x0F turns into 0xF0
// whatever colour the brush has.
TEST(DdiFill, PaintUnderAComplexClipWithAMix) {
  Bitmap page(6, 3, BMF_8BPP);
  page.fill(0x0F);
  RECTL parts[] = {rect(0, 0, 2, 3), rect(4, 1, 6, 2)};
  CLIPOBJ* pco = winp::ddi::create_clip_rects(parts, 2);
  Brush any(winp::ddi::create_solid_brush(0));
  ASSERT_TRUE(EngPaint(page.so(), pco, any.bo, nullptr, R2_NOT | (R2_NOT << 8)));
  EXPECT_EQ(page.picture([](ULONG v) { return v == 0xF0; }),
            "##....\n"
            "##..##\n"
            "##....\n");
  // This pixel lies within the bounds of the whole clip but in neither rectangle, so it would
  // change if only the bounds were honoured.
  EXPECT_EQ(page.get(2, 1), 0x0Fu);
  EngDeleteClip(pco);
}

// Each line includes its start and leaves out its end, whichever way it runs. From (0,0) to (5,0)
// that is five pixels, and a line that ends where it starts draws none.
TEST(DdiLine, TheLastPixelIsNotDrawn) {
  struct Case {
    LONG x1, y1, x2, y2;
    std::vector<std::pair<LONG, LONG>> pixels;
  } cases[] = {
      {0, 0, 5, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {3, 3, 3, 0, {{3, 3}, {3, 2}, {3, 1}}},
      {0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {6, 1, 2, 1, {{6, 1}, {5, 1}, {4, 1}, {3, 1}}},
      {2, 2, 2, 2, {}},
  };
  Brush ink(winp::ddi::create_solid_brush(255));
  for (const Case& c : cases) {
    Bitmap page(8, 8, BMF_8BPP);
    ASSERT_TRUE(EngLineTo(page.so(), nullptr, ink.bo, c.x1, c.y1, c.x2, c.y2, nullptr, R2_COPYPEN));
    // The total together with the check of each listed pixel pins the exact set: nothing missing
    // and nothing extra.
    EXPECT_EQ(count_lit(page, 255), c.pixels.size()) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
    for (auto [x, y] : c.pixels) EXPECT_EQ(page.get(x, y), 255u) << x << "," << y;
  }
}

// Each side leaves its end to the next side, which starts there. The four sides give 5 + 4 + 5 + 4
// = 18 pixels, with no corner drawn twice.
TEST(DdiLine, ClosedStrokeDrawsEachCornerOnceAndHonoursTheClip) {
  // With an exclusive-or mix a pixel drawn twice would come back dark.
  winp::ddi::PathBuilder pb;
  pb.move_to_px(1, 1).line_to_px(6, 1).line_to_px(6, 5).line_to_px(1, 5).close_figure();
  Path p(pb);
  Brush ink(winp::ddi::create_solid_brush(255));
  Bitmap page(8, 7, BMF_8BPP);
  LINEATTRS la{};
  ASSERT_TRUE(EngStrokePath(page.so(), p.po, nullptr, nullptr, ink.bo, nullptr, &la, R2_XORPEN));
  EXPECT_EQ(page.picture([](ULONG v) { return v == 255; }),
            "........\n"
            ".######.\n"
            ".#....#.\n"
            ".#....#.\n"
            ".#....#.\n"
            ".######.\n"
            "........\n");
  EXPECT_EQ(count_lit(page, 255), 18u);

  // The far edges of a rectangular clip are exclusive.
  page.fill(0);
  CLIPOBJ* pco = winp::ddi::create_clip_rect(rect(1, 1, 6, 5));
  ASSERT_TRUE(EngStrokePath(page.so(), p.po, pco, nullptr, ink.bo, nullptr, &la, R2_COPYPEN));
  EXPECT_EQ(page.get(6, 3), 0u);
  EXPECT_EQ(page.get(3, 5), 0u);
  EXPECT_EQ(page.get(1, 3), 255u);
  // The clip keeps columns 1 to 5 and rows 1 to 4: five pixels of the top side, then rows 2 to 4
  // of the left side.
  EXPECT_EQ(count_lit(page, 255), 5u + 3u);
  EngDeleteClip(pco);
}

// move_to, line_to and bezier_to take FIX units and the _px forms whole pixels, so 160 here is
// pixel 10. The path should come back as three records: the line, the curve, and the open second
// figure.
TEST(DdiPath, EnumerationAndBoundsOfLinesAndCurves) {
  winp::ddi::PathBuilder pb;
  pb.move_to(0, 0).line_to(160, 0).bezier_to(200, 80, 240, 80, 320, -16).close_figure();
  pb.move_to_px(30, 30).line_to_px(31, 32);
  Path p(pb);
  EXPECT_EQ(p.po->fl & PO_BEZIERS, (FLONG)PO_BEZIERS);
  EXPECT_EQ(p.po->cCurves, 3u);
  PATHOBJ_vEnumStart(p.po);
  PATHDATA pd;
  // The return value says whether more records follow, not whether this one is filled. The third
  // call below returns false and still delivers the last two points.
  ASSERT_TRUE(PATHOBJ_bEnum(p.po, &pd));
  EXPECT_EQ(pd.flags, (FLONG)PD_BEGINSUBPATH);
  ASSERT_EQ(pd.count, 2u);
  EXPECT_EQ(pd.pptfx[1].x, 160);
  ASSERT_TRUE(PATHOBJ_bEnum(p.po, &pd));
  EXPECT_EQ(pd.flags, (FLONG)(PD_BEZIERS | PD_ENDSUBPATH | PD_CLOSEFIGURE));
  // Only two control points and the end point are listed; the curve starts at the last point of
  // the record before it.
  ASSERT_EQ(pd.count, 3u);
  EXPECT_EQ(pd.pptfx[2].y, -16);
  EXPECT_FALSE(PATHOBJ_bEnum(p.po, &pd));
  EXPECT_EQ(pd.flags, (FLONG)(PD_BEGINSUBPATH | PD_ENDSUBPATH));
  EXPECT_EQ(pd.count, 2u);
  RECTFX b;
  PATHOBJ_vGetBounds(p.po, &b);
  EXPECT_EQ(b.xLeft, 0);
  // The top comes from the curve's end point, one pixel above zero; the right and bottom come from
  // the second figure.
  EXPECT_EQ(b.yTop, -16);
  EXPECT_EQ(b.xRight, 31 * 16);
  EXPECT_EQ(b.yBottom, 32 * 16);

  // The curve is flattened: its stroke reaches the middle and both ends.
  Bitmap page(40, 8, BMF_8BPP);
  Brush ink(winp::ddi::create_solid_brush(255));
  winp::ddi::PathBuilder cb;
  cb.move_to_px(0, 0).bezier_to(10 * 16, 8 * 16, 20 * 16, 8 * 16, 30 * 16, 0);
  Path curve(cb);
  ASSERT_TRUE(EngStrokePath(page.so(), curve.po, nullptr, nullptr, ink.bo, nullptr, nullptr, R2_COPYPEN));
  EXPECT_EQ(page.get(0, 0), 255u);
  // At the halfway parameter the curve is at x = (0 + 30 + 60 + 30) / 8 = 15 and y = (0 + 24 + 24
  // + 0) / 8 = 6.
  EXPECT_EQ(page.get(15, 6), 255u);
  // The end point (30, 0) is not drawn itself, and the pixel before it may round to either row, so
  // one of the two must be lit.
  EXPECT_EQ(page.get(29, 0) | page.get(29, 1), 255u);
  // A dark pixel here shows that the stroke did not take the straight line between the end points.
  EXPECT_EQ(page.get(15, 0), 0u);
}

TEST(DdiText, GlyphBitsOpaqueAndExtraRectanglesUnderAClip) {
  // An "L": three rows of one pixel, then a bar of three.
  winp::ddi::GlyphImage l{{5, 10}, {0, -4}, {3, 4}, {0x80, 0x80, 0x80, 0xE0}};
  winp::ddi::GlyphImage dot{{9, 10}, {0, -1}, {1, 1}, {0x80}};
  FONTOBJ* fo = nullptr;
  STROBJ* so = winp::ddi::create_string({l, dot}, &fo);
  ASSERT_NE(so, nullptr);
  ASSERT_NE(fo, nullptr);
  EXPECT_EQ(so->cGlyphs, 2u);
  // The background is the union of both glyph boxes: the "L" gives left 5 and top 6, the dot at
  // column 9 gives right 10.
  EXPECT_EQ(so->rclBkGround.left, 5);
  EXPECT_EQ(so->rclBkGround.top, 6);
  EXPECT_EQ(so->rclBkGround.right, 10);
  EXPECT_EQ(so->rclBkGround.bottom, 10);

  Bitmap page(12, 13, BMF_8BPP);
  page.fill(255);
  Brush fore(winp::ddi::create_solid_brush(0)), back(winp::ddi::create_solid_brush(128));
  RECTL opaque = rect(4, 5, 11, 11);
  // The empty rectangle ends the list, which carries no count. The first one is drawn with the
  // foreground brush, as the row of # in the picture shows.
  RECTL extra[] = {rect(4, 11, 11, 12), rect(0, 0, 0, 0)};
  CLIPOBJ* pco = winp::ddi::create_clip_rect(rect(0, 0, 12, 12));  // the last row stays out
  ASSERT_TRUE(EngTextOut(page.so(), so, fo, pco, extra, &opaque, fore.bo, back.bo, nullptr, R2_COPYPEN));
  EngDeleteClip(pco);
  auto shade = [&](LONG x, LONG y) {
    ULONG v = page.get(x, y);
    // Any unexpected shade shows up as '?', so a wrong mix cannot pass for one of the three
    // colours.
    return v == 0 ? '#' : v == 128 ? 'o' : v == 255 ? '.' : '?';
  };
  std::string pic;
  for (LONG y = 4; y < 13; ++y) {
    for (LONG x = 3; x < 12; ++x) pic += shade(x, y);
    pic += '\n';
  }
  EXPECT_EQ(pic,
            ".........\n"
            ".ooooooo.\n"
            ".o#ooooo.\n"
            ".o#ooooo.\n"
            ".o#ooooo.\n"
            ".o###o#o.\n"
            ".ooooooo.\n"
            ".#######.\n"
            ".........\n");

  // The whole string comes in one batch; the glyph data carries the same bits.
  ULONG c = 0;
  GLYPHPOS* gp = nullptr;
  STROBJ_vEnumStart(so);
  // False here means that nothing follows this batch, so the two glyphs arrive together with it;
  // the next call returns none.
  EXPECT_FALSE(STROBJ_bEnum(so, &c, &gp));
  EXPECT_EQ(c, 2u);
  ASSERT_NE(gp, nullptr);
  EXPECT_FALSE(STROBJ_bEnum(so, &c, &gp));
  EXPECT_EQ(c, 0u);
  PVOID data = nullptr;
  HGLYPH hg = so->pgp[1].hg;
  ASSERT_EQ(FONTOBJ_cGetGlyphs(fo, FO_GLYPHBITS, 1, &hg, &data), 1u);
  // The pointers themselves are compared: asking the font by glyph handle must lead to the same
  // bits that the string holds.
  EXPECT_EQ(static_cast<GLYPHDATA*>(data)->gdf.pgb, so->pgp[1].pgdf->pgb);
  winp::ddi::delete_string(so);
}

TEST(DdiText, FreeTypeGlyphsLandInsideTheBackgroundRectangle) {
  FONTOBJ* fo = nullptr;
  STROBJ* so = winp::ddi::create_text("DejaVu Sans", 32, u"Hi", 10, 40, &fo);
  ASSERT_NE(so, nullptr) << "DejaVu Sans is installed with fontconfig";
  ASSERT_EQ(so->cGlyphs, 2u);
  RECTL bk = so->rclBkGround;
  EXPECT_LT(bk.left, bk.right);
  EXPECT_LT(bk.top, 40);
  // The baseline is row 40; the limit allows the letters one row below it.
  EXPECT_LE(bk.bottom, 41);
  EXPECT_GT(so->pgp[1].ptl.x, so->pgp[0].ptl.x);

  Bitmap page(80, 60, BMF_8BPP);
  page.fill(255);
  Brush fore(winp::ddi::create_solid_brush(0));
  ASSERT_TRUE(EngTextOut(page.so(), so, fo, nullptr, nullptr, nullptr, fore.bo, nullptr, nullptr, R2_COPYPEN));
  size_t ink = 0, tallest = 0;
  for (LONG x = 0; x < 80; ++x) {
    size_t column = 0;
    for (LONG y = 0; y < 60; ++y) {
      if (page.get(x, y) != 0) continue;
      ++ink;
      ++column;
      // Each inked pixel must lie inside the rectangle reported before drawing, since a caller may
      // rely on it to clear or clip the text.
      EXPECT_TRUE(x >= bk.left && x < bk.right && y >= bk.top && y < bk.bottom) << x << "," << y;
    }
    tallest = std::max(tallest, column);
  }
  EXPECT_GT(ink, 100u);
  EXPECT_GE(tallest, 20u);  // the stems of the H
  winp::ddi::delete_string(so);
  // A size of 0 gives no string, so there is nothing to delete here.
  EXPECT_EQ(winp::ddi::create_text("DejaVu Sans", 0, u"x", 0, 0, &fo), nullptr);
}

// The bits a string's glyphs set.
size_t glyph_ink(const std::string& font) {
  FONTOBJ* fo = nullptr;
  STROBJ* so = winp::ddi::create_text(font, 40, u"Heavy", 0, 40, &fo);
  if (!so) return 0;
  size_t ink = 0;
  for (ULONG i = 0; i < so->cGlyphs; ++i) {
    const GLYPHBITS* gb = so->pgp[i].pgdf->pgb;
    // Rows are padded to whole bytes: a glyph 9 pixels wide takes 2 bytes a row.
    size_t bytes = ((size_t)gb->sizlBitmap.cx + 7) / 8 * gb->sizlBitmap.cy;
    for (size_t b = 0; b < bytes; ++b) ink += (size_t)__builtin_popcount(gb->aj[b]);
  }
  winp::ddi::delete_string(so);
  return ink;
}

// The bold face is loaded by file path for reference and must have over 10 percent more ink than
// the regular one. Each odd name must still draw something, but stay under 95 percent of the bold
// ink, which shows that the bold face was not picked.
TEST(DdiText, AFontNameIsAFamilyNotAPattern) {
  size_t regular = glyph_ink("DejaVu Sans"), bold = glyph_ink("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_GT(regular, 0u);
  ASSERT_GT(bold, regular * 11 / 10) << "the bold face carries more ink";
  // As a pattern these would ask for the bold face; as family names they are unknown names.
  for (const char* name : {"DejaVu Sans:bold", "DejaVu Sans:style=Bold", "DejaVu Sans-12:bold"}) {
    size_t ink = glyph_ink(name);
    EXPECT_GT(ink, 0u) << name;
    EXPECT_LT(ink, bold * 95 / 100) << name;
  }
}

}  // namespace
