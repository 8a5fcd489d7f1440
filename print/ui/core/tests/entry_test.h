// A root with the stand-in language and bitmap libraries, a printer whose driver is this library,
// and the helpers the entry-point tests share.
#pragma once

#include "driver_devmode.h"
#include "ui_context.h"

#include <root_test.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

inline constexpr char16_t kDriverName[] = u"TESSARO T7415 Series";
inline constexpr char16_t kPrinterName[] = u"T7415 Office";

// Fixture that owns the printer handles of a test. Whatever is put in open_, by open_printer or by
// a test itself, is closed in TearDown, so a test must not close such a handle on its own.
class EntryTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    // The base class comes first because install and uninstall resolve their paths through host(),
    // which needs the new root.
    RootTest::SetUp();
    ReleaseProcessState();
    install(ENTRY_LANGUAGE_DLL, "T7415enus.dll");
    install(ENTRY_BITMAP_DLL, "T7415ResBmp.dll");
  }
  void TearDown() override {
    // Handles are closed while the root they were opened in still exists, so this loop has to stay
    // ahead of RootTest::TearDown.
    for (HANDLE h : open_) ClosePrinter(h);
    ReleaseProcessState();
    RootTest::TearDown();
  }

  // The test program reports itself in C:\Windows\System32: the folder of "this library".
  void install(const char* file, const char* as) {
    // Without overwrite_existing, copy_file throws when the target is already there, and a test
    // could not replace a library that SetUp installed.
    std::filesystem::copy_file(file, host(u"C:\\Windows\\System32") + "/" + as,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Removing a name that isn't there is no error: remove just returns false.
  void uninstall(const char* name) { std::filesystem::remove(host(u"C:\\Windows\\System32") + "/" + name); }

  // A printer of this driver; returns an open handle with full access.
  HANDLE add_printer(const std::u16string& name = kPrinterName, DWORD attributes = PRINTER_ATTRIBUTE_LOCAL,
                     const std::vector<BYTE>& devmode = {}, const std::u16string& driver = kDriverName) {
    // The driver is registered before the printer that refers to it by name. The checks are
    // EXPECT, so after a failure the function still runs on and may return null.
    winp::DriverSetup d;
    d.name = driver;
    d.driver_file = u"Pellory.dll";
    d.config_file = u"Wendrix.dll";
    EXPECT_EQ(winp::add_printer_driver(d), 0u);
    winp::PrinterSetup p;
    p.name = name;
    p.driver = driver;
    p.attributes = attributes;
    p.devmode = devmode;
    EXPECT_EQ(winp::add_printer(p), 0u);
    return open_printer(name);
  }
  HANDLE open_printer(const std::u16string& name) {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(const_cast<LPWSTR>(name.c_str()), &h, &all));
    // A failed open leaves h null, and null is kept out of the list that TearDown closes.
    if (h) open_.push_back(h);
    return h;
  }

  void set_language(const std::u16string& driver, const std::u16string& language) {
    HKEY key = nullptr;
    std::u16string path = u"Software\\" + driver;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The byte count of a REG_SZ includes the terminator: "German" has 6 characters, so (6 + 1) *
    // 2 = 14 bytes.
    RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(language.c_str()),
                   static_cast<DWORD>((language.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }

  // A fresh record of this driver with its defaults.
  static std::vector<BYTE> fresh_record(const std::u16string& device = kDriverName) {
    // The vector starts zeroed and has the size of the whole record, public and private part
    // together.
    std::vector<BYTE> bytes(sizeof(DriverDevmode));
    SetDefaultDevmode(reinterpret_cast<DriverDevmode*>(bytes.data()), device.c_str());
    return bytes;
  }
  // A view into the vector, not a copy: writes change the bytes, and the pointer dies when the
  // vector is resized or destroyed.
  static DriverDevmode* as_record(std::vector<BYTE>& bytes) { return reinterpret_cast<DriverDevmode*>(bytes.data()); }

  // A printer data value's bytes, empty when missing.
  static std::vector<BYTE> printer_data(HANDLE printer, const std::u16string& name) {
    DWORD type = 0, needed = 0;
    // The first call passes no buffer and serves only to learn the size. Its result is ignored,
    // because needed staying 0 already tells that there is nothing to fetch.
    GetPrinterDataW(printer, const_cast<LPWSTR>(name.c_str()), &type, nullptr, 0, &needed);
    std::vector<BYTE> data(needed);
    if (needed == 0 || GetPrinterDataW(printer, const_cast<LPWSTR>(name.c_str()), &type, data.data(), needed,
                                       &needed) != ERROR_SUCCESS)
      return {};
    return data;
  }

  // The printer's default DEVMODE as the spooler keeps it, empty when none.
  static std::vector<BYTE> default_devmode(HANDLE printer) {
    DWORD needed = 0;
    GetPrinterW(printer, 8, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    if (!needed || !GetPrinterW(printer, 8, buf.data(), needed, &needed)) return {};
    const DEVMODEW* dm = reinterpret_cast<PRINTER_INFO_8W*>(buf.data())->pDevMode;
    if (!dm) return {};
    // pDevMode points into buf, so the bytes are copied out before buf goes away. The length adds
    // the driver's private part to the public one, for example 220 + 4848 = 5068 bytes.
    const BYTE* p = reinterpret_cast<const BYTE*>(dm);
    return std::vector<BYTE>(p, p + dm->dmSize + dm->dmDriverExtra);
  }

  // Waits for the stand-in prompt to have logged `lines` starts (a file per start); their lines.
  std::vector<std::string> prompt_starts(size_t lines) {
    const std::filesystem::path dir = host(u"C:\\prompt_started");
    std::vector<std::string> out;
    // Polls up to 2000 times with 5 ms pauses, so at least 10 seconds pass before it gives up. It
    // then returns what it has found, possibly too few lines, and the caller must check the size.
    for (int round = 0; round < 2000; ++round) {
      // Each round reads all files again, so lines from the round before would otherwise count
      // twice.
      out.clear();
      std::error_code ec;
      // With ec the loop is simply empty while the directory doesn't exist yet; the overload
      // without it would throw. The order of the files is unspecified.
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string text = read_file(e.path().string());
        size_t start = 0;
        // Only text ended by a newline counts, so a line still being written waits for a later
        // round: "a\nb" gives just "a".
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
          out.push_back(text.substr(start, nl - start));
      }
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  std::vector<HANDLE> open_;
};

// Reads up to the terminator, so the field must have one; null gives an empty string.
inline std::u16string U16(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }
