// Controls painting themselves: dialog units from the template font, the font reaching every
// control before WM_INITDIALOG, owner drawing (order, states, the empty combo's item -1), and the
// brushes and colours parents choose through WM_CTLCOLOR*, read back from the window's pixels.
#include <win/gdi.h>
#include <win/commctrl.h>
#include <winp/gdi.h>
#include <winp/ui.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "user_fixture.h"

using winp::testing::UserTest;

namespace {

std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_on;
std::vector<UINT> g_order;  // WM_INITDIALOG and WM_DRAWITEM as they came

INT_PTR CALLBACK paint_dlgproc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_INITDIALOG || m == WM_DRAWITEM) g_order.push_back(m);
  if (g_on) {
    INT_PTR r = g_on(h, m, w, l);
    if (r) return r;
  }
  return m == WM_INITDIALOG;
}

// The base units Windows derives from a font: the letters' average width rounded, the cell height.
SIZE units_of(HFONT f) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, f);
  SIZE sz{};
  TEXTMETRICW tm{};
  GetTextExtentPoint32W(dc, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &sz);
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{(sz.cx / 26 + 1) / 2, tm.tmHeight};
}

}  // namespace

class Painting : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    g_on = nullptr;
    g_order.clear();
  }
  void TearDown() override {
    g_on = nullptr;
    UserTest::TearDown();
  }
  // Shows the dialog and lets every window paint.
  void show(HWND d) {
    ShowWindow(d, SW_SHOWNORMAL);
    pump();
  }
  // The window's pixel at a point of a control's client area.
  uint32_t pixel(HWND dlg, HWND ctl, int x, int y) {
    std::vector<uint32_t> px;
    SIZE size{};
    if (!winp::ui::window_pixels(dlg, px, size)) return 0xFFFFFFFF;
    POINT p{x, y};
    ClientToScreen(ctl, &p);
    RECT wr;
    GetWindowRect(dlg, &wr);
    LONG sx = p.x - wr.left, sy = p.y - wr.top;
    if (sx < 0 || sy < 0 || sx >= size.cx || sy >= size.cy) return 0xFFFFFFFF;
    return px[(size_t)sy * size.cx + sx];
  }
  std::vector<uint32_t> pixels_of(HWND dlg, HWND ctl) {
    std::vector<uint32_t> out;
    RECT rc;
    GetClientRect(ctl, &rc);
    for (int y = 0; y < rc.bottom; ++y)
      for (int x = 0; x < rc.right; ++x) out.push_back(pixel(dlg, ctl, x, y));
    return out;
  }
};

// 0x00RRGGBB as the surface holds it.
uint32_t px_of(COLORREF c) { return GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c); }

TEST_F(Painting, DialogUnitsComeFromTheTemplateFont) {
  std::vector<HFONT> at_init;
  HFONT dialog_font = nullptr;
  g_on = [&](HWND h, UINT m, WPARAM, LPARAM) -> INT_PTR {
    if (m != WM_INITDIALOG) return 0;
    dialog_font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
    for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
      at_init.push_back(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)));
    return TRUE;
  };
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(104), nullptr, paint_dlgproc, 0);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(dialog_font, nullptr) << "the dialog had its font before WM_INITDIALOG";
  ASSERT_EQ(at_init.size(), 6u);
  for (HFONT f : at_init) EXPECT_EQ(f, dialog_font) << "every control had it too";
  LOGFONTW lf{};
  ASSERT_EQ(GetObjectW(dialog_font, sizeof lf, &lf), (int)sizeof lf);
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"Times New Roman");
  EXPECT_EQ(lf.lfHeight, -13);  // 10 points at 96 dots per inch

  SIZE u = units_of(dialog_font);
  RECT r{0, 0, 4, 8};
  ASSERT_TRUE(MapDialogRect(d, &r));
  EXPECT_EQ(r.right, u.cx);
  EXPECT_EQ(r.bottom, u.cy);
  // A control placed at (10, 40) in dialog units.
  RECT cr;
  GetWindowRect(GetDlgItem(d, 3004), &cr);
  POINT o{0, 0};
  ClientToScreen(d, &o);
  EXPECT_EQ(cr.left - o.x, 10 * u.cx / 4);
  EXPECT_EQ(cr.top - o.y, 40 * u.cy / 8);
  DestroyWindow(d);

  // The 8-point shell font gives the units Windows dialogs are laid out in, and the system font
  // gives GetDialogBaseUnits.
  HWND s = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, paint_dlgproc, 0);
  ASSERT_NE(s, nullptr);
  r = RECT{0, 0, 4, 8};
  MapDialogRect(s, &r);
  EXPECT_EQ(r.right, 6);
  EXPECT_EQ(r.bottom, 13);
  DestroyWindow(s);
  SIZE sys = units_of(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
  EXPECT_EQ(GetDialogBaseUnits(), MAKELONG(sys.cx, sys.cy));
  EXPECT_EQ(GetDialogBaseUnits(), MAKELONG(8, 16));
}

