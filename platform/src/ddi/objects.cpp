// The engine's objects: surfaces, palettes, devices, clips, brushes, translations, memory and the
// abort query.
#include <cstdlib>

#include "ddi/engine.h"

namespace winp::ddi_impl {

namespace {

// The map key is the address of the public record, and owner is the engine object that contains
// it, which callers cast back according to kind.
struct Entry {
  Kind kind;
  void* owner;
};

std::mutex& reg_mutex() {
  static std::mutex m;
  return m;
}
// The map is allocated once and never destroyed, so it stays valid while other static objects are
// torn down. Hold reg_mutex for as long as the map or an iterator into it is in use.
std::unordered_map<const void*, Entry>& registry() {
  static auto* r = new std::unordered_map<const void*, Entry>();
  return *r;
}

// Counting starts at 1, so the 0 that EngCreateClip stores is not handed out until the counter
// wraps.
ULONG next_uniq() {
  static std::atomic<ULONG> n{1};
  return n++;
}

}  // namespace

// A second registration of the same address replaces the first.
void reg(const void* p, Kind k, void* owner) {
  std::lock_guard<std::mutex> g(reg_mutex());
  registry()[p] = Entry{k, owner};
}

// Owners call this before they delete the object; otherwise a lookup could return a freed pointer,
// or a caller's record at the reused address would pass for an engine object.
void unreg(const void* p) {
  std::lock_guard<std::mutex> g(reg_mutex());
  registry().erase(p);
}

// Null, an unknown address and a known address of another kind all give null. The lock covers the
// search only: it does not keep the returned object alive, so the caller must see that nobody
// deletes it meanwhile.
void* lookup(const void* p, Kind k) {
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(reg_mutex());
  auto it = registry().find(p);
  if (it == registry().end() || it->second.kind != k) return nullptr;
  return it->second.owner;
}

// The same key serves both overloads, because the SURFOBJ is the first member of Surface and the
// handle is the object's own address.
Surface* surface_of(SURFOBJ* pso) { return static_cast<Surface*>(lookup(pso, Kind::Surface)); }
Surface* surface_of(HSURF h) { return static_cast<Surface*>(lookup(h, Kind::Surface)); }

Device* device_of(HDEV h) { return static_cast<Device*>(lookup(h, Kind::Device)); }
Palette* palette_of(HPALETTE h) { return static_cast<Palette*>(lookup(h, Kind::Palette)); }

// The surface's own palette wins, then the palette of its device, then the defaults for its
// format. A handle whose palette has been deleted fails the lookup and also ends at the defaults.
// The result is a copy, entries included, so fetch it once before a pixel loop and not inside it.
ColorModel model_of(SURFOBJ* pso) {
  if (!pso) return ColorModel{};
  if (Surface* s = surface_of(pso)) {
    HPALETTE h = s->pal;
    if (!h) {
      if (Device* d = device_of(pso->hdev)) h = d->pal;
    }
    if (Palette* p = palette_of(h)) return p->model;
  }
  return ColorModel::defaults(pso->iBitmapFormat);
}

// ---- colour models ----------------------------------------------------------------------------

static ULONG mask_shift(ULONG m) {
  // Counts the zero bits below the lowest set bit: 0xF800 gives 11. The test of m keeps a zero
  // mask from looping forever.
  ULONG s = 0;
  while (m && !(m & 1)) {
    m >>= 1;
    ++s;
  }
  return s;
}

// Counts the lowest unbroken run of ones: 0x07E0 shifts down to 0x3F and gives 6. Set bits above a
// gap are not counted.
static ULONG mask_bits(ULONG m) {
  m >>= mask_shift(m);
  ULONG b = 0;
  while (m & 1) {
    m >>= 1;
    ++b;
  }
  return b;
}

// A channel value under a mask, widened to 8 bits.
static ULONG take_channel(ULONG v, ULONG m) {
  if (!m) return 0;
  ULONG bits = mask_bits(m);
  ULONG c = (v & m) >> mask_shift(m);
  // Wider channels keep their top 8 bits, so 1023 in a 10-bit channel becomes 255.
  if (bits >= 8) return c >> (bits - 8);
  ULONG max = (1u << bits) - 1;
  // Scales with rounding so that the channel's maximum maps to exactly 255. For 5 bits, 16 becomes
  // (16 * 255 + 15) / 31 = 132.
  return max ? (c * 255 + max / 2) / max : 0;
}

// The reverse of take_channel: an 8-bit value is scaled to the width of the mask and moved into
// place. With the mask 0xF800, 132 becomes (132 * 31 + 127) / 255 = 16, then 16 << 11 = 0x8000. An
// absent channel contributes no bits.
static ULONG put_channel(ULONG c8, ULONG m) {
  if (!m) return 0;
  ULONG bits = mask_bits(m);
  ULONG c = bits >= 8 ? (c8 << (bits - 8)) : (c8 * ((1u << bits) - 1) + 127) / 255;
  return (c << mask_shift(m)) & m;
}

// The result has red in the low byte. PAL_RGB values already have that layout, while PAL_BGR
// values have red in bits 16 to 23 and need the swap: 0xFF0000 becomes 0x0000FF. An index past the
// end of the entries reads as black.
COLORREF ColorModel::to_rgb(ULONG v) const {
  switch (mode) {
    case PAL_INDEXED: return v < entries.size() ? (entries[v] & 0xFFFFFF) : 0;
    case PAL_RGB: return v & 0xFFFFFF;
    case PAL_BITFIELDS:
      return RGB(take_channel(v, masks[0]), take_channel(v, masks[1]), take_channel(v, masks[2]));
    case PAL_BGR:
    default: return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
}

// For an indexed model this is a linear search over the entries, which is why loops over pixels go
// through RgbToIndex. On a tie the lowest index wins, and a model without entries gives 0.
ULONG ColorModel::from_rgb(COLORREF c) const {
  ULONG r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
  switch (mode) {
    case PAL_INDEXED: {
      ULONG best = 0;
      // -1 means no candidate yet, so the first entry is accepted whatever its distance.
      long bestd = -1;
      for (size_t i = 0; i < entries.size(); ++i) {
        long dr = (long)GetRValue(entries[i]) - (long)r, dg = (long)GetGValue(entries[i]) - (long)g,
             db = (long)GetBValue(entries[i]) - (long)b;
        // The weights favour green, then red, then blue, and add up to 100. The largest possible
        // distance is 255 * 255 * 100 = 6502500, which fits a 32-bit long.
        long d = dr * dr * 30 + dg * dg * 59 + db * db * 11;
        if (bestd < 0 || d < bestd) {
          bestd = d;
          best = (ULONG)i;
          if (d == 0) break;
        }
      }
      return best;
    }
    case PAL_RGB: return c & 0xFFFFFF;
    case PAL_BITFIELDS: return put_channel(r, masks[0]) | put_channel(g, masks[1]) | put_channel(b, masks[2]);
    case PAL_BGR:
    default: return (r << 16) | (g << 8) | b;
  }
}

// Formats up to 8 bits get a black-to-white ramp, 16 bits gets 5-6-5 masks, and everything else,
// unknown formats included, is PAL_BGR.
ColorModel ColorModel::defaults(ULONG format) {
  ColorModel m;
  switch (format) {
    case BMF_1BPP:
      m.mode = PAL_INDEXED;
      m.entries = {0x000000, 0xFFFFFF};
      break;
    case BMF_4BPP:
      m.mode = PAL_INDEXED;
      // 17 is 255 / 15, so the sixteen greys run evenly from 0 to 255: entry 5 is 85 and gives
      // 0x555555.
      for (ULONG i = 0; i < 16; ++i) m.entries.push_back(i * 17 * 0x010101);
      break;
    case BMF_8BPP:
      m.mode = PAL_INDEXED;
      for (ULONG i = 0; i < 256; ++i) m.entries.push_back(i * 0x010101);
      break;
    case BMF_16BPP:
      m.mode = PAL_BITFIELDS;
      m.masks[0] = 0xF800;
      m.masks[1] = 0x07E0;
      m.masks[2] = 0x001F;
      break;
    default: m.mode = PAL_BGR; break;
  }
  return m;
}

// The model is held by reference, so it must outlive this object. Its entries must not change
// either, since the cache and the grey test are built on them. Direct models need no search and
// get no cache.
RgbToIndex::RgbToIndex(const ColorModel& m) : m_(m) {
  if (m.mode != PAL_INDEXED) return;
  cache_.assign(4096, 0);
  grey_ramp_ = m.entries.size() == 256;
  // The loop ends at the first entry that breaks the ramp and leaves the flag false.
  for (size_t i = 0; grey_ramp_ && i < 256; ++i) grey_ramp_ = (m.entries[i] & 0xFFFFFF) == i * 0x010101;
}

ULONG RgbToIndex::operator()(COLORREF c) {
  if (m_.mode != PAL_INDEXED) return m_.from_rgb(c);
  // Dropping the top byte lets values that differ only there share one cache slot, and keeps the
  // tag below within 32 bits.
  c &= 0xFFFFFF;
  if (grey_ramp_ && GetRValue(c) == GetGValue(c) && GetGValue(c) == GetBValue(c)) return GetRValue(c);
  // The multiplication wraps at 32 bits and spreads similar colours apart; its top 12 bits choose
  // one of the 4096 slots.
  uint64_t& slot = cache_[(c * 2654435761u) >> 20 & 4095];
  // The tag is the colour plus one, so a slot still at zero cannot pass for a cached black, whose
  // tag is 1. A colour that lands on an occupied slot simply replaces what was there.
  if ((slot >> 32) == (uint64_t)c + 1) return (ULONG)slot;
  ULONG v = m_.from_rgb(c);
  slot = ((uint64_t)c + 1) << 32 | v;
  return v;
}

// Expands a two-operand mix to eight bits by ignoring the source, so rop_uses_src is false for the
// result. R2_XORPEN is 7, so f is 6 (binary 0110): the bits where pen and destination differ, 1,
// 3, 4 and 6, are set and give 0x5A. A low byte outside 1..16 counts as R2_COPYPEN, which gives
// 0xF0.
uint32_t mix_to_rop3(MIX mix) {
  ULONG r2 = mix & 0xFF;
  if (r2 < 1 || r2 > 16) r2 = R2_COPYPEN;
  ULONG f = r2 - 1;  // bit (p * 2 + d) is the result for pen p and destination d
  uint32_t rop = 0;
  for (int i = 0; i < 8; ++i) {
    // Bit i of a ROP3 is the result for pattern i >> 2, source (i >> 1) & 1 and destination i & 1,
    // the same numbering rop3_eval uses.
    int p = (i >> 2) & 1, d = i & 1;
    if ((f >> (p * 2 + d)) & 1) rop |= 1u << i;
  }
  return rop;
}

// ---- clipping ---------------------------------------------------------------------------------

std::vector<RECTL> clip_rects(CLIPOBJ* pco, const RECTL& bound) {
  std::vector<RECTL> out;
  RECTL r;
  // No clip and a trivial clip both pass the whole bound; an empty bound gives an empty list, so
  // callers can loop without a check.
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    if (bound.left < bound.right && bound.top < bound.bottom) out.push_back(bound);
    return out;
  }
  Clip* c = static_cast<Clip*>(lookup(pco, Kind::Clip));
  // The rectangle list lives in the engine's Clip. A complex record that a caller built has no
  // such list and is treated below as its bounding rectangle.
  if (pco->iDComplexity == DC_COMPLEX && c && !c->rects.empty()) {
    RECTL lim;
    // The rectangles are also cut to rclBounds, so a caller that narrows the public bounds narrows
    // the clip without touching the list.
    if (!intersect(bound, pco->rclBounds, lim)) return out;
    for (const RECTL& cr : c->rects)
      if (intersect(cr, lim, r)) out.push_back(r);
    return out;
  }
  if (intersect(bound, pco->rclBounds, r)) out.push_back(r);
  return out;
}

// The rectangles are computed once here, so later changes to the clip object are not seen by this
// test.
ClipTest::ClipTest(CLIPOBJ* pco, const RECTL& surface) : rects_(clip_rects(pco, surface)) {}

bool ClipTest::operator()(LONG x, LONG y) const {
  for (const RECTL& r : rects_)
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  return false;
}

// Splits a union of rectangles into bands of non-overlapping rectangles.
static std::vector<RECTL> band_rects(const RECTL* rects, ULONG count) {
  // Collects each top and bottom edge. Between two neighbouring edges the set of covering
  // rectangles cannot change, so each such strip is solved as a one-dimensional union. {0,0,10,10}
  // and {5,5,15,15} give the edges 0, 5, 10, 15 and the spans 0-10, 0-15 and 5-15.
  std::vector<LONG> ys;
  for (ULONG i = 0; i < count; ++i) {
    RECTL r = normalized(rects[i]);
    if (r.left >= r.right || r.top >= r.bottom) continue;
    ys.push_back(r.top);
    ys.push_back(r.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<RECTL> out;
  std::vector<std::pair<LONG, LONG>> prev;
  size_t prev_start = 0;
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    LONG y0 = ys[k], y1 = ys[k + 1];
    std::vector<std::pair<LONG, LONG>> iv;
    for (ULONG i = 0; i < count; ++i) {
      RECTL r = normalized(rects[i]);
      // Since the strips are cut at every edge, a rectangle covers a strip completely or not at
      // all. One with no height fails this test for any strip.
      if (r.left < r.right && r.top <= y0 && r.bottom >= y1) iv.push_back({r.left, r.right});
    }
    std::sort(iv.begin(), iv.end());
    std::vector<std::pair<LONG, LONG>> merged;
    for (auto& p : iv) {
      // The comparison includes equality, so spans that merely touch are joined: 0-5 and 5-9
      // become 0-9. It relies on the sort by left edge above.
      if (!merged.empty() && p.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, p.second);
      else
        merged.push_back(p);
    }
    // A band equal to the one above and touching it extends that one.
    if (!merged.empty() && merged == prev && !out.empty() && out.back().bottom == y0) {
      // prev_start is the index of the first rectangle of the last band, so the whole band grows
      // together. {0,0,4,5} over {0,5,4,9} ends as the single rectangle {0,0,4,9}.
      for (size_t i = prev_start; i < out.size(); ++i) out[i].bottom = y1;
      continue;
    }
    prev_start = out.size();
    for (auto& p : merged) out.push_back(RECTL{p.first, y0, p.second, y1});
    prev = merged;
  }
  return out;
}

// ---- translations -----------------------------------------------------------------------------

Xlate* clone_xlate(XLATEOBJ* pxlo) {
  if (!pxlo) return nullptr;
  auto* x = new Xlate();
  // An engine translation is copied with its models. From a caller's own record just the table can
  // be taken, up to 65536 entries.
  if (Xlate* o = static_cast<Xlate*>(lookup(pxlo, Kind::Xlate))) {
    x->table = o->table;
    x->src = o->src;
    x->dst = o->dst;
    x->src_format = o->src_format;
    x->dst_format = o->dst_format;
    x->by_model = o->by_model;
  } else if ((pxlo->flXlate & XO_TABLE) && pxlo->pulXlate && pxlo->cEntries <= 65536) {
    x->table.assign(pxlo->pulXlate, pxlo->pulXlate + pxlo->cEntries);
  }
  // The public record is copied first and then corrected: the count and pointer must describe the
  // clone's own table, or they would still refer to the caller's memory.
  x->xo = *pxlo;
  x->xo.iUniq = next_uniq();
  x->xo.cEntries = (ULONG)x->table.size();
  x->xo.pulXlate = x->table.empty() ? nullptr : x->table.data();
  // With neither a table nor models there is nothing to apply, so the clone is marked trivial and
  // XLATEOBJ_iXlate returns colours unchanged.
  if (x->table.empty() && !x->by_model) x->xo.flXlate = XO_TRIVIAL;
  reg(&x->xo, Kind::Xlate, x);
  return x;
}

// Accepts null, which is what a brush without a translation passes.
static void free_xlate(Xlate* x) {
  if (!x) return;
  unreg(&x->xo);
  delete x;
}

// ---- brushes ----------------------------------------------------------------------------------

static Brush* brush_of(BRUSHOBJ* pbo) { return static_cast<Brush*>(lookup(pbo, Kind::Brush)); }

void BrushPix::row(LONG y, LONG x0, LONG n, uint32_t* out) const {
  if (solid) {
    for (LONG i = 0; i < n; ++i) out[i] = color;
    return;
  }
  // The remainder of a negative number is negative in C++, so ph is added and the remainder taken
  // again: with ph 8 and oy 0, row -1 gives -1 + 8 = 7, the last pattern row.
  LONG py = ((y - oy) % ph + ph) % ph;
  const uint32_t* pr = pat.data() + (size_t)py * pw;
  // The column is wrapped once for the start of the span and then stepped, which avoids a division
  // per pixel.
  LONG px = ((x0 - ox) % pw + pw) % pw;
  for (LONG i = 0; i < n; ++i) {
    out[i] = pr[px];
    if (++px == pw) px = 0;
  }
}

// Must choose the same pattern pixel as row() does, or scattered drawing and spans with one brush
// would not line up.
uint32_t BrushPix::at(LONG x, LONG y) const {
  if (solid) return color;
  LONG py = ((y - oy) % ph + ph) % ph, px = ((x - ox) % pw + pw) % pw;
  return pat[(size_t)py * pw + px];
}

bool brush_pix(BRUSHOBJ* pbo, const POINTL* org, SURFOBJ* dst, const View& dv, BrushPix& out) {
  if (!pbo) return fail(ERROR_INVALID_PARAMETER);
  out = BrushPix{};
  uint32_t mask = value_mask(dv.bpp);
  // 0xFFFFFFFF in iSolidColor marks a brush that is not solid. Any other value is already a
  // destination pixel value and is just cut to the destination's depth.
  if (pbo->iSolidColor != 0xFFFFFFFF) {
    out.solid = true;
    out.color = pbo->iSolidColor & mask;
    return true;
  }
  // The pattern is reachable only through an engine brush, so a caller's own non-solid record
  // fails here.
  Brush* b = brush_of(pbo);
  SURFOBJ* ps = b ? EngLockSurface(b->pattern) : nullptr;
  if (!ps) return fail(ERROR_INVALID_PARAMETER);
  View pv;
  view_of(ps, pv);
  out.solid = false;
  out.pw = pv.cx;
  out.ph = pv.cy;
  out.ox = org ? org->x : 0;
  out.oy = org ? org->y : 0;
  out.pat.resize((size_t)pv.cx * pv.cy);
  for (LONG y = 0; y < pv.cy; ++y) read_px(pv, y, 0, pv.cx, out.pat.data() + (size_t)y * pv.cx);
  // The brush's own translation takes precedence. Without one, pixels are converted through the
  // colour models if the formats differ, and used unchanged if they match.
  if (b->xlate) {
    for (auto& p : out.pat) p = XLATEOBJ_iXlate(&b->xlate->xo, p) & mask;
  } else if (pv.fmt != dv.fmt) {
    ColorModel dm = model_of(dst);
    RgbToIndex to(dm);
    for (auto& p : out.pat) p = to(b->pattern_model.to_rgb(p)) & mask;
  }
  EngUnlockSurface(ps);
  return true;
}

// ---- source conversion ------------------------------------------------------------------------

SrcConv::SrcConv(XLATEOBJ* pxlo, SURFOBJ* src, const View& sv, SURFOBJ* dst, const View& dv) {
  Xlate* ours = static_cast<Xlate*>(lookup(pxlo, Kind::Xlate));
  // Chooses one of three routes: values pass unchanged, go through the translation object, or go
  // through the two surfaces' models when no translation is given and the formats differ. A
  // caller's record without a usable table counts as unchanged.
  if (pxlo && (pxlo->flXlate & XO_TRIVIAL) && !ours) {
    identity_ = true;
  } else if (pxlo) {
    // Only the pointer is kept, so the translation object must outlive this converter.
    pxlo_ = pxlo;
    if (!ours && !((pxlo->flXlate & XO_TABLE) && pxlo->pulXlate)) {
      identity_ = true;
      pxlo_ = nullptr;
    }
  } else if (sv.fmt == dv.fmt) {
    identity_ = true;
  } else {
    sm_ = model_of(src);
    dm_ = model_of(dst);
    by_model_ = true;
  }
  // With at most 256 possible source values, all results are computed up front: 2, 16 or 256
  // entries. That saves a registry lookup under its lock, or a nearest-colour search, for each
  // pixel.
  if (!identity_ && sv.bpp <= 8) {
    lut_.resize(size_t(1) << sv.bpp);
    for (uint32_t i = 0; i < lut_.size(); ++i) {
      if (pxlo_) {
        lut_[i] = XLATEOBJ_iXlate(pxlo_, i);
      } else {
        lut_[i] = dm_.from_rgb(sm_.to_rgb(i));
      }
      lut_[i] &= value_mask(dv.bpp);
    }
  }
  mask_ = value_mask(dv.bpp);
}

// Deeper sources are remembered in memo_, which this call changes, so one converter must not be
// used by several threads at once.
uint32_t SrcConv::operator()(uint32_t v) {
  if (identity_) return v & mask_;
  if (!lut_.empty()) return v < lut_.size() ? lut_[v] : 0;
  auto it = memo_.find(v);
  if (it != memo_.end()) return it->second;
  uint32_t r = pxlo_ ? XLATEOBJ_iXlate(pxlo_, v) : dm_.from_rgb(sm_.to_rgb(v));
  r &= mask_;
  // The memo stops growing at 65536 colours; further new colours are still converted, just not
  // remembered.
  if (memo_.size() < 65536) memo_.emplace(v, r);
  return r;
}

// Works in place and picks the route once per run of pixels instead of once per pixel.
void SrcConv::convert(uint32_t* px, LONG n) {
  if (identity_) {
    for (LONG i = 0; i < n; ++i) px[i] &= mask_;
    return;
  }
  if (!lut_.empty()) {
    for (LONG i = 0; i < n; ++i) px[i] = px[i] < lut_.size() ? lut_[px[i]] : 0;
    return;
  }
  for (LONG i = 0; i < n; ++i) px[i] = (*this)(px[i]);
}

}  // namespace winp::ddi_impl

using namespace winp::ddi_impl;

// ---- surfaces ---------------------------------------------------------------------------------

static ULONG stride_for(LONG cx, int bpp) { return (ULONG)((((int64_t)cx * bpp + 31) / 32) * 4); }

HBITMAP APIENTRY EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits) {
  int bpp = bpp_of(iFormat);
  if (bpp == 0 || sizl.cx <= 0 || sizl.cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With caller memory the stride is the size of lWidth in bytes, and its sign is ignored because
  // BMF_TOPDOWN alone sets the direction. Otherwise lWidth is ignored and rows are padded to 4
  // bytes: three 24-bit pixels take 72 bits, so 12 bytes.
  int64_t stride = pvBits ? (int64_t)std::abs((int64_t)lWidth) : (int64_t)stride_for(sizl.cx, bpp);
  // A row must hold all its pixels, the stride must fit the signed lDelta, and the total must fit
  // the 32-bit cjBits.
  if (stride * 8 < (int64_t)sizl.cx * bpp || stride > 0x7FFFFFFF || stride * sizl.cy > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_unique<Surface>();
  size_t bytes = (size_t)stride * sizl.cy;
  BYTE* bits = static_cast<BYTE*>(pvBits);
  if (!bits) {
    // The trailing parentheses zero the block. When the caller supplies the bits, own stays null,
    // so that memory is not freed with the surface and must outlive it.
    s->own.reset(fl & BMF_NOZEROINIT ? new (std::nothrow) BYTE[bytes] : new (std::nothrow) BYTE[bytes]());
    if (!s->own) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    bits = s->own.get();
  }
  SURFOBJ& so = s->so;
  so.hsurf = reinterpret_cast<HSURF>(s.get());
  so.sizlBitmap = sizl;
  so.cjBits = (ULONG)bytes;
  so.pvBits = bits;
  if (fl & BMF_TOPDOWN) {
    so.pvScan0 = bits;
    so.lDelta = (LONG)stride;
  } else {
    // In a bottom-up bitmap row 0 is last in memory and the step is negative, so pvScan0 + y *
    // lDelta works for both directions. With stride 4 and 8 rows, row 0 is at bits + 28 and row 7
    // at bits.
    so.pvScan0 = bits + (size_t)stride * (sizl.cy - 1);
    so.lDelta = -(LONG)stride;
  }
  so.iUniq = next_uniq();
  so.iBitmapFormat = iFormat;
  so.iType = STYPE_BITMAP;
  so.fjBitmap = (USHORT)(fl & (BMF_TOPDOWN | BMF_DONTCACHE | BMF_USERMEM | BMF_NOTSYSMEM));
  // Ownership passes to the handle after the last point of failure; EngDeleteSurface ends it.
  Surface* p = s.release();
  reg(p, Kind::Surface, p);
  return reinterpret_cast<HBITMAP>(p);
}

// The surface has a size and a format but no pixel memory: pvBits and pvScan0 stay null. dhsurf is
// stored as given.
HSURF APIENTRY EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat) {
  if (sizl.cx <= 0 || sizl.cy <= 0 || bpp_of(iFormatCompat) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Surface();
  s->so.dhsurf = dhsurf;
  s->so.hsurf = reinterpret_cast<HSURF>(s);
  s->so.sizlBitmap = sizl;
  s->so.iBitmapFormat = iFormatCompat;
  s->so.iType = STYPE_DEVICE;
  s->so.iUniq = next_uniq();
  reg(s, Kind::Surface, s);
  return reinterpret_cast<HSURF>(s);
}

BOOL APIENTRY EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks) {
  Surface* s = surface_of(hsurf);
  Device* d = device_of(hdev);
  if (!s || !d) return fail(ERROR_INVALID_HANDLE);
  s->so.hdev = hdev;
  // This is a copy of the device's value; set_device_pdev refreshes it in each associated surface
  // when the device's value changes.
  s->so.dhpdev = d->pdev;
  s->hooks = flHooks & HOOK_FLAGS;
  return TRUE;
}

BOOL APIENTRY EngMarkBandingSurface(HSURF hsurf) {
  Surface* s = surface_of(hsurf);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  s->banding = true;
  return TRUE;
}

// A lock is a count, not mutual exclusion: several callers can hold the same SURFOBJ. Each
// successful call needs its own EngUnlockSurface.
SURFOBJ* APIENTRY EngLockSurface(HSURF hsurf) {
  Surface* s = surface_of(hsurf);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++s->locks;
  return &s->so;
}

// Null and records the engine did not make are ignored, and the count does not drop below zero.
VOID APIENTRY EngUnlockSurface(SURFOBJ* pso) {
  if (Surface* s = surface_of(pso))
    if (s->locks > 0) --s->locks;
}

// Frees the pixels the surface owns, but not caller-supplied memory or its palette. Pointers from
// EngLockSurface are invalid afterwards, whatever the lock count.
BOOL APIENTRY EngDeleteSurface(HSURF hsurf) {
  Surface* s = surface_of(hsurf);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  unreg(s);
  delete s;
  return TRUE;
}

// ---- palettes ---------------------------------------------------------------------------------

HPALETTE APIENTRY EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen,
                                   FLONG flBlue) {
  auto p = std::make_unique<Palette>();
  p->model.mode = iMode;
  switch (iMode) {
    case PAL_INDEXED:
      if (cColors == 0 || cColors > 65536) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      // Without a colour array the palette starts with cColors black entries.
      if (pulColors)
        p->model.entries.assign(pulColors, pulColors + cColors);
      else
        p->model.entries.assign(cColors, 0);
      break;
    case PAL_BITFIELDS:
      p->model.masks[0] = flRed;
      p->model.masks[1] = flGreen;
      p->model.masks[2] = flBlue;
      break;
    case PAL_RGB:
    case PAL_BGR: break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  Palette* raw = p.release();
  reg(raw, Kind::Palette, raw);
  return reinterpret_cast<HPALETTE>(raw);
}

// Surfaces and devices may still hold the handle; model_of then no longer finds the palette and
// uses the format's defaults.
BOOL APIENTRY EngDeletePalette(HPALETTE hpal) {
  Palette* p = palette_of(hpal);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  unreg(p);
  delete p;
  return TRUE;
}

// ---- abort, memory, errors --------------------------------------------------------------------

namespace {
std::atomic<winp::ddi::AbortHook> g_abort_hook{nullptr};
std::atomic<void*> g_abort_ctx{nullptr};
}  // namespace

// The hook is asked first, but its refusal does not settle the matter: the device's own flag can
// still report an abort.
BOOL APIENTRY EngCheckAbort(SURFOBJ* pso) {
  if (!pso) return FALSE;
  if (auto hook = g_abort_hook.load())
    if (hook(pso, g_abort_ctx.load())) return TRUE;
  Device* d = device_of(pso->hdev);
  return d && d->aborted.load() ? TRUE : FALSE;
}

PVOID APIENTRY EngAllocMem(ULONG Flags, ULONG MemSize, ULONG /*Tag*/) {
  // A request for 0 bytes becomes 1, so a null result can only mean that memory ran out.
  size_t n = MemSize ? MemSize : 1;
  void* p = (Flags & FL_ZERO_MEMORY) ? std::calloc(1, n) : std::malloc(n);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// Blocks from EngAllocMem come from malloc or calloc and must be released here, not with delete.
VOID APIENTRY EngFreeMem(PVOID Mem) { std::free(Mem); }

VOID APIENTRY EngSetLastError(ULONG iError) { SetLastError(iError); }

ULONG APIENTRY EngGetLastError() { return GetLastError(); }

// ---- clip objects -----------------------------------------------------------------------------

CLIPOBJ* APIENTRY EngCreateClip() {
  auto* c = new (std::nothrow) Clip();
  if (!c) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  c->co.iUniq = 0;
  // A new clip restricts nothing until the caller fills in its public fields.
  c->co.iDComplexity = DC_TRIVIAL;
  c->co.iFComplexity = FC_RECT;
  c->co.iMode = TC_RECTANGLES;
  reg(&c->co, Kind::Clip, c);
  return &c->co;
}

VOID APIENTRY EngDeleteClip(CLIPOBJ* pco) {
  Clip* c = static_cast<Clip*>(lookup(pco, Kind::Clip));
  if (!c) return;
  unreg(&c->co);
  delete c;
}

namespace {
// Enumeration state of clips a caller made itself (they have no room for it).
struct ForeignEnum {
  std::vector<RECTL> order;
  size_t pos = 0;
};
std::mutex g_foreign_mutex;
// Keyed by the address of the caller's record. An entry lasts until its enumeration is exhausted,
// and a new CLIPOBJ_cEnumStart on the same address replaces it.
std::unordered_map<const CLIPOBJ*, ForeignEnum> g_foreign;
}  // namespace

// Takes a snapshot of the rectangles in the requested order, which CLIPOBJ_bEnum then hands out in
// portions. Changes to the clip after this call do not affect the enumeration under way. A trivial
// clip yields no rectangles.
ULONG APIENTRY CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL /*bAll*/, ULONG iType, ULONG iDirection, ULONG cLimit) {
  if (!pco || iType != CT_RECTANGLES) return 0;
  std::vector<RECTL> rects;
  Clip* c = static_cast<Clip*>(lookup(pco, Kind::Clip));
  if (pco->iDComplexity == DC_COMPLEX && c && !c->rects.empty()) {
    RECTL r;
    for (const RECTL& cr : c->rects)
      if (intersect(cr, pco->rclBounds, r)) rects.push_back(r);
  } else if (pco->iDComplexity != DC_TRIVIAL) {
    RECTL b = pco->rclBounds;
    if (b.left < b.right && b.top < b.bottom) rects.push_back(b);
  }
  // Stored top to bottom, left to right; the other directions reverse one or both orders.
  if (iDirection == CD_LEFTDOWN || iDirection == CD_LEFTUP || iDirection == CD_RIGHTUP) {
    bool up = iDirection != CD_LEFTDOWN, left = iDirection != CD_RIGHTUP;
    // Rectangles of one band share the same top, so sorting by top and then by left keeps bands
    // together. CD_LEFTUP gives the lowest band first and each band from right to left.
    std::stable_sort(rects.begin(), rects.end(), [&](const RECTL& a, const RECTL& b) {
      if (a.top != b.top) return up ? a.top > b.top : a.top < b.top;
      return left ? a.left > b.left : a.left < b.left;
    });
  }
  ULONG n = (ULONG)rects.size();
  if (c) {
    c->order = std::move(rects);
    c->pos = 0;
  } else {
    std::lock_guard<std::mutex> g(g_foreign_mutex);
    g_foreign[pco] = ForeignEnum{std::move(rects), 0};
  }
  // With 5 rectangles and a limit of 4 the result is 0xFFFFFFFF, yet all 5 are stored and can be
  // enumerated.
  return n <= cLimit ? n : 0xFFFFFFFF;
}

BOOL APIENTRY CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul) {
  if (!pco || !pul || cj < sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER);
  auto* er = reinterpret_cast<ENUMRECTS*>(pul);
  // The array follows the count, so an 84-byte buffer has room for (84 - 4) / 16 = 5 rectangles. A
  // buffer too small for one gets a count of 0 and the position does not move.
  size_t room = (cj - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL);
  auto take = [&](std::vector<RECTL>& order, size_t& pos) {
    size_t n = std::min(room, order.size() - std::min(pos, order.size()));
    for (size_t i = 0; i < n; ++i) er->arcl[i] = order[pos + i];
    er->c = (ULONG)n;
    pos += n;
    // TRUE means that more remain. Five rectangles with room for two come out as 2, 2 and 1, the
    // last portion together with FALSE, so callers must use the count before they test the result.
    return pos < order.size() ? TRUE : FALSE;
  };
  if (Clip* c = static_cast<Clip*>(lookup(pco, Kind::Clip))) return take(c->order, c->pos);
  std::lock_guard<std::mutex> g(g_foreign_mutex);
  auto it = g_foreign.find(pco);
  if (it == g_foreign.end()) {
    er->c = 0;
    return FALSE;
  }
  BOOL more = take(it->second.order, it->second.pos);
  if (!more) g_foreign.erase(it);
  return more;
}

