// Fuzzes the whole-page JPEG decoder with its bound: the first two input
// bytes give the bound in KiB. A page it accepts is exactly width x height x
// components bytes and within the bound.
#include <velkor/device/jpeg_decoder.h>

#include <vector>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint64_t bound = (uint64_t(data[0]) << 8 | data[1]) * 1024 + 1;
  std::vector<BYTE> out;
  DWORD w = 0, h = 0, c = 0;
  if (mvScanApi::DecodeJpegPage(data + 2, size - 2, bound, out, &w, &h, &c)) {
    FUZZ_CHECK(out.size() == uint64_t(w) * h * c);
    FUZZ_CHECK(out.size() <= bound && !out.empty());
  } else {
    FUZZ_CHECK(out.empty());
  }
  return 0;
}
