// ExtTextOutW against FreeType rendering the same glyphs itself: 64 characters at 100 pixels
// upright (at most 1.5 times) and turned 45 degrees (at most 2 times), and the same string at 9000
// pixels clipped to an A4 page at 600 dpi in 8 bits (at most 3 times the 900-pixel string).
// Each case is timed as the best of several rounds after one call that fills the layer's glyph
// cache; the ratios are printed and checked. A program that renders with FreeType and blends the
// glyphs onto a canvas itself is printed beside them.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <win/gdi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char16_t kText[] = u"The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHI";
static_assert(sizeof(kText) / sizeof(char16_t) - 1 == 64);
const char* kFile = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

double best_ms(const std::function<void()>& f, int rounds, int reps) {
  f();  // warm caches and the layer's font set
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
    best = std::min(best, ms);
  }
  return best;
}

struct Canvas {
  HDC dc;
  HBITMAP bm;
  void* bits = nullptr;
  size_t bytes;
  Canvas(LONG w, LONG h, int bpp) {
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    DWORD n = bpp == 8 ? 256 : 0;
    bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, (WORD)bpp, BI_RGB, 0, 0, 0, n, 0};
    for (DWORD i = 0; i < n; ++i) bmi->bmiColors[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
    dc = CreateCompatibleDC(nullptr);
    bm = CreateDIBSection(dc, bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    SelectObject(dc, bm);
    bytes = (size_t)((w * bpp + 31) / 32 * 4) * h;
    std::memset(bits, 0xFF, bytes);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(100, 100, 100));
  }
  void font(LONG height, LONG esc) {
    HFONT f = CreateFontW(height, 0, esc, esc, 0, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS, 0, 0, 0, u"Arial");
    DeleteObject(SelectObject(dc, f));
  }
};

// FreeType alone: every glyph of the string loaded and rendered (grey), turned when asked.
struct Direct {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::vector<FT_UInt> glyphs;
  bool ok = false;
  Direct(int em) {
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, kFile, 0, &face)) return;
    FT_Set_Pixel_Sizes(face, 0, em);
    for (const char16_t* p = kText; *p; ++p) glyphs.push_back(FT_Get_Char_Index(face, *p));
    ok = true;
  }
  ~Direct() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  // Each glyph rendered and its coverage blended over a 32-bit canvas at its pen position: the
  // least a program drawing these glyphs itself does.
  void draw(double degrees, uint32_t* px, LONG w, LONG h, double x0, double y0) {
    double a = degrees * M_PI / 180, pen_x = x0, pen_y = y0;
    FT_Matrix m{(FT_Fixed)std::lround(std::cos(a) * 65536), (FT_Fixed)std::lround(-std::sin(a) * 65536),
                (FT_Fixed)std::lround(std::sin(a) * 65536), (FT_Fixed)std::lround(std::cos(a) * 65536)};
    for (FT_UInt g : glyphs) {
      FT_Vector d{(FT_Pos)std::lround((pen_x - std::floor(pen_x)) * 64), (FT_Pos)std::lround(-(pen_y - std::floor(pen_y)) * 64)};
      FT_Set_Transform(face, degrees ? &m : nullptr, &d);
      FT_Load_Glyph(face, g, FT_LOAD_NO_BITMAP | (degrees ? FT_LOAD_NO_HINTING : FT_LOAD_TARGET_LIGHT));
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
      const FT_Bitmap& b = face->glyph->bitmap;
      LONG left = (LONG)std::floor(pen_x) + face->glyph->bitmap_left, top = (LONG)std::floor(pen_y) - face->glyph->bitmap_top;
      for (unsigned r = 0; r < b.rows; ++r) {
        LONG y = top + (LONG)r;
        if (y < 0 || y >= h) continue;
        const unsigned char* cov = b.buffer + (ptrdiff_t)r * b.pitch;
        for (unsigned c = 0; c < b.width; ++c) {
          LONG x = left + (LONG)c;
          if (x < 0 || x >= w || !cov[c]) continue;
          uint32_t& p = px[(size_t)y * w + x];
          uint32_t k = cov[c];
          if (k == 255) {
            p = 0x646464;
            continue;
          }
          uint32_t out = 0, ink = (100 * k + 127) / 255;
          for (int sh = 0; sh < 24; sh += 8) {
            uint32_t t = ((p >> sh) & 0xFF) * (255 - k) + 127;
            out |= (ink + ((t + 1 + (t >> 8)) >> 8)) << sh;
          }
          p = out;
        }
      }
      pen_x += face->glyph->advance.x / 64.0;
      pen_y -= face->glyph->advance.y / 64.0;
    }
  }
  void run(double degrees) {
    double a = degrees * M_PI / 180;
    FT_Matrix m{(FT_Fixed)std::lround(std::cos(a) * 65536), (FT_Fixed)std::lround(-std::sin(a) * 65536),
                (FT_Fixed)std::lround(std::sin(a) * 65536), (FT_Fixed)std::lround(std::cos(a) * 65536)};
    FT_Set_Transform(face, degrees ? &m : nullptr, nullptr);
    for (FT_UInt g : glyphs) {
      FT_Load_Glyph(face, g, FT_LOAD_NO_BITMAP | (degrees ? FT_LOAD_NO_HINTING : FT_LOAD_TARGET_LIGHT));
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
    }
  }
};

}  // namespace

