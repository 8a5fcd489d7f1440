// Grey-image primitives and the sheet transforms on the composed grey page (turns, mirror, invert,
// lighten, centring, cell borders, the duplex orientation and placement), and the test-chart tweak
// on the halftoned bits.
#include "raster.h"

#include <win/kernel.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace pellory {

namespace {

bool Usable(const BYTE* image, LONG width, LONG height) { return image && width > 0 && height > 0; }

size_t Pixels(LONG width, LONG height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

// A sheet-sized working copy is touched out of order; on large pages its address translations
// cost a fraction of what small pages do. Freed with VirtualFree.
BYTE* WorkingCopy(size_t bytes, size_t* capacity) {
  const size_t large = GetLargePageMinimum();
  if (large && bytes >= 2 * large) {
    size_t rounded = (bytes + large - 1) / large * large;
    if (void* p = VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE)) {
      *capacity = rounded;
      return static_cast<BYTE*>(p);
    }
  }
  *capacity = bytes;
  return static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// The turn's working copy, kept by each thread from one sheet to the next: a fresh one costs
// its page faults (and the zeroing of its large pages) on every sheet, a quarter of a turn.
class TurnBuffer {
 public:
  TurnBuffer() = default;
  TurnBuffer(const TurnBuffer&) = delete;
  TurnBuffer& operator=(const TurnBuffer&) = delete;
  ~TurnBuffer() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
  }
  // At least `bytes`, or null when that much cannot be had (the old copy is then kept).
  BYTE* Get(size_t bytes) {
    if (bytes <= capacity_) return data_;
    size_t capacity = 0;
    BYTE* p = WorkingCopy(bytes, &capacity);
    if (!p) return nullptr;
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
    data_ = p;
    capacity_ = capacity;
    return data_;
  }

 private:
  BYTE* data_ = nullptr;
  size_t capacity_ = 0;
};

#if defined(__SSE2__)
// 16 x 16 bytes: out[j] byte i = in[i] byte j.
inline void Transpose16(__m128i* x) {
  __m128i t[16];
  for (int k = 0; k < 8; ++k) {
    t[k] = _mm_unpacklo_epi8(x[k], x[k + 8]);
    t[k + 8] = _mm_unpackhi_epi8(x[k], x[k + 8]);
  }
  for (int k = 0; k < 16; ++k) {
    if (k & 4) continue;
    x[k] = _mm_unpacklo_epi8(t[k], t[k + 4]);
    x[k + 4] = _mm_unpackhi_epi8(t[k], t[k + 4]);
  }
  for (int k = 0; k < 16; ++k) {
    if (k & 2) continue;
    t[k] = _mm_unpacklo_epi8(x[k], x[k + 2]);
    t[k + 2] = _mm_unpackhi_epi8(x[k], x[k + 2]);
  }
  for (int k = 0; k < 16; k += 2) {
    x[k] = _mm_unpacklo_epi8(t[k], t[k + 1]);
    x[k + 1] = _mm_unpackhi_epi8(t[k], t[k + 1]);
  }
}
#endif

// Bytes of the staging area `Rotate` needs beside its target: 64 per source column.
size_t StageBytes(LONG w) { return static_cast<size_t>(w) * 64; }

// dst (height' = width, width' = height) from src, quarter turn; stage: StageBytes(w) bytes,
// 16-byte aligned.
template <bool kClockwise>
void Rotate(const BYTE* src, LONG w, LONG h, BYTE* dst, BYTE* stage) {
  (void)stage;  // only the streaming path stages
  const size_t dw = static_cast<size_t>(h);  // width of the turned image
  auto put = [&](LONG y, LONG x) {
    BYTE v = src[static_cast<size_t>(y) * w + x];
    if (kClockwise)
      dst[static_cast<size_t>(x) * dw + (h - 1 - y)] = v;
    else
      dst[static_cast<size_t>(w - 1 - x) * dw + y] = v;
  };
  LONG w16 = 0, h16 = 0;
#if defined(__SSE2__)
  w16 = w / 16 * 16;
  h16 = h / 16 * 16;
  if (h % 64 == 0 && w16 == w && reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
    // Strips of 64 rows, each read as four passes of 16 rows (few enough streams for the
    // prefetchers), their turned pieces gathered in `stage` (64 bytes per column, in the cache)
    // so that every turned row then gets one whole 64-byte line, written past the caches.
    __m128i* lines = reinterpret_cast<__m128i*>(stage);
    for (LONG yb = 0; yb < h; yb += 64) {
      for (int q = 0; q < 4; ++q) {
        for (LONG x0 = 0; x0 < w; x0 += 16) {
          __m128i v[16];
          for (int i = 0; i < 16; ++i) {
            LONG y = kClockwise ? yb + 63 - (16 * q + i) : yb + 16 * q + i;
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<size_t>(y) * w + x0));
          }
          Transpose16(v);
          for (int j = 0; j < 16; ++j) lines[static_cast<size_t>(x0 + j) * 4 + q] = v[j];
        }
      }
      for (LONG x = 0; x < w; ++x) {
        BYTE* out = kClockwise ? dst + static_cast<size_t>(x) * dw + (h - 64 - yb)
                               : dst + static_cast<size_t>(w - 1 - x) * dw + yb;
        const __m128i* line = lines + static_cast<size_t>(x) * 4;
        for (int q = 0; q < 4; ++q) _mm_stream_si128(reinterpret_cast<__m128i*>(out) + q, line[q]);
      }
    }
    _mm_sfence();
    return;
  }
  // Square tiles keep both the rows read and the rows written within a few dozen pages.
  constexpr LONG kTile = 64;
  for (LONG yb = 0; yb < h16; yb += kTile) {
    LONG ye = std::min(h16, yb + kTile);
    for (LONG xb = 0; xb < w16; xb += kTile) {
      LONG xe = std::min(w16, xb + kTile);
      for (LONG x0 = xb; x0 < xe; x0 += 16) {
        for (LONG y0 = yb; y0 < ye; y0 += 16) {
          __m128i v[16];
          for (int i = 0; i < 16; ++i) {
            LONG y = kClockwise ? y0 + 15 - i : y0 + i;
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<size_t>(y) * w + x0));
          }
          Transpose16(v);
          BYTE* out = kClockwise ? dst + static_cast<size_t>(x0) * dw + (h - 16 - y0)
                                 : dst + static_cast<size_t>(w - 1 - x0) * dw + y0;
          const ptrdiff_t step = kClockwise ? static_cast<ptrdiff_t>(dw) : -static_cast<ptrdiff_t>(dw);
          for (int j = 0; j < 16; ++j, out += step) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v[j]);
        }
      }
    }
  }
