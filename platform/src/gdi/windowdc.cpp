// Window DCs: each top-level window has one 32-bit surface of its window rectangle; a window's DC
// draws into it at the window's client origin, clipped to the client area (and its ancestors').
#include <win/kernel/core.h>
#include <win/user.h>
#include <winp/gdi.h>

#include <cstring>
#include <map>
#include <mutex>

#include "gdi/gdi.h"

namespace winp::gdi {

// Hands out device contexts that draw into shared 32-bit bitmaps, one for each top-level window,
// and lets those bitmaps be copied out as pixels. window_dc walks up to the top-level window, gets
// its bitmap from surface_for, then works out origin, clip limit and child holes in that bitmap's
// coordinates. A new DC raises the `selected` count of its bitmap, brush and pen, and a bitmap
// with a non-zero count is neither resized nor freed here. ReleaseDC ends the DC and reports the
// drawn window to screens_after_draw.
Brush* stock_brush(int i);
Pen* stock_pen(int i);

namespace {

// Held while a surface is looked up, replaced or copied out, so window_pixels cannot meet a bitmap
// halfway through a swap.
std::mutex g_mu;
std::map<HWND, Bitmap*>& surfaces() {
  // Allocated once and left alive, so the map still exists while static objects are destroyed at
  // exit.
  static auto* m = new std::map<HWND, Bitmap*>();
  return *m;
}

// The surface of a top-level window at its present size; a resize keeps what overlaps.
Bitmap* surface_for(HWND top) {
  RECT wr;
  if (!GetWindowRect(top, &wr)) return nullptr;
  // An empty window rectangle still gets a bitmap of 1 by 1.
  LONG cx = std::max<LONG>(1, wr.right - wr.left), cy = std::max<LONG>(1, wr.bottom - wr.top);
  std::lock_guard<std::mutex> l(g_mu);
  // Each call also sweeps out bitmaps whose window is gone. One still selected into a DC waits for
  // a later call, because the DC points to it.
  for (auto it = surfaces().begin(); it != surfaces().end();) {
    if (!IsWindow(it->first) && !it->second->selected) {
      remove(it->second);
      delete it->second;
      it = surfaces().erase(it);
    } else {
      ++it;
    }
  }
  // A window seen for the first time gets a null slot here; the reference lets the code below fill
  // or replace it in place.
  Bitmap*& slot = surfaces()[top];
  if (slot && (slot->cx == cx && slot->cy == cy)) return slot;
  if (slot && slot->selected) return slot;  // a DC still draws on it: resize at the next one
  Bitmap* b = make_bitmap(cx, cy, 32, true, nullptr, 0, nullptr);
  // Without memory for the new size, the old bitmap goes on serving, or null is returned for a new
  // window.
  if (!b) return slot;
  b->stock = true;  // DeleteObject never takes it
  if (slot) {
    // Rows are copied one at a time because the strides differ. Going from 200x100 to 150x120
    // copies 100 rows of 600 bytes.
    for (LONG y = 0; y < std::min(cy, slot->cy); ++y)
      std::memcpy(b->bits + (size_t)y * b->stride, slot->bits + (size_t)y * slot->stride,
                  (size_t)std::min(cx, slot->cx) * 4);
    remove(slot);
    delete slot;
  }
  slot = b;
  return b;
}

// The desktop's surface behind GetDC(NULL), at the screen's size.
Bitmap* screen_surface() {
  LONG cx = std::max(1, GetSystemMetrics(SM_CXSCREEN)), cy = std::max(1, GetSystemMetrics(SM_CYSCREEN));
  std::lock_guard<std::mutex> l(g_mu);
  static Bitmap* s = nullptr;
  if (s && s->cx == cx && s->cy == cy) return s;
  if (s && s->selected) return s;
  Bitmap* b = make_bitmap(cx, cy, 32, true, nullptr, 0, nullptr);
  if (!b) return s;
  b->stock = true;
  if (s) remove(s), delete s;
  s = b;
  return b;
}

// Stops at the first window without WS_CHILD, so an owned popup is its own top and its owner is
// not visited. Null gives null.
HWND top_of(HWND w) {
  while (w && (GetWindowLongW(w, GWL_STYLE) & WS_CHILD)) w = GetParent(w);
  return w;
}

RECT client_on_screen(HWND w) {
  RECT c{};
  GetClientRect(w, &c);
  // Two opposite corners are mapped and then sorted, since in a mirrored window the client's left
  // edge lands on the right.
  POINT a{0, 0}, b{c.right, c.bottom};
  ClientToScreen(w, &a);
  ClientToScreen(w, &b);
  return RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

}  // namespace

HWND top_window(HWND w) { return top_of(w); }

HDC surface_dc(HWND top) {
  Bitmap* surf = surface_for(top);
  if (!surf) return nullptr;
  auto* dc = new Dc();
  dc->type = OBJ_DC;
  // ReleaseDC accepts a DC with a window or with this flag, and this one names no window.
  dc->screen = true;  // like the screen's: its bitmap stays, and ReleaseDC takes it
  dc->size = SIZE{surf->cx, surf->cy};
  dc->st.bitmap = surf;
  dc->st.brush = stock_brush(WHITE_BRUSH);
  dc->st.pen = stock_pen(BLACK_PEN);
  for (Obj* o : {static_cast<Obj*>(surf), static_cast<Obj*>(dc->st.brush), static_cast<Obj*>(dc->st.pen)}) ++o->selected;
  add(dc);
  return reinterpret_cast<HDC>(dc);
}

HDC window_dc(HWND hwnd, const RECT* update) {
  if (!hwnd && !update) {
    Bitmap* surf = screen_surface();
    if (!surf) return nullptr;
    auto* dc = new Dc();
    dc->type = OBJ_DC;
    dc->screen = true;
    dc->size = SIZE{surf->cx, surf->cy};
    dc->st.bitmap = surf;
    dc->st.brush = stock_brush(WHITE_BRUSH);
    dc->st.pen = stock_pen(BLACK_PEN);
    for (Obj* o : {static_cast<Obj*>(surf), static_cast<Obj*>(dc->st.brush), static_cast<Obj*>(dc->st.pen)})
      ++o->selected;
    add(dc);
    return reinterpret_cast<HDC>(dc);
  }
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND top = top_of(hwnd);
  Bitmap* surf = surface_for(top);
  if (!surf) return nullptr;
  RECT tr;
  GetWindowRect(top, &tr);
  RECT cs = client_on_screen(hwnd);
  auto* dc = new Dc();
  dc->type = OBJ_DC;
  dc->hwnd = hwnd;
  // With the window at (100,50) and its client area at (108,81), the origin in the bitmap is
  // (8,31).
  dc->origin = POINT{cs.left - tr.left, cs.top - tr.top};
  dc->size = SIZE{cs.right - cs.left, cs.bottom - cs.top};
  // Ancestors' client areas bound a child's drawing.
  RECT lim{0, 0, surf->cx, surf->cy};
  // Stepping to the parent first leaves out the window itself and includes the top-level one. For
  // a top-level window the loop does not run.
  for (HWND p = hwnd; p != top && p;) {
    p = GetParent(p);
    if (!p) break;
    RECT pc = client_on_screen(p);
    lim = RECT{std::max(lim.left, pc.left - tr.left), std::max(lim.top, pc.top - tr.top),
               std::min(lim.right, pc.right - tr.left), std::min(lim.bottom, pc.bottom - tr.top)};
  }
  if (update) {
    RECT u = *update;
    // The update rectangle is mirrored along x: in a client area 300 wide, 10..40 becomes
    // 260..290.
    if (GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) u = RECT{dc->size.cx - u.right, u.top, dc->size.cx - u.left, u.bottom};
    lim = RECT{std::max(lim.left, u.left + dc->origin.x), std::max(lim.top, u.top + dc->origin.y),
               std::min(lim.right, u.right + dc->origin.x), std::min(lim.bottom, u.bottom + dc->origin.y)};
  }
  dc->limited = true;
  dc->limit = lim;
  // Children show over their parent: its drawing leaves their rectangles alone.
  struct Holes {
    HWND parent;
    RECT top;
    std::vector<RECT>* out;
  } holes{hwnd, tr, &dc->holes};
  EnumChildWindows(
      hwnd,
      [](HWND c, LPARAM p) -> BOOL {
        // The callback can capture nothing, so its state arrives through the LPARAM.
        auto* h = reinterpret_cast<Holes*>(p);
        RECT r;
        // The enumeration also visits deeper descendants; only direct children count, as they
        // cover their own children's area.
        if (GetParent(c) == h->parent && (GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE) && GetWindowRect(c, &r) && r.left < r.right &&
            r.top < r.bottom)
          h->out->push_back(RECT{r.left - h->top.left, r.top - h->top.top, r.right - h->top.left, r.bottom - h->top.top});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&holes));
  if (GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) dc->st.layout = LAYOUT_RTL;
  dc->st.bitmap = surf;
  dc->st.brush = stock_brush(WHITE_BRUSH);
  dc->st.pen = stock_pen(BLACK_PEN);
  for (Obj* o : {static_cast<Obj*>(surf), static_cast<Obj*>(dc->st.brush), static_cast<Obj*>(dc->st.pen)}) ++o->selected;
  add(dc);
  return reinterpret_cast<HDC>(dc);
}

}  // namespace winp::gdi

namespace winp::ui {

// Returns false when the window has no surface yet, with both outputs untouched. Rows are packed
// without stride padding and the top byte of each pixel is cleared.
bool window_pixels(HWND top, std::vector<uint32_t>& out, SIZE& size) {
  std::lock_guard<std::mutex> l(winp::gdi::g_mu);
  auto it = winp::gdi::surfaces().find(top);
  if (it == winp::gdi::surfaces().end()) return false;
  const winp::gdi::Bitmap* b = it->second;
  size = SIZE{b->cx, b->cy};
  out.resize((size_t)b->cx * b->cy);
  for (LONG y = 0; y < b->cy; ++y)
    for (LONG x = 0; x < b->cx; ++x)
      out[(size_t)y * b->cx + x] = reinterpret_cast<const uint32_t*>(b->bits + (size_t)y * b->stride)[x] & 0xFFFFFF;
  return true;
}

}  // namespace winp::ui

using namespace winp::gdi;

extern "C" {

// GetDC(NULL): the screen, a DC of the desktop window.
HDC WINAPI GetDC(HWND hwnd) { return window_dc(hwnd ? hwnd : GetDesktopWindow(), nullptr); }

int WINAPI ReleaseDC(HWND, HDC hdc) {
  Dc* dc = dc_of(hdc);
  if (!dc || (!dc->hwnd && !dc->screen)) return 0;
  // Saved first, because the DC is deleted before the window is reported.
  HWND drawn = dc->hwnd;
  remove(dc);
  delete dc;
  if (drawn) screens_after_draw(top_of(drawn));
  return 1;
}

}  // extern "C"