TEST_F(Painting, OwnersDrawAfterInitAndAnEmptyComboGetsItemMinusOne) {
  std::vector<DRAWITEMSTRUCT> draws;
  g_on = [&](HWND, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
    if (m != WM_DRAWITEM) return 0;
    auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(l);
    EXPECT_EQ(w, di->CtlID);
    draws.push_back(*di);
    // The owner's ink lands on the window.
    HBRUSH b = CreateSolidBrush(RGB(0, 200, 0));
    FillRect(di->hDC, &di->rcItem, b);
    DeleteObject(b);
    return TRUE;
  };
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(104), nullptr, paint_dlgproc, 0);
  ASSERT_NE(d, nullptr);
  HWND combo = GetDlgItem(d, 3003), button = GetDlgItem(d, 3002), label = GetDlgItem(d, 3001);
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"first"));
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"second"));
  SendMessageW(combo, CB_SETITEMDATA, 1, 0x5EC0);
  show(d);
  ASSERT_FALSE(g_order.empty());
  EXPECT_EQ(g_order.front(), (UINT)WM_INITDIALOG) << "no owner draws before WM_INITDIALOG";

  auto of = [&](UINT type) {
    std::vector<DRAWITEMSTRUCT> v;
    for (auto& di : draws)
      if (di.CtlType == type) v.push_back(di);
    return v;
  };
  ASSERT_EQ(of(ODT_COMBOBOX).size(), 1u);
  DRAWITEMSTRUCT c = of(ODT_COMBOBOX)[0];
  EXPECT_EQ(c.CtlID, 3003u);
  EXPECT_EQ(c.itemID, (UINT)-1);
  EXPECT_TRUE(c.itemState & ODS_COMBOBOXEDIT);
  EXPECT_EQ(c.itemAction, (UINT)ODA_DRAWENTIRE);
  EXPECT_EQ(c.hwndItem, combo);
  ASSERT_EQ(of(ODT_BUTTON).size(), 1u);
  EXPECT_EQ(of(ODT_BUTTON)[0].hwndItem, button);
  EXPECT_FALSE(of(ODT_BUTTON)[0].itemState & ODS_SELECTED);
  ASSERT_EQ(of(ODT_STATIC).size(), 1u);
  EXPECT_EQ(of(ODT_STATIC)[0].hwndItem, label);
  RECT lr;
  GetClientRect(label, &lr);
  EXPECT_EQ(of(ODT_STATIC)[0].rcItem.right, lr.right);
  EXPECT_EQ(pixel(d, label, lr.right / 2, lr.bottom / 2), 0x00C800u);

  // A chosen item comes with its data; a pressed button is drawn selected.
  draws.clear();
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  SendMessageW(button, BM_SETSTATE, TRUE, 0);
  pump();
  ASSERT_EQ(of(ODT_COMBOBOX).size(), 1u);
  EXPECT_EQ(of(ODT_COMBOBOX)[0].itemID, 1u);
  EXPECT_EQ(of(ODT_COMBOBOX)[0].itemData, 0x5EC0u);
  EXPECT_TRUE(of(ODT_COMBOBOX)[0].itemState & ODS_COMBOBOXEDIT);
  ASSERT_EQ(of(ODT_BUTTON).size(), 1u);
  EXPECT_TRUE(of(ODT_BUTTON)[0].itemState & ODS_SELECTED);
  EXPECT_TRUE(of(ODT_STATIC).empty()) << "what did not change is not drawn again";
  DestroyWindow(d);
}

