// Writes the label pictures the orientation match looks for: the two label
// lines of a card's back, 签发机关 over 有效期限, dark on a light ground with a
// fine line pattern, one grey picture per scale, as C byte arrays.
// Usage: make_label_templates <font file> > label_templates.inc
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

struct Size {
  int rows, cols;
  const char* name;
};

// Background: light grey with two crossing sets of thin sine lines, as the
// card's printed pattern; period and stroke follow the picture's scale.
unsigned char ground(int x, int y, double scale) {
  double u = x / scale, v = y / scale;
  double a = std::fabs(std::sin((u + 6.0 * std::sin(v / 9.0)) / 3.1));
  double b = std::fabs(std::sin((v - 5.0 * std::sin(u / 11.0)) / 3.7));
  int level = 250;
  if (a < 0.12) level -= 28;
  if (b < 0.12) level -= 22;
  return static_cast<unsigned char>(level);
}

void draw_line(FT_Face face, const char32_t* text, int px, int top, std::vector<int>& ink, int rows, int cols) {
  FT_Set_Pixel_Sizes(face, 0, px);
  int pen = std::max(1, cols / 40);
  int baseline = top + static_cast<int>(face->size->metrics.ascender >> 6);
  for (const char32_t* c = text; *c; ++c) {
    if (FT_Load_Char(face, *c, FT_LOAD_RENDER)) continue;
    FT_GlyphSlot g = face->glyph;
    for (unsigned r = 0; r < g->bitmap.rows; ++r)
      for (unsigned k = 0; k < g->bitmap.width; ++k) {
        int y = baseline - g->bitmap_top + static_cast<int>(r);
        int x = pen + g->bitmap_left + static_cast<int>(k);
        if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
        int v = g->bitmap.buffer[r * g->bitmap.pitch + k];
        ink[y * cols + x] = std::max(ink[y * cols + x], v);
      }
    pen += static_cast<int>(g->advance.x >> 6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s font-file\n", argv[0]);
    return 2;
  }
  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) || FT_New_Face(library, argv[1], 0, &face)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const Size sizes[] = {{33, 36, "kLabel75"}, {70, 75, "kLabel150"}, {133, 143, "kLabel300"}, {266, 286, "kLabel600"}};
  std::printf("// Made by scan/app/tools/make_label_templates from fonts-wqy-zenhei; do not edit.\n");
  for (const Size& s : sizes) {
    double scale = s.cols / 286.0 * 2.0;
    std::vector<int> ink(s.rows * s.cols, 0);
    // Four glyphs per line fill about nine tenths of the width.
    int px = s.cols * 22 / 100;
    draw_line(face, U"签发机关", px, s.rows / 10, ink, s.rows, s.cols);
    draw_line(face, U"有效期限", px, s.rows * 55 / 100, ink, s.rows, s.cols);
    std::printf("static const unsigned char %s[%d * %d] = {", s.name, s.rows, s.cols);
    for (int i = 0; i < s.rows * s.cols; ++i) {
      int g = ground(i % s.cols, i / s.cols, scale);
      int v = g - (g - 20) * ink[i] / 255;
      std::printf("%s%d,", i % 24 ? "" : "\n", v);
    }
    std::printf("\n};\n");
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return 0;
}
