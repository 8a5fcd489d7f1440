// A small printer graphics driver for the host's tests: an 8-bit grey page surface whose drawing
// calls are all hooked and handed to the engine, banding on request, a text record per page sent
// through the engine's spooler write, and a line in the debug output for every DDI call it gets
// ("testdrv: DrvBitBlt").
//
// What it takes from the DEVMODE (public part only, so any DEVMODE does):
//   dmPrintQuality 10..1200  the resolution (else 600)
//   dmPaperSize 9, 1, 11     A4, Letter, A5 (the papers DrvDeviceCapabilities lists); otherwise
//                            dmPaperWidth x dmPaperLength when set, else A4
//   dmOrientation 2          landscape
//   dmCopies                 each page record is written once per copy
//   dmScale above 100        a banding surface of a third of the page's height
//   dmDitherType 256         no hooks: the surface is the engine bitmap itself
// TestDrvInSendPage has a test's call run inside DrvSendPage.
// Page records: "PAGE <n> <w>x<h> copy <c>/<copies> dark <pixels below 128> sum <FNV-1a of the rows>".
#include <win/ddi.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>
#include <winp/base.h>
#include <winp/printhost.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The engine calls the driver for each drawing operation flagged here, so every flag needs its
// entry in g_table. The flags go to the device surface alone; the engine bitmap behind it is
// associated with 0, so the Eng calls the hooks make on it are drawn by the engine and do not come
// back into the driver.
constexpr ULONG kHooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_PLGBLT | HOOK_TEXTOUT | HOOK_PAINT |
                         HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_LINETO |
                         HOOK_COPYBITS | HOOK_TRANSPARENTBLT | HOOK_ALPHABLEND | HOOK_GRADIENTFILL;

// The DHPDEV the engine holds is a pointer to this. TDrvEnablePDEV allocates it, TDrvEnableSurface
// and TDrvDisableSurface fill and empty the surface fields, and TDrvDisablePDEV deletes it.
struct Pdev {
  // Compared by from() before a surface's dhpdev is used as a Pdev.
  DWORD magic = 0x54445650;
  HANDLE printer = nullptr;
  HDEV hdev = nullptr;
  HPALETTE palette = nullptr;
  LONG width = 0, height = 0, dpi = 600;
  LONG band_height = 0;  // 0: no banding
  // Kept in 1..99 by read_devmode, so a page yields at least one record.
  int copies = 1;
  bool hooked = true;
  DWORD job = 0;
  // Counted up by emit_page, zeroed by TDrvStartDoc and carried to the new Pdev by TDrvResetPDEV.
  ULONG pages = 0;
  bool started = false;
  HSURF bitmap = nullptr;
  SURFOBJ* bits = nullptr;  // the locked engine bitmap the drawing lands on
  HSURF device = nullptr;
  // Top left of the band now in `bits`, in page pixels; only y moves.
  POINTL band_org{0, 0};
  std::vector<BYTE> page;  // the whole page, assembled band by band
};

// Process-wide rather than in the Pdev, so a test can still read the page after the device context
// is gone. Each emitted page replaces the one before.
std::vector<BYTE> g_last_page;
void (*g_in_send_page)(void*) = nullptr;  // a test's call made from inside DrvSendPage
void* g_in_send_page_ctx = nullptr;
LONG g_last_w = 0, g_last_h = 0;

void log(const char* call) {
  char line[96];
  std::snprintf(line, sizeof line, "testdrv: %s\n", call);
  OutputDebugStringA(line);
}

// Null when the surface is null, carries no dhpdev or fails the magic check; callers turn that
// into FALSE or 0 before they touch any state.
Pdev* from(SURFOBJ* pso) {
  Pdev* p = pso ? reinterpret_cast<Pdev*>(pso->dhpdev) : nullptr;
  return p && p->magic == 0x54445650 ? p : nullptr;
}

// A short write counts as a failure even when the call itself succeeds.
bool write_out(Pdev* p, const char* text) {
  DWORD n = DWORD(std::strlen(text)), done = 0;
  return EngWritePrinter(p->printer, const_cast<char*>(text), n, &done) && done == n;
}

