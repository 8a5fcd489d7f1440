// Area fills, paths, cosmetic lines and glyph text.
#include <cmath>

#include <winp/base.h>

#include "ddi/engine.h"

using namespace winp::ddi_impl;

namespace {

// Fills [x0, x1) of row y wherever the clip lets it through.
void clipped_span(const std::vector<RECTL>& rects, const View& v, LONG y, LONG x0, LONG x1, const BrushPix& b,
                  uint32_t rop3) {
  // Each rect draws its own part of the span, so where two rects overlapped, a rop that reads the
  // destination would be applied twice to the shared pixels.
  for (const RECTL& r : rects) {
    if (y < r.top || y >= r.bottom) continue;
    LONG a = std::max(x0, r.left), e = std::min(x1, r.right);
    if (a < e) fill_span(v, y, a, e, b, rop3);
  }
}

void fill_rect(const std::vector<RECTL>& rects, const View& v, const RECTL& rc, const BrushPix& b, uint32_t rop3) {
  // Works rect by rect, then row by row, so fill_span gets only the part inside both the target
  // and that clip rect.
  RECTL n = normalized(rc), part;
  for (const RECTL& r : rects)
    if (intersect(r, n, part))
      for (LONG y = part.top; y < part.bottom; ++y) fill_span(v, y, part.left, part.right, b, rop3);
}

// The figures of a path with its curves flattened, each with its closed flag.
struct Figure {
  // In 28.4 fixed point, sixteen units to the pixel. The first point is the figure's start; the
  // list stays empty when the starting record had no points.
  std::vector<POINTFIX> pts;
  // Read only when stroking; fill_figures joins the last point to the first either way.
  bool closed = false;
};

// Appends the points for t = 1/n up to 1. The start p0 is not appended, so it must already be the
// last point of out. It is taken by value because the caller passes out.back(), a reference that
// push_back could invalidate.
void flatten_bezier(std::vector<POINTFIX>& out, POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3) {
  auto dist = [](POINTFIX a, POINTFIX b) { return std::hypot((double)(b.x - a.x), (double)(b.y - a.y)) / 16.0; };
  double len = dist(p0, p1) + dist(p1, p2) + dist(p2, p3);
  // The control polygon, measured in pixels, is at least as long as the curve. A length of 100
  // gives sqrt(100) * 2 = 20 segments; a curve collapsed to one point still gets one, and very
  // long curves stop at 256.
  int n = std::clamp((int)std::ceil(std::sqrt(len) * 2), 1, 256);
  for (int i = 1; i <= n; ++i) {
    double t = (double)i / n, u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    out.push_back(POINTFIX{(FIX)std::lround(a * p0.x + b * p1.x + c * p2.x + d * p3.x),
                           (FIX)std::lround(a * p0.y + b * p1.y + c * p2.y + d * p3.y)});
  }
}

// Reads the records directly rather than through PATHOBJ_bEnum, so a driver's enumeration position
// is left alone.
bool figures_of(PATHOBJ* ppo, std::vector<Figure>& figs) {
  Path* p = static_cast<Path*>(lookup(ppo, Kind::Path));
  if (!p) return fail(ERROR_INVALID_PARAMETER);
  for (const PathRec& r : p->recs) {
    size_t i = 0;
    // A record without the begin flag carries on the last figure, which is how PathBuilder::build
    // splits a figure that mixes lines and curves. Only a record that begins a figure holds the
    // start point, so only there does i skip one.
    if ((r.flags & PD_BEGINSUBPATH) || figs.empty()) {
      figs.emplace_back();
      if (!r.pts.empty()) figs.back().pts.push_back(r.pts[0]);
      i = 1;
    }
    Figure& f = figs.back();
    if (f.pts.empty()) continue;
    if (r.flags & PD_BEZIERS) {
      // Each triple is two control points and an end point, and starts where the figure currently
      // ends. One or two leftover points are ignored.
      for (; i + 2 < r.pts.size(); i += 3) flatten_bezier(f.pts, f.pts.back(), r.pts[i], r.pts[i + 1], r.pts[i + 2]);
    } else {
      for (; i < r.pts.size(); ++i) f.pts.push_back(r.pts[i]);
    }
    if ((r.flags & PD_ENDSUBPATH) && (r.flags & PD_CLOSEFIGURE)) f.closed = true;
  }
  return true;
}

// Always stored with y0 < y1; dir keeps the original direction, 1 for increasing y and -1 for
// decreasing y.
struct Edge {
  double x0, y0, x1, y1;
  int dir;
};

// Scan-converts the figures (closed implicitly) with pixel sample points on whole coordinates: a
// pixel is inside when its point is, left and top edges included, right and bottom excluded.
void fill_figures(const std::vector<Figure>& figs, bool winding, const View& v, const std::vector<RECTL>& rects,
                  const BrushPix& b, uint32_t rop3) {
  std::vector<Edge> edges;
  double ymin = 1e300, ymax = -1e300;
  for (const Figure& f : figs) {
    size_t n = f.pts.size();
    if (n < 2) continue;
    for (size_t i = 0; i < n; ++i) {
      POINTFIX a = f.pts[i], c = f.pts[(i + 1) % n];
      // A horizontal edge adds no crossing, and the slope division below would divide by zero.
      if (a.y == c.y) continue;
      Edge e = a.y < c.y ? Edge{(double)a.x, (double)a.y, (double)c.x, (double)c.y, 1}
                         : Edge{(double)c.x, (double)c.y, (double)a.x, (double)a.y, -1};
      edges.push_back(e);
      ymin = std::min(ymin, e.y0);
      ymax = std::max(ymax, e.y1);
    }
  }
  if (edges.empty()) return;
  // Starts as an inverted range that each rect widens, so without rects no row is visited.
  LONG clip_top = v.cy, clip_bottom = 0;
  for (const RECTL& r : rects) {
    clip_top = std::min(clip_top, r.top);
    clip_bottom = std::max(clip_bottom, r.bottom);
  }
  // Row y is sampled at 16 * y, so both limits round up. A square from 16 to 48 in both directions
  // gives rows 1 and 2, and the same rounding of x below gives columns 1 and 2.
  LONG y0 = std::max<LONG>(clip_top, (LONG)std::ceil(ymin / 16));
  LONG y1 = std::min<LONG>(clip_bottom, (LONG)std::ceil(ymax / 16));
  // With the edges ordered by their top, the loop for a row can stop at the first edge that starts
  // below it.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& c) { return a.y0 < c.y0; });
  std::vector<std::pair<double, int>> xs;
  for (LONG y = y0; y < y1; ++y) {
    double sy = 16.0 * y;
    xs.clear();
    for (size_t i = 0; i < edges.size() && edges[i].y0 <= sy; ++i) {
      const Edge& e = edges[i];
      // An edge covers its top y but not its bottom y. A vertex where one edge ends and the next
      // goes on downwards therefore counts once, which keeps the crossings paired.
      if (sy >= e.y1) continue;
      xs.push_back({e.x0 + (sy - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0), e.dir});
    }
    std::sort(xs.begin(), xs.end());
    int wind = 0;
    double start = 0;
    for (const auto& [x, dir] : xs) {
      int before = wind;
      // Two nested squares drawn in the same direction give 1, 2, 1, 0 in winding mode, one span
      // across both. In alternate mode they give 1, 0, 1, 0, two spans with a hole between.
      wind = winding ? wind + dir : wind ^ 1;
      if (before == 0 && wind != 0) {
        start = x;
      } else if (before != 0 && wind == 0) {
        clipped_span(rects, v, y, (LONG)std::ceil(start / 16), (LONG)std::ceil(x / 16), b, rop3);
      }
    }
  }
}

// Cosmetic line from (x0, y0) towards (x1, y1); the end pixel is not drawn.
template <class Plot>
void line_pixels(LONG x0, LONG y0, LONG x1, LONG y1, Plot&& plot) {
  // The differences are taken in 64 bits, since two LONG coordinates can lie further apart than a
  // LONG can hold.
  int64_t dx = std::abs((int64_t)x1 - x0), dy = std::abs((int64_t)y1 - y0);
  int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t n = std::max(dx, dy);
  // Bresenham's error term, halved to centre the steps. From (0, 0) to (3, 1) it starts at 1 and
  // plots (0, 0), (1, 0) and (2, 1). A line of zero length plots nothing.
  int64_t err = (dx > dy ? dx : -dy) / 2;
  LONG x = x0, y = y0;
  for (int64_t i = 0; i < n; ++i) {
    plot(x, y);
    int64_t e2 = err;
    if (e2 > -dx) {
      err -= dy;
      x += sx;
    }
    if (e2 < dy) {
      err += dx;
      y += sy;
    }
  }
}

// Rounds to the nearest pixel with halves going up: 23 gives 1 and 24 gives 2.
inline LONG fix_to_px(FIX v) { return (LONG)((v + 8) >> 4); }

// The plot callback for line_pixels. It keeps references to the view and the brush, so both must
// outlive it.
class LinePainter {
 public:
  LinePainter(const View& v, CLIPOBJ* pco, const BrushPix& b, uint32_t rop3, bool alternate)
      : v_(v), clip_(pco, RECTL{0, 0, v.cx, v.cy}), b_(b), rop_(rop3), mask_(value_mask(v.bpp)), alt_(alternate) {}
  void operator()(LONG x, LONG y) {
    // Counted before the clip test, so hidden pixels use up their turn and the pattern does not
    // shift with the clip.
    bool on = !alt_ || (count_++ % 2) == 0;
    // The bounds test guards get_px and put_px, because lines are not cut to the surface
    // beforehand.
    if (!on || x < 0 || y < 0 || x >= v_.cx || y >= v_.cy || !clip_(x, y)) return;
    uint32_t d = rop_uses_dst(rop_) ? get_px(v_, x, y) : 0;
    // The mask drops bits above the pixel depth, which a rop that inverts would otherwise set.
    put_px(v_, x, y, rop3_eval(rop_, b_.at(x, y), 0, d) & mask_);
  }

