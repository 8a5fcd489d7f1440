// What the families' end-to-end tests share: the installed driver and its
// effect library in a fresh machine root, loaded by their Windows names and
// driven through the exports only, against a family's simulated device; and
// simdevices run from a description for the scandoc runs.
#pragma once

#include <gtest/gtest.h>
#include <root_test.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace family_e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

inline const char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
inline const char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
inline const char16_t kIni[] = u"C:\\Windows\\T7415.ini";

// The callback's messages, as a family's note_down writes them down.
struct Notes {
  std::mutex mu;
  std::vector<int> list;
  // The callback takes this long over this message, as a slow host's may: -1 for none.
  int hold_message = -1;
  int hold_ms = 0;
  std::vector<int> take() {
    std::lock_guard<std::mutex> lk(mu);
    return list;
  }
};

inline std::string first_difference(const Bytes& got, const Bytes& want, size_t row_bytes) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "same";
}

// A family's device (`Device`: the simulator's class) beside the installed
// driver, with the steps every family's tests take: install, read, scan, close.
template <class Device>
class FamilyE2E : public winp::testing::RootTest {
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

  // Copies the driver and its effect library to their places, writes the ini
  // (`extra` goes at the end of its [TWAIN] section), loads and binds the driver.
  void install_driver(const std::string& ini_text, const std::string& extra) {
    auto put = [&](const char* built, std::u16string_view where) {
      std::string to = host(where);
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    };
    put(VELKOR_BUILT, kDriver);
    put(TAMRIN_BUILT, kEffects);
    std::string ini = ini_text;
    ini.insert(ini.find("[LLD]"), extra);
    write_file(host(kIni), ini);
    module_ = LoadLibraryW(kDriver);
    ASSERT_NE(module_, nullptr);
    const char* missing = api_.bind(module_, true);
    ASSERT_EQ(missing, nullptr) << missing;
  }
  // One of the driver's exports beyond the host table.
  template <class Fn>
  Fn export_of(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }

  size_t row_bytes() const { return mode_ == 0 ? (width_ + 7) / 8 : size_t{width_} * (mode_ >= 2 ? 3 : 1); }
  size_t page_bytes() const { return row_bytes() * rows_; }

  // Reads `bytes` in reads of at most read_piece_; a failing status when the driver gives one.
  int read(size_t bytes, Bytes& out) {
    std::vector<BYTE> buf(read_piece_);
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

  // A whole job: pages until the feeder status says there are no more; the
  // status that ended the reading goes to `end` (0 when every page came whole).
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

  velkor::HostApi api_;
  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  std::unique_ptr<Device> dev_;
  ScannerHandle h_ = nullptr;
  Notes notes_;
  int mode_ = 1;
  uint32_t width_ = 0, rows_ = 0;
  size_t read_piece_ = 8192;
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
  SimDevices(const SimDevices&) = delete;
  SimDevices& operator=(const SimDevices&) = delete;
  bool ready() const { return ready_; }
  std::string log() const { return slurp(log_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
};

}  // namespace family_e2e
