// The standard controls a dialog template names: BUTTON, STATIC and EDIT,
// with the behaviour and notifications pages rely on, painted in one plain look.
#include "user/wm.h"

#include <win/gdi.h>
#include "user/paint.h"

#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <map>

namespace winp::user {

// Three window procedures implement the push, label and text-entry controls, and register_controls
// makes their classes known at the end. Button and static controls keep their state in extra
// window bytes, while edit controls keep theirs in one shared map keyed by window handle and
// guarded by a mutex. Input messages change that state, invalidate the window and then report to
// the parent through notify; drawing happens later, on WM_PAINT, from the stored state. Code that
// holds the edit mutex sends no messages, because a parent's handler may call straight back into
// the same control.
void add_system_class(const WNDCLASSEXW& wc);
LRESULT copy_text(const std::u16string& text, WPARAM count, LPARAM buffer);

namespace {

// The send is synchronous, so the parent's handler has finished, and may have changed or destroyed
// the control, by the time this returns. The control id goes in the low word and the code in the
// high word.
void notify(HWND h, WORD code) {
  HWND parent = GetParent(h);
  if (parent) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), code), reinterpret_cast<LPARAM>(h));
}

DWORD style_of(HWND h) { return DWORD(GetWindowLongPtrW(h, GWL_STYLE)); }

// ---- BUTTON: check state in extra slot 0, image in slot 1 ----

constexpr int kCheck = 0;
// These are byte offsets into the window's extra bytes, one pointer-sized slot each. A further
// slot also needs a larger extra size where register_controls adds BUTTON.
constexpr int kImage = sizeof(LONG_PTR);
constexpr int kPressed = 2 * sizeof(LONG_PTR);

