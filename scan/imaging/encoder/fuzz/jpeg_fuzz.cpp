// Fuzzes the compact document's JPEG decoder on C:\fz\in.jpg, as a grey and
// as a colour batch: a success leaves a BMP that passes the builder's own
// checks at the scaled size; a failure is a result, never a crash or an exit.
#include <compactpdf.h>
#include <win/crtio.h>

#include <filesystem>

#include "fuzz_root.h"

using namespace brisol;

namespace {

// The sides a frame header declares; inputs declaring huge pages are the
// unit tests' (the cap), here they would only make each run slow.
bool declares_small_frame(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 8 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] >= 0xC0 && data[i + 1] <= 0xCF && data[i + 1] != 0xC4 &&
        data[i + 1] != 0xC8 && data[i + 1] != 0xCC) {
      const uint64_t h = uint64_t(data[i + 5]) << 8 | data[i + 6], w = uint64_t(data[i + 7]) << 8 | data[i + 8];
      if (w * h > 4000000) return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || !declares_small_frame(data, size)) return 0;
  static const std::string dir = [] {
    std::string d = winp::fuzz::root() + "/c/fz";
    std::filesystem::create_directories(d);
    return d;
  }();
  winp::fuzz::replace_file(dir + "/in.jpg", data, size);
  for (bool grey : {true, false}) {
    Intermediates files;
    PdfPageJob job;
    job.name = "C:\\fz\\in.jpg";
    job.width = 7;  // the first page's, not this one's
    job.height = 5;
    job.resolution = 300;
    job.grey = grey;
    std::string bmp = "C:\\fz\\in.bmp";
    if (JpegToRawData(job, 200, bmp, files) != 1) continue;
    FUZZ_CHECK(job.resolution == 200 || job.resolution == 300);
    FUZZ_CHECK(job.scanned_width > 0 && job.scanned_height > 0);
    if (job.resolution == 200) {
      FUZZ_CHECK(job.width == int(int64_t(200) * job.scanned_width / 300));
      FUZZ_CHECK(job.height == int(int64_t(200) * job.scanned_height / 300));
    }
    BmpImage image;
    FILE* in = nullptr;
    FUZZ_CHECK(fopen_s(&in, bmp.c_str(), "rb") == 0 && in != nullptr);
    FUZZ_CHECK(read_bmp(in, image));
    std::fclose(in);
    FUZZ_CHECK(image.width == job.width && image.height == job.height && image.bits == (grey ? 8 : 24));
  }
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left += entry.path().filename() != "in.jpg";
  FUZZ_CHECK(left == 0);
  return 0;
}
