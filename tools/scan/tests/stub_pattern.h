// The synthetic pages the stand-in driver scans, as the driver hands rows to a host: tightly
// packed, one bit per pixel with a set bit white, one grey byte, or red, green, blue.
#pragma once

#include <cstdint>

namespace stub {

struct Geometry {
  int width = 0, height = 0, mode = 0;
  uint64_t row_bytes = 0;
};

inline Geometry geometry(int resX, int resY, int mode, int startX, int startY, int endX, int endY) {
  Geometry g;
  g.width = int(uint32_t(endX - startX) * uint32_t(resX) / 1200u);
  g.height = int(uint32_t(endY - startY) * uint32_t(resY) / 1200u);
  g.mode = mode;
  g.row_bytes = mode == 0 ? (uint64_t(g.width) + 7) / 8 : uint64_t(g.width) * (mode == 1 ? 1 : 3);
  return g;
}

// Grey level, or one colour channel (0 red, 1 green, 2 blue), of pixel (x, y) of a page.
inline uint8_t grey(int page, int x, int y) { return uint8_t(x + 2 * y + 40 * page); }
inline uint8_t channel(int page, int x, int y, int c) {
  return c == 0 ? uint8_t(x) : c == 1 ? uint8_t(y) : uint8_t(x + y + 40 * page);
}
// Line art: a checkerboard of 4-pixel squares that shifts by one square per page.
inline bool black(int page, int x, int y) { return ((x / 4 + y / 4 + page) & 1) != 0; }

// Byte `offset` of a page as the driver delivers it.
inline uint8_t byte_at(const Geometry& g, int page, uint64_t offset) {
  const int y = int(offset / g.row_bytes);
  const int col = int(offset % g.row_bytes);
  if (g.mode == 1) return grey(page, col, y);
  if (g.mode != 0) return channel(page, col / 3, y, col % 3);
  uint8_t b = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const int x = col * 8 + bit;
    const bool white = x >= g.width || !black(page, x, y);
    if (white) b |= uint8_t(0x80 >> bit);
  }
  return b;
}

}  // namespace stub
