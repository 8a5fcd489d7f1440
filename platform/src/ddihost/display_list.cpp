// What a page is drawn with on the host side: grey pictures, paths in 28.4 fixed point, and the
// display list that records a page's drawing calls for the device context to play.
#include "display_list.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace winp::print {

namespace {

// Right and bottom are exclusive, hence the + 1: the points (10, 20) and (4, 25) give {4, 20, 11,
// 26}, and a single point gives a 1 x 1 rectangle instead of an empty one.
RECTL points_bounds(std::initializer_list<POINTL> pts) {
  RECTL r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const POINTL& p : pts) {
    r.left = std::min(r.left, p.x);
    r.top = std::min(r.top, p.y);
    r.right = std::max(r.right, p.x + 1);
    r.bottom = std::max(r.bottom, p.y + 1);
  }
  return r;
}

}  // namespace

// ---- Image, Path ----------------------------------------------------------------------------------

std::shared_ptr<Image> Image::make(LONG width, LONG height, BYTE fill) {
  auto img = std::make_shared<Image>();
  img->width = std::max<LONG>(width, 0);
  img->height = std::max<LONG>(height, 0);
  // Rows are padded to a multiple of 4 bytes, as an 8 bpp engine bitmap wants them: a width of 5
  // gives a stride of 8, a width of 8 stays 8.
  img->stride = (img->width + 3) & ~3;
  img->pixels.assign(static_cast<size_t>(img->stride) * img->height, fill);
  return img;
}

Path& Path::move_to(FIX x, FIX y) {
  ops_.push_back({Op::Move, {{x, y}}});
  return *this;
}
Path& Path::line_to(FIX x, FIX y) {
  ops_.push_back({Op::Line, {{x, y}}});
  return *this;
}
Path& Path::bezier_to(FIX x1, FIX y1, FIX x2, FIX y2, FIX x3, FIX y3) {
  ops_.push_back({Op::Bezier, {{x1, y1}, {x2, y2}, {x3, y3}}});
  return *this;
}
Path& Path::close_figure() {
  ops_.push_back({Op::Close, {}});
  return *this;
}
Path& Path::polygon_px(const std::vector<POINTL>& points) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0)
      move_to_px(points[i].x, points[i].y);
    else
      line_to_px(points[i].x, points[i].y);
  }
  if (!points.empty()) close_figure();
  return *this;
}

// The first point met seeds all four edges, so a path far from the origin does not get (0, 0) into
// its box. With grow 0, x from 24 to 40 (1.5 to 2.5 pixels) gives left 1 and right 4: the ceiling
// 3, plus one because right is exclusive.
RECTL Path::bounds(LONG grow) const {
  bool any = false;
  FIX l = 0, t = 0, r = 0, b = 0;
  for (const Op& op : ops_) {
    int n = op.kind == Op::Bezier ? 3 : op.kind == Op::Close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      const POINTFIX& p = op.p[i];
      if (!any) {
        l = r = p.x;
        t = b = p.y;
        any = true;
      }
      l = std::min(l, p.x);
      t = std::min(t, p.y);
      r = std::max(r, p.x);
      b = std::max(b, p.y);
    }
  }
  // A path without points has an empty box whatever `grow` is, so the clip built from it drops the
  // call.
  if (!any) return RECTL{0, 0, 0, 0};
  // Floor and ceiling of the 28.4 values; a Bezier stays inside its control points' hull.
  return RECTL{(l >> 4) - grow, (t >> 4) - grow, ((r + 15) >> 4) + 1 + grow, ((b + 15) >> 4) + 1 + grow};
}

// Moves the path by whole pixels, turned into 28.4 by the factor 16: a dx of -100 adds -1600 to
// every x. The recorded operations stay as they are, so the same path can be built again for
// another band. The caller owns the result.
PATHOBJ* Path::build(LONG dx, LONG dy) const {
  ddi::PathBuilder pb;
  const FIX fx = dx * 16, fy = dy * 16;
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Op::Move:
        pb.move_to(op.p[0].x + fx, op.p[0].y + fy);
        break;
      case Op::Line:
        pb.line_to(op.p[0].x + fx, op.p[0].y + fy);
        break;
      case Op::Bezier:
        pb.bezier_to(op.p[0].x + fx, op.p[0].y + fy, op.p[1].x + fx, op.p[1].y + fy, op.p[2].x + fx,
                     op.p[2].y + fy);
        break;
      case Op::Close:
        pb.close_figure();
        break;
    }
  }
  return pb.build();
}

// ---- DisplayList ----------------------------------------------------------------------------------

DisplayList::DisplayList() = default;
// The destructor and the moves are defined here because destroying a unique_ptr to a Command needs
// the complete type, which display_list.h supplies.
DisplayList::~DisplayList() = default;
DisplayList::DisplayList(DisplayList&&) noexcept = default;
DisplayList& DisplayList::operator=(DisplayList&&) noexcept = default;

size_t DisplayList::size() const { return commands_.size(); }
void DisplayList::clear() { commands_.clear(); }

namespace {
std::unique_ptr<DisplayList::Command> command(DisplayList::Command::Kind k) {
  auto c = std::make_unique<DisplayList::Command>();
  c->kind = k;
  return c;
}
}  // namespace

