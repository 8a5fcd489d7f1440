// The page flow: documents, pages, bands and the hand-over between device records. Its job
// handling (back-end loading, sheet sending, replay) is not built yet: until it is, every call
// fails with ERROR_CALL_NOT_IMPLEMENTED so that no job is reported as printed.
#include "ddi.h"
#include "pdev.h"

#include <win/kernel.h>

#ifndef ERROR_CALL_NOT_IMPLEMENTED
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#endif

namespace pellory {

namespace {

BOOL NotBuilt(const char* what) {
  OutputDebugStringA(what);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

}  // namespace

BOOL APIENTRY DrvResetPDEV(DHPDEV, DHPDEV) { return NotBuilt("Pellory: DrvResetPDEV is not available\n"); }

BOOL APIENTRY DrvStartDoc(SURFOBJ*, LPWSTR, DWORD) { return NotBuilt("Pellory: DrvStartDoc is not available\n"); }

BOOL APIENTRY DrvEndDoc(SURFOBJ*, FLONG) { return NotBuilt("Pellory: DrvEndDoc is not available\n"); }

BOOL APIENTRY DrvStartPage(SURFOBJ*) { return NotBuilt("Pellory: DrvStartPage is not available\n"); }

BOOL APIENTRY DrvSendPage(SURFOBJ*) { return NotBuilt("Pellory: DrvSendPage is not available\n"); }

BOOL APIENTRY DrvStartBanding(SURFOBJ*, POINTL*) {
  return NotBuilt("Pellory: DrvStartBanding is not available\n");
}

BOOL APIENTRY DrvNextBand(SURFOBJ*, POINTL*) { return NotBuilt("Pellory: DrvNextBand is not available\n"); }

}  // namespace pellory
