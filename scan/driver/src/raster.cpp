// The raster helpers that the Tellan and Pirra paths and the L and N families use.
#include "raster.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/crt.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/text.h>
#include <win/kernel/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace velkor {
namespace {

// The product is taken in 64 bits and held to INT32_MAX, so the byte count of an image that passes
// fits an int. A zero width or height passes, so callers must cope with an empty image.
bool sane(int w, int h, int p) {
  return w >= 0 && h >= 0 && p > 0 && int64_t{w} * h * p <= INT32_MAX;
}

// Quarter turn in place through a work buffer; `left` picks the direction.
void rotate_quarter(int w, int h, BYTE* pixels, int p, bool left) {
  // The result has w rows of h pixels, and the caller must exchange its own width and height
  // afterwards. With w = 3 and h = 2, the rows ABC, DEF become CF, BE, AD when turned left and DA,
  // EB, FC when turned right.
  if (!pixels || !sane(w, h, p)) return;
  const size_t row = size_t(w) * p, total = row * h;
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[total ? total : 1]);
  if (!work) return;
  std::memcpy(work.get(), pixels, total);
  for (int i = 0; i < w; ++i) {
    BYTE* out = pixels + size_t(i) * h * p;
    const int col = left ? w - 1 - i : i;
    for (int k = 0; k < h; ++k) {
      const int src_row = left ? k : h - 1 - k;
      std::memcpy(out + size_t(k) * p, work.get() + src_row * row + size_t(col) * p, p);
    }
  }
}

// A short read counts as failure, so a file that ends inside a row is reported and not half used.
bool read_at(HANDLE f, int64_t pos, BYTE* buf, DWORD n) {
  LARGE_INTEGER at;
  at.QuadPart = pos;
  DWORD got = 0;
  return SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && ReadFile(f, buf, n, &got, nullptr) && got == n;
}

bool write_at(HANDLE f, int64_t pos, const BYTE* buf, DWORD n) {
  LARGE_INTEGER at;
  at.QuadPart = pos;
  DWORD put = 0;
  return SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && WriteFile(f, buf, n, &put, nullptr) && put == n;
}

// Low byte first, as the BMP header needs, whatever the alignment of p.
void put16(BYTE* p, int v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
void put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

}  // namespace

void RotateLeft(int w, int h, BYTE* pixels, int p) { rotate_quarter(w, h, pixels, p, true); }

void RotateRight(int w, int h, BYTE* pixels, int p) { rotate_quarter(w, h, pixels, p, false); }

// Pixels change places but keep their component order. Bytes after the last whole pixel stay put:
// 7 bytes at p = 3 swap two pixels and leave the seventh alone.
void MirrorRow(BYTE* row, int bytes, int p) {
  if (!row || bytes <= 0 || p <= 0) return;
  const int n = bytes / p;
  for (int a = 0, b = n - 1; a < b; ++a, --b)
    std::swap_ranges(row + size_t(a) * p, row + size_t(a) * p + p, row + size_t(b) * p);
}

void Rotate180(int w, int h, BYTE* pixels, int p) {
  DebugPrint("Rotate180()<-----------");
  if (pixels && sane(w, h, p)) {
    const size_t row = size_t(w) * p;
    // The middle row of an odd height meets itself at a == b. It must be mirrored once only, since
    // a second pass would undo the first.
    for (int a = 0, b = h - 1; a <= b; ++a, --b) {
      BYTE* ra = pixels + a * row;
      BYTE* rb = pixels + b * row;
      if (a != b) std::swap_ranges(ra, ra + row, rb);
      MirrorRow(ra, int(row), p);
      if (a != b) MirrorRow(rb, int(row), p);
    }
  }
  DebugPrint("Rotate180()----------->");
}

// Turns a headerless file of h rows of w x p bytes in place and returns 1 on success, 0 on
// failure. It opens the file without sharing, so the caller must have closed its own handle. A
// failure midway leaves some row pairs already exchanged, so the file is then of no further use.
int Rotate180File(int w, int h, const WCHAR* path, int p) {
  HANDLE f = path ? CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) {
    DebugPrint("Open RawFile = FALSE");
    return 0;
  }
  int ok = 0;
  if (sane(w, h, p)) {
    const DWORD row = DWORD(w) * p;
    std::vector<BYTE> first(row), last(row);
    // Set before the loop so that a page without rows counts as turned.
    ok = 1;
    // Row pairs from both ends swap places, each mirrored: the same as
    // reading the rows from the last and writing them from the start.
    for (int a = 0, b = h - 1; a <= b && ok; ++a, --b) {
      if (!read_at(f, int64_t{a} * row, first.data(), row) || !read_at(f, int64_t{b} * row, last.data(), row)) {
        ok = 0;
        break;
      }
      MirrorRow(first.data(), int(row), p);
      MirrorRow(last.data(), int(row), p);
      if (!write_at(f, int64_t{a} * row, last.data(), row) || (a != b && !write_at(f, int64_t{b} * row, first.data(), row)))
        ok = 0;
    }
  }
  CloseHandle(f);
  return ok;
}

