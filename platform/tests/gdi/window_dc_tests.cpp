// Window and paint DCs: drawing lands in the top-level window's surface at the window's client
// origin, clipped to its client area and to the update rectangle, mirrored in right-to-left windows.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/gdi.h>

#include <vector>

namespace {

class GdiWindowDc : public winp::testing::RootTest {
 protected:
  // The class is registered after the base set-up, and TearDown() undoes the two in reverse order.
  void SetUp() override {
    RootTest::SetUp();
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"gdi_test";
    // A system colour index plus one may stand in for a brush handle; the one keeps colour 0 apart
    // from a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassW(&wc);
  }
  void TearDown() override {
    // The windows go first, since a class cannot be unregistered while a window of it exists.
    for (HWND w : made_) DestroyWindow(w);
    UnregisterClassW(u"gdi_test", nullptr);
    RootTest::TearDown();
  }
  // The rectangle is on the screen for a top-level window and in the parent's client area for a
  // child. Its right and bottom become a width and height.
  HWND make(DWORD style, DWORD ex, HWND parent, RECT r) {
    HWND w = CreateWindowExW(ex, u"gdi_test", u"", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                             nullptr, nullptr, nullptr);
    // Children are left out because destroying a parent destroys them too.
    if (!parent) made_.push_back(w);
    return w;
  }
  // Reads the whole surface of a top-level window, row by row, as 0x00RRGGBB. A pixel (x, y) is at
  // y * size.cx + x.
  std::vector<uint32_t> pixels(HWND top, SIZE& size) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(winp::ui::window_pixels(top, out, size));
    return out;
  }
  std::vector<HWND> made_;
};

TEST_F(GdiWindowDc, ChildDrawingLandsAtItsOriginInsideItsClientArea) {
  HWND top = make(WS_POPUP, 0, nullptr, RECT{10, 20, 60, 50});
  HWND child = make(WS_CHILD | WS_VISIBLE, 0, top, RECT{5, 6, 15, 14});
  ASSERT_TRUE(top && child);
  HDC dc = GetDC(child);
  ASSERT_NE(dc, nullptr);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  // Reaches past the child on all sides, so the clipping alone decides where the red ends.
  RECT huge{-100, -100, 1000, 1000};
  FillRect(dc, &huge, red);
  EXPECT_EQ(SelectObject(dc, CreateCompatibleBitmap(dc, 2, 2)), nullptr);  // a window DC keeps its surface
  EXPECT_EQ(ReleaseDC(child, dc), 1);
  SIZE sz;
  std::vector<uint32_t> px = pixels(top, sz);
  ASSERT_EQ(sz.cx, 50);
  ASSERT_EQ(sz.cy, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 50; ++x) {
      bool in = x >= 5 && x < 15 && y >= 6 && y < 14;
      // Surface that nothing has drawn on reads as 0.
      ASSERT_EQ(px[y * 50 + x], in ? 0xFF0000u : 0u) << x << "," << y;
    }
  DeleteObject(red);
}

TEST_F(GdiWindowDc, PaintDcErasesWithTheClassBrushWithinTheUpdateRectangle) {
  HWND top = make(WS_POPUP | WS_VISIBLE, 0, nullptr, RECT{0, 0, 20, 10});
  HDC dc = GetDC(top);
  RECT all{0, 0, 20, 10};
  // Black everywhere first, so that paint outside the update rectangle would show.
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  ReleaseDC(top, dc);
  // Drops the update area the window has had since it was shown; otherwise it would join the part
  // invalidated next.
  ValidateRect(top, nullptr);
  RECT part{2, 3, 6, 5};
  // TRUE asks for the background to be erased when painting begins.
  InvalidateRect(top, &part, TRUE);
  PAINTSTRUCT ps;
  HDC pdc = BeginPaint(top, &ps);
  ASSERT_NE(pdc, nullptr);
  EXPECT_TRUE(ps.fErase == FALSE);  // the background was erased by the default procedure
  FillRect(pdc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));  // limited to the update
  EndPaint(top, &ps);
  SIZE sz;
  std::vector<uint32_t> px = pixels(top, sz);
  // (3, 4) lies inside the update rectangle; the corners (0, 0) and (19, 9) lie outside and stay
  // black.
  EXPECT_EQ(px[4 * 20 + 3], 0xFFFFFFu);
  EXPECT_EQ(px[0], 0u);
  EXPECT_EQ(px[9 * 20 + 19], 0u);
  // The erase alone paints the face colour.
  InvalidateRect(top, &part, TRUE);
  // The earlier painting used up the update area, so it was invalidated again for this one.
  BeginPaint(top, &ps);
  EndPaint(top, &ps);
  px = pixels(top, sz);
  COLORREF face = GetSysColor(COLOR_BTNFACE);
  // A COLORREF has red in its low byte and the surface in its high one, so the channels are put
  // together anew.
  EXPECT_EQ(px[3 * 20 + 2], (uint32_t)(GetRValue(face) << 16 | GetGValue(face) << 8 | GetBValue(face)));
  // Row 5 is the first one below the rectangle, whose bottom side is exclusive.
  EXPECT_EQ(px[5 * 20 + 2], 0u);
}

