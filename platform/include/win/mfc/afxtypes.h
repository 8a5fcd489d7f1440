// The class library's points, sizes and rectangles: the Windows records with
// the arithmetic the window and drawing classes use. Header only.
#pragma once

#include <win/mfc/afxbase.h>

#include <utility>

// CSize, CPoint and CRect add behaviour but no data or virtual functions to the Windows records,
// so each can stand in wherever the plain struct is expected. The operators return new values and
// leave their operands alone, while Offset and the CRect editing methods change the object itself.
class CSize : public tagSIZE {
 public:
  CSize() noexcept { cx = cy = 0; }
  CSize(int x, int y) noexcept {
    cx = x;
    cy = y;
  }
  CSize(SIZE s) noexcept { *static_cast<SIZE*>(this) = s; }
  bool operator==(SIZE s) const noexcept { return cx == s.cx && cy == s.cy; }
  bool operator!=(SIZE s) const noexcept { return !(*this == s); }
  CSize operator+(SIZE s) const noexcept { return CSize(cx + s.cx, cy + s.cy); }
  CSize operator-(SIZE s) const noexcept { return CSize(cx - s.cx, cy - s.cy); }
};

class CPoint : public tagPOINT {
 public:
  CPoint() noexcept { x = y = 0; }
  CPoint(int ix, int iy) noexcept {
    x = ix;
    y = iy;
  }
  CPoint(POINT p) noexcept { *static_cast<POINT*>(this) = p; }
  // The signed 16-bit coordinates a mouse or hit-test message carries.
  explicit CPoint(LPARAM l) noexcept {
    // The cast to short restores the sign that LOWORD drops: a low word of 0xFFF6 becomes -10, not
    // 65526. Points left of or above the origin depend on this.
    x = static_cast<short>(LOWORD(l));
    y = static_cast<short>(HIWORD(l));
  }
  void Offset(int dx, int dy) noexcept {
    x += dx;
    y += dy;
  }
  bool operator==(POINT p) const noexcept { return x == p.x && y == p.y; }
  bool operator!=(POINT p) const noexcept { return !(*this == p); }
  CPoint operator+(SIZE s) const noexcept { return CPoint(x + s.cx, y + s.cy); }
  CPoint operator-(SIZE s) const noexcept { return CPoint(x - s.cx, y - s.cy); }
  // Subtracting a point gives the distance between the two as a CSize; subtracting a size gives a
  // moved CPoint.
  CSize operator-(POINT p) const noexcept { return CSize(x - p.x, y - p.y); }
};

class CRect : public tagRECT {
 public:
  CRect() noexcept { left = top = right = bottom = 0; }
  CRect(int l, int t, int r, int b) noexcept { SetRect(l, t, r, b); }
  CRect(const RECT& r) noexcept { *static_cast<RECT*>(this) = r; }
  CRect(POINT p, SIZE s) noexcept { SetRect(p.x, p.y, p.x + s.cx, p.y + s.cy); }

  // Negative when the edges are reversed; NormalizeRect puts them in order first.
  int Width() const noexcept { return right - left; }
  int Height() const noexcept { return bottom - top; }
  CSize Size() const noexcept { return CSize(Width(), Height()); }
  CPoint TopLeft() const noexcept { return CPoint(left, top); }
  CPoint BottomRight() const noexcept { return CPoint(right, bottom); }
  // Integer division drops the fraction toward zero, so edges 0 and 5 give 2, and -5 and 0 give
  // -2.
  CPoint CenterPoint() const noexcept { return CPoint((left + right) / 2, (top + bottom) / 2); }
  BOOL IsRectEmpty() const noexcept { return right <= left || bottom <= top; }
  // Left and top are inside, right and bottom are not, so adjoining rectangles never both claim a
  // point on their shared edge.
  BOOL PtInRect(POINT p) const noexcept { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }

  void SetRect(int l, int t, int r, int b) noexcept {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  void SetRectEmpty() noexcept { SetRect(0, 0, 0, 0); }
  void OffsetRect(int dx, int dy) noexcept {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  void OffsetRect(POINT p) noexcept { OffsetRect(p.x, p.y); }
  // Both sides move, so the width grows by twice dx: 10..20 inflated by 3 becomes 7..23.
  void InflateRect(int dx, int dy) noexcept {
    left -= dx;
    right += dx;
    top -= dy;
    bottom += dy;
  }
  // Nothing stops the edges crossing: 10..20 deflated by 6 becomes 16..14, which IsRectEmpty
  // reports as empty.
  void DeflateRect(int dx, int dy) noexcept { InflateRect(-dx, -dy); }
  void NormalizeRect() noexcept {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
  }
  // The overlap of a and b; empty (all zero) when they do not meet.
  BOOL IntersectRect(const RECT& a, const RECT& b) noexcept {
    // The four edges are computed before SetRect stores any, so a or b may be this same rectangle.
    SetRect(a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
            a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom);
    // Rectangles that only touch count as not meeting: 0..10 and 10..20 leave 10..10, which has no
    // width.
    if (IsRectEmpty()) {
      SetRectEmpty();
      return FALSE;
    }
    return TRUE;
  }

  // The pointer refers to this object, so a call that fills a RECT writes straight into it.
  operator LPRECT() noexcept { return this; }
  operator LPCRECT() const noexcept { return this; }
  // Compares edges, not area: two empty rectangles at different positions are unequal.
  bool operator==(const RECT& r) const noexcept {
    return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
  }
  bool operator!=(const RECT& r) const noexcept { return !(*this == r); }
};
