// The drawing hooks: each checks the surface's record and hands the call to the engine on the
// bitmap that holds the page; the pattern-copy fill is the one the driver does itself.
#include "brush.h"
#include "ddi.h"
#include "pdev.h"

#include <win/kernel.h>
#include <win/spool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pellory {

namespace {

// A source that is one of our device surfaces is read from the bitmap behind it.
SURFOBJ* Readable(SURFOBJ* pso) {
  // Engine bitmaps, null sources and our own surfaces that have no bitmap yet fall through
  // unchanged, so the copy hooks can pass psoSrc here without testing it first. The type and
  // IsPdev are checked before the handle is used as a record.
  if (pso && pso->iType == STYPE_DEVICE && IsPdev(pso->dhpdev)) {
    auto* pdev = reinterpret_cast<DriverPdev*>(pso->dhpdev);
    if (pdev->bitmap_so) return pdev->bitmap_so;
  }
  return pso;
}

}  // namespace

// The simple hooks share this shape: PdevFromSurface finds the record, a null record ends the call
// with FALSE, and the engine then draws on bitmap_so instead of the device surface. The other
// arguments pass through untouched.
BOOL APIENTRY DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                        RECTL* prclBounds, MIX mix) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  return EngLineTo(pdev->bitmap_so, pco, pbo, x1, y1, x2, y2, prclBounds, mix);
}

BOOL APIENTRY DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo,
                            POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  CLIPOBJ* widened = nullptr;
  // The clip is looked at only when it is a single rectangle. A trivial clip or a list of
  // rectangles goes to the engine as it came.
  if (pco && ppo && pco->iDComplexity == DC_RECT) {
    // A path drawn along the clip's far edges keeps its last pixel column and row.
    RECTFX fx{};
    PATHOBJ_vGetBounds(ppo, &fx);
    // FIX coordinates carry four fraction bits, so the shift rounds down to whole pixels: 1607 >>
    // 4 is 100. A path that starts off the page is clamped to 0 so that it can still match a clip
    // starting at the page edge.
    LONG left = std::max<LONG>(fx.xLeft >> 4, 0), top = std::max<LONG>(fx.yTop >> 4, 0);
    LONG right = fx.xRight >> 4, bottom = fx.yBottom >> 4;
    // Clip bounds exclude their right and bottom edge. With a clip right of 100 and a path
    // reaching x = 100, column 100 would be cut off; bit 1 marks that case for the column and bit
    // 2 the same for the row.
    int flags = (pco->rclBounds.right == right ? 1 : 0) | (pco->rclBounds.bottom == bottom ? 2 : 0);
    // The left and top corner must match as well, so a path that merely touches the far edge of a
    // larger clip is not widened.
    if (pco->rclBounds.left == left && pco->rclBounds.top == top && flags) {
      // The clip passed in belongs to the engine, so the change is made on a clip of our own. If
      // none can be created, the stroke runs with the original clip.
      widened = EngCreateClip();
      if (widened) {
        widened->rclBounds = pco->rclBounds;
        if (flags & 1) widened->rclBounds.right += 1;
        if (flags & 2) widened->rclBounds.bottom += 1;
        widened->iDComplexity = DC_RECT;
        widened->iFComplexity = FC_RECT;
        widened->iMode = TC_RECTANGLES;
      }
    }
  }
  // The widened clip must live until the stroke has finished, and it is deleted whether or not the
  // stroke succeeded.
  BOOL ok = EngStrokePath(pdev->bitmap_so, ppo, widened ? widened : pco, pxo, pbo, pptlBrushOrg, plineattrs, mix);
  if (widened) EngDeleteClip(widened);
  return ok;
}

BOOL APIENTRY DrvStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                                   LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                                   FLONG flOptions) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  return EngStrokeAndFillPath(pdev->bitmap_so, ppo, pco, pxo, pboStroke, plineattrs, pboFill, pptlBrushOrg, mixFill,
                              flOptions);
}

BOOL APIENTRY DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                          FLONG flOptions) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  return EngFillPath(pdev->bitmap_so, ppo, pco, pbo, pptlBrushOrg, mix, flOptions);
}

