// Client GDI on pixel surfaces: raster operations against a truth table worked out here, the
// monochrome and colour conversions, stretching, DIB layouts, clipping, mirroring and mapping.
#include <gtest/gtest.h>
#include <win/gdi.h>
#include <win/kernel/core.h>
#include <win/user.h>

#include <cstring>
#include <vector>

namespace {

// A memory DC over a DIB section of `bpp` bits (top-down unless asked), deleted at scope end.
struct Canvas {
  HDC dc = nullptr;
  HBITMAP bm = nullptr;
  // The DC's initial bitmap, selected again before bm is deleted.
  HGDIOBJ old = nullptr;
  // Pixel memory that belongs to bm and goes away with it.
  void* bits = nullptr;
  // Size in pixels, and the bytes from one row to the next with padding included.
  LONG cx, cy, stride;
  int bpp;
  bool top_down;
  Canvas(LONG w, LONG h, int bits_pp = 32, bool td = true, std::vector<RGBQUAD> colors = {})
      : cx(w), cy(h), bpp(bits_pp), top_down(td) {
    // BITMAPINFO declares a single colour, so the buffer makes room for the 256 that an 8-bit
    // table can need.
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, td ? -h : h, 1, (WORD)bits_pp, BI_RGB, 0, 0, 0,
                                      (DWORD)colors.size(), 0};
    if (!colors.empty()) std::memcpy(bmi->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
    dc = CreateCompatibleDC(nullptr);
    bm = CreateDIBSection(dc, bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(dc, bm);
    // Rows round up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 *
    // 4 gives 16 bytes.
    stride = ((w * bits_pp + 31) / 32) * 4;
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  // The row as the picture shows it (row 0 on top).
  BYTE* row(LONG y) const { return static_cast<BYTE*>(bits) + (size_t)(top_down ? y : cy - 1 - y) * stride; }
  // Returns the stored value without a palette lookup: an index at 1 and 8 bits, 0x00RRGGBB at 24
  // and 32 bits. The unused top byte of a 32-bit pixel is masked off, so tests need not care what
  // drawing leaves there.
  uint32_t px(LONG x, LONG y) const {
    const BYTE* r = row(y);
    switch (bpp) {
      // The leftmost pixel is the highest bit: x = 9 reads byte 1, bit 6.
      case 1: return (r[x >> 3] >> (7 - (x & 7))) & 1;
      case 8: return r[x];
      case 24: return r[x * 3] | r[x * 3 + 1] << 8 | r[x * 3 + 2] << 16;
      default: return reinterpret_cast<const uint32_t*>(r)[x] & 0xFFFFFF;
    }
  }
  // Writes 8-bit and 32-bit canvases; at other depths the pixel stays as it was.
  void set(LONG x, LONG y, uint32_t v) {
    BYTE* r = row(y);
    if (bpp == 8) r[x] = (BYTE)v;
    if (bpp == 32) reinterpret_cast<uint32_t*>(r)[x] = v;
  }
};

// 0x00RRGGBB as a pixel holds it, from a COLORREF.
uint32_t bgr(COLORREF c) { return GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c); }

// Works out a raster operation one bit at a time. The operation's byte is itself the truth table:
// pattern, source and destination bits form an index from 0 to 7, and the bit at that index is the
// result. For SRCCOPY, 0xCC, the bits p = 0, s = 1, d = 0 give index 2, and bit 2 of 0xCC is 1,
// the source bit.
uint32_t reference_rop3(uint32_t rop3, uint32_t p, uint32_t s, uint32_t d, int bits) {
  uint32_t out = 0;
  for (int b = 0; b < bits; ++b) {
    int idx = (((p >> b) & 1) << 2) | (((s >> b) & 1) << 1) | ((d >> b) & 1);
    out |= ((rop3 >> idx) & 1u) << b;
  }
  return out;
}

const DWORD kRops[] = {SRCCOPY,   SRCAND,    SRCINVERT, SRCPAINT, PATCOPY,   SRCERASE, NOTSRCCOPY,
                       MERGECOPY, PATINVERT, DSTINVERT, PATPAINT, BLACKNESS, WHITENESS};

TEST(GdiRop, EveryOperationMatchesTheTruthTableOn32Bits) {
  const uint32_t srcs[] = {0x000000, 0xFFFFFF, 0x123456, 0xA5C3F0, 0x0F0F0F, 0x808080};
  const uint32_t dsts[] = {0xFFFFFF, 0x000000, 0x5A5A5A, 0x00FF00, 0x13579B, 0xC0FFEE};
  const COLORREF pat = RGB(0x3C, 0x99, 0xE1);
  for (DWORD rop : kRops) {
    SCOPED_TRACE(testing::Message() << std::hex << "rop " << rop);
    Canvas src(6, 6), dst(6, 6);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        // Sources vary by column and destinations by row, so one 6 x 6 blit covers all 36 pairs.
        src.set(x, y, srcs[x]);
        dst.set(x, y, dsts[y]);
      }
    HBRUSH br = CreateSolidBrush(pat);
    // The pattern operand comes from the brush selected in the destination DC.
    HGDIOBJ ob = SelectObject(dst.dc, br);
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 6, 6, src.dc, 0, 0, rop));
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x)
        ASSERT_EQ(dst.px(x, y), reference_rop3((rop >> 16) & 0xFF, bgr(pat), srcs[x], dsts[y], 24))
            << "at " << x << "," << y;
    // The brush has to leave the DC before it can be deleted.
    SelectObject(dst.dc, ob);
    DeleteObject(br);
  }
}

