// Halftoning of a composed grey sheet into the bits the back-ends send.
#pragma once

#include <win/types.h>

namespace pellory {

extern const BYTE HalftoneMatrix[16][16];
// Level of the 1200-dpi mode for v = 0..255.
BYTE HalftoneLevel(int v);

// 600 dpi: 1 bit per pixel; print quality 1200: 2 bits per pixel. Always 0 (the page statistic).
DWORD HalftonePage(const BYTE* grey, LONG width, LONG height, BYTE* bitmap, LONG print_quality);

}  // namespace pellory
