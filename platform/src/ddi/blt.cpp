// Bit-block transfers: raster operations with source, pattern and mask, stretching, parallelograms,
// alpha blending, gradients and transparent copies.
#include <cmath>

#include "ddi/engine.h"

using namespace winp::ddi_impl;

namespace {

// The byte range a view's rows occupy.
void span_of(const View& v, const BYTE*& lo, const BYTE*& hi) {
  // A view may store its rows bottom up, so the first row can have the higher address. Taking the
  // lower and higher of the two end rows gives a range that holds for either direction.
  const BYTE* a = v.row(v.y0);
  const BYTE* b = v.row(v.y0 + v.cy - 1);
  lo = std::min(a, b);
  // The end is exclusive and a partly used last byte counts whole: 10 pixels of 1 bit give (10 +
  // 7) / 8 = 2 bytes.
  hi = std::max(a, b) + ((size_t)v.cx * v.bpp + 7) / 8;
}

// Compares address ranges, not pixels, so two views that interleave within one buffer also count
// as overlapping. That costs only an extra snapshot, while a missed overlap would let a transfer
// read pixels it has already overwritten.
bool overlaps(const View& a, const View& b) {
  const BYTE *alo, *ahi, *blo, *bhi;
  span_of(a, alo, ahi);
  span_of(b, blo, bhi);
  return alo < bhi && blo < ahi;
}

// Copies rows y0..y1-1 of a view, so that a transfer within one surface reads what was there before.
View snapshot(const View& v, LONG y0, LONG y1, std::vector<BYTE>& store) {
  size_t row_bytes = ((size_t)v.cx * v.bpp + 7) / 8;
  // At least one row is allocated even for an empty or reversed range, which keeps the size from
  // going negative; the copy loop then does nothing. The returned view points into `store`, so the
  // caller must keep that vector alive and unchanged while it uses the view.
  store.resize(row_bytes * (size_t)std::max<LONG>(1, y1 - y0));
  for (LONG y = y0; y < y1; ++y) std::memcpy(store.data() + (size_t)(y - y0) * row_bytes, v.row(y), row_bytes);
  View s = v;
  s.base = store.data();
  s.delta = (ptrdiff_t)row_bytes;
  // The packed copy starts at row y0, so callers go on addressing rows by their original surface
  // coordinates. Leaving cy unchanged keeps their bounds checks against the surface height valid.
  s.y0 = y0;
  s.cy = v.cy;  // rows outside y0..y1 are never read
  return s;
}

// Moves `area` so that its image under an offset (dx, dy) lies inside a surface of cx x cy.
// Offsets are 64-bit: a caller's far-off points must not overflow.
bool restrict_to(RECTL& area, int64_t dx, int64_t dy, LONG cx, LONG cy) {
  // The area is trimmed, not shifted: it is moved into the other surface's coordinates, clamped
  // there and moved back. With left 0, right 100, dx = -20 and cx = 50, the image -20..80 becomes
  // 0..50 and the area 20..70.
  int64_t l = std::max<int64_t>(area.left + dx, 0), t = std::max<int64_t>(area.top + dy, 0);
  int64_t r = std::min<int64_t>(area.right + dx, cx), b = std::min<int64_t>(area.bottom + dy, cy);
  // On an empty result the area is left untouched, and the callers treat false as a successful
  // transfer with nothing to draw.
  if (l >= r || t >= b) return false;
  area = RECTL{(LONG)(l - dx), (LONG)(t - dy), (LONG)(r - dx), (LONG)(b - dy)};
  return true;
}

// Nearest and covering source indexes for each destination index of one axis (worked out per index,
// so that a huge destination rectangle that is mostly clipped away costs nothing).
struct Axis {
  // Both lengths must be positive, since the methods divide by dlen; the callers return early on
  // empty rectangles. Indexes are relative to the rectangles, not to the surfaces.
  int64_t dlen, slen;
  bool flip;
  int64_t nearest(int64_t i) const {
    // Maps the centre of destination pixel i, (i + 0.5) * slen / dlen, in whole numbers. Shrinking
    // 4 to 2 picks sources 1 and 3; enlarging 2 to 4 picks 0, 0, 1, 1. For i below dlen the result
    // stays below slen.
    int64_t n = (2 * i + 1) * slen / (2 * dlen);
    return flip ? slen - 1 - n : n;
  }
  // Mirroring a half-open range swaps its ends. With slen 5 and dlen 2 the plain ranges are 0..2
  // and 2..5, and flipped they are 3..5 and 0..3.
  int64_t lo(int64_t i) const { return flip ? slen - raw_hi(i) : raw_lo(i); }
  int64_t hi(int64_t i) const { return flip ? slen - raw_lo(i) : raw_hi(i); }

 private:
  int64_t raw_lo(int64_t i) const { return i * slen / dlen; }
  // When enlarging, the quotients of i and i + 1 can be equal; the minimum of one pixel keeps the
  // range from being empty.
  int64_t raw_hi(int64_t i) const { return std::max<int64_t>(raw_lo(i) + 1, (i + 1) * slen / dlen); }
};

Axis make_axis(int64_t dlen, int64_t slen, bool flip) { return Axis{dlen, slen, flip}; }

}  // namespace

// ---- EngBitBlt --------------------------------------------------------------------------------

