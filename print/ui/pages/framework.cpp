// The property-page framework.
#include "framework.h"

#include "devmode_merge.h"
#include "devmode_model.h"
#include "option_tracker.h"

#include <win/commctrl.h>
#include <win/kernel.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
// The HRESULT form of Win32 error 122 (0x7A), defined here for when the string header is not
// included.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif

namespace {

// The null procedures are filled in by RegisterDocumentPage and RegisterDevicePage.
PageRow g_document_rows[DOCUMENT_PAGE_ROWS] = {
    {111, 106, nullptr}, {693, 216, nullptr}, {626, 126, nullptr}, {645, 224, nullptr}};
PageRow g_device_row = {651, 275, nullptr};

// Registered user data, by address.
std::mutex g_user_lock;
// Membership tells whether a window's user data is a context or a dialog record, without reading
// through the pointer first.
std::set<const void*> g_contexts;
std::set<const void*> g_records;

// Page objects by the full thread id: threads whose ids meet modulo 512 keep theirs apart.
struct ThreadObjects {
  std::array<void*, PAGE_SLOT_PLACES> objects{};
  int open_sheets = 0;
};
std::mutex g_pages_lock;
std::map<DWORD, ThreadObjects> g_threads;
std::array<PageKind, PAGE_SLOT_PLACES> g_kinds{};

std::mutex g_refs_lock;
// Counts for shared objects, kept outside them; an object without an entry is not managed here.
std::map<UiObject*, DWORD> g_refs;

}  // namespace

const PageRow* DocumentPageTable() { return g_document_rows; }
const PageRow& DevicePageRow() { return g_device_row; }

// Rows are numbered from 1: row 1 is g_document_rows[0], and 0 or a row past the table is refused.
bool RegisterDocumentPage(int row, DLGPROC proc) {
  if (row < 1 || row > DOCUMENT_PAGE_ROWS) return false;
  g_document_rows[row - 1].proc = proc;
  return true;
}

void RegisterDevicePage(DLGPROC proc) { g_device_row.proc = proc; }

// ---- user data ----

void RegisterUiContext(UiContext* context) {
  std::lock_guard<std::mutex> lock(g_user_lock);
  if (context) g_contexts.insert(context);
}

// Must be called before the context is freed: a window may still hold its address, and
// ContextOfWindow goes by this set alone.
void UnregisterUiContext(UiContext* context) {
  std::lock_guard<std::mutex> lock(g_user_lock);
  g_contexts.erase(context);
}

void RegisterDialogRecord(DialogRecord* record) {
  std::lock_guard<std::mutex> lock(g_user_lock);
  if (record) g_records.insert(record);
}

void UnregisterDialogRecord(DialogRecord* record) {
  std::lock_guard<std::mutex> lock(g_user_lock);
  g_records.erase(record);
}

UiContext* InitPageContext(HWND page, LPARAM init_lparam) {
  // A page's WM_INITDIALOG carries the sheet's copy of its page record, which holds the context.
  const auto* record = reinterpret_cast<const PROPSHEETPAGEW*>(init_lparam);
  LPARAM context = record ? record->lParam : 0;
  SetWindowLongPtrW(page, DWLP_USER, context);
  // Null when the stored address is not a registered context or record, so the sheet's creator has
  // to register it first.
  return ContextOfWindow(page);
}

// Plain dialogs get their user data directly as the init parameter, not wrapped in a page record
// as property pages do.
void InitDialogUserData(HWND dialog, LPARAM init_lparam) { SetWindowLongPtrW(dialog, DWLP_USER, init_lparam); }

// Resolves both kinds of user data: a page's points at the context itself, a dialog's at a record
// that leads to it.
UiContext* ContextOfWindow(HWND window) {
  if (!window) return nullptr;
  auto* data = reinterpret_cast<void*>(GetWindowLongPtrW(window, DWLP_USER));
  if (!data) return nullptr;
  std::lock_guard<std::mutex> lock(g_user_lock);
  if (g_contexts.count(data)) return static_cast<UiContext*>(data);
  // The record is read while the lock is held, so it cannot be unregistered between the test and
  // the read.
  if (g_records.count(data)) return static_cast<DialogRecord*>(data)->context;
  return nullptr;
}

