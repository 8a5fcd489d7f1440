// The page images of the device simulators: a pattern page a test can
// reproduce byte for byte, and the baseline JPEG of an image.
#pragma once

#include <cstdint>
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
// Baseline JPEG of an image with 1 or 3 channels; empty when it cannot be encoded.
Bytes encode_jpeg(const PageImage& image, int quality = 90, uint32_t dpi = 300);

}  // namespace sim
