// Text on DCs: FriBidi gives the reading order, HarfBuzz shapes each run, FreeType rasterises the
// outlines turned by the escapement and the DC's transform. Only the part of a glyph that lands on
// the visible area is rasterised. Palette surfaces get plain two-level glyphs through the engine's
// text call; direct-colour ones get grey coverage blended through the engine's alpha blend.
#include <fribidi.h>
#include <win/kernel/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gdi/fonts.h"
#include "gdi/text.h"

#include FT_OUTLINE_H
#include FT_BITMAP_H

namespace winp::gdi {
namespace {

constexpr MIX kCopyMix = 0x0D0D;  // R2_COPYPEN in both halves

// Callers test this before they touch st.bitmap->so; the checks run left to right, so a null DC or
// an unset bitmap ends the test early.
bool has_surface(const Dc* dc) { return dc && dc->st.bitmap && dc->st.bitmap->so; }

// The rectangle drawing may reach in device pixels (as the other drawing calls compute it).
bool visible_box(const Dc* dc, RECT& box) {
  // Starts from the whole bitmap and only ever shrinks, so the result stays inside the surface
  // whatever the window, limit and clip rectangles say. On false the box may be inverted and must
  // not be used.
  const Bitmap* b = dc->st.bitmap;
  box = RECT{0, 0, b->cx, b->cy};
  auto cut = [&box](const RECT& r) {
    box.left = std::max(box.left, r.left);
    box.top = std::max(box.top, r.top);
    box.right = std::min(box.right, r.right);
    box.bottom = std::min(box.bottom, r.bottom);
  };
  if (dc->hwnd) cut(RECT{dc->origin.x, dc->origin.y, dc->origin.x + dc->size.cx, dc->origin.y + dc->size.cy});
  if (dc->limited) cut(dc->limit);
  if (dc->st.clipped) cut(dc->st.clip);
  return box.left < box.right && box.top < box.bottom;
}

// Trims box in place. Edges are half-open, so rectangles that merely touch leave nothing and give
// false, with box left empty or inverted; callers stop there.
bool cut_box(RECT& box, const RECT& r) {
  box.left = std::max(box.left, r.left);
  box.top = std::max(box.top, r.top);
  box.right = std::min(box.right, r.right);
  box.bottom = std::min(box.bottom, r.bottom);
  return box.left < box.right && box.top < box.bottom;
}

bool is_arabic(char32_t c) { return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F); }
// Cheap gate for lay_out: a string with none of these characters skips FriBidi unless
// right-to-left reading was asked for. The last range holds the directional marks and embedding
// controls, which affect order without being letters.
bool needs_bidi(char32_t c) { return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFEFC) || (c >= 0x200E && c <= 0x202E); }

// The two arrays run in parallel. Shaping and bidi count in code points, while the caller's widths
// count in UTF-16 units, and `at` is the bridge between them.
struct Chars {
  std::vector<char32_t> cp;
  std::vector<uint32_t> at;  // the UTF-16 index each code point starts at
};

Chars decode(const WCHAR* s, int n) {
  Chars c;
  for (int i = 0; i < n; ++i) {
    char32_t v = (char16_t)s[i];
    c.at.push_back((uint32_t)i);
    // A pair is joined only if its second half lies inside the count. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600 and one entry in `at`; a lone surrogate passes through as its
    // own code point.
    if (v >= 0xD800 && v < 0xDC00 && i + 1 < n && (char16_t)s[i + 1] >= 0xDC00 && (char16_t)s[i + 1] < 0xE000) {
      v = 0x10000 + ((v - 0xD800) << 10) + ((char16_t)s[i + 1] - 0xDC00);
      ++i;
    }
    c.cp.push_back(v);
  }
  return c;
}

