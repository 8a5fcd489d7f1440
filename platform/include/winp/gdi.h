// The layer's own look at window pixels, for tests: not Windows API.
#pragma once

#include <win/gdi.h>

#include <cstdint>
#include <vector>

namespace winp::ui {

// The 32-bit surface of a top-level window (frame included) as 0x00RRGGBB, top row first; false
// when nothing has drawn on the window yet.
WINP_API bool window_pixels(HWND top, std::vector<uint32_t>& out, SIZE& size);

}  // namespace winp::ui
