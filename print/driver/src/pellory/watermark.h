// The printed watermark: a text or a picture rendered for the logical page and blended into it
// before pages per sheet, rotation and halftoning.
#pragma once

#include "pdev.h"

#include <win/gdi.h>
#include <win/types.h>

#include <cstddef>

namespace pellory {

// The largest picture file the renderer reads.
inline constexpr size_t kWatermarkPictureLimit = 64u << 20;

// A rendered watermark: one grey byte per canvas pixel, row y at grey + y * stride. It owns the
// device context and bitmap the bytes live in, or the buffer.
struct WatermarkCanvas {
  LONG width = 0;
  LONG height = 0;
  const BYTE* grey = nullptr;
  size_t stride = 0;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old_bitmap = nullptr;
  BYTE* owned = nullptr;
  WatermarkCanvas() = default;
  WatermarkCanvas(const WatermarkCanvas&) = delete;
  WatermarkCanvas& operator=(const WatermarkCanvas&) = delete;
  ~WatermarkCanvas();
};

// Where a BMP's parts lie, once its header passed the checks.
struct BmpLayout {
  bool core = false;  // a 12-byte header
  LONG width = 0;
  LONG height = 0;  // absolute
  int bits = 0;
  size_t header_bytes = 0;  // header and colour table, from offset 14
  size_t pixel_offset = 0;
};

// True when `data` is a whole BMP that StretchDIBits can be handed: "BM", its stored size equal to
// `size`, a header of 12 or at least 40 bytes with one plane, 1, 4, 8, 24 or 32 bits and no
// compression, a width above 0 and a usable height, its colour table and pixels inside the file.
bool CheckWatermarkBmp(const BYTE* data, size_t size, BmpLayout* out);

// Renders and blends the record's watermark into the page surface; false (the page unchanged)
// when there is none or it cannot be rendered.
BOOL ApplyWatermark(DriverPdev* pdev);
BOOL RenderTextWatermark(DriverPdev* pdev, WatermarkCanvas* canvas);
BOOL RenderImageWatermark(DriverPdev* pdev, WatermarkCanvas* canvas);
HFONT CreateWatermarkFont(HDC dc, const WCHAR* face, LONG height_input, DWORD style, LONG escapement);
// The queue's printer name into 260 characters; false when it has none or a longer one.
BOOL GetPrinterName(HANDLE printer, WCHAR* buffer);

// The blend of a rendered canvas into a page of the same size (each at its own stride).
// kind 1 text (darkness in percent), 2 picture.
void BlendWatermark(BYTE* page, size_t page_stride, const WatermarkCanvas& canvas, DWORD kind, LONG darkness,
                    BOOL transparent);

// The job's copy of the picture file goes.
void ReleaseWatermarkPicture(DriverPdev* pdev);

}  // namespace pellory