BOOL APIENTRY EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
                        ROP4 rop4) {
  View dv;
  if (!view_of(psoTrg, dv)) return FALSE;
  if (!prclTrg) return fail(ERROR_INVALID_PARAMETER);
  rop4 &= 0xFFFF;
  // The low byte is the operation where the mask is set and the high byte the one where it is
  // clear: 0xAACC copies the source under set bits and keeps the target elsewhere. Equal bytes
  // make the mask irrelevant, so it is then neither required nor checked.
  uint32_t fg = rop4 & 0xFF, bg = (rop4 >> 8) & 0xFF;
  bool use_mask = fg != bg;
  bool use_src = rop_uses_src(fg) || (use_mask && rop_uses_src(bg));
  bool use_pat = rop_uses_pat(fg) || (use_mask && rop_uses_pat(bg));
  RECTL trg = normalized(*prclTrg);
  RECTL area;
  if (!intersect(trg, RECTL{0, 0, dv.cx, dv.cy}, area)) return TRUE;

  View sv, mv;
  int64_t sdx64 = 0, sdy64 = 0, mdx64 = 0, mdy64 = 0;
  if (use_src) {
    if (!psoSrc || !pptlSrc) return fail(ERROR_INVALID_PARAMETER);
    if (!view_of(psoSrc, sv)) return FALSE;
    // The offset is taken from the unclipped target corner, so clipping the area later does not
    // slide the image. A target left of 10 and a source x of 3 give -7, and column 10 reads source
    // column 3.
    sdx64 = (int64_t)pptlSrc->x - trg.left;
    sdy64 = (int64_t)pptlSrc->y - trg.top;
    if (!restrict_to(area, sdx64, sdy64, sv.cx, sv.cy)) return TRUE;
  }
  if (use_mask) {
    // Without a mask point the mask starts at its own corner (0, 0). Restricting the area again
    // leaves only pixels for which target, source and mask all exist.
    if (!psoMask || !view_of(psoMask, mv) || mv.bpp != 1) return fail(ERROR_INVALID_PARAMETER);
    mdx64 = (int64_t)(pptlMask ? pptlMask->x : 0) - trg.left;
    mdy64 = (int64_t)(pptlMask ? pptlMask->y : 0) - trg.top;
    if (!restrict_to(area, mdx64, mdy64, mv.cx, mv.cy)) return TRUE;
  }
  // Within the restricted area every shifted coordinate lies inside its surface.
  LONG sdx = (LONG)sdx64, sdy = (LONG)sdy64, mdx = (LONG)mdx64, mdy = (LONG)mdy64;
  BrushPix bp;
  if (use_pat && !brush_pix(pbo, pptlBrush, psoTrg, dv, bp)) return FALSE;
  // Clipping comes after the restrictions, so the loops below can index all the surfaces without a
  // bounds check per pixel.
  std::vector<RECTL> rects = clip_rects(pco, area);
  if (rects.empty()) return TRUE;

  std::vector<BYTE> snap;
  // Only the source rows that the clipped rectangles will read are copied. Target rows 10..20 with
  // sdy = 5 need source rows 15..25. This has to happen before the first pixel is written.
  if (use_src && overlaps(sv, dv)) {
    LONG y0 = dv.cy, y1 = 0;
    for (const RECTL& r : rects) {
      y0 = std::min(y0, r.top + sdy);
      y1 = std::max(y1, r.bottom + sdy);
    }
    sv = snapshot(sv, y0, y1, snap);
  }
  uint32_t mask = value_mask(dv.bpp);

  // Operations on pattern and target alone, including those that use neither, need no source
  // conversion and go to fill_span with the operation code.
  if (!use_src && !use_mask) {
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y) fill_span(dv, y, r.left, r.right, bp, fg);
    return TRUE;
  }

  SrcConv conv(use_src ? pxlo : nullptr, psoSrc, sv, psoTrg, dv);
  // Raw bytes can be moved only if translation changes nothing and a pixel fills whole bytes.
  // Below 8 bits several pixels share a byte, and source and target may start at different bit
  // positions.
  if (use_src && !use_mask && fg == ROP3_SRCCOPY && conv.identity() && sv.bpp == dv.bpp && dv.bpp >= 8) {
    size_t px = (size_t)dv.bpp / 8;
    for (const RECTL& r : rects) {
      size_t n = (size_t)(r.right - r.left) * px;
      for (LONG y = r.top; y < r.bottom; ++y)
        std::memmove(dv.row(y) + (size_t)r.left * px, sv.row(y + sdy) + (size_t)(r.left + sdx) * px, n);
    }
    return TRUE;
  }
  // A translated copy onto 8 bits from 1 or 8 bits: row by row through a table of the source's values.
  if (use_src && !use_mask && fg == ROP3_SRCCOPY && dv.bpp == 8 && (sv.bpp == 8 || sv.bpp == 1)) {
    // The table is filled with the possible source values 0..nv-1 and translated in place, so
    // conversion is done at most 256 times however large the area is.
    uint32_t v[256];
    LONG nv = sv.bpp == 8 ? 256 : 2;
    for (LONG i = 0; i < nv; ++i) v[i] = (uint32_t)i;
    conv.convert(v, nv);
    BYTE lut[256];
    for (LONG i = 0; i < nv; ++i) lut[i] = (BYTE)(v[i] & mask);
    for (const RECTL& r : rects) {
      for (LONG y = r.top; y < r.bottom; ++y) {
        BYTE* out = dv.row(y) + r.left;
        const BYTE* in = sv.row(y + sdy);
        LONG x0 = r.left + sdx, n = r.right - r.left;
        if (sv.bpp == 8) {
          in += x0;
          for (LONG i = 0; i < n; ++i) out[i] = lut[in[i]];
        } else {
          for (LONG i = 0; i < n; ++i) {
            LONG x = x0 + i;
            // The leftmost pixel is in the highest bit of a byte: x = 10 reads byte 1 shifted
            // right by 5. For this reason x0 stays a pixel index here instead of advancing the
            // pointer as in the 8-bit case.
            out[i] = lut[(in[x >> 3] >> (7 - (x & 7))) & 1];
          }
        }
      }
    }
    return TRUE;
  }

  constexpr LONG kChunk = 256;
  // Buffers the operation does not need are never loaded. They start zeroed so that rop3_eval is
  // still handed defined values for them.
  uint32_t S[kChunk] = {}, P[kChunk] = {}, D[kChunk] = {}, M[kChunk] = {};
  bool need_dst = rop_uses_dst(fg) || (use_mask && rop_uses_dst(bg));
  for (const RECTL& r : rects) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; x += kChunk) {
        // A row 600 pixels wide is handled as 256, 256 and 88.
        LONG k = std::min(kChunk, r.right - x);
        if (use_src) {
          read_px(sv, y + sdy, x + sdx, k, S);
          conv.convert(S, k);
        }
        if (use_pat) bp.row(y, x, k, P);
        if (need_dst) read_px(dv, y, x, k, D);
        if (use_mask) {
          read_px(mv, y + mdy, x + mdx, k, M);
          // D is both the old target pixel and the result. Operations that invert set bits above
          // the pixel's depth, which the mask removes before writing.
          for (LONG i = 0; i < k; ++i) D[i] = rop3_eval(M[i] ? fg : bg, P[i], S[i], D[i]) & mask;
        } else {
          for (LONG i = 0; i < k; ++i) D[i] = rop3_eval(fg, P[i], S[i], D[i]) & mask;
        }
        write_px(dv, y, x, k, D);
      }
    }
  }
  return TRUE;
}

BOOL APIENTRY EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                          POINTL* pptlSrc) {
  // A plain source copy uses neither mask nor brush, so those arguments are null. Overlap handling
  // and the fast copies come from EngBitBlt.
  return EngBitBlt(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr, nullptr, ROP4_SRCCOPY);
}

BOOL APIENTRY EngEraseSurface(SURFOBJ* pso, RECTL* prcl, ULONG iColor) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  RECTL all{0, 0, v.cx, v.cy}, r;
  // A null rectangle erases the whole surface.
  if (!intersect(prcl ? normalized(*prcl) : all, all, r)) return TRUE;
  BrushPix b;
  // The colour is taken as a pixel value of this surface, without translation, and cut to its
  // depth.
  b.color = iColor & value_mask(v.bpp);
  for (LONG y = r.top; y < r.bottom; ++y) fill_span(v, y, r.left, r.right, b, ROP3_PATCOPY);
  return TRUE;
}

// ---- EngStretchBlt ----------------------------------------------------------------------------

BOOL APIENTRY EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                            COLORADJUSTMENT* /*pca*/, POINTL* /*pptlHTOrg*/, RECTL* prclDest, RECTL* prclSrc,
                            POINTL* pptlMask, ULONG iMode) {
  View dv, sv, mv;
  if (!view_of(psoDest, dv) || !view_of(psoSrc, sv)) return FALSE;
  if (!prclDest || !prclSrc) return fail(ERROR_INVALID_PARAMETER);
  if (psoMask && (!view_of(psoMask, mv) || mv.bpp != 1)) return fail(ERROR_INVALID_PARAMETER);
  // Mirroring has to be worked out before normalized() puts the edges in order. Only a difference
  // in direction mirrors: a target running 100..0 from a source 0..50 flips, while two reversed
  // rectangles cancel out.
  bool fx = (prclDest->left > prclDest->right) != (prclSrc->left > prclSrc->right);
  bool fy = (prclDest->top > prclDest->bottom) != (prclSrc->top > prclSrc->bottom);
  RECTL d = normalized(*prclDest), s = normalized(*prclSrc);
  int64_t dw = (int64_t)d.right - d.left, dh = (int64_t)d.bottom - d.top, sw = (int64_t)s.right - s.left,
          sh = (int64_t)s.bottom - s.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
  RECTL area;
  if (!intersect(d, RECTL{0, 0, dv.cx, dv.cy}, area)) return TRUE;
  std::vector<RECTL> rects = clip_rects(pco, area);
  if (rects.empty()) return TRUE;
  std::vector<BYTE> snap;
  if (overlaps(sv, dv)) sv = snapshot(sv, std::max<LONG>(0, s.top), std::min(sv.cy, s.bottom), snap);

  Axis ax = make_axis(dw, sw, fx), ay = make_axis(dh, sh, fy);
  // Merging modes matter only where several source pixels fall on one target pixel. If neither
  // axis shrinks, the nearest pixel is used whatever mode was asked for, as it is for an
  // unrecognised mode.
  bool shrink = sw > dw || sh > dh;
  ULONG mode = shrink ? iMode : COLORONCOLOR;
  if (mode != BLACKONWHITE && mode != WHITEONBLACK && mode != HALFTONE) mode = COLORONCOLOR;
  SrcConv conv(pxlo, psoSrc, sv, psoDest, dv);
  ColorModel sm = model_of(psoSrc), dm = model_of(psoDest);
  RgbToIndex to_dst(dm);
  LONG mx0 = pptlMask ? pptlMask->x : 0, my0 = pptlMask ? pptlMask->y : 0;

  // Source columns inside both the source rectangle and the surface.
  LONG a0 = std::max<LONG>(0, s.left), b0 = std::min(sv.cx, s.right);
  // From here on a0 < b0, and the row buffers hold just the columns a0..b0-1, so source column x
  // is at index x - a0.
  if (a0 >= b0) return TRUE;
  LONG w0 = b0 - a0;
  // The source rows one destination row needs, each read and translated once while in use
  // (halftoning averages the untranslated colours instead).
  struct Row {
    // sy identifies the cached source row. `conv` stays empty when halftoning, so only `raw` may
    // be read in that mode.
    LONG sy;
    std::vector<uint32_t> raw, conv;
  };
  std::vector<Row> rows, next;
  // Afterwards `rows` holds exactly the rows ya..yb-1 in order, so rows[0] is row ya. Rows already
  // held are moved over rather than read again, which pays off when enlarging, where neighbouring
  // target rows share a source row. Each row is looked up once per call, so an entry emptied by
  // the move is not picked up again.
  auto load_rows = [&](LONG ya, LONG yb) {
    next.clear();
    for (LONG yy = ya; yy < yb; ++yy) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.sy == yy; });
      if (it != rows.end()) {
        next.push_back(std::move(*it));
        continue;
      }
      Row r{yy, std::vector<uint32_t>(w0), {}};
      read_px(sv, yy, a0, w0, r.raw.data());
      if (mode != HALFTONE) {
        r.conv = r.raw;
        conv.convert(r.conv.data(), w0);
      }
      next.push_back(std::move(r));
    }
    rows.swap(next);
  };
  // The mask is laid over the source rectangle, not the target: with s.left = 20 and mx0 = 3,
  // source column 25 tests mask column 8. Positions outside the mask count as clear.
  auto mask_ok = [&](LONG sx, LONG sy) {
    if (!psoMask) return true;
    LONG mx = sx - s.left + mx0, my = sy - s.top + my0;
    return mx >= 0 && mx < mv.cx && my >= 0 && my < mv.cy && get_px(mv, mx, my) != 0;
  };
  uint32_t vmask = value_mask(dv.bpp);
  // Colours of the source's indexes, looked up once for indexed sources.
  std::vector<COLORREF> rgb_of;
  // With a translation, the translated index is read through the target's colour model; without
  // one, the source's own model gives the colour. Deeper sources would need too large a table and
  // are looked up per pixel in the averaging loop.
  if (mode == HALFTONE && sv.bpp <= 8) {
    rgb_of.resize(size_t(1) << sv.bpp);
    for (uint32_t i = 0; i < rgb_of.size(); ++i) rgb_of[i] = pxlo ? dm.to_rgb(conv(i)) : sm.to_rgb(i);
  }

  // Same depth, no mask, nearest pixel: whole rows are gathered byte-wise from the source row,
  // a row that repeats the source row above is copied from the row written before, and 8-bit
  // sources translate through a table of their 256 values. The other cases take the general path.
  size_t px_bytes = (size_t)dv.bpp / 8;
  // An 8-bit pixel can take any translation through the table, whereas deeper pixels are copied as
  // bytes and so need an identity translation.
  bool fast =
      mode == COLORONCOLOR && !psoMask && sv.bpp == dv.bpp && dv.bpp >= 8 && (dv.bpp == 8 || conv.identity());
  BYTE lut8[256];
  if (fast && dv.bpp == 8) {
    uint32_t v[256];
    for (uint32_t i = 0; i < 256; ++i) v[i] = i;
    conv.convert(v, 256);
    for (int i = 0; i < 256; ++i) lut8[i] = (BYTE)v[i];
  }
  auto stretch_rows_fast = [&](const RECTL& r, const LONG* cols) {
    // Nearest columns only rise, or only fall when mirrored, so those inside the source form a
    // single run. Trimming both ends finds it, and the inner loops need no check per pixel.
    LONG w = r.right - r.left, i0 = 0, i1 = w;
    while (i0 < w && (cols[i0] < a0 || cols[i0] >= b0)) ++i0;
    while (i1 > i0 && (cols[i1 - 1] < a0 || cols[i1 - 1] >= b0)) --i1;
    if (i1 <= i0) return;
    size_t n = (size_t)(i1 - i0) * px_bytes;
    LONG last_sy = -1, last_y = -1;
    for (LONG y = r.top; y < r.bottom; ++y) {
      LONG sy = (LONG)(s.top + ay.nearest((int64_t)y - d.top));
      if (sy < 0 || sy >= sv.cy) continue;
      BYTE* out_row = dv.row(y) + (size_t)(r.left + i0) * px_bytes;
      // When doubling in height, target rows 0 and 1 both come from source row 0, so the second is
      // a copy of the first. The row above must have been written by this same call, because only
      // then does it hold this run of columns.
      if (sy == last_sy && last_y == y - 1) {
        std::memcpy(out_row, dv.row(y - 1) + (size_t)(r.left + i0) * px_bytes, n);
      } else {
        const BYTE* in = sv.row(sy);
        if (px_bytes == 1) {
          for (LONG i = i0; i < i1; ++i) out_row[i - i0] = lut8[in[cols[i]]];
        } else {
          for (LONG i = i0; i < i1; ++i)
            std::memcpy(out_row + (size_t)(i - i0) * px_bytes, in + (size_t)cols[i] * px_bytes, px_bytes);
        }
      }
      last_sy = sy;
      last_y = y;
    }
  };

  std::vector<LONG> nx, lx, hx;
  std::vector<uint32_t> out;
  std::vector<BYTE> ok;
  for (const RECTL& r : rects) {
    // The source columns of this rectangle's destination columns, worked out once.
    LONG w = r.right - r.left;
    nx.resize(w);
    lx.resize(w);
    hx.resize(w);
    out.resize(w);
    ok.resize(w);
    for (LONG i = 0; i < w; ++i) {
      // Positions count from the full target rectangle rather than the clipped piece, so every
      // clip rectangle samples the same source pixels and no seams appear between them.
      int64_t ix = (int64_t)r.left + i - d.left;
      nx[i] = (LONG)(s.left + ax.nearest(ix));
      // The covering range is clamped to the readable columns and may end up empty; such pixels
      // are skipped later. nx is not clamped and has to be tested before use.
      lx[i] = (LONG)std::max<int64_t>(a0, s.left + ax.lo(ix));
      hx[i] = (LONG)std::min<int64_t>(b0, s.left + ax.hi(ix));
    }
    if (fast) {
      stretch_rows_fast(r, nx.data());
      continue;
    }
    LONG last_sy = -1;
    for (LONG y = r.top; y < r.bottom; ++y) {
      int64_t iy = (int64_t)y - d.top;
      LONG sy = (LONG)(s.top + ay.nearest(iy)), ya, yb;
      if (mode == COLORONCOLOR) {
        // Rows whose source lies outside the surface are skipped, leaving the target as it was.
        if (sy < 0 || sy >= sv.cy) continue;
        ya = sy;
        yb = sy + 1;
      } else {
        ya = (LONG)std::max<int64_t>(0, s.top + ay.lo(iy));
        yb = (LONG)std::min<int64_t>(sv.cy, s.top + ay.hi(iy));
        if (ya >= yb) continue;
      }
      load_rows(ya, yb);
      if (mode == COLORONCOLOR && !psoMask) {
        // The common case: the columns with a source are one run; a row that repeats the source row
        // of the one above writes the same values again.
        LONG i0 = 0, i1 = w;
        while (i0 < w && (nx[i0] < a0 || nx[i0] >= b0)) ++i0;
        while (i1 > i0 && (nx[i1 - 1] < a0 || nx[i1 - 1] >= b0)) --i1;
        // `out` still holds the pixels of the previous row, so it is rebuilt only when the source
        // row changes.
        if (sy != last_sy) {
          const uint32_t* c = rows[0].conv.data();
          for (LONG i = i0; i < i1; ++i) out[i] = c[nx[i] - a0];
          last_sy = sy;
        }
        if (i1 > i0) write_px(dv, y, r.left + i0, i1 - i0, out.data() + i0);
        continue;
      }
      last_sy = -1;
      for (LONG i = 0; i < w; ++i) {
        LONG sx = nx[i];
        ok[i] = 0;
        // The mask is tested at the nearest source pixel only, even in modes that merge a whole
        // block.
        if (!mask_ok(sx, sy)) continue;
        if (mode == COLORONCOLOR) {
          if (sx < a0 || sx >= b0) continue;
          out[i] = rows[0].conv[sx - a0];
          ok[i] = 1;
          continue;
        }
        LONG xa = lx[i], xb = hx[i];
        if (xa >= xb) continue;
        uint64_t n = 0, rs = 0, gs = 0, bs = 0;
        // The start value must not affect the merge: all ones for the AND of BLACKONWHITE, zero
        // for the OR of WHITEONBLACK. Merging pixel values 1 and 0 gives 0 in the first mode and 1
        // in the second.
        uint32_t acc = mode == BLACKONWHITE ? 0xFFFFFFFFu : 0;
        for (const Row& row : rows) {
          for (LONG xx = xa; xx < xb; ++xx) {
            if (mode == HALFTONE) {
              uint32_t p = row.raw[xx - a0];
              COLORREF c = !rgb_of.empty() ? rgb_of[p] : pxlo ? dm.to_rgb(conv(p)) : sm.to_rgb(p);
              rs += GetRValue(c);
              gs += GetGValue(c);
              bs += GetBValue(c);
            } else if (mode == BLACKONWHITE) {
              acc &= row.conv[xx - a0];
            } else {
              acc |= row.conv[xx - a0];
            }
            ++n;
          }
        }
        // Adding half the count rounds the average to nearest: reds 10, 20, 20 and 21 sum to 71,
        // and (71 + 2) / 4 = 18. The count cannot be zero, as empty row and column ranges were
        // skipped above.
        out[i] = mode == HALFTONE ? to_dst(RGB((rs + n / 2) / n, (gs + n / 2) / n, (bs + n / 2) / n)) & vmask
                                  : acc & vmask;
        ok[i] = 1;
      }
      // Written in runs of the pixels that have a source.
      for (LONG i = 0; i < w;) {
        if (!ok[i]) {
          ++i;
          continue;
        }
        LONG j = i;
        while (j < w && ok[j]) ++j;
        write_px(dv, y, r.left + i, j - i, out.data() + i);
        i = j;
      }
    }
  }
  return TRUE;
}

