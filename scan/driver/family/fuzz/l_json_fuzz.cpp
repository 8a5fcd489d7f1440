// Fuzzes the L family's JSON variant: the reply texts and the framed image
// stream. Its first six bytes pick the colour mode, source, the
// extra-parameter flag, resolution, window, how the transfers are cut, and
// whether the input is the whole wire (replies included) or the body of the
// image stream, which the harness cuts into frames after good replies. The
// job must end, no read may pass the input, and no page in the pool may pass
// the job's page size.
#include <ctscanner_l.h>
#include <velkor/base/values.h>
#include <winp/base.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "l_stream.h"

namespace {

void text_reply(std::vector<uint8_t>& w, uint16_t msg, const std::string& text) {
  l_fuzz::json_frame(w, msg, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  winp::set_clock_scale(2000);
  velkor::g_bIsPlatformL = true;
  velkor::g_bIsPlatformL_RGB = true;
  const int mode = data[0] & 3;
  static const int srcs[4] = {0, 1, 3, 1};
  const int src = srcs[(data[0] >> 2) & 3];
  velkor::g_nExtraParam = (data[0] >> 4) & 1;
  static const int dpis[8] = {75, 100, 150, 200, 300, 600, 1200, 100};
  const int dpi = dpis[data[0] >> 5];
  const int width = 4 + data[1];
  const int rows = 4 + data[2];
  const size_t cut = data[3] == 0 ? size_t(1) << 20 : size_t(data[3]);
  const int startY = (data[4] >> 1) * 40;
  std::vector<uint8_t> wire;
  if (data[4] & 1) {
    wire.assign(data + 6, data + size);
  } else {
    text_reply(wire, 3, "{}");
    text_reply(wire, 4, "{\"busy\":false}");
    text_reply(wire, 1, "{\"status\":\"starting scan\"}");
    const size_t frame = 1 + size_t(data[5]) * 8;
    for (size_t at = 6; at < size; at += frame) {
      const size_t n = std::min(frame, size - at);
      l_fuzz::json_frame(wire, 2, data + at, static_cast<uint32_t>(n));
    }
    l_fuzz::json_frame(wire, 2, nullptr, 0, 1);
    text_reply(wire, 4, "{\"jamPresent\":false}");
  }
  auto scanner = std::make_unique<velkor::CTScanner_L>(u"C:\\nowhere\\none.dll");
  const int per = std::max(1, 1200 / dpi);
  scanner->SetScanParameter(dpi, dpi, mode, 0, startY, width * per, startY + rows * per, 0, src);
  scanner->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(std::move(wire), cut));
  scanner->run_job_for_test();
  int w = 0, h = 0;
  scanner->GetScanParameter(&w, &h);
  const size_t line = mode == 0 ? (size_t(w) + 7) / 8 : size_t(w) * (mode >= 2 ? 3 : 1);
  for (const auto& page : scanner->drain_pages_for_test()) FUZZ_CHECK(page.size() <= line * size_t(h));
  scanner->Close();
  return 0;
}
