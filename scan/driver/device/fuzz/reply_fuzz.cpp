// Fuzzes the reply headers of the command exchanges: the device's bytes answer
// a run of commands (with and without reply buffers, the paper query, a data
// command). A success must carry error 0, a failure a known number, and no
// exchange reads more than one 32-byte reply.
#include <velkor/device/mvscan.h>

#include "fuzz_check.h"
#include "fuzz_device.h"

using namespace mvScanApi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  devfuzz::FuzzDevice dev(data, size);
  const DWORD codes[] = {e_Lock, e_Unlock, e_ResetScanJobSettings, e_Unlock};
  for (DWORD code : codes) {
    size_t before = dev.consumed();
    bool ok = dev.CommandResponse(code, 3, 0);
    FUZZ_CHECK(dev.consumed() - before <= sizeof(AspHeader));
    FUZZ_CHECK(ok ? dev.m_LastError == 0 : devfuzz::known_error(dev.m_LastError) && dev.m_LastError != 0);
  }
  // A reply buffer smaller than a header gets only what fits.
  BYTE small[12];
  std::memset(small, 0xA5, sizeof small);
  dev.ASPCommandResponseParam(e_PaperQuery, small, 8, 0, 0);
  FUZZ_CHECK(small[8] == 0xA5 && small[11] == 0xA5);
  for (int i = 0; i < 2; ++i) {
    ADFPaperStatus answer = ADF_PAPER;
    bool ok = dev.GetPaperStatus(&answer);
    FUZZ_CHECK(answer >= ADF_UNKNOWN && answer <= ADF_NO_PAPER);
    FUZZ_CHECK(ok || answer == ADF_UNKNOWN);
    FUZZ_CHECK(!ok || devfuzz::known_error(dev.m_LastError));
  }
  ScanSettings s;
  size_t before = dev.consumed();
  bool ok = dev.SetScanJobSettings(s);
  FUZZ_CHECK(dev.consumed() - before <= sizeof(AspHeader));
  FUZZ_CHECK(ok ? dev.m_LastError == 0 : devfuzz::known_error(dev.m_LastError));
  FUZZ_CHECK(dev.NewScanPage());
  return 0;
}