// ---- EngPlgBlt --------------------------------------------------------------------------------

BOOL APIENTRY EngPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        COLORADJUSTMENT* /*pca*/, POINTL* /*pptlBrushOrg*/, POINTFIX* pptfx, RECTL* prcl,
                        POINTL* pptl, ULONG /*iMode*/) {
  View dv, sv, mv;
  if (!view_of(psoTrg, dv) || !view_of(psoSrc, sv)) return FALSE;
  if (!pptfx || !prcl) return fail(ERROR_INVALID_PARAMETER);
  if (psoMsk && (!view_of(psoMsk, mv) || mv.bpp != 1)) return fail(ERROR_INVALID_PARAMETER);
  RECTL s = normalized(*prcl);
  LONG sw = s.right - s.left, sh = s.bottom - s.top;
  if (sw <= 0 || sh <= 0) return TRUE;
  // The three points are in sixteenths of a pixel: the first corner, then the ends of the two
  // sides that leave it. All geometry stays in that unit until the box is formed.
  double ax = pptfx[0].x, ay = pptfx[0].y;
  double ux = pptfx[1].x - ax, uy = pptfx[1].y - ay, vx = pptfx[2].x - ax, vy = pptfx[2].y - ay;
  double det = ux * vy - uy * vx;
  // A zero determinant means the sides are parallel or have no length, so there is no interior and
  // the division below would be by zero.
  if (det == 0) return TRUE;
  double xs[4] = {ax, ax + ux, ax + vx, ax + ux + vx}, ys[4] = {ay, ay + uy, ay + vy, ay + uy + vy};
  // The fourth corner follows from the other three. The box is rounded outwards with a pixel to
  // spare, since the test on each pixel decides what is drawn.
  RECTL box{(LONG)std::floor(*std::min_element(xs, xs + 4) / 16), (LONG)std::floor(*std::min_element(ys, ys + 4) / 16),
            (LONG)std::ceil(*std::max_element(xs, xs + 4) / 16) + 1,
            (LONG)std::ceil(*std::max_element(ys, ys + 4) / 16) + 1};
  RECTL area;
  if (!intersect(box, RECTL{0, 0, dv.cx, dv.cy}, area)) return TRUE;
  std::vector<BYTE> snap;
  // A slanted row can draw on any source row, so the whole source is copied.
  if (overlaps(sv, dv)) sv = snapshot(sv, 0, sv.cy, snap);
  SrcConv conv(pxlo, psoSrc, sv, psoTrg, dv);
  LONG mx0 = pptl ? pptl->x : 0, my0 = pptl ? pptl->y : 0;
  for (const RECTL& r : clip_rects(pco, area)) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; ++x) {
        // The pixel centre in the parallelogram's own coordinates (0..1 along each side).
        double px = x * 16.0 + 8 - ax, py = y * 16.0 + 8 - ay;
        // Solves for the position along the two sides by Cramer's rule. With sides (160, 0) and
        // (0, 80) from the origin, det is 12800; pixel (2, 1) has its centre at (40, 24), giving u
        // = 0.25 and w = 0.3. A source 8 wide is then read at column 2.
        double u = (px * vy - py * vx) / det, w = (ux * py - uy * px) / det;
        if (u < 0 || u >= 1 || w < 0 || w >= 1) continue;
        // The product of a fraction just under 1 and the size can round up to the size itself, so
        // the index is held to the last column or row.
        LONG sx = s.left + std::min(sw - 1, (LONG)(u * sw)), sy = s.top + std::min(sh - 1, (LONG)(w * sh));
        if (sx < 0 || sx >= sv.cx || sy < 0 || sy >= sv.cy) continue;
        if (psoMsk) {
          LONG mx = sx - s.left + mx0, my = sy - s.top + my0;
          if (mx < 0 || mx >= mv.cx || my < 0 || my >= mv.cy || !get_px(mv, mx, my)) continue;
        }
        put_px(dv, x, y, conv(get_px(sv, sx, sy)));
      }
    }
  }
  return TRUE;
}

