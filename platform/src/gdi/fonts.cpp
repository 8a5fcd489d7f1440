// The layer's fonts: fontconfig runs on a configuration of its own that lists only the project's
// font files, so every machine matches and measures alike. Windows face names map to families of
// that set; a name is always a family value, never parsed as a pattern. Logical fonts, stock
// fonts, the enumeration and the metrics calls.
#include "gdi/fonts.h"

#include <fontconfig/fontconfig.h>
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>
#include <win/kernel/core.h>

#if defined(__SANITIZE_ADDRESS__)
#define WINP_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call.
#define WINP_LEAK_CHECKER 1
#endif
#endif
#ifdef WINP_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace winp::gdi {

// The mutex is allocated once and not freed, so it is still valid while static objects are
// destroyed at exit. The enumeration holds it while it matches and opens faces.
std::mutex& text_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

namespace {

// These are the families family_for falls back to when a face name is unknown. The Chinese one
// also backs up the other faces in realize.
constexpr const char* kSans = "DejaVu Sans";
constexpr const char* kSerif = "DejaVu Serif";
constexpr const char* kMono = "DejaVu Sans Mono";
constexpr const char* kChinese = "WenQuanYi Micro Hei";
// The one face behind the dialog and system names.
constexpr const char* kShell = "Liberation Sans";

// The project's font files; the first directory that has a file wins.
const char* const kDirs[] = {"/usr/share/fonts/truetype/dejavu/", "/usr/share/fonts/truetype/liberation2/",
                             "/usr/share/fonts/truetype/liberation/", "/usr/share/fonts/truetype/wqy/"};
// A file found in none of the directories is passed over without an error. The .ttc file is a
// collection, which is why a face needs an index beside its path.
const char* const kFiles[] = {
    "DejaVuSans.ttf",           "DejaVuSans-Bold.ttf",         "DejaVuSans-Oblique.ttf",
    "DejaVuSans-BoldOblique.ttf", "DejaVuSerif.ttf",           "DejaVuSerif-Bold.ttf",
    "DejaVuSerif-Italic.ttf",   "DejaVuSerif-BoldItalic.ttf",  "DejaVuSansMono.ttf",
    "DejaVuSansMono-Bold.ttf",  "DejaVuSansMono-Oblique.ttf",  "DejaVuSansMono-BoldOblique.ttf",
    "LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf",   "LiberationSans-Italic.ttf",
    "LiberationSans-BoldItalic.ttf", "LiberationSerif-Regular.ttf", "LiberationSerif-Bold.ttf",
    "LiberationSerif-Italic.ttf", "LiberationSerif-BoldItalic.ttf", "LiberationMono-Regular.ttf",
    "LiberationMono-Bold.ttf",  "LiberationMono-Italic.ttf",   "LiberationMono-BoldItalic.ttf",
    "wqy-microhei.ttc"};

// Windows names the Parts and the fixtures use, and the family each stands for.
struct Alias {
  // The name is compared without regard to ASCII case and handed back in the spelling given here.
  const char16_t* name;
  const char* family;
};
const Alias kAliases[] = {
    {u"Arial", "Liberation Sans"},     {u"Times New Roman", "Liberation Serif"}, {u"Courier New", "Liberation Mono"},
    {u"MS Shell Dlg", kShell},         {u"MS Shell Dlg 2", kShell},              {u"System", kShell},
    {u"Helv", kShell},
};
// Aliases a program sees in the enumeration (the dialog names are substitutes, not families).
const char16_t* const kEnumAliases[] = {u"Arial", u"Courier New", u"Times New Roman"};

// Starts from an empty configuration, with no system font directories loaded, and is built once on
// first use. It has to be passed to each fontconfig call that takes one; a null there would mean
// the system's configuration.
FcConfig* config() {
  static FcConfig* cfg = [] {
#ifdef WINP_LEAK_CHECKER
    // The set lives as long as the process, and fontconfig links its parts by offsets the leak
    // checker cannot follow.
    __lsan::ScopedDisabler whole_life;
#endif
    FcConfig* c = FcConfigCreate();
    for (const char* f : kFiles) {
      for (const char* d : kDirs) {
        std::string path = std::string(d) + f;
        // Opening the file shows that it exists and can be read. The break after adding it keeps a
        // font present in two directories from entering the set twice.
        if (FILE* fp = std::fopen(path.c_str(), "rb")) {
          std::fclose(fp);
          FcConfigAppFontAddFile(c, reinterpret_cast<const FcChar8*>(path.c_str()));
          break;
        }
      }
    }
    return c;
  }();
  return cfg;
}

std::u16string u16(const char* s) {
  std::u16string out;
  // Each byte becomes one unit, which is exact for ASCII names. The cast stops a byte such as 0xE9
  // from being sign-extended to 0xFFE9 where char is signed.
  for (; *s; ++s) out.push_back((unsigned char)*s);
  return out;
}
// Lossy outside ASCII, where each unit turns into '?'; used for the cache key, not for a name that
// is shown.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? (char)c : '?');
  return out;
}
// Folds A to Z only, so the result does not depend on the locale.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c + 32) : c; }
bool same_name(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}
std::u16string face_of(const LOGFONTW& lf) {
  std::u16string s;
  // The bound also ends a name that fills the array without a terminating zero.
  for (int i = 0; i < LF_FACESIZE && lf.lfFaceName[i]; ++i) s.push_back((char16_t)lf.lfFaceName[i]);
  return s;
}

