// The layout page.
#include "layout.h"

#include "advanced.h"
#include "basic_page.h"
#include "framework.h"
#include "language.h"
#include "resource_string.h"
#include "routines.h"

#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// The basic page's two-sided-allowed flag.
void SetDuplexAllowed(bool allowed) {
  // A thread without a basic page object skips this quietly; the flag lives in that object, not in
  // the settings.
  if (BasicPage* basic = ThreadBasicPage()) basic->duplex_allowed = allowed ? 1 : 0;
}

// The two arrays run in parallel: the position in the pages list is the index into both, so
// position 3 is the value 9 with string 145. A new entry has to go into both, and into the loops
// and the 1..4 test that count on five.
constexpr int kPagesValues[] = {1, 2, 4, 9, 22};
constexpr UINT kPagesStrings[] = {195, 143, 144, 145, 147};
// Pairs of a string id and the PageOrder value kept with it. For two pages the values 0 and 1
// equal the list positions, which is why OrderPosition can use the value as a position there. For
// the other layouts they run from 2 to 5.
constexpr UINT kOrderPortrait[] = {154, 0, 155, 1};
constexpr UINT kOrderLandscape[] = {410, 0, 412, 1};
constexpr UINT kOrderFour[] = {150, 2, 151, 3, 152, 4, 153, 5};

// ---- the preview tables ----
// The layout table: what the pages name, and a bitmap of our own for every other place a
// layout can reach; places no layout reaches hold none.
std::array<WORD, 256> MakeLayoutTable() {
  // The place of a bitmap is order + 4 * (column + 4 * inner), the same sum LayoutPreviewBitmap
  // makes. Inner packs mixed + 2 * turned + 4 * landscape + 8 * border, which gives its 16 values.
  std::array<WORD, 256> t{};
  for (int inner = 0; inner < 16; ++inner)
    for (int column = 0; column < 4; ++column) {
      // Column 0 is two pages and has two orders, column 3 is the value 22 and has one, and the
      // four- and nine-page columns have four. The places left over stay 0, which the lookup
      // passes on as "no bitmap".
      int orders = column == 0 ? 2 : column == 3 ? 1 : 4;
      for (int order = 0; order < orders; ++order) {
        // For example inner 1, column 2, order 3 gives 3 + 4 * (2 + 4 * 1) = 27, so the id is
        // 7027.
        int i = order + 4 * (column + 4 * inner);
        t[i] = static_cast<WORD>(7000 + i);
      }
    }
  // These replace the first 13 places, all of inner 0: portrait, no border, not turned, not mixed.
  // The two zeros keep the unused orders of the two-page column empty.
  const WORD quoted[] = {847, 839, 0, 0, 835, 857, 851, 876, 831, 800, 813, 812, 860};
  for (int i = 0; i < 13; ++i) t[i] = quoted[i];
  return t;
}
const std::array<WORD, 256> kLayoutTable = MakeLayoutTable();

std::array<WORD, 24> MakePosterTable() {
  // 24 places are 3 poster types, 2 crop mark settings, turned or not, and 2 orientations. The
  // first three, portrait without crop marks and not turned, then get ids of their own.
  std::array<WORD, 24> t{};
  for (int i = 0; i < 24; ++i) t[i] = static_cast<WORD>(7300 + i);
  t[0] = 144;
  t[1] = 148;
  t[2] = 154;
  return t;
}
const std::array<WORD, 24> kPosterTable = MakePosterTable();

// ---- settings ----

WORD Get16(const UiContext* c, const char* name, WORD otherwise = 0) {
  // The fallback counts only when the read fails; a stored 0 comes back as 0. The value is
  // unsigned, so a stored -1 reads as 65535 here.
  WORD v = 0;
  return GetPrivateField(c, name, &v, sizeof v) == S_OK ? v : otherwise;
}
void Set16(UiContext* c, const char* name, WORD value) { SetPrivateField(c, name, &value, sizeof value); }

int MultipleUp(const UiContext* c) { return Get16(c, "MultipleUp", 1); }
int PageOrder(const UiContext* c) { return Get16(c, "PageOrder"); }
int PageBorder(const UiContext* c) { return Get16(c, "PageBorder"); }
int Negative(const UiContext* c) { return Get16(c, "Negative"); }
// The zoom is read straight from the private settings, and a context without them counts as 100
// percent. The callers of SetScale in this page pass 25 to 400, which fits the WORD.
int Scale(const UiContext* c) { return c && c->priv ? c->priv->scale : 100; }
void SetScale(UiContext* c, int v) {
  if (c && c->priv) c->priv->scale = static_cast<WORD>(v);
}
// Starts as portrait, so a read that writes nothing still answers 1. Callers that choose between
// two layouts test for 2 and treat any other value as portrait.
int Orientation(UiContext* c) {
  SHORT o = 1;
  GetPublicField(c, DM_ORIENTATION, &o);
  return o;
}

HMODULE Language(const UiContext* c) { return c && c->language ? c->language : ProcessLanguageLibrary(); }

// LoadStringW gives 0 for an id the library does not have, which lets the callers keep the text of
// the dialog template instead of blanking it.
bool HasString(HMODULE library, UINT id, WCHAR* text, int capacity) {
  return library && LoadStringW(library, id, text, capacity) > 0;
}

void SetLabel(HWND page, int control, HMODULE library, UINT id) {
  WCHAR text[512];
  HWND w = GetDlgItem(page, control);
  if (w && HasString(library, id, text, 512)) SetWindowTextW(w, text);
}

// The object belongs to the calling thread and is made on first use. It can be null, so the
// handlers test it before they touch a control.
LayoutPage* PageObject() { return static_cast<LayoutPage*>(GetLayoutPage()); }