// 0xFF is white because the palette is a grey ramp whose last entry is 0xFFFFFF. Rows are found
// through lDelta, and the padding bytes at their ends are left alone.
void clear(SURFOBJ* so) {
  for (LONG y = 0; y < so->sizlBitmap.cy; ++y)
    std::memset(static_cast<BYTE*>(so->pvScan0) + y * so->lDelta, 0xFF, so->sizlBitmap.cx);
}

// The page record, once per copy.
bool emit_page(Pdev* p, const BYTE* rows, LONG stride) {
  // Counted once per page whatever the number of copies, and before any write, so a page whose
  // record fails to go out still takes a number.
  ++p->pages;
  uint32_t sum = 2166136261u;
  unsigned long long dark = 0;
  g_last_w = p->width;
  g_last_h = p->height;
  g_last_page.resize(size_t(p->width) * p->height);
  for (LONG y = 0; y < p->height; ++y) {
    // The stride is lDelta when the rows come from the bitmap and the plain width when they come
    // from the assembled page. At 826 pixels wide the first is 828 and the second 826.
    const BYTE* r = rows + size_t(y) * stride;
    std::memcpy(g_last_page.data() + size_t(y) * p->width, r, p->width);
    // The loop stops at the width, so padding never reaches the sum, and a banded page gives the
    // same record as an unbanded one with the same pixels.
    for (LONG x = 0; x < p->width; ++x) {
      // FNV-1a takes the xor before the multiply; the product wraps modulo 2^32 by unsigned
      // arithmetic.
      sum = (sum ^ r[x]) * 16777619u;
      dark += r[x] < 128;
    }
  }
  bool ok = true;
  for (int c = 1; c <= p->copies; ++c) {
    char line[160];
    std::snprintf(line, sizeof line, "PAGE %lu %ldx%ld copy %d/%d dark %llu sum %08x\n",
                  (unsigned long)p->pages, (long)p->width, (long)p->height, c, p->copies, dark, sum);
    // write_out stands before the && so that the remaining copies are still written after one
    // fails, while the result stays false.
    ok = write_out(p, line) && ok;
  }
  return ok;
}

// Without a DEVMODE the Pdev keeps its defaults: A4 portrait, 600 dpi, one copy, hooked, no
// banding.
void read_devmode(Pdev* p, const DEVMODEW* dm) {
  LONG w = 2100, h = 2970;  // tenths of a millimetre
  if (dm) {
    // The named DMRES_ qualities are negative and fall outside the range, so they leave 600 in
    // place.
    if (dm->dmPrintQuality >= 10 && dm->dmPrintQuality <= 1200) p->dpi = dm->dmPrintQuality;
    switch (dm->dmPaperSize) {
      case DMPAPER_A4:
        break;
      case DMPAPER_LETTER:
        w = 2159, h = 2794;
        break;
      case DMPAPER_A5:
        w = 1480, h = 2100;
        break;
      default:
        // Both sides must be positive; a lone width or length is ignored and the paper stays A4.
        if (dm->dmPaperWidth > 0 && dm->dmPaperLength > 0) w = dm->dmPaperWidth, h = dm->dmPaperLength;
    }
    // Comes after the paper is chosen, so custom sizes are turned as well.
    if (dm->dmOrientation == DMORIENT_LANDSCAPE) std::swap(w, h);
    p->copies = std::clamp<int>(dm->dmCopies, 1, 99);
    p->hooked = dm->dmDitherType != DMDITHER_USER;
  }
  // An inch is 254 tenths of a millimetre, and the division rounds down. A4 at 100 dpi gives 2100
  // * 100 / 254 = 826 by 2970 * 100 / 254 = 1169 pixels.
  p->width = LONG(w * p->dpi / 254);
  p->height = LONG(h * p->dpi / 254);
  // Needs the final height. Rounding up makes three bands enough to cover the page: 1169 rows give
  // (1169 + 2) / 3 = 390, and 3 * 390 = 1170.
  if (dm && dm->dmScale > 100) p->band_height = (p->height + 2) / 3;
}

}  // namespace

