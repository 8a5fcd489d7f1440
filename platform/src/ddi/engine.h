// The engine's private side: the objects behind the public DDI records, the registry that tells
// engine-made objects from records a caller built itself, pixel access and colour models.
#pragma once

#include <win/ddi.h>
#include <winp/ddi.h>
#include <win/kernel/core.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace winp::ddi_impl {

enum class Kind { Surface, Palette, Device, Clip, Brush, Xlate, Path, Text, Font };

// Every engine-made object is registered by the address of its public record, so that a record a
// caller made on its own (a CLIPOBJ on the stack) is used by its public fields only.
void reg(const void* p, Kind k, void* owner);
void unreg(const void* p);
void* lookup(const void* p, Kind k);

inline BOOL fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// ---- colour models ----------------------------------------------------------------------------

struct ColorModel {
  ULONG mode = PAL_BGR;
  std::vector<ULONG> entries;  // PAL_INDEXED: 0x00BBGGRR
  ULONG masks[3] = {0, 0, 0};  // PAL_BITFIELDS: red, green, blue

  COLORREF to_rgb(ULONG v) const;
  // Exact for direct formats; the nearest entry for indexed ones (see Converter for a cache).
  ULONG from_rgb(COLORREF c) const;
  static ColorModel defaults(ULONG format);
};

// A from_rgb with a memo, for loops over many pixels: a direct-mapped cache in front of the
// nearest-entry search of indexed models.
class RgbToIndex {
 public:
  explicit RgbToIndex(const ColorModel& m);
  ULONG operator()(COLORREF c);

 private:
  const ColorModel& m_;
  bool grey_ramp_ = false;  // entry i is grey level i: a grey colour is its own index
  std::vector<uint64_t> cache_;  // (colour + 1) << 32 | index
};

struct Palette {
  ColorModel model;
};

struct Device {
  std::unordered_map<ULONG, PFN> fns;
  DHPDEV pdev = nullptr;
  HPALETTE pal = nullptr;
  std::atomic<bool> aborted{false};
};

struct Surface {
  SURFOBJ so{};  // first: the handle, the SURFOBJ and the object share one address
  std::unique_ptr<BYTE[]> own;
  FLONG hooks = 0;
  bool banding = false;
  HPALETTE pal = nullptr;
  int locks = 0;
};

Surface* surface_of(SURFOBJ* pso);
Surface* surface_of(HSURF h);
Device* device_of(HDEV h);
Palette* palette_of(HPALETTE h);
ColorModel model_of(SURFOBJ* pso);

struct Clip {
  CLIPOBJ co{};
  std::vector<RECTL> rects;  // non-overlapping bands, top to bottom, left to right
  std::vector<RECTL> order;  // the enumeration under way
  size_t pos = 0;
};

struct Xlate {
  XLATEOBJ xo{};
  std::vector<ULONG> table;
  ColorModel src, dst;
  ULONG src_format = 0, dst_format = 0;
  bool by_model = false;  // translate colours through the two models
};

// A copy of a translation that outlives the caller's object.
Xlate* clone_xlate(XLATEOBJ* pxlo);

struct Brush {
  BRUSHOBJ bo{};
  COLORREF rgb = 0xFFFFFFFF;
  HSURF pattern = nullptr;  // an engine bitmap owned by the brush
  ColorModel pattern_model;
  Xlate* xlate = nullptr;  // owned copy
  ULONG hatch = HS_DDI_MAX;
  SURFOBJ* target = nullptr;
  void* rbrush = nullptr;  // BRUSHOBJ_pvAllocRbrush's block
};

struct PathRec {
  FLONG flags;
  std::vector<POINTFIX> pts;
};
struct Path {
  PATHOBJ po{};
  std::vector<PathRec> recs;
  size_t pos = 0;
};

struct Text {
  STROBJ so{};
  FONTOBJ fo{};
  std::vector<GLYPHPOS> pos;
  std::vector<GLYPHDEF> defs;
  std::vector<GLYPHDATA> data;
  std::vector<std::vector<BYTE>> bits;  // one GLYPHBITS block per glyph
  std::u16string chars;
  bool enumerated = false;
};

// ---- pixels -----------------------------------------------------------------------------------

