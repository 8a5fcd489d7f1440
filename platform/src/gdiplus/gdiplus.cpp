// The flat image calls: BMP and JPEG in, PNG out with libpng.
#include <win/gdiplus.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <png.h>
#include <setjmp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gdiplus/jpeg.h"

extern "C" {
// Turns image files into one in-memory form, with rows already packed as PNG wants them, and
// writes that form back to disk. GdipLoadImageFromFile reads the whole file, picks a decoder by
// the leading bytes and gives the caller an image to free with GdipDisposeImage.
// GdipSaveImageToFile encodes into memory first and touches the disk only once that has worked.
// Loading, saving and the encoder queries need a live token from GdiplusStartup; the token set is
// shared by all threads under g_mu.
const CLSID CLSID_PngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID ImageFormatPNG = {0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
}

// encode_png reads the kind of image from these fields: a non-empty palette means indexed with
// `bits` per pixel, otherwise `grey` chooses between one and three channels of 8 bits. The 24 in
// `bits` counts all three channels, so it is not PNG's bit depth.
struct GpImage {
  uint32_t width = 0, height = 0;
  int bits = 24;          // 1 or 8 with a palette, 8 grey, 24 RGB
  bool grey = false;      // 8 bits without a palette
  std::vector<png_color> palette;
  std::vector<uint8_t> rows;  // top-down, PNG's packing, `stride` bytes a row
  // Without the padding that BMP rows have: 10 pixels take 2 bytes at 1 bit and 30 bytes at 24
  // bits.
  size_t stride = 0;
  uint32_t x_ppm = 0, y_ppm = 0;  // pixels per metre
};

namespace {

// Both decoders refuse a longer side, and the caller gets OutOfMemory.
constexpr uint32_t kMaxSide = 32768;
constexpr uint32_t kDefaultPpm = 3780;  // 96 dpi

std::mutex g_mu;
// Each startup adds its own token, so the calls keep working until the last one is shut down.
std::set<ULONG_PTR> g_tokens;
ULONG_PTR g_next_token = 1;

bool started() {
  std::lock_guard<std::mutex> lk(g_mu);
  return !g_tokens.empty();
}

// Built from single bytes, so neither alignment nor the host's byte order matters. The top byte is
// cast before its shift because 0x80 << 24 does not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

GpStatus read_whole(const WCHAR* name, std::vector<uint8_t>& out) {
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, before another call can replace it.
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileNotFound : Win32Error;
  }
  LARGE_INTEGER size{};
  GpStatus st = Ok;
  // A failed size query and a file above 1 GiB end the same way, before anything is allocated.
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || size.QuadPart > (1ll << 30)) {
    st = OutOfMemory;
  } else {
    out.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < out.size()) {
      DWORD n = 0;
      // A read error or an early end of file stops the loop. The buffer is then cut to the bytes
      // that arrived and the status stays Ok, so the decoders' own length checks judge a truncated
      // file.
      if (!ReadFile(h, out.data() + done, static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30)), &n,
                    nullptr) ||
          n == 0)
        break;
      done += n;
    }
    out.resize(done);
  }
  CloseHandle(h);
  return st;
}

// Zero and negative resolutions in the header fall back to the default.
uint32_t ppm_or_default(int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : kDefaultPpm; }

