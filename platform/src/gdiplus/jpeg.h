// JPEG decoding for the image calls, kept apart from the Windows headers
// (both declare INT32). Internal to the platform library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winp::gdiplus {

struct JpegPixels {
  uint32_t width = 0, height = 0;
  bool grey = false;          // 8-bit grey rows, else 24-bit RGB
  std::vector<uint8_t> rows;  // top-down, no padding
  int density_unit = 0;       // JFIF: 0 aspect only, 1 per inch, 2 per cm
  unsigned x_density = 0, y_density = 0;
};

enum class JpegResult { kOk, kNotJpeg, kTooLarge };

// CMYK and YCCK images are refused as kNotJpeg; so is every library error. Over `max_side`
// pixels a side or 1 GiB of pixels: kTooLarge.
JpegResult decode_jpeg(const uint8_t* data, size_t size, uint32_t max_side, JpegPixels& out);

}  // namespace winp::gdiplus