TEST(GdiRop, IndexedCanvasCombinesIndexesAndPatBltTakesTheNearestEntry) {
  std::vector<RGBQUAD> grey(256);
  // Entry i is the grey of level i, so an index and its colour channels are the same number.
  for (int i = 0; i < 256; ++i) grey[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
  for (DWORD rop : {SRCAND, SRCINVERT, SRCPAINT, SRCCOPY}) {
    Canvas src(4, 1, 8, false, grey), dst(4, 1, 8, false, grey);
    const BYTE s[] = {0x0F, 0xF0, 0x55, 0xFF}, d[] = {0x33, 0x33, 0xAA, 0x01};
    for (int x = 0; x < 4; ++x) {
      src.set(x, 0, s[x]);
      dst.set(x, 0, d[x]);
    }
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 1, src.dc, 0, 0, rop));
    // The expected value is computed on the indexes: SRCAND of 0x0F and 0x33 must store 0x03.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.px(x, 0), reference_rop3((rop >> 16) & 0xFF, 0, s[x], d[x], 8));
  }
  Canvas c(3, 2, 8, true, grey);
  // No grey matches exactly. Entry 100 is nearest with a squared distance of 1 + 1 + 0 = 2,
  // against 5 for both 99 and 101.
  HBRUSH br = CreateSolidBrush(RGB(101, 99, 100));
  HGDIOBJ ob = SelectObject(c.dc, br);
  // The fill covers columns 1 and 2, so column 0 must keep its zero.
  ASSERT_TRUE(PatBlt(c.dc, 1, 0, 2, 2, PATCOPY));
  EXPECT_EQ(c.px(0, 0), 0u);
  EXPECT_EQ(c.px(1, 0), 100u);
  EXPECT_EQ(c.px(2, 1), 100u);
  SelectObject(c.dc, ob);
  DeleteObject(br);
  // PatBlt refuses operations that need a source.
  EXPECT_FALSE(PatBlt(c.dc, 0, 0, 1, 1, SRCCOPY));
}

// The monochrome bitmap's bits, top row first, one byte per pixel.
std::vector<int> mono_bits(HDC dc, HBITMAP bm, int w, int h) {
  // GetDIBits writes the two-entry colour table behind the header as well, so the buffer has to
  // hold it.
  std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD));
  auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
  bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 1, BI_RGB, 0, 0, 0, 0, 0};
  // Four bytes a row suffice for widths up to 32 pixels, which also fixes the y * 4 step below.
  std::vector<BYTE> bits(4 * h);
  EXPECT_EQ(GetDIBits(dc, bm, 0, h, bits.data(), bmi, DIB_RGB_COLORS), h);
  std::vector<int> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back((bits[y * 4 + x / 8] >> (7 - x % 8)) & 1);
  return out;
}

TEST(GdiMono, ColourToMonoGivesOneForTheSourceBackgroundColour) {
  const COLORREF key = RGB(255, 0, 255);
  Canvas img(4, 2);
  // The last pixel differs from the key by one step of blue and must still count as image, so the
  // match has to be exact.
  const uint32_t px[8] = {bgr(key), 0x000000, bgr(key), 0xFFFFFF, 0x123456, bgr(key), bgr(key), 0xFF00FE};
  for (int i = 0; i < 8; ++i) img.set(i % 4, i / 4, px[i]);
  HDC mdc = CreateCompatibleDC(nullptr);
  HBITMAP mask = CreateBitmap(4, 2, 1, 1, nullptr);
  HGDIOBJ om = SelectObject(mdc, mask);
  // The key is taken from the DC being read, so it is set on img and not on the mask's DC.
  SetBkColor(img.dc, key);
  ASSERT_TRUE(BitBlt(mdc, 0, 0, 4, 2, img.dc, 0, 0, SRCCOPY));
  std::vector<int> got = mono_bits(mdc, mask, 4, 2);
  std::vector<int> want = {1, 0, 1, 0, 0, 1, 1, 0};
  EXPECT_EQ(got, want);

  // The transparent draw: image xor, mask and, image xor leaves key-coloured pixels untouched.
  Canvas dst(4, 2);
  for (int i = 0; i < 8; ++i) dst.set(i % 4, i / 4, 0x2468AC + i);
  // With these colours a mask 0 expands to black and a mask 1 to white, so the AND clears image
  // pixels and keeps key pixels.
  SetTextColor(dst.dc, RGB(0, 0, 0));
  SetBkColor(dst.dc, RGB(255, 255, 255));
  // For a key pixel the three steps give ((d ^ k) & white) ^ k = d; for an image pixel they give
  // ((d ^ p) & 0) ^ p = p. The mask must be applied between the two XORs.
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 2, img.dc, 0, 0, SRCINVERT));
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 2, mdc, 0, 0, SRCAND));
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 2, img.dc, 0, 0, SRCINVERT));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(dst.px(i % 4, i / 4), want[i] ? 0x2468ACu + i : px[i]) << "pixel " << i;
  SelectObject(mdc, om);
  DeleteObject(mask);
  DeleteDC(mdc);
}

