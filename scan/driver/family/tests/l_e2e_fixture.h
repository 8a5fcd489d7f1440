// The L family end to end, shared by the binary and the JSON runs (each in a
// test program of its own: probing a JSON product sets a process-wide flag):
// the installed driver and its effect library, loaded by their Windows names
// and driven through the exports only, against the L simulator on USB port 0.
#pragma once

#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/l/device.h>
#include <signal.h>
#include <sys/wait.h>
#include <tamrin/tamrin.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>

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

namespace l_e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

inline const char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
inline const char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
inline const char16_t kIni[] = u"C:\\Windows\\T7415.ini";
inline const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n";

struct Notes {
  std::mutex mu;
  std::vector<int> list;
  std::vector<int> take() {
    std::lock_guard<std::mutex> lk(mu);
    return list;
  }
};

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

inline std::string first_difference(const Bytes& got, const Bytes& want, size_t row_bytes) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "same";
}

using OpenFn = int(WINAPI*)(const char*, ScannerHandle*);
using HandleInt = int(WINAPI*)(ScannerHandle);
using SetInt = int(WINAPI*)(int);
using ContinueFn = int(WINAPI*)(ScannerHandle, int);

class LScanE2E : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);
  }
  void TearDown() override {
    if (h_) api_.Close(h_);
    h_ = nullptr;
    if (dev_) dev_->stop();
    dev_.reset();
    if (module_) FreeLibrary(module_);
    if (effects_) FreeLibrary(effects_);
    module_ = effects_ = nullptr;
    RootTest::TearDown();
  }
  // A fresh root for the next case of a table.
  void next_case() {
    TearDown();
    notes_.list.clear();
    SetUp();
  }

  void install(const std::string& twain_extra = "") {
    auto put = [&](const char* built, std::u16string_view where) {
      std::string to = host(where);
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    };
    put(VELKOR_BUILT, kDriver);
    put(TAMRIN_BUILT, kEffects);
    std::string ini = kIniText;
    ini.insert(ini.find("[LLD]"), twain_extra);
    write_file(host(kIni), ini);
    module_ = LoadLibraryW(kDriver);
    ASSERT_NE(module_, nullptr);
    const char* missing = api_.bind(module_, true);
    ASSERT_EQ(missing, nullptr) << missing;
    open_l_ = reinterpret_cast<OpenFn>(GetProcAddress(module_, "Velkor_Open_L"));
    abort_ = reinterpret_cast<HandleInt>(GetProcAddress(module_, "Velkor_AbortScan"));
    push_ = reinterpret_cast<HandleInt>(GetProcAddress(module_, "Velkor_GetNextPushStatus"));
    feeder_ = reinterpret_cast<HandleInt>(GetProcAddress(module_, "Velkor_IsDocumentInFeeder"));
    horizontal_ = reinterpret_cast<SetInt>(GetProcAddress(module_, "Velkor_SetHorizontal"));
    autofeed_ = reinterpret_cast<SetInt>(GetProcAddress(module_, "Velkor_SetAutofeed"));
    extra_ = reinterpret_cast<SetInt>(GetProcAddress(module_, "Velkor_SetExtraParam"));
    continue_ = reinterpret_cast<ContinueFn>(GetProcAddress(module_, "Velkor_SetContinueFlag"));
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

  size_t row_bytes() const { return mode_ == 0 ? (width_ + 7) / 8 : size_t{width_} * (mode_ >= 2 ? 3 : 1); }
  size_t page_bytes() const { return row_bytes() * rows_; }

  int read(size_t bytes, Bytes& out) {
    std::vector<BYTE> buf(8192);
    while (out.size() < bytes) {
      int got = -1;
      const int want = static_cast<int>(std::min(buf.size(), bytes - out.size()));
      const int rc = api_.ReadScanData(h_, buf.data(), want, &got);
      if (rc != 0) {
        EXPECT_EQ(got, 0);
        return rc;
      }
      if (got <= 0 || got > want) return -1;
      out.insert(out.end(), buf.data(), buf.data() + got);
    }
    return 0;
  }

  // A whole job: pages until the feeder status says there are no more.
  std::vector<Bytes> scan(int* end = nullptr, std::vector<int>* adf = nullptr) {
    std::vector<Bytes> pages;
    EXPECT_EQ(api_.StartScan(h_), 0);
    int rc = 0;
    for (int guard = 0; guard < 16; ++guard) {
      Bytes page;
      rc = read(page_bytes(), page);
      if (rc != 0) break;
      pages.push_back(std::move(page));
      const int next = api_.GetADFStatus(h_);
      if (adf) adf->push_back(next);
      if (next != 0) break;
    }
    if (end)
      *end = rc;
    else
      EXPECT_EQ(rc, 0) << debug_output();
    return pages;
  }

  int close() {
    const int rc = api_.Close(h_);
    h_ = nullptr;
    return rc;
  }

  std::set<std::string> temp_files() {
    WCHAR t[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, t);
    std::set<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host(std::u16string_view(t, n)), ec))
      left.insert(e.path().filename().string());
    return left;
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

  velkor::HostApi api_;
  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  OpenFn open_l_ = nullptr;
  HandleInt abort_ = nullptr, push_ = nullptr, feeder_ = nullptr;
  SetInt horizontal_ = nullptr, autofeed_ = nullptr, extra_ = nullptr;
  ContinueFn continue_ = nullptr;
  std::unique_ptr<sim::l::Device> dev_;
  ScannerHandle h_ = nullptr;
  Notes notes_;
  int mode_ = 1;
  uint32_t width_ = 0, rows_ = 0;
};

// ---- scandoc over simdevices ----

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// simdevices running a description, until destroyed.
class SimDevices {
 public:
  SimDevices(const std::string& root, const std::string& file) {
    const std::string out = root + "/simdevices.out";
    const std::string cmd =
        std::string("exec '") + SIMDEVICES + "' --root '" + root + "' '" + file + "' > '" + out + "' 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (slurp(out).find("ready") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    log_ = out;
  }
  ~SimDevices() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string log() const { return slurp(log_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
};

}  // namespace l_e2e
