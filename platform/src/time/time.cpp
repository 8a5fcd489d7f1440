// Tick counts, the performance counter, wall-clock time on the layer's clock,
// FILETIME/SYSTEMTIME conversions and the thread execution state.
#include <win/kernel/core.h>
#include <win/kernel/time.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

namespace winp {
namespace {

using steady = std::chrono::steady_clock;

constexpr int64_t kTicksPerSecond = 10000000;  // FILETIME and the performance counter: 100 ns
// 369 years of 365 days plus 89 leap days.
constexpr int64_t kDaysFrom1601To1970 = 134774;
// The largest signed 64-bit value, so an accepted file time also fits the int64_t arithmetic used
// here.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Layer time in nanoseconds: clock_ms() plus the part of the current
// millisecond elapsed since that value was first seen, so it is monotonic,
// finer than a millisecond and never more than one millisecond from clock_ms().
struct FineClock {
  std::mutex mu;
  // A start value that differs from a real reading, so the first call sets anchor_real before it
  // is used.
  uint64_t anchor_ms = UINT64_MAX;
  steady::time_point anchor_real;
  double last_ns = 0;
};

FineClock& fine() {
  // Allocated once and not deleted, so it stays usable while static objects are being destroyed at
  // exit.
  static auto* f = new FineClock;
  return *f;
}

double layer_ns() {
  FineClock& f = fine();
  // Held over the clock readings and the update, so that concurrent callers cannot mix anchors or
  // put an older value into last_ns.
  std::lock_guard<std::mutex> lk(f.mu);
  const double scale = clock_scale();
  const uint64_t ms = clock_ms();
  const auto now = steady::now();
  if (ms != f.anchor_ms) {
    f.anchor_ms = ms;
    f.anchor_real = now;
  }
  // Real time since the anchor is scaled like the layer clock, then capped short of the next
  // millisecond. At ms = 5, with 0.4 ms of real time and a scale of 2, the result is 5,800,000 ns.
  const double frac = std::min(std::chrono::duration<double, std::nano>(now - f.anchor_real).count() * scale, 999999.0);
  // The last value returned is a floor, so the result cannot step back when the clock or its scale
  // changes.
  const double v = std::max(static_cast<double>(ms) * 1e6 + frac, f.last_ns);
  f.last_ns = v;
  return v;
}

// Wall-clock origin: the host's real time when the library loaded.
struct WallOrigin {
  int64_t ft;       // FILETIME ticks at start
  double layer_ns;  // layer time at start
};

const WallOrigin& wall_origin() {
  static const WallOrigin o = [] {
    WallOrigin w;
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give ticks since 1970; the added constant moves the origin to
    // 1601.
    w.ft = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100 +
           (kDaysFrom1601To1970 * 86400) * kTicksPerSecond;
    // Read right after the system clock, so both fields describe nearly the same moment.
    w.layer_ns = layer_ns();
    return w;
  }();
  return o;
}
// This initialiser is what fixes the origin at load; without it the first request for the time
// would do so.
[[maybe_unused]] const WallOrigin& g_origin_at_load = wall_origin();

int64_t wall_now_ft() {
  const WallOrigin& o = wall_origin();
  // The host's wall clock is not read again: time advances with the layer clock, its scale
  // included, and later changes to the host's date have no effect.
  return o.ft + static_cast<int64_t>((layer_ns() - o.layer_ns) / 100.0);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years as well, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365, so the last day of a leap year does not
  // spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which the next line returns
  // to the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12 before this is called.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

void ticks_to_systemtime(uint64_t v, SYSTEMTIME& st) {
  // 10000 ticks make a millisecond; anything finer is dropped.
  const uint64_t ms_total = v / 10000;
  const uint64_t secs = ms_total / 1000;
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t rem = secs % 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days - kDaysFrom1601To1970, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // Sunday is 0, so day 0 has to give 1.
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rem / 3600);
  st.wMinute = static_cast<WORD>(rem / 60 % 60);
  st.wSecond = static_cast<WORD>(rem % 60);
  st.wMilliseconds = static_cast<WORD>(ms_total % 1000);
}

uint64_t ft_value(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

void set_ft(FILETIME& ft, uint64_t v) {
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// The host time zone's offset from UTC now, in seconds east.
long current_utc_offset() {
  ::tzset();
  // The offset is the one in force now, not at the file time being converted, so a summer date
  // converted in winter gets the winter offset.
  const time_t secs = static_cast<time_t>(wall_now_ft() / kTicksPerSecond - kDaysFrom1601To1970 * 86400);
  struct tm tm {};
  // Without a local time the zone is treated as UTC.
  if (!::localtime_r(&secs, &tm)) return 0;
  return tm.tm_gmtoff;
}

bool shift_ft(const FILETIME* in, LPFILETIME out, int64_t delta_ticks) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t v = static_cast<int64_t>(ft_value(*in));
  // Both limits are tested before adding, so the sum can neither go below zero nor overflow. On
  // failure *out is left untouched.
  if (ft_value(*in) > kMaxFileTime || (delta_ticks < 0 && v < -delta_ticks) ||
      (delta_ticks > 0 && static_cast<uint64_t>(v) > kMaxFileTime - static_cast<uint64_t>(delta_ticks))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  set_ft(*out, static_cast<uint64_t>(v + delta_ticks));
  return true;
}

// Starts with a nonzero value, and only flags containing ES_CONTINUOUS are stored, so a return of
// 0 from SetThreadExecutionState always means failure.
thread_local EXECUTION_STATE t_exec_state = ES_CONTINUOUS;

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

// Keeps the low 32 bits, so the count wraps after about 49.7 days.
DWORD GetTickCount(void) { return static_cast<DWORD>(clock_ms()); }
ULONGLONG GetTickCount64(void) { return clock_ms(); }
DWORD timeGetTime(void) { return static_cast<DWORD>(clock_ms()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // The unit is 100 ns, which must agree with the frequency reported below for callers to get
  // seconds.
  count->QuadPart = static_cast<LONGLONG>(layer_ns() / 100.0);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (ft) set_ft(*ft, static_cast<uint64_t>(wall_now_ft()));
}

void GetSystemTime(LPSYSTEMTIME st) {
  if (st) ticks_to_systemtime(static_cast<uint64_t>(wall_now_ft()), *st);
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  const int64_t now = wall_now_ft();
  const int64_t unix_ticks = now - kDaysFrom1601To1970 * 86400 * kTicksPerSecond;
  const time_t secs = static_cast<time_t>(unix_ticks / kTicksPerSecond);
  ::tzset();
  struct tm tm {};
  if (!::localtime_r(&secs, &tm)) {
    // If the host cannot give a local time, the caller gets UTC rather than an unfilled structure.
    ticks_to_systemtime(static_cast<uint64_t>(now), *st);
    return;
  }
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  st->wSecond = static_cast<WORD>(std::min(tm.tm_sec, 59));  // a leap second folds into :59
  // struct tm has no fraction, so the milliseconds come from the ticks left over after whole
  // seconds.
  st->wMilliseconds = static_cast<WORD>(unix_ticks % kTicksPerSecond / 10000);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || ft_value(*ft) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ticks_to_systemtime(ft_value(*ft), *st);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  // The month is tested before days_in_month uses it as an index. wDayOfWeek is neither checked
  // nor used.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  const int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  // 1601-01-02 at midnight has days = 1 and secs = 86400, which gives 864,000,000,000 ticks.
  set_ft(*ft, static_cast<uint64_t>((secs * 1000 + st->wMilliseconds) * 10000));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  // Local time is UTC plus the offset: one hour east adds 36,000,000,000 ticks.
  // LocalFileTimeToFileTime passes the same amount negated.
  return shift_ft(ft, local, static_cast<int64_t>(current_utc_offset()) * kTicksPerSecond) ? TRUE : FALSE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  return shift_ft(local, ft, -static_cast<int64_t>(current_utc_offset()) * kTicksPerSecond) ? TRUE : FALSE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  const uint64_t x = ft_value(*a), y = ft_value(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
  constexpr EXECUTION_STATE kKnown =
      ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;
  if (flags & ~kKnown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Taken before the update, because the caller is given the state it replaces and can restore it
  // later.
  const EXECUTION_STATE prev = t_exec_state;
  // Without ES_CONTINUOUS the call only resets the idle timers once.
  if (flags & ES_CONTINUOUS) t_exec_state = flags;
  return prev;
}

}  // extern "C"