// The families of the set, from fontconfig.
std::vector<std::string> families() {
  static std::vector<std::string> fams = [] {
    std::vector<std::string> out;
    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fs = FcFontList(config(), pat, os);
    for (int i = 0; fs && i < fs->nfont; ++i) {
      FcChar8* fam = nullptr;
      // Index 0 takes a font's first family name; names in other languages are not listed.
      if (FcPatternGetString(fs->fonts[i], FC_FAMILY, 0, &fam) != FcResultMatch) continue;
      std::string f(reinterpret_cast<char*>(fam));
      // Regular, bold and italic files share a family, so repeats are dropped here.
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    if (fs) FcFontSetDestroy(fs);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    // Sorting gives the enumeration an order that does not depend on how fontconfig lists the
    // files.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return fams;
}

// The family of the set for a logical font, and the name GetTextFaceW gives back.
std::string family_for(const LOGFONTW& lf, std::u16string& shown) {
  std::u16string face = face_of(lf);
  // Aliases come before the real families: "arial" gives the family "Liberation Sans" but is shown
  // as "Arial".
  for (const Alias& a : kAliases) {
    if (same_name(face, a.name)) {
      shown = a.name;
      return a.family;
    }
  }
  for (const std::string& f : families()) {
    if (same_name(face, u16(f.c_str()))) {
      shown = u16(f.c_str());
      return f;
    }
  }
  // Any other name is dropped: the pitch, family and character set choose.
  const char* f = kSans;
  // The character set is tested first, so a fixed-pitch request for GB2312 still gets the Chinese
  // family. The low two bits of lfPitchAndFamily hold the pitch and the high four the family, and
  // either one can select the monospaced face.
  if (lf.lfCharSet == GB2312_CHARSET || lf.lfCharSet == CHINESEBIG5_CHARSET)
    f = kChinese;
  else if ((lf.lfPitchAndFamily & 3) == FIXED_PITCH || (lf.lfPitchAndFamily & 0xF0) == FF_MODERN)
    f = kMono;
  else if ((lf.lfPitchAndFamily & 0xF0) == FF_ROMAN)
    f = kSerif;
  // The caller sees the family that was chosen, not the unknown name it asked for.
  shown = u16(f);
  return f;
}

// Where a face lies and the style the file really has, which may differ from the style requested.
// open_face compares the two to decide what must be synthesised, and the enumeration to decide
// what to leave out.
struct FaceFile {
  std::string path;
  int index = 0;
  bool bold = false, italic = false;
};

bool match_uncached(const std::string& family, bool bold, bool italic, FaceFile& out);

// Every text call realizes its font and so asks for the face's file: fontconfig's answer for a
// family and style does not change while the process runs, and asking it again costs more than
// drawing a short string.
bool match(const std::string& family, bool bold, bool italic, FaceFile& out) {
  // Guards the answers alone and is not held during the fontconfig query.
  static std::mutex mu;
  static auto* answers = new std::map<std::string, std::pair<bool, FaceFile>>();
  // Family and style make the key: bold upright DejaVu Sans is "DejaVu Sans/b-".
  const std::string key = family + (bold ? "/b" : "/-") + (italic ? "i" : "-");
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = answers->find(key);
    if (it != answers->end()) {
      // Failures are remembered as well; on a failure the caller's out is left as it was.
      if (it->second.first) out = it->second.second;
      return it->second.first;
    }
  }
  FaceFile found;
  const bool ok = match_uncached(family, bold, italic, found);
  // Two threads may both miss and ask for the same key. emplace keeps the first answer, and each
  // thread returns the one it found itself.
  std::lock_guard<std::mutex> l(mu);
  // Once the map is full, new answers are still returned but no longer stored, which bounds its
  // memory.
  if (answers->size() < 4096) answers->emplace(key, std::make_pair(ok, found));
  if (ok) out = found;
  return ok;
}

bool match_uncached(const std::string& family, bool bold, bool italic, FaceFile& out) {
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // Both substitutions must run before FcFontMatch, which expects a pattern with its rules applied
  // and its defaults filled in.
  FcConfigSubstitute(config(), pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  // The match is the nearest font, not an exact one: a family without a bold file still gives a
  // file. The weight and slant are therefore read back from the result.
  FcPattern* m = FcFontMatch(config(), pat, &res);
  FcPatternDestroy(pat);
  if (!m) return false;
  FcChar8* file = nullptr;
  int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
  bool ok = FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch && file;
  if (ok) {
    // The string belongs to the pattern, so it is copied before the pattern is destroyed below.
    out.path = reinterpret_cast<char*>(file);
    FcPatternGetInteger(m, FC_INDEX, 0, &index);
    FcPatternGetInteger(m, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(m, FC_SLANT, 0, &slant);
    out.index = index;
    // Demibold and heavier count as bold, so such a file is not emboldened again.
    out.bold = weight >= FC_WEIGHT_DEMIBOLD;
    out.italic = slant != FC_SLANT_ROMAN;
  }
  FcPatternDestroy(m);
  return ok;
}

// A failed start is kept as null and not tried again; open_face and realize both test for it.
FT_Library library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// "Mono" is tested first. "DejaVu Sans Mono" gives FF_MODERN, "DejaVu Serif" FF_ROMAN, and a name
// with neither word, the Chinese family included, FF_SWISS.
BYTE family_bits(const std::string& family) {
  if (family.find("Mono") != std::string::npos) return FF_MODERN;
  if (family.find("Serif") != std::string::npos) return FF_ROMAN;
  return FF_SWISS;
}

// Font units to whole pixels, to the nearest and halves away from zero: 1000 units at 12/2048 make
// 5.86, so 6.
LONG scaled(double v, double scale) { return (LONG)std::lround(v * scale); }

// Opens a face and derives the Windows text metrics at `em` pixels.
std::shared_ptr<Realized> open_face(const FaceFile& ff, const std::string& family, LONG em, const LOGFONTW& lf,
                                    bool want_bold, bool want_italic) {
  FT_Library lib = library();
  if (!lib) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, ff.path.c_str(), ff.index, &face) != 0) return nullptr;
  auto r = std::make_shared<Realized>();
  // From here the Realized owns the face, and its destructor closes it on each way out.
  r->face = face;
  r->em = em;
  FT_Set_Pixel_Sizes(face, 0, (FT_UInt)em);
  // Takes a reference of its own on the face and reads its scale now, so the pixel size has to be
  // set first.
  r->hb = hb_ft_font_create_referenced(face);
  // Advances come unhinted from the metrics tables: cheap, and the same for every transform.
  hb_ft_font_set_load_flags(r->hb, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
  // A style is synthesised only if it was asked for and the file lacks it; doing it to a file that
  // is already bold would thicken it twice.
  r->embolden = want_bold && !ff.bold;
  r->oblique = want_italic && !ff.italic;
  double upem = face->units_per_EM ? face->units_per_EM : 2048;
  double scale = em / upem;
  // Any of these tables may be absent, so each use tests for null and has a substitute.
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
  double asc = os2 && os2->usWinAscent ? os2->usWinAscent : face->ascender;
  // FreeType's descender is negative below the baseline, usWinDescent is positive; both end up as
  // a positive depth.
  double desc = os2 && os2->usWinDescent ? os2->usWinDescent : -face->descender;
  TEXTMETRICW& tm = r->tm;
  // Rounded up, as the Windows rasteriser keeps the whole of a glyph's reach within the cell.
  tm.tmAscent = (LONG)std::ceil(asc * scale - 1e-6);
  // The small subtraction absorbs floating-point noise: a product of 3.0000000001 stays 3 instead
  // of rounding up to 4.
  tm.tmDescent = (LONG)std::ceil(desc * scale - 1e-6);
  tm.tmHeight = tm.tmAscent + tm.tmDescent;
  // The part of the cell beyond the em: a height of 15 at an em of 13 leaves 2.
  tm.tmInternalLeading = std::max<LONG>(0, tm.tmHeight - em);
  if (hhea) {
    // The line gap shrinks by what the Windows cell already adds over the hhea height. A gap of 67
    // with cells of 2300 and 2200 gives -33, which becomes 0.
    double gap = hhea->Line_Gap - ((asc + desc) - (hhea->Ascender - hhea->Descender));
    tm.tmExternalLeading = std::max<LONG>(0, scaled(gap, scale));
  }
  tm.tmAveCharWidth = os2 && os2->xAvgCharWidth > 0 ? scaled(os2->xAvgCharWidth, scale) : em / 2;
  tm.tmMaxCharWidth = scaled(face->bbox.xMax - face->bbox.xMin, scale);
  tm.tmWeight = (want_bold || ff.bold) ? FW_BOLD : FW_NORMAL;
  tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 96;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFFFC;
  tm.tmDefaultChar = 0x1F;
  tm.tmBreakChar = 0x20;
  tm.tmItalic = lf.lfItalic ? 1 : 0;
  tm.tmUnderlined = lf.lfUnderline ? 1 : 0;
  tm.tmStruckOut = lf.lfStrikeOut ? 1 : 0;
  bool fixed = FT_IS_FIXED_WIDTH(face);
  // The Windows bit means variable pitch despite its name.
  tm.tmPitchAndFamily = (BYTE)(TMPF_VECTOR | TMPF_TRUETYPE | (fixed ? 0 : TMPF_FIXED_PITCH) | family_bits(family));
  // The Chinese face reports GB2312 whatever was asked. For the others DEFAULT_CHARSET is reported
  // as ANSI and any other request is echoed.
  tm.tmCharSet = family == kChinese ? GB2312_CHARSET
                 : lf.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET
                                                   : lf.lfCharSet;
  // At least one pixel, so an underline does not vanish at small sizes.
  r->underline_thick = std::max<LONG>(1, post ? scaled(post->underlineThickness, scale) : em / 14);
  // The font gives the position as negative below the baseline; here it is a positive distance
  // downwards.
  r->underline_pos = std::max<LONG>(1, post ? scaled(-post->underlinePosition, scale) : em / 10);
  r->strike_pos = os2 && os2->yStrikeoutPosition > 0 ? scaled(os2->yStrikeoutPosition, scale) : em / 3;
  return r;
}

struct Cache {
  // A list lets a hit move to the front without copying or invalidating entries. The search is
  // linear, which the small bound keeps cheap.
  std::list<std::pair<std::string, std::shared_ptr<Realized>>> lru;  // most recent first
};
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}
constexpr size_t kCacheSize = 48;

}  // namespace

