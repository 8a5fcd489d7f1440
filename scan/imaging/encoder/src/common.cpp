/*
 * Checks a page's description, works out its row sizes and reads its pixels through mapped views.
 * RowReader asks PageReader for a band of rows and serves later requests from it until a row falls
 * outside. Each new mapping releases the one before, so a row pointer holds only until the reader
 * has to map again or is released. Path conversion to the ANSI code page and formatted debug
 * output stand apart from this.
 */
#include <algorithm>
#include <cstdarg>

#include "encoder.h"

namespace brisol {

void debugf(LPCWSTR format, ...) {
  CString line;
  va_list args;
  va_start(args, format);
  line.FormatV(format, args);
  va_end(args);
  OutputDebugStringW(line);
}

bool page_usable(const APP& page) {
  return page.m_hMapping != nullptr && page.m_nWidth > 0 && page.m_nHeight > 0 &&
         (page.m_nBitsPerPixel == 1 || page.m_nBitsPerPixel == 8 || page.m_nBitsPerPixel == 24);
}

// Row size rounded up to 4 bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 is 8 words,
// so 32 bytes.
uint64_t padded_stride(const APP& page) {
  return (uint64_t(page.m_nWidth) * uint64_t(page.m_nBitsPerPixel) + 31) / 32 * 4;
}

// The same row without padding: 30 bytes for those 10 pixels.
uint64_t pixel_bytes(const APP& page) {
  return (uint64_t(page.m_nWidth) * uint64_t(page.m_nBitsPerPixel) + 7) / 8;
}

const BYTE* PageReader::map(uint64_t offset, uint64_t length) {
  release();
  // Sums in 64 bits: a window near the end of a 4 GB page must not wrap.
  if (length == 0 || offset > page_.m_dwSize || length > page_.m_dwSize - offset) {
    OutputDebugStringW(u"Brisol::GetDataHandle : size error");
    return nullptr;
  }
  static const uint64_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return uint64_t(info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536u);
  }();
  // A view may only start on a multiple of the allocation granularity. With 65536, offset 100000
  // maps from 65536 and the returned pointer is moved on by 34464.
  uint64_t base = offset - offset % granularity;
  view_ = MapViewOfFile(page_.m_hMapping, FILE_MAP_READ, DWORD(base >> 32), DWORD(base),
                        SIZE_T(length + (offset - base)));
  if (view_ == nullptr) {
    debugf(u"MapViewOfFile error :(%d)", int(GetLastError()));
    return nullptr;
  }
  return static_cast<const BYTE*>(view_) + (offset - base);
}

void PageReader::release() {
  if (view_) UnmapViewOfFile(view_);
  view_ = nullptr;
}

// Returns row r, or nullptr when it is out of range or cannot be mapped.
const BYTE* RowReader::row(LONG r) {
  if (data_ && r >= first_ && r <= last_) return data_ + uint64_t(r - first_) * stride_;
  release();
  if (r < 0 || r >= height_ || stride_ == 0) return nullptr;
  // Rows wholly inside the page's file; a row beyond them fails on its own window.
  const uint64_t whole = size_ / stride_;
  if (uint64_t(r) >= whole) return window_.map(uint64_t(r) * stride_, stride_);
  const uint64_t band = std::max<uint64_t>(1, kBandBytes / stride_);
  uint64_t first, last;
  // The band reaches in the direction of travel. With a band of 40 rows, asking for row 99 maps 60
  // to 99 bottom-up, and 99 to 138 top-down if the page has that many.
  if (bottom_up_) {
    last = uint64_t(r);
    first = last + 1 >= band ? last + 1 - band : 0;
  } else {
    first = uint64_t(r);
    last = std::min<uint64_t>({first + band - 1, uint64_t(height_) - 1, whole - 1});
  }
  data_ = window_.map(first * stride_, (last - first + 1) * stride_);
  if (data_ == nullptr) return nullptr;
  first_ = LONG(first);
  last_ = LONG(last);
  return data_ + uint64_t(r - first_) * stride_;
}

// buffer_bytes counts the closing zero, as n does. A path that would need a substitute character
// is refused, since it would name a different file.
bool to_ansi(LPCWSTR path, size_t buffer_bytes, std::string& out) {
  out.clear();
  if (path == nullptr) return false;
  BOOL lossy = FALSE;
  // UTF code pages report no default character: every character converts.
  UINT acp = GetACP();
  bool utf = acp == 65001 || acp == 65000;
  int n = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, utf ? nullptr : &lossy);
  if (n <= 0 || size_t(n) > buffer_bytes || lossy) return false;
  out.resize(size_t(n));
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, out.data(), n, nullptr, nullptr) != n) return false;
  out.resize(size_t(n) - 1);
  return true;
}

}  // namespace brisol
