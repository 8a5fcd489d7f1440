// The page images every device simulator sends: a pattern a test can
// reproduce, sheets from picture files seen through a scan's window, and
// baseline JPEG encoding.
#include "sim/image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>

namespace sim {

PageImage pattern_page(uint32_t page, uint32_t width, uint32_t height, uint32_t channels) {
  // The width is widened to size_t first; a product of 32-bit values could wrap and give too small
  // a buffer for the loops below.
  PageImage im{width, height, channels, Bytes(size_t{width} * height * channels)};
  uint8_t* p = im.pixels.data();
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c)
      for (uint32_t ch = 0; ch < channels; ++ch) *p++ = pattern(page, r, c, ch);
  return im;
}

namespace {

// Returns false in every case, so that callers can set the error and leave in one statement. A
// null `error` is allowed.
bool failed(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// One number of a PNM header, after blanks and comments.
bool pnm_number(const std::string& b, size_t* at, uint32_t* v) {
  // Works on a copy of the position, so `at` and `v` change only on success. Blanks and comments
  // may alternate any number of times before the digits.
  size_t i = *at;
  for (;;) {
    while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
    if (i < b.size() && b[i] == '#') {
      while (i < b.size() && b[i] != '\n') ++i;
      continue;
    }
    break;
  }
  uint64_t n = 0;
  size_t start = i;
  // Stops at the first digit that takes the value past 32 bits, so the 64-bit sum cannot overflow
  // however many digits follow. 4294967296 is refused below.
  while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i])) && n <= 0xFFFFFFFFu)
    n = n * 10 + static_cast<uint64_t>(b[i++] - '0');
  if (i == start || n > 0xFFFFFFFFu) return false;
  *v = static_cast<uint32_t>(n);
  *at = i;
  return true;
}

bool read_pnm(const std::string& b, PageImage* out, std::string* error) {
  const uint32_t channels = b[1] == '5' ? 1 : 3;
  size_t at = 2;
  uint32_t w = 0, h = 0, maxval = 0;
  if (!pnm_number(b, &at, &w) || !pnm_number(b, &at, &h) || !pnm_number(b, &at, &maxval))
    return failed(error, "bad PNM header");
  if (w == 0 || h == 0 || w > 100000 || h > 100000 || maxval == 0 || maxval > 255)
    return failed(error, "PNM size or depth not supported (8 bits, at most 100000 pixels a side)");
  // Exactly one blank belongs to the header. Skipping more would swallow pixels whose value
  // happens to be that of a blank, such as 32.
  if (at >= b.size() || !std::isspace(static_cast<unsigned char>(b[at]))) return failed(error, "bad PNM header");
  ++at;  // the single blank before the pixels
  const size_t bytes = size_t{w} * h * channels;
  if (b.size() - at < bytes) return failed(error, "PNM pixels cut short");
  PageImage im{w, h, channels, Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                                    b.begin() + static_cast<std::ptrdiff_t>(at + bytes))};
  // Stretches the samples to 0..255 with rounding: at maxval 15 a 7 becomes (7 * 255 + 7) / 15 =
  // 119. Samples above maxval are capped first, or the cast would wrap.
  if (maxval != 255)
    for (uint8_t& v : im.pixels) v = static_cast<uint8_t>((std::min<uint32_t>(v, maxval) * 255 + maxval / 2) / maxval);
  *out = std::move(im);
  return true;
}

bool read_png(const std::string& b, PageImage* out, std::string* error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, b.data(), b.size()))
    return failed(error, std::string("PNG: ") + png.message);
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer from it. libpng then converts
  // palettes and 16-bit samples to this 8-bit format.
  png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  if (png.width == 0 || png.height == 0 || png.width > 100000 || png.height > 100000) {
    // The read has begun but will not be finished, so what libpng holds must be freed here.
    png_image_free(&png);
    return failed(error, "PNG size not supported (at most 100000 pixels a side)");
  }
  PageImage im{png.width, png.height, colour ? 3u : 1u, Bytes(PNG_IMAGE_SIZE(png))};
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(&png, &white, im.pixels.data(), 0, nullptr)) {
    std::string why = std::string("PNG: ") + png.message;
    png_image_free(&png);
    return failed(error, why);
  }
  *out = std::move(im);
  return true;
}

// The cells of one axis: for each output pixel the picture's pixels under it
// with their share of its cell, and the share that lies beyond the picture.
struct Cell {
  std::vector<std::pair<uint32_t, double>> parts;
  double beyond = 0;
};

