// The watermark preview by its pixels: painted into a control of the page's size, read back and
// kept as PNG files; the picture path against crafted files.
#include "watermark_preview.h"
#include "test_surface.h"

#include <gtest/gtest.h>
#include <png.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// px holds w * h values and at() does no range check, so callers must stay inside the shot.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB, top row first
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// 0x00BBGGRR as the shot keeps colours.
uint32_t Rgb(COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// Packs the pixels as red, green, blue bytes without row padding. The row stride of 0 passed to
// libpng means exactly that layout.
void WritePng(const Shot& s, const std::string& name) {
  std::filesystem::create_directories(PREVIEW_PNG_DIR);
  std::vector<png_byte> rgb;
  for (uint32_t p : s.px) rgb.push_back(png_byte(p >> 16)), rgb.push_back(png_byte(p >> 8)), rgb.push_back(png_byte(p));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = s.w;
  image.height = s.h;
  image.format = PNG_FORMAT_RGB;
  const std::string path = std::string(PREVIEW_PNG_DIR) + "/" + name + ".png";
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << path;
}

// The preview's surfaces start white, as its control's page does.
struct Surface : pages_test::Surface {
  Surface(int w, int h, uint32_t rgb = 0xFFFFFF) : pages_test::Surface(w, h, rgb) {}
};

// Builds a text record from zeroed memory. The copies of the text and the font name leave out the
// terminator and rely on those zeros, so the text must be shorter than its field. Darkness 1 gives
// the grey 0x909090 and Transparent 1 is the default; tests change the fields they are about.
WatermarkRecord Text(const char16_t* text, int size, int position = 5) {
  WatermarkRecord r{};
  r.Index = 5;
  r.Kind = 1;
  std::memcpy(r.Text, text, std::char_traits<char16_t>::length(text) * 2);
  std::memcpy(r.FontName, u"Arial", 10);
  r.FontSize = static_cast<WORD>(size);
  r.Transparent = 1;
  r.Position = static_cast<WORD>(position);
  r.OffsetX = r.OffsetY = 50;
  r.Darkness = 1;
  return r;
}

struct Box {
  // The start values make the first pixel set all four edges through min and max. A box that met
  // no pixel keeps right at -1, which is what empty() tests; cx() and cy() mean something only for
  // a box that is not empty.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
  bool empty() const { return right < 0; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

// Each test builds a record with Text or Picture, passes it to Paint, and examines the returned
// Shot with Ink, Count or single pixels. The popup top_ lives for one test and is the parent of
// the controls that Paint creates and destroys.
class WatermarkPreviewTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    top_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(top_, nullptr);
  }
  void TearDown() override {
    // The window goes before the base class takes down its set-up, the reverse of the order in
    // SetUp.
    DestroyWindow(top_);
    RootTest::TearDown();
  }
  // The preview of `r` painted into a w x h control; kept as `name`.png.
  Shot Paint(const WatermarkRecord& r, const std::string& name, int w = WATERMARK_PREVIEW_PORTRAIT_W,
             int h = WATERMARK_PREVIEW_PORTRAIT_H) {
    HWND control = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 10, 10, w, h, top_, nullptr, nullptr, nullptr);
    EXPECT_NE(control, nullptr);
    HDC dc = GetDC(control);
    RECT all{0, 0, w, h};
    // A COLORREF keeps red in its low byte, so this grey reads 0xD4D0C8 in a shot. The control is
    // filled with it first so that pixels the preview leaves alone can be told from the white
    // page.
    HBRUSH grey = CreateSolidBrush(0x00C8D0D4);
    FillRect(dc, &all, grey);
    DeleteObject(grey);
    ReleaseDC(control, dc);
    PaintWatermarkPreview(control, r);
    Surface s(w, h);
    dc = GetDC(control);
    // The control's pixels are copied to a Surface, whose at() can be read after the control is
    // destroyed.
    BitBlt(s.dc, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    ReleaseDC(control, dc);
    DestroyWindow(control);
    Shot shot;
    shot.w = w, shot.h = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) shot.px.push_back(s.at(x, y));
    WritePng(shot, name);
    return shot;
  }
  // The box of every pixel of the page that is not white.
  static Box Ink(const Shot& s, std::function<bool(uint32_t)> is_ink = nullptr) {
    Box b;
    // The outer four pixels are skipped on each side: they hold the control's own border, the
    // frame and the gap inside it, which would otherwise count as ink.
    for (int y = 4; y < s.h - 4; ++y)
      for (int x = 4; x < s.w - 4; ++x) {
        uint32_t p = s.at(x, y);
        if (is_ink ? is_ink(p) : p != 0xFFFFFF) {
          b.left = std::min(b.left, x), b.right = std::max(b.right, x);
          b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
        }
      }
    return b;
  }
  static int Count(const Shot& s, uint32_t colour) {
    int n = 0;
    for (uint32_t p : s.px) n += p == colour;
    return n;
  }
  // A BMP file of w x h 24-bit pixels coloured by `colour`(x, y) as 0x00RRGGBB, y counted from the top.
  std::u16string Bmp(const std::u16string& path, int w, int h, std::function<uint32_t(int, int)> colour) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 3 needs 9 bytes and takes 12.
    const int stride = (w * 3 + 3) & ~3;
    // Zero filling covers the row padding and the header fields not set below, among them the
    // compression field, where 0 means uncompressed.
    std::vector<uint8_t> b(54 + size_t(stride) * h, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    b[0] = 'B', b[1] = 'M';
    put32(2, uint32_t(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    b[26] = 1, b[28] = 24;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A positive height means that the bottom row is stored first, so file row 0 asks for the
        // colour of picture row h - 1.
        uint32_t c = colour(x, h - 1 - y);
        uint8_t* p = &b[54 + size_t(y) * stride + x * 3];
        p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
      }
    std::ofstream(host(path), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
  }
  // The path is copied without its terminator and must be shorter than the PicturePath field,
  // whose remaining zeros end it.
  WatermarkRecord Picture(const std::u16string& path, int position, int transparent, int scale = 100) {
    WatermarkRecord r{};
    r.Index = 6;
    r.Kind = 2;
    std::memcpy(r.PicturePath, path.c_str(), path.size() * 2);
    r.Position = static_cast<WORD>(position);
    r.Transparent = static_cast<WORD>(transparent);
    r.PictureScale = static_cast<WORD>(scale);
    return r;
  }
  HWND top_ = nullptr;
};

TEST_F(WatermarkPreviewTest, TheFrameTheWhitePageAndNothingElseForNoWatermark) {
  WatermarkRecord none = Text(u"Confidential", 54);
  // Kind 0 is a record without a watermark; the text it still carries must not be drawn.
  none.Kind = 0;
  for (auto [w, h] : {std::pair{117, 163}, std::pair{155, 119}}) {
    Shot s = Paint(none, "none-" + std::to_string(w), w, h);
    EXPECT_EQ(s.at(2, 2), 0x646464u);
    EXPECT_EQ(s.at(w - 3, h - 3), 0x646464u);
    EXPECT_EQ(s.at(w / 2, 2), 0x646464u);
    EXPECT_EQ(s.at(4, 4), 0xFFFFFFu);
    EXPECT_EQ(s.at(w - 5, h - 5), 0xFFFFFFu);
    EXPECT_EQ(s.at(3, 3), 0xD4D0C8u);  // a gap of the control between frame and page
    EXPECT_EQ(s.at(1, 1), 0xD4D0C8u);  // the control's own pixels outside it
    EXPECT_TRUE(Ink(s).empty());
  }
}

TEST_F(WatermarkPreviewTest, ThePositionsPlaceTheInk) {
  // The page inside the 117 x 163 control: two pixels are lost on each side. Its centre is
  // therefore at 2 + 56 = 58 across and 2 + 79 = 81 down.
  const int W = 113, H = 159;
  Box centre = Ink(Paint(Text(u"AB", 36, 5), "text-position5"));
  ASSERT_FALSE(centre.empty());
  EXPECT_NEAR(centre.cx(), 2 + W / 2, 3);
  EXPECT_NEAR(centre.cy(), 2 + H / 2, 4);
  Box first = Ink(Paint(Text(u"AB", 36, 1), "text-position1"));
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.left, 12);
  EXPECT_LT(first.top, 16);
  Box last = Ink(Paint(Text(u"AB", 36, 9), "text-position9"));
  ASSERT_FALSE(last.empty());
  EXPECT_GT(last.right, 2 + W - 16);
  EXPECT_GT(last.bottom, 2 + H - 20);
  // Equal widths in opposite corners show that neither text is cut off at the page's edge.
  EXPECT_EQ(last.right - last.left, first.right - first.left);
  // Position 10 moves the text by its offsets: right by 20 % of W, up by up to 20 % of H + 7.
  WatermarkRecord moved = Text(u"AB", 36, 10);
  moved.OffsetX = 70;
  moved.OffsetY = 30;
  Box custom = Ink(Paint(moved, "text-position10"));
  ASSERT_FALSE(custom.empty());
  // OffsetX 70 lies 20 above the neutral 50, and 20 * 113 / 100 moves the text 22 pixels. The
  // vertical bound below is 20 * 166 / 100 = 33 pixels.
  EXPECT_EQ(custom.left - centre.left, 20 * W / 100);
  EXPECT_LT(custom.top, centre.top);
  EXPECT_GE(custom.top, centre.top - 20 * (H + 7) / 100);
  // An unknown position is the centre.
  Box other = Ink(Paint(Text(u"AB", 36, 77), "text-position77"));
  EXPECT_EQ(other.left, centre.left);
  EXPECT_EQ(other.top, centre.top);
}

TEST_F(WatermarkPreviewTest, AnAngleTurnsTheTextAboutTheCentre) {
  // Angle 45 rises from left to right, -45 falls; both stay centred.
  for (int angle : {45, -45}) {
    WatermarkRecord r = Text(u"Confidential", 114);
    r.Angle = static_cast<SHORT>(angle);
    Shot s = Paint(r, "text-angle" + std::to_string(angle));
    Box ink = Ink(s);
    ASSERT_FALSE(ink.empty()) << angle;
    EXPECT_NEAR(ink.cx(), 58, 6) << angle;
    EXPECT_NEAR(ink.cy(), 81, 6) << angle;
    // Compares the average row of the ink in the left and right halves. Rows count downwards, so
    // text that rises to the right has the smaller average on its right side.
    double left_y = 0, right_y = 0;
    int left_n = 0, right_n = 0;
    for (int y = 4; y < s.h - 4; ++y)
      for (int x = 4; x < s.w - 4; ++x)
        if (s.at(x, y) != 0xFFFFFF) (x < ink.cx() ? (left_y += y, ++left_n) : (right_y += y, ++right_n));
    ASSERT_GT(left_n, 0);
    ASSERT_GT(right_n, 0);
    if (angle > 0)
      EXPECT_LT(right_y / right_n, left_y / left_n - 10);
    else
      EXPECT_GT(right_y / right_n, left_y / left_n + 10);
  }
}

TEST_F(WatermarkPreviewTest, EachDarknessHasItsGrey) {
  // Indexed by Darkness. Values 4 and 5 both give black.
  const COLORREF greys[] = {0xC0C0C0, 0x909090, 0x606060, 0x303030, 0, 0};
  for (int d = 0; d < 6; ++d) {
    // A big bold letter has solid strokes, so enough pixels carry the pure grey; the smoothed
    // edges blend towards white and are lighter.
    WatermarkRecord r = Text(u"W", 300);
    r.Bold = 1;
    r.Darkness = static_cast<WORD>(d);
    Shot s = Paint(r, "darkness" + std::to_string(d));
    EXPECT_GT(Count(s, Rgb(greys[d])), 30) << d;
    // Nothing darker than its grey.
    Box darker = Ink(s, [&](uint32_t p) { return (p & 0xFF) < (greys[d] & 0xFF); });
    EXPECT_TRUE(darker.empty()) << d;
  }
}

TEST_F(WatermarkPreviewTest, CircleAndRectangleFrames) {
  // Transparent 0 draws the frame in the record's colour (black), the text stays grey.
  auto framed = [&](int border) {
    WatermarkRecord r = Text(u"OK", 72);
    r.Transparent = 0;
    r.Border = static_cast<WORD>(border);
    return Paint(r, "frame" + std::to_string(border));
  };
  EXPECT_TRUE(Ink(framed(0), [](uint32_t p) { return p == 0; }).empty());
  // The longest unbroken row of black pixels tells the frames apart: the rectangle's horizontal
  // edge is one run of nearly its whole width, while a row through the circle meets just short
  // pieces of the ring.
  auto longest_run = [](const Shot& s) {
    int best = 0;
    for (int y = 4; y < s.h - 4; ++y)
      for (int x = 4, run = 0; x < s.w - 4; ++x) best = std::max(best, run = s.at(x, y) == 0 ? run + 1 : 0);
    return best;
  };
  Shot circle = framed(1);
  Box ring = Ink(circle, [](uint32_t p) { return p == 0; });
  ASSERT_FALSE(ring.empty());
  EXPECT_NEAR(ring.right - ring.left, ring.bottom - ring.top, 2);  // D x D
  EXPECT_LT(longest_run(circle), (ring.right - ring.left) / 2);
  Shot box = framed(2);
  Box outline = Ink(box, [](uint32_t p) { return p == 0; });
  ASSERT_FALSE(outline.empty());
  EXPECT_GT(outline.right - outline.left, outline.bottom - outline.top);
  EXPECT_GE(longest_run(box), outline.right - outline.left - 1);
  // The text is inside the box.
  Box text = Ink(box, [](uint32_t p) { return p != 0 && p != 0xFFFFFF; });
  EXPECT_GT(text.left, outline.left);
  EXPECT_LT(text.right, outline.right);
}

TEST_F(WatermarkPreviewTest, APictureIsGreyedLightenedAndPlaced) {
  // Blue 0x20, green 0x80, red 0xC0.
  const std::u16string path = Bmp(u"C:\\solid.bmp", 8, 8, [](int, int) { return 0xC08020u; });
  // The grey is (2368 + 19840 + 5184) / 256 = 107. The lightening curve then raises it to 194,
  // while 0 and 255 stay where they are.
  const int v = (74 * 0x20 + 155 * 0x80 + 27 * 0xC0) / 256;
  const int light = std::min(255, int(std::pow(double(v), 0.3125) / (std::pow(255.0, 0.3125) / 255)));
  ASSERT_EQ(v, 107);
  EXPECT_EQ(LightenTable()[v], light);
  EXPECT_EQ(LightenTable()[0], 0);
  EXPECT_EQ(LightenTable()[255], 255);
  Shot copied = Paint(Picture(path, 1, 0), "picture-solid");
  EXPECT_EQ(copied.at(60, 80), uint32_t(v * 0x010101));
  Shot lightened = Paint(Picture(path, 1, 1), "picture-lightened");
  EXPECT_EQ(lightened.at(60, 80), uint32_t(light * 0x010101));
  // Position 0 and Repeat with scale 0 draw nothing.
  EXPECT_TRUE(Ink(Paint(Picture(path, 0, 0), "picture-position0")).empty());
  // With Repeat set, a PictureScale of 0 would give tiles without any size.
  WatermarkRecord none = Picture(path, 5, 0, 0);
  none.Repeat = 1;
  EXPECT_TRUE(Ink(Paint(none, "picture-repeat-scale0")).empty());
  // A missing file draws nothing either.
  EXPECT_TRUE(Ink(Paint(Picture(u"C:\\missing.bmp", 5, 0), "picture-missing")).empty());
}

TEST_F(WatermarkPreviewTest, PositionFiveIsAlwaysAnded) {
  const std::u16string path = Bmp(u"C:\\solid.bmp", 4, 4, [](int, int) { return 0xC08020u; });
  const RECT area{2, 2, 115, 161};
  for (int transparent : {0, 1}) {
    for (int position : {1, 5}) {
      // On a white page, AND and copy give the same result, so the surface starts at 0x0F0F0F
      // instead. Grey 107 is 0x6B: copied it stays 0x6B, ANDed it becomes 0x0B. The lightened grey
      // 0xC2 becomes 0x02.
      Surface s(117, 163, 0x0F0F0F);
      POINT inset{4, 4};
      WatermarkRecord r = Picture(path, position, transparent);
      DrawWatermarkPreview(s.dc, &inset, area, &r);
      const uint32_t grey = transparent ? LightenTable()[107] : 107;
      const uint32_t want = (transparent || position == 5) ? (grey & 0x0F) * 0x010101 : grey * 0x010101;
      EXPECT_EQ(s.at(60, 80), want) << position << " " << transparent;
    }
  }
}

TEST_F(WatermarkPreviewTest, RepeatTilesThePicture) {
  // A 2 x 2 picture with a black top-left pixel at scale 7133 makes 30.5-pixel tiles, each with a
  // black quarter: 4 columns and 6 rows reach the clip.
  const std::u16string path = Bmp(u"C:\\quarter.bmp", 2, 2, [](int x, int y) { return x == 0 && y == 0 ? 0u : 0xFFFFFFu; });
  WatermarkRecord r = Picture(path, 5, 0, 7133);
  r.Repeat = 1;
  Shot s = Paint(r, "picture-tiles");
  // Count black blobs by their top-left pixels.
  int blobs = 0;
  // A pixel counts when it is black and has no black neighbour to its left or above, or lies on
  // the edge of the scanned area there. A solid square therefore counts once: 4 columns by 6 rows
  // give 24.
  for (int y = 4; y < s.h - 4; ++y)
    for (int x = 4; x < s.w - 4; ++x)
      if (s.at(x, y) == 0 && (x == 4 || s.at(x - 1, y) != 0) && (y == 4 || s.at(x, y - 1) != 0)) ++blobs;
  EXPECT_EQ(blobs, 24);
}

TEST_F(WatermarkPreviewTest, FontHeights) {
  EXPECT_EQ(PreviewFontTenths(12, 96), 20);
  // The height in tenths of a point is the same at 144 dpi as at 96 for this size.
  EXPECT_EQ(PreviewFontTenths(12, 144), 20);
  EXPECT_EQ(PreviewFontTenths(24, 96), 33);
  EXPECT_EQ(PreviewFontTenths(72, 96), 98);
  EXPECT_EQ(PreviewFontTenths(36, 96), 41);
  EXPECT_EQ(PreviewFontTenths(54, 96), 70);
  EXPECT_EQ(PreviewFontTenths(200, 96), 279);
  EXPECT_EQ(PreviewEscapement(45), 450);
  // Escapements are tenths of a degree from 0 up to 3600, so -45 degrees becomes 3600 - 450.
  EXPECT_EQ(PreviewEscapement(-45), 3150);
  EXPECT_EQ(PreviewEscapement(90), 900);
  EXPECT_EQ(PreviewEscapement(0), 0);
  // 2 points at 96 dpi: 27 pixels of tenths, 3 pixels high.
  Surface s(10, 10);
  HFONT font = CreatePreviewFont(s.dc, u"Arial", PreviewFontTenths(12, 96), 3, 450);
  ASSERT_NE(font, nullptr);
  LOGFONTW lf{};
  ASSERT_EQ(GetObjectW(font, sizeof lf, &lf), int(sizeof lf));
  // A negative lfHeight asks for the height of the characters themselves, without the internal
  // leading.
  EXPECT_EQ(lf.lfHeight, -3);
  EXPECT_EQ(lf.lfEscapement, 450);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_EQ(lf.lfItalic, 1);
  EXPECT_EQ(lf.lfOutPrecision, OUT_TT_ONLY_PRECIS);
  DeleteObject(font);
  // A FontSize 12 text is a tiny mark.
  Box tiny = Ink(Paint(Text(u"Confidential", 12), "text-size12"));
  ASSERT_FALSE(tiny.empty());
  EXPECT_LE(tiny.bottom - tiny.top, 5);
}

TEST_F(WatermarkPreviewTest, EmptyCellsDrawNoTilesAndTinyTilesAreBounded) {
  // An empty text makes a cell of 0 x 0 with every frame; tiling it divided by zero.
  for (int border : {0, 1, 2}) {
    WatermarkRecord r = Text(u"", 72);
    r.Repeat = 1;
    r.Border = static_cast<WORD>(border);
    // Transparent 0 is the setting under which frames are drawn in black, so a frame around the
    // empty cell would show up as ink.
    r.Transparent = 0;
    EXPECT_TRUE(Ink(Paint(r, "empty-repeat" + std::to_string(border))).empty()) << border;
  }
  // A 1 x 1 picture at scale 1 makes tiles of a few thousandths of a pixel: none are drawn.
  const std::u16string path = Bmp(u"C:\\dot.bmp", 1, 1, [](int, int) { return 0u; });
  WatermarkRecord dots = Picture(path, 5, 0, 1);
  dots.Repeat = 1;
  EXPECT_TRUE(Ink(Paint(dots, "picture-tiny-tiles")).empty());
  // Small but whole tiles are drawn.
  dots.PictureScale = 800;  // 2.3 pixels
  EXPECT_FALSE(Ink(Paint(dots, "picture-small-tiles")).empty());
}

TEST_F(WatermarkPreviewTest, FieldsWithoutTheirZeroAreReadBounded) {
  WatermarkRecord r{};
  // Each 16-bit field now reads 0x4141. The fields that select what is drawn are set back to
  // usable values below, so the paint reaches the text and the path.
  std::memset(&r, 0x41, sizeof r);  // every character 'A', no zero anywhere
  r.Kind = 1;
  r.FontSize = 72;
  r.Position = 5;
  r.Darkness = 1;
  r.Repeat = 0;
  r.Border = 0;
  r.Angle = 0;
  // No pixel is checked here; the point is that painting comes back from text fields without a
  // terminator.
  Paint(r, "unterminated-text");
  r.Kind = 2;
  r.PictureScale = 100;
  EXPECT_TRUE(Ink(Paint(r, "unterminated-picture")).empty());
  // A capacity of 4 leaves room for three characters and the terminator.
  WCHAR out[4];
  CopyBoundedText(out, r.Name, 4);
  EXPECT_EQ(std::u16string(out), u"\x4141\x4141\x4141");
}

TEST_F(WatermarkPreviewTest, TheLoaderTakesOnlyConsistentRegularFiles) {
  const std::u16string good = Bmp(u"C:\\good.bmp", 3, 2, [](int, int) { return 0x123456u; });
  CheckedPicture p;
  ASSERT_TRUE(LoadCheckedPicture(good.c_str(), &p));
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
  FreeCheckedPicture(&p);
  // The 3 x 2 file has two rows of 12 bytes after 54 bytes of headers, 78 in all, which is more
  // than the limit of 50.
  EXPECT_FALSE(LoadCheckedPicture(good.c_str(), &p, 50));  // over the limit
  HBITMAP loaded = LoadPreviewPicture(good.c_str());
  EXPECT_NE(loaded, nullptr);
  DeleteObject(loaded);

  std::string bytes;
  {
    std::ifstream in(host(good), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const std::string& b) {
    std::ofstream(host(u"C:\\bad.bmp"), std::ios::binary | std::ios::trunc).write(b.data(), b.size());
    return LoadCheckedPicture(u"C:\\bad.bmp", &p);
  };
  // Returns a copy of the good file with n bytes replaced at one offset, so each case differs from
  // a loadable file in one respect. The value's low bytes are used, which suits the little-endian
  // fields of a BMP.
  auto patched = [&](size_t at, uint32_t v, int n = 4) {
    std::string b = bytes;
    std::memcpy(&b[at], &v, n);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"stored size one byte off", patched(2, uint32_t(bytes.size() + 1))},
      {"cut short, its stored size too", [&] {
         // The stored size is corrected to 77 as well, so the size check cannot catch this case;
         // the missing last pixel byte has to.
         std::string b = bytes.substr(0, bytes.size() - 1);
         uint32_t n = uint32_t(b.size());
         std::memcpy(&b[2], &n, 4);
         return b;
       }()},
      {"pixels past the end", patched(10, uint32_t(bytes.size() - 4))},
      {"width 0", patched(18, 0)},
      {"height 0", patched(22, 0)},
      {"height -2^31", patched(22, 0x80000000u)},
      {"tall picture", patched(22, 0x7FFFFFFFu)},
      {"header size 41 past the file", patched(14, 0x7FFFFFFFu)},
      {"two planes", patched(26, 2, 2)},
      {"16 bits", patched(28, 16, 2)},
      {"run-length compression", patched(30, 1)},
      {"no BM", patched(0, 'X', 1)},
      {"header only", bytes.substr(0, 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(write(c.bytes)) << c.what;
  // A directory and a pipe are not read.
  std::filesystem::create_directories(host(u"C:\\folder.bmp"));
  EXPECT_FALSE(LoadCheckedPicture(u"C:\\folder.bmp", &p));
  // Opening a pipe for reading normally waits for a writer, and there is none here. A loader that
  // opened it like a plain file would hang the test.
  ASSERT_EQ(mkfifo(host(u"C:\\pipe.bmp").c_str(), 0600), 0);
  EXPECT_FALSE(LoadCheckedPicture(u"C:\\pipe.bmp", &p));
}

}  // namespace
