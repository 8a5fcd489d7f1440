// What the effect library's sources share: the descriptor checks, the curve
// machinery and the fixed halftone tables.
#pragma once

#include <tamrin/tamrin.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace tamrin {

// ---- process-wide settings ----
extern std::atomic<int> g_rgbOrder;       // 1 when loaded
extern std::atomic<int> g_grayPreview;    // 0 when loaded

// ---- descriptor checks ----
// The rows the descriptor names can be walked without leaving the buffer it
// describes: no negative size, each row long enough for its pixels, and the
// whole within 2 GiB, so that no offset computed from it overflows.
inline bool walkable(const ImageInfo& im, int bits) {
  if (im.iHeight < 0 || im.iWidth < 0 || im.iLineBytes < 0 || bits <= 0) return false;
  int64_t need = (int64_t{im.iWidth} * bits + 7) / 8;
  if (need > im.iLineBytes) return false;
  return int64_t{im.iHeight} * im.iLineBytes <= INT32_MAX;
}
inline bool walkable(const ImageInfo& im) { return walkable(im, im.iBitsPerPixel); }

inline BYTE* row_at(BYTE* data, const ImageInfo& im, int64_t r) { return data + r * im.iLineBytes; }

// ---- the curve machinery ----
using Curve = std::array<BYTE, 256>;

// Truncated toward zero and limited to 0..255; NaN gives 0.
inline int to_byte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<int>(v);
}

void identity(Curve& c);
// k[i] = l[k[i]]: the table acts on the result of what the curve already does.
void apply_table(Curve& k, const Curve& l);
// The quadratic Bezier ordinate at x through (x0,y0), (x1,y1), (x2,y2), rounded and clamped.
int bezier(double x, double x0, double y0, double x1, double y1, double x2, double y2);
void brightness_table(int value, Curve& t);
void contrast_table(int value, Curve& t);
// The brightness and contrast pair applied to a curve.
void apply_pair(Curve& k, int brightness, int contrast);
// Maps the first byte of each pixel through c1 and, for 24 bits, the second
// and third through c2 and c3; 1 when the depth or the rows do not fit.
int apply_curves(const ImageInfo& im, BYTE* data, const Curve& c1, const Curve& c2, const Curve& c3);

// ---- fixed tables of the halftone screens ----
struct HalftoneTables {
  BYTE first[128][128];   // the first screen, row by row
  BYTE capped[128][128];  // the second: the first with every value above 253 lowered to 253
  BYTE tone[256];         // the tone curve applied below 300 dpi
};
extern const HalftoneTables kHalftone;

}  // namespace tamrin
