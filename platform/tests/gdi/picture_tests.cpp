// The .bmp reader behind LoadBitmapW and LoadImageW: every depth and compression it takes, decoded
// to the pixels written here, and the refusals of damaged pictures.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/resource.h>
#include <win/user.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the low byte first, the byte order of .bmp files.
void put16(std::string& s, uint32_t v) { s += (char)(v & 255), s += (char)(v >> 8 & 255); }
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Describes a .bmp file, by default 2 x 2 at 24 bits. Nothing checks that the fields agree, which
// lets the tests build contradictory files on purpose.
struct Bmp {
  int32_t w = 2, h = 2;
  uint16_t bpp = 24;
  uint32_t comp = BI_RGB;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::vector<uint32_t> masks;
  // The rows exactly as they stand in the file, including the padding to 4 bytes or the RLE codes.
  std::string pixels;
  bool core = false;
  // The whole file: file header, info (or core) header, masks, palette, pixels.
  std::string file() const {
    std::string hdr;
    // The 12-byte core header has 16-bit sizes and no field for compression, so comp and masks are
    // ignored here.
    if (core) {
      put32(hdr, 12);
      put16(hdr, w);
      put16(hdr, h);
      put16(hdr, 1);
      put16(hdr, bpp);
    } else {
      put32(hdr, 40);
      put32(hdr, w);
      put32(hdr, h);
      put16(hdr, 1);
      put16(hdr, bpp);
      put32(hdr, comp);
      put32(hdr, pixels.size());
      put32(hdr, 2835);
      put32(hdr, 2835);
      put32(hdr, palette.size());
      put32(hdr, 0);
      for (uint32_t m : masks) put32(hdr, m);
    }
    for (uint32_t c : palette) {
      put16(hdr, c & 0xFFFF);
      hdr += (char)(c >> 16);
      // Palette entries take four bytes after an info header but only three after a core header.
      if (!core) hdr += '\0';
    }
    std::string f = "BM";
    put32(f, 14 + hdr.size() + pixels.size());
    put32(f, 0);
    // The pixels begin after the 14-byte file header and everything in hdr: at 54 for a plain
    // 24-bit picture.
    put32(f, 14 + hdr.size());
    return f + hdr + pixels;
  }
};

// The bitmap's pixels as 0x00RRGGBB, top row first.
std::vector<uint32_t> pixels_of(HBITMAP bm) {
  BITMAP b{};
  EXPECT_EQ(GetObjectW(bm, sizeof b, &b), (int)sizeof b);
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO bmi{};
  // GetDIBits converts to 32 bits with the top row first, so bitmaps of any depth can be compared
  // with the same kind of list.
  bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), b.bmWidth, -b.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint32_t> out((size_t)b.bmWidth * b.bmHeight);
  EXPECT_EQ(GetDIBits(dc, bm, 0, b.bmHeight, out.data(), &bmi, DIB_RGB_COLORS), b.bmHeight);
  for (uint32_t& v : out) v &= 0xFFFFFF;
  DeleteDC(dc);
  return out;
}

WinpResource g_entry{nullptr, 2, nullptr, 7, nullptr, 0};  // RT_BITMAP 7 of this program
const WinpResourceTable g_table{&g_entry, 1};

HBITMAP load(const std::string& file) {
  static bool registered = (winp_resources_register(&g_table), true);
  (void)registered;
  // The entry only points into the caller's string, which is often a temporary that ends with the
  // call. Each load therefore sets the pointer again before the lookup.
  g_entry.data = file.data();
  g_entry.size = (DWORD)file.size();
  return LoadBitmapW(nullptr, MAKEINTRESOURCEW(7));
}

