// Reading and repairing the driver DEVMODE, the paper table and the page geometry, and the
// capabilities reported to the engine.
#include "pdev.h"

#include <win/kernel.h>
#include <win/spool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace pellory {

const PaperRow PaperTable[kPaperTableRows] = {
    {9, 2100, 2970, 5, 1, FALSE, 0, 0},    {1, 2159, 2794, 5, 2, FALSE, 0, 0},
    {41, 2159, 3302, 5, 3, FALSE, 0, 0},   {5, 2159, 3556, 5, 4, FALSE, 0, 0},
    {13, 1820, 2570, 5, 5, FALSE, 0, 0},   {37, 984, 1905, 5, 6, TRUE, 0, 0},
    {27, 1100, 2200, 5, 7, TRUE, 0, 0},    {28, 1620, 2290, 5, 8, TRUE, 0, 0},
    {20, 1048, 2413, 5, 9, TRUE, 0, 0},    {91, 1050, 2340, 5, 10, FALSE, 0, 0},
    {11, 1480, 2100, 5, 11, FALSE, 0, 0},  {43, 1000, 1480, 5, 12, TRUE, 0, 0},
    {73, 1200, 2350, 5, 13, FALSE, 0, 0},  {263, 1850, 2600, 5, 14, FALSE, 0, 0},
    {264, 1950, 2700, 5, 15, FALSE, 0, 0}, {266, 1300, 1850, 5, 16, FALSE, 0, 0},
    {260, 1350, 1950, 5, 17, FALSE, 0, 0}, {70, 1050, 1480, 5, 19, FALSE, 0, 0},
    {34, 1760, 2500, 5, 20, FALSE, 0, 0},  {7, 1842, 2667, 5, 21, FALSE, 0, 0},
    {14, 2159, 3302, 5, 22, FALSE, 0, 0},  {269, 2160, 3430, 5, 23, FALSE, 0, 0},
    {6, 1397, 2159, 5, 24, FALSE, 0, 0},   {31, 1140, 1620, 5, 25, TRUE, 0, 0},
    {270, 1200, 2300, 5, 26, TRUE, 0, 0},  {271, 1250, 1760, 5, 28, FALSE, 0, 0},
    {-1, 0, 0, 0, 0, FALSE, 0, 0},
};

const PaperRow* FindPaper(SHORT code) {
  for (const PaperRow* r = PaperTable; r->code != -1; ++r)
    if (r->code == code) return r;
  return nullptr;
}

