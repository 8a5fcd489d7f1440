// The colour of a fixture picture, made from its id, so that a test can tell by a pixel which
// bitmap or icon a control shows. Shared by the picture generator (a host program) and the tests.
#pragma once

#include <cstdint>

// A COLORREF (0x00BBGGRR). Every channel lies in 40..215, so no picture is black or white, and
// neighbouring ids differ in every channel.
constexpr uint32_t FixtureColour(uint32_t id) {
  uint32_t h = (id + 1) * 2654435761u;
  uint32_t r = 40 + (h >> 8) % 176, g = 40 + (h >> 16) % 176, b = 40 + ((h >> 24) ^ (id * 7)) % 176;
  return r | (g << 8) | (b << 16);
}

// The picture keeps a frame of this many pixels (at least; a quarter of the smaller side for small
// pictures) in its colour around the digits, so a test can read the colour near any corner.
constexpr int FixtureFrame(int width, int height) {
  int side = width < height ? width : height;
  return side / 4 < 4 ? side / 4 : 4;
}
