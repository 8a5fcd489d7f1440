// The C runtime functions Windows code calls that glibc lacks: the wide-string
// functions for UTF-16 (char16_t) strings as C++ overloads of their Windows
// names, the secure (_s) variants and the 8-bit extensions. Formatting follows
// the Windows runtime: %s in a wide format is a wide string, long is 32 bits.
// Secure variants never abort: they empty the buffer and return the error.
#pragma once

#include <win/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#ifndef WINP_ERRNO_T_DEFINED
#define WINP_ERRNO_T_DEFINED
typedef int errno_t;
#endif
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _countof
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif

// ---- character case and class (UTF-16 units of the Basic Multilingual Plane) ----
WINP_API char16_t towupper16(char16_t c);
WINP_API char16_t towlower16(char16_t c);
WINP_API bool iswalpha16(char16_t c);
WINP_API bool iswdigit16(char16_t c);  // decimal digits of any script
WINP_API bool iswalnum16(char16_t c);
WINP_API bool iswspace16(char16_t c);
WINP_API bool iswupper16(char16_t c);
WINP_API bool iswlower16(char16_t c);
WINP_API bool iswxdigit16(char16_t c);

// ---- wide strings ----
WINP_API size_t wcslen(const char16_t* s);
WINP_API size_t wcsnlen(const char16_t* s, size_t max);
WINP_API char16_t* wcscpy(char16_t* dst, const char16_t* src);
WINP_API char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n);
WINP_API char16_t* wcscat(char16_t* dst, const char16_t* src);
WINP_API char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n);
WINP_API int wcscmp(const char16_t* a, const char16_t* b);
WINP_API int wcsncmp(const char16_t* a, const char16_t* b, size_t n);
WINP_API int _wcsicmp(const char16_t* a, const char16_t* b);
WINP_API int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n);
WINP_API const char16_t* wcschr(const char16_t* s, char16_t c);
WINP_API char16_t* wcschr(char16_t* s, char16_t c);
WINP_API const char16_t* wcsrchr(const char16_t* s, char16_t c);
WINP_API char16_t* wcsrchr(char16_t* s, char16_t c);
WINP_API const char16_t* wcsstr(const char16_t* s, const char16_t* sub);
WINP_API char16_t* wcsstr(char16_t* s, const char16_t* sub);
WINP_API const char16_t* wcspbrk(const char16_t* s, const char16_t* set);
WINP_API char16_t* wcspbrk(char16_t* s, const char16_t* set);
WINP_API size_t wcsspn(const char16_t* s, const char16_t* set);
WINP_API size_t wcscspn(const char16_t* s, const char16_t* set);
WINP_API char16_t* _wcsupr(char16_t* s);
WINP_API char16_t* _wcslwr(char16_t* s);
WINP_API char16_t* _wcsdup(const char16_t* s);  // free() it

// ---- wide numbers (Windows sizes: long is 32 bits, clamped with ERANGE) ----
WINP_API LONG wcstol(const char16_t* s, char16_t** end, int base);
WINP_API ULONG wcstoul(const char16_t* s, char16_t** end, int base);
WINP_API double wcstod(const char16_t* s, char16_t** end);
WINP_API int _wtoi(const char16_t* s);
WINP_API LONG _wtol(const char16_t* s);
WINP_API LONGLONG _wtoi64(const char16_t* s);
WINP_API double _wtof(const char16_t* s);
// Radix 2 to 36; a negative value gets a sign only in radix 10.
WINP_API char16_t* _itow(int value, char16_t* buf, int radix);
WINP_API char16_t* _ltow(LONG value, char16_t* buf, int radix);
WINP_API char16_t* _ultow(ULONG value, char16_t* buf, int radix);
WINP_API char16_t* _i64tow(LONGLONG value, char16_t* buf, int radix);

