// Surfaces, raster operations, brushes, clips and colour translation of the engine's block transfers.
#include <win/kernel/core.h>

#include <set>

#include "bitmap.h"

using ddi_test::Bitmap;
using ddi_test::rect;

namespace {

// The ternary operation worked out bit by bit from its truth table: bit (p*4 + s*2 + d) of the code.
ULONG reference_rop3(ULONG rop3, ULONG p, ULONG s, ULONG d, int bits) {
  // At each bit position the three operand bits form an index from 0 to 7 into the code. With
  // 0xF0, p = 1, s = 0, d = 1 give index 5, whose bit is set, while p = 0 gives an index below 4
  // and a clear bit, so the result equals the pattern.
  ULONG out = 0;
  for (int b = 0; b < bits; ++b) {
    int idx = (((p >> b) & 1) << 2) | (((s >> b) & 1) << 1) | ((d >> b) & 1);
    out |= ((rop3 >> idx) & 1u) << b;
  }
  return out;
}

// Shifting a 32-bit one by 32 is undefined, so the full width is answered separately. For 8 bits
// the result is 0xFF.
ULONG mask_of(int bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Builds one bitmap per case and compares the locked surface's fields with values worked out by
// hand, then checks that its bytes start at zero. Later tests draw on bitmaps they never fill, so
// they depend on that zero start.
TEST(DdiSurface, BitmapLayoutFollowsFormatAndDirection) {
  struct Case {
    LONG cx, cy;
    ULONG fmt;
    bool top_down;
    // Rows are padded to a multiple of four bytes: 33 one-bit pixels need 5 bytes and take 8, and
    // five 24-bit pixels need 15 and take 16.
    LONG stride;
  } cases[] = {{10, 3, BMF_1BPP, true, 4}, {33, 2, BMF_1BPP, false, 8}, {5, 4, BMF_8BPP, false, 8},
               {5, 2, BMF_24BPP, true, 16}, {3, 3, BMF_32BPP, false, 12}, {7, 1, BMF_4BPP, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << " format " << c.fmt);
    Bitmap b(c.cx, c.cy, c.fmt, c.top_down);
    ASSERT_NE(b.so(), nullptr);
    SURFOBJ* so = b.so();
    EXPECT_EQ(so->iType, STYPE_BITMAP);
    EXPECT_EQ(so->cjBits, (ULONG)(c.stride * c.cy));
    EXPECT_EQ(so->lDelta, c.top_down ? c.stride : -c.stride);
    BYTE* bits = static_cast<BYTE*>(so->pvBits);
    // A bottom-up bitmap keeps its top row last in memory, so pvScan0 points at the last stride of
    // the buffer. For the 5 x 4 case at 8 bits that is offset 3 * 8 = 24, with a step of -8 per
    // row.
    EXPECT_EQ(static_cast<BYTE*>(so->pvScan0), c.top_down ? bits : bits + (c.cy - 1) * c.stride);
    for (ULONG i = 0; i < so->cjBits; ++i) ASSERT_EQ(bits[i], 0) << "byte " << i;
  }
}

TEST(DdiSurface, BadArgumentsAndHandlesFail) {
  // The last error is cleared before a failing call so that a code left by earlier work cannot
  // satisfy the check after it.
  SetLastError(0);
  EXPECT_EQ(EngCreateBitmap(SIZEL{4, 4}, 0, 99, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EngCreateBitmap(SIZEL{0, 4}, 0, BMF_8BPP, 0, nullptr), nullptr);
  // A caller's stride too small for the row is refused rather than drawn past.
  BYTE buf[64];
  // Sixteen 8-bit pixels need 16 bytes a row, but the stride passed is 8.
  EXPECT_EQ(EngCreateBitmap(SIZEL{16, 4}, 8, BMF_8BPP, BMF_TOPDOWN, buf), nullptr);

  HBITMAP hb = EngCreateBitmap(SIZEL{4, 4}, 0, BMF_8BPP, 0, nullptr);
  ASSERT_NE(hb, nullptr);
  // The first delete succeeds and makes the handle stale. From then on a second delete and a lock
  // must both refuse it.
  EXPECT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(hb)));
  SetLastError(0);
  EXPECT_FALSE(EngDeleteSurface(reinterpret_cast<HSURF>(hb)));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(EngLockSurface(reinterpret_cast<HSURF>(hb)), nullptr);

  // A device surface has no bits: the engine cannot draw on it.
  HSURF dev = EngCreateDeviceSurface(nullptr, SIZEL{8, 8}, BMF_8BPP);
  ASSERT_NE(dev, nullptr);
  SURFOBJ* so = EngLockSurface(dev);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->iType, STYPE_DEVICE);
  RECTL r = rect(0, 0, 4, 4);
  // Code 0 uses no source, brush or mask, so the surface without bits is the one reason left for
  // this call to fail.
  EXPECT_FALSE(EngBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0));
  EngUnlockSurface(so);
  EXPECT_TRUE(EngDeleteSurface(dev));
}

