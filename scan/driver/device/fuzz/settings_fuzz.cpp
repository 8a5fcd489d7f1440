// Fuzzes the settings reply: a reply header and the 100 settings bytes. The
// caller's record changes only on success, and then holds exactly the words
// the device sent; a failure carries a known error number.
#include <velkor/device/mvscan.h>

#include "fuzz_check.h"
#include "fuzz_device.h"

using namespace mvScanApi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  devfuzz::FuzzDevice dev(data, size);
  for (int round = 0; round < 2; ++round) {
    size_t before = dev.consumed();
    ScanSettings s;
    s.Gamma = -12345;
    bool ok = dev.GetScanJobSettings(s);
    FUZZ_CHECK(dev.consumed() - before <= sizeof(AspHeader) + sizeof(ScanSettings));
    if (ok) {
      FUZZ_CHECK(dev.consumed() - before == sizeof(AspHeader) + sizeof(ScanSettings));
      ScanSettings wire = s;
      swap_words(&wire, sizeof wire);
      FUZZ_CHECK(std::memcmp(&wire, data + before + sizeof(AspHeader), sizeof wire) == 0);
    } else {
      FUZZ_CHECK(s.Gamma == -12345);
      FUZZ_CHECK(dev.m_LastError != 0 && devfuzz::known_error(dev.m_LastError));
    }
  }
  return 0;
}
