// Fuzzes the handshake reply: a header whose length the device chooses and
// the answer behind it. The answer is read only as far as it is announced
// (and refused unread when absurd), a success means the device's digest
// checks out, and a failure carries a known number.
#include <velkor/device/mvscan.h>

#include "fuzz_check.h"
#include "fuzz_device.h"
#include "fuzz_root.h"

using namespace mvScanApi;

namespace {
DWORD be32(const uint8_t* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();  // the handshake's keys come from the (absent) driver ini file
  static const HandshakeKeys keys = handshake_keys();
  devfuzz::FuzzDevice dev(data, size);
  bool ok = dev.TwoConfirm();
  FUZZ_CHECK(dev.written().size() == 52);
  FUZZ_CHECK(dev.consumed() <= size);
  if (size >= 32) {
    DWORD length = be32(data + 20);
    FUZZ_CHECK(dev.consumed() <= 32 + static_cast<size_t>(length) || dev.left() == 0);
  }
  if (ok) {
    FUZZ_CHECK(dev.m_LastError == 0);
    FUZZ_CHECK(size >= 52);
    BYTE want[16];
    handshake_digest(data + 32, keys.deviceWord, keys.sharedString, want);
    FUZZ_CHECK(std::memcmp(want, data + 36, 16) == 0);
  } else {
    FUZZ_CHECK(devfuzz::known_error(dev.m_LastError));
  }
  return 0;
}
