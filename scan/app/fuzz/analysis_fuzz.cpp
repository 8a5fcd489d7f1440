// The image routines on a record and pixels from outside: blank-page
// detection and ID-card deskew. The rows lie in a heap block of exactly the
// size the record claims, the output in one of exactly the size handed over,
// so a read or write past either shows under the address sanitizer.
//
// Input: width and height (2 bytes each, 1 to 1024), channels, a resolution
// choice, extra bytes per row, a size tweak, then pixels tiled over the rows.
#include <analysis.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

int Resolution(uint8_t choice, const uint8_t* raw) {
  static const int kTable[] = {75, 150, 200, 300, 600, 1200, 100, 400, 0, -300};
  if (choice < 200) return kTable[choice % 10];
  int32_t v;
  std::memcpy(&v, raw, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  const int width = 1 + ((data[0] | data[1] << 8) % 1024);
  const int height = 1 + ((data[2] | data[3] << 8) % 1024);
  const uint8_t channels = data[4] % 5;  // 0, 2 and 4 are refused
  const int dpi = Resolution(data[5], data + 6);
  const int extra = data[10] % 8;
  const int tweak = static_cast<int8_t>(data[11]) % 3;  // a size that may disagree
  const uint8_t* pixels = data + 12;
  const size_t n_pixels = size - 12;

  IMGInFO info = {};
  info.inputDataHeight = height;
  info.inputDataWidth = width;
  info.inputDataChannels = channels;
  info.inputDataLineByte = width * (channels ? channels : 1) + extra - (extra == 7 ? 8 : 0);
  info.inputDataByteSize = info.inputDataLineByte * height + tweak;
  info.intputDataDPI = dpi;
  info.outputImgHeight = height;
  info.outputImgWidth = width;
  if (info.inputDataByteSize <= 0) return 0;

  const size_t bytes = static_cast<size_t>(info.inputDataByteSize);
  BYTE* rows = static_cast<BYTE*>(std::malloc(bytes));
  FUZZ_CHECK(rows);
  for (size_t i = 0; i < bytes; ++i) rows[i] = n_pixels ? pixels[i % n_pixels] : 255;

  IMGInFO copy = info;
  int flag = 5;
  const int blank = blankPageDetect(rows, &copy, &flag);
  FUZZ_CHECK(blank == 0 || blank == -1 || blank == -4 || blank == -5);
  FUZZ_CHECK(blank == 0 ? flag == 0 || flag == 1 : flag == 5);

  // The caller's buffer: the largest card output at a supported resolution, else a little.
  const double x = dpi / 25.4;
  const size_t output_size = dpi > 0 && dpi <= 600 ? (size_t(100 * x) + 3) * size_t(75 * x) * 3 : 64;
  BYTE* output = static_cast<BYTE*>(std::malloc(output_size));
  FUZZ_CHECK(output);
  copy = info;
  const int deskew = AutoIDCardscanDeskew(rows, output, &copy, output_size);
  FUZZ_CHECK(deskew == 0 || deskew == -1 || deskew == -3 || deskew == -4 || deskew == -5);
  if (deskew == 0) {
    FUZZ_CHECK(copy.outputImgWidth > 0 && copy.outputImgWidth % 4 == 0 && copy.outputImgHeight > 0);
    FUZZ_CHECK(size_t(copy.outputImgWidth) * copy.outputImgHeight * channels <= output_size);
  } else {
    FUZZ_CHECK(copy.outputImgWidth == info.outputImgWidth && copy.outputImgHeight == info.outputImgHeight);
  }
  std::free(output);
  std::free(rows);
  return 0;
}
