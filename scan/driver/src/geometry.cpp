/*
 * Turns a scan request into the numbers a job runs on, and maps thresholds and device errors to
 * the driver's own scale. ComputeGeometry works in steps that build on each other: pixel size
 * first, then the device window in 1/100 inch, the line and page byte counts, and last the white
 * margins. Request coordinates are in 1/1200 inch. ClipToScannable can afterwards cut the window
 * down to a given scannable area.
 */
#include "geometry.h"

#include <velkor/base/code_table.h>
#include <velkor/base/trace.h>

#include <cmath>
#include <cstdint>
#include <utility>

namespace velkor {

// The cast drops the fraction: 1.5 mm at 300 dpi is 17.7 dots and gives 17.
int MmToDots(double mm, int dpi) { return static_cast<int>(mm * dpi / 25.4); }

namespace {

int source_flag(int scanSrc, bool tellan, bool pirra, int previous) {
  switch (scanSrc) {
    case 0:
      return 0x100;
    case 1:
      return 0x200;
    case 2:
      return 0x300;
    case 3:
      return pirra ? 0x700 : tellan ? 0x600 : 0x400;
    default:
      // An unknown source keeps the flag of the previous request.
      return previous;
  }
}

// Rows or columns of `dots` at `res` in 1/100 inch, rounded up (single precision, as the device expects).
int32_t hundredths(DWORD dots, int res) {
  // Guards the division. Rounding up keeps the last pixel inside the window: 2550 dots at 300 dpi
  // give 850, and 2551 give 851.
  if (res <= 0) return 0;
  return static_cast<int32_t>(std::ceil(static_cast<float>(dots) * 100.0f / static_cast<float>(res)));
}

// A span narrower than 10 is widened by 10, towards the low edge when the high one would pass `limit`.
void widen(int32_t& lo, int32_t& hi, int32_t limit) {
  if (hi - lo >= 10) return;
  // With limit 864, a span of 860 to 864 cannot grow upwards, so it becomes 850 to 864.
  if (hi + 10 > limit) {
    lo -= 10;
  } else {
    hi += 10;
  }
}

}  // namespace

Geometry ComputeGeometry(const GeometryInput& in) {
  Geometry g;
  const uint32_t resX = static_cast<uint32_t>(in.resX), resY = static_cast<uint32_t>(in.resY);
  // A span of 10200 units at 300 dpi gives 10200 * 300 / 1200 = 2550 pixels.
  g.outWidth = (static_cast<uint32_t>(in.endX) - static_cast<uint32_t>(in.startX)) * resX / 1200;
  g.outLength = (static_cast<uint32_t>(in.endY) - static_cast<uint32_t>(in.startY)) * resY / 1200;
  // At least 96 rows are requested from the device, while outLength keeps the number the caller
  // asked for.
  g.inLength = g.outLength < 96 ? 96 : g.outLength;
  const DWORD width = g.outWidth;

  g.sourceFlag = source_flag(in.scanSrc, in.tellan, in.pirra, in.previousSourceFlag);
  g.scanType = in.colorMode == 2 || in.colorMode == 3 ? mvScanApi::e_ColorScan : mvScanApi::e_MonochromeScan;

  auto& w = g.window;
  w.l = static_cast<int32_t>(static_cast<uint32_t>(in.startX) * 100 / 1200);
  w.t = static_cast<int32_t>(static_cast<uint32_t>(in.startY) * 100 / 1200);
  // The right edge comes from the pixel width, not from endX, so window and line length agree
  // after rounding.
  w.r = w.l + hundredths(width, in.resX);
  // The device scans at resX in both directions.
  w.b = w.t + hundredths(g.inLength, in.resX);

  if (!in.pirra) {
    // The order matters: negatives go to 0, the edges are sorted, then cut to the maximum.
    // Widening comes last because the cut can collapse a window: for source 1, a left of 900 and a
    // right of 1000 both become 850, and widen then makes it 840 to 850.
    for (int32_t* e : {&w.t, &w.l, &w.b, &w.r})
      if (*e < 0) *e = 0;
    if (w.r < w.l) std::swap(w.l, w.r);
    if (w.b < w.t) std::swap(w.t, w.b);
    const bool feeder = in.scanSrc == 1 || in.scanSrc == 2 || in.scanSrc == 3;
    const int32_t maxX = feeder ? 850 : 864, maxY = feeder ? 1500 : 1169;
    for (int32_t* e : {&w.l, &w.r})
      if (*e > maxX) *e = maxX;
    for (int32_t* e : {&w.t, &w.b})
      if (*e > maxY) *e = maxY;
    widen(w.l, w.r, in.scanSrc == 1 ? 850 : 864);
    widen(w.t, w.b, in.scanSrc == 1 ? 1500 : 1169);
    g.reserved1 = 0;
  } else {
    g.reserved1 = in.idScan;
    g.customSize = in.scanCustom ? 1 : 0;
    // Converts the top edge back to rows at resX, the resolution the device uses in both
    // directions: 50 at 300 dpi is 150 rows. The product is 64-bit so that it cannot overflow.
    g.topOffsetRows = static_cast<int>(static_cast<int64_t>(w.t) * in.resX / 100);
  }

  if (in.colorMode == 2 || in.colorMode == 3) {
    // Incoming colour lines are padded to a multiple of 4 bytes and outgoing ones are not: 101
    // pixels take 304 bytes in and 303 out.
    g.lineBytesIn = (width * 3 + 3) & ~3u;
    g.lineBytesOut = g.outWidth * 3;
  } else {
    g.lineBytesIn = width;
    g.lineBytesOut = g.outWidth;
  }
  g.rawPageBytes = g.lineBytesIn * g.inLength;
  // Mode 0 leaves as 1 bit per pixel with each row rounded up to whole bytes, so 2551 pixels take
  // 319 bytes.
  g.outPageBytes = in.colorMode == 0 ? (g.lineBytesOut + 7) / 8 * g.outLength : g.lineBytesOut * g.outLength;

  SharpLen& m = g.margins;
  const bool id = in.idScan != 0;
  if (in.scanSrc != 0) {
    m.leftLen = MmToDots(1.5, in.resX);
    m.TopLen = MmToDots(2.5, in.resY);
  } else if (id) {
    m.leftLen = MmToDots(3, in.resX);
    m.TopLen = MmToDots(4, in.resY);
  } else {
    m.leftLen = MmToDots(1.5, in.resX);
    m.TopLen = MmToDots(2, in.resY);
  }
  const uint32_t xPos = (static_cast<uint32_t>(in.startX) * resX / 1200 + 3) & ~3u;
  const uint32_t yPos = static_cast<uint32_t>(in.startY) * resX / 1200;
  g.xPos = static_cast<int>(xPos);
  g.yPos = static_cast<int>(yPos);
  // The margin is measured from the page edge, so the part before the window's start is taken off.
  // At 300 dpi a margin of 17 with startX 40 (10 pixels, rounded up to 12) leaves 5, and a start
  // beyond the margin leaves 0.
  m.leftLen = xPos > static_cast<uint32_t>(m.leftLen) ? 0 : m.leftLen - static_cast<int>(xPos);
  m.TopLen = yPos > static_cast<uint32_t>(m.TopLen) ? 0 : m.TopLen - static_cast<int>(yPos);
  if (in.scanSrc != 0) {
    m.rightLen = MmToDots(1.5, in.resX);
    m.buttomLen = MmToDots(1.5, in.resY);
  } else if (id) {
    m.rightLen = MmToDots(3, in.resX);
    m.buttomLen = MmToDots(4, in.resX);
  } else {
    m.rightLen = 0;
    m.buttomLen = 0;
  }
  if (in.pirra) {
    m.leftLen = m.rightLen = MmToDots(1.5, in.resX);
    m.TopLen = m.buttomLen = MmToDots(1.5, in.resY);
  }
  // Comes last so that it replaces all the margins set above, without taking off the start
  // position. Edges are in tenths of a millimetre: 50 at 300 dpi gives 15000 / 254 = 59 pixels.
  if (in.fillHole.enable == 1) {
    m.leftLen = in.resX * in.fillHole.left / 254;
    m.TopLen = in.resY * in.fillHole.top / 254;
    m.rightLen = in.resX * in.fillHole.right / 254;
    m.buttomLen = in.resY * in.fillHole.bottom / 254;
  }
  return g;
}

void ClipToScannable(mvScanApi::AspRect& window, const mvScanApi::AspRect& scannable) {
  if (window.r > scannable.r) {
    DebugPrint("scan window right(%d) greater than scannable right(%d)", window.r, scannable.r);
    window.r = scannable.r;
  }
  if (window.b > scannable.b) {
    DebugPrint("scan window bottom(%d) greater than scannable bottom(%d)", window.b, scannable.b);
    window.b = scannable.b;
  }
}

int RemapThreshold(int t, int T) {
  // -1 passes through unchanged, and a non-positive T would break the division below.
  if (t == -1 || T <= 0) return t;
  // Moves T to 183 with a separate slope on each side. For T = 100, t = 50 gives 92, 100 gives 183
  // and 150 gives 210; 255 would give 268 and is cut to 255.
  int r = t <= T ? 183 - (T - t) * 183 / T : (t - T) * (T + 1) / 183 + 183;
  return r < 0 ? 0 : r > 255 ? 255 : r;
}

// The table has no row for 0, so callers pass only real error codes.
int DevErrToAPPErr(int devErr) {
  using namespace mvScanApi;
  static const CodeRow kRows[] = {
      {kErrNotOpen, Velkor_STATUS_UNCONNECT},
      {kErrRead, Velkor_STATUS_UNCONNECT},
      {kErrCancelled, Velkor_STATUS_CANCELLED},
      {kErrBusy, Velkor_STATUS_DEVICE_BUSY},
      {kErrJam, Velkor_STATUS_JAMMED},
      {kErrStatus8, Velkor_STATUS_DEVICE_STATUS8},
      {14, Velkor_STATUS_DEVICE_ERROR14},  // a number the device library never sets itself
      {kErrAbort4, Velkor_STATUS_INVALID_STATE},
      {kErrTimeout, Velkor_OverTime},
      {kErrNoPaper, Velkor_STATUS_NO_DOCS},
      {kErrStatus9, Velkor_STATUS_DEVICE_STATUS9},
      {kErrHandshake, Velkor_STATUS_HANDSHAKE_FAILED},
      {23, Velkor_STATUS_PAGE_FILE_FAILED},  // likewise
      {kErrStatus10, Velkor_STATUS_DEVICE_STATUS10},
  };
  const int s = map_code(kRows, devErr, Velkor_STATUS_IO_ERROR);
  DebugPrint("CTScanner:: DevErrToAPPErr: iDevErr = %d, iErr = %d", devErr, s);
  return s;
}

}  // namespace velkor
