// The ASP wire format as the device sees it: the 32-byte header, the settings
// and data-header records (all big-endian 32-bit words), the command and
// packet codes, the handshake digest, and the cutting of a byte stream into
// messages. Pure functions: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/peer.h"

namespace sim::asp {

constexpr uint32_t kSignature = 0x41535001;  // "ASP\x01" on the wire
constexpr size_t kHeaderSize = 32;
constexpr size_t kSettingsSize = 100;
constexpr size_t kDataHeaderSize = 24;
constexpr size_t kChallengeSize = 4;
constexpr size_t kDigestSize = 16;
constexpr size_t kHandshakePayload = kChallengeSize + kDigestSize;  // 20
// The largest payload the device takes with a command; a header that
// announces more is refused without reading the payload.
constexpr uint32_t kMaxCommandPayload = 4096;

// Commands, host to device (a reply repeats the code).
enum Command : uint32_t {
  kLock = 0,
  kUnlock = 1,
  kStartScanJob = 2,
  kCancelScanJob = 3,
  kGetScanJobSettings = 6,
  kSetScanJobSettings = 7,
  kResetScanJobSettings = 8,
  kPaperQuery = 15,
  kPreScanJob = 21,
  kNewScanPage = 24,
  kTwoConfirm = 29,
};

// Packet types, device to host, while a job runs.
enum Packet : uint32_t {
  kAbortScanJob = 4,
  kScanImageData = 5,
  kStartJob = 9,
  kStartSheet = 10,
  kStartPage = 11,
  kEndJob = 12,
  kEndSheet = 13,
  kEndPage = 14,
  kNewScanPagePacket = 24,
  kStartManualDuplexWait = 27,
  kEndManualDuplexWait = 28,
};

// Reply statuses the device uses. 2 and 6 to 10 carry the meanings the host
// gives them; 1 is this device's refusal of a malformed or unknown request.
enum Status : uint32_t {
  kOk = 0,
  kRefused = 1,
  kBusy = 2,
  kPaperJam = 6,
  kPaperJam2 = 7,
};

// Whether a command expects a reply at all.
bool has_reply(uint32_t command);
// "Lock", "GetScanJobSettings", ... or "command 42".
std::string command_name(uint32_t command);

// The header in host order.
struct Header {
  uint32_t signature = kSignature;
  uint32_t command = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t status = 0;
  uint32_t data_length = 0;
  uint32_t reserved[2] = {0, 0};
  bool operator==(const Header&) const = default;
};

Bytes encode(const Header& h);
// The first 32 bytes of `data` as a header; nullopt when shorter.
std::optional<Header> decode_header(const uint8_t* data, size_t size);
inline std::optional<Header> decode_header(const Bytes& b) { return decode_header(b.data(), b.size()); }

// The 100-byte settings record, with the defaults of a fresh record.
struct ScanSettings {
  int32_t gamma = 21;
  int32_t brightness = 6;
  int32_t contrast = 6;
  int32_t resolution = 600;
  int32_t x_num = 1, x_den = 1, y_num = 1, y_den = 1;
  int32_t sharp = 0;
  int32_t smooth = 0;
  int32_t bits_per_pixel = 8;
  int32_t reserved1 = 0;
  int32_t custom_size = 0;
  int32_t remote_scan = 0;
  int32_t source_flags = 0;
  int32_t data_type = 2;                     // planar
  int32_t window[4] = {0, 0, 1100, 850};     // t, l, b, r in 1/100 inch
  int32_t scannable[4] = {0, 0, 1500, 850};  // t, l, b, r in 1/100 inch
  int32_t scan_type = 1;                     // colour
  bool operator==(const ScanSettings&) const = default;
};
static_assert(sizeof(ScanSettings) == kSettingsSize);

Bytes encode(const ScanSettings& s);
std::optional<ScanSettings> decode_settings(const uint8_t* data, size_t size);
inline std::optional<ScanSettings> decode_settings(const Bytes& b) {
  return decode_settings(b.data(), b.size());
}

// Opens the payload of every image-data packet.
struct ScanDataHeader {
  uint32_t data_type = 0;
  uint32_t row_number = 0;
  uint32_t number_of_rows = 0;
  uint32_t bytes_per_pixel_per_color = 0;
  uint32_t pixels_per_row = 0;
  uint32_t pixels_per_row_padded = 0;
  bool operator==(const ScanDataHeader&) const = default;
};
static_assert(sizeof(ScanDataHeader) == kDataHeaderSize);

Bytes encode(const ScanDataHeader& d);
std::optional<ScanDataHeader> decode_data_header(const uint8_t* data, size_t size);

// One whole message: a header and `data_length` payload bytes.
Bytes message(uint32_t command, uint32_t param1 = 0, uint32_t param2 = 0, uint32_t status = 0,
              const Bytes& payload = {});

// The three fixed values both sides of the handshake hold.
struct HandshakeKeys {
  std::array<uint8_t, 8> host_word;
  std::array<uint8_t, 8> device_word;
  std::string shared;  // 38 characters: a GUID in braces
  bool operator==(const HandshakeKeys&) const = default;
};
// The values this simulator holds unless told otherwise.
HandshakeKeys default_keys();
// MD5 over challenge (4 bytes), word (8 bytes) and the shared string.
std::array<uint8_t, kDigestSize> digest(const uint8_t* challenge, const std::array<uint8_t, 8>& word,
                                        const std::string& shared);

// How a stream of bytes from the host cuts: the size of the first whole
// message in `pending` (header plus announced payload; the header alone when
// it announces more than kMaxCommandPayload), the size of a run of bytes
// before the next signature (noise), or 0 while more bytes are needed.
size_t cut(const Bytes& pending);

}  // namespace sim::asp
