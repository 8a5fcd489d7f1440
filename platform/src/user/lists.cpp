// LISTBOX and COMBOBOX: items, selection, item data and heights, the combo's
// edit part and its drop-down, with their notifications, painted in one plain
// look or by their owners; a change that changes nothing repaints nothing.
#include "user/wm.h"

#include "user/paint.h"

#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <algorithm>
#include <map>

namespace winp::user {

// Keeps one ListState per window in a map under a single mutex, and answers window messages by
// reading or changing that state. Both window procedures first offer a message to common(), which
// serves what list boxes and combos share, and their own switches take what is left. State changes
// run inside with(); repaints and parent notifications follow once the lock is released, because
// they can lead straight back into these procedures. Painting works from a copy of the state for
// the same reason. The functions at the end play a user's pick or cancel by sending the same
// messages and notifications.
void add_system_class(const WNDCLASSEXW& wc);
LRESULT copy_text(const std::u16string& text, WPARAM count, LPARAM buffer);

namespace {

// With strings, the text comes from the add or insert message and data stays 0 until it is set.
// Without strings, data holds the message's lParam itself and text stays empty.
struct ListItem {
  std::u16string text;
  ULONG_PTR data = 0;
};

// A default-built state is already valid, which matters because with() creates one on first
// access. It lives until WM_NCDESTROY erases it.
struct ListState {
  std::vector<ListItem> items;
  // Index into items, or -1 for no selection. Inserting and deleting shift it so that it stays
  // with the same item.
  int cur = -1;
  int item_height = 13;
  int edit_height = 16;
  bool dropped = false;
  int dropped_width = 0;
  int list_height = 0;  // a drop-down combo's height while dropped: the height it was made with
  // Checked only when a character is typed. Text set by a program or copied from an item may be
  // longer.
  size_t limit = 0x7FFFFFFE;
  std::u16string edit;   // the combo's edit part
  // Half-open range in edit, stored with sel_a <= sel_b; equal values are a caret. Clearing edit
  // on a reset leaves these as they were, so WM_CHAR clamps them before use.
  size_t sel_a = 0, sel_b = 0;
};

// Allocated once and never destroyed, so code still running at process exit finds it alive. The
// map below is kept the same way.
std::mutex& lmu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<HWND, ListState>& lists() {
  static auto* m = new std::map<HWND, ListState>;
  return *m;
}
// Runs f under the lock and hands its result back by value, so no reference into the map gets out.
// The mutex is not recursive: f must not call with() again or send a message that could come back
// to a list.
template <class F>
auto with(HWND h, F f) {
  std::lock_guard lk(lmu());
  return f(lists()[h]);
}

DWORD style_of(HWND h) { return DWORD(GetWindowLongPtrW(h, GWL_STYLE)); }

// Sends rather than posts, so the parent's handler finishes before the caller goes on, and that
// handler may query or change the control. Call it without the state lock. A control with no
// parent notifies nobody.
void notify(HWND h, int code) {
  HWND parent = GetParent(h);
  if (parent)
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), WORD(code)), reinterpret_cast<LPARAM>(h));
}

// Decides what an item's lParam means. Controls that draw themselves always hold strings;
// owner-drawn ones do so only with the HASSTRINGS style, and otherwise the lParam is plain data
// that is not read as a pointer.
bool has_strings(DWORD style, bool combo) {
  DWORD od = combo ? (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE) : (LBS_OWNERDRAWFIXED | 0x20);
  DWORD hs = combo ? CBS_HASSTRINGS : LBS_HASSTRINGS;
  return !(style & od) || (style & hs);
}

// Circular search that visits each item once, ending with `after` itself. With 5 items and after =
// 3 the order is 4, 0, 1, 2, 3. An `after` of -1 or out of range starts at item 0. Callers hold
// the state lock.
int find(const ListState& s, int after, const std::u16string& what, bool exact) {
  int n = int(s.items.size());
  if (n == 0) return -1;
  int start = (after < -1 || after >= n) ? 0 : after + 1;
  for (int k = 0; k < n; ++k) {
    int i = (start + k) % n;
    const std::u16string& t = s.items[size_t(i)].text;
    // The size test rejects items shorter than the prefix before substr cuts them to its length.
    if (exact ? iequal16(t, what) : (t.size() >= what.size() && iequal16(t.substr(0, what.size()), what))) return i;
  }
  return -1;
}

// Tests the same style bits as has_strings() but ignores HASSTRINGS: an owner-drawn control may
// store strings and still leave the drawing to its parent.
bool owner_drawn(DWORD st, bool combo) {
  return combo ? (st & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) != 0 : (st & (LBS_OWNERDRAWFIXED | 0x20)) != 0;
}

