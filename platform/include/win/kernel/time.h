// Tick counts, the performance counter, system and local time, FILETIME
// conversions and the thread execution state.
//
// Everything runs on the layer's clock. Wall-clock time starts at the host's
// real time when the library loads and then advances at the layer's clock rate,
// so a test that speeds the clock up also moves GetSystemTime forward.
// Local time is the host's time zone (localtime_r).
#pragma once

#include <win/types.h>

typedef DWORD EXECUTION_STATE;
#define ES_SYSTEM_REQUIRED ((DWORD)0x00000001)
#define ES_DISPLAY_REQUIRED ((DWORD)0x00000002)
#define ES_USER_PRESENT ((DWORD)0x00000004)
#define ES_AWAYMODE_REQUIRED ((DWORD)0x00000040)
#define ES_CONTINUOUS ((DWORD)0x80000000)

extern "C" {
WINP_API DWORD GetTickCount(void);
WINP_API ULONGLONG GetTickCount64(void);
WINP_API DWORD timeGetTime(void);
// 10 MHz, counting layer time.
WINP_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
WINP_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

WINP_API void GetSystemTime(LPSYSTEMTIME st);
WINP_API void GetLocalTime(LPSYSTEMTIME st);
WINP_API void GetSystemTimeAsFileTime(LPFILETIME ft);
WINP_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
WINP_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
// Both use the time zone's current offset (daylight saving as it is now), as
// Windows does.
WINP_API BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
WINP_API BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
WINP_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Per thread; returns the previous state, 0 for unknown flags.
WINP_API EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);
}
