// The layer's property-sheet host, which drives a driver UI library's sheet export through its
// reasons and records what it adds. Not Windows API.
#pragma once

#include <win/winddiui.h>

#include <string>
#include <vector>

namespace winp {

// One page a sheet export added with CPSFUNC_ADD_PROPSHEETPAGEW: the record as
// it came, with its title and template name copied (the export's buffers
// need not outlive the call).
struct SheetPage {
  PROPSHEETPAGEW page;
  std::u16string title;     // when PSP_USETITLE and pszTitle is a string
  std::u16string template_name;  // when pszTemplate is a string, not an id
};

// The property-sheet host: plays the common property sheet for one call of a
// driver's sheet export. Nothing is shown; the window layer shows the pages.
class PropertySheetHost {
 public:
  // `sheet` is DrvDocumentPropertySheets or DrvDevicePropertySheets of a
  // loaded library; `header` its DOCUMENTPROPERTYHEADER or DEVICEPROPERTYHEADER.
  WINP_API PropertySheetHost(PFNPROPSHEETUI sheet, LPARAM header);
  WINP_API ~PropertySheetHost();  // destroys the sheet when still open
  PropertySheetHost(const PropertySheetHost&) = delete;
  PropertySheetHost& operator=(const PropertySheetHost&) = delete;

  // PROPSHEETUI_REASON_INIT; the export's result (1 on success, -1 on failure).
  WINP_API LONG init();
  // PROPSHEETUI_REASON_GET_INFO_HEADER into info_header().
  WINP_API LONG get_info_header();
  // PROPSHEETUI_REASON_SET_RESULT with the result of the sheet (CPSUI_OK ...).
  WINP_API LONG set_result(LRESULT result);
  // PROPSHEETUI_REASON_DESTROY; later calls do nothing and return 0.
  WINP_API LONG destroy();
  // Runs the whole sheet: init, header, set_result(result), destroy. The
  // first failing result, else 1.
  WINP_API LONG run(LRESULT result = CPSUI_OK);
  // Shows the sheet with windows, modally over `owner`: init, the info
  // header (its title on the frame), the pages the export added, the run;
  // once pages and frame are gone and each page's callback had PSPCB_RELEASE,
  // SET_RESULT (CPSUI_OK) only when the sheet ended with OK, then destroy.
  // Returns CPSUI_CANCEL when the sheet was cancelled (an Apply before
  // included); after OK the last CPSFUNC_SET_RESULT the export sent decides,
  // else CPSUI_OK. -1 when the sheet could not run.
  WINP_API LONG show(HWND owner);

  // Refuses CPSFUNC_ADD_PROPSHEETPAGEW from the n-th page on (0-based).
  void refuse_pages_from(size_t n) { refuse_from_ = n; }

  const std::vector<SheetPage>& pages() const { return pages_; }
  // Every CPSFUNC_SET_RESULT the export sent, in order.
  const std::vector<LPARAM>& results() const { return results_; }
  // Every callback function number the export used, in order.
  const std::vector<UINT>& calls() const { return calls_; }
  const PROPSHEETUI_INFO& info() const { return info_; }
  const PROPSHEETUI_INFO_HEADER& info_header() const { return header_; }
  // The info header's title as the export gave it, empty when none.
  const std::u16string& title() const { return title_; }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(const_cast<PropertySheetHost*>(this)); }

 private:
  static LONG_PTR CALLBACK callback(HANDLE sheet, UINT function, LPARAM p1, LPARAM p2);
  LONG call(WORD reason, LPARAM lparam);

  PFNPROPSHEETUI sheet_;
  PROPSHEETUI_INFO info_{};
  PROPSHEETUI_INFO_HEADER header_{};
  std::vector<SheetPage> pages_;
  std::vector<LPARAM> results_;
  std::vector<UINT> calls_;
  std::u16string title_;
  LRESULT last_result_ = CPSUI_CANCEL;
  size_t refuse_from_ = static_cast<size_t>(-1);
  bool initialised_ = false;
  bool destroyed_ = false;
};

}  // namespace winp
