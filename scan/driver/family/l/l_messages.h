// The L family's wire records and texts: the binary message set (8-byte
// headers, the 36-byte job setting, the event codes), the JSON variant's
// 10-byte header, its job ticket, the evaluation of its reply texts and the
// markers of its image stream.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

// ---- binary message set ----

#pragma pack(push, 1)
struct scanH {
  uint8_t Magic0;  // 0x1B
  uint8_t Magic1;  // 0x53
  uint16_t Message;
  uint16_t DataLength;
  uint16_t Reserved1;  // 0x0080 from the driver; the device's status word in replies
};
struct JobSetting_L {
  uint8_t Color;  // 2 grey, 3 colour
  uint16_t Zero1;
  uint8_t Three;
  uint32_t Width;   // m_nReportWidth
  uint32_t Height;  // m_nReportHeight
  uint8_t Zero2[8];
  uint16_t ResX;
  uint16_t ResY;
  uint8_t Source;  // 1 flatbed, 3 feeder
  uint8_t Duplex;  // 2 both sides
  uint8_t Zero3[6];
  uint8_t B80;
  uint8_t One1;
  uint8_t Zero4;
  uint8_t One2;
};
#pragma pack(pop)
static_assert(sizeof(scanH) == 8);
static_assert(offsetof(scanH, Message) == 2 && offsetof(scanH, DataLength) == 4 && offsetof(scanH, Reserved1) == 6);
static_assert(sizeof(JobSetting_L) == 36);
static_assert(offsetof(JobSetting_L, Three) == 3 && offsetof(JobSetting_L, Width) == 4 &&
              offsetof(JobSetting_L, Height) == 8 && offsetof(JobSetting_L, ResX) == 20 &&
              offsetof(JobSetting_L, ResY) == 22 && offsetof(JobSetting_L, Source) == 24 &&
              offsetof(JobSetting_L, Duplex) == 25 && offsetof(JobSetting_L, B80) == 32 &&
              offsetof(JobSetting_L, One2) == 35);

enum LMessage : int {
  Msg_StartJob_L = 1,
  Msg_Event_L = 2,
  Msg_JsonInfo_L = 3,
  Msg_Status_L = 4,
  Msg_CheckJobSetting_L = 5,
  Msg_ReleaseScanResource_L = 6,
  Msg_Cancel_L = 15,
};

enum LEvent : int {
  Event_ImageData_L = 0,
  Event_JobDone_L = 1,
  Event_Cancel_L = 3,
  Event_Jam_L = 5,
  Event_PageEnd_L = 7,
  Event_Adjust_L = 8,
  Event_FrontStart_L = 9,
  Event_BackStart_L = 0x209,
};

// Job outcomes; SetJobResult_L maps them to statuses.
enum LOutcome : int {
  L_OK = 2,
  L_HttpFailed = 4,
  L_Interrupt = 5,
  L_Busy = 6,
  L_NoDoc = 7,
  L_Jam = 8,
  L_CoverOpen = 9,
  L_Cancelled = 12,
  L_DeviceCancelled = 17,
};

// The status an outcome gives, or -1 for an outcome that changes nothing.
int l_outcome_status(int outcome);

// ---- JSON variant ----

#pragma pack(push, 1)
struct JsonHeader_L {
  uint16_t Magic;  // 0x4E1B
  uint16_t Message;
  uint32_t Length;
  uint16_t Flag;  // 0x0080 from the driver; 1 with message 2 ends an image transfer
};
#pragma pack(pop)
static_assert(sizeof(JsonHeader_L) == 10);
static_assert(offsetof(JsonHeader_L, Message) == 2 && offsetof(JsonHeader_L, Length) == 4 &&
              offsetof(JsonHeader_L, Flag) == 8);

// The media size part of the ticket for a window's far corner (1/1200 inch).
std::string l_media_part(int endX, int endY, bool hasA3);
// The whole job ticket, from its parts.
std::string l_job_ticket(int colorMode, int resolution, int scanSrc, const std::string& mediaPart);
// The outcome of a reply with message `msg` and body `body` (as it came).
int l_evaluate_reply(int msg, std::string_view body, bool feeder, int pageNum);

// Bounds on what a device may announce.
constexpr uint32_t kLMaxBody = 16u << 20;              // one reply or frame body
constexpr uint64_t kLMaxBlock = 64ull << 20;           // one block of the image stream
constexpr uint64_t kLMaxPageBytes = 1ull << 30;        // one page buffer
constexpr size_t kLPendingSlack = 64 * 1024;           // the pending stream beyond its block

// The pending stream as the markers see it: text up to the first zero byte
// within the bytes present.
size_t l_text_length(const BYTE* p, size_t n);
// Position of `needle` in the first `n` bytes at or after `from`, or npos.
size_t l_find(const BYTE* p, size_t n, std::string_view needle, size_t from = 0);
// A decimal number between `from` and `to` (blanks around it allowed): false
// when it is empty, malformed, zero or above `limit`.
bool l_parse_number(const BYTE* p, size_t from, size_t to, uint64_t limit, uint64_t* value);

struct LBlock {
  enum Kind { None, Block, NewFile, JobCancel, JobDone, Bad } kind = None;
  uint64_t bytes = 0;  // n
  size_t dataPos = 0;
};
// ParseBlock_L_RGB over the pending bytes.
LBlock l_parse_block(const BYTE* p, size_t n);

struct LPageInfo {
  enum Kind { NotFound, Found, Bad } kind = NotFound;
  uint64_t blockBytes = 0;  // the block's image bytes (n less the header)
  size_t dataPos = 0;
  uint32_t width = 0, height = 0;
};
// isFindLinfo over the pending bytes; `bytesPerPixel` bounds width x height.
LPageInfo l_find_page_info(const BYTE* p, size_t n, uint32_t bytesPerPixel);

}  // namespace velkor