// Copies a pattern into memory the engine keeps with the brush, for TilePatternBrush to pick up
// later through BRUSHOBJ_pvGetRbrush. FALSE leaves the brush unrealized, and the blit then goes to
// EngBitBlt.
BOOL APIENTRY DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* /*psoTarget*/, SURFOBJ* psoPattern, SURFOBJ* psoMask,
                              XLATEOBJ* /*pxlo*/, ULONG iHatch) {
  if (!pbo || !psoPattern || psoMask || psoPattern->sizlBitmap.cx != 8) return FALSE;
  LONG height = psoPattern->sizlBitmap.cy;
  if (height <= 0) return FALSE;
  // lDelta is negative when the rows run upwards in memory. The record keeps its magnitude,
  // because the copy below is stored top row first.
  LONG delta = psoPattern->lDelta;
  LONG stride = delta < 0 ? -delta : delta;
  LONG aligned = (stride + 3) & ~3;
  // The size is taken from the stride rounded up to four bytes (5 becomes 8), while the rows are
  // copied at the plain stride, so the rows fit in what is allocated.
  size_t bytes = offsetof(RealizedBrush, bits) + static_cast<size_t>(aligned) * static_cast<size_t>(height);
  auto* rb = static_cast<RealizedBrush*>(BRUSHOBJ_pvAllocRbrush(pbo, static_cast<ULONG>(bytes)));
  if (!rb) return FALSE;
  rb->kind = 2;
  rb->width = psoPattern->sizlBitmap.cx;
  rb->height = height;
  rb->format = psoPattern->iBitmapFormat;
  rb->flags = psoPattern->fjBitmap;
  rb->stride = stride;
  rb->hatch = iHatch;
  rb->tile_width = kTileSize;
  rb->tile_height = kTileSize;
  // Predefined hatches carry an index below HS_DDI_MAX and get no bits here. TilePatternBrush
  // turns such brushes away before it reads any.
  if (iHatch >= HS_DDI_MAX && psoPattern->pvScan0) {
    const BYTE* src = static_cast<const BYTE*>(psoPattern->pvScan0);
    if ((psoPattern->fjBitmap & BMF_TOPDOWN) && delta > 0) {
      std::memcpy(PatternBits(rb), src, static_cast<size_t>(stride) * static_cast<size_t>(height));
    } else {
      // pvScan0 is the top row and the signed delta steps down the image from there. With a delta
      // of -4, row 3 is read at src - 12 and stored at byte 12, which leaves the copy top-down
      // whichever way the source runs.
      for (LONG y = 0; y < height; ++y)
        std::memcpy(PatternBits(rb) + static_cast<size_t>(y) * stride, src + static_cast<ptrdiff_t>(y) * delta,
                    static_cast<size_t>(stride));
    }
  }
  return TRUE;
}

// No dither brush is built and the output array is left unwritten; DCR_HALFTONE tells the engine
// to use its halftone palette.
ULONG APIENTRY DrvDitherColor(DHPDEV, ULONG, ULONG, ULONG*) { return DCR_HALFTONE; }

// Enlarges a pattern of one byte per pixel by repeating pixels. Both buffers are packed, with rows
// exactly cx bytes apart, so a padded bitmap must be unpacked first, as FillPatternRect does.
BOOL ScalePattern(SIZEL ss, const BYTE* source, SIZEL ts, BYTE* target) {
  if (!source || !target || ss.cx <= 0 || ss.cy <= 0 || ts.cx <= 0 || ts.cy <= 0) return FALSE;
  // Whole factors keep the divisions below inside the source. From 8 to 32 pixels the factor is 4,
  // so target column 5 reads source column 1 and column 31 reads column 7.
  if (ts.cx % ss.cx || ts.cy % ss.cy) return FALSE;
  LONG fx = ts.cx / ss.cx, fy = ts.cy / ss.cy;
  for (LONG y = 0; y < ts.cy; ++y) {
    const BYTE* row = source + static_cast<size_t>(y / fy) * ss.cx;
    BYTE* out = target + static_cast<size_t>(y) * ts.cx;
    for (LONG x = 0; x < ts.cx; ++x) out[x] = row[x / fx];
  }
  return TRUE;
}

