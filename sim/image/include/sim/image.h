// The page images of the device simulators: a pattern page a test can
// reproduce byte for byte, sheets read from picture files and scanned as a
// device's optics would, and the baseline JPEG of an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// A page image: rows of `width` pixels of `channels` bytes, interleaved.
struct PageImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 1;
  Bytes pixels;
};

// The pattern value of byte `channel` of pixel (`row`, `col`) of page `page` (from 1).
inline uint8_t pattern(uint32_t page, uint32_t row, uint32_t col, uint32_t channel) {
  return static_cast<uint8_t>(row * 3 + col * 5 + page * 37 + channel * 71 + (row / 16) * (col / 16));
}
PageImage pattern_page(uint32_t page, uint32_t width, uint32_t height, uint32_t channels);
// A sheet given as a picture: grey or RGB pixels made at `dpi` dots per inch,
// its top-left corner at the glass's origin.
struct SheetPicture {
  PageImage image;
  uint32_t dpi = 300;
};

// Reads a binary PNM (P5 grey or P6 colour, 8 bits) or a PNG file (8 or 16
// bits, any colour type: a palette is expanded, alpha laid on white) into 1 or
// 3 channels; false with `error` set when the file cannot be read or decoded.
bool read_image_file(const std::string& path, PageImage* out, std::string* error);

// The part of the glass a scan sees: its window's top-left corner in hundredths
// of an inch, its size in pixels at its resolutions, and the bytes per pixel.
struct ScanView {
  double x_dpi = 300, y_dpi = 300;
  int64_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
  uint32_t channels = 3;  // 1 grey, 3 RGB, 4 RGB and a zero byte
};

// What a device's sensor reads from `sheet` through `view`: each pixel is the
// area-weighted mean of the picture under its cell (white beyond the picture),
// rounded to the nearest value, halves up. A grey view reads the picture's grey
// (299 R + 587 G + 114 B + 500) / 1000; a colour view of a grey picture reads
// the grey in every channel.
PageImage scan_sheet(const SheetPicture& sheet, const ScanView& view);

// Baseline JPEG of an image with 1 or 3 channels; empty when it cannot be encoded.
Bytes encode_jpeg(const PageImage& image, int quality = 90, uint32_t dpi = 300);

}  // namespace sim
