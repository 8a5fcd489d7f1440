// PNG reading (icon images) and writing (snapshots) over libpng.
#pragma once

#include <vector>

#include "gdi/gdi.h"

namespace winp::gdi {

bool is_png(const BYTE* data, size_t size);
// A PNG as 0xAARRGGBB pixels; sizes beyond the layer's limits are refused before allocating.
bool decode_png(const BYTE* data, size_t size, Dib& out);
// 0x00RRGGBB pixels, top row first, as an opaque 8-bit RGB PNG.
bool encode_png(const uint32_t* px, LONG w, LONG h, std::vector<BYTE>& out);

}  // namespace winp::gdi
