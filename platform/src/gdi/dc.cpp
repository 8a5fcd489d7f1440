// Device contexts: creation and deletion, the saved-state stack, selected objects, attributes,
// the clip rectangle and the mapping from logical to device coordinates.
#include <win/kernel/core.h>
#include <win/user.h>
#include <winp/base.h>

#include <cmath>
#include <cstdlib>

#include "gdi/fonts.h"

namespace winp::gdi {

Brush* stock_brush(int i);
Pen* stock_pen(int i);

namespace {

// Read afresh on each call. atoi gives 0 for text that is not a number, so "abc", a negative value
// or anything above 2400 ends as 96, while "120" gives 120. Callers may divide by the result,
// since it cannot be 0.
int desktop_dpi() {
  int d = std::atoi(winp::machine_setting("dpi", "96").c_str());
  return d > 0 && d <= 2400 ? d : 96;
}

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3) and pins the result to ±2^27, which
// leaves room in a 32-bit LONG for the DC origin that callers add afterwards.
LONG clamp27(double v) {
  const double lim = 134217728.0;  // 2^27
  // Written as a negated comparison so that NaN, which fails all comparisons, lands here too and
  // does not reach llround.
  if (!(v > -lim)) return (LONG)-lim;
  if (v > lim) return (LONG)lim;
  return (LONG)std::llround(v);
}


// `selected` counts the current and saved DC states that point at an object; SelectObject reads it
// to tell whether a bitmap is in use elsewhere. Null is accepted because a state may have no font.
void hold(Obj* o) {
  if (o) ++o->selected;
}
void drop(Obj* o) {
  if (o) --o->selected;
}
void hold_all(DcState& s) {
  hold(s.bitmap);
  hold(s.brush);
  hold(s.pen);
  hold(s.font);
}

// An isotropic mapping keeps one scale on both axes: the larger viewport extent shrinks.
void fix_isotropic(DcState& s) {
  // The ratios below divide by the window extents, so a zero in either leaves the state as it is.
  if (s.map_mode != MM_ISOTROPIC || !s.wext.cx || !s.wext.cy) return;
  double sx = std::fabs((double)s.vext.cx / s.wext.cx), sy = std::fabs((double)s.vext.cy / s.wext.cy);
  // With window 100x100 and viewport 200x100, sx is 2 and sy is 1, so the viewport becomes
  // 100x100. Only the size changes: a negative extent keeps its sign, and with it the direction of
  // the axis.
  if (sx > sy) {
    LONG v = clamp27(sy * std::abs(s.wext.cx));
    s.vext.cx = s.vext.cx < 0 ? -v : v;
  } else if (sy > sx) {
    LONG v = clamp27(sx * std::abs(s.wext.cy));
    s.vext.cy = s.vext.cy < 0 ? -v : v;
  }
}

}  // namespace

namespace {
// Works in doubles up to the final clamp, so large coordinates cannot overflow midway. The order
// is world transform, window to viewport, then mirror; from_device undoes the same steps
// backwards. The result is relative to the DC, without its origin.
POINT map_point(const DcState& s, LONG width, LONG x, LONG y, bool mirror) {
  double fx = x, fy = y;
  if (s.gmode == GM_ADVANCED) {
    double nx = x * (double)s.xf.eM11 + y * (double)s.xf.eM21 + s.xf.eDx;
    double ny = x * (double)s.xf.eM12 + y * (double)s.xf.eM22 + s.xf.eDy;
    fx = nx;
    fy = ny;
  }
  // At 96 dpi MM_LOENGLISH has window 100,100 and viewport 96,-96, so the logical point 50,50
  // becomes 48,-48.
  double dx = (fx - s.worg.x) * s.vext.cx / s.wext.cx + s.vorg.x;
  double dy = (fy - s.worg.y) * s.vext.cy / s.wext.cy + s.vorg.y;
  // Mirrors a pixel position, not an edge: in a width of 100, column 0 becomes 99.
  if (mirror && (s.layout & LAYOUT_RTL)) dx = width - 1 - dx;
  return POINT{clamp27(dx), clamp27(dy)};
}
}  // namespace

