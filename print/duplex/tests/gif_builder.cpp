/*
 * Encodes GIF files in memory for tests. BuildGif opens a giflib encoder whose output goes through
 * Append into a string, writes the screen and shared 16-colour table, then each frame in order.
 * SolidFrame makes one-colour input for it, and GdiColor gives the colour to expect on a surface.
 */
#include "gif_builder.h"

#include <gif_lib.h>

const uint32_t kGifPalette[16] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x800000, 0x008000,
                                  0x000080, 0x808000, 0x008080, 0x800080, 0x404040, 0xC0C0C0, 0x202020, 0xFFFFFF};

uint32_t GdiColor(int index) {
  const uint32_t c = kGifPalette[index];
  // Swaps red and blue: index 0, 0xFF0000, becomes 0x0000FF.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

namespace {
int Append(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), size_t(n));
  return n;
}
}  // namespace

std::string BuildGif(int width, int height, const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, Append, &err);
  if (!g) return out;
  GifColorType colors[16];
  for (int i = 0; i < 16; ++i)
    colors[i] = {GifByteType(kGifPalette[i] >> 16), GifByteType(kGifPalette[i] >> 8), GifByteType(kGifPalette[i])};
  ColorMapObject* map = GifMakeMapObject(16, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, width, height, 4, 0, map);
  for (const GifFrame& f : frames) {
    if (f.control) {
      // Disposal sits above the transparency flag in bit 0: disposal 3 with a transparent index
      // gives 13. The delay, in hundredths of a second, goes low byte first.
      const GifByteType gce[] = {GifByteType((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)),
                                 GifByteType(f.delay & 0xFF), GifByteType((f.delay >> 8) & 0xFF),
                                 GifByteType(f.transparent >= 0 ? f.transparent : 0)};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    EGifPutImageDesc(g, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifPixelType> row(size_t(f.width));
    for (int y = 0; y < f.height; ++y) {
      // Copied because EGifPutLine takes a non-const row.
      for (int x = 0; x < f.width; ++x) row[size_t(x)] = f.pixels[size_t(y) * f.width + x];
      EGifPutLine(g, row.data(), f.width);
    }
  }
  GifFreeMapObject(map);
  // Closing writes the trailer through Append, so the string is complete only afterwards.
  EGifCloseFile(g, &err);
  return out;
}

GifFrame SolidFrame(int left, int top, int width, int height, uint8_t index, int delay, int disposal) {
  GifFrame f;
  f.left = left, f.top = top, f.width = width, f.height = height;
  f.pixels.assign(size_t(width) * height, index);
  f.delay = delay;
  f.disposal = disposal;
  return f;
}