// With siblings A (WS_GROUP), B, C and D (WS_GROUP), a click on C gives the range A to C: the
// backward walk stops on A, the forward walk just before D. Without any WS_GROUP the range is all
// the children.
void uncheck_group_radios(HWND h) {
  HWND dlg = GetParent(h);
  if (!dlg) return;
  // Walk the group around h: from the WS_GROUP control to before the next.
  std::vector<HWND> all;
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) all.push_back(c);
  auto it = std::find(all.begin(), all.end(), h);
  // A handler run by an earlier message could have moved the control, so a missing entry just ends
  // the work.
  if (it == all.end()) return;
  size_t i = size_t(it - all.begin()), first = i, last = i;
  while (first > 0 && !(style_of(all[first]) & WS_GROUP)) --first;
  while (last + 1 < all.size() && !(style_of(all[last + 1]) & WS_GROUP)) ++last;
  for (size_t j = first; j <= last; ++j) {
    if (all[j] == h) continue;
    // Other kinds of control in the group keep their state. Going through BM_SETCHECK lets each
    // radio button repaint itself if its mark really changes.
    if ((style_of(all[j]) & BS_TYPEMASK) == BS_AUTORADIOBUTTON) SendMessageW(all[j], BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// The mark changes before BN_CLICKED goes out, so a parent that asks for BM_GETCHECK in its
// handler reads the new state. Mouse, space bar and BM_CLICK all end up here.
void click(HWND h) {
  DWORD type = style_of(h) & BS_TYPEMASK;
  LONG_PTR st = GetWindowLongPtrW(h, kCheck);
  switch (type) {
    case BS_AUTOCHECKBOX: SendMessageW(h, BM_SETCHECK, st == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0); break;
    // Cycles unchecked 0, checked 1, indeterminate 2 and back to 0.
    case BS_AUTO3STATE: SendMessageW(h, BM_SETCHECK, (st + 1) % 3, 0); break;
    case BS_AUTORADIOBUTTON:
      SendMessageW(h, BM_SETCHECK, BST_CHECKED, 0);
      uncheck_group_radios(h);
      break;
    default: break;  // plain check boxes and radio buttons never change their own mark
  }
  notify(h, BN_CLICKED);
}

LRESULT CALLBACK button_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Read afresh for each message, because BM_SETSTYLE can turn one kind of button into another
  // during its life.
  DWORD type = style_of(h) & BS_TYPEMASK;
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return font_message(h, m, w, l);
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers the whole control
    case WM_PAINT:
      paint::button(h, GetWindowLongPtrW(h, kCheck), reinterpret_cast<HBITMAP>(GetWindowLongPtrW(h, kImage)),
                    GetWindowLongPtrW(h, kPressed) != 0);
      return 0;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case BM_GETCHECK:
      return (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX || type == BS_OWNERDRAW)
                 ? 0
                 : GetWindowLongPtrW(h, kCheck);
    case BM_SETCHECK: {
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX || type == BS_OWNERDRAW) return 0;
      LONG_PTR v = LONG_PTR(w) & 3;
      // A two-state button has no third mark, so a request for indeterminate is stored as checked.
      if (v == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) v = BST_CHECKED;
      // Setting the mark it already has causes no repaint, and BM_SETCHECK itself never notifies
      // the parent.
      if (GetWindowLongPtrW(h, kCheck) != v) {
        SetWindowLongPtrW(h, kCheck, v);
        InvalidateRect(h, nullptr, FALSE);
      }
      return 0;
    }
    case BM_GETSTATE:
      return GetWindowLongPtrW(h, kCheck) | (GetWindowLongPtrW(h, kPressed) ? BST_PUSHED : 0) |
             (GetFocus() == h ? BST_FOCUS : 0);
    case BM_SETSTATE:
      // SetWindowLongPtrW returns the previous value, so one call both stores the pressed state
      // and tells whether it changed.
      if (SetWindowLongPtrW(h, kPressed, w ? 1 : 0) != (w ? 1 : 0)) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case BM_SETSTYLE:
      // Only the low word, which holds the button styles, is replaced; the window styles in the
      // high word stay. For example 0x50010000 with w = 1 becomes 0x50010001.
      SetWindowLongPtrW(h, GWL_STYLE, LONG_PTR((style_of(h) & ~0xFFFFu) | (w & 0xFFFF)));
      if (l) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case BM_CLICK:
      if (IsWindowEnabled(h)) click(h);
      return 0;
    case BM_SETIMAGE: {
      if (w != IMAGE_BITMAP && w != IMAGE_ICON) return 0;
      // The previous handle goes back to the sender. The button never deletes an image, so
      // ownership stays outside it.
      LONG_PTR old = SetWindowLongPtrW(h, kImage, l);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case BM_GETIMAGE:
      return GetWindowLongPtrW(h, kImage);
    case WM_GETDLGCODE:
      switch (type) {
        case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_PUSHBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX: return DLGC_STATIC;
        default: return DLGC_BUTTON;
      }
    case WM_LBUTTONDOWN:
      // A group box takes neither focus nor capture, so it never becomes pressed by the mouse and
      // the button-up below does not click it.
      if (type == BS_GROUPBOX) return 0;
      SetFocus(h);
      // Capture brings the button-up here even when the pointer has left the control; without it
      // the button could stay pressed.
      SetCapture(h);
      SetWindowLongPtrW(h, kPressed, 1);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONUP: {
      // Remember the press before clearing it. The pressed state and the capture are both gone
      // before click runs, since the parent may open a dialog or destroy this window from its
      // handler.
      bool was = GetWindowLongPtrW(h, kPressed) != 0;
      SetWindowLongPtrW(h, kPressed, 0);
      if (was) InvalidateRect(h, nullptr, TRUE);
      if (GetCapture() == h) ReleaseCapture();
      RECT c;
      GetClientRect(h, &c);
      // LOWORD and HIWORD are unsigned, so the cast to short restores negative positions: 0xFFFB
      // becomes -5, which is left of the control and therefore no click.
      POINT p{short(LOWORD(l)), short(HIWORD(l))};
      if (was && PtInRect(&c, p)) click(h);
      return 0;
    }
    case WM_KEYDOWN:
      if (w == VK_SPACE) SetWindowLongPtrW(h, kPressed, 1);
      return 0;
    case WM_KEYUP:
      // Only a space bar press that began here counts; a key-up that arrives after focus moved in
      // from elsewhere does nothing.
      if (w == VK_SPACE && GetWindowLongPtrW(h, kPressed)) {
        SetWindowLongPtrW(h, kPressed, 0);
        click(h);
      }
      return 0;
    case WM_SETFOCUS:
      if (style_of(h) & BS_NOTIFY) notify(h, BN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      // Losing focus drops a half-finished press, so the later key-up or button-up no longer
      // clicks.
      SetWindowLongPtrW(h, kPressed, 0);
      if (style_of(h) & BS_NOTIFY) notify(h, BN_KILLFOCUS);
      return 0;
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(h, m, w, l);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// ---- STATIC: the image in extra slot 0, a bitmap it loaded itself in slot 1 ----

LRESULT CALLBACK static_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return font_message(h, m, w, l);
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint::static_control(h, reinterpret_cast<HBITMAP>(GetWindowLongPtrW(h, 0)));
      return 0;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case STM_SETICON: {
      // This message carries the handle in w, whereas STM_SETIMAGE carries the image type in w and
      // the handle in l. Both share slot 0.
      LONG_PTR old = SetWindowLongPtrW(h, 0, LONG_PTR(w));
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case STM_GETICON:
      return GetWindowLongPtrW(h, 0);
    case STM_SETIMAGE: {
      if (w != IMAGE_BITMAP && w != IMAGE_ICON) return 0;
      LONG_PTR old = SetWindowLongPtrW(h, 0, l);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case STM_GETIMAGE:
      return GetWindowLongPtrW(h, 0);
    case WM_NCCREATE: {
      // An ordinal text names an icon or bitmap of the creating module: the label stays empty.
      auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
      // The marker 0xFFFF is followed by the resource number, so the units 0xFFFF, 101 load
      // resource 101.
      if (cs && cs->lpszName && cs->lpszName[0] == 0xFFFF) {
        LPCWSTR name = MAKEINTRESOURCEW(cs->lpszName[1]);
        DWORD type = DWORD(cs->style) & SS_TYPEMASK;
        if (type == SS_ICON) SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(LoadIconW(cs->hInstance, name)));
        if (type == SS_BITMAP) {
          // Kept in slot 1 too: the control deletes the bitmap it loaded unless it was handed out.
          LONG_PTR bm = reinterpret_cast<LONG_PTR>(LoadBitmapW(cs->hInstance, name));
          SetWindowLongPtrW(h, 0, bm);
          SetWindowLongPtrW(h, sizeof(LONG_PTR), bm);
        }
        return TRUE;
      }
      return DefWindowProcW(h, m, w, l);
    }
    case WM_NCDESTROY: {
      LONG_PTR own = GetWindowLongPtrW(h, sizeof(LONG_PTR));
      // Delete the bitmap only while it is still the one shown. If STM_SETIMAGE or STM_SETICON
      // replaced it, the old handle was returned to the sender and may still be in use there.
      if (own && own == GetWindowLongPtrW(h, 0)) DeleteObject(reinterpret_cast<HGDIOBJ>(own));
      return DefWindowProcW(h, m, w, l);
    }
    case WM_NCHITTEST:
      // Without SS_NOTIFY the label is transparent to the mouse, so the hit test goes on to the
      // window beneath it.
      return (style_of(h) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_LBUTTONDOWN:
      if (style_of(h) & SS_NOTIFY) notify(h, STN_CLICKED);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(h, m, w, l);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// ---- EDIT ----

struct EditState {
  // This is the text the control works from. DefWindowProcW is given a copy after each change so
  // that the window's own text agrees.
  std::u16string text;
  std::u16string undo;
  bool can_undo = false;
  // Counted in UTF-16 units and checked only for typed characters; WM_SETTEXT and EM_REPLACESEL
  // may go past it.
  size_t limit = 30000;
  // Equal values mean a bare caret. Arrow keys move from sel_end.
  size_t sel_start = 0, sel_end = 0;
  bool modified = false;
};

// The mutex, like the map below, is allocated once and never freed, so no static destructor can
// remove it while windows are still being torn down at exit.
std::mutex& emu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<HWND, EditState>& edits() {
  static auto* m = new std::map<HWND, EditState>;
  return *m;
}

// Runs f on the control's state with the mutex held. The mutex is not recursive, so f must not
// send messages or call with_edit again. Looking up an unknown handle creates a default state, and
// the result comes back by value, so text can be used after the lock is released.
template <class F>
auto with_edit(HWND h, F f) {
  std::lock_guard lk(emu());
  return f(edits()[h]);
}

void changed(HWND h) {
  InvalidateRect(h, nullptr, TRUE);
  notify(h, EN_UPDATE);
  notify(h, EN_CHANGE);
}

// Replaces the selection as typing does: refused past the limit (EN_MAXTEXT).
bool replace_sel(HWND h, const std::u16string& with, bool keep_undo, bool limited) {
  bool ok = with_edit(h, [&](EditState& e) {
    size_t a = std::min(e.sel_start, e.sel_end), b = std::max(e.sel_start, e.sel_end);
    a = std::min(a, e.text.size());
    b = std::min(b, e.text.size());
    // With limit 5, text "abcd" and "bc" selected, inserting "xyz" gives 4 - 2 + 3 = 5 and is
    // accepted; four units would give 6 and leave everything unchanged.
    if (limited && e.text.size() - (b - a) + with.size() > e.limit) return false;
    if (keep_undo) {
      // The whole text is saved, not just the removed part. When keep_undo is false an older saved
      // text stays in place.
      e.undo = e.text;
      e.can_undo = true;
    }
    e.text.replace(a, b - a, with);
    e.sel_start = e.sel_end = a + with.size();
    e.modified = true;
    return true;
  });
  if (!ok) {
    notify(h, EN_MAXTEXT);
    return false;
  }
  std::u16string t = with_edit(h, [](EditState& e) { return e.text; });
  // Goes directly to DefWindowProcW because sending WM_SETTEXT would reach edit_proc, which clears
  // the undo text, the selection and the modified flag.
  DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
  changed(h);
  return true;
}

// Text, selection and border; no caret is drawn.
void paint_edit(HWND h) {
  paint::Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  DWORD st = style_of(h);
  bool enabled = IsWindowEnabled(h);
  HBRUSH br = paint::background(h, dc, (st & ES_READONLY) || !enabled ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
  paint::fill(dc, rc, br);
  if (st & WS_BORDER) {
    paint::frame(dc, rc, GetSysColor(COLOR_WINDOWFRAME));
    InflateRect(&rc, -1, -1);
  }
  // Copy what is needed under the lock and draw from the copies, so no drawing call runs with the
  // mutex held.
  std::u16string t;
  size_t a = 0, b = 0;
  with_edit(h, [&](EditState& e) {
    t = e.text;
    a = std::min({e.sel_start, e.sel_end, e.text.size()});
    b = std::min(std::max(e.sel_start, e.sel_end), e.text.size());
    return 0;
  });
  // One star per unit keeps the length, so the selection offsets a and b still fit.
  if (st & ES_PASSWORD) t.assign(t.size(), u'*');
  if (!enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  RECT tr{rc.left + 1, rc.top + 1, rc.right - 1, rc.bottom - 1};
  UINT align = (st & ES_CENTER) ? DT_CENTER : (st & ES_RIGHT) ? DT_RIGHT : DT_LEFT;
  if (st & ES_MULTILINE) {
    // Multi-line text is wrapped and drawn in one go; the selection highlight below applies to
    // single-line controls only.
    paint::text(dc, t, tr, align | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    return;
  }
  auto width = [&](size_t n) {
    SIZE sz{0, 0};
    if (n) GetTextExtentPoint32W(dc, t.c_str(), (int)n, &sz);
    return sz.cx;
  };
  LONG whole = width(t.size()), x = tr.left;
  // A text 40 wide in a space of 100 starts 30 in. Text wider than the space gets a start left of
  // it and is clipped.
  if (align == DT_CENTER) x = tr.left + (tr.right - tr.left - whole) / 2;
  if (align == DT_RIGHT) x = tr.right - whole;
  ExtTextOutW(dc, x, tr.top, ETO_CLIPPED, &tr, t.c_str(), (UINT)t.size(), nullptr);
  if (a < b && (GetFocus() == h || (st & ES_NOHIDESEL))) {
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    LONG xa = x + width(a), xb = x + width(b);
    // The highlight is cut to the text area, then the selected part is drawn again over it from
    // its true start xa, so the letters land exactly on the first drawing.
    RECT sel{std::max(xa, tr.left), tr.top, std::min(xb, tr.right), std::min(tr.top + tm.tmHeight, tr.bottom)};
    paint::fill(dc, sel, GetSysColor(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    ExtTextOutW(dc, xa, tr.top, ETO_CLIPPED, &sel, t.c_str() + a, (UINT)(b - a), nullptr);
  }
}

LRESULT CALLBACK edit_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  DWORD st = style_of(h);
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      return font_message(h, m, w, l);
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint_edit(h);
      return 0;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
      with_edit(h, [&](EditState& e) {
        // A name that is really a small resource number is not a pointer and must not be read as
        // text; the control then starts empty.
        e.text = cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName) ? u16(cs->lpszName) : std::u16string();
        return 0;
      });
      return DefWindowProcW(h, m, w, l);
    }
    case WM_NCDESTROY: {
      // Takes the mutex directly, since with_edit would create an entry for a handle that has
      // none. Erasing matters because a reused handle would otherwise inherit old text, limit and
      // undo.
      std::lock_guard lk(emu());
      edits().erase(h);
      return 0;
    }
    case WM_SETTEXT: {
      // Not bound by the limit; empties the undo; tells the parent.
      std::u16string t = l ? u16(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
      with_edit(h, [&](EditState& e) {
        e.text = t;
        e.can_undo = false;
        e.undo.clear();
        e.sel_start = e.sel_end = 0;
        e.modified = false;
        return 0;
      });
      DefWindowProcW(h, m, w, l);
      changed(h);
      return TRUE;
    }
    case WM_GETTEXT: {
      std::u16string t = with_edit(h, [](EditState& e) { return e.text; });
      return copy_text(t, w, l);
    }
    case WM_GETTEXTLENGTH:
      return with_edit(h, [](EditState& e) { return LRESULT(e.text.size()); });
    case WM_CHAR: {
      if (st & ES_READONLY) return 0;
      WCHAR c = WCHAR(w);
      if (c == VK_BACK) {
        bool empty_sel = with_edit(h, [](EditState& e) {
          if (e.sel_start == e.sel_end && e.sel_start > 0) {
            // With a bare caret, backspace first selects the unit before it: caret 3 in "abcd"
            // selects 2 to 3, and replace_sel then removes "c". At position 0 nothing is selected
            // and nothing is sent.
            e.sel_start = std::min(e.sel_start, e.text.size()) - 1;
            return false;
          }
          return e.sel_start == e.sel_end;
        });
        if (!empty_sel) replace_sel(h, u"", true, false);
        return 0;
      }
      // Enter, Tab and other control characters are dropped here; backspace is one too, so it has
      // to be handled first.
      if (c < 0x20) return 0;
      if ((st & ES_NUMBER) && (c < u'0' || c > u'9')) return 0;
      // Only the letters a to z are converted, by their fixed distance of 32: "a" is 97 and "A" is
      // 65. Accented letters pass unchanged.
      if (st & ES_UPPERCASE) c = WCHAR(c >= u'a' && c <= u'z' ? c - 32 : c);
      if (st & ES_LOWERCASE) c = WCHAR(c >= u'A' && c <= u'Z' ? c + 32 : c);
      replace_sel(h, std::u16string(1, c), true, true);
      return 0;
    }
    case WM_KEYDOWN:
      if (w == VK_DELETE && !(st & ES_READONLY)) {
        bool nothing = with_edit(h, [](EditState& e) {
          if (e.sel_start == e.sel_end) {
            // At the end of the text there is nothing to delete, so no change is reported to the
            // parent.
            if (e.sel_end >= e.text.size()) return true;
            ++e.sel_end;
          }
          return false;
        });
        if (!nothing) replace_sel(h, u"", true, false);
      } else if (w == VK_HOME || w == VK_END || w == VK_LEFT || w == VK_RIGHT) {
        with_edit(h, [&](EditState& e) {
          // Movement starts at the selection's end and collapses it: with 1 to 3 selected, the
          // left key puts the caret at 2.
          size_t p = e.sel_end;
          if (w == VK_HOME) p = 0;
          if (w == VK_END) p = e.text.size();
          if (w == VK_LEFT && p > 0) --p;
          if (w == VK_RIGHT && p < e.text.size()) ++p;
          e.sel_start = e.sel_end = p;
          return 0;
        });
      }
      return 0;
    case EM_REPLACESEL:
      if (!l) return 0;
      // w decides whether the change can be undone. Neither the limit nor ES_READONLY stops a
      // replacement made by message.
      replace_sel(h, u16(reinterpret_cast<LPCWSTR>(l)), w != 0, false);
      return 0;
    case EM_LIMITTEXT:
      with_edit(h, [&](EditState& e) {
        // Zero asks for the largest limit, 2147483646. Text already longer than a new limit is not
        // cut.
        e.limit = w == 0 ? 0x7FFFFFFE : size_t(w);
        return 0;
      });
      return 0;
    case EM_GETLIMITTEXT:
      return with_edit(h, [](EditState& e) { return LRESULT(e.limit); });
    case EM_SETSEL:
      with_edit(h, [&](EditState& e) {
        // The cast to int makes -1 negative even if the sender passed it as 0xFFFFFFFF in a 64-bit
        // parameter.
        LONG_PTR a = LONG_PTR(int(w)), b = LONG_PTR(int(l));
        size_t n = e.text.size();
        if (a < 0) {  // no selection: the caret stays
          e.sel_start = e.sel_end;
          return 0;
        }
        size_t sa = std::min<size_t>(size_t(a), n);
        // A negative end means the end of the text, so 0 and -1 select everything.
        size_t sb = b < 0 ? n : std::min<size_t>(size_t(b), n);
        e.sel_start = std::min(sa, sb);
        e.sel_end = std::max(sa, sb);
        return 0;
      });
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case EM_GETSEL: {
      size_t a, b;
      with_edit(h, [&](EditState& e) {
        a = std::min(e.sel_start, e.sel_end);
        b = std::max(e.sel_start, e.sel_end);
        return 0;
      });
      if (w) *reinterpret_cast<DWORD*>(w) = DWORD(a);
      if (l) *reinterpret_cast<DWORD*>(l) = DWORD(b);
      // The packed result has 16 bits for each end, so larger positions return -1 and must be read
      // through the two pointers, either of which may be null.
      return (a > 0xFFFF || b > 0xFFFF) ? -1 : LRESULT(MAKELONG(WORD(a), WORD(b)));
    }
    case EM_CANUNDO:
      return with_edit(h, [](EditState& e) { return LRESULT(e.can_undo); });
    case EM_EMPTYUNDOBUFFER:
      with_edit(h, [](EditState& e) {
        e.can_undo = false;
        e.undo.clear();
        return 0;
      });
      return 0;
    case EM_UNDO:
    case WM_UNDO: {
      // One level: undoing again gives the text back.
      bool did = with_edit(h, [](EditState& e) {
        if (!e.can_undo) return false;
        // can_undo stays set and the swapped-out text becomes the new undo text, which is what
        // lets a second undo reverse the first.
        std::swap(e.text, e.undo);
        e.sel_start = e.sel_end = e.text.size();
        return true;
      });
      if (!did) return FALSE;
      std::u16string t = with_edit(h, [](EditState& e) { return e.text; });
      DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
      changed(h);
      return TRUE;
    }
    case EM_GETMODIFY:
      return with_edit(h, [](EditState& e) { return LRESULT(e.modified); });
    case EM_SETMODIFY:
      with_edit(h, [&](EditState& e) {
        e.modified = w != 0;
        return 0;
      });
      return 0;
    case EM_SETREADONLY:
      SetWindowLongPtrW(h, GWL_STYLE, LONG_PTR(w ? (st | ES_READONLY) : (st & ~DWORD(ES_READONLY))));
      return TRUE;
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      // Asking for all keys keeps the dialog from using Enter for its default button.
      if ((st & ES_MULTILINE) && (st & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_LBUTTONDOWN:
      SetFocus(h);
      return 0;
    case WM_SETFOCUS:
      // The selection highlight depends on having focus, so gaining or losing it needs a repaint.
      InvalidateRect(h, nullptr, TRUE);
      notify(h, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      notify(h, EN_KILLFOCUS);
      return 0;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// The extra size must cover the slots the procedure uses, because SetWindowLongPtrW fails for
// offsets beyond it.
void add(const char16_t* name, WNDPROC proc, int extra, UINT style = CS_DBLCLKS | CS_PARENTDC) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extra;
  wc.lpszClassName = name;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  add_system_class(wc);
}

}  // namespace

void register_lists();

// Has to run before a window of these classes is created, since creation looks the class up by
// name.
void register_controls() {
  register_lists();
  add(u"BUTTON", button_proc, 3 * sizeof(LONG_PTR));
  add(u"STATIC", static_proc, 2 * sizeof(LONG_PTR));
  add(u"EDIT", edit_proc, sizeof(LONG_PTR));
}

}  // namespace winp::user