// Gives the width within which a right-to-left layout mirrors. The window test comes first because
// a window DC mirrors inside its own area, not across the whole bitmap it draws on.
LONG surface_width(const Dc* dc) {
  if (dc->hwnd) return dc->size.cx;
  if (dc->printer) return printer_page(dc).cx;
  return dc->st.bitmap ? dc->st.bitmap->cx : GetSystemMetrics(SM_CXSCREEN);
}

// The origin is added after mirroring, so a window's content is mirrored within the window and
// only then moved to its place on the surface.
POINT to_device(const Dc* dc, LONG x, LONG y) {
  POINT p = map_point(dc->st, surface_width(dc), x, y, true);
  return POINT{p.x + dc->origin.x, p.y + dc->origin.y};
}

RECT rect_to_device(const Dc* dc, const RECT& r) {
  // Corners mapped without the mirror; a mirrored rectangle keeps its pixel span.
  LONG w = surface_width(dc);
  // Negative extents or a rotation can swap the corners, hence the min and max that follow.
  POINT a = map_point(dc->st, w, r.left, r.top, false), b = map_point(dc->st, w, r.right, r.bottom, false);
  RECT d{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  // Edges mirror as w - x, without the extra 1 that a pixel needs. In a width of 100 the span
  // 10..30 becomes 70..90; mirroring its corners as points would give 69..89, one pixel off.
  if (dc->st.layout & LAYOUT_RTL) d = RECT{w - d.right, d.top, w - d.left, d.bottom};
  return RECT{d.left + dc->origin.x, d.top + dc->origin.y, d.right + dc->origin.x, d.bottom + dc->origin.y};
}

// Converts in place and leaves the point untouched on failure. Failure depends on the DC's extents
// and transform, not on the point.
static bool from_device(const Dc* dc, POINT& p) {
  const DcState& s = dc->st;
  double dx = p.x - dc->origin.x, dy = p.y - dc->origin.y;
  if (s.layout & LAYOUT_RTL) dx = surface_width(dc) - 1 - dx;
  // A viewport extent can be 0 even though the setters refuse zeros: window 1000x1 with viewport
  // 1x1 makes fix_isotropic round 0.001 down to 0.
  if (!s.vext.cx || !s.vext.cy) return false;
  double fx = (dx - s.vorg.x) * s.wext.cx / s.vext.cx + s.worg.x;
  double fy = (dy - s.vorg.y) * s.wext.cy / s.vext.cy + s.worg.y;
  if (s.gmode == GM_ADVANCED) {
    // Solves the two equations of map_point for x and y. A zero determinant means the transform
    // squashes the plane onto a line or a point, so there is no single answer.
    double det = (double)s.xf.eM11 * s.xf.eM22 - (double)s.xf.eM12 * s.xf.eM21;
    if (det == 0) return false;
    double tx = fx - s.xf.eDx, ty = fy - s.xf.eDy;
    double lx = (tx * s.xf.eM22 - ty * s.xf.eM21) / det;
    double ly = (ty * s.xf.eM11 - tx * s.xf.eM12) / det;
    fx = lx;
    fy = ly;
  }
  p = POINT{clamp27(fx), clamp27(fy)};
  return true;
}

}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

