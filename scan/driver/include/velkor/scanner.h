// Types every scanner family shares: the scanner interface behind a handle,
// the scan and adjustment parameters, the notification callback, the data
// block record and the status numbers.
#pragma once

#include <win/types.h>

#include <cstddef>

// ---- status numbers: what the exports answer; 0 is success ----
enum VelkorStatus : int {
  Velkor_STATUS_GOOD = 0,
  Velkor_STATUS_CANCELLED = 2,
  Velkor_STATUS_DEVICE_BUSY = 3,
  Velkor_STATUS_INVALID_STATE = 4,
  Velkor_STATUS_EOF = 5,
  Velkor_STATUS_JAMMED = 6,
  Velkor_STATUS_NO_DOCS = 7,
  Velkor_STATUS_DEVICE_STATUS8 = 8,
  Velkor_STATUS_IO_ERROR = 9,
  Velkor_STATUS_NO_MEMORY = 10,
  Velkor_STATUS_UNCONNECT = 12,
  Velkor_OverTime = 14,
  // Only the default family's error table gives it (device-library error 14).
  Velkor_STATUS_DEVICE_ERROR14 = 15,
  Velkor_STATUS_COMM_ERROR = 16,
  Velkor_STATUS_DEVICE_STATUS9 = 21,
  Velkor_STATUS_HANDSHAKE_FAILED = 22,
  Velkor_STATUS_AUTOFEED_NO_DOCS = 23,
  Velkor_STATUS_PUSH_NO_PAGE = 24,
  Velkor_STATUS_DISK_FULL = 26,
  Velkor_STATUS_PAGE_FILE_FAILED = 27,
  Velkor_STATUS_DEVICE_STATUS10 = 28,
};

// ---- notifications handed to the caller's callback ----
enum eScnrNotify : int {
  eScnrNotify_startjob = 2,
  eScnrNotify_startpage = 3,
  eScnrNotify_readblockinfo = 4,
  eScnrNotify_imagedata = 5,
  eScnrNotify_endpage = 6,
  eScnrNotify_startMannalDuplexWait = 7,
  eScnrNotify_endMannalDuplexWait = 8,
  eScnrNotify_endjob = 9,
  eScnrNotify_abort = 11,
};

// The caller's notification function; its result is ignored. It runs on the
// job's scan thread and must return promptly.
typedef int(WINAPI* pCallBackFun)(void* pReceiver, int message, int err, void* data);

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

// Layout of one block of image data (DataBlockInfo::DataType).
enum DataBlockType : DWORD {
  e_RGBPacked = 0,
  e_xRGBPacked = 1,
  e_Planar = 2,
  e_RedData = 3,
  e_GreenData = 4,
  e_BlueData = 5,
  e_MonoData = 6,
  e_MonoHalfPack1bpp = 7,
  e_MonoHalfPack2bpp = 8,
  e_MonoHalfPack4bpp = 9,
  e_BRGInterlaced = 10,
  e_RGBxPacked = 11,
  e_BRGInterlacedMirrored = 12,
  e_MonoDataMirrored = 13,
};

// The record that precedes each block of image data.
struct DataBlockInfo {
  DWORD DataType;
  DWORD ImageHeight;  // rows
  DWORD ImageWidth;   // pixels
  DWORD BytesPerRow;
  DWORD BytesPerColor;     // bytes of one pixel, or the colour runs of an interlaced row
  DWORD ScanBlockSize;     // bytes in the block
  DWORD DataNumberOfRows;  // rows in the block
};
static_assert(sizeof(DataBlockInfo) == 28 && offsetof(DataBlockInfo, ImageWidth) == 8 &&
              offsetof(DataBlockInfo, BytesPerColor) == 16 &&
              offsetof(DataBlockInfo, DataNumberOfRows) == 24);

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
