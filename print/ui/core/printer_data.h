// The values this library keeps in the spooler's printer data, and the printer information reader.
#pragma once

#include "driver_devmode.h"

#include <win/types.h>

enum PrinterDataIndex {
  kPrinterData = 0,         // 8 bytes: u16 version 0x0600, u16 size 8, four zero bytes
  kDeviceData = 1,          // no reader or writer
  kPrivateDevmodeData = 2,  // a whole DriverDevmode per user
  kCustomPaperData = 3,     // no reader or writer
};

// The names of one pair; the per-user pair ends with the user name suffix.
void PrinterDataValueNames(int index, WCHAR size_name[64], WCHAR data_name[64]);

// The data value of `index`, newly allocated with malloc (the caller frees it), its length in
// `size` when given; null when the value is missing, its size value disagrees with it or exceeds the
// record that the value holds.
BYTE* ReadPrinterDataValue(HANDLE printer, DWORD* size, int index);

// Writes the size value and then, only when that succeeded, the data value; true when both were.
bool WritePrinterDataValue(HANDLE printer, const void* data, DWORD size, int index);

// The printer's PRINTER_INFO of `level`, newly allocated with malloc, or null with a trace line.
BYTE* Registry_GetHL(HANDLE printer, DWORD level);
