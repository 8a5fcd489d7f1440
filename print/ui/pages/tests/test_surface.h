// A top-down 32-bit surface the pages' tests draw on and read, filled with one colour at first.
#pragma once

#include <win/gdi.h>

#include <cstdint>

namespace pages_test {

struct Surface {
  Surface(int w, int h, uint32_t rgb = 0) : w(w), h(h) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = w;
    bmi.bmiHeader.biHeight = -h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmp = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bmp);
    fill(rgb);
  }
  ~Surface() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // A bitmap is selected into one device context at a time: free it for another.
  void unselect() {
    SelectObject(dc, old);
    old = bmp;
  }
  uint32_t at(int x, int y) const { return bits[y * w + x] & 0xFFFFFF; }
  void fill(uint32_t rgb) {
    for (int i = 0; i < w * h; ++i) bits[i] = rgb;
  }
  int w, h;
  HBITMAP bmp = nullptr;
  HDC dc = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
};

}  // namespace pages_test
