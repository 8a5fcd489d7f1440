// The watermark page.
#include "watermark_page.h"

#include "framework.h"
#include "language.h"
#include "resource_string.h"
#include "routines.h"
#include "ui_helpers.h"
#include "watermark_dialogs.h"
#include "watermark_preview.h"

#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/spool.h>
#include <win/user.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Runs the watermark page of a print property sheet: a list of stored watermarks, a preview, and
// buttons to create, edit, delete and reset. The page procedure turns messages into flows that
// read or write the current record in the context's private settings and keep the list, the
// buttons and the preview in step with it. The records live in a store keyed by name, and their
// Index decides the list order. InitWatermarkPage has to store the window and attach the list
// first, since the helpers find both through the page object. Thread-local state holds the preview
// control, the picture permission and the localised built-ins.
constexpr int kList = 1145, kNewText = 1185, kNewPicture = 1186, kEdit = 1182, kDelete = 1066, kFirstPage = 1195,
              kDefaults = 1064, kOverlay = 1199, kPortrait = 1193, kLandscape = 1350;
constexpr WCHAR kNoWatermark[] = u"[No Watermark]";
constexpr WCHAR kNew[] = u"<New>";

// Clears the whole field before copying, so no tail of a longer earlier text stays behind the new
// one. That matters because records are stored whole and SameOrder compares them byte by byte.
void Put(WCHAR* field, size_t capacity, const WCHAR* text) {
  std::memset(field, 0, capacity * sizeof(WCHAR));
  CopyBoundedText(field, text, capacity);
}

// The value-initialised record leaves the fields not named here at zero. One offset serves both
// axes, and Position 5 and Darkness 1 are the same for the whole built-in set.
WatermarkRecord MakeRecord(WORD index, WORD kind, const WCHAR* name, const WCHAR* text, const WCHAR* font, WORD size,
                           WORD transparent, SHORT angle, WORD scale, WORD chosen, WORD offset) {
  WatermarkRecord r{};
  r.Index = index;
  r.Kind = kind;
  Put(r.Name, 33, name);
  Put(r.Text, 65, text);
  Put(r.FontName, 32, font);
  r.FontSize = size;
  r.Transparent = transparent;
  r.Angle = angle;
  r.PictureScale = scale;
  r.Position = 5;
  r.FontChosen = chosen;
  r.OffsetX = r.OffsetY = offset;
  r.Darkness = 1;
  return r;
}

// What the page keeps between messages. Per thread: two sheets on two threads each keep their
// own preview, permission and localised records.
struct PageState {
  // BuiltInWatermark numbers these from 1. The first three, with Index 0 to 2, are what
  // ListWatermarks puts into an empty store. The last two share Index 3 and differ in Kind: 1 is
  // text, 2 is a picture.
  WatermarkRecord builtins[5] = {
      MakeRecord(0, 0, kNoWatermark, u"", u"Times New Roman", 54, 0, 0, 100, 0, 50),
      MakeRecord(1, 1, u"Confidential", u"Confidential", u"Arial", 114, 1, 45, 0, 1, 50),
      MakeRecord(2, 1, u"Watermark", u"Watermark", u"Arial", 114, 1, 45, 0, 1, 50),
      MakeRecord(3, 1, kNew, kNew, u"Times New Roman", 72, 1, 0, 0, 1, 50),
      MakeRecord(3, 2, kNew, u"", u"", 72, 1, 0, 100, 1, 0),
  };
  // The id of the preview control in use, 1193 or 1350. InitWatermarkPage sets it from the paper
  // orientation, and RedrawPreview and the owner drawing act on that control alone.
  int preview = kPortrait;
  // Set near the end of InitWatermarkPage: false when the printer reports a server name. OpenNew
  // and ChooseListedWatermark refuse picture watermarks while it is false.
  bool pictures_allowed = true;
};
thread_local PageState g_state;

WatermarkPage* PageObject() { return static_cast<WatermarkPage*>(GetWatermarkPage()); }
// Gives null until the page window has been put into the page object, so the list functions that
// take no window work only after that.
UiContext* PageContext() {
  WatermarkPage* p = PageObject();
  return p && p->page ? ContextOfWindow(p->page) : nullptr;
}

// Each length is bounded by its own field's capacity, so fields of different sizes can be
// compared, such as a 33-character record name with a 65-character list text. The comparison is
// exact, case included.
bool SameText(const WCHAR* a, size_t a_cap, const WCHAR* b, size_t b_cap) {
  const size_t n = BoundedLength(a, a_cap), m = BoundedLength(b, b_cap);
  return n == m && std::memcmp(a, b, n * sizeof(WCHAR)) == 0;
}

// The record's name as the store takes it.
std::u16string StoreName(const WatermarkRecord& r) {
  return std::u16string(r.Name, BoundedLength(r.Name, 33));
}

// A failed read gives the caller's default. The ok flag lets a caller tell a stored 0 from a value
// that could not be read.
WORD Get16(const UiContext* c, const char* name, WORD otherwise = 0, bool* ok = nullptr) {
  WORD v = 0;
  const bool read = GetPrivateField(c, name, &v, sizeof v) == S_OK;
  if (ok) *ok = read;
  return read ? v : otherwise;
}