Realized::~Realized() {
  // The HarfBuzz font holds its own reference to the face and is released before ours. Either
  // pointer may be null if opening stopped halfway.
  if (hb) hb_font_destroy(hb);
  if (face) FT_Done_Face(face);
}

// Chooses the family, finds its file, then takes the face from the cache or opens it. It takes no
// lock itself while it changes the shared cache, so callers must not run it at the same time.
std::shared_ptr<Realized> realize(const LOGFONTW& lf, double em_scale) {
  std::u16string shown;
  std::string family = family_for(lf, shown);
  // The set has two weights: FW_SEMIBOLD and above ask for the bold file, anything lighter for the
  // regular one.
  bool bold = lf.lfWeight >= FW_SEMIBOLD, italic = lf.lfItalic != 0;
  FaceFile ff;
  if (!match(family, bold, italic, ff)) return nullptr;
  // Negative heights are character (em) heights, positive ones cell heights, 0 a default cell.
  double want = lf.lfHeight < 0 ? -(double)lf.lfHeight : lf.lfHeight > 0 ? lf.lfHeight : 16;
  // Scaled before rounding, so a height of -11 at 1.5 keeps its 16.5 for the key.
  want *= em_scale;
  // The key must hold whatever changes the result. The sign of the height is in it because -16 and
  // 16 give different ems, and the size counts in 1/64 pixel: 16.5 becomes 1056. A new input to
  // open_face needs a place here too, or requests will share the wrong face.
  std::string key = ff.path + "#" + std::to_string(ff.index) + "/" + std::to_string(bold) + std::to_string(italic) +
                    "/" + std::to_string(lf.lfHeight >= 0) + "/" + std::to_string(std::lround(want * 64)) + "/" +
                    std::to_string(lf.lfCharSet) + std::to_string(lf.lfUnderline) + std::to_string(lf.lfStrikeOut) +
                    narrow(shown);
  Cache& c = cache();
  for (auto it = c.lru.begin(); it != c.lru.end(); ++it) {
    if (it->first == key) {
      // splice keeps the iterator valid, so the entry can still be returned after the move.
      c.lru.splice(c.lru.begin(), c.lru, it);
      return it->second;
    }
  }
  LONG em = (LONG)std::lround(want);
  if (lf.lfHeight >= 0) {
    // A cell height: the em is what is left after the face's own leading.
    FT_Face probe = nullptr;
    // The face is opened just to read its proportions; if that fails, the em stays equal to the
    // wanted height.
    if (library() && FT_New_Face(library(), ff.path.c_str(), ff.index, &probe) == 0) {
      auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(probe, FT_SFNT_OS2));
      double cell = os2 && os2->usWinAscent ? os2->usWinAscent + os2->usWinDescent
                                            : probe->ascender - probe->descender;
      // A cell of 16 in a face with 2048 units per em and a Windows cell of 2300 gives
      // 16*2048/2300 = 14.2, so an em of 14.
      if (cell > 0) em = (LONG)std::lround(want * probe->units_per_EM / cell);
      FT_Done_Face(probe);
    }
  }
  // A tiny scale can round the em to 0, which is no usable size; the upper end bounds huge
  // requests.
  em = std::clamp<LONG>(em, 1, 32768);
  auto r = open_face(ff, family, em, lf, bold, italic);
  if (!r) return nullptr;
  r->face_name = shown;
  // The fallback has the same em as the main face, so mixed text keeps one size. The chain ends
  // there, since the Chinese face gets no fallback of its own.
  if (family != kChinese) {
    FaceFile cf;
    // The regular file is requested whatever the style; open_face still receives bold and italic
    // and marks them for synthesis if the file lacks them.
    if (match(kChinese, false, false, cf)) r->fallback = open_face(cf, kChinese, em, lf, bold, italic);
    if (r->fallback) r->fallback->face_name = u16(kChinese);
  }
  c.lru.emplace_front(key, r);
  // Eviction drops the cache's reference only; a caller still holding the font keeps it alive.
  if (c.lru.size() > kCacheSize) c.lru.pop_back();
  return r;
}

