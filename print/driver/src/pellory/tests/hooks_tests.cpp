// Drawing through every hook onto the page surface, the pattern-copy fast path against the
// engine's own pattern fill, brush realisation, and the escapes.
#include "driver_test.h"

#include <brush.h>
#include <win/spool.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace pellory;

namespace {

// Calls the driver's Drv entry points directly on an enabled page surface and judges the result by
// reading the page's 8-bit pixels back. SetUp enables a device and caches its width; the tests
// then create brushes, clips and bitmaps through helpers that register them for TearDown. A page
// starts white (0xFF), so tests draw in separate places and check pixels just outside a shape as
// well as inside. The pattern tests compare the driver's own tiling with an engine fill. The
// escape test instead sends raw bytes into a spooler job and reads the job's data file.
class Hooks : public PelloryTest {
 protected:
  void SetUp() override {
    PelloryTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    d_ = MakeDevmode();
    e_ = Enable(&d_.dm);
    ASSERT_NE(e_, nullptr);
    w_ = e_->pdev->surface_width;
  }
  void TearDown() override {
    // Brushes were created against e_->so, so they go before the base fixture is torn down.
    for (BRUSHOBJ* b : brushes_) winp::ddi::delete_brush(b);
    for (CLIPOBJ* c : clips_) EngDeleteClip(c);
    for (HSURF s : bitmaps_) EngDeleteSurface(s);
    PelloryTest::TearDown();
  }

  // One byte per pixel and rows exactly w_ bytes apart, with no padding. There is no range check,
  // so callers must stay inside the page.
  BYTE Px(LONG x, LONG y) const { return e_->pdev->surface_bits[static_cast<size_t>(y) * w_ + x]; }
  // Pixels of a rectangle that are not `v`.
  int Off(const RECTL& r, BYTE v) const {
    // Right and bottom are exclusive, as in GDI. Zero means the whole rectangle has the value, but
    // an empty rectangle also gives zero.
    int n = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) n += Px(x, y) != v;
    return n;
  }
  BRUSHOBJ* Solid(ULONG index) {
    // On this surface the index is the byte that ends up in the page: Solid(128) leaves pixels of
    // 128.
    brushes_.push_back(winp::ddi::create_solid_brush(index, e_->so));
    return brushes_.back();
  }
  CLIPOBJ* Clip(const RECTL& r) {
    clips_.push_back(winp::ddi::create_clip_rect(r));
    return clips_.back();
  }
  // An 8-bit bitmap of the engine's own, filled with `fill`.
  SURFOBJ* Bitmap(LONG w, LONG h, BYTE fill, ULONG format = BMF_8BPP) {
    HBITMAP hb = EngCreateBitmap(SIZEL{w, h}, 0, format, BMF_TOPDOWN, nullptr);
    bitmaps_.push_back(reinterpret_cast<HSURF>(hb));
    SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(hb));
    EngUnlockSurface(so);
    // cjBits includes the row padding. Scan lines are DWORD aligned, so a 10-pixel row takes 12
    // bytes and a 10 x 10 bitmap 120.
    std::memset(so->pvBits, fill, so->cjBits);
    return so;
  }

  DriverDevmode d_{};
  Enabled* e_ = nullptr;
  // Surface width in pixels, which Px also uses as the row stride.
  LONG w_ = 0;
  std::vector<BRUSHOBJ*> brushes_;
  std::vector<CLIPOBJ*> clips_;
  std::vector<HSURF> bitmaps_;
};