bool ReadCurrent(const UiContext* c, WatermarkRecord* out) {
  return GetPrivateField(c, "WatermarkData", out, sizeof *out) == S_OK;
}
// Falls back to the no-watermark record with Index 0, so callers need no failure path. OpenEdit
// and Apply use ReadCurrent instead, because they must do nothing when there is no readable
// record.
WatermarkRecord CurrentOrNone(const UiContext* c) {
  WatermarkRecord r;
  if (!ReadCurrent(c, &r)) r = BuiltInWatermark(1);
  return r;
}

HMODULE Language(const UiContext* c) { return c && c->language ? c->language : ProcessLanguageLibrary(); }

// When the string or the library is missing, the control keeps the text it already has.
void SetLabel(HWND page, int control, HMODULE library, UINT id) {
  WCHAR text[512];
  HWND w = GetDlgItem(page, control);
  if (w && library && LoadStringW(library, id, text, 512) > 0) SetWindowTextW(w, text);
}

// Tells the property sheet that the page has unsaved changes, which enables its Apply button.
void Changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }
void RedrawPreview(HWND page) { InvalidateRect(GetDlgItem(page, g_state.preview), nullptr, TRUE); }
void Enable(HWND page, int id, bool on) { EnableWindow(GetDlgItem(page, id), on ? TRUE : FALSE); }

HWND ListBox() {
  WatermarkPage* p = PageObject();
  return p ? p->list.window() : nullptr;
}

int StoreCount() {
  WatermarkStore store;
  return store.Count();
}

// The public folder (PUBLIC, or the common documents), empty when neither is known.
std::u16string PublicFolder() {
  WCHAR folder[MAX_PATH] = {};
  if (GetWindowsVersionClass() != 0) {
    DWORD n = GetEnvironmentVariableW(u"PUBLIC", folder, MAX_PATH);
    // A result of MAX_PATH or more is the size the variable would need, not a copied length, and
    // the buffer's content is then undefined. It is treated like an unset variable.
    if (n == 0 || n >= MAX_PATH) folder[0] = 0;
  } else if (SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folder) != S_OK) {
    folder[0] = 0;
  }
  return folder;
}

// ---- the page's flows ----

