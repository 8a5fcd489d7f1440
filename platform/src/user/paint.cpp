// The standard controls' fonts and plain look: WM_SETFONT and WM_GETFONT, base units, the
// colours parents choose through WM_CTLCOLOR*, owner drawing, and the buttons and statics.
#include "user/paint.h"

#include <winp/gdi.h>

#include <win/kernel.h>

#include "user/wm.h"

namespace winp::user {

// Only the handle is stored: the control neither copies nor frees the font. A null font is kept as
// null, and font_of turns it into the system font when painting. A nonzero low word of lp asks for
// a redraw.
LRESULT font_message(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = lookup(h);
  if (!w) return 0;
  if (msg == WM_GETFONT) {
    std::lock_guard lk(wm_mutex());
    return reinterpret_cast<LRESULT>(w->font);
  }
  {
    std::lock_guard lk(wm_mutex());
    w->font = reinterpret_cast<HFONT>(wp);
  }
  if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
  return 0;
}

// On failure cx and cy are left as they were, so callers need to set fallback values first.
void font_base_units(HFONT font, int& cx, int& cy) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return;
  HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
  SIZE sz{};
  TEXTMETRICW tm{};
  static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Dividing by 26 gives twice the average of the 52 letters, and adding 1 before halving rounds
  // it: a width of 390 gives 15, then 8. The lower bound of 1 keeps later divisions by these units
  // from failing.
  if (old && GetTextExtentPoint32W(dc, kLetters, 52, &sz) && GetTextMetricsW(dc, &tm)) {
    // The average letter width, rounded, as Windows takes it.
    cx = std::max<int>(1, (sz.cx / 26 + 1) / 2);
    cy = std::max<int>(1, tm.tmHeight);
  }
  if (old) SelectObject(dc, old);
  DeleteDC(dc);
}

// Edits and list boxes get the window colour, the other controls the button face. A null dc is
// accepted when only the brush is wanted. The brush belongs to the system and must not be deleted.
HBRUSH default_ctlcolor(UINT msg, HDC dc) {
  bool window = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
  if (dc) {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(window ? COLOR_WINDOW : COLOR_BTNFACE));
  }
  return GetSysColorBrush(window ? COLOR_WINDOW : COLOR_BTNFACE);
}

namespace paint {

// The state is saved before the font and background mode change, so the destructor can undo these
// and whatever the drawing code or a parent sets later.
Canvas::Canvas(HWND h) : h_(h) {
  dc_ = BeginPaint(h, &ps_);
  if (!dc_) return;
  saved_ = SaveDC(dc_);
  SelectObject(dc_, font_of(h));
  SetBkMode(dc_, TRANSPARENT);
  GetClientRect(h, &client_);
}

Canvas::~Canvas() {
  // Must come before EndPaint, after which the device context may no longer be used.
  if (dc_ && saved_) RestoreDC(dc_, saved_);
  EndPaint(h_, &ps_);
}

HFONT font_of(HWND h) {
  auto f = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  return f ? f : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
}

// The defaults go into the dc first, so a parent that sets only some colours leaves the rest
// valid. Its text colour stays in the dc for the caller to read or override. A null reply keeps
// the default brush. The caller must not delete the result.
HBRUSH background(HWND ctl, HDC dc, UINT msg) {
  HBRUSH def = default_ctlcolor(msg, dc);
  HWND parent = GetParent(ctl);
  if (!parent) return def;
  auto br = reinterpret_cast<HBRUSH>(SendMessageW(parent, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(ctl)));
  return br ? br : def;
}

// Empty or inverted rectangles are skipped, so callers can pass computed ones without checking.
void fill(HDC dc, const RECT& r, HBRUSH b) {
  if (r.left < r.right && r.top < r.bottom) FillRect(dc, &r, b);
}

void fill(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  fill(dc, r, b);
  DeleteObject(b);
}

// Each pass draws a one-pixel line and moves inward: width 2 on a 10 by 10 rectangle frames 10 by
// 10, then 8 by 8. It stops early once nothing is left inside.
void frame(HDC dc, const RECT& r, COLORREF c, int width) {
  HBRUSH b = CreateSolidBrush(c);
  RECT f = r;
  for (int i = 0; i < width && f.left < f.right && f.top < f.bottom; ++i) {
    FrameRect(dc, &f, b);
    InflateRect(&f, -1, -1);
  }
  DeleteObject(b);
}

// The rectangle is taken by value because DrawTextW wants a writable one.
void text(HDC dc, const std::u16string& s, RECT r, UINT format) {
  if (s.empty()) return;
  int mode = SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, s.c_str(), (int)s.size(), &r, format);
  SetBkMode(dc, mode);
}

