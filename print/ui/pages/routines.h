// Small routines the pages and dialogs share: help, message boxes, the file-open dialog, names
// and the paper and media rows.
#pragma once

#include "controls.h"
#include "ui_context.h"

#include <win/commctrl.h>
#include <win/types.h>
#include <win/user.h>

// The language's help file on `topic`; always 1.
int ShowContextHelp(HWND window, DWORD topic);

// The message-box family. Each takes the context explicitly: no member reads an owner's user
// data, so none can take one kind of record for another. The result is MessageBoxW's.
int ShowMediaWarning(HWND owner, const UiContext* context, DWORD media);
int ShowDuplexPosterWarning(HWND owner, const UiContext* context);
int ShowWarning6019(HWND owner, const UiContext* context);
int ShowWarningByKind(HWND owner, const UiContext* context, int kind);
int ShowWarning2067(HWND owner, const UiContext* context);
int ShowWarning(HWND owner, const UiContext* context, UINT string_id);
int ShowError(HWND owner, const UiContext* context, UINT string_id);
int ShowQuestion(HWND owner, const UiContext* context, UINT string_id);

// `filter` as for GetOpenFileNameW; `path` holds the initial folder and gets the chosen file
// (at most 255 characters: a longer one is refused). 1 when a file was chosen, else 0.
int BrowseForFile(HWND owner, WCHAR path[256], const WCHAR* filter);

// 0 → automatic (7), 1 → manual (4), 2 → upper (1); anything else leaves the source alone.
void SetSourceFromTray(int tray, UiContext* context);
// Language string 5005 into `buffer` of 130 characters; its length, 0 without a context.
int LoadModifiedName(WCHAR buffer[130], const UiContext* context);
// True when `text` is the language's "<New>" watermark name (string 5025).
bool IsNewWatermarkName(const WCHAR* text, const UiContext* context);
bool IsValidFavoriteName(const WCHAR* text);
void StripInvalidNameChars(WCHAR* text);

// The rows of the paper page's per-paper and per-media tables.
class PaperMediaIndex : public UiObject {
 public:
  explicit PaperMediaIndex(const UiContext* context);
  // -1 for a code with no row, codes outside 0..511 included.
  int PaperRow(int paper) const;
  int MediaRow(int media) const;

 private:
  const UiContext* context_;
  short paper_[512];
  short media_[512];
};

// ---- owner-drawn combo items and pictures ----
// The item height at the screen's vertical resolution: 12 points, at least 16 pixels.
void MeasureComboItem(HWND dialog, MEASUREITEMSTRUCT* measure);
// One item of an owner-drawn combo box, with an optional picture and a text that replaces the
// list's own when not empty.
void DrawComboItem(const DRAWITEMSTRUCT* draw, HBITMAP bitmap, const WCHAR* text);
// The whole bitmap stretched into `rect`; the key colour does not change the picture. 1.
int StretchMaskedBitmap(HDC dc, HBITMAP bitmap, const RECT* rect, COLORREF key);

// ---- information icons and tooltips ----
// Icon 1077 of the bitmap library at 18 x 18 into the static control, which is hidden.
void InitWarningIcon(HWND dialog, int control_id, const UiContext* context);
// A tooltip for the control, its text asked by TTN_GETDISPINFOW.
HWND CreateToolTip(HWND dialog, int control_id, const UiContext* context);
// While the control is enabled: the tooltip's text asked again.
void ShowControlToolTip(HWND dialog, HWND tooltip, int control_id);
// The answer to TTN_GETDISPINFOW: `text` of any length through lpszText; the buffer must outlive
// the notification (the page's own).
void AnswerToolTip(NMTTDISPINFOW* info, const WCHAR* text);
// Empties combo box 1046 and fills it with the language strings of the pairs (id, item data).
void FillComboFromStringIds(HWND dialog, int count, const UINT* pairs, const UiContext* context);