void ResizePreviews(HWND page) {
  const bool rtl = (GetWindowLongW(page, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0 || LanguageIsRightToLeft();
  auto rect_of = [&](int id, RECT* r) {
    HWND w = GetDlgItem(page, id);
    if (!w || !GetWindowRect(w, r)) return false;
    // Both corners are mapped from screen to page coordinates, since SetWindowPos places a child
    // relative to its parent.
    POINT p[2] = {{r->left, r->top}, {r->right, r->bottom}};
    MapWindowPoints(nullptr, page, p, 2);
    // A mirrored page gives its points from the right edge, left and right swapped.
    *r = RECT{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x), std::max(p[0].y, p[1].y)};
    return true;
  };
  RECT anchor{};
  // On a right-to-left page control 1192 gives the vertical anchor, with the portrait preview as
  // the fallback. Without either the previews keep their template size.
  if (!rect_of(rtl ? 1192 : kPortrait, &anchor) && !rect_of(kPortrait, &anchor)) return;
  // Taken before the loop, because the loop resizes the portrait preview that may itself be the
  // anchor.
  const int middle = (anchor.top + anchor.bottom) / 2;
  const struct {
    int id, w, h;
  } previews[] = {{kPortrait, WATERMARK_PREVIEW_PORTRAIT_W, WATERMARK_PREVIEW_PORTRAIT_H},
                  {kLandscape, WATERMARK_PREVIEW_LANDSCAPE_W, WATERMARK_PREVIEW_LANDSCAPE_H}};
  for (const auto& p : previews) {
    RECT r{};
    if (!rect_of(p.id, &r)) continue;
    // Centres both previews on one line: with a middle of 100 and a height of 120 the top is at
    // 40. The left edge stays where it was.
    SetWindowPos(GetDlgItem(page, p.id), nullptr, r.left, middle - p.h / 2, p.w, p.h, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void ShowOverlay(HWND page, const UiContext* c) {
  HWND edit = GetDlgItem(page, kOverlay);
  if (!edit) return;
  SendMessageW(edit, EM_LIMITTEXT, 127, 0);
  WCHAR overlay[260] = {}, shown[260] = {};
  // The field is emptied on failure, so the edit control shows nothing rather than a partly read
  // name.
  if (GetPrivateField(c, "OverlayFileName", overlay, sizeof overlay) != S_OK) overlay[0] = 0;
  OverlayDisplayName(shown, overlay, 260);
  SetWindowTextW(edit, shown);
}

void ShowFirstPageOnly(HWND page, const UiContext* c) {
  bool ok = false;
  WORD first = Get16(c, "FirstPageOnly", 0, &ok);
  CheckDlgButton(page, kFirstPage, ok && first ? BST_CHECKED : BST_UNCHECKED);
}

// After a dialog ended with OK: the list again with the record the dialog chose.
void AfterDialog(HWND page, UiContext* c, bool mark) {
  WatermarkRecord now = CurrentOrNone(c);
  // Refilling empties the list box and loses its selection, so the selection has to follow. The
  // refill also sorts the store, which SelectCurrentWatermark relies on when it uses a store
  // position as a row.
  FillWatermarkList();
  SelectCurrentWatermark(now.Index);
  UpdateWatermarkButtons(page, now.Index, false);
  RedrawPreview(page);
  if (mark) MarkSettingsModified();
}

void OpenEdit(HWND page, UiContext* c, bool mark) {
  WatermarkRecord current;
  // The record to edit comes from the settings, not from the list row, so the settings must
  // already hold the chosen watermark.
  if (!ReadCurrent(c, &current)) return;
  // The built-in records are never edited, whatever sent the command.
  if (current.Index <= 2) return;
  const INT_PTR result = current.Kind != 1 ? OpenPictureWatermarkDialog(page, c, true)
                                           : OpenTextWatermarkDialog(page, c, true);
  if (result == IDOK) AfterDialog(page, c, mark);
  Changed(page);
}

void OpenNew(HWND page, UiContext* c, bool picture) {
  if (picture && !g_state.pictures_allowed) {
    ShowWarning(page, c, 2058);
    return;
  }
  // Checked before the dialog opens, so the user does not fill in a watermark that the store has
  // no room for.
  if (StoreCount() >= WATERMARK_STORE_LIMIT) {
    ShowWarning(page, c, 2057);
    return;
  }
  const INT_PTR result = picture ? OpenPictureWatermarkDialog(page, c, false) : OpenTextWatermarkDialog(page, c, false);
  if (result == IDOK) AfterDialog(page, c, true);
  Changed(page);
}

void ListChosen(HWND page, UiContext* c) {
  const WatermarkRecord before = CurrentOrNone(c);
  const int result = ChooseListedWatermark(before.Index);
  // -1 means that nothing usable was selected. An unchanged Index also ends here, including a
  // refused choice that fell back to 0 when the current record already had Index 0.
  if (result < 0 || result == before.Index) return;
  MarkSettingsModified();
  // Read again, because ChooseListedWatermark may have refused the choice and made the first
  // record current instead.
  WatermarkRecord now = CurrentOrNone(c);
  if (now.Kind == 2) {
    WCHAR path[260];
    CopyBoundedText(path, now.PicturePath, 260);
    // The picture is loaded only to prove that it can be, and is released at once. A record whose
    // picture fails the test is dropped from the store and the list.
    HBITMAP picture = LoadPreviewPicture(path);
    if (picture) {
      DeleteObject(picture);
    } else {
      ShowWarning(page, c, 2066);
      WatermarkStore store;
      // The store entry goes first: DeleteSelectedWatermark then removes the row and makes the
      // first record still in the store the current one.
      store.Remove(StoreName(now).c_str());
      DeleteSelectedWatermark();
    }
  }
  // The Index is read once more, since dropping a broken picture has changed the current record.
  UpdateWatermarkButtons(page, CurrentOrNone(c).Index, false);
  RedrawPreview(page);
  Changed(page);
}

void DeleteChosen(HWND page, UiContext* c) {
  WatermarkRecord current = CurrentOrNone(c);
  if (current.Index <= 2) return;
  HWND list = ListBox();
  const LRESULT row = list ? SendMessageW(list, LB_GETCURSEL, 0, 0) : LB_ERR;
  if (row == LB_ERR) return;
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, row, 0);
  // The length excludes the terminator, so 64 characters just fit the 65-element buffer. LB_ERR is
  // negative and is refused here too.
  if (length <= 0 || length > 64) return;
  WCHAR name[65] = {};
  SendMessageW(list, LB_GETTEXT, row, reinterpret_cast<LPARAM>(name));
  WatermarkStore store;
  store.Remove(name);
  DeleteSelectedWatermark();
  UpdateWatermarkButtons(page, 0, false);
  RedrawPreview(page);
  // The Delete button has just been disabled, and a disabled control that holds the focus would
  // leave the page without keyboard input.
  SetFocus(GetDlgItem(page, kNewText));
  MarkSettingsModified();
  Changed(page);
}

void FirstPageClicked(HWND page, UiContext* c) {
  bool ok = false;
  WORD stored = Get16(c, "FirstPageOnly", 0, &ok);
  const WORD checked = IsDlgButtonChecked(page, kFirstPage) == BST_CHECKED ? 1 : 0;
  // Nothing is written when the setting cannot be read or already matches the box, so such a click
  // does not mark the settings as modified.
  if (!ok || stored == checked) return;
  SetPrivateField(c, "FirstPageOnly", &checked, sizeof checked);
  MarkSettingsModified();
  Changed(page);
}

void DefaultsClicked(HWND page, UiContext* c) {
  if (c && ResetWatermarkSettings(c->priv)) {
    // The reset changes only the settings, so the controls and the preview have to be brought up
    // to date afterwards.
    RefreshWatermarkPage(page);
    RedrawPreview(page);
    Changed(page);
  }
  SetFocus(GetDlgItem(page, kDefaults));
}

void Apply(HWND page, UiContext* c) {
  WatermarkRecord current;
  if (ReadCurrent(c, &current)) {
    WCHAR path[260];
    CopyBoundedText(path, current.PicturePath, 260);
    // An empty path counts as a missing file, so a record without a picture skips the publishing
    // step.
    const DWORD attributes = path[0] ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
    // A failed copy is not reported: the print falls back to the path it has.
    if (attributes != INVALID_FILE_ATTRIBUTES) PublishWatermarkPicture(path);
  }
  FreeFontFamilyList();
  ApplySettings(page, c);
  (void)page;
}

// A topic of 0 means the control has no help of its own, and the WM_HELP handler then shows
// nothing.
DWORD HelpTopic(int control) {
  switch (control) {
    case kList: case kEdit: case kDelete: return 1180;
    case kFirstPage: return 1737;
    case kNewText: case kNewPicture: return 1181;
    case kDefaults: return 2006;
    default: return 0;
  }
}

void DrawPicture(const UiContext* c, const DRAWITEMSTRUCT* draw) {
  if (!c || !c->bitmaps) return;
  const int id = draw->CtlID == 1417 ? 4032 : draw->CtlID == 1418 ? 901 : 4031;
  HBITMAP bitmap = LoadBitmapW(c->bitmaps, MAKEINTRESOURCEW(id));
  if (!bitmap) return;
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof info, &info)) {
    const RECT& r = draw->rcItem;
    // Centres the bitmap at its own size: a 40-pixel bitmap in a 100-pixel item starts 30 pixels
    // in. One larger than the item gets a negative offset and overhangs on both sides.
    LONG x = r.left + ((r.right - r.left) - info.bmWidth) / 2;
    LONG y = r.top + ((r.bottom - r.top) - info.bmHeight) / 2;
    RECT dest{x, y, x + info.bmWidth, y + info.bmHeight};
    StretchMaskedBitmap(draw->hDC, bitmap, &dest, draw->CtlID == 1418 ? 0xEEF3F4 : 0xFF00FF);
  }
  DeleteObject(bitmap);
}

// The store's records in store order.
std::vector<WatermarkRecord> Stored(SettingsStore& store) {
  std::vector<WatermarkRecord> out;
  NameList* names = CreateNameList();
  if (!names) return out;
  const int n = store.List(names->names, names->count);
  // The loop stops at the list's own capacity even if the store reports more names than that.
  for (int i = 0; i < n && i < names->count; ++i) {
    // Ends each name inside its slot, so a name that fills the full width cannot run on into the
    // next one.
    names->names[i][names->width - 1] = 0;
    WatermarkRecord r{};
    // A name whose record cannot be read is left out, so the result may be shorter than the list
    // of names.
    if (store.Get(names->names[i], &r, sizeof r) == 1) out.push_back(r);
  }
  FreeNameList(names);
  return out;
}

// Selection sort by Index: for each place the first record with the smallest Index of the rest.
std::vector<WatermarkRecord> SortedByIndex(std::vector<WatermarkRecord> records) {
  for (size_t i = 0; i < records.size(); ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < records.size(); ++j)
      if (records[j].Index < records[best].Index) best = j;
    // The swap can reorder records of equal Index: 3a, 3b, 1 becomes 1, 3b, 3a. FillWatermarkList
    // and SortWatermarkStore both sort through this function, so the rows and the store come out
    // in the same order.
    if (best != i) std::swap(records[i], records[best]);
  }
  return records;
}

