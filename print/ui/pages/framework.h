// The property-page framework: the page tables the sheet entry points walk, the context a page
// finds in its window, the per-thread page objects, typed access to the settings and the one
// apply handler all pages share.
#pragma once

#include "controls.h"
#include "option_tracker.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

// ---- page tables ----
#define DOCUMENT_PAGE_ROWS 4
#define PAGE_TITLE_CHARS 258

struct PageRow {
  WORD template_id;
  WORD title_id;
  DLGPROC proc;  // registered by the module of the page; a row without one adds no page
};

// The document table in tab order (basic 111/106, paper 693/216, layout 626/126, watermark
// 645/224) and the device table's one row (651/275).
const PageRow* DocumentPageTable();
const PageRow& DevicePageRow();
// Row 1..4 of the document table; false for any other row.
bool RegisterDocumentPage(int row, DLGPROC proc);
void RegisterDevicePage(DLGPROC proc);

// ---- what a window of the library keeps in DWLP_USER ----
// Most windows keep the UiContext; the watermark dialogs keep a record of a flag and the context.
// Both kinds are registered while they live, so that user data is only ever read as what it is.
struct DialogRecord {
  BYTE flag;
  UiContext* context;
};
void RegisterUiContext(UiContext* context);
void UnregisterUiContext(UiContext* context);
void RegisterDialogRecord(DialogRecord* record);
void UnregisterDialogRecord(DialogRecord* record);
// WM_INITDIALOG of a page: stores the PROPSHEETPAGEW's lParam (the context) in DWLP_USER.
UiContext* InitPageContext(HWND page, LPARAM init_lparam);
// WM_INITDIALOG of a dialog: stores its lParam (a context or a dialog record) as it is.
void InitDialogUserData(HWND dialog, LPARAM init_lparam);
// The context of a page or dialog, whichever kind it keeps; null for anything else.
UiContext* ContextOfWindow(HWND window);

// ---- per-thread page objects ----
#define PAGE_SLOT_PLACES 16
enum PagePlace {
  kBasicPlace = 1,
  kPaperPlace,
  kLayoutPlace,
  kWatermarkPlace,
  kCustomPaperPlace,
  kAdvancedPlace,
  kTextWatermarkPlace,
  kPictureWatermarkPlace,
};
// What a page module tells the framework about its kind of object.
struct PageKind {
  void* (*create)();          // null on a failed allocation
  void (*destroy)(void* object);
  // The basic page only: its change tracker (or null) and its UpdateFavoriteName.
  OptionTracker* (*tracker)(void* object) = nullptr;
  void (*update_favorite_name)(void* object, UiContext* context) = nullptr;
};
void RegisterPageKind(int place, const PageKind& kind);
// The calling thread's object of a place, created on first use; null when the kind is not
// registered or cannot be allocated. Objects are kept per full thread id.
void* GetPageObject(int place);
void* GetBasicPage();
void* GetPaperPage();
void* GetLayoutPage();
void* GetWatermarkPage();
void* GetCustomPaperDialog();
void* GetAdvancedDialog();
void* GetTextWatermarkDialog();
void* GetPictureWatermarkDialog();
// Frees every object of the calling thread (the watermark dialogs' too).
void FreePageObjects();
// The document sheets open on the calling thread: the objects go with the last one.
void OpenDocumentSheet();
// True when this was the last open sheet of the thread.
bool CloseDocumentSheet();

// ---- shared references ----
void AddSharedRef(UiObject* object);
// Drops one use; at the last one the object is destroyed. Empties the holder either way when the
// count reached zero.
void ReleaseSharedRef(UiObject** holder);

// ---- settings ----
HRESULT GetPrivateField(const UiContext* context, const char* name, void* value, DWORD size);
HRESULT SetPrivateField(UiContext* context, const char* name, const void* value, DWORD size);
#define DM_OPPOSITE_SELECTOR 0x404000
#define DM_FORM_SELECTOR 0x7FFF
HRESULT GetPublicField(UiContext* context, DWORD selector, SHORT* value);
HRESULT SetPublicField(UiContext* context, DWORD selector, SHORT value);

// The PSN_APPLY handler of every page, and the entry points' apply; 1 when handled, 0 for a null
// context.
int ApplySettings(HWND page, UiContext* context);
