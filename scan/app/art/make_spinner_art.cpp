// Draws the scanning application's pictures at build time: the wait window's
// ring (bitmap 172) and its twenty arcs, and icon 128, and writes the resource
// script that names them.
//   make_spinner_art <output folder>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 60;
constexpr double kPi = 3.14159265358979323846;
// The ring's annulus around the middle of the picture.
constexpr double kInner = 19.0, kOuter = 26.0;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kWhite{255, 255, 255}, kRing{211, 211, 211}, kArc{0, 102, 204}, kBlue2{40, 80, 160};

struct Canvas {
  int w, h;
  std::vector<Rgb> px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_, kWhite) {}
  Rgb& at(int x, int y) { return px[size_t(y) * w + x]; }
};

// The annulus, or the part of it between two angles (degrees clockwise from the top).
void annulus(Canvas& c, Rgb colour, double from = 0, double length = 360) {
  const double mid = (kSize - 1) / 2.0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      const double dx = x - mid, dy = y - mid, r = std::sqrt(dx * dx + dy * dy);
      if (r < kInner || r > kOuter) continue;
      double a = std::atan2(dx, -dy) * 180 / kPi;
      if (a < 0) a += 360;
      double rel = std::fmod(a - from + 720, 360);
      if (length >= 360 || rel <= length) c.at(x, y) = colour;
    }
}

void put16(std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

std::string dib_header(int w, int h, int bits, uint32_t image) {
  std::string s;
  put32(s, 40), put32(s, uint32_t(w)), put32(s, uint32_t(h)), put16(s, 1), put16(s, bits), put32(s, 0);
  put32(s, image), put32(s, 3780), put32(s, 3780), put32(s, 0), put32(s, 0);
  return s;
}

bool write_bmp(const std::string& path, const Canvas& c) {
  const int stride = (c.w * 3 + 3) & ~3;
  const uint32_t image = uint32_t(stride) * c.h;
  std::string s = "BM";
  put32(s, 14 + 40 + image), put32(s, 0), put32(s, 54);
  s += dib_header(c.w, c.h, 24, image);
  for (int y = c.h - 1; y >= 0; --y) {
    for (int x = 0; x < c.w; ++x) {
      const Rgb p = c.px[size_t(y) * c.w + x];
      s += char(p.b), s += char(p.g), s += char(p.r);
    }
    s.append(size_t(stride - c.w * 3), '\0');
  }
  std::ofstream f(path, std::ios::binary);
  f << s;
  return bool(f);
}

// A 32 x 32 icon of 32 bits: a page under a blue scan line.
bool write_ico(const std::string& path) {
  Canvas c(32, 32);
  for (int y = 3; y < 29; ++y)
    for (int x = 7; x < 25; ++x) c.at(x, y) = (x == 7 || x == 24 || y == 3 || y == 28) ? kBlue2 : kWhite;
  for (int x = 4; x < 28; ++x) c.at(x, 15) = c.at(x, 16) = kArc;
  std::string img = dib_header(32, 64, 32, 32 * 32 * 4 + 32 * 4);
  for (int y = 31; y >= 0; --y)
    for (int x = 0; x < 32; ++x) {
      const Rgb p = c.at(x, y);
      img += char(p.b), img += char(p.g), img += char(p.r), img += char(0xFF);
    }
  img.append(32 * 4, '\0');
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
    std::fprintf(stderr, "usage: make_spinner_art <output folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  Canvas ring(kSize, kSize);
  annulus(ring, kRing);
  bool ok = write_bmp(out + "/spin172.bmp", ring);
  // Frame i: an arc that turns a step each frame, growing to half the ring and shrinking again.
  const int frames[20] = {150, 151, 152, 153, 154, 155, 156, 157, 158, 160,
                          161, 162, 164, 165, 166, 167, 168, 169, 170, 171};
  std::ofstream rc(out + "/quillon_art.rc");
  rc << "# Written by make_spinner_art.\nicon 128 \"quillon.ico\"\nbitmap 172 \"spin172.bmp\"\n";
  for (int i = 0; i < 20 && ok; ++i) {
    Canvas c(kSize, kSize);
    annulus(c, kRing);
    const double length = 30 + 150 * std::sin(kPi * i / 20);
    annulus(c, kArc, i * 27.0, length);
    ok = write_bmp(out + "/spin" + std::to_string(frames[i]) + ".bmp", c);
    rc << "bitmap " << frames[i] << " \"spin" << frames[i] << ".bmp\"\n";
  }
  ok = ok && write_ico(out + "/quillon.ico") && bool(rc);
  if (!ok) std::fprintf(stderr, "make_spinner_art: could not write the pictures to %s\n", out.c_str());
  return ok ? 0 : 1;
}
