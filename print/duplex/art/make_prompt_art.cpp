// Draws the prompt's pictures at build time: the dialog's bitmaps, the frame
// bitmaps of the right-to-left dialog, the two animations (a sheet leaving the
// tray, turned over and put back, in 126 steps) and the icon, and writes the
// resource script that names them.
//   make_prompt_art <output folder>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// A canvas of palette indices.
struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  Canvas(int w_, int h_, uint8_t fill) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
  void rect(int x0, int y0, int x1, int y1, uint8_t c) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) px[size_t(y) * w + x] = c;
  }
  void frame(int x0, int y0, int x1, int y1, uint8_t c) {
    rect(x0, y0, x1, y0 + 1, c);
    rect(x0, y1 - 1, x1, y1, c);
    rect(x0, y0, x0 + 1, y1, c);
    rect(x1 - 1, y0, x1, y1, c);
  }
};

// Palette shared by every picture.
enum : uint8_t { kWhite, kPaper, kBack, kInk, kBody, kTray, kAccent, kSky, kShade, kCount };
const Rgb kPalette[2][kCount] = {
    // GIF 132 and the first group: a grey printer with a red accent.
    {{255, 255, 255}, {250, 250, 245}, {200, 210, 225}, {40, 40, 48}, {96, 100, 110}, {60, 62, 70},
     {200, 40, 40}, {224, 236, 248}, {150, 156, 168}},
    // The other models: a blue-grey printer with a green accent.
    {{255, 255, 255}, {250, 250, 245}, {225, 215, 200}, {30, 40, 60}, {60, 90, 140}, {40, 60, 100},
     {40, 160, 70}, {236, 244, 230}, {140, 160, 190}}};

// One step of the animation: t in [0, 1).
void draw_step(Canvas& c, double t, int step = -1, int steps = 1) {
  const int W = c.w, H = c.h;
  c.rect(0, 0, W, H, kSky);
  // The printer: a body with its output tray at the top and the input tray below.
  const int bx0 = W / 5, bx1 = W - W / 5, by0 = H / 2 - 10, by1 = H - 24;
  c.rect(bx0, by0, bx1, by1, kBody);
  c.rect(bx0 + 8, by0 + 8, bx1 - 8, by0 + 14, kTray);
  c.rect(bx0 - 6, by1 - 20, bx1 + 6, by1 - 14, kTray);
  c.rect(bx1 - 24, by0 + 20, bx1 - 14, by0 + 26, kAccent);
  c.rect(bx0, by1, bx1, by1 + 4, kShade);
  // The sheet: up out of the tray (first third), turned over (second), back in (last).
  const int sw = (bx1 - bx0) - 40, sh = 40;
  const int cx = (bx0 + bx1) / 2;
  const int rest_y = by0 + 14, top_y = 46;
  int y = rest_y;
  double half = sw / 2.0;
  bool back = false;
  if (t < 1.0 / 3) {
    y = int(rest_y + (top_y - rest_y) * (t * 3));
  } else if (t < 2.0 / 3) {
    double u = (t - 1.0 / 3) * 3;  // 0..1
    y = top_y;
    half = std::fabs(std::cos(u * M_PI)) * sw / 2.0;
    back = u >= 0.5;
  } else {
    y = int(top_y + (rest_y - top_y) * ((t - 2.0 / 3) * 3));
    back = true;
  }
  const int x0 = int(cx - half), x1 = int(cx + half) + 1;
  c.rect(x0, y - sh, x1, y, back ? kBack : kPaper);
  c.frame(x0, y - sh, x1, y, kInk);
  if (!back && x1 - x0 > 20)
    for (int l = 0; l < 4; ++l) c.rect(x0 + 8, y - sh + 10 + l * 10, x1 - 8 - (l == 3 ? (x1 - x0) / 3 : 0),
                                       y - sh + 12 + l * 10, kInk);
  if (back && x1 - x0 > 20) c.rect(cx - 4, y - sh / 2 - 4, cx + 4, y - sh / 2 + 4, kAccent);
  // The body in front of the sheet's lower part, so it seems to come out of the printer.
  c.rect(bx0, by0 + 14, bx1, by0 + 20, kBody);
  // How far the sequence has come, along the bottom edge.
  if (step >= 0) c.rect(0, H - 6, (step + 1) * W / steps, H - 2, kAccent);
}

bool write_gif(const std::string& path, int look, int frames) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  if (!g) return false;
  GifColorType colors[16] = {};
  for (int i = 0; i < kCount; ++i) colors[i] = {kPalette[look][i].r, kPalette[look][i].g, kPalette[look][i].b};
  ColorMapObject* map = GifMakeMapObject(16, colors);
  EGifSetGifVersion(g, true);
  const int W = 250, H = 180;
  bool ok = EGifPutScreenDesc(g, W, H, 4, kSky, map) == GIF_OK;
  // Loop for ever.
  const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  const GifByteType loop[] = {1, 0, 0};
  ok = ok && EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
       EGifPutExtensionBlock(g, sizeof app, app) == GIF_OK && EGifPutExtensionBlock(g, sizeof loop, loop) == GIF_OK &&
       EGifPutExtensionTrailer(g) == GIF_OK;
  for (int f = 0; ok && f < frames; ++f) {
    Canvas c(W, H, kSky);
    draw_step(c, double(f) / frames, f, frames);
    // Disposal 1 (leave in place), delay 4 hundredths, no transparency.
    const GifByteType gce[] = {1 << 2, 4, 0, 0};
    ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_OK &&
         EGifPutImageDesc(g, 0, 0, W, H, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < H; ++y) ok = EGifPutLine(g, &c.px[size_t(y) * W], W) == GIF_OK;
  }
  GifFreeMapObject(map);
  return EGifCloseFile(g, &err) == GIF_OK && ok;
}

