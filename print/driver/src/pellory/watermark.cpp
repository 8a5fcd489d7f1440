// The printed watermark: a text drawn with a font of the queue's printer context, or a BMP picture
// stretched over the page and turned grey, blended into the logical page.
#include "watermark.h"

#include <win/gdi.h>
#include <win/kernel.h>
#include <win/spool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace pellory {

namespace {

void Trace(const char* text) { OutputDebugStringA(text); }

uint16_t Le16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

size_t TextLength(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// The zoom rules of the text: above 100 % the size and the placement area grow with it, from 25 % to
// 100 % only the size follows it.
struct TextGeometry {
  LONG height_input;
  LONG escapement;
  double place_width;
  double place_height;
};

TextGeometry TextGeometryFor(const DriverPdev* pdev, LONG width, LONG height) {
  TextGeometry g;
  g.height_input = static_cast<LONG>(pdev->watermark.font_size * 9.6);
  LONG e = (pdev->watermark.angle * 10) % 3600;
  g.escapement = e < 0 ? e + 3600 : e;
  g.place_width = width;
  g.place_height = height;
  double zoom = pdev->zoom;
  if (zoom > 100.0) {
    g.height_input = static_cast<LONG>(g.height_input * zoom / 100.0);
    g.place_width = g.place_width * zoom / 100.0;
    g.place_height = g.place_height * zoom / 100.0;
  } else if (zoom >= 25.0) {
    g.height_input = static_cast<LONG>(g.height_input * zoom / 100.0);
  }
  return g;
}

struct CharsetFound {
  BYTE charset;
};

int CALLBACK TakeCharset(const LOGFONTW* lf, const TEXTMETRICW*, DWORD, LPARAM data) {
  reinterpret_cast<CharsetFound*>(data)->charset = lf->lfCharSet;
  return 1;
}

// The picture's bytes for this job: read at the first page that needs them, and only from a
// regular file of at most the limit, so a device or a pipe named by the DEVMODE holds no page.
bool ReadPictureOnce(DriverPdev* pdev) {
  if (pdev->watermark_picture_tried) return pdev->watermark_picture != nullptr;
  pdev->watermark_picture_tried = TRUE;
  const WCHAR* path = pdev->watermark.picture;
  if (!path[0]) return false;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Trace("Pellory: the watermark picture cannot be opened\n");
    return false;
  }
  bool ok = false;
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    Trace("Pellory: the watermark picture is not a file\n");
  } else if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 ||
             static_cast<uint64_t>(size.QuadPart) > kWatermarkPictureLimit) {
    Trace("Pellory: the watermark picture is empty or too large\n");
  } else {
    const size_t n = static_cast<size_t>(size.QuadPart);
    // The pixels are handed over in place: the bytes go where their offset lands on 16 bytes.
    BYTE* buffer = static_cast<BYTE*>(std::malloc(n + 16));
    if (buffer) {
      size_t got = 0;
      bool read_ok = true;
      BYTE* data = buffer;
      // A first read places the file; the rest follows at the same shift.
      DWORD chunk = 0;
      if (!ReadFile(file, data, static_cast<DWORD>(std::min<size_t>(n, 14)), &chunk, nullptr)) read_ok = false;
      got = chunk;
      size_t shift = 0;
      if (read_ok && got >= 14) {
        const uint32_t offset = Le32(data + 10);
        const uintptr_t at = reinterpret_cast<uintptr_t>(buffer) + offset;
        shift = (16 - at % 16) % 16;
        if (shift) std::memmove(buffer + shift, buffer, got);
        data = buffer + shift;
      }
      while (read_ok && got < n) {
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 24));
        chunk = 0;
        if (!ReadFile(file, data + got, want, &chunk, nullptr)) read_ok = false;
        if (chunk == 0) break;
        got += chunk;
      }
      if (read_ok && got == n) {
        BYTE extra = 0;
        chunk = 0;
        // Longer than its size said: it grows while it is read.
        if (ReadFile(file, &extra, 1, &chunk, nullptr) && chunk == 0) {
          pdev->watermark_picture = buffer;
          pdev->watermark_picture_shift = shift;
          pdev->watermark_picture_bytes = n;
          buffer = nullptr;
          ok = true;
        }
      }
      if (!ok) Trace("Pellory: the watermark picture could not be read whole\n");
      std::free(buffer);
    }
  }
  CloseHandle(file);
  return ok;
}

