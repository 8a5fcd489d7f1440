// Private-profile (.ini) files.
#pragma once

#include <win/types.h>

extern "C" {
WINP_API DWORD GetPrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR dflt, LPWSTR out, DWORD size,
                                        LPCWSTR file);
WINP_API DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR dflt, LPSTR out, DWORD size, LPCSTR file);
// The default is signed but the result is not: a dflt of -1 comes back as 4294967295, so cast to
// INT before testing for a negative.
WINP_API UINT GetPrivateProfileIntW(LPCWSTR app, LPCWSTR key, INT dflt, LPCWSTR file);
WINP_API UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, INT dflt, LPCSTR file);
WINP_API BOOL WritePrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file);
WINP_API BOOL WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file);
// The lines arrive back to back, each with its own terminator, and one more null ends the list:
// a=1\0b=2\0\0.
WINP_API DWORD GetPrivateProfileSectionW(LPCWSTR app, LPWSTR out, DWORD size, LPCWSTR file);
WINP_API DWORD GetPrivateProfileSectionNamesW(LPWSTR out, DWORD size, LPCWSTR file);
WINP_API BOOL WritePrivateProfileSectionW(LPCWSTR app, LPCWSTR lines, LPCWSTR file);
}