// ---- brushes ----------------------------------------------------------------------------------

PVOID APIENTRY BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj) {
  Brush* b = brush_of(pbo);
  if (!b || cj == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A brush has one block at a time: a new request frees the old one, and pointers to it become
  // invalid. The new block is zeroed.
  std::free(b->rbrush);
  b->rbrush = std::calloc(1, cj);
  b->bo.pvRbrush = b->rbrush;
  if (!b->rbrush) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return b->rbrush;
}

PVOID APIENTRY BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo) {
  if (!pbo) return nullptr;
  // A block that already exists is returned at once, so the driver is called again only after the
  // block has been dropped.
  if (pbo->pvRbrush) return pbo->pvRbrush;
  Brush* b = brush_of(pbo);
  if (!b || !b->pattern || !b->target) return nullptr;
  Device* d = device_of(b->target->hdev);
  if (!d) return nullptr;
  auto it = d->fns.find(INDEX_DrvRealizeBrush);
  if (it == d->fns.end() || !it->second) return nullptr;
  auto realize = reinterpret_cast<PFN_DrvRealizeBrush>(it->second);
  SURFOBJ* pat = EngLockSurface(b->pattern);
  // The driver's function is expected to call BRUSHOBJ_pvAllocRbrush on this brush, which sets
  // b->rbrush. Success without such a block counts as failure below.
  BOOL ok = realize(pbo, b->target, pat, nullptr, b->xlate ? &b->xlate->xo : nullptr, b->hatch);
  EngUnlockSurface(pat);
  if (!ok || !b->rbrush) {
    // A partly filled block is discarded, so the next call starts the realization afresh.
    std::free(b->rbrush);
    b->rbrush = nullptr;
    b->bo.pvRbrush = nullptr;
    return nullptr;
  }
  b->bo.pvRbrush = b->rbrush;
  return b->rbrush;
}