// One row of a text's blend: `lut` holds the new page byte of each page byte under ink.
void BlendRow(BYTE* page, const BYTE* canvas, LONG width, const BYTE* lut) {
  LONG x = 0;
  // Most of a page has no watermark: whole words of white canvas are passed over.
  for (; x + 8 <= width; x += 8) {
    uint64_t w;
    std::memcpy(&w, canvas + x, 8);
    if (w == ~0ull) continue;
    for (LONG k = x; k < x + 8; ++k)
      if (canvas[k] != 255) page[k] = lut[page[k]];
  }
  for (; x < width; ++x)
    if (canvas[x] != 255) page[x] = lut[page[x]];
}

// The new page byte for page byte p under canvas byte w.
BYTE Blended(int p, int w, int d, bool lighten) {
  if (w == 255) return static_cast<BYTE>(p);
  if (p == 255) return static_cast<BYTE>(w);
  if (p == 0 || !lighten) return static_cast<BYTE>(p);
  return static_cast<BYTE>(p > 255 - d ? p + (255 - p) * (383 - w) / 383 : p + d * (383 - w) / 383);
}

// The picture blend of every canvas and page byte, with and without the lightening.
struct PictureTables {
  BYTE v[2][256][256];
  PictureTables() {
    for (int t = 0; t < 2; ++t)
      for (int w = 0; w < 256; ++w)
        for (int p = 0; p < 256; ++p) v[t][w][p] = Blended(p, w, 200, t == 1);
  }
  static const PictureTables& Get() {
    static const PictureTables* tables = new PictureTables();
    return *tables;
  }
};

// Runs `rows(first, end)` over bands of the page's rows on a few threads: a page is tens of
// megabytes and each row stands alone.
template <class F>
void ForRowBands(LONG height, F rows) {
  const unsigned cores = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  const LONG bands = height >= 256 ? static_cast<LONG>(cores) : 1;
  std::vector<std::thread> helpers;
  const LONG step = (height + bands - 1) / bands;
  for (LONG b = 1; b < bands; ++b) {
    const LONG first = b * step, end = std::min(height, first + step);
    if (first >= end) break;
    try {
      helpers.emplace_back([=] { rows(first, end); });
    } catch (...) {
      rows(first, end);  // no thread to be had: the band is done here
    }
  }
  rows(0, std::min(height, step));
  for (std::thread& t : helpers) t.join();
}

// The row stride of a bitmap as the layer made it.
size_t StrideOf(HBITMAP bitmap) {
  BITMAP b{};
  return GetObjectW(bitmap, sizeof b, &b) ? static_cast<size_t>(b.bmWidthBytes) : 0;
}

}  // namespace

WatermarkCanvas::~WatermarkCanvas() {
  if (dc && old_bitmap) SelectObject(dc, old_bitmap);
  if (bitmap) DeleteObject(bitmap);
  if (dc) DeleteDC(dc);
  std::free(owned);
}

bool CheckWatermarkBmp(const BYTE* data, size_t size, BmpLayout* out) {
  if (!data || size < 18 || data[0] != 'B' || data[1] != 'M') return false;
  if (Le32(data + 2) != size) return false;
  const uint64_t header = Le32(data + 14);
  BmpLayout l;
  uint64_t planes, bits, compression = 0, colours;
  int64_t width, height;
  if (header == 12) {
    if (size < 14 + 12) return false;
    l.core = true;
    width = Le16(data + 18);
    height = Le16(data + 20);
    planes = Le16(data + 22);
    bits = Le16(data + 24);
  } else if (header >= 40) {
    if (14 + header > size) return false;
    width = static_cast<int32_t>(Le32(data + 18));
    height = static_cast<int32_t>(Le32(data + 22));
    planes = Le16(data + 26);
    bits = Le16(data + 28);
    compression = Le32(data + 30);
  } else {
    return false;
  }
  if (planes != 1 || compression != 0) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  // 0 has no rows and -2^31 has no absolute value.
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  if (height < 0) height = -height;
  // The colour table as StretchDIBits reads it: every entry of the depth unless fewer are used.
  if (bits <= 8) {
    uint64_t used = header == 12 ? 0 : Le32(data + 46);
    colours = used && used < (1ull << bits) ? used : (1ull << bits);
  } else {
    colours = 0;
  }
  const uint64_t table = colours * (header == 12 ? 3 : 4);
  if (14 + header + table > size) return false;
  const uint64_t offset = Le32(data + 10);
  if (offset < 14 + header || offset > size) return false;
  const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  if (stride * static_cast<uint64_t>(height) > size - offset) return false;
  l.width = static_cast<LONG>(width);
  l.height = static_cast<LONG>(height);
  l.bits = static_cast<int>(bits);
  l.header_bytes = static_cast<size_t>(header + table);
  l.pixel_offset = static_cast<size_t>(offset);
  if (out) *out = l;
  return true;
}