// ---- EngAlphaBlend ----------------------------------------------------------------------------

BOOL APIENTRY EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                            RECTL* prclSrc, BLENDOBJ* pBlendObj) {
  View dv, sv;
  if (!view_of(psoDest, dv) || !view_of(psoSrc, sv)) return FALSE;
  if (!prclDest || !prclSrc || !pBlendObj) return fail(ERROR_INVALID_PARAMETER);
  const BLENDFUNCTION& bf = pBlendObj->BlendFunction;
  if (bf.BlendOp != AC_SRC_OVER) return fail(ERROR_INVALID_PARAMETER);
  RECTL d = normalized(*prclDest), s = normalized(*prclSrc);
  int64_t dw = (int64_t)d.right - d.left, dh = (int64_t)d.bottom - d.top, sw = (int64_t)s.right - s.left,
          sh = (int64_t)s.bottom - s.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
  RECTL area;
  if (!intersect(d, RECTL{0, 0, dv.cx, dv.cy}, area)) return TRUE;
  std::vector<BYTE> snap;
  if (overlaps(sv, dv)) sv = snapshot(sv, 0, sv.cy, snap);
  ColorModel sm = model_of(psoSrc), dm = model_of(psoDest);
  // Alpha per pixel needs a 32-bit source. With any other depth the flag is ignored and only the
  // constant alpha applies.
  bool per_pixel = (bf.AlphaFormat & AC_SRC_ALPHA) && sv.bpp == 32;
  uint32_t sca = bf.SourceConstantAlpha;
  if (per_pixel && sca == 255 && !pxlo && dw == sw && dh == sh && sm.mode == PAL_BGR && dm.mode == PAL_BGR &&
      (dv.bpp == 32 || dv.bpp == 24)) {
    // Unscaled premultiplied pixels onto direct colour: the sums below, on the bytes.
    int step = dv.bpp / 8;
    // These are the target columns whose source column exists. With d.left = 10 and s.left = -3,
    // drawing starts at column 13, which reads source column 0.
    LONG lo = (LONG)std::max<int64_t>(area.left, (int64_t)d.left - s.left);
    LONG hi = (LONG)std::min<int64_t>(area.right, (int64_t)d.left - s.left + sv.cx);
    for (const RECTL& r : clip_rects(pco, area)) {
      LONG xa = std::max(r.left, lo), xb = std::min(r.right, hi);
      for (LONG y = r.top; y < r.bottom && xa < xb; ++y) {
        int64_t sy = (int64_t)s.top + (y - d.top);
        if (sy < 0 || sy >= sv.cy) continue;
        const BYTE* sp = sv.row((LONG)sy) + ((int64_t)s.left + xa - d.left) * 4;
        BYTE* dp = dv.row(y) + (size_t)xa * step;
        for (LONG x = xa; x < xb; ++x, sp += 4, dp += step) {
          uint32_t spx;
          std::memcpy(&spx, sp, 4);
          uint32_t a = spx >> 24;
          // The whole pixel must be zero, not just its alpha: a pixel with zero alpha but some
          // colour still adds that colour below.
          if (spx == 0) continue;  // an empty pixel leaves the target as it is
          if (a == 255) {
            std::memcpy(dp, &spx, 3);
            if (step == 4) dp[3] = 0;
            continue;
          }
          uint32_t na = 255 - a;
          for (int i = 0; i < 3; ++i) {
            // Divides by 255 with shifts. For a target of 200 and alpha 128, t = 200 * 127 + 127 =
            // 25527 and (25527 + 1 + 99) >> 8 = 100. The largest t is 65152, inside the stated
            // limit. The clamp catches sources whose colour exceeds their alpha.
            uint32_t t = dp[i] * na + 127;  // t / 255 for t below 65 281
            dp[i] = (BYTE)std::min<uint32_t>(255, sp[i] + ((t + 1 + (t >> 8)) >> 8));
          }
          if (step == 4) dp[3] = 0;
        }
      }
    }
    return TRUE;
  }
  // Rectangles with reversed edges have been normalized and are not mirrored here.
  Axis ax = make_axis(dw, sw, false), ay = make_axis(dh, sh, false);
  SrcConv conv(pxlo, psoSrc, sv, psoDest, dv);
  RgbToIndex to_dst(dm);
  for (const RECTL& r : clip_rects(pco, area)) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      LONG sy = (LONG)(s.top + ay.nearest((int64_t)y - d.top));
      if (sy < 0 || sy >= sv.cy) continue;
      for (LONG x = r.left; x < r.right; ++x) {
        LONG sx = (LONG)(s.left + ax.nearest((int64_t)x - d.left));
        if (sx < 0 || sx >= sv.cx) continue;
        uint32_t sp = get_px(sv, sx, sy);
        // The translation is used only for constant alpha; with alpha per pixel the source's own
        // colours are blended. The top byte is removed so that alpha does not reach the colour
        // lookup.
        COLORREF sc = (pxlo && !per_pixel) ? dm.to_rgb(conv(sp)) : sm.to_rgb(sp & 0xFFFFFF);
        COLORREF dc = dm.to_rgb(get_px(dv, x, y));
        uint32_t ch_s[3] = {GetRValue(sc), GetGValue(sc), GetBValue(sc)};
        uint32_t ch_d[3] = {GetRValue(dc), GetGValue(dc), GetBValue(dc)};
        uint32_t res[3];
        if (per_pixel) {
          // Premultiplied source: out = src * sca + dst * (1 - alpha * sca).
          uint32_t a = (sp >> 24) & 0xFF, ea = (a * sca + 127) / 255;
          // With alpha and constant both 128, ea is 64; a source of 100 gives 50 and a target of
          // 200 gives 150, together 200. The two terms are rounded separately, and the source may
          // exceed its alpha, so the sum is clamped.
          for (int i = 0; i < 3; ++i)
            res[i] = std::min<uint32_t>(255, (ch_s[i] * sca + 127) / 255 + (ch_d[i] * (255 - ea) + 127) / 255);
        } else {
          // The weights add up to 255, so the result cannot exceed 255 and needs no clamp.
          for (int i = 0; i < 3; ++i) res[i] = (ch_s[i] * sca + ch_d[i] * (255 - sca) + 127) / 255;
        }
        put_px(dv, x, y, to_dst(RGB(res[0], res[1], res[2])) & value_mask(dv.bpp));
      }
    }
  }
  return TRUE;
}