// Every ternary code, as foreground and background of a masked ROP4 and on its own, on 1-, 8- and
// 24-bit surfaces with a pattern brush anchored away from the origin.
TEST(DdiBitBlt, EveryRop4MatchesTheTruthTable) {
  // The sizes leave room around the 9 x 5 target rectangle used below, and the source and mask
  // offsets keep every read inside their 13 x 7 bitmaps. No width here is a multiple of 8, so
  // 1-bit rows end within a byte.
  const LONG W = 13, H = 7;
  for (ULONG fmt : {BMF_1BPP, BMF_8BPP, BMF_24BPP}) {
    int bits = ddi_test::bits_of(fmt);
    ULONG vm = mask_of(bits);
    Bitmap src(W, H, fmt), pat(8, 8, fmt), mask(W, H, BMF_1BPP);
    for (LONG y = 0; y < H; ++y)
      for (LONG x = 0; x < W; ++x) {
        src.set(x, y, (x * 0x3517 + y * 0x91 + 0x5A3C11) & vm);
        mask.set(x, y, (x + 2 * y) % 3 == 0);
      }
    // The diagonal is inverted on top of the arithmetic fill, which keeps the tile irregular: a
    // wrong anchor or swapped axes then shows up in the comparison.
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pat.set(x, y, ((x * 0x2F1D + y * 0x1207 + 0xC3A5) & vm) ^ (x == y ? vm : 0));
    BRUSHOBJ* brush = winp::ddi::create_pattern_brush(pat.so(), nullptr);
    ASSERT_NE(brush, nullptr);
    POINTL org{3, 2};
    for (int masked = 0; masked < 2; ++masked) {
      for (ULONG fg = 0; fg < 256; ++fg) {
        // The low byte of a ROP4 applies where the mask is 1 and the high byte where it is 0. XOR
        // with 0x5A keeps the two different for every fg: 0xCC pairs with 0x96 and gives 0x96CC.
        // Unmasked, both bytes are equal, so no mask is needed to choose between them.
        ULONG bg = masked ? (fg ^ 0x5A) : fg;
        ROP4 rop4 = (bg << 8) | fg;
        // A new destination for each code, filled by the same formula that gives d0 below, so no
        // result feeds into the next operation.
        Bitmap dst(W, H, fmt);
        for (LONG y = 0; y < H; ++y)
          for (LONG x = 0; x < W; ++x) dst.set(x, y, (x * 0x7111 + y * 0x4D + 0x1E29F0) & vm);
        RECTL trg = rect(2, 1, 11, 6);
        POINTL sp{1, 0}, mp{0, 1};
        ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), masked ? mask.so() : nullptr, nullptr, nullptr, &trg, &sp, &mp,
                              brush, &org, rop4))
            << "rop4 " << std::hex << rop4;
        for (LONG y = 0; y < H; ++y) {
          for (LONG x = 0; x < W; ++x) {
            ULONG d0 = (x * 0x7111 + y * 0x4D + 0x1E29F0) & vm;
            ULONG want = d0;
            // Right and bottom edges are exclusive. Outside the rectangle want stays at d0, so a
            // stray write is caught as well as a wrong result.
            if (x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom) {
              ULONG s = src.get(x - trg.left + sp.x, y - trg.top + sp.y);
              // The remainder of a negative number is negative in C++, hence the second step of
              // adding 8 and reducing again. At x = 2 with the origin at 3, -1 becomes column 7 of
              // the pattern.
              ULONG p = pat.get(((x - org.x) % 8 + 8) % 8, ((y - org.y) % 8 + 8) % 8);
              // The mask is read in the unmasked pass too; fg equals bg there, so its value makes
              // no difference.
              bool m = mask.get(x - trg.left + mp.x, y - trg.top + mp.y);
              want = reference_rop3(m ? fg : bg, p, s, d0, bits);
            }
            ASSERT_EQ(dst.get(x, y), want) << "format " << fmt << " rop4 " << std::hex << rop4 << std::dec << " at "
                                           << x << "," << y;
          }
        }
      }
    }
    winp::ddi::delete_brush(brush);
  }
}

// A solid brush is combined with the destination without any source, and then each kind of operand
// is withheld in turn from a code that depends on it.
TEST(DdiBitBlt, SolidBrushAndMissingOperands) {
  Bitmap dst(6, 2, BMF_8BPP);
  dst.fill(0x0F);
  BRUSHOBJ* b = winp::ddi::create_solid_brush(0xF0);
  RECTL r = rect(1, 0, 4, 2);
  // 0xFA is 0xF0 (pattern) OR 0xAA (destination), so inside the rectangle 0xF0 | 0x0F gives 0xFF.
  // Columns 0 and 4 lie just outside the edges and keep 0x0F.
  ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b, nullptr, 0xFAFA));
  EXPECT_EQ(dst.get(0, 0), 0x0Fu);
  EXPECT_EQ(dst.get(1, 0), 0xFFu);  // pattern OR destination
  EXPECT_EQ(dst.get(4, 1), 0x0Fu);
  // A code that needs a source, a brush or a mask without one fails cleanly.
  SetLastError(0);
  // 0xCC reads the source, which is null here. The next two calls lack the brush for 0xF0, and the
  // mask that 0xAAF0 needs because its two halves differ.
  EXPECT_FALSE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b, nullptr, 0xCCCC));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0xF0F0));
  EXPECT_FALSE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b, nullptr, 0xAAF0));
  winp::ddi::delete_brush(b);
}

TEST(DdiBitBlt, PatternIsAnchoredAtTheBrushOrigin) {
  Bitmap pat(4, 3, BMF_8BPP), dst(12, 9, BMF_8BPP);
  // The twelve values are distinct and non-zero, so a wrong tile pixel and an unpainted one both
  // differ from what is expected.
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 4; ++x) pat.set(x, y, 10 * y + x + 1);
  BRUSHOBJ* b = winp::ddi::create_pattern_brush(pat.so(), nullptr);
  // The third origin is negative in x and below the rectangle's top in y, so tiling has to extend
  // both ways. At pixel (3, 2) it selects column (3 + 5) % 4 = 0 and row -5 wrapped by 3, which is
  // 1: the value 11.
  for (POINTL org : {POINTL{0, 0}, POINTL{2, 1}, POINTL{-5, 7}}) {
    dst.fill(0);
    RECTL r = rect(3, 2, 11, 9);
    ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b, &org, ROP4_PATCOPY));
    for (LONG y = 2; y < 9; ++y)
      for (LONG x = 3; x < 11; ++x)
        ASSERT_EQ(dst.get(x, y), pat.get(((x - org.x) % 4 + 4) % 4, ((y - org.y) % 3 + 3) % 3))
            << "origin " << org.x << "," << org.y << " at " << x << "," << y;
  }
  winp::ddi::delete_brush(b);
}

