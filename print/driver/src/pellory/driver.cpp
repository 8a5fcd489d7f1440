// The driver's entry, its DDI table, and the device record and page surface's life.
#include "ddi.h"
#include "job.h"
#include "pdev.h"
#include "watermark.h"

#include <win/kernel.h>

#include <cstdlib>
#include <cstring>

namespace pellory {

namespace {

// Casts each entry point, whatever its signature, to the table's single PFN type. The compiler no
// longer checks the match, so a function paired with the wrong index would be called with the
// wrong arguments.
template <typename F>
PFN Fn(F f) {
  return reinterpret_cast<PFN>(f);
}

// The engine finds each function by its index, not its position. DrvEnableDriver reports
// kDdiEntries as the count, so that constant has to change along with the rows: with fewer rows
// than the constant, the tail would be zeroed entries. DrvDisableDriver is qualified because it is
// defined outside the namespace.
const DRVFN kDdiTable[kDdiEntries] = {
    {INDEX_DrvDisableDriver, Fn(&::DrvDisableDriver)},
    {INDEX_DrvEnablePDEV, Fn(&DrvEnablePDEV)},
    {INDEX_DrvResetPDEV, Fn(&DrvResetPDEV)},
    {INDEX_DrvCompletePDEV, Fn(&DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, Fn(&DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, Fn(&DrvEnableSurface)},
    {INDEX_DrvDisableSurface, Fn(&DrvDisableSurface)},
    {INDEX_DrvLineTo, Fn(&DrvLineTo)},
    {INDEX_DrvStrokePath, Fn(&DrvStrokePath)},
    {INDEX_DrvStrokeAndFillPath, Fn(&DrvStrokeAndFillPath)},
    {INDEX_DrvFillPath, Fn(&DrvFillPath)},
    {INDEX_DrvRealizeBrush, Fn(&DrvRealizeBrush)},
    {INDEX_DrvDitherColor, Fn(&DrvDitherColor)},
    {INDEX_DrvBitBlt, Fn(&DrvBitBlt)},
    {INDEX_DrvStretchBlt, Fn(&DrvStretchBlt)},
    {INDEX_DrvCopyBits, Fn(&DrvCopyBits)},
    {INDEX_DrvPlgBlt, Fn(&DrvPlgBlt)},
    {INDEX_DrvAlphaBlend, Fn(&DrvAlphaBlend)},
    {INDEX_DrvGradientFill, Fn(&DrvGradientFill)},
    {INDEX_DrvTransparentBlt, Fn(&DrvTransparentBlt)},
    {INDEX_DrvPaint, Fn(&DrvPaint)},
    {INDEX_DrvGetGlyphMode, Fn(&DrvGetGlyphMode)},
    {INDEX_DrvTextOut, Fn(&DrvTextOut)},
    {INDEX_DrvSendPage, Fn(&DrvSendPage)},
    {INDEX_DrvStartPage, Fn(&DrvStartPage)},
    {INDEX_DrvStartDoc, Fn(&DrvStartDoc)},
    {INDEX_DrvEndDoc, Fn(&DrvEndDoc)},
    {INDEX_DrvStartBanding, Fn(&DrvStartBanding)},
    {INDEX_DrvNextBand, Fn(&DrvNextBand)},
    {INDEX_DrvQueryPerBandInfo, Fn(&DrvQueryPerBandInfo)},
    {INDEX_DrvEscape, Fn(&DrvEscape)},
};

// Up to 30 tries 100 ms apart: a page buffer is large and memory may come back.
BYTE* AllocatePageBuffer(size_t bytes) {
  // The wait also follows the last failed try, so a caller waits about three seconds before it
  // gets null. The memory comes back zeroed, which is black on the page, so DrvEnableSurface
  // whitens it afterwards.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (void* p = std::calloc(1, bytes)) return static_cast<BYTE*>(p);
    Sleep(100);
  }
  return nullptr;
}

// Works on a partly built surface as well as a whole one, and may be called repeatedly, because
// each handle is tested and each field is cleared. The bitmap is unlocked before it is deleted,
// and deleted before the pixel memory it draws into is freed.
void ReleaseSurface(DriverPdev* pdev) {
  if (pdev->bitmap_so) {
    EngUnlockSurface(pdev->bitmap_so);
    pdev->bitmap_so = nullptr;
  }
  if (pdev->bitmap) {
    EngDeleteSurface(pdev->bitmap);
    pdev->bitmap = nullptr;
  }
  if (pdev->device_surface) {
    EngDeleteSurface(pdev->device_surface);
    pdev->device_surface = nullptr;
  }
  // Without sheet composition sheet_bits is the same pointer as surface_bits, and freeing both
  // would free one block twice.
  if (pdev->sheet_bits && pdev->sheet_bits != pdev->surface_bits) std::free(pdev->sheet_bits);
  std::free(pdev->surface_bits);
  std::free(pdev->halftone_bits);
  std::free(pdev->placed_bits);
  pdev->halftone_bits = pdev->placed_bits = nullptr;
  pdev->halftone_bytes = pdev->placed_bytes = 0;
  pdev->sheet_bits = nullptr;
  pdev->surface_bits = nullptr;
  pdev->surface_bytes = 0;
  pdev->surface_width = 0;
  pdev->surface_height = 0;
}

// Only these counts get a sheet buffer of their own; with any other value the page surface itself
// serves as the sheet.
bool ComposesSheets(const DriverPdev* pdev) {
  return pdev->pages_per_sheet == 2 || pdev->pages_per_sheet == 4 || pdev->pages_per_sheet == 9;
}

}  // namespace

// Checks both end markers and the stored size, so a record built with another layout is refused.
// It reads through the pointer, so a non-null argument must point to readable memory.
bool IsPdev(const void* p) {
  if (!p) return false;
  const auto* pdev = static_cast<const DriverPdev*>(p);
  return pdev->head == kPdevHead && pdev->size == sizeof(DriverPdev) && pdev->tail == kPdevTail;
}

// Null has two meanings here: the surface carries no valid record, which sets the last error, or
// the job has been cancelled, which does not set it here. last_surface is updated even for a
// cancelled job.
DriverPdev* PdevFromSurface(SURFOBJ* pso) {
  DriverPdev* pdev = pso ? reinterpret_cast<DriverPdev*>(pso->dhpdev) : nullptr;
  if (!IsPdev(pdev)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  pdev->last_surface = pso;
  if (EngCheckAbort(pso)) return nullptr;
  return pdev;
}

DHPDEV APIENTRY DrvEnablePDEV(DEVMODEW* pdm, LPWSTR /*pwszLogAddress*/, ULONG cPat, HSURF* phsurfPatterns,
                              ULONG cjCaps, ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV /*hdev*/,
                              LPWSTR /*pwszDeviceName*/, HANDLE hDriver) {
  // Zeroed memory matters: ReleaseSurface and the other clean-up take null fields to mean that
  // nothing is held.
  auto* pdev = static_cast<DriverPdev*>(std::calloc(1, sizeof(DriverPdev)));
  if (!pdev) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pdev->printer = hDriver;
  if (!ReadDevmodeSettings(pdev, pdm)) {
    std::free(pdev);
    return nullptr;
  }
  FillGdiInfo(pdev, cjCaps, reinterpret_cast<GDIINFO*>(pdevcaps));
  if (!FillDevInfo(pdev, cjDevInfo, pdi)) {
    std::free(pdev);
    return nullptr;
  }
  // The driver offers no hatch pattern surfaces of its own, so every slot is set to null instead
  // of being left undefined.
  if (phsurfPatterns)
    for (ULONG i = 0; i < cPat; ++i) phsurfPatterns[i] = nullptr;
  return reinterpret_cast<DHPDEV>(pdev);
}

// The engine's device handle is stored here because DrvEnableSurface needs it to associate its
// surfaces; this call has to come first.
VOID APIENTRY DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  auto* pdev = reinterpret_cast<DriverPdev*>(dhpdev);
  if (IsPdev(pdev)) pdev->hdev = hdev;
}

VOID APIENTRY DrvDisablePDEV(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<DriverPdev*>(dhpdev);
  if (!IsPdev(pdev)) return;
  ReleaseJobFiles(pdev);  // a job that never ended leaves nothing behind
  ReleaseWatermarkPicture(pdev);
  ReleaseSurface(pdev);
  if (pdev->palette) EngDeletePalette(pdev->palette);
  pdev->head = pdev->tail = 0;
  std::free(pdev);
}

// Builds two surfaces over one page: an engine bitmap that wraps surface_bits, and a device
// surface that is returned to the engine and brings drawing calls to the driver. Any failure after
// the first allocation goes through ReleaseSurface, so no half-built state remains.
HSURF APIENTRY DrvEnableSurface(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<DriverPdev*>(dhpdev);
  if (!IsPdev(pdev)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Drops the surface of an earlier enable, which would otherwise leak when its fields are
  // overwritten below.
  ReleaseSurface(pdev);
  LONG w = pdev->banding ? pdev->fixed_sheet_width : pdev->printable_width;
  LONG h = pdev->banding ? pdev->fixed_sheet_height : pdev->printable_height;
  if (w <= 0 || h <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // One byte per pixel. Both factors are widened first, since a product such as 50000 x 50000 =
  // 2,500,000,000 does not fit a 32-bit LONG.
  size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h);
  pdev->surface_bits = AllocatePageBuffer(bytes);
  if (!pdev->surface_bits) return nullptr;
  pdev->surface_bytes = bytes;
  pdev->surface_width = w;
  pdev->surface_height = h;
  std::memset(pdev->surface_bits, 0xFF, bytes);
  // Pages that share a sheet are drawn in the page buffer and gathered in a second one, which has
  // the size of the fixed sheet, not of the page.
  if (ComposesSheets(pdev)) {
    size_t sheet = static_cast<size_t>(pdev->fixed_sheet_width) * static_cast<size_t>(pdev->fixed_sheet_height);
    pdev->sheet_bits = AllocatePageBuffer(sheet);
    if (!pdev->sheet_bits) {
      ReleaseSurface(pdev);
      return nullptr;
    }
    std::memset(pdev->sheet_bits, 0xFF, sheet);
  } else {
    pdev->sheet_bits = pdev->surface_bits;
  }

  SIZEL size{w, h};
  // The row stride is w bytes, so rows follow each other without padding, and whatever is drawn on
  // this bitmap lands directly in surface_bits.
  pdev->bitmap = reinterpret_cast<HSURF>(EngCreateBitmap(size, w, BMF_8BPP, BMF_TOPDOWN, pdev->surface_bits));
  if (pdev->bitmap) pdev->bitmap_so = EngLockSurface(pdev->bitmap);
  // Associated with no hooks, so the engine draws on this bitmap itself and does not call back
  // into the driver.
  if (!pdev->bitmap_so || !EngAssociateSurface(pdev->bitmap, pdev->hdev, 0)) {
    ReleaseSurface(pdev);
    return nullptr;
  }
  pdev->device_surface = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(pdev), size, BMF_8BPP);
  // The tests run left to right: creation first, then the banding mark for banded jobs only, then
  // the hooks that route drawing to the driver's functions.
  if (!pdev->device_surface || (pdev->banding && !EngMarkBandingSurface(pdev->device_surface)) ||
      !EngAssociateSurface(pdev->device_surface, pdev->hdev, kSurfaceHooks)) {
    ReleaseSurface(pdev);
    return nullptr;
  }
  return pdev->device_surface;
}

VOID APIENTRY DrvDisableSurface(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<DriverPdev*>(dhpdev);
  if (IsPdev(pdev)) ReleaseSurface(pdev);
}

// A band is one fixed sheet, while the resolution fields receive the printable area's width and
// height in pixels.
BOOL APIENTRY DrvQueryPerBandInfo(SURFOBJ* pso, PERBANDINFO* pbi) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev || !pbi) return FALSE;
  pbi->bRepeatThisBand = FALSE;
  pbi->szlBand.cx = pdev->fixed_sheet_width;
  pbi->szlBand.cy = pdev->fixed_sheet_height;
  pbi->ulHorzRes = static_cast<ULONG>(pdev->printable_width);
  pbi->ulVertRes = static_cast<ULONG>(pdev->printable_height);
  return TRUE;
}

}  // namespace pellory

using namespace pellory;

// The size and pointer are checked before anything is written, so a refused call leaves the
// caller's structure untouched.
BOOL APIENTRY DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
  if (iEngineVersion < DDI_DRIVER_VERSION_NT4) {
    SetLastError(ERROR_BAD_DRIVER_LEVEL);
    return FALSE;
  }
  if (cj < sizeof(DRVENABLEDATA) || !pded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pded->iDriverVersion = DDI_DRIVER_VERSION_NT4;
  pded->c = kDdiEntries;
  // The cast only satisfies the structure's non-const field; the table is constant and must not be
  // written through it.
  pded->pdrvfn = const_cast<DRVFN*>(kDdiTable);
  return TRUE;
}

// Nothing to undo: DrvEnableDriver allocates nothing and its table is static.
VOID APIENTRY DrvDisableDriver() {}

BOOL APIENTRY DrvQueryDriverInfo(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded) {
  if (dwMode != DRVQUERY_USERMODE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Set before the buffer is checked, so a caller may pass a null buffer to learn the size and
  // then call again.
  if (pcbNeeded) *pcbNeeded = sizeof(DWORD);
  if (!pBuffer || cbBuf < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *static_cast<DWORD*>(pBuffer) = TRUE;
  return TRUE;
}
