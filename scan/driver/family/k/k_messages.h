// The K family's wire records and message tables: the 20-byte big-endian
// command block, the 12-byte status block, the page header, the XML task
// messages of the lock channel and the data blocks that follow some commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

#pragma pack(push, 1)
struct CmdBlock_K {
  uint8_t signature[4];  // "CMD" and 0
  uint8_t tag[4];
  uint8_t dataLength[4];
  uint8_t direction;  // 0x80 device to driver, 0 driver to device
  uint8_t opcode;
  uint8_t zero;
  uint8_t flag;  // 0x40 for the scan begin, 0x0E for the interface version
  uint8_t reserved[4];
};
struct StatusBlock_K {
  uint8_t signature[4];
  uint8_t unused[4];
  uint8_t status;
  uint8_t rest[3];
};
struct ImageHeader_K {
  uint8_t head[4];
  uint8_t ImageSize[4];  // compressed bytes of the page
  uint8_t middle[13];
  uint8_t ImageWidth[4];   // 1/1200 inch
  uint8_t ImageHeight[4];  // 1/1200 inch
  uint8_t rest[184];
};
#pragma pack(pop)
static_assert(sizeof(CmdBlock_K) == 20 && offsetof(CmdBlock_K, tag) == 4 && offsetof(CmdBlock_K, dataLength) == 8 &&
              offsetof(CmdBlock_K, direction) == 12 && offsetof(CmdBlock_K, opcode) == 13 &&
              offsetof(CmdBlock_K, flag) == 15 && offsetof(CmdBlock_K, reserved) == 16);
static_assert(sizeof(StatusBlock_K) == 12 && offsetof(StatusBlock_K, status) == 8);
static_assert(sizeof(ImageHeader_K) == 213 && offsetof(ImageHeader_K, ImageSize) == 4 &&
              offsetof(ImageHeader_K, ImageWidth) == 21 && offsetof(ImageHeader_K, ImageHeight) == 25);

constexpr size_t kConfigSize_K = 757;
constexpr size_t kWindowSize_K = 87;
constexpr size_t kLockReplyMax_K = 300;

// Message numbers (the job's steps use the same numbers).
enum : int {
  Msg_LockScanResource_K = 1,
  Msg_CheckInterfaceVersion_K = 2,
  Msg_UnLockScanResource_K = 3,
  Msg_Inquiry_K = 4,
  Msg_GetPaperDetected_K = 13,
  Msg_GetConfig_K = 14,
  Msg_SetConfig_K = 15,
  Msg_CreateCamera_K = 16,
  Msg_WindowAdd_K = 17,
  Msg_SetWindowOrder_K = 18,
  Msg_ScanBegin_K = 19,
  Msg_RequestHeader_K = 20,
  Msg_ScanRequestStop_K = 21,
  Msg_ScanEnd_K = 22,
  Msg_RequestImage_K = 255,
};

// Results of the exchanges.
enum : int {
  K_NoPaper = 7,
  K_OK = 2,
  K_Jam = 8,
  K_CoverOpen = 9,
  K_CommFailure = 16,
  K_WakingAgain = 20,
  K_Busy = 21,
  K_Waking = 22,
  K_NoImage = 23,
  K_EndOfOutput = 24,
  K_MultiFeed = 25,
  K_Critical = 26,
  K_Clean = 27,
  K_Transfer = 28,
  K_NoFlatbed = 30,
  K_LargeWindow = 31,
  K_FlatbedTooLarge = 32,
};

// The lock channel (endpoints 0x81 and 0x01) and the command channel (0x82 and 0x02).
enum class KChannel { Lock, Command };

struct KMessage {
  int number;
  const char* name;
  int opcode;  // -1: an XML task message
  uint8_t direction;
  uint32_t length;     // data length of the block; 0 for message 255 (the caller's)
  uint32_t zktLength;  // the same while the ZKT flag is set
};
// The table row of a message, or null for a number without one.
const KMessage* k_message(int nMsg);
// The name a message logs under ("Msg = %d" for one without a name, in `buf`).
const char* k_msg_name(int nMsg, char (&buf)[24]);

// The command block of a message; `value` is the data length of message 255.
CmdBlock_K k_cmd_block(int nMsg, uint32_t value, bool zkt);
// The result of a status block (12 bytes), and its words for the trace (null for none).
int k_status_result(const uint8_t* block, const char** words = nullptr);

uint32_t k_be32(const uint8_t* p);

// The XML task messages, byte for byte.
std::string k_lock_message();
std::string k_unlock_message(std::string_view lockId);

// A lock reply's result by the text rules: 2 with `lockId` set, 21 busy,
// 22 waking with a count, 20 waking with count 0 (`sleep` set: the caller
// pauses 1.5 s), 16 otherwise. A lock id that could not stand in the unlock
// message (longer than 64 characters, markup, quotes, control characters)
// fails the lock with 16.
int k_lock_reply(std::string_view text, std::string* lockId, bool* sleep);
bool k_lock_id_ok(std::string_view id);
bool k_unlock_reply_ok(std::string_view text);

// The data blocks.
void k_set_config(uint8_t* config /* 757 bytes */, int scanSrc);
std::vector<uint8_t> k_camera_block(int cameraId, int index, bool zkt);
// The window the device is asked to scan from the glass origin, in 1/1200 inch.
struct KWindow {
  uint32_t width, height;
};
KWindow k_window(int endX, int endY);
std::array<uint8_t, kWindowSize_K> k_window_block(int index, int cameraId, int colorMode, int resX, int endX,
                                                  int endY);
std::array<uint8_t, 4> k_order_block(bool twoSided);

}  // namespace velkor