// Tells the property sheet that the page has unsaved changes, which enables its Apply button.
void Changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }

// Only marks the control for painting. The drawing comes later through WM_DRAWITEM and reads the
// settings as they are then, so a setting stored after this call in the same handler still shows.
void Redraw(HWND page, int control) { InvalidateRect(GetDlgItem(page, control), nullptr, TRUE); }

// Language string 5005 of the process's language library, cut to 23 characters.
void WriteModifiedName(UiContext* c) {
  if (!c || !c->priv) return;
  WCHAR name[130] = {};
  // The process's library comes first and the context's second, the reverse of Language.
  HMODULE library = ProcessLanguageLibrary() ? ProcessLanguageLibrary() : c->language;
  LoadResourceString(library, 5005, name, 130);
  name[23] = 0;
  // The whole field is cleared first, so that no tail of a longer earlier name stays behind the
  // new one.
  std::memset(c->priv->FavoriteName, 0, sizeof c->priv->FavoriteName);
  std::memcpy(c->priv->FavoriteName, name, std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
}

// Answers 0 and shows nothing when there is no language library. PagesChanged ignores the answer
// and refuses the choice whether or not the box came up.
int Warn(HWND page, const UiContext* c, UINT text_id) {
  HMODULE library = Language(c);
  if (!library) return 0;
  WCHAR text[520], caption[520];
  LoadResourceString(library, text_id, text, 520);
  LoadResourceString(library, 5004, caption, 520);
  UINT rtl = LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0;
  return MessageBoxW(page, text, caption, MB_ICONWARNING | rtl);
}

// The pages list's position of a MultipleUp value; one page per sheet for any other.
int PagesPosition(int value) {
  // For example 9 gives position 3 and 22 gives 4, while an unlisted value such as 3 gives 0.
  for (int i = 0; i < 5; ++i)
    if (kPagesValues[i] == value) return i;
  return 0;
}

void FillOrder(HWND page, const UiContext* c, int multiple_up, int orientation) {
  // Only the two-page entries depend on the orientation, so a change of orientation has to fill
  // the list again just for that layout. One page and 22 also get the four entries, but LockRule
  // keeps the list disabled for them.
  if (multiple_up == 2) {
    FillComboFromStringIds(page, 2, orientation == 2 ? kOrderLandscape : kOrderPortrait, c);
  } else {
    FillComboFromStringIds(page, 4, kOrderFour, c);
  }
}

// The order list's position for PageOrder: by position with two pages, by value otherwise;
// the first entry when nothing matches.
int OrderPosition(const LayoutPage* p, int multiple_up, int page_order) {
  // With four pages, PageOrder 3 is found by its value at position 1. The count guards the
  // two-page case, where a stored 5 would point past the two entries and falls back to 0.
  int count = static_cast<int>(SendMessageW(p->order.window(), CB_GETCOUNT, 0, 0));
  int at = multiple_up == 2 ? page_order : p->order.ComboFindData(page_order);
  return at >= 0 && at < count ? at : 0;
}

// Zoom and several pages, 22 or Negative exclude each other: the box is disabled, the warning icon
// with its tool tip appears and the zoom goes back to 100. The earlier zoom is not kept, so Unlock
// cannot bring it back.
void Lock(LayoutPage* p, UiContext* c) {
  EnableWindow(p->zoom.window(), FALSE);
  ShowWindow(GetDlgItem(p->dialog, 1452), SW_SHOW);
  p->zoom.SetValue(100);
  // The box's change handling stores 100 as well; a box that raises no change still gets it.
  SetScale(c, 100);
}

void Unlock(LayoutPage* p) {
  EnableWindow(p->zoom.window(), TRUE);
  ShowWindow(GetDlgItem(p->dialog, 1452), SW_HIDE);
}

// Sets which controls can be used for a page count that the caller passes in. With 4 the order and
// border lists are on and the zoom is locked; with 22 the lists are off and the zoom is locked;
// with 1 the lists are off and the zoom is free unless Negative is set.
void LockRule(LayoutPage* p, UiContext* c, int multiple_up) {
  bool several = multiple_up >= 2 && multiple_up <= 20;
  p->order.Enable(several);
  p->border.Enable(several);
  EnableWindow(GetDlgItem(p->dialog, 1047), several);
  EnableWindow(GetDlgItem(p->dialog, 1409), several);
  if (several) {
    Lock(p, c);
    return;
  }
  // Resets only what the list shows. Callers that change the layout store PageBorder 0 themselves.
  SendMessageW(p->border.window(), CB_SETCURSEL, 0, 0);
  if (multiple_up == 22 || Negative(c))
    Lock(p, c);
  else
    Unlock(p);
}

void Initialise(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p) return;
  p->dialog = page;
  // Setting the zoom box's text raises EN_CHANGE, and this flag makes ZoomEdited and ZoomLeft
  // ignore it. Without it, filling the page would count as an edit by the user. Selecting combo
  // entries by message raises no CBN_SELCHANGE and needs no such guard.
  p->initialising = true;
  HMODULE library = Language(c);
  WCHAR title[260];
  if (HasString(library, 126, title, 260)) SetWindowTextW(page, title);
  static const UINT kLabels[][2] = {{1408, 4020}, {1409, 4021}, {1043, 1204}, {1410, 4022}, {1443, 407},
                                    {1411, 1057}, {1125, 4023}, {1240, 4024}, {1047, 1015}, {1064, 1011},
                                    {1413, 4046}, {1454, 6006}};
  for (const auto& l : kLabels) SetLabel(page, static_cast<int>(l[0]), library, l[1]);
  HMODULE bitmaps = c ? c->bitmaps : nullptr;
  for (const auto& pic : {std::pair<int, int>{1450, 4026}, {1449, 4027}}) {
    HBITMAP b = bitmaps ? LoadBitmapW(bitmaps, MAKEINTRESOURCEW(pic.second)) : nullptr;
    if (!b) continue;
    // STM_SETIMAGE returns the picture the control held before, and that one is freed here. The
    // new one stays with the control until ReleasePictures.
    HGDIOBJ old = reinterpret_cast<HGDIOBJ>(
        SendMessageW(GetDlgItem(page, pic.first), STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(b)));
    if (old) DeleteObject(old);
  }

  p->pages.Attach(page, 1044);
  p->order.Attach(page, 1046);
  p->border.Attach(page, 1393);
  p->orientation.Attach(page, 1125);
  p->landscape.Attach(page, 1240);
  p->portrait.Attach(page, 1125);
  p->orientation.AddOption(&p->landscape);
  p->orientation.AddOption(&p->portrait);
  // Only a starting choice; the orientation from the settings is selected further down.
  p->orientation.Select(1125);
  p->zoom.Attach(page, 1025);
  p->zoom.maximum = 400;
  // Just under 25, so that 25 itself lies inside the range even under a strict comparison.
  p->zoom.minimum = 24.99999f;
  p->zoom.max_decimals = 0;
  p->zoom.max_length = 3;
  // This limits what the user types, not text set by the program; 400 is the longest value
  // allowed.
  SendMessageW(p->zoom.window(), EM_LIMITTEXT, 3, 0);

  SendMessageW(p->pages.window(), CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < 5; ++i) {
    WCHAR text[512];
    LoadResourceString(library, kPagesStrings[i], text, 512);
    LRESULT at = SendMessageW(p->pages.window(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    // CB_ADDSTRING answers a negative value on failure, and such an entry gets no data.
    // PagesChanged takes the value by position from kPagesValues, so the entries must stay in that
    // order.
    if (at >= 0) SendMessageW(p->pages.window(), CB_SETITEMDATA, at, kPagesValues[i]);
  }
  const int orientation = Orientation(c);
  // Fills the entries without selecting one. Refresh selects when the page becomes active, or
  // DrawList does when it finds no selection.
  FillOrder(page, c, MultipleUp(c), orientation);
  SendMessageW(p->border.window(), CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < 2; ++i) {
    WCHAR text[512];
    // Strings 4028 and 4029 get the data 0 and 1, so a border entry's position and its PageBorder
    // value are the same.
    LoadResourceString(library, 4028 + i, text, 512);
    LRESULT at = SendMessageW(p->border.window(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    if (at >= 0) SendMessageW(p->border.window(), CB_SETITEMDATA, at, i);
  }
  p->zoom.SetValue(Scale(c));
  p->orientation.Select(orientation == 2 ? 1240 : 1125);

  InitWarningIcon(page, 1452, c);
  p->zoom_tip = CreateToolTip(page, 1452, c);
  ShowWindow(GetDlgItem(page, 1454), SW_HIDE);
  // Only the box's state is set here. The icon and the return to 100 percent come with Lock, from
  // Refresh.
  EnableWindow(p->zoom.window(), MultipleUp(c) <= 1 && Negative(c) == 0);
  p->initialising = false;
}

// Brings the controls in line with the settings, which other pages may have changed meanwhile. The
// zoom box is written while the initialising flag is up, so this does not count as an edit.
void Refresh(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  p->initialising = true;
  const int mu = MultipleUp(c);
  const int pages_at = PagesPosition(mu);
  SendMessageW(p->pages.window(), CB_SETCURSEL, pages_at, 0);
  SendMessageW(p->order.window(), CB_SETCURSEL, OrderPosition(p, mu, PageOrder(c)), 0);
  int border_at = p->border.ComboFindData(PageBorder(c));
  SendMessageW(p->border.window(), CB_SETCURSEL, border_at >= 0 ? border_at : 0, 0);
  const int shown = kPagesValues[pages_at];
  p->order.Enable(shown != 1);
  p->border.Enable(shown != 1);
  p->zoom.SetValue(Scale(c));
  p->orientation.Select(Orientation(c) == 2 ? 1240 : 1125);
  const bool booklet = c->priv && c->priv->BookletFlag == 1;
  CheckDlgButton(page, 1454, booklet ? BST_CHECKED : BST_UNCHECKED);
  p->pages.Enable(!booklet);
  // Has the last word over the Enable calls above: for 22 they turn the order and border lists on,
  // and this turns them off again.
  LockRule(p, c, mu);
  // Wider than LockRule, which locks only 2 to 20 and 22. A stored MultipleUp of 25 is unlocked
  // there and locked here.
  if (Negative(c) || mu >= 2)
    Lock(p, c);
  else
    Unlock(p);
  p->initialising = false;
}

// Takes the chosen entry, tests it against the settings it cannot go with, and stores it only when
// every test passes. A refused choice leaves MultipleUp as it was, and DrawList shows the stored
// value in the closed box even if the list's own selection differs.
void PagesChanged(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  LRESULT at = SendMessageW(p->pages.window(), CB_GETCURSEL, 0, 0);
  if (at < 0) return;  // no selection: no value to take
  const int value = at >= 1 && at <= 4 ? kPagesValues[at] : 1;
  if (value == 22) {
    // dmDuplex 2 and 3 are the two-sided values of a DEVMODE; a 5 in the public or the private
    // settings counts as two-sided too.
    const bool two_sided = (c->pub && (c->pub->dmDuplex == 2 || c->pub->dmDuplex == 3 || c->pub->dmDuplex == 5)) ||
                           (c->priv && c->priv->Duplex == 5);
    if (two_sided) {
      if (c->language) ShowDuplexPosterWarning(page, c);
      // The layout falls back to one page even when no language library is there to show the
      // warning. Border and order are cleared with it, as they mean nothing for a single page.
      Set16(c, "MultipleUp", 1);
      Set16(c, "PageBorder", 0);
      Set16(c, "PageOrder", 0);
      FillOrder(page, c, 1, Orientation(c));
      LockRule(p, c, 1);
      SendMessageW(p->order.window(), CB_SETCURSEL, 0, 0);
      SendMessageW(p->pages.window(), CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
      SendMessageW(p->border.window(), CB_SETCURSEL, 0, 0);
      Redraw(page, 1067);
      WriteModifiedName(c);
      Changed(page);
      return;
    }
    // A watermark also rules out 22, but here the old layout stays in place.
    if (c->priv && c->priv->WatermarkData.Index > 0) {
      if (c->language) ShowWarningByKind(page, c, 1);
      return;
    }
    SetDuplexAllowed(false);
  } else {
    SetDuplexAllowed(true);
  }
  // With Negative set, the two-, four- and nine-page layouts are refused; one page and 22 go on,
  // with the zoom held at 100.
  if (Negative(c) == 1) {
    if (value == 2 || value == 4 || value == 9) {
      Warn(page, c, 5048);
      return;
    }
    Lock(p, c);
  }
  // A zoom other than 100 allows one page only. At 50 percent a choice of 4 brings text 5044 and a
  // choice of 22 text 5045, and MultipleUp stays unchanged.
  if (Scale(c) != 100 && value != 1) {
    Warn(page, c, value == 22 ? 5045 : 5044);
    return;
  }
  if (value == MultipleUp(c)) return;
  Set16(c, "MultipleUp", static_cast<WORD>(value));
  Set16(c, "PageOrder", 0);
  if (value == 1 || value == 22) {
    Set16(c, "PageBorder", 0);
    SendMessageW(p->border.window(), CB_SETCURSEL, 0, 0);
  }
  FillOrder(page, c, value, Orientation(c));
  // Four and nine pages number their orders from 2, so their first entry is stored as 2. The 0
  // stored above is right for the other layouts.
  if (value == 4 || value == 9) Set16(c, "PageOrder", 2);
  LockRule(p, c, value);
  SendMessageW(p->order.window(), CB_SETCURSEL, 0, 0);
  // With the selection emptied, the next draw arrives with a negative item, and DrawList then
  // selects the entry that matches the stored value.
  SendMessageW(p->pages.window(), CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  WriteModifiedName(c);
  Redraw(page, 1046);
  Redraw(page, 1067);
  Changed(page);
}

void OrderOrBorderChanged(HWND page, UiContext* c, int control) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  const ControlWrapper& list = control == 1046 ? static_cast<ControlWrapper&>(p->order) : p->border;
  LRESULT at = SendMessageW(list.window(), CB_GETCURSEL, 0, 0);
  if (at < 0) return;
  int value = static_cast<int>(at);
  const char* name = "PageBorder";
  if (control == 1046) {
    name = "PageOrder";
    // With two pages the position itself is the setting; otherwise the entry's data is. The third
    // entry with nine pages stores 4, the second with two pages stores 1. For the border list with
    // two pages or more, position and data agree at 0 and 1.
    if (MultipleUp(c) != 2) value = static_cast<int>(SendMessageW(list.window(), CB_GETITEMDATA, at, 0));
  }
  if (value == Get16(c, name)) return;
  Set16(c, name, static_cast<WORD>(value));
  WriteModifiedName(c);
  Redraw(page, 1067);
  Changed(page);
}

void OrientationChosen(HWND page, UiContext* c, int control) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  const int value = control == 1240 ? 2 : 1;
  // A click on the button already in force changes nothing, so the order is not reset and the
  // sheet is not marked as changed.
  if (Orientation(c) == value) return;
  SetPublicField(c, DM_ORIENTATION, static_cast<SHORT>(value));
  p->orientation.Select(control);
  Redraw(page, 1046);
  Redraw(page, 1067);
  Redraw(page, 1044);
  WriteModifiedName(c);
  // The two-page entries read differently in each orientation, so the list is filled anew and the
  // order returns to its first entry.
  if (MultipleUp(c) == 2) {
    FillOrder(page, c, 2, value);
    SendMessageW(p->order.window(), CB_SETCURSEL, 0, 0);
    Set16(c, "PageOrder", 0);
    Redraw(page, 1067);
  }
  Changed(page);
}

// Runs on each change of the text and stores a zoom as soon as it is usable. On the way to 400,
// the 4 is below 25 and is left alone, while 40 and 400 are stored if the box's checks pass.
void ZoomEdited(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c || p->initialising || !p->zoom.window()) return;
  if (p->zoom.LiveCheck() <= 0) return;
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(p->zoom.window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  if (p->zoom.ParseValue(&v, text) <= 0) return;
  if (v >= 25 && v <= 400 && v != Scale(c)) {
    SetScale(c, static_cast<int>(v));
    Redraw(page, 1067);
    Changed(page);
  }
}

// Runs when the box loses the focus and settles the value: it is clamped, so a remaining 4 becomes
// 25, and written back into the box.
void ZoomLeft(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c || p->initialising || !p->zoom.window()) return;
  if (p->zoom.Validate() <= 0) return;
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(p->zoom.window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  if (p->zoom.ParseValue(&v, text) <= 0) return;
  // The last good text put back into an emptied box may be a zoom still being typed.
  v = std::clamp(v, 25LL, 400LL);
  if (v != Scale(c)) {
    SetScale(c, static_cast<int>(v));
    Changed(page);
    WriteModifiedName(c);
    Redraw(page, 1067);
  }
  // Written after the setting is stored, so the EN_CHANGE it may raise finds an equal value and
  // stores nothing more.
  p->zoom.SetValue(v);
}

// True to keep the user on the page.
bool KillActive(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c || !c->priv) return false;
  // The zoom text is checked only for a one-page layout with ScaleFlag 2; in other cases the user
  // may leave at once.
  if (MultipleUp(c) > 1 || c->priv->ScaleFlag != 2) return false;
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(p->zoom.window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  // A text without a leading number, or one such as 20 or 500, keeps the user on the page.
  if (!ParseZoomText(text, &v) || v < 25 || v > 400) return true;
  if (v != c->priv->ScaleRadio) {
    c->priv->ScaleRadio = static_cast<LONG>(v);
    Changed(page);
    p->zoom.SetValue(v);
  }
  return false;
}

// The text is built in the page object rather than on the stack, so that it outlives this call
// while the tool tip shows it. It gives the reasons for the locked zoom: Negative, several pages,
// or both joined by string 408.
void AnswerZoomTip(NMTTDISPINFOW* info, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p) return;
  p->tip_text[0] = 0;
  const bool negative = Negative(c) == 1, several = MultipleUp(c) != 1;
  HMODULE library = Language(c);
  auto append = [&](UINT id) {
    WCHAR part[512];
    LoadResourceString(library, id, part, 512);
    size_t have = std::char_traits<char16_t>::length(p->tip_text);
    // Room is kept for the closing zero; a part that does not fit is cut instead of running past
    // the buffer.
    size_t add = std::min(std::char_traits<char16_t>::length(part), std::size(p->tip_text) - 1 - have);
    std::memcpy(p->tip_text + have, part, add * sizeof(WCHAR));
    p->tip_text[have + add] = 0;
  };
  if (negative) append(5047);
  if (negative && several) append(408);
  if (several) append(5043);
  AnswerToolTip(info, p->tip_text);
}

int ScreenItemHeight(HWND window) {
  HDC dc = GetDC(window);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(window, dc);
  // Twelve points in pixels: 16 at 96 dpi and 25 at 150 dpi.
  return dpi * 12 / 72;
}

void DrawList(UiContext* c, const DRAWITEMSTRUCT* draw) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  const int mu = MultipleUp(c);
  const int mu_at = PagesPosition(mu);
  // Windows passes -1 as the item when the list has no selection.
  if (static_cast<int>(draw->itemID) < 0) {
    // No selection: select what the settings say (one page per sheet when they match no
    // entry, so that the list does not redraw for ever) and draw again.
    if (draw->CtlID == 1044)
      SendMessageW(draw->hwndItem, CB_SETCURSEL, mu_at, 0);
    else
      SendMessageW(draw->hwndItem, CB_SETCURSEL, OrderPosition(p, mu, PageOrder(c)), 0);
    InvalidateRect(draw->hwndItem, nullptr, TRUE);
    // Below 150 dpi this draw ends here and the invalidated list is drawn again; from 150 dpi on,
    // the drawing also goes on now.
    if (ScreenItemHeight(draw->hwndItem) < 25) return;
  }
  HBITMAP picture = nullptr;
  WCHAR text[256] = {};
  if (draw->CtlID == 1044) {
    LRESULT selected = SendMessageW(draw->hwndItem, CB_GETCURSEL, 0, 0);
    // The closed box must show the stored layout, not a choice that was refused or is not stored
    // yet, so the text of the matching entry is fetched for it.
    if ((draw->itemState & ODS_COMBOBOXEDIT) && selected != mu_at) {
      LRESULT len = SendMessageW(draw->hwndItem, CB_GETLBTEXTLEN, mu_at, 0);
      if (len >= 0 && len < 256) SendMessageW(draw->hwndItem, CB_GETLBTEXT, mu_at, reinterpret_cast<LPARAM>(text));
    } else if (!(draw->itemState & ODS_COMBOBOXEDIT) && static_cast<int>(draw->itemID) > 0 &&
               static_cast<int>(draw->itemID) != mu_at && c->priv &&
               (c->priv->OverlayFlag || c->priv->WatermarkLock)) {
      // In the dropped list, entries other than the first and the current one carry this picture
      // while OverlayFlag or WatermarkLock is set.
      if (c->language) picture = LoadBitmapW(c->language, MAKEINTRESOURCEW(118));
    }
  }
  DrawComboItem(draw, picture, text);
  if (picture) DeleteObject(picture);
}

void DrawPreview(UiContext* c, const DRAWITEMSTRUCT* draw) {
  if (!c || !c->priv) return;
  LayoutValues v;
  v.multiple_up = c->priv->MultipleUp;
  v.page_order = c->priv->PageOrder;
  v.page_border = c->priv->PageBorder;
  v.mixed_orient = c->priv->MixedOrient;
  v.rotate = c->priv->Rotate;
  v.poster_print = c->priv->PosterPrint;
  v.poster_type = c->priv->PosterType;
  v.crop_marks = c->priv->CropMarks;
  // Without public settings the preview is drawn as portrait.
  v.orientation = c->pub ? c->pub->dmOrientation : 1;
  const int id = LayoutPreviewBitmap(v);
  if (!id || !c->bitmaps) return;
  HBITMAP bitmap = LoadBitmapW(c->bitmaps, MAKEINTRESOURCEW(id));
  if (!bitmap) return;
  // Drawn from the top left corner of the control, at the stored zoom.
  DrawZoomedBitmap(draw->hDC, draw->rcItem.left, draw->rcItem.top, bitmap, c->priv->scale);
  DeleteObject(bitmap);
}

void DrawPicture(UiContext* c, const DRAWITEMSTRUCT* draw) {
  if (!c || !c->bitmaps) return;
  if (LanguageIsRightToLeft() && (draw->CtlID == 1387 || draw->CtlID == 1412)) return;
  const int id = draw->CtlID == 1387 ? 4026 : draw->CtlID == 1388 ? 901 : 4027;
  HBITMAP bitmap = LoadBitmapW(c->bitmaps, MAKEINTRESOURCEW(id));
  if (!bitmap) return;
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof info, &info)) {
    const RECT& r = draw->rcItem;
    // Centres the picture. In an area 40 wide, a picture 30 wide starts 5 in; a wider one gets a
    // negative offset and sticks out evenly on both sides.
    LONG x = r.left + ((r.right - r.left) - info.bmWidth) / 2;
    LONG y = r.top + ((r.bottom - r.top) - info.bmHeight) / 2;
    RECT dest{x, y, x + info.bmWidth, y + info.bmHeight};
    StretchMaskedBitmap(draw->hDC, bitmap, &dest, 0xCED3D6);
  }
  DeleteObject(bitmap);
}

