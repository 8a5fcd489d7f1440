// Fonts and text on pixel surfaces: the layer's font set and face names, heights, extents against
// FreeType's own advances, turned text inside its turned box, two-level text on palette canvases,
// reading order and mirroring, reference points, opaque and clipped text, and DrawTextW layouts.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <win/gdi.h>
#include <win/kernel/core.h>
#include <win/user.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A memory DC over a top-down DIB section, white, deleted at scope end.
struct Canvas {
  // Each handle starts null so the destructor can tell which fonts it has to restore or delete.
  HDC dc = nullptr;
  HBITMAP bm = nullptr;
  HGDIOBJ old = nullptr;
  // The font the DC held before the first use(); it stays null if use() is never called.
  HGDIOBJ old_font = nullptr;
  // Owned: the font made by the latest use(), deleted by the next use() or by the destructor.
  HFONT font = nullptr;
  // The section's pixel memory; it belongs to bm and is gone once bm is deleted.
  void* bits = nullptr;
  // stride is the length of a row in bytes, padding included, while cx and cy are in pixels.
  LONG cx, cy, stride;
  int bpp;
  Canvas(LONG w, LONG h, int bits_pp = 32) : cx(w), cy(h), bpp(bits_pp) {
    // BITMAPINFO declares room for a single colour, so the header is laid over a byte buffer with
    // space for a full 256-entry table.
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    DWORD ncolors = bits_pp == 8 ? 256 : 0;
    // The negative height puts the top row first in memory, which lets px() find row y at y *
    // stride.
    bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, (WORD)bits_pp, BI_RGB, 0, 0, 0, ncolors, 0};
    // With this ramp an index equals its grey level: text drawn in RGB(100, 100, 100) reads back
    // from px() as 100.
    for (DWORD i = 0; i < ncolors; ++i) bmi->bmiColors[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};  // grey ramp
    dc = CreateCompatibleDC(nullptr);
    bm = CreateDIBSection(dc, bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(dc, bm);
    // Rows are padded to 32 bits. Ten pixels of 24 bits take 240 bits, (240 + 31) / 32 is 8 words,
    // so the stride is 32 bytes and not 30.
    stride = ((w * bits_pp + 31) / 32) * 4;
    // Bytes of 0xFF are white at 24 and 32 bits, and at 8 bits they are index 255, the white end
    // of the ramp.
    std::memset(bits, 0xFF, (size_t)stride * h);
    // A new DC fills the background behind its text; transparent mode leaves the glyphs as the
    // sole ink unless a test asks otherwise.
    SetBkMode(dc, TRANSPARENT);
  }
  // Objects that are still selected cannot be deleted, so the DC gets its first font and bitmap
  // back before ours are deleted, and the DC itself goes last.
  ~Canvas() {
    if (old_font) SelectObject(dc, old_font);
    if (font) DeleteObject(font);
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  // Makes a font and selects it, and may be called again on the same canvas. A negative height is
  // the character height and a positive one the cell height. The escapement is in tenths of a
  // degree and is passed as the orientation too, so the glyphs turn together with the line.
  void use(const char16_t* face, LONG height, LONG escapement = 0, LONG weight = FW_NORMAL, BYTE charset = DEFAULT_CHARSET) {
    HFONT f = CreateFontW(height, 0, escapement, escapement, weight, 0, 0, 0, charset, OUT_TT_ONLY_PRECIS, 0, 0, 0,
                          face);
    // The new font is selected first, which releases the previous one from the DC so that it can
    // be deleted below.
    HGDIOBJ prev = SelectObject(dc, f);
    // Just the first call keeps what it replaced; on later calls prev is our own font, about to be
    // deleted.
    if (!old_font) old_font = prev;
    if (font) DeleteObject(font);
    font = f;
  }
  // Gives the palette index at 8 bits and 0x00RRGGBB at 24 and 32. The point must lie inside the
  // canvas, since x and y go straight into the address.
  uint32_t px(LONG x, LONG y) const {
    const BYTE* r = static_cast<const BYTE*>(bits) + (size_t)y * stride;
    if (bpp == 8) return r[x];
    // The bytes lie in memory as blue, green, red, so the third one becomes the high byte of the
    // result.
    if (bpp == 24) return r[x * 3] | r[x * 3 + 1] << 8 | r[x * 3 + 2] << 16;
    // The fourth byte carries no colour, so it is masked off and two canvases that differ just
    // there still compare equal.
    return reinterpret_cast<const uint32_t*>(r)[x] & 0xFFFFFF;
  }
  // Any value other than white counts, so the faint edge pixels of antialiased text are ink as
  // well.
  bool ink(LONG x, LONG y) const { return px(x, y) != (bpp == 8 ? 0xFFu : 0xFFFFFFu); }
  void clear() { std::memset(bits, 0xFF, (size_t)stride * cy); }
  // The right and bottom sides are exclusive: a single inked pixel at (3, 4) gives {3, 4, 4, 5}. A
  // blank canvas gives back the inverted starting box.
  RECT ink_box() const {
    // The box starts inside out, so that the first inked pixel sets all four sides through min and
    // max.
    RECT b{cx, cy, -1, -1};
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x)
        if (ink(x, y)) b = RECT{std::min(b.left, x), std::min(b.top, y), std::max(b.right, x + 1), std::max(b.bottom, y + 1)};
    return b;
  }
  // Besides measuring filled areas, this guards the pixel comparisons: two blank canvases would be
  // equal too.
  long ink_count() const {
    long n = 0;
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x) n += ink(x, y);
    return n;
  }
  // Goes row by row from the top and leaves the row padding out, so canvases of the same size can
  // be compared as plain vectors.
  std::vector<uint32_t> pixels() const {
    std::vector<uint32_t> v;
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x) v.push_back(px(x, y));
    return v;
  }
};