// ---- EngGradientFill --------------------------------------------------------------------------

BOOL APIENTRY EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* /*pxlo*/, TRIVERTEX* pVertex, ULONG nVertex,
                              PVOID pMesh, ULONG nMesh, RECTL* /*prclExtents*/, POINTL* /*pptlDitherOrg*/,
                              ULONG ulMode) {
  View dv;
  if (!view_of(psoDest, dv)) return FALSE;
  if (!pVertex || (!pMesh && nMesh)) return fail(ERROR_INVALID_PARAMETER);
  ColorModel dm = model_of(psoDest);
  RgbToIndex to_dst(dm);
  uint32_t vmask = value_mask(dv.bpp);
  RECTL all{0, 0, dv.cx, dv.cy};
  // Vertex colours have 16 bits per channel and the upper 8 are kept: 0xFF00 becomes 0xFF.
  auto color = [](int64_t r, int64_t g, int64_t b) { return RGB(r >> 8, g >> 8, b >> 8); };
  if (ulMode == GRADIENT_FILL_RECT_H || ulMode == GRADIENT_FILL_RECT_V) {
    auto* mesh = static_cast<GRADIENT_RECT*>(pMesh);
    for (ULONG m = 0; m < nMesh; ++m) {
      // Indexes are checked as each element is reached, so a bad one fails the call after earlier
      // elements have been drawn.
      if (mesh[m].UpperLeft >= nVertex || mesh[m].LowerRight >= nVertex) return fail(ERROR_INVALID_PARAMETER);
      const TRIVERTEX &a = pVertex[mesh[m].UpperLeft], &b = pVertex[mesh[m].LowerRight];
      RECTL box = normalized(RECTL{a.x, a.y, b.x, b.y}), area;
      if (!intersect(box, all, area)) continue;
      bool horiz = ulMode == GRADIENT_FILL_RECT_H;
      // The box is normalized but the span keeps its sign. With a.x = 100, b.x = 0 and x = 75, t /
      // span is -25 / -100, so the colour is a quarter of the way from a to b.
      int64_t span = horiz ? (b.x - a.x) : (b.y - a.y);
      for (const RECTL& r : clip_rects(pco, area)) {
        for (LONG y = r.top; y < r.bottom; ++y) {
          for (LONG x = r.left; x < r.right; ++x) {
            int64_t t = horiz ? (x - a.x) : (y - a.y);
            auto lerp = [&](int64_t ca, int64_t cb) { return span ? ca + (cb - ca) * t / span : ca; };
            put_px(dv, x, y, to_dst(color(lerp(a.Red, b.Red), lerp(a.Green, b.Green), lerp(a.Blue, b.Blue))) & vmask);
          }
        }
      }
    }
    return TRUE;
  }
  if (ulMode != GRADIENT_FILL_TRIANGLE) return fail(ERROR_INVALID_PARAMETER);
  auto* mesh = static_cast<GRADIENT_TRIANGLE*>(pMesh);
  for (ULONG m = 0; m < nMesh; ++m) {
    if (mesh[m].Vertex1 >= nVertex || mesh[m].Vertex2 >= nVertex || mesh[m].Vertex3 >= nVertex)
      return fail(ERROR_INVALID_PARAMETER);
    const TRIVERTEX* v[3] = {&pVertex[mesh[m].Vertex1], &pVertex[mesh[m].Vertex2], &pVertex[mesh[m].Vertex3]};
    // Twice the signed area; its sign tells which way round the vertices run, and zero means they
    // lie on one line.
    int64_t area2 = (int64_t)(v[1]->x - v[0]->x) * (v[2]->y - v[0]->y) - (int64_t)(v[1]->y - v[0]->y) * (v[2]->x - v[0]->x);
    if (area2 == 0) continue;
    RECTL box{std::min({v[0]->x, v[1]->x, v[2]->x}), std::min({v[0]->y, v[1]->y, v[2]->y}),
              std::max({v[0]->x, v[1]->x, v[2]->x}) + 1, std::max({v[0]->y, v[1]->y, v[2]->y}) + 1};
    RECTL area;
    if (!intersect(box, all, area)) continue;
    for (const RECTL& r : clip_rects(pco, area)) {
      for (LONG y = r.top; y < r.bottom; ++y) {
        for (LONG x = r.left; x < r.right; ++x) {
          int64_t w[3];
          for (int i = 0; i < 3; ++i) {
            const TRIVERTEX *p = v[(i + 1) % 3], *q = v[(i + 2) % 3];
            // The weight of vertex i comes from the side opposite it. For (0,0), (4,0), (0,4) and
            // pixel (1,1) the weights are 8, 4 and 4, adding up to 16, so the first vertex
            // supplies half the colour. Negating for the other direction makes inside weights
            // positive for both.
            w[i] = (int64_t)(q->x - p->x) * (y - p->y) - (int64_t)(q->y - p->y) * (x - p->x);
            if (area2 < 0) w[i] = -w[i];
          }
          // A zero weight is on an edge and counts as inside, so triangles sharing an edge both
          // draw it and the later one remains.
          if (w[0] < 0 || w[1] < 0 || w[2] < 0) continue;
          int64_t tot = w[0] + w[1] + w[2];
          if (tot == 0) continue;
          auto mixc = [&](COLOR16 TRIVERTEX::* f) {
            return (w[0] * (v[0]->*f) + w[1] * (v[1]->*f) + w[2] * (v[2]->*f)) / tot;
          };
          put_px(dv, x, y, to_dst(color(mixc(&TRIVERTEX::Red), mixc(&TRIVERTEX::Green), mixc(&TRIVERTEX::Blue))) & vmask);
        }
      }
    }
  }
  return TRUE;
}