void OpenAdvanced(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  HANDLE actctx = ProcessActivationContext();
  ULONG_PTR cookie = 0;
  // The dialog is created under the process's activation context, and the cookie is given back
  // only if the activation worked, since the calls must pair up.
  const bool active = actctx != INVALID_HANDLE_VALUE && ActivateActCtx(actctx, &cookie);
  DialogBoxParamW(Language(c), MAKEINTRESOURCEW(1049), page, AdvancedDialogProc, reinterpret_cast<LPARAM>(c));
  if (active) DeactivateActCtx(0, cookie);
  // The dialog is modal and can change the settings, so Negative is read again after it closes and
  // the zoom is locked or freed to match.
  if (Negative(c) == 1 || MultipleUp(c) > 1)
    Lock(p, c);
  else
    Unlock(p);
  Changed(page);
}

void Defaults(HWND page, UiContext* c) {
  LayoutPage* p = PageObject();
  if (!p || !c) return;
  p->orientation.Select(Orientation(c) == 2 ? 1240 : 1125);
  p->zoom.SetValue(Scale(c));
  SendMessageW(p->pages.window(), CB_SETCURSEL, 0, 0);
  Set16(c, "MultipleUp", 1);
  LockRule(p, c, 1);
  SendMessageW(p->order.window(), CB_SETCURSEL, 0, 0);
  Set16(c, "PageOrder", 0);
  Set16(c, "PageBorder", 0);
  SendMessageW(p->border.window(), CB_SETCURSEL, 0, 0);
  CheckDlgButton(page, 1125, BST_CHECKED);
  CheckDlgButton(page, 1240, BST_UNCHECKED);
  SetPublicField(c, DM_ORIENTATION, 1);
  p->zoom.SetValue(100);
  SetScale(c, 100);
  Unlock(p);
  // Negative is not among the settings reset here, so it may still hold the zoom locked after the
  // Unlock above.
  if (Negative(c)) Lock(p, c);
  SendMessageW(p->zoom.window(), EM_SETREADONLY, FALSE, 0);
  Redraw(page, 1044);
  if (c->priv) c->priv->BookletFlag = 0;
  CheckDlgButton(page, 1454, BST_UNCHECKED);
  // Refresh turns the pages list off for a booklet; with BookletFlag cleared it has to come back
  // on.
  p->pages.Enable(true);
  Redraw(page, 1067);
  Changed(page);
  SetFocus(GetDlgItem(page, 1064));
}