// Paints white through a clip and compares the picture, first with a single rectangle and then
// with three that partly overlap. The last part checks that enumerating the same clip describes
// the same area.
TEST(DdiBitBlt, RectangularAndComplexClips) {
  Bitmap dst(8, 6, BMF_8BPP);
  RECTL all = rect(0, 0, 8, 6);
  // The surface is cleared before each paint, so a picture shows just the latest clip. WHITENESS
  // needs no source or brush, which leaves the clip as the only thing that shapes the result.
  auto paint = [&](CLIPOBJ* pco) {
    dst.fill(0);
    return EngBitBlt(dst.so(), nullptr, nullptr, pco, nullptr, &all, nullptr, nullptr, nullptr, nullptr,
                     ROP4_WHITENESS);
  };
  // A clip set up by hand the way a driver narrows one.
  CLIPOBJ* pco = EngCreateClip();
  pco->iDComplexity = DC_RECT;
  pco->rclBounds = rect(2, 1, 5, 3);
  ASSERT_TRUE(paint(pco));
  EXPECT_EQ(dst.picture([](ULONG v) { return v == 255; }),
            "........\n"
            "..###...\n"
            "..###...\n"
            "........\n"
            "........\n"
            "........\n");
  EngDeleteClip(pco);

  RECTL parts[] = {rect(0, 0, 3, 4), rect(1, 2, 7, 5), rect(6, 0, 8, 1)};
  pco = winp::ddi::create_clip_rects(parts, 3);
  // The bounds are the union of the three parts: left 0 comes from the first and bottom 5 from the
  // second.
  ASSERT_EQ(pco->iDComplexity, DC_COMPLEX);
  EXPECT_EQ(pco->rclBounds.left, 0);
  EXPECT_EQ(pco->rclBounds.bottom, 5);
  ASSERT_TRUE(paint(pco));
  const char* expect =
      "###...##\n"
      "###.....\n"
      "#######.\n"
      "#######.\n"
      ".######.\n"
      "........\n";
  EXPECT_EQ(dst.picture([](ULONG v) { return v == 255; }), expect);

  // Enumerated rectangles are disjoint and cover the same pixels; the count honours the limit.
  EXPECT_EQ(CLIPOBJ_cEnumStart(pco, TRUE, CT_RECTANGLES, CD_RIGHTDOWN, 1), 0xFFFFFFFFu);
  // This second start replaces the enumeration begun with a limit of 1, whose 0xFFFFFFFF meant
  // that there were more rectangles than the limit. With a limit of 100 the real count comes back,
  // and the loop below must deliver exactly that many.
  ULONG n = CLIPOBJ_cEnumStart(pco, TRUE, CT_RECTANGLES, CD_LEFTUP, 100);
  ASSERT_GT(n, 1u);
  // A count followed by the rectangles, as CLIPOBJ_bEnum writes them. With room for a single
  // rectangle, the enumeration must carry its position over several calls.
  struct {
    ULONG c;
    RECTL arcl[1];
  } one;
  std::vector<RECTL> got;
  BOOL more;
  // The rectangles are stored before more is tested, because the call that returns FALSE can still
  // deliver the last of them.
  do {
    more = CLIPOBJ_bEnum(pco, sizeof(one), reinterpret_cast<ULONG*>(&one));
    for (ULONG i = 0; i < one.c; ++i) got.push_back(one.arcl[i]);
  } while (more);
  ASSERT_EQ(got.size(), n);
  EXPECT_GE(got.front().top, got.back().top);  // bottom first
  std::set<std::pair<LONG, LONG>> covered;
  for (const RECTL& r : got)
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) EXPECT_TRUE(covered.insert({x, y}).second) << "overlap at " << x << "," << y;
  // The parts measure 12, 18 and 2 pixels and the first two share 4, so 28 pixels are lit.
  // Counting them from the picture ties the enumeration to what was painted.
  size_t lit = 0;
  for (const char* p = expect; *p; ++p) lit += *p == '#';
  EXPECT_EQ(covered.size(), lit);
  EngDeleteClip(pco);
}

// Copies between 1, 8 and 24 bits with and without a translation object. The destination of one
// copy can be the source of a later one, so the order of the steps matters.
TEST(DdiBitBlt, SourcesOfEachDepthGoThroughTheTranslation) {
  // One bit through a table, and through the default black and white when none is given.
  Bitmap mono(4, 1, BMF_1BPP), grey(4, 1, BMF_8BPP);
  mono.set(1, 0, 1);
  mono.set(2, 0, 1);
  RECTL r = rect(0, 0, 4, 1);
  POINTL o{0, 0};
  // Neither entry is 0 or 255, so the table cannot be confused with the default black and white
  // tested next.
  ULONG table[2] = {20, 200};
  XLATEOBJ* xl = winp::ddi::create_xlate_table(table, 2);
  ASSERT_TRUE(EngCopyBits(grey.so(), mono.so(), nullptr, xl, &r, &o));
  EXPECT_EQ(grey.picture([](ULONG v) { return v == 200; }), ".##.\n");
  EXPECT_EQ(grey.get(0, 0), 20u);
  winp::ddi::delete_xlate(xl);
  ASSERT_TRUE(EngCopyBits(grey.so(), mono.so(), nullptr, nullptr, &r, &o));
  EXPECT_EQ(grey.get(0, 0), 0u);
  EXPECT_EQ(grey.get(1, 0), 255u);

  // Eight bits with a colour palette onto the grey page.
  ULONG colours[4] = {0x000000, 0xFFFFFF, 0x808080, 0x0000FF /* red */};
  HPALETTE pal = EngCreatePalette(PAL_INDEXED, 4, colours, 0, 0, 0);
  ASSERT_NE(pal, nullptr);
  Bitmap indexed(4, 1, BMF_8BPP);
  for (LONG x = 0; x < 4; ++x) indexed.set(x, 0, x);
  // The null palettes leave the 8-bit destination at its default grey scale, where an index is its
  // own brightness.
  xl = winp::ddi::create_xlate(pal, BMF_8BPP, nullptr, BMF_8BPP);
  ULONG got[4];
  EXPECT_EQ(XLATEOBJ_cGetPalette(xl, XO_SRCPALETTE, 4, got), 4u);
  EXPECT_EQ(got[3], 0x0000FFu);
  ASSERT_TRUE(EngCopyBits(grey.so(), indexed.so(), nullptr, xl, &r, &o));
  EXPECT_EQ(grey.get(0, 0), 0u);
  EXPECT_EQ(grey.get(1, 0), 255u);
  EXPECT_EQ(grey.get(2, 0), 128u);
  // Red contributes about 30 percent of the brightness, and 255 * 0.3 is 76.5. The tolerance of 3
  // admits slightly different weights or rounding.
  EXPECT_NEAR((int)grey.get(3, 0), 77, 3);  // red is a dark grey
  winp::ddi::delete_xlate(xl);
  EXPECT_TRUE(EngDeletePalette(pal));

  // Twenty-four bits onto grey and onto one bit, and grey back onto twenty-four.
  Bitmap rgb(3, 1, BMF_24BPP), bw(3, 1, BMF_1BPP);
  rgb.set(0, 0, 0x0A0A0A);
  rgb.set(1, 0, 0xFFFFFF);
  rgb.set(2, 0, 0x101010);
  // grey is four pixels wide but rgb and bw only three, so these copies use a narrower rectangle.
  RECTL r3 = rect(0, 0, 3, 1);
  xl = winp::ddi::create_xlate_for(rgb.so(), grey.so());
  ASSERT_TRUE(EngCopyBits(grey.so(), rgb.so(), nullptr, xl, &r3, &o));
  EXPECT_EQ(grey.get(0, 0), 10u);
  EXPECT_EQ(grey.get(1, 0), 255u);
  EXPECT_EQ(grey.get(2, 0), 16u);
  winp::ddi::delete_xlate(xl);
  ASSERT_TRUE(EngCopyBits(bw.so(), rgb.so(), nullptr, nullptr, &r3, &o));
  EXPECT_EQ(bw.picture([](ULONG v) { return v == 1; }), ".#.\n");
  // This reads the 10, 255 and 16 that the 24-bit copy above left in grey. Grey n must come back
  // as n in all three channels, so 10 returns as 0x0A0A0A.
  ASSERT_TRUE(EngCopyBits(rgb.so(), grey.so(), nullptr, nullptr, &r3, &o));
  EXPECT_EQ(rgb.get(0, 0), 0x0A0A0Au);
  EXPECT_EQ(rgb.get(2, 0), 0x101010u);
}