// Changes the pointer type alone; the characters are neither copied nor converted.
LPCWSTR L(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }
int len(const char16_t* s) { return (int)std::char_traits<char16_t>::length(s); }

// Returns the name the DC reports, which for a mapped face is the name asked for and not the
// family that draws it. A failed call gives an empty string.
std::u16string face_of(HDC dc) {
  // The zero fill keeps the string terminated whatever part of the buffer the call writes.
  WCHAR buf[LF_FACESIZE] = {};
  int n = GetTextFaceW(dc, LF_FACESIZE, buf);
  return n > 0 ? std::u16string(reinterpret_cast<char16_t*>(buf)) : std::u16string();
}

TEST(Fonts, FaceNamesMapToTheLayersFamiliesAndOthersAreDropped) {
  struct Case {
    const char16_t* asked;
    const char16_t* face;  // GetTextFaceW
    // The family whose drawing must match, so that the mapping is proved by pixels and not by the
    // reported name alone.
    const char16_t* same_pixels_as;
  } cases[] = {
      {u"Arial", u"Arial", u"Liberation Sans"},
      {u"Times New Roman", u"Times New Roman", u"Liberation Serif"},
      {u"Courier New", u"Courier New", u"Liberation Mono"},
      {u"MS Shell Dlg", u"MS Shell Dlg", u"Liberation Sans"},
      {u"System", u"System", u"Liberation Sans"},
      {u"arial", u"Arial", u"Liberation Sans"},
      // Names are family values: style and size suffixes are part of an unknown name.
      {u"Arial:bold", u"DejaVu Sans", u"DejaVu Sans"},
      {u"X-12", u"DejaVu Sans", u"DejaVu Sans"},
      {u"Tahoma", u"DejaVu Sans", u"DejaVu Sans"},
  };
  for (const Case& c : cases) {
    // The names are plain ASCII, so narrowing each character for the trace loses nothing.
    SCOPED_TRACE(std::string(c.asked, c.asked + len(c.asked)));
    Canvas a(200, 40), b(200, 40);
    a.use(c.asked, -20);
    b.use(c.same_pixels_as, -20);
    EXPECT_EQ(face_of(a.dc), c.face);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(a.dc, &tm));
    EXPECT_EQ(tm.tmWeight, FW_NORMAL);
    // Height less internal leading is the character height, so a request for -20 must give exactly
    // 20 whatever family stands in.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 20);
    ASSERT_TRUE(TextOutW(a.dc, 2, 2, L(u"Rag 42"), 6));
    ASSERT_TRUE(TextOutW(b.dc, 2, 2, L(u"Rag 42"), 6));
    // Rules out the case where both canvases stayed empty and match for that reason.
    EXPECT_GT(a.ink_count(), 50);
    EXPECT_EQ(a.pixels(), b.pixels());
  }
}

