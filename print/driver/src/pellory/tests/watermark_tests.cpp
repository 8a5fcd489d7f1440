// The watermark's blend, picture checks and rendering, on a queue whose driver is installed so
// that the text's printer context can be made.
#include "driver_test.h"

#include <watermark.h>
#include <win/gdi.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pellory::BmpLayout;
using pellory::CheckWatermarkBmp;
using pellory::WatermarkCanvas;

void Put16(std::string& f, size_t at, uint32_t v) {
  f[at] = char(v), f[at + 1] = char(v >> 8);
}
void Put32(std::string& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + size_t(k)] = char(v >> (8 * k));
}

// A 24-bit bottom-up BMP, each pixel grey from `grey` (x, y from the top).
template <class F>
std::string Bmp24(long w, long h, F grey) {
  const long stride = (w * 3 + 3) / 4 * 4;
  std::string f(54 + size_t(stride * h), '\0');
  f[0] = 'B', f[1] = 'M';
  Put32(f, 2, uint32_t(f.size()));
  Put32(f, 10, 54);
  Put32(f, 14, 40);
  Put32(f, 18, uint32_t(w));
  Put32(f, 22, uint32_t(h));
  Put16(f, 26, 1);
  Put16(f, 28, 24);
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      size_t at = 54 + size_t((h - 1 - y) * stride + x * 3);
      f[at] = f[at + 1] = f[at + 2] = char(grey(x, y));
    }
  return f;
}

// An 8-bit BMP with a 12-byte header: two colours, black (0) and white (1), top row last.
std::string CoreBmp8(long w, long h) {
  const long stride = (w + 3) / 4 * 4;
  const size_t table = 256 * 3;
  std::string f(26 + table + size_t(stride * h), '\0');
  f[0] = 'B', f[1] = 'M';
  Put32(f, 2, uint32_t(f.size()));
  Put32(f, 10, uint32_t(26 + table));
  Put32(f, 14, 12);
  Put16(f, 18, uint32_t(w));
  Put16(f, 20, uint32_t(h));
  Put16(f, 22, 1);
  Put16(f, 24, 8);
  for (int k = 0; k < 3; ++k) f[26 + 3 + size_t(k)] = char(255);
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) f[26 + table + size_t(y * stride + x)] = char(x < w / 2 ? 0 : 1);
  return f;
}

// A canvas over bytes of the test's own.
struct HandCanvas {
  std::vector<BYTE> bytes;
  WatermarkCanvas canvas;
  HandCanvas(LONG w, LONG h, size_t stride, BYTE fill) : bytes(stride * size_t(h), fill) {
    canvas.width = w;
    canvas.height = h;
    canvas.stride = stride;
    canvas.grey = bytes.data();
  }
};

TEST(WatermarkBlend, TextAndPictureRules) {
  struct Case {
    DWORD kind;
    LONG darkness;
    BOOL transparent;
    BYTE canvas, page, expect;
  };
  const Case cases[] = {
      {1, 50, FALSE, 100, 255, 127},  // white paper takes the darkness's grey
      {1, 90, FALSE, 100, 255, 25},   //
      {1, 50, FALSE, 180, 100, 126},  // any ink pixel counts as the darkness's grey: 100 + 40 * 256 / 383
      {1, 50, FALSE, 100, 230, 246},  // 230 + 25 * 256 / 383
      {1, 50, FALSE, 100, 0, 0},      // black stays
      {1, 50, FALSE, 255, 100, 100},  // no ink, no change
      {2, 0, FALSE, 40, 255, 40},     // a picture on white paper
      {2, 0, FALSE, 40, 100, 100},    // without the transparent flag other content stays
      {2, 0, TRUE, 40, 100, 100 + 155 * 343 / 383},  // lightened: p + (255 - p)(383 - w) / 383 above 55
      {2, 0, TRUE, 40, 30, 30 + 200 * 343 / 383},    // and p + 200 (383 - w) / 383 up to it
      {2, 0, TRUE, 40, 0, 0},
      {2, 0, TRUE, 255, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " canvas " << int(c.canvas) << " page " << int(c.page));
    HandCanvas hand(1, 1, 4, c.canvas);
    BYTE page = c.page;
    pellory::BlendWatermark(&page, 1, hand.canvas, c.kind, c.darkness, c.transparent);
    EXPECT_EQ(int(page), int(c.expect));
  }
}