TEST_F(Painting, ParentsChooseTheBrushesAndColours) {
  HBRUSH red = CreateSolidBrush(RGB(220, 0, 0)), blue = CreateSolidBrush(RGB(0, 0, 180)),
         green = CreateSolidBrush(RGB(0, 160, 0));
  HWND label_seen = nullptr;
  g_on = [&](HWND, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
    HDC dc = reinterpret_cast<HDC>(w);
    switch (m) {
      case WM_CTLCOLORDLG: return reinterpret_cast<INT_PTR>(blue);
      case WM_CTLCOLORBTN: return reinterpret_cast<INT_PTR>(green);
      case WM_CTLCOLORSTATIC:
        if (GetDlgCtrlID(reinterpret_cast<HWND>(l)) != 3004) return 0;
        label_seen = reinterpret_cast<HWND>(l);
        SetTextColor(dc, RGB(255, 255, 0));
        return reinterpret_cast<INT_PTR>(red);
      default: return 0;
    }
  };
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(104), nullptr, paint_dlgproc, 0);
  ASSERT_NE(d, nullptr);
  show(d);
  HWND label = GetDlgItem(d, 3004), check = GetDlgItem(d, 3005), push = GetDlgItem(d, 3006);
  EXPECT_EQ(label_seen, label);
  // The dialog's own background, between the controls.
  POINT gap{2, 2};
  EXPECT_EQ(pixel(d, d, gap.x, gap.y), 0x0000B4u);
  // The label: its brush behind, and ink of its text colour (yellow over red: no blue at all).
  std::vector<uint32_t> lp = pixels_of(d, label);
  size_t bg = 0, ink = 0, other = 0;
  for (uint32_t v : lp) {
    if (v == 0xDC0000u)
      ++bg;
    else if ((v & 0xFF) == 0 && ((v >> 8) & 0xFF) > 0x80)
      ++ink;
    else
      ++other;
  }
  EXPECT_GT(bg, lp.size() / 2);
  EXPECT_GT(ink, 10u) << "the text colour set in WM_CTLCOLORSTATIC";
  EXPECT_LT(other, ink) << "only mixes of the two";
  // The check box asked for its own colours and got the defaults: the button face.
  EXPECT_EQ(pixel(d, check, 1, 0), px_of(GetSysColor(COLOR_BTNFACE)));
  // The push button fills with its brush inside the frame.
  RECT pr;
  GetClientRect(push, &pr);
  EXPECT_EQ(pixel(d, push, 3, pr.bottom / 2), 0x00A000u);
  EXPECT_EQ(pixel(d, push, 0, 0), px_of(GetSysColor(COLOR_WINDOWFRAME)));
  // The dialog painted again does not bury its controls under its background.
  InvalidateRect(d, nullptr, TRUE);
  pump();
  EXPECT_EQ(pixel(d, label, 1, 1), 0xDC0000u);
  EXPECT_EQ(pixel(d, push, 3, pr.bottom / 2), 0x00A000u);
  DestroyWindow(d);
  DeleteObject(red);
  DeleteObject(blue);
  DeleteObject(green);
}

