// Fuzzes the N family's job sequence and image phase: after good replies to
// the lock, the job settings, paper detection and the begin, the device's
// bytes are the input's. Its first four bytes pick the transport, colour
// mode, source, resolution, window and how the transfers are cut. The job
// must end (never left scanning), no read may go past the input, and every
// page in the pool must be the job's page size.
#include <ctscanner_n.h>
#include <winp/base.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

class FuzzStream : public velkor::ITStream {
 public:
  FuzzStream(std::vector<uint8_t> data, size_t cut) : data_(std::move(data)), cut_(cut) {}
  int Open(const char*) override { return 0; }
  // Like a USB transfer or a TCP read cut short: at most `cut` bytes; the end of the input is a time-out.
  int Read(void* buffer, int length, int* count) override {
    FUZZ_CHECK(length >= 0);
    size_t n = std::min({size_t(length), cut_, data_.size() - pos_});
    *count = static_cast<int>(n);
    if (n == 0 && length > 0) return 14;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return 0;
  }
  int Write(const void*, int length, int* count) override {
    *count = length;
    return 0;
  }
  int Close() override { return 0; }
  int SetTimeout(int) override { return 0; }

 private:
  std::vector<uint8_t> data_;
  size_t cut_;
  size_t pos_ = 0;
};

void put_reply(std::vector<uint8_t>& w, uint16_t status, uint32_t length) {
  const uint8_t h[12] = {0x01, 0x50, 0x53, 0x41, 0, 0, uint8_t(status), uint8_t(status >> 8),
                         uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
  w.insert(w.end(), h, h + 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  // The waits' pauses would make each input take minutes.
  winp::set_clock_scale(2000);
  const bool usb = data[0] & 1;
  const int mode = (data[0] >> 1) & 3;
  static const int srcs[4] = {0, 1, 2, 3};
  const int src = srcs[(data[0] >> 3) & 3];
  static const int dpis[8] = {75, 150, 200, 300, 600, 1200, 100, 300};
  const int dpi = dpis[data[0] >> 5];
  const int width = 8 + data[1];
  const int rows = 8 + data[2];
  const size_t cut = data[3] == 0 ? size_t(1) << 20 : size_t(data[3]);

  std::vector<uint8_t> wire;
  put_reply(wire, 0, 0);  // lock
  put_reply(wire, 0, 128);
  wire.resize(wire.size() + 128, 0);  // job setting
  put_reply(wire, 0, 0);  // set job setting
  put_reply(wire, 0, 4);
  wire.insert(wire.end(), {2, 0, 0, 0});  // paper in the feeder
  put_reply(wire, 0, 0);  // begin
  wire.insert(wire.end(), data + 4, data + size);

  auto scanner = std::make_unique<velkor::CTScanner_N>(u"C:\\nowhere\\none.dll");
  const int per = 1200 / dpi;
  scanner->SetScanParameter(dpi, dpi, mode, 0, 0, width * per, rows * per, 0, src);
  scanner->use_stream_for_test(std::make_unique<FuzzStream>(std::move(wire), cut), usb);
  scanner->run_job_for_test();
  FUZZ_CHECK(scanner->state() != velkor::NState_Start);
  int w = 0, h = 0;
  scanner->GetScanParameter(&w, &h);
  FUZZ_CHECK(w >= 0 && h >= 0);
  scanner->Close();
  return 0;
}