// Shapes code points [a, b) in one face and direction, appending glyphs in visual order.
void shape(Realized* r, const Chars& c, size_t a, size_t b, bool rtl, std::vector<PlacedGlyph>& out) {
  hb_buffer_t* buf = hb_buffer_create();
  // The whole text goes in with [a, b) marked as the item. HarfBuzz then sees the neighbours as
  // context for joining, and cluster values index the whole text rather than the run, which
  // lay_out needs for the caller's widths.
  hb_buffer_add_codepoints(buf, reinterpret_cast<const hb_codepoint_t*>(c.cp.data()), (int)c.cp.size(), (unsigned)a,
                           (int)(b - a));
  hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  // Fills in only what is still unset, here script and language. The direction has to be set
  // before this, or it would be guessed from the text.
  hb_buffer_guess_segment_properties(buf);
  hb_shape(r->hb, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  for (unsigned i = 0; i < n; ++i) {
    PlacedGlyph g;
    g.face = r;
    g.gid = info[i].codepoint;
    g.cluster = info[i].cluster;
    // Positions are 26.6 fixed point, so 653 becomes 10 pixels. Each advance is rounded by itself,
    // which keeps the pen on whole pixels along the baseline.
    g.advance = std::lround(pos[i].x_advance / 64.0);
    g.xoff = std::lround(pos[i].x_offset / 64.0);
    g.yoff = std::lround(pos[i].y_offset / 64.0);
    out.push_back(g);
  }
  hb_buffer_destroy(buf);
}

// One run of one level: split by the face that has each character, in visual order.
void shape_run(Realized* primary, const Chars& c, size_t a, size_t b, bool rtl, std::vector<PlacedGlyph>& out) {
  std::vector<std::pair<size_t, Realized*>> parts;  // start, face
  for (size_t i = a; i < b; ++i) {
    // The fallback is used only for a non-ASCII character that the primary face lacks and the
    // fallback has. If both lack it, the primary's missing glyph is shown.
    Realized* f = primary;
    if (primary->fallback && c.cp[i] > 0x7F && !FT_Get_Char_Index(primary->face, c.cp[i]) &&
        FT_Get_Char_Index(primary->fallback->face, c.cp[i]))
      f = primary->fallback.get();
    // Marks and joiners stay with what they follow.
    if (!parts.empty() && (f != parts.back().second) && (c.cp[i] == 0x200D || (c.cp[i] >= 0x300 && c.cp[i] < 0x370)))
      f = parts.back().second;
    if (parts.empty() || parts.back().second != f) parts.emplace_back(i, f);
  }
  // Each part is shaped into its own list, because the order of the parts may still have to be
  // turned round.
  std::vector<std::vector<PlacedGlyph>> pieces(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    size_t end = p + 1 < parts.size() ? parts[p + 1].first : b;
    shape(parts[p].second, c, parts[p].first, end, rtl, pieces[p]);
  }
  // Parts were collected in logical order, but the glyphs inside each piece are already visual.
  // For right-to-left text only the pieces swap places: parts A, B come out as B, A.
  if (rtl) std::reverse(pieces.begin(), pieces.end());
  for (auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace

// Returns glyphs from left to right along the baseline, with advances in pixels of the realised
// font. The layout keeps `font` alive, since the glyphs hold bare pointers to it and its fallback.
// A null font or a count of zero gives an empty layout of width 0.
TextLayout lay_out(const std::shared_ptr<Realized>& font, const WCHAR* text, int count, bool rtl_reading,
                   bool local_digits, const INT* dx, double dx_scale) {
  TextLayout L;
  L.font = font;
  if (!font || count <= 0) return L;
  Chars c = decode(text, count);
  bool bidi = rtl_reading, arabic = false;
  for (char32_t v : c.cp) {
    bidi = bidi || needs_bidi(v);
    arabic = arabic || is_arabic(v);
  }
  // Digits change only when the string also holds Arabic: '5' becomes U+0665. This comes before
  // the bidi step so the new digits get their own bidi types, and it is one for one, so the
  // indexes in `at` still hold.
  if (local_digits && arabic)
    for (char32_t& v : c.cp)
      if (v >= U'0' && v <= U'9') v = 0x0660 + (v - U'0');
  size_t n = c.cp.size();
  if (!bidi) {
    shape_run(font.get(), c, 0, n, false, L.glyphs);
  } else {
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n);
    std::vector<FriBidiStrIndex> map(n);
    const auto* u = reinterpret_cast<const FriBidiChar*>(c.cp.data());
    fribidi_get_bidi_types(u, (FriBidiStrIndex)n, types.data());
    fribidi_get_bracket_types(u, (FriBidiStrIndex)n, types.data(), brackets.data());
    FriBidiParType base = rtl_reading ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
    // Zero means FriBidi failed. The text is then shaped as a single run in the reading direction,
    // so it still appears.
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), (FriBidiStrIndex)n, &base, levels.data())) {
      shape_run(font.get(), c, 0, n, rtl_reading, L.glyphs);
    } else {
      // The map starts as the identity and the reorder permutes it, so that map[visual position]
      // is a logical index.
      for (size_t i = 0; i < n; ++i) map[i] = (FriBidiStrIndex)i;
      // The reorder may change the levels it is given, so it works on a copy and the run search
      // below still reads the resolved ones.
      std::vector<FriBidiLevel> line = levels;
      (void)!fribidi_reorder_line(FRIBIDI_FLAGS_DEFAULT, types.data(), (FriBidiStrIndex)n, 0, base, line.data(), nullptr,
                           map.data());
      // Visual runs: logical ranges of one level, each shaped in its own direction.
      size_t v = 0;
      // For two Latin letters and three Hebrew ones the levels are 0 0 1 1 1 and the map is 0 1 4
      // 3 2. The first pass takes [0, 2) left to right; the second starts at 4, walks down to 2
      // and takes [2, 5) right to left.
      while (v < n) {
        size_t lo = (size_t)map[v], hi = lo;
        FriBidiLevel lev = levels[lo];
        bool odd = lev & 1;
        size_t w = v + 1;
        // A run needs both the same level and neighbouring logical indexes, rising for even levels
        // and falling for odd ones. Two separate stretches of one level that meet on the line are
        // thus not merged into one range.
        while (w < n && levels[(size_t)map[w]] == lev &&
               (size_t)map[w] == (odd ? lo - (w - v) : lo + (w - v)))
          ++w;
        if (odd) {
          hi = lo + 1;
          lo = (size_t)map[w - 1];
        } else {
          hi = (size_t)map[w - 1] + 1;
        }
        shape_run(font.get(), c, lo, hi, odd, L.glyphs);
        v = w;
      }
    }
  }
  // Clusters are code-point indexes; the caller's widths are per UTF-16 unit.
  if (dx) {
    // The caller's widths replace the shaped advances. The first glyph of a cluster in visual
    // order takes the cluster's whole width and the rest get 0, so a base and its mark are not
    // spaced twice.
    std::vector<bool> first(n, true);
    for (PlacedGlyph& g : L.glyphs) {
      uint32_t cl = g.cluster;
      if (!first[cl]) {
        g.advance = 0;
        continue;
      }
      first[cl] = false;
      // The cluster reaches to the next cluster value any glyph carries.
      size_t end = n;
      for (const PlacedGlyph& o : L.glyphs)
        if (o.cluster > cl && o.cluster < end) end = o.cluster;
      // Turns the cluster's code points back into UTF-16 units. A ligature over code points 0 and
      // 1 sums dx[0] + dx[1], and a surrogate pair sums both of its units. The last cluster runs
      // to `count`.
      uint32_t u0 = c.at[cl], u1 = end < n ? c.at[end] : (uint32_t)count;
      double sum = 0;
      for (uint32_t k = u0; k < u1; ++k) sum += dx[k];
      // Rounding comes after the sum, so a cluster of several units is rounded once.
      g.advance = std::lround(sum * dx_scale);
    }
  }
  for (const PlacedGlyph& g : L.glyphs) L.width += g.advance;
  return L;
}

