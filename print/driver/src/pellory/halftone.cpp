// Halftoning: the grey sheet to the printer's bits, one bit per pixel at 600 dpi or two bits per
// pixel in the 1200-dpi mode, by the driver's 16 x 16 threshold matrix.
#include "halftone.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellory {

// Thresholds run from 1 to 255 with no 0. In the one-bit mode a pixel prints when its grey is
// below the threshold, so black prints in every cell and white in none. The matrix is two 8 x 8
// blocks set in a checkerboard, so a changed value must change in both copies.
const BYTE HalftoneMatrix[16][16] = {
    {6, 82, 233, 254, 251, 226, 70, 5, 7, 85, 235, 255, 252, 228, 73, 5},
    {55, 121, 165, 218, 211, 152, 114, 49, 57, 122, 167, 220, 213, 156, 115, 47},
    {199, 134, 105, 41, 27, 95, 126, 192, 202, 136, 107, 45, 31, 97, 123, 190},
    {243, 180, 18, 3, 1, 13, 172, 238, 244, 182, 19, 3, 1, 12, 170, 237},
    {248, 222, 65, 4, 10, 79, 232, 253, 250, 224, 67, 4, 9, 76, 230, 252},
    {208, 145, 109, 53, 62, 119, 162, 216, 210, 149, 112, 51, 59, 117, 159, 215},
    {22, 88, 131, 197, 206, 142, 102, 38, 24, 91, 128, 195, 204, 139, 100, 34},
    {2, 16, 177, 241, 247, 187, 21, 2, 1, 15, 175, 240, 245, 185, 20, 2},
    {7, 85, 235, 255, 252, 228, 73, 5, 6, 82, 233, 254, 251, 226, 70, 5},
    {57, 122, 167, 220, 213, 156, 115, 47, 55, 121, 165, 218, 211, 152, 114, 49},
    {202, 136, 107, 45, 31, 97, 123, 190, 199, 134, 105, 41, 27, 95, 126, 192},
    {244, 182, 19, 3, 1, 12, 170, 237, 243, 180, 18, 3, 1, 13, 172, 238},
    {250, 224, 67, 4, 9, 76, 230, 252, 248, 222, 65, 4, 10, 79, 232, 253},
    {210, 149, 112, 51, 59, 117, 159, 215, 208, 145, 109, 53, 62, 119, 162, 216},
    {24, 91, 128, 195, 204, 139, 100, 34, 22, 88, 131, 197, 206, 142, 102, 38},
    {1, 15, 175, 240, 245, 185, 20, 2, 2, 16, 177, 241, 247, 187, 21, 2},
};

// Ink left after the threshold, sorted into the four values a two-bit pixel can hold.
BYTE HalftoneLevel(int v) {
  if (v <= 0) return 0;
  if (v <= 23) return 1;
  if (v <= 63) return 2;
  return 3;
}

namespace {

size_t Pixels(LONG width, LONG height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

// Bit order reversal of a byte: the engine's compare masks put the leftmost pixel in bit 0.
struct ReverseTable {
  BYTE v[256];
  ReverseTable() {
    for (int i = 0; i < 256; ++i) {
      BYTE r = 0;
      // Bit b moves to bit 7 - b: 0x03, the two leftmost pixels of a mask, becomes 0xC0.
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= static_cast<BYTE>(0x80 >> b);
      v[i] = r;
    }
  }
};
const ReverseTable kReverse;

// Level of every grey value at every matrix cell, for the 1200-dpi mode.
struct LevelTable {
  BYTE v[16][16][256];
  LevelTable() {
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        for (int p = 0; p < 256; ++p) {
          int t = HalftoneMatrix[r][c];
          // Black skips the threshold and gets level 3 everywhere; by the formula a cell of 233
          // would leave 22, only level 1. Grey 200 at threshold 5 leaves 50, level 2, and at 82 it
          // is clamped to 0.
          int value = p == 0 ? 255 : std::max(0, 255 - p - t);
          v[r][c][p] = HalftoneLevel(value);
        }
  }
};
// Built at the first 1200-dpi page and kept for the life of the process.
const LevelTable& Levels() {
  static const LevelTable* table = new LevelTable();
  return *table;
}

}  // namespace

// The bitmap must hold height rows, each rounded up to whole bytes. The result is 0 for refused
// arguments and finished pages alike.
DWORD HalftonePage(const BYTE* grey, LONG width, LONG height, BYTE* bitmap, LONG print_quality) {
  if (!grey || !bitmap || width <= 0 || height <= 0) return 0;
  if (print_quality == 1200) {
    const LevelTable& lv = Levels();
    size_t row_bytes = (static_cast<size_t>(width) + 3) / 4;
    for (LONG y = 0; y < height; ++y) {
      const BYTE* in = grey + Pixels(width, y);
      BYTE* out = bitmap + row_bytes * y;
      const auto& table = lv.v[y & 15];
      for (LONG x = 0; x < width; x += 4) {
        BYTE b = 0;
        for (LONG i = 0; i < 4; ++i) {
          // Pixels past the right edge stay blank: a width of 5 takes two bytes, the second with
          // one real pixel in its top two bits.
          BYTE level = x + i < width ? table[(x + i) & 15][in[x + i]] : 0;
          b = static_cast<BYTE>(b | (level << (6 - 2 * i)));
        }
        out[x / 4] = b;
      }
    }
    return 0;
  }
  size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  for (LONG y = 0; y < height; ++y) {
    const BYTE* in = grey + Pixels(width, y);
    BYTE* out = bitmap + row_bytes * y;
    const BYTE* t = HalftoneMatrix[y & 15];
    LONG x = 0;
#if defined(__SSE2__)
    // SSE2 compares bytes only as signed. Flipping the top bit keeps the unsigned order: 100 and
    // 200 become -28 and 72.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i tv = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)), bias);
    for (; x + 16 <= width; x += 16) {
      __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)), bias);
      int m = _mm_movemask_epi8(_mm_cmplt_epi8(p, tv));
      out[x / 8] = kReverse.v[m & 0xFF];
      out[x / 8 + 1] = kReverse.v[(m >> 8) & 0xFF];
    }
#endif
    // Takes the columns left over from the blocks of 16, or the whole row without SSE2. At width
    // 20 it starts at 16 and fills the top four bits of the third byte.
    for (; x < width; x += 8) {
      BYTE b = 0;
      for (LONG i = 0; i < 8 && x + i < width; ++i)
        if (in[x + i] < t[(x + i) & 15]) b = static_cast<BYTE>(b | (0x80 >> i));
      out[x / 8] = b;
    }
  }
  return 0;
}

}  // namespace pellory