// Uncompressed BMP of 1, 8 or 24 bits, either row order.
GpStatus decode_bmp(const std::vector<uint8_t>& f, GpImage& img) {
  // The smallest accepted file holds the 14-byte file header and a 40-byte info header.
  if (f.size() < 14 + 40) return UnknownImageFormat;
  const uint32_t off_bits = le32(&f[10]);
  const uint8_t* ih = &f[14];
  const uint32_t hsize = le32(ih);
  // The sum is made in 64 bits, so a huge header size cannot wrap around and pass.
  if (hsize < 40 || 14ull + hsize > f.size()) return UnknownImageFormat;
  const int32_t w = static_cast<int32_t>(le32(ih + 4));
  const int32_t h = static_cast<int32_t>(le32(ih + 8));
  const uint16_t planes = le16(ih + 12), bits = le16(ih + 14);
  const uint32_t compression = le32(ih + 16);
  if (planes != 1 || (bits != 1 && bits != 8 && bits != 24) || compression != 0) return UnknownImageFormat;
  // A negative height marks rows stored top-down. INT32_MIN is refused because it has no positive
  // counterpart in 32 bits.
  if (w <= 0 || h == 0 || h == INT32_MIN) return UnknownImageFormat;
  const uint32_t height = static_cast<uint32_t>(h < 0 ? -static_cast<int64_t>(h) : h);
  if (static_cast<uint32_t>(w) > kMaxSide || height > kMaxSide) return OutOfMemory;
  img.width = static_cast<uint32_t>(w);
  img.height = height;
  img.x_ppm = ppm_or_default(static_cast<int32_t>(le32(ih + 24)));
  img.y_ppm = ppm_or_default(static_cast<int32_t>(le32(ih + 28)));
  img.bits = bits;
  if (bits <= 8) {
    uint32_t used = le32(ih + 32);
    const uint32_t max = 1u << bits;
    // Zero stands for a full palette, 2 entries at 1 bit or 256 at 8 bits; larger counts are cut
    // to that.
    if (used == 0 || used > max) used = max;
    // The palette follows the info header, whose real size is used since it may exceed 40 bytes.
    const uint64_t pal_at = 14ull + hsize;
    if (pal_at + 4ull * used > f.size()) return UnknownImageFormat;
    for (uint32_t i = 0; i < used; ++i) {
      const uint8_t* q = &f[pal_at + 4 * i];
      // BMP stores an entry as blue, green, red and a spare byte.
      img.palette.push_back(png_color{q[2], q[1], q[0]});
    }
  }
  // BMP rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8 words,
  // so 32 bytes.
  const uint64_t src_stride = (static_cast<uint64_t>(img.width) * bits + 31) / 32 * 4;
  // The offset is tested first, since the subtraction would wrap if it lay past the end of the
  // file.
  if (off_bits > f.size() || src_stride * height > f.size() - off_bits) return UnknownImageFormat;
  img.stride = (static_cast<size_t>(img.width) * bits + 7) / 8;
  img.rows.resize(img.stride * height);
  uint8_t max_index = 0;
  for (uint32_t y = 0; y < height; ++y) {
    // A positive height means bottom-up rows: of 3 rows, output row 0 comes from source row 2.
    const uint32_t src_y = h > 0 ? height - 1 - y : y;
    const uint8_t* src = &f[off_bits + src_stride * src_y];
    uint8_t* dst = &img.rows[img.stride * y];
    if (bits == 24) {
      for (uint32_t x = 0; x < img.width; ++x) {
        // Swaps blue and red, as PNG wants red first.
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      // BMP and PNG pack 1-bit and 8-bit pixels alike, with the leftmost pixel in the highest bit,
      // so the row is copied as it is, less its padding.
      std::memcpy(dst, src, img.stride);
      if (bits == 8) {
        for (uint32_t x = 0; x < img.width; ++x) max_index = std::max(max_index, dst[x]);
      } else if (bits == 1) {
        // Bits past the width are padding; only real pixels count.
        for (uint32_t x = 0; x < img.width; ++x) max_index = std::max<uint8_t>(max_index, (dst[x / 8] >> (7 - x % 8)) & 1);
      }
    }
  }
  // Indices past a short palette would make an invalid PNG: they show black.
  while (bits <= 8 && img.palette.size() <= max_index) img.palette.push_back(png_color{0, 0, 0});
  return Ok;
}

GpStatus decode_jpeg(const std::vector<uint8_t>& f, GpImage& img) {
  winp::gdiplus::JpegPixels px;
  switch (winp::gdiplus::decode_jpeg(f.data(), f.size(), kMaxSide, px)) {
    case winp::gdiplus::JpegResult::kOk: break;
    case winp::gdiplus::JpegResult::kTooLarge: return OutOfMemory;
    default: return UnknownImageFormat;
  }
  // Converts the density to pixels per metre with rounding. 96 per inch gives (960000 + 127) / 254
  // = 3780, and 38 per cm gives 3800.
  auto ppm = [&](unsigned v) -> uint32_t {
    if (v == 0) return kDefaultPpm;
    if (px.density_unit == 1) return static_cast<uint32_t>((v * 10000u + 127) / 254);  // per inch
    if (px.density_unit == 2) return v * 100u;                                         // per cm
    return kDefaultPpm;  // an aspect ratio only
  };
  img.x_ppm = ppm(px.x_density);
  img.y_ppm = ppm(px.y_density);
  img.width = px.width;
  img.height = px.height;
  img.grey = px.grey;
  img.bits = px.grey ? 8 : 24;
  img.stride = static_cast<size_t>(img.width) * (img.grey ? 1 : 3);
  // The decoder's rows have no padding, which matches the stride above, so the buffer can be moved
  // over.
  img.rows = std::move(px.rows);
  return Ok;
}

struct PngOut {
  std::vector<uint8_t> bytes;
};
void png_sink(png_structp png, png_bytep data, png_size_t n) {
  auto* o = static_cast<PngOut*>(png_get_io_ptr(png));
  o->bytes.insert(o->bytes.end(), data, data + n);
}
void png_flush_none(png_structp) {}
// libpng does not allow its error handler to return, so this jumps back to the setjmp in
// encode_png.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn_none(png_structp, png_const_charp) {}

bool encode_png(const GpImage& img, std::vector<uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn_none);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Declared before setjmp, so it still exists after a jump back and is freed by the normal
  // return.
  PngOut sink;
  // Errors raised by the libpng calls below land here, and both structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_sink, png_flush_none);
  const bool indexed = !img.palette.empty();
  const int type = indexed ? PNG_COLOR_TYPE_PALETTE : img.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, img.width, img.height, indexed ? img.bits : 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) png_set_PLTE(png, info, img.palette.data(), static_cast<int>(img.palette.size()));
  // pHYs goes right after IHDR, before the palette: readers that look for it
  // in the first bytes of the file then find it whatever the palette's size.
  png_write_info_before_PLTE(png, info);
  // The chunk is two 4-byte big-endian numbers and a unit byte. It is written by hand because
  // libpng would put it after the palette.
  png_byte phys[9];
  png_save_uint_32(phys, img.x_ppm);
  png_save_uint_32(phys + 4, img.y_ppm);
  phys[8] = PNG_RESOLUTION_METER;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("pHYs"), phys, sizeof phys);
  // Leaves out what was already written before the palette and carries on from there.
  png_write_info(png, info);
  for (uint32_t y = 0; y < img.height; ++y) png_write_row(png, &img.rows[img.stride * y]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The caller's buffer is set only when the whole image was encoded.
  out = std::move(sink.bytes);
  return true;
}

