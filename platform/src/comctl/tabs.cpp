// The tab control a property sheet shows its pages under: items with text and
// data, the current one, hit tests and the selection notifications a click
// gives (TCN_SELCHANGING, which the parent may refuse, then TCN_SELCHANGE).
// It paints the strip with the tabs' outlines and labels, and the body's border.
#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <string>
#include <vector>

namespace winp::user {
void add_system_class(const WNDCLASSEXW& wc);
}

namespace winp::comctl {
namespace {

constexpr int kStripHeight = 20;  // pixels, the row of tabs
constexpr int kMaxItems = 1000;

struct Item {
  std::u16string text;
  LPARAM data = 0;
};

struct Tabs {
  std::vector<Item> items;
  int current = -1;
};

Tabs* tabs_of(HWND h) { return reinterpret_cast<Tabs*>(GetWindowLongPtrW(h, 0)); }

// Tabs have no measured text yet: a width from the title's length.
RECT item_rect(const Tabs& t, int i) {
  int x = 2;
  for (int k = 0; k < i; ++k) x += 16 + 6 * int(std::min<size_t>(t.items[size_t(k)].text.size(), 64));
  int w = 16 + 6 * int(std::min<size_t>(t.items[size_t(i)].text.size(), 64));
  return RECT{x, 2, x + w, kStripHeight};
}

int hit(const Tabs& t, POINT p) {
  for (int i = 0; i < int(t.items.size()); ++i) {
    RECT r = item_rect(t, i);
    if (PtInRect(&r, p)) return i;
  }
  return -1;
}

LRESULT notify_parent(HWND h, UINT code) {
  NMHDR n{};
  n.hwndFrom = h;
  n.idFrom = UINT_PTR(GetDlgCtrlID(h));
  n.code = code;
  return SendMessageW(GetParent(h), WM_NOTIFY, n.idFrom, reinterpret_cast<LPARAM>(&n));
}

void paint(HWND h, const Tabs& t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  if (dc) {
    HBRUSH edge = GetSysColorBrush(COLOR_BTNSHADOW);
    RECT client{};
    GetClientRect(h, &client);
    RECT strip{client.left, client.top, client.right, std::min<LONG>(client.bottom, kStripHeight)};
    FillRect(dc, &strip, GetSysColorBrush(COLOR_BTNFACE));
    RECT body{client.left, kStripHeight, client.right, client.bottom};
    FrameRect(dc, &body, edge);
    // The labels in the sheet's font.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(GetParent(h), WM_GETFONT, 0, 0));
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    for (int i = 0; i < int(t.items.size()); ++i) {
      RECT r = item_rect(t, i);
      if (i == t.current) r.top -= 2;  // the chosen tab stands out above the others
      FrameRect(dc, &r, edge);
      const std::u16string& label = t.items[size_t(i)].text;
      DrawTextW(dc, label.c_str(), int(label.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (old) SelectObject(dc, old);
  }
  EndPaint(h, &ps);
}

LRESULT CALLBACK tab_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Tabs* t = tabs_of(h);
  switch (m) {
    case WM_NCCREATE:
      SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(new Tabs));
      return DefWindowProcW(h, m, wp, lp);
    case WM_NCDESTROY:
      delete t;
      SetWindowLongPtrW(h, 0, 0);
      return DefWindowProcW(h, m, wp, lp);
    default: break;
  }
  if (!t) return DefWindowProcW(h, m, wp, lp);
  switch (m) {
    case TCM_GETITEMCOUNT: return LRESULT(t->items.size());
    case TCM_INSERTITEMW: {
      auto* it = reinterpret_cast<const TCITEMW*>(lp);
      if (!it || int(t->items.size()) >= kMaxItems) return -1;
      Item item;
      if ((it->mask & TCIF_TEXT) && it->pszText) item.text = u16(it->pszText);
      if (it->mask & TCIF_PARAM) item.data = it->lParam;
      size_t at = std::min(size_t(wp), t->items.size());
      t->items.insert(t->items.begin() + ptrdiff_t(at), std::move(item));
      if (t->current < 0)
        t->current = 0;
      else if (int(at) <= t->current)
        ++t->current;
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(at);
    }
    case TCM_GETITEMW: {
      auto* it = reinterpret_cast<TCITEMW*>(lp);
      if (!it || wp >= t->items.size()) return FALSE;
      const Item& item = t->items[wp];
      if ((it->mask & TCIF_TEXT) && it->pszText && it->cchTextMax > 0) {
        size_t n = std::min(item.text.size(), size_t(it->cchTextMax - 1));
        std::copy_n(item.text.data(), n, it->pszText);
        it->pszText[n] = 0;
      }
      if (it->mask & TCIF_PARAM) it->lParam = item.data;
      return TRUE;
    }
    case TCM_DELETEALLITEMS:
      t->items.clear();
      t->current = -1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case TCM_GETCURSEL: return t->current;
    case TCM_SETCURSEL: {
      // No notification: the caller is the one changing pages.
      if (wp >= t->items.size()) return -1;
      int was = t->current;
      if (int(wp) != was) {
        t->current = int(wp);
        InvalidateRect(h, nullptr, TRUE);
      }
      return was;
    }
    case TCM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r || wp >= t->items.size()) return FALSE;
      *r = item_rect(*t, int(wp));
      return TRUE;
    }
    case TCM_HITTEST: {
      auto* hi = reinterpret_cast<TCHITTESTINFO*>(lp);
      if (!hi) return -1;
      int i = hit(*t, hi->pt);
      hi->flags = i < 0 ? TCHT_NOWHERE : TCHT_ONITEM;
      return i;
    }
    case TCM_ADJUSTRECT: {
      // FALSE: a window rectangle to the display area under the strip; TRUE: back.
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r) return 0;
      int d = wp ? -1 : 1;
      r->left += 2 * d;
      r->right -= 2 * d;
      r->top += (kStripHeight + 2) * d;
      r->bottom -= 2 * d;
      return 0;
    }
    case WM_NCHITTEST: {
      // Only the tabs answer the mouse; the body lets it through to the page.
      POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
      ScreenToClient(h, &p);
      return hit(*t, p) >= 0 ? HTCLIENT : HTTRANSPARENT;
    }
    case WM_LBUTTONDOWN: {
      int i = hit(*t, POINT{short(LOWORD(lp)), short(HIWORD(lp))});
      if (i < 0 || i == t->current) return 0;
      if (notify_parent(h, TCN_SELCHANGING)) return 0;  // refused
      t = tabs_of(h);
      if (!t || i >= int(t->items.size())) return 0;
      t->current = i;
      InvalidateRect(h, nullptr, TRUE);
      notify_parent(h, TCN_SELCHANGE);
      return 0;
    }
    case WM_GETDLGCODE: return 0;
    case WM_PAINT: paint(h, *t); return 0;
    default: return DefWindowProcW(h, m, wp, lp);
  }
}

}  // namespace

void register_tabs() {
  static bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS | CS_GLOBALCLASS;
    wc.cbWndExtra = sizeof(void*);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpfnWndProc = tab_proc;
    wc.lpszClassName = WC_TABCONTROLW;
    winp::user::add_system_class(wc);
    return true;
  }();
  (void)done;
}

}  // namespace winp::comctl