TEST(GdiMono, MonoToColourTakesTheTargetTextAndBackgroundColours) {
  const BYTE rows[4] = {0xA0, 0, 0x50, 0};  // WORD-aligned rows: 1010 and 0101
  HBITMAP mask = CreateBitmap(4, 2, 1, 1, rows);
  HDC mdc = CreateCompatibleDC(nullptr);
  HGDIOBJ om = SelectObject(mdc, mask);
  Canvas dst(4, 2);
  SetTextColor(dst.dc, RGB(200, 0, 0));
  SetBkColor(dst.dc, RGB(0, 0, 150));
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 4, 2, mdc, 0, 0, SRCCOPY));
  for (int i = 0; i < 8; ++i) {
    // Each row takes two bytes in the array, so pixel 4 reads the top bit of rows[2], 0x50, which
    // is 0.
    int bit = (rows[(i / 4) * 2] >> (7 - i % 4)) & 1;
    // A set bit takes the background, blue 150 or 0x96; a clear bit takes the text colour, red 200
    // or 0xC8.
    EXPECT_EQ(dst.px(i % 4, i / 4), bit ? 0x000096u : 0xC80000u) << "pixel " << i;
  }
  BITMAP b{};
  ASSERT_EQ(GetObjectW(mask, sizeof b, &b), (int)sizeof b);
  EXPECT_EQ(b.bmWidth, 4);
  EXPECT_EQ(b.bmHeight, 2);
  EXPECT_EQ(b.bmBitsPixel, 1);
  // Four pixels of one bit round up to a 16-bit row. The pointer below is null because this bitmap
  // is not a DIB section.
  EXPECT_EQ(b.bmWidthBytes, 2);
  EXPECT_EQ(b.bmBits, nullptr);
  SelectObject(mdc, om);
  DeleteObject(mask);
  DeleteDC(mdc);
}

TEST(GdiStretch, ColorOnColorRepeatsAndDropsPixels) {
  Canvas src(2, 2), big(4, 4);
  const uint32_t v[4] = {0x110000, 0x002200, 0x000033, 0x444444};
  for (int i = 0; i < 4; ++i) src.set(i % 2, i / 2, v[i]);
  // The mode is read from the destination DC. This one never blends neighbours, so exact source
  // values can be expected.
  SetStretchBltMode(big.dc, COLORONCOLOR);
  ASSERT_TRUE(StretchBlt(big.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, SRCCOPY));
  // Each source pixel fills a 2 x 2 block: target (3, 1) takes v[0 * 2 + 1].
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(big.px(x, y), v[(y / 2) * 2 + x / 2]) << x << "," << y;
  // Shrinking drops whole pixels: every other one of the doubled picture is the original.
  Canvas half(2, 2);
  SetStretchBltMode(half.dc, COLORONCOLOR);
  ASSERT_TRUE(StretchBlt(half.dc, 0, 0, 2, 2, big.dc, 0, 0, 4, 4, SRCCOPY));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(half.px(i % 2, i / 2), v[i]);
  // A negative width mirrors; a ROP other than a copy combines the stretched source.
  ASSERT_TRUE(StretchBlt(big.dc, 4, 0, -4, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
  // The target runs from column 3 down to 0, so the source's right pixel ends at the left. Its
  // single row is stretched over rows 0 and 1.
  EXPECT_EQ(big.px(0, 0), v[1]);
  EXPECT_EQ(big.px(3, 1), v[0]);
  ASSERT_TRUE(StretchBlt(big.dc, 0, 2, 4, 2, src.dc, 0, 0, 2, 1, SRCINVERT));
  // Rows 2 and 3 still hold the doubled v[2] and v[3] from the first stretch, since the mirrored
  // draw wrote the upper rows alone.
  EXPECT_EQ(big.px(0, 2), v[2] ^ v[0]);
  EXPECT_EQ(big.px(3, 3), v[3] ^ v[1]);
}

TEST(GdiDib, LayoutsFollowDepthDirectionAndPalette) {
  {
    Canvas up(3, 3, 32, false), down(3, 3, 32, true);
    HBRUSH br = CreateSolidBrush(RGB(1, 2, 3));
    RECT top{0, 0, 3, 1};
    FillRect(up.dc, &top, br);
    FillRect(down.dc, &top, br);
    // Bottom-up rows keep the picture's top row last in memory.
    EXPECT_EQ(reinterpret_cast<uint32_t*>(up.bits)[2 * 3] & 0xFFFFFF, 0x010203u);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(up.bits)[0], 0u);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(down.bits)[0] & 0xFFFFFF, 0x010203u);
    DeleteObject(br);
  }
  {
    Canvas c(5, 2, 24, true);
    // 15 bytes of pixels and one of padding.
    EXPECT_EQ(c.stride, 16);
    HBRUSH br = CreateSolidBrush(RGB(0x10, 0x20, 0x30));
    // The rectangle is the single pixel in column 4 of row 1, which starts at byte 4 * 3 = 12.
    RECT r{4, 1, 5, 2};
    FillRect(c.dc, &r, br);
    const BYTE* p = c.row(1) + 12;
    EXPECT_EQ(p[0], 0x30);  // blue first
    EXPECT_EQ(p[1], 0x20);
    EXPECT_EQ(p[2], 0x10);
    BITMAP b{};
    GetObjectW(c.bm, sizeof b, &b);
    EXPECT_EQ(b.bmWidthBytes, 16);
    EXPECT_EQ(b.bmBits, c.bits);
    EXPECT_EQ(b.bmBitsPixel, 24);
    DeleteObject(br);
  }
  {
    // One bit with its own colours: a fill in the second colour sets the bits.
    Canvas c(10, 1, 1, true, {RGBQUAD{0, 0, 255, 0}, RGBQUAD{0, 255, 0, 0}});
    // This green is not in the table; entry 1, full green, is the nearest.
    HBRUSH br = CreateSolidBrush(RGB(0, 250, 0));
    RECT r{2, 0, 9, 1};
    FillRect(c.dc, &r, br);
    // Columns 2 to 8 are filled: 00111111 in the first byte and the top bit of the second.
    EXPECT_EQ(static_cast<BYTE*>(c.bits)[0], 0x3F);
    EXPECT_EQ(static_cast<BYTE*>(c.bits)[1], 0x80);
    DeleteObject(br);
  }
  {
    // RGBQUAD stores blue first, so entry 1 is red and entry 2 is blue. A fill that mixed up the
    // channel order would pick entry 1.
    Canvas c(2, 1, 8, true, {RGBQUAD{0, 0, 0, 0}, RGBQUAD{0, 0, 255, 0}, RGBQUAD{255, 0, 0, 0}});
    HBRUSH br = CreateSolidBrush(RGB(0, 0, 240));
    RECT r{1, 0, 2, 1};
    FillRect(c.dc, &r, br);
    EXPECT_EQ(c.px(1, 0), 2u);
    DeleteObject(br);
  }
}