bool SameOrder(const std::vector<WatermarkRecord>& a, const std::vector<WatermarkRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
  return true;
}

// Runs during static initialisation, before any page is opened. The number 4 is the same one the
// page procedure keeps in last_page, and the two lambdas pair the creation of the page object with
// its deletion. A failed allocation gives null.
const bool kRegistered = [] {
  RegisterDocumentPage(4, WatermarkPageProc);
  RegisterPageKind(kWatermarkPlace, PageKind{[]() -> void* { return new (std::nothrow) WatermarkPage; },
                                             [](void* o) { delete static_cast<WatermarkPage*>(o); }});
  return true;
}();

}  // namespace

// ---- built-ins and state ----

const WatermarkRecord& BuiltInWatermark(int number) {
  // Out-of-range numbers are clamped: 0 gives the first record and 9 the fifth. The reference
  // points into the calling thread's state, so it shows the localised names once they are set.
  return g_state.builtins[std::clamp(number, 1, 5) - 1];
}

void LocalizeBuiltInWatermarks(const UiContext* context) {
  HMODULE library = Language(context);
  WCHAR none[32] = {}, fresh[32] = {};
  const bool have_none = library && LoadStringW(library, 146, none, 32) > 0;
  const bool have_new = library && LoadStringW(library, 5025, fresh, 32) > 0;
  for (WatermarkRecord& r : g_state.builtins) {
    // Only fields that still hold the English text are replaced, so running this again each time
    // the page is initialised does no harm. The capacities count the terminator: 14 characters
    // plus one here, 5 plus one below.
    if (have_none && SameText(r.Name, 33, kNoWatermark, 15)) Put(r.Name, 33, none);
    if (have_new && SameText(r.Name, 33, kNew, 6)) Put(r.Name, 33, fresh);
    if (have_new && SameText(r.Text, 65, kNew, 6)) Put(r.Text, 65, fresh);
  }
}

int WatermarkPreviewControl() { return g_state.preview; }
bool WatermarkPicturesAllowed() { return g_state.pictures_allowed; }

// ---- store ----

WatermarkRecord* ListWatermarks(SettingsStore& store, int* count) {
  *count = 0;
  // An empty store is seeded with the first three built-ins, so the no-watermark entry is there to
  // choose. This also happens after the last record has been removed.
  if (store.List(nullptr, 0) == 0)
    for (int i = 1; i <= 3; ++i) AddWatermark(store, BuiltInWatermark(i));
  std::vector<WatermarkRecord> records = Stored(store);
  // The caller releases the array with free(). At least one record's space is requested, so an
  // empty store still gives a non-null pointer and null means that memory ran out.
  auto* out = static_cast<WatermarkRecord*>(std::malloc(std::max<size_t>(1, records.size()) * sizeof(WatermarkRecord)));
  if (!out) return nullptr;
  if (!records.empty()) std::memcpy(out, records.data(), records.size() * sizeof(WatermarkRecord));
  *count = static_cast<int>(records.size());
  return out;
}

