// The up-down and trackbar controls. The up-down asks UDN_DELTAPOS before it
// moves and honours a veto; the trackbar reports each move in WM_HSCROLL or
// WM_VSCROLL with the TB_ codes and TB_ENDTRACK after it. Each paints itself in
// one plain look, and a tooltip shows the text last asked of it.
#include <win/commctrl.h>
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "user/paint.h"

namespace winp::user {
void add_system_class(const WNDCLASSEXW& wc);
LRESULT font_message(HWND h, UINT msg, WPARAM wp, LPARAM lp);
}
namespace winp::comctl {
void register_tabs();  // tabs.cpp
}

namespace paint = winp::user::paint;

namespace {

// One mutex guards the up-down, trackbar and tooltip maps. It is never freed, so a window
// procedure that runs during process exit can still lock it. It is not recursive: send no message
// and call no other locking helper while holding it.
std::mutex& cmu() {
  static auto* m = new std::mutex;
  return *m;
}

DWORD style_of(HWND h) { return DWORD(GetWindowLongPtrW(h, GWL_STYLE)); }

// ---- up-down ----

struct UpDown {
  int lower = 100, upper = 0;  // the default range runs down: the up arrow lowers the value
  int pos = 0;
  HWND buddy = nullptr;
  // step() takes its increment from the first entry; the others are kept for UDM_GETACCEL.
  std::vector<UDACCEL> accel{UDACCEL{0, 1}};
};

std::map<HWND, UpDown>& updowns() {
  static auto* m = new std::map<HWND, UpDown>;
  return *m;
}

// Runs f on the window's record under the lock, and the map's operator[] makes a default record on
// first use. f must not send messages or nest another with_ud or with_tb, since the same thread
// would then wait on cmu() for itself. Callers that need to send copy the record out first.
template <class F>
auto with_ud(HWND h, F f) {
  std::lock_guard lk(cmu());
  return f(updowns()[h]);
}

// Widening to 64 bits before negating lets the lowest int through, whose negation does not fit an
// int.
std::u16string number_text(int v, bool thousands) {
  std::string digits = std::to_string(v < 0 ? -int64_t(v) : int64_t(v));
  std::u16string out;
  if (v < 0) out.push_back(u'-');
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 has 6 left at i =
    // 1 and 3 left at i = 4, giving 1,234,567. The sign is outside `digits`, so -123 gets no comma
    // after the minus.
    if (thousands && i > 0 && (digits.size() - i) % 3 == 0) out.push_back(u',');
    out.push_back(char16_t(digits[i]));
  }
  return out;
}

// The buddy's number, when it holds one.
bool buddy_value(HWND buddy, int& v) {
  WCHAR buf[64];
  if (!buddy || GetWindowTextW(buddy, buf, 64) <= 0) return false;
  int64_t n = 0;
  bool neg = false, any = false;
  for (const WCHAR* p = buf; *p; ++p) {
    // A minus counts only as the first character, and commas are skipped wherever they stand:
    // "-1,234" gives -1234, while "12a" fails.
    if (*p == u'-' && p == buf) neg = true;
    else if (*p == u',') continue;
    else if (*p >= u'0' && *p <= u'9') {
      n = n * 10 + (*p - u'0');
      any = true;
      // Checked after each digit, so n stays far below the 64-bit limit however long the text is.
      if (n > 0x7FFFFFFF) return false;
    } else {
      return false;
    }
  }
  if (!any) return false;
  v = int(neg ? -n : n);
  return true;
}

// Stores the position without clamping, which is left to the callers, then writes it to the buddy
// when UDS_SETBUDDYINT is set. The text is set after the lock is released because it sends a
// message to the buddy, whose owner may call back into this control.
void set_pos(HWND h, int pos) {
  HWND buddy;
  with_ud(h, [&](UpDown& u) {
    u.pos = pos;
    buddy = u.buddy;
    return 0;
  });
  if (buddy && (style_of(h) & UDS_SETBUDDYINT))
    SetWindowTextW(buddy, number_text(pos, !(style_of(h) & UDS_NOTHOUSANDS)).c_str());
}

