// Bitmap pictures: the .bmp reader behind LoadBitmapW and LoadImageW. Every size, offset, palette
// count and compression is checked against the bytes before a pixel is read; a refusal is a null
// result with an error.
#include <win/kernel.h>
#include <win/resource.h>
#include <win/user.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gdi/gdi.h"

namespace winp::gdi {
namespace {

// Turns .bmp bytes and icon DIBs into pixels. decode_dib checks the header, finds the palette and
// pixel rows, and fills a Dib with top-down 0xAARRGGBB words, plus a mask for icons. RLE data
// first goes through unpack_rle, which expands it to palette indexes that the same pixel loop then
// reads. read_bmp copies the decoded words into a Bitmap of 1 or 32 bits per pixel. LoadBitmapW
// feeds it resource bytes, and LoadImageW either follows that route or reads a whole file into
// memory first.
constexpr LONG kMaxSide = 32768;
// Counted at four bytes per decoded pixel whatever the file's depth: 8192 x 8192 comes to exactly
// this limit and passes.
constexpr int64_t kMaxPixelBytes = 256LL << 20;
// Also keeps the size within a DWORD, so the cast for ReadFile loses nothing.
constexpr size_t kMaxFile = 300u << 20;

uint32_t u16(const BYTE* p) { return p[0] | p[1] << 8; }
// The top byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 would not
// fit an int.
uint32_t u32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// One colour channel of a 16- or 32-bit pixel, taken from its mask: 0x7C00 gives shift 10 and bits
// 5.
struct Field {
  uint32_t mask = 0;
  int shift = 0, bits = 0;
  explicit Field(uint32_t m = 0) : mask(m) {
    // A zero mask has no set bit for the loop below to stop at; bits stays 0 and get() answers 0.
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  BYTE get(uint32_t v) const {
    if (!bits) return 0;
    uint32_t x = (v & mask) >> shift;
    // Wide channels keep their top eight bits: 1023 in a 10-bit channel becomes 1023 >> 2 = 255.
    if (bits >= 8) return (BYTE)(x >> (bits - 8));
    // Narrow channels are stretched so that full scale reaches 255: in five bits 31 gives 255 and
    // 16 gives 131.
    return (BYTE)(x * 255 / ((1u << bits) - 1));
  }
};

bool refuse() {
  SetLastError(ERROR_INVALID_DATA);
  return false;
}

// Decodes the RLE rows into indexes (bottom-up rows, as the file has them).
bool unpack_rle(const BYTE* p, size_t n, int bpp, LONG w, LONG h, std::vector<BYTE>& idx) {
  // Zero-filled, so pixels that the stream jumps over or stops short of take palette entry 0. An
  // allocation failure here is caught in decode_dib.
  idx.assign((size_t)w * h, 0);
  LONG x = 0, y = 0;
  size_t i = 0;
  // Pixels outside the picture are dropped but x still advances, so an overlong literal run is
  // clipped at the right edge and does not wrap to the next row.
  auto put = [&](uint32_t v) {
    if (x < w && y < h) idx[(size_t)y * w + x] = (BYTE)v;
    ++x;
  };
  while (i + 1 < n) {
    BYTE a = p[i], b = p[i + 1];
    i += 2;
    if (a) {
      // An encoded run repeats one byte. At 4 bpp its two halves alternate, high one first: 05 12
      // draws 1, 2, 1, 2, 1.
      for (int k = 0; k < a && x < w; ++k) put(bpp == 8 ? b : (k & 1) ? (b & 15) : (b >> 4));
      continue;
    }
    if (b == 0) {
      x = 0;
      if (++y >= h) return true;
    } else if (b == 1) {
      return true;
    } else if (b == 2) {
      // A jump: two more bytes move the position right and up the picture without drawing.
      if (i + 1 >= n) return false;
      x += p[i];
      y += p[i + 1];
      i += 2;
      if (y >= h) return true;
    } else {
      // A literal run of b pixels. At 4 bpp two share a byte, rounded up: b = 5 takes 3 bytes.
      size_t bytes = bpp == 8 ? b : (b + 1u) / 2;
      if (i + bytes > n) return false;
      for (int k = 0; k < b; ++k) put(bpp == 8 ? p[i + k] : (k & 1) ? (p[i + k / 2] & 15) : (p[i + k / 2] >> 4));
      // Literal runs are padded to an even length, so 3 bytes advance i by 4. If the pad byte is
      // absent at the end, i passes n and the loop simply ends.
      i += (bytes + 1) & ~(size_t)1;
    }
  }
  return true;  // a stream without its end mark keeps what it drew
}

}  // namespace

// Decodes a .bmp picture (with its 14-byte file header when `file` is set) or, with `icon`, an
// icon image: a DIB of twice its height, the colour rows followed by the 1-bit mask rows.
bool decode_dib(const BYTE* data, size_t size, bool file, bool icon, Dib& out) {
  size_t base = file ? 14 : 0;
  if (!data || size < base + 12 || (file && (data[0] != 'B' || data[1] != 'M'))) return refuse();
  const BYTE* h = data + base;
  uint32_t hsize = u32(h);
  // The 12-byte header has 16-bit sizes, three-byte palette entries and no compression or colour
  // count fields.
  bool core = hsize == 12;
  if (!core && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 108 && hsize != 124) return refuse();
  // The field reads below stay within the first hsize bytes, so this one check covers them.
  if (base + hsize > size) return refuse();
  int64_t w, hh;
  uint32_t planes, bpp, comp = BI_RGB, used = 0;
  if (core) {
    w = u16(h + 4);
    hh = (int16_t)u16(h + 6);
    planes = u16(h + 8);
    bpp = u16(h + 10);
  } else {
    w = (int32_t)u32(h + 4);
    hh = (int32_t)u32(h + 8);
    planes = u16(h + 12);
    bpp = u16(h + 14);
    comp = u32(h + 16);
    used = u32(h + 32);
  }
  bool top_down = hh < 0;
  // Held in 64 bits, so negating the lowest 32-bit height does not overflow.
  int64_t ht = top_down ? -hh : hh;
  if (icon) {
    if (top_down) return refuse();
    // Halved before the limits are tested, so they apply to the picture's own height.
    ht /= 2;
  }
  // An icon's planes field is often 0.
  if ((planes != 1 && !(icon && planes == 0)) || w <= 0 || ht <= 0 || w > kMaxSide || ht > kMaxSide ||
      w * ht * 4 > kMaxPixelBytes)
    return refuse();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return refuse();
  bool rle = comp == BI_RLE8 || comp == BI_RLE4;
  // Each compression is tied to the depths it can describe. RLE rows are bottom-up only, and icons
  // may not use RLE.
  if (!(comp == BI_RGB || (comp == BI_BITFIELDS && (bpp == 16 || bpp == 32)) || (comp == BI_RLE8 && bpp == 8) ||
        (comp == BI_RLE4 && bpp == 4)) ||
      (rle && (top_down || icon)))
    return refuse();
  size_t pos = base + hsize;
  // The default for 16 bpp is five bits per channel, with red in bits 10 to 14; 24 bpp and palette
  // pictures don't use these fields.
  Field r(0x7C00), g(0x3E0), b(0x1F);
  if (bpp == 32) r = Field(0xFF0000), g = Field(0xFF00), b = Field(0xFF);
  if (comp == BI_BITFIELDS) {
    const BYTE* m;
    // Headers of 52 bytes or more contain the masks; after a 40-byte header they follow as 12
    // extra bytes, which pos must pass before the palette is read.
    if (hsize >= 52) {
      m = h + 40;
    } else {
      if (pos + 12 > size) return refuse();
      m = data + pos;
      pos += 12;
    }
    r = Field(u32(m));
    g = Field(u32(m + 4));
    b = Field(u32(m + 8));
  }
  std::vector<RGBQUAD> pal;
  if (bpp <= 8) {
    // A count of 0 means a full table: 16 entries at 4 bpp.
    uint32_t n = used ? used : (1u << bpp);
    if (n > (1u << bpp)) return refuse();
    size_t entry = core ? 3 : 4;
    if (pos + (size_t)n * entry > size) return refuse();
    for (uint32_t i = 0; i < n; ++i) {
      const BYTE* e = data + pos + i * entry;
      pal.push_back(RGBQUAD{e[0], e[1], e[2], 0});
    }
    pos += (size_t)n * entry;
    // Filled up with black so that any index the depth can express is in the table. With 16
    // entries at 8 bpp, a pixel of 200 comes out black; the pixel loop does no check of its own.
    pal.resize(1u << bpp, RGBQUAD{0, 0, 0, 0});
  } else if (used && !core) {
    // Above 8 bpp a palette is only a colour hint, so it is stepped over; the test of pos further
    // down catches one that runs past the end.
    if (used > 256) return refuse();
    pos += (size_t)used * 4;
  }
  if (file) {
    // The file header's own pixel offset replaces the computed position, but may not point into
    // the headers or past the end.
    size_t off = u32(data + 10);
    if (off < base + hsize || off > size) return refuse();
    pos = off;
  }
  // Must come before the subtraction below, which would wrap if pos were past the end.
  if (pos > size) return refuse();
  const BYTE* px = data + pos;
  size_t avail = size - pos;
  // Rows are padded to four bytes: 10 pixels at 24 bpp are 240 bits, so 8 words or 32 bytes.
  int64_t stride = ((w * bpp + 31) / 32) * 4;
  int64_t mask_stride = ((w + 31) / 32) * 4;
  std::vector<BYTE> idx;
  bool has_mask = false;
  try {
    if (rle) {
      if (!unpack_rle(px, avail, (int)bpp, (LONG)w, (LONG)ht, idx)) return refuse();
    } else if ((uint64_t)stride * (uint64_t)ht > avail) {
      return refuse();
    } else if (icon) {
      // The mask rows count as present only when both blocks fit in full.
      has_mask = (uint64_t)(stride + mask_stride) * (uint64_t)ht <= avail;
      // Only a picture with its own transparency may go without the mask rows.
      if (!has_mask && bpp != 32) return refuse();
    }
    out.w = (LONG)w;
    out.h = (LONG)ht;
    out.bpp = (int)bpp;
    out.mono = bpp == 1 && comp == BI_RGB && !icon;
    // Only a plain 32-bit icon keeps its fourth byte as alpha; other pictures get 0 there.
    out.alpha = icon && bpp == 32 && comp == BI_RGB;
    out.px.assign((size_t)(w * ht), 0);
    // Stays zero when the icon has no mask rows.
    if (icon) out.mask.assign((size_t)(w * ht), 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  for (int64_t y = 0; y < ht; ++y) {
    int64_t fy = top_down ? y : ht - 1 - y;  // the file's row for picture row y
    const BYTE* row = rle ? nullptr : px + fy * stride;
    // The mask block starts after the last colour row and has the same bottom-up order.
    const BYTE* mrow = has_mask ? px + stride * ht + fy * mask_stride : nullptr;
    uint32_t* dst = out.px.data() + (size_t)(y * w);
    for (int64_t x = 0; x < w; ++x) {
      RGBQUAD c{0, 0, 0, 0};
      if (rle) {
        // idx keeps the file's row order, hence fy and not y.
        c = pal[idx[(size_t)(fy * w + x)]];
      } else if (bpp <= 8) {
        // The leftmost pixel sits in the highest bits: at 1 bpp x = 10 reads bit 5 of byte 1, at 4
        // bpp an even x reads the high half.
        uint32_t v = bpp == 8   ? row[x]
                     : bpp == 4 ? (row[x / 2] >> ((x & 1) ? 0 : 4)) & 15
                                : (row[x / 8] >> (7 - (x & 7))) & 1;
        c = pal[v];
      } else if (bpp == 24) {
        c = RGBQUAD{row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 0};
      } else {
        uint32_t v = bpp == 16 ? u16(row + x * 2) : u32(row + x * 4);
        c = RGBQUAD{b.get(v), g.get(v), r.get(v), out.alpha ? (BYTE)(v >> 24) : (BYTE)0};
      }
      dst[x] = (uint32_t)c.rgbReserved << 24 | (uint32_t)c.rgbRed << 16 | (uint32_t)c.rgbGreen << 8 | c.rgbBlue;
      if (mrow) out.mask[(size_t)(y * w + x)] = (mrow[x / 8] >> (7 - (x & 7))) & 1;
    }
  }
  out.end = pos + (size_t)(stride * ht) + (has_mask ? (size_t)(mask_stride * ht) : 0);
  return true;
}

// A .bmp picture as a 32-bit bitmap, or as a monochrome one when the picture has one bit per
// pixel (light entries give 1).
Bitmap* read_bmp(const BYTE* data, size_t size, bool file) {
  Dib d;
  if (!decode_dib(data, size, file, false, d)) return nullptr;
  Bitmap* out = make_bitmap(d.w, d.h, d.mono ? 1 : 32, true, nullptr, 0, nullptr);
  if (!out) return nullptr;
  for (LONG y = 0; y < d.h; ++y) {
    BYTE* dst = out->bits + (size_t)y * out->stride;
    const uint32_t* src = d.px.data() + (size_t)y * d.w;
    for (LONG x = 0; x < d.w; ++x) {
      uint32_t c = src[x];
      if (d.mono) {
        // The weights add up to 100, so brightness is compared in hundredths: grey 128 gives 12800
        // and sets the bit, grey 127 gives 12700 and does not. Bits are only set here, so the rows
        // must start out zeroed.
        if (((c >> 16) & 255) * 30 + ((c >> 8) & 255) * 59 + (c & 255) * 11 >= 128 * 100)
          dst[x / 8] |= (BYTE)(0x80 >> (x & 7));
      } else {
        reinterpret_cast<uint32_t*>(dst)[x] = c & 0xFFFFFF;
      }
    }
  }
  return out;
}

// An empty result stands for every failure: no such file, a zero or excessive size, or a short
// read.
std::vector<BYTE> read_whole_file(LPCWSTR path) {
  std::vector<BYTE> out;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return out;
  LARGE_INTEGER sz{};
  if (GetFileSizeEx(f, &sz) && sz.QuadPart > 0 && (uint64_t)sz.QuadPart <= kMaxFile) {
    out.resize((size_t)sz.QuadPart);
    DWORD got = 0;
    if (!ReadFile(f, out.data(), (DWORD)out.size(), &got, nullptr) || got != out.size()) out.clear();
  }
  CloseHandle(f);
  return out;
}

}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

// The resource holds the whole .bmp file; its 14-byte file header is skipped when present.
HBITMAP WINAPI LoadBitmapW(HINSTANCE inst, LPCWSTR name) {
  HRSRC res = FindResourceW(reinterpret_cast<HMODULE>(inst), name, RT_BITMAP);
  if (!res) return nullptr;
  HGLOBAL g = LoadResource(reinterpret_cast<HMODULE>(inst), res);
  const BYTE* p = static_cast<const BYTE*>(LockResource(g));
  DWORD n = SizeofResource(reinterpret_cast<HMODULE>(inst), res);
  if (!p) return nullptr;
  // A bare DIB starts with its header size, and none of the sizes decode_dib accepts begins with
  // the bytes BM, so the two forms can't be confused.
  bool file = n >= 2 && p[0] == 'B' && p[1] == 'M';
  return reinterpret_cast<HBITMAP>(read_bmp(p, n, file));
}

// Icons go to load_icon_image whole. A bitmap read from a file must have the file header, while
// one from a resource may lack it.
HANDLE WINAPI LoadImageW(HINSTANCE inst, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
  if (type == IMAGE_ICON) return load_icon_image(inst, name, cx, cy, flags);
  if (type != IMAGE_BITMAP) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!(flags & LR_LOADFROMFILE)) return LoadBitmapW(inst, name);
  // With LR_LOADFROMFILE the name is a path, so an integer id or null ends in the invalid
  // parameter error below.
  if (!IS_INTRESOURCE(name) && name) {
    std::vector<BYTE> bytes = read_whole_file(name);
    if (bytes.empty()) return nullptr;
    return read_bmp(bytes.data(), bytes.size(), true);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

}  // extern "C"
