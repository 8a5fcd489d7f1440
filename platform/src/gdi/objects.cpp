// GDI objects: the live set behind the handles, bitmaps and DIB sections over engine surfaces,
// brushes, pens, rectangular regions, stock objects and the system colours.
#include "gdi/fonts.h"

#include <win/kernel/core.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace winp::gdi {

namespace {
// Guards membership of the live set, not the fields of the objects in it. find returns after
// releasing it, so callers must keep an object from being deleted while they use the pointer.
std::mutex g_mu;
// Built on first use and never destroyed, so destructors that run at exit can still call remove.
// Callers hold g_mu.
std::unordered_set<const Obj*>& live() {
  static auto* s = new std::unordered_set<const Obj*>();
  return *s;
}

// The largest side and pixel store a bitmap may have.
constexpr LONG kMaxSide = 32768;
// Inclusive limit: 8192 x 8192 at 32 bits is exactly 256 MiB and passes, while 32768 x 32768
// passes at 1 bit (128 MiB) but not at 4 (512 MiB).
constexpr int64_t kMaxBytes = 256LL << 20;
}  // namespace

void add(Obj* o) {
  std::lock_guard<std::mutex> l(g_mu);
  live().insert(o);
}
// Only unlists the object; freeing it stays with the caller, who does so afterwards.
void remove(Obj* o) {
  std::lock_guard<std::mutex> l(g_mu);
  live().erase(o);
}
// The handle is looked up as a bare address and read only once it is known to be live, so a stale
// or garbage value is never dereferenced.
Obj* find(const void* h, DWORD type) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> l(g_mu);
  auto it = live().find(static_cast<const Obj*>(h));
  if (it == live().end()) return nullptr;
  Obj* o = const_cast<Obj*>(*it);
  // Type 0 accepts any object. Asking for OBJ_MEMDC also accepts OBJ_DC, which lets dc_of serve
  // both kinds of DC.
  if (type && o->type != type && !(type == OBJ_MEMDC && o->type == OBJ_DC)) return nullptr;
  return o;
}

// Pattern copies are missing from the set and icon bitmaps are marked stock, so neither adds to
// the count.
size_t live_objects() {
  std::lock_guard<std::mutex> l(g_mu);
  size_t n = 0;
  for (const Obj* o : live())
    if (!o->stock) ++n;
  return n;
}

// 0 doubles as the answer for an unsupported depth such as 16; make_bitmap relies on that to
// refuse it.
ULONG format_of(int bpp) {
  switch (bpp) {
    case 1: return BMF_1BPP;
    case 4: return BMF_4BPP;
    case 8: return BMF_8BPP;
    case 24: return BMF_24BPP;
    case 32: return BMF_32BPP;
    default: return 0;
  }
}

// The surface is unlocked before it is deleted. `own` is a member, so its rows are freed after
// this body and outlive the surface over them. The null checks let make_bitmap drop a half-built
// bitmap.
Bitmap::~Bitmap() {
  if (so) EngUnlockSurface(so);
  if (surf) EngDeleteSurface(surf);
  if (pal) EngDeletePalette(pal);
}