// Shrinks by picking the nearest earlier pixel, without averaging. Delivered 600 for requested 300
// gives a rate of 2, so 5 x 4 pixels become 2 x 2, taken from columns 0 and 2 of rows 0 and 2.
// When the rate is below 1, both the pixels and the sizes stay as they were.
void ScaleImage(int requestedDpi, int deliveredDpi, int* w, int* h, BYTE* pixels, int p) {
  if (!w || !h || !pixels || requestedDpi <= 0 || deliveredDpi <= 0 || !sane(*w, *h, p)) return;
  const float rate = float(deliveredDpi) / float(requestedDpi);
  const int sw = *w, sh = *h;
  const int dw = int(sw / rate), dh = int(sh / rate);
  DebugPrint("fRate = %0.2f, nDstWidth = %d, nDstHeight = %d, nSrcWidth = %d, nSrcHeight = %d, nBytePerPixel = %d\r\n",
             rate, dw, dh, sw, sh, p);
  // Growing would overrun the buffer.
  if (!(rate >= 1.0f)) return;
  // Every source pixel lies at or after the place it moves to, so one forward pass works in place.
  for (int i = 0; i < dh; ++i) {
    // The limit keeps a float rounded upwards from reaching past the last row; the columns are
    // held the same way.
    const int si = std::min(int(i * rate), sh - 1);
    for (int j = 0; j < dw; ++j) {
      const int sj = std::min(int(j * rate), sw - 1);
      std::memmove(pixels + (size_t(i) * dw + j) * p, pixels + (size_t(si) * sw + sj) * p, p);
    }
  }
  *w = dw;
  *h = dh;
}

// The buffer must come from malloc, because a change of size frees it and hands back a new one. On
// false the buffer and sizes are untouched and still the caller's; a page that already fits keeps
// its buffer.
bool FitData(int* w, int* h, BYTE** pixels, int p, int targetW, int targetH, bool bCenterImage) {
  if (!w || !h || !pixels || !*pixels || !sane(*w, *h, p) || !sane(targetW, targetH, p)) return false;
  DebugPrint("FitData()<----------");
  DebugPrint("nOutHeight = %d, nOutWidth = %d, nReportHeight = %d, nReportWidth = %d", *h, *w, targetH, targetW);
  if (*w == targetW && *h == targetH) {
    DebugPrint("FitData()---------->");
    return true;
  }
  const size_t out_row = size_t(targetW) * p, in_row = size_t(*w) * p;
  const size_t out_size = out_row * size_t(targetH);
  BYTE* out = static_cast<BYTE*>(std::malloc(out_size > 0 ? out_size : 1));
  if (!out) return false;
  std::memset(out, 0xFF, out_size);
  int left = 0, left_in = 0;  // pixels in from the left of the target row and of the page row
  // Centring works across the row only; the page stays at the top. A page 80 wide in a target of
  // 100 starts at pixel 10.
  if (bCenterImage) {
    if (targetW >= *w)
      left = (targetW - *w) / 2;
    else
      left_in = *w - targetW;
  }
  DebugPrint("bCenterImage=%d, nLeftSpan = %d, nBytePerPixel = %d, nLeftSpan1=%d", bCenterImage ? 1 : 0, left, p,
             left_in);
  const size_t copy = size_t(std::min(targetW, *w)) * p;
  const int rows = std::min(targetH, *h);
  for (int y = 0; y < rows; ++y)
    std::memcpy(out + y * out_row + size_t(left) * p, *pixels + y * in_row + size_t(left_in) * p, copy);
  // Freed only after the last row is copied, since the copy still reads from it.
  std::free(*pixels);
  *pixels = out;
  *w = targetW;
  *h = targetH;
  DebugPrint("FitData()---------->");
  return true;
}

void PathToAnsi(const WCHAR* text, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // Leaves an empty string when there is no text to convert.
  buffer[0] = 0;
  if (!text) return;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, size, nullptr, nullptr);
  if (n <= 0) {
    // Too long: the conversion of what fits, still terminated.
    std::vector<char> all(size_t(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr)) + 1);
    WideCharToMultiByte(CP_ACP, 0, text, -1, all.data(), int(all.size()), nullptr, nullptr);
    std::memcpy(buffer, all.data(), size_t(size) - 1);
    buffer[size - 1] = 0;
  }
}

