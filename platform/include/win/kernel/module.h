// Modules: loading deliverables by their Windows names, their exports and
// their files.
//
// A module is an ELF shared object carrying its Windows name ("Fixture.dll")
// inside the root, or the running program itself. An HMODULE is the address
// of the layer's record of one loaded module and stays the same while the
// module is loaded. The platform library is not a module: no lookup returns it.
//
// Bare names are searched in the program's folder, C:\Windows\System32,
// C:\Windows and the current directory; a module already loaded under the
// same file name is reused first. ".dll" is appended when the name has no
// extension; a trailing "." means "no extension".
//
// A module may define DllMain (exported with WIN_EXPORT); it gets
// DLL_PROCESS_ATTACH on its first load in the process and DLL_PROCESS_DETACH
// on its last FreeLibrary. Thread notifications are never sent. A module
// loaded with LOAD_LIBRARY_AS_DATAFILE does not run DllMain.
//
// Exports are looked up in the module itself, never in the libraries it
// depends on. Exports by ordinal come from the module's WIN_ORDINALS table.
//
// GetModuleFileName gives the module's path inside the root. A file outside
// the root (a test program in the build tree, a system library) is reported
// as if it lay in C:\Windows\System32, under its own file name.
#pragma once

#include <win/types.h>

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

#ifndef LOAD_LIBRARY_AS_DATAFILE
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#endif

#ifndef GET_MODULE_HANDLE_EX_FLAG_PIN
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
#endif

// void(*)() rather than Windows' INT_PTR(*)(): it is the one function pointer
// type GCC lets callers cast to their real signature without a warning.
#ifndef WINP_FARPROC_DEFINED
#define WINP_FARPROC_DEFINED
typedef void(WINAPI* FARPROC)();
#endif

// One entry of a module's ordinal table.
struct WinpOrdinal {
  WORD ordinal;
  const char* name;
};

// Declares the module's exports by ordinal, once per module:
//   WIN_ORDINALS({1, "DSM_Entry"}, {2, "Other"});
// Each name must also be exported (WIN_EXPORT). The table is reached through
// an exported function, not an exported variable: every module defines one,
// and same-named global variables in several modules trip the sanitizers.
#define WIN_ORDINALS(...)                                                       \
  extern "C" __attribute__((visibility("default"))) const WinpOrdinal* winp_ordinals() { \
    static const WinpOrdinal table[] = {__VA_ARGS__, {0, nullptr}};            \
    return table;                                                               \
  }                                                                             \
  static_assert(true)

extern "C" {
WINP_API HMODULE LoadLibraryW(LPCWSTR name);
WINP_API HMODULE LoadLibraryA(LPCSTR name);
WINP_API HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
WINP_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
WINP_API BOOL FreeLibrary(HMODULE module);
WINP_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
WINP_API HMODULE GetModuleHandleW(LPCWSTR name);
WINP_API HMODULE GetModuleHandleA(LPCSTR name);
WINP_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
WINP_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
WINP_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
WINP_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
WINP_API BOOL DisableThreadLibraryCalls(HMODULE module);

// Activation contexts: the layer makes none of its own and looks into none; a handle is the caller's
// record (the driver UI keeps one made from its manifest). Each thread keeps a stack of the active
// ones. NULL stands for the process default; INVALID_HANDLE_VALUE is refused. Deactivation takes the
// top cookie; a cookie below the top fails with ERROR_SXS_EARLY_DEACTIVATION and changes nothing
// unless DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION pops down through it; an unknown cookie
// fails with ERROR_SXS_INVALID_DEACTIVATION. GetCurrentActCtx gives the top (NULL with none) and
// takes no reference.
#define DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION 0x1
#ifndef ERROR_SXS_EARLY_DEACTIVATION
#define ERROR_SXS_EARLY_DEACTIVATION 14084L
#define ERROR_SXS_INVALID_DEACTIVATION 14085L
#endif
WINP_API BOOL WINAPI ActivateActCtx(HANDLE context, ULONG_PTR* cookie);
WINP_API BOOL WINAPI DeactivateActCtx(DWORD flags, ULONG_PTR cookie);
WINP_API BOOL WINAPI GetCurrentActCtx(HANDLE* context);

// ---- Not a Windows call: the layer's one addition for libraries ----
// A process here may switch machine roots (tests do, between cases), which never happens under a
// Windows process. A library that keeps state of the machine past one call adds a handler that
// drops it; the handler runs when the root is switched, and the library removes it before it
// unloads (at DLL_PROCESS_DETACH). Shaped like SetConsoleCtrlHandler: add TRUE adds (once, however
// often asked), FALSE removes. FALSE with ERROR_INVALID_PARAMETER for a null handler or the removal
// of one not added. Once a removal returns, the handler is neither running nor run again.
WINP_API BOOL WINAPI SetRootResetHandler(void (*handler)(void), BOOL add);
}
