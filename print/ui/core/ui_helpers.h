// Small routines the entry points and the property pages share.
#pragma once

#include <win/types.h>

// True unless the user's locale is one of the Letter countries (country codes 1, 2, 50..59,
// 500..599); false also when the country code cannot be read.
bool LocaleUsesA4();
// The same choice for a country code as GetLocaleInfo gives it; null stands for a code that
// could not be read.
bool CountryUsesA4(const WCHAR* country_code);

// 0 when the Windows major version is not 6, 1 for 6.0, 2 for 6.1 and later 6.x.
int GetWindowsVersionClass();
int WindowsVersionClassOf(DWORD major, DWORD minor);

// True when the calling process's executable file name equals `file_name`, ignoring case.
bool IsHostProcess(const WCHAR* file_name);

// The user name cut to 31 characters; empty when it cannot be read.
void GetUserNameSuffix(WCHAR out[32]);

// Cuts the characters after the last "\" or "/" (the separator stays); no separator empties it.
void StripFileName(WCHAR* path);

// `text` in the OEM code page into `out` of `size` bytes, always terminated when size > 0.
// Returns the bytes written with the terminator, 0 when the text does not fit (out is then empty).
int ToOemString(char* out, const WCHAR* text, int size);

// Formats 8-bit text and writes it to the debugger output.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
