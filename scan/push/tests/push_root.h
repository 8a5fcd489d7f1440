// A machine root with the model's ini file, the still-image service and its dependent, the
// scanning application and uninstaller files, and helpers to run the push programs in it.
#pragma once

#include <root_test.h>
#include <sim/usb.h>
#include <win/registry.h>
#include <win/windows.h>
#include <winp/base.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace push_test {

namespace fs = std::filesystem;

constexpr const char16_t* kIni = u"C:\\Windows\\T7415.ini";
constexpr const char16_t* kServices = u"C:\\Windows\\System32\\config\\services.ini";
constexpr const char16_t* kTwain = u"C:\\Windows\\twain_32\\TESSARO\\T7415";
constexpr const char16_t* kApp = u"C:\\Program files\\corvane\\T7415\\PushScan\\T7415App.exe";
constexpr const char16_t* kUninstaller = u"C:\\Windows\\system32\\corvane\\T7415\\UnSetupData\\Uninstall.exe";
constexpr const char16_t* kPrograms = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
constexpr const char16_t* kDesktop = u"C:\\Users\\Public\\Desktop";

// Gives each test a fresh machine: SetUp fills the root, the test plugs devices and runs programs,
// then judges them by the log, link files and service log left behind. Programs started by other
// programs can outlive run(), so their results are polled with wait_for.
class PushRoot : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(100);
    ini(u"TWAIN", u"File Prefix", u"T7415");
    ini(u"TWAIN", u"Registry", u"SOFTWARE\\TESSARO\\T7415");
    ini(u"PushScan", u"Push1", u"T7415");
    // The ini holds the ids in decimal: 4660 is 0x1234 and 8208 is 0x2010, the defaults of plug().
    // The device key below repeats the product in hex, so the three must change together.
    ini(u"LLD", u"vid", u"4660");
    ini(u"LLD", u"pid1(T7415)", u"8208");
    ini(u"Supported Devices", u"0x2010", u"TESSARO T7415 Series");
    fs::create_directories(host(u"C:\\Windows\\System32\\config"));
    service(u"stisvc", u"state", u"running");
    service(u"stisvc", u"dependents", u"WiaRpc");
    service(u"WiaRpc", u"state", u"running");
    reg_sz(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", u"Common Programs", kPrograms);
    file(kApp, "app");
    file(kUninstaller, "uninstall");
    fs::create_directories(host(kDesktop));
    fs::create_directories(host(kPrograms));
    twain_ = host(kTwain);
    fs::create_directories(twain_);
    // Nothing creates the log here; log() returns an empty string until a program writes it. The
    // variable is set in this process's environment, which the programs started by run() inherit.
    log_ = root() + "/push.log";
    ::setenv("WINDEBUG_FILE", log_.c_str(), 1);
  }
  void TearDown() override {
    // Devices unplug while the root they are attached to still exists, so this comes before the
    // base class's teardown.
    devices_.clear();
    ::unsetenv("WINDEBUG_FILE");
    RootTest::TearDown();
  }
  // A null value deletes the key. A failed assertion leaves only this helper, and the calling test
  // carries on.
  static void ini(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(WritePrivateProfileStringW(section, key, value, kIni));
  }
  static void service(const char16_t* name, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(WritePrivateProfileStringW(name, key, value, kServices));
  }
  static void reg_sz(const char16_t* key, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminating null: u"AB" is stored as 6 bytes.
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  void file(std::u16string_view win, std::string_view bytes) {
    const std::string h = host(win);
    fs::create_directories(fs::path(h).parent_path());
    write_file(h, bytes);
  }
  void copy_program(const char* built, std::u16string_view win) {
    const std::string h = host(win);
    fs::create_directories(fs::path(h).parent_path());
    fs::copy_file(built, h, fs::copy_options::overwrite_existing);
  }
  // A scanner of the configured vendor and product on `port`.
  void plug(int port, uint16_t vendor = 0x1234, uint16_t product = 0x2010) {
    auto d = std::make_unique<Device>();
    d->config.vendor = vendor;
    d->config.product = product;
    d->dev = std::make_unique<sim::UsbDevice>(d->peer, d->config);
    // On failure the function returns here and the device is destroyed instead of being kept.
    ASSERT_TRUE(d->dev->attach(port, root()));
    devices_.push_back(std::move(d));
  }
  // Starts `line` (program first) and waits for its end; the exit code.
  DWORD run(std::u16string line, int ms = 30000) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so `line` is taken by value and passed as a
    // mutable buffer.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return 0xFFFFFFFF;
    }
    CloseHandle(pi.hThread);
    DWORD code = 0xFFFFFFFF;
    // The limit is multiplied by the clock scale: at a scale of 100, 30000 becomes 3,000,000 ms.
    // On a timeout the program is killed and 0xFFFFFFFF returned.
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms * winp::clock_scale())) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &code);
    } else {
      ADD_FAILURE() << "the program did not end";
      TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hProcess);
    return code;
  }
  std::string log() { return exists(log_) ? read_file(log_) : ""; }
  // Reads the whole log again on each call, so it can serve as a wait_for condition.
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
  std::string service_log() {
    const std::string h = host(u"C:\\Windows\\System32\\config\\services.log");
    return exists(h) ? read_file(h) : "";
  }
  // The command lines the push-scan stand-in was started with, from `folder`.
  std::vector<std::string> runs(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception. The order
    // of the entries is unspecified.
    for (const auto& e : fs::directory_iterator(folder + "/runs", ec))
      if (e.path().extension() == ".txt") out.push_back(read_file(e.path().string()));
    return out;
  }
  static std::string lnkinfo(const std::string& file) {
    std::string out;
    // The quotes keep a path with blanks as one argument; a path holding a single quote would
    // break the command. Error output lands in the result too.
    FILE* p = ::popen(("lnkinfo '" + file + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // The show command of a link file's header. lnkinfo (20181227) prints the target's size in
  // its place, so the tests read the header's field themselves.
  static uint32_t show_command(const std::string& file) {
    const std::string b = read_file(file);
    // A link header is 76 bytes, with the show command in the four bytes at offset 60; a shorter
    // file yields 0xFFFFFFFF.
    if (b.size() < 76) return 0xFFFFFFFFu;
    uint32_t v;
    std::memcpy(&v, b.data() + 60, 4);
    return v;
  }
  template <class F>
  static bool wait_for(F f, int ms = 20000) {
    // Measured in real time, unlike the scaled limit in run().
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check catches a condition that came true during the final sleep, and tests it once
    // even when `ms` is 0.
    return f();
  }

  struct Device {
    sim::Peer peer;
    sim::UsbConfig config;
    // Declared last so that it is destroyed before the peer and config it was built from.
    std::unique_ptr<sim::UsbDevice> dev;
    ~Device() {
      if (dev) dev->unplug();
    }
  };
  std::string twain_, log_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace push_test