// The colour stored at creation is preferred, since a round trip through a palette or narrow
// channels can lose precision. Failing that, the pixel value is converted by the target's model,
// and without a target it is returned as it is.
ULONG APIENTRY BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo) {
  if (!pbo || pbo->iSolidColor == 0xFFFFFFFF) return 0xFFFFFFFF;
  Brush* b = brush_of(pbo);
  if (b && b->rgb != 0xFFFFFFFF) return b->rgb;
  if (b && b->target) return model_of(b->target).to_rgb(pbo->iSolidColor);
  return pbo->iSolidColor;
}

// ---- translations -----------------------------------------------------------------------------

ULONG APIENTRY XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor) {
  if (!pxlo || (pxlo->flXlate & XO_TRIVIAL)) return iColor;
  Xlate* x = static_cast<Xlate*>(lookup(pxlo, Kind::Xlate));
  if (x) {
    // A table takes precedence over the models, and an index past its end gives 0.
    if (!x->table.empty()) return iColor < x->table.size() ? x->table[iColor] : 0;
    // Nothing is cached on this path, so an indexed destination costs a full search per call;
    // SrcConv keeps its own memo for that reason.
    if (x->by_model) return x->dst.from_rgb(x->src.to_rgb(iColor));
    return iColor;
  }
  if ((pxlo->flXlate & XO_TABLE) && pxlo->pulXlate) return iColor < pxlo->cEntries ? pxlo->pulXlate[iColor] : 0;
  return iColor;
}