DWORD HelpTopic(int control) {
  switch (control) {
    case 1044: case 1393: case 1046: case 1025: return 1172;
    case 1240: case 1125: return 1165;
    case 1413: return 1125;
    case 1064: return 2004;
    default: return 0;
  }
}

// Setting an empty image makes each control hand back the bitmap from Initialise. Destroying the
// control would not free it.
void ReleasePictures(HWND page) {
  for (int id : {1450, 1449}) {
    HGDIOBJ old = reinterpret_cast<HGDIOBJ>(SendMessageW(GetDlgItem(page, id), STM_SETIMAGE, IMAGE_BITMAP, 0));
    if (old) DeleteObject(old);
  }
}

// The initialiser runs when the module is loaded, so row 3 and the page object's kind are known
// before a sheet asks for them. The allocation is a nothrow one because PageKind wants null on
// failure, not an exception.
const bool kRegistered = [] {
  RegisterDocumentPage(3, LayoutPageProc);
  RegisterPageKind(kLayoutPlace, PageKind{[]() -> void* { return new (std::nothrow) LayoutPage; },
                                          [](void* o) { delete static_cast<LayoutPage*>(o); }});
  return true;
}();

}  // namespace

int LayoutPreviewBitmap(const LayoutValues& v) {
  const int o = v.orientation == 2 ? 2 : 1;  // 0 and anything unreadable are portrait
  // Mixed needs more than one page and a mixed_orient that names the other orientation: 1 on
  // landscape or 2 on portrait.
  const int mixed = v.multiple_up > 1 && ((o == 2 && v.mixed_orient == 1) || (o == 1 && v.mixed_orient == 2)) ? 1 : 0;
  int r = 0;
  // Works out whether the layout counts as turned. Rotate 1 turns landscape and rotate 2 turns
  // portrait, and mixed reverses either; rotate 3 always turns. Landscape with rotate 1 gives 1,
  // and 0 once it is mixed.
  switch (v.rotate) {
    case 1: r = mixed ^ (o == 2); break;
    case 2: r = mixed ^ (o == 1); break;
    case 3: r = 1; break;
    default: r = 0; break;
  }
  if (v.poster_print) {
    // These bounds keep the index inside the table: the sum runs from 12 to 2 + 3 * (1 + 2 * (1 +
    // 2 * 2)) = 35, so the places are 0 to 23.
    if (v.poster_type < 0 || v.poster_type > 2 || v.crop_marks < 0 || v.crop_marks > 1) return 0;
    const int index = v.poster_type + 3 * (v.crop_marks + 2 * (r + 2 * o));
    return kPosterTable[index - 12];  // o is 1 or 2: the table starts at 12
  }
  const int mu = v.multiple_up;
  if (mu == 2 || mu == 4 || mu == 9 || mu == 22) {
    if (v.page_border < 0 || v.page_border > 1) return 0;
    const int column = mu == 2 ? 0 : mu == 4 ? 1 : mu == 9 ? 2 : 3;
    int order = v.page_order;
    // Four and nine pages store their order as 2 to 5, which becomes 0 to 3. A stored 0 counts as
    // the first order, while a 1 turns into -1 and is refused below.
    if ((mu == 4 || mu == 9) && order != 0) order -= 2;
    if (order < 0 || order > 3) return 0;
    // For four pages on landscape with a border, order 3, neither turned nor mixed: order is 1,
    // column 1 and the inner part 2 * (0 + 2 * (2 + 2)) - 4 = 12, so the index is 1 + 4 * (1 + 4 *
    // 12) = 197 and the id 7197.
    const int index = order + 4 * (column + 4 * (mixed + 2 * (r + 2 * (o + 2 * v.page_border)) - 4));
    return kLayoutTable[index];
  }
  if (r) return 0;  // turned one-page layouts have no picture
  return o == 2 ? 886 : 888;
}