// The block moves right by 2 and down by 1 over itself. A plain top-to-bottom copy would first
// write 0 to (2, 1) and then carry that 0 on to (4, 2), where the old value 18 belongs. Both
// layouts run because rows that go down the picture go the opposite way through memory.
TEST(DdiBitBlt, OverlappingCopyWithinOneSurface) {
  for (bool top_down : {true, false}) {
    Bitmap b(16, 4, BMF_8BPP, top_down);
    for (LONG y = 0; y < 4; ++y)
      for (LONG x = 0; x < 16; ++x) b.set(x, y, y * 16 + x);
    RECTL r = rect(2, 1, 12, 4);
    POINTL src{0, 0};
    ASSERT_TRUE(EngCopyBits(b.so(), b.so(), nullptr, nullptr, &r, &src));
    for (LONG y = 0; y < 4; ++y)
      for (LONG x = 0; x < 16; ++x) {
        // The wanted value is computed from the fill formula, not read from the bitmap, whose old
        // pixels are gone by now.
        ULONG want = (x >= 2 && x < 12 && y >= 1) ? (y - 1) * 16 + (x - 2) : y * 16 + x;
        ASSERT_EQ(b.get(x, y), want) << x << "," << y << (top_down ? " top-down" : " bottom-up");
      }
  }
}

TEST(DdiBitBlt, SourceOutsideItsSurfaceCopiesOnlyTheOverlap) {
  Bitmap src(4, 4, BMF_8BPP), dst(8, 8, BMF_8BPP);
  src.fill(9);
  RECTL r = rect(0, 0, 8, 8);
  // Destination column x reads source column x - 2 and row y reads y + 1. Only columns 2 to 5 and
  // rows 0 to 2 find a source pixel; the others keep their zero, and the call still succeeds.
  POINTL sp{-2, 1};  // the source rectangle hangs off the left and bottom
  ASSERT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, nullptr, &r, &sp));
  EXPECT_EQ(dst.picture([](ULONG v) { return v == 9; }),
            "..####..\n"
            "..####..\n"
            "..####..\n"
            "........\n"
            "........\n"
            "........\n"
            "........\n"
            "........\n");
}

// Rectangles 4,000,000,000 pixels wide exceed a signed 32-bit value, so widths and offsets need
// wider arithmetic, and the work must be limited to the 8 x 8 pixels that exist.
TEST(DdiBitBlt, FarOffCoordinatesNeitherOverflowNorAllocate) {
  Bitmap src(4, 4, BMF_8BPP), dst(8, 8, BMF_8BPP);
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 4; ++x) src.set(x, y, 1 + y * 4 + x);
  // With this rectangle and source point, destination pixel 0 maps to source column 4,000,000,000,
  // far past the four there are. Nothing may be written, and because the source has no zero pixel
  // a wrongly copied one would be seen.
  RECTL huge = rect(-2000000000, -2000000000, 2000000000, 2000000000);
  POINTL far{2000000000, 0};
  ASSERT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, nullptr, &huge, &far));
  EXPECT_EQ(dst.picture([](ULONG v) { return v != 0; }).find('#'), std::string::npos);
  // The visible middle of a huge stretch maps to the middle of the source.
  RECTL s = rect(0, 0, 4, 4);
  // Each source pixel covers 1,000,000,000 destination pixels. Destination 0 to 7 lies
  // 2,000,000,000 past the left edge, so every visible pixel falls in source column 2 and,
  // likewise, row 2.
  ASSERT_TRUE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &huge, &s, nullptr,
                            COLORONCOLOR));
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) ASSERT_EQ(dst.get(x, y), src.get(2, 2)) << x << "," << y;
}