// Splits the mapping into a size, at which the font is realised, and a matrix m that only turns or
// skews. Translation is left out: draw_text_run gets the position from to_device.
TextTransform text_transform(const Dc* dc, LONG escapement) {
  const DcState& s = dc->st;
  // A window extent of zero counts as scale 1, which avoids the division.
  double sx = s.wext.cx ? (double)s.vext.cx / s.wext.cx : 1, sy = s.wext.cy ? (double)s.vext.cy / s.wext.cy : 1;
  double d00, d01, d10, d11;
  if (s.gmode == GM_ADVANCED) {
    d00 = sx * s.xf.eM11;
    d01 = sx * s.xf.eM21;
    d10 = sy * s.xf.eM12;
    d11 = sy * s.xf.eM22;
  } else {
    // Text stays upright whatever way the axes run; the vertical scale sizes it.
    d00 = d11 = std::fabs(sy);
    d01 = d10 = 0;
  }
  // The escapement is in tenths of a degree, so 900 is a quarter turn. Its cosine comes out near
  // 6e-17 instead of 0, and the snap below keeps such turns exact.
  double a = escapement / 10.0 * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  if (std::fabs(ca) < 1e-12) ca = 0;
  if (std::fabs(sa) < 1e-12) sa = 0;
  // Text space: x along the baseline, y down. Its axes on a y-down page: (cos, -sin), (sin, cos).
  double g00 = d00 * ca + d01 * -sa, g10 = d10 * ca + d11 * -sa;
  // At 900 with unit scale the matrix is (0, 1, -1, 0): moving along the baseline lowers device y,
  // so the text climbs the page.
  double g01 = d00 * sa + d01 * ca, g11 = d10 * sa + d11 * ca;
  TextTransform t;
  // The root of the area factor: scales of 2 and 2 give 2, while 2 and 8 give 4 and leave the
  // stretch of 0.5 and 2 in m. The test below also catches NaN, so a collapsed matrix does not
  // cause a division by zero.
  t.scale = std::sqrt(std::fabs(g00 * g11 - g01 * g10));
  if (!(t.scale > 0)) t.scale = 1;
  t.m[0] = g00 / t.scale;
  t.m[1] = g01 / t.scale;
  t.m[2] = g10 / t.scale;
  t.m[3] = g11 / t.scale;
  // True only when m is the identity, not for quarter turns. It selects hinting, whole-pixel
  // placing and plain rectangle fills.
  t.axis = std::fabs(t.m[0] - 1) < 1e-9 && std::fabs(t.m[3] - 1) < 1e-9 && std::fabs(t.m[1]) < 1e-9 &&
           std::fabs(t.m[2]) < 1e-9;
  return t;
}

