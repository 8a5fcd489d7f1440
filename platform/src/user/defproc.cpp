// DefWindowProcW: what a window does with the messages its procedure passes on.
#include "user/wm.h"

#include <win/gdi.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>

using namespace winp;
using namespace winp::user;

namespace winp::user {

// WM_GETTEXT's copy: at most count - 1 characters and the NUL; nothing for a count of 0.
LRESULT copy_text(const std::u16string& text, WPARAM count, LPARAM buffer) {
  auto* out = reinterpret_cast<WCHAR*>(buffer);
  if (count == 0 || !out) return 0;
  // A count of 5 with the text "Hello" copies 4 characters, puts the NUL in the fifth place and
  // returns 4. The NUL is not part of the returned length.
  size_t n = std::min<size_t>(text.size(), size_t(count) - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
  return LRESULT(n);
}

}  // namespace winp::user

// A handle that lookup does not know gets 0 for every message. The text and icon cases hold
// wm_mutex just while they touch the window's fields. The cases that call other window functions
// run without it, since those calls can send messages that come back here.
extern "C" LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = lookup(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      // The name of a window being created may be an integer resource id in place of a pointer,
      // and such a value must not be read as a string.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
        std::lock_guard lk(wm_mutex());
        w->text = u16(cs->lpszName);
      }
      return TRUE;
    }
    case WM_SETTEXT: {
      std::lock_guard lk(wm_mutex());
      // A null pointer clears the text.
      w->text = lp ? u16(reinterpret_cast<LPCWSTR>(lp)) : std::u16string();
      return TRUE;
    }
    case WM_GETTEXT: {
      // The text is copied under the lock, so the caller's buffer is written after the lock is
      // released.
      std::u16string t;
      {
        std::lock_guard lk(wm_mutex());
        t = w->text;
      }
      return copy_text(t, wp, lp);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lk(wm_mutex());
      return LRESULT(w->text.size());
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The pair does no drawing, but it validates the update region. Without it WM_PAINT would be
      // generated again and again.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      // The class brush, or a system colour given as its index + 1.
      ULONG_PTR br = GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND);
      if (!wp || !br) return 0;
      // A class brush of COLOR_WINDOW + 1, which is 6, becomes GetSysColorBrush(5). Values above
      // COLOR_INFOBK + 1 are taken as brush handles.
      HBRUSH brush = br <= COLOR_INFOBK + 1 ? GetSysColorBrush((int)br - 1) : reinterpret_cast<HBRUSH>(br);
      RECT rc;
      GetClientRect(hwnd, &rc);
      return FillRect(reinterpret_cast<HDC>(wp), &rc, brush) ? 1 : 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && !IsIconic(hwnd)) SetFocus(hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case WM_NCACTIVATE:
      return TRUE;
    case WM_NCHITTEST: {
      RECT wr, cr;
      GetWindowRect(hwnd, &wr);
      // The casts to short keep the sign: 0xFFF6 is -10, a point left of or above the primary
      // screen's origin.
      POINT pt{short(LOWORD(lp)), short(HIWORD(lp))};
      if (!PtInRect(&wr, pt)) return HTNOWHERE;
      GetClientRect(hwnd, &cr);
      POINT c = pt;
      ScreenToClient(hwnd, &c);
      if (PtInRect(&cr, c)) return HTCLIENT;
      DWORD style = DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE));
      // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain border
      // does not count. A negative client y lies above the client area.
      if ((style & WS_CAPTION) == WS_CAPTION && c.y < 0) return HTCAPTION;
      return HTBORDER;
    }
    case WM_SYSCOMMAND:
      // The low four bits of the command are reserved for the system and must be masked off before
      // the comparison.
      switch (wp & 0xFFF0) {
        case SC_CLOSE: SendMessageW(hwnd, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); return 0;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); return 0;
        default: return 0;
      }
    case WM_SETICON: {
      std::lock_guard lk(wm_mutex());
      // Any wp other than ICON_BIG selects the small icon. The replaced handle goes back to the
      // caller and is not destroyed here.
      HICON& slot = wp == ICON_BIG ? w->icon_big : w->icon_small;
      HICON old = slot;
      slot = reinterpret_cast<HICON>(lp);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
      std::lock_guard lk(wm_mutex());
      return reinterpret_cast<LRESULT>(wp == ICON_BIG ? w->icon_big : w->icon_small);
    }
    case WM_QUERYDRAGICON: {
      std::lock_guard lk(wm_mutex());
      return reinterpret_cast<LRESULT>(w->cls->icon);
    }
    case WM_HELP:
    case WM_NOTIFY:
      // Help goes up to the parent of a child window.
      if (msg == WM_HELP && (w->style & WS_CHILD) && w->parent) return SendMessageW(w->parent, msg, wp, lp);
      return 0;
    case WM_GETFONT:
      return 0;
    case WM_SETCURSOR:
      return FALSE;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_GETDLGCODE:
      return 0;
    default:
      return 0;
  }
}
