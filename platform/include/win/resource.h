// Resources compiled into modules by the resource compiler (tools/rc, see its
// README for the script format and the layouts of each type).
//
// Each module carries one table of its own: asking the program's module finds
// the program's resources only, asking a library finds that library's only.
// Names and types are numbers (MAKEINTRESOURCE) or strings compared without
// regard to case; "#123" stands for the number 123.
//
// Resources carry a language (0, LANG_NEUTRAL, unless the script tags them).
// Calls that name no language (FindResourceW, LoadStringW, FindResourceExW
// with 0) take the first language present in this order: the thread's UI
// language (SetThreadUILanguage), its primary language with SUBLANG_NEUTRAL,
// LANG_NEUTRAL (0x0000, 0x0400, 0x0800), the user's UI language and its
// primary language, English (0x0409, 0x0009), then whichever comes first in
// the module. A string is found through its block of 16: when the chosen
// language has the block but not the string, there is no string (Windows does
// not look into another language's block then). FindResourceExW with a
// language takes that language, its primary language with SUBLANG_NEUTRAL or
// LANG_NEUTRAL, else fails with ERROR_RESOURCE_LANG_NOT_FOUND.
// LoadResource hands out the read-only bytes inside the module: they stay valid
// while the module is loaded, and FreeResource has nothing to do.
#pragma once

#include <win/types.h>

#ifndef RT_CURSOR
#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_FONTDIR MAKEINTRESOURCE(7)
#define RT_FONT MAKEINTRESOURCE(8)
#define RT_ACCELERATOR MAKEINTRESOURCE(9)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_MESSAGETABLE MAKEINTRESOURCE(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCE(12)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_HTML MAKEINTRESOURCE(23)
#define RT_MANIFEST MAKEINTRESOURCE(24)
#endif

#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif
#ifndef ERROR_RESOURCE_ENUM_USER_STOP
#define ERROR_RESOURCE_ENUM_USER_STOP 15106L
#endif

// The in-memory layout of dialog templates, as code reading an RT_DIALOG
// resource expects it (2-byte packing, like the Windows headers).
#ifndef WINP_DLGTEMPLATE_DEFINED
#define WINP_DLGTEMPLATE_DEFINED
#pragma pack(push, 2)
typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  short x;
  short y;
  short cx;
  short cy;
} DLGTEMPLATE, *LPDLGTEMPLATE;
typedef const DLGTEMPLATE* LPCDLGTEMPLATE;

typedef struct {
  DWORD style;
  DWORD dwExtendedStyle;
  short x;
  short y;
  short cx;
  short cy;
  WORD id;
} DLGITEMTEMPLATE, *LPDLGITEMTEMPLATE;
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18 && offsetof(DLGTEMPLATE, cdit) == 8 && offsetof(DLGTEMPLATE, cy) == 16);
static_assert(sizeof(DLGITEMTEMPLATE) == 18 && offsetof(DLGITEMTEMPLATE, id) == 16);
#endif

typedef BOOL(CALLBACK* ENUMRESNAMEPROCW)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);

extern "C" {
WINP_API HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
WINP_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
WINP_API HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
WINP_API HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
WINP_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
WINP_API LPVOID LockResource(HGLOBAL data);
WINP_API DWORD SizeofResource(HMODULE module, HRSRC resource);
WINP_API BOOL FreeResource(HGLOBAL data);
// nBufferMax 0: *(LPWSTR*)buffer receives a pointer to the string inside the
// resource (not NUL-terminated) and the result is its length.
WINP_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max);
WINP_API int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int buffer_max);
WINP_API BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param);
}

// ---- what the resource compiler's output is made of (not Windows API) ----

// One resource: type and name are numbers when the string is null.
struct WinpResource {
  const char16_t* type_name;
  WORD type_id;
  const char16_t* name;
  WORD name_id;
  const void* data;
  DWORD size;
  WORD language = 0;  // a LANGID, 0 for neutral
};

struct WinpResourceTable {
  const WinpResource* entries;
  DWORD count;
};

// The compiled table of a module announces itself when the module is loaded
// and withdraws when it is unloaded; the resource calls find it by the module
// the table lies in.
extern "C" {
WINP_API void winp_resources_register(const WinpResourceTable* table);
WINP_API void winp_resources_unregister(const WinpResourceTable* table);
}