namespace {

// Frees the clip on every way out of the scope. Creation may give null, which the destructor skips
// and the drawing code tests for.
struct ClipHolder {
  CLIPOBJ* co = nullptr;
  ~ClipHolder() {
    if (co) EngDeleteClip(co);
  }
};
struct BrushHolder {
  BRUSHOBJ* bo = nullptr;
  ~BrushHolder() {
    if (bo) winp::ddi::delete_brush(bo);
  }
};

// The caller owns the brush and hands it to a BrushHolder. The result can be null, so it is tested
// before drawing.
BRUSHOBJ* solid(SURFOBJ* dst, COLORREF c) {
  return winp::ddi::create_solid_brush(winp::ddi::color_to_index(dst, c), dst, c);
}

void fill_device_rect(SURFOBJ* dst, const RECT& r, const RECT& clip, COLORREF c) {
  RECT box = clip;
  if (!cut_box(box, r)) return;
  ClipHolder cl;
  cl.co = winp::ddi::create_clip_rect(box);
  BrushHolder br;
  br.bo = solid(dst, c);
  RECTL d{box.left, box.top, box.right, box.bottom};
  POINTL org{0, 0};
  // 0xF0F0 is PATCOPY in both halves: only the brush is read, so there is no source surface or
  // mask.
  if (cl.co && br.bo) EngBitBlt(dst, nullptr, nullptr, cl.co, nullptr, &d, nullptr, nullptr, br.bo, &org, 0xF0F0);
}

// A parallelogram (four device points, 28.4) filled in one colour.
void fill_quad(SURFOBJ* dst, const double (&px)[4], const double (&py)[4], const RECT& clip, COLORREF c) {
  winp::ddi::PathBuilder pb;
  for (int i = 0; i < 4; ++i) {
    FIX x = (FIX)std::lround(px[i] * 16), y = (FIX)std::lround(py[i] * 16);
    if (i == 0)
      pb.move_to(x, y);
    else
      pb.line_to(x, y);
  }
  pb.close_figure();
  PATHOBJ* po = pb.build();
  ClipHolder cl;
  cl.co = winp::ddi::create_clip_rect(clip);
  BrushHolder br;
  br.bo = solid(dst, c);
  POINTL org{0, 0};
  if (po && cl.co && br.bo) EngFillPath(dst, po, cl.co, br.bo, &org, kCopyMix, FP_WINDINGMODE);
  if (po) winp::ddi::delete_path(po);
}

// Scratch memory a thread keeps between calls, so big glyphs cost no fresh pages each time.
struct Scratch {
  std::vector<uint32_t> argb;  // premultiplied colour of one glyph
  std::vector<BYTE> mono;      // GLYPHBITS blocks of the pending glyphs
  Bitmap* surface = nullptr;   // an engine surface over `argb`
  LONG sw = 0, sh = 0;
  ~Scratch() { delete surface; }
  // A 32-bit surface of at least w x h over the scratch pixels, all zero (users clear what they
  // wrote).
  Bitmap* argb_surface(LONG w, LONG h) {
    // Both sides only grow: 100 x 20 followed by 50 x 60 gives 100 x 60. Rows are therefore sw
    // pixels apart, not w, and code that addresses argb must use sw.
    if (!surface || w > sw || h > sh) {
      // The surface points into argb, so it goes before the vector is resized and its memory may
      // move.
      delete surface;
      surface = nullptr;
      sw = std::max(w, sw);
      sh = std::max(h, sh);
      argb.assign((size_t)sw * sh, 0);
      surface = make_bitmap(sw, sh, 32, true, nullptr, 0, reinterpret_cast<BYTE*>(argb.data()));
      if (!surface) return nullptr;
      remove(surface);
    }
    return surface;
  }
  void trim() {
    // A page-sized glyph's blocks are not kept for good.
    if (mono.capacity() > (64u << 20)) std::vector<BYTE>().swap(mono);
    // 16M pixels are 64 MB. The surface is deleted first because it uses those pixels, and the
    // zero sizes make the next request build both again.
    if ((size_t)sw * sh > (16u << 20)) {
      delete surface;
      surface = nullptr;
      sw = sh = 0;
      std::vector<uint32_t>().swap(argb);
    }
  }
};
thread_local Scratch t_scratch;

// Where grey_spans writes. Rows start with lo at the width and hi at 0, so a row no span reaches
// keeps lo >= hi and counts as empty.
struct SpanTarget {
  BYTE* base;  // the top row
  ptrdiff_t pitch;
  LONG rows;
  const uint32_t* lut;  // coverage to premultiplied pixel (grey), null for plain coverage bytes
  std::vector<LONG>* lo;  // per row, the columns the spans reached
  std::vector<LONG>* hi;
};

// FreeType's spans run bottom-up in its y-up raster space.
void grey_spans(int y, int count, const FT_Span* spans, void* user) {
  auto* t = static_cast<SpanTarget*>(user);
  // With 10 rows, y = 0 is the bottom one and becomes row 9.
  LONG row = t->rows - 1 - y;
  if (row < 0 || row >= t->rows) return;
  BYTE* line = t->base + row * t->pitch;
  // Spans in a call run from left to right, so the first and last give its reach. A row may arrive
  // in several calls, hence the min and max against the stored values.
  if (count > 0) {
    (*t->lo)[row] = std::min<LONG>((*t->lo)[row], spans[0].x);
    (*t->hi)[row] = std::max<LONG>((*t->hi)[row], spans[count - 1].x + spans[count - 1].len);
  }
  for (int i = 0; i < count; ++i) {
    if (t->lut) {
      uint32_t* p = reinterpret_cast<uint32_t*>(line) + spans[i].x;
      uint32_t v = t->lut[spans[i].coverage];
      for (int k = 0; k < spans[i].len; ++k) p[k] = v;
    } else {
      std::memset(line + spans[i].x, spans[i].coverage, spans[i].len);
    }
  }
}

// A glyph's coverage kept with its face, for the places it is drawn again.
constexpr LONG kCachedArea = 128 * 128;
// Bound for one face's kept glyphs. It is checked on a cache miss, so the total can pass it by a
// glyph before everything is dropped.
constexpr size_t kCacheBytes = 4u << 20;

// Draws glyphs by their baseline origins in device pixels.
class GlyphPainter {
 public:
  GlyphPainter(Dc* dc, const TextTransform& t, const RECT& clip, COLORREF color)
      : t_(t), clip_(clip), color_(color) {
    dst_ = dc->st.bitmap->so;
    // Surfaces of up to 8 bits have no room for blended shades, so they take the two-level path.
    grey_ = dc->st.bitmap->bpp > 8;
    // The 16.16 matrix is part of the cache key. Upright text uses the exact identity, so tiny
    // rounding differences do not split the cache.
    for (int i = 0; i < 4; ++i) matrix_[i] = t.axis ? (i == 0 || i == 3 ? 0x10000 : 0) : std::lround(t.m[i] * 65536);
    uint32_t R = GetRValue(color), G = GetGValue(color), B = GetBValue(color);
    // One premultiplied pixel per coverage value, rounded: red 200 at coverage 128 gives (25600 +
    // 127) / 255 = 100. Entry 0 is fully transparent.
    for (uint32_t a = 0; a < 256; ++a)
      lut_[a] = (a << 24) | (((R * a + 127) / 255) << 16) | (((G * a + 127) / 255) << 8) | ((B * a + 127) / 255);
  }
  ~GlyphPainter() {
    // The pending glyphs lie in the scratch blocks, so they must be drawn before trim may release
    // them.
    flush();
    t_scratch.trim();
  }