// Answers from the stored models, so a translation made by create_xlate_table, whose models keep
// their PAL_BGR default, returns 0 for all of these queries. A null pPal asks for the number of
// values available.
ULONG APIENTRY XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG iPal, ULONG cPal, ULONG* pPal) {
  Xlate* x = static_cast<Xlate*>(lookup(pxlo, Kind::Xlate));
  if (!x) return 0;
  const ColorModel* m = nullptr;
  if (iPal == XO_SRCPALETTE || iPal == XO_SRCBITFIELDS)
    m = &x->src;
  else if (iPal == XO_DESTPALETTE || iPal == XO_DESTDCPALETTE || iPal == XO_DESTBITFIELDS)
    m = &x->dst;
  if (!m) return 0;
  if (iPal == XO_SRCBITFIELDS || iPal == XO_DESTBITFIELDS) {
    if (m->mode != PAL_BITFIELDS) return 0;
    if (!pPal) return 3;
    ULONG n = std::min<ULONG>(cPal, 3);
    for (ULONG i = 0; i < n; ++i) pPal[i] = m->masks[i];
    return n;
  }
  if (m->mode != PAL_INDEXED) return 0;
  if (!pPal || cPal == 0) return (ULONG)m->entries.size();
  ULONG n = std::min<ULONG>(cPal, (ULONG)m->entries.size());
  for (ULONG i = 0; i < n; ++i) pPal[i] = m->entries[i];
  return n;
}