namespace {

// The private part's bytes; not necessarily aligned for a PrivateDevmode.
BYTE* PrivateOf(DEVMODEW* dm) { return reinterpret_cast<BYTE*>(dm) + dm->dmSize; }

// A DEVMODE whose private part is this driver's: room for all of it after a whole public part.
bool HasWholePrivatePart(const DEVMODEW* dm) {
  return dm->dmSize >= sizeof(DEVMODEW) && dm->dmDriverExtra >= PRIVATE_DEVMODE_SIZE;
}

// The public defaults of the settings core, for a DEVMODE too short to hold them. The paper is
// always A4, the size the paper repair falls back to: the locale rule by which the settings core
// chooses A4 or Letter lives in the driver UI library. The field bits, form name and TrueType
// option it also writes stay 0: nothing here reads them.
void SetRendererPublicDefaults(DEVMODEW* dm) {
  SetCommonPublicDefaults(dm);
  dm->dmPaperSize = DMPAPER_A4;
  dm->dmPaperWidth = 2100;
  dm->dmPaperLength = 2970;
}

// The paper fields of the public part.
void RepairPublicPaper(DEVMODEW* dm) {
  const PaperRow* row = FindPaper(dm->dmPaperSize);
  if (!row) {
    if (dm->dmPaperWidth < 750 || dm->dmPaperWidth > 2160) dm->dmPaperWidth = 2100;
    if (dm->dmPaperLength < 1480 || dm->dmPaperLength > 3560) dm->dmPaperLength = 2970;
  } else if (row->manual_feed) {
    dm->dmDefaultSource = DMBIN_MANUAL;
  }
}

void RepairPrivateFields(PrivateDevmode* p) {
  p->Signature = PRIVATE_DEVMODE_SIGNATURE;
  p->ColorMode = 1;
  if (p->Duplex != 1 && p->Duplex != 5) p->Duplex = 1;
  if (p->ScaleRadio < 25 || p->ScaleRadio > 400) p->ScaleRadio = 100;
  WORD up = p->MultipleUp;
  if (up != 1 && up != 2 && up != 4 && up != 9 && up != 22) p->MultipleUp = 1;
  if (static_cast<SHORT>(p->Thickness) < 0 || p->Thickness > 4) p->Thickness = 2;
  SHORT scale = static_cast<SHORT>(p->scale);
  if (scale < 25 || scale > 400) p->scale = 100;
}

// Copies at most `max` characters of a zero-terminated text and terminates it.
template <size_t N>
void CopyText(WCHAR (&out)[N], const WCHAR* in, size_t in_capacity, size_t max) {
  size_t n = 0;
  size_t limit = std::min({max, in_capacity, N - 1});
  while (n < limit && in[n]) {
    out[n] = in[n];
    ++n;
  }
  out[n] = 0;
}

void ReadWatermark(const PrivateDevmode& p, WatermarkSettings& w) {
  const WatermarkRecord& r = p.WatermarkData;
  w = WatermarkSettings{};
  w.first_page_only = p.FirstPageOnly == 1;
  if (r.Kind == 1) {
    w.kind = 1;
    CopyText(w.text, r.Text, std::size(r.Text), 63);
    CopyText(w.face, r.FontName, std::size(r.FontName), 31);
    w.angle = r.Angle;
    w.font_size = r.FontSize;
    switch (r.Darkness) {
      case 0: w.darkness = 10; break;
      case 1: w.darkness = 30; break;
      case 3: w.darkness = 70; break;
      case 4: w.darkness = 90; break;
      default: w.darkness = 50; break;
    }
    if (r.Bold == 1) w.style |= 1;
    if (r.Italic == 1) w.style |= 2;
    w.custom_position = r.Position != 5;
    w.x_percent = r.OffsetX;
    w.y_percent = r.OffsetY;
  } else if (r.Kind == 2) {
    w.kind = 2;
    CopyText(w.picture, r.PicturePath, std::size(r.PicturePath), 259);
    w.transparent = r.Transparent;
  }
}

// The 2-up cell width for a printable area of a x b, and the arrangement code.
LONG TwoUpCell(LONG a, LONG b, DWORD* code) {
  LONG c;
  if (a < b) {
    c = static_cast<LONG>(static_cast<int64_t>(a) * a / b);
    *code = 1;
    if (b / 2 < c) {
      c = b / 2;
      *code = 2;
    }
  } else {
    c = b;
    if (a / 2 >= static_cast<LONG>(static_cast<int64_t>(b) * b / a)) {
      *code = 4;
    } else {
      c = static_cast<LONG>(static_cast<int64_t>(a) * a / (2 * static_cast<int64_t>(b)));
      *code = 3;
    }
  }
  return c;
}

LONG RoundUp32(LONG v) { return (v + 31) / 32 * 32; }
LONG RoundDown8(LONG v) { return v / 8 * 8; }

}  // namespace

// The common values only. The favourite's and the watermark's names (from the language library,
// which the renderer does not load), the header font and the custom paper records serve the
// property pages alone; the zeroed watermark record is of kind 0 and prints none, as the settings
// core's default record does.
void SetRendererPrivateDefaults(PrivateDevmode* p) { SetCommonPrivateDefaults(p); }

bool RepairPrivateDevmode(DEVMODEW* dm) {
  if (!dm) return false;
  // A public part too short for the paper fields is left alone; its reader takes defaults.
  if (dm->dmSize >= offsetof(DEVMODEW, dmPrintQuality)) RepairPublicPaper(dm);
  if (!HasWholePrivatePart(dm)) return false;
  // Repaired in an aligned copy: an odd dmSize puts the private part at an odd address.
  PrivateDevmode p;
  std::memcpy(&p, PrivateOf(dm), sizeof p);
  // Another driver's private bytes are not settings of ours: they start from the defaults.
  if (p.Signature != PRIVATE_DEVMODE_SIGNATURE) SetRendererPrivateDefaults(&p);
  RepairPrivateFields(&p);
  std::memcpy(PrivateOf(dm), &p, sizeof p);
  return true;
}

