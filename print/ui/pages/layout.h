// The layout page: orientation, pages per sheet or the poster, their order and border, the zoom,
// and the preview of the chosen layout.
#pragma once

#include "controls.h"
#include "ui_context.h"

#include <win/gdi.h>
#include <win/types.h>
#include <win/user.h>

struct LayoutPage {
  NumberField zoom;
  PlainControl pages;
  PlainControl order;
  PlainControl border;
  RadioGroup orientation;
  OptionControl landscape;
  OptionControl portrait;
  HWND zoom_tip = nullptr;
  HWND dialog = nullptr;
  // Set while the page writes the zoom box itself during its set-up.
  bool initialising = false;
  // The zoom icon's tooltip text; it must outlive the notification.
  WCHAR tip_text[1600] = {};
};

INT_PTR CALLBACK LayoutPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

// ---- the pure parts of the preview ----
struct LayoutValues {
  int multiple_up = 1;
  int page_order = 0;
  int page_border = 0;
  int mixed_orient = 0;
  int rotate = 0;
  int poster_print = 0;
  int poster_type = 0;
  int crop_marks = 0;
  int orientation = 1;  // dmOrientation as read; anything but 2 is portrait
};
// The preview's bitmap id for the values, 0 when no picture belongs to them.
int LayoutPreviewBitmap(const LayoutValues& values);

// The bitmap at (x, y) in its own size, zoomed by `zoom` percent: 1:1 at 100; else its edges
// whitened, shrunk or enlarged from the top-left corner, cut at its size, inside a black frame
// of its full size. Nothing at zoom 0 or for an unreadable bitmap.
void DrawZoomedBitmap(HDC dc, int x, int y, HBITMAP bitmap, unsigned zoom);

// The zoom box's text as an integer read through an 8-bit copy: leading blanks, then digits up
// to the first other character. False when no digit comes; a value past 32 bits comes back as
// 0xFFFFFFFF + 1, out of every range.
bool ParseZoomText(const WCHAR* text, long long* value);