// ---- the layer's own services -----------------------------------------------------------------

namespace winp::ddi {

HDEV create_device(const DRVENABLEDATA* ded) {
  auto* d = new Device();
  // If the driver lists an index twice, the later entry wins. Without a table the device has no
  // functions.
  if (ded && ded->pdrvfn)
    for (ULONG i = 0; i < ded->c; ++i) d->fns[ded->pdrvfn[i].iFunc] = ded->pdrvfn[i].pfn;
  reg(d, Kind::Device, d);
  return reinterpret_cast<HDEV>(d);
}

// Surfaces still associated with a device lose it with the device.
static void detach_surfaces(HDEV hdev, DHPDEV* new_pdev) {
  // The surfaces are gathered under the registry lock and changed after it is released, so no
  // other thread may delete a surface during this call.
  std::vector<Surface*> all;
  {
    std::lock_guard<std::mutex> g(reg_mutex());
    for (auto& [p, e] : registry())
      if (e.kind == Kind::Surface) all.push_back(static_cast<Surface*>(e.owner));
  }
  for (Surface* s : all) {
    if (s->so.hdev != hdev) continue;
    // With a new value the association stays and only the copied dhpdev is refreshed; with null
    // the surface is cut off from the device.
    if (new_pdev) {
      s->so.dhpdev = *new_pdev;
    } else {
      s->so.hdev = nullptr;
      s->so.dhpdev = nullptr;
    }
  }
}

void delete_device(HDEV hdev) {
  Device* d = device_of(hdev);
  if (!d) return;
  // Must come before the delete, or surfaces would keep a handle to freed memory. The device's
  // palette is not deleted.
  detach_surfaces(hdev, nullptr);
  unreg(d);
  delete d;
}

BOOL set_device_pdev(HDEV hdev, DHPDEV dhpdev) {
  Device* d = device_of(hdev);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  d->pdev = dhpdev;
  detach_surfaces(hdev, &dhpdev);
  return TRUE;
}

DHPDEV device_pdev(HDEV hdev) {
  Device* d = device_of(hdev);
  return d ? d->pdev : nullptr;
}

PFN device_function(HDEV hdev, ULONG index) {
  Device* d = device_of(hdev);
  if (!d) return nullptr;
  auto it = d->fns.find(index);
  return it == d->fns.end() ? nullptr : it->second;
}

// The device borrows the palette. It applies to associated surfaces that have no palette of their
// own.
BOOL set_device_palette(HDEV hdev, HPALETTE hpal) {
  Device* d = device_of(hdev);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  d->pal = hpal;
  return TRUE;
}

BOOL set_aborted(HDEV hdev, bool aborted) {
  Device* d = device_of(hdev);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  d->aborted = aborted;
  return TRUE;
}

void set_abort_hook(AbortHook hook, void* context) {
  // The context is stored before the hook, and EngCheckAbort loads them in the opposite order, so
  // a thread that sees a newly installed hook also sees its context.
  g_abort_ctx = context;
  g_abort_hook = hook;
}

FLONG surface_hooks(SURFOBJ* pso) {
  Surface* s = surface_of(pso);
  return s ? s->hooks : 0;
}

bool is_banding_surface(SURFOBJ* pso) {
  Surface* s = surface_of(pso);
  return s && s->banding;
}

// Follows the same order as model_of, but returns null where that would use the format's defaults.
HPALETTE surface_palette(SURFOBJ* pso) {
  Surface* s = surface_of(pso);
  if (!s) return nullptr;
  if (s->pal) return s->pal;
  Device* d = device_of(pso->hdev);
  return d ? d->pal : nullptr;
}

BOOL set_surface_palette(SURFOBJ* pso, HPALETTE hpal) {
  Surface* s = surface_of(pso);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  s->pal = hpal;
  return TRUE;
}

static ColorModel model_for(HPALETTE pal, ULONG format) {
  if (Palette* p = palette_of(pal)) return p->model;
  return ColorModel::defaults(format);
}

static XLATEOBJ* finish_xlate(Xlate* x) {
  x->xo.iUniq = next_uniq();
  x->xo.iSrcType = (USHORT)x->src.mode;
  x->xo.iDstType = (USHORT)x->dst.mode;
  // An indexed source has few possible values, so the whole table is computed now. A default 1-bit
  // source and a default 16-bit destination give the table {0x0000, 0xFFFF}.
  if (x->src.mode == PAL_INDEXED) {
    x->table.resize(x->src.entries.size());
    RgbToIndex to(x->dst);
    for (size_t i = 0; i < x->table.size(); ++i) x->table[i] = to(x->src.to_rgb((ULONG)i));
    x->xo.flXlate = XO_TABLE;
    x->xo.cEntries = (ULONG)x->table.size();
    // Points into the vector, which must not be resized afterwards without updating this field.
    x->xo.pulXlate = x->table.data();
  } else {
    // Direct sources have too many values for a table; XLATEOBJ_iXlate converts each colour
    // through the models.
    x->by_model = true;
    x->xo.flXlate = 0;
  }
  reg(&x->xo, Kind::Xlate, x);
  return &x->xo;
}

XLATEOBJ* create_xlate(HPALETTE src, ULONG src_format, HPALETTE dst, ULONG dst_format) {
  auto* x = new Xlate();
  x->src = model_for(src, src_format);
  x->dst = model_for(dst, dst_format);
  x->src_format = src_format;
  x->dst_format = dst_format;
  return finish_xlate(x);
}

XLATEOBJ* create_xlate_for(SURFOBJ* src, SURFOBJ* dst) {
  if (!src || !dst) return nullptr;
  auto* x = new Xlate();
  x->src = model_of(src);
  x->dst = model_of(dst);
  x->src_format = src->iBitmapFormat;
  x->dst_format = dst->iBitmapFormat;
  return finish_xlate(x);
}

XLATEOBJ* create_xlate_table(const ULONG* table, ULONG entries) {
  auto* x = new Xlate();
  // The table is copied, so the caller's array may go away after the call.
  x->table.assign(table, table + entries);
  x->xo.iUniq = next_uniq();
  x->xo.flXlate = XO_TABLE;
  x->xo.iSrcType = PAL_INDEXED;
  x->xo.cEntries = entries;
  x->xo.pulXlate = x->table.data();
  reg(&x->xo, Kind::Xlate, x);
  return &x->xo;
}

void delete_xlate(XLATEOBJ* pxlo) { free_xlate(static_cast<Xlate*>(lookup(pxlo, Kind::Xlate))); }

ULONG color_to_index(SURFOBJ* pso, COLORREF rgb) { return model_of(pso).from_rgb(rgb); }

COLORREF index_to_color(SURFOBJ* pso, ULONG index) { return model_of(pso).to_rgb(index); }

static Brush* new_brush(SURFOBJ* target) {
  auto* b = new Brush();
  // The target is borrowed: deleting the brush leaves it alone, and it must stay alive while the
  // brush refers to it.
  b->target = target;
  reg(&b->bo, Kind::Brush, b);
  return b;
}

BRUSHOBJ* create_solid_brush(ULONG index, SURFOBJ* target, COLORREF rgb) {
  Brush* b = new_brush(target);
  b->bo.iSolidColor = index;
  // 0xFFFFFFFF here means that the colour is not known, and BRUSHOBJ_ulGetBrushColor then derives
  // it from the index.
  b->rgb = rgb;
  return &b->bo;
}

BRUSHOBJ* create_pattern_brush(SURFOBJ* pattern, XLATEOBJ* xlate, SURFOBJ* target, ULONG hatch) {
  View pv;
  if (!pattern || !view_of(pattern, pv)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The brush keeps its own top-down copy of the pattern.
  HBITMAP hb = EngCreateBitmap(pattern->sizlBitmap, 0, pattern->iBitmapFormat, BMF_TOPDOWN, nullptr);
  if (!hb) return nullptr;
  SURFOBJ* copy = EngLockSurface(reinterpret_cast<HSURF>(hb));
  // Rounds up to whole bytes: ten 1-bit pixels take 2. Rows are copied one by one because the two
  // bitmaps can differ in stride and direction.
  size_t row_bytes = ((size_t)pv.cx * pv.bpp + 7) / 8;
  for (LONG y = 0; y < pv.cy; ++y)
    std::memcpy(static_cast<BYTE*>(copy->pvScan0) + (ptrdiff_t)y * copy->lDelta, pv.row(y), row_bytes);
  EngUnlockSurface(copy);
  Brush* b = new_brush(target);
  b->bo.iSolidColor = 0xFFFFFFFF;
  b->pattern = reinterpret_cast<HSURF>(hb);
  b->pattern_model = model_of(pattern);
  // The clone lets the caller delete its own translation while the brush lives on.
  b->xlate = clone_xlate(xlate);
  b->hatch = hatch;
  return &b->bo;
}

BRUSHOBJ* create_hatch_brush(ULONG hatch, ULONG fore, ULONG back, SURFOBJ* target) {
  if (hatch >= HS_DDI_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BYTE rows[8];
  for (int i = 0; i < 8; ++i) {
    // The high bit is the leftmost pixel. h fills the top row, v the left column, f moves right
    // going down and bd moves left. In row 2, f is 0x20 and bd is 0x04, so the crossed diagonals
    // give 0x24. by_style needs an entry for each hatch below HS_DDI_MAX.
    BYTE h = i == 0 ? 0xFF : 0, v = 0x80, f = (BYTE)(0x80 >> i), bd = (BYTE)(0x01 << i);
    const BYTE by_style[6] = {h, v, f, bd, (BYTE)(h | v), (BYTE)(f | bd)};
    rows[i] = by_style[hatch];
  }
  BYTE bits[8 * 4] = {};
  // One byte of pattern per row, padded to the 4-byte stride passed below.
  for (int i = 0; i < 8; ++i) bits[i * 4] = rows[i];
  HBITMAP hb = EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, bits);
  SURFOBJ* pat = EngLockSurface(reinterpret_cast<HSURF>(hb));
  // Pattern bit 0 selects the background and bit 1 the foreground, both already destination pixel
  // values.
  ULONG table[2] = {back, fore};
  XLATEOBJ* xl = create_xlate_table(table, 2);
  BRUSHOBJ* bo = create_pattern_brush(pat, xl, target, hatch);
  // The brush has its own copies of pixels and table by now, so the temporary objects, and the
  // stack array under the bitmap, can go.
  delete_xlate(xl);
  EngUnlockSurface(pat);
  EngDeleteSurface(reinterpret_cast<HSURF>(hb));
  return bo;
}

void set_brush_target(BRUSHOBJ* pbo, SURFOBJ* target) {
  Brush* b = brush_of(pbo);
  if (!b) return;
  b->target = target;
  // The realized block was made for the previous target, so it is dropped and BRUSHOBJ_pvGetRbrush
  // builds a new one on demand.
  std::free(b->rbrush);
  b->rbrush = nullptr;
  b->bo.pvRbrush = nullptr;
}

void delete_brush(BRUSHOBJ* pbo) {
  Brush* b = brush_of(pbo);
  if (!b) return;
  // The brush owns its pattern copy, its translation and its realized block, and all three are
  // freed with it.
  unreg(&b->bo);
  if (b->pattern) EngDeleteSurface(b->pattern);
  free_xlate(b->xlate);
  std::free(b->rbrush);
  delete b;
}

CLIPOBJ* create_clip_rect(const RECTL& rc) { return create_clip_rects(&rc, 1); }

CLIPOBJ* create_clip_rects(const RECTL* rects, ULONG count) {
  CLIPOBJ* pco = EngCreateClip();
  if (!pco) return nullptr;
  Clip* c = static_cast<Clip*>(lookup(pco, Kind::Clip));
  // Overlaps are removed here, so an enumeration visits no pixel twice, which matters for
  // operations such as XOR.
  c->rects = band_rects(rects, count);
  // With no rectangles, or only empty ones, the bounds stay empty and the type is DC_RECT, so
  // clip_rects lets nothing through.
  RECTL b{0, 0, 0, 0};
  for (size_t i = 0; i < c->rects.size(); ++i) {
    const RECTL& r = c->rects[i];
    if (i == 0) {
      b = r;
    } else {
      b.left = std::min(b.left, r.left);
      b.top = std::min(b.top, r.top);
      b.right = std::max(b.right, r.right);
      b.bottom = std::max(b.bottom, r.bottom);
    }
  }
  pco->rclBounds = b;
  // The count is taken after banding: two rectangles that join into one make a plain DC_RECT clip.
  pco->iDComplexity = c->rects.size() > 1 ? DC_COMPLEX : DC_RECT;
  pco->iFComplexity = c->rects.size() > 1 ? (c->rects.size() <= 4 ? FC_RECT4 : FC_COMPLEX) : FC_RECT;
  pco->iUniq = next_uniq();
  return pco;
}

}  // namespace winp::ddi
