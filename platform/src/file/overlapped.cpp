// GetOverlappedResult: the outcome of a request that a stream finished later.
#include <win/kernel/core.h>
#include <win/kernel/file.h>

#include "file/kstream.h"

#include <chrono>
#include <thread>

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;

// The NTSTATUS a finished request left in Internal, as a Windows error.
// Streams that keep an exact error store it as 0xC007xxxx (the Win32 facility).
DWORD error_of(ULONG_PTR status) {
  switch (status) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;
    case 0xC0000011u: return ERROR_HANDLE_EOF;
    case 0xC0000001u: return ERROR_GEN_FAILURE;
    case 0x80000005u: return ERROR_MORE_DATA;
    default: break;
  }
  if ((status & 0xFFFF0000u) == 0xC0070000u) return static_cast<DWORD>(status & 0xFFFFu);
  return ERROR_GEN_FAILURE;
}

}  // namespace

extern "C" BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  (void)file;
  if (ov == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  if (status == kStatusPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
    if (ev != nullptr) {
      // The event may already have been reset by another waiter; the status decides.
      while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == kStatusPending) {
        if (WaitForSingleObject(ev, 50) == WAIT_FAILED) return FALSE;
      }
    } else {
      // Without an event Windows waits on the file handle; the status is what changes.
      while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == kStatusPending)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  }
  // The caller may start its next request on this OVERLAPPED once we return.
  winp::settle_overlapped();
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  DWORD e = error_of(status);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}