// Each row at its own stride: a canvas padded to 4 bytes over a page 1001 bytes wide, ink in its
// first column only, leaves every page row the same.
TEST(WatermarkBlend, RowsAtEachOnesStride) {
  const LONG w = 1001, h = 7;
  HandCanvas hand(w, h, 1004, 255);
  for (LONG y = 0; y < h; ++y) hand.bytes[size_t(y) * 1004] = 0;
  for (DWORD kind : {1u, 2u}) {
    std::vector<BYTE> page(size_t(w) * h, 255);
    pellory::BlendWatermark(page.data(), size_t(w), hand.canvas, kind, 50, FALSE);
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        ASSERT_EQ(page[size_t(y) * w + x] != 255, x == 0) << "kind " << kind << " at " << x << ", " << y;
  }
}

TEST(WatermarkBmp, HeaderChecks) {
  const std::string good = Bmp24(5, 3, [](long, long) { return 0; });
  BmpLayout l;
  ASSERT_TRUE(CheckWatermarkBmp(reinterpret_cast<const BYTE*>(good.data()), good.size(), &l));
  EXPECT_EQ(l.width, 5);
  EXPECT_EQ(l.height, 3);
  EXPECT_EQ(l.pixel_offset, 54u);
  const std::string core = CoreBmp8(6, 4);
  ASSERT_TRUE(CheckWatermarkBmp(reinterpret_cast<const BYTE*>(core.data()), core.size(), &l));
  EXPECT_TRUE(l.core);
  EXPECT_EQ(l.header_bytes, 12u + 768u);

  struct Bad {
    const char* what;
    size_t at;
    int bytes;
    uint32_t value;
  };
  const Bad bad[] = {
      {"stored size one more", 2, 4, uint32_t(good.size() + 1)},
      {"stored size one less", 2, 4, uint32_t(good.size() - 1)},
      {"not BM", 0, 2, 0x4142},
      {"header of 39 bytes", 14, 4, 39},
      {"header past the file", 14, 4, 4000},
      {"width 0", 18, 4, 0},
      {"width below 0", 18, 4, 0xFFFFFFFF},
      {"height 0", 22, 4, 0},
      {"height -2^31", 22, 4, 0x80000000u},
      {"two planes", 26, 2, 2},
      {"16 bits", 28, 2, 16},
      {"compressed", 30, 4, 1},
      {"pixels past the file", 10, 4, uint32_t(good.size() + 1)},
      {"pixels inside the header", 10, 4, 20},
      {"more rows than bytes", 22, 4, 4},
      {"a stride that overflows 32 bits", 18, 4, 0x7FFFFFFF},
      {"an 8-bit colour table past the file", 28, 2, 8},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::string f = good;
    if (b.bytes == 2)
      Put16(f, b.at, b.value);
    else
      Put32(f, b.at, b.value);
    EXPECT_FALSE(CheckWatermarkBmp(reinterpret_cast<const BYTE*>(f.data()), f.size(), nullptr));
  }
  // A negative height is a top-down picture.
  std::string top_down = good;
  Put32(top_down, 22, uint32_t(-3));
  EXPECT_TRUE(CheckWatermarkBmp(reinterpret_cast<const BYTE*>(top_down.data()), top_down.size(), &l));
  EXPECT_EQ(l.height, 3);
  EXPECT_FALSE(CheckWatermarkBmp(reinterpret_cast<const BYTE*>(good.data()), 17, nullptr));
}