void put16(std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

std::string dib_header(int w, int h, int bits, uint32_t image) {
  std::string s;
  put32(s, 40), put32(s, uint32_t(w)), put32(s, uint32_t(h)), put16(s, 1), put16(s, bits), put32(s, 0);
  put32(s, image), put32(s, 3780), put32(s, 3780), put32(s, 0), put32(s, 0);
  return s;
}

// A 24-bit bottom-up .bmp of the canvas.
bool write_bmp(const std::string& path, const Canvas& c, int look) {
  const int stride = (c.w * 3 + 3) & ~3;
  const uint32_t image = uint32_t(stride) * c.h;
  std::string s = "BM";
  put32(s, 14 + 40 + image), put32(s, 0), put32(s, 54);
  s += dib_header(c.w, c.h, 24, image);
  for (int y = c.h - 1; y >= 0; --y) {
    for (int x = 0; x < c.w; ++x) {
      const Rgb p = kPalette[look][c.px[size_t(y) * c.w + x]];
      s += char(p.b), s += char(p.g), s += char(p.r);
    }
    s.append(size_t(stride - c.w * 3), '\0');
  }
  std::ofstream f(path, std::ios::binary);
  f << s;
  return bool(f);
}

// A 32 x 32 icon of 32 bits with its mask.
bool write_ico(const std::string& path) {
  Canvas c(32, 32, kSky);
  c.rect(4, 14, 28, 28, kBody);
  c.rect(8, 4, 24, 16, kPaper);
  c.frame(8, 4, 24, 16, kInk);
  c.rect(20, 20, 24, 23, kAccent);
  std::string img = dib_header(32, 64, 32, 32 * 32 * 4 + 32 * 4);
  for (int y = 31; y >= 0; --y)
    for (int x = 0; x < 32; ++x) {
      const Rgb p = kPalette[0][c.px[size_t(y) * 32 + x]];
      img += char(p.b), img += char(p.g), img += char(p.r), img += char(0xFF);
    }
  img.append(32 * 4, '\0');  // the mask: every pixel drawn
  std::string s;
  put16(s, 0), put16(s, 1), put16(s, 1);
  s += char(32), s += char(32), s += char(0), s += char(0);
  put16(s, 1), put16(s, 32), put32(s, uint32_t(img.size())), put32(s, 22);
  s += img;
  std::ofstream f(path, std::ios::binary);
  f << s;
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_prompt_art <output folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  bool ok = write_gif(out + "/anim132.gif", 0, 126) && write_gif(out + "/anim134.gif", 1, 126);

  // The dialog's background: a soft gradient band with a frame.
  Canvas bg(477, 299, kSky);
  for (int y = 0; y < 299; ++y)
    if (y % 8 < 4 && y > 260) bg.rect(0, y, 477, y + 1, kShade);
  bg.rect(0, 0, 477, 40, kBack);
  bg.frame(0, 0, 477, 299, kBody);
  ok = ok && write_bmp(out + "/background.bmp", bg, 0);
  Canvas title(179, 26, kBack);
  title.rect(0, 22, 179, 26, kAccent);
  ok = ok && write_bmp(out + "/title.bmp", title, 0);
  Canvas step(210, 177, kWhite);
  for (int y = 0; y < 177; y += 16) step.rect(0, y, 210, y + 1, kSky);
  ok = ok && write_bmp(out + "/step.bmp", step, 0);
  Canvas logo(118, 26, kBack);
  logo.rect(4, 6, 20, 20, kAccent);
  logo.rect(24, 10, 110, 16, kBody);
  ok = ok && write_bmp(out + "/logo.bmp", logo, 0);

  // The right-to-left dialog's frame groups: three steps of the same motion, one look per group.
  const int groups[3][3] = {{4, 5, 6}, {10, 11, 12}, {13, 14, 15}};
  for (int g = 0; g < 3 && ok; ++g)
    for (int k = 0; k < 3 && ok; ++k) {
      Canvas c(250, 180, kSky);
      draw_step(c, (k * 2 + 1) / 6.0);
      // Group 3 carries a mark of its own so the three groups tell apart by pixels.
      if (g == 2) c.rect(0, 0, 12, 12, kAccent);
      ok = write_bmp(out + "/bitmap" + std::to_string(groups[g][k]) + ".bmp", c, g == 0 ? 0 : 1);
    }
  ok = ok && write_ico(out + "/prompt.ico");

  std::ofstream rc(out + "/ovidra_art.rc");
  rc << "# Written by make_prompt_art.\n"
        "bitmap \"BACKGROUND\" \"background.bmp\"\n"
        "bitmap \"TITLE\" \"title.bmp\"\n"
        "bitmap \"STEP\" \"step.bmp\"\n"
        "bitmap \"LOGO\" \"logo.bmp\"\n";
  for (int n : {4, 5, 6, 10, 11, 12, 13, 14, 15})
    rc << "bitmap \"BITMAP" << n << "\" \"bitmap" << n << ".bmp\"\n";
  rc << "resource \"GIF\" 132 file \"anim132.gif\"\n"
        "resource \"GIF\" 134 file \"anim134.gif\"\n"
        "resource \"GIF\" 135 file \"anim134.gif\"\n"
        "icon 128 \"prompt.ico\"\n";
  ok = ok && bool(rc);
  if (!ok) fprintf(stderr, "make_prompt_art: could not write the pictures to %s\n", out.c_str());
  return ok ? 0 : 1;
}