// One press of an arrow: `up` is the up (or right) arrow.
void step(HWND h, bool up) {
  DWORD st = style_of(h);
  UpDown u = with_ud(h, [](UpDown& x) { return x; });
  // A number the user typed into the buddy replaces the stored position as the starting point; if
  // the text is not a number, the stored one stands.
  if ((st & UDS_SETBUDDYINT) && u.buddy) buddy_value(u.buddy, u.pos);
  int inc = int(u.accel.empty() ? 1 : u.accel.front().nInc);
  // The up arrow moves towards `upper`, whichever end is larger. With the default range (lower
  // 100, upper 0) the comparison is false, so up gives -1; with 0 to 100 it gives +1.
  int delta = (u.upper >= u.lower) == up ? inc : -inc;
  HWND parent = GetParent(h);
  NMUPDOWN nm{};
  nm.hdr.hwndFrom = h;
  nm.hdr.idFrom = UINT_PTR(GetDlgCtrlID(h));
  nm.hdr.code = UDN_DELTAPOS;
  nm.iPos = u.pos;
  nm.iDelta = delta;
  // Sent with no lock held, so the parent may query or change the control from its handler.
  if (parent && SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)) != 0) return;  // vetoed
  int lo = std::min(u.lower, u.upper), hi = std::max(u.lower, u.upper);
  // The delta is read back from nm because the parent may have changed it in the notification. The
  // sum is 64-bit so that a large delta cannot overflow before the range check.
  int64_t next = int64_t(u.pos) + nm.iDelta;
  // With UDS_WRAP, passing one end lands exactly on the other: in a range of 0 to 10, 10 + 1 gives
  // 0 and 0 - 1 gives 10. Without it the position stops at the end.
  if (next < lo) next = (st & UDS_WRAP) ? hi : lo;
  if (next > hi) next = (st & UDS_WRAP) ? lo : hi;
  if (int(next) != u.pos) set_pos(h, int(next));
  // The scroll messages follow even when the position did not change, and carry its low 16 bits.
  if (parent) {
    UINT msg = (st & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    SendMessageW(parent, msg, MAKEWPARAM(SB_THUMBPOSITION, WORD(next)), reinterpret_cast<LPARAM>(h));
    SendMessageW(parent, msg, MAKEWPARAM(SB_ENDSCROLL, WORD(next)), reinterpret_cast<LPARAM>(h));
  }
}