// For 'd' in a 16 by 16 rectangle, n is min(8, 16) / 2 + 1 = 5. Row 0, the one-pixel tip, lies 2
// below the centre, and row 4, 9 pixels wide, lies 2 above it. Letters other than u, d and l point
// right.
void arrow(HDC dc, const RECT& r, char dir, COLORREF c) {
  LONG w = r.right - r.left, h = r.bottom - r.top;
  bool vertical = dir == 'u' || dir == 'd';
  LONG n = std::max<LONG>(1, std::min(vertical ? w / 2 : h / 2, vertical ? h : w) / 2 + 1);  // rows of the triangle
  LONG cx = r.left + w / 2, cy = r.top + h / 2;
  for (LONG i = 0; i < n; ++i) {
    // Row i of the tip side is 2i + 1 pixels wide.
    LONG along = (dir == 'u' || dir == 'l') ? i - n / 2 : n / 2 - i;
    RECT line = vertical ? RECT{cx - i, cy + along, cx + i + 1, cy + along + 1}
                         : RECT{cx + along, cy - i, cx + along + 1, cy + i + 1};
    fill(dc, line, c);
  }
}

// out is written only on success, so callers must test the result before using it.
bool bitmap_size(HBITMAP bm, SIZE& out) {
  BITMAP info{};
  if (!bm || GetObjectW(bm, sizeof info, &info) != (int)sizeof info) return false;
  out = SIZE{info.bmWidth, info.bmHeight};
  return true;
}

void bitmap(HDC dc, HBITMAP bm, int x, int y) {
  SIZE sz;
  if (!bitmap_size(bm, sz)) return;
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) return;
  // Selection fails if the bitmap is already selected into another device context; then nothing is
  // drawn. After drawing, it has to be deselected before the memory context is deleted.
  HGDIOBJ old = SelectObject(mem, bm);
  if (old) {
    BitBlt(dc, x, y, sz.cx, sz.cy, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  }
  DeleteDC(mem);
}

