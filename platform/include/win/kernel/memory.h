// Memory: the global, local and process heaps, file mapping and system information.
#pragma once

#include <win/types.h>

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define HEAP_ZERO_MEMORY 0x00000008

extern "C" {
// One allocator for the process: a block handed from one deliverable to
// another can be freed by either.
WINP_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
WINP_API HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
WINP_API LPVOID GlobalLock(HGLOBAL mem);
WINP_API BOOL GlobalUnlock(HGLOBAL mem);
WINP_API SIZE_T GlobalSize(HGLOBAL mem);
WINP_API HGLOBAL GlobalFree(HGLOBAL mem);
WINP_API HGLOBAL GlobalHandle(LPCVOID p);
WINP_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
WINP_API HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
WINP_API LPVOID LocalLock(HLOCAL mem);
WINP_API BOOL LocalUnlock(HLOCAL mem);
WINP_API SIZE_T LocalSize(HLOCAL mem);
WINP_API HLOCAL LocalFree(HLOCAL mem);
WINP_API HANDLE GetProcessHeap(void);
WINP_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
WINP_API LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T bytes);
WINP_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID p);
WINP_API SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID p);
}