Font* stock_font(int index) {
  static Font* fonts[DEFAULT_GUI_FONT + 1] = {};
  static std::once_flag once;
  // The fonts are made together on first use, and call_once makes other threads wait until the
  // table is filled.
  std::call_once(once, [] {
    auto make = [](const char16_t* face, LONG height, LONG weight, BYTE pitch) {
      auto* f = new Font();
      f->stock = true;
      f->lf.lfHeight = height;
      f->lf.lfWeight = weight;
      f->lf.lfCharSet = ANSI_CHARSET;
      f->lf.lfPitchAndFamily = pitch;
      for (int i = 0; face[i] && i < LF_FACESIZE - 1; ++i) f->lf.lfFaceName[i] = (WCHAR)face[i];
      add(f);
      return f;
    };
    fonts[OEM_FIXED_FONT] = make(u"Courier New", 12, FW_NORMAL, FIXED_PITCH | FF_MODERN);
    fonts[ANSI_FIXED_FONT] = make(u"Courier New", 13, FW_NORMAL, FIXED_PITCH | FF_MODERN);
    fonts[ANSI_VAR_FONT] = make(u"MS Shell Dlg", 13, FW_NORMAL, VARIABLE_PITCH | FF_SWISS);
    fonts[SYSTEM_FONT] = make(u"System", 16, FW_NORMAL, VARIABLE_PITCH | FF_SWISS);
    // The one negative height here: 11 is the em itself, while the others give cell heights from
    // which realize takes the leading.
    fonts[DEFAULT_GUI_FONT] = make(u"MS Shell Dlg", -11, FW_NORMAL, VARIABLE_PITCH | FF_SWISS);
  });
  // Indices inside the range that are not filled above, such as DEVICE_DEFAULT_FONT, return null
  // as well.
  if (index < OEM_FIXED_FONT || index > DEFAULT_GUI_FONT) return nullptr;
  return fonts[index];
}