WatermarkRecord* ListWatermarks(int* count) {
  WatermarkStore store;
  return ListWatermarks(store, count);
}

// One above the highest Index in use: 0, 1, 2 and 7 give 8, and the gap at 3 to 6 is left alone.
// Gaps are filled only once 65535 is taken.
WORD NextWatermarkIndex(const WatermarkRecord* records, int count) {
  unsigned top = 0;
  for (int i = 0; i < count; ++i) top = std::max<unsigned>(top, records[i].Index);
  if (top < 0xFFFF) return static_cast<WORD>(top + 1);
  // Past 65535 the next would be 0, the no-watermark index: the lowest free one above 2.
  for (unsigned index = 3; index <= 0xFFFF; ++index) {
    bool taken = false;
    for (int i = 0; i < count && !taken; ++i) taken = records[i].Index == index;
    if (!taken) return static_cast<WORD>(index);
  }
  return 0xFFFF;
}

WORD NextWatermarkIndex() {
  int count = 0;
  WatermarkRecord* records = ListWatermarks(&count);
  WORD next = NextWatermarkIndex(records, records ? count : 0);
  std::free(records);
  return next;
}

// The name is the key and the whole record the value, so a renamed watermark has to be removed
// under its old name, as ReplaceWatermark does.
bool AddWatermark(SettingsStore& store, const WatermarkRecord& record) {
  return store.Add(StoreName(record).c_str(), &record, sizeof record) == 1;
}

bool AddWatermark(const WatermarkRecord& record) {
  WatermarkStore store;
  return AddWatermark(store, record);
}

bool ReplaceWatermark(const WatermarkRecord& record) {
  WatermarkStore store;
  bool result = false;
  // Walks a copy of the store, so removing and adding entries does not disturb the loop. The match
  // is by Index, which lets the name change, and the result stays false when no record has that
  // Index.
  for (const WatermarkRecord& old : Stored(store))
    if (old.Index == record.Index) {
      store.Remove(StoreName(old).c_str());
      result = AddWatermark(store, record);
    }
  return result;
}

bool SortWatermarkStore(SettingsStore& store) {
  const std::vector<WatermarkRecord> old = Stored(store);
  const std::vector<WatermarkRecord> sorted = SortedByIndex(old);
  // A store already in order is not rewritten, which spares the removals and additions below on an
  // ordinary refill.
  if (SameOrder(old, sorted)) return true;
  // Order is changed by taking all records out and adding them back by ascending Index, with the
  // copy in memory as the source.
  for (const WatermarkRecord& r : old) store.Remove(StoreName(r).c_str());
  bool ok = true;
  for (const WatermarkRecord& r : sorted)
    if (!AddWatermark(store, r)) {
      ok = false;
      break;
    }
  if (!ok) {
    // Whatever is not stored goes back, so that no watermark of the user is lost.
    for (const WatermarkRecord& r : old)
      if (store.Get(StoreName(r).c_str(), nullptr, sizeof r) != 1) AddWatermark(store, r);
  }
  return ok;
}

// ---- list operations ----

int FillWatermarkList() {
  WatermarkStore store;
  int count = 0;
  WatermarkRecord* records = ListWatermarks(store, &count);
  if (!records) return 1;
  std::vector<WatermarkRecord> sorted = SortedByIndex(std::vector<WatermarkRecord>(records, records + count));
  std::free(records);
  if (HWND list = ListBox()) {
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (size_t i = 0; i < sorted.size(); ++i) {
      WCHAR name[33];
      CopyBoundedText(name, sorted[i].Name, 33);
      LRESULT at = SendMessageW(list, LB_INSERTSTRING, i, reinterpret_cast<LPARAM>(name));
      // LB_INSERTSTRING reports failure with a negative value, which must not be used as a row.
      if (at >= 0) SendMessageW(list, LB_SETITEMDATA, at, sorted[i].Index);
    }
  }
  // Brings the store into the order just shown, so that a record's position in the store equals
  // its row in the list.
  SortWatermarkStore(store);
  return 1;
}

bool SelectCurrentWatermark(int index) {
  WatermarkRecord current = CurrentOrNone(PageContext());
  int count = 0;
  WatermarkRecord* records = ListWatermarks(&count);
  if (!records) return false;
  int row = -1;
  // Both the Index and the name must match, the name being taken from the current record in the
  // settings. The position found is used directly as the list row.
  for (int i = 0; i < count && row < 0; ++i)
    if (records[i].Index == index && SameText(records[i].Name, 33, current.Name, 33)) row = i;
  std::free(records);
  if (row < 0) return false;
  if (HWND list = ListBox()) SendMessageW(list, LB_SETCURSEL, row, 0);
  return true;
}

void SetCurrentWatermark(const WatermarkRecord& record) {
  SetPrivateField(PageContext(), "WatermarkData", &record, sizeof record);
}

void DeleteSelectedWatermark() {
  if (HWND list = ListBox()) {
    const LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (row != LB_ERR) SendMessageW(list, LB_DELETESTRING, row, 0);
    SendMessageW(list, LB_SETCURSEL, 0, 0);
  }
  int count = 0;
  WatermarkRecord* records = ListWatermarks(&count);
  // The caller must already have removed the record from the store, or it could come back here as
  // the current one. The first record left matches the top row selected above.
  if (records && count > 0) SetCurrentWatermark(records[0]);
  std::free(records);
}

