// The encoder's internals: the page window, the writers behind the exports.
#pragma once

#include <pagebuffer.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace brisol {

// printf-style line to the debugger output (UTF-16 format, C runtime rules).
void debugf(LPCWSTR format, ...);

// The page's record is usable by a writer: a mapping, positive sizes, 1, 8 or 24 bits per pixel.
bool page_usable(const APP& page);
// Row stride of the BMP and TIFF writers: rows padded to whole 32-bit words.
uint64_t padded_stride(const APP& page);
// Bytes of one row's pixels without padding.
uint64_t pixel_bytes(const APP& page);

// One mapped window of a page at a time; the view is unmapped when the next
// is mapped and when the reader goes.
class PageReader {
 public:
  explicit PageReader(const APP& page) : page_(page) {}
  ~PageReader() { release(); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The bytes [offset, offset + length), or null (with a debug line) when the
  // window lies beyond the page or cannot be mapped.
  const BYTE* map(uint64_t offset, uint64_t length);
  void release();

 private:
  const APP& page_;
  void* view_ = nullptr;
};

// The rows of a page, read through windows of whole rows of at most one band
// (kBandBytes, at least one row). Mapping costs a system call and faults per
// view: one view per row would cost more than compressing the row.
class RowReader {
 public:
  static constexpr uint64_t kBandBytes = 1u << 20;
  // Row r lies at r * stride; `bottom_up` when rows are asked for from the last up.
  RowReader(const APP& page, uint64_t stride, bool bottom_up)
      : window_(page),
        size_(page.m_dwSize),
        height_(page.m_nHeight),
        stride_(stride),
        bottom_up_(bottom_up) {}
  // The stride bytes of row r, or null (with the window's debug line) when the row is not in the page.
  const BYTE* row(LONG r);
  void release() {
    window_.release();
    data_ = nullptr;
  }

 private:
  PageReader window_;
  uint64_t size_;
  LONG height_;
  uint64_t stride_;
  bool bottom_up_;
  const BYTE* data_ = nullptr;
  LONG first_ = 0, last_ = -1;
};

// libjpeg compression, baseline, JFIF density in dots per inch. `row` hands
// the samples of each row top-down (null abandons the image). Every library
// error comes back as false; the file is left to the caller.
struct JpegImage {
  unsigned width = 0;
  unsigned height = 0;
  int components = 1;  // 1 grey, 3 RGB
  int quality = 90;
  unsigned density = 0;
};
typedef const BYTE* (*JpegRowFn)(void* context, unsigned row);
bool compress_jpeg(FILE* out, const JpegImage& image, JpegRowFn row, void* context);

BOOL save_bmp(const APP& page, LPCWSTR path);
BOOL save_jpeg(const APP& page, LPCWSTR path, int quality);
BOOL save_tiff(const APP& page, LPCWSTR path, int page_number);
BOOL bmp_to_jpeg(LPCSTR bmp_path, int quality, LPCSTR jpeg_path);

// A path in the ANSI code page when it fits `buffer_bytes` with its
// terminator and every character converts; false otherwise (never cut).
bool to_ansi(LPCWSTR path, size_t buffer_bytes, std::string& out);

}  // namespace brisol