inline int bpp_of(ULONG fmt) {
  switch (fmt) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

inline uint32_t value_mask(int bpp) { return bpp >= 32 ? 0xFFFFFFFFu : ((1u << bpp) - 1); }

// A surface's pixels, or a snapshot of some of its rows (row(y) for y0 <= y < y0 + rows).
struct View {
  BYTE* base = nullptr;  // the row at y0
  ptrdiff_t delta = 0;
  LONG cx = 0, cy = 0;
  LONG y0 = 0;
  ULONG fmt = 0;
  int bpp = 0;
  BYTE* row(LONG y) const { return base + (ptrdiff_t)(y - y0) * delta; }
};

// False (with ERROR_INVALID_PARAMETER) for a surface the engine cannot draw on.
bool view_of(SURFOBJ* pso, View& v);

void read_px(const View& v, LONG y, LONG x0, LONG n, uint32_t* out);
void write_px(const View& v, LONG y, LONG x0, LONG n, const uint32_t* in);
inline uint32_t get_px(const View& v, LONG x, LONG y) {
  uint32_t p;
  read_px(v, y, x, 1, &p);
  return p;
}
inline void put_px(const View& v, LONG x, LONG y, uint32_t p) { write_px(v, y, x, 1, &p); }

// ---- raster operations ------------------------------------------------------------------------

inline uint32_t rop3_eval(uint32_t rop, uint32_t P, uint32_t S, uint32_t D) {
  uint32_t r = 0;
  if (rop & 0x01) r |= ~P & ~S & ~D;
  if (rop & 0x02) r |= ~P & ~S & D;
  if (rop & 0x04) r |= ~P & S & ~D;
  if (rop & 0x08) r |= ~P & S & D;
  if (rop & 0x10) r |= P & ~S & ~D;
  if (rop & 0x20) r |= P & ~S & D;
  if (rop & 0x40) r |= P & S & ~D;
  if (rop & 0x80) r |= P & S & D;
  return r;
}
inline bool rop_uses_src(uint32_t rop) { return ((rop >> 2) & 0x33) != (rop & 0x33); }
inline bool rop_uses_pat(uint32_t rop) { return ((rop >> 4) & 0x0F) != (rop & 0x0F); }
inline bool rop_uses_dst(uint32_t rop) { return ((rop >> 1) & 0x55) != (rop & 0x55); }
// The ROP3 of a MIX's foreground binary operation (1..16).
uint32_t mix_to_rop3(MIX mix);

// ---- rectangles and clipping ------------------------------------------------------------------

inline RECTL normalized(const RECTL& r) {
  RECTL n = r;
  if (n.left > n.right) std::swap(n.left, n.right);
  if (n.top > n.bottom) std::swap(n.top, n.bottom);
  return n;
}
inline bool intersect(const RECTL& a, const RECTL& b, RECTL& out) {
  out.left = std::max(a.left, b.left);
  out.top = std::max(a.top, b.top);
  out.right = std::min(a.right, b.right);
  out.bottom = std::min(a.bottom, b.bottom);
  return out.left < out.right && out.top < out.bottom;
}
// The parts of `bound` that the clip lets through.
std::vector<RECTL> clip_rects(CLIPOBJ* pco, const RECTL& bound);

// Per-pixel clip test for lines and other scattered drawing.
class ClipTest {
 public:
  ClipTest(CLIPOBJ* pco, const RECTL& surface);
  bool operator()(LONG x, LONG y) const;

 private:
  std::vector<RECTL> rects_;
};

// ---- brushes and translations -----------------------------------------------------------------

// A brush's pixels in a destination's format.
struct BrushPix {
  bool solid = true;
  uint32_t color = 0;
  std::vector<uint32_t> pat;
  LONG pw = 0, ph = 0, ox = 0, oy = 0;
  void row(LONG y, LONG x0, LONG n, uint32_t* out) const;
  uint32_t at(LONG x, LONG y) const;
};
// False (with ERROR_INVALID_PARAMETER) when the brush cannot be drawn.
bool brush_pix(BRUSHOBJ* pbo, const POINTL* org, SURFOBJ* dst, const View& dv, BrushPix& out);

// Source colour to destination colour, for the blits.
class SrcConv {
 public:
  SrcConv(XLATEOBJ* pxlo, SURFOBJ* src, const View& sv, SURFOBJ* dst, const View& dv);
  bool identity() const { return identity_; }
  uint32_t operator()(uint32_t v);
  void convert(uint32_t* px, LONG n);

 private:
  bool identity_ = false;
  XLATEOBJ* pxlo_ = nullptr;
  std::vector<uint32_t> lut_;
  ColorModel sm_, dm_;
  bool by_model_ = false;
  std::unordered_map<uint32_t, uint32_t> memo_;
  uint32_t mask_ = 0xFFFFFFFF;
};

// Fills a span of one row with a brush under a ROP3 (pattern and destination only).
void fill_span(const View& v, LONG y, LONG x0, LONG x1, const BrushPix& b, uint32_t rop3);

}  // namespace winp::ddi_impl