  // Grey glyphs are looked up in the face's cache, rendered into it if small, or rendered straight
  // to scratch if large. Two-level ones are only queued, and flush draws them together. A glyph
  // that cannot be loaded is skipped.
  void glyph(const PlacedGlyph& g, double gx, double gy) {
    Realized* r = g.face;
    // Grey glyphs are kept: upright ones on whole pixels, turned ones a quarter pixel apart.
    double bx = std::floor(gx), by = std::floor(gy);
    // Both are 0 to 3. For gx = 10.6 the whole part is 10 and qx is 2, so the glyph is drawn at
    // 10.5; each glyph has at most 16 variants per matrix.
    int qx = (int)std::floor((gx - bx) * 4), qy = (int)std::floor((gy - by) * 4);
    uint64_t key = (uint64_t)g.gid | (uint64_t)qx << 32 | (uint64_t)qy << 34;
    if (grey_) {
      if (const CachedGlyph* c = cached(r, key)) {
        // left and top are relative to the whole-pixel origin, so one entry serves every position.
        // Blank glyphs such as spaces are kept with a width of 0 and draw nothing.
        if (c->w > 0) blend_coverage(*c, (LONG)bx + c->left, (LONG)by + c->top);
        return;
      }
      // The outline is rendered at the snapped spot, so the kept pixels match their key and not
      // the first position that asked for them.
      gx = bx + qx / 4.0;
      gy = by + qy / 4.0;
    }
    FT_Outline* ol = outline(r, g.gid);
    if (!ol) return;
    FT_BBox cb;
    FT_Outline_Get_CBox(ol, &cb);
    // Rounded outwards so no edge pixel is lost, with y flipped: for gy = 20, yMax = 640 and yMin
    // = -128 the rows are 10 to 22.
    RECT box{(LONG)std::floor(gx + cb.xMin / 64.0), (LONG)std::floor(gy - cb.yMax / 64.0),
             (LONG)std::ceil(gx + cb.xMax / 64.0), (LONG)std::ceil(gy - cb.yMin / 64.0)};
    // The product is taken in 64 bits because a huge glyph's area could overflow LONG.
    if (grey_ && (int64_t)(box.right - box.left) * (box.bottom - box.top) <= kCachedArea) {
      // Whole glyph into the face's cache, then drawn from there.
      CachedGlyph c;
      c.left = box.left - (LONG)bx;
      c.top = box.top - (LONG)by;
      c.w = std::max<LONG>(0, box.right - box.left);
      c.h = std::max<LONG>(0, box.bottom - box.top);
      c.cover.assign((size_t)c.w * c.h, 0);
      if (c.w > 0 && c.h > 0) {
        // Moves the box's lower left corner to the raster's origin. With gy = 20 and bottom 22 the
        // outline rises by 128, so a yMin of -128 lands on 0.
        FT_Outline_Translate(ol, (FT_Pos)std::lround((gx - box.left) * 64), (FT_Pos)std::lround((box.bottom - gy) * 64));
        c.lo.assign((size_t)c.h, c.w);
        c.hi.assign((size_t)c.h, 0);
        // No colour table here: the cache holds bare coverage, so text of any colour can reuse it.
        SpanTarget tgt{c.cover.data(), c.w, c.h, nullptr, &c.lo, &c.hi};
        render(r, ol, tgt, c.w, c.h);
      }
      // The extra 64 charges for the entry itself, so blank glyphs count towards the limit too.
      r->glyph_bytes += c.cover.size() + 64;
      const CachedGlyph& kept = r->glyph_cache[matrix_].emplace(key, std::move(c)).first->second;
      if (kept.w > 0) blend_coverage(kept, (LONG)bx + kept.left, (LONG)by + kept.top);
      return;
    }
    // Only what lands on the visible area is rasterised.
    if (!cut_box(box, clip_)) return;
    LONG w = box.right - box.left, h = box.bottom - box.top;
    // Measured from the trimmed box, so whatever was cut off falls outside the raster and is
    // clipped by render.
    FT_Outline_Translate(ol, (FT_Pos)std::lround((gx - box.left) * 64), (FT_Pos)std::lround((box.bottom - gy) * 64));
    if (grey_) {
      Bitmap* src = t_scratch.argb_surface(w, h);
      if (!src) return;
      lo_.assign((size_t)h, w);
      hi_.assign((size_t)h, 0);
      SpanTarget tgt{reinterpret_cast<BYTE*>(t_scratch.argb.data()), (ptrdiff_t)t_scratch.sw * 4, h, lut_, &lo_, &hi_};
      render(r, ol, tgt, w, h);
      blend(box, lo_.data(), hi_.data());
    } else {
      // Rows are whole bytes, so 9 pixels take 2. Header and block are rounded up to 8 bytes to
      // keep the next GLYPHBITS aligned.
      size_t pitch = ((size_t)w + 7) / 8, head = (offsetof(GLYPHBITS, aj) + 7) & ~(size_t)7;
      size_t at = t_scratch.mono.size(), need = head + ((pitch * h + 7) & ~(size_t)7);
      t_scratch.mono.resize(at + need);
      std::memset(t_scratch.mono.data() + at, 0, need);
      FT_Bitmap bm;
      FT_Bitmap_Init(&bm);
      bm.width = (unsigned)w;
      bm.rows = (unsigned)h;
      bm.pitch = (int)pitch;
      bm.pixel_mode = FT_PIXEL_MODE_MONO;
      bm.num_grays = 2;
      bm.buffer = t_scratch.mono.data() + at + head;
      if (FT_Outline_Get_Bitmap(r->face->glyph->library, ol, &bm) != 0) {
        // Gives the block back, so the next glyph starts where this one did.
        t_scratch.mono.resize(at);
        return;
      }
      auto* gb = reinterpret_cast<GLYPHBITS*>(t_scratch.mono.data() + at);
      gb->ptlOrigin = POINTL{0, 0};
      gb->sizlBitmap = SIZEL{w, h};
      // Stored as an offset, since a later resize may move the buffer. The glyph's own origin is
      // zero, so the box corner alone places it.
      pending_.push_back(Pending{at, POINTL{box.left, box.top}, head});
      // Bounds the memory of long strings; the glyphs collected so far are drawn and collecting
      // starts afresh.
      if (t_scratch.mono.size() > (32u << 20)) flush();
    }
  }