// ---- page objects ----

void RegisterPageKind(int place, const PageKind& kind) {
  if (place < 1 || place > PAGE_SLOT_PLACES) return;
  std::lock_guard<std::mutex> lock(g_pages_lock);
  g_kinds[place - 1] = kind;
}

// Returns the calling thread's object for the place, made on first use. Null for a place out of
// range or one whose kind has no creator.
void* GetPageObject(int place) {
  if (place < 1 || place > PAGE_SLOT_PLACES) return nullptr;
  std::unique_lock<std::mutex> lock(g_pages_lock);
  const PageKind kind = g_kinds[place - 1];
  void*& slot = g_threads[GetCurrentThreadId()].objects[place - 1];
  if (slot || !kind.create) return slot;
  lock.unlock();
  // The constructor may itself reach for other page objects: not under the lock.
  void* made = kind.create();
  lock.lock();
  // Looked up again because the state may have changed while unlocked: the entry may be gone, or
  // the creator may have filled this place itself. An object already there is kept.
  void*& again = g_threads[GetCurrentThreadId()].objects[place - 1];
  if (!again) again = made;
  return again;
}

void* GetBasicPage() { return GetPageObject(kBasicPlace); }
void* GetPaperPage() { return GetPageObject(kPaperPlace); }
void* GetLayoutPage() { return GetPageObject(kLayoutPlace); }
void* GetWatermarkPage() { return GetPageObject(kWatermarkPlace); }
void* GetCustomPaperDialog() { return GetPageObject(kCustomPaperPlace); }
void* GetAdvancedDialog() { return GetPageObject(kAdvancedPlace); }
void* GetTextWatermarkDialog() { return GetPageObject(kTextWatermarkPlace); }
void* GetPictureWatermarkDialog() { return GetPageObject(kPictureWatermarkPlace); }

// Frees the calling thread's objects alone. The pointers are taken out under the lock and
// destroyed after it, since a destroy function that asks for a page object would otherwise block
// on the same mutex.
void FreePageObjects() {
  std::array<void*, PAGE_SLOT_PLACES> objects{};
  std::array<PageKind, PAGE_SLOT_PLACES> kinds{};
  {
    std::lock_guard<std::mutex> lock(g_pages_lock);
    auto it = g_threads.find(GetCurrentThreadId());
    if (it == g_threads.end()) return;
    objects = it->second.objects;
    it->second.objects = {};
    // The entry also carries the count of open sheets, so it has to stay until that is 0.
    if (it->second.open_sheets == 0) g_threads.erase(it);
    kinds = g_kinds;
  }
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] && kinds[i].destroy) kinds[i].destroy(objects[i]);
}

void OpenDocumentSheet() {
  std::lock_guard<std::mutex> lock(g_pages_lock);
  ++g_threads[GetCurrentThreadId()].open_sheets;
}

// True when no sheet of this thread remains open. After two opens the first close takes 2 to 1 and
// gives false, the second gives true; a close without an open also gives true.
bool CloseDocumentSheet() {
  std::lock_guard<std::mutex> lock(g_pages_lock);
  auto it = g_threads.find(GetCurrentThreadId());
  if (it == g_threads.end() || it->second.open_sheets <= 0) return true;
  return --it->second.open_sheets == 0;
}

// ---- shared references ----

void AddSharedRef(UiObject* object) {
  if (!object) return;
  std::lock_guard<std::mutex> lock(g_refs_lock);
  ++g_refs[object];
}

// Drops one reference and deletes the object with the last. With a count of 2 the first call just
// lowers it to 1 and leaves the holder's pointer; the second deletes and clears it. An object that
// was not counted is left alone.
void ReleaseSharedRef(UiObject** holder) {
  if (!holder || !*holder) return;
  UiObject* object = *holder;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(g_refs_lock);
    auto it = g_refs.find(object);
    if (it == g_refs.end()) return;
    if (--it->second == 0) {
      g_refs.erase(it);
      last = true;
    }
  }
  // Deleted outside the lock, so that a destructor may release references of its own.
  if (last) {
    delete object;
    *holder = nullptr;
  }
}

