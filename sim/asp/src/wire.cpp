/*
 * Translates between the ASP records and their bytes on the wire, and splits an incoming byte
 * stream into messages. The encoders and decoders share one big-endian word copy; message() puts a
 * header before a payload, and cut() reads that same layout to find where a message ends. Nothing
 * here keeps state between calls.
 */
#include "sim/asp/wire.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace sim::asp {
namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p) {
  // Widened before the shift, since a uint8_t promotes to int and a high byte shifted by 24 would
  // reach its sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The records are plain runs of 32-bit words; each goes out big-endian.
template <typename T>
Bytes words_out(const T& rec) {
  static_assert(sizeof(T) % 4 == 0);
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &rec, sizeof(T));
  Bytes out(sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 4; ++i) put32(out.data() + 4 * i, w[i]);
  return out;
}

template <typename T>
std::optional<T> words_in(const uint8_t* data, size_t size) {
  // Bytes past the record are ignored, so a longer buffer is fine; a short one gives no value.
  if (!data || size < sizeof(T)) return std::nullopt;
  uint32_t w[sizeof(T) / 4];
  for (size_t i = 0; i < sizeof(T) / 4; ++i) w[i] = get32(data + 4 * i);
  T rec;
  std::memcpy(&rec, w, sizeof(T));
  return rec;
}

const uint8_t kSigBytes[4] = {0x41, 0x53, 0x50, 0x01};

}  // namespace

static_assert(sizeof(Header) == kHeaderSize);

bool has_reply(uint32_t command) {
  return command != kCancelScanJob && command != kPreScanJob && command != kNewScanPage;
}

std::string command_name(uint32_t command) {
  switch (command) {
    case kLock:
      return "Lock";
    case kUnlock:
      return "Unlock";
    case kStartScanJob:
      return "StartScanJob";
    case kCancelScanJob:
      return "CancelScanJob";
    case kGetScanJobSettings:
      return "GetScanJobSettings";
    case kSetScanJobSettings:
      return "SetScanJobSettings";
    case kResetScanJobSettings:
      return "ResetScanJobSettings";
    case kPaperQuery:
      return "PaperQuery";
    case kPreScanJob:
      return "PreScanJob";
    case kNewScanPage:
      return "NewScanPage";
    case kTwoConfirm:
      return "TwoConfirm";
    default:
      return "command " + std::to_string(command);
  }
}

Bytes encode(const Header& h) { return words_out(h); }
std::optional<Header> decode_header(const uint8_t* data, size_t size) { return words_in<Header>(data, size); }

Bytes encode(const ScanSettings& s) { return words_out(s); }
std::optional<ScanSettings> decode_settings(const uint8_t* data, size_t size) {
  return words_in<ScanSettings>(data, size);
}

Bytes encode(const ScanDataHeader& d) { return words_out(d); }
std::optional<ScanDataHeader> decode_data_header(const uint8_t* data, size_t size) {
  return words_in<ScanDataHeader>(data, size);
}

Bytes message(uint32_t command, uint32_t param1, uint32_t param2, uint32_t status, const Bytes& payload) {
  // The signature comes from Header's defaults, and the length is taken from the payload so the
  // two agree.
  Header h;
  h.command = command;
  h.param1 = param1;
  h.param2 = param2;
  h.status = status;
  h.data_length = static_cast<uint32_t>(payload.size());
  Bytes out = encode(h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

HandshakeKeys default_keys() {
  // The values the driver holds by default (its ini keys HandshakeHostWord, HandshakeDeviceWord and
  // HandshakeString can change them there; `keys` in a description changes them here).
  return HandshakeKeys{{0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8},
                       {0xC3, 0x71, 0x0E, 0x9A, 0x58, 0xB2, 0x6D, 0x14},
                       "{6F1C2A9E-3B47-4D85-9E20-7A5C31F48B06}"};
}

std::array<uint8_t, kDigestSize> digest(const uint8_t* challenge, const std::array<uint8_t, 8>& word,
                                        const std::string& shared) {
  // The order is challenge, word, string, and the string goes in without a terminating zero. The
  // caller must supply kChallengeSize readable bytes; no length is passed to check.
  Bytes input(challenge, challenge + kChallengeSize);
  input.insert(input.end(), word.begin(), word.end());
  input.insert(input.end(), shared.begin(), shared.end());
  std::array<uint8_t, kDigestSize> out{};
  unsigned int n = 0;
  if (!EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_md5(), nullptr) || n != kDigestSize)
    throw std::runtime_error("MD5 is not available");
  return out;
}

// Returns how many bytes to take off the front of `pending`: noise, a whole message or a bare
// header. 0 means wait for more.
size_t cut(const Bytes& pending) {
  const size_t n = pending.size();
  // Where the first signature (or a signature cut short by the end) begins.
  size_t at = 0;
  for (; at < n; ++at) {
    size_t k = 0;
    while (k < 4 && at + k < n && pending[at + k] == kSigBytes[k]) ++k;
    // A match that runs into the end may be a signature still arriving: for 00 41 53 this stops at
    // 1, so only the 00 is dropped.
    if (k == 4 || at + k == n) break;
  }
  if (at > 0) return at;  // noise before it
  if (n < kHeaderSize) return 0;
  uint32_t length = get32(pending.data() + 20);
  // The header goes alone, so the request can be answered without waiting for its payload; payload
  // bytes that do arrive are then searched like any other input.
  if (length > kMaxCommandPayload) return kHeaderSize;
  // With a 100-byte payload, 40 pending bytes give 0 and 132 or more give 132.
  return n >= kHeaderSize + length ? kHeaderSize + length : 0;
}

}  // namespace sim::asp