// Two arrow buttons, side by side for UDS_HORZ, one above the other otherwise.
void paint_updown(HWND h) {
  paint::Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  bool horz = style_of(h) & UDS_HORZ;
  COLORREF ink = GetSysColor(IsWindowEnabled(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  RECT a = rc, b = rc;
  // The halves share an edge, and an odd pixel goes to the second: a width of 17 splits into 8 and
  // 9. The hit test in WM_LBUTTONDOWN divides the client area the same way, so change both
  // together.
  if (horz)
    a.right = b.left = rc.left + (rc.right - rc.left) / 2;
  else
    a.bottom = b.top = rc.top + (rc.bottom - rc.top) / 2;
  for (const RECT* r : {&a, &b}) {
    paint::fill(dc, *r, GetSysColor(COLOR_BTNFACE));
    paint::frame(dc, *r, GetSysColor(COLOR_WINDOWFRAME));
  }
  paint::arrow(dc, RECT{a.left + 2, a.top + 2, a.right - 2, a.bottom - 2}, horz ? 'l' : 'u', ink);
  paint::arrow(dc, RECT{b.left + 2, b.top + 2, b.right - 2, b.bottom - 2}, horz ? 'r' : 'd', ink);
}

LRESULT CALLBACK updown_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return winp::user::font_message(h, m, w, l);
    case WM_ERASEBKGND:
      // Claims the erase as done, since painting fills the whole client area.
      return 1;
    case WM_PAINT:
      paint_updown(h);
      return 0;
    case WM_CREATE:
      if (style_of(h) & UDS_AUTOBUDDY) {
        // The automatic buddy is the previous sibling in Z order, usually the control created just
        // before this one, so creation order matters. With no such sibling the buddy is null.
        HWND prev = GetWindow(h, GW_HWNDPREV);
        with_ud(h, [&](UpDown& u) {
          u.buddy = prev;
          return 0;
        });
      }
      return 0;
    // Dropping the record here keeps a later window that gets the same handle value from
    // inheriting this one's state.
    case WM_NCDESTROY: {
      std::lock_guard lk(cmu());
      updowns().erase(h);
      return 0;
    }
    case UDM_SETRANGE:
      with_ud(h, [&](UpDown& u) {
        // The packed form has the upper limit in the low word and the lower in the high word. The
        // casts to short keep the sign: 0x0000FFF6 means upper -10, lower 0.
        u.upper = short(LOWORD(l));
        u.lower = short(HIWORD(l));
        return 0;
      });
      return 0;
    case UDM_GETRANGE:
      return with_ud(h, [](UpDown& u) { return LRESULT(MAKELONG(WORD(u.upper), WORD(u.lower))); });
    case UDM_SETRANGE32:
      with_ud(h, [&](UpDown& u) {
        // The 32-bit form passes the limits the other way round: lower in wParam, upper in lParam.
        u.lower = int(w);
        u.upper = int(l);
        return 0;
      });
      return 0;
    case UDM_GETRANGE32:
      with_ud(h, [&](UpDown& u) {
        // Either pointer may be null when the caller wants just one limit.
        if (w) *reinterpret_cast<int*>(w) = u.lower;
        if (l) *reinterpret_cast<int*>(l) = u.upper;
        return 0;
      });
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      int want = m == UDM_SETPOS ? short(LOWORD(l)) : int(l);
      UpDown u = with_ud(h, [](UpDown& x) { return x; });
      // The limits are sorted because std::clamp needs low <= high and the range may run down. In
      // the default range a request for 150 becomes 100.
      int lo = std::min(u.lower, u.upper), hi = std::max(u.lower, u.upper);
      set_pos(h, std::clamp(want, lo, hi));
      // u was copied before the move, so this returns the previous position.
      return m == UDM_SETPOS ? LRESULT(short(u.pos)) : LRESULT(u.pos);
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
      UpDown u = with_ud(h, [](UpDown& x) { return x; });
      bool err = false;
      // The buddy's text is read outside the lock, since fetching it can send a message. A valid
      // number there replaces the stored position; otherwise the stored one is returned with the
      // error flag set.
      if ((style_of(h) & UDS_SETBUDDYINT) && u.buddy) {
        int v;
        if (buddy_value(u.buddy, v)) {
          u.pos = v;
          with_ud(h, [&](UpDown& x) {
            x.pos = v;
            return 0;
          });
        } else {
          err = true;
        }
      }
      if (m == UDM_GETPOS32) {
        if (l) *reinterpret_cast<BOOL*>(l) = err;
        return u.pos;
      }
      // The 16-bit form has room for the error flag in the high word; UDM_GETPOS32 returns it
      // through the pointer in lParam instead.
      return MAKELONG(WORD(u.pos), err ? 1 : 0);
    }
    case UDM_SETBUDDY:
      return reinterpret_cast<LRESULT>(with_ud(h, [&](UpDown& u) {
        HWND old = u.buddy;
        u.buddy = reinterpret_cast<HWND>(w);
        return old;
      }));
    case UDM_GETBUDDY:
      return reinterpret_cast<LRESULT>(with_ud(h, [](UpDown& u) { return u.buddy; }));
    case UDM_SETACCEL: {
      // Refusing an empty list keeps a first entry for step() to use, and the cap of 64 bounds
      // what is copied from the caller. A refused call leaves the old list in place.
      if (w == 0 || !l || w > 64) return FALSE;
      auto* a = reinterpret_cast<const UDACCEL*>(l);
      with_ud(h, [&](UpDown& u) {
        u.accel.assign(a, a + w);
        return 0;
      });
      return TRUE;
    }
    case UDM_GETACCEL:
      return with_ud(h, [&](UpDown& u) {
        size_t n = std::min<size_t>(w, u.accel.size());
        if (l) std::copy_n(u.accel.begin(), n, reinterpret_cast<UDACCEL*>(l));
        // Returns the full count, not the number copied, so a caller can pass a null buffer to
        // learn the size it needs.
        return LRESULT(u.accel.size());
      });
    case WM_LBUTTONDOWN: {
      RECT c;
      GetClientRect(h, &c);
      int x = short(LOWORD(l)), y = short(HIWORD(l));
      // The right half is "up" in a horizontal control, the top half in a vertical one, matching
      // the arrows painted there.
      bool up = (style_of(h) & UDS_HORZ) ? x >= c.right / 2 : y < c.bottom / 2;
      if (IsWindowEnabled(h)) step(h, up);
      return 0;
    }
    case WM_KEYDOWN:
      if ((style_of(h) & UDS_ARROWKEYS) && (w == VK_UP || w == VK_DOWN || w == VK_LEFT || w == VK_RIGHT))
        step(h, w == VK_UP || w == VK_RIGHT);
      return 0;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// ---- trackbar ----

struct Track {
  int lo = 0, hi = 100, pos = 0, page = 20, line = 1;
};

std::map<HWND, Track>& tracks() {
  static auto* m = new std::map<HWND, Track>;
  return *m;
}

// The trackbar's counterpart of with_ud, under the same lock and the same limits on f.
template <class F>
auto with_tb(HWND h, F f) {
  std::lock_guard lk(cmu());
  return f(tracks()[h]);
}

void tb_report(HWND h, int code, int pos) {
  HWND parent = GetParent(h);
  if (!parent) return;
  UINT msg = (style_of(h) & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
  // The position travels only with the two thumb codes, cut to 16 bits. For the other codes the
  // high word is 0 and the parent has to ask with TBM_GETPOS.
  WORD hi = (code == TB_THUMBPOSITION || code == TB_THUMBTRACK) ? WORD(pos) : 0;
  SendMessageW(parent, msg, MAKEWPARAM(code, hi), reinterpret_cast<LPARAM>(h));
}

// Moves on the user's behalf: clamps, stores, repaints if the position changed, and reports in
// either case, so pressing a key at the end of the range still notifies the parent. The caller
// sends TB_ENDTRACK afterwards.
void tb_move(HWND h, int code, int to) {
  bool changed = with_tb(h, [&](Track& t) {
    int v = std::clamp(to, t.lo, t.hi);
    bool c = v != t.pos;
    t.pos = v;
    return c;
  });
  if (changed) InvalidateRect(h, nullptr, FALSE);
  tb_report(h, code, with_tb(h, [](Track& t) { return t.pos; }));
}

// The channel across the middle and the thumb where the position puts it.
void paint_trackbar(HWND h) {
  paint::Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  paint::fill(dc, rc, paint::background(h, dc, WM_CTLCOLORSTATIC));
  Track t = with_tb(h, [](Track& x) { return x; });
  bool vert = style_of(h) & TBS_VERT;
  LONG len = vert ? rc.bottom - rc.top : rc.right - rc.left, across = vert ? rc.right - rc.left : rc.bottom - rc.top;
  // The margin is 11 / 2 + 2 = 7 pixels, which leaves room for half the thumb at either end of its
  // travel.
  const LONG thumb = 11, margin = thumb / 2 + 2;
  LONG span = std::max<LONG>(1, len - 2 * margin), mid = across / 2;
  // Scales the position onto the span, multiplying in 64 bits. In a control 114 pixels long the
  // span is 100, so 25 in a range of 0 to 100 puts the thumb's centre at 7 + 25 = 32. An empty
  // range would divide by zero, so there the thumb stays at the start.
  LONG at = margin + (t.hi > t.lo ? (LONG)((int64_t)(t.pos - t.lo) * span / (t.hi - t.lo)) : 0);
  RECT channel = vert ? RECT{rc.left + mid - 2, rc.top + margin, rc.left + mid + 2, rc.top + margin + span}
                      : RECT{rc.left + margin, rc.top + mid - 2, rc.left + margin + span, rc.top + mid + 2};
  paint::fill(dc, channel, GetSysColor(COLOR_WINDOW));
  paint::frame(dc, channel, GetSysColor(COLOR_BTNSHADOW));
  // At most 10 pixels either side of the middle, less in a narrow control so that the knob stays
  // inside it.
  LONG half = std::min<LONG>(across / 2 - 1, 10);
  RECT knob = vert ? RECT{rc.left + mid - half, rc.top + at - thumb / 2, rc.left + mid + half, rc.top + at + thumb / 2 + 1}
                   : RECT{rc.left + at - thumb / 2, rc.top + mid - half, rc.left + at + thumb / 2 + 1, rc.top + mid + half};
  paint::fill(dc, knob, GetSysColor(COLOR_BTNFACE));
  paint::frame(dc, knob, GetSysColor(COLOR_WINDOWFRAME));
}

LRESULT CALLBACK trackbar_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return winp::user::font_message(h, m, w, l);
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint_trackbar(h);
      return 0;
    case WM_NCDESTROY: {
      std::lock_guard lk(cmu());
      tracks().erase(h);
      return 0;
    }
    case TBM_GETPOS:
      return with_tb(h, [](Track& t) { return LRESULT(t.pos); });
    case TBM_GETRANGEMIN:
      return with_tb(h, [](Track& t) { return LRESULT(t.lo); });
    case TBM_GETRANGEMAX:
      return with_tb(h, [](Track& t) { return LRESULT(t.hi); });
    case TBM_SETPOS: {
      // A program's move reports nothing.
      bool changed = with_tb(h, [&](Track& t) {
        int v = std::clamp(int(l), t.lo, t.hi);
        bool c = v != t.pos;
        t.pos = v;
        return c;
      });
      // wParam says whether to redraw; with 0 the new position shows at the next paint.
      if (changed && w) InvalidateRect(h, nullptr, FALSE);
      return 0;
    }
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      with_tb(h, [&](Track& t) {
        // Here the low word is the minimum and the high word the maximum, the reverse of
        // UDM_SETRANGE.
        if (m == TBM_SETRANGE) t.lo = short(LOWORD(l)), t.hi = short(HIWORD(l));
        if (m == TBM_SETRANGEMIN) t.lo = int(l);
        if (m == TBM_SETRANGEMAX) t.hi = int(l);
        // A crossed range collapses onto its minimum, and the position follows. Setting the
        // minimum to 150 on 0 to 100 gives 150 to 150 with the position at 150; a maximum of 200
        // set next then opens it to 150 to 200.
        if (t.hi < t.lo) t.hi = t.lo;
        t.pos = std::clamp(t.pos, t.lo, t.hi);
        return 0;
      });
      if (w) InvalidateRect(h, nullptr, FALSE);
      return 0;
    case TBM_SETPAGESIZE:
      return with_tb(h, [&](Track& t) {
        int old = t.page;
        t.page = int(l);
        return LRESULT(old);
      });
    case TBM_GETPAGESIZE:
      return with_tb(h, [](Track& t) { return LRESULT(t.page); });
    case TBM_SETLINESIZE:
      return with_tb(h, [&](Track& t) {
        int old = t.line;
        t.line = int(l);
        return LRESULT(old);
      });
    case TBM_GETLINESIZE:
      return with_tb(h, [](Track& t) { return LRESULT(t.line); });
    case WM_KEYDOWN: {
      Track t = with_tb(h, [](Track& x) { return x; });
      // The targets may lie outside the range, because tb_move clamps them. Keys not listed return
      // before anything is reported, so the -1 is never sent.
      int code = -1, to = t.pos;
      switch (w) {
        case VK_RIGHT: case VK_DOWN: code = TB_LINEDOWN; to = t.pos + t.line; break;
        case VK_LEFT: case VK_UP: code = TB_LINEUP; to = t.pos - t.line; break;
        case VK_NEXT: code = TB_PAGEDOWN; to = t.pos + t.page; break;
        case VK_PRIOR: code = TB_PAGEUP; to = t.pos - t.page; break;
        case VK_HOME: code = TB_TOP; to = t.lo; break;
        case VK_END: code = TB_BOTTOM; to = t.hi; break;
        default: return 0;
      }
      tb_move(h, code, to);
      tb_report(h, TB_ENDTRACK, 0);
      return 0;
    }
    case WM_GETDLGCODE:
      // Without this a dialog would take the arrow keys to move the focus between its controls.
      return DLGC_WANTARROWS;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}


// ---- tooltips ----

struct Tool {
  UINT flags;
  HWND hwnd;
  // With TTF_IDISHWND this is the handle of the window the tool covers, which asked_text() matches
  // against.
  UINT_PTR id;
  HINSTANCE hinst;
  LPWSTR text;           // LPSTR_TEXTCALLBACKW, a resource id, or null
  std::u16string owned;  // a copy when text is a string
  LPARAM lparam;
};

struct Tip {
  std::vector<Tool> tools;
  // While false, asked_text() passes over the tip's tools.
  bool active = true;
  // Negative means a single line; zero or more turns on word wrapping.
  int max_width = -1;
  COLORREF bk = 0x00E1FFFF;
  std::u16string shown;  // the text last asked for a tool
};

std::map<HWND, Tip>& tips() {
  static auto* m = new std::map<HWND, Tip>;
  return *m;
}

// Run before any other field is read. The smallest accepted record is the V1 layout, which ends
// before lParam.
bool tool_record_ok(LPARAM l) {
  auto* ti = reinterpret_cast<const TOOLINFOW*>(l);
  return ti && ti->cbSize >= TTTOOLINFOW_V1_SIZE;
}

bool same_tool(const Tool& t, const TOOLINFOW& ti) { return t.hwnd == ti.hwnd && t.id == ti.uId; }

void set_text(Tool& t, const TOOLINFOW& ti) {
  t.hinst = ti.hinst;
  // The callback marker is not a readable address, so it must be caught before the text is treated
  // as a string. A null text also passes IS_INTRESOURCE and ends up as an empty tip.
  if (ti.lpszText == LPSTR_TEXTCALLBACKW || IS_INTRESOURCE(ti.lpszText)) {
    t.text = ti.lpszText;
    t.owned.clear();
  } else {
    t.owned = winp::u16(ti.lpszText);
    t.text = nullptr;
  }
}

// The text on the tip's colour in a plain frame, wrapped at the maximum width when one is set.
void paint_tooltip(HWND h) {
  paint::Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  Tip t;
  {
    // Copies the state and releases the lock before drawing, so no drawing call runs with the lock
    // held.
    std::lock_guard lk(cmu());
    t = tips()[h];
  }
  paint::fill(dc, rc, t.bk);
  paint::frame(dc, rc, GetSysColor(COLOR_WINDOWFRAME));
  SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
  UINT format = (style_of(h) & TTS_NOPREFIX) ? DT_NOPREFIX : 0;
  format |= t.max_width >= 0 ? DT_WORDBREAK : DT_SINGLELINE;
  paint::text(dc, t.shown, RECT{rc.left + 3, rc.top + 2, rc.right - 3, rc.bottom - 2}, format);
}

LRESULT CALLBACK tooltip_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return winp::user::font_message(h, m, w, l);
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint_tooltip(h);
      return 0;
    case WM_NCDESTROY: {
      std::lock_guard lk(cmu());
      tips().erase(h);
      return 0;
    }
    case TTM_ADDTOOLW: {
      if (!tool_record_ok(l)) return FALSE;
      auto& ti = *reinterpret_cast<const TOOLINFOW*>(l);
      // lParam is read only from records longer than V1, since a V1 caller's memory may end before
      // it.
      Tool t{ti.uFlags, ti.hwnd, ti.uId, nullptr, nullptr, {}, ti.cbSize > TTTOOLINFOW_V1_SIZE ? ti.lParam : 0};
      set_text(t, ti);
      std::lock_guard lk(cmu());
      auto& v = tips()[h].tools;
      // Adding a pair that is already present replaces its record, so the tool count does not grow
      // and a lookup finds one entry.
      for (auto& o : v)
        if (same_tool(o, ti)) {
          o = t;
          return TRUE;
        }
      v.push_back(t);
      return TRUE;
    }
    case TTM_DELTOOLW: {
      if (!tool_record_ok(l)) return 0;
      auto& ti = *reinterpret_cast<const TOOLINFOW*>(l);
      std::lock_guard lk(cmu());
      auto& v = tips()[h].tools;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const Tool& t) { return same_tool(t, ti); }), v.end());
      return 0;
    }
    case TTM_UPDATETIPTEXTW: {
      if (!tool_record_ok(l)) return 0;
      auto& ti = *reinterpret_cast<const TOOLINFOW*>(l);
      std::lock_guard lk(cmu());
      for (auto& t : tips()[h].tools)
        if (same_tool(t, ti)) set_text(t, ti);
      return 0;
    }
    case TTM_GETTOOLCOUNT: {
      std::lock_guard lk(cmu());
      return LRESULT(tips()[h].tools.size());
    }
    case TTM_ACTIVATE: {
      std::lock_guard lk(cmu());
      tips()[h].active = w != 0;
      return 0;
    }
    case TTM_SETMAXTIPWIDTH: {
      std::lock_guard lk(cmu());
      // The previous width is returned, -1 if none was ever set.
      int old = tips()[h].max_width;
      tips()[h].max_width = int(l);
      return old;
    }
    case TTM_GETMAXTIPWIDTH: {
      std::lock_guard lk(cmu());
      return tips()[h].max_width;
    }
    case TTM_SETTIPBKCOLOR: {
      std::lock_guard lk(cmu());
      tips()[h].bk = COLORREF(w);
      return 0;
    }
    case TTM_GETTIPBKCOLOR: {
      std::lock_guard lk(cmu());
      return LRESULT(tips()[h].bk);
    }
    case WM_NCHITTEST:
      // Lets the mouse through to the window under the tip, so the tip does not take the hover or
      // clicks meant for its tool.
      return HTTRANSPARENT;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