Bitmap* make_bitmap(LONG cx, LONG cy, int bpp, bool top_down, const RGBQUAD* colors, size_t ncolors, BYTE* bits) {
  ULONG fmt = format_of(bpp);
  if (!fmt || cx <= 0 || cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Rows round up to whole DWORDs: 10 pixels at 24 bits are 240 bits, giving 8 DWORDs or 32 bytes.
  // The 64-bit arithmetic keeps a huge cx from overflowing before the limits are checked.
  int64_t stride = (((int64_t)cx * bpp + 31) / 32) * 4;
  if (cx > kMaxSide || cy > kMaxSide || stride * cy > kMaxBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Until release() below, an early return destroys the bitmap and whatever it has acquired so
  // far.
  auto b = std::make_unique<Bitmap>();
  b->cx = cx;
  b->cy = cy;
  b->bpp = bpp;
  b->stride = (LONG)stride;
  b->top_down = top_down;
  // Rows passed in must use this same stride and outlive the bitmap, which never frees them.
  if (bits) {
    b->bits = bits;
  } else {
    b->own.reset(new (std::nothrow) BYTE[(size_t)(stride * cy)]());
    if (!b->own) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    b->bits = b->own.get();
  }
  if (bpp <= 8) {
    size_t n = (size_t)1 << bpp;
    b->colors.assign(n, RGBQUAD{0, 0, 0, 0});
    if (colors) {
      // A short table fills the first entries and leaves the others black; a long one is cut at n.
      std::memcpy(b->colors.data(), colors, std::min(n, ncolors) * sizeof(RGBQUAD));
    } else if (bpp == 1) {
      b->colors[1] = RGBQUAD{255, 255, 255, 0};
    } else {
      for (size_t i = 0; i < n; ++i) {
        // An even grey ramp from 0 to 255: at 4 bits the step is 17, so index 5 becomes 85; at 8
        // bits the value equals the index.
        BYTE v = (BYTE)(i * 255 / (n - 1));
        b->colors[i] = RGBQUAD{v, v, v, 0};
      }
    }
    std::vector<ULONG> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = RGB(b->colors[i].rgbRed, b->colors[i].rgbGreen, b->colors[i].rgbBlue);
    b->pal = EngCreatePalette(PAL_INDEXED, (ULONG)n, entries.data(), 0, 0, 0);
  } else {
    b->pal = EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
  }
  b->surf = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, (LONG)stride, fmt, top_down ? BMF_TOPDOWN : 0, b->bits));
  if (!b->surf || !b->pal) return nullptr;
  // The lock is held for the bitmap's whole life, so `so` stays usable until the destructor
  // releases it.
  b->so = EngLockSurface(b->surf);
  winp::ddi::set_surface_palette(b->so, b->pal);
  Bitmap* p = b.release();
  // Listed last, so find cannot hand out a bitmap that is still being built.
  add(p);
  return p;
}

namespace {

// The brush is live on return. CreatePatternBrush attaches its pattern afterwards.
Brush* make_brush(UINT style, COLORREF c, bool stock) {
  auto* b = new Brush();
  b->style = style;
  b->color = c;
  b->stock = stock;
  add(b);
  return b;
}
Pen* make_pen(int style, int width, COLORREF c, bool stock) {
  auto* p = new Pen();
  p->style = style;
  p->width = width;
  p->color = c;
  p->stock = stock;
  add(p);
  return p;
}

struct Stock {
  // Indexed directly by the stock constants, WHITE_BRUSH (0) to NULL_PEN (8). Fonts are kept
  // elsewhere, behind stock_font.
  Obj* objs[9];
  Brush* sys[COLOR_INFOBK + 1];
};

// The fixed look of the layer's windows.
const COLORREF kSysColors[COLOR_INFOBK + 1] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(0, 84, 166),    RGB(128, 128, 128), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(255, 255, 255),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225)};

// The first call creates the whole set, once even when threads race. It goes through add, which
// takes g_mu, so never call this with g_mu held.
Stock& stock() {
  static Stock* s = [] {
    auto* st = new Stock();
    st->objs[WHITE_BRUSH] = make_brush(BS_SOLID, RGB(255, 255, 255), true);
    st->objs[LTGRAY_BRUSH] = make_brush(BS_SOLID, RGB(192, 192, 192), true);
    st->objs[GRAY_BRUSH] = make_brush(BS_SOLID, RGB(128, 128, 128), true);
    st->objs[DKGRAY_BRUSH] = make_brush(BS_SOLID, RGB(64, 64, 64), true);
    st->objs[BLACK_BRUSH] = make_brush(BS_SOLID, RGB(0, 0, 0), true);
    st->objs[NULL_BRUSH] = make_brush(BS_NULL, 0, true);
    st->objs[WHITE_PEN] = make_pen(PS_SOLID, 1, RGB(255, 255, 255), true);
    st->objs[BLACK_PEN] = make_pen(PS_SOLID, 1, RGB(0, 0, 0), true);
    st->objs[NULL_PEN] = make_pen(PS_NULL, 1, 0, true);
    for (int i = 0; i <= COLOR_INFOBK; ++i) st->sys[i] = make_brush(BS_SOLID, kSysColors[i], true);
    return st;
  }();
  return *s;
}

}  // namespace

// Each state, current or saved, holds one count on each object it names. A brush in the current
// state and two saved ones gives back three here; without that, DeleteObject would keep answering
// ERROR_BUSY.
Dc::~Dc() {
  for (Obj* o : {static_cast<Obj*>(st.bitmap), static_cast<Obj*>(st.brush), static_cast<Obj*>(st.pen),
                 static_cast<Obj*>(st.font)})
    if (o) --o->selected;
  for (DcState& s : saved)
    for (Obj* o : {static_cast<Obj*>(s.bitmap), static_cast<Obj*>(s.brush), static_cast<Obj*>(s.pen),
                   static_cast<Obj*>(s.font)})
      if (o) --o->selected;
  // Comes after the counts are given back, because a state may still point at this bitmap.
  if (default_bitmap) {
    remove(default_bitmap);
    delete default_bitmap;
  }
}

