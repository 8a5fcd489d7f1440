// The device handshake (ASP command 29): a challenge each way, each with an
// MD5 digest over the challenge, a side's word and the shared string.
#include <openssl/evp.h>
#include <velkor/base/config.h>
#include <velkor/base/trace.h>
#include <velkor/device/mvscan.h>
#include <win/kernel.h>

#include <cstring>
#include <mutex>
#include <random>

namespace mvScanApi {
namespace {

// Each side shows that it knows the shared string by sending a 4-byte challenge with an MD5 digest
// over it. TwoConfirm sends the host's challenge and digest, reads the reply header and passes its
// data length to GetTwoConfirm, which reads the device's challenge and digest and recomputes the
// latter. The host and device words differ by direction, so the two digests are made from
// different input. Keys start from the built-in set, and the ini can replace each one separately.
constexpr DWORD kWriteTimeout = 20000;
constexpr DWORD kReplyTimeout = 120000;
constexpr DWORD kAnswerBuffer = 256;
constexpr DWORD kDigestAnswer = 20;           // challenge and digest
constexpr DWORD kLongestDrained = 64 * 1024;  // beyond this an answer is refused unread

const HandshakeKeys kBuiltin = {
    {0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8},
    {0xC3, 0x71, 0x0E, 0x9A, 0x58, 0xB2, 0x6D, 0x14},
    {'{', '6', 'F', '1', 'C', '2', 'A', '9', 'E', '-', '3', 'B', '4', '7', '-', '4', 'D', '8', '5',
     '-', '9', 'E', '2', '0', '-', '7', 'A', '5', 'C', '3', '1', 'F', '4', '8', 'B', '0', '6', '}'}};

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 16 hex digits into 8 bytes; false (nothing changed) for anything else.
bool parse_word(const std::u16string& text, BYTE out[8]) {
  if (text.size() != 16) return false;
  // Collected locally so that a bad digit late in the text leaves the earlier key whole. The pair
  // "3C" gives 3 * 16 + 12 = 60.
  BYTE w[8];
  for (size_t i = 0; i < 8; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    w[i] = static_cast<BYTE>(hi * 16 + lo);
  }
  std::memcpy(out, w, 8);
  return true;
}

BYTE challenge_byte() {
  // The generator's state is shared by all callers and is not thread-safe by itself, hence the
  // lock around each draw.
  static std::mutex mu;
  static std::minstd_rand gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  return static_cast<BYTE>(gen() % 255 + 1);  // never 0
}

}  // namespace

HandshakeKeys builtin_handshake_keys() { return kBuiltin; }

// The ini is read anew on each call, with no cache here, so a changed key applies from the next
// call. An entry that is absent or malformed leaves its built-in value in place without affecting
// the other two.
HandshakeKeys handshake_keys() {
  HandshakeKeys k = kBuiltin;
  std::u16string ini = velkor::config_lookup();
  std::u16string host = velkor::ini_string(ini, u"TWAIN", u"HandshakeHostWord", 64);
  std::u16string device = velkor::ini_string(ini, u"TWAIN", u"HandshakeDeviceWord", 64);
  std::u16string shared = velkor::ini_string(ini, u"TWAIN", u"HandshakeString", 64);
  if (!host.empty() && !parse_word(host, k.hostWord))
    DebugPrint("HandshakeHostWord ignored: not 16 hex digits");
  if (!device.empty() && !parse_word(device, k.deviceWord))
    DebugPrint("HandshakeDeviceWord ignored: not 16 hex digits");
  if (!shared.empty()) {
    // The length must match exactly, as the digest input has a fixed size and no terminator. Only
    // characters 0x21 to 0x7E pass, so the narrowing to char below loses nothing and a space is
    // refused.
    bool ok = shared.size() == sizeof k.sharedString;
    for (char16_t c : shared) ok = ok && c > 0x20 && c < 0x7F;
    if (ok) {
      for (size_t i = 0; i < shared.size(); ++i) k.sharedString[i] = static_cast<char>(shared[i]);
    } else {
      DebugPrint("HandshakeString ignored: not 38 characters");
    }
  }
  return k;
}

void handshake_digest(const BYTE challenge[4], const BYTE word[8], const char shared[38], BYTE out[16]) {
  // 4 bytes of challenge, 8 of word and 38 of shared string make 50; the order is part of the
  // digest, so both sides must keep it.
  BYTE input[50];
  std::memcpy(input, challenge, 4);
  std::memcpy(input + 4, word, 8);
  std::memcpy(input + 12, shared, 38);
  unsigned int len = 0;
  EVP_Digest(input, sizeof input, out, &len, EVP_md5(), nullptr);
}

bool ScanDevice::TwoConfirm() {
  m_LastError = kErrNone;
  DebugPrint("TwoConfirm()");
  HandshakeKeys keys = handshake_keys();
  // Layout: header in bytes 0 to 31, challenge in 32 to 35, digest in 36 to 51. The data part is
  // thus the 20 bytes announced as kDigestAnswer, and the fixed offsets rely on a 32-byte header.
  BYTE message[52];
  AspHeader h = make_header(e_TwoConfirm, 0, 0, kDigestAnswer);
  swap_words(&h, sizeof h);
  std::memcpy(message, &h, sizeof h);
  BYTE* challenge = message + 32;
  for (int i = 0; i < 4; ++i) challenge[i] = challenge_byte();
  handshake_digest(challenge, keys.hostWord, keys.sharedString, message + 36);
  if (!IsOpen()) {
    m_LastError = kErrNotOpen;
    return false;
  }
  if (!WriteExact(message, sizeof message, kWriteTimeout)) {
    RecordIfNone(kErrWrite);
    return false;
  }
  AspHeader reply{};
  if (!ReadReply(e_TwoConfirm, reply, false)) return false;
  // Any non-zero status becomes kErrRefused; the status tables of the other commands are not used
  // here.
  if (reply.Status != 0) {
    m_LastError = kErrRefused;
    return false;
  }
  return GetTwoConfirm(reply.DataLength);
}

bool ScanDevice::GetTwoConfirm(DWORD length) {
  DebugPrint("GetTwoConfirm()");
  BYTE answer[kAnswerBuffer];
  if (length < kDigestAnswer) {
    // Too short to hold a challenge and a digest: take it off the line, refuse it.
    if (length > 0) ReadExact(answer, length, kReplyTimeout);
    DebugPrint("GetTwoConfirm fail! answer of %u bytes", length);
    m_LastError = kErrProtocol;
    return false;
  }
  if (length > kLongestDrained) {
    DebugPrint("GetTwoConfirm fail! answer of %u bytes", length);
    // The announced length is too large to read off piece by piece, so the pending input is
    // flushed instead.
    FlushInput();
    m_LastError = kErrProtocol;
    return false;
  }
  // An answer of 600 bytes is read as 256 into the buffer, then 256 and 88 into scratch. The 20
  // bytes that matter always lie in the first part.
  DWORD first = length < kAnswerBuffer ? length : kAnswerBuffer;
  if (!ReadExact(answer, first, kReplyTimeout)) return false;
  // Bytes past the buffer carry nothing; read them so the next reply starts clean.
  for (DWORD left = length - first; left > 0;) {
    BYTE scratch[kAnswerBuffer];
    DWORD n = left < sizeof scratch ? left : static_cast<DWORD>(sizeof scratch);
    if (!ReadExact(scratch, n, kReplyTimeout)) return false;
    left -= n;
  }
  HandshakeKeys keys = handshake_keys();
  BYTE want[16];
  // The answer holds the device's challenge in bytes 0 to 3 and its digest in bytes 4 to 19. The
  // digest is recomputed with deviceWord, where our own message used hostWord.
  handshake_digest(answer, keys.deviceWord, keys.sharedString, want);
  if (std::memcmp(want, answer + 4, 16) != 0) {
    DebugPrint("GetTwoConfirm fail!");
    return false;
  }
  return true;
}

}  // namespace mvScanApi