// ---- EngTransparentBlt ------------------------------------------------------------------------

BOOL APIENTRY EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                                RECTL* prclSrc, ULONG iTransColor, ULONG /*ulReserved*/) {
  View dv, sv;
  if (!view_of(psoDst, dv) || !view_of(psoSrc, sv)) return FALSE;
  if (!prclDst || !prclSrc) return fail(ERROR_INVALID_PARAMETER);
  RECTL d = normalized(*prclDst), s = normalized(*prclSrc);
  int64_t dw = (int64_t)d.right - d.left, dh = (int64_t)d.bottom - d.top, sw = (int64_t)s.right - s.left,
          sh = (int64_t)s.bottom - s.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
  RECTL area;
  if (!intersect(d, RECTL{0, 0, dv.cx, dv.cy}, area)) return TRUE;
  std::vector<BYTE> snap;
  if (overlaps(sv, dv)) sv = snapshot(sv, 0, sv.cy, snap);
  Axis ax = make_axis(dw, sw, false), ay = make_axis(dh, sh, false);
  SrcConv conv(pxlo, psoSrc, sv, psoDst, dv);
  // The transparent colour is a source pixel value and is compared before translation. Bits above
  // the source's depth are dropped, as they would keep it from ever matching.
  uint32_t tmask = value_mask(sv.bpp);
  for (const RECTL& r : clip_rects(pco, area)) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      LONG sy = (LONG)(s.top + ay.nearest((int64_t)y - d.top));
      if (sy < 0 || sy >= sv.cy) continue;
      for (LONG x = r.left; x < r.right; ++x) {
        LONG sx = (LONG)(s.left + ax.nearest((int64_t)x - d.left));
        if (sx < 0 || sx >= sv.cx) continue;
        uint32_t p = get_px(sv, sx, sy);
        if (p == (iTransColor & tmask)) continue;
        put_px(dv, x, y, conv(p));
      }
    }
  }
  return TRUE;
}
