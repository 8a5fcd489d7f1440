// Paths, strings and fonts: the builders the host side and tests use, and the enumerations a
// driver calls.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>

#include "ddi/engine.h"

using namespace winp::ddi_impl;

// ---- paths ------------------------------------------------------------------------------------

namespace winp::ddi {

PathBuilder& PathBuilder::move_to(FIX x, FIX y) {
  // A figure has one more point than kind flags: bez[i] tells how pts[i + 1] was added.
  subs_.push_back(Sub{{POINTFIX{x, y}}, {}, false});
  return *this;
}

PathBuilder& PathBuilder::line_to(FIX x, FIX y) {
  // With no figure yet the point becomes the start and no line is drawn.
  if (subs_.empty()) {
    move_to(x, y);
    return *this;
  }
  // Drawing on after a close opens a new figure at the closed one's start point.
  if (subs_.back().closed) move_to(subs_.back().pts.front().x, subs_.back().pts.front().y);
  subs_.back().pts.push_back(POINTFIX{x, y});
  subs_.back().bez.push_back(0);
  return *this;
}

PathBuilder& PathBuilder::bezier_to(FIX x1, FIX y1, FIX x2, FIX y2, FIX x3, FIX y3) {
  // Unlike line_to, a curve with no figure before it starts at (0, 0).
  if (subs_.empty()) move_to(0, 0);
  if (subs_.back().closed) move_to(subs_.back().pts.front().x, subs_.back().pts.front().y);
  Sub& s = subs_.back();
  for (POINTFIX p : {POINTFIX{x1, y1}, POINTFIX{x2, y2}, POINTFIX{x3, y3}}) {
    s.pts.push_back(p);
    // All three points of a curve are flagged, which is why build divides the flagged count by 3.
    s.bez.push_back(1);
  }
  return *this;
}

PathBuilder& PathBuilder::close_figure() {
  if (!subs_.empty()) subs_.back().closed = true;
  return *this;
}

// The builder is unchanged and can build again. Each result is a separate object that the caller
// releases with delete_path.
PATHOBJ* PathBuilder::build() const {
  auto* p = new Path();
  ULONG curves = 0;
  bool beziers = false;
  for (const Sub& s : subs_) {
    PathRec cur{PD_BEGINSUBPATH, {s.pts.front()}};
    bool cur_bez = false, started = false;
    for (size_t i = 1; i < s.pts.size(); ++i) {
      bool bz = s.bez[i - 1] != 0;
      // A record holds only lines or only curves, so a change of kind starts a new one. Start A,
      // line to B, curve C D E and line to F give A B, then C D E, then F, and count as 3 curves.
      if (started && bz != cur_bez) {
        p->recs.push_back(cur);
        cur = PathRec{0, {}};
      }
      if (!started || bz != cur_bez) {
        cur_bez = bz;
        if (bz) cur.flags |= PD_BEZIERS;
      }
      started = true;
      cur.pts.push_back(s.pts[i]);
    }
    p->recs.push_back(cur);
    size_t bez_pts = 0;
    for (BYTE b : s.bez) bez_pts += b;
    size_t segs = s.bez.size() - bez_pts;
    curves += (ULONG)(segs + bez_pts / 3);
    beziers = beziers || bez_pts > 0;
    // Only the figure's last record carries the end and close flags. The push just above ensures
    // that back() belongs to this figure.
    p->recs.back().flags |= PD_ENDSUBPATH | (s.closed ? PD_CLOSEFIGURE : 0);
  }
  p->po.fl = beziers ? PO_BEZIERS : 0;
  p->po.cCurves = curves;
  // Ties the public PATHOBJ address to its Path, which is how lookup finds it later.
  reg(&p->po, Kind::Path, p);
  return &p->po;
}

void delete_path(PATHOBJ* ppo) {
  Path* p = static_cast<Path*>(lookup(ppo, Kind::Path));
  if (!p) return;
  // Removed from the registry before the memory goes, so that the address no longer leads to a
  // freed Path.
  unreg(&p->po);
  delete p;
}

}  // namespace winp::ddi