// One row: the owner draws it, or the text on the highlight when selected.
void paint_item(HWND h, HDC dc, bool combo, bool owner, int index, const ListItem* it, UINT state, const RECT& r) {
  if (owner) {
    paint::owner_draw(h, dc, combo ? ODT_COMBOBOX : ODT_LISTBOX, UINT(index), ODA_DRAWENTIRE, state, r,
                      it ? it->data : 0);
    return;
  }
  // All rows share one device context, so the colour is put back at the end; otherwise the rows
  // after the selected one would keep the highlight's text colour.
  COLORREF keep = GetTextColor(dc);
  if (state & ODS_SELECTED) {
    paint::fill(dc, r, GetSysColor(COLOR_HIGHLIGHT));
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
  }
  // An unselected row gets no fill, because the caller has already painted the background. A null
  // item leaves just the background or highlight.
  if (it) paint::text(dc, it->text, RECT{r.left + 2, r.top, r.right - 2, r.bottom}, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SetTextColor(dc, keep);
}

void paint_list(HWND h, bool combo) {
  paint::Canvas c(h);
  if (!c) return;
  HDC dc = c.dc();
  RECT rc = c.client();
  DWORD st = style_of(h);
  // A copy, because owner drawing calls out to other code that may change this list. The item
  // pointers below point into the copy and stay valid until painting ends.
  ListState s = with(h, [](ListState& x) { return x; });
  bool owner = owner_drawn(st, combo), focused = GetFocus() == h;
  // Gives null for an index outside the list, which covers the -1 of an empty selection.
  auto item = [&](int i) { return i >= 0 && i < int(s.items.size()) ? &s.items[size_t(i)] : nullptr; };
  if (!combo) {
    paint::fill(dc, rc, paint::background(h, dc, WM_CTLCOLORLISTBOX));
    if (st & WS_BORDER) {
      paint::frame(dc, rc, GetSysColor(COLOR_WINDOWFRAME));
      // Moves the rows inside the frame, so that a highlight does not cover the border.
      InflateRect(&rc, -1, -1);
    }
    for (int i = 0; i < int(s.items.size()) && s.item_height > 0; ++i) {
      RECT r{rc.left, rc.top + i * s.item_height, rc.right, rc.top + (i + 1) * s.item_height};
      // Stops at the first row that starts below the client area; a row cut by the edge is still
      // drawn. With height 13 and no border, row 2 covers 26 to 39.
      if (r.top >= rc.bottom) break;
      UINT state = (i == s.cur ? ODS_SELECTED : 0) | (i == s.cur && focused ? ODS_FOCUS : 0);
      paint_item(h, dc, false, owner, i, item(i), state, r);
    }
    return;
  }
  // The selection field with its arrow button, and the list below it while dropped.
  LONG field_h = std::min<LONG>(rc.bottom - rc.top, s.edit_height + 6), arrow_w = 17;
  RECT field{rc.left, rc.top, rc.right, rc.top + field_h};
  paint::fill(dc, field, paint::background(h, dc, WM_CTLCOLOREDIT));
  paint::frame(dc, field, GetSysColor(COLOR_WINDOWFRAME));
  // In a field from 0 to 100 the button starts at 83 and the inner part runs from 2 to 82. The max
  // keeps the button inside a field narrower than 17.
  RECT button{std::max(field.left, field.right - arrow_w), field.top, field.right, field.bottom};
  RECT inner{field.left + 2, field.top + 2, button.left - 1, field.bottom - 2};
  if (owner) {
    // The owner draws the item and nothing else: its ink is kept to the item's rectangle, so
    // the frame and the button stay the combo's own whatever the owner paints.
    int saved = SaveDC(dc);
    HRGN clip = CreateRectRgn(inner.left, inner.top, inner.right, inner.bottom);
    SelectClipRgn(dc, clip);
    // SelectClipRgn works with a copy of the region, so the clip stays in force after this handle
    // is deleted.
    if (clip) DeleteObject(clip);
    // Nothing selected: item -1, still flagged as the selection field.
    UINT state = ODS_COMBOBOXEDIT | (focused ? ODS_SELECTED | ODS_FOCUS : 0) | (IsWindowEnabled(h) ? 0 : ODS_DISABLED);
    paint::owner_draw(h, dc, ODT_COMBOBOX, UINT(s.cur), ODA_DRAWENTIRE, state, inner, item(s.cur) ? item(s.cur)->data : 0);
    // Lifts the clip again, since the button and the list lie outside the inner rectangle.
    if (saved) RestoreDC(dc, saved);
  } else {
    ListItem shown;
    bool editable_field = (st & 3) == CBS_DROPDOWN || (st & 3) == CBS_SIMPLE;
    // An editable combo shows its own text, which need not match an item: typing sets cur to -1
    // and keeps the text. A drop-down list shows the selected item or nothing.
    shown.text = editable_field ? s.edit : (item(s.cur) ? item(s.cur)->text : std::u16string());
    if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    paint_item(h, dc, true, false, s.cur, &shown, focused && !editable_field ? ODS_SELECTED : 0, inner);
  }
  // The arrow button, the same for every drop-down style, after the item.
  paint::fill(dc, RECT{button.left + 1, button.top + 1, button.right - 1, button.bottom - 1}, GetSysColor(COLOR_BTNFACE));
  paint::frame(dc, button, GetSysColor(COLOR_WINDOWFRAME));
  paint::arrow(dc, RECT{button.left + 4, button.top + 4, button.right - 4, button.bottom - 4}, 'd',
               GetSysColor(IsWindowEnabled(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  if (!s.dropped) return;
  // The list takes whatever height the window has below the field. That room exists while dropped
  // because fit_combo() has enlarged the window.
  RECT list{rc.left, field.bottom, rc.right, rc.bottom};
  if (list.top >= list.bottom) return;
  paint::fill(dc, list, paint::background(h, dc, WM_CTLCOLORLISTBOX));
  paint::frame(dc, list, GetSysColor(COLOR_WINDOWFRAME));
  for (int i = 0; i < int(s.items.size()) && s.item_height > 0; ++i) {
    // Leaves one pixel for the frame. With the list starting at 22 and rows of 13, row 0 covers 23
    // to 36.
    RECT r{list.left + 1, list.top + 1 + i * s.item_height, list.right - 1, list.top + 1 + (i + 1) * s.item_height};
    if (r.top >= list.bottom - 1) break;
    paint_item(h, dc, true, owner, i, item(i), i == s.cur ? ODS_SELECTED : 0, r);
  }
}

// The messages both share; `combo` picks the CB_ numbers' meanings.
bool common(HWND h, bool combo, UINT m, WPARAM w, LPARAM l, LRESULT& r) {
  // True means the message was consumed and r holds its answer. False leaves r unset, and the
  // caller's own switch must answer.
  switch (m) {
    case WM_SETFONT:
    case WM_GETFONT:
      r = font_message(h, m, w, l);
      return true;
    case WM_ERASEBKGND:
      // Claims the background as erased, because paint_list() fills it itself; erasing here too
      // would paint it twice.
      r = 1;
      return true;
    case WM_PAINT:
      paint_list(h, combo);
      r = 0;
      return true;
    case WM_ENABLE:
      InvalidateRect(h, nullptr, TRUE);
      r = 0;
      return true;
    default: break;
  }
  DWORD st = style_of(h);
  bool strings = has_strings(st, combo);
  bool sorted = combo ? (st & CBS_SORT) : (st & LBS_SORT);
  const LRESULT err = -1;
  // Builds the item from the caller's lParam before the lock is taken. Strings are copied, with
  // null read as empty text; otherwise the value is stored without being dereferenced.
  auto item_of = [&](LPARAM p) {
    ListItem it;
    if (strings) {
      it.text = p ? u16(reinterpret_cast<LPCWSTR>(p)) : std::u16string();
    } else {
      it.data = ULONG_PTR(p);
    }
    return it;
  };
  // LB_ and CB_ messages have different numbers, so the matching one is chosen at run time and one
  // body serves both. Values chosen this way cannot be case labels, hence the chain of ifs.
  UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING, ins = combo ? CB_INSERTSTRING : LB_INSERTSTRING,
       del = combo ? CB_DELETESTRING : LB_DELETESTRING, reset = combo ? CB_RESETCONTENT : LB_RESETCONTENT,
       count = combo ? CB_GETCOUNT : LB_GETCOUNT, getcur = combo ? CB_GETCURSEL : LB_GETCURSEL,
       gettext = combo ? CB_GETLBTEXT : LB_GETTEXT, getlen = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN,
       getdata = combo ? CB_GETITEMDATA : LB_GETITEMDATA, setdata = combo ? CB_SETITEMDATA : LB_SETITEMDATA,
       findp = combo ? CB_FINDSTRING : LB_FINDSTRING, finde = combo ? CB_FINDSTRINGEXACT : LB_FINDSTRINGEXACT;
  if (m == add || m == ins) {
    ListItem it = item_of(l);
    r = with(h, [&](ListState& s) -> LRESULT {
      // Keeps every index within int, the type of cur. The answer -2 is LB_ERRSPACE and
      // CB_ERRSPACE.
      if (s.items.size() >= 0x7FFF0000u) return -2;
      size_t at = s.items.size();
      if (m == ins) {
        // An index of -1 appends, and so does one equal to the count. Any other negative number
        // turns into a huge size_t and fails the range test. Inserting ignores the sort style.
        if (int(w) != -1 && size_t(int(w)) > s.items.size()) return err;
        if (int(w) != -1) at = size_t(int(w));
      } else if (sorted && strings) {
        // Finds the place after all items that compare equal, ignoring case, so equal texts keep
        // the order they were added in. Adding "banana" to "apple", "Banana" gives index 2.
        at = size_t(std::upper_bound(s.items.begin(), s.items.end(), it,
                                     [](const ListItem& a, const ListItem& b) {
                                       std::u16string x = a.text, y = b.text;
                                       for (auto& c : x) c = fold16(c);
                                       for (auto& c : y) c = fold16(c);
                                       return x < y;
                                     }) -
                    s.items.begin());
      }
      s.items.insert(s.items.begin() + long(at), it);
      // Keeps the selection on the same item: with cur 2, an insert at 1 moves it to 3. A cur of
      // -1 is never >= at, so no selection stays no selection.
      if (s.cur >= int(at)) ++s.cur;
      return LRESULT(at);
    });
    if (r >= 0) InvalidateRect(h, nullptr, TRUE);
    return true;
  }
  if (m == del) {
    r = with(h, [&](ListState& s) -> LRESULT {
      if (int(w) < 0 || size_t(w) >= s.items.size()) return err;
      s.items.erase(s.items.begin() + long(w));
      // Deleting the selected item leaves no selection, and deleting one before it moves the index
      // down: cur 3 becomes 2 when item 1 goes. The answer is the number of items left.
      if (s.cur == int(w)) s.cur = -1;
      else if (s.cur > int(w)) --s.cur;
      return LRESULT(s.items.size());
    });
    if (r >= 0) InvalidateRect(h, nullptr, TRUE);
    return true;
  }
  if (m == reset) {
    // Empties the items, the selection and the edit text. Heights, limit and dropped state
    // survive, so the list can be refilled without being set up again.
    with(h, [](ListState& s) {
      s.items.clear();
      s.cur = -1;
      s.edit.clear();
      return 0;
    });
    // Goes straight to DefWindowProcW to bring the stored window text in step. Sending WM_SETTEXT
    // would reach combo_proc, which for a drop-down list searches for an item instead.
    if (combo) DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u""));
    InvalidateRect(h, nullptr, TRUE);
    r = 0;
    return true;
  }
  if (m == count) {
    r = with(h, [](ListState& s) { return LRESULT(s.items.size()); });
    return true;
  }
  // With nothing selected the stored -1 is returned unchanged, which equals LB_ERR and CB_ERR.
  if (m == getcur) {
    r = with(h, [](ListState& s) { return LRESULT(s.cur); });
    return true;
  }
  if (m == gettext) {
    // No size is given: the caller asked the length first.
    r = with(h, [&](ListState& s) -> LRESULT {
      if (int(w) < 0 || size_t(w) >= s.items.size() || !l) return err;
      const ListItem& it = s.items[w];
      // A list without strings writes the item's data value into the buffer and answers its size
      // in bytes.
      if (!strings) {
        *reinterpret_cast<ULONG_PTR*>(l) = it.data;
        return sizeof(ULONG_PTR);
      }
      auto* out = reinterpret_cast<WCHAR*>(l);
      std::copy(it.text.begin(), it.text.end(), out);
      // The terminator is written but not counted in the answer, so the buffer needs one character
      // more than the length reported by the message below.
      out[it.text.size()] = 0;
      return LRESULT(it.text.size());
    });
    return true;
  }
  if (m == getlen) {
    r = with(h, [&](ListState& s) -> LRESULT {
      if (int(w) < 0 || size_t(w) >= s.items.size()) return err;
      return strings ? LRESULT(s.items[w].text.size()) : LRESULT(sizeof(ULONG_PTR));
    });
    return true;
  }
  if (m == getdata || m == setdata) {
    r = with(h, [&](ListState& s) -> LRESULT {
      if (int(w) < 0 || size_t(w) >= s.items.size()) return err;
      if (m == getdata) return LRESULT(s.items[w].data);
      s.items[w].data = ULONG_PTR(l);
      return TRUE;
    });
    return true;
  }
  // wParam is the item to search after, with -1 for the whole list from the top. The text is
  // copied before the lock is taken.
  if (m == findp || m == finde) {
    std::u16string what = l ? u16(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
    r = with(h, [&](ListState& s) { return LRESULT(find(s, int(w), what, m == finde)); });
    return true;
  }
  return false;
}

// The common way to change a selection, for messages, mouse, keys and combo_pick(). It never
// notifies the parent; a caller standing in for the user does that. An index of -1 clears and
// succeeds, while one out of range clears and returns false.
bool set_cur(HWND h, bool combo, int index) {
  // Only a change repaints: a draw handler that sets the selection cannot loop.
  bool changed = false;
  bool ok = with(h, [&](ListState& s) {
    if (index < -1 || index >= int(s.items.size())) {
      if (s.cur != -1) changed = true;
      s.cur = -1;
      return false;
    }
    changed = s.cur != index;
    s.cur = index;
    if (combo) {
      // The edit part takes the item's text, all of it selected, so the next typed character
      // replaces it: "Rome" gives the range 0 to 4, and typing x leaves "x".
      s.edit = index >= 0 ? s.items[size_t(index)].text : std::u16string();
      s.sel_a = 0;
      s.sel_b = s.edit.size();
    }
    return true;
  });
  if (combo && changed) {
    // Takes a copy under the lock and uses it outside, so DefWindowProcW runs unlocked on a string
    // that stays alive for the call.
    std::u16string e = with(h, [](ListState& s) { return s.edit; });
    DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(e.c_str()));
  }
  if (changed) InvalidateRect(h, nullptr, TRUE);
  return ok;
}

// Runs once, at WM_CREATE. Without an owner-draw style or a parent the default heights stay.
void measure(HWND h, bool combo) {
  DWORD st = style_of(h);
  DWORD od = combo ? (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE) : LBS_OWNERDRAWFIXED;
  if (!(st & od)) return;
  HWND parent = GetParent(h);
  if (!parent) return;
  // Fixed owner-drawn lists ask once for the items and, for a combo, once for the edit part (-1).
  for (int id : combo ? std::vector<int>{-1, 0} : std::vector<int>{0}) {
    // The height starts at 13, so a parent that leaves the structure alone gives 13 for the part
    // asked about, the edit part included.
    MEASUREITEMSTRUCT mi{UINT(combo ? ODT_COMBOBOX : ODT_LISTBOX), UINT(GetDlgCtrlID(h)), UINT(id), 0, 13, 0};
    SendMessageW(parent, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
    with(h, [&](ListState& s) {
      (id == -1 ? s.edit_height : s.item_height) = int(mi.itemHeight);
      return 0;
    });
  }
}

LRESULT CALLBACK listbox_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  LRESULT r;
  // Comes first, so a message served by common() never reaches the switch below.
  if (common(h, false, m, w, l, r)) return r;
  DWORD st = style_of(h);
  switch (m) {
    case WM_CREATE:
      measure(h, false);
      return 0;
    case WM_NCDESTROY: {
      // This is the last message a window gets. Erasing earlier would let the next message create
      // a fresh entry for the dying window.
      std::lock_guard lk(lmu());
      lists().erase(h);
      return 0;
    }
    case LB_SETCURSEL:
      return set_cur(h, false, int(w)) ? LRESULT(int(w)) : (int(w) == -1 ? 0 : LB_ERR);
    case LB_SETITEMHEIGHT: {
      // Accepts heights from 1 to 255. Refusing 0 also protects the division that turns a click
      // into a row.
      if (HIWORD(l) || LOWORD(l) == 0 || LOWORD(l) > 255) return LB_ERR;
      bool changed = with(h, [&](ListState& s) {
        bool c = s.item_height != int(LOWORD(l));
        s.item_height = LOWORD(l);
        return c;
      });
      if (changed) InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_GETITEMHEIGHT:
      return with(h, [](ListState& s) { return LRESULT(s.item_height); });
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      // Taken before the row is worked out, so the parent hears of the focus before any selection
      // change, and a click below the last row still focuses the list.
      SetFocus(h);
      int y = short(HIWORD(l));
      int idx = with(h, [&](ListState& s) {
        // Rows have equal height, so the row is a plain quotient: y = 30 with height 13 gives row
        // 2.
        int i = s.item_height > 0 ? y / s.item_height : -1;
        return (i >= 0 && i < int(s.items.size())) ? i : -1;
      });
      if (idx < 0) return 0;
      // Read before set_cur() overwrites the old selection. A double click sends LBN_DBLCLK
      // without another LBN_SELCHANGE, because its first press has already reported the change.
      bool changed = with(h, [&](ListState& s) { return s.cur != idx; });
      set_cur(h, false, idx);
      if ((st & LBS_NOTIFY) && changed && m == WM_LBUTTONDOWN) notify(h, LBN_SELCHANGE);
      if ((st & LBS_NOTIFY) && m == WM_LBUTTONDBLCLK) notify(h, LBN_DBLCLK);
      return 0;
    }
    case WM_KEYDOWN: {
      if (w != VK_DOWN && w != VK_UP && w != VK_HOME && w != VK_END) return 0;
      // Gives the new index, or -1 when the key changes nothing, so Down on the last item neither
      // repaints nor notifies. With no selection, Down and Up both go to item 0.
      int next = with(h, [&](ListState& s) {
        int n = int(s.items.size());
        if (n == 0) return -1;
        int c = s.cur;
        if (w == VK_DOWN) c = std::min(n - 1, c + 1);
        if (w == VK_UP) c = std::max(0, c - 1);
        if (w == VK_HOME) c = 0;
        if (w == VK_END) c = n - 1;
        return c == s.cur ? -1 : c;
      });
      if (next >= 0) {
        set_cur(h, false, next);
        if (st & LBS_NOTIFY) notify(h, LBN_SELCHANGE);
      }
      return 0;
    }
    case WM_SETFOCUS:
      if (st & LBS_NOTIFY) notify(h, LBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      if (st & LBS_NOTIFY) notify(h, LBN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE:
      // Asks the dialog code to pass arrow keys and characters here instead of using them to move
      // between controls.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// The two low style bits hold the combo's kind as one number, so they are compared as a value and
// not tested as separate flags.
bool editable(DWORD st) { return (st & 3) == CBS_DROPDOWN || (st & 3) == CBS_SIMPLE; }

// The closed box of a drop-down combo: its selection field.
int field_height(const ListState& s) { return s.edit_height + 6; }

// A drop-down combo's window is its closed box, as on Windows: the height it is made (or sized)
// with is the list's, taken only while the list is down. Closing gives the parent's pixels under
// the list back to the parent and the controls there.
void fit_combo(HWND h) {
  // A simple combo has no closed state to shrink to, so it keeps the size it was given.
  if ((style_of(h) & 3) == CBS_SIMPLE) return;
  RECT r;
  if (!GetWindowRect(h, &r)) return;
  struct {
    bool dropped;
    int want;
  } f = with(h, [&](ListState& s) {
    int now = int(r.bottom - r.top);
    // Any height other than the closed one, met while closed, is taken as the list's. A combo made
    // 200 high with edit height 16 stores 200 and shrinks to 22; dropping it brings back 200.
    if (!s.dropped && now != field_height(s)) s.list_height = now;
    return decltype(f){s.dropped, s.dropped ? std::max(s.list_height, field_height(s)) : field_height(s)};
  });
  int now = int(r.bottom - r.top);
  // Also ends the recursion: SetWindowPos leads to WM_SIZE, which calls this function again, and
  // by then the height is the wanted one.
  if (now == f.want) return;
  HWND parent = GetParent(h);
  SetWindowPos(h, nullptr, 0, 0, int(r.right - r.left), f.want, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (!f.dropped && parent && now > f.want) {
    // Both corners in the parent's client area, whichever way it is laid out.
    POINT a{r.left, r.top + f.want}, b{r.right, r.bottom};
    ScreenToClient(parent, &a);
    ScreenToClient(parent, &b);
    RECT under{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    InvalidateRect(parent, &under, TRUE);
  }
}

LRESULT CALLBACK combo_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  LRESULT r;
  if (common(h, true, m, w, l, r)) return r;
  DWORD st = style_of(h);
  switch (m) {
    case WM_CREATE:
      // Measuring comes first because the closed height is computed from the edit height it sets.
      measure(h, true);
      fit_combo(h);
      return 0;
    case WM_SIZE:
      fit_combo(h);
      return 0;
    case WM_NCDESTROY: {
      std::lock_guard lk(lmu());
      lists().erase(h);
      return 0;
    }
    case CB_SETCURSEL:
      // Clearing with -1 answers CB_ERR as well, since the index handed back is itself -1.
      return set_cur(h, true, int(w)) ? LRESULT(int(w)) : CB_ERR;
    case CB_SELECTSTRING: {
      std::u16string what = l ? u16(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
      int i = with(h, [&](ListState& s) { return find(s, int(w), what, false); });
      // No match leaves the selection and the edit text as they were.
      if (i < 0) return CB_ERR;
      set_cur(h, true, i);
      return i;
    }
    case CB_SETITEMHEIGHT: {
      if (l <= 0 || l > 255) return CB_ERR;
      bool changed = with(h, [&](ListState& s) {
        // An index of -1 addresses the edit part; any other sets the one height shared by all
        // items. The reference is used only under the lock.
        int& slot = int(w) == -1 ? s.edit_height : s.item_height;
        bool c = slot != int(l);
        slot = int(l);
        return c;
      });
      if (changed) {
        if (int(w) == -1) fit_combo(h);
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    }
    case CB_GETITEMHEIGHT:
      return with(h, [&](ListState& s) { return LRESULT(int(w) == -1 ? s.edit_height : s.item_height); });
    case CB_SHOWDROPDOWN: {
      bool was = with(h, [&](ListState& s) {
        bool b = s.dropped;
        s.dropped = w != 0;
        return b;
      });
      // Sent before the window grows, so the parent can still fill the list before it shows. The
      // state already says dropped. CBN_CLOSEUP, in turn, follows the shrinking. Asking for the
      // current state again does none of this.
      if (!was && w) notify(h, CBN_DROPDOWN);
      if (was != (w != 0)) {
        fit_combo(h);
        InvalidateRect(h, nullptr, TRUE);
      }
      if (was && !w) notify(h, CBN_CLOSEUP);
      return TRUE;
    }
    case CB_GETDROPPEDSTATE:
      return with(h, [](ListState& s) { return LRESULT(s.dropped); });
    case CB_SETDROPPEDWIDTH:
      return with(h, [&](ListState& s) {
        s.dropped_width = int(w);
        return LRESULT(w);
      });
    case CB_GETDROPPEDWIDTH:
      return with(h, [](ListState& s) { return LRESULT(s.dropped_width); });
    case CB_LIMITTEXT:
      if (!editable(st)) return FALSE;
      with(h, [&](ListState& s) {
        // Zero brings back the default limit. Text already in the edit part is not cut.
        s.limit = w == 0 ? 0x7FFFFFFE : size_t(w);
        return 0;
      });
      return TRUE;
    case CB_SETEDITSEL:
      if (!editable(st)) return CB_ERR;
      with(h, [&](ListState& s) {
        // The halves are read as signed, so -1 means the end of the text: 0 and -1 on "Paris"
        // select 0 to 5.
        int a = short(LOWORD(l)), b = short(HIWORD(l));
        size_t n = s.edit.size();
        s.sel_a = a < 0 ? n : std::min<size_t>(size_t(a), n);
        s.sel_b = b < 0 ? n : std::min<size_t>(size_t(b), n);
        // Keeps the start at or before the end. WM_CHAR subtracts the two as unsigned values and
        // would wrap otherwise.
        if (s.sel_a > s.sel_b) std::swap(s.sel_a, s.sel_b);
        return 0;
      });
      return TRUE;
    case CB_GETEDITSEL: {
      size_t a, b;
      with(h, [&](ListState& s) {
        a = s.sel_a;
        b = s.sel_b;
        return 0;
      });
      // Either pointer may be null. The returned value has 16 bits for each end, so positions in
      // longer text come whole only through the pointers.
      if (w) *reinterpret_cast<DWORD*>(w) = DWORD(a);
      if (l) *reinterpret_cast<DWORD*>(l) = DWORD(b);
      return MAKELONG(WORD(a), WORD(b));
    }
    case WM_SETTEXT: {
      if (!editable(st)) {
        // A drop-down list shows only its items: the text selects one.
        std::u16string what = l ? u16(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
        int i = with(h, [&](ListState& s) { return find(s, -1, what, true); });
        if (i < 0) return CB_ERR;
        set_cur(h, true, i);
        return TRUE;
      }
      std::u16string t = l ? u16(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
      // Stores the text with the caret at its end and leaves the selected item alone; an editable
      // combo does not look for a match.
      with(h, [&](ListState& s) {
        s.edit = t;
        s.sel_a = s.sel_b = t.size();
        return 0;
      });
      DefWindowProcW(h, m, w, l);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case WM_GETTEXT: {
      // Works for a drop-down list too, since set_cur() copies the selected item's text into edit.
      std::u16string t = with(h, [](ListState& s) { return s.edit; });
      return copy_text(t, w, l);
    }
    case WM_GETTEXTLENGTH:
      return with(h, [](ListState& s) { return LRESULT(s.edit.size()); });
    case WM_CHAR: {
      // Typing in the edit part clears the selection and is the only source of CBN_EDITCHANGE.
      if (!editable(st)) return 0;
      WCHAR c = WCHAR(w);
      bool done = with(h, [&](ListState& s) {
        size_t a = std::min(s.sel_a, s.edit.size()), b = std::min(s.sel_b, s.edit.size());
        if (c == VK_BACK) {
          // Backspace without a selection takes the character before the caret: "abc" with the
          // caret at 3 erases 2 to 3. At position 0 the range stays empty and the key does
          // nothing.
          if (a == b && a > 0) --a;
          if (a == b) return false;
          s.edit.erase(a, b - a);
        } else {
          if (c < 0x20) return false;
          // Counts the text as it would be after the selection is replaced. With a limit of 5,
          // typing over a fully selected "Paris" gives 1 and passes, while adding to it gives 6
          // and is refused.
          if (s.edit.size() - (b - a) + 1 > s.limit) return false;
          s.edit.replace(a, b - a, 1, c);
          ++a;
        }
        s.sel_a = s.sel_b = a;
        // Typed text no longer stands for an item, even if it happens to spell one.
        s.cur = -1;
        return true;
      });
      if (!done) return 0;
      std::u16string t = with(h, [](ListState& s) { return s.edit; });
      // Bypasses this procedure's own WM_SETTEXT, which would move the caret to the end of the
      // text.
      DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
      InvalidateRect(h, nullptr, TRUE);
      notify(h, CBN_EDITUPDATE);
      notify(h, CBN_EDITCHANGE);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      bool dropped = with(h, [](ListState& s) { return s.dropped; });
      if (!dropped) {
        SendMessageW(h, CB_SHOWDROPDOWN, TRUE, 0);
      } else {
        // The parent hears that the choice was dropped before it hears CBN_CLOSEUP from the
        // message sent next.
        notify(h, CBN_SELENDCANCEL);
        SendMessageW(h, CB_SHOWDROPDOWN, FALSE, 0);
      }
      return 0;
    }
    case WM_SETFOCUS:
      notify(h, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS: {
      // An open list is cancelled and closed first, so CBN_KILLFOCUS comes after CBN_SELENDCANCEL
      // and CBN_CLOSEUP.
      bool dropped = with(h, [](ListState& s) { return s.dropped; });
      if (dropped) {
        notify(h, CBN_SELENDCANCEL);
        SendMessageW(h, CB_SHOWDROPDOWN, FALSE, 0);
      }
      notify(h, CBN_KILLFOCUS);
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | (editable(st) ? DLGC_WANTCHARS | DLGC_HASSETSEL : 0);
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// Compares without regard to case. An invalid window gives no name and so counts as no match.
bool is_class(HWND h, const char16_t* name) {
  WCHAR buf[32];
  return GetClassNameW(h, buf, 32) > 0 && iequal16(u16(buf), name);
}

}  // namespace

void register_lists() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK to be produced from mouse input; without it a second
  // press arrives as another WM_LBUTTONDOWN.
  wc.style = CS_DBLCLKS | CS_PARENTDC;
  wc.lpfnWndProc = listbox_proc;
  wc.lpszClassName = u"LISTBOX";
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  add_system_class(wc);
  wc.lpfnWndProc = combo_proc;
  wc.lpszClassName = u"COMBOBOX";
  add_system_class(wc);
}

}  // namespace winp::user

namespace winp::ui {

using namespace winp::user;

// Plays a user's pick: open, select, confirm, close. closeup_first puts CBN_SELCHANGE after
// CBN_CLOSEUP instead of before CBN_SELENDOK. Returns false, with nothing sent to the parent, for
// another class or a bad index.
bool combo_pick(HWND combo, int index, bool closeup_first) {
  if (!is_class(combo, u"COMBOBOX")) return false;
  int n = int(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  if (index < 0 || index >= n) return false;
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  // Must be read before set_cur(); picking the item already selected sends no CBN_SELCHANGE.
  bool changed = SendMessageW(combo, CB_GETCURSEL, 0, 0) != index;
  set_cur(combo, true, index);
  if (!closeup_first && changed) notify(combo, CBN_SELCHANGE);
  notify(combo, CBN_SELENDOK);
  SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  if (closeup_first && changed) notify(combo, CBN_SELCHANGE);
  return true;
}

bool combo_cancel(HWND combo) {
  if (!is_class(combo, u"COMBOBOX")) return false;
  // Opens the list first, so a closed combo also goes through the full drop-down, cancel and
  // close-up sequence.
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  notify(combo, CBN_SELENDCANCEL);
  SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  return true;
}

bool list_pick(HWND list, int index, bool double_click) {
  if (!is_class(list, u"LISTBOX")) return false;
  int n = int(SendMessageW(list, LB_GETCOUNT, 0, 0));
  if (index < 0 || index >= n) return false;
  int hgt = int(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
  // Aims at the middle of the row: index 2 with height 13 gives y = 32, which the click handler
  // divides back to 2.
  LPARAM at = MAKELPARAM(2, index * hgt + hgt / 2);
  SendMessageW(list, WM_LBUTTONDOWN, 0, at);
  SendMessageW(list, WM_LBUTTONUP, 0, at);
  if (double_click) SendMessageW(list, WM_LBUTTONDBLCLK, 0, at);
  return true;
}

}  // namespace winp::ui
