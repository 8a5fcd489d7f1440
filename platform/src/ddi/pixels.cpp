// Pixel access for every bitmap format the engine draws on, and the span fill under a ROP3.
#include "ddi/engine.h"

namespace winp::ddi_impl {

bool view_of(SURFOBJ* pso, View& v) {
  // Cleared first, so a failed call leaves an empty view rather than stale values.
  v = View{};
  if (!pso || !pso->pvScan0 || pso->sizlBitmap.cx <= 0 || pso->sizlBitmap.cy <= 0) return fail(ERROR_INVALID_PARAMETER);
  int bpp = bpp_of(pso->iBitmapFormat);
  if (bpp == 0) return fail(ERROR_INVALID_PARAMETER);
  // Bytes one row needs, rounded up: 10 pixels at 1 bpp take 2. The stride is compared by
  // magnitude because a bottom-up bitmap has a negative one.
  int64_t need = ((int64_t)pso->sizlBitmap.cx * bpp + 7) / 8;
  if ((int64_t)std::abs((int64_t)pso->lDelta) < need) return fail(ERROR_INVALID_PARAMETER);
  v.base = static_cast<BYTE*>(pso->pvScan0);
  v.delta = pso->lDelta;
  v.cx = pso->sizlBitmap.cx;
  v.cy = pso->sizlBitmap.cy;
  v.fmt = pso->iBitmapFormat;
  v.bpp = bpp;
  return true;
}

// Returns raw pixel values or palette indices without any bounds check; callers must have clipped
// the run to the surface.
void read_px(const View& v, LONG y, LONG x0, LONG n, uint32_t* out) {
  const BYTE* r = v.row(y);
  switch (v.bpp) {
    case 1:
      for (LONG i = 0; i < n; ++i) {
        LONG x = x0 + i;
        // The leftmost pixel is the top bit of its byte. At 4 bpp the even pixel is likewise the
        // high half.
        out[i] = (r[x >> 3] >> (7 - (x & 7))) & 1;
      }
      break;
    case 4:
      for (LONG i = 0; i < n; ++i) {
        LONG x = x0 + i;
        out[i] = (x & 1) ? (r[x >> 1] & 0x0F) : (r[x >> 1] >> 4);
      }
      break;
    case 8:
      r += x0;
      for (LONG i = 0; i < n; ++i) out[i] = r[i];
      break;
    case 16:
      r += (size_t)x0 * 2;
      for (LONG i = 0; i < n; ++i) out[i] = r[2 * i] | (r[2 * i + 1] << 8);
      break;
    case 24:
      r += (size_t)x0 * 3;
      for (LONG i = 0; i < n; ++i) out[i] = r[3 * i] | (r[3 * i + 1] << 8) | ((uint32_t)r[3 * i + 2] << 16);
      break;
    case 32:
      r += (size_t)x0 * 4;
      // Copied by memcpy because the row need not be aligned for uint32_t.
      for (LONG i = 0; i < n; ++i) std::memcpy(&out[i], r + 4 * i, 4);
      break;
  }
}

void write_px(const View& v, LONG y, LONG x0, LONG n, const uint32_t* in) {
  BYTE* r = v.row(y);
  switch (v.bpp) {
    case 1:
      for (LONG i = 0; i < n; ++i) {
        LONG x = x0 + i;
        BYTE bit = (BYTE)(0x80 >> (x & 7));
        if (in[i] & 1)
          r[x >> 3] |= bit;
        else
          r[x >> 3] &= (BYTE)~bit;
      }
      break;
    case 4:
      for (LONG i = 0; i < n; ++i) {
        LONG x = x0 + i;
        BYTE& b = r[x >> 1];
        // Two pixels share the byte, so the neighbour's half is kept. The 1 bpp case does the same
        // with single bits.
        b = (x & 1) ? (BYTE)((b & 0xF0) | (in[i] & 0x0F)) : (BYTE)((b & 0x0F) | ((in[i] & 0x0F) << 4));
      }
      break;
    case 8:
      r += x0;
      for (LONG i = 0; i < n; ++i) r[i] = (BYTE)in[i];
      break;
    case 16:
      r += (size_t)x0 * 2;
      for (LONG i = 0; i < n; ++i) {
        r[2 * i] = (BYTE)in[i];
        r[2 * i + 1] = (BYTE)(in[i] >> 8);
      }
      break;
    case 24:
      r += (size_t)x0 * 3;
      for (LONG i = 0; i < n; ++i) {
        r[3 * i] = (BYTE)in[i];
        r[3 * i + 1] = (BYTE)(in[i] >> 8);
        r[3 * i + 2] = (BYTE)(in[i] >> 16);
      }
      break;
    case 32:
      r += (size_t)x0 * 4;
      for (LONG i = 0; i < n; ++i) std::memcpy(r + 4 * i, &in[i], 4);
      break;
  }
}

// Writes one value over a run of pixels.
static void fill_value(const View& v, LONG y, LONG x0, LONG n, uint32_t c) {
  if (n <= 0) return;
  BYTE* r = v.row(y);
  if (v.bpp == 8) {
    std::memset(r + x0, (int)(c & 0xFF), (size_t)n);
    return;
  }
  if (v.bpp == 1) {
    // Single pixels up to a byte boundary, then whole bytes, then the rest. For x0 = 3 and n = 20,
    // pixels 3 to 7 are set singly, 8 to 15 as one byte and 16 to 22 singly.
    LONG x = x0, end = x0 + n;
    while (x < end && (x & 7)) put_px(v, x++, y, c);
    LONG whole = (end - x) / 8;
    if (whole > 0) {
      std::memset(r + (x >> 3), (c & 1) ? 0xFF : 0x00, (size_t)whole);
      x += whole * 8;
    }
    while (x < end) put_px(v, x++, y, c);
    return;
  }
  // The other depths repeat a buffer of equal values, which leaves the packing to write_px.
  uint32_t buf[256];
  for (auto& b : buf) b = c;
  for (LONG done = 0; done < n;) {
    LONG k = std::min<LONG>(256, n - done);
    write_px(v, y, x0 + done, k, buf);
    done += k;
  }
}

// Picks the cheapest way that gives the right result. The source operand is always passed as 0,
// and the span must already be clipped.
void fill_span(const View& v, LONG y, LONG x0, LONG x1, const BrushPix& b, uint32_t rop3) {
  if (x1 <= x0) return;
  rop3 &= 0xFF;
  uint32_t mask = value_mask(v.bpp);
  if (rop3 == ROP3_NOP) return;
  if (rop3 == ROP3_BLACKNESS || rop3 == ROP3_WHITENESS) {
    // These two ignore the brush: blackness is rop 0 and clears the pixel, whiteness sets all its
    // bits.
    fill_value(v, y, x0, x1 - x0, rop3 ? mask : 0);
    return;
  }
  // With one colour and no use of the destination the result is the same for every pixel, so it is
  // evaluated once.
  if (b.solid && !rop_uses_dst(rop3)) {
    fill_value(v, y, x0, x1 - x0, rop3_eval(rop3, b.color, 0, 0) & mask);
    return;
  }
  uint32_t p[256], d[256];
  for (LONG x = x0; x < x1;) {
    // Fixed stack buffers avoid allocation; 600 pixels go in steps of 256, 256 and 88.
    LONG k = std::min<LONG>(256, x1 - x);
    // Asked for by surface position, so a pattern carries on unbroken from one chunk to the next.
    b.row(y, x, k, p);
    if (rop3 == ROP3_PATCOPY) {
      write_px(v, y, x, k, p);
    } else {
      read_px(v, y, x, k, d);
      for (LONG i = 0; i < k; ++i) d[i] = rop3_eval(rop3, p[i], 0, d[i]) & mask;
      write_px(v, y, x, k, d);
    }
    x += k;
  }
}

}  // namespace winp::ddi_impl
