// Test bitmaps: an engine bitmap with pixel access written independently of the engine's own.
#pragma once

#include <gtest/gtest.h>
#include <win/ddi.h>
#include <winp/ddi.h>

#include <cstring>

namespace ddi_test {

// Formats outside these five give 0, which makes get() return 0 and set() write nothing.
inline int bits_of(ULONG fmt) {
  switch (fmt) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
  }
  return 0;
}

class Bitmap {
 public:
  // The stride of 0 and the null bits leave layout and storage to the engine. Creation or locking
  // can fail and leave so_ null; apart from so() and hsurf(), the accessors below dereference it,
  // so a caller checks so() first.
  Bitmap(LONG cx, LONG cy, ULONG fmt, bool top_down = true) {
    hb_ = EngCreateBitmap(SIZEL{cx, cy}, 0, fmt, top_down ? BMF_TOPDOWN : 0, nullptr);
    so_ = hb_ ? EngLockSurface(reinterpret_cast<HSURF>(hb_)) : nullptr;
  }
  // The lock is released before the surface it belongs to is deleted.
  ~Bitmap() {
    if (so_) EngUnlockSurface(so_);
    if (hb_) EngDeleteSurface(reinterpret_cast<HSURF>(hb_));
  }
  // A copy would unlock and delete the same surface a second time.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  SURFOBJ* so() const { return so_; }
  HSURF hsurf() const { return reinterpret_cast<HSURF>(hb_); }
  LONG cx() const { return so_->sizlBitmap.cx; }
  LONG cy() const { return so_->sizlBitmap.cy; }

  // lDelta is negative for a bottom-up bitmap, so stepping from pvScan0 reaches row y in either
  // layout. Coordinates are not range-checked here, in get() or in set().
  BYTE* row(LONG y) const { return static_cast<BYTE*>(so_->pvScan0) + (ptrdiff_t)y * so_->lDelta; }

  ULONG get(LONG x, LONG y) const {
    BYTE* r = row(y);
    switch (bits_of(so_->iBitmapFormat)) {
      // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
      case 1: return (r[x / 8] >> (7 - x % 8)) & 1;
      case 4: return x % 2 ? (r[x / 2] & 15) : (r[x / 2] >> 4);
      case 8: return r[x];
      case 24: return r[3 * x] | (r[3 * x + 1] << 8) | (r[3 * x + 2] << 16);
      case 32: {
        ULONG v;
        std::memcpy(&v, r + 4 * x, 4);
        return v;
      }
    }
    return 0;
  }

  void set(LONG x, LONG y, ULONG v) {
    BYTE* r = row(y);
    switch (bits_of(so_->iBitmapFormat)) {
      case 1:
        if (v & 1)
          r[x / 8] |= (BYTE)(0x80 >> (x % 8));
        else
          r[x / 8] &= (BYTE) ~(0x80 >> (x % 8));
        break;
      // Two pixels share a byte, the even x in the high half, so the neighbour's half is kept.
      case 4: r[x / 2] = x % 2 ? (BYTE)((r[x / 2] & 0xF0) | (v & 15)) : (BYTE)((r[x / 2] & 0x0F) | (v << 4)); break;
      case 8: r[x] = (BYTE)v; break;
      case 24:
        r[3 * x] = (BYTE)v;
        r[3 * x + 1] = (BYTE)(v >> 8);
        r[3 * x + 2] = (BYTE)(v >> 16);
        break;
      case 32: std::memcpy(r + 4 * x, &v, 4); break;
    }
  }

  void fill(ULONG v) {
    for (LONG y = 0; y < cy(); ++y)
      for (LONG x = 0; x < cx(); ++x) set(x, y, v);
  }

  // The pixels as rows of characters: '#' where pred(value), '.' elsewhere.
  template <class Pred>
  std::string picture(Pred pred) const {
    std::string s;
    for (LONG y = 0; y < cy(); ++y) {
      for (LONG x = 0; x < cx(); ++x) s += pred(get(x, y)) ? '#' : '.';
      s += '\n';
    }
    return s;
  }

 private:
  HBITMAP hb_ = nullptr;
  SURFOBJ* so_ = nullptr;
};

inline RECTL rect(LONG l, LONG t, LONG r, LONG b) { return RECTL{l, t, r, b}; }

}  // namespace ddi_test