void register_classes() {
  // The static initialiser runs once even when threads race here, so repeated InitCommonControls
  // calls register nothing twice.
  static bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS | CS_GLOBALCLASS;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpfnWndProc = updown_proc;
    wc.lpszClassName = UPDOWN_CLASSW;
    winp::user::add_system_class(wc);
    wc.lpfnWndProc = trackbar_proc;
    wc.lpszClassName = TRACKBAR_CLASSW;
    winp::user::add_system_class(wc);
    wc.lpfnWndProc = tooltip_proc;
    wc.lpszClassName = TOOLTIPS_CLASSW;
    winp::user::add_system_class(wc);
    winp::comctl::register_tabs();
    return true;
  }();
  (void)done;
}

bool is_class(HWND h, const char16_t* name) {
  WCHAR buf[32];
  return GetClassNameW(h, buf, 32) > 0 && winp::iequal16(winp::u16(buf), name);
}

}  // namespace

extern "C" {

VOID InitCommonControls(void) { register_classes(); }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  // The size must match exactly. Which classes the caller asked for is not looked at: every class
  // is registered.
  if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  register_classes();
  return TRUE;
}

}  // extern "C"

namespace winp::ui {

bool spin(HWND updown, int presses) {
  if (!is_class(updown, UPDOWN_CLASSW)) return false;
  // Each press is a full step with its own UDN_DELTAPOS, so the parent may veto some and allow
  // others. The result is true even if all were vetoed; -3 means three presses of the down arrow.
  for (int i = 0; i < std::abs(presses); ++i) step(updown, presses > 0);
  return true;
}

// Plays a drag as the parent would see it: track, final position, end. The second move normally
// changes nothing but still reports; if the parent moved the thumb while handling the first, it
// puts it back.
bool slide(HWND trackbar, int pos) {
  if (!is_class(trackbar, TRACKBAR_CLASSW)) return false;
  tb_move(trackbar, TB_THUMBTRACK, pos);
  tb_move(trackbar, TB_THUMBPOSITION, pos);
  tb_report(trackbar, TB_ENDTRACK, 0);
  return true;
}

std::u16string asked_text(HWND tool, HWND& tip_out);

// The tip shows what it was last asked.
std::u16string hover(HWND tool) {
  HWND tip = nullptr;
  std::u16string text = asked_text(tool, tip);
  if (tip) {
    {
      std::lock_guard lk(cmu());
      // Looked up with find because asking for the text ran the owner's code, which may have
      // destroyed the tip; operator[] would create a record for a dead window.
      auto it = tips().find(tip);
      if (it != tips().end()) it->second.shown = text;
    }
    InvalidateRect(tip, nullptr, TRUE);
  }
  return text;
}

// Works in two passes: matching tools are copied under the lock, then resolved without it, because
// the text may have to be requested by message. The first tip still alive decides the answer.
// tip_out is written only when there is one, so the caller must initialise it.
std::u16string asked_text(HWND tool, HWND& tip_out) {
  std::vector<std::pair<HWND, Tool>> found;
  {
    std::lock_guard lk(cmu());
    for (auto& [tip, state] : tips()) {
      if (!state.active) continue;
      for (auto& t : state.tools)
        if ((t.flags & TTF_IDISHWND) && reinterpret_cast<HWND>(t.id) == tool) found.emplace_back(tip, t);
    }
  }
  for (auto& [tip, t] : found) {
    // The tip may have been destroyed since the copies were taken.
    if (!IsWindow(tip)) continue;
    tip_out = tip;
    if (!t.text) return t.owned;
    if (t.text != LPSTR_TEXTCALLBACKW) {
      WCHAR buf[1024];
      int n = LoadStringW(t.hinst, UINT(reinterpret_cast<uintptr_t>(t.text)), buf, 1024);
      // A missing string resource gives an empty text.
      return std::u16string(buf, size_t(std::max(n, 0)));
    }
    // Asks the window that added the tool; lpszText, when set, wins over szText.
    NMTTDISPINFOW di{};
    di.hdr.hwndFrom = tip;
    di.hdr.idFrom = t.id;
    di.hdr.code = TTN_GETDISPINFOW;
    di.uFlags = t.flags;
    di.lParam = t.lparam;
    // Points at the built-in buffer first, so the owner can either fill szText or aim lpszText at
    // a string or resource of its own.
    di.lpszText = di.szText;
    SendMessageW(t.hwnd, WM_NOTIFY, t.id, reinterpret_cast<LPARAM>(&di));
    if (di.lpszText && di.lpszText != di.szText && di.lpszText != LPSTR_TEXTCALLBACKW) {
      if (IS_INTRESOURCE(di.lpszText)) {
        WCHAR buf[1024];
        int n = LoadStringW(di.hinst, UINT(reinterpret_cast<uintptr_t>(di.lpszText)), buf, 1024);
        return std::u16string(buf, size_t(std::max(n, 0)));
      }
      // Read after the handler has returned, so the owner's string must outlive its handler; a
      // local buffer there would be gone.
      return u16(di.lpszText);
    }
    size_t n = 0;
    while (n < 80 && di.szText[n]) ++n;
    return std::u16string(di.szText, n);
  }
  return std::u16string();
}

}  // namespace winp::ui
