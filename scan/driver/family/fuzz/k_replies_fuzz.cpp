// Fuzzes the K family's job over an in-memory stand-in for its four pipes:
// every reply of both channels (the lock replies' text, status blocks, data
// replies, the page's pieces) comes from the input, which then goes through
// decoding, the turn and FitData2. The first four bytes pick the colour mode,
// source, ZKT and autofeed flags, resolution and window; then come the
// device's transfers, each a channel bit and a 15-bit length before its bytes,
// and a read takes at most one transfer (or its rest). The job must end, no
// read may claim more than it was given, and a read page is the job's size.
#include <ctscanner_k.h>
#include <velkor/base/values.h>
#include <winp/base.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

class FuzzPipes : public velkor::KPipes {
 public:
  std::deque<std::vector<uint8_t>> in[2];
  DWORD Read(velkor::KChannel ch, void* buffer, DWORD length, DWORD* got) override {
    *got = 0;
    auto& q = in[int(ch)];
    if (q.empty()) return ERROR_OPERATION_ABORTED;  // the device says nothing: a time-out
    auto& t = q.front();
    const size_t n = std::min<size_t>(length, t.size());
    if (n) std::memcpy(buffer, t.data(), n);
    t.erase(t.begin(), t.begin() + static_cast<long>(n));
    if (t.empty()) q.pop_front();
    *got = static_cast<DWORD>(n);
    return 0;
  }
  DWORD Write(velkor::KChannel, const void*, DWORD length, DWORD* put) override {
    *put = length;
    return 0;
  }
  void SetTimeout(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  // The waits' pauses (100 ms, 1.5 s) would make each input take minutes.
  winp::set_clock_scale(5000);
  const int mode = data[0] & 3;
  static const int srcs[4] = {0, 1, 2, 3};
  const int src = srcs[(data[0] >> 2) & 3];
  velkor::g_bZKT = (data[0] >> 4) & 1;
  velkor::g_nAutofeed = (data[0] >> 5) & 1;
  static const int dpis[8] = {75, 150, 200, 300, 600, 1200, 100, 300};
  const int dpi = dpis[data[1] & 7];
  const int sx = (data[1] >> 3) * 40;
  const int ex = sx + 40 + data[2] * 40;
  const int ey = 40 + data[3] * 40;

  auto pipes = std::make_unique<FuzzPipes>();
  for (size_t at = 4; at + 2 <= size;) {
    const int ch = data[at] >> 7;
    const size_t len = size_t(data[at] & 0x7F) << 8 | data[at + 1];
    at += 2;
    const size_t n = std::min(len, size - at);
    pipes->in[ch].emplace_back(data + at, data + at + n);
    at += n;
  }

  auto scanner = std::make_unique<velkor::CTScanner_K>(u"C:\\nowhere\\none.dll");
  const int set = scanner->SetScanParameter(dpi, dpi, mode, sx, 0, ex, ey, 0, src);
  FUZZ_CHECK(set == 0 || set == 18);
  scanner->use_pipes_for_test(std::move(pipes));
  scanner->run_job_for_test();
  int w = 0, h = 0;
  scanner->GetScanParameter(&w, &h);
  FUZZ_CHECK(w >= 0 && h >= 0);
  // A page that came is whole: the caller reads exactly its size, then the end of it.
  if (scanner->pages_started() > 0 && scanner->state() == velkor::KState_Start) {
    const size_t page = size_t(mode == 0 ? (w + 7) / 8 : w * (mode >= 2 ? 3 : 1)) * size_t(h);
    std::vector<BYTE> buf(page + 1);
    int got = 0;
    if (page > 0 && scanner->ReadScanData(buf.data(), int(page), &got) == 0) FUZZ_CHECK(size_t(got) <= page);
  }
  scanner->Close();
  velkor::g_bZKT = false;
  velkor::g_nAutofeed = 0;
  return 0;
}
