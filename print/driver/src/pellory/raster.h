// The raster pipeline of a sheet (effects, duplex orientation, placement, the test-chart tweak)
// and the grey-image primitives it and the page layouts use; halftoning is in halftone.h.
#pragma once

#include "pdev.h"

#include <win/types.h>

namespace pellory {

void ApplyPageEffects(DriverPdev* pdev);
void OrientForDuplexSide(DriverPdev* pdev, SIZEL* image, SIZEL* paper);
void PlaceZoomedPage(const DriverPdev* pdev, LONG sent_width, LONG sent_height, SIZEL image, BYTE* target);
// Thickens the dots of the test chart's fine area when the page is the chart. Only one-bit
// bitmaps are looked at: a 1200-dpi sheet is left alone.
void AdjustTestChart(BYTE* bitmap, LONG width, LONG height, LONG print_quality);

BOOL RotateQuarter(BYTE* image, LONG width, LONG height, BOOL clockwise);
BOOL RotateHalf(BYTE* image, LONG width, LONG height);
BOOL MirrorRows(BYTE* image, LONG width, LONG height);
BOOL InvertImage(BYTE* image, size_t count);
BOOL LightenImage(BYTE* image, size_t count, LONG amount);
BOOL CentreRows(const BYTE* source, LONG row_bytes, LONG rows, BYTE* target, LONG target_rows);
BOOL CentreColumns(const BYTE* source, LONG row_bytes, LONG rows, BYTE* target, LONG target_row_bytes);
BOOL DrawCellBorder(BYTE* image, LONG width, LONG height, LONG inset, LONG thickness, LONG style, BYTE value);

}  // namespace pellory
