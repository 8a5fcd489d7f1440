// The one plain look the standard and common controls paint themselves in: the drawing pieces
// they share, the colours their parents choose (WM_CTLCOLOR*) and owner drawing.
#pragma once

#include <win/gdi.h>
#include <win/user.h>

#include <string>

namespace winp::user::paint {

// A paint DC of the control with its font selected; restores the DC at scope end.
class Canvas {
 public:
  explicit Canvas(HWND h);
  ~Canvas();
  HDC dc() const { return dc_; }
  const RECT& client() const { return client_; }
  explicit operator bool() const { return dc_ != nullptr; }

 private:
  HWND h_;
  PAINTSTRUCT ps_{};
  HDC dc_ = nullptr;
  int saved_ = 0;
  RECT client_{};
};

// The font a control draws with: WM_SETFONT's, else the system font.
HFONT font_of(HWND h);
// Asks the parent for the control's background (msg is a WM_CTLCOLOR* code) after setting the
// default colours on the DC; the system brush when the parent gives none.
HBRUSH background(HWND ctl, HDC dc, UINT msg);

void fill(HDC dc, const RECT& r, COLORREF c);
void fill(HDC dc, const RECT& r, HBRUSH b);
void frame(HDC dc, const RECT& r, COLORREF c, int width = 1);
// Text in the DC's current colours, transparent over what is there.
void text(HDC dc, const std::u16string& s, RECT r, UINT format);
// A filled triangle pointing up, down, left or right ('u', 'd', 'l', 'r') within r.
void arrow(HDC dc, const RECT& r, char dir, COLORREF c);
// A bitmap drawn at (x, y) in its own size, clipped by the DC.
void bitmap(HDC dc, HBITMAP bm, int x, int y);
bool bitmap_size(HBITMAP bm, SIZE& out);

// Sends WM_DRAWITEM to the control's parent; true when the parent drew.
bool owner_draw(HWND ctl, HDC dc, UINT type, UINT item, UINT action, UINT state, const RECT& rc, ULONG_PTR data);

// The buttons' and statics' painting (their state kept in window slots by controls.cpp).
void button(HWND h, LONG_PTR check, HBITMAP image, bool pressed);
void static_control(HWND h, HBITMAP image);

}  // namespace winp::user::paint