class WatermarkRender : public PelloryTest {
 protected:
  void SetUp() override {
    PelloryTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(PELLORY_DLL, host(winp::printer_driver_dir() + u"\\3\\Pellory.dll"),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // A page record of the queue with this watermark record, its surface white.
  pellory::DriverPdev* Page(const WatermarkRecord& mark, WORD multiple_up = 1) {
    DriverDevmode d = MakeDevmode();
    d.priv.WatermarkData = mark;
    d.priv.MultipleUp = multiple_up;
    Enabled* e = Enable(&d.dm);
    return e ? e->pdev : nullptr;
  }

  static WatermarkRecord Text(const std::u16string& text, SHORT angle) {
    WatermarkRecord r{};
    r.Kind = 1;
    std::copy(text.begin(), text.end(), r.Text);
    const std::u16string face = u"Arial";
    std::copy(face.begin(), face.end(), r.FontName);
    r.FontSize = 54;
    r.Angle = angle;
    r.Position = 5;
    r.OffsetX = r.OffsetY = 50;
    r.Darkness = 2;
    return r;
  }
  static WatermarkRecord Picture(const std::u16string& path) {
    WatermarkRecord r{};
    r.Kind = 2;
    std::copy(path.begin(), path.end(), r.PicturePath);
    r.PictureScale = 100;
    r.Position = 5;
    return r;
  }
  void WriteFile(const std::u16string& win, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(host(win)).parent_path());
    std::ofstream(host(win), std::ios::binary | std::ios::trunc) << bytes;
  }
  static size_t Inked(const pellory::DriverPdev* p) {
    size_t n = 0;
    for (size_t i = 0; i < p->surface_bytes; ++i) n += p->surface_bits[i] != 255;
    return n;
  }
};

// Angle 0: the text's cell, measured with the same font, is centred on the page and holds the ink.
TEST_F(WatermarkRender, LevelTextIsCentredInItsCell) {
  pellory::DriverPdev* p = Page(Text(u"Draft", 0));
  ASSERT_NE(p, nullptr);
  WatermarkCanvas c;
  ASSERT_TRUE(pellory::RenderTextWatermark(p, &c));
  HDC printer = CreateDCW(u"WINSPOOL", kQueue, nullptr, &p->devmode.dm);
  ASSERT_NE(printer, nullptr);
  HFONT font = pellory::CreateWatermarkFont(printer, u"Arial", LONG(54 * 9.6), 0, 0);
  ASSERT_NE(font, nullptr);
  DeleteDC(printer);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, font);
  SIZE extent{};
  ASSERT_TRUE(GetTextExtentPoint32W(mem, u"Draft", 5, &extent));
  SelectObject(mem, old);
  DeleteObject(font);
  DeleteDC(mem);
  // 54 points: 518 x 600 / 72 / 10 rows of 600 dpi, rounded.
  EXPECT_NEAR(extent.cy, 1.15 * 432, 0.2 * 432);
  const LONG left = c.width / 2 - extent.cx / 2, top = c.height / 2 - extent.cy / 2;
  LONG x0 = c.width, x1 = -1, y0 = c.height, y1 = -1;
  for (LONG y = 0; y < c.height; ++y)
    for (LONG x = 0; x < c.width; ++x)
      if (c.grey[size_t(y) * c.stride + size_t(x)] != 255) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  ASSERT_GE(x1, 0);
  EXPECT_GE(x0, left - 2);
  EXPECT_LE(x1, left + extent.cx + 2);
  EXPECT_GE(y0, top);
  EXPECT_LE(y1, top + extent.cy);
  // The ink spans the cell's width but for the side bearings.
  EXPECT_GT(x1 - x0, extent.cx * 9 / 10);
}

// The printer context of the text starts no job and leaves the page's record as it was.
TEST_F(WatermarkRender, TheTextsPrinterContextLeavesThePageAlone) {
  pellory::DriverPdev* p = Page(Text(u"Confidential", 45));
  ASSERT_NE(p, nullptr);
  std::vector<BYTE> before(reinterpret_cast<BYTE*>(p), reinterpret_cast<BYTE*>(p) + sizeof *p);
  const size_t jobs = winp::list_jobs().size();
  ASSERT_TRUE(pellory::ApplyWatermark(p));
  EXPECT_GT(Inked(p), 10000u);
  EXPECT_EQ(std::memcmp(before.data(), p, sizeof *p), 0);
  EXPECT_EQ(winp::list_jobs().size(), jobs);
}

// The queue's name as level 2 gives it, and the page rendered with it; the layer's spooler keeps
// no name past 259 characters (its store refuses one), so a longer one is never cut to another's.
TEST_F(WatermarkRender, TheTextIsRenderedForItsOwnQueueByName) {
  std::u16string name(200, u'q');
  winp::PrinterSetup setup;
  setup.name = name;
  setup.driver = kDriverName;
  ASSERT_EQ(winp::add_printer(setup), 0u);
  setup.name = std::u16string(300, u'q');
  EXPECT_NE(winp::add_printer(setup), 0u);
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, nullptr));
  WCHAR got[260];
  ASSERT_TRUE(pellory::GetPrinterName(h, got));
  EXPECT_EQ(std::u16string(got), name);
  DriverDevmode d = MakeDevmode();
  d.priv.WatermarkData = Text(u"Draft", 0);
  HANDLE queue = printer_;
  printer_ = h;  // the page's record is of the long-named queue
  Enabled* e = Enable(&d.dm);
  printer_ = queue;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(pellory::ApplyWatermark(e->pdev));
  EXPECT_GT(Inked(e->pdev), 0u);
  // A record whose queue handle has gone renders nothing.
  e->pdev->printer = nullptr;
  std::memset(e->pdev->surface_bits, 255, e->pdev->surface_bytes);
  EXPECT_FALSE(pellory::GetPrinterName(nullptr, got));
  EXPECT_FALSE(pellory::ApplyWatermark(e->pdev));
  EXPECT_EQ(Inked(e->pdev), 0u);
  e->pdev->printer = h;
}

