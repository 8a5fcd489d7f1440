// The N family's wire records and the tables of its message layer: message
// numbers and opcodes, the scanner statuses and their internal codes, the
// statuses the caller sees, and the abort causes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

constexpr uint32_t kMagic_N = 0x41535001;

struct MsgHeader_N {
  uint32_t Magic;
  uint16_t Reserved;
  uint16_t Opcode;  // a reply's status
  uint32_t Length;  // data bytes after the header
};
static_assert(sizeof(MsgHeader_N) == 12 && offsetof(MsgHeader_N, Opcode) == 6 && offsetof(MsgHeader_N, Length) == 8);

#pragma pack(push, 1)
struct JobSetting_N {
  uint8_t zero0[4];
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
  uint8_t zero1[16];
  uint8_t BitsPerPixel;
  uint8_t reso;
  uint8_t scantype;
  uint8_t zero2[10];
  uint8_t Source;
  uint8_t ManualDuplex;
  uint8_t zero3[85];
};
#pragma pack(pop)
static_assert(sizeof(JobSetting_N) == 128 && offsetof(JobSetting_N, top) == 4 && offsetof(JobSetting_N, left) == 6 &&
              offsetof(JobSetting_N, bottom) == 8 && offsetof(JobSetting_N, right) == 10 &&
              offsetof(JobSetting_N, BitsPerPixel) == 28 && offsetof(JobSetting_N, reso) == 29 &&
              offsetof(JobSetting_N, scantype) == 30 && offsetof(JobSetting_N, Source) == 41 &&
              offsetof(JobSetting_N, ManualDuplex) == 42);

struct ImageDataHeader_N {
  uint8_t DataType;
  uint8_t unused;
  uint8_t BytesPerPixelPerColor;
  uint8_t percent;
  uint32_t RowNumber;
  uint32_t NumberOfRows;
  uint32_t PixelsPerRow;
  uint32_t PixelsPerRowPadded;
};
static_assert(sizeof(ImageDataHeader_N) == 20 && offsetof(ImageDataHeader_N, RowNumber) == 4 &&
              offsetof(ImageDataHeader_N, NumberOfRows) == 8 && offsetof(ImageDataHeader_N, PixelsPerRow) == 12 &&
              offsetof(ImageDataHeader_N, PixelsPerRowPadded) == 16);

// Message numbers of the job sequence.
enum : int {
  Msg_LockScanResource_N = 1,
  Msg_UnLockScanResource_N = 2,
  Msg_GetPaperDetected_N = 3,
  Msg_GetJobSetting_N = 4,
  Msg_SetJobSetting_N = 5,
  Msg_ScanBegin_N = 6,
  Msg_ScanEnd_N = 7,
  Msg_End_N = 8,
  Msg_RequestImage_N = 9,
  Msg_Error_N = 10,
  Msg_ManualDuplexPoll_N = 32,
  Msg_ScanRequestStop_N = 33,
};

// Internal result codes that have names in the traces.
enum : int {
  N_OK = 2,
  N_NoAnswer = 4,
  N_Critical = 5,
  N_Busy = 6,
  N_NoDoc = 7,
  N_Jam = 8,
  N_CoverOpen = 9,
  N_StopMagic = 12,
  N_Abort = 13,
  N_NotSent = 16,
  N_InvalidParameter = 35,
  N_NotReady = 38,
  N_DuplexStart = 40,
  N_DuplexEnd = 41,
  N_TimeOut = 42,
  N_PageStart = 43,
  N_PageEnd = 44,
  N_ScanEnd = 45,
  N_WarmingUp = 46,
  N_BadMagic = 48,
  N_JpegFailed = 50,
  N_EndInDuplexWait = 51,
  N_Interrupt = 52,
};

// The opcode on the wire, or -1 for a number that sends nothing.
int n_opcode(int nMsg);
const char* n_msg_name(int nMsg);
// The internal code of a reply status, and its words for the debugger output (null for none).
int n_status_code(uint16_t status, const char** words = nullptr);
// The cancel cause of a scanner abort cause.
int n_cause(uint32_t cause);
// The caller's status for an internal code, or -1 when the code changes nothing.
int n_error_status(int code, bool usb);

}  // namespace velkor
