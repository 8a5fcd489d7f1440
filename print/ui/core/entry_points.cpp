// The library's start and end and the two property-sheet exports.
#include "entry_points.h"

#include "ui_context.h"

#include <win/kernel.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    SetThisLibrary(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    ReleaseProcessState();  // withdraws the root-reset handler too
  }
  return TRUE;
}

HRESULT WINAPI DllCanUnloadNow() { return S_OK; }

// The property pages are not part of this build: a call with a sheet fails the way a context that
// cannot be built does, so the sheet shows no pages.
LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam) {
  if (!info) return GetDevmodeNoUi(reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lParam));
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}

LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO /*info*/, LPARAM /*lParam*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}