// A DC with no font selected uses the system font. The result refers into the font object, so it
// is valid as long as that font is.
const LOGFONTW& dc_font(const Dc* dc) {
  return dc->st.font ? dc->st.font->lf : stock_font(SYSTEM_FONT)->lf;
}

}  // namespace winp::gdi

using namespace winp::gdi;

namespace {

// The character sets a face covers, in the order of its code-page bits.
std::vector<BYTE> charsets_of(FT_Face face) {
  // Pairs a bit of ulCodePageRange1 with its character set; the numeric sets are named in
  // script_name. The order decides which set stands first in the result.
  static const std::pair<int, BYTE> kBits[] = {{0, ANSI_CHARSET}, {1, 238}, {2, 204}, {3, 161}, {4, 162},
                                               {5, 177},          {6, 178}, {7, 186}, {8, 163}, {17, SHIFTJIS_CHARSET},
                                               {18, GB2312_CHARSET}, {19, HANGUL_CHARSET}, {20, CHINESEBIG5_CHARSET}};
  std::vector<BYTE> out;
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // Version 0 of the OS/2 table has no code-page ranges, so the field is read from version 1 on.
  if (os2 && os2->version >= 1) {
    for (auto [bit, cs] : kBits)
      if (os2->ulCodePageRange1 & (1u << bit)) out.push_back(cs);
  }
  // The result has at least one entry, which enumerate relies on when it keeps just the first.
  if (out.empty()) out.push_back(ANSI_CHARSET);
  return out;
}

// A set without a case here, such as SHIFTJIS_CHARSET, is still enumerated but with an empty
// script name.
const char16_t* script_name(BYTE cs) {
  switch (cs) {
    case ANSI_CHARSET: return u"Western";
    case 238: return u"Central European";
    case 204: return u"Cyrillic";
    case 161: return u"Greek";
    case 162: return u"Turkish";
    case 177: return u"Hebrew";
    case 178: return u"Arabic";
    case 186: return u"Baltic";
    case 163: return u"Vietnamese";
    case GB2312_CHARSET: return u"CHINESE_GB2312";
    case CHINESEBIG5_CHARSET: return u"CHINESE_BIG5";
    default: return u"";
  }
}

// Cuts the text to n - 1 units and terminates it; n must be at least 1 to leave room for the zero.
void put(WCHAR* dst, size_t n, const std::u16string& s) {
  size_t i = 0;
  for (; i + 1 < n && i < s.size(); ++i) dst[i] = (WCHAR)s[i];
  dst[i] = 0;
}

struct EnumEntry {
  std::u16string name;  // the family as enumerated (an alias or the set's family)
  std::string family;
};

// Reports each matching name, style and character set to proc. An empty name matches every entry,
// and DEFAULT_CHARSET accepts every set.
int enumerate(const std::u16string& only, BYTE charset, bool styles, bool every_charset, FONTENUMPROCW proc,
              LPARAM lparam) {
  std::vector<EnumEntry> entries;
  // The outer loop fixes the order in which aliases appear, the inner one finds the family behind
  // each. An alias and its real family are separate entries.
  for (const char16_t* a : kEnumAliases)
    for (const Alias& al : kAliases)
      if (std::u16string(al.name) == a) entries.push_back({a, al.family});
  for (const std::string& f : families()) entries.push_back({u16(f.c_str()), f});
  // The result when nothing matches and proc is not called.
  int last = 1;
  for (const EnumEntry& e : entries) {
    if (!only.empty() && !same_name(only, e.name)) continue;
    std::vector<std::pair<bool, bool>> variants = {{false, false}};
    // Regular, bold, italic and bold italic, tried when the caller asks about a named family.
    if (styles) variants = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (auto [bold, italic] : variants) {
      FaceFile ff;
      // Held for matching and opening, and released by the destructor on each continue.
      std::unique_lock<std::mutex> l(text_mutex());
      // The nearest match may be another style, so a variant is reported only if its file really
      // has it; synthesised styles do not appear.
      if (!match(e.family, bold, italic, ff) || ff.bold != bold || ff.italic != italic) continue;
      LOGFONTW lf{};
      lf.lfHeight = -2048;
      lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
      lf.lfItalic = italic;
      put(lf.lfFaceName, LF_FACESIZE, e.name);
      auto r = open_face(ff, e.family, 2048, lf, bold, italic);
      if (!r) continue;
      std::vector<BYTE> sets = charsets_of(r->face);
      // proc is the program's code and may call text functions in turn; holding this non-recursive
      // mutex across it could deadlock.
      l.unlock();
      // Keeps the first set alone, so a face is reported once per style.
      if (!every_charset) sets.resize(1);
      for (BYTE cs : sets) {
        if (charset != DEFAULT_CHARSET && cs != charset) continue;
        ENUMLOGFONTEXW elf{};
        NEWTEXTMETRICEXW ntm{};
        elf.elfLogFont = lf;
        // The entry is described by its cell height, a positive value, not by the em of 2048 it
        // was opened at.
        elf.elfLogFont.lfHeight = r->tm.tmHeight;
        elf.elfLogFont.lfWidth = r->tm.tmAveCharWidth;
        elf.elfLogFont.lfCharSet = cs;
        elf.elfLogFont.lfOutPrecision = OUT_TT_PRECIS;
        elf.elfLogFont.lfQuality = DEFAULT_QUALITY;
        // The metrics bit is set for variable pitch, so it is turned into the LOGFONT pitch value
        // instead of being copied.
        elf.elfLogFont.lfPitchAndFamily = (BYTE)((r->tm.tmPitchAndFamily & TMPF_FIXED_PITCH ? VARIABLE_PITCH : FIXED_PITCH) |
                                                 (r->tm.tmPitchAndFamily & 0xF0));
        std::u16string style = bold && italic ? u"Bold Italic" : bold ? u"Bold" : italic ? u"Italic" : u"Regular";
        put(elf.elfFullName, LF_FULLFACESIZE, style == u"Regular" ? e.name : e.name + u" " + style);
        put(elf.elfStyle, LF_FACESIZE, style);
        put(elf.elfScript, LF_FACESIZE, script_name(cs));
        // NEWTEXTMETRICW begins with the same fields as TEXTMETRICW, so one copy fills them; the
        // fields after that are set below.
        std::memcpy(&ntm.ntmTm, &r->tm, sizeof(TEXTMETRICW));
        ntm.ntmTm.tmCharSet = cs;
        ntm.ntmTm.ntmSizeEM = 2048;
        ntm.ntmTm.ntmCellHeight = (UINT)r->tm.tmHeight;
        ntm.ntmTm.ntmAvgWidth = (UINT)r->tm.tmAveCharWidth;
        ntm.ntmTm.ntmFlags = (bold ? 0x20 : 0) | (italic ? 0x01 : 0) | (!bold && !italic ? 0x40 : 0);
        last = proc(&elf.elfLogFont, reinterpret_cast<const TEXTMETRICW*>(&ntm), TRUETYPE_FONTTYPE, lparam);
        // A zero from proc ends the whole enumeration, not just the current family.
        if (!last) return 0;
      }
    }
  }
  return last;
}

}  // namespace

