// Fuzzes the C family's scan thread: after good answers to the lock and the
// settings, the device's responses and blocks are the input's, through the
// raw ring, the adjustment thread and the output ring to a caller that reads
// every page and asks for the next sheet. The first four bytes pick the
// transport, colour mode, feeder, resolution, window and how reads are cut.
// The job must end, no read may give more than asked or more than the page,
// and a job that did not end well must not stay started.
#include <ctscanner_c.h>
#include <winp/base.h>
#include <win/kernel/thread.h>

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
  // At most `cut` bytes, as a USB transfer or a TCP receive; the input's end is a time-out.
  int Read(void* buffer, int length, int* count) override {
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(static_cast<uint32_t>(length) <= velkor::CTScanner_C::kBufferSize);
    const size_t n = std::min({size_t(length), cut_, data_.size() - pos_});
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  // The next-sheet question's 2 seconds and the rings' waits would make each input slow.
  winp::set_clock_scale(2000);
  const bool usb = data[0] & 1;
  const int mode = (data[0] >> 1) & 3;
  const bool feeder = (data[0] >> 3) & 1;
  static const int dpis[16] = {75, 100, 150, 200, 300, 600, 1200, 300, 300, 150, 100, 75, 200, 300, 600, 300};
  const int dpi = dpis[data[0] >> 4];
  const int width = 8 + data[1];
  const int rows = 8 + data[2];
  const size_t cut = data[3] == 0 ? size_t(1) << 20 : size_t(data[3]);

  std::vector<uint8_t> wire = {0x53, 0, 0, 0, 0, 0, 0, 0,   // the lock
                               0x53, 0, 0, 0, 0, 0, 0, 0};  // the settings
  wire.insert(wire.end(), data + 4, data + size);

  auto scanner = std::make_unique<velkor::CTScanner_C>(u"C:\\nowhere\\none.dll");
  scanner->use_stream_for_test(std::make_unique<FuzzStream>(std::move(wire), cut), usb);
  const int per = 1200 / dpi;
  scanner->SetScanParameter(dpi, dpi, mode, 0, 0, width * per, rows * per, 0, feeder ? 4 : 0);
  const int zero[4] = {};
  scanner->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  const uint32_t page = scanner->geometry().outPageBytes;
  FUZZ_CHECK(scanner->StartScan() == 0);
  std::vector<BYTE> buf(4096);
  int last = 0;
  for (int sheet = 0; sheet < 64; ++sheet) {
    uint64_t got_page = 0;
    for (;;) {
      int got = -1;
      last = scanner->ReadScanData(buf.data(), static_cast<int>(buf.size()), &got);
      if (last != 0) {
        FUZZ_CHECK(got == 0);
        break;
      }
      FUZZ_CHECK(got >= 0 && got <= static_cast<int>(buf.size()));
      got_page += static_cast<uint64_t>(got);
      FUZZ_CHECK(got_page <= page);
    }
    if (last != 5 || !feeder) break;
    FUZZ_CHECK(got_page == page);
    int next = 13;
    for (int i = 0; i < 100000 && next == 13; ++i) {
      next = scanner->GetNextPushStatus();
      if (next == 13) Sleep(20);
    }
    FUZZ_CHECK(next != 13);
    if (next != 0) break;
  }
  // A read that ended on anything but the page's end leaves the job stopped.
  if (last != 5) FUZZ_CHECK(scanner->state() == velkor::CState_Stop || scanner->state() == velkor::CState_Close);
  scanner->Close();
  return 0;
}