int main() {
  bool pass = true;
  auto report = [&pass](const char* what, double ours, double base, double limit) {
    double ratio = ours / base;
    std::printf("%-44s %9.3f ms vs %9.3f ms: %.2fx (limit %.1fx)\n", what, ours, base, ratio, limit);
    if (!(ratio <= limit)) pass = false;
  };
  Direct ft(100);
  if (!ft.ok) {
    std::printf("font file missing: %s\n", kFile);
    return 1;
  }
  double ft_up = best_ms([&] { ft.run(0); }, 7, 5);
  double ft_turned = best_ms([&] { ft.run(45); }, 7, 5);
  std::vector<uint32_t> own_line((size_t)3800 * 160, 0xFFFFFF), own_square((size_t)2800 * 2800, 0xFFFFFF);
  double ft_up_drawn = best_ms([&] { ft.draw(0, own_line.data(), 3800, 160, 10, 110); }, 7, 5);
  double ft_turned_drawn = best_ms([&] { ft.draw(45, own_square.data(), 2800, 2800, 40, 2780); }, 7, 5);

  Canvas line(3800, 160, 32);
  line.font(-100, 0);
  double up = best_ms([&] { ExtTextOutW(line.dc, 10, 20, 0, nullptr, kText, 64, nullptr); }, 7, 5);
  report("64 characters at 100 px, 32 bits", up, ft_up, 1.5);

  Canvas square(2800, 2800, 32);
  square.font(-100, 450);
  double turned = best_ms([&] { ExtTextOutW(square.dc, 40, 2700, 0, nullptr, kText, 64, nullptr); }, 7, 5);
  report("turned 45 degrees, 32 bits", turned, ft_turned, 2.0);
  std::printf("beside FreeType rendering and blending onto a canvas itself: upright %.2fx, turned %.2fx\n",
              up / ft_up_drawn, turned / ft_turned_drawn);

  Canvas page(4960, 7016, 8);
  page.font(-900, 0);
  double small = best_ms([&] { ExtTextOutW(page.dc, 0, 0, ETO_CLIPPED, nullptr, kText, 64, nullptr); }, 5, 2);
  page.font(-9000, 0);
  double big = best_ms([&] { ExtTextOutW(page.dc, 0, 0, ETO_CLIPPED, nullptr, kText, 64, nullptr); }, 5, 2);
  report("9000 px on an A4 600-dpi 8-bit page vs 900 px", big, small, 3.0);
  std::printf("%s\n", pass ? "all within limits" : "a ratio is over its limit");
  return pass ? 0 : 1;
}
