// Text and icons through the drawing and application classes. These use the
// layer's font, text and icon calls; build them with mfc_text.rc and
// mfc_windows.rc once those calls are in the platform library.
#include <root_test.h>
#include <win/mfc.h>
#include <winp/gdi.h>

#include <vector>

namespace {

class MfcText : public winp::testing::RootTest {};

// A 32-bit top-down memory canvas filled with `fill`.
struct Canvas {
  CDC dc;
  CBitmap bm;
  CBitmap* old = nullptr;
  uint32_t* bits = nullptr;
  int w, h;
  Canvas(int width, int height, COLORREF fill) : w(width), h(height) {
    dc.CreateCompatibleDC(nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // The negative height makes the bitmap top-down, so row 0 is the top one and at() can index
    // from the start of bits. At 32 bits per pixel a row needs no padding, which is why w alone
    // serves as the stride.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    bm.Attach(::CreateDIBSection(dc.m_hDC, &bi, DIB_RGB_COLORS, &p, nullptr, 0));
    bits = static_cast<uint32_t*>(p);
    // The bitmap that was selected before is kept for the destructor. bm is destroyed before dc,
    // and a bitmap still selected into a context cannot be deleted.
    old = dc.SelectObject(&bm);
    dc.FillSolidRect(0, 0, w, h, fill);
  }
  ~Canvas() { dc.SelectObject(old); }
  // The top byte carries no colour and is masked off. The result reads 0xRRGGBB, the reverse of
  // COLORREF order, and x and y are not checked against the canvas.
  uint32_t at(int x, int y) const { return bits[size_t(y) * size_t(w) + size_t(x)] & 0xFFFFFFu; }
};

TEST_F(MfcText, PointFontHeightFollowsTheDotsPerInch) {
  struct Case {
    int tenths;
    // A negative height asks for the character height instead of the cell height.
    LONG height;
  };
  // At 96 dots per inch: 8 points are 10.67 pixels (rounded to 11), 9 points 12, 12 points 16.
  const Case cases[] = {{80, -11}, {90, -12}, {120, -16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenths);
    CFont f;
    ASSERT_TRUE(f.CreatePointFont(c.tenths, u"MS Shell Dlg"));
    LOGFONTW lf{};
    ASSERT_EQ(f.GetObject(sizeof lf, &lf), int(sizeof lf));
    EXPECT_EQ(lf.lfHeight, c.height);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"MS Shell Dlg");
  }
}

TEST_F(MfcText, TextOutInksInsideItsExtentOnly) {
  Canvas c(80, 30, RGB(255, 255, 255));
  CFont f;
  ASSERT_TRUE(f.CreatePointFont(120, u"Arial"));
  CFont* old = c.dc.SelectObject(&f);
  c.dc.SetTextColor(RGB(0, 0, 0));
  c.dc.SetBkMode(TRANSPARENT);
  CSize ext = c.dc.GetTextExtent(u"HI", 2);
  ASSERT_GT(ext.cx, 0);
  ASSERT_GT(ext.cy, 0);
  ASSERT_TRUE(c.dc.TextOut(2, 2, u"HI", 2));
  int inside = 0, outside = 0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      if (c.at(x, y) == 0xFFFFFFu) continue;
      // The extent is half-open: with a width of 20, columns 2 to 21 count as inside.
      bool in = x >= 2 && x < 2 + ext.cx && y >= 2 && y < 2 + ext.cy;
      ++(in ? inside : outside);
    }
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
  // f is destroyed before the canvas, so it must leave the context first.
  c.dc.SelectObject(old);
}

TEST_F(MfcText, ApplicationIconLoadsAndDrawsThroughTheContext) {
  CWinApp app(u"IconApp");
  HICON icon = app.LoadIcon(128);
  ASSERT_NE(icon, nullptr);
  Canvas c(40, 40, RGB(255, 255, 255));
  ASSERT_TRUE(c.dc.DrawIcon(CPoint(4, 4), icon));
  // The icon's corner is at (4, 4), so this pixel lies six in from it, while (2, 2) was never
  // covered and keeps the fill.
  EXPECT_EQ(c.at(10, 10), 0x2080C0u);
  EXPECT_EQ(c.at(2, 2), 0xFFFFFFu);
  CDialog dlg;
  ASSERT_TRUE(dlg.Create(201));
  dlg.SetIcon(icon, TRUE);
  dlg.SetIcon(icon, FALSE);
  EXPECT_EQ(dlg.GetIcon(TRUE), icon);
  EXPECT_EQ(dlg.GetIcon(FALSE), icon);
  dlg.DestroyWindow();
  ::DestroyIcon(icon);
}

}  // namespace
