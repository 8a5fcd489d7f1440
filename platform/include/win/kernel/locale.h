// Locales: the machine's system and user locales (settings of the root's
// machine.conf: locale, user_locale, ui_language; decimal or 0x hex LCIDs),
// the thread locale and GetLocaleInfo for the locales a desktop offers.
#pragma once

#include <win/types.h>

typedef DWORD LCTYPE;

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define SORT_DEFAULT 0x0
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007F
#define LOCALE_NEUTRAL 0x0000

#define LOCALE_NOUSEROVERRIDE 0x80000000
#define LOCALE_RETURN_NUMBER 0x20000000
#define LOCALE_ILANGUAGE 0x00000001
#define LOCALE_SLANGUAGE 0x00000002
#define LOCALE_ICOUNTRY 0x00000005
#define LOCALE_IDEFAULTCODEPAGE 0x0000000B
#define LOCALE_IMEASURE 0x0000000D
#define LOCALE_SDECIMAL 0x0000000E
#define LOCALE_STHOUSAND 0x0000000F
#define LOCALE_SENGLANGUAGE 0x00001001
#define LOCALE_SENGCOUNTRY 0x00001002
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004
#define LOCALE_SISO639LANGNAME 0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A
#define LOCALE_SNAME 0x0000005C

extern "C" {
WINP_API LANGID GetSystemDefaultLangID(void);
WINP_API LANGID GetUserDefaultLangID(void);
WINP_API LCID GetSystemDefaultLCID(void);
WINP_API LCID GetUserDefaultLCID(void);
WINP_API LANGID GetSystemDefaultUILanguage(void);
WINP_API LANGID GetUserDefaultUILanguage(void);
// The thread locale starts as the user locale, the thread's interface
// language as the user's interface language.
WINP_API LCID GetThreadLocale(void);
WINP_API BOOL SetThreadLocale(LCID locale);
WINP_API LANGID GetThreadUILanguage(void);
WINP_API LANGID SetThreadUILanguage(LANGID language);
WINP_API BOOL IsValidLocale(LCID locale, DWORD flags);
// Count rules as Windows: with size 0 the characters needed including the
// terminator; a buffer too small fails with ERROR_INSUFFICIENT_BUFFER; an
// unknown locale or type fails with ERROR_INVALID_PARAMETER.
WINP_API int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
WINP_API int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size);
}