// The shares of a cell, with `beyond`, add up to 1. A 300 dpi picture scanned at 200 dpi has step
// 1.5: output pixel 0 spans 0 to 1.5 and takes 2/3 of picture pixel 0 and 1/3 of pixel 1. A
// negative start falls into `beyond`.
std::vector<Cell> cells(uint32_t count, double first, double step, uint32_t limit) {
  std::vector<Cell> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    const double a = first + step * i, e = a + step;
    Cell& c = out[i];
    for (double j = std::floor(a); j < e; j += 1) {
      const double share = (std::min(e, j + 1) - std::max(a, j)) / step;
      if (share <= 0) continue;
      if (j < 0 || j >= limit)
        c.beyond += share;
      else
        c.parts.emplace_back(static_cast<uint32_t>(j), share);
    }
  }
  return out;
}

struct JpegError {
  // Must stay the first member: jpeg_fail turns libjpeg's pointer to it back into a JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process; the jump
// leads back into encode_jpeg.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

}  // namespace

bool read_image_file(const std::string& path, PageImage* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return failed(error, "cannot open " + path);
  const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The contents decide, not the file name's ending. The size test comes first and also covers
  // read_pnm, which reads b[1] unchecked.
  if (b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return read_pnm(b, out, error);
  if (b.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) == 0)
    return read_png(b, out, error);
  return failed(error, path + " is neither a binary PNM (P5, P6) nor a PNG file");
}

PageImage scan_sheet(const SheetPicture& sheet, const ScanView& v) {
  const PageImage& pic = sheet.image;
  const uint32_t outCh = v.channels == 1 ? 1 : v.channels == 4 ? 4 : 3;
  const uint32_t ch = outCh == 1 ? 1 : 3;  // channels read from the picture
  // The picture in the view's channels.
  Bytes src(size_t{pic.width} * pic.height * ch);
  for (size_t p = 0; p < size_t{pic.width} * pic.height; ++p) {
    const uint8_t* in = pic.pixels.data() + p * pic.channels;
    if (ch == 1)
      src[p] = pic.channels >= 3 ? static_cast<uint8_t>((299u * in[0] + 587u * in[1] + 114u * in[2] + 500) / 1000)
                                 : in[0];
    else
      for (uint32_t c = 0; c < 3; ++c) src[p * 3 + c] = in[pic.channels >= 3 ? c : 0];
  }
  const double dpi = sheet.dpi ? sheet.dpi : 300;
  // Turns hundredths of an inch into picture pixels: at 300 dpi a left edge of 100 is column 300,
  // and a 600 dpi view moves half a pixel per step.
  const std::vector<Cell> xs = cells(v.width, v.left * dpi / 100.0, dpi / v.x_dpi, pic.width);
  const std::vector<Cell> ys = cells(v.height, v.top * dpi / 100.0, dpi / v.y_dpi, pic.height);
  // Filled with zeros because the loops write at most three channels; the fourth byte of a
  // 4-channel view keeps its 0 from here.
  PageImage out{v.width, v.height, outCh, Bytes(size_t{v.width} * v.height * outCh, 0)};
  // Holds one output row after weighting down the columns; the pass across then reads it. White
  // from above or below the picture is already in it, and white from the sides is added per pixel.
  std::vector<double> row(size_t{pic.width} * ch);
  for (uint32_t y = 0; y < v.height; ++y) {
    // The picture's rows under this row's cells, weighted, then each cell across.
    std::fill(row.begin(), row.end(), ys[y].beyond * 255.0);
    for (const auto& [j, share] : ys[y].parts) {
      const uint8_t* in = src.data() + size_t{j} * pic.width * ch;
      for (size_t k = 0; k < row.size(); ++k) row[k] += share * in[k];
    }
    uint8_t* o = out.pixels.data() + size_t{y} * v.width * outCh;
    for (uint32_t x = 0; x < v.width; ++x, o += outCh) {
      for (uint32_t c = 0; c < ch; ++c) {
        double sum = xs[x].beyond * 255.0;
        for (const auto& [i, share] : xs[x].parts) sum += share * row[size_t{i} * ch + c];
        // The small allowance keeps exact halves from rounding down through the sums' error.
        o[c] = static_cast<uint8_t>(std::clamp(std::floor(sum + 0.5 + 1e-7), 0.0, 255.0));
      }
    }
  }
  return out;
}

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
  // Errors inside libjpeg come back here through jpeg_fail. No object with a destructor may be
  // created between here and the final copy, since the jump would skip its destructor.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  // Given a null buffer, libjpeg allocates and grows one with malloc, which is why std::free
  // releases it.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = static_cast<int>(image.channels);
  c.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads the colour space set above and resets the other parameters, so quality and density must
  // come after it.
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
  // `out` and `size` are final only after jpeg_finish_compress, so the copy cannot be made
  // earlier.
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

}  // namespace sim
