// Memory: the global, local and process heaps, whole pages (VirtualAlloc), file mapping and
// system information.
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

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define MEM_LARGE_PAGES 0x20000000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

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

// Whole zeroed pages at an address the system chooses (lpAddress must be null), reserved and
// committed at once: MEM_COMMIT, with or without MEM_RESERVE; PAGE_READWRITE, PAGE_READONLY or
// PAGE_NOACCESS. MEM_LARGE_PAGES (with MEM_RESERVE | MEM_COMMIT and a size that is a multiple of
// GetLargePageMinimum) asks for large pages; every process holds the privilege here, and the
// pages are large where the host's transparent large pages allow. Reserving alone and reserving
// at an address fail with ERROR_INVALID_PARAMETER and ERROR_INVALID_ADDRESS. VirtualFree takes
// MEM_RELEASE with size 0 and the address VirtualAlloc gave (else ERROR_INVALID_PARAMETER,
// ERROR_INVALID_ADDRESS).
WINP_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
WINP_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
// The size of one large page; 0 where the host has none.
WINP_API SIZE_T WINAPI GetLargePageMinimum(void);
}