TEST(GdiDib, GetAndSetDIBitsConvertAndCountScanLinesFromTheBottom) {
  Canvas c(3, 4);
  // Every channel holds y * 16 + x, so a single byte tells where a pixel came from: 0x21 is row 2,
  // column 1.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) c.set(x, y, (uint32_t)(y * 16 + x) * 0x010101);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // With no buffer and a zero bit count the call describes the bitmap in the header instead of
  // copying pixels.
  ASSERT_EQ(GetDIBits(c.dc, c.bm, 0, 0, nullptr, &bmi, DIB_RGB_COLORS), 4);
  EXPECT_EQ(bmi.bmiHeader.biWidth, 3);
  EXPECT_EQ(bmi.bmiHeader.biHeight, 4);
  EXPECT_EQ(bmi.bmiHeader.biBitCount, 32);
  // Two bottom-up scan lines from scan 1: the picture's rows 2 and 1, as 24 bits.
  bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 3, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  // A 24-bit row of 3 pixels is 9 bytes, padded to 12. The 0xEE fill makes unwritten bytes stand
  // out.
  std::vector<BYTE> out(12 * 2, 0xEE);
  ASSERT_EQ(GetDIBits(c.dc, c.bm, 1, 2, out.data(), &bmi, DIB_RGB_COLORS), 2);
  EXPECT_EQ(out[0], 2 * 16);       // first band row = scan 1 = picture row 2
  EXPECT_EQ(out[12 + 3], 16 + 1);  // second band row, pixel 1 = picture row 1
  // SetDIBits puts a top-down band back at its scan lines.
  std::vector<uint32_t> in = {0xABCDEF, 0xABCDEF, 0xABCDEF};
  // The header describes the whole four-row image although the buffer holds one row; the start
  // scan and the count select the band. With this top-down header, scan 3 is picture row 3.
  bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 3, -4, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  ASSERT_EQ(SetDIBits(c.dc, c.bm, 3, 1, in.data(), &bmi, DIB_RGB_COLORS), 1);
  EXPECT_EQ(c.px(1, 3), 0xABCDEFu);
  // The neighbouring row keeps 0x212121, so just one line was written.
  EXPECT_EQ(c.px(1, 2), (2u * 16 + 1) * 0x010101);
}

