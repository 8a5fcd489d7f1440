// What the push-scan monitor, the registration library and the registration
// program share: the driver ini path from a module's own name, the search for
// the push-scan program and the monitor's command line for it.
#pragma once

#include <win/windows.h>

namespace push {

constexpr int kPathChars = 260;
constexpr int kCommandChars = 500;
constexpr int kEventBytes = 12;

// Debug output in the wide printf form ("%s" a wide string).
void Log(const WCHAR* format, ...);

// The Windows folder, a backslash, the file name of `module_path` with its
// fixed `ending` ("Larkwell.exe") cut off, and ".ini". A file name no longer
// than the ending, or a result that does not fit, gives an empty path and false.
bool IniPathFromModule(const WCHAR* module_path, const WCHAR* ending, WCHAR (&out)[kPathChars]);

// The push-scan program under the twain folder: "<Windows>\twain_32\TESSARO\<folder>\<prefix>PushScan.exe",
// the folder being the model prefix, then the values of "Push1", "Push2", ... of section
// "PushScan" until the file exists or a value is empty. A value that is not one plain folder
// name (a separator or "..") is passed over, so the search stays inside twain_32\TESSARO.
bool GetPushScanPath(const WCHAR* ini_path, WCHAR (&out)[kPathChars]);

// The event digits: one character per event byte after the first, the byte as a signed 8-bit
// value plus 48. False when a byte would give a blank, a double quote, a control character or
// a terminating zero (the digits then never reach a command line). `out` holds len characters.
bool EventDigits(const BYTE* event, DWORD len, WCHAR* out, size_t out_chars);

// "<program> -PUSH_PARAM <device> <digits> ", the program path quoted when it holds a blank.
// False when the digits are refused or the line does not fit its kCommandChars.
bool BuildPushCommandLine(const WCHAR* program, const WCHAR* device, const BYTE* event, DWORD len,
                          WCHAR (&out)[kCommandChars]);

}  // namespace push
