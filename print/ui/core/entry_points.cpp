// The library's start and end and the two property-sheet exports.
#include "entry_points.h"

#include "framework.h"
#include "ui_context.h"

#include <win/commctrl.h>
#include <win/resource.h>
#include <win/user.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <win/kernel.h>

// Runs the driver's document and device property sheets for the host that shows them. Each export
// is called repeatedly and branches on the reason: INIT creates a UiContext, hands the pages to
// the host and stores the context in UserData, where later calls find it. SET_RESULT passes the
// outcome on and may apply the settings; DESTROY frees the context and its page titles. The titles
// sit in one locked map keyed by context, and the library instance recorded at process attach
// comes before all of this.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    SetThisLibrary(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    ReleaseProcessState();  // withdraws the root-reset handler too
  }
  return TRUE;
}

HRESULT WINAPI DllCanUnloadNow() { return S_OK; }

namespace {

void InitControls() {
  // Done before any page exists, because a dialog whose template names an unregistered control
  // class cannot be created.
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), 0x3FFF};
  InitCommonControlsEx(&icc);
}

// One page of `row` for `instance`, its title loaded into the caller's buffer; false when the
// instance lacks the template or no page procedure is registered for the row.
bool FillPage(const PageRow& row, HINSTANCE instance, UiContext* context, WCHAR title[PAGE_TITLE_CHARS],
              PROPSHEETPAGEW* page) {
  if (!row.proc || !FindResourceW(instance, MAKEINTRESOURCEW(row.template_id), RT_DIALOG)) return false;
  *page = PROPSHEETPAGEW{};
  page->dwSize = sizeof(PROPSHEETPAGEW);
  page->dwFlags = PSP_USEICONID | PSP_HASHELP;
  title[0] = 0;
  // A missing string gives 0; the flag then stays off and the sheet shows the caption of the
  // dialog template instead.
  if (LoadStringW(instance, row.title_id, title, PAGE_TITLE_CHARS) > 0) {
    page->dwFlags |= PSP_USETITLE;
    page->pszTitle = title;
  }
  page->hInstance = instance;
  page->pszTemplate = MAKEINTRESOURCEW(row.template_id);
  page->pfnDlgProc = row.proc;
  // The page procedure and PageReleaseCallback both get the sheet's context from here.
  page->lParam = reinterpret_cast<LPARAM>(context);
  HANDLE actctx = ProcessActivationContext();
  if (actctx != INVALID_HANDLE_VALUE) {
    page->dwFlags |= PSP_USEFUSIONCONTEXT;
    page->hActCtx = actctx;
  }
  return true;
}

// The titles of one sheet's pages: the sheet reads them while it shows the pages, so they live
// from INIT to DESTROY, one set per sheet rather than rows two sheets would fill at once.
using SheetTitles = std::array<std::array<WCHAR, PAGE_TITLE_CHARS>, DOCUMENT_PAGE_ROWS>;
std::mutex g_titles_lock;
// The arrays are held by pointer and stay in place when other sheets come or go, so a title can be
// read without the lock.
std::map<const UiContext*, std::unique_ptr<SheetTitles>> g_titles;

// Makes the set on first use. The index is not checked and must be below DOCUMENT_PAGE_ROWS.
WCHAR* TitleBuffer(const UiContext* context, int index) {
  std::lock_guard<std::mutex> lock(g_titles_lock);
  auto& titles = g_titles[context];
  if (!titles) titles = std::make_unique<SheetTitles>();
  return (*titles)[index].data();
}

// The titles go first, while the pointer that is their key still belongs to this sheet; a later
// context at the same address would otherwise inherit them. When INIT finds no page this runs
// before RegisterUiContext has been called.
void ReleaseSheetContext(UiContext* context) {
  {
    std::lock_guard<std::mutex> lock(g_titles_lock);
    g_titles.erase(context);
  }
  UnregisterUiContext(context);
  ReleaseUiContext(context);
}

}  // namespace

UINT CALLBACK PageReleaseCallback(HWND window, UINT message, PROPSHEETPAGEW* page) {
  // Zero here would keep the page from being created.
  if (message == PSPCB_CREATE) return 1;
  if (message != PSPCB_RELEASE) return 0;
  // After the page windows are gone; the context lives until DESTROY.
  auto* context = page ? reinterpret_cast<UiContext*>(page->lParam) : nullptr;
  if (context && context->applied) ApplySettings(window, context);
  return 1;
}

LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  InitControls();
  // Without an info there is no sheet to show, and lParam itself is the header rather than
  // info->lParamInit.
  if (!info) return GetDevmodeNoUi(reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lParam));
  auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(info->lParamInit);
  if (!header) return -1;
  UiContext* context = info->Reason == PROPSHEETUI_REASON_INIT ? CreateUiContext(header->hPrinter, header->pdmIn)
                                                                : reinterpret_cast<UiContext*>(info->UserData);
  if (context) context->read_only = (header->fMode & DM_NOPERMISSION) ? 1 : 0;
  HINSTANCE instance = context && context->language ? context->language : ProcessLanguageLibrary();

  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      if (!context) return -1;
      if (!ProcessLanguageLibrary() && LoadProcessLanguageLibrary() != 0) {
        // Released directly, as no titles or registration exist yet.
        ReleaseUiContext(context);
        return -1;
      }
      if (!instance) instance = ProcessLanguageLibrary();
      PROPSHEETPAGEW pages[DOCUMENT_PAGE_ROWS];
      int count = 0;
      // The count moves on only for a page that was filled, so a skipped row leaves no hole: if
      // row 1 fails, row 2 takes pages[1] and its title slot.
      for (int row = 0; row < DOCUMENT_PAGE_ROWS; ++row)
        if (FillPage(DocumentPageTable()[row], instance, context, TitleBuffer(context, count), &pages[count]))
          ++count;
      if (count == 0) {
        ReleaseSheetContext(context);
        return -1;
      }
      // Only the first page carries the callback, so closing a sheet of several pages applies
      // once, not once per page.
      pages[0].dwFlags |= PSP_USECALLBACK;
      pages[0].pfnCallback = PageReleaseCallback;
      context->com_prop_sheet_fn = info->pfnComPropSheet;
      context->com_prop_sheet = info->hComPropSheet;
      context->header = header;
      RegisterUiContext(context);
      OpenDocumentSheet();
      for (int i = 0; i < count; ++i)
        if (!info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW,
                                   reinterpret_cast<LPARAM>(&pages[i]), 0))
          break;
      // Each later reason gets its context from this value, and DESTROY sets it back to 0.
      info->UserData = reinterpret_cast<ULONG_PTR>(context);
      info->Result = 0;
      return 1;
    }
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
      auto* out = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam);
      if (!out) return -1;
      out->Flags = PSUIHDRF_PROPTITLE;
      // The flag has the host add its own properties wording, so the bare printer name is enough.
      out->pTitle = header->pszPrinterName;
      out->hInst = instance;
      out->IconID = 64082;
      return 1;
    }
    case PROPSHEETUI_REASON_DESTROY:
      if (context) {
        // Another sheet of this thread may still be open on the same page objects.
        if (CloseDocumentSheet()) FreePageObjects();
        ReleaseSheetContext(context);
        info->UserData = 0;
      }
      return 1;
    case PROPSHEETUI_REASON_SET_RESULT: {
      auto* result = reinterpret_cast<SETRESULT_INFO*>(lParam);
      // Only an OK of a sheet whose pages applied: a cancelled sheet leaves pdmOut alone.
      if (context && result && result->Result == CPSUI_OK && context->applied) ApplySettings(nullptr, context);
      if (result) info->Result = static_cast<ULONG_PTR>(result->Result);
      return 1;
    }
    default:
      return -1;
  }
}

LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  InitControls();
  if (!info || !info->lParamInit) return -1;
  auto* header = reinterpret_cast<DEVICEPROPERTYHEADER*>(info->lParamInit);
  // A device sheet has no incoming DEVMODE, hence the null.
  UiContext* context = info->Reason == PROPSHEETUI_REASON_INIT ? CreateUiContext(header->hPrinter, nullptr)
                                                                : reinterpret_cast<UiContext*>(info->UserData);
  if (context && info->Reason == PROPSHEETUI_REASON_INIT) context->device_sheet = 1;
  HINSTANCE instance = context && context->language ? context->language : ProcessLanguageLibrary();

  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      if (!context) return -1;
      if (!ProcessLanguageLibrary() && LoadProcessLanguageLibrary() != 0) {
        ReleaseUiContext(context);
        return -1;
      }
      if (!instance) instance = ProcessLanguageLibrary();
      PROPSHEETPAGEW page;
      // The single page uses title slot 0; a failure also frees the title set that TitleBuffer has
      // just made.
      if (!FillPage(DevicePageRow(), instance, context, TitleBuffer(context, 0), &page)) {
        ReleaseSheetContext(context);
        return -1;
      }
      page.dwFlags |= PSP_USECALLBACK;
      page.pfnCallback = PageReleaseCallback;
      context->com_prop_sheet_fn = info->pfnComPropSheet;
      context->com_prop_sheet = info->hComPropSheet;
      RegisterUiContext(context);
      info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&page), 0);
      info->UserData = reinterpret_cast<ULONG_PTR>(context);
      info->Result = 0;
      return 1;
    }
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
      auto* out = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam);
      if (!out) return -1;
      out->Flags = PSUIHDRF_PROPTITLE;
      out->pTitle = header->pszPrinterName;
      out->hInst = instance;
      out->IconID = 64082;
      return 1;
    }
    case PROPSHEETUI_REASON_DESTROY:
      if (context) {
        // No OpenDocumentSheet was called for this sheet, so CloseDocumentSheet is left out too;
        // calling it would upset the pairing the document sheets rely on.
        ReleaseSheetContext(context);
        info->UserData = 0;
      }
      return 1;
    case PROPSHEETUI_REASON_SET_RESULT: {
      auto* result = reinterpret_cast<SETRESULT_INFO*>(lParam);
      if (result) info->Result = static_cast<ULONG_PTR>(result->Result);
      if (context) ApplySettings(nullptr, context);
      return 1;
    }
    default:
      return -1;
  }
}
