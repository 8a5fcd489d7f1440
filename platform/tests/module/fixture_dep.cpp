// A library the fixtures link against: its exports, ordinal table and DllMain
// must never be taken for those of the modules that depend on it.
#include <win/kernel/core.h>
#include <win/kernel/module.h>

WIN_EXPORT int FixtureDepOnly() { return 41; }

WIN_ORDINALS({1, "FixtureDepOnly"});

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) OutputDebugStringA("FixtureDep: attach\n");
  if (reason == DLL_PROCESS_DETACH) OutputDebugStringA("FixtureDep: detach\n");
  return TRUE;
}