extern "C" {

// Reads the settings first, because the resolution, page size and aspect reported to the engine
// are all derived from them. The returned Pdev belongs to the engine until TDrvDisablePDEV; no
// surface exists yet.
DHPDEV APIENTRY TDrvEnablePDEV(DEVMODEW* pdm, LPWSTR, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                               ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR,
                               HANDLE hDriver) {
  log("DrvEnablePDEV");
  auto* p = new Pdev;
  p->printer = hDriver;
  p->hdev = hdev;
  read_devmode(p, pdm);
  GDIINFO gi{};
  gi.ulVersion = 0x500;
  gi.ulTechnology = DT_RASPRINTER;
  gi.ulHorzRes = ULONG(p->width);
  gi.ulVertRes = ULONG(p->height);
  // Pixels back to whole millimetres, rounding down twice: 826 * 254 / 100 = 2098, then 209, one
  // less than the 210 of the real sheet.
  gi.ulHorzSize = ULONG(p->width * 254 / p->dpi / 10);
  gi.ulVertSize = ULONG(p->height * 254 / p->dpi / 10);
  gi.cBitsPixel = 8;
  gi.cPlanes = 1;
  gi.ulNumColors = 256;
  gi.ulLogPixelsX = gi.ulLogPixelsY = ULONG(p->dpi);
  gi.ulAspectX = gi.ulAspectY = ULONG(p->dpi);
  gi.szlPhysSize = SIZEL{p->width, p->height};
  gi.ulHTOutputFormat = HT_FORMAT_8BPP;
  // The caller's size bounds the copy, so an engine with a smaller GDIINFO gets just the leading
  // fields. DEVINFO is handled the same way below.
  std::memcpy(pdevcaps, &gi, std::min<size_t>(cjCaps, sizeof gi));
  ULONG ramp[256];
  // Equal red, green and blue make the pixel byte its own grey level, 128 becoming 0x808080. Both
  // clear() and the dark count in emit_page depend on this.
  for (ULONG i = 0; i < 256; ++i) ramp[i] = i * 0x010101;
  p->palette = EngCreatePalette(PAL_INDEXED, 256, ramp, 0, 0, 0);
  DEVINFO di{};
  di.flGraphicsCaps = GCAPS_HALFTONE | GCAPS_MONO_DITHER | GCAPS_ARBRUSHOPAQUE;
  di.iDitherFormat = BMF_8BPP;
  di.cxDither = di.cyDither = 8;
  di.hpalDefault = p->palette;
  std::memcpy(pdi, &di, std::min<size_t>(cjDevInfo, sizeof di));
  for (ULONG i = 0; i < cPat; ++i) phsurfPatterns[i] = nullptr;
  return reinterpret_cast<DHPDEV>(p);
}

// The engine's handle for the finished PDEV. It must be stored before TDrvEnableSurface, which
// associates its surfaces with it.
VOID APIENTRY TDrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  log("DrvCompletePDEV");
  reinterpret_cast<Pdev*>(dhpdev)->hdev = hdev;
}

// Carries the document's progress into the new Pdev so page numbers run on: after three pages the
// next record says PAGE 4. Paper, resolution and surfaces are not copied, as the new Pdev has its
// own and the old one still has to free its own.
BOOL APIENTRY TDrvResetPDEV(DHPDEV old_pdev, DHPDEV new_pdev) {
  log("DrvResetPDEV");
  auto* o = reinterpret_cast<Pdev*>(old_pdev);
  auto* n = reinterpret_cast<Pdev*>(new_pdev);
  n->job = o->job;
  n->pages = o->pages;
  n->started = o->started;
  return TRUE;
}

// Frees the palette and the Pdev only; the surfaces are released by TDrvDisableSurface, which
// needs the Pdev and so has to run earlier.
VOID APIENTRY TDrvDisablePDEV(DHPDEV dhpdev) {
  log("DrvDisablePDEV");
  auto* p = reinterpret_cast<Pdev*>(dhpdev);
  if (p->palette) EngDeletePalette(p->palette);
  delete p;
}