TEST_F(Hooks, LinesPathsAndPaint) {
  // The end point is exclusive: columns 10 to 49 turn black and column 50 stays white.
  ASSERT_TRUE(DrvLineTo(e_->so, nullptr, Solid(0), 10, 10, 50, 10, nullptr, R2_COPYPEN));
  EXPECT_EQ(Off(RECTL{10, 10, 50, 11}, 0), 0);
  EXPECT_EQ(Px(50, 10), 0xFF);
  EXPECT_EQ(Px(10, 11), 0xFF);

  PATHOBJ* box = winp::ddi::PathBuilder()
                     .move_to_px(100, 100)
                     .line_to_px(200, 100)
                     .line_to_px(200, 150)
                     .line_to_px(100, 150)
                     .close_figure()
                     .build();
  ASSERT_TRUE(DrvFillPath(e_->so, box, nullptr, Solid(128), nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  // The fill covers columns 100 to 199 and rows 100 to 149, leaving out the right and bottom
  // edges.
  EXPECT_EQ(Off(RECTL{100, 100, 200, 150}, 128), 0);
  EXPECT_EQ(Px(99, 120), 0xFF);

  PATHOBJ* box2 = winp::ddi::PathBuilder()
                      .move_to_px(300, 100)
                      .line_to_px(400, 100)
                      .line_to_px(400, 150)
                      .line_to_px(300, 150)
                      .close_figure()
                      .build();
  ASSERT_TRUE(DrvStrokeAndFillPath(e_->so, box2, nullptr, nullptr, Solid(0), nullptr, Solid(200), nullptr,
                                   R2_COPYPEN, FP_ALTERNATEMODE));
  EXPECT_EQ(Px(300, 120), 0);    // the outline
  EXPECT_EQ(Px(350, 125), 200);  // the inside

  CLIPOBJ* clip = Clip(RECTL{500, 500, 520, 510});
  // DrvPaint has no rectangle of its own; the clip alone sets the area, hence the checks at
  // columns 499 and 520, one pixel outside on either side.
  ASSERT_TRUE(DrvPaint(e_->so, clip, Solid(64), nullptr, R2_COPYPEN));
  EXPECT_EQ(Off(RECTL{500, 500, 520, 510}, 64), 0);
  EXPECT_EQ(Px(520, 505), 0xFF);
  EXPECT_EQ(Px(499, 505), 0xFF);
  // Paths are not registered with the fixture, so the test that builds them frees them.
  winp::ddi::delete_path(box);
  winp::ddi::delete_path(box2);
}

// A path along the clip's far edges, starting at its corner, keeps its last column and row.
TEST_F(Hooks, StrokeKeepsTheClipsFarEdges) {
  struct {
    RECTL clip;
    // True where the clip's left and top equal the path's first point (10, 100). Moving the left
    // edge to 9 breaks the match, and the clip is then used as given.
    bool widened;
  } cases[] = {{RECTL{10, 100, 60, 150}, true}, {RECTL{9, 100, 60, 150}, false}};
  LONG base = 0;
  for (auto& c : cases) {
    RECTL clip = c.clip;
    // The second case runs 100 rows lower, so the first case's black pixels cannot satisfy its
    // checks.
    clip.top += base;
    clip.bottom += base;
    LONG top = 100 + base;
    PATHOBJ* path =
        winp::ddi::PathBuilder().move_to_px(10, top).line_to_px(60, top).line_to_px(60, top + 50).build();
    ASSERT_TRUE(DrvStrokePath(e_->so, path, Clip(clip), nullptr, Solid(0), nullptr, nullptr, R2_COPYPEN));
    EXPECT_EQ(Px(59, top), 0);
    // Column 60 lies outside a clip whose right is 60, so it can only be black if the driver
    // widened the clip. The comparison demands black in the first case and not in the second.
    EXPECT_EQ(Off(RECTL{60, top, 61, top + 50}, 0) == 0, c.widened) << "clip left " << c.clip.left;
    EXPECT_EQ(Px(60, top + 50), 0xFF) << "the path's own end point is not drawn";
    winp::ddi::delete_path(path);
    base += 100;
  }
}

TEST_F(Hooks, BlitsOntoThePage) {
  SURFOBJ* src = Bitmap(16, 16, 30);
  static_cast<BYTE*>(src->pvBits)[0] = 0xFF;  // the transparent colour below
  RECTL r{20, 300, 36, 316};
  POINTL org{0, 0};
  ASSERT_TRUE(DrvBitBlt(e_->so, src, nullptr, nullptr, nullptr, &r, &org, nullptr, nullptr, nullptr, ROP4_SRCCOPY));
  // A plain SRCCOPY has no transparency, so the 0xFF pixel is copied like the others; the next
  // check skips its column.
  EXPECT_EQ(Px(20, 300), 0xFF);
  EXPECT_EQ(Off(RECTL{21, 300, 36, 316}, 30), 0);

  RECTL big{100, 300, 132, 332}, from{0, 0, 16, 16};
  ASSERT_TRUE(DrvStretchBlt(e_->so, src, nullptr, nullptr, nullptr, nullptr, nullptr, &big, &from, nullptr,
                            COLORONCOLOR));
  // At double size the 0xFF source pixel covers columns 100-101 and rows 300-301, so the check
  // starts at 102, 302.
  EXPECT_EQ(Off(RECTL{102, 302, 132, 332}, 30), 0);

  SURFOBJ* grey = Bitmap(10, 10, 90);
  RECTL cr{200, 300, 210, 310};
  ASSERT_TRUE(DrvCopyBits(e_->so, grey, nullptr, nullptr, &cr, &org));
  EXPECT_EQ(Off(cr, 90), 0);

  // Out of the page into a bitmap of the engine: read from the page's bits.
  SURFOBJ* out = Bitmap(10, 10, 0);
  RECTL all{0, 0, 10, 10};
  POINTL at{200, 300};
  ASSERT_TRUE(DrvCopyBits(out, e_->so, nullptr, nullptr, &all, &at));
  // With 12-byte rows, byte 55 is row 4, column 7 (4 * 12 + 7), well inside the copied area.
  EXPECT_EQ(static_cast<BYTE*>(out->pvBits)[55], 90);

  // POINTFIX is 28.4 fixed point, 16 units to a pixel. The three corners are top left, top right
  // and bottom left, so the 10 x 10 source becomes 16 x 16.
  POINTFIX plg[3] = {{300 * 16, 300 * 16}, {316 * 16, 300 * 16}, {300 * 16, 316 * 16}};
  ASSERT_TRUE(DrvPlgBlt(e_->so, grey, nullptr, nullptr, nullptr, nullptr, nullptr, plg, &all, nullptr,
                        COLORONCOLOR));
  // Two pixels are left out on each side, so rounding at the edges does not matter.
  EXPECT_EQ(Off(RECTL{302, 302, 314, 314}, 90), 0);

  SURFOBJ* black = Bitmap(10, 10, 0);
  RECTL ar{400, 300, 410, 310};
  BLENDOBJ half{{AC_SRC_OVER, 0, 128, 0}};
  ASSERT_TRUE(DrvAlphaBlend(e_->so, black, nullptr, nullptr, &ar, &all, &half));
  // Black at constant alpha 128 over white leaves 255 - 128 = 127, give or take one for rounding.
  EXPECT_NEAR(Px(405, 305), 127, 1);

  RECTL tr{500, 300, 516, 316};
  ASSERT_TRUE(DrvTransparentBlt(e_->so, src, nullptr, nullptr, &tr, &from, 0xFF, 0));
  // The keyed-out pixel at 500 would read 0xFF whether skipped or copied, so the opaque neighbour
  // is checked.
  EXPECT_EQ(Px(501, 300), 30);

  // Vertex colours are 16 bits per channel, so 0xFF00 is level 255. Over 256 columns the ramp
  // rises about one level a column: roughly 1 at x = 601 and 253 at x = 854.
  TRIVERTEX v[2] = {{600, 300, 0, 0, 0, 0}, {856, 310, 0xFF00, 0xFF00, 0xFF00, 0}};
  GRADIENT_RECT mesh{0, 1};
  RECTL ext{600, 300, 856, 310};
  ASSERT_TRUE(DrvGradientFill(e_->so, nullptr, nullptr, v, 2, &mesh, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
  EXPECT_LT(Px(601, 305), 8);
  EXPECT_GT(Px(854, 305), 247);
  EXPECT_LT(Px(700, 305), Px(800, 305));
}

// An engine copy between two of its own bitmaps gives the engine's answer, failure included.
TEST_F(Hooks, CopyBitsPassesOnTheEnginesResult) {
  SURFOBJ* out = Bitmap(10, 10, 0);
  HSURF dev = EngCreateDeviceSurface(nullptr, SIZEL{10, 10}, BMF_8BPP);
  SURFOBJ* dso = EngLockSurface(dev);
  RECTL all{0, 0, 10, 10};
  POINTL org{0, 0};
  EXPECT_FALSE(DrvCopyBits(out, dso, nullptr, nullptr, &all, &org)) << "a source without bits cannot be copied";
  SURFOBJ* grey = Bitmap(10, 10, 77);
  EXPECT_TRUE(DrvCopyBits(out, grey, nullptr, nullptr, &all, &org));
  EXPECT_EQ(static_cast<BYTE*>(out->pvBits)[0], 77);
  // This surface is not in bitmaps_, so it is unlocked and deleted here.
  EngUnlockSurface(dso);
  EngDeleteSurface(dev);
}

TEST_F(Hooks, TextClearsSimulationFlags) {
  winp::ddi::GlyphImage g;
  g.pos = POINTL{700, 700};
  // The origin lifts the 8 x 8 glyph by 8 rows from its position, so it covers rows 692 to 699.
  g.origin = POINTL{0, -8};
  g.size = SIZEL{8, 8};
  g.bits.assign(8, 0xFF);
  FONTOBJ* font = nullptr;
  STROBJ* str = winp::ddi::create_string({g}, &font);
  ASSERT_NE(str, nullptr);
  font->flFontType = FO_TYPE_TRUETYPE | FO_SIM_BOLD | FO_DBCS_FONT | FO_SIM_ITALIC;
  ASSERT_TRUE(DrvTextOut(e_->so, str, font, nullptr, nullptr, nullptr, Solid(0), nullptr, nullptr, R2_COPYPEN));
  // The driver changes the caller's own FONTOBJ: bold simulation and the DBCS flag are gone, while
  // italic simulation and the font type stay.
  EXPECT_EQ(font->flFontType, static_cast<FLONG>(FO_TYPE_TRUETYPE | FO_SIM_ITALIC));
  EXPECT_EQ(Off(RECTL{700, 692, 708, 700}, 0), 0);
  // Column 708 is just past the glyph; white here shows it was not thickened to the right.
  EXPECT_EQ(Px(708, 695), 0xFF);
  winp::ddi::delete_string(str);
  EXPECT_EQ(DrvGetGlyphMode(reinterpret_cast<DHPDEV>(e_->pdev), nullptr), static_cast<ULONG>(FO_GLYPHBITS));
  ULONG out = 0;
  // DCR_HALFTONE leaves the colour to the engine's halftoning instead of a dither made by the
  // driver.
  EXPECT_EQ(DrvDitherColor(reinterpret_cast<DHPDEV>(e_->pdev), 0, 0x123456, &out), static_cast<ULONG>(DCR_HALFTONE));
}

TEST_F(Hooks, HooksFailForAForeignSurface) {
  SURFOBJ* foreign = Bitmap(16, 16, 0xFF);
  EXPECT_FALSE(DrvLineTo(foreign, nullptr, Solid(0), 0, 0, 5, 0, nullptr, R2_COPYPEN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DrvPaint(foreign, nullptr, Solid(0), nullptr, R2_COPYPEN));
  // While the device is aborted, even a call on the driver's own surface must fail. The flag is
  // cleared again so that tear-down runs on a normal device.
  winp::ddi::set_aborted(e_->hdev, true);
  EXPECT_FALSE(DrvPaint(e_->so, nullptr, Solid(0), nullptr, R2_COPYPEN));
  winp::ddi::set_aborted(e_->hdev, false);
  EXPECT_EQ(Px(0, 0), 0xFF);
}

// ---- brushes and the pattern-copy fast path ----

// An 8 x 8 one-bit pattern of distinct rows.
SURFOBJ* OneBitPattern(std::vector<HSURF>& keep, LONG w = 8, LONG h = 8) {
  HBITMAP hb = EngCreateBitmap(SIZEL{w, h}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  keep.push_back(reinterpret_cast<HSURF>(hb));
  SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(hb));
  EngUnlockSurface(so);
  // Distinct rows make a shifted, skipped or flipped row show up in comparisons.
  const BYTE rows[8] = {0x80, 0xC0, 0x0F, 0xAA, 0x55, 0x3C, 0xFF, 0x01};
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < (w + 7) / 8; ++x) static_cast<BYTE*>(so->pvScan0)[y * so->lDelta + x] = rows[y % 8];
  return so;
}

TEST_F(Hooks, RealizedBrushRecord) {
  SURFOBJ* pat = OneBitPattern(bitmaps_);
  BRUSHOBJ* bo = winp::ddi::create_pattern_brush(pat, nullptr, e_->so);
  brushes_.push_back(bo);
  // The engine realises the brush on this request by calling DrvRealizeBrush, so the record read
  // below is the driver's work.
  auto* rb = static_cast<const RealizedBrush*>(BRUSHOBJ_pvGetRbrush(bo));
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->kind, 2);
  EXPECT_EQ(rb->width, 8);
  EXPECT_EQ(rb->height, 8);
  EXPECT_EQ(rb->format, static_cast<ULONG>(BMF_1BPP));
  // Eight one-bit pixels need one byte, padded to a DWORD; row 3 therefore starts at byte 3 * 4.
  EXPECT_EQ(rb->stride, 4);
  EXPECT_EQ(rb->hatch, static_cast<ULONG>(HS_DDI_MAX));
  // Four times the pattern's 8 pixels, the scale at which the fast path draws.
  EXPECT_EQ(rb->tile_width, 32);
  EXPECT_EQ(PatternBits(rb)[0], 0x80);
  EXPECT_EQ(PatternBits(rb)[3 * 4], 0xAA);

  // A bottom-up pattern is copied top row first, at its absolute stride.
  HBITMAP up = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_8BPP, 0, nullptr);
  bitmaps_.push_back(reinterpret_cast<HSURF>(up));
  SURFOBJ* uso = EngLockSurface(reinterpret_cast<HSURF>(up));
  EngUnlockSurface(uso);
  ASSERT_LT(uso->lDelta, 0);
  // pvScan0 is the top row and lDelta is negative, so y still counts downwards from the top: row 0
  // holds 0 and row 7 holds 70.
  for (LONG y = 0; y < 8; ++y) std::memset(static_cast<BYTE*>(uso->pvScan0) + y * uso->lDelta, y * 10, 8);
  BRUSHOBJ raw{0xFFFFFFFF, nullptr, 0};
  BRUSHOBJ* bo2 = winp::ddi::create_pattern_brush(uso, nullptr, e_->so);
  brushes_.push_back(bo2);
  ASSERT_TRUE(DrvRealizeBrush(bo2, e_->so, uso, nullptr, nullptr, HS_DDI_MAX));
  auto* rb2 = static_cast<const RealizedBrush*>(bo2->pvRbrush);
  EXPECT_EQ(rb2->stride, 8);
  // The flags still describe the source as bottom-up although the copied rows now run top first,
  // so they must not be used to pick the row order of PatternBits.
  EXPECT_EQ(rb2->flags & BMF_TOPDOWN, 0u);
  for (LONG y = 0; y < 8; ++y) EXPECT_EQ(PatternBits(rb2)[y * 8 + 3], y * 10) << "row " << y;

  // Refused: a 16-wide pattern, a mask, no pattern.
  SURFOBJ* wide = OneBitPattern(bitmaps_, 16, 16);
  EXPECT_FALSE(DrvRealizeBrush(bo2, e_->so, wide, nullptr, nullptr, HS_DDI_MAX));
  EXPECT_FALSE(DrvRealizeBrush(bo2, e_->so, pat, pat, nullptr, HS_DDI_MAX));
  EXPECT_FALSE(DrvRealizeBrush(&raw, e_->so, nullptr, nullptr, nullptr, HS_DDI_MAX));
}

TEST_F(Hooks, ScalePatternReplicatesPixels) {
  const BYTE src[4] = {1, 2, 3, 4};
  BYTE out[16] = {};
  ASSERT_TRUE(ScalePattern(SIZEL{2, 2}, src, SIZEL{4, 4}, out));
  // Each source pixel becomes a 2 x 2 block.
  const BYTE want[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
  // A width of 5 is not a whole multiple of 2, so the scaling is refused.
  EXPECT_FALSE(ScalePattern(SIZEL{2, 2}, src, SIZEL{5, 4}, out));
}

// The fast path draws what the engine's pattern fill draws with the brush anchored at the
// rectangle's corner, four times the size.
TEST_F(Hooks, PatternCopyMatchesTheEngine) {
  SURFOBJ* pat = OneBitPattern(bitmaps_);
  // The same pattern at four times its size, for the engine.
  HBITMAP hb = EngCreateBitmap(SIZEL{32, 32}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  bitmaps_.push_back(reinterpret_cast<HSURF>(hb));
  SURFOBJ* big = EngLockSurface(reinterpret_cast<HSURF>(hb));
  EngUnlockSurface(big);
  const BYTE* p8 = static_cast<const BYTE*>(pat->pvScan0);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x)
      if ((p8[(y / 4) * pat->lDelta] >> (7 - x / 4)) & 1)
        static_cast<BYTE*>(big->pvScan0)[y * big->lDelta + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));

  BRUSHOBJ* bo = winp::ddi::create_pattern_brush(pat, nullptr, e_->so);
  BRUSHOBJ* engine_bo = winp::ddi::create_pattern_brush(big, nullptr, nullptr);
  brushes_.push_back(bo);
  brushes_.push_back(engine_bo);

  // Neither side is a multiple of the 32-pixel tile (75 = 2 * 32 + 11, 50 = 32 + 18), so cut-off
  // tiles are compared too, and the corner is off any tile boundary.
  RECTL rect{37, 41, 37 + 75, 41 + 50};
  CLIPOBJ trivial{};
  trivial.iDComplexity = DC_TRIVIAL;
  trivial.rclBounds = rect;
  ASSERT_TRUE(DrvBitBlt(e_->so, nullptr, nullptr, &trivial, nullptr, &rect, nullptr, nullptr, bo, nullptr,
                        ROP4_PATCOPY));

  // As wide as the page and white like it, so both fills use the same coordinates.
  SURFOBJ* ref = Bitmap(w_, 200, 0xFF);
  POINTL anchor{rect.left, rect.top};
  ASSERT_TRUE(EngBitBlt(ref, nullptr, nullptr, nullptr, nullptr, &rect, nullptr, nullptr, engine_bo, &anchor,
                        ROP4_PATCOPY));
  int differ = 0;
  for (LONG y = 0; y < 200; ++y)
    for (LONG x = 0; x < 200; ++x) differ += Px(x, y) != static_cast<BYTE*>(ref->pvScan0)[y * ref->lDelta + x];
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(Px(37, 41), 0xFF);  // row 0 of the pattern is 0x80: its first block is set
  EXPECT_EQ(Px(41, 41), 0x00);
}

TEST_F(Hooks, PatternFastPathConditions) {
  SURFOBJ* pat = OneBitPattern(bitmaps_);
  BRUSHOBJ* bo = winp::ddi::create_pattern_brush(pat, nullptr, e_->so);
  brushes_.push_back(bo);
  RECTL rect{0, 0, 64, 64};
  // Zero initialisation leaves iDComplexity at DC_TRIVIAL.
  CLIPOBJ trivial{};
  trivial.rclBounds = rect;
  EXPECT_TRUE(TilePatternBrush(nullptr, bo, ROP4_PATCOPY, &trivial, &rect, e_->pdev));
  CLIPOBJ smaller = trivial;
  // The clip bounds now miss the last column of the rectangle, which is enough to refuse the fast
  // path.
  smaller.rclBounds.right -= 1;
  EXPECT_FALSE(TilePatternBrush(nullptr, bo, ROP4_PATCOPY, &smaller, &rect, e_->pdev));
  EXPECT_FALSE(TilePatternBrush(nullptr, bo, ROP4_SRCCOPY, &trivial, &rect, e_->pdev));
  // The two bytes of a ROP4 are separate foreground and background operations; they differ here,
  // so this is no plain PATCOPY.
  EXPECT_FALSE(TilePatternBrush(nullptr, bo, 0xF0F1, &trivial, &rect, e_->pdev));
  EXPECT_FALSE(TilePatternBrush(pat, bo, ROP4_PATCOPY, &trivial, &rect, e_->pdev));
  EXPECT_FALSE(TilePatternBrush(nullptr, Solid(0), ROP4_PATCOPY, &trivial, &rect, e_->pdev));
  BRUSHOBJ* hatch = winp::ddi::create_hatch_brush(HS_CROSS, 0, 255, e_->so);
  brushes_.push_back(hatch);
  EXPECT_FALSE(TilePatternBrush(nullptr, hatch, ROP4_PATCOPY, &trivial, &rect, e_->pdev));

  // A one-pixel smaller clip sends the fill to the engine, which draws it clipped.
  CLIPOBJ* rclip = Clip(RECTL{100, 100, 163, 164});
  RECTL r2{100, 100, 164, 164};
  ASSERT_TRUE(DrvBitBlt(e_->so, nullptr, nullptr, rclip, nullptr, &r2, nullptr, nullptr, bo, nullptr, ROP4_PATCOPY));
  // Column 163 is inside the rectangle but outside the clip, so it must stay white.
  EXPECT_EQ(Off(RECTL{163, 100, 164, 164}, 0xFF), 0);
}

// Rows outside the bitmap are never written, even for a rectangle larger than the page.
TEST_F(Hooks, PatternFillStaysOnTheBitmap) {
  SURFOBJ* pat = OneBitPattern(bitmaps_);
  BRUSHOBJ* bo = winp::ddi::create_pattern_brush(pat, nullptr, e_->so);
  brushes_.push_back(bo);
  LONG h = e_->pdev->surface_height;
  // Starts 20 columns and 10 rows inside the page's bottom right corner and runs 50 columns and
  // 4000 rows beyond it.
  RECTL rect{w_ - 20, h - 10, w_ + 50, h + 4000};
  CLIPOBJ trivial{};
  trivial.rclBounds = rect;
  ASSERT_TRUE(DrvBitBlt(e_->so, nullptr, nullptr, &trivial, nullptr, &rect, nullptr, nullptr, bo, nullptr,
                        ROP4_PATCOPY));
  EXPECT_EQ(Px(w_ - 20, h - 10), 0xFF);
  // Pattern row 0 is 0x80, so the first four columns are white and the fifth, w_ - 16, is black:
  // clipping to the page does not move the pattern's start.
  EXPECT_EQ(Px(w_ - 16, h - 10), 0x00);
  EXPECT_EQ(Px(w_ - 21, h - 10), 0xFF);
}

// ---- escapes ----

TEST_F(Hooks, Escapes) {
  DWORD code = PASSTHROUGH;
  EXPECT_EQ(DrvEscape(e_->so, QUERYESCSUPPORT, 4, &code, 0, nullptr), 1u);
  code = 4;
  EXPECT_EQ(DrvEscape(e_->so, QUERYESCSUPPORT, 4, &code, 0, nullptr), 0u);
  code = SETCOPYCOUNT;
  EXPECT_EQ(DrvEscape(e_->so, QUERYESCSUPPORT, 4, &code, 0, nullptr), 1u);
  // The query reports this escape as supported, yet the call itself returns 0.
  EXPECT_EQ(DrvEscape(e_->so, SETCOPYCOUNT, 4, &code, 0, nullptr), 0u);
  EXPECT_EQ(DrvEscape(e_->so, 4242, 4, &code, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  std::u16string doc = u"raw";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  // Passthrough data needs an open document to land in; its job number finds the data file at the
  // end.
  DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(job, 0u);

  BYTE in[2 + 12];
  // The input starts with a 16-bit count, low byte first, followed by the data: here a count of 10
  // with 12 bytes behind it.
  in[0] = 10;
  in[1] = 0;
  for (int i = 0; i < 12; ++i) in[2 + i] = static_cast<BYTE>('a' + i);
  // Only 8 data bytes are passed for a count of 10, so the call fails and writes nothing.
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 2 + 8, in, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // The count decides, not the buffer size: 10 bytes are written and the last two ignored.
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 2 + 12, in, 0, nullptr), 10u);
  in[0] = 0;
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 2 + 12, in, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // With no data after the count the size itself is rejected, which is a different error from the
  // zero count above.
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 2, in, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 14, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  winp::ddi::set_aborted(e_->hdev, true);
  // A count of 3 is valid for this buffer, so only the abort can make the call fail.
  in[0] = 3;
  EXPECT_EQ(DrvEscape(e_->so, PASSTHROUGH, 2 + 12, in, 0, nullptr), 0u);
  winp::ddi::set_aborted(e_->hdev, false);
  ASSERT_TRUE(EndDocPrinter(printer_));
  // Just the one successful call left its bytes: no "kl" from beyond the count and no "abc" from
  // the aborted call.
  EXPECT_EQ(read_file(winp::job_data_path(job)), "abcdefghij");
}

}  // namespace