TEST(Fonts, HeightsWeightsAndTheObjectRecord) {
  Canvas c(10, 10);
  c.use(u"Arial", -40);
  TEXTMETRICW em{};
  // These metrics are kept for later: the bold font of the same height is compared with them
  // below.
  ASSERT_TRUE(GetTextMetricsW(c.dc, &em));
  EXPECT_EQ(em.tmHeight - em.tmInternalLeading, 40);  // negative: character height
  EXPECT_EQ(em.tmAscent + em.tmDescent, em.tmHeight);
  EXPECT_TRUE(em.tmPitchAndFamily & TMPF_TRUETYPE);
  c.use(u"Arial", 40);
  TEXTMETRICW cell{};
  ASSERT_TRUE(GetTextMetricsW(c.dc, &cell));
  // One pixel of slack, because the cell height is reached through a scale and then rounded.
  EXPECT_NEAR(cell.tmHeight, 40, 1);  // positive: cell height
  // The cell includes the internal leading, so the characters of a 40-pixel cell are smaller than
  // 40.
  EXPECT_LT(cell.tmHeight - cell.tmInternalLeading, 40);
  c.use(u"Arial", -40, 0, FW_BOLD);
  TEXTMETRICW bold{};
  ASSERT_TRUE(GetTextMetricsW(c.dc, &bold));
  EXPECT_EQ(bold.tmWeight, FW_BOLD);
  EXPECT_GT(bold.tmAveCharWidth, em.tmAveCharWidth);

  EXPECT_EQ(GetObjectType(c.font), (DWORD)OBJ_FONT);
  LOGFONTW lf{};
  // The call returns the number of bytes it filled in, so the whole record must come back.
  ASSERT_EQ(GetObjectW(c.font, sizeof lf, &lf), (int)sizeof lf);
  EXPECT_EQ(lf.lfHeight, -40);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_EQ(lf.lfOutPrecision, OUT_TT_ONLY_PRECIS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(lf.lfFaceName)), u"Arial");
  EXPECT_EQ(GetCurrentObject(c.dc, OBJ_FONT), c.font);
  // The canvas still has the font selected, so the delete is refused and the handle stays valid
  // for the destructor to delete later.
  EXPECT_FALSE(DeleteObject(c.font)) << "a selected font stays";

  // A fresh DC has the system font; the stock fonts are fonts and never go away.
  HDC fresh = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GetCurrentObject(fresh, OBJ_FONT), GetStockObject(SYSTEM_FONT));
  EXPECT_EQ(face_of(fresh), u"System");
  for (int i : {OEM_FIXED_FONT, ANSI_FIXED_FONT, ANSI_VAR_FONT, SYSTEM_FONT, DEFAULT_GUI_FONT}) {
    EXPECT_EQ(GetObjectType(GetStockObject(i)), (DWORD)OBJ_FONT) << i;
    // Deleting a stock object reports success but does nothing, which is why the type is asked for
    // again afterwards.
    EXPECT_TRUE(DeleteObject(GetStockObject(i)));
    EXPECT_EQ(GetObjectType(GetStockObject(i)), (DWORD)OBJ_FONT) << i;
  }
  // SelectObject returns what was selected before, here still the font the fresh DC began with.
  EXPECT_EQ(SelectObject(fresh, GetStockObject(DEFAULT_GUI_FONT)), GetStockObject(SYSTEM_FONT));
  EXPECT_EQ(face_of(fresh), u"MS Shell Dlg");
  DeleteDC(fresh);
}

// What collect() gathers. The three vectors grow by one entry per callback, so the same index in
// each belongs to the same font.
struct Seen {
  std::vector<std::u16string> faces;
  std::vector<BYTE> charsets;
  std::vector<std::u16string> styles;
  // Remains true when nothing was listed, so it means something only beside a check that faces
  // were found.
  bool all_truetype = true;
};
// The LPARAM given to the enumeration is the address of a Seen. Returning 1 asks for the next
// font, and the last value returned becomes the result of the enumeration.
int CALLBACK collect(const LOGFONTW* lf, const TEXTMETRICW*, DWORD type, LPARAM lp) {
  auto* s = reinterpret_cast<Seen*>(lp);
  s->faces.emplace_back(reinterpret_cast<const char16_t*>(lf->lfFaceName));
  s->charsets.push_back(lf->lfCharSet);
  // The LOGFONTW is the head of a longer ENUMLOGFONTEXW, and the style name lies past its end,
  // hence the cast.
  s->styles.emplace_back(reinterpret_cast<const char16_t*>(reinterpret_cast<const ENUMLOGFONTEXW*>(lf)->elfStyle));
  s->all_truetype = s->all_truetype && type == TRUETYPE_FONTTYPE;
  return 1;
}
// Returning 0 ends the enumeration, so the counter behind the LPARAM shows whether the stop was
// obeyed.
int CALLBACK stop_at_first(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM lp) {
  ++*reinterpret_cast<int*>(lp);
  return 0;
}

