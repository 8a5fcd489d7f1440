// The paper page: paper size (the standard papers and the user's custom sizes), media type,
// paper source and, for A5, the feed orientation, with the rules that tie them together.
#pragma once

#include "controls.h"
#include "driver_devmode.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#define PAPER_LIST_TEXT_CHARS 256
#define STANDARD_PAPER_COUNT 28

struct PaperPage {
  HWND window = nullptr;
  PlainControl paper_list, media_list, source_list;
  RadioGroup feed_group;
  OptionControl feed1, feed2;
  LONG media_allowed = 1;
  LONG source_selectable = 1;
  HWND media_tooltip = nullptr, source_tooltip = nullptr, feed_tooltip = nullptr;
  WCHAR tooltip_text[520] = {};
};

INT_PTR CALLBACK PaperPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
PaperPage* ThreadPaperPage();

// The standard papers in list order: code and language string.
struct PaperEntry {
  WORD code;
  UINT string;
};
extern const PaperEntry kStandardPapers[STANDARD_PAPER_COUNT];

// A stored custom paper as the list shows it: the name (read within its room, whatever the file
// holds) and "(w × l unit)"; false for a record the list leaves out (a code outside 288..351).
bool CustomPaperListText(const CustomPaperRecord& record, bool decimal_comma, const WCHAR* millimetres,
                         const WCHAR* inches, WCHAR out[PAPER_LIST_TEXT_CHARS]);
// dmPaperWidth and dmPaperLength (tenths of a millimetre) of a stored record; false when its
// unrounded sizes are not finite or lie outside what a paper can be.
bool CustomPaperTenths(const CustomPaperRecord& record, SHORT* width, SHORT* length);

// The paper rules.
bool IsHandFedPaper(int code);
bool IsEnvelopePaper(int code);
bool IsBookletPaper(int code);
// The source list may be chosen for this paper.
bool IsSourceSelectablePaper(int code);
// Two-sided printing on plain paper is allowed for this paper.
bool PaperAllowsDuplex(int code);
