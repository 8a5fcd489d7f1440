// The back-end of the replay harness: it takes whatever the renderer sends and counts it.
#include <backend_abi.h>
#include <win/types.h>

namespace {
unsigned long long g_written = 0;
}  // namespace

WIN_EXPORT BOOL WINAPI EngWritePrinter_safe(HANDLE, LPVOID, DWORD length, LPDWORD written) {
  g_written += length;
  *written = length;
  return TRUE;
}

WIN_EXPORT BOOL WINAPI SendDuplexCmd(OutputChannel*) { return TRUE; }

WIN_EXPORT unsigned long long FuzzTakeWritten() {
  unsigned long long n = g_written;
  g_written = 0;
  return n;
}