TEST(Fonts, TheEnumerationListsOnlyTheLayersFamilies) {
  Canvas c(4, 4);
  Seen all;
  // With no family name the call lists one font for each family; the 1 is the last return value of
  // collect().
  EXPECT_EQ(EnumFontFamiliesW(c.dc, nullptr, collect, (LPARAM)&all), 1);
  std::set<std::u16string> faces(all.faces.begin(), all.faces.end());
  // The set drops repeats, so equal sizes mean that no family was listed twice.
  EXPECT_EQ(faces.size(), all.faces.size()) << "one entry per family";
  EXPECT_TRUE(all.all_truetype);
  std::set<std::u16string> want = {u"Arial",           u"Courier New",      u"Times New Roman", u"DejaVu Sans",
                                   u"DejaVu Sans Mono", u"DejaVu Serif",    u"Liberation Mono", u"Liberation Sans",
                                   u"Liberation Serif", u"WenQuanYi Micro Hei"};
  // The Mono face may be listed or not: this loop allows it, and the next one, which looks for the
  // required names, does not ask for it.
  for (const std::u16string& f : faces) EXPECT_TRUE(want.count(f) || f == u"WenQuanYi Micro Hei Mono");
  for (const std::u16string& f : want) EXPECT_TRUE(faces.count(f));
  EXPECT_FALSE(faces.count(u"WenQuanYi Zen Hei")) << "installed on the machine, not in the set";

  Seen arial;
  // With a family name the call lists that family's styles instead, and the comparison fixes their
  // order as well.
  EXPECT_EQ(EnumFontFamiliesW(c.dc, u"Arial", collect, (LPARAM)&arial), 1);
  EXPECT_EQ(arial.styles, (std::vector<std::u16string>{u"Regular", u"Bold", u"Italic", u"Bold Italic"}));

  LOGFONTW lf{};
  // Sixteen units are the 15 characters of the name and its terminator.
  std::memcpy(lf.lfFaceName, u"Times New Roman", 16 * sizeof(WCHAR));
  lf.lfCharSet = DEFAULT_CHARSET;
  Seen tnr;
  EnumFontFamiliesExW(c.dc, &lf, collect, (LPARAM)&tnr, 0);
  ASSERT_FALSE(tnr.charsets.empty());
  EXPECT_EQ(tnr.charsets.front(), ANSI_CHARSET);
  // Narrowing the request to one character set leaves one entry for each of the four styles.
  lf.lfCharSet = ANSI_CHARSET;
  Seen ansi;
  EnumFontFamiliesExW(c.dc, &lf, collect, (LPARAM)&ansi, 0);
  EXPECT_EQ(ansi.charsets, std::vector<BYTE>(4, ANSI_CHARSET));
  // The copy includes the terminator, so the rest of the longer name behind it no longer counts.
  std::memcpy(lf.lfFaceName, u"Tahoma", 7 * sizeof(WCHAR));
  Seen none;
  // A family outside the set is not an error: the callback is never called and the result is still
  // 1.
  EXPECT_EQ(EnumFontFamiliesExW(c.dc, &lf, collect, (LPARAM)&none, 0), 1);
  EXPECT_TRUE(none.faces.empty());
  int calls = 0;
  // The result is the 0 that stop_at_first() returned, after a single call.
  EXPECT_EQ(EnumFontFamiliesW(c.dc, nullptr, stop_at_first, (LPARAM)&calls), 0);
  EXPECT_EQ(calls, 1);
}