DEVMODEW* FetchDefaultDevmode(HANDLE printer) {
  DWORD needed = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return nullptr;
  BYTE* info = static_cast<BYTE*>(std::calloc(1, needed));
  if (!info) return nullptr;
  DEVMODEW* out = nullptr;
  if (GetPrinterW(printer, 2, info, needed, &needed)) {
    LPWSTR name = reinterpret_cast<PRINTER_INFO_2W*>(info)->pPrinterName;
    LONG size = DocumentPropertiesW(nullptr, printer, name, nullptr, nullptr, 0);
    if (size >= static_cast<LONG>(sizeof(DEVMODEW))) {
      out = static_cast<DEVMODEW*>(std::calloc(1, static_cast<size_t>(size)));
      if (out && DocumentPropertiesW(nullptr, printer, name, out, nullptr, DM_OUT_BUFFER) < 0) {
        std::free(out);
        out = nullptr;
      }
      // What the driver UI wrote must describe no more bytes than it was given room for.
      if (out && (out->dmSize < sizeof(DEVMODEW) ||
                  static_cast<LONG>(out->dmSize) + out->dmDriverExtra > size)) {
        std::free(out);
        out = nullptr;
      }
    }
  }
  std::free(info);
  return out;
}

namespace {

// Makes `work` a whole, repaired DriverDevmode from `dm`: the public part as far as it reaches,
// the private part from it when it carries ours, else from the printer's default, else defaults.
// Repairs `dm` in place as far as it reaches. False when nothing can be had.
bool ComposeDevmode(DriverPdev* pdev, DEVMODEW* dm, DriverDevmode* work, bool* whole) {
  *whole = false;
  if (dm && RepairPrivateDevmode(dm)) {
    std::memcpy(&work->dm, dm, sizeof(DEVMODEW));
    std::memcpy(&work->priv, PrivateOf(dm), sizeof(PrivateDevmode));
    work->dm.dmSize = sizeof(DEVMODEW);
    work->dm.dmDriverExtra = PRIVATE_DEVMODE_SIZE;
    *whole = true;
    return true;
  }
  DEVMODEW* fetched = FetchDefaultDevmode(pdev->printer);
  if (!dm && !fetched) return false;
  SetRendererPublicDefaults(&work->dm);
  SetRendererPrivateDefaults(&work->priv);
  if (fetched) {
    // Repaired like any other DEVMODE before a single value of it is used.
    if (RepairPrivateDevmode(fetched)) {
      std::memcpy(&work->priv, PrivateOf(fetched), sizeof(PrivateDevmode));
      *whole = !dm;
    }
    std::memcpy(&work->dm, fetched, std::min<size_t>(fetched->dmSize, sizeof(DEVMODEW)));
    std::free(fetched);
  }
  if (dm) std::memcpy(&work->dm, dm, std::min<size_t>(dm->dmSize, sizeof(DEVMODEW)));
  work->dm.dmSize = sizeof(DEVMODEW);
  work->dm.dmDriverExtra = PRIVATE_DEVMODE_SIZE;
  RepairPublicPaper(&work->dm);
  return true;
}

}  // namespace

BOOL ReadDevmodeSettings(DriverPdev* pdev, DEVMODEW* in) {
  if (!pdev) return FALSE;
  pdev->head = kPdevHead;
  pdev->size = sizeof(DriverPdev);
  pdev->tail = kPdevTail;
  pdev->surface_bits = nullptr;
  pdev->sheet_bits = nullptr;
  pdev->surface_bytes = 0;
  pdev->sheets_sent = 0;
  pdev->pages_started = 0;

  bool whole = false;
  if (!ComposeDevmode(pdev, in, &pdev->devmode, &whole)) return FALSE;
  pdev->devmode_whole = whole;
  const DEVMODEW& dm = pdev->devmode.dm;
  const PrivateDevmode& p = pdev->devmode.priv;

  pdev->x_res = kResolution;
  pdev->y_res = kResolution;
  pdev->dpi1200 = dm.dmPrintQuality == 1200;
  pdev->orientation = dm.dmOrientation;
  pdev->public_scale = (dm.dmScale >= 10 && dm.dmScale <= 400) ? dm.dmScale : 100;
  pdev->poster_mode = p.MultipleUp == 22 ? 2 : 1;
  pdev->zoom = pdev->poster_mode == 2 ? 200.0 : static_cast<double>(p.scale);
  pdev->pages_per_sheet = p.MultipleUp == 22 ? 1 : p.MultipleUp;
  if (p.PageOrder <= 5)
    pdev->page_order = p.PageOrder + 1u;
  else
    pdev->page_order = pdev->pages_per_sheet == 2 ? 1 : 3;
  pdev->cell_border = p.PageBorder != 0;
  pdev->media_type = static_cast<WORD>(dm.dmMediaType);
  pdev->effects = (p.Mirror == 1 ? kEffectMirror : 0) | (p.Rotate180 == 1 ? kEffectRotate180 : 0) |
                  (p.Negative == 1 ? kEffectNegative : 0);
  if (p.Thickness > 2)
    pdev->density = 1;
  else
    pdev->density = p.TonerSavingMode == 1 ? 0 : static_cast<BYTE>(p.Thickness * 2);
  pdev->feed_orientation = p.FeedOrient == 2 ? 2 : 1;
  pdev->copies = dm.dmCopies;
  pdev->collate = dm.dmCollate == 1;
  pdev->reverse_order = p.option_Opposite != 0;
  ReadWatermark(p, pdev->watermark);
  pdev->duplex_mode = dm.dmDuplex == 3 ? 1 : dm.dmDuplex == 2 ? 2 : 0;
  pdev->paper_source = dm.dmDefaultSource == 1 ? 2 : dm.dmDefaultSource == 4 ? 1 : 0;

  ComputePageGeometry(pdev, &dm);
  pdev->job_started = FALSE;
  return TRUE;
}

