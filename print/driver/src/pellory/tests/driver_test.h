// A root with a queue whose rendering driver is this one and whose driver UI is the test UI
// library, and the engine's side of enabling the driver on it.
#pragma once

#include <ddi.h>
#include <devmode_model.h>
#include <driver_devmode.h>
#include <pdev.h>
#include <root_test.h>
#include <win/ddi.h>
#include <winp/ddi.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <winp/spool.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <vector>

inline constexpr char16_t kQueue[] = u"T7415 Test";
inline constexpr char16_t kDriverName[] = u"TESSARO T7415 Series";

// A driver DEVMODE with the settings core's defaults on A4, portrait, 600 dpi.
inline DriverDevmode MakeDevmode() {
  DriverDevmode d{};
  SetDefaultDevmode(&d, kQueue);
  d.dm.dmPaperSize = DMPAPER_A4;
  d.dm.dmPaperWidth = 2100;
  d.dm.dmPaperLength = 2970;
  d.dm.dmOrientation = DMORIENT_PORTRAIT;
  d.dm.dmPrintQuality = 600;
  return d;
}

inline std::vector<BYTE> Bytes(const DriverDevmode& d) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&d);
  return std::vector<BYTE>(p, p + sizeof d);
}

// One device context of the driver as the engine makes it.
struct Enabled {
  DRVENABLEDATA ded{};
  HDEV hdev = nullptr;
  pellory::DriverPdev* pdev = nullptr;
  GDIINFO gdi{};
  DEVINFO dev{};
  HSURF hsurf = nullptr;
  SURFOBJ* so = nullptr;
};

class PelloryTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::u16string dir = winp::printer_driver_dir() + u"\\3";
    std::filesystem::create_directories(host(dir));
    std::filesystem::copy_file(TEST_UI_DLL, host(dir + u"\\PelloryTestUi.dll"),
                               std::filesystem::copy_options::overwrite_existing);
    winp::DriverSetup driver;
    driver.name = kDriverName;
    driver.driver_file = u"Pellory.dll";
    driver.config_file = u"PelloryTestUi.dll";
    ASSERT_EQ(winp::add_printer_driver(driver), 0u);
    AddQueue({});
  }

  void TearDown() override {
    for (Enabled& e : enabled_) Disable(e);
    enabled_.clear();
    if (printer_) ClosePrinter(printer_);
    printer_ = nullptr;
    RootTest::TearDown();
  }

  // (Re)makes the queue with this default DEVMODE (empty: none) and opens it.
  void AddQueue(const std::vector<BYTE>& default_devmode, const char16_t* driver = kDriverName) {
    if (printer_) ClosePrinter(printer_);
    printer_ = nullptr;
    winp::PrinterSetup p;
    p.name = kQueue;
    p.driver = driver;
    p.devmode = default_devmode;
    ASSERT_EQ(winp::add_printer(p), 0u);
    std::u16string name = kQueue;
    ASSERT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
  }

  // Enables the driver for the queue; with `surface` also the page surface. Null on failure.
  Enabled* Enable(DEVMODEW* dm, bool surface = true) {
    Enabled e;
    if (!DrvEnableDriver(DDI_DRIVER_VERSION_NT4, sizeof e.ded, &e.ded)) return nullptr;
    e.hdev = winp::ddi::create_device(&e.ded);
    DHPDEV dh = pellory::DrvEnablePDEV(dm, nullptr, 0, nullptr, sizeof e.gdi, reinterpret_cast<ULONG*>(&e.gdi),
                                       sizeof e.dev, &e.dev, e.hdev, nullptr, printer_);
    if (!dh) {
      winp::ddi::delete_device(e.hdev);
      return nullptr;
    }
    e.pdev = reinterpret_cast<pellory::DriverPdev*>(dh);
    winp::ddi::set_device_pdev(e.hdev, dh);
    pellory::DrvCompletePDEV(dh, e.hdev);
    winp::ddi::set_device_palette(e.hdev, e.dev.hpalDefault);
    if (surface) {
      e.hsurf = pellory::DrvEnableSurface(dh);
      if (!e.hsurf) {
        Disable(e);
        return nullptr;
      }
      e.so = EngLockSurface(e.hsurf);
    }
    enabled_.push_back(e);
    return &enabled_.back();
  }

  static void Disable(Enabled& e) {
    if (e.so) EngUnlockSurface(e.so);
    if (e.pdev) {
      pellory::DrvDisableSurface(reinterpret_cast<DHPDEV>(e.pdev));
      pellory::DrvDisablePDEV(reinterpret_cast<DHPDEV>(e.pdev));
    }
    if (e.hdev) winp::ddi::delete_device(e.hdev);
    e = Enabled{};
  }

  HANDLE printer_ = nullptr;
  std::list<Enabled> enabled_;
};
