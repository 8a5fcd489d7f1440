// Crash dumps of the calling process in the published minidump layout.
//
// The dump holds, after the 32-byte "MDMP" header and the stream directory:
// the system information, the miscellaneous information (process id), the
// thread list with the calling thread (its registers and its stack from the
// stack pointer up), the exception stream when exception information is
// given, the module list (every loaded module under its Windows name: its
// path in the root, or C:\Windows\System32\<name> outside it) and the memory
// list (the stack, and for MiniDumpWithDataSegs each module's writable data).
// Only the current process can be dumped (ERROR_NOT_SUPPORTED otherwise); the
// registers of other threads are not known, so they are not listed.
//
// The dump is written from the start of `file`, which is cut to its length.
// The caller opens the file. To create or replace it without writing through
// a link at its name: DeleteFileW the name first (a link goes itself), then
// CreateFileW with CREATE_ALWAYS and FILE_FLAG_OPEN_REPARSE_POINT, which
// refuses a link made meanwhile with ERROR_ACCESS_DENIED.
#pragma once

#include <win/kernel.h>

typedef enum _MINIDUMP_TYPE {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
  MiniDumpFilterMemory = 0x00000008,
  MiniDumpScanMemory = 0x00000010,
  MiniDumpWithUnloadedModules = 0x00000020,
  MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
  MiniDumpFilterModulePaths = 0x00000080,
  MiniDumpWithProcessThreadData = 0x00000100,
  MiniDumpWithPrivateReadWriteMemory = 0x00000200,
} MINIDUMP_TYPE;

typedef enum _MINIDUMP_STREAM_TYPE {
  UnusedStream = 0,
  ThreadListStream = 3,
  ModuleListStream = 4,
  MemoryListStream = 5,
  ExceptionStream = 6,
  SystemInfoStream = 7,
  MiscInfoStream = 15,
} MINIDUMP_STREAM_TYPE;

#define MINIDUMP_SIGNATURE 0x504D444Du  // "MDMP"
#define MINIDUMP_VERSION 42899u

#pragma pack(push, 4)
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;
#pragma pack(pop)
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16 &&
              offsetof(MINIDUMP_EXCEPTION_INFORMATION, ClientPointers) == 12);

// User streams and callbacks are accepted as null only.
typedef struct _MINIDUMP_USER_STREAM_INFORMATION MINIDUMP_USER_STREAM_INFORMATION,
    *PMINIDUMP_USER_STREAM_INFORMATION;
typedef struct _MINIDUMP_CALLBACK_INFORMATION MINIDUMP_CALLBACK_INFORMATION, *PMINIDUMP_CALLBACK_INFORMATION;

extern "C" {
WINP_API BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                                       PMINIDUMP_EXCEPTION_INFORMATION exception,
                                       PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                                       PMINIDUMP_CALLBACK_INFORMATION callback);
}
