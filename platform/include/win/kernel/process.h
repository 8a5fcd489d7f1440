// Processes, the environment, the command line and who and what the machine is.
//
// A process is an ELF file carrying its Windows name inside the root; it is
// started with fork and execve, never through a shell. The raw Windows command
// line travels to the child unchanged; the child's argv is what
// CommandLineToArgvW makes of it.
//
// Exit codes: a child that exits normally reports its code. Codes above 255
// survive only when the child ends through ExitProcess (the full value goes
// back to the parent out of band); returning them from main truncates them to
// 8 bits. TerminateProcess reports the code it was given. A child killed by a
// signal reports the Windows status closest to it: SIGSEGV and SIGBUS
// 0xC0000005 (access violation), SIGILL 0xC000001D, SIGFPE 0xC0000094, SIGINT
// 0xC000013A, SIGABRT 3 (what the C runtime's abort exits with); any other
// signal 1. A process opened with OpenProcess that is not our child reports
// exit code 0 once it has ended (its status belongs to its own parent).
//
// A command line of more than 32766 characters (32767 with its terminator) is
// refused with ERROR_FILENAME_EXCED_RANGE, as Windows does; nothing starts.
//
// CREATE_SUSPENDED is refused (ERROR_NOT_SUPPORTED); CREATE_NO_WINDOW,
// DETACHED_PROCESS and CREATE_NEW_CONSOLE are accepted and change only what a
// terminal does (below).
// Standard handles: the parent's standard input, output and error (0-2) are
// its standard handles, inheritable as a shell hands them over. A pipe or a
// file there reaches the child only when it inherits handles (bInheritHandles
// TRUE); a terminal stands for the console, which the child shares unless it
// is created with DETACHED_PROCESS, CREATE_NEW_CONSOLE or CREATE_NO_WINDOW.
// With STARTF_USESTDHANDLES the child gets none of the parent's: the handles
// named there are not carried. What the child does not get is /dev/null.
// Other handles are not inherited.
//
// GetVersionExW reports Windows 10.0 build 19045 (a manifested application's view).
#pragma once

#include <win/types.h>

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USECOUNTCHARS 0x00000008
#define STARTF_USEFILLATTRIBUTE 0x00000010
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
#define STARTF_USESTDHANDLES 0x00000100

#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#define PROCESS_ALL_ACCESS 0x001FFFFF

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

static_assert(sizeof(STARTUPINFOW) == 104 && offsetof(STARTUPINFOW, dwFlags) == 60);
static_assert(offsetof(STARTUPINFOW, wShowWindow) == 64 && offsetof(STARTUPINFOW, hStdError) == 96);
static_assert(sizeof(STARTUPINFOA) == 104 && offsetof(STARTUPINFOA, wShowWindow) == 64);
static_assert(sizeof(PROCESS_INFORMATION) == 24 && offsetof(PROCESS_INFORMATION, dwThreadId) == 20);
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The Windows codes a fault arrives with.
#define EXCEPTION_ACCESS_VIOLATION ((DWORD)0xC0000005L)
#define EXCEPTION_ILLEGAL_INSTRUCTION ((DWORD)0xC000001DL)
#define EXCEPTION_PRIV_INSTRUCTION ((DWORD)0xC0000096L)
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED ((DWORD)0xC000008CL)
#define EXCEPTION_FLT_DENORMAL_OPERAND ((DWORD)0xC000008DL)
#define EXCEPTION_FLT_DIVIDE_BY_ZERO ((DWORD)0xC000008EL)
#define EXCEPTION_FLT_INEXACT_RESULT ((DWORD)0xC000008FL)
#define EXCEPTION_FLT_INVALID_OPERATION ((DWORD)0xC0000090L)
#define EXCEPTION_FLT_OVERFLOW ((DWORD)0xC0000091L)
#define EXCEPTION_FLT_UNDERFLOW ((DWORD)0xC0000093L)
#define EXCEPTION_INT_DIVIDE_BY_ZERO ((DWORD)0xC0000094L)
#define EXCEPTION_INT_OVERFLOW ((DWORD)0xC0000095L)
// An uncaught C++ exception.
#define EXCEPTION_CPP_UNCAUGHT ((DWORD)0xE06D7363L)