// Unpacks the 8 by 8 pattern to bytes, enlarges it to a square tile and repeats that over the
// rectangle. Each FALSE is returned before the bitmap is touched, so the caller can still let the
// engine draw the same area.
BOOL FillPatternRect(SURFOBJ* bitmap, const RECTL* rect, const RealizedBrush* brush) {
  if (!bitmap || !rect || !brush || !bitmap->pvScan0 || bitmap->iBitmapFormat != BMF_8BPP) return FALSE;
  if (brush->width != 8 || brush->height != 8) return FALSE;
  BYTE tile8[64];
  if (brush->format == BMF_1BPP) {
    for (int r = 0; r < 8; ++r) {
      BYTE bits = PatternBits(brush)[static_cast<size_t>(r) * brush->stride];
      // The highest bit is the leftmost pixel and a set bit becomes 0xFF, the value blank paper is
      // cleared to. A row byte of 0xA0 gives FF 00 FF followed by five zeros.
      for (int c = 0; c < 8; ++c) tile8[r * 8 + c] = ((bits >> (7 - c)) & 1) ? 0xFF : 0x00;
    }
  } else if (brush->format == BMF_8BPP) {
    for (int r = 0; r < 8; ++r) std::memcpy(tile8 + r * 8, PatternBits(brush) + static_cast<size_t>(r) * brush->stride, 8);
  } else {
    // Other pixel depths are left to the engine.
    return FALSE;
  }
  BYTE tile[kTileSize * kTileSize];
  if (!ScalePattern(SIZEL{8, 8}, tile8, SIZEL{kTileSize, kTileSize}, tile)) return FALSE;

  // Anchored at the rectangle's corner; only the part on the bitmap is written.
  LONG left = std::max<LONG>(rect->left, 0), top = std::max<LONG>(rect->top, 0);
  LONG right = std::min<LONG>(rect->right, bitmap->sizlBitmap.cx);
  LONG bottom = std::min<LONG>(rect->bottom, bitmap->sizlBitmap.cy);
  // A rectangle wholly off the bitmap counts as done; FALSE would send it to the engine for
  // nothing.
  if (left >= right || top >= bottom) return TRUE;
  size_t width = static_cast<size_t>(right - left);
  // The tile's rows are laid out once at the full clipped width, so the loop over the page needs
  // one memcpy per line however tall the rectangle is.
  std::vector<BYTE> rows(static_cast<size_t>(kTileSize) * width);
  // Columns cut off at the left still count towards the pattern. With rect->left at -5, drawing
  // starts at column 0 and the phase is 5. The clamp leaves left no smaller than rect->left, so
  // the remainder is not negative.
  LONG phase = (left - rect->left) % kTileSize;
  for (LONG r = 0; r < kTileSize; ++r) {
    BYTE* out = rows.data() + static_cast<size_t>(r) * width;
    const BYTE* in = tile + r * kTileSize;
    for (size_t j = 0; j < width; ++j) out[j] = in[(phase + j) % kTileSize];
  }
  BYTE* scan0 = static_cast<BYTE*>(bitmap->pvScan0);
  for (LONG y = top; y < bottom; ++y) {
    // The same anchoring vertically: the row is counted from the rectangle's own top, not from the
    // first visible line.
    LONG r = (y - rect->top) % kTileSize;
    // The offset is computed in signed arithmetic because lDelta is negative for a bottom-up
    // bitmap.
    std::memcpy(scan0 + static_cast<ptrdiff_t>(y) * bitmap->lDelta + left,
                rows.data() + static_cast<size_t>(r) * width, width);
  }
  return TRUE;
}

// Decides whether a blit is a plain pattern copy over a whole unclipped rectangle, and fills it if
// so. Any FALSE means that nothing has been drawn, which DrvBitBlt relies on when it falls back to
// EngBitBlt.
BOOL TilePatternBrush(SURFOBJ* psoMask, BRUSHOBJ* pbo, ROP4 rop4, CLIPOBJ* pco, const RECTL* prclTrg,
                      DriverPdev* pdev) {
  if (psoMask || !pbo || !pco || !prclTrg || !pdev) return FALSE;
  // A solid brush holds its colour here; 0xFFFFFFFF marks one that has to be realized as a
  // pattern.
  if (pbo->iSolidColor != 0xFFFFFFFF) return FALSE;
  // The high four bits of a raster operation give the result where the pattern is set, the low
  // four where it is clear. Equal halves, as in 0xCC for a source copy, mean the pattern has no
  // effect, so the brush need not be realized.
  if ((rop4 & 0x0F) == ((rop4 >> 4) & 0x0F)) return FALSE;
  // This call can make the engine run DrvRealizeBrush, so it comes after the cheap tests. It gives
  // null when the brush was refused there.
  auto* rb = static_cast<const RealizedBrush*>(BRUSHOBJ_pvGetRbrush(pbo));
  if (!rb || rb->hatch < HS_DDI_MAX) return FALSE;
  // FillPatternRect knows no clip but the bitmap's edges, so the clip must be trivial and its
  // bounds must equal the target.
  if (pco->iDComplexity != DC_TRIVIAL) return FALSE;
  const RECTL& b = pco->rclBounds;
  if (b.left != prclTrg->left || b.top != prclTrg->top || b.right != prclTrg->right || b.bottom != prclTrg->bottom)
    return FALSE;
  if ((rop4 & 0xFFFF) != ROP4_PATCOPY) return FALSE;
  return FillPatternRect(pdev->bitmap_so, prclTrg, rb);
}

BOOL APIENTRY DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
                        ROP4 rop4) {
  DriverPdev* pdev = PdevFromSurface(psoTrg);
  if (!pdev) return FALSE;
  // The driver's own fill is tried first. The engine gets the call only when that fill declined,
  // so the area is not drawn twice.
  if (TilePatternBrush(psoMask, pbo, rop4, pco, prclTrg, pdev)) return TRUE;
  return EngBitBlt(pdev->bitmap_so, Readable(psoSrc), psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush,
                   rop4);
}

