// JPEG compression through libjpeg. libjpeg reports errors by calling
// error_exit, which must not return; it longjmps back to run_compress, whose
// frame (and everything between it and the library) holds only trivially
// destructible objects. The library's state lives outside that frame, so
// nothing the jump skips is left indeterminate; the row callbacks run between
// library calls, never beneath one.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "encoder.h"

// The platform already defines INT32; libjpeg's headers skip theirs for XMD_H.
#define XMD_H
extern "C" {
#include <jpeglib.h>
}

namespace brisol {
namespace {

struct JpegState {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
};

void on_error(j_common_ptr cinfo) {
  // cinfo->err points into the state; step back to its start.
  JpegState* state =
      reinterpret_cast<JpegState*>(reinterpret_cast<char*>(cinfo->err) - offsetof(JpegState, err));
  longjmp(state->jump, 1);
}

void on_message(j_common_ptr) {}

bool run_compress(JpegState* state, FILE* out, const JpegImage* image, JpegRowFn row, void* context) {
  jpeg_compress_struct* cinfo = &state->cinfo;
  cinfo->err = jpeg_std_error(&state->err);
  state->err.error_exit = on_error;
  state->err.output_message = on_message;
  if (setjmp(state->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = image->width;
  cinfo->image_height = image->height;
  cinfo->input_components = image->components;
  cinfo->in_color_space = image->components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, image->quality, TRUE);
  cinfo->write_JFIF_header = TRUE;
  cinfo->density_unit = 1;
  UINT16 density = UINT16(image->density > 65535 ? 65535 : image->density);
  cinfo->X_density = density;
  cinfo->Y_density = density;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    const BYTE* samples = row(context, cinfo->next_scanline);
    if (samples == nullptr) {
      jpeg_destroy_compress(cinfo);
      return false;
    }
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(samples)};
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

// Feeds the page's rows at the record's bytes per row; 1-bit rows become one
// byte per pixel (a set bit, white, is 255).
struct PageRows {
  const APP* page;
  RowReader* reader;
  BYTE* buffer;
};

const BYTE* page_row(void* context, unsigned r) {
  PageRows* rows = static_cast<PageRows*>(context);
  const APP& page = *rows->page;
  const BYTE* src = rows->reader->row(LONG(r));
  if (src == nullptr || page.m_nBitsPerPixel != 1) return src;
  for (LONG x = 0; x < page.m_nWidth; ++x) rows->buffer[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  return rows->buffer;
}

}  // namespace

bool compress_jpeg(FILE* out, const JpegImage& image, JpegRowFn row, void* context) {
  JpegState* state = static_cast<JpegState*>(std::calloc(1, sizeof(JpegState)));
  if (state == nullptr) return false;
  bool ok = run_compress(state, out, &image, row, context);
  std::free(state);
  return ok;
}

BOOL save_jpeg(const APP& page, LPCWSTR path, int quality) {
  if (!page_usable(page) || path == nullptr) return FALSE;
  // Rows are read at the record's stride: one shorter than the pixels would be read past.
  if (page.m_nBytesPerRow <= 0 || uint64_t(page.m_nBytesPerRow) < pixel_bytes(page)) return FALSE;
  size_t buffer_size =
      page.m_nBitsPerPixel == 1 ? (size_t(page.m_nWidth) + 3) / 4 * 4 : size_t(padded_stride(page));
  BYTE* buffer = static_cast<BYTE*>(std::calloc(buffer_size, 1));
  if (buffer == nullptr) {
    OutputDebugStringW(u"malloc fail!");
    return FALSE;
  }
  FILE* out = _wfopen(path, u"wb");
  if (out == nullptr) {
    OutputDebugStringW(u"create file fail!");
    std::free(buffer);
    return FALSE;
  }
  JpegImage image;
  image.width = unsigned(page.m_nWidth);
  image.height = unsigned(page.m_nHeight);
  image.components = page.m_nBitsPerPixel == 24 ? 3 : 1;
  image.quality = quality;
  image.density = page.m_nResolution > 0 ? unsigned(page.m_nResolution) : 0;
  bool ok;
  {
    RowReader reader(page, uint64_t(page.m_nBytesPerRow), false);
    PageRows rows{&page, &reader, buffer};
    ok = compress_jpeg(out, image, page_row, &rows);
  }
  if (std::fclose(out) != 0) ok = false;
  std::free(buffer);
  return ok ? TRUE : FALSE;
}

}  // namespace brisol
