// The spooler's own records as another process or a damaged disk may leave them: a printer's
// printer.conf, devmode.bin and data.bin, its driver's record and a job's record and DEVMODE.
// Every answer built from them lies inside the caller's buffer, a DEVMODE handed out holds what
// its header claims, and a value written after loading reads back.
//
// Input: the files one after the other, each ended by a line "====": printer.conf, devmode.bin,
// data.bin, the driver record, 1.job, 1.devmode.
#include <win/kernel.h>
#include <win/spool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_root.h"

namespace {

using winp::fuzz::replace_file;

void Put(const std::string& path, std::string_view bytes) {
  replace_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct Answer {
  std::vector<BYTE> bytes;
  bool inside(const void* p, size_t n) const {
    auto* b = static_cast<const BYTE*>(p);
    return b >= bytes.data() && n <= bytes.size() && b - bytes.data() <= static_cast<ptrdiff_t>(bytes.size() - n);
  }
  void text(LPCWSTR s) const {
    if (!s) return;
    size_t n = 0;
    while (true) {
      FUZZ_CHECK(inside(s + n, sizeof(WCHAR)));
      if (!s[n]) break;
      ++n;
    }
  }
  void devmode(const DEVMODEW* dm) const {
    if (!dm) return;
    FUZZ_CHECK(inside(dm, offsetof(DEVMODEW, dmFields) + sizeof(DWORD)));
    FUZZ_CHECK(dm->dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD));
    FUZZ_CHECK(inside(dm, static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra));
  }
};

// The size query, then the call with a buffer of exactly the size it asked for.
template <class Call>
bool Ask(Answer& a, Call call) {
  DWORD needed = 0;
  if (call(nullptr, 0, &needed)) return false;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  a.bytes.assign(needed, 0);
  DWORD again = 0;
  FUZZ_CHECK(call(a.bytes.data(), needed, &again));
  FUZZ_CHECK(again == needed);
  return true;
}

void Printer(HANDLE h) {
  Answer a;
  if (Ask(a, [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterW(h, 2, b, n, need); })) {
    auto* i = reinterpret_cast<const PRINTER_INFO_2W*>(a.bytes.data());
    for (LPCWSTR s : {i->pServerName, i->pPrinterName, i->pShareName, i->pPortName, i->pDriverName, i->pComment,
                      i->pLocation, i->pSepFile, i->pPrintProcessor, i->pDatatype, i->pParameters})
      a.text(s);
    a.devmode(i->pDevMode);
  }
  if (Ask(a, [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterW(h, 8, b, n, need); }))
    a.devmode(reinterpret_cast<const PRINTER_INFO_8W*>(a.bytes.data())->pDevMode);
  if (Ask(a, [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterDriverW(h, nullptr, 2, b, n, need); })) {
    auto* d = reinterpret_cast<const DRIVER_INFO_2W*>(a.bytes.data());
    for (LPCWSTR s : {d->pName, d->pEnvironment, d->pDriverPath, d->pDataFile, d->pConfigFile}) a.text(s);
  }
  if (Ask(a, [&](LPBYTE b, DWORD n, LPDWORD need) { return GetJobW(h, 1, 2, b, n, need); })) {
    auto* j = reinterpret_cast<const JOB_INFO_2W*>(a.bytes.data());
    for (LPCWSTR s : {j->pPrinterName, j->pMachineName, j->pUserName, j->pDocument, j->pDatatype, j->pDriverName})
      a.text(s);
    a.devmode(j->pDevMode);
  }
}

void Data(HANDLE h) {
  for (const char16_t* name : {u"A", u"B"}) {
    DWORD type = 0, needed = 0;
    BYTE small[4];
    DWORD rc = GetPrinterDataExW(h, nullptr, name, &type, small, sizeof small, &needed);
    if (rc == ERROR_MORE_DATA) {
      std::vector<BYTE> all(needed);
      DWORD again = 0;
      FUZZ_CHECK(GetPrinterDataExW(h, nullptr, name, &type, all.data(), needed, &again) == ERROR_SUCCESS);
      FUZZ_CHECK(again == needed);
    } else if (rc == ERROR_SUCCESS) {
      FUZZ_CHECK(needed <= sizeof small);
    }
  }
  // A value written over whatever the file held reads back as written.
  BYTE value[] = {1, 2, 3, 4, 5};
  if (SetPrinterDataExW(h, nullptr, u"Fuzz", REG_BINARY, value, sizeof value) != ERROR_SUCCESS) return;
  BYTE back[8] = {};
  DWORD type = 0, needed = 0;
  FUZZ_CHECK(GetPrinterDataExW(h, nullptr, u"Fuzz", &type, back, sizeof back, &needed) == ERROR_SUCCESS);
  FUZZ_CHECK(type == REG_BINARY && needed == sizeof value && std::memcmp(back, value, sizeof value) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static const std::string spool = winp::fuzz::root() + "/spool";
  static const bool made = [] {
    for (const char* d : {"/printers", "/printers/fuzz", "/drivers", "/jobs"})
      std::filesystem::create_directories(spool + d);
    return true;
  }();
  (void)made;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* files[] = {"/printers/fuzz/printer.conf", "/printers/fuzz/devmode.bin", "/printers/fuzz/data.bin",
                         "/drivers/fuzz.conf", "/jobs/1.job", "/jobs/1.devmode"};
  // Files the input does not reach are missing.
  bool more = true;
  for (const char* f : files) {
    std::string path = spool + f;
    if (!more) {
      std::remove(path.c_str());
      continue;
    }
    size_t end = in.find("\n====\n");
    Put(path, in.substr(0, end));
    more = end != std::string_view::npos;
    if (more) in.remove_prefix(end + 6);
  }
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (OpenPrinterW(const_cast<LPWSTR>(u"Fuzz"), &h, &all) || OpenPrinterW(const_cast<LPWSTR>(u"Fuzz"), &h, nullptr)) {
    Printer(h);
    Data(h);
    FUZZ_CHECK(ClosePrinter(h));
  }
  return 0;
}
