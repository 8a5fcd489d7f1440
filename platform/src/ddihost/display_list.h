// The recorded form of a display list's calls, shared by the list that records them and the
// device context that plays them.
#pragma once

#include <winp/printhost.h>

#include <string>

namespace winp::print {

struct DisplayList::Command {
  enum Kind {
    BitBlt,
    CopyBits,
    CopyStrips,
    Stretch,
    Plg,
    Alpha,
    Transparent,
    Gradient,
    Text,
    Fill,
    Stroke,
    StrokeFill,
    Line,
    Paint
  };
  Kind kind;
  RECTL rect{};
  ROP4 rop = 0;
  bool has_brush = false;
  Brush brush;
  bool has_brush2 = false;
  Brush brush2;
  ImagePtr image;
  POINTL pts[3]{};
  ULONG mode = 0;
  BYTE level = 0;
  COLORREF c1 = 0, c2 = 0;
  std::string font;
  LONG height = 0;
  std::u16string str;
  Path path;
  StripSource strips;
  LONG strip_rows = 0;  // CopyStrips: rows per strip
};

}  // namespace winp::print
