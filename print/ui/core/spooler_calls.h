// The spooler's queries and events beside the property sheets: their internal steps.
#pragma once

#include <win/types.h>

// Expands `format`, whose "%!" inserts the library's string with the next int argument as its id
// (at most 255 characters) and "%%" a percent sign. Writes at most size - 1 characters and a NUL,
// stores the expanded length plus one in `needed` and returns the characters written.
int FormatResourceMessage(HMODULE library, WCHAR* out, DWORD size, DWORD* needed, const WCHAR* format, ...);

// Brings the printer's PrinterData value to version 0x0600; FALSE only when memory is short.
BOOL UpgradePrinterData(HANDLE printer);

// Starts the manual-duplex prompt from the printer-driver directory's 3 subfolder, without waiting.
void StartDuplexPrompt(const WCHAR* driver_name);