// ---- secure wide strings ----
WINP_API errno_t wcscpy_s(char16_t* dst, size_t size, const char16_t* src);
WINP_API errno_t wcsncpy_s(char16_t* dst, size_t size, const char16_t* src, size_t count);
WINP_API errno_t wcscat_s(char16_t* dst, size_t size, const char16_t* src);
template <size_t N>
errno_t wcscpy_s(char16_t (&dst)[N], const char16_t* src) {
  return wcscpy_s(dst, N, src);
}
template <size_t N>
errno_t wcsncpy_s(char16_t (&dst)[N], const char16_t* src, size_t count) {
  return wcsncpy_s(dst, N, src, count);
}
template <size_t N>
errno_t wcscat_s(char16_t (&dst)[N], const char16_t* src) {
  return wcscat_s(dst, N, src);
}

// ---- wide formatting ----
// ISO form: at most `count` units including the terminator; -1 when it did not fit
// (the buffer then holds the terminated beginning).
WINP_API int swprintf(char16_t* buf, size_t count, const char16_t* fmt, ...);
WINP_API int vswprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list ap);
// No terminator when the output exactly fills `count`; -1 when it is longer.
WINP_API int _snwprintf(char16_t* buf, size_t count, const char16_t* fmt, ...);
WINP_API int _vsnwprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list ap);
// The old form without a count.
WINP_API int _swprintf(char16_t* buf, const char16_t* fmt, ...);
// -1 and an empty buffer when the output does not fit.
WINP_API int swprintf_s(char16_t* buf, size_t size, const char16_t* fmt, ...);
WINP_API int vswprintf_s(char16_t* buf, size_t size, const char16_t* fmt, va_list ap);
// At most `count` units (or as many as fit with _TRUNCATE); -1 when cut.
WINP_API int _snwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* fmt, ...);
WINP_API int _vsnwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* fmt, va_list ap);
template <size_t N>
int swprintf_s(char16_t (&buf)[N], const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vswprintf_s(buf, N, fmt, ap);
  va_end(ap);
  return r;
}
template <size_t N>
int _snwprintf_s(char16_t (&buf)[N], size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnwprintf_s(buf, N, count, fmt, ap);
  va_end(ap);
  return r;
}

// ---- 8-bit strings ----
WINP_API errno_t strcpy_s(char* dst, size_t size, const char* src);
WINP_API errno_t strncpy_s(char* dst, size_t size, const char* src, size_t count);
WINP_API errno_t strcat_s(char* dst, size_t size, const char* src);
template <size_t N>
errno_t strcpy_s(char (&dst)[N], const char* src) {
  return strcpy_s(dst, N, src);
}
template <size_t N>
errno_t strncpy_s(char (&dst)[N], const char* src, size_t count) {
  return strncpy_s(dst, N, src, count);
}
template <size_t N>
errno_t strcat_s(char (&dst)[N], const char* src) {
  return strcat_s(dst, N, src);
}
// 8-bit formatting with the Windows argument sizes; %s is an 8-bit string,
// %S a wide one.
WINP_API int sprintf_s(char* buf, size_t size, const char* fmt, ...);
WINP_API int vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap);
WINP_API int _snprintf(char* buf, size_t count, const char* fmt, ...);
WINP_API int _vsnprintf(char* buf, size_t count, const char* fmt, va_list ap);
WINP_API int _snprintf_s(char* buf, size_t size, size_t count, const char* fmt, ...);
WINP_API int _vsnprintf_s(char* buf, size_t size, size_t count, const char* fmt, va_list ap);
template <size_t N>
int sprintf_s(char (&buf)[N], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsprintf_s(buf, N, fmt, ap);
  va_end(ap);
  return r;
}
template <size_t N>
int _snprintf_s(char (&buf)[N], size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnprintf_s(buf, N, count, fmt, ap);
  va_end(ap);
  return r;
}
WINP_API int _stricmp(const char* a, const char* b);
WINP_API int _strnicmp(const char* a, const char* b, size_t n);
WINP_API char* _strupr(char* s);
WINP_API char* _strlwr(char* s);
WINP_API char* _strdup(const char* s);  // free() it
WINP_API char* _itoa(int value, char* buf, int radix);
WINP_API char* _ltoa(LONG value, char* buf, int radix);
WINP_API char* _ultoa(ULONG value, char* buf, int radix);
WINP_API char* _i64toa(LONGLONG value, char* buf, int radix);
WINP_API LONGLONG _atoi64(const char* s);