// Four distinct pixels are enlarged to twice their size, plainly, mirrored and masked. A row of
// four is then shrunk to a single pixel to tell the stretch modes apart.
TEST(DdiStretchBlt, ModesWhenEnlargingShrinkingAndMirroring) {
  Bitmap small(2, 2, BMF_8BPP), big(4, 4, BMF_8BPP);
  small.set(0, 0, 1);
  small.set(1, 0, 2);
  small.set(0, 1, 3);
  small.set(1, 1, 4);
  RECTL d = rect(0, 0, 4, 4), s = rect(0, 0, 2, 2);
  ASSERT_TRUE(EngStretchBlt(big.so(), small.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                            COLORONCOLOR));
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 4; ++x) EXPECT_EQ(big.get(x, y), small.get(x / 2, y / 2)) << x << "," << y;
  // A destination given right to left mirrors the row.
  RECTL mirrored = rect(4, 0, 0, 4);
  ASSERT_TRUE(EngStretchBlt(big.so(), small.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &mirrored, &s, nullptr,
                            COLORONCOLOR));
  EXPECT_EQ(big.get(0, 0), 2u);
  EXPECT_EQ(big.get(3, 3), 3u);
  // A mask in source coordinates keeps its 0 pixels off the destination.
  Bitmap mask(2, 2, BMF_1BPP);
  mask.fill(1);
  // One cleared mask pixel at source (1, 0) protects the 2 x 2 block it would enlarge to, which is
  // why 99 survives in the upper right quarter.
  mask.set(1, 0, 0);
  big.fill(99);
  ASSERT_TRUE(EngStretchBlt(big.so(), small.so(), mask.so(), nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                            COLORONCOLOR));
  EXPECT_EQ(big.picture([](ULONG v) { return v == 99; }),
            "..##\n"
            "..##\n"
            "....\n"
            "....\n");
  EXPECT_EQ(big.get(0, 3), 3u);

  Bitmap line(4, 1, BMF_8BPP), dot(1, 1, BMF_8BPP);
  line.fill(255);
  line.set(0, 0, 0);
  RECTL d1 = rect(0, 0, 1, 1), s4 = rect(0, 0, 4, 1);
  // The row is 0, 255, 255, 255. BLACKONWHITE combines the pixels with AND and gives 0,
  // WHITEONBLACK uses OR and gives 255, and HALFTONE averages 765 / 4 to 191. COLORONCOLOR keeps
  // one pixel and drops the rest, here one of the white ones.
  struct {
    ULONG mode;
    ULONG want;
  } cases[] = {{BLACKONWHITE, 0}, {WHITEONBLACK, 255}, {HALFTONE, 191}, {COLORONCOLOR, 255}};
  for (auto& c : cases) {
    // 7 is none of the expected results, so a call that writes nothing cannot pass.
    dot.fill(7);
    ASSERT_TRUE(EngStretchBlt(dot.so(), line.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d1, &s4, nullptr,
                              c.mode));
    EXPECT_EQ(dot.get(0, 0), c.want) << "mode " << c.mode;
  }
}

