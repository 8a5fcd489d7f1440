// JPEG through libjpeg-turbo, apart from the Windows headers (both declare INT32). The size a
// picture claims is checked before allocating for it; every library error is a refusal.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include <jpeglib.h>

namespace winp::ole {

namespace {
constexpr uint32_t kMaxSide = 32768;
constexpr uint64_t kMaxPixelBytes = 256ull << 20;
bool size_ok(uint64_t w, uint64_t h) { return w && h && w <= kMaxSide && h <= kMaxSide && w * h * 4 <= kMaxPixelBytes; }
}  // namespace

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

}  // namespace

bool decode_jpeg_pixels(const unsigned char* data, size_t size, std::vector<uint32_t>& px, uint32_t& w,
                        uint32_t& h) {
  if (!data || size < 4 || size > 0xFFFFFFFFu) return false;
  jpeg_decompress_struct ci;
  JpegError err;
  std::vector<unsigned char> row;  // made before the jump point: a jump back never skips its destructor
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    px.clear();
    return false;
  }
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, data, (unsigned long)size);
  if (jpeg_read_header(&ci, TRUE) != JPEG_HEADER_OK || !size_ok(ci.image_width, ci.image_height)) {
    jpeg_destroy_decompress(&ci);
    return false;
  }
  // Whole-picture buffers (progressive pictures) stay within a bound instead of exhausting memory.
  ci.mem->max_memory_to_use = 512L << 20;
  bool cmyk = ci.jpeg_color_space == JCS_CMYK || ci.jpeg_color_space == JCS_YCCK;
  ci.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  bool ok = true;
  try {
    px.assign((size_t)ci.image_width * ci.image_height, 0);
    row.resize((size_t)ci.image_width * 4);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    jpeg_destroy_decompress(&ci);
    px.clear();
    return false;
  }
  jpeg_start_decompress(&ci);
  if (ci.output_width != ci.image_width || ci.output_height != ci.image_height ||
      ci.output_components != (cmyk ? 4 : 3)) {
    jpeg_destroy_decompress(&ci);
    px.clear();
    return false;
  }
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW r = row.data();
    JDIMENSION y = ci.output_scanline;
    if (jpeg_read_scanlines(&ci, &r, 1) != 1) break;
    uint32_t* dst = px.data() + (size_t)y * ci.output_width;
    for (JDIMENSION x = 0; x < ci.output_width; ++x) {
      const unsigned char* s = row.data() + x * (cmyk ? 4 : 3);
      if (cmyk) {  // as Adobe writes them: inverted inks
        uint32_t k = s[3];
        dst[x] = (s[0] * k / 255) << 16 | (s[1] * k / 255) << 8 | (s[2] * k / 255);
      } else {
        dst[x] = (uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2];
      }
    }
  }
  w = ci.image_width;
  h = ci.image_height;
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return true;
}

}  // namespace winp::ole
