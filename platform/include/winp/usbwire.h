// The framed protocol between the layer's still-image USB ports and a
// simulated device. Header only and free of Windows types, so device
// simulators (plain Linux code) share it.
//
// Transport: a device attached to port N listens on the Unix stream socket
// $WINROOT/devices/UsbscanN. Every CreateFile of "\\.\UsbscanN" (the device)
// or "\\.\UsbscanN\P" (pipe P) opens one connection of its own, and every
// CloseHandle ends it. Removing the device (closing its sockets) is an unplug.
//
// Frames: a 20-byte header, little-endian, followed by `length` payload bytes.
//
//   offset  size  field
//   0       2     magic   0x5755
//   2       1     type    below; a reply carries its request's type | 0x80
//   3       1     pipe    pipe number, or kDevicePipe for the device itself
//   4       4     tag     request number chosen by the layer (from 1, rising);
//                         0 in DATA frames
//   8       4     arg     request argument / reply count (see each type)
//   12      4     status  reply: 0, or the Windows error the call fails with
//   16      4     length  payload bytes that follow (at most kMaxPayload)
//
// Requests (layer to device); each is answered by one reply with the same tag,
// except READ, which the device answers with DATA frames:
//
//   OPEN        first frame of a connection; arg = kVersion. Reply status 0
//               accepts; 2 (file not found) refuses a pipe the device lacks.
//   DESCRIPTOR  reply payload: the 8-byte device descriptor (vendor, product,
//               release, language; 16 bits each).
//   PIPES       reply payload: the 68-byte pipe configuration (count, 8 entries
//               of max packet (16), endpoint (8), interface (8), type (32)).
//   TIMEOUTS    payload: read, write, event time-outs in seconds (3 x 32 bits;
//               0 waits without limit). The layer enforces them on its own
//               clock; the device only learns them. Until set: 120, 120, 0.
//   RESET       arg = pipe type to reset (3: all pipes).
//   READ        the connection wants the pipe's IN data (the device handle:
//               the first bulk IN pipe). Sent once per connection, before its
//               first read; no reply. From then on the device sends DATA frames
//               whenever it has data, the socket's buffer bounding how far it
//               runs ahead. When several connections asked, the newest gets it.
//   WRITE       payload: the bytes of one write (OUT data; the device handle:
//               the first bulk OUT pipe). Reply arg = bytes taken.
//   EVENT       wait for a device event; arg = the caller's buffer size. Reply
//               payload (at most arg bytes): the event, when it happens.
//   CANCEL      arg = tag of a pending EVENT to end, 0 for all; the device drops
//               them without replying to them. Reply status 0 (the layer has
//               already ended the waits and does not wait for it).
//
// The layer discards a reply to a request it gave up on (time-out, cancel).
//
// DATA (device to layer, tag 0): one transfer on an IN pipe. status 0 with the
// bytes as payload, or a Windows error (31 a transfer error) with no payload,
// which fails the read that meets it. A read returns at most the rest of the
// current DATA frame: frames keep the device's transfer boundaries. DATA that
// comes while a request waits for its reply is kept for later reads, up to
// 4 x kMaxPayload bytes or 65536 transfers; a device that sends more before it
// answers is broken (31), and what was kept is still read.
//
// Anything else from a device (bad magic, unknown type, a length above
// kMaxPayload, a reply to a tag never sent, a reply payload of the wrong size,
// a pipe configuration of more than 8 pipes or with a type above 3)
// is a device failure: the call fails with 31 (ERROR_GEN_FAILURE) and the
// connection is dropped. A device that answers an unknown request replies with
// status 1 (ERROR_INVALID_FUNCTION).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace winp::usbwire {

constexpr uint16_t kMagic = 0x5755;
constexpr uint32_t kVersion = 1;
constexpr uint8_t kDevicePipe = 0xFF;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr uint8_t kReply = 0x80;

enum Type : uint8_t {
  kOpen = 1,
  kDescriptor = 2,
  kPipes = 3,
  kTimeouts = 4,
  kReset = 5,
  kRead = 6,
  kWrite = 7,
  kEvent = 8,
  kCancel = 9,
  kData = 0x40,
};

constexpr size_t kHeaderSize = 20;
constexpr size_t kDescriptorSize = 8;
constexpr size_t kPipesSize = 68;
constexpr size_t kTimeoutsSize = 12;
constexpr int kMaxPipes = 8;

struct Header {
  uint16_t magic = kMagic;
  uint8_t type = 0;
  uint8_t pipe = kDevicePipe;
  uint32_t tag = 0;
  uint32_t arg = 0;
  uint32_t status = 0;
  uint32_t length = 0;
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, type) == 2 && offsetof(Header, tag) == 4 && offsetof(Header, arg) == 8 &&
              offsetof(Header, status) == 12 && offsetof(Header, length) == 16);

inline bool known_request(uint8_t t) { return t >= kOpen && t <= kCancel; }

// The host is little-endian (x86-64, AArch64), so a header is its own wire form.
inline void encode(const Header& h, uint8_t out[kHeaderSize]) { std::memcpy(out, &h, kHeaderSize); }
inline Header decode(const uint8_t in[kHeaderSize]) {
  Header h;
  std::memcpy(&h, in, kHeaderSize);
  return h;
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace winp::usbwire
