// Watermark records of any bytes, as an application's DEVMODE may carry them, through the
// renderer's settings and ApplyWatermark on a small page: texts without their end, any font,
// size, angle, darkness and place, pictures named by any path. A failed render changes nothing and
// black page content never changes.
//
// Input: the page's width and height (1 to 64 each), a zoom byte, then the record's bytes (the
// rest of its 816 bytes zero).
#include "watermark_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 3) return 0;
  wmfuzz::Queue();
  const LONG w = data[0] % 64 + 1, h = data[1] % 64 + 1;
  const WORD scale = static_cast<WORD>(25 + data[2] * 375 / 255);
  WatermarkRecord mark{};
  std::memcpy(&mark, data + 3, std::min(sizeof mark, size - 3));
  wmfuzz::Page page(mark, scale, w, h);
  const std::vector<BYTE> before = page.surface;
  const bool ok = pellory::ApplyWatermark(page.pdev) != FALSE;
  FUZZ_CHECK(!ok || page.pdev->watermark.kind == 1 || page.pdev->watermark.kind == 2);
  page.Check(before, ok);
  return 0;
}
