// Tick counts, the performance counter and wall-clock time on the layer's
// clock; FILETIME/SYSTEMTIME conversions; local time; execution state.
#include <win/kernel.h>

#include "root_test.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Checks the tick counts, performance counter, wall clock, FILETIME conversions, zone handling and
// thread execution state against fixed values or against a second reading. FILETIME values are
// joined into one 64-bit count of 100 ns units before they are compared or subtracted. Clock tests
// compare differences between readings, not absolute times, because the process-wide clock may
// already have been sped up by an earlier test. Zone tests change TZ for the whole process and
// rely on their fixture to put it back.
class TimeTest : public winp::testing::RootTest {};

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG ft64(const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
// The narrowing cast keeps the low 32 bits, so 0x200000000 becomes low 0, high 2; ft64 reverses
// this exactly.
FILETIME make_ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST_F(TimeTest, KnownDatesConvertBothWays) {
  struct Case {
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
    ULONGLONG ft;
  } cases[] = {
      {{2026, 12, 6, 19, 3, 0, 0, 0}, 134421228000000000ull},     // a Saturday
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},  // leap day, a Tuesday
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},        // a Thursday
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},                         // the epoch, a Monday
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    EXPECT_EQ(ft64(ft), c.ft) << c.st.wYear;
    SYSTEMTIME back{};
    // Built from the table and not from the result above, so a mistake in one direction can't
    // cancel out in the other.
    FILETIME in = make_ft(c.ft);
    ASSERT_TRUE(FileTimeToSystemTime(&in, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek) << c.st.wYear;
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  // The day of week is ignored on input.
  SYSTEMTIME wrong_dow{2026, 12, 2, 19, 3, 0, 0, 0};
  FILETIME ft{};
  // The input says Tuesday (2) for a Saturday (6), yet the result has to equal the first table
  // entry.
  ASSERT_TRUE(SystemTimeToFileTime(&wrong_dow, &ft));
  EXPECT_EQ(ft64(ft), 134421228000000000ull);
}