// Translated copies onto 8 bits, row by row, against the per-pixel path that a mask of all ones under
// "copy where set, keep elsewhere" forces.
TEST(DdiBitBlt, RowWiseCopiesMatchThePerPixelPath) {
  // The rectangles cover an exact fit, a source that runs out before the target does, negative
  // positions on both sides, and 1-bit copies that start in the middle of a byte. Without a table
  // the translation object is null.
  struct Case {
    ULONG fmt;
    LONG sw, sh;
    RECTL dst;
    POINTL from;
    bool table;
  } cases[] = {
      {BMF_8BPP, 37, 29, rect(0, 0, 37, 29), {0, 0}, true},    {BMF_8BPP, 37, 29, rect(5, 3, 60, 50), {2, 1}, true},
      {BMF_8BPP, 37, 29, rect(-4, -2, 30, 20), {-3, 5}, true}, {BMF_8BPP, 37, 29, rect(1, 1, 31, 25), {0, 0}, false},
      {BMF_1BPP, 45, 19, rect(0, 0, 45, 19), {0, 0}, true},    {BMF_1BPP, 45, 19, rect(3, 7, 50, 40), {5, 2}, true},
      {BMF_1BPP, 45, 19, rect(0, 0, 45, 19), {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.fmt << " to " << c.dst.left << "," << c.dst.top << " from "
                                    << c.from.x << "," << c.from.y << (c.table ? " through a table" : ""));
    const LONG dw = 64, dh = 48;
    Bitmap src(c.sw, c.sh, c.fmt), fast(dw, dh, BMF_8BPP), general(dw, dh, BMF_8BPP), ones(dw, dh, BMF_1BPP);
    ULONG m = mask_of(ddi_test::bits_of(c.fmt));
    // The fill mixes x, y and their product so that neighbouring rows differ, and it is the same
    // on every run.
    for (LONG y = 0; y < c.sh; ++y)
      for (LONG x = 0; x < c.sw; ++x) src.set(x, y, ((ULONG)(x * 7919 + y * 104729 + x * y * 31) >> 3) & m);
    fast.fill(0x33);
    general.fill(0x33);
    ones.fill(1);
    ULONG table[256];
    // 37 is odd, so the 256 results are all different and a wrong index cannot produce the right
    // value by chance. Entries 0 and 1, the two used for 1-bit sources, are 11 and 48.
    for (ULONG i = 0; i < 256; ++i) table[i] = (i * 37 + 11) & 0xFF;
    XLATEOBJ* xl = c.table ? winp::ddi::create_xlate_table(table, c.fmt == BMF_1BPP ? 2 : 256) : nullptr;
    RECTL d = c.dst;
    // The mask has the size of the destination. Starting it at the rectangle's own corner makes
    // mask and destination coordinates equal, even when that corner is negative.
    POINTL from = c.from, mask_at{d.left, d.top};
    ASSERT_TRUE(EngCopyBits(fast.so(), src.so(), nullptr, xl, &d, &from));
    // Low byte 0xCC copies the source where the mask is 1, and high byte 0xAA keeps the
    // destination where it is 0. With a mask of all ones the result must equal the plain copy
    // above.
    ASSERT_TRUE(EngBitBlt(general.so(), src.so(), ones.so(), nullptr, xl, &d, &from, &mask_at, nullptr, nullptr,
                          0xAACC));
    if (xl) winp::ddi::delete_xlate(xl);
    // The whole destination is compared, not just the rectangle. Both bitmaps began as 0x33, so a
    // pixel written outside the area by one path also fails.
    for (LONG y = 0; y < dh; ++y)
      for (LONG x = 0; x < dw; ++x) ASSERT_EQ(fast.get(x, y), general.get(x, y)) << "pixel " << x << "," << y;
  }
}

// The row-wise copies for unmasked nearest-pixel stretches against the per-pixel path, which a mask
// of all ones forces and which writes the same pixels.
TEST(DdiStretchBlt, RowWisePathsMatchThePerPixelPath) {
  // Source and destination sizes are given apart from the rectangles, so a case can reach beyond
  // either surface. Reversed edges, such as a left of 90 and a right of 2, ask for mirroring.
  struct Case {
    ULONG fmt;
    LONG sw, sh, dw, dh;
    RECTL src, dst;
    ULONG mode;
    bool table = false;  // through a translation table
  } cases[] = {
      {BMF_8BPP, 37, 29, 37, 29, rect(0, 0, 37, 29), rect(0, 0, 37, 29), COLORONCOLOR},      // same size
      {BMF_8BPP, 37, 29, 80, 70, rect(0, 0, 37, 29), rect(3, 2, 77, 60), COLORONCOLOR},      // enlarged 2x
      {BMF_8BPP, 50, 60, 41, 47, rect(0, 0, 50, 60), rect(0, 0, 41, 47), COLORONCOLOR},      // shrunk, uneven
      {BMF_8BPP, 50, 60, 41, 47, rect(0, 0, 50, 60), rect(0, 0, 41, 47), HALFTONE},          // enlarged/shrunk mix
      {BMF_8BPP, 40, 40, 97, 33, rect(5, 3, 33, 39), rect(90, 30, 2, 1), COLORONCOLOR},      // mirrored both ways
      {BMF_8BPP, 40, 40, 60, 60, rect(-7, -5, 47, 44), rect(-9, -4, 70, 75), COLORONCOLOR},  // off both surfaces
      {BMF_8BPP, 40, 40, 60, 60, rect(2, 2, 30, 30), rect(1, 1, 59, 59), HALFTONE},          // enlarged, halftone
      {BMF_8BPP, 45, 31, 31, 45, rect(0, 0, 45, 31), rect(0, 0, 31, 45), COLORONCOLOR, true},
      {BMF_8BPP, 45, 31, 90, 62, rect(0, 0, 45, 31), rect(0, 0, 90, 62), COLORONCOLOR, true},
      {BMF_24BPP, 33, 21, 70, 50, rect(0, 0, 33, 21), rect(4, 4, 66, 47), COLORONCOLOR},
      {BMF_24BPP, 33, 21, 25, 17, rect(1, 1, 33, 21), rect(24, 0, 0, 17), COLORONCOLOR},
      {BMF_32BPP, 19, 23, 64, 64, rect(0, 0, 19, 23), rect(-3, 5, 61, 70), COLORONCOLOR},
      {BMF_32BPP, 64, 64, 19, 23, rect(0, 0, 64, 64), rect(0, 0, 19, 23), COLORONCOLOR},
      {BMF_4BPP, 21, 13, 40, 30, rect(0, 0, 21, 13), rect(1, 1, 39, 29), COLORONCOLOR},
      {BMF_1BPP, 21, 13, 40, 30, rect(0, 0, 21, 13), rect(1, 1, 39, 29), COLORONCOLOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.fmt << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x"
                                    << c.dh << " mode " << c.mode);
    // Here the mask has the source's size, since a stretch reads its mask in source coordinates.
    Bitmap src(c.sw, c.sh, c.fmt), fast(c.dw, c.dh, c.fmt), general(c.dw, c.dh, c.fmt), ones(c.sw, c.sh, BMF_1BPP);
    ULONG m = mask_of(ddi_test::bits_of(c.fmt));
    for (LONG y = 0; y < c.sh; ++y)
      for (LONG x = 0; x < c.sw; ++x) src.set(x, y, ((ULONG)(x * 7919 + y * 104729 + x * y * 31) ^ 0x5A5A5A5Au) & m);
    fast.fill(0x33333333u & m);
    general.fill(0x33333333u & m);
    ones.fill(1);
    RECTL s = c.src, d = c.dst;
    // The mask starts at the upper left corner of the source rectangle, the smaller edge on each
    // axis. Mask and source coordinates then agree, also for the case that starts at (-7, -5).
    POINTL at{s.left < s.right ? s.left : s.right, s.top < s.bottom ? s.top : s.bottom};
    ULONG table[256];
    for (ULONG i = 0; i < 256; ++i) table[i] = (i * 37 + 11) & 0xFF;
    XLATEOBJ* xl = c.table ? winp::ddi::create_xlate_table(table, 256) : nullptr;
    // The two calls differ only in the mask and its origin, so a mismatch below comes from the
    // choice of path and not from the mode, table or rectangles.
    ASSERT_TRUE(EngStretchBlt(fast.so(), src.so(), nullptr, nullptr, xl, nullptr, nullptr, &d, &s, nullptr, c.mode));
    ASSERT_TRUE(EngStretchBlt(general.so(), src.so(), ones.so(), nullptr, xl, nullptr, nullptr, &d, &s, &at, c.mode));
    if (xl) winp::ddi::delete_xlate(xl);
    for (LONG y = 0; y < c.dh; ++y)
      for (LONG x = 0; x < c.dw; ++x) ASSERT_EQ(fast.get(x, y), general.get(x, y)) << "pixel " << x << "," << y;
  }
}

// Unscaled premultiplied pixels onto direct colour, against the blend's sum worked out here:
// every alpha over three targets, from an offset source, through a clip of two rectangles.
TEST(DdiBlend, UnscaledPremultipliedPixelsOnDirectColour) {
  for (ULONG fmt : {BMF_32BPP, BMF_24BPP}) {
    SCOPED_TRACE(fmt);
    // The source is two columns wider than the destination because the copy starts at column 2.
    // Column a of the destination then receives alpha a.
    Bitmap src(258, 3, BMF_32BPP), dst(256, 3, fmt);
    const ULONG targets[3] = {0xFFFFFF, 0x000000, 0x3A80C4};
    for (LONG y = 0; y < 3; ++y)
      for (LONG a = 0; a < 256; ++a) {
        ULONG c = (ULONG)(a * 7 / 8);  // a premultiplied channel never exceeds its alpha
        // For a = 200 the channels are 175, 87 and 66, none above the alpha. The 32-bit
        // destination carries 0x55 in its top byte to show whether that byte was written.
        src.set(a + 2, y, (ULONG)a << 24 | c << 16 | (c / 2) << 8 | (ULONG)(a / 3));
        dst.set(a, y, targets[y] | (fmt == BMF_32BPP ? 0x55000000u : 0));
      }
    // Row 1 lies in neither rectangle and row 2 is cut at column 200, so those pixels must keep
    // their start value.
    RECTL clips[2] = {rect(0, 0, 256, 1), rect(0, 2, 200, 3)};
    CLIPOBJ* co = winp::ddi::create_clip_rects(clips, 2);
    RECTL d = rect(0, 0, 256, 3), s = rect(2, 0, 258, 3);
    // The constant alpha of 255 leaves the pixels' own alpha as the only weight.
    BLENDOBJ per_pixel{{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}};
    ASSERT_TRUE(EngAlphaBlend(dst.so(), src.so(), co, nullptr, &d, &s, &per_pixel));
    EngDeleteClip(co);
    for (LONG y = 0; y < 3; ++y)
      for (LONG x = 0; x < 256; ++x) {
        ULONG sp = src.get(x + 2, y), want = 0;
        bool inside = y == 0 || (y == 2 && x < 200);
        // A source pixel that is zero in all four bytes must leave the destination alone, top byte
        // included. Alpha 1 already counts as drawn, and the expected top byte is then 0 and not
        // 0x55.
        if (!inside || sp == 0) {
          want = targets[y] | (fmt == BMF_32BPP ? 0x55000000u : 0);
        } else {
          ULONG a = sp >> 24;
          for (int sh = 0; sh < 24; sh += 8)
            want |= std::min<ULONG>(255, ((sp >> sh) & 0xFF) + (((targets[y] >> sh) & 0xFF) * (255 - a) + 127) / 255)
                    << sh;
        }
        ASSERT_EQ(dst.get(x, y), want) << x << "," << y;
      }
  }
}

TEST(DdiBlend, AlphaGradientTransparentAndParallelogram) {
  Bitmap dst(4, 1, BMF_8BPP), white(4, 1, BMF_8BPP);
  white.fill(255);
  RECTL r = rect(0, 0, 4, 1);
  // White at a constant alpha of 128 over the zeroed destination gives 255 * 128 / 255 = 128.
  BLENDOBJ half{{AC_SRC_OVER, 0, 128, 0}};
  ASSERT_TRUE(EngAlphaBlend(dst.so(), white.so(), nullptr, nullptr, &r, &r, &half));
  EXPECT_EQ(dst.get(0, 0), 128u);

  // Per-pixel alpha from a premultiplied 32-bit source.
  Bitmap argb(2, 1, BMF_32BPP), page(2, 1, BMF_8BPP);
  page.fill(100);
  argb.set(0, 0, 0x00000000);  // fully transparent
  argb.set(1, 0, 0xFF202020);  // opaque grey 32
  RECTL r2 = rect(0, 0, 2, 1);
  BLENDOBJ per_pixel{{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}};
  ASSERT_TRUE(EngAlphaBlend(page.so(), argb.so(), nullptr, nullptr, &r2, &r2, &per_pixel));
  EXPECT_EQ(page.get(0, 0), 100u);
  EXPECT_EQ(page.get(1, 0), 32u);

  // A horizontal gradient from black to white rises left to right; a bad mesh index is refused.
  Bitmap ramp(64, 2, BMF_8BPP);
  // Vertex colours are 16 bits a channel, so 0xFF00 is full intensity. The right edge at 64 is
  // exclusive: column 63 reaches about 255 * 63 / 64 = 251, just short of white. Each column adds
  // nearly 4, which lets the loop demand a strict rise.
  TRIVERTEX v[2] = {{0, 0, 0, 0, 0, 0}, {64, 2, 0xFF00, 0xFF00, 0xFF00, 0}};
  GRADIENT_RECT gr{0, 1};
  ASSERT_TRUE(EngGradientFill(ramp.so(), nullptr, nullptr, v, 2, &gr, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H));
  EXPECT_EQ(ramp.get(0, 0), 0u);
  EXPECT_GE(ramp.get(63, 1), 245u);
  for (LONG x = 1; x < 64; ++x) ASSERT_GT(ramp.get(x, 0), ramp.get(x - 1, 0)) << x;
  // The mesh names vertex 5, but only two vertices are passed.
  GRADIENT_RECT bad{0, 5};
  EXPECT_FALSE(EngGradientFill(ramp.so(), nullptr, nullptr, v, 2, &bad, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H));

  // Transparent copy leaves the pixels of the key colour alone.
  Bitmap keyed(4, 1, BMF_8BPP), under(4, 1, BMF_8BPP);
  under.fill(50);
  keyed.set(0, 0, 7);
  keyed.set(1, 0, 200);
  keyed.set(2, 0, 7);
  keyed.set(3, 0, 0);
  // The key is 7. The source's 0 is an ordinary value here and must replace the 50 beneath it.
  ASSERT_TRUE(EngTransparentBlt(under.so(), keyed.so(), nullptr, nullptr, &r, &r, 7, 0));
  EXPECT_EQ(under.get(0, 0), 50u);
  EXPECT_EQ(under.get(1, 0), 200u);
  EXPECT_EQ(under.get(2, 0), 50u);
  EXPECT_EQ(under.get(3, 0), 0u);

  // A parallelogram that turns a 3 x 2 source a quarter turn clockwise.
  Bitmap src(3, 2, BMF_8BPP), turned(2, 3, BMF_8BPP);
  for (LONG y = 0; y < 2; ++y)
    for (LONG x = 0; x < 3; ++x) src.set(x, y, 10 * y + x + 1);
  // Coordinates are in sixteenths of a pixel. The points receive the source's upper left, upper
  // right and lower left corners, so the source's top row runs down the right side. The pixel
  // turned(0, 0) therefore shows src(0, 1), value 11.
  POINTFIX abc[3] = {{2 * 16, 0}, {2 * 16, 3 * 16}, {0, 0}};
  RECTL sr = rect(0, 0, 3, 2);
  ASSERT_TRUE(EngPlgBlt(turned.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, abc, &sr, nullptr,
                        COLORONCOLOR));
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 2; ++x) EXPECT_EQ(turned.get(x, y), src.get(y, 1 - x)) << x << "," << y;
}

