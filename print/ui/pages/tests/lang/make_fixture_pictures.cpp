// Draws the pictures of the property pages' fixture libraries at build time: each one shows its id
// in black digits on the colour FixtureColour gives for that id, so a test can tell by its pixels
// which picture a control shows. Writes the .bmp and .ico files and two resource scripts naming
// them: one with every picture (the bitmap library, the right-to-left language library) and one
// with the pictures marked "language" (what every language library carries).
//   make_fixture_pictures <bitmaps.txt> <output folder>
#include "fixture_picture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Digits 0-9 on a 3 x 5 grid, one row per 3 bits, top row first.
const unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// true where the picture is ink (black), false where it is the colour; top row first.
std::vector<bool> draw(int id, int w, int h) {
  std::vector<bool> ink(size_t(w) * h, false);
  const std::string text = std::to_string(id);
  const int frame = FixtureFrame(w, h);
  const int room_w = w - 2 * frame, room_h = h - 2 * frame;
  const int cells = int(text.size()) * 4 - 1;  // 3 columns a digit, 1 between
  int scale = std::min(room_w / cells, room_h / 5);
  if (scale < 1) return ink;  // too small for digits: the colour alone
  const int x0 = (w - cells * scale) / 2, y0 = (h - 5 * scale) / 2;
  for (size_t d = 0; d < text.size(); ++d)
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (kDigits[text[d] - '0'][row] & (4 >> col))
          for (int y = 0; y < scale; ++y)
            for (int x = 0; x < scale; ++x)
              ink[size_t(y0 + row * scale + y) * w + x0 + (int(d) * 4 + col) * scale + x] = true;
  return ink;
}

void put16(std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

std::string dib_header(int w, int h, int bits, uint32_t image, uint32_t colours) {
  std::string s;
  put32(s, 40), put32(s, uint32_t(w)), put32(s, uint32_t(h)), put16(s, 1), put16(s, uint32_t(bits)), put32(s, 0);
  put32(s, image), put32(s, 3780), put32(s, 3780), put32(s, colours), put32(s, 0);
  return s;
}

// A bottom-up .bmp of 1, 4, 8 or 24 bits; the palettes hold the colour first, then black.
bool write_bmp(const std::string& path, int id, int w, int h, int bits) {
  const std::vector<bool> ink = draw(id, w, h);
  const uint32_t colour = FixtureColour(uint32_t(id));
  const int stride = ((w * bits + 31) / 32) * 4;
  const uint32_t image = uint32_t(stride) * uint32_t(h);
  const uint32_t colours = bits == 24 ? 0 : 2;
  std::string s = "BM";
  put32(s, 14 + 40 + colours * 4 + image), put32(s, 0), put32(s, 14 + 40 + colours * 4);
  s += dib_header(w, h, bits, image, colours);
  if (colours) {
    s += char((colour >> 16) & 0xFF), s += char((colour >> 8) & 0xFF), s += char(colour & 0xFF), s += '\0';
    put32(s, 0);
  }
  for (int y = h - 1; y >= 0; --y) {
    std::string row(size_t(stride), '\0');
    for (int x = 0; x < w; ++x) {
      const bool black = ink[size_t(y) * w + x];
      if (bits == 24) {
        const uint32_t c = black ? 0 : colour;
        row[size_t(x) * 3] = char((c >> 16) & 0xFF), row[size_t(x) * 3 + 1] = char((c >> 8) & 0xFF),
                        row[size_t(x) * 3 + 2] = char(c & 0xFF);
      } else if (black) {
        const int bit = x * bits;
        row[size_t(bit / 8)] = char(row[size_t(bit / 8)] | (1 << (8 - bits - bit % 8)));
      }
    }
    s += row;
  }
  std::ofstream f(path, std::ios::binary);
  f << s;
  return bool(f);
}

// A square icon of 32 bits with an empty mask (every pixel drawn).
bool write_ico(const std::string& path, int id, int size) {
  const std::vector<bool> ink = draw(id, size, size);
  const uint32_t colour = FixtureColour(uint32_t(id));
  const int mask_stride = ((size + 31) / 32) * 4;
  std::string img = dib_header(size, size * 2, 32, uint32_t(size * size * 4 + mask_stride * size), 0);
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; ++x) {
      const uint32_t c = ink[size_t(y) * size + x] ? 0 : colour;
      img += char((c >> 16) & 0xFF), img += char((c >> 8) & 0xFF), img += char(c & 0xFF), img += char(0xFF);
    }
  img.append(size_t(mask_stride) * size, '\0');
  std::string s;
  put16(s, 0), put16(s, 1), put16(s, 1);
  s += char(size >= 256 ? 0 : size), s += char(size >= 256 ? 0 : size), s += char(0), s += char(0);
  put16(s, 1), put16(s, 32), put32(s, uint32_t(img.size())), put32(s, 22);
  s += img;
  std::ofstream f(path, std::ios::binary);
  f << s;
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_fixture_pictures <bitmaps.txt> <output folder>\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    fprintf(stderr, "make_fixture_pictures: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string out = argv[2];
  std::ofstream all(out + "/pictures.rc"), language(out + "/language_pictures.rc");
  all << "# Written by make_fixture_pictures: every picture.\n";
  language << "# Written by make_fixture_pictures: the pictures of every language library.\n";
  std::string line;
  int number = 0;
  bool ok = true;
  while (ok && std::getline(list, line)) {
    ++number;
    if (line.find('#') != std::string::npos) line.erase(line.find('#'));
    std::istringstream in(line);
    std::string kind, mark;
    int id = 0, a = 0, b = 0, bits = 0;
    if (!(in >> kind)) continue;
    std::string entry;
    if (kind == "bitmap" && in >> id >> a >> b >> bits && id > 0 && id < 65536 && a > 0 && b > 0 && a <= 4096 &&
        b <= 4096 && (bits == 1 || bits == 4 || bits == 8 || bits == 24)) {
      const std::string file = out + "/bitmap" + std::to_string(id) + ".bmp";
      ok = write_bmp(file, id, a, b, bits);
      entry = "bitmap " + std::to_string(id) + " \"" + file + "\"\n";
    } else if (kind == "icon" && in >> id >> a && id > 0 && id < 65536 && a > 0 && a <= 256) {
      const std::string file = out + "/icon" + std::to_string(id) + ".ico";
      ok = write_ico(file, id, a);
      entry = "icon " + std::to_string(id) + " \"" + file + "\"\n";
    } else {
      fprintf(stderr, "%s:%d: expected \"bitmap <id> <width> <height> <1|4|8|24>\" or \"icon <id> <size>\"\n",
              argv[1], number);
      return 1;
    }
    all << entry;
    if (in >> mark) {
      if (mark != "language") {
        fprintf(stderr, "%s:%d: unknown mark \"%s\"\n", argv[1], number, mark.c_str());
        return 1;
      }
      language << entry;
    }
  }
  ok = ok && bool(all) && bool(language);
  if (!ok) fprintf(stderr, "make_fixture_pictures: could not write the pictures to %s\n", out.c_str());
  return ok ? 0 : 1;
}
