// The adjustment exports: brightness and contrast, gamma, colour curves,
// descreen, fading correction, threshold and halftone.
#include "internal.h"

#include <win/kernel/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace tamrin;

namespace {

// The tone pre-curves of ChangeGamma (the pieces do not join smoothly).
int colour_precurve(int i) {
  double v;
  if (i < 50)
    v = i * 326.56441 / (i + 223.04027);
  else if (i < 160)
    v = 1.3679907 * i + 1.3433091 - 0.0028273626 * i * i + 9.1069919e-06 * i * i * i;
  else
    v = 382.17813 - 0.2533356 * i - 3965432.2 / (double(i) * i);
  return to_byte(v);
}

int grey_precurve(int i) {
  double v = i < 80 ? 1.8279807 * i + 0.56917985 - 0.015226293 * i * i + 0.00013340606 * i * i * i
                    : 1.4804465 * i + 2.4442346 - 0.0024925889 * i * i + 5.6432708e-06 * i * i * i;
  return to_byte(v);
}

// The four fixed kinds of ColorCurse_Ajust; any other kind leaves the curve alone.
bool curve_kind(int kind, Curve& t) {
  switch (kind) {
    case 1:
      for (int i = 0; i < 256; ++i) t[i] = static_cast<BYTE>(to_byte(i * 307.24079 / (i + 57.375479) + 0.5));
      return true;
    case 2:
      for (int i = 0; i < 256; ++i)
        t[i] = static_cast<BYTE>(to_byte(0.0015186405 * i * i + 0.60740167 * i + 1.6013889 + 0.5));
      return true;
    case 3:
      for (int i = 0; i <= 78; ++i) t[i] = static_cast<BYTE>(bezier(i, 0, 0, 58, 0, 78, 38));
      for (int i = 78; i <= 172; ++i) t[i] = static_cast<BYTE>(38 + (187 * (i - 78)) / 94);
      for (int i = 172; i <= 255; ++i) t[i] = static_cast<BYTE>(bezier(i, 172, 225, 187, 255, 255, 255));
      return true;
    case 4:
      for (int i = 0; i < 256; ++i) t[i] = static_cast<BYTE>(255 - i);
      return true;
    default:
      return false;
  }
}

void apply_kind(Curve& k, int kind) {
  Curve t;
  if (curve_kind(kind, t)) apply_table(k, t);
}

// The same kind on top of all three curves, its table made once.
void apply_kind_all(Curve (&c)[3], int kind) {
  Curve t;
  if (curve_kind(kind, t))
    for (auto& k : c) apply_table(k, t);
}

// The descreen's smoothing of N independent lanes (rows or channels) at once,
// `step` bytes from one pixel to the next. Each window reads the buffer as it
// stands, so the two left neighbours of a centre are already new.
template <int N>
void smooth_lanes(BYTE* const (&lanes)[N], int step, int w) {
  // Local copies: the pixel stores cannot alias them.
  BYTE* lane[N];
  unsigned m2[N], m1[N], c0[N], p1[N];
  for (int k = 0; k < N; ++k) {
    lane[k] = lanes[k];
    m2[k] = lane[k][0];
    m1[k] = lane[k][step];
    c0[k] = lane[k][2 * step];
    p1[k] = lane[k][3 * step];
  }
  for (int x = 2; x <= w - 3; ++x) {
    for (int k = 0; k < N; ++k) {
      unsigned p2 = lane[k][(x + 2) * step];
      // The part of the window that is not new yet first, so the wait on the left neighbour is short.
      unsigned v = (2 * m1[k] + (m2[k] + 3 * c0[k] + 2 * p1[k] + p2)) / 9;
      lane[k][x * step] = static_cast<BYTE>(v);
      m2[k] = m1[k];
      m1[k] = v;
      c0[k] = p1[k];
      p1[k] = p2;
    }
  }
}

// The fading correction of one row for the stretch factor P / Q, in integers.
// With the bytes hi and lo (d = hi - lo) the saturation is d / den, den being
// hi + lo below half lightness and 510 - hi - lo above it, so V = vn / vd is
// (den - d) / d from a saturation of 0.65 on and 7 / 13 below it, and each
// byte comes out as floor(Num / D) with D = 2 vd Q and Num linear in the byte.
// Num stays below 2^24 and D at most 5100, so the float quotient of the two
// exact integers never crosses the next integer: truncating it is exact, and
// the loop vectorises once the pixels are split into their three bytes.
template <int P, int Q>
void fade_block(int (&b)[3][64], int n) {
  for (int j = 0; j < n; ++j) {
    const int b0 = b[0][j], b1 = b[1][j], b2 = b[2][j];
    const int hi = std::max(std::max(b0, b1), b2), lo = std::min(std::min(b0, b1), b2);
    const int d = hi - lo, sum = hi + lo;
    const int den = sum < 255 ? sum : 510 - sum;
    // Plain selects throughout, so that the loop has no branch to stop the vectoriser.
    const bool pushed = (d > 0) & (20 * d >= 13 * den);
    const int vn = pushed ? den - d : 7, vd = pushed ? d : 13;
    const int alpha = 2 * P * (vd + vn), beta = 254 * vd * (Q - P) - P * vn * sum;
    const float rd = float(2 * vd * Q);
    const bool grey = d == 0;
    const int n0 = std::max(alpha * b0 + beta, 0), n1 = std::max(alpha * b1 + beta, 0),
              n2 = std::max(alpha * b2 + beta, 0);
    const int o0 = std::min(static_cast<int>(float(n0) / rd), 255), o1 = std::min(static_cast<int>(float(n1) / rd), 255),
              o2 = std::min(static_cast<int>(float(n2) / rd), 255);
    b[0][j] = grey ? b0 : o0;  // grey stays grey
    b[1][j] = grey ? b1 : o1;
    b[2][j] = grey ? b2 : o2;
  }
}

template <int P, int Q>
void fade_row(BYTE* p, int w) {
  int b[3][64];
  for (int j0 = 0; j0 < w; j0 += 64) {
    const int n = std::min(64, w - j0);
    BYTE* q = p + ptrdiff_t(j0) * 3;
    for (int j = 0; j < n; ++j)
      for (int c = 0; c < 3; ++c) b[c][j] = q[3 * j + c];
    fade_block<P, Q>(b, n);
    for (int j = 0; j < n; ++j)
      for (int c = 0; c < 3; ++c) q[3 * j + c] = static_cast<BYTE>(b[c][j]);
  }
}

template <int P, int Q>
void fade_rows(const ImageInfo& info, BYTE* data) {
  for (int64_t r = 0; r < info.iHeight; ++r) fade_row<P, Q>(row_at(data, info, r), info.iWidth);
}

// Sums of the smoothing window (at most 9 * 255) divided by 9 as a multiply
// and a shift, which vectorises.
constexpr unsigned div9(unsigned s) { return (s * 7282u) >> 16; }
static_assert([] {
  for (unsigned s = 0; s <= 9 * 255; ++s)
    if (div9(s) != s / 9) return false;
  return true;
}());

#ifdef __SSE2__
// Transposes 16 rows of 16 bytes: each round interleaves row j with row j + 8,
// which rotates the 8-bit index (row, column) of every byte left by one bit.
inline void transpose16(__m128i (&r)[16]) {
  for (int round = 0; round < 4; ++round) {
    __m128i t[16];
    for (int j = 0; j < 8; ++j) {
      t[2 * j] = _mm_unpacklo_epi8(r[j], r[j + 8]);
      t[2 * j + 1] = _mm_unpackhi_epi8(r[j], r[j + 8]);
    }
    for (int j = 0; j < 16; ++j) r[j] = t[j];
  }
}

// The descreen of 16 G rows at once, whose row bytes (S to a pixel, S = 1 or 3)
// come in chunks into a tile with one line per byte position and one byte per
// row: the rows are then independent vector lanes, while along a row each
// centre waits for the new value S bytes to its left (grey rows take G = 2,
// so that two vectors hide that wait). Each chunk is read from the image
// after the chunk before it was written back, so its two pixels to the left
// are new and everything from its first centre on is old.
template <int S, int G>
void smooth_16_rows(BYTE* const (&row)[16 * G], int w) {
  constexpr int kChunk = 128, kLanes = 16 * G;
  alignas(16) BYTE tile[kChunk + 4 * S][kLanes];
  const int len = w * S;  // at least 16, see the caller
  auto load = [&](int pos, int a) {
    for (int g = 0; g < G; ++g) {
      __m128i r[16];
      for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[16 * g + i] + pos));
      transpose16(r);
      for (int j = 0; j < 16; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(&tile[pos - a + j][16 * g]), r[j]);
    }
  };
  auto store = [&](int pos, int a) {
    for (int g = 0; g < G; ++g) {
      __m128i r[16];
      for (int j = 0; j < 16; ++j) r[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(&tile[pos - a + j][16 * g]));
      transpose16(r);
      for (int i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(row[16 * g + i] + pos), r[i]);
    }
  };
  for (int q0 = 2 * S; q0 < len - 2 * S; q0 += kChunk) {
    const int q1 = std::min(q0 + kChunk, len - 2 * S), b = std::min(q1 + 2 * S, len);
    const int a = std::min(q0 - 2 * S, b - 16);
    // Blocks of 16 positions over [a, b), the last one moved back to end at b;
    // the bytes they write outside the centres are the ones they read.
    for (int pos = a;; pos += 16) {
      load(std::min(pos, b - 16), a);
      if (pos + 16 >= b) break;
    }
    for (int q = q0; q < q1; ++q) {
      BYTE* c = tile[q - a];
      const BYTE *l2 = c - 2 * kLanes * S, *l1 = c - kLanes * S, *r1 = c + kLanes * S, *r2 = c + 2 * kLanes * S;
      for (int k = 0; k < kLanes; ++k)
        c[k] = static_cast<BYTE>(div9(2u * l1[k] + l2[k] + 3u * c[k] + 2u * r1[k] + r2[k]));
    }
    for (int pos = q0;; pos += 16) {
      store(std::min(pos, b - 16), a);
      if (pos + 16 >= q1) break;
    }
  }
}
#endif

