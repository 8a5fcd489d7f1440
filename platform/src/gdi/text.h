// Text layout shared by the text calls and DrawTextW.
#pragma once

#include <memory>
#include <vector>

#include "gdi/fonts.h"

namespace winp::gdi {

struct PlacedGlyph {
  Realized* face = nullptr;
  unsigned gid = 0;
  uint32_t cluster = 0;  // the first code point it stands for
  long advance = 0;      // whole device pixels along the baseline
  long xoff = 0, yoff = 0;
};

// Glyphs in visual order, left to right along the baseline.
struct TextLayout {
  std::shared_ptr<Realized> font;
  std::vector<PlacedGlyph> glyphs;
  double width = 0;
};

// How text space (x along the baseline, y down, em in logical units) lands on the device:
// `scale` device pixels per logical unit, then the unit matrix m (rotation, shear, mirror).
struct TextTransform {
  double scale = 1;
  double m[4] = {1, 0, 0, 1};  // m00, m01, m10, m11 on column vectors, y down
  bool axis = true;            // m is the identity
};

TextTransform text_transform(const Dc* dc, LONG escapement);

// Lock held. `dx` (logical units per UTF-16 unit) replaces the advances when given.
TextLayout lay_out(const std::shared_ptr<Realized>& font, const WCHAR* text, int count, bool rtl_reading,
                   bool local_digits, const INT* dx, double dx_scale);

// ExtTextOutW on a DC (the lock is taken inside).
BOOL draw_text_run(Dc* dc, int x, int y, UINT options, const RECT* rc, const WCHAR* text, int count, const INT* dx);

}  // namespace winp::gdi
