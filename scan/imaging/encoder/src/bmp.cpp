// Uncompressed bottom-up Windows bitmaps: the BMP writer and the BMP-to-JPEG
// converter.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder.h"

namespace brisol {
namespace {

// Stores the low 16 bits, low byte first, whatever the host's byte order; put32 relies on the
// upper bits being dropped. 300 is 0x012C and becomes 2C 01.
void put16(BYTE* p, uint32_t v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
void put32(BYTE* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
uint32_t get16(const BYTE* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const BYTE* p) { return get16(p) | get16(p + 2) << 16; }

// A short write counts as failure. A length beyond 32 bits would be cut by the cast and then fail
// the comparison with the full value.
bool write_all(HANDLE file, const void* data, size_t length) {
  DWORD written = 0;
  return WriteFile(file, data, DWORD(length), &written, nullptr) && written == length;
}

}  // namespace

// Writes headers, grey palette and rows in file order, with no seeking back, so all sizes are
// worked out first. The rows come through RowReader, which maps the page in bands.
BOOL save_bmp(const APP& page, LPCWSTR path) {
  if (!page_usable(page) || path == nullptr) return FALSE;
  const int bits = page.m_nBitsPerPixel;
  const uint64_t stride = padded_stride(page);
  // 2 entries for 1 bit, 256 for 8 bits and none for 24. Each takes 4 bytes, so the pixels start
  // at 62, 1078 or 54.
  const uint32_t palette_entries = bits < 24 ? 1u << bits : 0;
  const uint64_t image_size = stride * uint64_t(page.m_nHeight);
  const uint64_t file_size = 54 + palette_entries * 4 + image_size;
  if (file_size > 0xFFFFFFFFu) return FALSE;  // the headers hold 32-bit sizes

  std::vector<BYTE> head(54 + palette_entries * 4, 0);
  head[0] = 'B';
  head[1] = 'M';
  put32(&head[2], uint32_t(file_size));
  put32(&head[10], 54 + palette_entries * 4);
  put32(&head[14], 40);
  put32(&head[18], uint32_t(page.m_nWidth));
  put32(&head[22], uint32_t(page.m_nHeight));
  put16(&head[26], 1);
  put16(&head[28], uint32_t(bits));
  put32(&head[34], uint32_t(image_size));
  // BMP holds pixels per metre: 300 / 25.4 * 1000 is 11811.02, cut to 11811.
  int32_t per_metre = int32_t(page.m_nResolution / 25.4 * 1000);
  put32(&head[38], uint32_t(per_metre));
  put32(&head[42], uint32_t(per_metre));
  for (uint32_t i = 0; i < palette_entries; ++i) {
    // The last entry is forced to white, which matters for 1 bit, where the entries must be 0 and
    // 255 rather than 0 and 1.
    BYTE level = i + 1 == palette_entries ? 255 : BYTE(i);
    BYTE* entry = &head[54 + i * 4];
    entry[0] = entry[1] = entry[2] = level;
  }

  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  bool ok = write_all(file, head.data(), head.size());
  std::vector<BYTE> swapped(bits == 24 ? size_t(stride) : 0);
  RowReader reader(page, stride, true);
  // A positive height in the header means the bottom row is stored first, so the page is walked
  // from its last row up. The reader was told so and maps bands that end at the row asked for.
  for (LONG r = page.m_nHeight - 1; ok && r >= 0; --r) {
    const BYTE* row = reader.row(r);
    if (row == nullptr) {
      ok = false;
      break;
    }
    // The first and third byte of each pixel change places for the B, G, R order of BMP. This is
    // done in a copy because the page is mapped for reading only.
    if (bits == 24) {
      std::memcpy(swapped.data(), row, size_t(stride));
      for (LONG x = 0; x < page.m_nWidth; ++x) std::swap(swapped[size_t(x) * 3], swapped[size_t(x) * 3 + 2]);
      row = swapped.data();
    }
    ok = write_all(file, row, size_t(stride));
  }
  reader.release();
  CloseHandle(file);
  return ok ? TRUE : FALSE;
}

namespace {

// Feeds a BMP's rows top-down, that is from its last stored row up.
struct BmpRows {
  FILE* in;
  uint64_t pixels_at;
  uint64_t stride;
  unsigned height;
  unsigned width;
  int bits;
  BYTE* row;       // one stored row
  BYTE* expanded;  // a 1-bit row as bytes
};

// Row callback for compress_jpeg. Row r from the top is stored row height - 1 - r: with 100 rows,
// row 0 is stored row 99. The result points into a buffer that the next call overwrites, and a
// failed seek or short read gives nullptr.
const BYTE* bmp_row(void* context, unsigned r) {
  BmpRows* b = static_cast<BmpRows*>(context);
  uint64_t at = b->pixels_at + uint64_t(b->height - 1 - r) * b->stride;
  if (_fseeki64(b->in, int64_t(at), SEEK_SET) != 0 || std::fread(b->row, 1, size_t(b->stride), b->in) != b->stride)
    return nullptr;
  if (b->bits == 24) {
    for (unsigned x = 0; x < b->width; ++x) std::swap(b->row[size_t(x) * 3], b->row[size_t(x) * 3 + 2]);
  } else if (b->bits == 1) {
    // The leftmost pixel is the highest bit: x = 10 tests mask 0x20 of byte 1. A set bit becomes
    // 255, without looking at the palette.
    for (unsigned x = 0; x < b->width; ++x) b->expanded[x] = (b->row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return b->expanded;
  }
  return b->row;
}

// Snaps a density to the nearest 5 or 10 by its last digit: 299 -> 300, 96 -> 95, 72 -> 70.
int snap_density(int d) {
  int u = d % 10;
  if (u <= 2) return d - u;
  if (u <= 7) return d - u + 5;
  return d - u + 10;
}

}  // namespace

// Checks the header and the file's length before the JPEG is created, so a refused BMP leaves an
// existing target untouched. The source is deleted only after a complete conversion.
BOOL bmp_to_jpeg(LPCSTR bmp_path, int quality, LPCSTR jpeg_path) {
  OutputDebugStringW(u"BmpToJpeg()<--------");
  if (bmp_path == nullptr || jpeg_path == nullptr) return FALSE;
  FILE* in = nullptr;
  if (fopen_s(&in, bmp_path, "rb+") != 0 || in == nullptr) {
    OutputDebugStringW(u"fopen error!");
    return FALSE;
  }
  BYTE head[54];
  bool ok = std::fread(head, 1, sizeof head, in) == sizeof head;
  int32_t width = 0, height = 0;
  int bits = 0;
  uint64_t stride = 0, pixels_at = 0;
  if (ok) {
    width = int32_t(get32(head + 18));
    height = int32_t(get32(head + 22));
    bits = int(get16(head + 28));
    uint32_t colours = get32(head + 46);
    uint32_t palette = bits == 8 ? 1024 : bits == 1 ? 8 : 0;
    pixels_at = 54 + palette;
    // The pixels are taken to follow a full palette directly: refuse any other layout
    // rather than read the wrong bytes or past the file.
    ok = head[0] == 'B' && head[1] == 'M' && get32(head + 14) == 40 && width > 0 && height > 0 &&
         (bits == 1 || bits == 8 || bits == 24) && get32(head + 30) == 0 &&
         (colours == 0 || (bits < 24 && colours == (1u << bits))) && get32(head + 10) == pixels_at;
    if (ok) {
      // Rows are padded to 4 bytes: 5 pixels at 24 bits are 15 bytes and take 16; 10 pixels at 1
      // bit are 2 bytes and take 4.
      uint64_t row_bytes = bits == 1 ? (uint64_t(width) + 7) / 8 : uint64_t(bits) * uint64_t(width) / 8;
      stride = (row_bytes + 3) / 4 * 4;
      ok = _fseeki64(in, 0, SEEK_END) == 0;
      int64_t length = ok ? _ftelli64(in) : -1;
      ok = ok && length >= 0 && uint64_t(length) >= pixels_at &&
           stride * uint64_t(height) <= uint64_t(length) - pixels_at;
    }
  }
  if (!ok) {
    std::fclose(in);
    return FALSE;
  }
  // The density was cut to a whole number when stored, so it reads back low: 11811 * 25.4 / 1000
  // is 299.9994, cut to 299, and the snap restores 300.
  int density = snap_density(int(int32_t(get32(head + 38)) * 25.4 / 1000));

  FILE* out = nullptr;
  if (fopen_s(&out, jpeg_path, "wb+") != 0 || out == nullptr) {
    std::fclose(in);
    return FALSE;
  }
  std::vector<BYTE> row(static_cast<size_t>(stride));
  // Left empty unless the BMP has 1 bit per pixel, the only case in which bmp_row writes to it.
  std::vector<BYTE> expanded(bits == 1 ? (size_t(width) + 3) / 4 * 4 : 0, 255);
  BmpRows rows{in, pixels_at, stride, unsigned(height), unsigned(width), bits, row.data(), expanded.data()};
  JpegImage image;
  image.width = unsigned(width);
  image.height = unsigned(height);
  image.components = bits == 24 ? 3 : 1;
  image.quality = quality;
  image.density = density > 0 ? unsigned(density) : 0;
  ok = compress_jpeg(out, image, bmp_row, &rows);
  // Closing flushes the last buffered bytes, so a full disk may show only here. It has to be
  // checked before the source is deleted.
  if (std::fclose(out) != 0) ok = false;
  std::fclose(in);
  if (!ok) return FALSE;
  DeleteFileA(bmp_path);
  OutputDebugStringW(u"BmpToJpeg()-------->");
  return TRUE;
}

}  // namespace brisol