VOID APIENTRY PATHOBJ_vEnumStart(PATHOBJ* ppo) {
  if (Path* p = static_cast<Path*>(lookup(ppo, Kind::Path))) p->pos = 0;
}

BOOL APIENTRY PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd) {
  if (!ppd) return FALSE;
  Path* p = static_cast<Path*>(lookup(ppo, Kind::Path));
  // Past the end the output is cleared, so a count of 0 tells this apart from the last record,
  // which also returns FALSE.
  if (!p || p->pos >= p->recs.size()) {
    ppd->flags = 0;
    ppd->count = 0;
    ppd->pptfx = nullptr;
    return FALSE;
  }
  PathRec& r = p->recs[p->pos++];
  ppd->flags = r.flags;
  ppd->count = (ULONG)r.pts.size();
  // Points into the path itself, so it is valid only while the path exists.
  ppd->pptfx = r.pts.data();
  return p->pos < p->recs.size() ? TRUE : FALSE;
}

// Bezier control points are included. The box therefore encloses every curve but can be larger
// than it.
VOID APIENTRY PATHOBJ_vGetBounds(PATHOBJ* ppo, PRECTFX prectfx) {
  if (!prectfx) return;
  *prectfx = RECTFX{0, 0, 0, 0};
  Path* p = static_cast<Path*>(lookup(ppo, Kind::Path));
  if (!p) return;
  bool any = false;
  for (const PathRec& r : p->recs) {
    for (const POINTFIX& pt : r.pts) {
      // The first point seeds the box; starting from zeros would wrongly stretch it to the origin.
      // A path without points keeps the zeros.
      if (!any) {
        *prectfx = RECTFX{pt.x, pt.y, pt.x, pt.y};
        any = true;
        continue;
      }
      prectfx->xLeft = std::min(prectfx->xLeft, pt.x);
      prectfx->yTop = std::min(prectfx->yTop, pt.y);
      prectfx->xRight = std::max(prectfx->xRight, pt.x);
      prectfx->yBottom = std::max(prectfx->yBottom, pt.y);
    }
  }
}

// ---- strings ----------------------------------------------------------------------------------

VOID APIENTRY STROBJ_vEnumStart(STROBJ* pstro) {
  if (Text* t = static_cast<Text*>(lookup(pstro, Kind::Text))) t->enumerated = false;
}

// Hands out the whole glyph array on the first call and nothing after that until
// STROBJ_vEnumStart. The result is FALSE even with glyphs, meaning that no more follow, so callers
// must look at the count.
BOOL APIENTRY STROBJ_bEnum(STROBJ* pstro, ULONG* pc, PGLYPHPOS* ppgpos) {
  if (!pstro || !pc || !ppgpos) return FALSE;
  Text* t = static_cast<Text*>(lookup(pstro, Kind::Text));
  if (t && t->enumerated) {
    *pc = 0;
    *ppgpos = nullptr;
    return FALSE;
  }
  if (t) t->enumerated = true;
  // Every glyph comes in one batch.
  *pc = pstro->pgp ? pstro->cGlyphs : 0;
  *ppgpos = pstro->pgp;
  return FALSE;
}

// Looks up only the first handle in phg. The pointer returned belongs to the string and dies with
// it.
ULONG APIENTRY FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph) {
  Text* t = static_cast<Text*>(lookup(pfo, Kind::Font));
  if (!t || iMode != FO_GLYPHBITS || cGlyph < 1 || !phg || !ppvGlyph) return 0;
  for (size_t i = 0; i < t->pos.size(); ++i) {
    if (t->pos[i].hg == *phg) {
      *ppvGlyph = &t->data[i];
      return 1;
    }
  }
  return 0;
}