#endif
  for (LONG y = 0; y < h16; ++y)
    for (LONG x = w16; x < w; ++x) put(y, x);
  for (LONG y = h16; y < h; ++y)
    for (LONG x = 0; x < w; ++x) put(y, x);
}

}  // namespace

BOOL RotateQuarter(BYTE* image, LONG width, LONG height, BOOL clockwise) {
  if (!Usable(image, width, height)) return FALSE;
  size_t n = Pixels(width, height);
  thread_local TurnBuffer buffer;
  // Every byte of the working copy is written by the turn, so it needs no fill.
  size_t stage_at = (n + 63) / 64 * 64;
  BYTE* work = buffer.Get(stage_at + StageBytes(width));
  if (!work) return FALSE;
  if (clockwise)
    Rotate<true>(image, width, height, work, work + stage_at);
  else
    Rotate<false>(image, width, height, work, work + stage_at);
  std::memcpy(image, work, n);
  return TRUE;
}

BOOL RotateHalf(BYTE* image, LONG width, LONG height) {
  if (!Usable(image, width, height)) return FALSE;
  std::reverse(image, image + Pixels(width, height));
  return TRUE;
}

BOOL MirrorRows(BYTE* image, LONG width, LONG height) {
  if (!Usable(image, width, height)) return FALSE;
  for (LONG y = 0; y < height; ++y) {
    BYTE* row = image + static_cast<size_t>(y) * width;
    std::reverse(row, row + width);
  }
  return TRUE;
}

BOOL InvertImage(BYTE* image, size_t count) {
  if (!image || count == 0) return FALSE;
  for (size_t i = 0; i < count; ++i) image[i] = static_cast<BYTE>(255 - image[i]);
  return TRUE;
}

BOOL LightenImage(BYTE* image, size_t count, LONG amount) {
  if (!image || count == 0) return FALSE;
  BYTE lut[256];
  for (int v = 0; v < 256; ++v) {
    double out = (255.0 - amount) / 255.0 * v + amount;
    lut[v] = static_cast<BYTE>(std::clamp(static_cast<int>(out), 0, 255));
  }
  for (size_t i = 0; i < count; ++i) image[i] = lut[image[i]];
  return TRUE;
}