// ---- brushes, devices and abort ---------------------------------------------------------------

struct RealizeLog {
  // What the callback below saw, together with the answer it is to give. A test assigns a new
  // RealizeLog before the calls it wants counted.
  int calls = 0;
  BOOL answer = TRUE;
  ULONG hatch = 0;
  LONG pattern_cx = 0;
  BYTE first_row[8] = {};
  bool had_xlate = false;
};
// Global because the driver callback has no parameter for a caller's context.
RealizeLog g_realize;

// Stands in for a driver's brush realisation: it records its arguments, then either refuses or
// allocates 16 bytes on the brush and marks them with 2. The arguments are recorded before the
// refusal, so a refused call is counted too.
BOOL APIENTRY FakeRealizeBrush(BRUSHOBJ* pbo, SURFOBJ*, SURFOBJ* pat, SURFOBJ* mask, XLATEOBJ* xlo, ULONG hatch) {
  ++g_realize.calls;
  g_realize.hatch = hatch;
  g_realize.pattern_cx = pat ? pat->sizlBitmap.cx : 0;
  g_realize.had_xlate = xlo != nullptr;
  // Copies 8 bytes whatever the format, so a pattern passed here needs at least that many in its
  // first row.
  if (pat) std::memcpy(g_realize.first_row, pat->pvScan0, 8);
  if (mask || !g_realize.answer) return FALSE;
  auto* rb = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 16));
  if (!rb) return FALSE;
  rb[0] = 2;
  return TRUE;
}

