// Threads, thread-local storage, priorities and sleeping.
//
// Threads are detached pthreads; the thread object behind the handle holds the
// exit code and is signalled when the thread ends. A thread that ends while it
// owns mutexes abandons them: the next waiter gets WAIT_ABANDONED.
// SuspendThread works only on a thread that has not started yet (made with
// CREATE_SUSPENDED); on a running thread it fails with ERROR_NOT_SUPPORTED.
// Priorities are accepted and remembered, never applied to the scheduler.
#pragma once

#include <win/types.h>

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define MAXIMUM_SUSPEND_COUNT 0x7F
#ifndef ERROR_SIGNAL_REFUSED
#define ERROR_SIGNAL_REFUSED 156L
#endif

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define IDLE_PRIORITY_CLASS 0x00000040
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define NORMAL_PRIORITY_CLASS 0x00000020
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define PROCESS_MODE_BACKGROUND_BEGIN 0x00100000
#define PROCESS_MODE_BACKGROUND_END 0x00200000

#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
#define TLS_MINIMUM_AVAILABLE 64

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID param);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

extern "C" {
WINP_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                             LPVOID param, DWORD flags, LPDWORD thread_id);
WINP_API DWORD ResumeThread(HANDLE thread);
WINP_API DWORD SuspendThread(HANDLE thread);
WINP_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
WINP_API void ExitThread(DWORD code);
WINP_API DWORD GetCurrentThreadId(void);
WINP_API DWORD GetCurrentProcessId(void);
WINP_API BOOL SetThreadPriority(HANDLE thread, int priority);
WINP_API int GetThreadPriority(HANDLE thread);
WINP_API BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
WINP_API DWORD GetPriorityClass(HANDLE process);
WINP_API void Sleep(DWORD ms);
WINP_API DWORD SleepEx(DWORD ms, BOOL alertable);
WINP_API BOOL SwitchToThread(void);
WINP_API DWORD TlsAlloc(void);
WINP_API LPVOID TlsGetValue(DWORD index);
WINP_API BOOL TlsSetValue(DWORD index, LPVOID value);
WINP_API BOOL TlsFree(DWORD index);

// The C runtime's form: the start routine returns unsigned, the result is the
// thread handle (0 on failure), closed with CloseHandle.
WINP_API uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start)(void*),
                                  void* arg, unsigned flags, unsigned* thread_id);
WINP_API void _endthreadex(unsigned code);
}
