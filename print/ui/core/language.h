// The choice of the language library: the registry value "Language" under the driver's key, or
// the system language, selects one of the outside libraries in the folder of this library.
#pragma once

#include <win/types.h>

// The driver name whose key holds the language value (at most 255 characters are kept).
void SetCurrentDriverName(const WCHAR* name);
const WCHAR* GetCurrentDriverName();

// The registry value, at most 127 characters; empty when the key or value is missing.
void ReadLanguageSetting(WCHAR out[128]);
// The name of the system's default language ("English" for any language not listed).
void LanguageFromSystem(WCHAR out[128]);
// The language library's file name; sets the right-to-left and decimal-comma flags.
void GetLanguageDllName(WCHAR out[130]);
// The help file below the printer-driver directory for the same choice; leaves the flags alone.
void GetHelpFileName(WCHAR out[130]);

bool LanguageIsRightToLeft();
bool LanguageUsesDecimalComma();

// The folder of this library with its trailing separator.
void GetLibraryFolder(WCHAR out[MAX_PATH]);
// Loads the chosen language library from the folder of this library; 0 or the GetLastError value.
DWORD LoadLanguageLibrary(HMODULE* out);
