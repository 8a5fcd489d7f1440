// The text and picture watermark dialogs (templates 646 and 647) that the watermark page opens
// to create or edit a watermark, and the font family list the text dialog fills its list from.
#pragma once

#include "controls.h"
#include "framework.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#include <cstdint>

#define WATERMARK_LAST_NAME_CHARS 100
#define PICTURE_LAST_NAME_CHARS 260
// A picture file larger than this is refused.
#define PICTURE_FILE_LIMIT 31457280ULL

// The text dialog's object, one per thread (the text-dialog place of the page objects).
struct TextWatermarkDialog {
  WatermarkRecord* record = nullptr;
  HWND window = nullptr;
  BYTE new_record = 0;
  NumberField offset_x;  // 1237
  NumberField offset_y;  // 1239
  NumberField angle;     // 1228
  IntSpin spin_x;        // 1238
  IntSpin spin_y;        // 1245
  IntSpin angle_spin;    // bound to the angle, attached to no control (1229 reaches it)
  TextField name;        // 1173
  TextField text;        // 1218
  PlainControl sizes;    // 1010
  PlainControl darkness; // 1393
  RadioGroup position;   // attached to 1240
  OptionControl custom;  // 1125
  OptionControl centre;  // 1240
};

// The picture dialog's object, one per thread.
struct PictureWatermarkDialog {
  WatermarkRecord* record = nullptr;
  WCHAR last_name[PICTURE_LAST_NAME_CHARS] = {};
  HWND window = nullptr;
  TextControl path;  // 1207
  TextControl name;  // 1173
};

// One face of the font family list.
struct FontFamily {
  WCHAR name[32];
  WORD type;  // 0xFA12 TrueType, 0xFA3E device
  BYTE charset;
};
#define FONT_TYPE_TRUETYPE 0xFA12
#define FONT_TYPE_DEVICE 0xFA3E

// ---- what the watermark page calls ----
// Dialog procedures; the creation parameter is a registered DialogRecord (flag 1 = edit the
// chosen watermark, 0 = create one). They end with IDOK when the record was saved, else 0.
INT_PTR CALLBACK TextWatermarkDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK PictureWatermarkDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// Opens template 646 (text) or 647 (picture) of the context's language library modally with the
// procedure above, in the library's activation context, registering the dialog record while it
// runs; DialogBoxParamW's result (IDOK when saved, 0 cancelled, -1 when it could not open).
INT_PTR OpenTextWatermarkDialog(HWND owner, UiContext* context, bool edit);
INT_PTR OpenPictureWatermarkDialog(HWND owner, UiContext* context, bool edit);
// Drops the calling thread's font family list (the page, on apply or cancel).
void FreeFontFamilyList();

// ---- the dialogs' parts ----
TextWatermarkDialog* ThreadTextWatermarkDialog();
PictureWatermarkDialog* ThreadPictureWatermarkDialog();
// The calling thread's working record.
WatermarkRecord* WorkingWatermark();

// The font families of the screen, TrueType and device faces, each name once; the thread's list
// is built on first use. Returns the count and the faces.
int EnumerateFontFamilies(const FontFamily** faces);
void FillFontList(HWND dialog, const WCHAR* face);

// A newly allocated name (free with free()) of at most 31 characters for `text`.
WCHAR* MakeWatermarkName(TextWatermarkDialog* dialog, UiContext* context, const WCHAR* text);
bool IsWatermarkNameTaken(TextWatermarkDialog* dialog, const WatermarkRecord* records, int count,
                          bool skip_same_index);
void SaveTextWatermark(TextWatermarkDialog* dialog, UiContext* context);
void SavePictureWatermark(PictureWatermarkDialog* dialog, UiContext* context, bool edit);
// 1, or -1 reserved name, -2 empty, -3 the name of another watermark.
int CheckPictureWatermarkName(PictureWatermarkDialog* dialog, UiContext* context, bool edit);
// 1, or -5 not a drive path to a .BMP file, -6 not a readable BMP file.
int CheckPicturePath(PictureWatermarkDialog* dialog);
// The answer to question 5010 for -3, else 0.
int ShowPictureError(PictureWatermarkDialog* dialog, UiContext* context, int code);
// 0 acceptable (also a file that cannot be opened), 1 empty or not a BMP file, 2 too large.
int CheckPictureFile(const WCHAR* path);
// True when the file opens, is not empty and begins with "BM".
bool IsBmpFile(const WCHAR* path);

void OnWatermarkTextChanged(TextWatermarkDialog* dialog, UiContext* context);
void OnAngleChanged(TextWatermarkDialog* dialog);
void StoreAngle(TextWatermarkDialog* dialog);
void BindTextWatermarkControls(TextWatermarkDialog* dialog, UiContext* context, bool edit);
void InitTextWatermarkDialog(HWND dialog, UiContext* context, bool edit);
void InitPictureWatermarkDialog(HWND dialog, UiContext* context, bool edit);