 private:
  const View& v_;
  ClipTest clip_;
  const BrushPix& b_;
  uint32_t rop_, mask_;
  bool alt_;
  uint64_t count_ = 0;
};

}  // namespace

BOOL APIENTRY EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  BrushPix b;
  if (!brush_pix(pbo, pptlBrushOrg, pso, v, b)) return FALSE;
  RECTL all{0, 0, v.cx, v.cy};
  std::vector<RECTL> rects = clip_rects(pco, all);
  fill_rect(rects, v, all, b, mix_to_rop3(mix));
  return TRUE;
}

BOOL APIENTRY EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                          FLONG flOptions) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  if (!ppo) return fail(ERROR_INVALID_PARAMETER);
  std::vector<Figure> figs;
  if (!figures_of(ppo, figs)) return FALSE;
  BrushPix b;
  if (!brush_pix(pbo, pptlBrushOrg, pso, v, b)) return FALSE;
  std::vector<RECTL> rects = clip_rects(pco, RECTL{0, 0, v.cx, v.cy});
  // Nothing visible counts as success, but only after the path and brush have been checked.
  if (rects.empty()) return TRUE;
  fill_figures(figs, (flOptions & FP_WINDINGMODE) != 0, v, rects, b, mix_to_rop3(mix));
  return TRUE;
}

