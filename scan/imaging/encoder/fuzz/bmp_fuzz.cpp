// Fuzzes the compact document's BMP readers on C:\fz\in.bmp: a file whose
// headers pass the checks is read whole and gives a grey copy and any band
// inside it; a band outside it, or a file that fails them, gives nothing.
// Nothing the readers made outlives them.
#include <compactpdf.h>
#include <win/crtio.h>

#include <filesystem>

#include "fuzz_root.h"

using namespace brisol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static const std::string dir = [] {
    std::string d = winp::fuzz::root() + "/c/fz";
    std::filesystem::create_directories(d);
    return d;
  }();
  winp::fuzz::replace_file(dir + "/in.bmp", data, size);
  BmpImage image;
  bool good = false;
  {
    FILE* in = nullptr;
    FUZZ_CHECK(fopen_s(&in, "C:\\fz\\in.bmp", "rb") == 0 && in != nullptr);
    good = read_bmp(in, image);
    std::fclose(in);
  }
  if (good) {
    FUZZ_CHECK(image.width > 0 && image.height > 0 && (image.bits == 8 || image.bits == 24));
    FUZZ_CHECK(image.pixels.size() == image.stride * size_t(image.height));
    FUZZ_CHECK(image.stride >= size_t(image.width) * size_t(image.bits / 8) && image.stride % 4 == 0);
  }
  {
    Intermediates files;
    PdfPageJob job;
    job.name = "C:\\fz\\in.bmp";
    std::string grey = "C:\\fz\\grey.bmp", band = "C:\\fz\\band.JPEG", past = "C:\\fz\\past.JPEG";
    FUZZ_CHECK(ImageHandle_Raw(grey, job, 200, files) == (good ? 1 : 0));
    const int first = good ? image.height / 3 : 0, count = good ? image.height - first : 1;
    FUZZ_CHECK(BmpBandToJpeg(job.name, first, count, 40, band, 200, files) == (good ? 1 : 0));
    FUZZ_CHECK(BmpBandToJpeg(job.name, first, count + 1, 40, past, 200, files) == 0);
    if (good) {
      BmpImage copy;
      FILE* in = nullptr;
      FUZZ_CHECK(fopen_s(&in, grey.c_str(), "rb") == 0 && in != nullptr);
      FUZZ_CHECK(read_bmp(in, copy));
      std::fclose(in);
      FUZZ_CHECK(copy.bits == 8 && copy.width == image.width && copy.height == image.height);
    }
  }
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left += entry.path().filename() != "in.bmp";
  FUZZ_CHECK(left == 0);
  return 0;
}