TEST(GdiDib, SetDIBitsToDeviceAndStretchDIBitsPlaceBottomUpSources) {
  // A 2 x 3 bottom-up source: memory row 0 is the picture's bottom row.
  const uint32_t src[6] = {0x000001, 0x000002, 0x000003, 0x000004, 0x000005, 0x000006};
  BITMAPINFO bmi{};
  bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 2, 3, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  Canvas c(4, 4);
  // The result is the number of scan lines taken, here all three.
  ASSERT_EQ(SetDIBitsToDevice(c.dc, 1, 1, 2, 3, 0, 0, 0, 3, src, &bmi, DIB_RGB_COLORS), 3);
  // The last memory row, 5 and 6, becomes the top of the picture; the first, 1 and 2, becomes its
  // bottom.
  EXPECT_EQ(c.px(1, 1), 5u);
  EXPECT_EQ(c.px(2, 3), 2u);
  EXPECT_EQ(c.px(0, 0), 0u);
  // The source's bottom row alone (ysrc counts from the bottom).
  Canvas d(2, 1);
  // The result counts the three scan lines supplied, although the target area is one row high.
  ASSERT_EQ(SetDIBitsToDevice(d.dc, 0, 0, 2, 1, 0, 0, 0, 3, src, &bmi, DIB_RGB_COLORS), 3);
  EXPECT_EQ(d.px(0, 0), 1u);
  Canvas e(4, 6);
  // Both directions double, so the source corners land in the target corners.
  ASSERT_TRUE(StretchDIBits(e.dc, 0, 0, 4, 6, 0, 0, 2, 3, src, &bmi, DIB_RGB_COLORS, SRCCOPY));
  EXPECT_EQ(e.px(0, 0), 5u);
  EXPECT_EQ(e.px(3, 5), 2u);
  // A negative source height turns the picture over.
  ASSERT_TRUE(StretchDIBits(e.dc, 0, 0, 2, 3, 0, 3, 2, -3, src, &bmi, DIB_RGB_COLORS, SRCCOPY));
  // Turned over, memory row 0 is on top: 1 at the upper left and 6 at the lower right.
  EXPECT_EQ(e.px(0, 0), 1u);
  EXPECT_EQ(e.px(1, 2), 6u);
}

// The 12-byte header of the oldest files, its colours three bytes each, and the longer headers with
// their colours after them, as BMP files hold them.
TEST(GdiDib, StretchDIBitsTakesTheTwelveByteAndLongerHeaders) {
  // Keeps the colours directly behind the 12-byte header, where the call looks for them. RGBTRIPLE
  // is blue first, so the entries read 0x102030 and 0x405060.
  struct Core {
    BITMAPCOREHEADER h;
    RGBTRIPLE colours[2];
  } core{{sizeof(BITMAPCOREHEADER), 3, 2, 1, 1}, {{0x30, 0x20, 0x10}, {0x60, 0x50, 0x40}}};
  // Bottom-up, one bit a pixel: the bottom row 0 1 0, the top row 1 1 1.
  const BYTE bits[8] = {0x40, 0, 0, 0, 0xE0, 0, 0, 0};
  Canvas c(3, 2);
  // The cast changes just the pointer type; the size in the first field tells the call which
  // header layout follows.
  ASSERT_EQ(StretchDIBits(c.dc, 0, 0, 3, 2, 0, 0, 3, 2, bits, reinterpret_cast<const BITMAPINFO*>(&core),
                          DIB_RGB_COLORS, SRCCOPY),
            2);
  EXPECT_EQ(c.px(0, 0), 0x405060u);
  EXPECT_EQ(c.px(0, 1), 0x102030u);
  EXPECT_EQ(c.px(1, 1), 0x405060u);
  // A longer header: its colours follow it.
  struct V4 {
    BITMAPINFOHEADER h;
    // 40 + 68 = 108 bytes, the size given in the header, so colours starts exactly where the
    // header ends.
    BYTE rest[68];
    RGBQUAD colours[2];
  } v4{};
  v4.h = BITMAPINFOHEADER{108, 3, 2, 1, 1, BI_RGB, 0, 0, 0, 2, 0};
  v4.colours[0] = RGBQUAD{0x30, 0x20, 0x10, 0};
  v4.colours[1] = RGBQUAD{0x60, 0x50, 0x40, 0};
  Canvas d(3, 2);
  ASSERT_EQ(StretchDIBits(d.dc, 0, 0, 3, 2, 0, 0, 3, 2, bits, reinterpret_cast<const BITMAPINFO*>(&v4),
                          DIB_RGB_COLORS, SRCCOPY),
            2);
  EXPECT_EQ(d.px(0, 0), 0x405060u);
  EXPECT_EQ(d.px(0, 1), 0x102030u);
  // A header of 13 to 39 bytes is none.
  core.h.bcSize = 20;
  // Nothing but the size has changed since the successful draw above, so the size alone causes the
  // refusal.
  EXPECT_EQ(StretchDIBits(c.dc, 0, 0, 3, 2, 0, 0, 3, 2, bits, reinterpret_cast<const BITMAPINFO*>(&core),
                          DIB_RGB_COLORS, SRCCOPY),
            0);
}