void ComputePageGeometry(DriverPdev* pdev, const DEVMODEW* dm) {
  const double r = kResolution;
  const PaperRow* row = FindPaper(dm->dmPaperSize);
  double w10, l10, margin;
  if (row) {
    w10 = row->width / 10.0;
    l10 = row->length / 10.0;
    margin = row->margin;
    pdev->paper_code = row->code;
    pdev->printer_paper_code =
        (pdev->feed_orientation == 2 && row->code == DMPAPER_A5) ? kPrinterCodeA5Rotated : row->printer_code;
    pdev->extra_code1 = row->extra1;
    pdev->extra_code2 = row->extra2;
  } else {
    w10 = dm->dmPaperWidth / 10.0;
    l10 = dm->dmPaperLength / 10.0;
    margin = 5;
    pdev->paper_code = dm->dmPaperSize;
    pdev->printer_paper_code = 0;
    pdev->extra_code1 = 0;
    pdev->extra_code2 = 0;
  }
  pdev->paper_width = static_cast<LONG>(w10 / 25.4 * r);
  pdev->paper_height = static_cast<LONG>(l10 / 25.4 * r);
  pdev->printable_width = static_cast<LONG>((w10 - 2 * margin) / 25.4 * r);
  pdev->printable_height = static_cast<LONG>((l10 - 2 * margin) / 25.4 * r);
  if (pdev->orientation == DMORIENT_LANDSCAPE) {
    std::swap(pdev->paper_width, pdev->paper_height);
    std::swap(pdev->printable_width, pdev->printable_height);
  }
  LONG sheet_w = pdev->printable_width, sheet_h = pdev->printable_height;

  DWORD pps = pdev->pages_per_sheet;
  bool nup = pps == 2 || pps == 4 || pps == 9;
  if (pps == 2) {
    LONG c = TwoUpCell(pdev->printable_width, pdev->printable_height, &pdev->two_up_code);
    pdev->zoom = static_cast<double>(c) / pdev->printable_width * 100.0;
  } else if (pps == 4) {
    pdev->zoom = 50.0;
  } else if (pps == 9) {
    pdev->zoom = 33.3333;
  }
  pdev->banding = (pdev->zoom > 100.0 || (pdev->poster_mode >= 2 && pdev->poster_mode <= 4)) && !nup;
  if (!nup && pdev->zoom >= 25.0 && pdev->zoom < 100.0) {
    sheet_w = static_cast<LONG>(sheet_w * pdev->zoom / 100.0);
    sheet_h = static_cast<LONG>(sheet_h * pdev->zoom / 100.0);
  }
  if (pdev->zoom != 100.0) {
    pdev->printable_width = static_cast<LONG>(pdev->printable_width * pdev->zoom / 100.0);
    pdev->printable_height = static_cast<LONG>(pdev->printable_height * pdev->zoom / 100.0);
  }
  if (nup) {
    pdev->printable_width = RoundDown8(pdev->printable_width);
    pdev->printable_height = RoundDown8(pdev->printable_height);
  } else {
    pdev->printable_width = RoundUp32(pdev->printable_width);
    pdev->printable_height = RoundUp32(pdev->printable_height);
  }
  pdev->fixed_sheet_width = pdev->sheet_width = RoundUp32(sheet_w);
  pdev->fixed_sheet_height = pdev->sheet_height = RoundUp32(sheet_h);
}