// Writes beside the target and renames over it, so the target is whole or untouched.
GpStatus write_replacing(const WCHAR* name, const std::vector<uint8_t>& bytes) {
  // The process id separates processes and the counter separates calls within one. A target of
  // C:\out\a.png may be written first as C:\out\~gdip1234-0.tmp.
  static std::atomic<unsigned> counter{0};
  std::u16string target = winp::u16(name);
  size_t cut = target.find_last_of(u"\\/");
  std::u16string tmp = (cut == std::u16string::npos ? std::u16string() : target.substr(0, cut + 1)) + u"~gdip" +
                       winp::utf8_to_u16(std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++)) +
                       u".tmp";
  // CREATE_NEW fails on an existing name, so a file already there is not overwritten.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED ? AccessDenied : Win32Error;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    // A write that reports success but moves no byte counts as a failure; otherwise the loop would
    // not end.
    ok = WriteFile(h, bytes.data() + done, static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30)), &n,
                   nullptr) &&
         n > 0;
    done += n;
  }
  // The file was opened without sharing, so it must be closed before it can be renamed.
  CloseHandle(h);
  if (!ok || !MoveFileExW(tmp.c_str(), name, MOVEFILE_REPLACE_EXISTING)) {
    // Read before the temporary file is deleted, since that call may set an error of its own.
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return e == ERROR_ACCESS_DENIED ? AccessDenied : Win32Error;
  }
  return Ok;
}

// sizeof on these arrays counts bytes including the closing zero, so whole strings are measured
// and copied.
const char16_t kCodecName[] = u"Built-in PNG Codec";
const char16_t kDllName[] = u"";
const char16_t kDescription[] = u"PNG";
const char16_t kExtension[] = u"*.PNG";
const char16_t kMime[] = u"image/png";
const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Must add up to exactly what GdipGetImageEncoders places: the structure, five strings, then the
// signature and a mask of equal length.
size_t encoder_bytes() {
  return sizeof(ImageCodecInfo) + sizeof kCodecName + sizeof kDllName + sizeof kDescription + sizeof kExtension +
         sizeof kMime + 2 * sizeof kSignature;
}

}  // namespace

