// Drawing on a DC's selected bitmap through the engine: block transfers with their colour rules,
// pattern fills, frames, rectangles, ellipses, lines and the DIB transfers.
#include <win/kernel/core.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "gdi/gdi.h"

namespace winp::gdi {
namespace {

using TempBitmap = std::unique_ptr<Bitmap>;

// Makes a bitmap and takes it straight out of the object register, so the unique_ptr is its sole
// owner and no handle to it goes round. Given `bits`, the bitmap works on the caller's rows, which
// must outlive it. Null when make_bitmap fails.
TempBitmap temp_bitmap(LONG cx, LONG cy, int bpp, bool top_down, const RGBQUAD* colors, size_t n, BYTE* bits) {
  Bitmap* b = make_bitmap(cx, cy, bpp, top_down, colors, n, bits);
  if (b) remove(b);
  return TempBitmap(b);
}

// The rectangle the DC lets drawing reach, in device pixels; false when nothing is left.
bool visible_box(const Dc* dc, RECT& box) {
  // Reads the bitmap without a test, so callers must have passed has_surface first.
  const Bitmap* b = dc->st.bitmap;
  box = RECT{0, 0, b->cx, b->cy};
  auto cut = [&box](const RECT& r) {
    box.left = std::max(box.left, r.left);
    box.top = std::max(box.top, r.top);
    box.right = std::min(box.right, r.right);
    box.bottom = std::min(box.bottom, r.bottom);
  };
  // A window draws on a surface larger than itself, so its own area is cut out by origin and size.
  if (dc->hwnd) cut(RECT{dc->origin.x, dc->origin.y, dc->origin.x + dc->size.cx, dc->origin.y + dc->size.cy});
  if (dc->limited) cut(dc->limit);
  if (dc->st.clipped) {
    box.left = std::max(box.left, dc->st.clip.left);
    box.top = std::max(box.top, dc->st.clip.top);
    box.right = std::min(box.right, dc->st.clip.right);
    box.bottom = std::min(box.bottom, dc->st.clip.bottom);
  }
  return box.left < box.right && box.top < box.bottom;
}

// The clip of a DC's visible box: the box less the rectangles of a window's children.
CLIPOBJ* make_clip(const Dc* dc, const RECT& box) {
  // The caller owns the returned clip and normally leaves it to a ClipHolder.
  if (dc->holes.empty()) return winp::ddi::create_clip_rect(box);
  std::vector<RECT> parts{box};
  // Each hole cuts every rectangle left so far into up to four pieces. A hole 20,30,60,70 in a box
  // 0,0,100,100 leaves a full-width band above (rows 0..30), one below (70..100), and between them
  // columns 0..20 and 60..100. The pieces never overlap, so no pixel is painted twice by one
  // operation.
  for (const RECT& h : dc->holes) {
    std::vector<RECT> next;
    for (const RECT& r : parts) {
      // Touching edges count as apart, since right and bottom are exclusive.
      if (h.left >= r.right || h.right <= r.left || h.top >= r.bottom || h.bottom <= r.top) {
        next.push_back(r);
        continue;
      }
      LONG top = std::max(r.top, h.top), bottom = std::min(r.bottom, h.bottom);
      if (r.top < top) next.push_back(RECT{r.left, r.top, r.right, top});
      if (bottom < r.bottom) next.push_back(RECT{r.left, bottom, r.right, r.bottom});
      if (r.left < h.left) next.push_back(RECT{r.left, top, h.left, bottom});
      if (h.right < r.right) next.push_back(RECT{h.right, top, r.right, bottom});
    }
    parts.swap(next);
  }
  // Children covering everything give an empty clip rather than null, because transfer takes null
  // for a failure.
  if (parts.empty()) return winp::ddi::create_clip_rect(RECTL{box.left, box.top, box.left, box.top});
  std::vector<RECTL> rl(parts.begin(), parts.end());
  return winp::ddi::create_clip_rects(rl.data(), (ULONG)rl.size());
}

// These holders free engine objects on whatever path a function returns; null means there is
// nothing to free.
struct ClipHolder {
  CLIPOBJ* co = nullptr;
  ~ClipHolder() {
    if (co) EngDeleteClip(co);
  }
};
struct XlateHolder {
  XLATEOBJ* xo = nullptr;
  ~XlateHolder() {
    if (xo) winp::ddi::delete_xlate(xo);
  }
};
struct BrushHolder {
  BRUSHOBJ* bo = nullptr;
  ~BrushHolder() {
    if (bo) winp::ddi::delete_brush(bo);
  }
};

// A monochrome source or pattern takes the DC's text colour for 0 and its background colour for 1.
XLATEOBJ* mono_to_color(const Dc* dc, SURFOBJ* dst) {
  // The table is indexed by the source bit and holds pixel values already converted to the
  // target's format.
  ULONG t[2] = {winp::ddi::color_to_index(dst, dc->st.text), winp::ddi::color_to_index(dst, dc->st.bk)};
  return winp::ddi::create_xlate_table(t, 2);
}

// The engine brush for a GDI brush on the DC's surface; null (and true) for a hollow brush.
bool engine_brush(const Dc* dc, const Brush* br, SURFOBJ* dst, BrushHolder& out, XlateHolder& xl) {
  // Three outcomes have to be told apart: true with a brush, true without one (hollow, paint
  // nothing) and false (creation failed). Callers therefore test out.bo as well as the result.
  if (!br || br->style == BS_NULL) return true;
  if (br->style == BS_PATTERN && br->pattern) {
    // The translation stays in the caller's holder, so it is still there while the caller draws
    // with the brush.
    xl.xo = br->pattern->bpp == 1 ? mono_to_color(dc, dst) : winp::ddi::create_xlate_for(br->pattern->so, dst);
    out.bo = winp::ddi::create_pattern_brush(br->pattern->so, xl.xo, dst);
  } else {
    out.bo = winp::ddi::create_solid_brush(winp::ddi::color_to_index(dst, br->color), dst, br->color);
  }
  return out.bo != nullptr;
}

// Does no bounds checks: x and y must lie inside the bitmap, and an indexed pixel needs an entry
// in `colors`.
uint32_t pixel_rgb(const Bitmap* b, LONG x, LONG y) {
  // y counts from the top. Bottom-up rows are stored in reverse, so y 0 of a 10-row bitmap is
  // stored row 9.
  const BYTE* row = b->bits + (size_t)(b->top_down ? y : b->cy - 1 - y) * b->stride;
  uint32_t v;
  switch (b->bpp) {
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1. With 4 bits, even columns
    // use the high half of the byte.
    case 1: v = (row[x >> 3] >> (7 - (x & 7))) & 1; break;
    case 4: v = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15; break;
    case 8: v = row[x]; break;
    // Direct pixels are stored blue, green, red, so the bytes are picked in reverse for RGB.
    case 24: return RGB(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
    default: return RGB(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
  }
  const RGBQUAD& q = b->colors[v];
  return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

// A colour source as a monochrome bitmap: pixels of the background colour give 1, all others 0.
TempBitmap color_to_mono(const Bitmap* src, const RECT& r, COLORREF bk) {
  // The wanted rectangle may reach past the source. The loops visit only the overlap, while the
  // result keeps the full size, so pixels outside the source stay as temp_bitmap made them.
  RECT s{std::max<LONG>(r.left, 0), std::max<LONG>(r.top, 0), std::min(r.right, src->cx), std::min(r.bottom, src->cy)};
  LONG w = r.right - r.left, h = r.bottom - r.top;
  TempBitmap m = temp_bitmap(w, h, 1, true, nullptr, 0, nullptr);
  if (!m) return m;
  // pixel_rgb returns three colour bytes with a zero on top, so the top byte of the background
  // colour must go before comparing.
  bk &= 0xFFFFFF;
  for (LONG y = s.top; y < s.bottom; ++y) {
    BYTE* row = m->bits + (size_t)(y - r.top) * m->stride;
    // Columns count from the rectangle's left edge: the tenth after it sets mask 0x20 in byte 1.
    // Bits are only OR-ed in, so this relies on the new bitmap starting at zero.
    for (LONG x = s.left; x < s.right; ++x)
      if (pixel_rgb(src, x, y) == bk) row[(x - r.left) >> 3] |= (BYTE)(0x80 >> ((x - r.left) & 7));
  }
  return m;
}

// Copies `src` (its rectangle `sr`) to the device rectangle `dr` of the DC under a ROP3; flips
// when asked. Monochrome and colour meet by the DC's colours (see above); a colour source on a
// monochrome target compares against `src_bk`.
BOOL transfer(Dc* dc, RECT dr, bool flip_x, bool flip_y, const Bitmap* src, COLORREF src_bk, RECT sr, ULONG rop3,
              int stretch_mode) {
  Bitmap* db = dc->st.bitmap;
  SURFOBJ* dst = db->so;
  // A ROP3 is a truth table of eight bits, and it uses the source only if the halves that differ
  // just in the source bit disagree. SRCCOPY (0xCC) gives 0x33 against 0, so it does; PATCOPY
  // (0xF0) gives 0x30 on both sides, so it does not. The pattern test below compares the two
  // nibbles in the same way.
  bool use_src = ((rop3 >> 2) & 0x33) != (rop3 & 0x33);
  bool use_pat = ((rop3 >> 4) & 0x0F) != (rop3 & 0x0F);
  if (use_src && !src) return FALSE;
  RECT box;
  // Nothing to paint counts as success, as it does further down when no part is visible.
  if (dr.left >= dr.right || dr.top >= dr.bottom || !visible_box(dc, box)) return TRUE;
  ClipHolder clip;
  clip.co = make_clip(dc, box);
  if (!clip.co) return FALSE;
  BrushHolder brush;
  XlateHolder pat_xl;
  if (use_pat) {
    if (!engine_brush(dc, dc->st.brush, dst, brush, pat_xl)) return FALSE;
    if (!brush.bo) return TRUE;  // a hollow brush paints nothing
  }
  // Patterns are aligned to the surface's corner, not to the rectangle, so neighbouring fills join
  // without a seam.
  POINTL org{0, 0};
  // A ROP4 carries one ROP3 for masked and one for unmasked pixels. No mask is used here, so both
  // are the same: 0xCC becomes 0xCCCC.
  ROP4 rop4 = rop3 | (rop3 << 8);
  if (!use_src) return EngBitBlt(dst, nullptr, nullptr, clip.co, nullptr, &dr, nullptr, nullptr, brush.bo, &org, rop4);

  TempBitmap mono;
  const Bitmap* s = src;
  // The conversion copies just the source rectangle, so afterwards `sr` starts at 0,0. It must run
  // before the translation is chosen, as that depends on the depth of the bitmap really copied.
  if (src->bpp != 1 && db->bpp == 1) {
    mono = color_to_mono(src, sr, src_bk);
    if (!mono) return FALSE;
    s = mono.get();
    sr = RECT{0, 0, sr.right - sr.left, sr.bottom - sr.top};
  }
  XlateHolder xl;
  // Direct colours of one format need no translation: without one the engine copies rows whole
  // (a translation object, even an identity one, costs a lookup per pixel).
  bool same_direct = s->bpp == db->bpp && s->bpp > 8;
  // One-bit sources take the DC's colours unless `dib` is set: wrap_dib marks a caller's DIB that
  // way, and then its own two colours count. One bit to one bit copies the bits as they are.
  if (s->bpp == 1 && db->bpp != 1 && !s->dib)
    xl.xo = mono_to_color(dc, dst);
  else if (!(s->bpp == 1 && db->bpp == 1) && !same_direct)
    xl.xo = winp::ddi::create_xlate_for(s->so, dst);

  LONG dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  // Equal size and no flip allows a plain block transfer, which can apply any ROP3 directly.
  bool same = dw == sr.right - sr.left && dh == sr.bottom - sr.top && !flip_x && !flip_y;
  if (same) {
    POINTL sp{sr.left, sr.top};
    return EngBitBlt(dst, s->so, nullptr, clip.co, xl.xo, &dr, &sp, nullptr, brush.bo, &org, rop4);
  }
  // A flip is passed to the engine as a destination whose edges are in reverse order.
  RECTL d2 = dr;
  if (flip_x) std::swap(d2.left, d2.right);
  if (flip_y) std::swap(d2.top, d2.bottom);
  if (rop3 == ROP3_SRCCOPY)
    return EngStretchBlt(dst, s->so, nullptr, clip.co, xl.xo, nullptr, nullptr, &d2, &sr, nullptr, stretch_mode);
  // Other operations stretch into a copy first, then combine; only the visible part is made.
  RECT vis{std::max(dr.left, box.left), std::max(dr.top, box.top), std::min(dr.right, box.right),
           std::min(dr.bottom, box.bottom)};
  if (vis.left >= vis.right || vis.top >= vis.bottom) return TRUE;
  // The copy has the target's depth and colours, so the translation made for the target also fits
  // it, and the last step needs none.
  TempBitmap t = temp_bitmap(vis.right - vis.left, vis.bottom - vis.top, db->bpp, true, db->colors.data(),
                             db->colors.size(), nullptr);
  if (!t) return FALSE;
  // The whole destination is moved into the copy's coordinates, not just the visible part, so the
  // scale stays right. A destination 0..200 of which 50..100 is visible becomes -50..150 on a copy
  // 50 wide.
  RECTL td{d2.left - vis.left, d2.top - vis.top, d2.right - vis.left, d2.bottom - vis.top};
  if (!EngStretchBlt(t->so, s->so, nullptr, nullptr, xl.xo, nullptr, nullptr, &td, &sr, nullptr, stretch_mode))
    return FALSE;
  POINTL zero{0, 0};
  // The stretch into the copy ran without a clip; the DC's clip, child windows included, takes
  // effect here.
  return EngBitBlt(dst, t->so, nullptr, clip.co, nullptr, &vis, &zero, nullptr, brush.bo, &org, rop4);
}

// transfer reads its brush from the DC, so `br` is lent to the state for one call and the old one
// put back on success and failure alike. The `selected` counts are left alone, since nothing stays
// selected. The ROP3 must not need a source, as none is passed.
BOOL fill_device(Dc* dc, const RECT& r, const Brush* br, ULONG rop3 = ROP3_PATCOPY) {
  Brush* keep = dc->st.brush;
  dc->st.brush = const_cast<Brush*>(br);
  BOOL ok = transfer(dc, r, false, false, nullptr, 0, RECT{}, rop3, COLORONCOLOR);
  dc->st.brush = keep;
  return ok;
}

// A logical rectangle given by origin and signed size, in device pixels, with its flips: a
// mirrored layout flips bitmaps unless it preserves their orientation.
RECT device_box(const Dc* dc, int x, int y, int cx, int cy, bool& fx, bool& fy) {
  // These two corners serve only to find the direction of each axis; the pixel span comes from
  // rect_to_device, which mirrors edges correctly.
  POINT a = to_device(dc, x, y), b = to_device(dc, x + cx, y + cy);
  RECT r = rect_to_device(dc, RECT{std::min(x, x + cx), std::min(y, y + cy), std::max(x, x + cx), std::max(y, y + cy)});
  bool keep = (dc->st.layout & LAYOUT_RTL) && (dc->st.layout & LAYOUT_BITMAPORIENTATIONPRESERVED);
  // In a mirrored DC of width 100, x 10 and cx 20 map to 89 and 69, so the picture is flipped;
  // with orientation preserved it is not. A negative cx then reverses either answer.
  fx = (b.x < a.x) != keep;
  fy = b.y < a.y;
  return r;
}

// A printer information context has no surface: drawing on it is refused with ERROR_NOT_SUPPORTED.
bool has_surface(const Dc* dc) {
  // Sets an error for the printer case only; the other failures are left to the caller, usually
  // through refuse.
  if (dc && dc->printer) SetLastError(ERROR_NOT_SUPPORTED);
  return dc && dc->st.bitmap && dc->st.bitmap->so;
}
// The error of a refused drawing call: the printer context's own, else `other`.
void refuse(const Dc* dc, DWORD other) {
  // Must follow a failed has_surface, whose ERROR_NOT_SUPPORTED would otherwise be overwritten.
  if (!dc || !dc->printer) SetLastError(other);
}

}  // namespace
}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

BOOL WINAPI StretchBlt(HDC hdst, int x, int y, int cx, int cy, HDC hsrc, int xs, int ys, int cxs, int cys, DWORD rop) {
  Dc* d = dc_of(hdst);
  if (!has_surface(d)) {
    refuse(d, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The ROP3 sits in the third byte: SRCCOPY, 0x00CC0020, gives 0xCC. The flags in the top byte
  // are dropped.
  ULONG rop3 = (rop >> 16) & 0xFF;
  bool use_src = ((rop3 >> 2) & 0x33) != (rop3 & 0x33);
  // When the operation needs no source, hsrc is not even looked up, so PatBlt can pass null.
  Dc* s = use_src ? dc_of(hsrc) : nullptr;
  if (use_src && !has_surface(s)) {
    refuse(s, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool fx, fy;
  RECT dr = device_box(d, x, y, cx, cy, fx, fy);
  RECT sr{};
  if (s) {
    bool sfx, sfy;
    sr = device_box(s, xs, ys, cxs, cys, sfx, sfy);
    // Flips on both sides cancel: copying between two mirrored DCs leaves the picture as it was.
    fx ^= sfx;
    fy ^= sfy;
  }
  // For a monochrome target the background colour is the source DC's, while the stretch mode is
  // the destination's.
  return transfer(d, dr, fx, fy, s ? s->st.bitmap : nullptr, s ? s->st.bk : 0, sr, rop3, d->st.stretch);
}

BOOL WINAPI BitBlt(HDC hdst, int x, int y, int cx, int cy, HDC hsrc, int xs, int ys, DWORD rop) {
  // The sizes are equal in logical units only. If the two DCs map differently, the pixel sizes
  // differ and the copy is stretched.
  return StretchBlt(hdst, x, y, cx, cy, hsrc, xs, ys, cx, cy, rop);
}

BOOL WINAPI PatBlt(HDC hdc, int x, int y, int cx, int cy, DWORD rop) {
  ULONG rop3 = (rop >> 16) & 0xFF;
  // There is no source DC here, so operations that depend on one are turned away first.
  if (((rop3 >> 2) & 0x33) != (rop3 & 0x33)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return StretchBlt(hdc, x, y, cx, cy, nullptr, 0, 0, 0, 0, rop);
}

int WINAPI FillRect(HDC hdc, const RECT* rc, HBRUSH hbr) {
  Dc* d = dc_of(hdc);
  auto* br = static_cast<Brush*>(find(hbr, OBJ_BRUSH));
  if (!has_surface(d) || !rc || !br) return 0;
  // rect_to_device sorts the edges, so a rectangle given upside down is filled too. The brush
  // selected in the DC plays no part.
  return fill_device(d, rect_to_device(d, *rc), br);
}

int WINAPI FrameRect(HDC hdc, const RECT* rc, HBRUSH hbr) {
  Dc* d = dc_of(hdc);
  auto* br = static_cast<Brush*>(find(hbr, OBJ_BRUSH));
  if (!has_surface(d) || !rc || !br) return 0;
  RECT r = rect_to_device(d, *rc);
  // An empty rectangle has no edges to draw and counts as success.
  if (r.left >= r.right || r.top >= r.bottom) return 1;
  // The frame is one device pixel thick whatever the mapping. Corner pixels are painted twice,
  // which does no harm because PATCOPY ignores what was there.
  fill_device(d, RECT{r.left, r.top, r.right, r.top + 1}, br);
  fill_device(d, RECT{r.left, r.bottom - 1, r.right, r.bottom}, br);
  fill_device(d, RECT{r.left, r.top, r.left + 1, r.bottom}, br);
  fill_device(d, RECT{r.right - 1, r.top, r.right, r.bottom}, br);
  return 1;
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  Dc* d = dc_of(hdc);
  if (!has_surface(d)) return FALSE;
  RECT r = rect_to_device(d, RECT{left, top, right, bottom});
  // Below two pixels in either direction there is no room for opposite edges, so nothing is drawn.
  if (r.right - r.left < 2 || r.bottom - r.top < 2) return TRUE;
  // The inside is filled first and the frame laid over it. With a null pen the outermost ring of
  // pixels stays untouched.
  fill_device(d, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, d->st.brush);
  const Pen* pen = d->st.pen;
  if (pen && pen->style != PS_NULL) {
    // The pen is drawn as four filled strips through a local brush that carries its colour.
    Brush pb;
    pb.color = pen->color;
    // Opposite edges may meet but not cross: a pen 5 wide on a box of 10x6 is cut to 3.
    LONG w = std::min<LONG>(pen->width, std::min(r.right - r.left, r.bottom - r.top) / 2);
    fill_device(d, RECT{r.left, r.top, r.right, r.top + w}, &pb);
    fill_device(d, RECT{r.left, r.bottom - w, r.right, r.bottom}, &pb);
    fill_device(d, RECT{r.left, r.top, r.left + w, r.bottom}, &pb);
    fill_device(d, RECT{r.right - w, r.top, r.right, r.bottom}, &pb);
  }
  return TRUE;
}

BOOL WINAPI Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  Dc* d = dc_of(hdc);
  if (!has_surface(d)) return FALSE;
  RECT r = rect_to_device(d, RECT{left, top, right, bottom});
  if (r.right - r.left < 2 || r.bottom - r.top < 2) return TRUE;
  RECT box;
  if (!visible_box(d, box)) return TRUE;
  // Four Bezier quarters through the box's edge midpoints, in 28.4 fixed point.
  const double k = 0.5522847498;
  // Right and bottom are exclusive, so the curve runs between pixel centres: a box 0..10 has
  // centre 4.5 and radius 4.5 and touches columns 0 and 9.
  double cx = (r.left + r.right - 1) / 2.0, cy = (r.top + r.bottom - 1) / 2.0;
  double rx = (r.right - r.left - 1) / 2.0, ry = (r.bottom - r.top - 1) / 2.0;
  // Four fraction bits mean a factor of 16, so 4.5 becomes 72.
  auto F = [](double v) { return (FIX)std::llround(v * 16); };
  winp::ddi::PathBuilder pb;
  // Starts at the right edge and goes round by the bottom, left and top. Each quarter begins where
  // the last one ended, and the last returns to the start.
  pb.move_to(F(cx + rx), F(cy));
  pb.bezier_to(F(cx + rx), F(cy + k * ry), F(cx + k * rx), F(cy + ry), F(cx), F(cy + ry));
  pb.bezier_to(F(cx - k * rx), F(cy + ry), F(cx - rx), F(cy + k * ry), F(cx - rx), F(cy));
  pb.bezier_to(F(cx - rx), F(cy - k * ry), F(cx - k * rx), F(cy - ry), F(cx), F(cy - ry));
  pb.bezier_to(F(cx + k * rx), F(cy - ry), F(cx + rx), F(cy - k * ry), F(cx + rx), F(cy));
  pb.close_figure();
  // The path has no holder, so code added after this point must not return before delete_path.
  PATHOBJ* path = pb.build();
  if (!path) return FALSE;
  SURFOBJ* so = d->st.bitmap->so;
  ClipHolder clip;
  clip.co = make_clip(d, box);
  POINTL org{0, 0};
  BOOL ok = TRUE;
  BrushHolder fill;
  XlateHolder xl;
  // A hollow brush leaves fill.bo null and skips the filling without failing. The outline comes
  // second so that it stays on top, and is skipped if filling failed.
  if (engine_brush(d, d->st.brush, so, fill, xl) && fill.bo)
    ok = EngFillPath(so, path, clip.co, fill.bo, &org, R2_COPYPEN | (R2_COPYPEN << 8), FP_ALTERNATEMODE);
  const Pen* pen = d->st.pen;
  if (ok && pen && pen->style != PS_NULL) {
    BRUSHOBJ* pbo = winp::ddi::create_solid_brush(winp::ddi::color_to_index(so, pen->color), so, pen->color);
    LINEATTRS la{};
    ok = EngStrokePath(so, path, clip.co, nullptr, pbo, &org, &la, R2_COPYPEN | (R2_COPYPEN << 8));
    winp::ddi::delete_brush(pbo);
  }
  winp::ddi::delete_path(path);
  return ok;
}

// Keeps the position in logical coordinates as part of the saved state, so a later change of
// mapping moves where the next line starts. No surface is needed.
BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
  Dc* d = dc_of(hdc);
  if (!d) return FALSE;
  if (old) *old = d->st.cur;
  d->st.cur = POINT{x, y};
  return TRUE;
}

BOOL WINAPI LineTo(HDC hdc, int x, int y) {
  Dc* d = dc_of(hdc);
  if (!has_surface(d)) return FALSE;
  // Both ends are converted before the position is updated, since the old position is the start of
  // the line.
  POINT a = to_device(d, d->st.cur.x, d->st.cur.y), b = to_device(d, x, y);
  // The position moves even when a null pen or an empty visible area means nothing is drawn.
  d->st.cur = POINT{x, y};
  const Pen* pen = d->st.pen;
  RECT box;
  if (!pen || pen->style == PS_NULL || !visible_box(d, box)) return TRUE;
  SURFOBJ* so = d->st.bitmap->so;
  ClipHolder clip;
  clip.co = make_clip(d, box);
  BRUSHOBJ* pbo = winp::ddi::create_solid_brush(winp::ddi::color_to_index(so, pen->color), so, pen->color);
  BOOL ok = EngLineTo(so, clip.co, pbo, a.x, a.y, b.x, b.y, nullptr, R2_COPYPEN | (R2_COPYPEN << 8));
  winp::ddi::delete_brush(pbo);
  return ok;
}

BOOL WINAPI Polyline(HDC hdc, const POINT* pts, int count) {
  Dc* d = dc_of(hdc);
  if (!has_surface(d) || count < 2 || !pts) return FALSE;
  // LineTo draws from the current position and advances it, so that position is borrowed for the
  // chain and put back even if a segment fails.
  POINT keep = d->st.cur;
  d->st.cur = pts[0];
  BOOL ok = TRUE;
  for (int i = 1; i < count && ok; ++i) ok = LineTo(hdc, pts[i].x, pts[i].y);
  d->st.cur = keep;  // Polyline leaves the current position alone
  return ok;
}

}  // extern "C"

namespace winp::gdi {
namespace {

// A caller's packed DIB (header, colours, rows) seen as a bitmap over its rows; `rows` overrides
// the header's height for a band of scan lines.
TempBitmap wrap_dib(const BITMAPINFO* bmi, const void* bits, LONG rows = 0) {
  // A height of INT32_MIN is refused because negating it below would overflow. Compressed rows and
  // headers under 40 bytes are refused too.
  if (!bmi || !bits || bmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || bmi->bmiHeader.biCompression != BI_RGB ||
      bmi->bmiHeader.biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  int bpp = h.biBitCount;
  // At 8 bits, biClrUsed 16 gives 16 colours, while 0 or anything from 256 up gives the full 256.
  // Deeper formats have no table.
  size_t n = bpp <= 8 ? (h.biClrUsed && h.biClrUsed < (1u << bpp) ? h.biClrUsed : (1u << bpp)) : 0;
  LONG cy = rows ? rows : (h.biHeight < 0 ? -h.biHeight : h.biHeight);
  // Pixels are not copied: the bitmap reads the caller's rows, so it must not outlive them. A
  // negative height marks the rows as top-down. The colours are read directly behind a 40-byte
  // header, which is why StretchDIBits sends longer headers through plain_info first.
  TempBitmap b = temp_bitmap(h.biWidth, cy, bpp, h.biHeight < 0, n ? bmi->bmiColors : nullptr, n,
                             static_cast<BYTE*>(const_cast<void*>(bits)));
  // Tells transfer to use the DIB's own colours for one-bit rows instead of the DC's text and
  // background.
  if (b) b->dib = true;
  return b;
}

}  // namespace
}  // namespace winp::gdi

extern "C" {

int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO bmi, UINT usage) {
  Bitmap* b = bitmap_of(hbm);
  if (!dc_of(hdc) || !b || !bmi || usage != DIB_RGB_COLORS || bmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& h = bmi->bmiHeader;
  // Without a buffer and with depth 0 the call is a query: it fills in the header and copies
  // neither pixels nor colours.
  if (!bits && h.biBitCount == 0) {
    // The bitmap's own description.
    h.biWidth = b->cx;
    h.biHeight = b->cy;
    h.biPlanes = 1;
    h.biBitCount = (WORD)b->bpp;
    h.biCompression = BI_RGB;
    h.biSizeImage = (DWORD)(b->stride * b->cy);
    h.biClrUsed = 0;
    return b->cy;
  }
  int bpp = h.biBitCount;
  // The width must match exactly. Of the height only the sign is used, to choose the row order.
  if (format_of(bpp) == 0 || h.biWidth != b->cx || h.biCompression != BI_RGB) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Indexed results carry the bitmap's colours when the depth matches, else the default ones.
  std::vector<RGBQUAD> colors;
  if (bpp <= 8) {
    if (bpp == b->bpp) {
      colors = b->colors;
    } else {
      // A tiny bitmap is made just to obtain the default colours of that depth.
      TempBitmap d = temp_bitmap(1, 1, bpp, true, nullptr, 0, nullptr);
      if (!d) return 0;
      colors = d->colors;
    }
    // Written before any pixels, and also when `bits` is null. The caller's structure needs room
    // for the full table.
    std::memcpy(bmi->bmiColors, colors.data(), colors.size() * sizeof(RGBQUAD));
  }
  // Rows are padded to four bytes: 10 pixels at 24 bits are 240 bits, which gives 32 bytes. The
  // 64-bit product keeps wide bitmaps from overflowing.
  LONG stride = (LONG)((((int64_t)b->cx * bpp + 31) / 32) * 4);
  h.biSizeImage = (DWORD)(stride * b->cy);
  if (!bits) return b->cy;
  if (start >= (UINT)b->cy || lines == 0) return 0;
  // Subtracting start, already known to be below the height, avoids the overflow that start +
  // lines could have.
  lines = std::min<UINT>(lines, (UINT)b->cy - start);
  bool top_down = h.biHeight < 0;
  // This bitmap lies over the caller's buffer, so the copy below writes the result straight into
  // it.
  TempBitmap out = temp_bitmap(b->cx, (LONG)lines, bpp, top_down, colors.data(), colors.size(), static_cast<BYTE*>(bits));
  if (!out) return 0;
  // Scan lines count from the bottom of a bottom-up DIB.
  POINTL sp{0, top_down ? (LONG)start : b->cy - (LONG)start - (LONG)lines};
  // For 100 rows with start 10 and 20 lines, a bottom-up request reads from row 70, a top-down one
  // from row 10.
  RECTL dr{0, 0, b->cx, (LONG)lines};
  XLATEOBJ* xo = winp::ddi::create_xlate_for(b->so, out->so);
  BOOL ok = EngCopyBits(out->so, b->so, nullptr, xo, &dr, &sp);
  if (xo) winp::ddi::delete_xlate(xo);
  return ok ? (int)lines : 0;
}

int WINAPI SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT lines, const void* bits, const BITMAPINFO* bmi, UINT usage) {
  Bitmap* b = bitmap_of(hbm);
  // A null DC is accepted, but one that is given has to be valid.
  if (!b || !bits || !bmi || usage != DIB_RGB_COLORS || (hdc && !dc_of(hdc))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG h = bmi->bmiHeader.biHeight < 0 ? -bmi->bmiHeader.biHeight : bmi->bmiHeader.biHeight;
  // The DIB must describe the whole bitmap, even if only a band of it is delivered.
  if (bmi->bmiHeader.biWidth != b->cx || h != b->cy || start >= (UINT)h || lines == 0) return 0;
  lines = std::min<UINT>(lines, (UINT)h - start);
  // `bits` points at the first line of the band, not of the whole DIB, so the wrapper gets the
  // band's height.
  TempBitmap in = wrap_dib(bmi, bits, (LONG)lines);
  if (!in) return 0;
  bool top_down = bmi->bmiHeader.biHeight < 0;
  // The same count from the bottom as in GetDIBits: 100 rows, start 10 and 20 lines land on rows
  // 70 to 89.
  LONG y = top_down ? (LONG)start : b->cy - (LONG)start - (LONG)lines;
  RECTL dr{0, y, b->cx, y + (LONG)lines};
  POINTL sp{0, 0};
  XLATEOBJ* xo = winp::ddi::create_xlate_for(in->so, b->so);
  BOOL ok = EngCopyBits(b->so, in->so, nullptr, xo, &dr, &sp);
  if (xo) winp::ddi::delete_xlate(xo);
  return ok ? (int)lines : 0;
}

int WINAPI SetDIBitsToDevice(HDC hdc, int x, int y, DWORD cx, DWORD cy, int xsrc, int ysrc, UINT start, UINT lines,
                             const void* bits, const BITMAPINFO* bmi, UINT usage) {
  Dc* d = dc_of(hdc);
  // The sizes arrive unsigned and are cast to int below, so larger ones are refused here.
  if (!has_surface(d) || !bmi || usage != DIB_RGB_COLORS || cx > 0x7FFFFFFF || cy > 0x7FFFFFFF) {
    refuse(d, ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG full = bmi->bmiHeader.biHeight < 0 ? -bmi->bmiHeader.biHeight : bmi->bmiHeader.biHeight;
  if (lines == 0 || start >= (UINT)full) return 0;
  lines = std::min<UINT>(lines, (UINT)full - start);
  TempBitmap in = wrap_dib(bmi, bits, (LONG)lines);
  if (!in) return 0;
  // For a bottom-up DIB of 100 rows passed whole, ysrc 10 and cy 20 mean rows 70 to 89 from the
  // top. With a later band the result may be negative or past its end, and the cut below takes
  // care of that.
  bool top_down = bmi->bmiHeader.biHeight < 0;
  // The band's rows in its own top-down order.
  LONG top = top_down ? ysrc - (LONG)start : (LONG)lines + (LONG)start - ysrc - (LONG)cy;
  bool fx, fy;
  RECT dr = device_box(d, x, y, (int)cx, (int)cy, fx, fy);
  RECT sr{xsrc, top, xsrc + (LONG)cx, top + (LONG)cy};
  // Only rows the band holds are drawn.
  RECT in_band{std::max<LONG>(sr.left, 0), std::max<LONG>(sr.top, 0), std::min<LONG>(sr.right, in->cx),
               std::min<LONG>(sr.bottom, in->cy)};
  // A band that holds none of the wanted rows is normal when an image arrives in pieces, so it
  // counts as success.
  if (in_band.left >= in_band.right || in_band.top >= in_band.bottom) return (int)lines;
  // The destination shrinks with the source, so the remaining pixels keep their place: a source
  // starting at -5 moves the left edge right by 5. In a flipped picture the source's left columns
  // appear on the right, so the two cuts change sides.
  if (!fx) {
    dr.left += in_band.left - sr.left;
    dr.right -= sr.right - in_band.right;
  } else {
    dr.left += sr.right - in_band.right;
    dr.right -= in_band.left - sr.left;
  }
  dr.top += in_band.top - sr.top;
  dr.bottom -= sr.bottom - in_band.bottom;
  return transfer(d, dr, fx, fy, in.get(), d->st.bk, in_band, ROP3_SRCCOPY, COLORONCOLOR) ? (int)lines : 0;
}

}  // extern "C"

namespace winp::gdi {
namespace {

// A 12-byte header with its three-byte colours, or a header longer than 40 bytes with its colour
// table after it, as the 40-byte header and table the rest of the layer reads; null for a 40-byte
// or unknown header, which is taken as it is.
std::unique_ptr<BYTE[]> plain_info(const BITMAPINFO* bmi) {
  if (!bmi) return nullptr;
  const DWORD size = bmi->bmiHeader.biSize;
  if (size == sizeof(BITMAPCOREHEADER)) {
    BITMAPCOREHEADER core;
    std::memcpy(&core, bmi, sizeof core);
    // The short header has no field for the number of colours, so a full table is assumed: 16
    // entries at 4 bits.
    const size_t colours = core.bcBitCount <= 8 ? size_t(1) << core.bcBitCount : 0;
    // Room for at least one colour, because BITMAPINFO itself includes one entry. The memory
    // starts zeroed, so the fields not set below read as 0.
    std::unique_ptr<BYTE[]> out(new BYTE[sizeof(BITMAPINFOHEADER) + (colours ? colours : 1) * sizeof(RGBQUAD)]());
    auto* info = reinterpret_cast<BITMAPINFO*>(out.get());
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = core.bcWidth;
    // The short header's height is unsigned, so such a DIB comes out bottom-up.
    info->bmiHeader.biHeight = core.bcHeight;
    info->bmiHeader.biPlanes = core.bcPlanes;
    info->bmiHeader.biBitCount = core.bcBitCount;
    info->bmiHeader.biCompression = BI_RGB;
    const BYTE* table = reinterpret_cast<const BYTE*>(bmi) + sizeof core;
    for (size_t i = 0; i < colours; ++i) {
      RGBTRIPLE t;
      // Entries are three bytes apart and need not be aligned, so each is copied out before use.
      std::memcpy(&t, table + 3 * i, sizeof t);
      info->bmiColors[i] = RGBQUAD{t.rgbtBlue, t.rgbtGreen, t.rgbtRed, 0};
    }
    return out;
  }
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // Above 8 bits there is no table to move, and wrap_dib accepts the longer header directly.
  if (size <= sizeof(BITMAPINFOHEADER) || h.biBitCount > 8) return nullptr;
  const size_t colours = h.biClrUsed && h.biClrUsed < (1u << h.biBitCount) ? h.biClrUsed : (1u << h.biBitCount);
  std::unique_ptr<BYTE[]> out(new BYTE[sizeof(BITMAPINFOHEADER) + colours * sizeof(RGBQUAD)]());
  // The longer headers begin with the same 40 bytes. Only the size has to be rewritten, and the
  // table moved up from behind the original header.
  std::memcpy(out.get(), bmi, sizeof(BITMAPINFOHEADER));
  reinterpret_cast<BITMAPINFOHEADER*>(out.get())->biSize = sizeof(BITMAPINFOHEADER);
  std::memcpy(out.get() + sizeof(BITMAPINFOHEADER), reinterpret_cast<const BYTE*>(bmi) + size,
              colours * sizeof(RGBQUAD));
  return out;
}

}  // namespace
}  // namespace winp::gdi

extern "C" {

int WINAPI StretchDIBits(HDC hdc, int x, int y, int cx, int cy, int xsrc, int ysrc, int src_cx, int src_cy,
                         const void* bits, const BITMAPINFO* bmi, UINT usage, DWORD rop) {
  // Must live until the function returns, as bmi may point into it from here on. A null bmi passes
  // through and is refused by wrap_dib.
  std::unique_ptr<BYTE[]> converted = plain_info(bmi);
  if (converted) bmi = reinterpret_cast<const BITMAPINFO*>(converted.get());
  Dc* d = dc_of(hdc);
  if (!has_surface(d) || usage != DIB_RGB_COLORS) {
    refuse(d, ERROR_INVALID_PARAMETER);
    return 0;
  }
  TempBitmap in = wrap_dib(bmi, bits);
  if (!in) return 0;
  // In a bottom-up DIB of 100 rows, ysrc 10 with src_cy 20 starts at row 70 from the top. A
  // negative size places the other edge before the start, so min and max sort them.
  bool top_down = bmi->bmiHeader.biHeight < 0;
  // A bottom-up source counts its rows from the bottom; a negative source height turns it over.
  LONG sy0 = top_down ? ysrc : in->cy - ysrc - src_cy;
  RECT sr{std::min(xsrc, xsrc + src_cx), std::min(sy0, sy0 + src_cy), std::max(xsrc, xsrc + src_cx),
          std::max(sy0, sy0 + src_cy)};
  bool fx, fy;
  RECT dr = device_box(d, x, y, cx, cy, fx, fy);
  // A negative source size reverses whatever flip the destination already has, so two reversals
  // cancel.
  fx ^= src_cx < 0;
  fy ^= src_cy < 0;
  ULONG rop3 = (rop >> 16) & 0xFF;
  // The result is the destination height in logical units, not the number of source rows.
  return transfer(d, dr, fx, fy, in.get(), d->st.bk, sr, rop3, d->st.stretch) ? std::abs(cy) : 0;
}

}  // extern "C"
