#include "test_page.h"

#include <winp/base.h>

#include <algorithm>
#include <cmath>

namespace printdoc {

using winp::print::Brush;
using winp::print::Image;
using winp::print::Path;

namespace {

constexpr char kFont[] = "DejaVu Sans";

// A circle of four Bezier arcs (the usual 0.5523 control distance), in 28.4 fixed point.
Path circle(LONG cx, LONG cy, LONG r) {
  const FIX x = cx * 16, y = cy * 16, R = r * 16, k = FIX(r * 16 * 0.5523);
  Path p;
  p.move_to(x + R, y);
  p.bezier_to(x + R, y + k, x + k, y + R, x, y + R);
  p.bezier_to(x - k, y + R, x - R, y + k, x - R, y);
  p.bezier_to(x - R, y - k, x - k, y - R, x, y - R);
  p.bezier_to(x + k, y - R, x + R, y - k, x + R, y);
  p.close_figure();
  return p;
}

// A five-pointed star drawn in one stroke, which crosses itself: winding and alternate fills differ.
Path star(LONG cx, LONG cy, LONG r) {
  std::vector<POINTL> pts;
  for (int i = 0; i < 5; ++i) {
    double a = -M_PI / 2 + i * 4 * M_PI / 5;
    pts.push_back(POINTL{LONG(cx + r * std::cos(a)), LONG(cy + r * std::sin(a))});
  }
  return Path().polygon_px(pts);
}

// A picture of rings and a diagonal ramp.
std::shared_ptr<Image> sample_picture(LONG n) {
  auto img = Image::make(n, n);
  for (LONG y = 0; y < n; ++y)
    for (LONG x = 0; x < n; ++x) {
      double dx = x - n / 2.0, dy = y - n / 2.0;
      int ring = int(std::sqrt(dx * dx + dy * dy) * 12 / n) & 1;
      img->row(y)[x] = ring ? BYTE(255 * (x + y) / (2 * n)) : BYTE(230);
    }
  return img;
}

}  // namespace

void build_test_page(winp::print::DisplayList& page, LONG w, LONG h, LONG dpi,
                     const std::u16string& printer) {
  auto u = [dpi](double v600) { return LONG(std::lround(v600 * dpi / 600.0)); };  // 600-dpi units
  const LONG m = u(120);                                                          // margin

  // Frame and title.
  page.stroke_path(Path().polygon_px({{m, m}, {w - m, m}, {w - m, h - m}, {m, h - m}}), 0);
  page.text(kFont, u(140), u"Test page", m + u(60), m + u(200));
  std::u16string info = u"Printer: " + printer;
  page.text(kFont, u(60), info, m + u(60), m + u(320));
  std::string size =
      "Page " + std::to_string(w) + " x " + std::to_string(h) + " pixels at " + std::to_string(dpi) + " dpi";
  page.text(kFont, u(60), winp::utf8_to_u16(size), m + u(60), m + u(420));
  Brush light = Brush::grey(220);
  page.text(kFont, u(50), u"Opaque text on grey", m + u(60), m + u(540), 0, &light);

  // A fan of lines from the top-right corner area.
  const LONG fx = w - m - u(100), fy = m + u(100);
  for (int i = 0; i <= 12; ++i) {
    double a = M_PI / 2 + i * (M_PI / 2) / 12;
    page.line(fx, fy, fx + LONG(u(520) * std::cos(a)), fy + LONG(u(520) * std::sin(a)), 0);
  }

  // Grey steps (solid brushes) and a gradient beneath them.
  const LONG gy = m + u(700), step = (w - 2 * m - u(120)) / 11;
  for (int i = 0; i <= 10; ++i) {
    LONG x = m + u(60) + i * step;
    page.fill_rect(RECTL{x, gy, x + step, gy + u(200)}, Brush::grey(BYTE(i * 255 / 10)));
  }
  page.gradient(RECTL{m + u(60), gy + u(240), w - m - u(60), gy + u(400)}, 0, 0xFFFFFF, false);

  // Pattern and hatch brushes.
  const LONG py = gy + u(480), cell = (w - 2 * m - u(120)) / 7;
  page.fill_rect(RECTL{m + u(60), py, m + u(60) + cell - u(20), py + u(400)},
                 Brush::bits({0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}));
  for (ULONG s = HS_HORIZONTAL; s <= HS_DIAGCROSS; ++s) {
    LONG x = m + u(60) + LONG(s + 1) * cell;
    page.fill_rect(RECTL{x, py, x + cell - u(20), py + u(400)}, Brush::hatched(s, 0, 0xFFFFFF));
  }

  // Paths: a filled circle, a star filled both ways, a stroked and filled triangle.
  const LONG ry = py + u(700), r = u(260);
  page.fill_path(circle(m + u(60) + r, ry, r), Brush::grey(80));
  page.fill_path(star(m + u(60) + 3 * r + u(80), ry, r), Brush::grey(0), FP_ALTERNATEMODE);
  page.fill_path(star(m + u(60) + 5 * r + u(160), ry, r), Brush::grey(0), FP_WINDINGMODE);
  LONG tx = m + u(60) + 6 * r + u(240);
  page.stroke_and_fill_path(Path().polygon_px({{tx, ry + r}, {tx + 2 * r, ry + r}, {tx + r, ry - r}}), 0,
                            Brush::bits({0xFF, 0x81, 0xBD, 0xA5, 0xA5, 0xBD, 0x81, 0xFF}));
  page.paint(RECTL{w - m - u(360), ry - r, w - m - u(60), ry + r},
             Brush::hatched(HS_CROSS, 0x808080, 0xFFFFFF));

  // Pictures: copied, stretched, turned, blended, with a transparent colour, and through a ROP.
  auto pic = sample_picture(u(300));
  const LONG iy = ry + r + u(200), n = pic->width;
  page.copy_image(pic, POINTL{m + u(60), iy});
  page.stretch_image(pic, RECTL{m + u(60) + n + u(60), iy, m + u(60) + 3 * n + u(60), iy + 2 * n});
  LONG px = m + u(60) + 3 * n + u(180);
  page.plg_image(pic, POINTL{px + n / 2, iy}, POINTL{px + n + n / 2, iy + n / 2}, POINTL{px, iy + n});
  LONG ax = px + 2 * n;
  page.fill_rect(RECTL{ax, iy, ax + n, iy + n / 2}, Brush::grey(0));
  page.alpha_image(pic, RECTL{ax, iy, ax + n, iy + n}, 128);
  page.transparent_image(pic, RECTL{ax, iy + n + u(60), ax + n, iy + 2 * n + u(60)}, 230);
  page.bit_blt(RECTL{m + u(60), iy + n + u(60), m + u(60) + n, iy + 2 * n + u(60)}, 0x8888 /* SRCAND */,
               nullptr, pic);

  page.text(kFont, u(50), u"End of the test page", m + u(60), h - m - u(80));
}

}  // namespace printdoc
