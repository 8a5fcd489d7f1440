// A small driver UI library for the spooler's tests. Its DEVMODE is the public
// part followed by 16 private bytes: "TSTD", the cbOut and fMode it was
// called with, and the number of copies of the printer's stored default.
// Shown, its document sheet edits the copies (page "Basic", edit 1201); an
// Apply reports CPSUI_OK at once, as drivers do, and the DEVMODE goes out
// only when the sheet's result is set.
#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>

#include <cstring>
#include <vector>

namespace {

constexpr WORD kExtra = 16;
constexpr LONG kSize = sizeof(DEVMODEW) + kExtra;

HINSTANCE g_self = nullptr;

struct Context {
  DOCUMENTPROPERTYHEADER* header;
  PROPSHEETUI_INFO* info = nullptr;
  std::vector<BYTE> dm;  // the sheet's working DEVMODE
};

// The DEVMODE the driver starts from: the printer's stored default, with the
// caller's copies when it gave a DEVMODE in.
bool build_devmode(DOCUMENTPROPERTYHEADER* dph, std::vector<BYTE>& dm) {
  DWORD needed = 0;
  GetPrinterW(dph->hPrinter, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed);
  if (!needed || !GetPrinterW(dph->hPrinter, 2, info.data(), needed, &needed)) return false;
  auto* pi2 = reinterpret_cast<PRINTER_INFO_2W*>(info.data());
  dm.assign(kSize, 0);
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
  return true;
}

INT_PTR CALLBACK basic_page(HWND h, UINT m, WPARAM w, LPARAM l) {
  auto* ctx = reinterpret_cast<Context*>(GetWindowLongPtrW(h, DWLP_USER));
  switch (m) {
    case WM_INITDIALOG: {
      ctx = reinterpret_cast<Context*>(reinterpret_cast<PROPSHEETPAGEW*>(l)->lParam);
      // Filled before the context is known to the page: its EN_CHANGE is no edit.
      SetDlgItemInt(h, 1201, UINT(reinterpret_cast<DEVMODEW*>(ctx->dm.data())->dmCopies), FALSE);
      SetWindowLongPtrW(h, DWLP_USER, reinterpret_cast<LONG_PTR>(ctx));
      return TRUE;
    }
    case WM_COMMAND:
      if (ctx && LOWORD(w) == 1201 && HIWORD(w) == EN_CHANGE) SendMessageW(GetParent(h), PSM_CHANGED, WPARAM(h), 0);
      return FALSE;
    case WM_NOTIFY:
      if (ctx && reinterpret_cast<NMHDR*>(l)->code == UINT(PSN_APPLY)) {
        BOOL ok = FALSE;
        UINT copies = GetDlgItemInt(h, 1201, &ok, FALSE);
        if (ok) reinterpret_cast<DEVMODEW*>(ctx->dm.data())->dmCopies = short(copies);
        ctx->info->pfnComPropSheet(ctx->info->hComPropSheet, CPSFUNC_SET_RESULT, 0, CPSUI_OK);
        SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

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

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

WIN_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  if (!info) return no_sheet(reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lParam));
  auto* ctx = reinterpret_cast<Context*>(info->UserData);
  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(info->lParamInit);
      if (!header) return -1;
      ctx = new Context{header, info, {}};

      if (!build_devmode(header, ctx->dm)) {
        delete ctx;
        return -1;
      }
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
        psp.hInstance = g_self;
        psp.pfnDlgProc = p.id == 111 ? basic_page : nullptr;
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
    case PROPSHEETUI_REASON_SET_RESULT: {
      info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_SET_RESULT, 0, CPSUI_OK);
      LRESULT result = reinterpret_cast<SETRESULT_INFO*>(lParam)->Result;
      info->Result = static_cast<ULONG_PTR>(result);
      DOCUMENTPROPERTYHEADER* h = ctx->header;
      if (result == CPSUI_OK && (h->fMode & DM_OUT_BUFFER) && h->pdmOut && h->cbOut >= DWORD(kSize))
        std::memcpy(h->pdmOut, ctx->dm.data(), kSize);
      return 1;
    }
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
      psp.hInstance = g_self;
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