// Draws the picture shrunk or enlarged inside its own size. The work is done on an off-screen
// canvas as large as the picture and copied in one go, so nothing outside that area of the target
// changes at any zoom.
void DrawZoomedBitmap(HDC dc, int x, int y, HBITMAP bitmap, unsigned zoom) {
  if (!dc || !bitmap || zoom == 0) return;
  BITMAP info{};
  if (!GetObjectW(bitmap, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0) return;
  const long long w = info.bmWidth, h = info.bmHeight;
  // Rows of a DIB are padded to four bytes: a width of 5 needs 15 bytes and takes 16.
  const long long stride = (w * 3 + 3) & ~3LL;
  if (stride * h > (1LL << 28)) return;
  std::vector<BYTE> bits(static_cast<size_t>(stride * h));
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = static_cast<LONG>(w);
  bmi.bmiHeader.biHeight = -static_cast<LONG>(h);  // top row first
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 24;
  bmi.bmiHeader.biCompression = BI_RGB;
  HDC memory = CreateCompatibleDC(dc);
  if (!memory) return;
  if (!GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), bits.data(), &bmi, DIB_RGB_COLORS)) {
    DeleteDC(memory);
    return;
  }
  // Made from the target and not from the memory DC, which still holds its initial monochrome
  // bitmap and would give a black and white canvas.
  HBITMAP canvas = CreateCompatibleBitmap(dc, static_cast<int>(w), static_cast<int>(h));
  if (!canvas) {
    DeleteDC(memory);
    return;
  }
  HGDIOBJ old = SelectObject(memory, canvas);
  RECT all{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  if (zoom == 100) {
    SetDIBitsToDevice(memory, 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0, static_cast<UINT>(h),
                      bits.data(), &bmi, DIB_RGB_COLORS);
  } else {
    // The picture's edges white, so that the frame stands alone around the shrunk page.
    auto whiten = [&](long long row, long long from, long long count) {
      if (row < 0 || row >= h) return;
      std::memset(&bits[static_cast<size_t>(row * stride + from * 3)], 0xFF, static_cast<size_t>(count * 3));
    };
    for (long long row = 0; row < h; ++row) {
      // The top three and bottom two rows are whitened in full, the others only at their first and
      // last pixel. In a picture 10 high, these are rows 0 to 2 and 8 to 9.
      if (row < 3 || row >= h - 2) {
        whiten(row, 0, w);
      } else {
        whiten(row, 0, 1);
        whiten(row, w - 1, 1);
      }
    }
    const long long zw = w * zoom / 100, zh = h * zoom / 100;
    // Cut at the bitmap's size: past it only the top-left part of the source that lands inside
    // is stretched, so that no size grows with the zoom.
    const long long dw = std::min(zw, w), dh = std::min(zh, h);
    // At zoom 400 a picture 100 wide would become 400 wide. Only its first 25 columns are taken
    // and stretched over the 100 available. The lower bound of 1 keeps a column even at a huge
    // zoom.
    const long long sw = zw > w ? std::clamp(w * 100 / zoom, 1LL, w) : w;
    const long long sh = zh > h ? std::clamp(h * 100 / zoom, 1LL, h) : h;
    // A very small zoom can round the size to 0, as 48 * 2 / 100 does; then only the white canvas
    // and its frame are drawn.
    if (dw > 0 && dh > 0) {
      // The part gets a tightly sized buffer and header of its own. Its rows are shorter than the
      // picture's, so they are copied one by one.
      const long long part_stride = (sw * 3 + 3) & ~3LL;
      std::vector<BYTE> part(static_cast<size_t>(part_stride * sh));
      for (long long row = 0; row < sh; ++row)
        std::memcpy(&part[static_cast<size_t>(row * part_stride)], &bits[static_cast<size_t>(row * stride)],
                    static_cast<size_t>(sw * 3));
      BITMAPINFO part_info = bmi;
      part_info.bmiHeader.biWidth = static_cast<LONG>(sw);
      part_info.bmiHeader.biHeight = -static_cast<LONG>(sh);
      SetStretchBltMode(memory, COLORONCOLOR);
      StretchDIBits(memory, 0, 0, static_cast<int>(dw), static_cast<int>(dh), 0, 0, static_cast<int>(sw),
                    static_cast<int>(sh), part.data(), &part_info, DIB_RGB_COLORS, SRCCOPY);
    }
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    FrameRect(memory, &all, black);
  }
  BitBlt(dc, x, y, static_cast<int>(w), static_cast<int>(h), memory, 0, 0, SRCCOPY);
  // A bitmap cannot be deleted properly while it is selected into a DC, so the old one goes back
  // first.
  SelectObject(memory, old);
  DeleteObject(canvas);
  DeleteDC(memory);
}