BOOL GetPrinterName(HANDLE printer, WCHAR* buffer) {
  if (!buffer) return FALSE;
  buffer[0] = 0;
  DWORD needed = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return FALSE;
  std::vector<BYTE> info(needed);
  if (!GetPrinterW(printer, 2, info.data(), needed, &needed)) return FALSE;
  const WCHAR* name = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pPrinterName;
  if (!name || !name[0]) return FALSE;
  // A name cut to fit would be another queue's.
  const size_t n = TextLength(name, 260);
  if (n > 259) return FALSE;
  std::memcpy(buffer, name, n * sizeof(WCHAR));
  buffer[n] = 0;
  return TRUE;
}

HFONT CreateWatermarkFont(HDC dc, const WCHAR* face, LONG height_input, DWORD style, LONG escapement) {
  if (!dc || !face) return nullptr;
  LOGFONTW want{};
  want.lfCharSet = DEFAULT_CHARSET;
  const size_t face_length = TextLength(face, 31);
  std::memcpy(want.lfFaceName, face, face_length * sizeof(WCHAR));
  CharsetFound found{DEFAULT_CHARSET};
  EnumFontFamiliesExW(dc, &want, &TakeCharset, reinterpret_cast<LPARAM>(&found), 0);

  int saved = SaveDC(dc);
  if (!saved) return nullptr;
  HFONT font = nullptr;
  const XFORM identity{1, 0, 0, 1, 0, 0};
  if (SetGraphicsMode(dc, GM_ADVANCED) && SetWorldTransform(dc, &identity) && SetWindowOrgEx(dc, 0, 0, nullptr) &&
      SetViewportOrgEx(dc, 0, 0, nullptr)) {
    const int rows = GetDeviceCaps(dc, VERTRES);
    const int millimetres = GetDeviceCaps(dc, VERTSIZE);
    if (rows > 0 && millimetres > 0) {
      const double resolution = 25.4 * rows / millimetres;
      POINT p[2] = {{0, 0}, {0, static_cast<LONG>(height_input * resolution / 72.0)}};
      if (DPtoLP(dc, p, 2)) {
        LOGFONTW lf{};
        lf.lfHeight = -static_cast<LONG>(std::abs(p[1].y - p[0].y) / 10.0 + 0.5);
        lf.lfWidth = 0;
        lf.lfEscapement = escapement;
        lf.lfOrientation = escapement;
        lf.lfWeight = (style & 1) ? FW_BOLD : 0;
        lf.lfItalic = (style & 2) ? 1 : 0;
        lf.lfCharSet = found.charset;
        lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
        lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
        lf.lfQuality = DEFAULT_QUALITY;
        lf.lfPitchAndFamily = DEFAULT_PITCH;
        std::memcpy(lf.lfFaceName, face, face_length * sizeof(WCHAR));
        font = CreateFontIndirectW(&lf);
      }
    }
  }
  RestoreDC(dc, saved);
  return font;
}

