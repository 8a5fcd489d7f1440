// The shared page routines.
#include "routines.h"

#include "language.h"
#include "resource_string.h"

#include <win/commctrl.h>
#include <win/commdlg.h>
#include <win/gdi.h>
#include <win/htmlhelp.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/user.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Shared by IsValidFavoriteName and StripInvalidNameChars, so a stripped name passes the check.
constexpr char16_t kInvalidNameChars[] = u"<>(),;?:|\\/'.\"*";

// Counts the characters before the terminator; the string must not be null.
size_t Length(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Zero for a left-to-right language, so Box can OR the result in unconditionally.
UINT RtlFlags() { return LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0; }

// Lets a null context through as a null module handle, so the box helpers below need no check of
// their own.
HINSTANCE LanguageOf(const UiContext* context) { return context ? context->language : nullptr; }

// Takes text that is already loaded and loads only the caption. The result is that of MessageBoxW:
// the button pressed, or 0 when the box could not be shown.
int Box(HWND owner, const UiContext* context, const WCHAR* text, UINT caption_id, UINT flags) {
  WCHAR caption[520];
  LoadResourceString(LanguageOf(context), caption_id, caption, 520);
  return MessageBoxW(owner, text, caption, flags | RtlFlags());
}

int StringBox(HWND owner, const UiContext* context, UINT text_id, UINT caption_id, UINT flags) {
  WCHAR text[520];
  LoadResourceString(LanguageOf(context), text_id, text, 520);
  return Box(owner, context, text, caption_id, flags);
}

}  // namespace

// Returns 1 whether or not the help window opens. If the driver folder cannot be read, the help
// file name is passed on without a folder.
int ShowContextHelp(HWND window, DWORD topic) {
  WCHAR folder[MAX_PATH] = {};
  DWORD needed = 0;
  // The size is given in bytes, as this call expects, not in characters.
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof folder, &needed))
    folder[0] = 0;
  WCHAR help[130] = {};
  GetHelpFileName(help);
  // Nothing is put between the two parts, so a separator has to come from the help file name
  // itself.
  std::u16string path = std::u16string(folder) + help;
  HtmlHelpW(window, path.c_str(), HH_HELP_CONTEXT, topic);
  return 1;
}

// Builds one message from four strings: the media name, then 5001, 5003 and 5002 in that order.
// Without a context or a language module no box appears and the result is 0.
int ShowMediaWarning(HWND owner, const UiContext* context, DWORD media) {
  if (!context || !context->language) return 0;
  static const struct {
    DWORD media;
    UINT string_id;
  } kMediaNames[] = {{1, 127}, {289, 388}, {259, 139}, {286, 4075}, {261, 334}, {2, 4076}, {263, 130}};
  // A media code outside the table joins an empty name.
  WCHAR parts[4][512] = {};
  for (const auto& m : kMediaNames)
    if (m.media == media) LoadResourceString(context->language, m.string_id, parts[0], 512);
  LoadResourceString(context->language, 5001, parts[1], 512);
  LoadResourceString(context->language, 5003, parts[2], 512);
  LoadResourceString(context->language, 5002, parts[3], 512);
  // Joined within 259 characters, however long the language's strings are.
  std::u16string joined;
  for (const auto& p : parts) joined += p;
  if (joined.size() > 259) joined.resize(259);
  return Box(owner, context, joined.c_str(), 5004, MB_ICONWARNING);
}

int ShowDuplexPosterWarning(HWND owner, const UiContext* context) {
  return StringBox(owner, context, 5032, 5004, MB_ICONWARNING);
}
int ShowWarning6019(HWND owner, const UiContext* context) { return StringBox(owner, context, 6019, 5004, MB_ICONWARNING); }
// Kind 1 shows string 2068 and kind 2 shows 2067; for other kinds no box appears and the result is
// 0.
int ShowWarningByKind(HWND owner, const UiContext* context, int kind) {
  if (kind != 1 && kind != 2) return 0;
  return StringBox(owner, context, kind == 1 ? 2068 : 2067, 5004, MB_ICONWARNING);
}
int ShowWarning2067(HWND owner, const UiContext* context) { return StringBox(owner, context, 2067, 5004, MB_ICONWARNING); }
int ShowWarning(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2000, MB_ICONWARNING);
}
int ShowError(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2070, MB_ICONERROR);
}
// Callers compare the result with IDYES or IDNO.
int ShowQuestion(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2000, MB_ICONWARNING | MB_YESNO);
}