// Makes the bitmap that holds the pixels and, when hooked, a device surface of the same size in
// front of it. The equal size lets the hooks pass coordinates on unchanged. With banding both are
// just one band high.
HSURF APIENTRY TDrvEnableSurface(DHPDEV dhpdev) {
  log("DrvEnableSurface");
  auto* p = reinterpret_cast<Pdev*>(dhpdev);
  const LONG rows = p->band_height ? p->band_height : p->height;
  // Rows are padded to a multiple of four bytes, 826 becoming 828, and run top down, so row 0 is
  // the top of the page or band.
  HBITMAP hbm = EngCreateBitmap(SIZEL{p->width, rows}, (p->width + 3) & ~3, BMF_8BPP, BMF_TOPDOWN, nullptr);
  if (!hbm) return nullptr;
  p->bitmap = reinterpret_cast<HSURF>(hbm);
  // The lock is held until TDrvDisableSurface, since the hooks and the page code use this SURFOBJ
  // throughout.
  p->bits = EngLockSurface(p->bitmap);
  clear(p->bits);
  EngAssociateSurface(p->bitmap, p->hdev, 0);
  // Drawing then goes straight into the bitmap and none of the drawing functions below is called.
  if (!p->hooked) return p->bitmap;
  p->device = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(p), SIZEL{p->width, rows}, BMF_8BPP);
  EngAssociateSurface(p->device, p->hdev, kHooks);
  // Makes the engine replay the page through TDrvStartBanding and TDrvNextBand instead of calling
  // TDrvSendPage.
  if (p->band_height) EngMarkBandingSurface(p->device);
  return p->device;
}

// The bitmap is unlocked before it is deleted. Clearing the fields makes a second call do nothing.
VOID APIENTRY TDrvDisableSurface(DHPDEV dhpdev) {
  log("DrvDisableSurface");
  auto* p = reinterpret_cast<Pdev*>(dhpdev);
  if (p->bits) EngUnlockSurface(p->bits);
  if (p->bitmap) EngDeleteSurface(p->bitmap);
  if (p->device) EngDeleteSurface(p->device);
  p->bits = nullptr;
  p->bitmap = p->device = nullptr;
}

// Restarts the page count, so each document's records begin at PAGE 1.
BOOL APIENTRY TDrvStartDoc(SURFOBJ* pso, LPWSTR name, DWORD job) {
  log("DrvStartDoc");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  p->job = job;
  p->pages = 0;
  p->started = true;
  char line[160];
  std::snprintf(line, sizeof line, "DOC %s job %lu\n", winp::u16_to_utf8(winp::u16(name)).c_str(),
                (unsigned long)job);
  return write_out(p, line);
}

// The closing record carries the number of pages emitted, for example "END 3", or "ABORT 3" when
// the engine cancels the job.
BOOL APIENTRY TDrvEndDoc(SURFOBJ* pso, FLONG fl) {
  log("DrvEndDoc");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  char line[64];
  std::snprintf(line, sizeof line, "%s %lu\n", (fl & ED_ABORTDOC) ? "ABORT" : "END", (unsigned long)p->pages);
  p->started = false;
  return write_out(p, line);
}

// Nothing is cleared here: the bitmap is already white from TDrvEnableSurface or from the end of
// the page before.
BOOL APIENTRY TDrvStartPage(SURFOBJ* pso) {
  log("DrvStartPage");
  return from(pso) != nullptr;
}

BOOL APIENTRY TDrvSendPage(SURFOBJ* pso) {
  log("DrvSendPage");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  // Runs before the page is read, so its record has not yet been written when the test's call is
  // made.
  if (g_in_send_page) g_in_send_page(g_in_send_page_ctx);
  bool ok = emit_page(p, static_cast<const BYTE*>(p->bits->pvScan0), p->bits->lDelta);
  // Done even when a write failed, so the next page does not start with this one's pixels.
  clear(p->bits);
  return ok;
}

BOOL APIENTRY TDrvStartBanding(SURFOBJ* pso, POINTL* pptl) {
  log("DrvStartBanding");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  // Starts white and at full page size; TDrvNextBand then overwrites it one band at a time.
  p->page.assign(size_t(p->width) * p->height, 0xFF);
  p->band_org = POINTL{0, 0};
  *pptl = p->band_org;
  return TRUE;
}