// Unlike the other picture calls this one accepts a null picture, for raster operations that need
// a brush or nothing at all. The brush is copied, so the caller's may go once the call returns.
void DisplayList::bit_blt(const RECTL& dst, ROP4 rop, const Brush* brush, ImagePtr src, POINTL src_at) {
  auto c = command(Command::BitBlt);
  c->rect = dst;
  c->rop = rop;
  if (brush) {
    c->has_brush = true;
    c->brush = *brush;
  }
  c->image = std::move(src);
  c->pts[0] = src_at;
  commands_.push_back(std::move(c));
}

void DisplayList::copy_image(ImagePtr src, POINTL at) {
  if (!src) return;
  auto c = command(Command::CopyBits);
  // The size has to be read before `src` is moved from on the next line.
  c->rect = RECTL{at.x, at.y, at.x + src->width, at.y + src->height};
  c->image = std::move(src);
  commands_.push_back(std::move(c));
}

// Records the callback and no pixels: the rows are asked for while the page is played, possibly
// more than once when several bands or passes touch them, so whatever `source` refers to must live
// until then. At least one row per strip is enforced because playing divides by that number.
void DisplayList::copy_strips(POINTL at, LONG width, LONG height, StripSource source, LONG strip_rows) {
  if (!source || width <= 0 || height <= 0) return;
  auto c = command(Command::CopyStrips);
  c->rect = RECTL{at.x, at.y, at.x + width, at.y + height};
  c->strip_rows = std::max<LONG>(strip_rows, 1);
  c->strips = std::move(source);
  commands_.push_back(std::move(c));
}

void DisplayList::stretch_image(ImagePtr src, const RECTL& dst, ULONG mode) {
  if (!src) return;
  auto c = command(Command::Stretch);
  c->rect = dst;
  c->image = std::move(src);
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::plg_image(ImagePtr src, POINTL a, POINTL b, POINTL cc) {
  if (!src) return;
  auto c = command(Command::Plg);
  c->pts[0] = a;
  c->pts[1] = b;
  c->pts[2] = cc;
  // The fourth corner of the parallelogram, b + cc - a. With a (0, 0), b (10, 2) and cc (3, 8) it
  // is (13, 10), and the bounds become {0, 0, 14, 11}.
  const POINTL d{b.x + cc.x - a.x, b.y + cc.y - a.y};
  c->rect = points_bounds({a, b, cc, d});
  c->image = std::move(src);
  commands_.push_back(std::move(c));
}

void DisplayList::alpha_image(ImagePtr src, const RECTL& dst, BYTE alpha) {
  if (!src) return;
  auto c = command(Command::Alpha);
  c->rect = dst;
  c->image = std::move(src);
  c->level = alpha;
  commands_.push_back(std::move(c));
}

void DisplayList::transparent_image(ImagePtr src, const RECTL& dst, BYTE transparent) {
  if (!src) return;
  auto c = command(Command::Transparent);
  c->rect = dst;
  c->image = std::move(src);
  // `level` carries the pixel value to leave out here, while alpha_image keeps its opacity in the
  // same field.
  c->level = transparent;
  commands_.push_back(std::move(c));
}

void DisplayList::gradient(const RECTL& dst, COLORREF from, COLORREF to, bool vertical) {
  auto c = command(Command::Gradient);
  c->rect = dst;
  c->c1 = from;
  c->c2 = to;
  c->mode = vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H;
  commands_.push_back(std::move(c));
}

void DisplayList::text(const std::string& font, LONG pixel_height, const std::u16string& s, LONG x, LONG y,
                       COLORREF color, const Brush* opaque) {
  if (s.empty()) return;
  auto c = command(Command::Text);
  c->font = font;
  c->height = pixel_height;
  c->str = s;
  c->pts[0] = POINTL{x, y};
  c->c1 = color;
  // The background brush goes into the second slot; without one the player passes no opaque
  // rectangle and the text leaves the background alone.
  if (opaque) {
    c->has_brush2 = true;
    c->brush2 = *opaque;
  }
  commands_.push_back(std::move(c));
}

// The path is copied, so the caller may go on changing its own. `rect` is left empty for path
// commands, since the player works out the bounds from the path itself.
void DisplayList::fill_path(const Path& path, const Brush& brush, FLONG mode) {
  if (path.empty()) return;
  auto c = command(Command::Fill);
  c->path = path;
  c->has_brush = true;
  c->brush = brush;
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::stroke_path(const Path& path, COLORREF color) {
  if (path.empty()) return;
  auto c = command(Command::Stroke);
  c->path = path;
  c->c1 = color;
  commands_.push_back(std::move(c));
}

void DisplayList::stroke_and_fill_path(const Path& path, COLORREF stroke, const Brush& fill, FLONG mode) {
  if (path.empty()) return;
  auto c = command(Command::StrokeFill);
  c->path = path;
  c->c1 = stroke;
  c->has_brush = true;
  c->brush = fill;
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::line(LONG x1, LONG y1, LONG x2, LONG y2, COLORREF color) {
  auto c = command(Command::Line);
  c->pts[0] = POINTL{x1, y1};
  c->pts[1] = POINTL{x2, y2};
  // The extra pixel of points_bounds matters for level and upright lines: (5, 7) to (20, 7) gives
  // {5, 7, 21, 8}, where a height of 0 would make the clip drop the line.
  c->rect = points_bounds({c->pts[0], c->pts[1]});
  c->c1 = color;
  commands_.push_back(std::move(c));
}

void DisplayList::paint(const RECTL& area, const Brush& brush, MIX mix) {
  auto c = command(Command::Paint);
  c->rect = area;
  c->has_brush = true;
  c->brush = brush;
  c->mode = mix;
  commands_.push_back(std::move(c));
}

}  // namespace winp::print