extern "C" {

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lf) {
  if (!lf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* f = new Font();
  f->lf = *lf;
  // The caller's array may be full without a terminator, so the copy is cut to end in one.
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  add(f);
  return reinterpret_cast<HFONT>(f);
}

HFONT WINAPI CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                         DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision, DWORD clip_precision,
                         DWORD quality, DWORD pitch_and_family, LPCWSTR face) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  // The arguments are wider than the LOGFONTW fields, so here and below only the low byte is kept.
  lf.lfItalic = (BYTE)italic;
  lf.lfUnderline = (BYTE)underline;
  lf.lfStrikeOut = (BYTE)strike_out;
  lf.lfCharSet = (BYTE)charset;
  lf.lfOutPrecision = (BYTE)out_precision;
  lf.lfClipPrecision = (BYTE)clip_precision;
  lf.lfQuality = (BYTE)quality;
  lf.lfPitchAndFamily = (BYTE)pitch_and_family;
  // A null face leaves the name empty, and the character set, pitch and family then choose the
  // font. The last element stays zero from the initialiser.
  for (int i = 0; face && face[i] && i < LF_FACESIZE - 1; ++i) lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&lf);
}

int WINAPI EnumFontFamiliesExW(HDC hdc, LPLOGFONTW lf, FONTENUMPROCW proc, LPARAM lparam, DWORD) {
  if (!dc_of(hdc) || !lf || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string face = face_of(*lf);
  // An empty face name lists each family in regular style; a given one lists the styles of that
  // family. Each character set gets its own call.
  return enumerate(face, lf->lfCharSet, !face.empty(), true, proc, lparam);
}

int WINAPI EnumFontFamiliesW(HDC hdc, LPCWSTR family, FONTENUMPROCW proc, LPARAM lparam) {
  if (!dc_of(hdc) || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string face;
  for (int i = 0; family && family[i] && i < LF_FACESIZE; ++i) face.push_back((char16_t)family[i]);
  // There is no character set to filter by here, so each style is reported once with the first set
  // its face covers.
  return enumerate(face, DEFAULT_CHARSET, !face.empty(), false, proc, lparam);
}

}  // extern "C"