TEST(GdiClip, DrawingStaysInsideTheSelectedRegion) {
  Canvas c(8, 8);
  // Right and bottom are exclusive: the region holds columns 2 to 4 of rows 3 to 5.
  HRGN rgn = CreateRectRgn(2, 3, 5, 6);
  EXPECT_EQ(SelectClipRgn(c.dc, rgn), SIMPLEREGION);
  DeleteObject(rgn);  // the DC keeps its own copy
  HBRUSH br = CreateSolidBrush(RGB(255, 0, 0));
  RECT all{0, 0, 8, 8};
  FillRect(c.dc, &all, br);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 255, 0));
  HGDIOBJ op = SelectObject(c.dc, pen);
  MoveToEx(c.dc, 0, 4, nullptr);
  // The line spans the full width of row 4, so the clip has to cut it at both ends.
  LineTo(c.dc, 8, 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      bool in = x >= 2 && x < 5 && y >= 3 && y < 6;
      // Inside the region, row 4 is green because the line was drawn over the red fill.
      uint32_t want = !in ? 0 : y == 4 ? 0x00FF00 : 0xFF0000;
      ASSERT_EQ(c.px(x, y), want) << x << "," << y;
    }
  RECT box;
  EXPECT_EQ(GetClipBox(c.dc, &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 2);
  EXPECT_EQ(box.bottom, 6);
  // A null region removes the clip, so the next fill reaches the corner.
  SelectClipRgn(c.dc, nullptr);
  FillRect(c.dc, &all, br);
  EXPECT_EQ(c.px(0, 0), 0xFF0000u);
  SelectObject(c.dc, op);
  DeleteObject(pen);
  DeleteObject(br);
}

TEST(GdiShapes, RectangleEllipseAndLines) {
  Canvas c(12, 12);
  HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RECT all{0, 0, 12, 12};
  FillRect(c.dc, &all, white);
  HBRUSH fill = CreateSolidBrush(RGB(0, 0, 255));
  HGDIOBJ ob = SelectObject(c.dc, fill);
  // The outline runs along columns 1 and 5 and rows 1 and 4, in the DC's default black pen.
  ASSERT_TRUE(Rectangle(c.dc, 1, 1, 6, 5));
  EXPECT_EQ(c.px(1, 1), 0u);       // pen: black outline on the rectangle's inside edge
  EXPECT_EQ(c.px(5, 4), 0u);
  EXPECT_EQ(c.px(6, 4), 0xFFFFFFu);  // right and bottom are exclusive
  EXPECT_EQ(c.px(3, 2), 0x0000FFu);
  SelectObject(c.dc, GetStockObject(HOLLOW_BRUSH));
  ASSERT_TRUE(Rectangle(c.dc, 7, 7, 11, 11));
  EXPECT_EQ(c.px(8, 8), 0xFFFFFFu);  // a hollow brush leaves the inside
  EXPECT_EQ(c.px(7, 9), 0u);
  FillRect(c.dc, &all, white);
  // The hollow brush is still selected, so the fill has to go back in before the ellipse.
  SelectObject(c.dc, fill);
  // In an 11 x 11 box the centre is (5, 5); the corners lie outside the curve and stay white.
  ASSERT_TRUE(Ellipse(c.dc, 0, 0, 11, 11));
  EXPECT_EQ(c.px(5, 5), 0x0000FFu);
  EXPECT_EQ(c.px(0, 0), 0xFFFFFFu);
  EXPECT_EQ(c.px(10, 10), 0xFFFFFFu);
  EXPECT_EQ(c.px(0, 5), 0u);  // the outline crosses the middle of each edge
  EXPECT_EQ(c.px(5, 10), 0u);
  FillRect(c.dc, &all, white);
  POINT pts[3] = {{1, 1}, {4, 1}, {4, 4}};
  ASSERT_TRUE(Polyline(c.dc, pts, 3));
  EXPECT_EQ(c.px(1, 1), 0u);
  EXPECT_EQ(c.px(4, 1), 0u);
  EXPECT_EQ(c.px(4, 3), 0u);
  EXPECT_EQ(c.px(4, 4), 0xFFFFFFu);  // the last point is not drawn
  // The frame is one pixel wide along columns 6 to 9 and rows 6 to 8, leaving (7, 7) as inside.
  RECT fr{6, 6, 10, 9};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FrameRect(c.dc, &fr, red);
  EXPECT_EQ(c.px(6, 6), 0xFF0000u);
  EXPECT_EQ(c.px(9, 8), 0xFF0000u);
  EXPECT_EQ(c.px(7, 7), 0xFFFFFFu);
  // The selected fill brush must be released before deletion. The red one was passed to FrameRect
  // and never selected.
  SelectObject(c.dc, ob);
  DeleteObject(fill);
  DeleteObject(red);
}

