// The print host's documents on arbitrary bytes: a file the host opens (PDF, PNG or PNM by its
// first bytes) gives pages whose size is sane and whose picture holds every row it claims, or is
// refused with a message. Pages render at a low resolution to keep runs short.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "page_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static const std::string path = winp::fuzz::root() + "/document";
  winp::fuzz::replace_file(path, data, size);
  std::string err;
  std::unique_ptr<printdoc::PageSource> doc = printdoc::open_document(path, err);
  if (!doc) {
    FUZZ_CHECK(!err.empty());
    return 0;
  }
  FUZZ_CHECK(doc->page_count() >= 1);
  const int pages = doc->page_count() < 3 ? doc->page_count() : 3;
  for (int i = 0; i < pages; ++i) {
    double w = 0, h = 0;
    if (doc->page_inches(i, w, h)) FUZZ_CHECK(!std::isnan(w) && !std::isnan(h));
    printdoc::GreyImage img;
    err.clear();
    if (doc->render(i, 9.0, img, err)) {
      FUZZ_CHECK(img.width > 0 && img.height > 0);
      FUZZ_CHECK(img.stride >= img.width && img.stride % 4 == 0);
      FUZZ_CHECK(img.pixels.size() == size_t(img.stride) * size_t(img.height));
    } else {
      FUZZ_CHECK(!err.empty());
    }
  }
  return 0;
}