BOOL CentreRows(const BYTE* source, LONG row_bytes, LONG rows, BYTE* target, LONG target_rows) {
  if (!source || !target || row_bytes <= 0 || rows <= 0 || target_rows < rows) return FALSE;
  std::memset(target, 0xFF, Pixels(row_bytes, target_rows));
  LONG first = (target_rows - rows) / 2;
  std::memcpy(target + Pixels(row_bytes, first), source, Pixels(row_bytes, rows));
  return TRUE;
}

BOOL CentreColumns(const BYTE* source, LONG row_bytes, LONG rows, BYTE* target, LONG target_row_bytes) {
  if (!source || !target || row_bytes <= 0 || rows <= 0 || target_row_bytes < row_bytes) return FALSE;
  std::memset(target, 0xFF, Pixels(target_row_bytes, rows));
  LONG column = (target_row_bytes - row_bytes) / 2;
  for (LONG y = 0; y < rows; ++y)
    std::memcpy(target + Pixels(target_row_bytes, y) + column, source + Pixels(row_bytes, y),
                static_cast<size_t>(row_bytes));
  return TRUE;
}

BOOL DrawCellBorder(BYTE* image, LONG width, LONG height, LONG inset, LONG thickness, LONG style, BYTE value) {
  if (!Usable(image, width, height) || style != 1 || inset < 1 || inset > 100 || thickness < 1 || thickness > 50)
    return FALSE;
  // A frame that does not fit inside the image is not drawn.
  if (width < 2 * (inset + thickness) || height < 2 * (inset + thickness)) return FALSE;
  auto fill = [&](LONG y, LONG x, LONG n) { std::memset(image + Pixels(width, y) + x, value, static_cast<size_t>(n)); };
  for (LONG i = 0; i < thickness; ++i) {
    fill(inset + i, inset, width - 2 * inset);
    fill(height - inset - thickness + i, inset, width - 2 * inset);
  }
  for (LONG y = inset + thickness; y < height - inset - thickness; ++y) {
    fill(y, inset, thickness);
    fill(y, width - inset - thickness, thickness);
  }
  return TRUE;
}

void ApplyPageEffects(DriverPdev* pdev) {
  if (!pdev || !pdev->sheet_bits) return;
  BYTE* img = pdev->sheet_bits;
  LONG w = pdev->sheet_width, h = pdev->sheet_height;
  if (pdev->effects & kEffectNegative) InvertImage(img, Pixels(w, h));
  if (pdev->effects & kEffectRotate180) RotateHalf(img, w, h);
  if (pdev->effects & kEffectMirror) {
    MirrorRows(img, w, h);
    bool landscape = pdev->orientation == DMORIENT_LANDSCAPE, portrait = pdev->orientation == DMORIENT_PORTRAIT;
    if ((landscape && pdev->pages_per_sheet != 2) || (portrait && pdev->pages_per_sheet == 2)) RotateHalf(img, w, h);
  }
}

void OrientForDuplexSide(DriverPdev* pdev, SIZEL* image, SIZEL* paper) {
  if (!pdev || !pdev->sheet_bits || !image || !paper) return;
  bool front = pdev->sheets_sent % 2 == 0;
  DWORD mode = pdev->duplex_mode;
  bool landscape = pdev->orientation == DMORIENT_LANDSCAPE, portrait = pdev->orientation == DMORIENT_PORTRAIT;
  if (pdev->printer_paper_code == kPrinterCodeA5Rotated) {
    bool clockwise;
    if (mode == 0 || front)
      clockwise = (pdev->pages_per_sheet == 2 && portrait) || (pdev->pages_per_sheet != 2 && landscape);
    else
      clockwise = (mode == 1 && portrait) || (mode == 2 && landscape);
    if (RotateQuarter(pdev->sheet_bits, image->cx, image->cy, clockwise)) {
      std::swap(image->cx, image->cy);
      std::swap(paper->cx, paper->cy);
    }
  } else if (mode == 2 && !front) {
    RotateHalf(pdev->sheet_bits, image->cx, image->cy);
  }
}