// The argument is only checked, not copied from: the new DC has the same 1x1 monochrome bitmap,
// white brush and black pen whatever DC is passed, or with null.
HDC WINAPI CreateCompatibleDC(HDC hdc) {
  if (hdc && !dc_of(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Bitmap* mono = make_bitmap(1, 1, 1, true, nullptr, 0, nullptr);
  if (!mono) return nullptr;
  mono->stock = true;  // goes with the DC, whatever DeleteObject is asked
  auto* dc = new Dc();
  dc->default_bitmap = mono;
  dc->st.bitmap = mono;
  dc->st.brush = stock_brush(WHITE_BRUSH);
  dc->st.pen = stock_pen(BLACK_PEN);
  // The initial objects are counted like selected ones, so that the drop in a later SelectObject
  // has a matching hold.
  hold_all(dc->st);
  add(dc);
  return reinterpret_cast<HDC>(dc);
}

// Window and screen DCs are refused here and stay alive.
BOOL WINAPI DeleteDC(HDC hdc) {
  Dc* dc = dc_of(hdc);
  if (!dc || dc->hwnd || dc->screen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dc->printer) close_printer(dc);  // the driver UI is told while the handle is still the DC's
  // remove works on the object itself, so it has to run before delete ends its life.
  remove(dc);
  delete dc;
  return TRUE;
}

// Returns the new depth, which is also the level to hand to RestoreDC: the first save gives 1. 0
// means failure.
int WINAPI SaveDC(HDC hdc) {
  Dc* dc = dc_of(hdc);
  if (!dc) return 0;
  dc->saved.push_back(dc->st);
  // The copy duplicates pointers only. Without these extra holds, RestoreDC would drop more than
  // was ever held.
  hold_all(dc->saved.back());
  return (int)dc->saved.size();
}

BOOL WINAPI RestoreDC(HDC hdc, int level) {
  Dc* dc = dc_of(hdc);
  if (!dc) return FALSE;
  int n = (int)dc->saved.size();
  // Negative levels count back from the newest state: with three saved, -1 becomes 3 and -3
  // becomes 1. A level of 0, or one outside 1..n, changes nothing.
  if (level < 0) level = n + 1 + level;
  if (level < 1 || level > n) return FALSE;
  // States above the requested level are thrown away, not applied, so their holds have to be
  // released one by one.
  while ((int)dc->saved.size() > level) {
    DcState& s = dc->saved.back();
    drop(s.bitmap);
    drop(s.brush);
    drop(s.pen);
    drop(s.font);
    dc->saved.pop_back();
  }
  // The current state is about to be overwritten, so its own holds go first.
  drop(dc->st.bitmap);
  drop(dc->st.brush);
  drop(dc->st.pen);
  drop(dc->st.font);
  dc->st = dc->saved.back();  // its holds pass to the current state
  dc->saved.pop_back();
  return TRUE;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
  Dc* dc = dc_of(hdc);
  if (!dc) return 0;
  if (dc->printer) return printer_caps(dc, index);
  int dpi = desktop_dpi();
  int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return dpi;
    case HORZRES: return cx;
    case VERTRES: return cy;
    // Pixels to millimetres through the dpi: 1920 pixels at 96 dpi give 508 mm.
    case HORZSIZE: return (int)std::lround(cx * 25.4 / dpi);
    case VERTSIZE: return (int)std::lround(cy * 25.4 / dpi);
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    default: return 0;
  }
}

// Returns the object that was selected before, for the caller to put back. Regions are the
// exception and return a region code.
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ obj) {
  Dc* dc = dc_of(hdc);
  Obj* o = find(obj, 0);
  if (!dc || !o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Obj* old = nullptr;
  switch (o->type) {
    case OBJ_BITMAP: {
      auto* b = static_cast<Bitmap*>(o);
      if (dc->hwnd || dc->screen || dc->printer) {  // window and screen DCs keep their surfaces, a printer's has none
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      // Has to come before the busy test: the current selection counts in `selected` but not in
      // in_this, so reselecting the same bitmap would be refused.
      if (b == dc->st.bitmap) return b;
      // A bitmap lives in one DC at a time (saved states of the same DC do not count).
      int in_this = 0;
      for (const DcState& s : dc->saved) in_this += s.bitmap == b;
      // If two saved states of this DC hold the bitmap, in_this is 2 and a count of 2 is accepted;
      // a third hold must come from another DC and gives ERROR_BUSY.
      if (b->selected > in_this) {
        SetLastError(ERROR_BUSY);
        return nullptr;
      }
      old = dc->st.bitmap;
      dc->st.bitmap = b;
      // The clip rectangle is in pixels of the old surface and means nothing on the new one.
      dc->st.clipped = false;
      break;
    }
    case OBJ_BRUSH:
      old = dc->st.brush;
      dc->st.brush = static_cast<Brush*>(o);
      break;
    case OBJ_PEN:
      old = dc->st.pen;
      dc->st.pen = static_cast<Pen*>(o);
      break;
    case OBJ_FONT:
      // The system font stands behind a DC that never had one selected.
      old = dc->st.font ? static_cast<Obj*>(dc->st.font) : stock_font(SYSTEM_FONT);
      dc->st.font = static_cast<Font*>(o);
      break;
    case OBJ_REGION:
      // No hold is taken, because SelectClipRgn copies the rectangle and keeps no pointer to the
      // region.
      return reinterpret_cast<HGDIOBJ>((intptr_t)SelectClipRgn(hdc, reinterpret_cast<HRGN>(obj)));
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  // Holding before dropping keeps the count from touching 0 when the same object is selected
  // again.
  hold(o);
  drop(old);
  return old;
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type) {
  Dc* dc = dc_of(hdc);
  if (!dc) return nullptr;
  switch (type) {
    case OBJ_BITMAP: return dc->st.bitmap;
    case OBJ_BRUSH: return dc->st.brush;
    case OBJ_PEN: return dc->st.pen;
    case OBJ_FONT: return dc->st.font ? static_cast<Obj*>(dc->st.font) : stock_font(SYSTEM_FONT);
    default: return nullptr;
  }
}

// Replaces the earlier clip and does not intersect with it; a null region lifts it.
int WINAPI SelectClipRgn(HDC hdc, HRGN hrgn) {
  Dc* dc = dc_of(hdc);
  if (!dc) return ERROR;
  if (!hrgn) {
    dc->st.clipped = false;
    return SIMPLEREGION;
  }
  auto* r = static_cast<Region*>(find(hrgn, OBJ_REGION));
  if (!r) return ERROR;
  // Region coordinates are device coordinates, mirrored with the DC's layout.
  RECT rc = r->rc;
  if (dc->st.layout & LAYOUT_RTL) {
    LONG w = surface_width(dc);
    rc = RECT{w - rc.right, rc.top, w - rc.left, rc.bottom};
  }
  // Stored in surface pixels, with mirroring and origin already applied. Later changes of layout
  // or mapping therefore do not move the clip.
  rc = RECT{rc.left + dc->origin.x, rc.top + dc->origin.y, rc.right + dc->origin.x, rc.bottom + dc->origin.y};
  dc->st.clipped = true;
  dc->st.clip = rc;
  // An empty rectangle is still stored as the clip, so nothing can be drawn until another is
  // selected.
  return rc.left < rc.right && rc.top < rc.bottom ? SIMPLEREGION : NULLREGION;
}

// Intersects surface, window area, limit and selected clip in surface pixels, then converts back
// to logical coordinates.
int WINAPI GetClipBox(HDC hdc, LPRECT out) {
  Dc* dc = dc_of(hdc);
  if (!dc || !out) return ERROR;
  RECT b{0, 0, dc->st.bitmap ? dc->st.bitmap->cx : 0, dc->st.bitmap ? dc->st.bitmap->cy : 0};
  if (dc->printer) b = RECT{0, 0, printer_page(dc).cx, printer_page(dc).cy};
  if (dc->hwnd) {
    b.left = std::max(b.left, dc->origin.x);
    b.top = std::max(b.top, dc->origin.y);
    b.right = std::min(b.right, dc->origin.x + dc->size.cx);
    b.bottom = std::min(b.bottom, dc->origin.y + dc->size.cy);
  }
  if (dc->limited) {
    b.left = std::max(b.left, dc->limit.left);
    b.top = std::max(b.top, dc->limit.top);
    b.right = std::min(b.right, dc->limit.right);
    b.bottom = std::min(b.bottom, dc->limit.bottom);
  }
  if (dc->st.clipped) {
    b.left = std::max(b.left, dc->st.clip.left);
    b.top = std::max(b.top, dc->st.clip.top);
    b.right = std::min(b.right, dc->st.clip.right);
    b.bottom = std::min(b.bottom, dc->st.clip.bottom);
  }
  if (b.left >= b.right || b.top >= b.bottom) {
    *out = RECT{0, 0, 0, 0};
    return NULLREGION;
  }
  // An upward y axis swaps top and bottom in the conversion, so the corners are sorted again
  // afterwards.
  POINT p[2] = {{b.left, b.top}, {b.right, b.bottom}};
  DPtoLP(hdc, p, 2);
  *out = RECT{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x), std::max(p[0].y, p[1].y)};
  return SIMPLEREGION;
}

// Generates a setter that stores the value unchecked and returns the previous one, or `bad` for an
// invalid DC.
#define DC_ATTR(type, name, field, bad)  \
  type WINAPI Set##name(HDC hdc, type v) { \
    Dc* dc = dc_of(hdc);                   \
    if (!dc) return bad;                   \
    type old = dc->st.field;               \
    dc->st.field = v;                      \
    return old;                            \
  }

DC_ATTR(COLORREF, BkColor, bk, CLR_INVALID)
DC_ATTR(COLORREF, TextColor, text, CLR_INVALID)
DC_ATTR(UINT, TextAlign, align, GDI_ERROR)
DC_ATTR(DWORD, Layout, layout, GDI_ERROR)

COLORREF WINAPI GetBkColor(HDC hdc) {
  Dc* dc = dc_of(hdc);
  return dc ? dc->st.bk : CLR_INVALID;
}
COLORREF WINAPI GetTextColor(HDC hdc) {
  Dc* dc = dc_of(hdc);
  return dc ? dc->st.text : CLR_INVALID;
}
UINT WINAPI GetTextAlign(HDC hdc) {
  Dc* dc = dc_of(hdc);
  return dc ? dc->st.align : GDI_ERROR;
}
DWORD WINAPI GetLayout(HDC hdc) {
  Dc* dc = dc_of(hdc);
  return dc ? dc->st.layout : GDI_ERROR;
}

// 0 marks failure, and an unknown mode leaves the old one in force.
int WINAPI SetBkMode(HDC hdc, int mode) {
  Dc* dc = dc_of(hdc);
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  int old = dc->st.bk_mode;
  dc->st.bk_mode = mode;
  return old;
}
int WINAPI GetBkMode(HDC hdc) {
  Dc* dc = dc_of(hdc);
  return dc ? dc->st.bk_mode : 0;
}

int WINAPI SetStretchBltMode(HDC hdc, int mode) {
  Dc* dc = dc_of(hdc);
  if (!dc || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  int old = dc->st.stretch;
  dc->st.stretch = mode;
  return old;
}

// Going back to GM_COMPATIBLE keeps the stored transform; the mapping functions just ignore it
// until GM_ADVANCED is set again.
int WINAPI SetGraphicsMode(HDC hdc, int mode) {
  Dc* dc = dc_of(hdc);
  if (!dc || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) return 0;
  int old = dc->st.gmode;
  dc->st.gmode = mode;
  return old;
}

BOOL WINAPI SetWorldTransform(HDC hdc, const XFORM* xf) {
  Dc* dc = dc_of(hdc);
  if (!dc || !xf || dc->st.gmode != GM_ADVANCED) return FALSE;
  // Refuses transforms that from_device could not invert, such as rows 1,2 and 2,4, where 1*4 -
  // 2*2 is 0.
  if ((double)xf->eM11 * xf->eM22 - (double)xf->eM12 * xf->eM21 == 0) return FALSE;
  dc->st.xf = *xf;
  return TRUE;
}

int WINAPI SetMapMode(HDC hdc, int mode) {
  Dc* dc = dc_of(hdc);
  if (!dc || mode < MM_TEXT || mode > MM_ANISOTROPIC) return 0;
  DcState& s = dc->st;
  int old = s.map_mode;
  s.map_mode = mode;
  SIZE dpi = dc->printer ? printer_dpi(dc) : SIZE{desktop_dpi(), desktop_dpi()};
  // Units per inch of the fixed modes; y grows upwards in all of them.
  LONG per_inch = 0;
  switch (mode) {
    case MM_TEXT:
      s.wext = SIZE{1, 1};
      s.vext = SIZE{1, 1};
      break;
    case MM_LOMETRIC: per_inch = 254; break;
    case MM_HIMETRIC: per_inch = 2540; break;
    case MM_LOENGLISH: per_inch = 100; break;
    case MM_HIENGLISH: per_inch = 1000; break;
    case MM_TWIPS: per_inch = 1440; break;
    // Coming from a fixed-unit mode, the extents stay as that mode left them, so its scale goes on
    // until new extents are set. MM_ANISOTROPIC does the same.
    case MM_ISOTROPIC:
      if (old != MM_ISOTROPIC && old != MM_ANISOTROPIC && old == MM_TEXT) {
        s.wext = SIZE{1, 1};
        s.vext = SIZE{1, 1};
      }
      break;
    default: break;
  }
  if (per_inch) {
    // One inch of logical units spans one inch of device pixels. MM_LOMETRIC at 96 dpi maps 254
    // units to 96 pixels, and the negative extent turns y upwards.
    s.wext = SIZE{per_inch, per_inch};
    s.vext = SIZE{dpi.cx, -dpi.cy};
  }
  return old;
}

BOOL WINAPI SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  Dc* dc = dc_of(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.worg;
  dc->st.worg = POINT{x, y};
  return TRUE;
}
BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  Dc* dc = dc_of(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.vorg;
  dc->st.vorg = POINT{x, y};
  return TRUE;
}
// Extents only count in the two scalable modes, as in Windows.
BOOL WINAPI SetWindowExtEx(HDC hdc, int x, int y, LPSIZE old) {
  // In the fixed modes the call succeeds without changing anything. `old` is filled before the
  // zero check, so it is written even when the call then fails.
  Dc* dc = dc_of(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.wext;
  if (dc->st.map_mode != MM_ISOTROPIC && dc->st.map_mode != MM_ANISOTROPIC) return TRUE;
  if (!x || !y) return FALSE;
  dc->st.wext = SIZE{x, y};
  fix_isotropic(dc->st);
  return TRUE;
}
BOOL WINAPI SetViewportExtEx(HDC hdc, int x, int y, LPSIZE old) {
  Dc* dc = dc_of(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.vext;
  if (dc->st.map_mode != MM_ISOTROPIC && dc->st.map_mode != MM_ANISOTROPIC) return TRUE;
  if (!x || !y) return FALSE;
  dc->st.vext = SIZE{x, y};
  // Window 100x50 with viewport 200x200 gives scales 2 and 4, so the viewport becomes 200x100.
  // Setting the viewport after the window matters, since an earlier viewport may already have been
  // shrunk to fit the old window.
  fix_isotropic(dc->st);
  return TRUE;
}

// Converts in place. Zero points succeed, even with a null array.
BOOL WINAPI LPtoDP(HDC hdc, LPPOINT pts, int count) {
  Dc* dc = dc_of(hdc);
  if (!dc || (count && !pts) || count < 0) return FALSE;
  for (int i = 0; i < count; ++i) pts[i] = to_device(dc, pts[i].x, pts[i].y);
  return TRUE;
}

BOOL WINAPI DPtoLP(HDC hdc, LPPOINT pts, int count) {
  Dc* dc = dc_of(hdc);
  if (!dc || (count && !pts) || count < 0) return FALSE;
  // from_device fails for reasons in the DC alone, so a failure comes at the first point and the
  // array stays unchanged.
  for (int i = 0; i < count; ++i)
    if (!from_device(dc, pts[i])) return FALSE;
  return TRUE;
}

}  // extern "C"