// Returns the chosen Index, the previous one when the choice is the same, 0 when the choice was
// refused and the first record took its place, and -1 when there is no usable selection. The row's
// text is looked up by name, so the result does not depend on row positions.
int ChooseListedWatermark(int previous) {
  UiContext* c = PageContext();
  HWND list = ListBox();
  if (!list) return -1;
  const LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
  if (row == LB_ERR) return -1;
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, row, 0);
  if (length <= 0 || length > 64) return -1;
  WCHAR name[65] = {};
  SendMessageW(list, LB_GETTEXT, row, reinterpret_cast<LPARAM>(name));
  int count = 0;
  WatermarkRecord* records = ListWatermarks(&count);
  if (!records) return -1;
  int result = -1;
  const WatermarkRecord* named = nullptr;
  for (int i = 0; i < count && !named; ++i)
    if (SameText(records[i].Name, 33, name, 65)) named = &records[i];
  if (named && named->Index == previous) {
    result = previous;
  } else if (named) {
    // Goes from the name to the first record with the same Index, so of several records that share
    // an Index the earliest in the store is taken.
    const WatermarkRecord* chosen = &records[0];
    for (int i = 0; i < count; ++i)
      if (records[i].Index == named->Index) {
        chosen = &records[i];
        break;
      }
    // The page object exists at this point, since the list window was obtained through it.
    HWND page = PageObject()->page;
    if (chosen->Kind == 2 && !g_state.pictures_allowed) {
      SendMessageW(list, LB_SETCURSEL, 0, 0);
      SetCurrentWatermark(records[0]);
      ShowWarning(page, c, 2058);
      result = 0;
    } else if (chosen->Index > 0 && Get16(c, "MultipleUp", 1) == 22) {
      // A MultipleUp of 22 allows only the record with Index 0. A setting that cannot be read
      // counts as 1 and does not restrict the choice.
      if (c && c->language) ShowWarning2067(page, c);
      SendMessageW(list, LB_SETCURSEL, 0, 0);
      SetCurrentWatermark(records[0]);
      result = 0;
    } else {
      SetCurrentWatermark(*chosen);
      result = chosen->Index;
    }
  }
  std::free(records);
  return result;
}

void MarkSettingsModified() {
  UiContext* c = PageContext();
  if (!c || !c->priv) return;
  WCHAR name[130] = {};
  if (LoadModifiedName(name, c) <= 0) CopyBoundedText(name, u"Untitled", 130);
  // Cuts the name to 23 characters, which leaves room for a terminator in 24: a 30-character name
  // keeps its first 23.
  name[23] = 0;
  std::memset(c->priv->FavoriteName, 0, sizeof c->priv->FavoriteName);
  std::memcpy(c->priv->FavoriteName, name, BoundedLength(name, 24) * sizeof(WCHAR));
}

// ---- page operations ----

void UpdateWatermarkButtons(HWND page, int index, bool locked) {
  if (locked) {
    // A lock overrides the index, so even a user's own watermark cannot be changed. The box is
    // cleared on screen only; the stored FirstPageOnly is not written here.
    for (int id : {kList, kNewText, kNewPicture, kEdit, kDelete}) Enable(page, id, false);
    CheckDlgButton(page, kFirstPage, BST_UNCHECKED);
    Enable(page, kFirstPage, false);
    return;
  }
  for (int id : {kList, kNewText, kNewPicture}) Enable(page, id, true);
  // Index 0 turns everything but the list and the two New buttons off. Index 1 and 2 allow the
  // first-page box but no editing or deleting, and from 3 on all of it is available.
  if (index > 0) {
    Enable(page, kFirstPage, true);
    Enable(page, kEdit, index > 2);
    Enable(page, kDelete, index > 2);
  } else {
    Enable(page, kEdit, false);
    Enable(page, kDelete, false);
    CheckDlgButton(page, kFirstPage, BST_UNCHECKED);
    Enable(page, kFirstPage, false);
  }
}

