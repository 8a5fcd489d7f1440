/*
 * Decodes an in-memory JPEG with libjpeg into tightly packed rows, and turns libjpeg's fatal
 * errors into an empty result by a longjmp back into decode_jpeg.
 */
#include "jpeg_decode.h"

#include <jpeglib.h>

#include <csetjmp>

namespace asp_test {
namespace {

// mgr has to stay the first member: libjpeg hands error_exit a pointer to mgr, which is cast back
// to Error to reach jump.
struct Error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); }

}  // namespace

Decoded decode_jpeg(const sim::Bytes& b) {
  jpeg_decompress_struct d;
  Error e;
  d.err = jpeg_std_error(&e.mgr);
  // Replaces libjpeg's default handler, which would exit the whole test process.
  e.mgr.error_exit = error_exit;
  Decoded out;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&d);
    return Decoded{};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, b.data(), static_cast<unsigned long>(b.size()));
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.channels = static_cast<uint32_t>(d.output_components);
    out.pixels.resize(size_t{out.width} * out.height * out.channels);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.pixels.data() + size_t{d.output_scanline} * out.width * out.channels;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
  return out;
}

}  // namespace asp_test
