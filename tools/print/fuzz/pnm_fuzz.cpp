// The print host's PNM reader on arbitrary bytes: it either decodes a picture whose buffer holds
// every row it claims, or refuses the file with a message.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "page_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  printdoc::GreyImage img;
  std::string err;
  if (printdoc::decode_pnm(std::string(reinterpret_cast<const char*>(data), size), img, err)) {
    FUZZ_CHECK(img.width > 0 && img.height > 0);
    FUZZ_CHECK(img.stride >= img.width && img.stride % 4 == 0);
    FUZZ_CHECK(img.pixels.size() == size_t(img.stride) * size_t(img.height));
    FUZZ_CHECK(err.empty());
  } else {
    FUZZ_CHECK(!err.empty());
  }
  return 0;
}
