// The layout preview from settings of any value: the table lookup gives no bitmap or one of the
// tables' ids; the zoomed drawing of a picture of any small size at any zoom draws only within the
// picture's area; the density effect on an image of any size and row length writes only its own
// inner rows.
//
// Input: nine 16-bit layout values, the zoom, the picture's width and height, the density, then
// the picture's pixels.
#include <win/gdi.h>
#include <win/user.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "advanced.h"
#include "fuzz_check.h"
#include "layout.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint16_t u16() {
    uint16_t v = 0;
    for (int i = 0; i < 2; ++i) v = static_cast<uint16_t>(v | (at < size ? data[at++] : 0) << (8 * i));
    return v;
  }
  uint8_t u8() { return at < size ? data[at++] : 0; }
};

bool KnownId(int id) {
  static const std::set<int> quoted = {888, 886, 847, 839, 835, 857, 851, 876, 831, 800, 813, 812, 860, 144, 148, 154};
  return id == 0 || quoted.count(id) || (id >= 7000 && id < 7256) || (id >= 7303 && id < 7324);
}

constexpr uint32_t kSentinel = 0x123456;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  Reader in{data, size};
  LayoutValues v;
  v.multiple_up = static_cast<int16_t>(in.u16());
  v.page_order = static_cast<int16_t>(in.u16());
  v.page_border = static_cast<int16_t>(in.u16());
  v.mixed_orient = static_cast<int16_t>(in.u16());
  v.rotate = static_cast<int16_t>(in.u16());
  v.poster_print = static_cast<int16_t>(in.u16());
  v.poster_type = static_cast<int16_t>(in.u16());
  v.crop_marks = static_cast<int16_t>(in.u16());
  v.orientation = static_cast<int16_t>(in.u16());
  FUZZ_CHECK(KnownId(LayoutPreviewBitmap(v)));

  const unsigned zoom = in.u16();
  const int w = 1 + in.u8() % 48, h = 1 + in.u8() % 48;
  const int density = in.u8() % 4;

  // The picture from the input's pixels.
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = w;
  bmi.bmiHeader.biHeight = -h;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  uint32_t* pixels = nullptr;
  HBITMAP picture = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, reinterpret_cast<void**>(&pixels), nullptr, 0);
  FUZZ_CHECK(picture && pixels);
  for (int i = 0; i < w * h; ++i) pixels[i] = (uint32_t(in.u8()) << 16) | (uint32_t(in.u8()) << 8) | in.u8();

  // Drawn at (8, 8) on a screen with room around it: nothing outside the picture's area changes.
  const int sw = w + 16, sh = h + 16;
  BITMAPINFO sbmi = bmi;
  sbmi.bmiHeader.biWidth = sw;
  sbmi.bmiHeader.biHeight = -sh;
  uint32_t* screen = nullptr;
  HBITMAP surface = CreateDIBSection(nullptr, &sbmi, DIB_RGB_COLORS, reinterpret_cast<void**>(&screen), nullptr, 0);
  FUZZ_CHECK(surface && screen);
  for (int i = 0; i < sw * sh; ++i) screen[i] = kSentinel;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  DrawZoomedBitmap(dc, 8, 8, picture, zoom);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      const bool inside = x >= 8 && x < 8 + w && y >= 8 && y < 8 + h;
      if (!inside || zoom == 0) FUZZ_CHECK((screen[y * sw + x] & 0xFFFFFF) == kSentinel);
    }
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(surface);
  DeleteObject(picture);

  // The density effect on a 24-bit copy with guard bytes after it and a row length of any padding.
  const int stride = w * 3 + (in.u8() % 8);
  std::vector<uint8_t> image(static_cast<size_t>(stride) * h + 16, 0xA5);
  for (size_t i = 0; i < static_cast<size_t>(stride) * h; ++i) image[i] = in.u8();
  const std::vector<uint8_t> before = image;
  ApplyDensity(image.data(), w, h, stride, density);
  for (size_t i = static_cast<size_t>(stride) * h; i < image.size(); ++i) FUZZ_CHECK(image[i] == 0xA5);
  for (int row = 0; row < h; ++row)
    if (row < 3 || row >= h - 2)
      FUZZ_CHECK(std::memcmp(&image[size_t(row) * stride], &before[size_t(row) * stride], size_t(stride)) == 0);
  if (density == 1 || density == 3) FUZZ_CHECK(image == before);
  return 0;
}