// Called when a band has been drawn: saves it into the page, whitens the bitmap for the next one,
// and either gives the next origin or ends the page.
BOOL APIENTRY TDrvNextBand(SURFOBJ* pso, POINTL* pptl) {
  log("DrvNextBand");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  // The last band may be shorter than the bitmap. With 1169 rows and bands of 390, the third
  // starts at 780 and has 389; copying a full band would run past the page buffer.
  const LONG top = p->band_org.y, rows = std::min(p->band_height, p->height - top);
  for (LONG y = 0; y < rows; ++y)
    std::memcpy(p->page.data() + size_t(top + y) * p->width,
                static_cast<BYTE*>(p->bits->pvScan0) + y * p->bits->lDelta, p->width);
  clear(p->bits);
  p->band_org.y += p->band_height;
  // Origins go 0, 390, 780, and 1170 is past the end. An origin of -1, -1 tells the engine there
  // are no more bands, and the whole page is written at that point, so a write failure shows up in
  // this call's result.
  if (p->band_org.y >= p->height) {
    *pptl = POINTL{-1, -1};
    return emit_page(p, p->page.data(), p->width);
  }
  *pptl = p->band_org;
  return TRUE;
}

BOOL APIENTRY TDrvQueryPerBandInfo(SURFOBJ* pso, PERBANDINFO* pbi) {
  log("DrvQueryPerBandInfo");
  Pdev* p = from(pso);
  if (!p) return FALSE;
  *pbi = PERBANDINFO{FALSE, SIZEL{p->width, p->band_height}, ULONG(p->width), ULONG(p->height)};
  return TRUE;
}

ULONG APIENTRY TDrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG, PVOID) {
  log("DrvEscape");
  Pdev* p = from(pso);
  if (!p) return 0;
  if (iEsc == QUERYESCSUPPORT) {
    ULONG code = 0;
    // Input of any other length leaves the code 0, which is answered as unsupported.
    if (cjIn == 4) std::memcpy(&code, pvIn, 4);
    return code == QUERYESCSUPPORT || code == PASSTHROUGH;
  }
  // The input is a WORD byte count followed by that many bytes of raw printer data.
  if (iEsc == PASSTHROUGH && cjIn > 2 && pvIn) {
    WORD n = 0;
    std::memcpy(&n, pvIn, 2);
    // The count has to fit what follows it: with cjIn 10 it may be 1 to 8. The cjIn > 2 test above
    // keeps the subtraction from wrapping.
    if (n == 0 || n > cjIn - 2) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    DWORD done = 0;
    // Sends the data without the count. A failed or partial write returns 0, never a partial
    // count.
    return WritePrinter(p->printer, static_cast<BYTE*>(pvIn) + 2, n, &done) && done == n ? n : 0;
  }
  SetLastError(ERROR_INVALID_FUNCTION);
  return 0;
}

// The 16 zeroed bytes are a placeholder that no drawing function here reads, as they hand the
// BRUSHOBJ itself to the engine. The memory comes from the engine and is not freed here. A brush
// without a pattern is refused.
BOOL APIENTRY TDrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ*, SURFOBJ* psoPattern, SURFOBJ*, XLATEOBJ*, ULONG) {
  log("DrvRealizeBrush");
  if (!psoPattern) return FALSE;
  void* rb = BRUSHOBJ_pvAllocRbrush(pbo, 16);
  if (rb) std::memset(rb, 0, 16);
  return rb != nullptr;
}