TEST_F(Painting, TheDefaultButtonHasADoubleFrameAndChecksShowTheirMark) {
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, paint_dlgproc, 0);
  ASSERT_NE(d, nullptr);
  show(d);
  uint32_t frame = px_of(GetSysColor(COLOR_WINDOWFRAME)), face = px_of(GetSysColor(COLOR_BTNFACE));
  HWND ok = GetDlgItem(d, IDOK), cancel = GetDlgItem(d, IDCANCEL);
  EXPECT_EQ(pixel(d, ok, 1, 5), frame);
  EXPECT_EQ(pixel(d, cancel, 1, 5), face);
  EXPECT_EQ(pixel(d, cancel, 0, 5), frame);

  HWND box = GetDlgItem(d, 1003);
  RECT br;
  GetClientRect(box, &br);
  int mid = br.bottom / 2;
  uint32_t before = pixel(d, box, 6, mid);
  SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
  pump();
  uint32_t after = pixel(d, box, 6, mid);
  EXPECT_EQ(before, px_of(GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(after, px_of(GetSysColor(COLOR_WINDOWTEXT)));
  DestroyWindow(d);
}

TEST_F(Painting, ImagesAndFramesOfStaticsAndButtons) {
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 200, 100});
  ASSERT_NE(top, nullptr);
  // A 6 x 4 picture: red, with a blue top-left pixel to show it is not flipped.
  uint32_t bits[24];
  for (uint32_t& b : bits) b = 0x00FF0000;
  bits[0] = 0x000000FF;
  HBITMAP pic = CreateBitmap(6, 4, 1, 32, bits);
  ASSERT_NE(pic, nullptr);
  auto child = [&](const char16_t* cls, DWORD style, int x, int id) {
    return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, x, 10, 40, 30, top,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  };
  HWND plain = child(u"STATIC", SS_BITMAP, 10, 1);
  HWND centred = child(u"STATIC", SS_BITMAP | SS_CENTERIMAGE, 60, 2);
  HWND button = child(u"BUTTON", BS_PUSHBUTTON | BS_BITMAP, 110, 3);
  HWND frame = child(u"STATIC", SS_GRAYFRAME, 160, 4);
  SendMessageW(plain, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(pic));
  SendMessageW(centred, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(pic));
  SendMessageW(button, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(pic));
  pump();
  const uint32_t red = 0xFF0000, blue = 0x0000FF;
  EXPECT_EQ(pixel(top, plain, 0, 0), blue);
  EXPECT_EQ(pixel(top, plain, 5, 3), red);
  EXPECT_NE(pixel(top, plain, 6, 3), red) << "drawn in its own size";
  // Centred: (40 - 6) / 2 = 17 across, (30 - 4) / 2 = 13 down, in the static and the button alike.
  EXPECT_EQ(pixel(top, centred, 17, 13), blue);
  EXPECT_EQ(pixel(top, centred, 22, 16), red);
  EXPECT_NE(pixel(top, centred, 0, 0), red);
  EXPECT_EQ(pixel(top, button, 17, 13), blue);
  EXPECT_EQ(pixel(top, button, 0, 0), px_of(GetSysColor(COLOR_WINDOWFRAME)));
  // A grey frame is a one-pixel outline.
  EXPECT_EQ(pixel(top, frame, 0, 15), px_of(GetSysColor(COLOR_BTNSHADOW)));
  EXPECT_EQ(pixel(top, frame, 39, 29), px_of(GetSysColor(COLOR_BTNSHADOW)));
  EXPECT_NE(pixel(top, frame, 5, 15), px_of(GetSysColor(COLOR_BTNSHADOW)));
  DestroyWindow(top);
  DeleteObject(pic);
}

TEST_F(Painting, CommonControlsShowArrowsThumbAndTipText) {
  InitCommonControls();
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 300, 120});
  HWND spin = CreateWindowExW(0, UPDOWN_CLASSW, u"", WS_CHILD | WS_VISIBLE, 10, 10, 16, 30, top,
                              reinterpret_cast<HMENU>(1), nullptr, nullptr);
  HWND track = CreateWindowExW(0, TRACKBAR_CLASSW, u"", WS_CHILD | WS_VISIBLE, 40, 10, 200, 30, top,
                               reinterpret_cast<HMENU>(2), nullptr, nullptr);
  ASSERT_TRUE(spin && track);
  pump();
  uint32_t frame = px_of(GetSysColor(COLOR_WINDOWFRAME)), ink = px_of(GetSysColor(COLOR_BTNTEXT));
  EXPECT_EQ(pixel(top, spin, 0, 0), frame);
  EXPECT_EQ(pixel(top, spin, 0, 29), frame);
  // Each half carries a dark arrow at its middle column.
  auto dark_in = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) n += pixel(top, spin, 8, y) == ink;
    return n;
  };
  EXPECT_GT(dark_in(1, 15), 0);
  EXPECT_GT(dark_in(15, 29), 0);
  // The thumb moves with the position: at the left end first, the right end after.
  auto thumb_column = [&] {  // the thumb's dark left edge across the middle row
    for (int x = 0; x < 200; ++x)
      if (pixel(top, track, x, 15) == frame) return x;
    return -1;
  };
  int before = thumb_column();
  SendMessageW(track, TBM_SETPOS, TRUE, 100);
  pump();
  int after = thumb_column();
  EXPECT_GE(before, 0);
  EXPECT_GT(after, before + 150);

  // A tooltip shows the text it was last asked for, on its colour.
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | WS_VISIBLE | TTS_ALWAYSTIP, 20,
                             60, 120, 24, top, nullptr, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = top;
  ti.uId = reinterpret_cast<UINT_PTR>(spin);
  ti.lpszText = const_cast<LPWSTR>(u"Tip text");
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
  SendMessageW(tip, TTM_SETTIPBKCOLOR, RGB(250, 240, 10), 0);
  EXPECT_EQ(winp::ui::hover(spin), u"Tip text");
  pump();
  std::vector<uint32_t> px;
  SIZE size{};
  ASSERT_TRUE(winp::ui::window_pixels(tip, px, size));
  size_t bk = 0, text = 0;
  for (uint32_t v : px) {
    bk += v == 0xFAF00Au;
    text += v == px_of(GetSysColor(COLOR_INFOTEXT));
  }
  EXPECT_GT(bk, px.size() / 2);
  EXPECT_GT(text, 5u);
  DestroyWindow(tip);
  DestroyWindow(top);
}

