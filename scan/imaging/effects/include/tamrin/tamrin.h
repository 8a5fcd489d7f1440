// The image-effect library's exports with their exact signatures. The library
// and every caller that looks the exports up by name include this one header,
// so that an ImageInfo travels the same way on both sides of the call (one
// record by value) and each integer argument keeps its place.
//
// Results: 0 success (also when there was nothing to do), 1 a bad argument
// with the buffers untouched; the two setters return what they were given.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>

// The image descriptor, always passed by value and followed by the pixel pointer.
struct ImageInfo {
  int32_t iHeight;        // rows in the buffer
  int32_t iLineBytes;     // bytes from one row to the next
  int32_t iWidth;         // pixels per row
  int32_t iBitsPerPixel;  // 1, 8 or 24 (32 for rotation)
  int32_t iStartLine;     // page row of the buffer's first row: the halftone screen's row phase
  int32_t iResolution;    // dpi; only the halftone exports read it
};
static_assert(sizeof(ImageInfo) == 24 && offsetof(ImageInfo, iBitsPerPixel) == 12 &&
              offsetof(ImageInfo, iResolution) == 20);

// What GetHistogramData adds its counts to (the caller clears it first).
struct HistogramResult {
  int32_t first[256];   // counts of each pixel's first byte
  int32_t second[256];  // second byte
  int32_t third[256];   // third byte
  int32_t level[256];   // (first + second + third) / 3
  double mean[4];       // level, first, second, third
  double median[4];
  double stddev[4];
  int32_t pixels;       // height x width
};
static_assert(offsetof(HistogramResult, mean) == 4096 && offsetof(HistogramResult, median) == 4128 &&
              offsetof(HistogramResult, stddev) == 4160 && offsetof(HistogramResult, pixels) == 4192);

#ifdef TAMRIN_BUILD
#define TAMRIN_API WIN_EXPORT
#else
#define TAMRIN_API extern "C"
#endif

// ---- process-wide settings ----
// Byte order of 24-bit pixels (1 when loaded).
TAMRIN_API int WINAPI SetRGBorder(int order);
// Non-zero: ChangeGamma gives 24-bit images the grey pre-curve (0 when loaded).
TAMRIN_API int WINAPI SetGrayPreviewFlag(int flag);

// ---- adjustments, in place ----
TAMRIN_API int WINAPI Change_BrightAndConsent(ImageInfo info, BYTE* data, int brightAll, int brightR,
                                              int brightG, int brightB, int contrastAll, int contrastR,
                                              int contrastG, int contrastB);
TAMRIN_API int WINAPI ChangeGamma(ImageInfo info, BYTE* data, float gamma);
TAMRIN_API int WINAPI ColorCurse_Ajust(ImageInfo info, BYTE* data, int curveAll, int curveR, int curveG,
                                       int curveB);
TAMRIN_API int WINAPI Descreen(ImageInfo info, BYTE* data);
TAMRIN_API int WINAPI CorrectFading(ImageInfo info, BYTE* data, int level);
TAMRIN_API int WINAPI Curve_BrightAndConsent(int brightness, int contrast, BYTE* table);

// ---- 8-bit grey to 1 bit per pixel; source and destination may be one buffer ----
TAMRIN_API int WINAPI ChangeThreshold(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData,
                                      int threshold);
// The low byte of `screen` equal to 1 selects the second screen.
TAMRIN_API int WINAPI ChangeHalftone(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData, int screen);

// ---- previews of 24-bit images, in place ----
TAMRIN_API int WINAPI ChangeToGray_Preview(ImageInfo info, BYTE* data);
TAMRIN_API int WINAPI Theashold_Preview(ImageInfo info, BYTE* data, int threshold);
TAMRIN_API int WINAPI Halftone_Preview(ImageInfo info, BYTE* data);

// ---- histogram, resize, rotation ----
TAMRIN_API int WINAPI GetHistogramData(HistogramResult* out, ImageInfo info, BYTE* data);
TAMRIN_API int WINAPI ChangeSize(ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData);
// Angle 90 (counter-clockwise), 180 or 270 (clockwise) into a separate destination.
TAMRIN_API int WINAPI RotationImg(int angle, ImageInfo src, BYTE* srcData, ImageInfo dst, BYTE* dstData);
