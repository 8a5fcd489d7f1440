// The curve machinery of the curve-based effects: Bezier ordinates, the
// brightness and contrast tables and their application to an image.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamrin {

std::atomic<int> g_rgbOrder{1};
std::atomic<int> g_grayPreview{0};

void identity(Curve& c) {
  for (int i = 0; i < 256; ++i) c[i] = static_cast<BYTE>(i);
}

void apply_table(Curve& k, const Curve& l) {
  for (auto& v : k) v = l[v];
}

int bezier(double x, double x0, double y0, double x1, double y1, double x2, double y2) {
  double e = x0 - 2 * x1 + x2;
  double t;
  if (e != 0) {
    double disc = (x1 - x0) * (x1 - x0) - e * (x0 - x);
    double d = disc > 0 ? std::sqrt(disc) : 0;
    t = ((x0 - x1) + d) / e;
    if (t < 0 || t > 1) t = ((x0 - x1) - d) / e;
  } else {
    t = x0 == x1 ? 0 : (x0 - x) / (2 * x0 - 2 * x1);
  }
  return to_byte((1 - t) * (1 - t) * y0 + 2 * t * (1 - t) * y1 + t * t * y2 + 0.5);
}

namespace {

// value x 1.27, truncated and limited to -127..127 (limited first, so any int is safe).
int scaled(int value) { return static_cast<int>(std::clamp(value * 1.27, -127.0, 127.0)); }

int clamp255(int v) { return std::clamp(v, 0, 255); }

}  // namespace

void brightness_table(int value, Curve& t) {
  int v = scaled(value);
  for (int i = 0; i < 256; ++i) {
    int e;
    if (v < 0)
      e = i <= 127 ? bezier(i, 0, 0, -v, 0, 127, 127 + v) : clamp255(i + v);
    else
      e = i <= 127 ? clamp255(i + v) : bezier(i, 127, 127 + v, 255 - v, 255, 255, 255);
    t[i] = static_cast<BYTE>(e);
  }
}

void contrast_table(int value, Curve& t) {
  int v = scaled(value);
  if (v <= 0) {
    for (int i = 0; i < 256; ++i) t[i] = static_cast<BYTE>(clamp255(127 + (v + 127) * (i - 127) / 127));
    return;
  }
  double h = v / 2.0;
  int x1 = static_cast<int>(64 + h), y1 = static_cast<int>(64 - h);
  int x3 = static_cast<int>(191 - h), y3 = static_cast<int>(191 + h);
  // Four segments, each later one overwriting the entry it shares with the one before.
  for (int i = 0; i <= x1; ++i) t[i] = static_cast<BYTE>(bezier(i, 0, 0, v, 0, x1, y1));
  for (int i = x1; i <= 127; ++i) t[i] = static_cast<BYTE>(bezier(i, x1, y1, 127, 127 - v, 127, 127));
  for (int i = 127; i <= x3; ++i) t[i] = static_cast<BYTE>(bezier(i, 127, 127, 127, 127 + v, x3, y3));
  for (int i = x3; i <= 255; ++i) t[i] = static_cast<BYTE>(bezier(i, x3, y3, 255 - v, 255, 255, 255));
}

void apply_pair(Curve& k, int brightness, int contrast) {
  // B(0) and C(0) are the identity: a zero value costs no table.
  Curve b, c;
  if (brightness) brightness_table(brightness, b);
  if (contrast) contrast_table(contrast, c);
  if (contrast > 0) {
    if (brightness) apply_table(k, b);
    apply_table(k, c);
  } else {
    if (contrast) apply_table(k, c);
    if (brightness) apply_table(k, b);
  }
}

namespace {

// One table widened to one word per entry for each byte place of a 32-bit word, so that a
// word's four lookups merge with ORs and each word costs one load and one store.
struct WideTable {
  uint32_t w[4][256];
  explicit WideTable(const BYTE* t) {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 4; ++k) w[k][i] = uint32_t{t[i]} << (8 * k);
  }
  uint32_t operator()(uint32_t v) const {
    return w[0][v & 0xFF] | w[1][(v >> 8) & 0xFF] | w[2][(v >> 16) & 0xFF] | w[3][v >> 24];
  }
};

// One run of grey pixels (or of bytes that all take one table) through t, four bytes a word.
void map_grey(BYTE* p, size_t n, const BYTE* t, const WideTable& wide) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    uint32_t v0, v1;
    std::memcpy(&v0, p + j, 4);
    std::memcpy(&v1, p + j + 4, 4);
    v0 = wide(v0);
    v1 = wide(v1);
    std::memcpy(p + j, &v0, 4);
    std::memcpy(p + j + 4, &v1, 4);
  }
  for (; j < n; ++j) p[j] = t[p[j]];
}

// One run of three-byte pixels, the bytes through t1, t2 and t3 in turn.
void map_colour(BYTE* p, size_t n, const BYTE* t1, const BYTE* t2, const BYTE* t3) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4, p += 12) {
    BYTE a0 = t1[p[0]], a1 = t2[p[1]], a2 = t3[p[2]], a3 = t1[p[3]], a4 = t2[p[4]], a5 = t3[p[5]];
    BYTE a6 = t1[p[6]], a7 = t2[p[7]], a8 = t3[p[8]], a9 = t1[p[9]], a10 = t2[p[10]], a11 = t3[p[11]];
    p[0] = a0, p[1] = a1, p[2] = a2, p[3] = a3, p[4] = a4, p[5] = a5;
    p[6] = a6, p[7] = a7, p[8] = a8, p[9] = a9, p[10] = a10, p[11] = a11;
  }
  for (; j < n; ++j, p += 3) {
    p[0] = t1[p[0]];
    p[1] = t2[p[1]];
    p[2] = t3[p[2]];
  }
}

}  // namespace

int apply_curves(const ImageInfo& im, BYTE* data, const Curve& c1, const Curve& c2, const Curve& c3) {
  if (im.iBitsPerPixel != 8 && im.iBitsPerPixel != 24) return 1;
  if (!walkable(im)) return 1;
  // Copies on this stack: the pixel stores cannot alias them.
  BYTE t1[256], t2[256], t3[256];
  std::copy(c1.begin(), c1.end(), t1);
  std::copy(c2.begin(), c2.end(), t2);
  std::copy(c3.begin(), c3.end(), t3);
  const int bpp = im.iBitsPerPixel / 8;
  // Rows without padding are one run.
  const bool packed = int64_t{im.iWidth} * bpp == im.iLineBytes;
  const int64_t runs = packed ? 1 : im.iHeight;
  const size_t n = packed ? size_t(im.iWidth) * size_t(im.iHeight) : size_t(im.iWidth);
  // Three equal curves treat a colour run as bytes that all take one table.
  if (bpp == 1 || (c1 == c2 && c2 == c3)) {
    const WideTable wide(t1);
    for (int64_t r = 0; r < runs; ++r) map_grey(row_at(data, im, r), n * size_t(bpp), t1, wide);
    return 0;
  }
  for (int64_t r = 0; r < runs; ++r) map_colour(row_at(data, im, r), n, t1, t2, t3);
  return 0;
}

}  // namespace tamrin
