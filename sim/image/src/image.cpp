// The page images every device simulator sends: a pattern a test can
// reproduce, and baseline JPEG encoding.
#include "sim/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace sim {

PageImage pattern_page(uint32_t page, uint32_t width, uint32_t height, uint32_t channels) {
  PageImage im{width, height, channels, Bytes(size_t{width} * height * channels)};
  uint8_t* p = im.pixels.data();
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c)
      for (uint32_t ch = 0; ch < channels; ++ch) *p++ = pattern(page, r, c, ch);
  return im;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

}  // namespace

Bytes encode_jpeg(const PageImage& image, int quality, uint32_t dpi) {
  if ((image.channels != 1 && image.channels != 3) || image.width == 0 || image.height == 0 ||
      image.pixels.size() < size_t{image.width} * image.height * image.channels)
    return {};
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = static_cast<int>(image.channels);
  c.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.density_unit = 1;
  c.X_density = c.Y_density = static_cast<UINT16>(std::min<uint32_t>(dpi, 65535));
  jpeg_start_compress(&c, TRUE);
  const size_t stride = size_t{image.width} * image.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

}  // namespace sim
