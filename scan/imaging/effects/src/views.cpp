// The previews, the histogram, the bilinear resize and the quarter and half turns.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tamrin;

namespace {

// Depth 24 is required because each_pixel steps three bytes per pixel; walkable then guarantees
// that a row is long enough for those steps.
bool preview_ok(const ImageInfo& info, const BYTE* data) {
  return data && info.iBitsPerPixel == 24 && walkable(info);
}

// Sets all three bytes of every pixel to what `value` makes of the pixel.
template <typename F>
void each_pixel(const ImageInfo& info, BYTE* data, F value) {
  for (int64_t r = 0; r < info.iHeight; ++r) {
    BYTE* p = row_at(data, info, r);
    for (int j = 0; j < info.iWidth; ++j, p += 3) {
      // The value is computed before the store, so the function sees the pixel's original bytes
      // although the band is rewritten in place.
      BYTE v = value(p, r, j);
      p[0] = p[1] = p[2] = v;
    }
  }
}

// Mean, median and standard deviation of one count table over n pixels.
void statistics(const int32_t* h, int32_t n, double* mean, double* median, double* stddev) {
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += double(i) * h[i];
  *mean = n > 0 ? sum / n : 0;
  double sq = 0;
  for (int i = 0; i < 256; ++i) sq += h[i] * (i - *mean) * (i - *mean);
  // A single pixel has no spread.
  *stddev = n > 1 ? std::sqrt(sq / (n - 1)) : 0;
  // The search stops at the first level whose running count reaches half of n. If the count up to
  // that level plus the count below it exceeds n, the level before is taken: with n = 10, h[4] = 4
  // and h[5] = 6 it stops at 5 with c = 10, and 20 - 6 = 14 is more than 10, so the median is 4.
  int64_t half = n / 2, c = 0;
  int i = 0;
  for (; i < 256; ++i) {
    c += h[i];
    if (c >= half) break;
  }
  // Keeps h[i] inside the table when the counts never reach half of n.
  if (i == 256) i = 255;
  *median = (i > 0 && 2 * c - h[i] > n) ? i - 1 : i;
}

// The leftmost pixel is the top bit of its byte: x = 10 is bit 5 of byte 1.
inline bool get_bit(const BYTE* row, int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void set_bit(BYTE* row, int64_t x, bool on) {
  BYTE m = static_cast<BYTE>(0x80 >> (x & 7));
  if (on)
    row[x >> 3] |= m;
  else
    row[x >> 3] &= static_cast<BYTE>(~m);
}

}  // namespace

extern "C" {

int WINAPI ChangeToGray_Preview(ImageInfo info, BYTE* data) {
  if (!preview_ok(info, data)) return 1;
  each_pixel(info, data, [](const BYTE* p, int64_t, int) { return p[1]; });
  return 0;
}

// Compares the first byte alone; a threshold of 0 or less turns the whole band white, one above
// 255 turns it black.
int WINAPI Theashold_Preview(ImageInfo info, BYTE* data, int threshold) {
  if (!preview_ok(info, data)) return 1;
  each_pixel(info, data, [threshold](const BYTE* p, int64_t, int) { return BYTE(p[0] >= threshold ? 255 : 0); });
  return 0;
}

// From 300 dpi up the first byte is the grey value; below that the weighted sum of the three
// bytes, truncated, is looked up in the tone curve. A negative start line is refused because %
// would then give a negative screen row.
int WINAPI Halftone_Preview(ImageInfo info, BYTE* data) {
  if (!preview_ok(info, data) || info.iStartLine < 0) return 1;
  const bool tone = info.iResolution < 300;
  const int64_t start = info.iStartLine;
  each_pixel(info, data, [&](const BYTE* p, int64_t r, int j) {
    int v = p[0];
    if (tone) v = kHalftone.tone[static_cast<int>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2])];
    return BYTE(v >= kHalftone.first[(start + r) % 128][j & 127] ? 255 : 0);
  });
  return 0;
}

// Counts are added to what the tables already hold, while the statistics divide by this band's
// pixels, so the tables must come in zeroed for the two to agree.
int WINAPI GetHistogramData(HistogramResult* out, ImageInfo info, BYTE* data) {
  if (!out || !data || (info.iBitsPerPixel != 8 && info.iBitsPerPixel != 24) || !walkable(info)) return 1;
  const int64_t n = int64_t{info.iHeight} * info.iWidth;
  if (n > INT32_MAX) return 1;
  out->pixels = static_cast<int32_t>(n);
  if (info.iBitsPerPixel == 8) return 0;
  for (int64_t r = 0; r < info.iHeight; ++r) {
    const BYTE* p = row_at(data, info, r);
    for (int j = 0; j < info.iWidth; ++j, p += 3) {
      ++out->first[p[0]];
      ++out->second[p[1]];
      ++out->third[p[2]];
      ++out->level[(p[0] + p[1] + p[2]) / 3];
    }
  }
  const int32_t* tables[4] = {out->level, out->first, out->second, out->third};
  for (int k = 0; k < 4; ++k) statistics(tables[k], out->pixels, &out->mean[k], &out->median[k], &out->stddev[k]);
  return 0;
}