TEST(GdiPicture, EveryDepthAndCompressionDecodes) {
  const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF;
  struct Case {
    const char* what;
    Bmp bmp;
    std::vector<uint32_t> want;  // top row first
    int bits;                    // of the loaded bitmap
  };
  std::vector<Case> cases;
  {
    Bmp b;  // bottom-up: the file's first row is the picture's bottom row
    // A row is two pixels of blue, green, red and 2 bytes of padding. The first row, red and
    // green, lands at the bottom. The explicit lengths keep the zero bytes, at which a plain
    // literal would end.
    b.pixels = std::string("\x00\x00\xFF\x00\xFF\x00\0\0", 8) + std::string("\xFF\x00\x00\xFF\xFF\xFF\0\0", 8);
    cases.push_back({"24 bits", b, {B, W, R, G}, 32});
  }
  {
    Bmp b;
    // A negative height stores the top row first, so the pixels appear in the same order as in the
    // expected list.
    b.h = -2;
    b.bpp = 32;
    b.pixels = std::string("\x00\x00\xFF\x00\x00\xFF\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x00", 16);
    cases.push_back({"32 bits top-down", b, {R, G, B, W}, 32});
  }
  {
    Bmp b;
    b.bpp = 8;
    b.palette = {R, G, B};
    // The first row has indices 2 and 0, so the bottom is blue and red; the second has 1 and 2, so
    // the top is green and blue. The palette holds just three of the 256 possible entries.
    b.pixels = std::string("\x02\x00\0\0\x01\x02\0\0", 8);
    cases.push_back({"8 bits, 3 colours", b, {G, B, B, R}, 32});
  }
  {
    Bmp b;
    b.w = 3;
    b.h = 1;
    b.bpp = 4;
    b.palette = std::vector<uint32_t>(16, 0);
    b.palette[5] = R;
    b.palette[10] = G;
    // Each byte holds two pixels, high half first: 5A 50 gives indices 5, 10 and 5, and the last
    // half byte is padding.
    b.pixels = std::string("\x5A\x50\0\0", 4);
    cases.push_back({"4 bits", b, {R, G, R}, 32});
  }
  {
    Bmp b;
    b.h = 1;
    b.bpp = 16;
    // Read low byte first, the pixels are 0x7C00 and 0x001F. A full 5-bit value of 31 must widen
    // to 255.
    b.pixels = std::string("\x00\x7C\x1F\x00", 4);  // 555: red, blue
    cases.push_back({"16 bits 555", b, {R, B}, 32});
  }
  {
    Bmp b;
    b.h = 1;
    b.bpp = 16;
    b.comp = BI_BITFIELDS;
    b.masks = {0xF800, 0x07E0, 0x001F};
    // The pixels are 0x07E0 and 0xF800. Each fills one of the masks above completely, so each must
    // decode to a full 255.
    b.pixels = std::string("\xE0\x07\x00\xF8", 4);  // 565: green, red
    cases.push_back({"16 bits bitfields", b, {G, R}, 32});
  }
  {
    Bmp b;
    b.core = true;
    b.bpp = 8;
    b.palette = std::vector<uint32_t>(256, 0);
    b.palette[1] = G;
    b.pixels = std::string("\x01\x00\0\0\x00\x01\0\0", 8);
    cases.push_back({"core header", b, {0, G, G, 0}, 32});
  }
  {
    Bmp b;
    b.w = 4;
    b.bpp = 8;
    b.comp = BI_RLE8;
    b.palette = {0, R, G};
    // Bottom row: a run of 3 red, a run of 1 green, end of line; top row: a delta of 2 columns,
    // a run of 2 green, end of picture.
    b.pixels = std::string("\x03\x01\x01\x02\x00\x00\x00\x02\x02\x00\x02\x02\x00\x01", 14);
    // The two columns that the delta skips receive no data and come out black.
    cases.push_back({"RLE8", b, {0, 0, G, G, R, R, R, G}, 32});
  }
  {
    Bmp b;
    b.w = 3;
    b.h = 1;
    b.bpp = 4;
    b.comp = BI_RLE4;
    b.palette = {0, R, G};
    b.pixels = std::string("\x03\x12\x00\x01", 4);  // alternating 1, 2, 1
    cases.push_back({"RLE4", b, {R, G, R}, 32});
  }
  {
    Bmp b;
    b.w = 3;
    b.h = 1;
    b.bpp = 1;
    b.palette = {W, 0};  // index 0 is white
    // 0x40 starts with the bits 0, 1, 0, which this palette turns into white, black, white. This
    // is the one case that stays at its own depth instead of becoming 32 bits.
    b.pixels = std::string("\x40\0\0\0", 4);
    cases.push_back({"1 bit, inverted palette", b, {W, 0, W}, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HBITMAP bm = load(c.bmp.file());
    ASSERT_NE(bm, nullptr);
    BITMAP info{};
    GetObjectW(bm, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, c.bits);
    EXPECT_EQ(pixels_of(bm), c.want);
    EXPECT_TRUE(DeleteObject(bm));
  }
}

TEST(GdiPicture, DamagedPicturesAreRefused) {
  Bmp good;
  // Two rows of 8 bytes are just what the default size needs, so this file loads and the cases
  // below start from a valid picture.
  good.pixels = std::string(16, '\x11');
  ASSERT_NE(load(good.file()), nullptr);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    std::string f = good.file();
    cases.push_back({"rows cut short", f.substr(0, f.size() - 1)});
  }
  {
    Bmp b = good;
    b.w = 32769;
    cases.push_back({"too wide", b.file()});
  }
  {
    Bmp b = good;
    // The header claims 400 million pixels, while the file still carries 16 bytes of them.
    b.w = 20000;
    b.h = 20000;
    cases.push_back({"too many pixels", b.file()});
  }
  {
    Bmp b = good;
    b.bpp = 8;
    // An 8-bit index reaches 256 entries, and this palette has one more.
    b.palette = std::vector<uint32_t>(257, 0);
    cases.push_back({"palette beyond the depth", b.file()});
  }
  {
    Bmp b = good;
    b.comp = BI_RLE8;
    cases.push_back({"RLE8 on 24 bits", b.file()});
  }
  {
    Bmp b = good;
    // The format allows RLE only in bottom-up pictures, even at the depth that suits it.
    b.h = -2;
    b.bpp = 8;
    b.comp = BI_RLE8;
    cases.push_back({"top-down RLE", b.file()});
  }
  {
    Bmp b = good;
    b.bpp = 8;
    b.comp = BI_RLE8;
    b.palette = {0};
    // 00 05 announces five literal indices, but a single byte follows.
    b.pixels = std::string("\x00\x05\x01", 3);  // an absolute run past the data
    cases.push_back({"RLE run past the data", b.file()});
  }
  {
    std::string f = good.file();
    // Bytes 10 to 13 of the file header hold the pixel offset, which goes from 54 to 65535.
    f[10] = (char)0xFF;  // pixel offset past the end
    f[11] = (char)0xFF;
    cases.push_back({"offset past the end", f});
  }
  {
    std::string f = good.file();
    // Byte 14 is the first byte after the file header, the low byte of the header size, normally
    // 40.
    f[14] = 41;  // an unknown header size
    cases.push_back({"header size", f});
  }
  // Twenty bytes are the file header and the first 6 bytes of the info header.
  cases.push_back({"header alone", good.file().substr(0, 20)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that the error checked below must come from this load.
    SetLastError(0);
    EXPECT_EQ(load(c.bytes), nullptr);
    EXPECT_NE(GetLastError(), 0u);
  }
}

class GdiPictureFile : public winp::testing::RootTest {};

TEST_F(GdiPictureFile, LoadImageReadsABitmapFile) {
  Bmp b;
  b.pixels = std::string("\x00\x00\xFF\x00\xFF\x00\0\0\xFF\x00\x00\xFF\xFF\xFF\0\0", 16);
  write_file(host(u"C:\\pic.bmp"), b.file());
  HANDLE h = LoadImageW(nullptr, u"C:\\pic.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
  ASSERT_NE(h, nullptr);
  // The bottom row comes first in the file, so blue and white are expected before red and green.
  EXPECT_EQ(pixels_of(static_cast<HBITMAP>(h)), (std::vector<uint32_t>{0x0000FF, 0xFFFFFF, 0xFF0000, 0x00FF00}));
  DeleteObject(h);
  EXPECT_EQ(LoadImageW(nullptr, u"C:\\missing.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
}

}  // namespace
