// A root with one driver and one printer, and helpers for the spooler tests.
#pragma once

#include <root_test.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>
#include <winp/propsheet.h>
#include <winp/spool.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace spooltest {

inline constexpr char16_t kPrinter[] = u"Office Printer";
inline constexpr char16_t kDriver[] = u"Test Driver";

// A DEVMODE of `size` public bytes and `extra` private ones.
inline std::vector<BYTE> make_devmode(WORD size, WORD extra, short copies) {
  std::vector<BYTE> bytes(size + extra, 0);
  auto* dm = reinterpret_cast<DEVMODEW*>(bytes.data());
  std::memcpy(dm->dmDeviceName, kPrinter, sizeof kPrinter);
  dm->dmSpecVersion = DM_SPECVERSION;
  dm->dmSize = size;
  dm->dmDriverExtra = extra;
  dm->dmFields = DM_COPIES;
  dm->dmCopies = copies;
  for (WORD i = 0; i < extra; ++i) bytes[size + i] = static_cast<BYTE>(0xA0 + i);
  return bytes;
}

// The test driver and the printer "Office Printer" using it, in the current root.
inline void add_test_printer() {
  winp::spool_clear_faults();
  winp::DriverSetup d;
  d.name = kDriver;
  d.driver_file = u"TestRender.dll";
  d.config_file = u"TestUI.dll";
  d.data_file = u"test.gpd";
  ASSERT_EQ(winp::add_printer_driver(d), 0u);
  winp::PrinterSetup p;
  p.name = kPrinter;
  p.driver = kDriver;
  p.comment = u"second floor";
  p.devmode = make_devmode(sizeof(DEVMODEW), 8, 3);
  ASSERT_EQ(winp::add_printer(p), 0u);
}

// Puts the test driver UI library where the printer's config file points.
inline void install_test_ui(const std::string& root) {
  std::string dir = root + "/c/Windows/System32/spool/drivers/x64/3";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TEST_UI_DLL, dir + "/TestUI.dll", std::filesystem::copy_options::overwrite_existing);
}

class SpoolTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    add_test_printer();
  }
  void TearDown() override {
    winp::spool_clear_faults();
    RootTest::TearDown();
  }

  // Puts the test driver UI library where the printer's config file points.
  void install_ui() { install_test_ui(root()); }

  HANDLE open(DWORD access = 0, DEVMODEW* dm = nullptr) {
    std::u16string name = kPrinter;
    PRINTER_DEFAULTSW pd{nullptr, dm, access};
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, access || dm ? &pd : nullptr)) << GetLastError();
    return h;
  }

  static std::u16string user() {
    WCHAR buf[64];
    DWORD n = 64;
    if (!GetUserNameW(buf, &n)) return u"?";
    return buf;
  }
};

// True when [p, p + n) lies inside [base, base + size).
inline bool inside(const void* p, size_t n, const void* base, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return a >= b && a + n <= b + size;
}

inline bool str_inside(const WCHAR* s, const void* base, size_t size) {
  if (!inside(s, sizeof(WCHAR), base, size)) return false;
  size_t n = 0;
  while (inside(s + n, sizeof(WCHAR), base, size) && s[n]) ++n;
  return inside(s + n, sizeof(WCHAR), base, size);
}

}  // namespace spooltest
