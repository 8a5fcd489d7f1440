// The property-sheet host: the common property sheet's side of a driver's
// sheet export, recording what the export adds instead of showing it.
#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/winddiui.h>
#include <winp/propsheet.h>
#include <winp/base.h>

#include <cstring>

namespace winp {

namespace {

// A resource name given as a number rather than a string.
bool is_int_resource(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

}  // namespace

PropertySheetHost::PropertySheetHost(PFNPROPSHEETUI sheet, LPARAM header) : sheet_(sheet) {
  info_.cbSize = sizeof(PROPSHEETUI_INFO);
  info_.Version = PROPSHEETUI_INFO_VERSION;
  info_.Flags = PSUIINFO_UNICODE;
  info_.hComPropSheet = handle();
  info_.pfnComPropSheet = &PropertySheetHost::callback;
  info_.lParamInit = header;
}

PropertySheetHost::~PropertySheetHost() {
  if (initialised_ && !destroyed_) destroy();
}

LONG PropertySheetHost::call(WORD reason, LPARAM lparam) {
  if (!sheet_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  info_.Reason = reason;
  return sheet_(&info_, lparam);
}

LONG PropertySheetHost::init() {
  if (initialised_ || destroyed_) return -1;
  info_.UserData = 0;
  info_.Result = 0;
  LONG r = call(PROPSHEETUI_REASON_INIT, info_.lParamInit);
  // A sheet whose init failed holds nothing to destroy.
  initialised_ = r > 0;
  return r;
}

LONG PropertySheetHost::get_info_header() {
  if (!initialised_ || destroyed_) return -1;
  header_ = PROPSHEETUI_INFO_HEADER{};
  header_.cbSize = sizeof header_;
  LONG r = call(PROPSHEETUI_REASON_GET_INFO_HEADER, reinterpret_cast<LPARAM>(&header_));
  title_ = header_.pTitle && !is_int_resource(header_.pTitle) ? u16(header_.pTitle) : std::u16string();
  return r;
}

LONG PropertySheetHost::set_result(LRESULT result) {
  if (!initialised_ || destroyed_) return -1;
  SETRESULT_INFO sr{};
  sr.cbSize = sizeof sr;
  sr.hSetResult = handle();
  sr.Result = result;
  last_result_ = result;
  return call(PROPSHEETUI_REASON_SET_RESULT, reinterpret_cast<LPARAM>(&sr));
}

LONG PropertySheetHost::destroy() {
  if (!initialised_ || destroyed_) return 0;
  destroyed_ = true;
  // The destroy reason's parameter tells whether the sheet ended with OK.
  return call(PROPSHEETUI_REASON_DESTROY, last_result_ == CPSUI_OK ? TRUE : FALSE);
}

LONG PropertySheetHost::run(LRESULT result) {
  LONG r = init();
  if (r <= 0) return r;
  LONG first_failure = 1;
  auto note = [&](LONG v) {
    if (v <= 0 && first_failure > 0) first_failure = v;
  };
  note(get_info_header());
  note(set_result(result));
  note(destroy());
  return first_failure;
}

LONG PropertySheetHost::show(HWND owner) {
  LONG r = init();
  if (r <= 0) return -1;
  get_info_header();
  std::vector<HPROPSHEETPAGE> handles;
  for (SheetPage& p : pages_) {
    PROPSHEETPAGEW copy = p.page;
    copy.dwSize = sizeof copy;  // the host keeps the record itself, not what followed it
    if (HPROPSHEETPAGE h = CreatePropertySheetPageW(&copy)) handles.push_back(h);
  }
  INT_PTR ended = -1;
  if (!handles.empty()) {
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof h;
    h.dwFlags = PSH_HASHELP;
    h.hwndParent = owner ? owner : header_.hWndParent;
    h.pszCaption = title_.c_str();
    h.nPages = UINT(handles.size());
    h.phpage = handles.data();
    // The sheet releases the pages (PSPCB_RELEASE) after its windows are gone.
    ended = PropertySheetW(&h);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  if (ended == 1) set_result(CPSUI_OK);
  destroy();
  if (ended < 0) return -1;
  // A sheet cancelled after an Apply ends cancelled, whatever the export
  // said at the Apply: the caller must not take the later edits.
  if (ended != 1) return CPSUI_CANCEL;
  if (!results_.empty()) return results_.back() == CPSUI_OK ? CPSUI_OK : CPSUI_CANCEL;
  return CPSUI_OK;
}

LONG_PTR CALLBACK PropertySheetHost::callback(HANDLE sheet, UINT function, LPARAM p1, LPARAM p2) {
  auto* self = static_cast<PropertySheetHost*>(sheet);
  if (!self) return 0;
  self->calls_.push_back(function);
  switch (function) {
    case CPSFUNC_ADD_PROPSHEETPAGEW: {
      auto* page = reinterpret_cast<const PROPSHEETPAGEW*>(p1);
      if (!page || self->pages_.size() >= self->refuse_from_) return 0;
      SheetPage rec{};
      size_t n = page->dwSize && page->dwSize < sizeof(PROPSHEETPAGEW) ? page->dwSize : sizeof(PROPSHEETPAGEW);
      std::memcpy(&rec.page, page, n);
      if ((page->dwFlags & PSP_USETITLE) && page->pszTitle && !is_int_resource(page->pszTitle))
        rec.title = u16(page->pszTitle);
      if (!(page->dwFlags & PSP_DLGINDIRECT) && page->pszTemplate && !is_int_resource(page->pszTemplate))
        rec.template_name = u16(page->pszTemplate);
      self->pages_.push_back(std::move(rec));
      // The page's handle: its place in the sheet, from 1.
      return static_cast<LONG_PTR>(self->pages_.size());
    }
    case CPSFUNC_SET_RESULT:
      self->results_.push_back(p2);
      return 1;
    case CPSFUNC_GET_PAGECOUNT:
      return static_cast<LONG_PTR>(self->pages_.size());
    default:
      return 0;  // not offered by this sheet
  }
}

}  // namespace winp