namespace {

// The counter keeps apart files made within the same second; a repeated name overwrites the older
// file. A name that does not fit the buffer is reported like a failed open, and the caller closes
// a valid handle.
HANDLE create_tmp_file(const char16_t* ext, int counter) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  WCHAR name[260];
  if (swprintf(name, 260, u"%s\\tmp_%04d-%02d-%02d-%02d-%02d-%02d_%03d.%s", tmp_path().c_str(), t.wYear, t.wMonth,
               t.wDay, t.wHour, t.wMinute, t.wSecond, counter, ext) < 0)
    return INVALID_HANDLE_VALUE;
  HANDLE f = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) DebugPrint("create file error = %d", static_cast<int>(GetLastError()));
  return f;
}

}  // namespace

void SaveImageDataToTmp(const BYTE* pixels, uint64_t size, int p, int w, int h, int dpi, int counter) {
  DebugPrint("SaveImageDataToTmp===>Enter");
  if (!pixels || (p != 1 && p != 3) || w < 0 || h < 0) return;
  // The file's rows are padded to 4 bytes; the page's rows lie w x p bytes apart.
  const uint64_t row = uint64_t(w) * uint64_t(p);
  // Rounds the row up to whole 32-bit words: w = 5 at p = 3 gives 15 bytes, 120 bits, and a stride
  // of 16.
  const uint64_t stride = (row * 8 + 31) / 32 * 4;
  const int palette = p == 1 ? 256 : 0;
  // Headers of 14 and 40 bytes, then four bytes per palette entry: pixels start at 1078 for grey
  // and at 54 for colour.
  const uint64_t offset = 54 + 4 * palette, image = stride * uint64_t(h);
  if (offset + image > INT32_MAX) return;
  HANDLE f = create_tmp_file(u"bmp", counter);
  if (f == INVALID_HANDLE_VALUE) return;
  std::vector<BYTE> head(size_t(offset), 0);
  // Dots per inch become pixels per metre, truncated: 300 gives 11811.
  const uint32_t ppm = uint32_t(dpi / 25.4 * 1000);
  put16(&head[0], 0x4D42);
  put32(&head[2], uint32_t(offset + image));
  put32(&head[10], uint32_t(offset));
  put32(&head[14], 40);
  put32(&head[18], uint32_t(w));
  put32(&head[22], uint32_t(h));
  put16(&head[26], 1);
  put16(&head[28], 8 * p);
  put32(&head[34], uint32_t(image));
  put32(&head[38], ppm);
  put32(&head[42], ppm);
  // Each grey value maps to itself; the fourth byte of an entry stays zero.
  for (int i = 0; i < palette; ++i) head[54 + 4 * i] = head[55 + 4 * i] = head[56 + 4 * i] = BYTE(i);
  DWORD put = 0;
  bool ok = WriteFile(f, head.data(), DWORD(head.size()), &put, nullptr);
  std::vector<BYTE> out(static_cast<size_t>(stride));
  // A positive height in the header means the bottom row comes first, hence the count down. A
  // failed write ends the loop and leaves a shortened file.
  for (int y = h - 1; y >= 0 && ok; --y) {
    std::fill(out.begin(), out.end(), BYTE(0));
    const uint64_t at = uint64_t(y) * row;
    // A row not wholly inside the given data is written white, so a page cut short still yields a
    // file of full height.
    if (at + row <= size) {
      std::memcpy(out.data(), pixels + at, size_t(row));
      // BMP stores blue first, so the outer components of each pixel are exchanged in the copy,
      // not in the caller's page.
      if (p == 3)
        for (int x = 0; x < w; ++x) std::swap(out[size_t(x) * 3], out[size_t(x) * 3 + 2]);
    } else {
      std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(row), BYTE(0xFF));
    }
    ok = WriteFile(f, out.data(), DWORD(stride), &put, nullptr);
  }
  CloseHandle(f);
}

void SaveJpegDataToTmp(const BYTE* data, uint64_t size, int page) {
  // The size must fit the DWORD of a single WriteFile call. The bytes go out unchanged, and a
  // failed write is not reported to the caller.
  if (!data || size == 0 || size > UINT32_MAX) return;
  HANDLE f = create_tmp_file(u"jpg", page);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(f, data, DWORD(size), &put, nullptr);
  CloseHandle(f);
}

}  // namespace velkor