  void flush() {
    if (pending_.empty()) return;
    // A string of the engine's own records over the scratch blocks.
    std::vector<GLYPHDEF> defs(pending_.size());
    // Both arrays have their full size before the loop, so the pointers into defs stay valid.
    std::vector<GLYPHPOS> pos(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) {
      auto* gb = reinterpret_cast<GLYPHBITS*>(t_scratch.mono.data() + pending_[i].at);
      // The engine reads the rows from aj, so they move back if padding was put before them. The
      // ranges can overlap, hence memmove.
      if (pending_[i].head != offsetof(GLYPHBITS, aj))
        std::memmove(gb->aj, t_scratch.mono.data() + pending_[i].at + pending_[i].head,
                     ((size_t)gb->sizlBitmap.cx + 7) / 8 * gb->sizlBitmap.cy);
      defs[i].pgb = gb;
      pos[i] = GLYPHPOS{(HGLYPH)(i + 1), &defs[i], pending_[i].pos};
    }
    STROBJ so{};
    so.cGlyphs = (ULONG)pos.size();
    so.flAccel = SO_HORIZONTAL;
    so.rclBkGround = RECTL{clip_.left, clip_.top, clip_.right, clip_.bottom};
    so.pgp = pos.data();
    ClipHolder cl;
    cl.co = winp::ddi::create_clip_rect(clip_);
    BrushHolder br;
    br.bo = solid(dst_, color_);
    POINTL org{0, 0};
    if (cl.co && br.bo) EngTextOut(dst_, &so, nullptr, cl.co, nullptr, nullptr, br.bo, nullptr, &org, kCopyMix);
    // Emptied even when the clip or brush could not be made, so nothing is drawn twice. Clearing
    // keeps the capacity for the next glyphs.
    pending_.clear();
    t_scratch.mono.clear();
  }

 private:
  struct Pending {
    size_t at;
    POINTL pos;
    size_t head;  // where the rows start in the block
  };

  // The glyph's outline, emboldened, slanted and turned as the font and transform ask.
  FT_Outline* outline(Realized* r, unsigned gid) {
    // Light hinting suits upright text. Turned text is loaded unhinted, because fitting it to the
    // pixel grid before the turn would distort it.
    FT_Int32 flags = FT_LOAD_NO_BITMAP | (t_.axis ? FT_LOAD_TARGET_LIGHT : FT_LOAD_NO_HINTING);
    if (FT_Load_Glyph(r->face, gid, flags) != 0) return nullptr;
    FT_GlyphSlot slot = r->face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
    FT_Outline* ol = &slot->outline;
    if (r->embolden) {
      // A 24th of the em in 26.6 units, but at least half a pixel: em 48 gives 128, two pixels,
      // while em 10 gives 26 and is raised to 32.
      FT_Pos s = std::max<FT_Pos>(32, r->em * 64 / 24);
      FT_Outline_EmboldenXY(ol, s, s);
    }
    // The slant comes before the turn so that it leans along the text's own baseline. The matrix
    // shifts x by about 0.21 of the height.
    if (r->oblique) {
      FT_Matrix sh{0x10000, 0x0366A, 0, 0x10000};
      FT_Outline_Transform(ol, &sh);
    }
    if (!t_.axis) {
      // The text matrix on a y-up outline: flip, apply, flip back.
      FT_Matrix m{(FT_Fixed)std::lround(t_.m[0] * 65536), (FT_Fixed)std::lround(-t_.m[1] * 65536),
                  (FT_Fixed)std::lround(-t_.m[2] * 65536), (FT_Fixed)std::lround(t_.m[3] * 65536)};
      FT_Outline_Transform(ol, &m);
    }
    return ol;
  }

  static void render(Realized* r, FT_Outline* ol, SpanTarget& tgt, LONG w, LONG h) {
    FT_Raster_Params params{};
    // In direct mode FreeType fills no bitmap and hands the spans to grey_spans. The clip box
    // keeps their columns within [0, w), which that function relies on when it writes.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = grey_spans;
    params.user = &tgt;
    params.clip_box = FT_BBox{0, 0, w, h};
    FT_Outline_Render(r->face->glyph->library, ol, &params);
  }

  const CachedGlyph* cached(Realized* r, uint64_t key) {
    auto m = r->glyph_cache.find(matrix_);
    if (m != r->glyph_cache.end()) {
      auto it = m->second.find(key);
      if (it != m->second.end()) return &it->second;
    }
    // Runs only after a failed lookup, so a returned entry is never freed by the call that found
    // it. It drops all matrices of the face at once; pointers from earlier calls must not be held
    // across this.
    if (r->glyph_bytes > kCacheBytes) {
      r->glyph_cache.clear();
      r->glyph_bytes = 0;
    }
    return nullptr;
  }