// The advance FreeType gives a character of the font file at a pixel em, unhinted.
long ft_advance(const char* file, int em, char32_t ch) {
  // The library is set up on the first call and then kept for the rest of the process; faces are
  // opened and closed on each call.
  static FT_Library lib = [] {
    FT_Library l;
    FT_Init_FreeType(&l);
    return l;
  }();
  FT_Face face;
  // A font file that cannot be opened gives -1, which makes the expected sum wrong and so fails
  // the test.
  if (FT_New_Face(lib, file, 0, &face)) return -1;
  FT_Set_Pixel_Sizes(face, 0, em);
  // Hinting may change an advance, and an embedded bitmap brings its own, so both are turned off.
  FT_Load_Char(face, ch, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
  // The linear advance is a 16.16 fixed-point number of pixels: 950272 / 65536 is 14.5, which
  // rounds to 15.
  long adv = std::lround(face->glyph->linearHoriAdvance / 65536.0);
  FT_Done_Face(face);
  return adv;
}

TEST(Text, ExtentsAreTheSumOfTheAdvancesTheDrawingUses) {
  Canvas c(400, 60);
  c.use(u"DejaVu Sans", -23);
  const char16_t* s = u"minimum 0123";
  long sum = 0;
  // Each advance is rounded before it is added, as the extent must do it. Three advances of 14.5
  // make 45 this way, while rounding their total of 43.5 would give 44.
  for (int i = 0; i < len(s); ++i) sum += ft_advance("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 23, s[i]);
  SIZE sz{};
  ASSERT_TRUE(GetTextExtentPoint32W(c.dc, L(s), len(s), &sz));
  EXPECT_EQ(sz.cx, sum);
  TEXTMETRICW tm{};
  GetTextMetricsW(c.dc, &tm);
  EXPECT_EQ(sz.cy, tm.tmHeight);
  // Pieces drawn at their extents make the same pixels as the whole string.
  ASSERT_TRUE(TextOutW(c.dc, 5, 5, L(s), len(s)));
  std::vector<uint32_t> whole = c.pixels();
  c.clear();
  int x = 5;
  // Draws one character at a time and moves on by its own extent. The result matches the whole
  // string only if drawing steps by the same whole pixels and applies no kerning.
  for (int i = 0; i < len(s); ++i) {
    TextOutW(c.dc, x, 5, L(s + i), 1);
    SIZE one{};
    GetTextExtentPoint32W(c.dc, L(s + i), 1, &one);
    x += one.cx;
  }
  EXPECT_EQ(c.pixels(), whole);
  // A count of zero is a valid call that gives no width.
  EXPECT_TRUE(GetTextExtentPoint32W(c.dc, L(s), 0, &sz));
  EXPECT_EQ(sz.cx, 0);
}

TEST(Text, TurnedTextInksOnlyItsTurnedBox) {
  // Tenths of a degree: 450 is an eighth of a turn anticlockwise and -450 the same clockwise.
  for (int esc : {0, 450, 900, -450}) {
    SCOPED_TRACE(esc);
    Canvas c(400, 400);
    c.use(u"Arial", -30, esc);
    const char16_t* s = u"Turned Hgjy";
    SIZE sz{};
    ASSERT_TRUE(GetTextExtentPoint32W(c.dc, L(s), len(s), &sz));
    ASSERT_TRUE(TextOutW(c.dc, 200, 200, L(s), len(s)));
    // (ux, uy) is the unit vector along the baseline and (dx, dy) the one from the top of the text
    // to its bottom, with y growing downwards. At 900 they are (0, -1) and (1, 0): the text runs
    // up the page and its underside faces right.
    double a = esc / 10.0 * M_PI / 180, ux = std::cos(a), uy = -std::sin(a), dx = std::sin(a), dy = std::cos(a);
    double lo_u = 1e9, hi_u = -1e9, lo_d = 1e9, hi_d = -1e9;
    long n = 0;
    for (LONG y = 0; y < c.cy; ++y)
      for (LONG x = 0; x < c.cx; ++x) {
        if (!c.ink(x, y)) continue;
        // Measured from the reference point (200, 200) to the centre of the pixel.
        double px = x + 0.5 - 200, py = y + 0.5 - 200;
        // The two dot products turn the pixel back into the frame of level text. At 900 a point 10
        // to the right and 50 above gives u = 50 and d = 10.
        double u = px * ux + py * uy, d = px * dx + py * dy;  // along the baseline, and down from the top
        lo_u = std::min(lo_u, u);
        hi_u = std::max(hi_u, u);
        lo_d = std::min(lo_d, d);
        hi_d = std::max(hi_d, d);
        ++n;
      }
    // Without ink the starting limits would pass the four box checks that follow, so the test
    // stops here.
    ASSERT_GT(n, 200);
    // The slack of 1.5 pixels leaves room for antialiased edges and for rounding of the turned
    // outline.
    EXPECT_GE(lo_u, -1.5);
    EXPECT_LE(hi_u, sz.cx + 1.5);
    EXPECT_GE(lo_d, -1.5);
    EXPECT_LE(hi_d, sz.cy + 1.5);
    EXPECT_LT(lo_u, 0.1 * sz.cx) << "the ink starts at the reference point";
    EXPECT_GT(hi_u, 0.9 * sz.cx) << "and runs the whole extent";
  }
}

TEST(Text, PaletteCanvasesGetTwoLevelsAndDirectOnesGrey) {
  for (int esc : {0, 450}) {
    Canvas c8(300, 200, 8);
    c8.use(u"Times New Roman", -37, esc);
    SetTextColor(c8.dc, RGB(100, 100, 100));
    ASSERT_TRUE(TextOutW(c8.dc, 20, 120, L(u"Watermark"), 9));
    std::vector<uint32_t> px = c8.pixels();
    std::set<uint32_t> values(px.begin(), px.end());
    // Exactly the text's index and the white ground: a blended edge would add a third value.
    EXPECT_EQ(values, (std::set<uint32_t>{100, 255})) << esc;

    Canvas c32(300, 200, 32);
    c32.use(u"Times New Roman", -37, esc);
    SetTextColor(c32.dc, RGB(0, 0, 0));
    ASSERT_TRUE(TextOutW(c32.dc, 20, 120, L(u"Watermark"), 9));
    px = c32.pixels();
    values = std::set<uint32_t>(px.begin(), px.end());
    EXPECT_GT(values.size(), 20u) << "antialiased edges";
    // Black over white blends to equal channels, so a tinted value would mean the three colours
    // were covered differently.
    for (uint32_t v : values) EXPECT_TRUE((v & 0xFF) == ((v >> 8) & 0xFF) && (v & 0xFF) == (v >> 16)) << std::hex << v;
  }
  Canvas c24(120, 40, 24);
  c24.use(u"Arial", -20);
  // A COLORREF has blue in its high byte, while px() returns it in the low one, hence 0x0000FF
  // below.
  SetTextColor(c24.dc, RGB(0, 0, 255));
  ASSERT_TRUE(TextOutW(c24.dc, 2, 2, L(u"blue"), 4));
  std::vector<uint32_t> px = c24.pixels();
  EXPECT_NE(std::find(px.begin(), px.end(), 0x0000FFu), px.end()) << "full blue at the core";
}

TEST(Text, ReadingOrderAndMirroring) {
  Canvas c(300, 60), ref(300, 60);
  c.use(u"DejaVu Sans", -24);
  ref.use(u"DejaVu Sans", -24);
  // Hebrew reads right to left: the first letter is drawn rightmost.
  ASSERT_TRUE(TextOutW(c.dc, 10, 10, L(u"\u05D0\u05D1\u05D2"), 3));
  SIZE g{}, b{};
  GetTextExtentPoint32W(ref.dc, L(u"\u05D2"), 1, &g);
  GetTextExtentPoint32W(ref.dc, L(u"\u05D1"), 1, &b);
  TextOutW(ref.dc, 10, 10, L(u"\u05D2"), 1);
  // The reference is built left to right in screen order, which is the reverse of the string: its
  // last letter first, each next one placed after the widths before it.
  TextOutW(ref.dc, 10 + g.cx, 10, L(u"\u05D1"), 1);
  TextOutW(ref.dc, 10 + g.cx + b.cx, 10, L(u"\u05D0"), 1);
  EXPECT_EQ(c.pixels(), ref.pixels());
  EXPECT_GT(c.ink_count(), 30);

  // In a right-to-left reading a bracket is mirrored; left to right it is not.
  c.clear();
  ref.clear();
  // A bracket has no direction of its own and takes that of the reading, so the flag alone turns
  // "(" into the shape of ")".
  ASSERT_TRUE(ExtTextOutW(c.dc, 10, 10, ETO_RTLREADING, nullptr, L(u"("), 1, nullptr));
  TextOutW(ref.dc, 10, 10, L(u")"), 1);
  EXPECT_EQ(c.pixels(), ref.pixels());
  c.clear();
  ref.clear();
  TextOutW(c.dc, 10, 10, L(u"("), 1);
  TextOutW(ref.dc, 10, 10, L(u")"), 1);
  // Shows that the two brackets draw differently, without which the equality above would prove
  // nothing.
  EXPECT_NE(c.pixels(), ref.pixels());

  // A latin word and a Hebrew one: right-to-left reading puts the Hebrew first, on the left... of
  // the latin one on screen, left-to-right puts it after.
  c.clear();
  ref.clear();
  ASSERT_TRUE(ExtTextOutW(c.dc, 10, 10, ETO_RTLREADING, nullptr, L(u"ab \u05D0"), 4, nullptr));
  SIZE alef{}, sp{};
  GetTextExtentPoint32W(ref.dc, L(u"\u05D0"), 1, &alef);
  GetTextExtentPoint32W(ref.dc, L(u" "), 1, &sp);
  TextOutW(ref.dc, 10, 10, L(u"\u05D0"), 1);
  // The Latin word keeps its own letter order and stands after the Hebrew letter and the space.
  TextOutW(ref.dc, 10 + alef.cx + sp.cx, 10, L(u"ab"), 2);
  EXPECT_EQ(c.pixels(), ref.pixels());

  // A mirrored DC: the point is mirrored, the text ends there and its glyphs are not mirrored.
  c.clear();
  ref.clear();
  // From here x counts from the right edge of c; ref keeps its normal layout and serves for
  // measuring.
  SetLayout(c.dc, LAYOUT_RTL);
  ASSERT_TRUE(TextOutW(c.dc, 10, 10, L(u"Left"), 4));
  SIZE sz{};
  GetTextExtentPoint32W(ref.dc, L(u"Left"), 4, &sz);
  // Point 10 from the right edge is 290 from the left, and the text must end there, so it starts
  // its own width earlier.
  TextOutW(ref.dc, 300 - 10 - sz.cx, 10, L(u"Left"), 4);
  EXPECT_EQ(c.pixels(), ref.pixels());
}

TEST(Text, DigitsTurnLocalOnlyWhenAskedInArabicText) {
  Canvas a(300, 50), b(300, 50);
  a.use(u"DejaVu Sans", -20);
  b.use(u"DejaVu Sans", -20);
  // The digits follow an Arabic letter, which is what makes the flag turn them into Arabic-Indic
  // ones.
  ExtTextOutW(a.dc, 5, 5, ETO_NUMERICSLOCAL | ETO_RTLREADING, nullptr, L(u"\u0628 12"), 4, nullptr);
  // U+0661 and U+0662 are the Arabic-Indic digits 1 and 2, written out so that no flag is needed.
  ExtTextOutW(b.dc, 5, 5, ETO_RTLREADING, nullptr, L(u"\u0628 \u0661\u0662"), 4, nullptr);
  EXPECT_EQ(a.pixels(), b.pixels());
  a.clear();
  b.clear();
  // With no Arabic around them the digits keep their shape in spite of the flag.
  ExtTextOutW(a.dc, 5, 5, ETO_NUMERICSLOCAL, nullptr, L(u"12"), 2, nullptr);
  TextOutW(b.dc, 5, 5, L(u"12"), 2);
  EXPECT_EQ(a.pixels(), b.pixels());
}

TEST(Text, ReferencePointsOpaqueClippedAndWidths) {
  struct Case {
    UINT align;
    // The values count half extents: -2 moves the corner by the full width or height, -1 by half
    // of it.
    int left, top;  // the extent box's corner relative to the point, in extents (0, -1, or -1/2)
  } cases[] = {{TA_LEFT | TA_TOP, 0, 0}, {TA_RIGHT | TA_BOTTOM, -2, -2}, {TA_CENTER | TA_TOP, -1, 0}};
  for (const Case& k : cases) {
    Canvas c(300, 120);
    c.use(u"Arial", -30);
    SetTextAlign(c.dc, k.align);
    // The text is black by default, so with a black background the whole extent box is one block
    // of ink and ink_box() measures it directly.
    SetBkMode(c.dc, OPAQUE);
    SetBkColor(c.dc, RGB(0, 0, 0));
    SIZE sz{};
    GetTextExtentPoint32W(c.dc, L(u"Box"), 3, &sz);
    ASSERT_TRUE(TextOutW(c.dc, 150, 60, L(u"Box"), 3));
    // Division is on whole numbers and drops the fraction: for a width of 51 the centred box
    // starts at 150 - 25 = 125.
    RECT want{150 + k.left * sz.cx / 2, 60 + k.top * sz.cy / 2, 0, 0};
    want.right = want.left + sz.cx;
    want.bottom = want.top + sz.cy;
    RECT got = c.ink_box();
    EXPECT_EQ(got.left, want.left) << k.align;
    EXPECT_EQ(got.top, want.top) << k.align;
    EXPECT_EQ(got.right, want.right) << k.align;
    EXPECT_EQ(got.bottom, want.bottom) << k.align;
    EXPECT_EQ(c.ink_count(), (long)sz.cx * sz.cy) << "the background box is filled whole";
  }
  Canvas c(300, 100);
  c.use(u"Arial", -40);
  // The canvas is still in transparent mode; ETO_OPAQUE fills the rectangle with this colour
  // regardless.
  SetBkColor(c.dc, RGB(255, 0, 0));
  RECT rc{20, 20, 60, 50};
  // The text starts above and to the left of the rectangle and is wider than it, so clipping has
  // to hold on its sides for the box below to match.
  ASSERT_TRUE(ExtTextOutW(c.dc, 10, 10, ETO_OPAQUE | ETO_CLIPPED, &rc, L(u"WWWW"), 4, nullptr));
  RECT got = c.ink_box();
  EXPECT_EQ(got.left, 20);
  EXPECT_EQ(got.top, 20);
  EXPECT_EQ(got.right, 60);
  EXPECT_EQ(got.bottom, 50);
  EXPECT_EQ(c.px(21, 21), 0xFF0000u);  // red as 0x00RRGGBB
  // Widths of the caller's own place each character.
  Canvas d(300, 60), e(300, 60);
  d.use(u"Arial", -20);
  e.use(u"Arial", -20);
  // The first width puts b at 5 + 40 = 45. The second applies after the last character and so
  // moves nothing.
  INT dx[] = {40, 0};
  ExtTextOutW(d.dc, 5, 5, 0, nullptr, L(u"ab"), 2, dx);
  TextOutW(e.dc, 5, 5, L(u"a"), 1);
  TextOutW(e.dc, 45, 5, L(u"b"), 1);
  EXPECT_EQ(d.pixels(), e.pixels());
}

TEST(Text, MappingScalesTheFontAndExtentsStayLogical) {
  Canvas a(300, 80), b(300, 80);
  a.use(u"Arial", -15);
  b.use(u"Arial", -30);
  // The mode has to come first, because in the default mode the two extents set below are ignored.
  SetMapMode(a.dc, MM_ANISOTROPIC);
  SetWindowExtEx(a.dc, 1, 1, nullptr);
  // Two device pixels to each logical unit: the height of -15 becomes 30 pixels and the point (5,
  // 5) becomes (10, 10), as in b.
  SetViewportExtEx(a.dc, 2, 2, nullptr);
  SIZE la{}, lb{};
  GetTextExtentPoint32W(a.dc, L(u"Scale"), 5, &la);
  GetTextExtentPoint32W(b.dc, L(u"Scale"), 5, &lb);
  // The extent comes back in logical units; halving a pixel width may round, hence the slack of
  // one.
  EXPECT_NEAR(la.cx * 2, lb.cx, 1);
  TextOutW(a.dc, 5, 5, L(u"Scale"), 5);
  TextOutW(b.dc, 10, 10, L(u"Scale"), 5);
  EXPECT_EQ(a.pixels(), b.pixels());
}

TEST(Text, AWorldTransformTurnsTextAsEscapementDoes) {
  Canvas a(300, 300), b(300, 300);
  a.use(u"Arial", -24, 900);
  b.use(u"Arial", -24);
  ASSERT_TRUE(TextOutW(a.dc, 100, 200, L(u"Upward"), 6));
  // A quarter turn the other way round in the world: (x, y) lands on (y, -x).
  ASSERT_EQ(SetGraphicsMode(b.dc, GM_ADVANCED), GM_COMPATIBLE);
  // x' = 0 * x + 1 * y and y' = -1 * x + 0 * y.
  XFORM xf{0, -1, 1, 0, 0, 0};
  // World transforms are accepted in advanced graphics mode only, which is why the mode is set
  // first.
  ASSERT_TRUE(SetWorldTransform(b.dc, &xf));
  // (-200, 100) lands on (100, 200), the point where the turned font drew in a.
  ASSERT_TRUE(TextOutW(b.dc, -200, 100, L(u"Upward"), 6));
  EXPECT_GT(a.ink_count(), 100);
  EXPECT_EQ(a.pixels(), b.pixels());
  RECT box = a.ink_box();
  EXPECT_GT(box.bottom - box.top, 2 * (box.right - box.left)) << "the string runs up the page";
}

TEST(Text, ChineseTextFallsBackToTheChineseFace) {
  Canvas a(200, 50), b(200, 50);
  a.use(u"Arial", -24);
  b.use(u"WenQuanYi Micro Hei", -24);
  // On the baseline: the two faces' ascents differ.
  SetTextAlign(a.dc, TA_BASELINE);
  // Both canvases then put the baseline at y = 35. With the default top alignment the different
  // ascents would shift one line against the other.
  SetTextAlign(b.dc, TA_BASELINE);
  TextOutW(a.dc, 5, 35, L(u"\u4E2D\u6587"), 2);
  TextOutW(b.dc, 5, 35, L(u"\u4E2D\u6587"), 2);
  EXPECT_GT(a.ink_count(), 100);
  EXPECT_EQ(a.pixels(), b.pixels());
}

TEST(DrawText, MeasuresBreaksAndPlacesLines) {
  Canvas c(400, 200);
  c.use(u"Arial", -16);
  TEXTMETRICW tm{};
  GetTextMetricsW(c.dc, &tm);
  SIZE one{}, two{}, file{};
  GetTextExtentPoint32W(c.dc, L(u"alpha beta"), 10, &two);
  GetTextExtentPoint32W(c.dc, L(u"alpha"), 5, &one);
  GetTextExtentPoint32W(c.dc, L(u"File"), 4, &file);

  // The rectangle is far larger than the text, so the measuring call has to shrink its right and
  // bottom sides.
  RECT r{10, 10, 1000, 1000};
  EXPECT_EQ(DrawTextW(c.dc, L(u"alpha beta"), -1, &r, DT_CALCRECT | DT_SINGLELINE), tm.tmHeight);
  EXPECT_EQ(r.right, 10 + two.cx);
  EXPECT_EQ(r.bottom, 10 + tm.tmHeight);

  // "alpha beta" no longer fits, so each of the three words gets a line of its own.
  r = RECT{10, 10, 10 + two.cx - 1, 1000};  // one pixel short of both words
  EXPECT_EQ(DrawTextW(c.dc, L(u"alpha beta gamma"), -1, &r, DT_CALCRECT | DT_WORDBREAK), 3 * tm.tmHeight);
  SIZE beta{}, gamma{};
  GetTextExtentPoint32W(c.dc, u"beta", 4, &beta);
  GetTextExtentPoint32W(c.dc, u"gamma", 5, &gamma);
  // The width is that of the longest line; the space at a break adds nothing.
  EXPECT_EQ(r.right, 10 + std::max({one.cx, beta.cx, gamma.cx}));
  r = RECT{0, 0, 1000, 0};
  // A carriage return with its line feed is one break and a lone line feed another, so there are
  // three lines.
  EXPECT_EQ(DrawTextW(c.dc, L(u"one\r\ntwo\nthree"), -1, &r, DT_CALCRECT), 3 * tm.tmHeight);
  r = RECT{0, 0, 1000, 0};
  DrawTextW(c.dc, L(u"&File"), -1, &r, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_EQ(r.right, file.cx) << "the prefix mark takes no room";
  r = RECT{0, 0, 1000, 0};
  SIZE amp{};
  GetTextExtentPoint32W(c.dc, L(u"&File"), 5, &amp);
  // With prefixes turned off the ampersand is an ordinary character and takes its width.
  DrawTextW(c.dc, L(u"&File"), -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  EXPECT_EQ(r.right, amp.cx);

  // Centred both ways on one line: the same pixels as the text placed there by hand.
  Canvas ref(400, 200);
  ref.use(u"Arial", -16);
  RECT box{50, 40, 350, 160};
  // The earlier calls measured without drawing, so c is still white and can be compared with ref.
  EXPECT_GT(DrawTextW(c.dc, L(u"alpha beta"), -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 0);
  TextOutW(ref.dc, 50 + (300 - two.cx) / 2, 40 + (120 - tm.tmHeight) / 2, L(u"alpha beta"), 10);
  EXPECT_EQ(c.pixels(), ref.pixels());
  // Right-aligned and clipped to the rectangle.
  c.clear();
  // The rectangle is 30 by 10 pixels, too small for the text, so the limits below hold through
  // clipping.
  RECT small{100, 100, 130, 110};
  DrawTextW(c.dc, L(u"alpha beta"), -1, &small, DT_RIGHT | DT_SINGLELINE);
  RECT ink = c.ink_box();
  EXPECT_GE(ink.left, 100);
  EXPECT_LE(ink.right, 130);
  EXPECT_LE(ink.bottom, 110);
  // An end ellipsis fits the line in.
  r = RECT{0, 0, one.cx, 0};
  DrawTextW(c.dc, L(u"alpha beta"), -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_END_ELLIPSIS);
  EXPECT_LE(r.right, one.cx);
}

}  // namespace
