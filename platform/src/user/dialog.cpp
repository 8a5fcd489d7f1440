// Dialogs: the template reader, the "#32770" class with DefDlgProcW, modal
// loops with their owner disabled, modeless dialogs, keyboard navigation and
// the dialog-item helpers.
#include "user/wm.h"
#include "gdi/gdi.h"

#include <win/gdi.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace winp::user {

void add_system_class(const WNDCLASSEXW& wc);
void register_controls();

namespace {

// ---- the template reader: every count, string and alignment is checked
// against the resource's size ----

struct Item {
  DWORD style = 0, exstyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  WORD id = 0;
  // Holds a name after reading even if the template gave an ordinal: read_template translates it.
  std::u16string cls;
  WORD cls_ord = 0;
  std::u16string text;
  // Tells an ordinal text from a missing one, which also leaves text empty.
  bool text_is_ord = false;
  WORD text_ord = 0;
  // Creation data, handed to the control as its CREATESTRUCT parameter, or as null when empty.
  std::vector<BYTE> data;
};

struct Template {
  // Positions and sizes here and in the items are dialog units. create_from turns them into pixels
  // once the font is known.
  DWORD style = 0, exstyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::u16string cls, caption, face;
  WORD cls_ord = 0;
  WORD point = 0;
  std::vector<Item> items;
};

// Failure is sticky: after one read past the end, each later get returns zero and ok() stays
// false. A caller can therefore read a run of fields and check once at the end.
class Reader {
 public:
  Reader(const BYTE* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return at_; }
  template <class T>
  T get() {
    T v{};
    if (!need(sizeof(T))) return v;
    // The data need not be aligned for T, so the bytes are copied and not read through a cast
    // pointer.
    memcpy(&v, p_ + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  void align4() {
    // Alignment counts from the start of the template and not from the memory address: 26 becomes
    // 28, and 28 stays.
    size_t a = (at_ + 3) & ~size_t(3);
    if (a > n_) {
      ok_ = false;
      return;
    }
    at_ = a;
  }
  std::u16string str() {
    std::u16string s;
    for (;;) {
      // A failed get also returns 0, so an unterminated string ends the loop at the end of the
      // data.
      WCHAR c = get<WCHAR>();
      if (!ok_ || c == 0) return s;
      s.push_back(c);
    }
  }
  // A string, an ordinal (0xFFFF and a number) or nothing (0x0000).
  void sz_or_ord(std::u16string& s, WORD& ord, bool* is_ord = nullptr) {
    WORD first = get<WORD>();
    if (!ok_) return;
    if (first == 0xFFFF) {
      ord = get<WORD>();
      if (is_ord) *is_ord = true;
      return;
    }
    if (first == 0) return;
    // The word already read was the string's first character, so str() supplies just the rest.
    s.push_back(first);
    s += str();
  }
  void skip(size_t k, std::vector<BYTE>* into) {
    if (!need(k)) return;
    if (into) into->assign(p_ + at_, p_ + at_ + k);
    at_ += k;
  }

 private:
  bool need(size_t k) {
    // at_ never exceeds n_, so the subtraction cannot wrap. Testing at_ + k against n_ could wrap
    // for a large k.
    if (!ok_ || k > n_ - at_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const BYTE* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

// An ordinal outside this table gives null, and read_template then rejects the whole template.
const char16_t* ordinal_class(WORD ord) {
  switch (ord) {
    case 0x80: return u"BUTTON";
    case 0x81: return u"EDIT";
    case 0x82: return u"STATIC";
    case 0x83: return u"LISTBOX";
    case 0x84: return u"SCROLLBAR";
    case 0x85: return u"COMBOBOX";
    default: return nullptr;
  }
}

// Fields are read in the order the format stores them, so no get may be moved or dropped. On
// false, t may be partly filled and must not be used.
bool read_template(const void* data, size_t size, Template& t) {
  Reader r(static_cast<const BYTE*>(data), size);
  t.style = r.get<DWORD>();
  // The extended form begins with the words 1 and 0xFFFF. Read as one little-endian DWORD, the
  // second lands in the high word.
  if (HIWORD(t.style) == 0xFFFF) return false;  // the extended form is not written by the resource compiler
  t.exstyle = r.get<DWORD>();
  WORD count = r.get<WORD>();
  t.x = r.get<short>();
  t.y = r.get<short>();
  t.cx = r.get<short>();
  t.cy = r.get<short>();
  std::u16string menu;
  WORD menu_ord = 0;
  // The menu is read to move past it; its value is not kept.
  r.sz_or_ord(menu, menu_ord);
  r.sz_or_ord(t.cls, t.cls_ord);
  t.caption = r.str();
  if (t.style & DS_SETFONT) {
    t.point = r.get<WORD>();
    t.face = r.str();
  }
  if (!r.ok()) return false;
  for (WORD i = 0; i < count; ++i) {
    Item it;
    // Each item starts on a 4-byte boundary, while the strings before it may end on any even
    // offset.
    r.align4();
    it.style = r.get<DWORD>();
    it.exstyle = r.get<DWORD>();
    it.x = r.get<short>();
    it.y = r.get<short>();
    it.cx = r.get<short>();
    it.cy = r.get<short>();
    it.id = r.get<WORD>();
    bool cls_ord = false;
    r.sz_or_ord(it.cls, it.cls_ord, &cls_ord);
    if (cls_ord) {
      const char16_t* name = ordinal_class(it.cls_ord);
      if (!name) return false;
      it.cls = name;
    }
    r.sz_or_ord(it.text, it.text_ord, &it.text_is_ord);
    WORD extra = r.get<WORD>();
    r.skip(extra, &it.data);
    // Checked for each item, so a large count in a truncated template stops at the first item that
    // does not fit.
    if (!r.ok() || it.cls.empty()) return false;
    t.items.push_back(std::move(it));
  }
  return r.ok();
}

// ---- dialog state ----

struct DialogState {
  // Set by EndDialog and polled by run_modal, which does the destroying.
  bool ended = false;
  INT_PTR result = 0;
  bool modal = false;
  // Pixel size of the font's base units, kept so that MapDialogRect scales as the creation did.
  int base_x = 6, base_y = 13;
  HFONT font = nullptr;  // the template's, deleted with the dialog
  WORD defid = IDOK;
  // The control to focus again when the dialog itself receives the focus. It may be gone by then,
  // so users check it.
  HWND saved_focus = nullptr;
};

std::mutex& dmu() {
  // Allocated and never freed, so the mutex and the map below still exist while static objects are
  // destroyed at exit.
  static auto* m = new std::mutex;
  return *m;
}
std::map<HWND, DialogState>& dialogs() {
  static auto* m = new std::map<HWND, DialogState>;
  return *m;
}

// Call with dmu() held, and drop the pointer before releasing it: forget_dialog may erase the
// entry afterwards.
DialogState* state_locked(HWND h) {
  auto it = dialogs().find(h);
  return it == dialogs().end() ? nullptr : &it->second;
}

DLGPROC dlgproc_of(HWND h) { return reinterpret_cast<DLGPROC>(GetWindowLongPtrW(h, DWLP_DLGPROC)); }

LRESULT CALLBACK dialog_class_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefDlgProcW(h, m, w, l); }

void ensure_dialog_class() {
  // The static initialiser runs once even when several threads create their first dialog together;
  // the others wait for it to finish.
  static bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS | CS_SAVEBITS;
    wc.lpfnWndProc = dialog_class_proc;
    // Room for the dialog procedure and the message result. create_from refuses classes with less.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.lpszClassName = u"#32770";
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    add_system_class(wc);
    register_controls();
    return true;
  }();
  (void)done;
}

// The product is formed in 64 bits so it cannot overflow, and the division drops the fraction: 50
// units on a base of 6 with div 4 give 75 pixels, 51 give 76.
int scale(int v, int base, int div) { return int((int64_t(v) * base) / div); }

UINT dlg_code(HWND h) { return h ? UINT(SendMessageW(h, WM_GETDLGCODE, 0, 0)) : 0; }

bool tab_candidate(HWND h) {
  DWORD st = DWORD(GetWindowLongPtrW(h, GWL_STYLE));
  return (st & WS_TABSTOP) && (st & WS_VISIBLE) && !(st & WS_DISABLED);
}

// A snapshot of the direct children in z-order, which serves as the tab order.
std::vector<HWND> controls_of(HWND dlg) {
  std::vector<HWND> v;
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) v.push_back(c);
  return v;
}

void focus_control(HWND dlg, HWND c) {
  if (!c) return;
  // Controls that ask for it, such as edit fields, get their whole text selected, so typing
  // replaces it.
  if (dlg_code(c) & DLGC_HASSETSEL) SendMessageW(c, EM_SETSEL, 0, -1);
  // The lock is taken after this call. SetFocus sends messages that can reach DefDlgProcW, which
  // locks the same non-recursive mutex.
  SetFocus(c);
  std::lock_guard lk(dmu());
  if (auto* s = state_locked(dlg)) s->saved_focus = c;
}

HWND default_button(HWND dlg) {
  WORD id;
  {
    std::lock_guard lk(dmu());
    auto* s = state_locked(dlg);
    id = s ? s->defid : IDOK;
  }
  return GetDlgItem(dlg, id);
}

void press(HWND dlg, int id, HWND ctl) {
  // A disabled button swallows the command, but a missing one does not: Escape sends IDCANCEL even
  // in a dialog without a Cancel button.
  if (ctl && !IsWindowEnabled(ctl)) return;
  SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(ctl));
}

// The template's font at the screen's dots per inch; null (the system font) without DS_SETFONT.
HFONT template_font(const Template& t) {
  if (!(t.style & DS_SETFONT)) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) DeleteDC(dc);
  // 0x7FFF asks for the message-box font: the shell face at 8 points here.
  bool shell = t.point == 0x7FFF || t.face.empty();
  int pt = t.point == 0x7FFF || t.point == 0 ? 8 : t.point;
  // Points become pixels with rounding: 8 points at 96 dpi give (768 + 36) / 72 = 11. The minus
  // sign asks for character height without the internal leading.
  LONG height = -(LONG)(((int64_t)pt * dpi + 36) / 72);
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, shell ? u"MS Shell Dlg" : t.face.c_str());
}

