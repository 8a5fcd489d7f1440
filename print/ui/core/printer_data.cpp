/*
 * Keeps each record in the spooler as two values, one with the length and one with the bytes, and
 * returns a record only when both agree. Reader and writer get their value names from
 * PrinterDataValueNames, so they address the same pair for the same index and user. Registry_GetHL
 * stands apart and fetches printer information with the usual two calls, one for the size and one
 * for the data.
 */
#include "printer_data.h"
#include "ui_helpers.h"

#include <win/kernel.h>
#include <win/spool.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct ValuePair {
  const char16_t* size_name;
  const char16_t* data_name;
  bool per_user;
  DWORD max_size;  // the largest record the value holds
};

// The position is the index that callers pass, so the order must follow PrinterDataIndex.
const ValuePair kValues[] = {
    {u"PrinterDataSize", u"PrinterData", false, 8},
    {u"DeviceDataSize", u"DeviceData", false, sizeof(DriverDevmode)},
    {u"PrivateDevmodeDataSize", u"PrivateDevmodeData", true, sizeof(DriverDevmode)},
    {u"CustomPaperSize", u"CustomPaperData", false, sizeof(PrivateDevmode::CustomPaperSize)},
};

bool ValidIndex(int index) { return index >= 0 && index < static_cast<int>(std::size(kValues)); }

}  // namespace

void PrinterDataValueNames(int index, WCHAR size_name[64], WCHAR data_name[64]) {
  size_name[0] = data_name[0] = 0;
  if (!ValidIndex(index)) return;
  const ValuePair& v = kValues[index];
  lstrcpynW(size_name, v.size_name, 64);
  lstrcpynW(data_name, v.data_name, 64);
  if (!v.per_user) return;
  // The longest name has 22 characters and the suffix at most 31, so both fit into the 64 with the
  // terminator.
  WCHAR user[32];
  GetUserNameSuffix(user);
  lstrcatW(size_name, user);
  lstrcatW(data_name, user);
}

BYTE* ReadPrinterDataValue(HANDLE printer, DWORD* size, int index) {
  if (!ValidIndex(index)) return nullptr;
  WCHAR size_name[64], data_name[64];
  PrinterDataValueNames(index, size_name, data_name);

  DWORD stored = 0, type = 0, needed = 0;
  // A size value that is missing, not four bytes long or zero counts as no record.
  if (GetPrinterDataW(printer, size_name, &type, reinterpret_cast<BYTE*>(&stored), sizeof(stored), &needed) !=
          ERROR_SUCCESS ||
      needed != sizeof(stored) || stored == 0)
    return nullptr;
  // The stored size is only believed when it fits the record and matches the data value itself.
  if (stored > kValues[index].max_size) return nullptr;
  DWORD actual = 0;
  // Without a buffer this call only reports the length, so ERROR_MORE_DATA is an expected answer.
  // A stored size of 8 beside 6 bytes of data ends here with null.
  DWORD rc = GetPrinterDataW(printer, data_name, &type, nullptr, 0, &actual);
  if ((rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) || actual != stored) return nullptr;

  BYTE* data = static_cast<BYTE*>(std::malloc(stored));
  if (!data) return nullptr;
  // The length is checked again because another process may have rewritten the value since the
  // query above.
  if (GetPrinterDataW(printer, data_name, &type, data, stored, &needed) != ERROR_SUCCESS ||
      needed != stored) {
    std::free(data);
    return nullptr;
  }
  if (size) *size = stored;
  return data;
}

bool WritePrinterDataValue(HANDLE printer, const void* data, DWORD size, int index) {
  if (!ValidIndex(index) || !data) return false;
  WCHAR size_name[64], data_name[64];
  PrinterDataValueNames(index, size_name, data_name);
  DWORD value = size;
  // The size goes first. If the data write then fails, a new size that differs from the old data's
  // length makes the reader reject the pair.
  if (SetPrinterDataW(printer, size_name, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value)) !=
      ERROR_SUCCESS)
    return false;
  return SetPrinterDataW(printer, data_name, REG_BINARY, static_cast<BYTE*>(const_cast<void*>(data)), size) ==
         ERROR_SUCCESS;
}

BYTE* Registry_GetHL(HANDLE printer, DWORD level) {
  DWORD needed = 0;
  BYTE* info = nullptr;
  // The call without a buffer is meant to fail and report the bytes needed; any other outcome goes
  // to the error path.
  if (!GetPrinterW(printer, level, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      needed > 0) {
    info = static_cast<BYTE*>(std::malloc(needed));
    if (info && GetPrinterW(printer, level, info, needed, &needed)) return info;
  }
  // Fetched before the calls below, which could replace the thread's last error.
  DWORD err = GetLastError();
  std::free(info);
  DebugPrint("Registry_GetHL fail, level:%d, error code is %d\n", static_cast<int>(level),
             static_cast<int>(err));
  return nullptr;
}
