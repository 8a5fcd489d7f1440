// Fonts of the client GDI: the layer's own font set (fontconfig over the project's font files
// only), logical fonts, and faces realised at a pixel size with their Windows metrics.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gdi/gdi.h"

namespace winp::gdi {

struct Font : Obj {
  Font() : Obj(OBJ_FONT) {}
  LOGFONTW lf{};
};

inline Font* font_of(HGDIOBJ h) { return static_cast<Font*>(find(h, OBJ_FONT)); }

// FreeType faces are not safe across threads: every use of one holds this lock.
std::mutex& text_mutex();

// A glyph's grey coverage, placed relative to the whole pixel its origin lies in.
struct CachedGlyph {
  LONG left = 0, top = 0, w = 0, h = 0;
  std::vector<BYTE> cover;
  std::vector<LONG> lo, hi;  // per row, the columns with coverage
};

// A face at one pixel em size. Metrics are device pixels.
struct Realized {
  ~Realized();
  FT_Face face = nullptr;
  hb_font_t* hb = nullptr;
  LONG em = 0;  // pixels per em
  bool embolden = false, oblique = false;
  TEXTMETRICW tm{};
  LONG underline_pos = 0, underline_thick = 1;  // below the baseline
  LONG strike_pos = 0;                          // above the baseline
  std::u16string face_name;                     // as GetTextFaceW answers
  // The face that draws what this one lacks (Chinese text), null when this is it.
  std::shared_ptr<Realized> fallback;
  // Grey glyphs kept per text matrix (16.16), by glyph and quarter-pixel offset.
  std::map<std::array<long, 4>, std::unordered_map<uint64_t, CachedGlyph>> glyph_cache;
  size_t glyph_bytes = 0;
};

// The font a DC's state uses (its selected font or the system font), realised at `em_scale`
// device pixels per logical unit. Null only when no font file of the set can be read. Lock held.
std::shared_ptr<Realized> realize(const LOGFONTW& lf, double em_scale);

// The DC's logical font (the stock system font when none was selected).
const LOGFONTW& dc_font(const Dc* dc);
Font* stock_font(int index);  // OEM_FIXED_FONT .. DEFAULT_GUI_FONT, null for others

}  // namespace winp::gdi