// On entry path is the folder the dialog starts in, on success it receives the chosen file. On
// cancel or an overlong choice it keeps its old content and the result is 0, because the dialog
// writes to a buffer of its own.
int BrowseForFile(HWND owner, WCHAR path[256], const WCHAR* filter) {
  WCHAR file[520] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = 520;
  ofn.lpstrInitialDir = path;
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOLONGNAMES;
  if (!GetOpenFileNameW(&ofn)) return 0;
  // A path cut to 255 characters would name another file.
  size_t n = Length(file);
  if (n > 255) return 0;
  // One more than n copies the terminator too; at the limit of 255 characters this fills path
  // exactly.
  std::memcpy(path, file, (n + 1) * sizeof(WCHAR));
  return 1;
}

// Tray 0 becomes source 7, tray 1 becomes 4 and tray 2 becomes 1. Another tray number leaves the
// source as it was.
void SetSourceFromTray(int tray, UiContext* context) {
  if (!context || !context->pub) return;
  switch (tray) {
    case 0: context->pub->dmDefaultSource = 7; break;
    case 1: context->pub->dmDefaultSource = 4; break;
    case 2: context->pub->dmDefaultSource = 1; break;
    default: break;
  }
}

int LoadModifiedName(WCHAR buffer[130], const UiContext* context) {
  // Emptied first, so that a null context still leaves the caller a terminated string.
  buffer[0] = 0;
  if (!context) return 0;
  return LoadResourceString(context->language, 5005, buffer, 130);
}

// An exact, case-sensitive comparison with string 5025 in the current language, so the answer
// changes with the language module.
bool IsNewWatermarkName(const WCHAR* text, const UiContext* context) {
  if (!text) return false;
  WCHAR name[32];
  LoadResourceString(LanguageOf(context), 5025, name, 32);
  return std::u16string_view(text) == std::u16string_view(name);
}

// An empty name passes, since there is no character to reject; a caller that needs a non-empty
// name must test that separately.
bool IsValidFavoriteName(const WCHAR* text) {
  for (; *text; ++text)
    if (std::u16string_view(kInvalidNameChars).find(*text) != std::u16string_view::npos) return false;
  return true;
}

// Works in place: the write position never gets ahead of the read position, so no unread character
// is overwritten. "a/b*c" becomes "abc", and a name made only of invalid characters becomes empty.
void StripInvalidNameChars(WCHAR* text) {
  WCHAR* out = text;
  for (const WCHAR* p = text; *p; ++p)
    if (std::u16string_view(kInvalidNameChars).find(*p) == std::u16string_view::npos) *out++ = *p;
  *out = 0;
}

// Inverts the two row lists into tables indexed by code, where -1 marks a code without a row.
// Paper 9 stands second in its list, so PaperRow(9) gives 1; media 259 gives row 2. A code added
// to either list must be below 512, the limit the lookups test.
PaperMediaIndex::PaperMediaIndex(const UiContext* context) : context_(context) {
  std::fill(std::begin(paper_), std::end(paper_), -1);
  std::fill(std::begin(media_), std::end(media_), -1);
  static const short kPapers[] = {1,   9,   5,  13, 37, 27, 28,  20, 11,  43,  264, 263,
                                  260, 266, 70, 34, 7,  14, 269, 6,  31, 270, 271, 288};
  for (short row = 0; row < static_cast<short>(std::size(kPapers)); ++row) paper_[kPapers[row]] = row;
  static const short kMedia[] = {1, 289, 259, 2, 286, 261};
  for (short row = 0; row < static_cast<short>(std::size(kMedia)); ++row) media_[kMedia[row]] = row;
}

// The range test comes before the indexing, so a negative or too large code gives -1, just like an
// unlisted one.
int PaperMediaIndex::PaperRow(int paper) const { return paper >= 0 && paper < 512 ? paper_[paper] : -1; }
int PaperMediaIndex::MediaRow(int media) const { return media >= 0 && media < 512 ? media_[media] : -1; }

// ---- owner-drawn combo items and pictures ----

namespace {

// Twelve points in pixels at the window's vertical resolution: 96 dpi gives 16 and 144 dpi gives
// 24. Without a device context 96 dpi is assumed.
int ItemHeight(HWND window) {
  HDC dc = GetDC(window);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(window, dc);
  return dpi * 12 / 72;
}

}  // namespace

