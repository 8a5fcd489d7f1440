// PNG through libpng's simplified calls: icon images stored as PNG, and the snapshots' files.
#include <png.h>
#include <win/kernel.h>

#include <algorithm>
#include <new>

#include "gdi/png.h"

namespace winp::gdi {

namespace {
// Reads and writes PNG in memory through libpng's png_image. Decoding opens the data to learn its
// size, checks it, then reads into a Dib; encoding packs the pixels to three bytes, asks for the
// output size, then writes.
constexpr LONG kMaxSide = 32768;
constexpr uint64_t kMaxPixelBytes = 256ull << 20;
}  // namespace

bool is_png(const BYTE* data, size_t size) {
  static const BYTE sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data && size >= 8 && std::equal(sig, sig + 8, data);
}

// Each exit before the read finishes frees the libpng state; png_image_finish_read releases it by
// itself.
bool decode_png(const BYTE* data, size_t size, Dib& out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!is_png(data, size) || !png_image_begin_read_from_memory(&img, data, size)) {
    png_image_free(&img);
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  // The size is checked before anything of that size is allocated.
  if (img.width == 0 || img.height == 0 || img.width > (png_uint_32)kMaxSide || img.height > (png_uint_32)kMaxSide ||
      (uint64_t)img.width * img.height * 4 > kMaxPixelBytes) {
    png_image_free(&img);
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  img.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
  try {
    out.px.assign((size_t)img.width * img.height, 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&img);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // A row stride of 0 means tightly packed rows, top row first, which is the layout of px.
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&img);
    out.px.clear();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  out.w = (LONG)img.width;
  out.h = (LONG)img.height;
  out.bpp = 32;
  out.alpha = true;
  out.mono = false;
  // Transparency is in the alpha bytes, so a mask left in a reused Dib must not remain.
  out.mask.clear();
  out.end = size;
  return true;
}

// Expects w * h pixels at px, with both sides positive.
bool encode_png(const uint32_t* px, LONG w, LONG h, std::vector<BYTE>& out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = (png_uint_32)w;
  img.height = (png_uint_32)h;
  img.format = PNG_FORMAT_BGR;  // an opaque picture: the surface's fourth byte is not alpha
  std::vector<BYTE> bgr;
  try {
    bgr.resize((size_t)w * h * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < (size_t)w * h; ++i) {
    // The low byte of 0x00RRGGBB is blue, which gives the BGR order declared above.
    bgr[i * 3] = (BYTE)px[i];
    bgr[i * 3 + 1] = (BYTE)(px[i] >> 8);
    bgr[i * 3 + 2] = (BYTE)(px[i] >> 16);
  }
  png_alloc_size_t n = 0;
  // With a null buffer libpng only reports the needed size in n.
  if (!png_image_write_to_memory(&img, nullptr, &n, 0, bgr.data(), 0, nullptr)) return false;
  out.resize(n);
  bool ok = png_image_write_to_memory(&img, out.data(), &n, 0, bgr.data(), 0, nullptr);
  // The second call sets n to the bytes really written, so the buffer is cut to that.
  out.resize(n);
  png_image_free(&img);
  return ok;
}

}  // namespace winp::gdi
