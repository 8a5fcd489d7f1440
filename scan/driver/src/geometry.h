// The default family's scan geometry: what a scan window and resolution make
// of the image sizes, the device's window, the white margins and the source
// flag; the threshold remap of the A3 modes; the device-library error table.
#pragma once

#include "effects.h"

#include <velkor/base/values.h>
#include <velkor/device/asp.h>

namespace velkor {

// What SetScanParameter works from.
struct GeometryInput {
  int resX = 0, resY = 0, colorMode = 0;
  int startX = 0, startY = 0, endX = 0, endY = 0;  // 1/1200 inch
  int scanSrc = 0;
  bool tellan = false;
  bool pirra = false;
  int idScan = 0;      // g_nIDScan
  int scanCustom = 0;  // g_nScanCustom
  FillHole fillHole;
  int previousSourceFlag = 0;  // kept for a scanSrc outside the table
};

struct Geometry {
  DWORD outWidth = 0;   // pixels the caller receives per row (also the input width)
  DWORD outLength = 0;  // rows the caller receives
  DWORD inLength = 0;   // raw rows per page, at least 96
  DWORD lineBytesIn = 0;
  DWORD lineBytesOut = 0;
  DWORD rawPageBytes = 0;
  DWORD outPageBytes = 0;
  mvScanApi::AspRect window{};  // 1/100 inch
  int sourceFlag = 0;
  int scanType = 0;
  int reserved1 = 0;
  int customSize = 0;  // meaningful in Pirra mode only
  int topOffsetRows = 0;
  int xPos = 0, yPos = 0;
  SharpLen margins{};
};

Geometry ComputeGeometry(const GeometryInput& in);

// Pixels (or rows) of `mm` millimetres at `dpi`, truncated.
int MmToDots(double mm, int dpi);

// The A3 modes' threshold remap around the default threshold; -1 stays.
// A default of 0 or below cannot be remapped around: the threshold is kept.
int RemapThreshold(int threshold, int defaultThreshold);

// The scanner status for a device-library error.
int DevErrToAPPErr(int devErr);

// The device's window cut to what the device can scan (outside Pirra mode).
void ClipToScannable(mvScanApi::AspRect& window, const mvScanApi::AspRect& scannable);

}  // namespace velkor
