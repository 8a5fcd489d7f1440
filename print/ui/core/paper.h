// The paper sizes this driver offers, and the lookup of a paper's size by its code.
#pragma once

#include "driver_devmode.h"

#include <win/types.h>

#define PAPER_TABLE_ROWS 28
#define SHORT_PAPER_TABLE_ROWS 11
#define PAPER_MARGIN 95

// One paper: code, then portrait width, length and four margins, then the same for landscape;
// sizes in 600-dpi pixels.
struct PaperRow {
  SHORT code;
  SHORT width, length;
  SHORT margins[4];
  SHORT landscape_width, landscape_length;
  SHORT landscape_margins[4];
};
static_assert(sizeof(PaperRow) == 26);

extern const PaperRow PaperTable[PAPER_TABLE_ROWS];
// The basic page's preview papers; only the first seven values of a row are read.
extern const PaperRow ShortPaperTable[SHORT_PAPER_TABLE_ROWS];

// Width, length and four margins of a paper code into out[6]. A custom code (288 and up) is looked
// up only when `lookup` is not null, else and when unknown it has A4's size. An unknown standard
// code leaves `out` as it was. Always 0.
int GetPaperSize(const void* lookup, DWORD code, DWORD unused, WORD out[6], BOOL short_table);

// The stored custom paper with this code, left in `out`; true when one was found.
bool FindCustomPaper(DWORD code, CustomPaperRecord* out);

// Where FindCustomPaper finds the stored custom papers. The settings file installs its custom
// paper store here; without one no custom paper is known.
using CustomPaperSource = bool (*)(DWORD code, CustomPaperRecord* out);
void SetCustomPaperSource(CustomPaperSource source);

// A paper row's size in tenths of a millimetre, rounded.
SHORT PixelsToTenthsMm(int pixels);