void FillGdiInfo(const DriverPdev* pdev, ULONG size, GDIINFO* out) {
  if (!pdev || !out) return;
  GDIINFO g{};
  g.ulVersion = 0x500;
  g.ulTechnology = DT_RASPRINTER;
  LONG lx = static_cast<LONG>(static_cast<LONG>(kResolution * pdev->zoom / 100.0) * pdev->public_scale / 100.0);
  LONG ly = lx;
  g.ulDevicePelsDPI = static_cast<ULONG>(lx);
  if (pdev->orientation == DMORIENT_LANDSCAPE) std::swap(lx, ly);
  g.ulLogPixelsX = static_cast<ULONG>(lx);
  g.ulLogPixelsY = static_cast<ULONG>(ly);
  g.ulAspectX = 600;
  g.ulAspectY = 600;
  g.ulAspectXY = 600 * 1414 / 1000;
  g.ulHorzRes = static_cast<ULONG>(pdev->printable_width);
  g.ulVertRes = static_cast<ULONG>(pdev->printable_height);
  if (lx > 0 && ly > 0) {
    g.ulHorzSize = static_cast<ULONG>(pdev->printable_width * 25.4 / lx);
    g.ulVertSize = static_cast<ULONG>(pdev->printable_height * 25.4 / ly);
  }
  LONG pw = pdev->paper_width, ph = pdev->paper_height;
  if (pdev->zoom != 100.0) {
    pw = static_cast<LONG>(pw * pdev->zoom / 100.0);
    ph = static_cast<LONG>(ph * pdev->zoom / 100.0);
  }
  g.szlPhysSize.cx = pw;
  g.szlPhysSize.cy = ph;
  g.ptlPhysOffset.x = (pw - pdev->printable_width) >> 1;
  g.ptlPhysOffset.y = (ph - pdev->printable_height) >> 1;
  g.cBitsPixel = 8;
  g.cPlanes = 1;
  g.ulHTOutputFormat = HT_FORMAT_8BPP;
  g.xStyleStep = 1;
  g.yStyleStep = 1;
  g.denStyleStep = lx / 25;
  std::memcpy(out, &g, std::min<size_t>(size, sizeof(GDIINFO)));
}

BOOL FillDevInfo(DriverPdev* pdev, ULONG size, DEVINFO* out) {
  if (!pdev) return FALSE;
  ULONG ramp[256];
  for (ULONG i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  HPALETTE pal = EngCreatePalette(PAL_INDEXED, 256, ramp, 0, 0, 0);
  if (!pal) return FALSE;
  if (pdev->palette) EngDeletePalette(pdev->palette);
  pdev->palette = pal;
  pdev->bpp_code = BMF_8BPP;
  pdev->dither_cx = 8;
  pdev->dither_cy = 8;
  if (!out) return TRUE;
  DEVINFO d{};
  d.flGraphicsCaps = 0xF0008410u;
  d.cFonts = 0;
  d.iDitherFormat = BMF_8BPP;
  d.cxDither = 8;
  d.cyDither = 8;
  d.hpalDefault = pal;
  std::memcpy(out, &d, std::min<size_t>(size, sizeof(DEVINFO)));
  return TRUE;
}

BOOL GetBackendDirectory(WCHAR* buffer, DWORD capacity) {
  if (!buffer || capacity == 0) return FALSE;
  DWORD needed = 0;
  DWORD bytes = capacity * sizeof(WCHAR);
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(buffer), bytes, &needed))
    return FALSE;
  size_t n = static_cast<size_t>(lstrlenW(buffer));
  if (n + 3 > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  buffer[n] = u'\\';
  buffer[n + 1] = u'3';
  buffer[n + 2] = 0;
  return TRUE;
}

BOOL GetDriverBaseName(HANDLE printer, WCHAR* buffer, DWORD capacity) {
  if (!buffer || capacity == 0) return FALSE;
  DWORD needed = 0;
  GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed);
  if (needed < sizeof(DRIVER_INFO_2W)) return FALSE;
  BYTE* info = static_cast<BYTE*>(std::calloc(1, needed));
  if (!info) return FALSE;
  BOOL ok = FALSE;
  if (GetPrinterDriverW(printer, nullptr, 2, info, needed, &needed)) {
    const WCHAR* path = reinterpret_cast<DRIVER_INFO_2W*>(info)->pDriverPath;
    if (path) {
      const WCHAR* name = path;
      for (const WCHAR* s = path; *s; ++s)
        if (*s == u'\\' || *s == u'/') name = s + 1;
      size_t len = static_cast<size_t>(lstrlenW(name));
      for (size_t i = len; i > 0; --i)
        if (name[i - 1] == u'.') {
          len = i - 1;
          break;
        }
      if (len < capacity) {
        std::memcpy(buffer, name, len * sizeof(WCHAR));
        buffer[len] = 0;
        ok = TRUE;
      } else {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
      }
    }
  }
  std::free(info);
  return ok;
}

}  // namespace pellory
