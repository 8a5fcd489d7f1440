// ASP, the default family's device protocol: the records that cross the wire
// (32-bit words in network order), the command and packet codes, and the
// translation of reply statuses and abort causes to the device library's
// error numbers.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>

namespace mvScanApi {

constexpr DWORD kAspSignature = 0x41535001;  // "ASP" 0x01 on the wire

struct AspHeader {
  DWORD Signature;
  DWORD Command;  // command code, or the packet type from the device
  DWORD Param1;
  DWORD Param2;
  DWORD Status;
  DWORD DataLength;  // payload bytes after the header
  DWORD Reserved[2];
};
static_assert(sizeof(AspHeader) == 32 && offsetof(AspHeader, Command) == 4 &&
              offsetof(AspHeader, Param1) == 8 && offsetof(AspHeader, Param2) == 12 &&
              offsetof(AspHeader, Status) == 16 && offsetof(AspHeader, DataLength) == 20 &&
              offsetof(AspHeader, Reserved) == 24);

struct AspRect {
  int32_t t, l, b, r;  // 1/100 inch
};

struct ScanSettings {
  int32_t Gamma = 21;
  int32_t Brightness = 6;
  int32_t Contrast = 6;
  int32_t Resolution = 600;
  int32_t XScaleNum = 1;
  int32_t XScaleDen = 1;
  int32_t YScaleNum = 1;
  int32_t YScaleDen = 1;
  int32_t Sharp = 0;
  int32_t Smooth = 0;
  int32_t BitsPerPixel = 8;
  int32_t reserved1 = 0;
  int32_t CustomSize = 0;
  int32_t RemoteScan = 0;
  int32_t SourceFlags = 0;
  int32_t DataType = 2;  // e_Planar
  AspRect ScanWindow{0, 0, 1100, 850};
  AspRect ScannableArea{0, 0, 1500, 850};
  int32_t ScanType = 1;  // e_ColorScan
};
static_assert(sizeof(ScanSettings) == 100 && offsetof(ScanSettings, Resolution) == 12 &&
              offsetof(ScanSettings, XScaleNum) == 16 && offsetof(ScanSettings, Sharp) == 32 &&
              offsetof(ScanSettings, BitsPerPixel) == 40 && offsetof(ScanSettings, SourceFlags) == 56 &&
              offsetof(ScanSettings, DataType) == 60 && offsetof(ScanSettings, ScanWindow) == 64 &&
              offsetof(ScanSettings, ScannableArea) == 80 && offsetof(ScanSettings, ScanType) == 96);

enum { e_MonochromeScan = 0, e_ColorScan = 1, ScanThroughCopy = 2 };
enum { e_JpegData = 15 };
// A Pirra A3 page sent as records (a DataBlockInfo, then its bytes) in place of a JPEG stream.
enum { e_RecordData = 14 };

struct ScanDataHeader {
  DWORD DataType;
  DWORD RowNumber;
  DWORD NumberOfRows;
  DWORD BytesPerPixelPerColor;
  DWORD PixelsPerRow;
  DWORD PixelsPerRowPadded;
};
static_assert(sizeof(ScanDataHeader) == 24 && offsetof(ScanDataHeader, RowNumber) == 4 &&
              offsetof(ScanDataHeader, PixelsPerRowPadded) == 20);

// Packet types (device to host).
enum AspPacket : DWORD {
  e_AbortScanJob = 4,
  e_ScanImageData = 5,
  e_StartJob = 9,
  e_StartSheet = 10,
  e_StartPage = 11,
  e_EndJob = 12,
  e_EndSheet = 13,
  e_EndPage = 14,
  e_NewScanPage = 24,
  e_StartMannalDuplexWait = 27,
  e_EndMannalDuplexWait = 28,
};

// Commands (host to device).
enum AspCommand : DWORD {
  e_Lock = 0,
  e_Unlock = 1,
  e_StartScanJob = 2,
  e_CancelScanJob = 3,
  e_GetScanJobSettings = 6,
  e_SetScanJobSettings = 7,
  e_ResetScanJobSettings = 8,
  e_PaperQuery = 15,
  e_PreScanJob = 21,
  e_NewScanPageCmd = 24,
  e_TwoConfirm = 29,
};

// The device library's error numbers (m_LastError).
enum AspError : int {
  kErrNone = 0,
  kErrNotOpen = 1,  // not open, or gone
  kErrWrite = 3,    // a command could not be written; another USB failure
  kErrRead = 4,     // a reply, header or block could not be read
  kErrSignature = 5,
  kErrRefused = 6,
  kErrProtocol = 7,
  kErrNoReceiver = 8,
  kErrCancelled = 9,
  kErrBusy = 10,
  kErrJam = 12,
  kErrStatus8 = 13,
  kErrAbort4 = 15,
  kErrArgument = 15,  // the function interface: a missing handle, record or pointer
  kErrOpen = 16,
  kErrClose = 17,
  kErrTimeout = 18,
  kErrNoPaper = 19,
  kErrAbort3 = 20,
  kErrStatus9 = 21,
  kErrHandshake = 22,
  kErrStatus10 = 24,
};

// Every word of a record between host and network order (the same swap both ways).
void swap_words(void* record, size_t bytes);

// Reply status to error number, by exchange.
int command_response_error(DWORD status);
int param_response_error(DWORD status);
int data_response_error(DWORD status);
// The cause of an e_AbortScanJob packet; 9 for a cause outside the table.
int abort_cause_error(DWORD cause);

// A header as the host builds it: all zero but these fields.
AspHeader make_header(DWORD command, DWORD param1 = 0, DWORD param2 = 0, DWORD length = 0);

}  // namespace mvScanApi
