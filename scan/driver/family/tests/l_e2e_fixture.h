// The L family end to end, shared by the binary and the JSON runs (each in a
// test program of its own: probing a JSON product sets a process-wide flag):
// the installed driver and its effect library, loaded by their Windows names
// and driven through the exports only, against the L simulator on USB port 0.
#pragma once

#include <sim/l/device.h>
#include <tamrin/tamrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "family_e2e_fixture.h"

namespace l_e2e {

using namespace family_e2e;

inline const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n";

inline int WINAPI note_down(void* receiver, int message, int, void*) {
  auto* notes = static_cast<Notes*>(receiver);
  std::lock_guard<std::mutex> lk(notes->mu);
  notes->list.push_back(message);
  return 0;
}

// Pixel turns of a page of w x h pixels of c bytes, as a user expects them.
inline Bytes turn_clockwise(const Bytes& in, uint32_t w, uint32_t h, uint32_t c) {
  Bytes out(in.size());
  for (uint32_t i = 0; i < w; ++i)      // output row i: source column i, bottom to top
    for (uint32_t j = 0; j < h; ++j)
      std::memcpy(&out[(size_t{i} * h + j) * c], &in[(size_t{h - 1 - j} * w + i) * c], c);
  return out;
}
inline Bytes turn_counter_clockwise(const Bytes& in, uint32_t w, uint32_t h, uint32_t c) {
  Bytes out(in.size());
  for (uint32_t i = 0; i < w; ++i)      // output row i: source column w-1-i, top to bottom
    for (uint32_t j = 0; j < h; ++j)
      std::memcpy(&out[(size_t{i} * h + j) * c], &in[(size_t{j} * w + (w - 1 - i)) * c], c);
  return out;
}
inline Bytes half_turn(const Bytes& in, uint32_t w, uint32_t h, uint32_t c) {
  Bytes out(in.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      std::memcpy(&out[(size_t{y} * w + x) * c], &in[(size_t{h - 1 - y} * w + (w - 1 - x)) * c], c);
  return out;
}

// The window of w x h the host gets out of a device page of W x H: from
// (left, top) of the page, copy pixels of each row, the page's pixels taken
// by nearest pixel when the device scanned at den dpi for a caller's num.
struct Cut {
  uint64_t left = 0, top = 0, copy = ~0ull;
  uint32_t num = 1, den = 1;
};
inline Bytes cut_page(const Bytes& dev, uint32_t W, uint32_t H, uint32_t c, uint32_t w, uint32_t h, const Cut& k) {
  Bytes out(size_t{w} * h * c, 0xFF);
  for (uint32_t y = 0; y < h; ++y) {
    const uint64_t sy = k.top + uint64_t{y} * k.den / k.num;
    if (sy >= H) break;
    for (uint32_t x = 0; x < w; ++x) {
      const uint64_t rx = uint64_t{x} * k.den / k.num;
      if (rx >= k.copy || k.left + rx >= W) break;
      std::memcpy(&out[(size_t{y} * w + x) * c], &dev[(sy * W + k.left + rx) * c], c);
    }
  }
  return out;
}

struct Margins {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};
// Paints margins white on a page of w x h pixels whose rows are `row` bytes and
// whose margin units are `unit` bytes (the chain's idea of a pixel).
inline void paint_margins(Bytes& page, uint32_t w, uint32_t h, uint32_t row, uint32_t unit, const Margins& m) {
  for (uint32_t y = 0; y < h; ++y) {
    BYTE* r = page.data() + size_t{y} * row;
    if (y < m.top || y >= h - std::min(m.bottom, h)) {
      std::fill_n(r, row, BYTE{0xFF});
      continue;
    }
    std::fill_n(r, std::min<size_t>(size_t{std::min(m.left, w)} * unit, row), BYTE{0xFF});
    if (m.right) {
      const size_t from = size_t{w - std::min(m.right, w)} * unit;
      std::fill_n(r + from, std::min<size_t>(size_t{m.right} * unit, row - from), BYTE{0xFF});
    }
  }
}

using OpenFn = int(WINAPI*)(const char*, ScannerHandle*);
using HandleInt = int(WINAPI*)(ScannerHandle);
using SetInt = int(WINAPI*)(int);
using ContinueFn = int(WINAPI*)(ScannerHandle, int);

class LScanE2E : public FamilyE2E<sim::l::Device> {
 protected:
  void install(const std::string& twain_extra = "") {
    install_driver(kIniText, twain_extra);
    if (HasFatalFailure()) return;
    open_l_ = export_of<OpenFn>("Velkor_Open_L");
    abort_ = export_of<HandleInt>("Velkor_AbortScan");
    push_ = export_of<HandleInt>("Velkor_GetNextPushStatus");
    feeder_ = export_of<HandleInt>("Velkor_IsDocumentInFeeder");
    horizontal_ = export_of<SetInt>("Velkor_SetHorizontal");
    autofeed_ = export_of<SetInt>("Velkor_SetAutofeed");
    extra_ = export_of<SetInt>("Velkor_SetExtraParam");
    continue_ = export_of<ContinueFn>("Velkor_SetContinueFlag");
    ASSERT_TRUE(open_l_ && abort_ && push_ && feeder_ && horizontal_ && autofeed_ && extra_ && continue_);
  }

  void plug(const sim::l::Options& opt) {
    dev_ = std::make_unique<sim::l::Device>(opt);
    std::string err;
    ASSERT_TRUE(dev_->attach(0, root(), &err)) << err;
  }

  // Opens (by Velkor_Open_L, or by Velkor_Open under the ini key) and sets the window (1/1200 inch).
  void open_and_set(int mode, int src, int dpi, int startX, int startY, int endX, int endY, bool by_ini = false,
                    int threshold = 128, int gamma = 10) {
    if (by_ini)
      ASSERT_EQ(api_.Open("\\\\.\\Usbscan0", &h_), 0) << debug_output();
    else
      ASSERT_EQ(open_l_("\\\\.\\Usbscan0", &h_), 0) << debug_output();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, startX, startY, endX, endY, 0, src), 0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, gamma, threshold, 0, 0), 0);
    int w = 0, r = 0;
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    mode_ = mode;
    width_ = static_cast<uint32_t>(w);
    rows_ = static_cast<uint32_t>(r);
  }

  // The effect library's threshold on a whole grey page (this family runs no gamma step before it).
  Bytes effect_bits(Bytes grey, uint32_t width, uint32_t rows, int threshold, int dpi) {
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    EXPECT_TRUE(thresh);
    if (!thresh) return {};
    const int32_t w = int32_t(width), h = int32_t(rows);
    ImageInfo src{h, w, w, 8, 0, dpi};
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, dpi};
    EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), threshold), 0);
    grey.resize(size_t{(width + 7) / 8} * rows);
    if (width % 8)
      for (uint32_t y = 0; y < rows; ++y) grey[size_t{y} * ((width + 7) / 8) + (width + 7) / 8 - 1] &= BYTE(0xFF << (8 - width % 8));
    return grey;
  }

  // The effect library's gamma step on a whole 8- or 24-bit page (gamma in tenths), as the chain runs it.
  Bytes effect_gamma(Bytes px, uint32_t width, uint32_t rows, uint32_t channels, int gamma, int dpi) {
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto fn = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    EXPECT_TRUE(fn);
    if (!fn) return {};
    const int32_t w = int32_t(width), h = int32_t(rows);
    ImageInfo info{h, w * int32_t(channels), w, int32_t(channels * 8), 0, dpi};
    EXPECT_EQ(fn(info, px.data(), float(gamma / 10.0)), 0);
    return px;
  }

  // Waits (real time) until the device has received message `msg` `count` times.
  bool wait_message(int msg, size_t count = 1, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      const std::vector<int> m = dev_->messages();
      if (static_cast<size_t>(std::count(m.begin(), m.end(), msg)) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  OpenFn open_l_ = nullptr;
  HandleInt abort_ = nullptr, push_ = nullptr, feeder_ = nullptr;
  SetInt horizontal_ = nullptr, autofeed_ = nullptr, extra_ = nullptr;
  ContinueFn continue_ = nullptr;
};

}  // namespace l_e2e