void MeasureComboItem(HWND dialog, MEASUREITEMSTRUCT* measure) {
  if (!measure) return;
  // Below 96 dpi the computed height would drop under 16 pixels, the minimum DrawComboItem also
  // uses.
  int h = std::max(ItemHeight(dialog), 16);
  // The bold font of that height is built and measured; only the height is used.
  HDC dc = GetDC(dialog);
  if (dc) {
    HFONT font = CreateFontW(-h, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Helv");
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // A font still selected into a device context must not be deleted, so the old one goes back
    // first.
    if (old) SelectObject(dc, old);
    if (font) DeleteObject(font);
    ReleaseDC(dialog, dc);
  }
  measure->itemHeight = static_cast<UINT>(h);
}

// Paints one row in a fixed order: background, then text, then the picture over both. A non-empty
// text argument replaces the string stored in the list.
void DrawComboItem(const DRAWITEMSTRUCT* draw, HBITMAP bitmap, const WCHAR* text) {
  if (!draw || !draw->hDC) return;
  int h = ItemHeight(draw->hwndItem);
  // Pictures are sized for a 16-pixel row. A row of 24 pixels stretches them by 1.5, while smaller
  // rows are raised to 16 and keep the scale at 1.
  double scale = 1;
  if (h < 17)
    h = 16;
  else
    scale = h / 16.0;
  SendMessageW(draw->hwndItem, CB_SETITEMHEIGHT, 0, h);

  COLORREF back, fore;
  // Selection is tested before the disabled state, so an item that is both gets the highlight
  // colours.
  if (draw->itemState & ODS_SELECTED) {
    back = GetSysColor(COLOR_HIGHLIGHT);
    fore = GetSysColor(COLOR_HIGHLIGHTTEXT);
  } else if (draw->itemState & ODS_DISABLED) {
    back = GetSysColor(COLOR_BTNFACE);
    fore = GetSysColor(COLOR_GRAYTEXT);
  } else {
    back = GetSysColor(COLOR_WINDOW);
    fore = GetSysColor(COLOR_WINDOWTEXT);
  }

  // The list's text, measured first: CB_GETLBTEXT takes no size.
  WCHAR label[256] = {};
  if (text && text[0]) {
    size_t n = std::min<size_t>(Length(text), 255);
    // At most 255 characters are copied into the zeroed label, so its last element remains the
    // terminator.
    std::memcpy(label, text, n * sizeof(WCHAR));
  } else if (static_cast<int>(draw->itemID) >= 0) {
    // An empty combo box asks for item -1, which the test above turns away; the label stays empty
    // and just the background is painted. A failed length query also leaves it empty.
    LRESULT len = SendMessageW(draw->hwndItem, CB_GETLBTEXTLEN, draw->itemID, 0);
    if (len >= 0 && len < 256) {
      SendMessageW(draw->hwndItem, CB_GETLBTEXT, draw->itemID, reinterpret_cast<LPARAM>(label));
    } else if (len >= 256) {
      // The message writes the whole string whatever its length, so a long one goes into a buffer
      // of its full size plus the terminator, and its first 255 characters are kept.
      std::u16string whole(static_cast<size_t>(len) + 1, u'\0');
      SendMessageW(draw->hwndItem, CB_GETLBTEXT, draw->itemID, reinterpret_cast<LPARAM>(whole.data()));
      std::memcpy(label, whole.data(), 255 * sizeof(WCHAR));
    }
  }

  HBRUSH brush = CreateSolidBrush(back);
  HGDIOBJ old_brush = SelectObject(draw->hDC, brush);
  const RECT& r = draw->rcItem;
  // PATCOPY fills with the brush selected above. The area reaches 16 pixels beyond the item on
  // both sides, which also covers the picture's start at -16.
  PatBlt(draw->hDC, r.left - 16, r.top, (r.right + 16) - (r.left - 16), h, PATCOPY);
  SetTextColor(draw->hDC, fore);
  SetBkColor(draw->hDC, back);
  TextOutW(draw->hDC, h - 12, r.top + h / 6, label, static_cast<int>(Length(label)));

  if (bitmap) {
    BITMAP info{};
    if (GetObjectW(bitmap, sizeof info, &info)) {
      int top = r.top + (h > 16 ? h / 10 : 0);
      // The right edge is moved by the same 16 pixels as the left, so the width stays the scaled
      // one: a 32-pixel picture at scale 1.5 runs from -16 to 32, which is 48 pixels.
      RECT dest{-16, top, static_cast<LONG>(info.bmWidth * scale) - 16,
                top + static_cast<LONG>(info.bmHeight * scale)};
      StretchMaskedBitmap(draw->hDC, bitmap, &dest, 0xCED3D6);
    }
  }
  SelectObject(draw->hDC, old_brush);
  DeleteObject(brush);
}

// Returns 1 on every path, so the result does not tell whether anything was drawn. The bitmap must
// not be selected into another device context during the call, as GDI allows only one at a time.
int StretchMaskedBitmap(HDC dc, HBITMAP bitmap, const RECT* rect, COLORREF key) {
  if (!dc || !bitmap || !rect) return 1;
  BITMAP info{};
  if (!GetObjectW(bitmap, sizeof info, &info)) return 1;
  HDC source = CreateCompatibleDC(dc);
  if (!source) return 1;
  HGDIOBJ old = SelectObject(source, bitmap);
  // The one-bit mask of the key colour: built as the original does, not used by the copy.
  HBITMAP mask = CreateBitmap(info.bmWidth, info.bmHeight, 1, 1, nullptr);
  if (mask) {
    HDC mask_dc = CreateCompatibleDC(dc);
    if (mask_dc) {
      HGDIOBJ old_mask = SelectObject(mask_dc, mask);
      // Copying colour to one bit turns pixels of the source's background colour white and the
      // rest black, hence the temporary switch to the key.
      COLORREF old_back = SetBkColor(source, key);
      BitBlt(mask_dc, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
      SetBkColor(source, old_back);
      SelectObject(mask_dc, old_mask);
      DeleteDC(mask_dc);
    }
    DeleteObject(mask);
  }
  // This mode drops surplus rows and columns when shrinking instead of combining their colours.
  // The caller's mode is restored after the copy.
  int old_mode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchBlt(dc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, source, 0, 0,
             info.bmWidth, info.bmHeight, SRCCOPY);
  SetStretchBltMode(dc, old_mode);
  // Releases the caller's bitmap, which stays the caller's to delete, before the device context
  // goes.
  SelectObject(source, old);
  DeleteDC(source);
  return 1;
}

// ---- information icons and tooltips ----

namespace {
// Guards the icon handle below, which all dialogs in the process share.
std::mutex g_icon_lock;
HICON g_warning_icon = nullptr;
}  // namespace

// Gives the control its icon but leaves it hidden, even when no icon could be loaded; showing it
// is a separate step.
void InitWarningIcon(HWND dialog, int control_id, const UiContext* context) {
  HICON icon = nullptr;
  {
    // Loaded once per process and kept.
    std::lock_guard<std::mutex> lock(g_icon_lock);
    // A failed load leaves the handle null, so the next call with a bitmap module tries again.
    if (!g_warning_icon && context && context->bitmaps)
      g_warning_icon = static_cast<HICON>(LoadImageW(context->bitmaps, MAKEINTRESOURCEW(1077), IMAGE_ICON, 18, 18, 0));
    icon = g_warning_icon;
  }
  HWND control = GetDlgItem(dialog, control_id);
  if (icon) SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  ShowWindow(control, SW_HIDE);
}

// The dialog owns the tooltip window, so Windows destroys the two together. Null means the window
// could not be created.
HWND CreateToolTip(HWND dialog, int control_id, const UiContext* context) {
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), 0xFF};
  InitCommonControlsEx(&icc);
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr,
                             context ? context->language : nullptr, nullptr);
  if (!tip) return nullptr;
  SetWindowPos(tip, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  // The tool is identified by its window handle rather than a number, and the tooltip subclasses
  // that control to see the mouse messages itself.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = dialog;
  tool.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(dialog, control_id));
  // No text is stored: the tooltip asks the dialog for it with a notification, which AnswerToolTip
  // can fill in.
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  // Setting a maximum width is also what lets the tooltip break text into several lines.
  SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 300);
  SendMessageW(tip, TTM_SETTIPBKCOLOR, RGB(255, 246, 216), 0);
  return tip;
}

