// The driver's trace lines to the debugger output: each call formats at most
// 255 characters (longer text is cut) and writes one line.
#pragma once

#include <win/types.h>

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintW(const WCHAR* format, ...);
