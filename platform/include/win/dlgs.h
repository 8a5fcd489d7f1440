// Control ids of the common dialogs, as Windows numbers them.
#pragma once

#define chx1 0x0410  // open as read-only
#define stc4 0x0443  // the folder
#define lst1 0x0460  // the folder's files of the chosen type
#define cmb1 0x0470  // the file types
#define edt1 0x0480  // the file name
#define COLOR_RED 706
#define COLOR_GREEN 707
#define COLOR_BLUE 708
#define COLOR_CURRENT 709
#define COLOR_CUSTOM1 721  // ... to 736, the custom colours
