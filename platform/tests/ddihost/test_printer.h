// Stages the host's test driver in the current root as the rendering driver of a printer.
#pragma once

#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ddihost_testing {

inline constexpr char16_t kDriverName[] = u"Host Test Driver";
inline constexpr char16_t kUiDriverName[] = u"Host Test Driver With UI";

// Copies a file into the printer-driver directory's 3 subfolder.
inline DWORD place_driver_file(const std::string& file, const std::u16string& name) {
  winp::MappedPath mp;
  if (DWORD e = winp::map_path(winp::printer_driver_dir() + u"\\3\\" + name, mp)) return e;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(mp.host).parent_path(), ec);
  std::filesystem::copy_file(file, mp.host, std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? ERROR_FILE_NOT_FOUND : 0;
}

// Adds the test driver and a printer that uses it (with `devmode` as its stored default, none when
// empty). The driver UI library is `ui_file` when given, else the rendering driver itself, which
// answers no document-property call. 0 or a Windows error number.
inline DWORD stage_test_printer(const std::string& driver_file, const std::u16string& printer,
                                const std::vector<BYTE>& devmode = {}, const std::string& ui_file = {}) {
  if (DWORD e = place_driver_file(driver_file, u"HostTestDrv.dll")) return e;
  if (!ui_file.empty())
    if (DWORD e = place_driver_file(ui_file, u"HostTestUI.dll")) return e;
  winp::DriverSetup d;
  d.name = ui_file.empty() ? kDriverName : kUiDriverName;
  d.driver_file = u"HostTestDrv.dll";
  d.config_file = ui_file.empty() ? u"HostTestDrv.dll" : u"HostTestUI.dll";
  if (DWORD e = winp::add_printer_driver(d)) return e;
  winp::PrinterSetup p;
  p.name = printer;
  p.driver = d.name;
  p.devmode = devmode;
  return winp::add_printer(p);
}

}  // namespace ddihost_testing