// The picture is read at the first page and kept for the job: a file changed meanwhile is not read
// again until the job ends. A file past 64 MiB is not read at all.
TEST_F(WatermarkRender, ThePictureIsReadOncePerJob) {
  const std::u16string path = u"C:\\marks\\m.bmp";
  WriteFile(path, Bmp24(8, 8, [](long, long) { return 0; }));
  pellory::DriverPdev* p = Page(Picture(path));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(pellory::ApplyWatermark(p));
  EXPECT_EQ(Inked(p), p->surface_bytes);
  WriteFile(path, Bmp24(8, 8, [](long, long) { return 255; }));
  std::memset(p->surface_bits, 255, p->surface_bytes);
  ASSERT_TRUE(pellory::ApplyWatermark(p));
  EXPECT_EQ(Inked(p), p->surface_bytes) << "the file was read again";
  pellory::ReleaseWatermarkPicture(p);  // the job's end
  std::memset(p->surface_bits, 255, p->surface_bytes);
  ASSERT_TRUE(pellory::ApplyWatermark(p));
  EXPECT_EQ(Inked(p), 0u);

  // Past the limit: a sparse file whose stored size matches, never read.
  std::string head = Bmp24(8, 8, [](long, long) { return 0; });
  const uint64_t big = pellory::kWatermarkPictureLimit + 1;
  Put32(head, 2, uint32_t(big));
  WriteFile(path, head);
  std::filesystem::resize_file(host(path), big);
  pellory::ReleaseWatermarkPicture(p);
  EXPECT_FALSE(pellory::ApplyWatermark(p));
  EXPECT_TRUE(p->watermark_picture_tried);
  EXPECT_EQ(p->watermark_picture, nullptr);
}

// A page whose width is not a multiple of 4: the picture's columns stay in place on every row,
// from a 12-byte header as from a longer one; and over a page of many bands of rows the picture's
// rows stay in place.
TEST_F(WatermarkRender, PictureRowsKeepTheirColumns) {
  const std::u16string path = u"C:\\marks\\half.bmp";
  for (const std::string& file : {Bmp24(10, 4, [](long x, long) { return x < 5 ? 0 : 255; }), CoreBmp8(10, 4)}) {
    WriteFile(path, file);
    pellory::DriverPdev* p = Page(Picture(path));
    ASSERT_NE(p, nullptr);
    // A cell of 1001 x 9 pixels in place of the surface.
    const LONG w = 1001, h = 9;
    std::vector<BYTE> cell(size_t(w) * h, 255);
    BYTE* bits = p->surface_bits;
    const LONG sw = p->surface_width, sh = p->surface_height;
    p->surface_bits = cell.data();
    p->surface_width = w;
    p->surface_height = h;
    const BOOL ok = pellory::ApplyWatermark(p);
    p->surface_bits = bits;
    p->surface_width = sw;
    p->surface_height = sh;
    ASSERT_TRUE(ok);
    for (LONG x = 0; x < w; ++x)
      if (x < 490 || x > 510) {
        ASSERT_EQ(cell[size_t(x)], x < 500 ? 0 : 255) << x;
      }
    for (LONG y = 1; y < h; ++y)
      ASSERT_EQ(std::memcmp(cell.data() + size_t(y) * w, cell.data(), size_t(w)), 0) << "row " << y;
    pellory::ReleaseWatermarkPicture(p);
  }
  WriteFile(path, Bmp24(3, 10, [](long, long y) { return y < 5 ? 0 : 255; }));
  pellory::DriverPdev* p = Page(Picture(path));
  ASSERT_NE(p, nullptr);
  const LONG w = p->surface_width, h = p->surface_height;
  ASSERT_GT(h, 2000);
  ASSERT_TRUE(pellory::ApplyWatermark(p));
  for (LONG y = 0; y < h; ++y) {
    const BYTE* row = p->surface_bits + size_t(y) * size_t(w);
    if (y < h / 2 - 4 || y > h / 2 + 4) {
      ASSERT_EQ(row[0], y < h / 2 ? 0 : 255) << "row " << y;
    }
    ASSERT_EQ(std::memcmp(row, row + 1, size_t(w) - 1), 0) << "row " << y << " is not one colour";
  }
}

}  // namespace