// ---- settings ----

namespace {

const PrivateFieldSlot* FindSlot(const UiContext* context, const char* name) {
  if (!name) return nullptr;
  // Slots with an empty name are unused. The comparison stops at the array's size, so a name that
  // fills it without a terminator is still handled.
  for (const PrivateFieldSlot& slot : context->fields.slots)
    if (slot.name[0] && std::strncmp(slot.name, name, sizeof slot.name) == 0) return &slot;
  return nullptr;
}

}  // namespace

HRESULT GetPrivateField(const UiContext* context, const char* name, void* value, DWORD size) {
  if (!context) return E_PENDING;
  const PrivateFieldSlot* slot = FindSlot(context, name);
  if (!slot) return E_INVALIDARG;
  // The size must match exactly; a larger buffer is refused as well as a smaller one.
  if (slot->width != size) return STRSAFE_E_INSUFFICIENT_BUFFER;
  // Keeps a slot's offset and width from reaching past the private part.
  if (!context->priv || slot->offset + size > sizeof(PrivateDevmode)) return E_FAIL;
  std::memcpy(value, reinterpret_cast<const BYTE*>(context->priv) + slot->offset, size);
  return S_OK;
}

HRESULT SetPrivateField(UiContext* context, const char* name, const void* value, DWORD size) {
  if (!context) return E_PENDING;
  const PrivateFieldSlot* slot = FindSlot(context, name);
  if (!slot) return E_INVALIDARG;
  if (slot->width != size) return STRSAFE_E_INSUFFICIENT_BUFFER;
  if (!context->priv || slot->offset + size > sizeof(PrivateDevmode)) return E_FAIL;
  std::memcpy(reinterpret_cast<BYTE*>(context->priv) + slot->offset, value, size);
  return S_OK;
}

// Reading also repairs: an out-of-range field is corrected in the DEVMODE itself, not just in the
// result. An unknown selector still returns 0 and leaves *value untouched, so callers should set
// it beforehand.
HRESULT GetPublicField(UiContext* context, DWORD selector, SHORT* value) {
  if (!context || !context->pub || !value) return 0;
  DEVMODEW* dm = context->pub;
  auto repair = [&](short& field, bool bad, short good) {
    if (bad) field = good;
    *value = field;
  };
  switch (selector) {
    case DM_ORIENTATION: repair(dm->dmOrientation, dm->dmOrientation < 0 || dm->dmOrientation > 2, 1); break;
    case DM_PAPERSIZE: *value = dm->dmPaperSize; break;
    case DM_PAPERLENGTH: *value = dm->dmPaperLength; break;
    case DM_PAPERWIDTH: *value = dm->dmPaperWidth; break;
    case DM_SCALE: *value = 100; break;
    // 0 or 1000 copies, for example, become 1; 999 stays.
    case DM_COPIES: repair(dm->dmCopies, dm->dmCopies < 1 || dm->dmCopies > 999, 1); break;
    case DM_DEFAULTSOURCE: *value = dm->dmDefaultSource; break;
    case DM_DUPLEX: repair(dm->dmDuplex, dm->dmDuplex < 1 || dm->dmDuplex > 5, 1); break;
    case DM_COLLATE: repair(dm->dmCollate, dm->dmCollate < 0, 0); break;
    case DM_OPPOSITE_SELECTOR:
      if (context->priv) {
        auto& field = reinterpret_cast<short&>(context->priv->option_Opposite);
        repair(field, field < 0, 0);
      }
      break;
    case DM_MEDIATYPE: {
      SHORT media = static_cast<SHORT>(dm->dmMediaType);
      if (media == 0 || media > 289) {
        dm->dmMediaType = 1;
        media = 1;
      }
      *value = media;
      break;
    }
    default: break;
  }
  return 0;
}