// A drop-down combo is its closed box: the dialog's face shows below it, not the height the
// template gave (which is the list's, shown only while dropped), and closing gives the pixels the
// list covered back to the dialog and the control under it.
TEST_F(Painting, ADropDownComboShowsItsListOnlyWhileDropped) {
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(106), nullptr, paint_dlgproc, 0);
  ASSERT_NE(d, nullptr);
  HWND combo = GetDlgItem(d, 3001), under = GetDlgItem(d, 3002);
  for (const char16_t* t : {u"one", u"two", u"three", u"four", u"five", u"six"})
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
  SendMessageW(combo, CB_SETCURSEL, 0, 0);
  show(d);
  RECT template_rect{10, 10, 110, 90};
  ASSERT_TRUE(MapDialogRect(d, &template_rect));
  RECT box;
  GetWindowRect(combo, &box);
  const LONG closed = box.bottom - box.top;
  EXPECT_EQ(closed, SendMessageW(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0) + 6) << "the selection field's height";
  EXPECT_LT(closed, template_rect.bottom - template_rect.top);
  const uint32_t face = px_of(GetSysColor(COLOR_BTNFACE)), white = px_of(GetSysColor(COLOR_WINDOW));
  // A column of the dialog below the closed box, clear of the check box: the dialog's face.
  const LONG x = template_rect.right - 4;
  auto column = [&] {
    std::vector<uint32_t> v;
    for (LONG y = template_rect.top + closed + 2; y < template_rect.bottom - 2; ++y) v.push_back(pixel(d, d, x, y));
    return v;
  };
  for (uint32_t p : column()) ASSERT_EQ(p, face) << "below the closed box";
  const std::vector<uint32_t> check_box = pixels_of(d, under);

  // Dropped: the window takes the template's height and the list is drawn over the check box.
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  pump();
  GetWindowRect(combo, &box);
  EXPECT_EQ(box.bottom - box.top, template_rect.bottom - template_rect.top);
  int list_pixels = 0;
  for (uint32_t p : column()) list_pixels += p == white;
  EXPECT_GT(list_pixels, 0) << "the list is shown";
  EXPECT_TRUE(pixels_of(d, under) != check_box) << "the list lies over the check box";

  // Closed again: the closed box, the face below it and the check box as it was.
  SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  pump();
  GetWindowRect(combo, &box);
  EXPECT_EQ(box.bottom - box.top, closed);
  for (uint32_t p : column()) ASSERT_EQ(p, face) << "the list's pixels are gone";
  EXPECT_TRUE(pixels_of(d, under) == check_box) << "the check box as it was";
  // A program's resize sets the list's height; the window stays the closed box.
  SetWindowPos(combo, nullptr, 0, 0, 150, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetWindowRect(combo, &box);
  EXPECT_EQ(box.right - box.left, 150);
  EXPECT_EQ(box.bottom - box.top, closed);
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  GetWindowRect(combo, &box);
  EXPECT_EQ(box.bottom - box.top, 200);
  SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  DestroyWindow(d);
}

