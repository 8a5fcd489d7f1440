// JPEG through libjpeg-turbo, apart from the Windows headers.
#include "gdiplus/jpeg.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace winp::gdiplus {
namespace {

// Decodes a JPEG held in memory into packed grey or RGB rows. The library's calls must keep their
// order: create, source, header, output choice, start, scanlines, finish, destroy. A fatal library
// error jumps from jpeg_fail back into decode_jpeg, which destroys the decompressor on each of its
// ways out.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// The library's error exit must not return. The cast works because `mgr` is the first member.
void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

}  // namespace

JpegResult decode_jpeg(const uint8_t* data, size_t size, uint32_t max_side, JpegPixels& out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::kNotJpeg;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::kNotJpeg;
  }
  // Two permitted sides can still make too many pixels: 20000 by 20000 needs 1.2 billion bytes.
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > max_side ||
      cinfo.image_height > max_side ||
      static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height * 3 > (1ull << 30)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::kTooLarge;
  }
  out.grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  // Must be set after the header is read and before decompression starts.
  cinfo.out_color_space = out.grey ? JCS_GRAYSCALE : JCS_RGB;
  out.density_unit = cinfo.density_unit;
  out.x_density = cinfo.X_density;
  out.y_density = cinfo.Y_density;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  const size_t stride = static_cast<size_t>(out.width) * cinfo.output_components;
  out.rows.assign(stride * out.height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline moves on with each row read, so the target is worked out afresh.
    JSAMPROW row = &out.rows[stride * cinfo.output_scanline];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegResult::kOk;
}

}  // namespace winp::gdiplus
