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
// CREATE_SUSPENDED is refused (ERROR_NOT_SUPPORTED); CREATE_NO_WINDOW,
// DETACHED_PROCESS and CREATE_NEW_CONSOLE are accepted and change nothing.
// Standard handles and handle inheritance are not carried: a child shares the
// parent's standard input, output and error.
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

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PVOID ContextRecord;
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
[[noreturn]] WINP_API void ExitProcess(UINT code);
// Exceptions: there is no structured handling here, so every raised exception is unhandled. It
// reaches the filter SetUnhandledExceptionFilter installed; a continuable one returns when the
// filter answers EXCEPTION_CONTINUE_EXECUTION, anything else ends the process with the code as
// its exit code after a debug line.
WINP_API void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const ULONG_PTR* arguments);
WINP_API LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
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