// The checks of the one-bit conversions: an 8-bit source whose rows can be
// walked and a 1-bit destination at least as large.
bool one_bit_pair_ok(const ImageInfo& src, const BYTE* s, const ImageInfo& dst, const BYTE* d) {
  if (!s || !d || src.iBitsPerPixel != 8 || dst.iBitsPerPixel != 1) return false;
  if (!walkable(src) || !walkable(dst)) return false;
  return dst.iHeight >= src.iHeight && dst.iWidth >= src.iWidth;
}

// Writes the bits of pixels j0..j0+n-1 (n <= 8, j0 a multiple of 8) into
// their destination byte; the bits not written keep their value.
inline void put_bits(BYTE* drow, int j0, int n, unsigned bits) {
  if (n == 8) {
    drow[j0 >> 3] = static_cast<BYTE>(bits);
    return;
  }
  unsigned mask = (0xFF00u >> n) & 0xFF;
  BYTE& b = drow[j0 >> 3];
  b = static_cast<BYTE>((b & ~mask) | (bits & mask));
}

}  // namespace

extern "C" {

int WINAPI SetRGBorder(int order) {
  g_rgbOrder = order;
  return order;
}

int WINAPI SetGrayPreviewFlag(int flag) {
  g_grayPreview = flag;
  return flag;
}

int WINAPI Change_BrightAndConsent(ImageInfo info, BYTE* data, int brightAll, int brightR, int brightG,
                                   int brightB, int contrastAll, int contrastR, int contrastG, int contrastB) {
  if (!data) return 1;
  if (!brightAll && !brightR && !brightG && !brightB && !contrastAll && !contrastR && !contrastG && !contrastB)
    return 0;
  bool rgb = g_rgbOrder == 1;
  Curve c[3];
  for (auto& k : c) identity(k);
  apply_pair(c[0], rgb ? brightR : brightB, rgb ? contrastR : contrastB);
  apply_pair(c[1], brightG, contrastG);
  apply_pair(c[2], rgb ? brightB : brightR, rgb ? contrastB : contrastR);
  Curve all;
  identity(all);
  apply_pair(all, brightAll, contrastAll);
  for (auto& k : c) apply_table(k, all);
  return apply_curves(info, data, c[0], c[1], c[2]);
}

int WINAPI Curve_BrightAndConsent(int brightness, int contrast, BYTE* table) {
  if (!table) return 1;
  Curve k;
  identity(k);
  apply_pair(k, brightness, contrast);
  std::copy(k.begin(), k.end(), table);
  return 0;
}

int WINAPI ChangeGamma(ImageInfo info, BYTE* data, float gamma) {
  if (!data || !(gamma > 0)) return 1;
  bool colour = info.iBitsPerPixel == 24 && g_grayPreview == 0;
  double e = 1.0 / gamma;
  Curve g;
  for (int i = 0; i < 256; ++i) {
    int p = colour ? colour_precurve(i) : grey_precurve(i);
    g[i] = static_cast<BYTE>(std::min(255.0, std::floor(std::pow(p / 255.0, e) * 255.0 + 0.5)));
  }
  return apply_curves(info, data, g, g, g);
}

int WINAPI ColorCurse_Ajust(ImageInfo info, BYTE* data, int curveAll, int curveR, int curveG, int curveB) {
  if (!data) return 1;
  if (!curveAll && !curveR && !curveG && !curveB) return 0;
  bool rgb = g_rgbOrder != 0;
  Curve c[3];
  for (auto& k : c) identity(k);
  apply_kind(c[0], rgb ? curveR : curveB);
  apply_kind(c[1], curveG);
  apply_kind(c[2], rgb ? curveB : curveR);
  apply_kind_all(c, curveAll);
  return apply_curves(info, data, c[0], c[1], c[2]);
}

int WINAPI Descreen(ImageInfo info, BYTE* data) {
  if (!data) return 1;
  if (info.iBitsPerPixel != 8 && info.iBitsPerPixel != 24) return 0;
  if (!walkable(info)) return 1;
  const int w = info.iWidth;
  if (w < 5) return 0;
  const int64_t h = info.iHeight;
  int64_t r = 0;
#ifdef __SSE2__
  // Rows in groups of 16 (grey 32 first) where a row holds a block of 16
  // bytes; the rows left over go the serial way.
  if (w * (info.iBitsPerPixel / 8) >= 16) {
    if (info.iBitsPerPixel == 8)
      for (; r + 32 <= h; r += 32) {
        BYTE* rows[32];
        for (int k = 0; k < 32; ++k) rows[k] = row_at(data, info, r + k);
        smooth_16_rows<1, 2>(rows, w);
      }
    for (; r + 16 <= h; r += 16) {
      BYTE* rows[16];
      for (int k = 0; k < 16; ++k) rows[k] = row_at(data, info, r + k);
      if (info.iBitsPerPixel == 24)
        smooth_16_rows<3, 1>(rows, w);
      else
        smooth_16_rows<1, 1>(rows, w);
    }
  }
#endif
  // Independent lanes side by side hide the wait of each on its left
  // neighbour: the three channels of a row, or four grey rows.
  if (info.iBitsPerPixel == 24) {
    for (; r < h; ++r) {
      BYTE* a = row_at(data, info, r);
      BYTE* lanes[3] = {a, a + 1, a + 2};
      smooth_lanes<3>(lanes, 3, w);
    }
    return 0;
  }
  for (; r + 4 <= h; r += 4) {
    BYTE* lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = row_at(data, info, r + k);
    smooth_lanes<4>(lanes, 1, w);
  }
  for (; r < h; ++r) {
    BYTE* lanes[1] = {row_at(data, info, r)};
    smooth_lanes<1>(lanes, 1, w);
  }
  return 0;
}

int WINAPI CorrectFading(ImageInfo info, BYTE* data, int level) {
  if (!data) return 1;
  if (level < 1 || level > 3 || info.iBitsPerPixel != 24) return 0;
  if (!walkable(info)) return 1;
  // The stretch factors 1.1, 1.5 and 2.5 as exact fractions.
  switch (level) {
    case 1: fade_rows<11, 10>(info, data); break;
    case 2: fade_rows<3, 2>(info, data); break;
    default: fade_rows<5, 2>(info, data); break;
  }
  return 0;
}

int WINAPI ChangeThreshold(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData, int threshold) {
  if (!one_bit_pair_ok(src, srcData, dst, dstData)) return 1;
  const int w = src.iWidth;
  for (int64_t r = 0; r < src.iHeight; ++r) {
    const BYTE* s = row_at(srcData, src, r);
    BYTE* d = row_at(dstData, dst, r);
    for (int j0 = 0; j0 < w; j0 += 8) {
      int n = std::min(8, w - j0);
      unsigned bits = 0;
      for (int k = 0; k < n; ++k) bits |= unsigned(s[j0 + k] >= threshold) << (7 - k);
      put_bits(d, j0, n, bits);
    }
  }
  return 0;
}

int WINAPI ChangeHalftone(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData, int screen) {
  if (!one_bit_pair_ok(src, srcData, dst, dstData) || src.iStartLine < 0) return 1;
  char line[96];
  std::snprintf(line, sizeof line, "ChangeHalftone(): st_SrcImg.iResolution = %d", src.iResolution);
  OutputDebugStringA(line);
  const auto& m = (screen & 0xFF) == 1 ? kHalftone.capped : kHalftone.first;
  const bool tone = src.iResolution < 300;
  const int w = src.iWidth;
  for (int64_t r = 0; r < src.iHeight; ++r) {
    const BYTE* s = row_at(srcData, src, r);
    BYTE* d = row_at(dstData, dst, r);
    const BYTE* mrow = m[(src.iStartLine + r) % 128];
    for (int j0 = 0; j0 < w; j0 += 8) {
      int n = std::min(8, w - j0);
      unsigned bits = 0;
      for (int k = 0; k < n; ++k) {
        int v = tone ? kHalftone.tone[s[j0 + k]] : s[j0 + k];
        bits |= unsigned(v >= mrow[(j0 + k) & 127]) << (7 - k);
      }
      put_bits(d, j0, n, bits);
    }
  }
  return 0;
}

}  // extern "C"
