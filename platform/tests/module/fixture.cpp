// The library the module tests load: exports by name and ordinal, a DllMain
// that reports through the debug output, and a dependency of its own.
// Built twice: as Fixture.dll, and with FIXTURE_REFUSE as Refuse.dll whose
// DllMain refuses to attach.
#include <win/kernel/core.h>
#include <win/kernel/module.h>

#include <cstdio>

WIN_EXPORT int FixtureDepOnly();

WIN_EXPORT int FixtureAdd(int a, int b) { return a + b; }
WIN_EXPORT const char* FixtureName() { return "fixture"; }
WIN_EXPORT int FixtureUsesDep() { return FixtureDepOnly() + 1; }

// Finds its own file the way deliverables do.
WIN_EXPORT DWORD FixtureOwnPath(WCHAR* buffer, DWORD size) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&FixtureOwnPath), &self))
    return 0;
  return GetModuleFileNameW(self, buffer, size);
}

// Ordinal 9 names a function that is not exported.
WIN_ORDINALS({1, "FixtureAdd"}, {2, "FixtureName"}, {7, "FixtureOwnPath"}, {9, "FixtureHidden"});

int FixtureHidden() { return 9; }

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
#ifdef FIXTURE_REFUSE
  const char* who = "Refuse";
#else
  const char* who = "Fixture";
#endif
  char line[64];
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    std::snprintf(line, sizeof line, "%s: attach\n", who);
    OutputDebugStringA(line);
#ifdef FIXTURE_REFUSE
    return FALSE;
#endif
  } else if (reason == DLL_PROCESS_DETACH) {
    std::snprintf(line, sizeof line, "%s: detach\n", who);
    OutputDebugStringA(line);
  }
  return TRUE;
}