// Switching the tooltip off and on again around the update drops a tip already on screen, so that
// the text is requested afresh. Disabled controls are left alone.
void ShowControlToolTip(HWND dialog, HWND tooltip, int control_id) {
  HWND control = GetDlgItem(dialog, control_id);
  if (!control || !tooltip || !IsWindowEnabled(control)) return;
  SendMessageW(tooltip, TTM_ACTIVATE, FALSE, 0);
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = dialog;
  // The dialog and control handles together must match those registered in CreateToolTip, or the
  // tooltip finds no tool to update.
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageW(tooltip, TTM_ACTIVATE, TRUE, 0);
}

// Only the pointer is handed over, so the text must stay valid after this returns, until the
// tooltip has read it; a local buffer in the caller would not do. Null shows as an empty text.
void AnswerToolTip(NMTTDISPINFOW* info, const WCHAR* text) {
  if (!info) return;
  info->szText[0] = 0;
  // Reasons run to 1024 characters: never into szText[80].
  info->lpszText = const_cast<LPWSTR>(text ? text : u"");
}

// The array holds two values per item, a string id and the item data, so count is the number of
// pairs and not of elements. Null pairs leave the list empty.
void FillComboFromStringIds(HWND dialog, int count, const UINT* pairs, const UiContext* context) {
  HWND combo = GetDlgItem(dialog, 1046);
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < count && pairs; ++i) {
    WCHAR text[512];
    LoadResourceString(LanguageOf(context), pairs[2 * i], text, 512);
    // Inserting at a given position keeps the order of the array even in a sorted combo box, which
    // CB_ADDSTRING would not.
    LRESULT at = SendMessageW(combo, CB_INSERTSTRING, i, reinterpret_cast<LPARAM>(text));
    if (at >= 0) SendMessageW(combo, CB_SETITEMDATA, at, pairs[2 * i + 1]);
  }
  // Selects the first item; on an empty list the message fails and nothing is selected.
  SendMessageW(combo, CB_SETCURSEL, 0, 0);
}