// True means that the parent was asked, not that it drew anything. The message is sent
// synchronously, so the structure can stay on the stack.
bool owner_draw(HWND ctl, HDC dc, UINT type, UINT item, UINT action, UINT state, const RECT& rc, ULONG_PTR data) {
  HWND parent = GetParent(ctl);
  if (!parent) return false;
  DRAWITEMSTRUCT di{};
  di.CtlType = type;
  di.CtlID = (UINT)GetDlgCtrlID(ctl);
  di.itemID = item;
  di.itemAction = action;
  di.itemState = state;
  di.hwndItem = ctl;
  di.hDC = dc;
  di.rcItem = rc;
  di.itemData = data;
  SendMessageW(parent, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
  return true;
}

namespace {

std::u16string window_text(HWND h) {
  int n = GetWindowTextLengthW(h);
  // One extra place for the terminator. The string is then cut to the count really copied, which
  // may be less than the length reported.
  std::u16string s((size_t)std::max(n, 0) + 1, u'\0');
  int got = GetWindowTextW(h, s.data(), n + 1);
  s.resize((size_t)std::max(got, 0));
  return s;
}

DWORD style_of(HWND h) { return DWORD(GetWindowLongPtrW(h, GWL_STYLE)); }

}  // namespace

// Each early return below still ends the paint, through the destructor of the Canvas.
void button(HWND h, LONG_PTR check, HBITMAP image, bool pressed) {
  Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  DWORD st = style_of(h), type = st & BS_TYPEMASK;
  bool enabled = IsWindowEnabled(h), focused = GetFocus() == h;
  // Handled before any filling, because the parent draws the whole surface.
  if (type == BS_OWNERDRAW) {
    UINT state = (pressed ? ODS_SELECTED : 0) | (focused ? ODS_FOCUS : 0) | (enabled ? 0 : ODS_DISABLED);
    owner_draw(h, dc, ODT_BUTTON, 0, ODA_DRAWENTIRE, state, rc, 0);
    return;
  }
  std::u16string label = window_text(h);
  UINT nopfx = 0;
  if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_PUSHBOX) {
    HBRUSH br = background(h, dc, WM_CTLCOLORBTN);
    fill(dc, rc, br);
    // The default button carries a second frame line.
    frame(dc, rc, GetSysColor(COLOR_WINDOWFRAME), type == BS_DEFPUSHBUTTON ? 2 : 1);
    // Inset by 2 so that it stays clear of the double frame of a default button.
    if (pressed) frame(dc, RECT{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom - 2}, GetSysColor(COLOR_BTNSHADOW));
    // If the image cannot be drawn, the code goes on to the bitmap test and then the label, so the
    // button does not stay blank.
    if ((st & BS_ICON) && winp::ui::draw_image(dc, rc, image, IMAGE_ICON, true)) return;
    SIZE sz;
    if ((st & BS_BITMAP) && bitmap_size(image, sz)) {
      bitmap(dc, image, rc.left + (rc.right - rc.left - sz.cx) / 2, rc.top + (rc.bottom - rc.top - sz.cy) / 2);
      return;
    }
    // Set after background(), so a parent can change the brush of a push button but not its label
    // colour.
    SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    text(dc, label, rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | nopfx);
    return;
  }
  HBRUSH br = background(h, dc, WM_CTLCOLORSTATIC);
  // Read after background(), since the parent may have set its own colour there. The disabled grey
  // then takes precedence.
  COLORREF ink = GetTextColor(dc);
  if (!enabled) ink = GetSysColor(COLOR_GRAYTEXT);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  if (type == BS_GROUPBOX) {
    // Only the frame and the label: the controls inside lie under the box.
    RECT box{rc.left, rc.top + tm.tmHeight / 2, rc.right, rc.bottom};
    frame(dc, box, GetSysColor(COLOR_BTNSHADOW));
    if (!label.empty()) {
      RECT t{rc.left + 8, rc.top, rc.right - 8, rc.top + tm.tmHeight};
      RECT m = t;
      // DT_CALCRECT draws nothing and only shrinks m to the label. The patch built from it erases
      // the frame line behind the text, with 2 pixels to spare on each side, and stops 6 pixels
      // short of the right edge.
      DrawTextW(dc, label.c_str(), (int)label.size(), &m, DT_CALCRECT | DT_SINGLELINE);
      RECT behind{m.left - 2, m.top, std::min(m.right + 2, rc.right - 6), m.bottom};
      fill(dc, behind, br);
      SetTextColor(dc, ink);
      text(dc, label, t, DT_LEFT | DT_TOP | DT_SINGLELINE);
    }
    return;
  }
  // Check boxes and radio buttons: the mark at the left, the label beside it.
  fill(dc, rc, br);
  const LONG box = 13;
  // In a control 20 pixels high the mark starts 3 pixels down and ends at 16.
  LONG top = rc.top + (rc.bottom - rc.top - box) / 2;
  RECT mark{rc.left, top, rc.left + box, top + box};
  bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
  COLORREF edge = GetSysColor(COLOR_WINDOWFRAME), face = GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE);
  if (radio) {
    HBRUSH fb = CreateSolidBrush(face);
    HPEN pen = CreatePen(PS_SOLID, 1, edge);
    HGDIOBJ ob = SelectObject(dc, fb), op = SelectObject(dc, pen);
    Ellipse(dc, mark.left, mark.top, mark.right, mark.bottom);
    // The old brush and pen go back first, because a GDI object must not be deleted while it is
    // selected.
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(fb);
    DeleteObject(pen);
    if (check == BST_CHECKED) {
      HBRUSH dot = CreateSolidBrush(ink);
      // The null pen leaves the dot without an outline. It is a stock object, so only the brush is
      // deleted.
      HGDIOBJ od = SelectObject(dc, dot), np = SelectObject(dc, GetStockObject(NULL_PEN));
      Ellipse(dc, mark.left + 4, mark.top + 4, mark.right - 4, mark.bottom - 4);
      SelectObject(dc, od);
      SelectObject(dc, np);
      DeleteObject(dot);
    }
  } else {
    fill(dc, mark, face);
    frame(dc, mark, edge);
    // The check is a solid 7 by 7 square: 13 less 3 on each side. The third state uses the same
    // square in the shadow colour; radio buttons do not show it.
    if (check == BST_CHECKED) fill(dc, RECT{mark.left + 3, mark.top + 3, mark.right - 3, mark.bottom - 3}, ink);
    if (check == BST_INDETERMINATE)
      fill(dc, RECT{mark.left + 3, mark.top + 3, mark.right - 3, mark.bottom - 3}, GetSysColor(COLOR_BTNSHADOW));
  }
  SetTextColor(dc, ink);
  RECT t{rc.left + box + 4, rc.top, rc.right, rc.bottom};
  text(dc, label, t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  // The focus frame surrounds the label only, starting one pixel left of the text and leaving the
  // mark outside.
  if (focused) frame(dc, RECT{t.left - 1, rc.top, rc.right, rc.bottom}, GetSysColor(COLOR_BTNSHADOW));
}

