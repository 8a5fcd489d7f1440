// The window layer's own calls beneath the Win32 surface, for the test
// driver and tools. Not Windows API.
#pragma once

#include <win/user.h>

namespace winp::ui {

// A selection in a combo box's drop-down as a mouse makes it: CBN_DROPDOWN,
// CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP. Windows leaves the order of
// CBN_SELCHANGE and CBN_CLOSEUP open: `closeup_first` gives CBN_DROPDOWN,
// CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE. False when the index is out of range.
WINP_API bool combo_pick(HWND combo, int index, bool closeup_first = false);
// A drop-down opened and dismissed without a choice: CBN_DROPDOWN,
// CBN_SELENDCANCEL, CBN_CLOSEUP.
WINP_API bool combo_cancel(HWND combo);
// A mouse selection in a list box (LBN_SELCHANGE with LBS_NOTIFY), and a
// double click (LBN_DBLCLK after it).
WINP_API bool list_pick(HWND list, int index, bool double_click = false);

// Presses of an up-down's arrows: positive counts press the up (or right)
// arrow, negative ones the other. Each asks UDN_DELTAPOS first.
WINP_API bool spin(HWND updown, int presses);
// A trackbar's thumb dragged to `pos`: TB_THUMBTRACK, TB_THUMBPOSITION, TB_ENDTRACK.
WINP_API bool slide(HWND trackbar, int pos);

}  // namespace winp::ui
