// The layer's own calls around the spooler, for tests, the stager and the print host: the
// printers and drivers of a root, job files, failure injection, and the spooler's identity. Not
// Windows API; the spooler's Windows calls are in win/spool.h.
#pragma once

#include <win/spool.h>

#include <string>
#include <string_view>
#include <vector>

namespace winp {

// The user name a thread has between RevertToPrinterSelf and
// ImpersonatePrinterClient.
inline constexpr char16_t kSpoolerUser[] = u"SYSTEM";
// What RevertToPrinterSelf and ImpersonatePrinterClient do; spoolss.dll
// exports them under those names.
WINP_API HANDLE revert_to_printer_self();
WINP_API BOOL impersonate_printer_client(HANDLE token);

// A printer driver of the root. Bare file names are taken to lie in the
// printer-driver directory's "3" subfolder.
struct DriverSetup {
  std::u16string name;
  std::u16string driver_file;  // the rendering driver (DRIVER_INFO_2 pDriverPath)
  std::u16string config_file;  // the driver UI library
  std::u16string data_file;
  DWORD version = 3;
};

// A printer of the root.
struct PrinterSetup {
  std::u16string name;
  std::u16string driver;  // a driver added with add_printer_driver
  std::u16string server;  // empty for a local printer
  std::u16string share;
  std::u16string port = u"USB001";
  std::u16string comment;
  std::u16string location;
  DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
  DWORD priority = 1;
  std::vector<BYTE> devmode;               // the default DEVMODE, empty for none
  std::vector<std::u16string> administrators;  // who may administer; empty: anyone
};

// Adds or replaces a driver / a printer in the root's store. 0 or a Windows
// error number (ERROR_UNKNOWN_PRINTER_DRIVER for a printer whose driver is
// missing, ERROR_INVALID_PARAMETER for an empty name or a malformed DEVMODE).
WINP_API DWORD add_printer_driver(const DriverSetup& driver);
WINP_API DWORD add_printer(const PrinterSetup& printer);
// Removes a printer with its data; its jobs stay.
WINP_API DWORD delete_printer(std::u16string_view name);

// The Windows path of the printer-driver directory (made when missing).
WINP_API std::u16string printer_driver_dir();
// Host paths of a job's files (job.prn, job.devmode, job.job).
WINP_API std::string job_data_path(DWORD job_id);
WINP_API std::string job_devmode_path(DWORD job_id);
WINP_API std::string job_info_path(DWORD job_id);
// The ids of the root's jobs, ascending.
WINP_API std::vector<DWORD> list_jobs();

// Failure injection (process-wide, cleared by spool_clear_faults and by a
// root reset). count < 0 lasts until cleared.
// The next `count` opens of `printer` (empty: any) fail with `error`.
WINP_API void spool_fail_open(std::u16string_view printer, DWORD error, int count = 1);
// Reads and writes of the printer data value `value` (any key) fail with `error`.
WINP_API void spool_fail_printer_data(std::u16string_view value, DWORD error, int count = -1);
// Each WritePrinter takes at most `max_bytes` and reports the short count; with
// 0 it fails with ERROR_WRITE_FAULT.
WINP_API void spool_short_writes(DWORD max_bytes, int count = -1);
WINP_API void spool_clear_faults();

}  // namespace winp
