// The K family's message tables and blocks, and the text rules of the lock
// replies.
#include "k_messages.h"

#include <cstdio>
#include <cstring>

namespace velkor {

namespace {

// Holds the K family's fixed message data and turns it into the bytes of an exchange. One table
// row per message supplies opcode, direction and lengths, and k_cmd_block lays these out
// big-endian in the 20-byte command block. Replies go the other way: a status block or a lock
// reply's text is reduced to one K_ result. The lock id taken from a lock reply is checked there
// because k_unlock_message later puts it into its text as it stands. The remaining functions build
// the data blocks that follow some commands, with sizes that must agree with the table. No state
// is kept between calls.
const KMessage kMessages[] = {
    {Msg_LockScanResource_K, "Msg_LockScanResource_K", -1, 0, 0, 0},
    {Msg_CheckInterfaceVersion_K, "Msg_CheckInterfaceVersion_K", 0x01, 0x80, 2, 2},
    {Msg_UnLockScanResource_K, "Msg_UnLockScanResource_K", -1, 0, 0, 0},
    {Msg_Inquiry_K, "Msg_Inquiry_K", 0x10, 0x80, 236, 257},
    {Msg_GetPaperDetected_K, "Msg_GetPaperDetected_K", 0x17, 0x80, 1, 1},
    {Msg_GetConfig_K, "Msg_GetConfig_K", 0x20, 0x80, 757, 757},
    {Msg_SetConfig_K, "Msg_SetConfig_K", 0x20, 0x00, 757, 757},
    {Msg_CreateCamera_K, "Msg_CreateCamera_K", 0x21, 0x00, 36, 37},
    {Msg_WindowAdd_K, "Msg_WindowAdd_K", 0x22, 0x00, 87, 87},
    {Msg_SetWindowOrder_K, "Msg_SetWindowOrder_K", 0x23, 0x00, 4, 4},
    {Msg_ScanBegin_K, "Msg_ScanBegin_K", 0x30, 0x80, 8, 8},
    {Msg_RequestHeader_K, "Msg_RequestHeader_K", 0x31, 0x80, 213, 213},
    {Msg_ScanRequestStop_K, "Msg_ScanRequestStop_K", 0x33, 0x00, 0, 0},
    {Msg_ScanEnd_K, "Msg_ScanEnd_K", 0x34, 0x80, 12, 12},
    {Msg_RequestImage_K, "Msg_RequestImage_K", 0x32, 0x80, 0, 0},
};

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so the high byte goes first: 757 (0x2F5) becomes 00 00 02 F5.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

// The first row with the number wins, so numbers must stay unique. The pointer leads into the
// static table and stays valid.
const KMessage* k_message(int nMsg) {
  for (const KMessage& m : kMessages)
    if (m.number == nMsg) return &m;
  return nullptr;
}

const char* k_msg_name(int nMsg, char (&buf)[24]) {
  if (const KMessage* m = k_message(nMsg)) return m->name;
  // The longest text, for the lowest int, is 17 characters and a 0, so 24 bytes never cut it. The
  // result may point into `buf` and then lives no longer than it does.
  std::snprintf(buf, sizeof buf, "Msg = %d", nMsg);
  return buf;
}

uint32_t k_be32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would run
  // into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

CmdBlock_K k_cmd_block(int nMsg, uint32_t value, bool zkt) {
  CmdBlock_K b{};
  std::memcpy(b.signature, "CMD", 4);
  const KMessage* m = k_message(nMsg);
  // The tag is the message number, except for the interface version message, which is number 2 but
  // carries tag 1.
  put_be32(b.tag, nMsg == Msg_CheckInterfaceVersion_K ? 1u : static_cast<uint32_t>(nMsg));
  // A number without a row keeps length 0. Inquiry with `zkt` set gives 257, stored as 00 00 01
  // 01.
  uint32_t length = 0;
  if (nMsg == Msg_RequestImage_K)
    length = value;
  else if (m)
    length = zkt ? m->zktLength : m->length;
  put_be32(b.dataLength, length);
  // XML messages have opcode -1 and leave direction and opcode 0; the cast would otherwise turn -1
  // into 0xFF.
  if (m && m->opcode >= 0) {
    b.direction = m->direction;
    b.opcode = static_cast<uint8_t>(m->opcode);
  }
  b.flag = nMsg == Msg_ScanBegin_K ? 0x40 : nMsg == Msg_CheckInterfaceVersion_K ? 0x0E : 0;
  return b;
}

int k_status_result(const uint8_t* block, const char** words) {
  const char* w = nullptr;
  int r;
  switch (block[8]) {
    case 0: r = K_OK; break;
    case 1: r = K_NoImage, w = "no image ready"; break;
    case 2: r = K_EndOfOutput, w = "end of output"; break;
    case 3: r = K_Jam, w = "jam"; break;
    case 4: r = K_MultiFeed, w = "multi-feed"; break;
    case 6: r = K_Critical, w = "critical error"; break;
    case 7: r = K_CoverOpen, w = "cover open"; break;
    case 11: r = K_Clean, w = "clean imaging guides and re-feed"; break;
    default: {
      // Consulted just for status values not listed above: with these four leading bytes the block
      // means K_Transfer, otherwise the unknown status passes as K_OK.
      static const uint8_t sig[4] = {0x00, 0x53, 0x54, 0x53};
      r = std::memcmp(block, sig, 4) == 0 ? K_Transfer : K_OK;
      break;
    }
  }
  if (words) *words = w;
  return r;
}

std::string k_lock_message() {
  // The text is exactly 130 bytes long, the number its bytes attribute states, so a change to the
  // text needs a new number.
  return "<task bytes='00000000000000000130' id='00000000000000000001' reply='00000000000000000000'>\n"
         "\t<resourcelock></resourcelock>\n</task>\n";
}

std::string k_unlock_message(std::string_view lockId) {
  std::string m =
      "<task bytes='00000000000000000170' id='00000000000000000001' reply='00000000000000000000'>\n"
      "\t<resourceunlock>\n\t<lockid>LOCKIDXXXX</lockid></resourceunlock>\n</task>\n";
  const size_t at = m.find("LOCKIDXXXX");
  // 10 is the placeholder's length; the id may be shorter or longer, and the string adjusts. The
  // id is not checked here.
  m.replace(at, 10, lockId);
  return m;
}

bool k_lock_id_ok(std::string_view id) {
  if (id.size() > 64) return false;
  // Taken as unsigned, so bytes from 0x80 up pass instead of comparing as negative control
  // characters.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F || c == '<' || c == '&' || c == '"' || c == '\'') return false;
  return true;
}

int k_lock_reply(std::string_view text, std::string* lockId, bool* sleep) {
  if (sleep) *sleep = false;
  if (contains(text, "<status>success</status>")) {
    const size_t open = text.find("<lockid>");
    if (open == std::string_view::npos) return K_CommFailure;
    // 8 is the length of "<lockid>". The search for the closing tag starts there, so an earlier
    // one cannot match.
    const size_t from = open + 8;
    const size_t close = text.find("</lockid>", from);
    if (close == std::string_view::npos) return K_CommFailure;
    const std::string_view id = text.substr(from, close - from);
    // The id goes back to the device inside the unlock message.
    if (!k_lock_id_ok(id)) return K_CommFailure;
    if (lockId) lockId->assign(id);
    return K_OK;
  }
  if (contains(text, "<status>busy</status>")) return K_Busy;
  if (contains(text, "<status>waking</status>")) {
    if (contains(text, "<wakingcount>0</wakingcount>")) {
      if (sleep) *sleep = true;
      return K_WakingAgain;
    }
    return K_Waking;
  }
  return K_CommFailure;
}

bool k_unlock_reply_ok(std::string_view text) { return contains(text, "<status>success</status>"); }

void k_set_config(uint8_t* c, int scanSrc) {
  const bool flatbed = scanSrc == 0;
  // Just the offsets below are written; the other bytes keep what the caller's buffer held, which
  // must be 757 bytes long.
  c[0] = 1;
  c[1] = 0;
  c[2] = 1;
  put_be16(c + 3, 2);
  put_be16(c + 5, 2);
  c[7] = 0;
  c[85] = 0;
  put_be16(c + 86, 0);
  c[88] = 0;
  put_be16(c + 89, 2400);
  put_be16(c + 91, 0);
  c[93] = 2;
  c[94] = 2;
  c[101] = 1;
  put_be32(c + 532, flatbed ? 20400 : 16800);
  c[104] = flatbed ? 5 : 0;
  c[755] = flatbed ? 1 : 0;
  c[756] = 0;
}

std::vector<uint8_t> k_camera_block(int cameraId, int index, bool zkt) {
  // The sizes match the two lengths in the table's row. The last value fills bytes 34 and 35, the
  // end of the shorter block.
  std::vector<uint8_t> b(zkt ? 37 : 36, 0);
  b[0] = static_cast<uint8_t>(cameraId);
  b[1] = static_cast<uint8_t>(index);
  b[3] = 1;
  b[4] = 20;
  put_be16(&b[30], 1200);
  put_be16(&b[34], 1200);
  return b;
}

KWindow k_window(int endX, int endY) {
  int64_t w = endX, h = endY;
  // If either side is too large, both are replaced by A4 in 1/1200 inch: 12000 by 3000 becomes
  // 9920 by 14032. The lower limits come after: 1000 by 3000 becomes 2457 by 3000, and a negative
  // end also becomes 2457.
  if (w > 10204 || h > 16818) w = 9920, h = 14032;
  if (w < 2457) w = 2457;
  if (h < 2457) h = 2457;
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

std::array<uint8_t, kWindowSize_K> k_window_block(int index, int cameraId, int colorMode, int resX, int endX,
                                                  int endY) {
  std::array<uint8_t, kWindowSize_K> b{};
  b[0] = static_cast<uint8_t>(index);
  b[1] = 1;
  b[2] = static_cast<uint8_t>(cameraId);
  b[3] = colorMode == 2 || colorMode == 3 ? 2 : 1;
  put_be16(&b[4], static_cast<uint32_t>(resX));
  put_be16(&b[6], static_cast<uint32_t>(resX));
  // page_bound calls k_window with the same ends, so the size asked for here and the limit on the
  // received page move together.
  const KWindow w = k_window(endX, endY);
  put_be32(&b[16], w.width);
  put_be32(&b[20], w.height);
  b[24] = 2;
  b[26] = 100;
  for (int i = 31; i <= 35; ++i) b[i] = 100;
  b[36] = 2;  // JPEG-compressed data
  b[37] = 0;
  b[38] = 2;
  b[39] = 0xFF;
  b[40] = 1;
  b[41] = 100;
  b[63] = 1;
  b[65] = 3;
  put_be32(&b[69], 3600000);
  b[74] = 100;
  b[75] = 1;
  b[77] = 2;
  b[79] = 100;
  b[81] = 100;
  b[82] = 100;
  b[86] = 0xFF;
  return b;
}

// One-sided gives 00 FF FF FF, two-sided 00 01 FF FF.
std::array<uint8_t, 4> k_order_block(bool twoSided) { return {0, static_cast<uint8_t>(twoSided ? 1 : 0xFF), 0xFF, 0xFF}; }

}  // namespace velkor
