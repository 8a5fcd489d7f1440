// File mappings and views, and the system information their alignment rules
// come from. Mappings are unnamed or named within this process; a mapping of
// INVALID_HANDLE_VALUE is backed by memory.
#pragma once

#include <win/types.h>

// memory.h defines the first three of these as well. A macro may be defined twice only with the
// same text, so a change here has to be made there too, or the two headers clash when included
// together.
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define SEC_COMMIT 0x08000000
#define SEC_RESERVE 0x04000000

#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_EXECUTE 0x0020
// Covers the copy, write and read bits but not FILE_MAP_EXECUTE: 0x1F & 0x20 is 0, so execute
// access has to be or'ed in.
#define FILE_MAP_ALL_ACCESS 0x000F001F

#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
// Pointers of 8 bytes give this layout: 4 + 4, three 8-byte fields up to offset 32, then 16 bytes
// of smaller fields, 48 in all.
static_assert(sizeof(SYSTEM_INFO) == 48);
static_assert(offsetof(SYSTEM_INFO, lpMinimumApplicationAddress) == 8 &&
              offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32 &&
              offsetof(SYSTEM_INFO, dwAllocationGranularity) == 40);

extern "C" {
// The size is one 64-bit number in two halves: 5 GiB is size_high 1 and size_low 0x40000000.
WINP_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                   DWORD size_low, LPCWSTR name);
WINP_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                   DWORD size_low, LPCSTR name);
// The offset must be a multiple of dwAllocationGranularity, not just of the page size. With a
// granularity of 65536, byte 100000 is reached by mapping from 65536 and adding 34464.
WINP_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
WINP_API LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes,
                                LPVOID base);
WINP_API BOOL UnmapViewOfFile(LPCVOID base);
WINP_API BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);
WINP_API void GetSystemInfo(LPSYSTEM_INFO info);
WINP_API void GetNativeSystemInfo(LPSYSTEM_INFO info);
}

#define CreateFileMapping CreateFileMappingW