// Destination pixel j samples source position j * source width / destination width, so pixel 0
// falls on pixel 0: going from 2 to 4 wide, pixel 1 reads x = 0.5, halfway between both. Depths
// below 8 bits answer 0 and write nothing.
int WINAPI ChangeSize(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData) {
  if (!srcData || !dstData) return 1;
  if (src.iBitsPerPixel < 8) return 0;
  const int bits = src.iBitsPerPixel;  // the destination's depth is taken to be the source's
  if (!walkable(src, bits) || !walkable(dst, bits)) return 1;
  if (dst.iHeight == 0 || dst.iWidth == 0) return 0;
  if (src.iHeight == 0 || src.iWidth == 0) return 1;  // nothing to sample from
  const int bpp = bits / 8;
  const double fy = double(src.iHeight) / dst.iHeight, fx = double(src.iWidth) / dst.iWidth;
  for (int64_t i = 0; i < dst.iHeight; ++i) {
    double y = fy * i;
    int64_t y0 = std::min<int64_t>(static_cast<int64_t>(y), src.iHeight - 1);
    // The last row has no lower neighbour and blends with itself; the columns do the same at the
    // right edge.
    int64_t y1 = std::min<int64_t>(y0 + 1, src.iHeight - 1);
    float dy = static_cast<float>(y - y0);
    const BYTE* s0 = row_at(srcData, src, y0);
    const BYTE* s1 = row_at(srcData, src, y1);
    BYTE* d = row_at(dstData, dst, i);
    for (int64_t j = 0; j < dst.iWidth; ++j) {
      double x = fx * j;
      int64_t x0 = std::min<int64_t>(static_cast<int64_t>(x), src.iWidth - 1);
      int64_t x1 = std::min<int64_t>(x0 + 1, src.iWidth - 1);
      float dx = static_cast<float>(x - x0);
      for (int c = 0; c < bpp; ++c) {
        float v = dx * dy * s1[x1 * bpp + c] + dx * (1 - dy) * s0[x1 * bpp + c] +
                  (1 - dx) * (1 - dy) * s0[x0 * bpp + c] + dy * (1 - dx) * s1[x0 * bpp + c];
        // The four weights add up to 1, so the clamp only catches float rounding; the cast drops
        // the fraction.
        d[j * bpp + c] = static_cast<BYTE>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return 0;
}

// With the first row on top, 90 turns counter-clockwise, the source's first row becoming the left
// column read upwards, and 270 turns clockwise. Pixels are written while others are still to be
// read, so the two buffers must not overlap.
int WINAPI RotationImg(int angle, ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData) {
  if (angle != 90 && angle != 180 && angle != 270) return 1;
  if (!srcData || !dstData) return 1;
  const int bits = src.iBitsPerPixel;
  if (bits != 1 && bits != 8 && bits != 24 && bits != 32) return 0;
  // The destination must have exactly the rotated size: every position the
  // turn computes from it then lies inside both buffers.
  const bool quarter = angle != 180;
  if (!walkable(src, bits) || !walkable(dst, bits)) return 1;
  if ((quarter ? dst.iWidth != src.iHeight || dst.iHeight != src.iWidth
               : dst.iWidth != src.iWidth || dst.iHeight != src.iHeight))
    return 1;
  const int64_t W = dst.iWidth, H = dst.iHeight;
  if (bits == 1) {
    if (!quarter) {
      for (int64_t y = 0; y < src.iHeight; ++y) {
        const BYTE* s = row_at(srcData, src, y);
        BYTE* d = row_at(dstData, dst, H - 1 - y);
        // Clear bits are written as well, so unlike the quarter turns this does not depend on what
        // the destination held.
        for (int64_t x = 0; x < src.iWidth; ++x) set_bit(d, W - 1 - x, get_bit(s, x));
      }
      return 0;
    }
    // Every bit of every source byte, padding included; only set bits are
    // carried, so the caller clears the destination.
    for (int64_t r = 0; r < src.iHeight; ++r) {
      const BYTE* s = row_at(srcData, src, r);
      for (int64_t k = 0; k < src.iLineBytes; ++k) {
        if (!s[k]) continue;
        for (int b = 0; b < 8; ++b) {
          if (!((s[k] << b) & 0x80)) continue;
          int64_t c = k * 8 + b;
          int64_t x = angle == 90 ? r : W - 1 - r;
          int64_t y = angle == 90 ? H - 1 - c : c;
          // H equals the source width, so padding bits land outside and are dropped: with width
          // 10, bit 12 gives y = -3 for 90 and y = 12 for 270.
          if (y < 0 || y >= H) continue;
          set_bit(row_at(dstData, dst, y), x, true);
        }
      }
    }
    return 0;
  }
  const int p = bits / 8;
  if (!quarter) {
    for (int64_t y = 0; y < src.iHeight; ++y) {
      const BYTE* s = row_at(srcData, src, y);
      BYTE* d = row_at(dstData, dst, H - 1 - y);
      for (int64_t x = 0; x < src.iWidth; ++x) std::memcpy(d + (W - 1 - x) * p, s + x * p, p);
    }
    return 0;
  }
  // Quarter turns walk the destination in tiles of 64 x 64 pixels.
  for (int64_t ty = 0; ty < H; ty += 64) {
    for (int64_t tx = 0; tx < W; tx += 64) {
      // Neighbouring destination pixels come from different source rows, so a tile limits how many
      // rows are in use at once. The last tile is cut at the edge: H = 100 gives rows 0 to 63 and
      // 64 to 99.
      const int64_t ey = std::min(H, ty + 64), ex = std::min(W, tx + 64);
      for (int64_t y = ty; y < ey; ++y) {
        BYTE* d = row_at(dstData, dst, y);
        for (int64_t x = tx; x < ex; ++x) {
          // 90: source column H-1-y of row x; 270: source column y of row W-1-x.
          const BYTE* s = angle == 90 ? row_at(srcData, src, x) + (H - 1 - y) * p
                                      : row_at(srcData, src, W - 1 - x) + y * p;
          std::memcpy(d + x * p, s, p);
        }
      }
    }
  }
  return 0;
}

}  // extern "C"