void InitWatermarkPage(HWND page) {
  UiContext* c = ContextOfWindow(page);
  WatermarkPage* p = PageObject();
  if (!p) return;
  // Must come before the calls below, because PageContext finds the settings through this window.
  p->page = page;
  HMODULE library = Language(c);
  if (library) {
    WCHAR title[PAGE_TITLE_CHARS];
    if (LoadStringW(library, 224, title, PAGE_TITLE_CHARS) > 0) SetWindowTextW(page, title);
  }
  const struct {
    int control;
    UINT string;
  } labels[] = {{kNewText, 1140}, {kNewPicture, 1141}, {kEdit, 4030}, {kDelete, 1044}, {kFirstPage, 1142},
                {kDefaults, 1011}, {1192, 1139},       {1196, 1143}};
  for (const auto& l : labels) SetLabel(page, l.control, library, l.string);
  // The list has to be attached before it is filled or selected, since ListBox returns this
  // control's window.
  p->list.Attach(page, kList);
  // Has to precede FillWatermarkList, which may seed an empty store with these records and would
  // otherwise store the English name.
  LocalizeBuiltInWatermarks(c);
  PrepareSettingsFile();

  SHORT orientation = 1;
  // Orientation 1 is portrait. If the field cannot be read, the portrait preview is used.
  const bool landscape = GetPublicField(c, DM_ORIENTATION, &orientation) == S_OK && orientation != 1;
  g_state.preview = landscape ? kLandscape : kPortrait;
  ShowWindow(GetDlgItem(page, kLandscape), landscape ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(page, kPortrait), landscape ? SW_HIDE : SW_SHOW);

  WatermarkRecord current = CurrentOrNone(c);
  // Writes the fallback back as well, because SelectCurrentWatermark reads the current record from
  // the settings again.
  SetPrivateField(c, "WatermarkData", &current, sizeof current);
  const bool locked = Get16(c, "WatermarkLock") != 0;

  FillWatermarkList();
  int index = current.Index;
  // The settings may name a watermark that this store does not hold. The page then selects the top
  // row and makes the no-watermark record current.
  if (!SelectCurrentWatermark(index)) {
    if (HWND list = ListBox()) SendMessageW(list, LB_SETCURSEL, 0, 0);
    SetCurrentWatermark(BuiltInWatermark(1));
    index = BuiltInWatermark(1).Index;
  }
  // Comes before the button update, which clears the box again when the page is locked or no
  // watermark is chosen.
  ShowFirstPageOnly(page, c);
  UpdateWatermarkButtons(page, index, locked);

  bool allowed = true;
  if (c && c->printer) {
    DWORD needed = 0;
    // The first call has no buffer and is expected to fail, reporting the size needed. If either
    // call does not work out, pictures stay allowed.
    if (!GetPrinterW(c->printer, 2, nullptr, 0, &needed) && needed >= sizeof(PRINTER_INFO_2W)) {
      std::vector<BYTE> info(needed);
      if (GetPrinterW(c->printer, 2, info.data(), needed, &needed))
        allowed = reinterpret_cast<PRINTER_INFO_2W*>(info.data())->pServerName == nullptr;
    }
  }
  g_state.pictures_allowed = allowed;
  ShowOverlay(page, c);
  RedrawPreview(page);
}

void RefreshWatermarkPage(HWND page) {
  UiContext* c = ContextOfWindow(page);
  WatermarkRecord current = CurrentOrNone(c);
  const bool locked = Get16(c, "WatermarkLock") != 0;
  // A row of -1 removes the selection from a locked list. After a reset the current Index is 0,
  // which selects the top row.
  if (HWND list = ListBox()) SendMessageW(list, LB_SETCURSEL, locked ? static_cast<WPARAM>(-1) : current.Index, 0);
  UpdateWatermarkButtons(page, current.Index, locked);
  ShowFirstPageOnly(page, c);
  ShowOverlay(page, c);
}

// Works on the private settings alone and returns 0 without them; the caller refreshes the page.
int ResetWatermarkSettings(PrivateDevmode* priv) {
  if (!priv) return 0;
  priv->FirstPageOnly = 0;
  std::memcpy(&priv->WatermarkData, &BuiltInWatermark(1), sizeof(WatermarkRecord));
  priv->OverlayFlag = 0;
  const std::u16string folder = PublicFolder();
  // Both forms end in a separator, so the field holds a folder with no overlay file chosen.
  const std::u16string overlay = folder.empty() ? u"c:\\TESSARO\\Form\\" : folder + u"\\TESSARO\\form\\";
  Put(priv->OverlayFileName, 260, overlay.c_str());
  return 1;
}

void DrawWatermarkPageItem(HWND page, const DRAWITEMSTRUCT* draw) {
  if (!draw) return;
  UiContext* c = ContextOfWindow(page);
  // Only the preview for the current orientation is painted; a draw request from the other one
  // falls through and draws nothing.
  if (static_cast<int>(draw->CtlID) == g_state.preview) {
    SHORT orientation = 1;
    GetPublicField(c, DM_ORIENTATION, &orientation);  // the caller chose the control by it
    const WatermarkRecord copy = CurrentOrNone(c);
    PaintWatermarkPreview(draw->hwndItem, copy);
  } else if (draw->CtlID == 1417 || draw->CtlID == 1418 || draw->CtlID == 1419) {
    DrawPicture(c, draw);
  }
}

// ---- apply ----

void WatermarkConfigFolder(WCHAR out[MAX_PATH]) {
  // An empty result tells the caller that there is no usable folder. A path that would not fit is
  // also given up rather than cut short, since a shortened path would name a different folder.
  out[0] = 0;
  const std::u16string folder = PublicFolder();
  if (folder.empty()) return;
  const std::u16string config = folder + u"\\TESSARO\\Config";
  if (config.size() >= MAX_PATH) return;
  CopyBoundedText(out, config.c_str(), MAX_PATH);
}

void OverlayDisplayName(WCHAR* out, const WCHAR* overlay, size_t capacity) {
  CopyBoundedText(out, overlay, capacity);
  WCHAR* dot = nullptr;
  for (WCHAR* p = out; *p; ++p)
    if (*p == '.') dot = p;
  if (dot) *dot = 0;
}

