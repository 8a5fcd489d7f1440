// The picture decoders behind OleLoadPicture that are not the drawing layer's own.
#pragma once

#include "gdi/gdi.h"

namespace winp::ole {

bool decode_gif(const BYTE* data, size_t size, winp::gdi::Dib& out);
bool decode_jpeg(const BYTE* data, size_t size, winp::gdi::Dib& out);
// 0x00RRGGBB pixels, top row first.
bool decode_jpeg_pixels(const unsigned char* data, size_t size, std::vector<uint32_t>& px, uint32_t& w, uint32_t& h);

}  // namespace winp::ole
