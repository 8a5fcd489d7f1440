// The per-thread last-error value.
#include <win/kernel/core.h>
#include <winp/base.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local DWORD t_last_error = 0;
thread_local DWORD t_tid = 0;
}  // namespace

DWORD winp::current_tid() {
  // Asked of the kernel once per thread and then cached; 0 can mark "not asked yet" because no
  // thread has that id.
  if (t_tid == 0) t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return t_tid;
}

extern "C" {
DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }
}