// Reads the number at the start of the text and ignores what follows, so "75%" gives 75. Without a
// digit after the leading blanks it answers false and leaves the value alone.
bool ParseZoomText(const WCHAR* text, long long* value) {
  if (!text || !value) return false;
  char narrow[FIELD_TEXT_CHARS] = {};
  // The last byte is withheld from the conversion, so the zero-filled copy always ends. The call
  // answers 0 when the text does not fit.
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
  if (n <= 0) {
    // Too long for the copy: its first characters are what counts.
    size_t i = 0;
    for (; text[i] && i < sizeof narrow - 1; ++i) narrow[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    narrow[i] = 0;
  }
  const char* p = narrow;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so the sum never comes near the limit of 64 bits. 99999999999 ends
    // as 4294967296, which the callers' range checks treat as too large.
    if (v > 0xFFFFFFFFLL) {
      v = 0xFFFFFFFFLL + 1;  // past 32 bits: out of range, never an overflow
      break;
    }
  }
  *value = v;
  return true;
}

INT_PTR CALLBACK LayoutPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      UiContext* c = InitPageContext(page, lparam);
      Initialise(page, c);
      return TRUE;
    }
    case WM_SHOWWINDOW: {
      UiContext* c = ContextOfWindow(page);
      if (c && c->read_only)
        for (int id : {1015, 1043, 1047, 1044, 1025, 1064, 1443}) EnableWindow(GetDlgItem(page, id), FALSE);
      return FALSE;
    }
    case WM_MEASUREITEM: {
      auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lparam);
      // These messages can arrive while the dialog's controls are being created, before
      // WM_INITDIALOG has stored a context, so the measuring uses none.
      if (measure && (measure->CtlID == 1044 || measure->CtlID == 1046)) {
        MeasureComboItem(page, measure);
        return TRUE;
      }
      return FALSE;
    }
    case WM_DRAWITEM: {
      auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      UiContext* c = ContextOfWindow(page);
      if (!draw) return FALSE;
      switch (draw->CtlID) {
        case 1044: case 1046: DrawList(c, draw); return TRUE;
        case 1067: DrawPreview(c, draw); return TRUE;
        case 1387: case 1388: case 1412: DrawPicture(c, draw); return TRUE;
        default: return FALSE;
      }
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      UiContext* c = ContextOfWindow(page);
      if (!header) return FALSE;
      LayoutPage* p = PageObject();
      switch (header->code) {
        case TTN_GETDISPINFOW:
          if (p && header->hwndFrom == p->zoom_tip) AnswerZoomTip(reinterpret_cast<NMTTDISPINFOW*>(lparam), c);
          return TRUE;
        case PSN_SETACTIVE:
          // The controls are refreshed only when this page was not the last one shown; 3 is its
          // row in the document table.
          if (c && c->last_page != 3) {
            Refresh(page, c);
            c->last_page = 3;
          }
          return TRUE;
        case PSN_KILLACTIVE:
          // The sheet reads the answer from DWLP_MSGRESULT, where TRUE keeps the page active. The
          // TRUE returned below only says that the message was handled.
          SetWindowLongPtrW(page, DWLP_MSGRESULT, KillActive(page, c) ? TRUE : FALSE);
          return TRUE;
        case PSN_APPLY: ApplySettings(page, c); return TRUE;
        case PSN_RESET:
          if (c) c->applied = 0;
          return TRUE;
        case PSN_HELP: ShowContextHelp(page, 506); return TRUE;
        default: return FALSE;
      }
    }
    case WM_HELP: {
      auto* help = reinterpret_cast<const HELPINFO*>(lparam);
      if (help && HelpTopic(help->iCtrlId)) ShowContextHelp(page, HelpTopic(help->iCtrlId));
      return TRUE;
    }
    case WM_COMMAND: {
      UiContext* c = ContextOfWindow(page);
      const int id = LOWORD(wparam), code = HIWORD(wparam);
      switch (id) {
        case 1044:
          if (code == CBN_SELCHANGE) PagesChanged(page, c);
          break;
        case 1046: case 1393:
          if (code == CBN_SELCHANGE) OrderOrBorderChanged(page, c, id);
          break;
        case 1125: case 1240:
          if (code == BN_CLICKED) OrientationChosen(page, c, id);
          break;
        // The zoom box is the one control with two codes: each edit is tried at once, and leaving
        // the box settles the value.
        case 1025:
          if (code == EN_CHANGE) ZoomEdited(page, c);
          if (code == EN_KILLFOCUS) ZoomLeft(page, c);
          break;
        case 1413:
          if (code == BN_CLICKED) OpenAdvanced(page, c);
          break;
        case 1064:
          if (code == BN_CLICKED) Defaults(page, c);
          break;
        default: return FALSE;
      }
      return TRUE;
    }
    case WM_DESTROY: ReleasePictures(page); return FALSE;
    default: return FALSE;
  }
}
