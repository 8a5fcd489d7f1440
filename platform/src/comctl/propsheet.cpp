// Property sheets: pages as records with their callbacks, and the modal sheet
// with its OK, Cancel, Apply and Help buttons. Pages are created from their
// templates as children on first activation; the notifications follow the
// order the pages rely on (kill-active veto, apply to every created page in
// order, query-cancel then reset).
#include <win/commctrl.h>
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace winp::user {
HWND create_child_dialog(HINSTANCE inst, const void* tmpl, size_t size, HWND parent, DLGPROC proc, LPARAM param);
bool template_caption(const void* tmpl, size_t size, std::u16string& out);
}
namespace winp::comctl {
void register_tabs();
}

struct _PSP {
  std::vector<BYTE> bytes;  // the caller's record, dwSize bytes of it
  PROPSHEETPAGEW* page() { return reinterpret_cast<PROPSHEETPAGEW*>(bytes.data()); }
};

namespace {

constexpr DWORD kMinPage = offsetof(PROPSHEETPAGEW, pfnCallback) + sizeof(LPFNPSPCALLBACKW);
constexpr DWORD kMaxPage = 64 * 1024;
constexpr size_t kIndirectBound = 1u << 20;
constexpr int kTabsId = 0x3020;  // the sheet's tab strip

void call_back(HPROPSHEETPAGE p, UINT msg) {
  PROPSHEETPAGEW* pg = p->page();
  if ((pg->dwFlags & PSP_USECALLBACK) && pg->pfnCallback) pg->pfnCallback(nullptr, msg, pg);
}

struct Sheet {
  std::vector<HPROPSHEETPAGE> pages;
  std::vector<HWND> windows;
  int current = -1;
  DWORD flags = 0;
  bool ok = false;
  HWND frame = nullptr;
  HWND tabs = nullptr;
  SIZE tab{252, 192};  // the tab strip's size in dialog units, grown to hold the largest page
};

std::mutex& smu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<HWND, Sheet*>& sheets() {
  static auto* m = new std::map<HWND, Sheet*>;
  return *m;
}
Sheet* sheet_of(HWND h) {
  std::lock_guard lk(smu());
  auto it = sheets().find(h);
  return it == sheets().end() ? nullptr : it->second;
}

LRESULT notify(HWND page, HWND frame, UINT code, LPARAM lp) {
  PSHNOTIFY n{};
  n.hdr.hwndFrom = frame;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = lp;
  return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

bool page_template(const PROPSHEETPAGEW* pg, const void*& tmpl, size_t& size) {
  if (pg->dwFlags & PSP_DLGINDIRECT) {
    tmpl = pg->pResource;
    size = kIndirectBound;
    return tmpl != nullptr;
  }
  HRSRC r = FindResourceW(pg->hInstance, pg->pszTemplate, RT_DIALOG);
  if (!r) return false;
  tmpl = LockResource(LoadResource(pg->hInstance, r));
  size = SizeofResource(pg->hInstance, r);
  return tmpl != nullptr;
}

// A page template's size in dialog units, from either template form (0 x 0 when unreadable).
SIZE template_size(const void* tmpl, size_t size) {
  const BYTE* b = static_cast<const BYTE*>(tmpl);
  auto at = [&](size_t i) { return LONG(short(WORD(b[i] | (b[i + 1] << 8)))); };
  if (size >= 26 && at(0) == 1 && WORD(at(2)) == 0xFFFF) return {at(22), at(24)};  // DLGTEMPLATEEX
  if (size >= 18) return {at(14), at(16)};
  return {0, 0};
}

// A tab's title: the page's own (a string or a string resource), else its template's caption.
std::u16string page_title(const PROPSHEETPAGEW* pg) {
  if ((pg->dwFlags & PSP_USETITLE) && pg->pszTitle) {
    if (!IS_INTRESOURCE(pg->pszTitle)) return winp::u16(pg->pszTitle);
    WCHAR buf[256];
    int n = LoadStringW(pg->hInstance, UINT(reinterpret_cast<uintptr_t>(pg->pszTitle)), buf, 256);
    return std::u16string(buf, size_t(std::max(n, 0)));
  }
  const void* tmpl = nullptr;
  size_t size = 0;
  std::u16string caption;
  if (page_template(pg, tmpl, size)) winp::user::template_caption(tmpl, size, caption);
  return caption;
}

HWND create_page(Sheet& s, int i) {
  PROPSHEETPAGEW* pg = s.pages[size_t(i)]->page();
  const void* tmpl = nullptr;
  size_t size = 0;
  if (!page_template(pg, tmpl, size)) return nullptr;
  HWND w = winp::user::create_child_dialog(pg->hInstance, tmpl, size, s.frame, pg->pfnDlgProc,
                                           reinterpret_cast<LPARAM>(pg));
  if (!w) return nullptr;
  // Pages sit in the tab strip's display area.
  RECT area{4, 24, 4, 24};
  if (s.tabs) {
    GetWindowRect(s.tabs, &area);
    MapWindowPoints(nullptr, s.frame, reinterpret_cast<POINT*>(&area), 2);
    SendMessageW(s.tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  }
  SetWindowPos(w, HWND_BOTTOM, area.left, area.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  return w;
}

// Asks the current page whether it may be left (PSN_KILLACTIVE).
bool may_leave(Sheet& s) {
  if (s.current < 0 || !s.windows[size_t(s.current)]) return true;
  return notify(s.windows[size_t(s.current)], s.frame, PSN_KILLACTIVE, 0) == 0;
}

// Shows page i, made on its first showing; the current page was asked already.
bool show_page(Sheet& s, int i) {
  if (i < 0 || i >= int(s.pages.size())) return false;
  if (i == s.current) return true;
  if (!s.windows[size_t(i)]) s.windows[size_t(i)] = create_page(s, i);
  HWND w = s.windows[size_t(i)];
  if (!w) {
    if (s.tabs && s.current >= 0) SendMessageW(s.tabs, TCM_SETCURSEL, WPARAM(s.current), 0);
    return false;
  }
  if (s.current >= 0 && s.windows[size_t(s.current)]) ShowWindow(s.windows[size_t(s.current)], SW_HIDE);
  s.current = i;
  if (s.tabs) SendMessageW(s.tabs, TCM_SETCURSEL, WPARAM(i), 0);
  notify(w, s.frame, PSN_SETACTIVE, 0);
  ShowWindow(w, SW_SHOWNA);
  return true;
}

// Leaves the current page (it may refuse) and shows page i.
bool activate(Sheet& s, int i) {
  if (i < 0 || i >= int(s.pages.size())) return false;
  if (i == s.current) return true;
  if (!may_leave(s)) return false;
  return show_page(s, i);
}

// Apply to every created page in order; a refusal shows that page.
bool apply(Sheet& s, bool closing) {
  if (s.current >= 0 && s.windows[size_t(s.current)] &&
      notify(s.windows[size_t(s.current)], s.frame, PSN_KILLACTIVE, 0) != 0)
    return false;
  for (size_t i = 0; i < s.windows.size(); ++i) {
    if (!s.windows[i]) continue;
    LRESULT r = notify(s.windows[i], s.frame, PSN_APPLY, closing ? TRUE : FALSE);
    if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
      if (r == PSNRET_INVALID && int(i) != s.current) show_page(s, int(i));
      return false;
    }
  }
  EnableWindow(GetDlgItem(s.frame, ID_APPLY_NOW), FALSE);
  return true;
}

INT_PTR CALLBACK frame_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  Sheet* s = m == WM_INITDIALOG ? reinterpret_cast<Sheet*>(l) : sheet_of(h);
  if (!s) return FALSE;
  switch (m) {
    case WM_INITDIALOG: {
      s->frame = h;
      {
        std::lock_guard lk(smu());
        sheets()[h] = s;
      }
      EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE);
      // The tab strip above the buttons, a tab per page.
      winp::comctl::register_tabs();
      RECT r{4, 4, 4 + s->tab.cx, 4 + s->tab.cy};
      MapDialogRect(h, &r);
      s->tabs = CreateWindowExW(0, WC_TABCONTROLW, u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, r.left,
                                r.top, r.right - r.left, r.bottom - r.top, h,
                                reinterpret_cast<HMENU>(static_cast<uintptr_t>(kTabsId)), nullptr, nullptr);
      if (s->tabs) {
        SetWindowPos(s->tabs, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        for (size_t i = 0; i < s->pages.size(); ++i) {
          std::u16string title = page_title(s->pages[i]->page());
          TCITEMW item{};
          item.mask = TCIF_TEXT | TCIF_PARAM;
          item.pszText = title.data();
          item.lParam = LPARAM(i);
          SendMessageW(s->tabs, TCM_INSERTITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
        }
      }
      return FALSE;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<const NMHDR*>(l);
      if (!n || !s->tabs || n->hwndFrom != s->tabs) return FALSE;
      if (n->code == TCN_SELCHANGING) {
        // A click on a tab: the shown page may refuse to be left.
        SetWindowLongPtrW(h, DWLP_MSGRESULT, may_leave(*s) ? FALSE : TRUE);
        return TRUE;
      }
      if (n->code == TCN_SELCHANGE) {
        show_page(*s, int(SendMessageW(s->tabs, TCM_GETCURSEL, 0, 0)));
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      if (HIWORD(w) != BN_CLICKED) return FALSE;
      switch (LOWORD(w)) {
        case IDOK:
          if (apply(*s, true)) {
            s->ok = true;
            EndDialog(h, 1);
          }
          return TRUE;
        case ID_APPLY_NOW:
          apply(*s, false);
          return TRUE;
        case IDCANCEL: {
          HWND cur = s->current >= 0 ? s->windows[size_t(s->current)] : nullptr;
          if (cur && notify(cur, h, PSN_QUERYCANCEL, 0) != 0) return TRUE;
          for (HWND pw : s->windows)
            if (pw) notify(pw, h, PSN_RESET, 0);
          EndDialog(h, 0);
          return TRUE;
        }
        case IDHELP:
          if (s->current >= 0 && s->windows[size_t(s->current)])
            notify(s->windows[size_t(s->current)], h, PSN_HELP, 0);
          return TRUE;
        default:
          return FALSE;
      }
    case PSM_CHANGED:
      EnableWindow(GetDlgItem(h, ID_APPLY_NOW), TRUE);
      return TRUE;
    case PSM_UNCHANGED:
      EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE);
      return TRUE;
    case PSM_SETCURSEL:
      SetWindowLongPtrW(h, DWLP_MSGRESULT, activate(*s, int(w)) ? TRUE : FALSE);
      return TRUE;
    case PSM_GETCURRENTPAGEHWND:
      SetWindowLongPtrW(h, DWLP_MSGRESULT,
                        reinterpret_cast<LONG_PTR>(s->current >= 0 ? s->windows[size_t(s->current)] : nullptr));
      return TRUE;
    case WM_DESTROY: {
      std::lock_guard lk(smu());
      sheets().erase(h);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void put16(std::vector<BYTE>& b, WORD v) {
  b.push_back(BYTE(v & 0xFF));
  b.push_back(BYTE(v >> 8));
}
void put32(std::vector<BYTE>& b, DWORD v) {
  put16(b, WORD(v & 0xFFFF));
  put16(b, WORD(v >> 16));
}
void putstr(std::vector<BYTE>& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}
void button(std::vector<BYTE>& b, DWORD style, short x, short y, WORD id, const char16_t* text) {
  while (b.size() % 4) b.push_back(0);
  put32(b, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style);
  put32(b, 0);
  put16(b, WORD(x));
  put16(b, WORD(y));
  put16(b, 50);
  put16(b, 14);
  put16(b, id);
  put16(b, 0xFFFF);
  put16(b, 0x80);
  putstr(b, text);
  put16(b, 0);
}

// The frame holds the tab strip with 4 units around it and the buttons below it, right-aligned.
std::vector<BYTE> frame_template(const std::u16string& caption, DWORD flags, SIZE tab) {
  std::vector<std::pair<WORD, const char16_t*>> btns{{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
  if (!(flags & PSH_NOAPPLYNOW)) btns.push_back({ID_APPLY_NOW, u"&Apply"});
  if (flags & PSH_HASHELP) btns.push_back({IDHELP, u"Help"});
  std::vector<BYTE> b;
  put32(b, DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
  put32(b, WS_EX_CONTROLPARENT);
  put16(b, WORD(btns.size()));
  const short cx = short(tab.cx + 8), button_y = short(tab.cy + 8), cy = short(button_y + 20);
  put16(b, 0);
  put16(b, 0);
  put16(b, WORD(cx));
  put16(b, WORD(cy));
  put16(b, 0);
  put16(b, 0);
  putstr(b, caption);
  put16(b, 8);
  putstr(b, u"MS Shell Dlg");
  for (size_t i = 0; i < btns.size(); ++i)
    button(b, i == 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, short(cx - 54 * short(btns.size() - i)), button_y,
           btns[i].first, btns[i].second);
  return b;
}

}  // namespace

extern "C" {

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page) {
  if (!page || page->dwSize < kMinPage || page->dwSize > kMaxPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* p = new _PSP;
  p->bytes.assign(std::max<size_t>(page->dwSize, sizeof(PROPSHEETPAGEW)), 0);
  memcpy(p->bytes.data(), page, page->dwSize);
  PROPSHEETPAGEW* pg = p->page();
  if ((pg->dwFlags & PSP_USEREFPARENT) && pg->pcRefParent) ++*pg->pcRefParent;
  call_back(p, PSPCB_ADDREF);
  return p;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE p) {
  if (!p) return FALSE;
  call_back(p, PSPCB_RELEASE);  // no window: Windows passes none
  PROPSHEETPAGEW* pg = p->page();
  if ((pg->dwFlags & PSP_USEREFPARENT) && pg->pcRefParent && *pg->pcRefParent) --*pg->pcRefParent;
  delete p;
  return TRUE;
}

INT_PTR PropertySheetW(LPCPROPSHEETHEADERW h) {
  if (!h || h->dwSize < offsetof(PROPSHEETHEADERW, pfnCallback) || (h->dwFlags & PSH_MODELESS) || h->nPages == 0 ||
      h->nPages > 100) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Sheet s;
  s.flags = h->dwFlags;
  std::vector<HPROPSHEETPAGE> made;  // pages the sheet made from records, freed by it
  for (UINT i = 0; i < h->nPages; ++i) {
    HPROPSHEETPAGE p;
    if (h->dwFlags & PSH_PROPSHEETPAGE) {
      // Records follow each other, each as long as it says.
      const BYTE* at = reinterpret_cast<const BYTE*>(h->ppsp);
      for (UINT k = 0; k < i; ++k) at += reinterpret_cast<LPCPROPSHEETPAGEW>(at)->dwSize;
      p = CreatePropertySheetPageW(reinterpret_cast<LPCPROPSHEETPAGEW>(at));
      if (p) made.push_back(p);
    } else {
      p = h->phpage[i];
    }
    if (!p) continue;
    PROPSHEETPAGEW* pg = p->page();
    if ((pg->dwFlags & PSP_USECALLBACK) && pg->pfnCallback && pg->pfnCallback(nullptr, PSPCB_CREATE, pg) == 0)
      continue;  // the page declined
    s.pages.push_back(p);
  }
  std::vector<HPROPSHEETPAGE> all_pages = (h->dwFlags & PSH_PROPSHEETPAGE) ? made : std::vector<HPROPSHEETPAGE>(
                                                                                       h->phpage, h->phpage + h->nPages);
  INT_PTR result = -1;
  if (!s.pages.empty()) {
    s.windows.assign(s.pages.size(), nullptr);
    std::u16string caption = h->pszCaption && !IS_INTRESOURCE(h->pszCaption) ? winp::u16(h->pszCaption) : u"";
    // The strip grows to the largest page: its display area is 2 units in from each side and
    // under a header of about 14 (TCM_ADJUSTRECT), as the pages' templates are laid out for.
    for (HPROPSHEETPAGE p : s.pages) {
      const void* tmpl = nullptr;
      size_t size = 0;
      if (!page_template(p->page(), tmpl, size)) continue;
      SIZE page = template_size(tmpl, size);
      s.tab.cx = std::clamp<LONG>(page.cx + 6, s.tab.cx, 2000);
      s.tab.cy = std::clamp<LONG>(page.cy + 18, s.tab.cy, 2000);
    }
    std::vector<BYTE> t = frame_template(caption, h->dwFlags, s.tab);
    UINT start = (h->dwFlags & PSH_USEPSTARTPAGE) ? 0 : std::min<UINT>(h->nStartPage, UINT(s.pages.size() - 1));
    // The first page comes up once the frame is made, before it shows.
    static thread_local UINT t_start;
    t_start = start;
    auto proc = [](HWND hw, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
      INT_PTR r = frame_proc(hw, m, w, l);
      if (m == WM_INITDIALOG) {
        Sheet* sh = reinterpret_cast<Sheet*>(l);
        if (!activate(*sh, int(t_start))) {
          for (size_t i = 0; i < sh->pages.size() && !activate(*sh, int(i)); ++i) {
          }
        }
        // A sheet none of whose pages could be made fails rather than wait empty.
        if (sh->current < 0) EndDialog(hw, -1);
      }
      return r;
    };
    result = DialogBoxIndirectParamW(h->hInstance, reinterpret_cast<LPCDLGTEMPLATE>(t.data()), h->hwndParent, proc,
                                     reinterpret_cast<LPARAM>(&s));
    // Page windows went with the frame; the records go now, each calling back.
  }
  for (HPROPSHEETPAGE p : all_pages)
    if (p) DestroyPropertySheetPage(p);
  return result;
}

}  // extern "C"

namespace winp::ui {

bool activate_page(HWND sheet, int index) {
  Sheet* s = sheet_of(sheet);
  if (!s) return false;
  HWND tabs = s->tabs;
  RECT r{};
  if (!tabs || !SendMessageW(tabs, TCM_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r)))
    return SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), 0) != 0;
  // A click in the middle of the tab, as a mouse gives it.
  LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(tabs, WM_LBUTTONUP, 0, at);
  return IsWindow(tabs) && SendMessageW(tabs, TCM_GETCURSEL, 0, 0) == index;
}

}  // namespace winp::ui