// Stores values without range checks; for some of the fields GetPublicField brings them into range
// on the next read.
HRESULT SetPublicField(UiContext* context, DWORD selector, SHORT value) {
  if (!context || !context->pub) return E_FAIL;
  DEVMODEW* dm = context->pub;
  switch (selector) {
    case DM_ORIENTATION: dm->dmOrientation = value; break;
    case DM_PAPERSIZE: dm->dmPaperSize = value; break;
    case DM_PAPERLENGTH: dm->dmPaperLength = value; break;
    case DM_PAPERWIDTH: dm->dmPaperWidth = value; break;
    case DM_COPIES: dm->dmCopies = value; break;
    case DM_DEFAULTSOURCE: dm->dmDefaultSource = value; break;
    case DM_PRINTQUALITY: dm->dmPrintQuality = value; break;
    case DM_COLOR: dm->dmColor = value; break;
    case DM_DUPLEX: dm->dmDuplex = value; break;
    case DM_YRESOLUTION: dm->dmYResolution = value; break;
    case DM_COLLATE: dm->dmCollate = value; break;
    case DM_SCALE:
      // The scale is also held in the private part, so both copies change together.
      dm->dmScale = value;
      if (context->priv) context->priv->scale = static_cast<WORD>(value);
      break;
    // Widened with its sign: -1 becomes 0xFFFFFFFF, not 0xFFFF.
    case DM_MEDIATYPE: dm->dmMediaType = static_cast<DWORD>(static_cast<LONG>(value)); break;
    case DM_OPPOSITE_SELECTOR:
      if (context->priv) context->priv->option_Opposite = static_cast<WORD>(value);
      break;
    // The value is ignored: this selector just marks length, width and form name as present.
    case DM_FORM_SELECTOR: dm->dmFields |= DM_PAPERLENGTH | DM_PAPERWIDTH | DM_FORMNAME; break;
    default: return E_FAIL;
  }
  return 0;
}

// ---- apply ----

int ApplySettings(HWND page, UiContext* context) {
  if (!context) return 0;
  // The change tracker of the basic page object.
  PageKind basic;
  {
    // Copied in a scope of its own, because GetBasicPage takes the same mutex and would block if
    // it were still held.
    std::lock_guard<std::mutex> lock(g_pages_lock);
    basic = g_kinds[kBasicPlace - 1];
  }
  // A device sheet has no basic page, and nothing would free one made here.
  if (void* object = context->device_sheet ? nullptr : GetBasicPage(); object && basic.tracker) {
    if (OptionTracker* tracker = basic.tracker(object)) {
      tracker->owning_page = context->last_page;
      // On result 4 the favourite's name is updated before the new snapshot, so that the snapshot
      // already contains it.
      if (CheckOptionChanges(tracker, context->last_page, &context->settings) == 4) {
        if (basic.update_favorite_name) basic.update_favorite_name(object, context);
        if (tracker->snapshot) tracker->snapshot->TakeSnapshot(&context->settings);
      }
    }
  }
  // Duplex 5 is not one of the standard DEVMODE values 1 to 3, so it is kept in the private part
  // and the public field says 1. Done after the tracker's check, which therefore still sees 5.
  if (context->pub && context->pub->dmDuplex == 5) {
    if (context->priv) context->priv->Duplex = 5;
    context->pub->dmDuplex = 1;
  }
  context->applied = 1;
  if (page) {
    // The previous result is normally 0: only the error tells a failed store.
    SetLastError(0);
    LONG_PTR previous = SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
    if (previous == 0 && GetLastError() != 0) return 1;
    SendMessageW(GetParent(page), PSM_UNCHANGED, reinterpret_cast<WPARAM>(page), 0);
  }
  // The rest hands a document's DEVMODE to the caller, which a device sheet does not do.
  if (context->device_sheet) return 1;
  DOCUMENTPROPERTYHEADER* header = context->header;
  // The caller's buffer is written just when the mode asks for output and a buffer was given.
  if (header && (header->fMode & (DM_UPDATE | DM_COPY)) && header->pdmOut)
    CopyDevmodeOut(&context->settings.dm, header->pdmIn, header->pdmOut, header->cbOut);
  // Tells the common print sheet that the user confirmed, so its caller receives CPSUI_OK.
  if (context->com_prop_sheet_fn)
    context->com_prop_sheet_fn(context->com_prop_sheet, CPSFUNC_SET_RESULT, 0, CPSUI_OK);
  return 1;
}