void PlaceZoomedPage(const DriverPdev* pdev, LONG sent_width, LONG sent_height, SIZEL image, BYTE* target) {
  if (!pdev || !pdev->sheet_bits || !target || sent_width <= 0 || sent_height <= 0) return;
  bool back = pdev->sheets_sent % 2 == 1;
  bool landscape = pdev->orientation == DMORIENT_LANDSCAPE;
  bool right = false, bottom = false;
  if (pdev->printer_paper_code == kPrinterCodeA5Rotated) {
    if (landscape) {
      right = bottom = back && pdev->duplex_mode == 1;
    } else if (back && pdev->duplex_mode == 1) {
      right = true;
    } else {
      bottom = true;
    }
  } else if (landscape) {
    if (back && pdev->duplex_mode == 2)
      right = true;
    else
      bottom = true;
  } else {
    right = bottom = back && pdev->duplex_mode == 2;
  }
  LONG cw = std::min(image.cx, sent_width), ch = std::min(image.cy, sent_height);
  if (cw <= 0 || ch <= 0) return;
  LONG ox = right ? sent_width - cw : 0, oy = bottom ? sent_height - ch : 0;
  for (LONG y = 0; y < ch; ++y)
    std::memcpy(target + Pixels(sent_width, oy + y) + ox, pdev->sheet_bits + Pixels(image.cx, y),
                static_cast<size_t>(cw));
}

namespace {

struct ChartRegion {
  LONG x, y, w, h;
  LONG min, max;
};
const ChartRegion kChartRegions[] = {
    {2367, 581, 397, 397, 1000, 1300},       {255, 936, 227, 226, 24000, 28000},
    {4281, 936, 227, 226, 24000, 28000},     {255, 6265, 227, 227, 24000, 28000},
    {4281, 6265, 227, 227, 24000, 28000},    {1304, 3955, 227, 227, 24000, 28000},
    {4153, 3856, 369, 368, 100000, 130000},  {2920, 3955, 227, 227, 0, 100},
    {1148, 3175, 142, 1021, 0, 100},         {1616, 5585, 113, 907, 0, 100},
    {3005, 5585, 114, 907, 0, 100},
};
constexpr LONG kThickenX = 1602, kThickenY = 581, kThickenW = 1162, kThickenH = 397;

inline bool Bit(const BYTE* bitmap, size_t stride, LONG x, LONG y) {
  return (bitmap[stride * y + (x >> 3)] >> (7 - (x & 7))) & 1;
}

}  // namespace

void AdjustTestChart(BYTE* bitmap, LONG width, LONG height, LONG print_quality) {
  // The regions are one-bit positions; a two-bit sheet is never the chart.
  if (!bitmap || print_quality == 1200) return;
  if (width < 4455 || height < 6600) return;
  size_t stride = (static_cast<size_t>(width) + 7) / 8;
  for (const ChartRegion& r : kChartRegions) {
    LONG x0 = r.x / 8 * 8;
    LONG x1 = std::min(x0 + r.w, width);
    LONG count = 0;
    for (LONG y = r.y; y < r.y + r.h; ++y)
      for (LONG x = x0; x < x1; ++x) count += Bit(bitmap, stride, x, y);
    if (count < r.min || count > r.max) return;
  }
  // Each pixel of the area takes the maximum of its 3 x 3 neighbourhood in the unchanged page.
  LONG y_first = std::max<LONG>(kThickenY - 1, 0), y_last = std::min<LONG>(kThickenY + kThickenH, height - 1);
  std::vector<BYTE> before;
  try {
    before.assign(bitmap + stride * y_first, bitmap + stride * (y_last + 1));
  } catch (const std::bad_alloc&) {
    return;
  }
  auto old_bit = [&](LONG x, LONG y) { return Bit(before.data(), stride, x, y - y_first); };
  for (LONG y = kThickenY; y < kThickenY + kThickenH; ++y) {
    for (LONG x = kThickenX; x < kThickenX + kThickenW; ++x) {
      bool on = false;
      for (LONG dy = -1; dy <= 1 && !on; ++dy) {
        LONG yy = y + dy;
        if (yy < 0 || yy >= height) continue;
        for (LONG dx = -1; dx <= 1 && !on; ++dx) {
          LONG xx = x + dx;
          if (xx >= 0 && xx < width) on = old_bit(xx, yy);
        }
      }
      BYTE& b = bitmap[stride * y + (x >> 3)];
      BYTE m = static_cast<BYTE>(0x80 >> (x & 7));
      b = on ? static_cast<BYTE>(b | m) : static_cast<BYTE>(b & ~m);
    }
  }
}

}  // namespace pellory