BOOL APIENTRY EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* /*pxo*/, BRUSHOBJ* pbo,
                            POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  if (!ppo) return fail(ERROR_INVALID_PARAMETER);
  std::vector<Figure> figs;
  if (!figures_of(ppo, figs)) return FALSE;
  BrushPix b;
  if (!brush_pix(pbo, pptlBrushOrg, pso, v, b)) return FALSE;
  if (plineattrs && (plineattrs->fl & LA_GEOMETRIC))
    winp::warn_once("EngStrokePath: geometric lines are drawn one pixel wide");
  if (plineattrs && (plineattrs->fl & LA_STYLED)) winp::warn_once("EngStrokePath: styled lines are drawn solid");
  // One painter serves the whole path, so the alternate pattern runs on across segments and
  // figures instead of restarting.
  LinePainter paint(v, pco, b, mix_to_rop3(mix), plineattrs && (plineattrs->fl & LA_ALTERNATE));
  for (const Figure& f : figs) {
    size_t n = f.pts.size();
    // Each segment omits its end pixel and the next one draws it, so a joint is not drawn twice,
    // which matters for XOR mixes. The last pixel of an open figure stays undrawn.
    for (size_t i = 0; i + 1 < n; ++i)
      line_pixels(fix_to_px(f.pts[i].x), fix_to_px(f.pts[i].y), fix_to_px(f.pts[i + 1].x), fix_to_px(f.pts[i + 1].y),
                  paint);
    if (f.closed && n > 1)
      line_pixels(fix_to_px(f.pts[n - 1].x), fix_to_px(f.pts[n - 1].y), fix_to_px(f.pts[0].x), fix_to_px(f.pts[0].y),
                  paint);
  }
  return TRUE;
}

