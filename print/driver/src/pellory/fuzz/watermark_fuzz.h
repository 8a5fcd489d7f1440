// The harnesses' queue: the renderer installed as the driver of a queue of the fuzz root, so that a
// text watermark can make its printer context, and a page record of it with a small surface.
#pragma once

#include <devmode_model.h>
#include <driver_devmode.h>
#include <pdev.h>
#include <watermark.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <winp/spool.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace wmfuzz {

inline constexpr char16_t kQueue[] = u"Fuzz Queue";

inline HANDLE Queue() {
  static HANDLE printer = [] {
    winp::fuzz::root();
    std::u16string dir = winp::printer_driver_dir() + u"\\3";
    std::string host = winp::fuzz::root() + "/c/Windows/System32/spool/drivers/x64/3";
    std::filesystem::create_directories(host);
    std::filesystem::copy_file(PELLORY_DLL, host + "/Pellory.dll", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(TEST_UI_DLL, host + "/PelloryTestUi.dll",
                               std::filesystem::copy_options::overwrite_existing);
    winp::DriverSetup driver;
    driver.name = u"TESSARO T7415 Series";
    driver.driver_file = u"Pellory.dll";
    driver.config_file = u"PelloryTestUi.dll";
    FUZZ_CHECK(winp::add_printer_driver(driver) == 0);
    winp::PrinterSetup p;
    p.name = kQueue;
    p.driver = driver.name;
    FUZZ_CHECK(winp::add_printer(p) == 0);
    // The printer context loads and unloads the driver, and its document events the driver UI; an
    // unloaded module's coverage counters would be gone under the fuzzer, so both stay loaded for
    // the process.
    FUZZ_CHECK(LoadLibraryW((dir + u"\\Pellory.dll").c_str()));
    FUZZ_CHECK(LoadLibraryW((dir + u"\\PelloryTestUi.dll").c_str()));
    std::u16string name = kQueue;
    HANDLE h = nullptr;
    FUZZ_CHECK(OpenPrinterW(name.data(), &h, nullptr));
    return h;
  }();
  return printer;
}

// A page record read from a driver DEVMODE with this watermark, its surface `w` x `h` of `fill`.
struct Page {
  pellory::DriverPdev* pdev = nullptr;
  std::vector<BYTE> surface;
  Page(const WatermarkRecord& mark, WORD scale, LONG w, LONG h) {
    DriverDevmode d{};
    SetDefaultDevmode(&d, kQueue);
    d.priv.WatermarkData = mark;
    d.priv.scale = scale;
    pdev = static_cast<pellory::DriverPdev*>(std::calloc(1, sizeof(pellory::DriverPdev)));
    FUZZ_CHECK(pdev);
    pdev->printer = Queue();
    FUZZ_CHECK(pellory::ReadDevmodeSettings(pdev, &d.dm));
    // A grey ramp with black and white in every row.
    surface.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (size_t i = 0; i < surface.size(); ++i) surface[i] = static_cast<BYTE>((i % static_cast<size_t>(w)) * 37);
    pdev->surface_bits = surface.data();
    pdev->surface_bytes = surface.size();
    pdev->surface_width = w;
    pdev->surface_height = h;
  }
  ~Page() {
    pellory::ReleaseWatermarkPicture(pdev);
    std::free(pdev);
  }
  // Black page bytes never change, and a failed render changes none.
  void Check(const std::vector<BYTE>& before, bool ok) const {
    for (size_t i = 0; i < surface.size(); ++i) {
      if (before[i] == 0) FUZZ_CHECK(surface[i] == 0);
      if (!ok) FUZZ_CHECK(surface[i] == before[i]);
    }
  }
};

}  // namespace wmfuzz
