// The module's entry point; only the deliverable has it (tests link the driver's code without it).
#include "ddi.h"

#include <win/kernel.h>

namespace pellory {

namespace {
HINSTANCE g_module = nullptr;
}  // namespace

HINSTANCE ThisModule() { return g_module; }

}  // namespace pellory

BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) pellory::g_module = instance;
  return TRUE;
}

// This platform's loader calls DllMain; the driver's entry point is DllEntryPoint.
WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
