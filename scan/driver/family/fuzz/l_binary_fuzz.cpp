// Fuzzes the L family's binary exchange: after good replies to the release,
// the status, the job check and the job start, the events and their image
// data are the input's. Its first five bytes pick the colour mode, source,
// the horizontal flag, resolution, window and how the transfers are cut. The
// job must end, no read may pass the input, and no page in the pool may pass
// the job's page size.
#include <ctscanner_l.h>
#include <velkor/base/values.h>
#include <winp/base.h>

#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "l_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  winp::set_clock_scale(2000);
  velkor::g_bIsPlatformL = true;
  velkor::g_bIsPlatformL_RGB = false;
  const int mode = data[0] & 3;
  static const int srcs[4] = {0, 1, 3, 1};
  const int src = srcs[(data[0] >> 2) & 3];
  velkor::g_nHorizontal = (data[0] >> 4) & 1;
  static const int dpis[8] = {75, 100, 150, 200, 300, 400, 600, 1200};
  const int dpi = dpis[data[0] >> 5];
  const int width = 4 + data[1];
  const int rows = 4 + data[2];
  const size_t cut = data[3] == 0 ? size_t(1) << 20 : size_t(data[3]);
  const int startX = (data[4] & 0x7F) * 40;  // beyond 100 in a feeder job: the A4 page
  std::vector<uint8_t> wire;
  l_fuzz::binary_reply(wire, 6, 0, 0x80);
  l_fuzz::binary_reply(wire, 4, 0, 0x280);
  l_fuzz::binary_reply(wire, 5, 0, 0x80);
  l_fuzz::binary_reply(wire, 1, 1, 0x80);
  wire.push_back(0);
  wire.insert(wire.end(), data + 5, data + size);

  auto scanner = std::make_unique<velkor::CTScanner_L>(u"C:\\nowhere\\none.dll");
  const int per = std::max(1, 1200 / dpi);
  scanner->SetScanParameter(dpi, dpi, mode, startX, 0, startX + width * per, rows * per, 0, src);
  scanner->set_has_a3_for_test(data[4] & 0x80);
  scanner->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(std::move(wire), cut));
  scanner->run_job_for_test();
  int w = 0, h = 0;
  scanner->GetScanParameter(&w, &h);
  const size_t line = mode == 0 ? (size_t(w) + 7) / 8 : size_t(w) * (mode >= 2 ? 3 : 1);
  for (const auto& page : scanner->drain_pages_for_test()) FUZZ_CHECK(page.size() <= line * size_t(h));
  scanner->Close();
  return 0;
}