TEST(GdiLayout, RightToLeftMirrorsFillsCoordinatesAndBitmaps) {
  Canvas c(10, 1), src(3, 1);
  src.set(0, 0, 0x000001);
  src.set(1, 0, 0x000002);
  src.set(2, 0, 0x000003);
  // The call returns the previous layout, and 0 is left to right.
  EXPECT_EQ(SetLayout(c.dc, LAYOUT_RTL), 0u);
  HBRUSH br = CreateSolidBrush(RGB(9, 9, 9));
  RECT r{0, 0, 2, 1};
  FillRect(c.dc, &r, br);
  // On a surface 10 wide, logical pixel x lands at 9 - x, so columns 0 and 1 fill 9 and 8.
  EXPECT_EQ(c.px(8, 0), 0x090909u);
  EXPECT_EQ(c.px(9, 0), 0x090909u);
  EXPECT_EQ(c.px(7, 0), 0u);
  // A bitmap drawn at logical 3 lands mirrored: its first column at the right.
  ASSERT_TRUE(BitBlt(c.dc, 3, 0, 3, 1, src.dc, 0, 0, SRCCOPY));
  // Logical columns 3 to 5 land at 6 down to 4, with the source's first pixel at 6.
  EXPECT_EQ(c.px(6, 0), 1u);
  EXPECT_EQ(c.px(4, 0), 3u);
  SetLayout(c.dc, LAYOUT_RTL | LAYOUT_BITMAPORIENTATIONPRESERVED);
  ASSERT_TRUE(BitBlt(c.dc, 3, 0, 3, 1, src.dc, 0, 0, SRCCOPY));
  // The target area is still mirrored to columns 4 to 6, but the picture inside it keeps its
  // left-to-right order.
  EXPECT_EQ(c.px(4, 0), 1u);
  EXPECT_EQ(c.px(6, 0), 3u);
  POINT p{9, 0};
  ASSERT_TRUE(DPtoLP(c.dc, &p, 1));
  EXPECT_EQ(p.x, 0);
  DeleteObject(br);
}

TEST(GdiMapping, WindowViewportWorldTransformAndMetricModes) {
  Canvas c(40, 40);
  HBRUSH br = CreateSolidBrush(RGB(0, 0, 7));
  // The mode comes first because the extents can be changed only in the isotropic and anisotropic
  // modes.
  SetMapMode(c.dc, MM_ANISOTROPIC);
  SetWindowExtEx(c.dc, 100, 100, nullptr);
  SetViewportExtEx(c.dc, 10, 20, nullptr);
  SetViewportOrgEx(c.dc, 5, 0, nullptr);
  // Device x is x * 10 / 100 + 5 and y is y * 20 / 100, so this rectangle fills columns 5 to 14
  // and rows 0 to 9.
  RECT r{0, 0, 100, 50};
  FillRect(c.dc, &r, br);
  EXPECT_EQ(c.px(5, 0), 7u);
  EXPECT_EQ(c.px(14, 9), 7u);
  EXPECT_EQ(c.px(15, 9), 0u);
  EXPECT_EQ(c.px(14, 10), 0u);
  EXPECT_EQ(c.px(4, 0), 0u);
  // The way back: (15 - 5) * 10 = 100 and 10 * 5 = 50.
  POINT p{15, 10};
  ASSERT_TRUE(DPtoLP(c.dc, &p, 1));
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 50);
  // Isotropic keeps one scale: the larger viewport extent gives way.
  SetMapMode(c.dc, MM_ISOTROPIC);
  SetWindowExtEx(c.dc, 10, 10, nullptr);
  SetViewportExtEx(c.dc, 20, 40, nullptr);
  SetViewportOrgEx(c.dc, 0, 0, nullptr);
  // The extents ask for factors of 2 across and 4 down. The smaller one is used for both, so 10
  // becomes 20 on each axis.
  POINT q{10, 10};
  LPtoDP(c.dc, &q, 1);
  EXPECT_EQ(q.x, 20);
  EXPECT_EQ(q.y, 20);
  SetMapMode(c.dc, MM_LOMETRIC);
  // A unit is 0.1 mm and y grows upwards, so 254 units are one inch and -254 lies one inch down,
  // which equals the DC's pixels per inch.
  POINT m{254, -254};
  LPtoDP(c.dc, &m, 1);
  EXPECT_EQ(m.x, GetDeviceCaps(c.dc, LOGPIXELSX));
  EXPECT_EQ(m.y, GetDeviceCaps(c.dc, LOGPIXELSY));
  SetMapMode(c.dc, MM_TEXT);
  // Maps x to 2x + 4 and y to 3y + 1, so (3, 2) becomes (10, 7).
  XFORM xf{2, 0, 0, 3, 4, 1};
  EXPECT_FALSE(SetWorldTransform(c.dc, &xf));  // only in the advanced mode
  SetGraphicsMode(c.dc, GM_ADVANCED);
  ASSERT_TRUE(SetWorldTransform(c.dc, &xf));
  POINT w{3, 2};
  LPtoDP(c.dc, &w, 1);
  EXPECT_EQ(w.x, 10);
  EXPECT_EQ(w.y, 7);
  ASSERT_TRUE(DPtoLP(c.dc, &w, 1));
  EXPECT_EQ(w.x, 3);
  EXPECT_EQ(w.y, 2);
  DeleteObject(br);
}

