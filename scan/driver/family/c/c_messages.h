// The C family's wire records: the 4-byte request, the 8-byte response and
// the 160-byte settings record, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

// Command ids of the request's first byte.
enum : uint8_t {
  CCmd_NextSheet = 0x12,
  CCmd_Lock = 0x20,
  CCmd_SetScanInfo = 0x21,
  CCmd_Cancel = 0x22,
  CCmd_Unlock = 0x30,
  CCmd_46 = 0x46,
  CCmd_52 = 0x52,
};

// Response kinds (byte 0).
enum : uint8_t {
  CRsp_Status = 0x53,  // 'S'
  CRsp_Data = 0x54,    // 'T'
};

// Device statuses of an 'S' response (byte 1, signed).
enum : int {
  CDev_Done = 0,
  CDev_Stopped = 1,
  CDev_NotYet = 2,
  CDev_Error = 15,
  CDev_BusyDetail = 2,  // the error detail of a busy device
};

struct CRequest {
  uint8_t bytes[4];
};
static_assert(sizeof(CRequest) == 4);

struct CResponse {
  uint8_t bytes[8];
  uint8_t kind() const { return bytes[0]; }
  int8_t status() const { return static_cast<int8_t>(bytes[1]); }
  uint8_t feeder() const { return bytes[2]; }
  int8_t detail() const { return static_cast<int8_t>(bytes[4]); }
  // A 'T' response's block length: bytes 1 to 4.
  uint32_t length() const {
    return uint32_t(bytes[1]) | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]) << 16 | uint32_t(bytes[4]) << 24;
  }
};
static_assert(sizeof(CResponse) == 8);

// Forty 32-bit values; the constants are set at construction and never change.
struct ScanInfo {
  int32_t source;        // 0
  int32_t zero0[4];      // 4
  int32_t c8500;         // 20
  int32_t c11690;        // 24
  int32_t cMinus127a;    // 28
  int32_t c127a;         // 32
  int32_t c1a;           // 36
  int32_t cMinus127b;    // 40
  int32_t c127b;         // 44
  int32_t c1b;           // 48
  int32_t zero1;         // 52
  int32_t c7;            // 56
  int32_t c5100;         // 60
  int32_t cMinus945;     // 64
  int32_t c1000;         // 68
  int32_t imageType;     // 72: 2 grey, 4 colour
  int32_t bitsPerPixel;  // 76
  int32_t zero2[2];      // 80
  int32_t resX;          // 88
  int32_t resY;          // 92
  int32_t xPos;          // 96
  int32_t yPos;          // 100
  int32_t inWidth;       // 104
  int32_t inLength;      // 108
  int32_t zero3[7];      // 112
  int32_t c1c;           // 140
  int32_t zero4;         // 144
  int32_t c1d;           // 148
  int32_t zero5[2];      // 152
};
static_assert(sizeof(ScanInfo) == 160 && offsetof(ScanInfo, c8500) == 20 && offsetof(ScanInfo, cMinus127a) == 28 &&
              offsetof(ScanInfo, c1b) == 48 && offsetof(ScanInfo, c7) == 56 && offsetof(ScanInfo, c1000) == 68 &&
              offsetof(ScanInfo, imageType) == 72 && offsetof(ScanInfo, bitsPerPixel) == 76 &&
              offsetof(ScanInfo, resX) == 88 && offsetof(ScanInfo, resY) == 92 && offsetof(ScanInfo, xPos) == 96 &&
              offsetof(ScanInfo, yPos) == 100 && offsetof(ScanInfo, inWidth) == 104 &&
              offsetof(ScanInfo, inLength) == 108 && offsetof(ScanInfo, c1c) == 140 &&
              offsetof(ScanInfo, zero4) == 144 && offsetof(ScanInfo, c1d) == 148);

// The record with its constants in place and every other value 0.
ScanInfo make_scan_info();

}  // namespace velkor
