// A small driver UI library for the spooler's tests. Its DEVMODE is the public
// part followed by 16 private bytes: "TSTD", the cbOut and fMode it was
// called with, and the number of copies of the printer's stored default.
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>

#include <cstring>
#include <vector>

namespace {

constexpr WORD kExtra = 16;
constexpr LONG kSize = sizeof(DEVMODEW) + kExtra;

struct Context {
  DOCUMENTPROPERTYHEADER* header;
};

LONG no_sheet(DOCUMENTPROPERTYHEADER* dph) {
  if (!dph) return -1;
  if (dph->fMode == 0 || !dph->pdmOut) {
    dph->cbOut = kSize;
    return kSize;
  }
  // Start from the printer's stored default, read the way a driver does.
  DWORD needed = 0;
  GetPrinterW(dph->hPrinter, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed);
  if (!GetPrinterW(dph->hPrinter, 2, info.data(), needed, &needed)) return -1;
  auto* pi2 = reinterpret_cast<PRINTER_INFO_2W*>(info.data());

  std::vector<BYTE> dm(kSize, 0);
  auto* out = reinterpret_cast<DEVMODEW*>(dm.data());
  out->dmSpecVersion = DM_SPECVERSION;
  out->dmSize = sizeof(DEVMODEW);
  out->dmDriverExtra = kExtra;
  out->dmFields = DM_COPIES;
  out->dmCopies = 1;
  for (int i = 0; i < CCHDEVICENAME - 1 && dph->pszPrinterName[i]; ++i) out->dmDeviceName[i] = dph->pszPrinterName[i];
  BYTE* priv = dm.data() + sizeof(DEVMODEW);
  DWORD stored_copies = pi2->pDevMode ? static_cast<DWORD>(pi2->pDevMode->dmCopies) : 0;
  std::memcpy(priv, "TSTD", 4);
  std::memcpy(priv + 4, &dph->cbOut, 4);
  std::memcpy(priv + 8, &dph->fMode, 4);
  std::memcpy(priv + 12, &stored_copies, 4);
  if ((dph->fMode & DM_IN_BUFFER) && dph->pdmIn && (dph->pdmIn->dmFields & DM_COPIES))
    out->dmCopies = dph->pdmIn->dmCopies;
  if (dph->fMode & DM_OUT_BUFFER) {
    if (dph->cbOut < kSize) return -1;
    std::memcpy(dph->pdmOut, dm.data(), kSize);
  }
  return 1;
}

}  // namespace

WIN_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  if (!info) return no_sheet(reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lParam));
  auto* ctx = reinterpret_cast<Context*>(info->UserData);
  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(info->lParamInit);
      if (!header) return -1;
      ctx = new Context{header};
      static const struct {
        WORD id;
        const WCHAR* title;
      } pages[] = {{111, u"Basic"}, {693, u"Paper"}};
      int added = 0;
      for (const auto& p : pages) {
        PROPSHEETPAGEW psp{};
        psp.dwSize = sizeof psp;
        psp.dwFlags = PSP_USETITLE | PSP_HASHELP | PSP_USEICONID;
        psp.pszTemplate = reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(p.id));
        psp.pszTitle = p.title;
        psp.lParam = reinterpret_cast<LPARAM>(ctx);
        if (!info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&psp),
                                   0))
          break;
        ++added;
      }
      if (!added) {
        delete ctx;
        return -1;
      }
      info->UserData = reinterpret_cast<ULONG_PTR>(ctx);
      info->Result = 0;
      return 1;
    }
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
      auto* h = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam);
      h->Flags = PSUIHDRF_PROPTITLE;
      h->pTitle = ctx->header->pszPrinterName;
      h->IconID = 64082;
      return 1;
    }
    case PROPSHEETUI_REASON_SET_RESULT:
      info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_SET_RESULT, 0, CPSUI_OK);
      info->Result = static_cast<ULONG_PTR>(reinterpret_cast<SETRESULT_INFO*>(lParam)->Result);
      return 1;
    case PROPSHEETUI_REASON_DESTROY:
      delete ctx;
      info->UserData = 0;
      return 1;
    default:
      return -1;
  }
}

// The device sheet: one page, titled from the DEVICEPROPERTYHEADER.
WIN_EXPORT LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  if (!info || !info->lParamInit) return -1;
  auto* header = reinterpret_cast<DEVICEPROPERTYHEADER*>(info->lParamInit);
  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      PROPSHEETPAGEW psp{};
      psp.dwSize = sizeof psp;
      psp.dwFlags = PSP_USETITLE;
      psp.pszTemplate = u"DEVICEPAGE";
      psp.pszTitle = u"Device";
      psp.lParam = reinterpret_cast<LPARAM>(header);
      if (!info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&psp), 0))
        return -1;
      info->UserData = reinterpret_cast<ULONG_PTR>(header);
      return 1;
    }
    case PROPSHEETUI_REASON_GET_INFO_HEADER:
      reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam)->pTitle = header->pszPrinterName;
      return 1;
    case PROPSHEETUI_REASON_SET_RESULT:
      info->Result = static_cast<ULONG_PTR>(reinterpret_cast<SETRESULT_INFO*>(lParam)->Result);
      return 1;
    case PROPSHEETUI_REASON_DESTROY:
      // lParam tells whether the sheet ended with OK; keep it where the test can see it.
      info->Result = static_cast<ULONG_PTR>(lParam) + 100;
      return 1;
    default:
      return -1;
  }
}

// Capabilities: DC_COPIES answers the copies of the DEVMODE given, else of the printer's stored
// default read through the handle it was given; DC_PAPERS lists A4 and Letter; capability 1000
// answers the device name's length and copies the name out.
WIN_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE printer, LPWSTR device_name, WORD capability, void* output,
                                              PDEVMODEW devmode) {
  switch (capability) {
    case DC_COPIES: {
      if (devmode) return static_cast<DWORD>(devmode->dmCopies);
      DWORD needed = 0;
      GetPrinterW(printer, 2, nullptr, 0, &needed);
      std::vector<BYTE> info(needed);
      if (!needed || !GetPrinterW(printer, 2, info.data(), needed, &needed)) return static_cast<DWORD>(-1);
      auto* pi2 = reinterpret_cast<PRINTER_INFO_2W*>(info.data());
      return pi2->pDevMode ? static_cast<DWORD>(pi2->pDevMode->dmCopies) : 0;
    }
    case DC_PAPERS:
      if (output) {
        static const WORD codes[] = {DMPAPER_A4, DMPAPER_LETTER};
        std::memcpy(output, codes, sizeof codes);
      }
      return 2;
    case 1000: {
      DWORD n = 0;
      while (device_name && device_name[n]) ++n;
      if (output) std::memcpy(output, device_name, (n + 1) * sizeof(WCHAR));
      return n;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return static_cast<DWORD>(-1);
  }
}
