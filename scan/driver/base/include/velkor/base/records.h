// The records the driver and its device library share: the status numbers
// the exports answer, the notifications and the callback that carries them,
// and the record that precedes each block of image data.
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