TEST(DdiBrush, RealisationGoesToTheDriverOfTheTargetsDevice) {
  // The function table has a single entry, the realisation callback, and the count in the enable
  // data must match it.
  DRVFN fns[] = {{INDEX_DrvRealizeBrush, reinterpret_cast<PFN>(&FakeRealizeBrush)}};
  DRVENABLEDATA ded{DDI_DRIVER_VERSION_NT4, 1, fns};
  HDEV hdev = winp::ddi::create_device(&ded);
  // Only the address of this variable matters: it is a recognisable value that has to reappear in
  // the surface's dhpdev.
  int pdev_marker = 0;
  ASSERT_TRUE(winp::ddi::set_device_pdev(hdev, reinterpret_cast<DHPDEV>(&pdev_marker)));
  HSURF dev = EngCreateDeviceSurface(nullptr, SIZEL{64, 64}, BMF_8BPP);
  ASSERT_TRUE(EngAssociateSurface(dev, hdev, HOOK_BITBLT | HOOK_TEXTOUT));
  SURFOBJ* target = EngLockSurface(dev);
  EXPECT_EQ(target->dhpdev, reinterpret_cast<DHPDEV>(&pdev_marker));
  EXPECT_EQ(winp::ddi::surface_hooks(target), (FLONG)(HOOK_BITBLT | HOOK_TEXTOUT));
  EXPECT_FALSE(winp::ddi::is_banding_surface(target));
  ASSERT_TRUE(EngMarkBandingSurface(dev));
  EXPECT_TRUE(winp::ddi::is_banding_surface(target));

  Bitmap pat(8, 8, BMF_8BPP);
  for (LONG x = 0; x < 8; ++x) pat.set(x, 0, 30 + x);
  XLATEOBJ* xl = winp::ddi::create_xlate(nullptr, BMF_8BPP, nullptr, BMF_8BPP);
  BRUSHOBJ* b = winp::ddi::create_pattern_brush(pat.so(), xl, target);
  winp::ddi::delete_xlate(xl);  // the brush keeps its own copy
  g_realize = RealizeLog{};
  void* rb = BRUSHOBJ_pvGetRbrush(b);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(static_cast<ULONG*>(rb)[0], 2u);
  EXPECT_EQ(b->pvRbrush, rb);
  // The second request must return the same pointer without asking the driver again, so the call
  // count stays at 1.
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(b), rb);
  EXPECT_EQ(g_realize.calls, 1);
  EXPECT_EQ(g_realize.hatch, (ULONG)HS_DDI_MAX);
  EXPECT_EQ(g_realize.pattern_cx, 8);
  EXPECT_TRUE(g_realize.had_xlate);
  // The first pattern row holds 30 to 37, so its last byte shows that the driver received the real
  // pixels.
  EXPECT_EQ(g_realize.first_row[7], 37);
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(b), 0xFFFFFFFFu);

  // A refusal leaves no realisation; the next request asks again.
  winp::ddi::set_brush_target(b, target);
  g_realize = RealizeLog{};
  g_realize.answer = FALSE;
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(b), nullptr);
  EXPECT_EQ(b->pvRbrush, nullptr);
  g_realize.answer = TRUE;
  EXPECT_NE(BRUSHOBJ_pvGetRbrush(b), nullptr);
  // One refused call and one granted call since the log was reset: a failure is not remembered.
  EXPECT_EQ(g_realize.calls, 2);

  // Solid brushes report their colour; without a target nothing realises a brush.
  BRUSHOBJ* solid = winp::ddi::create_solid_brush(17, target, RGB(17, 17, 17));
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(solid), (ULONG)RGB(17, 17, 17));
  // This brush has a target, yet there is still no realisation: its colour is all that a driver
  // gets.
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(solid), nullptr);
  BRUSHOBJ* loose = winp::ddi::create_pattern_brush(pat.so(), nullptr);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(loose), nullptr);

  // Released in reverse order of dependence: the brushes, the surface they were made for, and then
  // the device behind it.
  winp::ddi::delete_brush(loose);
  winp::ddi::delete_brush(solid);
  winp::ddi::delete_brush(b);
  EngUnlockSurface(target);
  EngDeleteSurface(dev);
  winp::ddi::delete_device(hdev);
}

// The counter lives in the caller's context and goes up before the test, so starting from 0 the
// first call answers FALSE and the second TRUE.
BOOL AbortEveryOther(SURFOBJ*, void* ctx) { return ++*static_cast<int*>(ctx) % 2 == 0; }

// An abort can come from the device's own flag or from the installed hook. Each source is switched
// on and off again by itself, so that a TRUE can be traced to one of them.
TEST(DdiDevice, AbortIsReportedPerDeviceAndThroughTheHook) {
  DRVENABLEDATA ded{DDI_DRIVER_VERSION_NT4, 0, nullptr};
  HDEV hdev = winp::ddi::create_device(&ded);
  Bitmap page(8, 8, BMF_8BPP);
  ASSERT_TRUE(EngAssociateSurface(page.hsurf(), hdev, 0));
  EXPECT_FALSE(EngCheckAbort(page.so()));
  ASSERT_TRUE(winp::ddi::set_aborted(hdev, true));
  EXPECT_TRUE(EngCheckAbort(page.so()));
  // The flag is cleared first; otherwise the hook's FALSE on its first call could not be observed.
  winp::ddi::set_aborted(hdev, false);
  int n = 0;
  winp::ddi::set_abort_hook(&AbortEveryOther, &n);
  EXPECT_FALSE(EngCheckAbort(page.so()));
  EXPECT_TRUE(EngCheckAbort(page.so()));
  winp::ddi::set_abort_hook(nullptr, nullptr);
  EXPECT_FALSE(EngCheckAbort(page.so()));
  // Deleting the device detaches the surface, which outlives it: its hdev becomes null, and the
  // old device handle can no longer be associated with it.
  winp::ddi::delete_device(hdev);
  EXPECT_EQ(page.so()->hdev, nullptr);
  EXPECT_FALSE(EngAssociateSurface(page.hsurf(), hdev, 0));
}

}  // namespace