// The cast is unchecked: i must be a brush index, WHITE_BRUSH to NULL_BRUSH. stock_pen likewise
// needs WHITE_PEN to NULL_PEN.
Brush* stock_brush(int i) { return static_cast<Brush*>(stock().objs[i]); }
Pen* stock_pen(int i) { return static_cast<Pen*>(stock().objs[i]); }

}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

HGDIOBJ WINAPI GetStockObject(int index) {
  // Fonts are asked first; null means the index is not a font's, and the range check then protects
  // the array.
  if (Font* f = stock_font(index)) return f;
  if (index < 0 || index > NULL_PEN) return nullptr;
  return stock().objs[index];
}

DWORD WINAPI GetSysColor(int index) {
  if (index < 0 || index > COLOR_INFOBK) return 0;
  return kSysColors[index];
}

// The brush stays the layer's own: DeleteObject on it reports success and leaves it alive.
HBRUSH WINAPI GetSysColorBrush(int index) {
  if (index < 0 || index > COLOR_INFOBK) return nullptr;
  return reinterpret_cast<HBRUSH>(stock().sys[index]);
}

DWORD WINAPI GetObjectType(HGDIOBJ obj) {
  Obj* o = find(obj, 0);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return o->type;
}

HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits) {
  if (planes != 1 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Bitmap* b = make_bitmap(width, height, (int)bpp, true, nullptr, 0, nullptr);
  if (!b) return nullptr;
  if (bits) {
    // The caller's rows are WORD-aligned; ours are DWORD-aligned.
    size_t src_stride = (((size_t)width * bpp + 15) / 16) * 2;
    // Copied row by row because the strides can differ: 10 pixels at 1 bit take 2 bytes in the
    // caller's rows and 4 here. The source stride is never the larger, so a copy stays within its
    // row.
    for (int y = 0; y < height; ++y)
      std::memcpy(b->bits + (size_t)y * b->stride, static_cast<const BYTE*>(bits) + y * src_stride, src_stride);
  }
  return reinterpret_cast<HBITMAP>(b);
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int width, int height) {
  Dc* dc = dc_of(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const Bitmap* cur = dc->st.bitmap;
  // The depth follows the selected bitmap, so a memory DC still holding its 1 x 1 default yields a
  // monochrome result.
  int bpp = cur ? cur->bpp : 32;
  if (width <= 0 || height <= 0) {
    // Windows hands back a 1 x 1 monochrome bitmap for an empty size.
    return reinterpret_cast<HBITMAP>(make_bitmap(1, 1, 1, true, nullptr, 0, nullptr));
  }
  return reinterpret_cast<HBITMAP>(
      make_bitmap(width, height, bpp, true, cur && bpp <= 8 ? cur->colors.data() : nullptr,
                  cur ? cur->colors.size() : 0, nullptr));
}

HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section, DWORD) {
  // Cleared first, so every failure below leaves the caller with a null pointer.
  if (bits) *bits = nullptr;
  if (!bmi || usage != DIB_RGB_COLORS || section || bmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  int bpp = h.biBitCount;
  bool bitfields = h.biCompression == BI_BITFIELDS && bpp == 32;
  // INT32_MIN is refused because it has no positive counterpart for the negation below.
  if ((h.biCompression != BI_RGB && !bitfields) || h.biPlanes != 1 || h.biHeight == INT32_MIN ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bitfields) {
    const DWORD* m = reinterpret_cast<const DWORD*>(reinterpret_cast<const BYTE*>(bmi) + h.biSize);
    // Only the masks matching the ordinary 32-bit layout pass, so the pixels need no conversion
    // and the rest treats both compressions alike.
    if (m[0] != 0xFF0000 || m[1] != 0xFF00 || m[2] != 0xFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  // Zero or an oversized biClrUsed means the full table: at 8 bits, 16 reads 16 entries, while 0
  // reads 256.
  size_t ncolors = bpp <= 8 ? (h.biClrUsed && h.biClrUsed < (1u << bpp) ? h.biClrUsed : (1u << bpp)) : 0;
  // A negative height marks top-down rows: -100 gives 100 rows with the top one first.
  LONG cy = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  Bitmap* b = make_bitmap(h.biWidth, cy, bpp, h.biHeight < 0, ncolors ? bmi->bmiColors : nullptr, ncolors, nullptr);
  if (!b) return nullptr;
  b->dib = true;
  // Points into the bitmap's own rows, so it is valid only until the bitmap is deleted.
  if (bits) *bits = b->bits;
  return reinterpret_cast<HBITMAP>(b);
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  return reinterpret_cast<HBRUSH>(make_brush(BS_SOLID, color & 0xFFFFFF, false));
}

HBRUSH WINAPI CreatePatternBrush(HBITMAP hbm) {
  Bitmap* src = bitmap_of(hbm);
  if (!src) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Same width and depth give the same stride, so the rows can be copied as one block. The caller
  // may delete its bitmap afterwards.
  Bitmap* copy = make_bitmap(src->cx, src->cy, src->bpp, src->top_down, src->colors.data(), src->colors.size(), nullptr);
  if (!copy) return nullptr;
  std::memcpy(copy->bits, src->bits, (size_t)src->stride * src->cy);
  remove(copy);  // reached only through its brush
  Brush* b = make_brush(BS_PATTERN, 0, false);
  // The brush owns the copy from here and deletes it in its destructor.
  b->pattern = copy;
  return reinterpret_cast<HBRUSH>(b);
}

HPEN WINAPI CreatePen(int style, int width, COLORREF color) {
  if (style != PS_SOLID && style != PS_NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HPEN>(make_pen(style, width < 1 ? 1 : width, color & 0xFFFFFF, false));
}

HRGN WINAPI CreateRectRgn(int left, int top, int right, int bottom) {
  auto* r = new Region();
  // Swapped edges are put in order: left 50 and right 20 become 20 and 50. Equal edges give an
  // empty region.
  r->rc = RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
  add(r);
  return reinterpret_cast<HRGN>(r);
}

BOOL WINAPI DeleteObject(HGDIOBJ obj) {
  Obj* o = find(obj, 0);
  if (!o || o->type == OBJ_DC || o->type == OBJ_MEMDC) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Reports success but keeps the object, since stock objects are shared.
  if (o->stock) return TRUE;
  if (o->selected) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  // Unlisted before it is freed; the other order would let find return a dead address to another
  // thread.
  remove(o);
  delete o;
  return TRUE;
}

// A null `out` asks for the size needed. Bitmaps and brushes need room for the full record, or the
// answer is 0.
int WINAPI GetObjectW(HGDIOBJ obj, int size, LPVOID out) {
  Obj* o = find(obj, 0);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (o->type == OBJ_BITMAP) {
    auto* b = static_cast<Bitmap*>(o);
    if (!out) return sizeof(BITMAP);
    if (size < (int)sizeof(BITMAP)) return 0;
    BITMAP bm{};
    bm.bmWidth = b->cx;
    bm.bmHeight = b->cy;
    // A DIB section reports its real DWORD stride, other bitmaps the WORD-aligned one CreateBitmap
    // takes: 10 pixels at 1 bit give 4 or 2.
    bm.bmWidthBytes = b->dib ? b->stride : (LONG)((((size_t)b->cx * b->bpp + 15) / 16) * 2);
    bm.bmPlanes = 1;
    bm.bmBitsPixel = (WORD)b->bpp;
    bm.bmBits = b->dib ? b->bits : nullptr;
    std::memcpy(out, &bm, sizeof bm);
    return sizeof(BITMAP);
  }
  if (o->type == OBJ_BRUSH) {
    auto* b = static_cast<Brush*>(o);
    if (!out) return sizeof(LOGBRUSH);
    if (size < (int)sizeof(LOGBRUSH)) return 0;
    LOGBRUSH lb{b->style, b->color, 0};
    std::memcpy(out, &lb, sizeof lb);
    return sizeof(LOGBRUSH);
  }
  if (o->type == OBJ_FONT) {
    auto* f = static_cast<Font*>(o);
    if (!out) return sizeof(LOGFONTW);
    // A shorter buffer takes the head of the record, as far as it reaches.
    int n = std::min<int>(size, (int)sizeof(LOGFONTW));
    if (n <= 0) return 0;
    std::memcpy(out, &f->lf, (size_t)n);
    return n;
  }
  // Pens, regions and DCs end up here.
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

}  // extern "C"