  void blend_coverage(const CachedGlyph& c, LONG left, LONG top) {
    RECT box{left, top, left + c.w, top + c.h};
    RECT vis = box;
    if (!cut_box(vis, clip_)) return;
    LONG w = vis.right - vis.left, h = vis.bottom - vis.top;
    if (!t_scratch.argb_surface(w, h)) return;
    lo_.assign((size_t)h, 0);
    hi_.assign((size_t)h, 0);
    for (LONG y = 0; y < h; ++y) {
      LONG cy = y + vis.top - top;
      // Columns are counted in the glyph here. With left = -4, a clip at 0 and a row reaching [2,
      // 10), the part to draw is [4, 10), which becomes scratch columns 0 to 6.
      LONG a = std::max(c.lo[cy], vis.left - left), b = std::min(c.hi[cy], vis.right - left);
      if (a >= b) continue;
      const BYTE* cov = c.cover.data() + (size_t)cy * c.w;
      // Shifted back by the columns cut off, so out[x] can be indexed by the glyph's own column.
      uint32_t* out = t_scratch.argb.data() + (size_t)y * t_scratch.sw - (vis.left - left);
      for (LONG x = a; x < b; ++x) out[x] = lut_[cov[x]];
      lo_[y] = a - (vis.left - left);
      hi_[y] = b - (vis.left - left);
    }
    blend(vis, lo_.data(), hi_.data());
  }

  // The scratch pixels blended over the surface at `box`; per row the glyph reached columns
  // [lo, hi), which are cleared again after.
  void blend(const RECT& box, const LONG* lo, const LONG* hi) {
    // Empty rows above and below the ink are trimmed from the clip; a glyph without ink makes no
    // engine call.
    LONG h = box.bottom - box.top, y0 = 0, y1 = h;
    while (y0 < h && lo[y0] >= hi[y0]) ++y0;
    while (y1 > y0 && lo[y1 - 1] >= hi[y1 - 1]) --y1;
    if (y0 < y1) {
      ClipHolder cl;
      cl.co = winp::ddi::create_clip_rect(RECTL{box.left, box.top + y0, box.right, box.top + y1});
      // Source and target have the same size, so nothing is stretched; the clip alone narrows the
      // work.
      RECTL d{box.left, box.top, box.right, box.bottom}, s{0, 0, box.right - box.left, h};
      BLENDOBJ bo{};
      bo.BlendFunction.BlendOp = AC_SRC_OVER;
      bo.BlendFunction.SourceConstantAlpha = 255;
      bo.BlendFunction.AlphaFormat = AC_SRC_ALPHA;
      if (cl.co) EngAlphaBlend(dst_, t_scratch.surface->so, cl.co, nullptr, &d, &s, &bo);
    }
    // Clears even if the clip could not be made, which keeps the scratch all zero. Only the
    // reached columns are wiped, so the cost follows the ink.
    for (LONG y = 0; y < h; ++y)
      if (lo[y] < hi[y])
        std::memset(t_scratch.argb.data() + (size_t)y * t_scratch.sw + lo[y], 0, (size_t)(hi[y] - lo[y]) * 4);
  }

  TextTransform t_;
  RECT clip_;
  COLORREF color_;
  SURFOBJ* dst_ = nullptr;
  bool grey_ = false;
  uint32_t lut_[256];
  std::array<long, 4> matrix_{};
  std::vector<Pending> pending_;
  std::vector<LONG> lo_, hi_;
};

}  // namespace