void static_control(HWND h, HBITMAP image) {
  Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  // The mask leaves only the kind of static. SS_NOPREFIX and SS_CENTERIMAGE are separate bits and
  // must be tested on st.
  DWORD st = style_of(h), type = st & SS_TYPEMASK;
  switch (type) {
    case SS_OWNERDRAW:
      owner_draw(h, dc, ODT_STATIC, 0, ODA_DRAWENTIRE, IsWindowEnabled(h) ? 0 : ODS_DISABLED, rc, 0);
      return;
    case SS_ICON:
      // Filled first, because an icon can have transparent parts that would otherwise show old
      // pixels.
      fill(dc, rc, background(h, dc, WM_CTLCOLORSTATIC));
      winp::ui::draw_image(dc, rc, image, IMAGE_ICON, (st & SS_CENTERIMAGE) != 0);
      return;
    // Solid rectangles and frames use system colours directly and do not ask the parent.
    case SS_BLACKRECT: fill(dc, rc, GetSysColor(COLOR_WINDOWFRAME)); return;
    case SS_GRAYRECT: fill(dc, rc, GetSysColor(COLOR_BTNSHADOW)); return;
    case SS_WHITERECT: fill(dc, rc, GetSysColor(COLOR_WINDOW)); return;
    case SS_BLACKFRAME: frame(dc, rc, GetSysColor(COLOR_WINDOWFRAME)); return;
    case SS_GRAYFRAME: frame(dc, rc, GetSysColor(COLOR_BTNSHADOW)); return;
    case SS_WHITEFRAME: frame(dc, rc, GetSysColor(COLOR_WINDOW)); return;
    case SS_ETCHEDFRAME:
      frame(dc, rc, GetSysColor(COLOR_BTNSHADOW));
      return;
    default: break;
  }
  HBRUSH br = background(h, dc, WM_CTLCOLORSTATIC);
  fill(dc, rc, br);
  if (type == SS_BITMAP) {
    SIZE sz;
    if (!bitmap_size(image, sz)) return;
    // Without SS_CENTERIMAGE the bitmap sits at the top left. A centred one larger than the
    // control gets negative offsets and is cut on both sides.
    int x = rc.left, y = rc.top;
    if (st & SS_CENTERIMAGE) {
      x = rc.left + (rc.right - rc.left - sz.cx) / 2;
      y = rc.top + (rc.bottom - rc.top - sz.cy) / 2;
    }
    bitmap(dc, image, x, y);
    return;
  }
  // Comes after background(), so a disabled text is grey whatever colour the parent chose.
  if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  UINT format = (st & SS_NOPREFIX) ? DT_NOPREFIX : 0;
  if (type == SS_CENTER)
    format |= DT_CENTER;
  else if (type == SS_RIGHT)
    format |= DT_RIGHT;
  // DT_VCENTER works only together with DT_SINGLELINE, so centring turns wrapping off. A type such
  // as SS_LEFTNOWORDWRAP matches neither branch: its line breaks count, but long lines are not
  // wrapped.
  if (type == SS_SIMPLE || (st & SS_CENTERIMAGE))
    format |= DT_SINGLELINE | ((st & SS_CENTERIMAGE) ? DT_VCENTER : 0);
  else if (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT)
    format |= DT_WORDBREAK | DT_EXPANDTABS;
  if (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_RTLREADING) format |= DT_RTLREADING;
  text(dc, window_text(h), rc, format);
}

}  // namespace paint
}  // namespace winp::user