TEST(GdiObjects, SelectionSavingDeletionAndLimits) {
  HDC a = CreateCompatibleDC(nullptr), b = CreateCompatibleDC(a);
  HBITMAP bm = CreateCompatibleBitmap(a, 8, 8);  // a fresh memory DC is monochrome
  BITMAP info{};
  GetObjectW(bm, sizeof info, &info);
  EXPECT_EQ(info.bmBitsPixel, 1);
  // Keeps the DC's initial bitmap, which must be selected again to free bm.
  HGDIOBJ mono = SelectObject(a, bm);
  ASSERT_NE(mono, nullptr);
  EXPECT_EQ(GetObjectType(mono), (DWORD)OBJ_BITMAP);
  EXPECT_EQ(SelectObject(b, bm), nullptr);  // one DC at a time
  EXPECT_FALSE(DeleteObject(bm));           // still selected
  EXPECT_EQ(SelectObject(a, mono), bm);
  EXPECT_TRUE(DeleteObject(bm));
  // Clears the old error so that the check below sees the one set by SelectObject.
  SetLastError(0);
  EXPECT_EQ(SelectObject(a, bm), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  HBRUSH br = CreateSolidBrush(RGB(1, 2, 3));
  SetBkColor(a, RGB(9, 9, 9));
  int level = SaveDC(a);
  EXPECT_EQ(level, 1);
  SelectObject(a, br);
  SetBkColor(a, RGB(7, 7, 7));
  SetMapMode(a, MM_TWIPS);
  // -1 names the most recent save; restoring brings back brush, colour and mapping mode together.
  ASSERT_TRUE(RestoreDC(a, -1));
  EXPECT_EQ(GetBkColor(a), RGB(9, 9, 9));
  EXPECT_EQ(GetCurrentObject(a, OBJ_BRUSH), GetStockObject(WHITE_BRUSH));
  POINT p{5, 5};
  // Five units map to five pixels only if MM_TEXT is back in place of MM_TWIPS.
  LPtoDP(a, &p, 1);
  EXPECT_EQ(p.x, 5);
  EXPECT_FALSE(RestoreDC(a, -1));  // nothing saved any more
  EXPECT_TRUE(DeleteObject(br));   // the restore let go of it

  // Sizes beyond the layer's limits are refused before anything is allocated.
  EXPECT_EQ(CreateBitmap(32769, 1, 1, 32, nullptr), nullptr);
  EXPECT_EQ(CreateBitmap(16384, 16384, 1, 32, nullptr), nullptr);  // 1 GiB
  BITMAPINFO bad{};
  bad.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 4, 4, 1, 7, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  EXPECT_EQ(CreateDIBSection(a, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  // The depth is now valid, so the compression is what gets the section refused.
  bad.bmiHeader.biBitCount = 8;
  bad.bmiHeader.biCompression = BI_RLE8;
  EXPECT_EQ(CreateDIBSection(a, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
  EXPECT_EQ(GetObjectType(GetStockObject(WHITE_BRUSH)), (DWORD)OBJ_BRUSH);
  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), (DWORD)RGB(240, 240, 240));
  LOGBRUSH lb{};
  GetObjectW(GetSysColorBrush(COLOR_BTNFACE), sizeof lb, &lb);
  EXPECT_EQ(lb.lbColor, GetSysColor(COLOR_BTNFACE));
  EXPECT_TRUE(DeleteDC(b));
  EXPECT_TRUE(DeleteDC(a));
  // The handle ended with the first deletion, so a second one fails.
  EXPECT_FALSE(DeleteDC(a));
}

TEST(GdiCaps, ScreenAnswersFromTheVirtualDesktop) {
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), GetSystemMetrics(SM_CYSCREEN));
  // Pixels to millimetres at 96 to the inch, with 0.5 added to round: a width of 1920 gives 508.
  EXPECT_EQ(GetDeviceCaps(dc, HORZSIZE), (int)(GetSystemMetrics(SM_CXSCREEN) * 25.4 / 96 + 0.5));
  // The answer describes the screen, although a fresh memory DC holds a one-bit bitmap.
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 32);
  DeleteDC(dc);
}

TEST(GdiPattern, PatternBrushesTileFromTheOriginAndMonoPatternsTakeTheColours) {
  const BYTE rows[4] = {0x80, 0, 0x40, 0};  // 2 x 2: 10 / 01
  HBITMAP pat = CreateBitmap(2, 2, 1, 1, rows);
  HBRUSH br = CreatePatternBrush(pat);
  DeleteObject(pat);  // the brush keeps its own copy
  Canvas c(4, 2);
  SetTextColor(c.dc, RGB(0, 0, 1));
  SetBkColor(c.dc, RGB(0, 0, 2));
  // The area is two tiles wide, so the pattern has to repeat once.
  RECT r{0, 0, 4, 2};
  FillRect(c.dc, &r, br);
  // The pattern bit is 1 where x + y is even and takes the background, 2; odd positions take the
  // text colour, 1.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(c.px(x, y), ((x + y) % 2 == 0) ? 2u : 1u) << x << "," << y;
  DeleteObject(br);
}

}  // namespace
