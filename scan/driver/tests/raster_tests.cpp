// The white margins and the raster helpers: turns, mirroring, scaling,
// fitting a page to a size and the bitmap dump.
#include "effects.h"
#include "raster.h"

#include <root_test.h>
#include <velkor/base/values.h>
#include <winp/base.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace velkor;
namespace fs = std::filesystem;

// ---- margins ----

// Rows of `row` bytes each, `width` of them pixels and the rest stride
// padding that nothing may touch, then guard bytes after the last row.
struct Band {
  // The whole buffer starts as 0x11, so a white 0xFF byte can only come from the code under test,
  // and a write past the last row shows up in the 16 guard bytes.
  Band(int rows, int stride, int width, int bits) : info{rows, stride, width, bits, 0, 300} {
    bytes.assign(size_t(rows) * stride + 16, 0x11);
  }
  // The range counts bytes, not pixels, and excludes `to`. An empty range passes, which the side
  // margin test relies on when a margin is zero or covers the row.
  bool white(int r, int from, int to) const {
    for (int i = from; i < to; ++i)
      if (bytes[size_t(r) * info.iLineBytes + i] != 0xFF) return false;
    return true;
  }
  bool untouched(int r, int from, int to) const {
    for (int i = from; i < to; ++i)
      if (bytes[size_t(r) * info.iLineBytes + i] != 0x11) return false;
    return true;
  }
  bool guard_intact() const {
    for (size_t i = bytes.size() - 16; i < bytes.size(); ++i)
      if (bytes[i] != 0x11) return false;
    return true;
  }
  ImageInfo info;
  std::vector<BYTE> bytes;
};