BOOL APIENTRY EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                                   LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                                   FLONG flOptions) {
  // The fill goes first so that the outline lies on top. If the stroke then fails, the fill
  // remains on the surface. Both use the same mix.
  if (!EngFillPath(pso, ppo, pco, pboFill, pptlBrushOrg, mixFill, flOptions)) return FALSE;
  return EngStrokePath(pso, ppo, pco, pxo, pboStroke, pptlBrushOrg, plineattrs, mixFill);
}

BOOL APIENTRY EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                        RECTL* /*prclBounds*/, MIX mix) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  BrushPix b;
  if (!brush_pix(pbo, nullptr, pso, v, b)) return FALSE;
  LinePainter paint(v, pco, b, mix_to_rop3(mix), false);
  line_pixels(x1, y1, x2, y2, paint);
  return TRUE;
}

BOOL APIENTRY EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* /*pfo*/, CLIPOBJ* pco, RECTL* prclExtra,
                         RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
  View v;
  if (!view_of(pso, v)) return FALSE;
  if (!pstro) return fail(ERROR_INVALID_PARAMETER);
  std::vector<RECTL> rects = clip_rects(pco, RECTL{0, 0, v.cx, v.cy});
  if (prclOpaque) {
    BrushPix ob;
    if (!brush_pix(pboOpaque, pptlOrg, pso, v, ob)) return FALSE;
    // The background is copied whatever the mix, and before the glyphs so that they land on top of
    // it.
    fill_rect(rects, v, *prclOpaque, ob, ROP3_PATCOPY);
  }
  // Without a foreground brush only the opaque rectangle is drawn; the glyphs and extra rectangles
  // are skipped.
  bool have_fore = pboFore != nullptr;
  BrushPix fb;
  if (have_fore && !brush_pix(pboFore, pptlOrg, pso, v, fb)) return FALSE;
  uint32_t rop = mix_to_rop3(mix);

  auto draw = [&](const GLYPHPOS* gp, ULONG count) {
    for (ULONG g = 0; g < count; ++g) {
      if (!gp[g].pgdf || !gp[g].pgdf->pgb) continue;
      const GLYPHBITS* gb = gp[g].pgdf->pgb;
      LONG ox = gp[g].ptl.x + gb->ptlOrigin.x, oy = gp[g].ptl.y + gb->ptlOrigin.y;
      LONG cx = gb->sizlBitmap.cx, cy = gb->sizlBitmap.cy;
      // Glyph rows are packed to whole bytes without further padding, so a width of 10 takes 2
      // bytes.
      size_t stride = ((size_t)std::max<LONG>(cx, 0) + 7) / 8;
      for (LONG r = 0; r < cy; ++r) {
        const BYTE* row = gb->aj + (size_t)r * stride;
        auto bit = [row](LONG c) { return (row[c >> 3] >> (7 - (c & 7))) & 1; };
        LONG c = 0;
        while (c < cx) {
          // Whole empty and whole full bytes at once: big glyphs are mostly one or the other.
          while (c < cx) {
            // This may step past cx in the last byte, which holds only padding there; the check
            // after the loop then ends the row.
            if ((c & 7) == 0 && row[c >> 3] == 0) {
              c += 8;
              continue;
            }
            if (bit(c)) break;
            ++c;
          }
          if (c >= cx) break;
          LONG start = c;
          while (c < cx) {
            // Unlike the empty skip, a full byte must fit wholly inside the width, or the run
            // would include padding. For width 10 and bytes FF C0, c jumps to 8, then goes bit by
            // bit to 10.
            if ((c & 7) == 0 && c + 8 <= cx && row[c >> 3] == 0xFF) {
              c += 8;
              continue;
            }
            if (!bit(c)) break;
            ++c;
          }
          clipped_span(rects, v, oy + r, ox + start, ox + c, fb, rop);
        }
      }
    }
  };
  if (have_fore && pstro->cGlyphs) {
    if (pstro->pgp) {
      draw(pstro->pgp, pstro->cGlyphs);
    } else {
      STROBJ_vEnumStart(pstro);
      BOOL more;
      // The last batch arrives together with a FALSE result, so each batch is drawn before the
      // result is tested.
      do {
        ULONG c = 0;
        GLYPHPOS* gp = nullptr;
        more = STROBJ_bEnum(pstro, &c, &gp);
        if (gp) draw(gp, c);
      } while (more);
    }
  }
  if (prclExtra && have_fore) {
    // The list has no count; a rectangle of four zeros ends it.
    for (const RECTL* r = prclExtra; r->left || r->top || r->right || r->bottom; ++r) fill_rect(rects, v, *r, fb, rop);
  }
  return TRUE;
}
