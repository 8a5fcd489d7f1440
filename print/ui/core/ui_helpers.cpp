/*
 * Answers small questions about the process, its user and the system, and cuts, converts or prints
 * text. The locale and version routines only fetch a value; the decision lies in CountryUsesA4 and
 * WindowsVersionClassOf, which take plain arguments and so can be run with any input. No routine
 * keeps state between calls. A failed system call ends in a fallback such as false, 0 or an empty
 * string.
 */
#include "ui_helpers.h"

#include <win/kernel.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

bool CountryUsesA4(const WCHAR* country_code) {
  if (!country_code) return false;
  // The locale answers decimal digits; anything else reads as 0 like _wtoi would.
  long code = 0;
  // The bound stops long digit runs from overflowing: code never passes 999999.
  for (const WCHAR* p = country_code; *p >= u'0' && *p <= u'9' && code < 100000; ++p)
    code = code * 10 + (*p - u'0');
  if (code == 1 || code == 2) return false;
  if (code >= 50 && code <= 59) return false;
  if (code >= 500 && code <= 599) return false;
  return true;
}

bool LocaleUsesA4() {
  WCHAR buf[16] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buf, 16) <= 0) return CountryUsesA4(nullptr);
  return CountryUsesA4(buf);
}

int WindowsVersionClassOf(DWORD major, DWORD minor) {
  if (major != 6) return 0;
  return minor == 0 ? 1 : 2;
}

int GetWindowsVersionClass() {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return 0;
  return WindowsVersionClassOf(info.dwMajorVersion, info.dwMinorVersion);
}

bool IsHostProcess(const WCHAR* file_name) {
  if (!file_name) return false;
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut, so its file name cannot be compared.
  if (n == 0 || n >= MAX_PATH) return false;
  const WCHAR* base = path;
  for (const WCHAR* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/' || *p == u':') base = p + 1;
  return lstrcmpiW(base, file_name) == 0;
}

void GetUserNameSuffix(WCHAR out[32]) {
  out[0] = 0;
  // Room for any account name; only the first 31 characters are kept.
  WCHAR name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size)) return;
  lstrcpynW(out, name, 32);
}

void StripFileName(WCHAR* path) {
  if (!path) return;
  WCHAR* cut = path;
  // "C:\a\b.dll" becomes "C:\a\".
  for (WCHAR* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') cut = p + 1;
  *cut = 0;
}

int ToOemString(char* out, const WCHAR* text, int size) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  if (!text) return 0;
  // The length -1 includes the terminator, so "abc" returns 4.
  int n = WideCharToMultiByte(CP_OEMCP, 0, text, -1, out, size, nullptr, nullptr);
  if (n <= 0) {
    out[0] = 0;
    return 0;
  }
  return n;
}

void DebugPrint(const char* format, ...) {
  // 1024 characters first, doubled up to ten times while the text does not fit.
  size_t cap = 1024;
  std::vector<char> buf;
  for (int round = 0; round <= 10; ++round, cap *= 2) {
    buf.assign(cap, 0);
    va_list ap;
    // vsnprintf uses up the argument list, so each round starts it anew.
    va_start(ap, format);
    int n = std::vsnprintf(buf.data(), cap, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < cap) break;
  }
  OutputDebugStringA(buf.data());
}