namespace winp::ddi {

static ULONG next_font_uniq() {
  // Atomic, so strings made on several threads at once get different numbers.
  static std::atomic<ULONG> n{1};
  return n++;
}

static STROBJ* make_string(const std::vector<GlyphImage>& glyphs, const std::vector<HGLYPH>& ids,
                           const std::u16string& chars, LONG style_size, FLONG font_type, FONTOBJ** font) {
  auto* t = new Text();
  size_t n = glyphs.size();
  t->chars = chars;
  // Sized in full before any address is taken: pos points into defs, and defs points into bits.
  // Growing these vectors later would leave those pointers dangling.
  t->pos.resize(n);
  t->defs.resize(n);
  t->data.resize(n);
  t->bits.resize(n);
  RECTL box{0, 0, 0, 0};
  bool any = false;
  LONG cx_max = 0;
  for (size_t i = 0; i < n; ++i) {
    const GlyphImage& g = glyphs[i];
    LONG cx = std::max<LONG>(0, g.size.cx), cy = std::max<LONG>(0, g.size.cy);
    size_t stride = ((size_t)cx + 7) / 8, need = stride * cy;
    // Zero-filled, with at least four bitmap bytes, so an empty glyph such as a space still has a
    // usable header. A 10 by 3 glyph needs 2 * 3 = 6 bytes.
    t->bits[i].assign(offsetof(GLYPHBITS, aj) + std::max<size_t>(need, 4), 0);
    auto* gb = reinterpret_cast<GLYPHBITS*>(t->bits[i].data());
    gb->ptlOrigin = g.origin;
    gb->sizlBitmap = SIZEL{cx, cy};
    // Copies no more than either side holds; missing input leaves unset pixels and surplus input
    // is ignored.
    std::memcpy(gb->aj, g.bits.data(), std::min(need, g.bits.size()));
    t->defs[i].pgb = gb;
    // Without a given id the handle is the position plus one, so it is unique within the string
    // and not zero.
    t->pos[i].hg = i < ids.size() ? ids[i] : (HGLYPH)(i + 1);
    t->pos[i].pgdf = &t->defs[i];
    t->pos[i].ptl = g.pos;
    GLYPHDATA& d = t->data[i];
    d.gdf.pgb = gb;
    d.hg = t->pos[i].hg;
    d.rclInk = RECTL{g.origin.x, g.origin.y, g.origin.x + cx, g.origin.y + cy};
    // In sixteenths of a pixel from the baseline: an origin y of -12 and a height of 15 give 192
    // above and 48 below.
    d.fxInkTop = -g.origin.y * 16;
    d.fxInkBottom = (g.origin.y + cy) * 16;
    cx_max = std::max(cx_max, cx);
    // Glyphs without pixels do not widen the background box, though they remain in the glyph
    // array.
    if (cx == 0 || cy == 0) continue;
    RECTL r{g.pos.x + g.origin.x, g.pos.y + g.origin.y, g.pos.x + g.origin.x + cx, g.pos.y + g.origin.y + cy};
    if (!any) {
      box = r;
      any = true;
    } else {
      box.left = std::min(box.left, r.left);
      box.top = std::min(box.top, r.top);
      box.right = std::max(box.right, r.right);
      box.bottom = std::max(box.bottom, r.bottom);
    }
  }
  t->so.cGlyphs = (ULONG)n;
  t->so.flAccel = SO_HORIZONTAL;
  t->so.rclBkGround = box;
  t->so.pgp = n ? t->pos.data() : nullptr;
  t->so.pwszOrg = t->chars.empty() ? nullptr : t->chars.data();
  t->fo.iUniq = next_font_uniq();
  t->fo.iFace = 1;
  t->fo.cxMax = (ULONG)cx_max;
  t->fo.flFontType = font_type;
  t->fo.sizLogResPpi = SIZE{600, 600};
  t->fo.ulStyleSize = (ULONG)std::max<LONG>(0, style_size);
  // Both public objects live inside one Text, so the font is valid only as long as the string, and
  // delete_string must unregister both.
  reg(&t->so, Kind::Text, t);
  reg(&t->fo, Kind::Font, t);
  if (font) *font = &t->fo;
  return &t->so;
}

STROBJ* create_string(const std::vector<GlyphImage>& glyphs, FONTOBJ** font) {
  LONG h = 0;
  for (const GlyphImage& g : glyphs) h = std::max(h, g.size.cy);
  return make_string(glyphs, {}, u"", h, FO_TYPE_RASTER, font);
}

// A font file for a path or a fontconfig family; empty when none.
static std::string font_file(const std::string& font) {
  // Opening the file only tests that it is there; the name is returned unchanged.
  if (FILE* f = std::fopen(font.c_str(), "rb")) {
    std::fclose(f);
    return font;
  }
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  std::string out;
  // A family value, never a pattern: "Arial:bold" or "X-12" is a name, not styles or sizes.
  FcPattern* pat = FcPatternCreate();
  if (!pat) return out;
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(font.c_str()));
  // Fontconfig expects both substitutions before a match. The match is the closest font, so an
  // unknown family can still yield a file.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  if (match) {
    FcChar8* file = nullptr;
    // The file name belongs to the match, so it is copied before the match is destroyed.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) out = reinterpret_cast<char*>(file);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

STROBJ* create_text(const std::string& font, LONG pixel_height, const std::u16string& text, LONG x, LONG y,
                    FONTOBJ** font_out) {
  if (pixel_height <= 0 || pixel_height > 10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = font_file(font);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  static std::mutex ft_mutex;
  // Held to the end, since all calls share one FreeType library and that must not be used by
  // several threads at once. The library is kept for later calls.
  std::lock_guard<std::mutex> g(ft_mutex);
  static FT_Library lib = nullptr;
  if (!lib && FT_Init_FreeType(&lib) != 0) {
    // Reset so that the next call tries again.
    lib = nullptr;
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(lib, path.c_str(), 0, &face) != 0) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  FT_Set_Pixel_Sizes(face, 0, (FT_UInt)pixel_height);
  std::vector<GlyphImage> glyphs;
  std::vector<HGLYPH> ids;
  LONG pen = x;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex. An unpaired half
    // is looked up as it is.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    FT_UInt gi = FT_Get_Char_Index(face, cp);
    // A character the font lacks has index 0 and draws the font's missing-glyph shape. A failed
    // load is skipped without moving the pen, and glyphs and ids stay in step.
    if (FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    if (slot->bitmap.pixel_mode != FT_PIXEL_MODE_MONO && slot->bitmap.rows)
      FT_Render_Glyph(slot, FT_RENDER_MODE_MONO);
    GlyphImage gimg;
    gimg.pos = POINTL{pen, y};
    // FreeType measures bitmap_top upwards from the baseline while y here grows downwards, hence
    // the sign.
    gimg.origin = POINTL{slot->bitmap_left, -slot->bitmap_top};
    gimg.size = SIZEL{(LONG)slot->bitmap.width, (LONG)slot->bitmap.rows};
    size_t stride = ((size_t)slot->bitmap.width + 7) / 8;
    gimg.bits.resize(stride * slot->bitmap.rows);
    for (unsigned r = 0; r < slot->bitmap.rows; ++r) {
      // Copied row by row because FreeType's pitch can be wider than the packed stride that
      // EngTextOut expects.
      const unsigned char* src = slot->bitmap.buffer + (ptrdiff_t)r * slot->bitmap.pitch;
      std::memcpy(gimg.bits.data() + r * stride, src, stride);
    }
    glyphs.push_back(std::move(gimg));
    ids.push_back((HGLYPH)gi);
    // The advance is in 26.6 fixed point, so 640 moves the pen 10 pixels; any fraction is dropped
    // for each glyph.
    pen += (LONG)(slot->advance.x >> 6);
  }
  // The bitmaps have been copied by now, so nothing still refers to the face.
  FT_Done_Face(face);
  return make_string(glyphs, ids, text, pixel_height, FO_TYPE_TRUETYPE, font_out);
}

void delete_string(STROBJ* pstro) {
  Text* t = static_cast<Text*>(lookup(pstro, Kind::Text));
  if (!t) return;
  unreg(&t->so);
  unreg(&t->fo);
  delete t;
}

}  // namespace winp::ddi
