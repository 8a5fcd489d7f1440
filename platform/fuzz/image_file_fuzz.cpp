// Image files as GdipLoadImageFromFile reads them (BMP of 1, 8 or 24 bits, JPEG): the reader
// stays within the bytes and either refuses, or gives an image that saves as a PNG with pHYs
// right after IHDR and the file's name replaced whole.
#include <win/gdiplus.h>
#include <win/kernel.h>

#include <cstdint>
#include <cstring>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static ULONG_PTR token = [] {
    winp::fuzz::root();
    ULONG_PTR t = 0;
    GdiplusStartupInput in{1, nullptr, FALSE, FALSE};
    FUZZ_CHECK(GdiplusStartup(&t, &in, nullptr) == Ok);
    return t;
  }();
  (void)token;
  const std::string path = winp::fuzz::root() + "/c/in.img";
  winp::fuzz::replace_file(path, data, size);
  GpImage* img = nullptr;
  GpStatus st = GdipLoadImageFromFile(u"C:\\in.img", &img);
  if (st != Ok) {
    FUZZ_CHECK(img == nullptr);
    FUZZ_CHECK(st == UnknownImageFormat || st == OutOfMemory);
    return 0;
  }
  FUZZ_CHECK(img != nullptr);
  FUZZ_CHECK(GdipSaveImageToFile(img, u"C:\\in.img", &CLSID_PngEncoder, nullptr) == Ok);
  FUZZ_CHECK(GdipDisposeImage(img) == Ok);
  const std::string png = winp::fuzz::read_file(path);
  FUZZ_CHECK(png.size() > 33 + 21 && png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0);
  FUZZ_CHECK(png.compare(12, 4, "IHDR") == 0 && png.compare(37, 4, "pHYs") == 0);
  return 0;
}
