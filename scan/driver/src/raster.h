// Raster helpers of the scanner families: quarter and half turns, mirroring,
// nearest-pixel scaling, fitting a page to a size and the bitmap dump.
// Pixels run top row first with p bytes per pixel; rows are tightly packed
// (w x p bytes) unless a helper says otherwise. Page buffers that FitData
// replaces are allocated with std::malloc and freed with std::free.
#pragma once

#include <cstdint>

#include <win/types.h>

namespace velkor {

// 90 degrees counter-clockwise in place: h pixels per row and w rows after,
// row i being source column w-1-i from top to bottom. Nothing happens when no
// work buffer can be had.
void RotateLeft(int w, int h, BYTE* pixels, int p);
// 90 degrees clockwise in place: row i is source column i from bottom to top.
void RotateRight(int w, int h, BYTE* pixels, int p);
// Reverses the order of the pixels of one row of `bytes` bytes.
void MirrorRow(BYTE* row, int bytes, int p);
void Rotate180(int w, int h, BYTE* pixels, int p);
// The same on a raw file of h rows of w x p bytes: 1 on success, 0 when the
// file cannot be opened for reading and writing or is shorter than the image.
int Rotate180File(int w, int h, const WCHAR* path, int p);

// Nearest-pixel scaling by delivered / requested, in place; the sizes are
// updated. The factor must be at least 1 (the result must fit the buffer):
// any other leaves the image as it is.
void ScaleImage(int requestedDpi, int deliveredDpi, int* w, int* h, BYTE* pixels, int p);

// Fits the page to the target size: a new white page of that size takes the
// page's rows (as many as both heights allow, min(width, target width) pixels
// each). Without centring the rows start at both left ends; with it they go
// (target - width) / 2 pixels in, or, for a page wider than the target, come
// from (width - target) pixels into the page's row. The old buffer is freed and
// the new one and the target size are handed back. False, with everything as
// it was, when no buffer can be had.
bool FitData(int* w, int* h, BYTE** pixels, int p, int targetW, int targetH, bool bCenterImage);

// The string in the ANSI code page, zero-terminated within `size` bytes.
void PathToAnsi(const WCHAR* text, char* buffer, int size);

// Writes the image (p 1 or 3, rows w x p bytes apart, `size` bytes of them; rows
// beyond them are written white) as a BMP file named after the local time and
// `counter` into g_strTmpPath.
void SaveImageDataToTmp(const BYTE* pixels, uint64_t size, int p, int w, int h, int dpi, int counter);

// The page's JPEG stream as "tmp_<local time>_<page>.jpg" in g_strTmpPath.
void SaveJpegDataToTmp(const BYTE* data, uint64_t size, int page);

}  // namespace velkor