// Every hooked drawing call lands on the engine bitmap.
BOOL APIENTRY TDrvBitBlt(SURFOBJ* t, SURFOBJ* s, SURFOBJ* m, CLIPOBJ* c, XLATEOBJ* x, RECTL* r, POINTL* ps,
                         POINTL* pm, BRUSHOBJ* b, POINTL* pb, ROP4 rop) {
  log("DrvBitBlt");
  Pdev* p = from(t);
  // Only the target is exchanged for the locked bitmap; everything else goes on as received. A
  // target that is not this driver's returns FALSE with nothing drawn. The hooks below follow the
  // same pattern.
  return p && EngBitBlt(p->bits, s, m, c, x, r, ps, pm, b, pb, rop);
}
BOOL APIENTRY TDrvCopyBits(SURFOBJ* d, SURFOBJ* s, CLIPOBJ* c, XLATEOBJ* x, RECTL* r, POINTL* ps) {
  log("DrvCopyBits");
  Pdev* p = from(d);
  return p && EngCopyBits(p->bits, s, c, x, r, ps);
}
BOOL APIENTRY TDrvStretchBlt(SURFOBJ* d, SURFOBJ* s, SURFOBJ* m, CLIPOBJ* c, XLATEOBJ* x, COLORADJUSTMENT* ca,
                             POINTL* ht, RECTL* rd, RECTL* rs, POINTL* pm, ULONG mode) {
  log("DrvStretchBlt");
  Pdev* p = from(d);
  return p && EngStretchBlt(p->bits, s, m, c, x, ca, ht, rd, rs, pm, mode);
}
BOOL APIENTRY TDrvPlgBlt(SURFOBJ* d, SURFOBJ* s, SURFOBJ* m, CLIPOBJ* c, XLATEOBJ* x, COLORADJUSTMENT* ca,
                         POINTL* pb, POINTFIX* fx, RECTL* r, POINTL* pm, ULONG mode) {
  log("DrvPlgBlt");
  Pdev* p = from(d);
  return p && EngPlgBlt(p->bits, s, m, c, x, ca, pb, fx, r, pm, mode);
}
BOOL APIENTRY TDrvAlphaBlend(SURFOBJ* d, SURFOBJ* s, CLIPOBJ* c, XLATEOBJ* x, RECTL* rd, RECTL* rs,
                             BLENDOBJ* bl) {
  log("DrvAlphaBlend");
  Pdev* p = from(d);
  return p && EngAlphaBlend(p->bits, s, c, x, rd, rs, bl);
}
BOOL APIENTRY TDrvTransparentBlt(SURFOBJ* d, SURFOBJ* s, CLIPOBJ* c, XLATEOBJ* x, RECTL* rd, RECTL* rs,
                                 ULONG t, ULONG res) {
  log("DrvTransparentBlt");
  Pdev* p = from(d);
  return p && EngTransparentBlt(p->bits, s, c, x, rd, rs, t, res);
}
BOOL APIENTRY TDrvGradientFill(SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x, TRIVERTEX* v, ULONG nv, PVOID mesh,
                               ULONG nm, RECTL* ext, POINTL* org, ULONG mode) {
  log("DrvGradientFill");
  Pdev* p = from(d);
  return p && EngGradientFill(p->bits, c, x, v, nv, mesh, nm, ext, org, mode);
}
BOOL APIENTRY TDrvPaint(SURFOBJ* d, CLIPOBJ* c, BRUSHOBJ* b, POINTL* org, MIX mix) {
  log("DrvPaint");
  Pdev* p = from(d);
  return p && EngPaint(p->bits, c, b, org, mix);
}
BOOL APIENTRY TDrvFillPath(SURFOBJ* d, PATHOBJ* po, CLIPOBJ* c, BRUSHOBJ* b, POINTL* org, MIX mix, FLONG fl) {
  log("DrvFillPath");
  Pdev* p = from(d);
  return p && EngFillPath(p->bits, po, c, b, org, mix, fl);
}
BOOL APIENTRY TDrvStrokePath(SURFOBJ* d, PATHOBJ* po, CLIPOBJ* c, XFORMOBJ* xo, BRUSHOBJ* b, POINTL* org,
                             LINEATTRS* la, MIX mix) {
  log("DrvStrokePath");
  Pdev* p = from(d);
  return p && EngStrokePath(p->bits, po, c, xo, b, org, la, mix);
}
BOOL APIENTRY TDrvStrokeAndFillPath(SURFOBJ* d, PATHOBJ* po, CLIPOBJ* c, XFORMOBJ* xo, BRUSHOBJ* bs,
                                    LINEATTRS* la, BRUSHOBJ* bf, POINTL* org, MIX mix, FLONG fl) {
  log("DrvStrokeAndFillPath");
  Pdev* p = from(d);
  return p && EngStrokeAndFillPath(p->bits, po, c, xo, bs, la, bf, org, mix, fl);
}
BOOL APIENTRY TDrvLineTo(SURFOBJ* d, CLIPOBJ* c, BRUSHOBJ* b, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* r,
                         MIX mix) {
  log("DrvLineTo");
  Pdev* p = from(d);
  return p && EngLineTo(p->bits, c, b, x1, y1, x2, y2, r, mix);
}
BOOL APIENTRY TDrvTextOut(SURFOBJ* d, STROBJ* s, FONTOBJ* f, CLIPOBJ* c, RECTL* re, RECTL* ro, BRUSHOBJ* bf,
                          BRUSHOBJ* bo, POINTL* org, MIX mix) {
  log("DrvTextOut");
  Pdev* p = from(d);
  return p && EngTextOut(p->bits, s, f, c, re, ro, bf, bo, org, mix);
}
ULONG APIENTRY TDrvGetGlyphMode(DHPDEV, FONTOBJ*) {
  log("DrvGetGlyphMode");
  // Asks for glyphs as bitmaps rather than outlines.
  return FO_GLYPHBITS;
}
// Nothing to free: g_table is static and each Pdev is released by its own disable calls.
VOID APIENTRY TDrvDisableDriver() { log("DrvDisableDriver"); }

}  // extern "C"

