// GIF data for the tests, encoded by giflib: frames of palette indices with
// their offsets, delays, disposal methods and transparent index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height palette indices
  int delay = 4;
  int disposal = 1;
  int transparent = -1;
  bool control = true;  // with a graphic control extension
};

// A 16-colour palette: index i has the colour kPalette[i] (0x00RRGGBB).
extern const uint32_t kGifPalette[16];
// The colour as GDI gives it (0x00BBGGRR).
uint32_t GdiColor(int index);

std::string BuildGif(int width, int height, const std::vector<GifFrame>& frames);
// A frame of one colour.
GifFrame SolidFrame(int left, int top, int width, int height, uint8_t index, int delay = 4, int disposal = 1);