// As in the other copy hooks, only the source goes through Readable; the mask is handed on as it
// came.
BOOL APIENTRY DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                            COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc,
                            POINTL* pptlMask, ULONG iMode) {
  DriverPdev* pdev = PdevFromSurface(psoDest);
  if (!pdev) return FALSE;
  return EngStretchBlt(pdev->bitmap_so, Readable(psoSrc), psoMask, pco, pxlo, pca, pptlHTOrg, prclDest, prclSrc,
                       pptlMask, iMode);
}

BOOL APIENTRY DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                          POINTL* pptlSrc) {
  // A copy out of the page into one of the engine's own bitmaps.
  if (!psoDest || !psoDest->dhpdev) return EngCopyBits(psoDest, Readable(psoSrc), pco, pxlo, prclDest, pptlSrc);
  // From here the target carries a device handle, so it has to resolve to a page of ours or the
  // copy is refused.
  DriverPdev* pdev = PdevFromSurface(psoDest);
  if (!pdev) return FALSE;
  return EngCopyBits(pdev->bitmap_so, Readable(psoSrc), pco, pxlo, prclDest, pptlSrc);
}

BOOL APIENTRY DrvPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
                        COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl, POINTL* pptl,
                        ULONG iMode) {
  DriverPdev* pdev = PdevFromSurface(psoTrg);
  if (!pdev) return FALSE;
  return EngPlgBlt(pdev->bitmap_so, Readable(psoSrc), psoMsk, pco, pxlo, pca, pptlBrushOrg, pptfx, prcl, pptl, iMode);
}

BOOL APIENTRY DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                            RECTL* prclSrc, BLENDOBJ* pBlendObj) {
  DriverPdev* pdev = PdevFromSurface(psoDest);
  if (!pdev) return FALSE;
  return EngAlphaBlend(pdev->bitmap_so, Readable(psoSrc), pco, pxlo, prclDest, prclSrc, pBlendObj);
}

BOOL APIENTRY DrvGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                              PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
  DriverPdev* pdev = PdevFromSurface(psoDest);
  if (!pdev) return FALSE;
  return EngGradientFill(pdev->bitmap_so, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, pptlDitherOrg,
                         ulMode);
}

BOOL APIENTRY DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                                RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved) {
  DriverPdev* pdev = PdevFromSurface(psoDst);
  if (!pdev) return FALSE;
  return EngTransparentBlt(pdev->bitmap_so, Readable(psoSrc), pco, pxlo, prclDst, prclSrc, iTransColor, ulReserved);
}

BOOL APIENTRY DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  return EngPaint(pdev->bitmap_so, pco, pbo, pptlBrushOrg, mix);
}

// FO_GLYPHBITS asks the engine for glyphs as bitmaps rather than outlines.
ULONG APIENTRY DrvGetGlyphMode(DHPDEV, FONTOBJ*) { return FO_GLYPHBITS; }

BOOL APIENTRY DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                         RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  // The flags are cleared before EngTextOut reads them, and they stay cleared in the caller's font
  // object afterwards.
  if (pfo) pfo->flFontType &= ~static_cast<FLONG>(FO_SIM_BOLD | FO_DBCS_FONT);
  return EngTextOut(pdev->bitmap_so, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
}

// Zero stands for both unsupported and failed. A supported query answers 1, and a pass-through
// answers the number of data bytes sent.
ULONG APIENTRY DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG /*cjOut*/, PVOID /*pvOut*/) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return 0;
  switch (iEsc) {
    case QUERYESCSUPPORT: {
      if (cjIn != sizeof(DWORD) || !pvIn) return 0;
      DWORD code;
      // Copied out rather than read through a cast, since the caller's buffer need not be aligned
      // for a DWORD.
      std::memcpy(&code, pvIn, sizeof code);
      return (code == QUERYESCSUPPORT || code == SETCOPYCOUNT || code == PASSTHROUGH) ? 1 : 0;
    }
    case SETCOPYCOUNT: return 0;
    case PASSTHROUGH: {
      // The buffer starts with a two-byte count, so it must be longer than that to hold any data.
      if (!pvIn || cjIn <= 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      const BYTE* in = static_cast<const BYTE*>(pvIn);
      // The count is stored low byte first: 05 00 means five bytes, which needs an input of at
      // least seven. A count larger than what follows it is refused, so the write stays inside the
      // caller's buffer.
      DWORD n = static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8);
      if (n == 0 || n > cjIn - 2) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
      }
      DWORD written = 0;
      // These bytes go straight to the printer, past the page bitmap and the replay files. A short
      // write counts as a failure.
      if (!WritePrinter(pdev->printer, const_cast<BYTE*>(in + 2), n, &written) || written != n) return 0;
      return n;
    }
    default: SetLastError(ERROR_INVALID_FUNCTION); return 0;
  }
}

}  // namespace pellory