typedef struct alignas(16) _M128A {
  ULONGLONG Low;
  LONGLONG High;
} M128A, *PM128A;

typedef struct alignas(16) _XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
} XMM_SAVE_AREA32, *PXMM_SAVE_AREA32;

#define CONTEXT_AMD64 0x00100000L
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1L)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2L)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4L)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8L)
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x10L)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

// The x86-64 register record, in the published layout (1232 bytes).
typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
} CONTEXT, *PCONTEXT;
static_assert(sizeof(XMM_SAVE_AREA32) == 512 && sizeof(CONTEXT) == 1232);
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30 && offsetof(CONTEXT, EFlags) == 0x44);
static_assert(offsetof(CONTEXT, Rax) == 0x78 && offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, Rip) == 0xF8);
static_assert(offsetof(CONTEXT, FltSave) == 0x100 && offsetof(CONTEXT, VectorRegister) == 0x300);
static_assert(offsetof(CONTEXT, VectorControl) == 0x4A0 && offsetof(CONTEXT, LastExceptionFromRip) == 0x4C8);

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG(WINAPI* LPTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS info);

extern "C" {
WINP_API BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                             LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit_handles, DWORD flags,
                             LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                             LPPROCESS_INFORMATION info);
WINP_API BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                             LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit_handles, DWORD flags,
                             LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
                             LPPROCESS_INFORMATION info);
WINP_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD code);
WINP_API BOOL TerminateProcess(HANDLE process, UINT code);
WINP_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
WINP_API DWORD GetProcessId(HANDLE process);
// Ends the process with `code`, from any thread. The first call wins: a later
// one on another thread does not return. On the main thread the static objects
// are destroyed first, as when main returns; on another thread the process
// ends at once after the C streams are flushed.
[[noreturn]] WINP_API void ExitProcess(UINT code);
// Exceptions: there is no structured handling here, so every raised exception is unhandled. It
// reaches the filter SetUnhandledExceptionFilter installed, with the caller's registers; a
// continuable one returns when the filter answers EXCEPTION_CONTINUE_EXECUTION, anything else
// ends the process with the code as its exit code after a debug line.
WINP_API void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const ULONG_PTR* arguments);
// Once a filter is installed, faults reach it too: SIGSEGV and SIGBUS as 0xC0000005 (parameters:
// 0 read or 1 write, and the address), SIGILL as 0xC000001D (0xC0000096 for a privileged
// instruction), SIGFPE as the integer or floating-point code of its kind, and the terminate of an
// uncaught C++ exception as 0xE06D7363 (non-continuable). The filter runs on the thread's
// alternate signal stack (the layer gives one to the installing thread and to the threads it
// starts, where none is set), with the registers of the fault in an x86-64 CONTEXT.
// EXCEPTION_CONTINUE_EXECUTION resumes a fault with the registers the filter leaves in the
// record; any other answer ends the process with the code, and so does a watchdog when the
// filter has not returned after 10 s of layer time. A fault inside the filter ends the process
// at once; a fault on another thread meanwhile waits for the first. A signal sent by kill()
// is no fault and keeps its old disposition, as does any fault while no filter is installed.
WINP_API LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// Fills `context` with the caller's registers.
WINP_API void RtlCaptureContext(PCONTEXT context);
WINP_API void GetStartupInfoW(LPSTARTUPINFOW info);
WINP_API void GetStartupInfoA(LPSTARTUPINFOA info);
WINP_API LPWSTR GetCommandLineW(void);
WINP_API LPSTR GetCommandLineA(void);

WINP_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
WINP_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
WINP_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
WINP_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
WINP_API DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);
WINP_API DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size);

WINP_API BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
WINP_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
WINP_API BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
WINP_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
WINP_API BOOL GetVersionExW(LPOSVERSIONINFOW info);
}