// Margins are given in page rows and must be mapped to the band. A top margin of 100 with the band
// starting at row 64 leaves rows 64 to 99, so 36 are white. With 150 page rows and a bottom margin
// of 20, white starts at page row 130, which is band row 30, and runs to the band's end, past the
// page's last row: 34 rows.
TEST(Margins, TopAndBottomRowsOfThePage) {
  struct Case {
    const char* name;
    int first_row, page_rows, top, bottom;
    int white_top, white_bottom;  // rows painted at each end of the 64-row band
  };
  const Case cases[] = {
      {"band inside the top margin", 0, 1000, 100, 0, 64, 0},
      {"top margin ends in the band", 64, 1000, 100, 0, 36, 0},
      {"bottom margin of 20 at row 100 of 150", 100, 150, 0, 20, 0, 34},
      {"bottom margin covers the band", 900, 1000, 0, 200, 0, 64},
      {"no margin", 64, 1000, 10, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Band b(64, 20, 20, 8);
    // The margins go in as left, right, top, bottom. A return of 0 means success here, unlike
    // Rotate180File, which returns 1.
    ASSERT_EQ(PaintMargins(b.info, b.bytes.data(), {0, 0, c.top, c.bottom}, c.first_row, c.page_rows), 0);
    for (int r = 0; r < 64; ++r) {
      bool painted = r < c.white_top || r >= 64 - c.white_bottom;
      EXPECT_TRUE(painted ? b.white(r, 0, 20) : b.untouched(r, 0, 20)) << "row " << r;
    }
    EXPECT_TRUE(b.guard_intact());
  }
}

TEST(Margins, SideMarginsStayInsideTheRow) {
  struct Case {
    const char* name;
    int bits, width, stride, left, right;
    // These are byte offsets, while the margins are in pixels. In the colour case a row holds 10 x
    // 3 = 30 bytes, so a left margin of 1 covers 3 bytes and a right margin of 2 starts at byte
    // 24. Margins wider than the window are clamped to its 15 bytes.
    int white_left, white_right_from;  // bytes painted from the start, and from this byte to the width's end
  };
  const Case cases[] = {
      {"grey", 8, 10, 12, 2, 3, 2, 7},
      {"colour", 24, 10, 32, 1, 2, 3, 24},
      {"left wider than the window", 8, 15, 20, 17, 0, 15, 15},
      {"right beyond the width", 8, 15, 20, 0, 20, 0, 0},
      {"both wider, colour", 24, 5, 16, 9, 9, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Band b(4, c.stride, c.width, c.bits);
    const int row_bytes = c.width * c.bits / 8;
    ASSERT_EQ(PaintMargins(b.info, b.bytes.data(), {c.left, c.right, 0, 0}, 10, 1000), 0);
    for (int r = 0; r < 4; ++r) {
      EXPECT_TRUE(b.white(r, 0, c.white_left));
      // Without a right margin the right-hand range starts at the row's end and is therefore
      // empty.
      int right_from = c.right ? c.white_right_from : row_bytes;
      // When the two margins overlap, the larger start makes the middle range empty: 9 and 9
      // pixels on a 5-pixel colour row give bytes 15 to 15.
      EXPECT_TRUE(b.untouched(r, c.white_left, std::max(c.white_left, right_from)));
      EXPECT_TRUE(b.white(r, right_from, row_bytes));
      EXPECT_TRUE(b.untouched(r, row_bytes, c.stride)) << "padding of row " << r;
    }
    EXPECT_TRUE(b.guard_intact());
  }
}

TEST(Margins, BadBands) {
  Band b(4, 10, 10, 8);
  EXPECT_EQ(PaintMargins(b.info, nullptr, {1, 1, 1, 1}, 0, 10), 1);
  ImageInfo negative = b.info;
  negative.iHeight = -1;
  EXPECT_EQ(PaintMargins(negative, b.bytes.data(), {1, 1, 1, 1}, 0, 10), 1);
  ImageInfo short_rows = b.info;
  // Eleven one-byte pixels do not fit a 10-byte stride, so the band is refused with 1, as are a
  // null buffer and a negative height.
  short_rows.iWidth = 11;
  EXPECT_EQ(PaintMargins(short_rows, b.bytes.data(), {1, 1, 1, 1}, 0, 10), 1);
}

// ---- turns and mirroring ----

std::vector<BYTE> counting(size_t n) {
  std::vector<BYTE> v(n);
  // BYTE values would wrap after 255. The largest buffer made here has 7 x 5 x 3 = 105 bytes, so
  // each byte is unique and a misplaced one is noticed.
  std::iota(v.begin(), v.end(), BYTE(1));
  return v;
}

TEST(Turns, QuarterAndHalfTurnsOfSmallImages) {
  // 3 x 2, one byte per pixel:  1 2 3 / 4 5 6
  auto left = counting(6), right = counting(6), half = counting(6);
  // The turn works in place and the caller must swap the dimensions afterwards: the result is 2
  // wide and 3 high, 3 6 / 2 5 / 1 4.
  RotateLeft(3, 2, left.data(), 1);
  EXPECT_EQ(left, (std::vector<BYTE>{3, 6, 2, 5, 1, 4}));  // first row: the right column
  RotateRight(3, 2, right.data(), 1);
  EXPECT_EQ(right, (std::vector<BYTE>{4, 1, 5, 2, 6, 3}));
  Rotate180(3, 2, half.data(), 1);
  EXPECT_EQ(half, (std::vector<BYTE>{6, 5, 4, 3, 2, 1}));

  // Whole pixels move: 2 x 3 of three-byte pixels, an odd row count for the half turn.
  auto px = counting(18);
  auto turned = px;
  RotateLeft(2, 3, turned.data(), 3);
  // After the left turn the image is 3 x 2, so the turn back takes the swapped dimensions.
  RotateRight(3, 2, turned.data(), 3);
  EXPECT_EQ(turned, px);
  Rotate180(2, 3, turned.data(), 3);
  EXPECT_EQ(std::vector<BYTE>(turned.begin(), turned.begin() + 3), (std::vector<BYTE>{16, 17, 18}));
  // Bytes 6 to 11 are the middle of three rows. It has no partner row to swap with, so its two
  // pixels must change places within the row itself.
  EXPECT_EQ(std::vector<BYTE>(turned.begin() + 6, turned.begin() + 12), (std::vector<BYTE>{10, 11, 12, 7, 8, 9}));
  Rotate180(2, 3, turned.data(), 3);
  EXPECT_EQ(turned, px);
}

TEST(Turns, MirrorRowKeepsPixelsWhole) {
  std::vector<BYTE> row = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The second argument is the row length in bytes, not pixels: 9 bytes at 3 per pixel make three
  // pixels, and the middle one stays.
  MirrorRow(row.data(), 9, 3);
  EXPECT_EQ(row, (std::vector<BYTE>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
}

class TurnFile : public winp::testing::RootTest {};

TEST_F(TurnFile, HalfTurnOfARawFileMatchesTheBufferTurn) {
  // An even and an odd row count are both needed, because only the odd one has a middle row that
  // is reversed in itself.
  for (int h : {4, 5}) {
    SCOPED_TRACE(h);
    auto px = counting(size_t(7) * h * 3);
    const std::string host_path = host(u"C:\\Temp\\raw.dat");
    fs::create_directories(fs::path(host_path).parent_path());
    write_file(host_path, std::string(px.begin(), px.end()));
    ASSERT_EQ(Rotate180File(7, h, u"C:\\Temp\\raw.dat", 3), 1);
    Rotate180(7, h, px.data(), 3);
    EXPECT_EQ(read_file(host_path), std::string(px.begin(), px.end()));
  }
  EXPECT_EQ(Rotate180File(7, 4, u"C:\\Temp\\none.dat", 3), 0);
  EXPECT_NE(debug_output().find("Open RawFile = FALSE"), std::string::npos);
  // A file shorter than the image is not half rewritten.
  write_file(host(u"C:\\Temp\\short.dat"), std::string(10, 'x'));
  // The image needs 7 x 4 x 3 = 84 bytes and the file has 10, so the call must fail before it
  // writes.
  EXPECT_EQ(Rotate180File(7, 4, u"C:\\Temp\\short.dat", 3), 0);
  EXPECT_EQ(read_file(host(u"C:\\Temp\\short.dat")), std::string(10, 'x'));
}

// ---- scaling and fitting ----

TEST(Scale, NearestPixelDownByTheResolutionFactor) {
  // 4 x 4 delivered at 600 dpi for a 300-dpi request: every second pixel of every second row.
  auto px = counting(16 * 2);
  int w = 4, h = 4;
  // The requested resolution comes first, the delivered one second. Scaling is done in place and
  // updates w and h, but the vector keeps its size, so only the first 2 x 2 x 2 = 8 bytes are the
  // result. Row 2 starts at byte value 17, which gives 17, 18 and 21, 22.
  ScaleImage(300, 600, &w, &h, px.data(), 2);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<BYTE>(px.begin(), px.begin() + 8), (std::vector<BYTE>{1, 2, 5, 6, 17, 18, 21, 22}));

  // A factor of 1.5: 6 x 3 becomes 4 x 2 from columns 0, 1, 3, 4 of rows 0 and 1.
  auto px2 = counting(18);
  w = 6;
  h = 3;
  // Source positions are multiples of 1.5, truncated: 0, 1.5, 3 and 4.5 become columns 0, 1, 3 and
  // 4.
  ScaleImage(200, 300, &w, &h, px2.data(), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<BYTE>(px2.begin(), px2.begin() + 8), (std::vector<BYTE>{1, 2, 4, 5, 7, 8, 10, 11}));
}

TEST(Scale, FactorBelowOneLeavesTheImage) {
  auto px = counting(16);
  const auto before = px;
  int w = 4, h = 4;
  ScaleImage(600, 300, &w, &h, px.data(), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(px, before);
}

BYTE* page_of(const std::vector<BYTE>& v) {
  // The tests release whatever pointer FitData leaves in `page` with std::free, so both this
  // buffer and a replacement must come from malloc.
  auto* p = static_cast<BYTE*>(std::malloc(v.size()));
  std::memcpy(p, v.data(), v.size());
  return p;
}

TEST(Fit, PageOnAWhitePageOfTheTargetSize) {
  struct Case {
    const char* name;
    int w, h, tw, th;
    // Centring 3 columns in 5 leaves one white column on each side. Centring 3 in 2 drops the
    // single surplus column from the left, whereas left alignment drops it from the right.
    bool centre;
    std::vector<BYTE> expected;  // one byte per pixel, target rows
  };
  // The page: 1 2 3 / 4 5 6 (3 x 2).
  const Case cases[] = {
      {"wider and taller target, left", 3, 2, 5, 3, false,
       {1, 2, 3, 255, 255, 4, 5, 6, 255, 255, 255, 255, 255, 255, 255}},
      {"wider target, centred", 3, 2, 5, 2, true, {255, 1, 2, 3, 255, 255, 4, 5, 6, 255}},
      {"narrower and shorter target, left", 3, 2, 2, 1, false, {1, 2}},
      {"narrower target, centred: the right end of the page", 3, 2, 2, 2, true, {2, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE* page = page_of({1, 2, 3, 4, 5, 6});
    int w = c.w, h = c.h;
    ASSERT_TRUE(FitData(&w, &h, &page, 1, c.tw, c.th, c.centre));
    EXPECT_EQ(w, c.tw);
    EXPECT_EQ(h, c.th);
    EXPECT_EQ(std::vector<BYTE>(page, page + c.expected.size()), c.expected);
    std::free(page);
  }
  // Already the target size: the same buffer comes back.
  BYTE* page = page_of({1, 2, 3, 4, 5, 6});
  BYTE* before = page;
  int w = 3, h = 2;
  ASSERT_TRUE(FitData(&w, &h, &page, 1, 3, 2, true));
  EXPECT_EQ(page, before);
  std::free(page);
}

// ---- the bitmap dump ----

class Dump : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The folder has to exist before a dump, because the dump does not create it; a missing one
    // ends in the error log tested below.
    fs::create_directories(host(u"C:\\Temp\\dump"));
    set_tmp_path(u"C:\\Temp\\dump");
  }
  void TearDown() override {
    set_tmp_path(std::u16string());
    RootTest::TearDown();
  }
  // The one file the dump wrote.
  std::string written() {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(host(u"C:\\Temp\\dump"))) files.push_back(e.path());
    // A non-fatal check is used because the method returns a value. With no file it returns an
    // empty string, and the callers assert the size before they index into it.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : read_file(files[0].string());
  }
  static uint32_t u32(const std::string& f, size_t at) {
    // The fields are little-endian. The BYTE casts keep a char of 0x80 or more from being
    // sign-extended into the higher bytes.
    return uint32_t(BYTE(f[at])) | uint32_t(BYTE(f[at + 1])) << 8 | uint32_t(BYTE(f[at + 2])) << 16 |
           uint32_t(BYTE(f[at + 3])) << 24;
  }
  static int u16at(const std::string& f, size_t at) { return BYTE(f[at]) | BYTE(f[at + 1]) << 8; }
};

TEST_F(Dump, ColourRowsArePaddedBottomUpAndBlueFirst) {
  // 5 pixels wide: rows of 15 bytes in the page, padded to 16 in the file.
  std::vector<BYTE> px(15 * 2, 0);
  for (int x = 0; x < 5; ++x) {
    px[x * 3] = 10;  // top row: red 10, green 20, blue 30
    px[x * 3 + 1] = 20;
    px[x * 3 + 2] = 30;
    px[15 + x * 3] = 40;  // bottom row
  }
  SaveImageDataToTmp(px.data(), px.size(), 3, 5, 2, 300, 7);
  std::string f = written();
  // The headers take 14 + 40 = 54 bytes, followed by two rows of 16.
  ASSERT_EQ(f.size(), 54u + 32u);
  EXPECT_EQ(f.substr(0, 2), "BM");
  EXPECT_EQ(u32(f, 2), 86u);
  EXPECT_EQ(u32(f, 10), 54u);
  EXPECT_EQ(u32(f, 14), 40u);
  EXPECT_EQ(u32(f, 18), 5u);
  // A positive height in a bitmap header means that the rows are stored bottom-up, which the pixel
  // checks below depend on.
  EXPECT_EQ(u32(f, 22), 2u);
  EXPECT_EQ(u16at(f, 26), 1);
  EXPECT_EQ(u16at(f, 28), 24);
  EXPECT_EQ(u32(f, 34), 32u);
  EXPECT_EQ(u32(f, 38), 11811u);  // 300 / 25.4 x 1000, truncated
  EXPECT_EQ(u32(f, 42), 11811u);
  // The bottom source row comes first; red and blue change places.
  EXPECT_EQ(BYTE(f[54]), 0);
  EXPECT_EQ(BYTE(f[56]), 40);
  // The second file row, at 54 + 16, is the top source row: red 10, green 20, blue 30 is stored as
  // 30, 20, 10.
  EXPECT_EQ(BYTE(f[54 + 16]), 30);
  EXPECT_EQ(BYTE(f[54 + 16 + 1]), 20);
  EXPECT_EQ(BYTE(f[54 + 16 + 2]), 10);
  EXPECT_EQ(BYTE(f[54 + 15]), 0) << "padding";
  EXPECT_EQ(BYTE(f[54 + 16 + 15]), 0) << "padding";
  EXPECT_NE(debug_output().find("SaveImageDataToTmp===>Enter"), std::string::npos);
}

TEST_F(Dump, GreyCarriesAGreyPalette) {
  std::vector<BYTE> px(3 * 3, 0x42);
  SaveImageDataToTmp(px.data(), px.size(), 1, 3, 3, 200, 0);
  std::string f = written();
  // The palette has 256 entries of 4 bytes, and each 3-byte row is padded to 4.
  ASSERT_EQ(f.size(), 54u + 1024u + 12u);
  EXPECT_EQ(u32(f, 10), 54u + 1024u);
  EXPECT_EQ(u16at(f, 28), 8);
  for (int i : {0, 1, 128, 255}) {
    EXPECT_EQ(BYTE(f[54 + 4 * i]), i);
    EXPECT_EQ(BYTE(f[54 + 4 * i + 2]), i);
    EXPECT_EQ(BYTE(f[54 + 4 * i + 3]), 0);
  }
}

TEST_F(Dump, RowsThePageLacksAreWrittenWhite) {
  // Two rows of three grey pixels announced, one came.
  std::vector<BYTE> px(3, 0x42);
  // The size passed is 3 bytes although 3 x 2 are announced. The dump must go by it and not read
  // past the vector.
  SaveImageDataToTmp(px.data(), px.size(), 1, 3, 2, 200, 0);
  std::string f = written();
  ASSERT_EQ(f.size(), 54u + 1024u + 8u);
  const size_t rows = 54 + 1024;
  // The explicit length keeps the trailing zero in the string. Only the pixels turn white; the
  // padding byte stays 0.
  EXPECT_EQ(f.substr(rows, 4), std::string("\xFF\xFF\xFF\0", 4)) << "the missing bottom row";
  EXPECT_EQ(f.substr(rows + 4, 4), std::string("\x42\x42\x42\0", 4));
}

TEST_F(Dump, UncreatableFileIsLogged) {
  set_tmp_path(u"C:\\NoSuchFolder");
  std::vector<BYTE> px(4, 0);
  SaveImageDataToTmp(px.data(), px.size(), 1, 1, 1, 200, 0);
  EXPECT_NE(debug_output().find("create file error = "), std::string::npos);
}

TEST(AnsiPath, ConvertsAndTerminates) {
  char buf[8];
  PathToAnsi(u"C:\\a.raw", buf, sizeof buf);
  // The path has 8 characters and the buffer 8 bytes, so the last one is cut to make room for the
  // terminator.
  EXPECT_STREQ(buf, "C:\\a.ra");
  char big[32];
  PathToAnsi(u"C:\\caf\u00e9", big, sizeof big);
  // The accented letter becomes the single byte 0xE9 of the ANSI code page, not a two-byte UTF-8
  // sequence.
  EXPECT_STREQ(big, "C:\\caf\xe9");
}

}  // namespace
