// The layer's own look at window pixels, for tests: not Windows API.
#pragma once

#include <win/gdi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winp::ui {

// The 32-bit surface of a top-level window (frame included) as 0x00RRGGBB, top row first; false
// when nothing has drawn on the window yet.
WINP_API bool window_pixels(HWND top, std::vector<uint32_t>& out, SIZE& size);

// Writes the window (its frame and children) as a PNG to a new file of the root (a Windows path;
// an existing file is never replaced). What is due to paint is painted first when the window
// belongs to the calling thread. False with the error otherwise. With WINSCREENS=<folder> set,
// every change of a visible top-level window's pixels is written as
// <folder>/<pid>-<handle>-<n>-<layer ms>ms.png, at most WINSCREENS_MAX (1000) per window.
WINP_API bool snapshot(HWND hwnd, const std::u16string& path);

// Draws an icon (IMAGE_ICON, by its mask and colour) or a bitmap (IMAGE_BITMAP) at its own size at
// the top left of `area` or centred in it: the picture of SS_ICON, SS_BITMAP and BM_SETIMAGE
// controls, for their paint code. FALSE for a handle that is not of that type.
WINP_API BOOL draw_image(HDC hdc, const RECT& area, HANDLE image, UINT type, bool centre);

}  // namespace winp::ui