namespace {

// The casts drop the signature, so the compiler cannot notice an index in g_table paired with the
// wrong function. The engine calls by the index's prototype, and each function must match it
// exactly.
template <class F>
PFN as_pfn(F f) {
  return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(f));
}

// The engine finds a function by its index, not its position, so the order is free. The engine is
// given this array's address, which must stay valid while the driver is loaded.
DRVFN g_table[] = {
    {INDEX_DrvEnablePDEV, as_pfn(TDrvEnablePDEV)},
    {INDEX_DrvCompletePDEV, as_pfn(TDrvCompletePDEV)},
    {INDEX_DrvResetPDEV, as_pfn(TDrvResetPDEV)},
    {INDEX_DrvDisablePDEV, as_pfn(TDrvDisablePDEV)},
    {INDEX_DrvEnableSurface, as_pfn(TDrvEnableSurface)},
    {INDEX_DrvDisableSurface, as_pfn(TDrvDisableSurface)},
    {INDEX_DrvDisableDriver, as_pfn(TDrvDisableDriver)},
    {INDEX_DrvStartDoc, as_pfn(TDrvStartDoc)},
    {INDEX_DrvEndDoc, as_pfn(TDrvEndDoc)},
    {INDEX_DrvStartPage, as_pfn(TDrvStartPage)},
    {INDEX_DrvSendPage, as_pfn(TDrvSendPage)},
    {INDEX_DrvStartBanding, as_pfn(TDrvStartBanding)},
    {INDEX_DrvNextBand, as_pfn(TDrvNextBand)},
    {INDEX_DrvQueryPerBandInfo, as_pfn(TDrvQueryPerBandInfo)},
    {INDEX_DrvEscape, as_pfn(TDrvEscape)},
    {INDEX_DrvRealizeBrush, as_pfn(TDrvRealizeBrush)},
    {INDEX_DrvBitBlt, as_pfn(TDrvBitBlt)},
    {INDEX_DrvCopyBits, as_pfn(TDrvCopyBits)},
    {INDEX_DrvStretchBlt, as_pfn(TDrvStretchBlt)},
    {INDEX_DrvPlgBlt, as_pfn(TDrvPlgBlt)},
    {INDEX_DrvAlphaBlend, as_pfn(TDrvAlphaBlend)},
    {INDEX_DrvTransparentBlt, as_pfn(TDrvTransparentBlt)},
    {INDEX_DrvGradientFill, as_pfn(TDrvGradientFill)},
    {INDEX_DrvPaint, as_pfn(TDrvPaint)},
    {INDEX_DrvFillPath, as_pfn(TDrvFillPath)},
    {INDEX_DrvStrokePath, as_pfn(TDrvStrokePath)},
    {INDEX_DrvStrokeAndFillPath, as_pfn(TDrvStrokeAndFillPath)},
    {INDEX_DrvLineTo, as_pfn(TDrvLineTo)},
    {INDEX_DrvTextOut, as_pfn(TDrvTextOut)},
    {INDEX_DrvGetGlyphMode, as_pfn(TDrvGetGlyphMode)},
};

}  // namespace