BOOL RenderTextWatermark(DriverPdev* pdev, WatermarkCanvas* canvas) {
  const LONG W = pdev->surface_width, H = pdev->surface_height;
  if (W <= 0 || H <= 0 || !canvas) return FALSE;
  canvas->dc = CreateCompatibleDC(nullptr);
  if (!canvas->dc) return FALSE;
  WCHAR name[260];
  if (!GetPrinterName(pdev->printer, name)) {
    Trace("Pellory: the watermark has no printer name\n");
    return FALSE;
  }
  // An information context: no job, and a PDEV of its own.
  HDC printer = CreateDCW(u"WINSPOOL", name, nullptr, &pdev->devmode.dm);
  if (!printer) {
    Trace("Pellory: the watermark has no printer context\n");
    return FALSE;
  }
  const TextGeometry g = TextGeometryFor(pdev, W, H);
  HFONT font = CreateWatermarkFont(printer, pdev->watermark.face, g.height_input, pdev->watermark.style, g.escapement);
  DeleteDC(printer);
  if (!font) return FALSE;
  HGDIOBJ old_font = SelectObject(canvas->dc, font);

  struct GreyInfo {
    BITMAPINFOHEADER h;
    RGBQUAD colours[256];
  } info{};
  info.h.biSize = sizeof(BITMAPINFOHEADER);
  info.h.biWidth = W;
  info.h.biHeight = -H;
  info.h.biPlanes = 1;
  info.h.biBitCount = 8;
  info.h.biCompression = BI_RGB;
  for (int i = 0; i < 256; ++i)
    info.colours[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  void* bits = nullptr;
  canvas->bitmap = CreateDIBSection(canvas->dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  BOOL ok = FALSE;
  if (canvas->bitmap && bits && StrideOf(canvas->bitmap) >= static_cast<size_t>(W)) {
    canvas->old_bitmap = SelectObject(canvas->dc, canvas->bitmap);
    canvas->width = W;
    canvas->height = H;
    canvas->stride = StrideOf(canvas->bitmap);
    canvas->grey = static_cast<const BYTE*>(bits);
    std::memset(bits, 0xFF, canvas->stride * static_cast<size_t>(H));

    const WCHAR* text = pdev->watermark.text;
    const int length = static_cast<int>(TextLength(text, 63));
    SIZE extent{0, 0};
    if (GetTextExtentPoint32W(canvas->dc, text, length, &extent)) {
      const double r = g.escapement * 3.14159 / 1800.0;
      double rx = g.place_width / 2.0, ry = g.place_height / 2.0;
      if (pdev->watermark.custom_position) {
        rx = g.place_width * pdev->watermark.x_percent / 100.0;
        ry = g.place_height * pdev->watermark.y_percent / 100.0;
      }
      const double cx = extent.cx, cy = extent.cy;
      const int x = static_cast<int>(rx - (cx * std::cos(r) + cy * std::sin(r)) / 2.0);
      const int y = static_cast<int>(ry + (cx * std::sin(r) - cy * std::cos(r)) / 2.0);
      SetTextAlign(canvas->dc, TA_LEFT | TA_TOP);
      SetBkMode(canvas->dc, TRANSPARENT);
      SetTextColor(canvas->dc, RGB(0x64, 0x64, 0x64));
      RECT clip{0, 0, W, H};
      ok = length == 0 || ExtTextOutW(canvas->dc, x, y, ETO_CLIPPED, &clip, text, static_cast<UINT>(length), nullptr);
    }
  }
  SelectObject(canvas->dc, old_font);
  DeleteObject(font);
  return ok;
}

BOOL RenderImageWatermark(DriverPdev* pdev, WatermarkCanvas* canvas) {
  const LONG W = pdev->surface_width, H = pdev->surface_height;
  if (W <= 0 || H <= 0 || !canvas) return FALSE;
  if (!ReadPictureOnce(pdev)) return FALSE;
  const BYTE* file = pdev->watermark_picture + pdev->watermark_picture_shift;
  BmpLayout bmp;
  if (!CheckWatermarkBmp(file, pdev->watermark_picture_bytes, &bmp)) {
    Trace("Pellory: the watermark picture is not a whole BMP\n");
    return FALSE;
  }
  // The header and colour table in aligned memory: the file's sit at offset 14.
  std::vector<uint32_t> header((bmp.header_bytes + 3) / 4 + 1, 0);
  std::memcpy(header.data(), file + 14, bmp.header_bytes);
  const BITMAPINFO* info = reinterpret_cast<const BITMAPINFO*>(header.data());
  LONG tw = W, th = H;
  if (pdev->zoom > 100.0) {
    tw = static_cast<LONG>(W * pdev->zoom / 100.0);
    th = static_cast<LONG>(H * pdev->zoom / 100.0);
  }
  canvas->owned = static_cast<BYTE*>(std::malloc(static_cast<size_t>(W) * static_cast<size_t>(H)));
  if (!canvas->owned) return FALSE;
  BYTE* grey = canvas->owned;

  // The W x H colour canvas is made a band of rows at a time: the picture stretched as over the
  // whole canvas, placed as many rows higher as the band lies lower, so each band holds exactly
  // those rows of it, and turned grey from there. A band stays in the cache; a whole colour canvas
  // would be three sheets.
  constexpr LONG kBand = 128;
  std::atomic<bool> failed{false};
  const BYTE* pixels = file + bmp.pixel_offset;
  ForRowBands(H, [&](LONG first, LONG end) {
    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = W;
    h.biHeight = -std::min(kBand, end - first);
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP strip =
        dc ? CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    const size_t stride = strip ? StrideOf(strip) : 0;
    HGDIOBJ old = strip ? SelectObject(dc, strip) : nullptr;
    if (!strip || !bits || stride < static_cast<size_t>(W) * 3) {
      failed = true;
    } else {
      for (LONG top = first; top < end && !failed; top += kBand) {
        if (!StretchDIBits(dc, 0, -top, tw, th, 0, 0, bmp.width, bmp.height, pixels, info, DIB_RGB_COLORS, SRCCOPY)) {
          failed = true;
          break;
        }
        const LONG rows = std::min(kBand, end - top);
        for (LONG y = 0; y < rows; ++y) {
          const BYTE* row = static_cast<const BYTE*>(bits) + static_cast<size_t>(y) * stride;
          BYTE* out = grey + static_cast<size_t>(top + y) * static_cast<size_t>(W);
          for (LONG x = 0; x < W; ++x) {
            const BYTE* px = row + 3 * static_cast<size_t>(x);
            out[x] = static_cast<BYTE>((px[0] * 117 + px[1] * 601 + px[2] * 306) >> 10);
          }
        }
      }
    }
    if (old) SelectObject(dc, old);
    if (strip) DeleteObject(strip);
    if (dc) DeleteDC(dc);
  });
  if (failed) {
    Trace("Pellory: the watermark picture cannot be stretched\n");
    return FALSE;
  }
  canvas->width = W;
  canvas->height = H;
  canvas->grey = grey;
  canvas->stride = static_cast<size_t>(W);
  return TRUE;
}

void BlendWatermark(BYTE* page, size_t page_stride, const WatermarkCanvas& canvas, DWORD kind, LONG darkness,
                    BOOL transparent) {
  if (!page || !canvas.grey) return;
  const LONG W = canvas.width, H = canvas.height;
  if (kind == 1) {
    // Every text pixel has the one darkness value: one table serves the page.
    const int w = (100 - darkness) * 255 / 100;
    BYTE lut[256];
    for (int p = 0; p < 256; ++p) lut[p] = Blended(p, w, 40, true);
    const BYTE* grey = canvas.grey;
    const size_t stride = canvas.stride;
    ForRowBands(H, [&](LONG first, LONG end) {
      for (LONG y = first; y < end; ++y)
        BlendRow(page + static_cast<size_t>(y) * page_stride, grey + static_cast<size_t>(y) * stride, W, lut);
    });
    return;
  }
  const auto& t = PictureTables::Get().v[transparent ? 1 : 0];
  const BYTE* grey = canvas.grey;
  const size_t stride = canvas.stride;
  ForRowBands(H, [&](LONG first, LONG end) {
    for (LONG y = first; y < end; ++y) {
      BYTE* row = page + static_cast<size_t>(y) * page_stride;
      const BYTE* c = grey + static_cast<size_t>(y) * stride;
      for (LONG x = 0; x < W; ++x) row[x] = t[c[x]][row[x]];
    }
  });
}

BOOL ApplyWatermark(DriverPdev* pdev) {
  if (!pdev || !pdev->surface_bits || pdev->surface_width <= 0 || pdev->surface_height <= 0) return FALSE;
  const WatermarkSettings& w = pdev->watermark;
  if (w.kind != 1 && w.kind != 2) return FALSE;
  WatermarkCanvas canvas;
  BOOL ok = w.kind == 1 ? RenderTextWatermark(pdev, &canvas) : RenderImageWatermark(pdev, &canvas);
  if (!ok || canvas.width != pdev->surface_width || canvas.height != pdev->surface_height) return FALSE;
  BlendWatermark(pdev->surface_bits, static_cast<size_t>(pdev->surface_width), canvas, w.kind, w.darkness,
                 w.transparent);
  return TRUE;
}

void ReleaseWatermarkPicture(DriverPdev* pdev) {
  if (!pdev) return;
  std::free(pdev->watermark_picture);
  pdev->watermark_picture = nullptr;
  pdev->watermark_picture_bytes = 0;
  pdev->watermark_picture_shift = 0;
  pdev->watermark_picture_tried = FALSE;
}

}  // namespace pellory
