// The advanced dialog of the layout page: toner saving, negative, turn, mirror and density.
#pragma once

#include "controls.h"

#include <win/types.h>
#include <win/user.h>

struct AdvancedDialog {
  OptionControl toner;
  OptionControl negative_box;
  OptionControl turn_box;
  OptionControl mirror_box;
  PlainControl slider;
  LONG slider_maximum = 2;
  LONG slider_minimum = 0;
  WORD toner_saving = 0;
  WORD density = 1;
  WORD negative = 0;
  WORD turn180 = 0;
  WORD mirror = 0;
  HWND dialog = nullptr;
  HWND negative_tip = nullptr;
  HWND toner_tip = nullptr;
  // The tooltip texts; they must outlive the notification.
  WCHAR tip_text[1600] = {};
};

INT_PTR CALLBACK AdvancedDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// The preview's bitmap for the three check states.
int AdvancedPreviewBitmap(int negative, int turn180, int mirror);
// The density effect on a top-down 24-bit image of `stride` bytes a row: 0 lightens by 120,
// 2 darkens by 40, anything else leaves it; the edges and white pixels stay.
void ApplyDensity(BYTE* bits, int width, int height, int stride, int density);