WIN_EXPORT BOOL APIENTRY DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
  log("DrvEnableDriver");
  if (iEngineVersion < DDI_DRIVER_VERSION_NT4) {
    SetLastError(ERROR_BAD_DRIVER_LEVEL);
    return FALSE;
  }
  // Checked before anything is written to the caller's structure.
  if (cj < sizeof(DRVENABLEDATA) || !pded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pded->iDriverVersion = DDI_DRIVER_VERSION_NT4;
  // Follows the table's length, so a new entry needs no change here.
  pded->c = sizeof g_table / sizeof g_table[0];
  pded->pdrvfn = g_table;
  return TRUE;
}

// The driver runs in user mode; a build with TESTDRV_KERNEL_MODE says it does not.
WIN_EXPORT BOOL APIENTRY DrvQueryDriverInfo(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded) {
  log("DrvQueryDriverInfo");
  if (dwMode != DRVQUERY_USERMODE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Set before the buffer is checked, so a caller can pass a null buffer, get
  // ERROR_INSUFFICIENT_BUFFER and learn that 4 bytes are needed.
  if (pcbNeeded) *pcbNeeded = sizeof(DWORD);
  if (!pBuffer || cbBuf < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
#ifdef TESTDRV_KERNEL_MODE
  *static_cast<DWORD*>(pBuffer) = 0;
#else
  *static_cast<DWORD*>(pBuffer) = 1;
#endif
  return TRUE;
}

// The last page the driver sent, one byte per pixel without padding; its size in *w, *h. Returns
// the bytes the page needs; copies them when `size` is enough.
WIN_EXPORT DWORD TestDrvLastPage(BYTE* buffer, DWORD size, LONG* w, LONG* h) {
  *w = g_last_w;
  *h = g_last_h;
  // A caller can pass null first to learn the size, then call again with a buffer. A buffer that
  // is too small is left untouched, and before the first page the size is 0.
  if (buffer && size >= g_last_page.size()) std::memcpy(buffer, g_last_page.data(), g_last_page.size());
  return DWORD(g_last_page.size());
}

// Has `call` run inside every DrvSendPage (null: nothing), as a driver that asks its printer
// something while it sends a page.
WIN_EXPORT void TestDrvInSendPage(void (*call)(void*), void* context) {
  // The context is kept as a bare pointer, so it must stay valid until the call is replaced or set
  // to null.
  g_in_send_page = call;
  g_in_send_page_ctx = context;
}

// The papers it lays out (A4, Letter, A5), for a host that asks the driver which papers it has:
// the same file serves as the queue's driver UI library when no other is staged.
WIN_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE, LPWSTR, WORD capability, void* output, PDEVMODEW) {
  struct Paper {
    WORD code;
    const char16_t* name;
    LONG width, length;
  };
  // Tenths of a millimetre, the same figures read_devmode uses; a paper added here needs its case
  // there too, or choosing it falls back to the custom size or A4.
  static const Paper papers[] = {
      {DMPAPER_A4, u"A4", 2100, 2970}, {DMPAPER_LETTER, u"Letter", 2159, 2794}, {DMPAPER_A5, u"A5", 1480, 2100}};
  constexpr DWORD n = 3;
  // A null output skips the loop and leaves just the count, which is how a caller sizes its
  // buffer.
  for (DWORD i = 0; output && i < n; ++i) {
    switch (capability) {
      case DC_PAPERS:
        static_cast<WORD*>(output)[i] = papers[i].code;
        break;
      case DC_PAPERSIZE:
        static_cast<POINT*>(output)[i] = POINT{papers[i].width, papers[i].length};
        break;
      case DC_PAPERNAMES: {
        // Names sit in fixed slots of 64 characters, so "Letter" starts at character 64. Zeroing
        // the slot first supplies the terminator, which the copy leaves out.
        WCHAR* name = static_cast<WCHAR*>(output) + 64 * i;
        std::memset(name, 0, 64 * sizeof(WCHAR));
        std::memcpy(name, papers[i].name, std::char_traits<char16_t>::length(papers[i].name) * sizeof(WCHAR));
        break;
      }
    }
  }
  if (capability == DC_PAPERS || capability == DC_PAPERSIZE || capability == DC_PAPERNAMES) return n;
  SetLastError(ERROR_NOT_SUPPORTED);
  return DWORD(-1);
}
