// Fuzzes the L family's network job without a network: every request the job
// sends is answered by the next response of the input (whether it was sent,
// its status, its declared length, its body), so the markers, the job id and
// token, the JPEG cut and its decoding, the status evaluation and the page
// fitting all see device text. The first three bytes pick the job: colour
// mode, source, the JSON-variant flag, the horizontal flag with A3, the
// window's left edge, the resolution and the window's size. Then each
// response: flags (sent, read failed, declared length, status line, cancel
// while it is answered), status, the declared length as a difference from
// the body's, the body's length and the body. The job must end, no request
// may carry markup from the device, and no page may pass the job's page size.
#include <ctscanner_l.h>
#include <velkor/base/values.h>
#include <winp/base.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

size_t count_markup(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '<')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  winp::set_clock_scale(2000);
  velkor::g_bIsPlatformL = true;
  velkor::g_bIsPlatformL_RGB = false;
  const int mode = data[0] & 3;
  static const int srcs[4] = {0, 1, 3, 1};
  const int src = srcs[(data[0] >> 2) & 3];
  const bool json = (data[0] >> 4) & 1;
  const bool horizontal = (data[0] >> 5) & 1;
  static const int lefts[4] = {0, 1200, 4800, 12000};
  const int startX = lefts[data[0] >> 6];
  static const int dpis[4] = {50, 75, 100, 150};
  const int dpi = dpis[data[1] & 3];
  const int endX = startX + (1 + ((data[1] >> 2) & 31)) * 300;
  const int startY = (data[2] >> 5) * 600;
  const int endY = startY + (1 + (data[2] & 31)) * 300;
  velkor::g_nHorizontal = horizontal ? 1 : 0;

  auto scanner = std::make_unique<velkor::CTScanner_L>(u"C:\\nowhere\\none.dll");
  velkor::CTScanner_L* self = scanner.get();
  scanner->SetScanParameter(dpi, dpi, mode, startX, startY, endX, endY, 0, src);
  scanner->set_has_a3_for_test(horizontal);
  scanner->set_json_variant_for_test(json);
  size_t at = 3;
  const std::string address = "192.0.2.7";
  scanner->use_ws_transport_for_test(address, [&](velkor::WsOp op, const std::string& request,
                                                  velkor::WsResponse* r) {
    // Whatever the device sent before, a request has the markup of its template and no more.
    std::string plain;
    switch (op) {
      case velkor::WsOp::CreateScanJob: plain = velkor::ws_create_scan_job(address + ":65004", src, mode, dpi, 1, 1); break;
      case velkor::WsOp::RetrieveImage: plain = velkor::ws_retrieve_image(address + ":65004", "x", "x"); break;
      case velkor::WsOp::GetScannerElements: plain = velkor::ws_get_scanner_elements(address + ":65004"); break;
      case velkor::WsOp::CancelJob: plain = velkor::ws_cancel_job(address + ":65004", "x"); break;
    }
    FUZZ_CHECK(count_markup(request) == count_markup(plain));
    if (at + 6 > size) return;  // no answer: the send fails
    const uint8_t flags = data[at];
    const uint8_t status = data[at + 1];
    const int16_t delta = int16_t(data[at + 2] | data[at + 3] << 8);
    const size_t len = std::min<size_t>(size_t(data[at + 4] | data[at + 5] << 8), size - at - 6);
    r->body.assign(reinterpret_cast<const char*>(data + at + 6), len);
    at += 6 + len;
    r->sent = flags & 1;
    r->readFailed = flags & 2;
    r->haveLength = flags & 4;
    r->length = uint64_t(std::max<int64_t>(0, int64_t(len) + delta));
    r->haveStatus = flags & 8;
    r->status = status == 0 ? 200 : status == 1 ? 400 : status == 2 ? 500 : 100u + status;
    if (flags & 16) self->CancelScan();
  });
  scanner->run_job_for_test();
  int w = 0, h = 0;
  scanner->GetScanParameter(&w, &h);
  const size_t line = mode == 0 ? (size_t(w) + 7) / 8 : size_t(w) * (mode >= 2 ? 3 : 1);
  for (const auto& page : scanner->drain_pages_for_test()) FUZZ_CHECK(page.size() <= line * size_t(h));
  scanner->Close();
  velkor::g_nHorizontal = 0;
  return 0;
}
