// Code-page conversion and the UTF-16 formatter behind wsprintfW, swprintf and
// CString::Format. Not Windows API.
#pragma once

#include <win/types.h>

#include <cstdarg>
#include <string>
#include <string_view>

namespace winp {

// The code page CP_ACP and CP_OEMCP stand for (a setting of the root).
WINP_API UINT ansi_code_page();
WINP_API UINT oem_code_page();

// Converts text of code page `cp` (CP_ACP = 0, CP_OEMCP = 1, CP_UTF8 = 65001,
// 1252, 437, 936 and the others iconv knows) to UTF-16 and back. Bytes or
// characters without a mapping become '?' (U+FFFD toward UTF-16). `ok` (when
// given) tells whether everything mapped.
WINP_API std::u16string mb_to_u16(UINT cp, std::string_view s, bool* ok = nullptr);
WINP_API std::string u16_to_mb(UINT cp, std::u16string_view s, bool* ok = nullptr);

// printf-style formatting into UTF-16.
enum class FormatStyle {
  wsprintf,  // user32's wsprintfW: no floating point, %s is UTF-16, %S and %hs are 8-bit (ANSI)
  crt,       // the C runtime's wide formatting: adds %f %e %g %p %I64d %lld; %s is UTF-16 too
};
WINP_API std::u16string vformat16(FormatStyle style, const char16_t* fmt, va_list ap);
WINP_API std::u16string format16(FormatStyle style, const char16_t* fmt, ...);

// 8-bit formatting through the same formatter, in the ANSI code page: %s and %c
// are 8-bit, %S and %C (and %ls, %lc) wide, as in the narrow runtime and wsprintfA.
WINP_API std::string vformat8(FormatStyle style, const char* fmt, va_list ap);

}  // namespace winp
