// Errors, handles and waits.
#pragma once

#include <win/types.h>

// A wait that ends because a handle is signalled returns this base plus the handle's index in the
// array, so a result of 2 from WaitForMultipleObjects without wait_all means handles[2]. Subtract
// the base to get the index.
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// The limit keeps the result ranges apart: indexes run from 0 to 63 (0x3F), below WAIT_ABANDONED_0
// at 0x80, whose own range ends at 0xBF, just before WAIT_IO_COMPLETION.
#define MAXIMUM_WAIT_OBJECTS 64

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

extern "C" {
WINP_API DWORD GetLastError(void);
WINP_API void SetLastError(DWORD code);
WINP_API BOOL CloseHandle(HANDLE h);
WINP_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
WINP_API DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable);
WINP_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);
WINP_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, BOOL alertable);
WINP_API BOOL DuplicateHandle(HANDLE src_process, HANDLE src, HANDLE dst_process, LPHANDLE dst, DWORD access,
                              BOOL inherit, DWORD options);
WINP_API HANDLE GetCurrentProcess(void);
WINP_API HANDLE GetCurrentThread(void);
WINP_API void OutputDebugStringA(LPCSTR text);
WINP_API void OutputDebugStringW(LPCWSTR text);
}
