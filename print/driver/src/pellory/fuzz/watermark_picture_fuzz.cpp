// Picture files of any content through the renderer's picture watermark: read, checked, stretched
// over the page and blended. Only a file that passes the BMP checks marks the page; a failed one
// leaves the page as it was, and black page content never changes.
//
// Input: the page's width and height (1 to 64 each), the transparent flag and a zoom byte, then
// the file's bytes.
#include "watermark_fuzz.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 4) return 0;
  wmfuzz::Queue();
  const LONG w = data[0] % 64 + 1, h = data[1] % 64 + 1;
  WatermarkRecord mark{};
  mark.Kind = 2;
  const std::u16string path = u"C:\\mark.bmp";
  std::copy(path.begin(), path.end(), mark.PicturePath);
  mark.Transparent = data[2] & 1;
  // Mostly 100 %, sometimes a zoom above it, where the picture is stretched past the page.
  const WORD scale = data[3] < 200 ? 100 : static_cast<WORD>(100 + (data[3] - 200) * 5);
  {
    std::ofstream out(winp::fuzz::root() + "/c/mark.bmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 4), static_cast<std::streamsize>(size - 4));
  }
  wmfuzz::Page page(mark, scale, w, h);
  const std::vector<BYTE> before = page.surface;
  const bool ok = pellory::ApplyWatermark(page.pdev) != FALSE;
  FUZZ_CHECK(!ok || pellory::CheckWatermarkBmp(data + 4, size - 4, nullptr));
  page.Check(before, ok);
  return 0;
}