// Every drop-down combo draws its own arrow button; an owner draws only the item in the field,
// and the button reads the same as a plain combo's of the same size, enabled or not, in a
// left-to-right window and a mirrored one.
TEST_F(Painting, EveryDropDownComboDrawsItsArrowButton) {
  handler = [](HWND, UINT m, WPARAM, LPARAM l, LRESULT& r) {
    if (m == WM_MEASUREITEM) {
      reinterpret_cast<MEASUREITEMSTRUCT*>(l)->itemHeight = 18;
      r = TRUE;
      return true;
    }
    if (m == WM_DRAWITEM) {
      // An owner that paints past its item, as the driver's pages do: the combo keeps it to the item.
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(l);
      RECT all;
      GetClientRect(di->hwndItem, &all);
      HBRUSH b = CreateSolidBrush(RGB(0, 200, 0));
      FillRect(di->hDC, &all, b);
      DeleteObject(b);
      r = TRUE;
      return true;
    }
    return false;
  };
  const uint32_t green = 0x00C800u;
  HWND top = nullptr;
  struct Case {
    const char* what;
    DWORD style;
  } cases[] = {
      {"drop-down", CBS_DROPDOWN},
      {"drop-down list", CBS_DROPDOWNLIST},
      {"owner-drawn fixed list", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED},
      {"owner-drawn variable list", CBS_DROPDOWNLIST | CBS_OWNERDRAWVARIABLE},
      {"owner-drawn fixed list with strings", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS},
      {"owner-drawn drop-down", CBS_DROPDOWN | CBS_OWNERDRAWFIXED},
  };
  const uint32_t ink = px_of(GetSysColor(COLOR_BTNTEXT)), grey = px_of(GetSysColor(COLOR_GRAYTEXT)),
                 face = px_of(GetSysColor(COLOR_BTNFACE)), frame = px_of(GetSysColor(COLOR_WINDOWFRAME));
  constexpr LONG kButton = 17;
  DWORD layout = 0;
  // The pixel at a client column: a mirrored column x runs left of the point x maps to.
  auto at = [&](HWND c, LONG x, LONG y) { return pixel(top, c, layout ? x + 1 : x, y); };
  // The button's pixels: the right end of the closed box (the left one when mirrored).
  auto button_of = [&](HWND c) {
    RECT rc;
    GetClientRect(c, &rc);
    std::vector<uint32_t> v;
    for (LONG y = 0; y < rc.bottom; ++y)
      for (LONG x = rc.right - kButton; x < rc.right; ++x) v.push_back(at(c, x, y));
    return v;
  };
  for (DWORD l : {DWORD(0), DWORD(WS_EX_LAYOUTRTL)}) {
    layout = l;
    SCOPED_TRACE(layout ? "mirrored" : "left to right");
    top = make(WS_POPUP | WS_VISIBLE, nullptr, 0, layout, RECT{0, 0, 400, 300});
    std::vector<uint32_t> plain, plain_off;
    int row = 0;
    for (const Case& k : cases) {
      ++row;
      HWND c = CreateWindowExW(0, u"COMBOBOX", u"", WS_CHILD | WS_VISIBLE | k.style, 10, 40 * row - 30, 150, 120,
                               top, reinterpret_cast<HMENU>(INT_PTR(100 + row)), nullptr, nullptr);
      ASSERT_NE(c, nullptr) << k.what;
      SendMessageW(c, CB_SETITEMHEIGHT, WPARAM(-1), 18);  // the plain ones' field as tall as the owners'
      SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
      SendMessageW(c, CB_SETCURSEL, 0, 0);
      pump();
      RECT rc;
      GetClientRect(c, &rc);
      ASSERT_EQ(rc.bottom, 18 + 6) << k.what;
      // The arrow's dark ink down the button's middle column, on the button's face.
      int dark = 0;
      for (LONG y = 0; y < rc.bottom; ++y) dark += at(c, rc.right - kButton / 2 - 1, y) == ink;
      EXPECT_GT(dark, 2) << k.what << ": the arrow";
      EXPECT_EQ(at(c, rc.right - 3, rc.bottom / 2), face) << k.what << ": the button's face";
      EXPECT_NE(at(c, rc.right - kButton - 3, rc.bottom / 2), face) << k.what << ": the field beside it";
      EXPECT_EQ(at(c, 0, rc.bottom / 2), frame) << k.what << ": the field's frame";
      EXPECT_EQ(at(c, rc.right / 2, 0), frame) << k.what << ": the field's frame";
      if (k.style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) {
        EXPECT_EQ(at(c, rc.right / 2, rc.bottom / 2), green) << k.what << ": the owner drew the item";
      }
      std::vector<uint32_t> on = button_of(c);
      EnableWindow(c, FALSE);
      pump();
      std::vector<uint32_t> off = button_of(c);
      EXPECT_NE(std::find(off.begin(), off.end(), grey), off.end()) << k.what << ": a disabled arrow is grey";
      EXPECT_EQ(std::find(off.begin(), off.end(), ink), off.end()) << k.what;
      if (plain.empty()) {
        plain = on;
        plain_off = off;
      } else {
        EXPECT_TRUE(on == plain) << k.what << ": the button as a plain combo draws it";
        EXPECT_TRUE(off == plain_off) << k.what << ": disabled, as a plain combo draws it";
      }
    }
    DestroyWindow(top);
  }
}