TEST_F(TimeTest, InvalidTimesAreRejected) {
  // One rule is broken per entry: month 13 or 0, 29 February outside a leap year, 31 April, hour
  // 24, minute 60, second 60, millisecond 1000, and a date before the 1601 epoch.
  const SYSTEMTIME bad[] = {
      {2026, 13, 0, 1, 0, 0, 0, 0}, {2026, 0, 0, 1, 0, 0, 0, 0},   {2026, 2, 0, 29, 0, 0, 0, 0},
      {2026, 4, 0, 31, 0, 0, 0, 0}, {2026, 1, 0, 1, 24, 0, 0, 0},  {2026, 1, 0, 1, 0, 60, 0, 0},
      {2026, 1, 0, 1, 0, 0, 60, 0}, {2026, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft{1, 1};
    // Cleared on each pass so that the code left by the previous entry can't satisfy the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The top bit is set, which makes the value negative when read as a signed 64-bit count.
  FILETIME huge = make_ft(0x8000000000000000ull);
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(TimeTest, CompareFileTimeUsesTheWholeValue) {
  // The values are 0x1FFFFFFFF and 0x200000000, one unit apart. Their low words order the opposite
  // way, so a comparison that looked at those first would fail.
  const FILETIME lo_high{0xFFFFFFFF, 1}, hi_high{0, 2};
  EXPECT_EQ(CompareFileTime(&lo_high, &hi_high), -1);
  EXPECT_EQ(CompareFileTime(&hi_high, &lo_high), 1);
  EXPECT_EQ(CompareFileTime(&lo_high, &lo_high), 0);
}

// Runs the body with the host time zone set to `tz`, restoring it after.
class TimeZoneTest : public TimeTest {
 protected:
  // Call it once per test: a second call would save the test's own zone as the one to restore.
  // TearDown relies on what is saved here, and tzset makes the C library take up the new value.
  void use_zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (old) old_tz_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    TimeTest::TearDown();
  }
  // Keeps an unset TZ apart from one set to an empty string; the first is removed again, the
  // second written back.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeZoneTest, LocalTimeUsesTheHostZone) {
  use_zone("EST5");  // five hours west of UTC, no daylight saving
  // 3600 seconds times 10,000,000 units of 100 ns.
  const ULONGLONG hour = 36000000000ull;
  FILETIME utc = make_ft(134421228000000000ull), local{}, back{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(ft64(utc) - ft64(local), 5 * hour);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&local, &st);
  EXPECT_EQ(st.wDay, 18);  // 22:00 the evening before
  EXPECT_EQ(st.wHour, 22);
  EXPECT_EQ(st.wDayOfWeek, 5);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(ft64(back), ft64(utc));

  SYSTEMTIME sys{}, loc{};
  GetSystemTime(&sys);
  GetLocalTime(&loc);
  FILETIME fs{}, fl{};
  ASSERT_TRUE(SystemTimeToFileTime(&sys, &fs));
  ASSERT_TRUE(SystemTimeToFileTime(&loc, &fl));
  // The signed cast keeps the difference meaningful if local time were ahead of UTC: the unsigned
  // subtraction would wrap, and the cast turns it negative.
  const LONGLONG diff = static_cast<LONGLONG>(ft64(fs) - ft64(fl));
  EXPECT_NEAR(static_cast<double>(diff), 5.0 * hour, 600000000.0);  // within a minute
}

TEST_F(TimeTest, WallClockStartsAtRealTimeAndRunsWithTheLayerClock) {
  // Both the tick count (milliseconds since boot) and the wall clock started
  // from real time, so whatever a sped-up clock added earlier in this process,
  // each is ahead of its real counterpart by the same amount.
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const double tick_ms = static_cast<double>(GetTickCount64());
  const double real_wall_ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  const double real_boot_ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count();
  // Subtracts the 1970 value from the table above to reach the Unix epoch; 10,000 units make one
  // millisecond.
  const double wall_ms = static_cast<double>(ft64(ft) - 116444736000000000ull) / 1e4;
  // If earlier tests pushed the layer's clock 120 s ahead, both differences are near 120000. The
  // second of tolerance covers the time between the four readings.
  EXPECT_NEAR(wall_ms - real_wall_ms, tick_ms - real_boot_ms, 1000.0);

  SYSTEMTIME st{}, check{};
  GetSystemTime(&st);
  FILETIME from_st{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &from_st));
  // The conversion ignored the day of week in st, so check holds one worked out from the date,
  // which tests the one GetSystemTime reported.
  FileTimeToSystemTime(&from_st, &check);
  EXPECT_EQ(check.wDayOfWeek, st.wDayOfWeek);
}

TEST_F(TimeTest, EverythingAdvancesWithTheSpedUpClock) {
  speed_up_clock(10000);
  FILETIME f1{}, f2{};
  LARGE_INTEGER q1{}, q2{}, freq{};
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // An assertion, as the frequency is the divisor in the last check.
  ASSERT_GT(freq.QuadPart, 0);
  GetSystemTimeAsFileTime(&f1);
  ASSERT_TRUE(QueryPerformanceCounter(&q1));
  const ULONGLONG t1 = GetTickCount64();
  const DWORD d1 = GetTickCount(), m1 = timeGetTime();

  // Two minutes on the layer's clock; without the speed-up the test would really wait that long.
  // The checks below are lower bounds only, since a sleep may overrun.
  Sleep(120000);

  GetSystemTimeAsFileTime(&f2);
  ASSERT_TRUE(QueryPerformanceCounter(&q2));
  EXPECT_GE(GetTickCount64() - t1, 120000u);
  // Subtracting in 32 bits stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 0x20.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - d1), 120000u);
  EXPECT_GE(static_cast<DWORD>(timeGetTime() - m1), 120000u);
  EXPECT_GE(ft64(f2) - ft64(f1), 120ull * 10000000ull);
  EXPECT_GE(static_cast<double>(q2.QuadPart - q1.QuadPart) / static_cast<double>(freq.QuadPart), 120.0);
}

TEST_F(TimeTest, PerformanceCounterIsMonotonic) {
  LARGE_INTEGER prev{};
  QueryPerformanceCounter(&prev);
  for (int i = 0; i < 1000; ++i) {
    // Changes the speed midway, where a counter recomputed from the new rate could jump backwards.
    // Equal neighbouring readings are allowed.
    if (i == 500) speed_up_clock(1000);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    ASSERT_GE(now.QuadPart, prev.QuadPart);
    prev = now;
  }
}

TEST_F(TimeTest, ExecutionStateIsRememberedPerThread) {
  // A fresh thread gives a known starting state, whatever the test runner's own thread has set.
  // Each call returns the state before it, so every expectation checks the effect of the preceding
  // calls.
  std::thread t([] {
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
    // Without ES_CONTINUOUS only the idle timer is reset; the state stays.
    EXPECT_EQ(SetThreadExecutionState(ES_DISPLAY_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // An unknown flag returns 0 and must leave the state alone, which the next successful call
    // confirms.
    EXPECT_EQ(SetThreadExecutionState(0x100), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS);
  });
  t.join();
}

}  // namespace
