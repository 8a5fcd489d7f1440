// Text: code-page conversion, the lstr* string functions, character case and
// class, and user32's wsprintf family.
#pragma once

#include <win/types.h>

#include <cstdarg>

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

extern "C" {

WINP_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                 LPWSTR lpWideCharStr, int cchWideChar);
WINP_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                 LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                 LPBOOL lpUsedDefaultChar);
WINP_API UINT GetACP(void);
WINP_API UINT GetOEMCP(void);
WINP_API BOOL IsValidCodePage(UINT CodePage);

WINP_API int lstrlenW(LPCWSTR lpString);
WINP_API int lstrlenA(LPCSTR lpString);
WINP_API LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
WINP_API LPSTR lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
WINP_API LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
WINP_API LPSTR lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
WINP_API LPWSTR lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
WINP_API LPSTR lstrcatA(LPSTR lpString1, LPCSTR lpString2);
WINP_API int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINP_API int lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
WINP_API int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
WINP_API int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

// CharUpperW/CharLowerW convert a string in place, or, when the pointer's high
// word is zero, return the converted character held in its low word.
WINP_API LPWSTR CharUpperW(LPWSTR lpsz);
WINP_API LPWSTR CharLowerW(LPWSTR lpsz);
WINP_API DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
WINP_API DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
WINP_API LPWSTR CharNextW(LPCWSTR lpsz);
WINP_API BOOL IsCharAlphaW(WCHAR ch);
WINP_API BOOL IsCharAlphaNumericW(WCHAR ch);

// Output is capped at 1024 characters including the terminator; the result is
// the count written without it.
WINP_API int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
WINP_API int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
WINP_API int wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);
WINP_API int wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist);

}  // extern "C"

// The system is built for Unicode: the plain names are the wide ones.
#ifndef lstrlen
#define lstrlen lstrlenW
#define lstrcpy lstrcpyW
#define lstrcpyn lstrcpynW
#define lstrcat lstrcatW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#endif
#ifndef CharUpper
#define CharUpper CharUpperW
#define CharLower CharLowerW
#define CharUpperBuff CharUpperBuffW
#define CharLowerBuff CharLowerBuffW
#define CharNext CharNextW
#define IsCharAlpha IsCharAlphaW
#define IsCharAlphaNumeric IsCharAlphaNumericW
#endif
#ifndef wsprintf
#define wsprintf wsprintfW
#define wvsprintf wvsprintfW
#endif