TEST_F(GdiWindowDc, RightToLeftWindowsMirrorTheirDrawing) {
  HWND top = make(WS_POPUP, WS_EX_LAYOUTRTL, nullptr, RECT{0, 0, 10, 2});
  HDC dc = GetDC(top);
  EXPECT_EQ(GetLayout(dc), (DWORD)LAYOUT_RTL);
  RECT r{0, 0, 3, 1};
  HBRUSH br = CreateSolidBrush(RGB(0, 0, 9));
  FillRect(dc, &r, br);
  ReleaseDC(top, dc);
  SIZE sz;
  std::vector<uint32_t> px = pixels(top, sz);
  // Logical x lands on 9 - x, so columns 0 to 2 fill 9 to 7 and column 6 stays empty.
  EXPECT_EQ(px[9], 9u);
  EXPECT_EQ(px[7], 9u);
  EXPECT_EQ(px[6], 0u);
  EXPECT_EQ(px[0], 0u);
  DeleteObject(br);
}

}  // namespace

namespace {

TEST_F(GdiWindowDc, AParentsDrawingLeavesItsVisibleChildrenAlone) {
  HWND top = make(WS_POPUP, 0, nullptr, RECT{0, 0, 12, 8});
  HWND a = make(WS_CHILD | WS_VISIBLE, 0, top, RECT{1, 1, 4, 3});
  HWND b = make(WS_CHILD | WS_VISIBLE, 0, top, RECT{3, 2, 7, 6});   // overlaps a
  HWND hidden = make(WS_CHILD, 0, top, RECT{8, 1, 11, 7});         // not shown: drawn over
  HWND inner = make(WS_CHILD | WS_VISIBLE, 0, b, RECT{1, 1, 2, 2});  // a grandchild: within b anyway
  ASSERT_TRUE(a && b && hidden && inner);
  HDC dc = GetDC(top);
  RECT all{0, 0, 12, 8};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &all, red);
  MoveToEx(dc, 0, 4, nullptr);
  // The line leaves out its end point, x = 12, which is already past the last column.
  LineTo(dc, 12, 4);  // a black line across b and the hidden child
  ReleaseDC(top, dc);
  DeleteObject(red);
  SIZE sz;
  std::vector<uint32_t> px = pixels(top, sz);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      bool in_child = (x >= 1 && x < 4 && y >= 1 && y < 3) || (x >= 3 && x < 7 && y >= 2 && y < 6);
      // Children still read 0 and the line is black, so 0 is expected across row 4.
      uint32_t want = in_child ? 0u : (y == 4 ? 0u : 0xFF0000u);
      ASSERT_EQ(px[y * 12 + x], want) << x << "," << y;
    }
  // The child's own DC still draws within it.
  HDC cdc = GetDC(b);
  // The rectangle is larger than b, so the fill stops at the edges of b.
  FillRect(cdc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  ReleaseDC(b, cdc);
  px = pixels(top, sz);
  EXPECT_EQ(px[3 * 12 + 5], 0xFFFFFFu);
  EXPECT_EQ(px[1 * 12 + 1], 0u);  // a stays
}

}  // namespace
