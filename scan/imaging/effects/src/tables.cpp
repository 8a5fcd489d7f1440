// The fixed tables of the halftone screens, computed once at build time.
//
// The first screen orders its 16,384 cells by a recursive dispersed-dot
// pattern and hands out the levels 1 to 255 in that order: 188 levels take 64
// cells, 66 take 65 and level 255 takes 62, so that each level is as evenly
// spread over the screen as the next.
#include "internal.h"

namespace tamrin {
namespace {

// Rank 0..16383 of a cell in the 128 x 128 recursive dispersed-dot order.
constexpr int dispersed_rank(int x, int y) {
  int v = 0;
  for (int k = 0; k < 7; ++k) {
    int xb = (x >> k) & 1, yb = (y >> k) & 1;
    int q = yb ? (xb ? 1 : 3) : (xb ? 2 : 0);
    v = v * 4 + q;
  }
  return v;
}

// Cells of each level, in level order.
constexpr int level_cells(int level) {
  if (level == 255) return 62;
  return (level * 66 / 254 != (level - 1) * 66 / 254) ? 65 : 64;
}

constexpr HalftoneTables make_screens() {
  HalftoneTables s{};
  BYTE level_of_rank[16384] = {};
  int rank = 0;
  for (int level = 1; level <= 255; ++level)
    for (int n = level_cells(level); n > 0; --n) level_of_rank[rank++] = static_cast<BYTE>(level);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      BYTE v = level_of_rank[dispersed_rank(x, y)];
      s.first[y][x] = v;
      s.capped[y][x] = v > 253 ? 253 : v;
    }
  // Black up to 38, a straight rise to white at 230, white from there on.
  for (int i = 0; i < 256; ++i) s.tone[i] = static_cast<BYTE>(i <= 38 ? 0 : i >= 230 ? 255 : (i - 38) * 255 / 192);
  return s;
}

static_assert([] {
  int n = 0;
  for (int level = 1; level <= 255; ++level) n += level_cells(level);
  return n;
}() == 16384);

}  // namespace

constinit const HalftoneTables kHalftone = make_screens();

}  // namespace tamrin