HWND create_from(HINSTANCE inst, const Template& t, HWND parent, DLGPROC proc, LPARAM param, bool modal) {
  ensure_dialog_class();
  // Dialog units come from the template font's metrics, as Windows measures them.
  HFONT font = template_font(t);
  int bx = 6, by = 13;
  font_base_units(font, bx, by);
  DWORD style = t.style;
  DWORD ex = t.exstyle;
  if (style & DS_CONTROL) {
    // DS_CONTROL marks a dialog that lives inside another one, so it loses its frame styles and
    // becomes a child.
    style = (style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU)) | WS_CHILD;
    ex |= WS_EX_CONTROLPARENT;
  }
  if (style & DS_MODALFRAME) ex |= WS_EX_DLGMODALFRAME;
  // The template gives the client size, which AdjustWindowRectEx enlarges by the frame. Horizontal
  // units are quarters of the base width and vertical ones eighths of the base height: 200 by 100
  // on a 6 by 13 base is 300 by 162 pixels.
  RECT r{0, 0, scale(t.cx, bx, 4), scale(t.cy, by, 8)};
  AdjustWindowRectEx(&r, style & ~WS_VISIBLE, FALSE, ex);
  int x = scale(t.x, bx, 4), y = scale(t.y, by, 8);
  // A template places the dialog relative to the parent's client area, while a top-level window
  // needs screen coordinates. A child keeps the relative ones.
  if (parent && !(style & WS_CHILD)) {
    POINT o{0, 0};
    ClientToScreen(parent, &o);
    x += o.x;
    y += o.y;
  }
  int w = r.right - r.left, hgt = r.bottom - r.top;
  if (style & DS_CENTER) {
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (parent && !(style & WS_CHILD)) GetWindowRect(GetAncestor(parent, GA_ROOT), &area);
    // With an area from 100 to 900 and a width of 300, x is 100 + (800 - 300) / 2 = 350.
    x = area.left + ((area.right - area.left) - w) / 2;
    y = area.top + ((area.bottom - area.top) - hgt) / 2;
  }
  const char16_t* cls = t.cls.empty() ? (t.cls_ord ? reinterpret_cast<LPCWSTR>(uintptr_t(t.cls_ord)) : u"#32770")
                                      : t.cls.c_str();
  // A dialog's own class must be one made for dialogs (its windows hold the dialog's extra bytes,
  // its procedure hands messages to the dialog's): under any other the dialog procedure never
  // hears a message, and a modal loop would wait for an end that cannot come.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  if (!GetClassInfoExW(inst, cls, &wc) || wc.cbWndExtra < DLGWINDOWEXTRA) {
    // No dialog state owns the font yet, so each early return up to the state's creation must
    // delete it.
    if (font) DeleteObject(font);
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // Created hidden whatever the template says; it is shown at the end, after the controls exist
  // and WM_INITDIALOG has run.
  HWND dlg = CreateWindowExW(ex, cls, t.caption.c_str(), style & ~WS_VISIBLE, x, y, w, hgt, parent, nullptr, inst,
                             nullptr);
  if (!dlg) {
    if (font) DeleteObject(font);
    return nullptr;
  }
  {
    std::lock_guard lk(dmu());
    DialogState s;
    s.modal = modal;
    s.base_x = bx;
    s.base_y = by;
    s.font = font;
    // From here the state owns the font and forget_dialog deletes it. Later failures destroy the
    // window and leave the font alone.
    dialogs()[dlg] = s;
  }
  // Set after creation, so messages sent during CreateWindowExW find no dialog procedure and get
  // the default handling.
  SetWindowLongPtrW(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  // The dialog and then each control get the font before WM_INITDIALOG.
  if (font) SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  for (const Item& it : t.items) {
    std::u16string text = it.text;
    // A static control takes an ordinal text as the icon or bitmap it shows.
    bool is_static = it.cls.size() == 6;
    // Setting bit 0x20 lowers ASCII letters, so "STATIC" and "Static" both match. The length test
    // above keeps the index in range.
    for (size_t k = 0; is_static && k < 6; ++k) is_static = (it.cls[k] | 0x20) == u"static"[k];
    // The ordinal travels as a two-character string, 0xFFFF and the number, the same form the
    // template uses.
    if (it.text_is_ord && is_static) text = std::u16string{char16_t(0xFFFF), char16_t(it.text_ord)};
    HWND c = CreateWindowExW(it.exstyle | WS_EX_NOPARENTNOTIFY, it.cls.c_str(), text.c_str(), it.style | WS_CHILD,
                             scale(it.x, bx, 4), scale(it.y, by, 8), scale(it.cx, bx, 4), scale(it.cy, by, 8), dlg,
                             reinterpret_cast<HMENU>(uintptr_t(it.id)), inst,
                             it.data.empty() ? nullptr : const_cast<BYTE*>(it.data.data()));
    // With DS_NOFAILCREATE a control that cannot be made is left out and the dialog goes on
    // without it.
    if (!c && !(t.style & DS_NOFAILCREATE)) {
      DestroyWindow(dlg);
      return nullptr;
    }
    if (c && font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // The type bits mean something else in other classes, so the control must also report itself
    // as a default push button. If several do, the last one wins.
    if (c && (DWORD(GetWindowLongPtrW(c, GWL_STYLE)) & BS_TYPEMASK) == BS_DEFPUSHBUTTON &&
        (dlg_code(c) & DLGC_DEFPUSHBUTTON)) {
      std::lock_guard lk(dmu());
      if (auto* s = state_locked(dlg)) s->defid = it.id;
    }
  }
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  LRESULT set = SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  // The procedure may have destroyed the dialog while handling WM_INITDIALOG.
  if (!IsWindow(dlg)) return nullptr;
  // A zero answer means that the procedure has chosen the focus itself.
  if (set && first && IsWindow(first)) focus_control(dlg, first);
  bool ended;
  {
    std::lock_guard lk(dmu());
    auto* s = state_locked(dlg);
    // EndDialog may already have been called during WM_INITDIALOG; such a dialog is not shown.
    ended = s && s->ended;
  }
  if ((t.style & WS_VISIBLE) && !ended) ShowWindow(dlg, SW_SHOWNORMAL);
  return dlg;
}

bool load_template(HINSTANCE inst, LPCWSTR name, Template& t) {
  HRSRC res = FindResourceW(inst, name, RT_DIALOG);
  // The error code is left as FindResourceW set it; the one below covers a resource that exists
  // but cannot be read.
  if (!res) return false;
  HGLOBAL g = LoadResource(inst, res);
  const void* data = LockResource(g);
  DWORD size = SizeofResource(inst, res);
  if (!data || !read_template(data, size, t)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  return true;
}

// Templates passed by address carry no size: they are read up to this bound.
constexpr size_t kIndirectBound = 1u << 20;

INT_PTR run_modal(const Template& t, HINSTANCE inst, HWND parent, DLGPROC proc, LPARAM param) {
  // A parent that is itself a control stands for its top-level window, since that is what has to
  // stop taking input.
  HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
  bool disabled_owner = false;
  if (owner && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    // Remembered so that an owner which was already disabled, for instance by an outer modal
    // dialog, stays disabled afterwards.
    disabled_owner = true;
  }
  Template tt = t;
  // A modal dialog is a top-level window with an owner, so the child style is dropped from a copy
  // of the template.
  tt.style &= ~WS_CHILD;
  HWND dlg = create_from(inst, tt, owner, proc, param, true);
  if (!dlg) {
    if (disabled_owner) EnableWindow(owner, TRUE);
    return -1;
  }
  auto ended = [&](INT_PTR* result) {
    std::lock_guard lk(dmu());
    auto* s = state_locked(dlg);
    // A missing state counts as ended: a dialog destroyed without EndDialog stops the loop, and
    // the result stays 0.
    if (!s) return true;
    if (result) *result = s->result;
    return s->ended;
  };
  // A template without WS_VISIBLE is shown anyway, or the user would face a disabled owner and
  // nothing to close.
  if (!ended(nullptr) && !IsWindowVisible(dlg)) ShowWindow(dlg, SW_SHOWNORMAL);
  MSG m;
  bool quit = false;
  ++modal_depth();
  modal_entered();
  while (IsWindow(dlg) && !ended(nullptr)) {
    // No window filter: the thread's other windows go on getting their messages while the dialog
    // is up.
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r <= 0) {
      // 0 is WM_QUIT and -1 an error. Both leave the loop, but just the first is posted again
      // below.
      quit = r == 0;
      break;
    }
    if (!IsDialogMessageW(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  --modal_depth();
  INT_PTR result = 0;
  // Read before DestroyWindow, which leads to forget_dialog and erases the result.
  ended(&result);
  // The owner comes back before the dialog goes, so activation returns to it.
  if (disabled_owner) EnableWindow(owner, TRUE);
  if (IsWindow(dlg)) DestroyWindow(dlg);
  // The quit message was taken from the queue here, so it is posted again with its exit code for
  // the loop outside.
  if (quit) PostQuitMessage(int(m.wParam));
  return result;
}

}  // namespace

void ensure_system_classes() { ensure_dialog_class(); }

// A dialog made a child of `parent` whatever its template says (property-sheet pages).
HWND create_child_dialog(HINSTANCE inst, const void* tmpl, size_t size, HWND parent, DLGPROC proc, LPARAM param) {
  Template t;
  if (!tmpl || !read_template(tmpl, size, t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // WS_VISIBLE goes too, so create_from leaves the page hidden until the caller shows it.
  t.style = (t.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME)) | WS_CHILD;
  t.exstyle |= WS_EX_CONTROLPARENT;
  return create_from(inst, t, parent, proc, param, false);
}

// A template's caption (a property sheet titles a page's tab with it).
bool template_caption(const void* tmpl, size_t size, std::u16string& out) {
  Template t;
  if (!tmpl || !read_template(tmpl, size, t)) return false;
  out = t.caption;
  return true;
}

// A handle without state is ignored, so a second call does nothing. The font is deleted after the
// lock is released.
void forget_dialog(HWND h) {
  HFONT font = nullptr;
  {
    std::lock_guard lk(dmu());
    auto it = dialogs().find(h);
    if (it == dialogs().end()) return;
    font = it->second.font;
    dialogs().erase(it);
  }
  if (font) DeleteObject(font);
}

}  // namespace winp::user

using namespace winp;
using namespace winp::user;

extern "C" {

HWND CreateDialogIndirectParamW(HINSTANCE inst, LPCDLGTEMPLATE tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  Template t;
  // The bound limits the reader to 1 MiB; it does not say that so much memory is there. The
  // template's own counts and terminators must end the reading.
  if (!tmpl || !read_template(tmpl, kIndirectBound, t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return create_from(inst, t, parent, proc, param, false);
}

HWND CreateDialogParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  Template t;
  if (!load_template(inst, name, t)) return nullptr;
  return create_from(inst, t, parent, proc, param, false);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE inst, LPCDLGTEMPLATE tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  Template t;
  if (!tmpl || !read_template(tmpl, kIndirectBound, t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return run_modal(t, inst, parent, proc, param);
}

INT_PTR DialogBoxParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  Template t;
  if (!load_template(inst, name, t)) return -1;
  return run_modal(t, inst, parent, proc, param);
}

// Marks the dialog as ended and destroys nothing. A modal dialog's window goes when run_modal sees
// the flag. If this is called twice before that, the later result stands.
BOOL EndDialog(HWND dlg, INT_PTR result) {
  bool modal;
  {
    std::lock_guard lk(dmu());
    auto* s = state_locked(dlg);
    if (!s || !IsWindow(dlg)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    s->ended = true;
    s->result = result;
    modal = s->modal;
  }
  // A modeless dialog only hides; its owner destroys it.
  if (!modal) ShowWindow(dlg, SW_HIDE);
  PostMessageW(dlg, WM_NULL, 0, 0);  // wakes the modal loop
  return TRUE;
}

// The program's dialog procedure sees each message first. When it returns nonzero the message is
// finished; when it returns zero the defaults below apply, and what they do not handle goes to
// DefWindowProcW.
LRESULT DefDlgProcW(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  DLGPROC proc = dlgproc_of(dlg);
  if (proc) {
    // Cleared first, so that a procedure that returns TRUE without setting a result answers 0 and
    // not the value of an earlier message.
    SetWindowLongPtrW(dlg, DWLP_MSGRESULT, 0);
    INT_PTR r = proc(dlg, msg, wp, lp);
    // WM_NCDESTROY is the window's last message, so the state lasts until the procedure has seen
    // it.
    if (msg == WM_NCDESTROY) forget_dialog(dlg);
    if (r) {
      switch (msg) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_QUERYDRAGICON:
        case WM_INITDIALOG:
          // For these messages the procedure's return value is itself the answer, such as a brush.
          // For the rest it just means handled, and the answer is in DWLP_MSGRESULT.
          return r;
        default:
          return GetWindowLongPtrW(dlg, DWLP_MSGRESULT);
      }
    }
  } else if (msg == WM_NCDESTROY) {
    forget_dialog(dlg);
  }
  switch (msg) {
    case WM_INITDIALOG:
      return 0;
    case WM_SETFONT:
    case WM_GETFONT:
      return font_message(dlg, msg, wp, lp);
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(default_ctlcolor(msg, reinterpret_cast<HDC>(wp)));
    case WM_ERASEBKGND: {
      // The dialog asks itself for its background, as WM_CTLCOLORDLG lets a program choose.
      HDC dc = reinterpret_cast<HDC>(wp);
      auto br = reinterpret_cast<HBRUSH>(SendMessageW(dlg, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(dlg)));
      if (!br) br = default_ctlcolor(WM_CTLCOLORDLG, dc);
      RECT rc;
      GetClientRect(dlg, &rc);
      // A dialog without WS_CLIPCHILDREN does not clip its controls out: the fill goes under them
      // too, or a control that leaves part of its rectangle alone (a group box, an owner-drawn
      // picture) would keep what was there before, such as the previous page of a sheet.
      winp::gdi::Dc* d = dc && !(GetWindowLongW(dlg, GWL_STYLE) & WS_CLIPCHILDREN) ? winp::gdi::dc_of(dc) : nullptr;
      std::vector<RECT> holes;
      // The excluded rectangles are taken out of the device context for this one fill and put back
      // right after it.
      if (d) holes.swap(d->holes);
      if (dc) FillRect(dc, &rc, br);
      if (d) d->holes.swap(holes);
      // The controls paint again over the fill.
      for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (IsWindowVisible(c)) InvalidateRect(c, nullptr, TRUE);
      return 1;
    }
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(dlg, IDCANCEL);
      // Closing becomes a press of Cancel: the dialog procedure decides whether to end the dialog,
      // and a disabled Cancel button blocks it.
      press(dlg, IDCANCEL, cancel);
      return 0;
    }
    case WM_NEXTDLGCTL: {
      // With lp nonzero, wp is the control's handle. Otherwise wp is a direction, where nonzero
      // means the previous tab stop.
      HWND target = lp ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(dlg, GetFocus(), wp != 0);
      focus_control(dlg, target);
      return 0;
    }
    case DM_GETDEFID: {
      std::lock_guard lk(dmu());
      auto* s = state_locked(dlg);
      // The high word DC_HASDEFID tells a real id from the plain 0 returned when there is no
      // state.
      return s ? MAKELONG(s->defid, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
      std::lock_guard lk(dmu());
      if (auto* s = state_locked(dlg)) s->defid = WORD(wp);
      return TRUE;
    }
    case WM_SETFOCUS: {
      HWND saved;
      {
        std::lock_guard lk(dmu());
        auto* s = state_locked(dlg);
        saved = s ? s->saved_focus : nullptr;
      }
      // With no remembered control, or one since destroyed, the first tab stop takes the focus.
      if (!saved || !IsWindow(saved)) saved = GetNextDlgTabItem(dlg, nullptr, FALSE);
      if (saved) SetFocus(saved);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) {
        HWND f = GetFocus();
        // A focus already inside the dialog is left alone. Otherwise the WM_SETFOCUS case restores
        // the remembered control.
        if (!f || !IsChild(dlg, f)) SendMessageW(dlg, WM_SETFOCUS, 0, 0);
      }
      return 0;
    default:
      return DefWindowProcW(dlg, msg, wp, lp);
  }
}

// TRUE means the message is used up, either as a navigation key or by being dispatched here, so
// the caller must not dispatch it again. FALSE means it belongs to another window.
BOOL IsDialogMessageW(HWND dlg, LPMSG msg) {
  if (!msg || !IsWindow(dlg)) return FALSE;
  if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return FALSE;
  UINT code = dlg_code(msg->hwnd);
  if (msg->message == WM_KEYDOWN && !(code & DLGC_WANTALLKEYS)) {
    switch (msg->wParam) {
      case VK_TAB:
        // The control wants the key for itself, so it falls through to the normal dispatch below.
        if (code & DLGC_WANTTAB) break;
        // GetKeyState is negative while the key is down, so Shift+Tab goes backwards.
        focus_control(dlg, GetNextDlgTabItem(dlg, GetFocus(), GetKeyState(VK_SHIFT) < 0));
        return TRUE;
      case VK_RETURN: {
        // Enter goes to the focused push button, else to the default one.
        HWND f = GetFocus();
        UINT fc = dlg_code(f);
        if (f && IsChild(dlg, f) && (fc & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
          press(dlg, GetDlgCtrlID(f), f);
        } else {
          HWND d = default_button(dlg);
          LRESULT def = SendMessageW(dlg, DM_GETDEFID, 0, 0);
          // The id is asked for by message, so a dialog procedure can supply its own. IDOK stands
          // in when the answer lacks the marker.
          int id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
          press(dlg, id, d);
        }
        return TRUE;
      }
      case VK_ESCAPE:
        press(dlg, IDCANCEL, GetDlgItem(dlg, IDCANCEL));
        return TRUE;
      default:
        break;
    }
  }
  // These characters are dropped for a control that wants neither all keys nor characters; the
  // call still reports them as handled.
  if (msg->message == WM_CHAR && !(code & (DLGC_WANTALLKEYS | DLGC_WANTCHARS)) &&
      (msg->wParam == VK_TAB || msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE))
    return TRUE;
  TranslateMessage(msg);
  DispatchMessageW(msg);
  return TRUE;
}

BOOL MapDialogRect(HWND dlg, LPRECT r) {
  if (!r) return FALSE;
  std::lock_guard lk(dmu());
  auto* s = state_locked(dlg);
  if (!s) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // On a 6 by 13 base, a left of 8 becomes 12 pixels and a bottom of 16 becomes 26.
  r->left = scale(r->left, s->base_x, 4);
  r->right = scale(r->right, s->base_x, 4);
  r->top = scale(r->top, s->base_y, 8);
  r->bottom = scale(r->bottom, s->base_y, 8);
  return TRUE;
}

LONG GetDialogBaseUnits(void) {
  // The system font's: measured once, it never changes.
  static const LONG units = [] {
    int cx = 8, cy = 16;
    font_base_units(nullptr, cx, cy);
    // The width is in the low word and the height in the high word.
    return (LONG)MAKELONG(cx, cy);
  }();
  return units;
}

HWND GetNextDlgTabItem(HWND dlg, HWND ctl, BOOL previous) {
  auto list = controls_of(dlg);
  if (list.empty()) return nullptr;
  if (previous) std::reverse(list.begin(), list.end());
  // An unknown or null ctl starts the search at the first control, or at the last one when going
  // backwards.
  size_t start = 0;
  auto it = std::find(list.begin(), list.end(), ctl);
  if (it != list.end()) start = size_t(it - list.begin()) + 1;
  for (size_t k = 0; k < list.size(); ++k) {
    // The search wraps around and tries ctl itself last: with four controls and ctl at index 2,
    // the order is 3, 0, 1, 2.
    HWND c = list[(start + k) % list.size()];
    if (tab_candidate(c)) return c;
  }
  return nullptr;
}

HWND GetNextDlgGroupItem(HWND dlg, HWND ctl, BOOL previous) {
  auto list = controls_of(dlg);
  auto it = std::find(list.begin(), list.end(), ctl);
  if (it == list.end()) return nullptr;
  // The group runs from a WS_GROUP control to the one before the next.
  size_t i = size_t(it - list.begin()), first = i, last = i;
  while (first > 0 && !(GetWindowLongPtrW(list[first], GWL_STYLE) & WS_GROUP)) --first;
  while (last + 1 < list.size() && !(GetWindowLongPtrW(list[last + 1], GWL_STYLE) & WS_GROUP)) ++last;
  size_t n = last - first + 1;
  for (size_t k = 1; k <= n; ++k) {
    // Adding n before subtracting k keeps the unsigned value from wrapping. For a group at 2 to 4
    // with ctl at 2, the previous one is 2 + (0 + 3 - 1) % 3 = 4. At k = n the search is back at
    // ctl.
    size_t j = previous ? first + (i - first + n - k) % n : first + (i - first + k) % n;
    DWORD st = DWORD(GetWindowLongPtrW(list[j], GWL_STYLE));
    if ((st & WS_VISIBLE) && !(st & WS_DISABLED)) return list[j];
  }
  // No control in the group is both visible and enabled, so the caller keeps the one it has.
  return ctl;
}

LRESULT SendDlgItemMessageW(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SendMessageW(c, msg, wp, lp) : 0;
}

BOOL SetDlgItemTextW(HWND dlg, int id, LPCWSTR text) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SetWindowTextW(c, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dlg, int id, LPWSTR text, int count) {
  // The buffer holds an empty string even if the control does not exist.
  if (text && count > 0) text[0] = 0;
  HWND c = GetDlgItem(dlg, id);
  return c ? UINT(GetWindowTextW(c, text, count)) : 0;
}

// Accepts spaces, a minus sign if is_signed, digits and trailing spaces, and nothing else. *ok
// stays FALSE until the whole text has passed, which is how a caller tells a real 0 from a
// failure.
UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL is_signed) {
  if (ok) *ok = FALSE;
  WCHAR buf[64];
  if (!GetDlgItemTextW(dlg, id, buf, 64)) return 0;
  const WCHAR* p = buf;
  while (*p == u' ') ++p;
  bool neg = false;
  if (is_signed && *p == u'-') neg = true, ++p;
  if (*p < u'0' || *p > u'9') return 0;
  uint64_t v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + (*p - u'0');
    // Testing after each digit keeps v far below the 64-bit limit, however long the digit string
    // is.
    if (v > 0xFFFFFFFFull) return 0;
  }
  while (*p == u' ') ++p;
  if (*p) return 0;
  // The negative side reaches one further: -2147483648 is accepted and 2147483648 is not.
  if (is_signed && v > (neg ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (ok) *ok = TRUE;
  // Negative values come back as their two's complement bits: -5 is 0xFFFFFFFB.
  return neg ? UINT(-int64_t(v)) : UINT(v);
}

BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL is_signed) {
  // The same bits print differently: 0xFFFFFFFF is "-1" when signed and "4294967295" otherwise.
  std::string s = is_signed ? std::to_string(int(value)) : std::to_string(value);
  // Widening char by char is enough, as the string holds just ASCII digits and perhaps a minus
  // sign.
  return SetDlgItemTextW(dlg, id, std::u16string(s.begin(), s.end()).c_str());
}

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  SendMessageW(c, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c ? UINT(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
  bool any = false;
  // Both ends are included and ids without a control are skipped. A check outside the range clears
  // every button in it, and the result is FALSE if no control was found.
  for (int id = first; id <= last; ++id) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) continue;
    any = true;
    SendMessageW(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return any;
}

}  // extern "C"