BOOL draw_text_run(Dc* dc, int x, int y, UINT options, const RECT* rc, const WCHAR* text, int count, const INT* dx) {
  if (!has_surface(dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null text with a count of zero is allowed: it draws no glyphs but can still fill the opaque
  // rectangle.
  if (count < 0 || (count > 0 && !text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LOGFONTW& lf = dc_font(dc);
  TextTransform t = text_transform(dc, lf.lfEscapement);
  // Held to the end, because the loaded outline and the glyph cache belong to faces that other
  // threads may share.
  std::lock_guard<std::mutex> l(text_mutex());
  std::shared_ptr<Realized> font = realize(lf, t.scale);
  if (!font) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  UINT align = dc->st.align;
  bool rtl_reading = (options & ETO_RTLREADING) || (align & TA_RTLREADING);
  TextLayout L = lay_out(font, text, count, rtl_reading, options & ETO_NUMERICSLOCAL, dx, t.scale);
  RECT vis;
  // With nothing visible the call still succeeds.
  if (!visible_box(dc, vis)) return TRUE;
  SURFOBJ* dst = dc->st.bitmap->so;
  RECT dev_rc{0, 0, 0, 0};
  if (rc) dev_rc = rect_to_device(dc, *rc);
  if ((options & ETO_OPAQUE) && rc) fill_device_rect(dst, dev_rc, vis, dc->st.bk);
  RECT clip = vis;
  if ((options & ETO_CLIPPED) && rc && !cut_box(clip, dev_rc)) return TRUE;

  POINT p = to_device(dc, x, y);
  double px = p.x, py = p.y;
  // TA_CENTER covers all the horizontal bits: left is 0, right 2 and centre 6. The values must be
  // compared whole, as centre contains the bit for right.
  UINT h = align & TA_CENTER;
  bool mirrored = dc->st.layout & LAYOUT_RTL;
  if (mirrored) {
    // The point names a pixel of a mirrored page: the text ends at its right edge.
    px += 1;
    if (h == TA_LEFT)
      h = TA_RIGHT;
    else if (h == TA_RIGHT)
      h = TA_LEFT;
  }
  double W = L.width;
  // Start of the text relative to the point, along the baseline: a width of 40 gives -40 for
  // right, -20 for centre and 0 for left.
  double x0 = h == TA_RIGHT ? -W : h == TA_CENTER ? -W / 2 : 0;
  UINT v = align & TA_BASELINE;
  double asc = font->tm.tmAscent, desc = font->tm.tmDescent;
  // Distance down from the point to the baseline: the ascent if the point names the top, minus the
  // descent if it names the bottom. The matrix then turns both offsets, so alignment follows the
  // escapement.
  double y0 = v == TA_BASELINE ? 0 : v == TA_BOTTOM ? -desc : asc;
  double ox = px + t.m[0] * x0 + t.m[1] * y0, oy = py + t.m[2] * x0 + t.m[3] * y0;
  // A point along the baseline (u) and below it (d) on the page.
  auto at = [&](double u, double d, double& X, double& Y) {
    X = ox + t.m[0] * u + t.m[1] * d;
    Y = oy + t.m[2] * u + t.m[3] * d;
  };
  auto quad = [&](double u0, double u1, double d0, double d1, COLORREF c) {
    if (t.axis) {
      // Each edge is rounded by itself, not the width, so strips that share an edge meet without a
      // gap.
      RECT r{(LONG)std::lround(ox + u0), (LONG)std::lround(oy + d0), (LONG)std::lround(ox + u1),
             (LONG)std::lround(oy + d1)};
      fill_device_rect(dst, r, clip, c);
      return;
    }
    double qx[4], qy[4];
    at(u0, d0, qx[0], qy[0]);
    at(u1, d0, qx[1], qy[1]);
    at(u1, d1, qx[2], qy[2]);
    at(u0, d1, qx[3], qy[3]);
    fill_quad(dst, qx, qy, clip, c);
  };
  // Goes under the glyphs, so it is drawn first. It covers just the text's own width and height,
  // and is skipped when ETO_OPAQUE is set.
  if (dc->st.bk_mode == OPAQUE && !(options & ETO_OPAQUE) && W > 0) quad(0, W, -asc, desc, dc->st.bk);

  {
    // The inner scope matters: the painter's destructor draws the queued two-level glyphs, so they
    // are on the surface before the underline and strikeout.
    GlyphPainter paint(dc, t, clip, dc->st.text);
    double pen = 0;
    for (const PlacedGlyph& g : L.glyphs) {
      double gx, gy;
      // HarfBuzz offsets point up and text space points down, hence the minus. The pen runs in
      // unturned text space and `at` turns it.
      at(pen + g.xoff, -g.yoff, gx, gy);
      if (t.axis) {
        gx = std::lround(gx);
        gy = std::lround(gy);
      }
      paint.glyph(g, gx, gy);
      pen += g.advance;
    }
  }
  // The lines are drawn over the glyphs. underline_pos counts down from the baseline and
  // strike_pos up from it, and both use the same thickness.
  if (lf.lfUnderline && W > 0)
    quad(0, W, font->underline_pos, font->underline_pos + font->underline_thick, dc->st.text);
  if (lf.lfStrikeOut && W > 0)
    quad(0, W, -font->strike_pos, -font->strike_pos + font->underline_thick, dc->st.text);
  return TRUE;
}

}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rc, LPCWSTR text, UINT count, const INT* dx) {
  Dc* dc = dc_of(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (count > 0x7FFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return draw_text_run(dc, x, y, options, rc, text, (int)count, dx);
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
  // A negative count becomes a value above the limit in ExtTextOutW, which then fails with
  // ERROR_INVALID_PARAMETER.
  return ExtTextOutW(hdc, x, y, 0, nullptr, text, count < 0 ? 0x7FFFFFFFu : (UINT)count, nullptr);
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size) {
  Dc* dc = dc_of(hdc);
  if (!dc || !size || count < 0 || (count > 0 && !text)) {
    SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const LOGFONTW& lf = dc_font(dc);
  TextTransform t = text_transform(dc, lf.lfEscapement);
  std::lock_guard<std::mutex> l(text_mutex());
  std::shared_ptr<Realized> font = realize(lf, t.scale);
  if (!font) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  TextLayout L = lay_out(font, text, count, (dc->st.align & TA_RTLREADING) != 0, false, nullptr, 1);
  // Measured at device size and divided back, so the result matches what is drawn: a width of 101
  // at scale 2 gives 51. The width runs along the baseline, whatever the escapement.
  size->cx = (LONG)std::lround(L.width / t.scale);
  size->cy = (LONG)std::lround(font->tm.tmHeight / t.scale);
  return TRUE;
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW tm) {
  Dc* dc = dc_of(hdc);
  if (!dc || !tm) {
    SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const LOGFONTW& lf = dc_font(dc);
  TextTransform t = text_transform(dc, lf.lfEscapement);
  std::lock_guard<std::mutex> l(text_mutex());
  std::shared_ptr<Realized> font = realize(lf, t.scale);
  if (!font) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  *tm = font->tm;
  // The font was realised at device size, so these lengths go back to the caller's units. The
  // other fields stay as they are.
  if (t.scale != 1) {
    for (LONG* v : {&tm->tmHeight, &tm->tmAscent, &tm->tmDescent, &tm->tmInternalLeading, &tm->tmExternalLeading,
                    &tm->tmAveCharWidth, &tm->tmMaxCharWidth})
      *v = (LONG)std::lround(*v / t.scale);
  }
  return TRUE;
}

int WINAPI GetTextFaceW(HDC hdc, int count, LPWSTR face) {
  Dc* dc = dc_of(hdc);
  if (!dc || (face && count <= 0)) {
    SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  std::u16string name;
  {
    std::lock_guard<std::mutex> l(text_mutex());
    std::shared_ptr<Realized> font = realize(dc_font(dc), 1);
    // The name is copied under the lock, so the rest needs no font. Without a font it stays empty
    // and the result is 1, the terminator alone.
    if (font) name = font->face_name;
  }
  if (!face) return (int)name.size() + 1;
  // Leaves room for the terminator: "Arial" with a count of 4 gives "Ari" and returns 4. The count
  // does not matter when face is null, as then only the needed size is returned.
  int n = std::min<int>(count - 1, (int)name.size());
  for (int i = 0; i < n; ++i) face[i] = name[i];
  face[n] = 0;
  return n + 1;
}

}  // extern "C"