extern "C" {

GpStatus WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  if (output) *output = GdiplusStartupOutput{nullptr, nullptr};
  std::lock_guard<std::mutex> lk(g_mu);
  *token = g_next_token++;
  g_tokens.insert(*token);
  return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token) {
  std::lock_guard<std::mutex> lk(g_mu);
  // An unknown token is ignored.
  g_tokens.erase(token);
}

GpStatus WINGDIPAPI GdipLoadImageFromFile(GDIPCONST WCHAR* filename, GpImage** image) {
  if (!filename || !image) return InvalidParameter;
  *image = nullptr;
  if (!started()) return GdiplusNotInitialized;
  std::vector<uint8_t> f;
  GpStatus st = read_whole(filename, f);
  if (st != Ok) return st;
  auto img = std::make_unique<GpImage>();
  if (f.size() >= 2 && f[0] == 'B' && f[1] == 'M') {
    st = decode_bmp(f, *img);
  } else if (f.size() >= 3 && f[0] == 0xFF && f[1] == 0xD8 && f[2] == 0xFF) {
    st = decode_jpeg(f, *img);
  } else {
    st = UnknownImageFormat;
  }
  // The unique_ptr frees a partly filled image; the caller's pointer stays null.
  if (st != Ok) return st;
  *image = img.release();
  return Ok;
}

GpStatus WINGDIPAPI GdipSaveImageToFile(GpImage* image, GDIPCONST WCHAR* filename, GDIPCONST CLSID* encoder,
                                        GDIPCONST EncoderParameters* params) {
  // Encoder parameters are refused rather than ignored.
  if (!image || !filename || !encoder || params) return InvalidParameter;
  if (!started()) return GdiplusNotInitialized;
  if (!IsEqualCLSID(*encoder, CLSID_PngEncoder)) return FileNotFound;
  std::vector<uint8_t> bytes;
  if (!encode_png(*image, bytes)) return GenericError;
  return write_replacing(filename, bytes);
}

GpStatus WINGDIPAPI GdipDisposeImage(GpImage* image) {
  if (!image) return InvalidParameter;
  delete image;
  return Ok;
}

GpStatus WINGDIPAPI GdipGetImageEncodersSize(UINT* count, UINT* size) {
  if (!count || !size) return InvalidParameter;
  if (!started()) return GdiplusNotInitialized;
  *count = 1;
  *size = static_cast<UINT>(encoder_bytes());
  return Ok;
}

GpStatus WINGDIPAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  if (!encoders) return InvalidParameter;
  if (!started()) return GdiplusNotInitialized;
  // A larger buffer is accepted; one a byte short is not, as everything must fit in the one block.
  if (count < 1 || size < encoder_bytes()) return GenericError;
  auto* base = reinterpret_cast<uint8_t*>(encoders);
  size_t at = sizeof(ImageCodecInfo);
  // Copies bytes to the next free place behind the structure and returns their address there, so
  // the pointers hold only as long as the caller's block.
  auto place = [&](const void* src, size_t n) {
    std::memcpy(base + at, src, n);
    const void* p = base + at;
    at += n;
    return p;
  };
  ImageCodecInfo info{};
  info.Clsid = CLSID_PngEncoder;
  info.FormatID = ImageFormatPNG;
  // The wide strings go before the byte arrays. Each has an even length, so they stay aligned to 2
  // bytes.
  info.CodecName = static_cast<const WCHAR*>(place(kCodecName, sizeof kCodecName));
  info.DllName = static_cast<const WCHAR*>(place(kDllName, sizeof kDllName));
  info.FormatDescription = static_cast<const WCHAR*>(place(kDescription, sizeof kDescription));
  info.FilenameExtension = static_cast<const WCHAR*>(place(kExtension, sizeof kExtension));
  info.MimeType = static_cast<const WCHAR*>(place(kMime, sizeof kMime));
  info.Flags = ImageCodecFlagsEncoder | ImageCodecFlagsSupportBitmap | ImageCodecFlagsBuiltin;
  info.Version = 1;
  info.SigCount = 1;
  info.SigSize = sizeof kSignature;
  info.SigPattern = static_cast<const BYTE*>(place(kSignature, sizeof kSignature));
  // All bits set: each byte of the signature must match in full.
  const uint8_t mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  info.SigMask = static_cast<const BYTE*>(place(mask, sizeof mask));
  // Filled in a local first, then copied to the front of the block once its pointers are known.
  std::memcpy(encoders, &info, sizeof info);
  return Ok;
}

}  // extern "C"