bool PublishWatermarkPicture(const WCHAR* path) {
  if (!path || !path[0]) return false;
  // The name part after the last separator; the first character is not one to look at.
  const size_t n = BoundedLength(path, 260);
  size_t start = 0;
  for (size_t i = 1; i < n; ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  const std::u16string name(path + start, n - start);
  // A path that ends in a separator leaves no name, and the two dot names stand for folders, so
  // none of them can name the copy.
  if (name.empty() || name == u"." || name == u"..") return false;

  WCHAR folder[MAX_PATH];
  WatermarkConfigFolder(folder);
  if (!folder[0]) return false;
  const std::u16string destination = std::u16string(folder) + u"\\" + name;
  // 259 characters plus the terminator fill MAX_PATH.
  if (destination.size() > 259) return false;

  // Only a regular BMP file within the limit is published: the path may come from any caller.
  HANDLE source = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  std::vector<BYTE> bytes;
  LARGE_INTEGER size{};
  // Pipes and devices are refused, as they have no fixed size to check. The lower limit of 2
  // guarantees the two signature bytes tested after the read.
  bool ok = GetFileType(source) == FILE_TYPE_DISK && !(GetFileAttributesW(path) & FILE_ATTRIBUTE_DIRECTORY) &&
            GetFileSizeEx(source, &size) && size.QuadPart >= 2 &&
            static_cast<unsigned long long>(size.QuadPart) <= WATERMARK_COPY_LIMIT;
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    ok = ReadFile(source, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size() &&
         bytes[0] == 'B' && bytes[1] == 'M';
  }
  CloseHandle(source);
  if (!ok) return false;

  const std::u16string top = std::u16string(folder).substr(0, std::u16string(folder).rfind(u'\\'));
  // CreateDirectoryW makes one level at a time, so the parent comes first. The results are not
  // tested because an existing folder also counts as a failure; a folder that is really missing
  // shows up when the temporary file is created.
  CreateDirectoryW(top.c_str(), nullptr);
  CreateDirectoryW(folder, nullptr);
  // An exclusive temporary name beside the copy, renamed over it once whole.
  std::u16string temporary;
  HANDLE out = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && out == INVALID_HANDLE_VALUE; ++attempt) {
    // The process id separates processes, and the attempt number moves on to another name after a
    // clash, for example from 1234-5000 to 1234-5001.
    const std::string suffix = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount() + attempt);
    temporary = std::u16string(folder) + u"\\~wm" + std::u16string(suffix.begin(), suffix.end()) + u".tmp";
    if (temporary.size() > 259) return false;
    out = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name that is already taken is worth another attempt; other errors, such as a missing
    // folder or denied access, end the search at once.
    if (out == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  if (out == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  ok = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  // The file was opened without sharing, so it must be closed before it can be renamed.
  CloseHandle(out);
  if (ok) ok = MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  // A short write or a failed rename leaves no temporary file behind, and an earlier copy under
  // the final name stays as it was.
  if (!ok) DeleteFileW(temporary.c_str());
  return ok;
}

// ---- the dialog procedure ----

INT_PTR CALLBACK WatermarkPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      // Ties the context to the window first, since the steps below get it back through
      // ContextOfWindow.
      UiContext* c = InitPageContext(page, lparam);
      if (WatermarkPage* p = PageObject()) p->page = page;
      ResizePreviews(page);
      InitWatermarkPage(page);
      if (c) c->last_page = 4;
      return TRUE;
    }
    case WM_DRAWITEM:
      DrawWatermarkPageItem(page, reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      UiContext* c = ContextOfWindow(page);
      if (!header) return FALSE;
      switch (header->code) {
        case PSN_SETACTIVE:
          // The first activation follows WM_INITDIALOG, which has already set 4, so the page is
          // not initialised twice. Once last_page holds another number, returning here loads the
          // settings afresh.
          if (c && c->last_page != 4) {
            InitWatermarkPage(page);
            c->last_page = 4;
          }
          return TRUE;
        case PSN_APPLY: Apply(page, c); return TRUE;
        case PSN_RESET:
          if (c) c->applied = 0;
          return TRUE;
        case PSN_QUERYCANCEL:
          // The font list is released here as well as in Apply. Returning FALSE lets the cancel go
          // ahead.
          FreeFontFamilyList();
          return FALSE;
        case PSN_HELP: ShowContextHelp(page, 513); return TRUE;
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
        case kList:
          if (code == LBN_SELCHANGE) {
            ListChosen(page, c);
          } else if (code == LBN_DBLCLK) {
            HWND list = ListBox();
            const LRESULT row = list ? SendMessageW(list, LB_GETCURSEL, 0, 0) : LB_ERR;
            // The first three rows normally hold the built-ins, so a double click there opens
            // nothing. OpenEdit checks the Index again, which covers a list whose rows do not line
            // up that way.
            if (row != LB_ERR && row >= 3) OpenEdit(page, c, false);
          }
          break;
        case kEdit:
          if (code == BN_CLICKED) {
            HWND list = ListBox();
            const LRESULT row = list ? SendMessageW(list, LB_GETCURSEL, 0, 0) : LB_ERR;
            if (row != LB_ERR && row > 0) OpenEdit(page, c, true);
          }
          break;
        case kNewText:
          if (code == BN_CLICKED) OpenNew(page, c, false);
          break;
        case kNewPicture:
          if (code == BN_CLICKED) OpenNew(page, c, true);
          break;
        case kDelete:
          if (code == BN_CLICKED) DeleteChosen(page, c);
          break;
        case kFirstPage:
          if (code == BN_CLICKED) FirstPageClicked(page, c);
          break;
        case kDefaults:
          if (code == BN_CLICKED) DefaultsClicked(page, c);
          break;
        default: return FALSE;
      }
      return TRUE;
    }
    default: return FALSE;
  }
}
