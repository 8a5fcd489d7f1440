// A small driver UI library for the renderer's tests: it answers the spooler's DEVMODE questions
// without a sheet with the printer's stored default DEVMODE, and fails when there is none.
#include <driver_devmode.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>

#include <cstdlib>
#include <cstring>
#include <vector>

WIN_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  auto* h = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lParam);
  if (info || !h) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
  }
  if (h->fMode == 0 || !h->pdmOut) return sizeof(DriverDevmode);
  if (h->cbOut < sizeof(DriverDevmode)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  DriverDevmode record{};
  DWORD needed = 0;
  GetPrinterW(h->hPrinter, 2, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : 1);
  const DEVMODEW* stored = nullptr;
  if (needed && GetPrinterW(h->hPrinter, 2, buf.data(), needed, &needed))
    stored = reinterpret_cast<PRINTER_INFO_2W*>(buf.data())->pDevMode;
  if (stored) {
    size_t n = stored->dmSize + static_cast<size_t>(stored->dmDriverExtra);
    std::memcpy(&record, stored, n < sizeof record ? n : sizeof record);
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  std::memcpy(h->pdmOut, &record, sizeof record);
  return 1;
}
