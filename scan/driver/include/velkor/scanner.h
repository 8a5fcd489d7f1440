// Types every scanner family shares: the scanner interface behind a handle
// and the scan and adjustment parameters; the status numbers, the
// notification callback and the data block record are the base's, which the
// device library shares.
#pragma once

#include <velkor/base/records.h>
#include <win/types.h>

#include <cstddef>

// ---- scan sources ----
enum : int {
  SCANSRC_FLATBED = 0,
};

// Colour mode 3: 24-bit colour without the adjustment chain (0 one bit per
// pixel, 1 8-bit grey, 2 24-bit colour).
enum : int {
  COLORTYPE_PREVIEW = 3,
};

// The nine values of Velkor_SetScanParameter, in their order.
struct ScanParameters {
  int resX;  // dots per inch
  int resY;
  int colorMode;  // 0 one bit, 1 grey, 2 colour, COLORTYPE_PREVIEW
  int startX;     // scan window, 1/1200 inch
  int startY;
  int endX;
  int endY;
  int reserved;  // read by no family
  int scanSrc;   // SCANSRC_FLATBED, 1 to 3 the feeder modes (3 two-sided)
};
static_assert(sizeof(ScanParameters) == 36 && offsetof(ScanParameters, colorMode) == 8 &&
              offsetof(ScanParameters, endY) == 24 && offsetof(ScanParameters, scanSrc) == 32);

// What Velkor_SetScanParameterAdj stores; each group of four is all channels,
// red, green, blue.
struct ImageAdjustParameters {
  int iBright[4];
  int iContrast[4];
  int Curver[4];
  int iGamma;     // gamma times ten; 10 leaves the image unchanged
  int Threshold;  // one-bit output: 0 to 255, or -1 for halftone
  int iDescreen;  // 0 off
  int iFade;      // fading correction level 0 to 3
};
static_assert(sizeof(ImageAdjustParameters) == 64 && offsetof(ImageAdjustParameters, iContrast) == 16 &&
              offsetof(ImageAdjustParameters, Curver) == 32 &&
              offsetof(ImageAdjustParameters, iGamma) == 48 &&
              offsetof(ImageAdjustParameters, Threshold) == 52 &&
              offsetof(ImageAdjustParameters, iFade) == 60);

// The scanner object behind a handle. Every family derives from it directly;
// the declaration order is the slot order (0 the deleting destructor to 19),
// and the families append their own operations after slot 19.
class IScanner {
 public:
  virtual ~IScanner() = default;           // 0
  virtual int Open(const char* name) = 0;  // 1
  virtual int Close() = 0;                 // 2
  virtual int LockDevice() = 0;            // 3
  virtual int UnlockScanner() = 0;         // 4
  virtual int SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                               int reserved, int scanSrc) = 0;             // 5
  virtual int GetScanParameter(int* pixelsPerLine, int* totalLines) = 0;   // 6
  virtual int StartScan() = 0;                                             // 7
  virtual int AbortScan() = 0;                                             // 8
  virtual int SetContinueFlag(bool flag) = 0;                              // 9
  virtual int GetLastError() = 0;                                          // 10
  virtual int ReadScanData(BYTE* buffer, int length, int* bytesRead) = 0;  // 11
  virtual int SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
                                  int threshold, int descreen, int fade) = 0;  // 12
  virtual int CancelScan() = 0;                                                // 13
  virtual int GetNextPushStatus() = 0;                                         // 14
  virtual int GetADFStatus() = 0;                                              // 15
  virtual int SetCallBackFun(pCallBackFun fn, void* pReceiver) = 0;            // 16
  virtual int GetCurScanLineNum(int* current, int* total) = 0;                 // 17
  virtual int GetCurTransferSize(int* current, int* total) = 0;                // 18
  virtual int IsDocumentInFeeder() = 0;                                        // 19
};

// An opaque handle: a live scanner object owned by the open export that made
// it, until Velkor_Close destroys it.
typedef IScanner* ScannerHandle;
