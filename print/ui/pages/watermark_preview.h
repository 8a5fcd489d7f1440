// The small picture of a page with its watermark that the watermark page and its two dialogs
// draw: text with its font, angle, grey and frame, or a greyed picture, placed or tiled.
#pragma once

#include "driver_devmode.h"

#include <win/gdi.h>
#include <win/types.h>
#include <win/user.h>

#include <cstddef>
#include <cstdint>

// Control sizes the watermark page gives its two previews.
#define WATERMARK_PREVIEW_PORTRAIT_W 117
#define WATERMARK_PREVIEW_PORTRAIT_H 163
#define WATERMARK_PREVIEW_LANDSCAPE_W 155
#define WATERMARK_PREVIEW_LANDSCAPE_H 119
// The largest picture file the preview reads.
#define WATERMARK_PICTURE_MAX_BYTES (64u << 20)
// The frame drawn around the page.
#define WATERMARK_PREVIEW_FRAME 0x646464

// Draws the preview of `record` (the caller's copy) into the control and validates it.
void PaintWatermarkPreview(HWND control, const WatermarkRecord& record);

// Text drawing and the dispatch to pictures into `dc`, inside `area`; moves `inset` by the frame
// width. Changes only the record's Color (to black for a darkness past 3).
void DrawWatermarkPreview(HDC dc, POINT* inset, const RECT& area, WatermarkRecord* record);

// Draws the record's picture into `area`; false when the file could not be loaded.
bool DrawPictureWatermark(HDC dc, const RECT& area, const WatermarkRecord& record);

// Centres a picture scaled to pw x ph on the destination rectangle (the area on entry) and
// clips both rectangles: edges inside the area move the destination, edges outside cut the
// source (0, 0, picture width, picture height on entry).
void FitPictureRect(RECT* destination, RECT* source, float pw, float ph);

// Lightens the bytes of a 24-bit picture in place through the 256-entry table below.
void LightenPicture(const BITMAPINFOHEADER* header, BYTE* pixels);
// min(255, v^0.3125 / (255^0.3125 / 255)) for every byte value.
const BYTE* LightenTable();

// A font of `tenths` of a point in `face` with escapement `escapement` (tenths of a degree);
// style bits: 1 bold, 2 italic, 4 underline, 8 strike-out.
HFONT CreatePreviewFont(HDC dc, const WCHAR* face, int tenths, int style, int escapement);

// ---- the parts the drawing is made of, for the tests ----

// The font height in tenths of a point for a font size and the context's dots per inch.
int PreviewFontTenths(int font_size, int dpi_x);
// Angle in degrees to the escapement in tenths of a degree, 0..3599.
int PreviewEscapement(int angle);
// The text colour of a darkness (black past 3).
COLORREF PreviewDarknessColour(int darkness);

// A picture file as the preview accepts it: a regular file of at most the limit above whose BMP
// header and pixel bytes are consistent. The bytes are left in `out` (malloc'ed) on success.
struct CheckedPicture {
  BYTE* bytes = nullptr;
  size_t size = 0;
  BITMAPINFOHEADER info{};               // the header's values (a short header's too), aligned
  const BYTE* header_bytes = nullptr;    // the header inside the bytes, at offset 14
  const BYTE* pixels = nullptr;              // inside bytes
  int width = 0;
  int height = 0;  // absolute value
};
bool LoadCheckedPicture(const WCHAR* path, CheckedPicture* out, size_t limit = WATERMARK_PICTURE_MAX_BYTES);
// The same checks on bytes in memory (out->bytes is not set).
bool CheckPictureBytes(const BYTE* bytes, size_t size, CheckedPicture* out);
void FreeCheckedPicture(CheckedPicture* picture);
// The picture as a bitmap, or null; loaded through the checks above.
HBITMAP LoadPreviewPicture(const WCHAR* path);

// A bounded copy of a fixed-size character field: at most `capacity - 1` characters and a NUL.
void CopyBoundedText(WCHAR* out, const WCHAR* field, size_t capacity);
size_t BoundedLength(const WCHAR* field, size_t capacity);
