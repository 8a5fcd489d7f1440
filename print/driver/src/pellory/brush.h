// The realised brush and the pattern-copy fast path that tiles it.
#pragma once

#include "pdev.h"

#include <win/ddi.h>

#include <cstddef>

namespace pellory {

struct RealizedBrush {
  LONG kind;  // 2
  LONG width;
  LONG height;
  ULONG format;  // BMF_1BPP, BMF_8BPP, ...
  ULONG flags;   // the pattern's fjBitmap (BMF_TOPDOWN)
  LONG stride;   // bytes per pattern row, absolute
  ULONG hatch;   // above HS_DDI_MAX - 1: a pattern brush
  LONG tile_width;   // 32
  LONG tile_height;  // 32
  BYTE bits[4];      // start of the pattern's rows, top-down, `stride` apart (pattern brushes only)
};

// The pattern rows that follow the record's fixed fields.
inline BYTE* PatternBits(RealizedBrush* rb) { return reinterpret_cast<BYTE*>(rb) + offsetof(RealizedBrush, bits); }
inline const BYTE* PatternBits(const RealizedBrush* rb) {
  return reinterpret_cast<const BYTE*>(rb) + offsetof(RealizedBrush, bits);
}

inline constexpr LONG kTileSize = 32;

// True when the fill was done here; false sends the call to the engine.
BOOL TilePatternBrush(SURFOBJ* psoMask, BRUSHOBJ* pbo, ROP4 rop4, CLIPOBJ* pco, const RECTL* prclTrg,
                      DriverPdev* pdev);
BOOL FillPatternRect(SURFOBJ* bitmap, const RECTL* rect, const RealizedBrush* brush);
// Replicates each source pixel into a block; the target must be a whole multiple of the source.
BOOL ScalePattern(SIZEL source_size, const BYTE* source, SIZEL target_size, BYTE* target);

}  // namespace pellory
