// The C runtime's wide-string, secure and 8-bit extension functions with the
// Windows runtime's results (sizes, error codes, truncation rules).
#include <win/crt.h>
#include <winp/base.h>
#include <winp/text.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Provides the C runtime's string, number and formatting functions for char16_t and char. The
// rules live once in templates over the unit type, and the public functions mostly just choose the
// type, the numeric limits and the mask. Formatting first builds the complete text through the
// winp formatter, then hands it to put_iso, put_legacy or put_secure, which differ in how they
// truncate, terminate and report. Parsing goes through parse_integer for a sign and a magnitude,
// which the signed and unsigned wrappers then fit to their range. Errors are reported through
// return values and, in many cases, errno.
template <typename C>
size_t slen(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Never reads s[max], so the source need not be terminated within `max` units. A result equal to
// `max` means that no terminator was found, which the secure copies use to detect text that does
// not fit.
template <typename C>
size_t snlen(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// `n` counts units, not bytes, and a terminator is copied only if the caller counts it in. memmove
// permits the two ranges to overlap.
template <typename C>
void copy_units(C* d, const C* s, size_t n) {
  std::memmove(d, s, n * sizeof(C));
}

// Parses an integer the strtol way; returns the magnitude (saturated, with
// `overflow` set past 64 bits) and sets `end` to the first unused unit.
template <typename C>
unsigned long long parse_integer(const C* s, C** end, int base, bool& neg, bool& overflow) {
  neg = false;
  overflow = false;
  const C* p = s;
  // Set before any check, so each early return reports that nothing was consumed.
  if (end) *end = const_cast<C*>(s);
  // Base 0 is allowed and means that the prefix decides.
  if (p == nullptr || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return 0;
  }
  while (iswspace16(static_cast<char16_t>(*p))) ++p;
  // One sign at most is taken: "+-5" has no digit after the plus and parses as nothing.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  auto digit = [](C c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any permitted base, so any other unit ends the digit loop.
    return 99;
  };
  // The prefix counts only when a hex digit follows it. "0x1F" gives 31, while "0xg" parses as the
  // number 0 and leaves `end` at the 'x'.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading 0 is not skipped, so "0" by itself still has a digit; "010" gives 8.
    base = p[0] == '0' ? 8 : 10;
  }
  unsigned long long v = 0;
  const C* first = p;
  for (int d; (d = digit(*p)) < base; ++p) {
    // Tests whether v * base + d would pass 64 bits without computing it. In base 10 with v =
    // 1844674407370955161, a next digit of 5 still fits and 6 does not. After an overflow the loop
    // keeps consuming digits, so `end` lands behind the whole number.
    if (v > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    if (!overflow) v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // With no digits `end` stays at the start of the string, even if spaces or a sign were passed
  // over.
  if (p == first) return 0;
  if (end) *end = const_cast<C*>(p);
  return overflow ? ULLONG_MAX : v;
}

template <typename C>
long long parse_signed(const C* s, C** end, int base, long long lo, long long hi) {
  bool neg, over;
  unsigned long long m = parse_integer(s, end, base, neg, over);
  // The magnitude of `lo` is one more than `hi`, and -LLONG_MIN would overflow, so the 1 is added
  // after the cast. For 32 bits this gives 2147483648 for negative and 2147483647 for positive
  // input.
  unsigned long long limit = neg ? static_cast<unsigned long long>(-(lo + 1)) + 1 : static_cast<unsigned long long>(hi);
  // Out-of-range input saturates: "2147483648" read as 32 bits returns 2147483647 with ERANGE,
  // while "-2147483648" is exact.
  if (over || m > limit) {
    errno = ERANGE;
    return neg ? lo : hi;
  }
  // Negated as unsigned, since a magnitude of 2^63 has no positive long long.
  return neg ? static_cast<long long>(0ull - m) : static_cast<long long>(m);
}

template <typename C>
unsigned long long parse_unsigned(const C* s, C** end, int base, unsigned long long hi) {
  bool neg, over;
  unsigned long long m = parse_integer(s, end, base, neg, over);
  // The range test looks at the magnitude alone, before the sign is applied.
  if (over || m > hi) {
    errno = ERANGE;
    return hi;
  }
  // `hi` doubles as the bit mask, so it must be of the form 2^n - 1. "-1" with a 32-bit `hi` wraps
  // to 4294967295 and sets no error.
  return (neg ? 0ull - m : m) & hi;
}

// Radix conversion; only radix 10 shows a sign, others print the unsigned bits.
template <typename C>
C* to_radix(unsigned long long mag, bool neg, C* buf, int radix) {
  if (buf == nullptr) return nullptr;
  if (radix < 2 || radix > 36) {
    errno = EINVAL;
    // Even a bad radix writes a terminator, so a non-null `buf` must have room for at least one
    // unit.
    buf[0] = 0;
    return buf;
  }
  // Radix 2 needs up to 64 digits for a 64-bit value. No size is passed in, so the caller's buffer
  // must hold the digits, a possible sign and the terminator.
  char tmp[72];
  int n = 0;
  // Runs at least once so that 0 prints as "0". Digits come out lowest first and are reversed on
  // the way into `buf`.
  do {
    unsigned d = static_cast<unsigned>(mag % static_cast<unsigned>(radix));
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    mag /= static_cast<unsigned>(radix);
  } while (mag != 0);
  C* p = buf;
  if (neg) *p++ = '-';
  while (n > 0) *p++ = static_cast<C>(tmp[--n]);
  *p = 0;
  return buf;
}

// `mask` covers the width of the original type, because the value is first sign-extended to 64
// bits. A 32-bit -1 in radix 16 becomes FFFFFFFF after masking and prints "ffffffff"; in radix 10
// the masked bits are negated to 1 and print as "-1". The smallest value works too, as the
// negation is done on unsigned bits.
template <typename C, typename S>
C* signed_to_radix(S value, C* buf, int radix, unsigned long long mask) {
  bool neg = radix == 10 && value < 0;
  unsigned long long bits = static_cast<unsigned long long>(static_cast<long long>(value)) & mask;
  return to_radix(neg ? (0ull - bits) & mask : bits, neg, buf, radix);
}

// Empties the destination if there is one, and returns the code it stored in errno so that callers
// can return it directly. Callers without a usable buffer pass null and 0.
template <typename C>
errno_t set_err(C* dst, size_t size, errno_t e) {
  if (dst && size) dst[0] = 0;
  errno = e;
  return e;
}

template <typename C>
errno_t copy_s(C* dst, size_t size, const C* src) {
  if (dst == nullptr || size == 0) return set_err<C>(nullptr, 0, EINVAL);
  if (src == nullptr) return set_err(dst, size, EINVAL);
  // The scan stops at `size`, so an overlong source is not read to its end. With size 4, "abc"
  // gives 3 and fits, while "abcd" gives 4, leaves no room for the terminator and empties the
  // destination.
  size_t n = snlen(src, size);
  if (n >= size) return set_err(dst, size, ERANGE);
  copy_units(dst, src, n);
  dst[n] = 0;
  return 0;
}

template <typename C>
errno_t ncopy_s(C* dst, size_t size, const C* src, size_t count) {
  // A completely empty request succeeds; the next check would refuse it.
  if (count == 0 && dst == nullptr && size == 0) return 0;
  if (dst == nullptr || size == 0) return set_err<C>(nullptr, 0, EINVAL);
  // Comes before the source check, so a null source is accepted when nothing is to be copied.
  if (count == 0) {
    dst[0] = 0;
    return 0;
  }
  if (src == nullptr) return set_err(dst, size, EINVAL);
  // _TRUNCATE is a marker and not a length, so it must be handled before `count` is used as one.
  // Cutting the text returns STRUNCATE but leaves errno alone: "abcdef" into size 4 stores "abc".
  if (count == _TRUNCATE) {
    size_t n = snlen(src, size);
    if (n >= size) {
      copy_units(dst, src, size - 1);
      dst[size - 1] = 0;
      return STRUNCATE;
    }
    copy_units(dst, src, n);
    dst[n] = 0;
    return 0;
  }
  // Only the units actually taken have to fit. From "abcdef" into size 4, a count of 3 succeeds
  // and a count of 4 fails with ERANGE. The source may lack a terminator if it has at least
  // `count` units.
  size_t n = snlen(src, count);
  if (n >= size) return set_err(dst, size, ERANGE);
  copy_units(dst, src, n);
  dst[n] = 0;
  return 0;
}

template <typename C>
errno_t cat_s(C* dst, size_t size, const C* src) {
  if (dst == nullptr || size == 0) return set_err<C>(nullptr, 0, EINVAL);
  if (src == nullptr) return set_err(dst, size, EINVAL);
  size_t have = snlen(dst, size);
  if (have == size) return set_err(dst, size, EINVAL);  // the destination was not terminated
  // Only the room left is scanned. With size 8 and "abc" in place, "defg" makes 7 units and fits,
  // while "defgh" reaches 8 and fails, which also wipes the text that was already there.
  size_t n = snlen(src, size - have);
  if (have + n >= size) return set_err(dst, size, ERANGE);
  copy_units(dst + have, src, n);
  dst[have + n] = 0;
  return 0;
}

// Places a formatted result the ISO way: at most count-1 units and a terminator.
template <typename C, typename Str>
int put_iso(C* buf, size_t count, const Str& s) {
  // Without a buffer there is no length query here, unlike in put_legacy: the result is -1.
  if (buf == nullptr || count == 0) return -1;
  // Text that does not fit is cut but still terminated: "abcd" with count 4 stores "abc" and
  // returns -1.
  if (s.size() >= count) {
    copy_units(buf, s.data(), count - 1);
    buf[count - 1] = 0;
    return -1;
  }
  copy_units(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return static_cast<int>(s.size());
}

// _snprintf's way: no terminator when exactly full, -1 when longer.
template <typename C, typename Str>
int put_legacy(C* buf, size_t count, const Str& s) {
  // A null buffer with count 0 asks for the length the text would need.
  if (buf == nullptr) return count == 0 ? static_cast<int>(s.size()) : -1;
  // With count 4, "abc" is stored with its terminator and returns 3, "abcd" fills the buffer
  // without one and returns 4, and "abcde" stores "abcd" and returns -1. Callers must not rely on
  // a terminator unless the result is between 0 and count - 1.
  size_t n = s.size() < count ? s.size() : count;
  copy_units(buf, s.data(), n);
  if (s.size() < count) buf[s.size()] = 0;
  return s.size() > count ? -1 : static_cast<int>(s.size());
}

// Requires a non-null buffer and a size above 0, which secure_args_ok has checked. Truncation is
// accepted when `count` is _TRUNCATE or smaller than the buffer; otherwise text that does not fit
// is an error.
template <typename C, typename Str>
int put_secure(C* buf, size_t size, size_t count, const Str& s) {
  if (count == _TRUNCATE || count < size) {
    // Either way `room` is below `size`, so the terminator at buf[room] stays inside the buffer.
    // Size 8 with count 3 turns "abcd" into "abc" and returns -1, with errno untouched.
    size_t room = count == _TRUNCATE ? size - 1 : count;
    if (s.size() <= room) {
      copy_units(buf, s.data(), s.size());
      buf[s.size()] = 0;
      return static_cast<int>(s.size());
    }
    copy_units(buf, s.data(), room);
    buf[room] = 0;
    return -1;
  }
  // Nothing is kept here: "abcd" into size 4 leaves an empty string, sets ERANGE and returns -1.
  if (s.size() >= size) {
    set_err(buf, size, ERANGE);
    return -1;
  }
  copy_units(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return static_cast<int>(s.size());
}

// Validation shared by the secure formatting entry points; false when refused.
template <typename C>
bool secure_args_ok(C* buf, size_t size, const void* fmt) {
  if (fmt == nullptr || buf == nullptr || size == 0) {
    // set_err copes with a null or zero-sized buffer; a usable one is emptied when only the format
    // is missing.
    set_err(buf, size, EINVAL);
    return false;
  }
  return true;
}

// The crt style is what makes floating-point conversions print in these functions.
std::u16string wfmt(const char16_t* fmt, va_list ap) { return winp::vformat16(winp::FormatStyle::crt, fmt, ap); }
std::string nfmt(const char* fmt, va_list ap) { return winp::vformat8(winp::FormatStyle::crt, fmt, ap); }

}  // namespace

// ---- wide strings ----
size_t wcslen(const char16_t* s) { return slen(s); }
size_t wcsnlen(const char16_t* s, size_t max) { return snlen(s, max); }

char16_t* wcscpy(char16_t* d, const char16_t* s) {
  copy_units(d, s, slen(s) + 1);
  return d;
}

// Pads with terminators up to n, and does not terminate when src is n or longer.
char16_t* wcsncpy(char16_t* d, const char16_t* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  for (; i < n; ++i) d[i] = 0;
  return d;
}

char16_t* wcscat(char16_t* d, const char16_t* s) {
  wcscpy(d + slen(d), s);
  return d;
}

// `n` limits the units taken from the source, and the terminator comes on top, so the destination
// needs room for up to n + 1 more units.
char16_t* wcsncat(char16_t* d, const char16_t* s, size_t n) {
  char16_t* p = d + slen(d);
  size_t i = 0;
  for (; i < n && s[i]; ++i) p[i] = s[i];
  p[i] = 0;
  return d;
}

// SIZE_MAX serves as "no limit"; the comparison then ends at a difference or at the terminator.
int wcscmp(const char16_t* a, const char16_t* b) { return wcsncmp(a, b, SIZE_MAX); }

int wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Compares 16-bit code units, so a surrogate sorts below U+E000 although its character has a
    // higher code point.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) break;
  }
  return 0;
}

int _wcsicmp(const char16_t* a, const char16_t* b) { return _wcsnicmp(a, b, SIZE_MAX); }

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  if (a == nullptr || b == nullptr) {
    // The result is nonzero, so null equals nothing, not even another null.
    errno = EINVAL;
    return INT_MAX;
  }
  for (size_t i = 0; i < n; ++i) {
    int x = towlower16(a[i]), y = towlower16(b[i]);
    if (x != y) return x - y;
    if (x == 0) break;
  }
  return 0;
}

// The match is tested before the end, so searching for 0 returns the terminator's position.
const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
char16_t* wcschr(char16_t* s, char16_t c) { return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c)); }

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* hit = nullptr;
  for (;; ++s) {
    if (*s == c) hit = s;
    if (*s == 0) return hit;
  }
}
char16_t* wcsrchr(char16_t* s, char16_t c) { return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c)); }

// An empty `sub` is found at once and returns `s` itself.
const char16_t* wcsstr(const char16_t* s, const char16_t* sub) {
  std::u16string_view h(s), n(sub);
  size_t at = h.find(n);
  return at == std::u16string_view::npos ? nullptr : s + at;
}
char16_t* wcsstr(char16_t* s, const char16_t* sub) {
  return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), sub));
}

const char16_t* wcspbrk(const char16_t* s, const char16_t* set) {
  for (; *s; ++s)
    if (wcschr(set, *s)) return s;
  return nullptr;
}
char16_t* wcspbrk(char16_t* s, const char16_t* set) {
  return const_cast<char16_t*>(wcspbrk(static_cast<const char16_t*>(s), set));
}

// The test of s[n] must come first: wcschr finds the terminator of `set` when asked for 0, so
// without it the loop would run past the end of `s`.
size_t wcsspn(const char16_t* s, const char16_t* set) {
  size_t n = 0;
  while (s[n] && wcschr(set, s[n])) ++n;
  return n;
}

size_t wcscspn(const char16_t* s, const char16_t* set) {
  size_t n = 0;
  while (s[n] && !wcschr(set, s[n])) ++n;
  return n;
}

char16_t* _wcsupr(char16_t* s) {
  for (char16_t* p = s; p && *p; ++p) *p = towupper16(*p);
  return s;
}

char16_t* _wcslwr(char16_t* s) {
  for (char16_t* p = s; p && *p; ++p) *p = towlower16(*p);
  return s;
}

// The copy comes from malloc, so the caller releases it with free. Null is returned for null input
// or a failed allocation.
char16_t* _wcsdup(const char16_t* s) {
  if (s == nullptr) return nullptr;
  size_t n = slen(s) + 1;
  auto* d = static_cast<char16_t*>(std::malloc(n * sizeof(char16_t)));
  if (d) copy_units(d, s, n);
  return d;
}

// ---- wide numbers ----
LONG wcstol(const char16_t* s, char16_t** end, int base) {
  // The limits are those of the 32-bit Windows long, whatever size the host's long has.
  return static_cast<LONG>(parse_signed(s, end, base, INT32_MIN, INT32_MAX));
}
ULONG wcstoul(const char16_t* s, char16_t** end, int base) {
  return static_cast<ULONG>(parse_unsigned(s, end, base, UINT32_MAX));
}

double wcstod(const char16_t* s, char16_t** end) {
  if (end) *end = const_cast<char16_t*>(s);
  if (s == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // Only ASCII can be part of a number: copy it and let strtod parse (the C locale's '.').
  std::string a;
  for (const char16_t* p = s; *p; ++p) {
    if (*p >= 0x80) break;
    a.push_back(static_cast<char>(*p));
  }
  char* e = nullptr;
  double v = std::strtod(a.c_str(), &e);
  // The copy has one byte per unit, so strtod's offset applies to the wide string as well. If
  // "2.5" is followed by a non-ASCII unit, `end` becomes s + 3.
  if (end) *end = const_cast<char16_t*>(s) + (e - a.c_str());
  return v;
}

// Null input gives 0 with EINVAL and out-of-range input saturates with ERANGE, both set while
// parsing.
int _wtoi(const char16_t* s) { return static_cast<int>(parse_signed<char16_t>(s, nullptr, 10, INT_MIN, INT_MAX)); }
LONG _wtol(const char16_t* s) { return static_cast<LONG>(parse_signed<char16_t>(s, nullptr, 10, INT32_MIN, INT32_MAX)); }
LONGLONG _wtoi64(const char16_t* s) { return parse_signed<char16_t>(s, nullptr, 10, LLONG_MIN, LLONG_MAX); }
double _wtof(const char16_t* s) { return wcstod(s, nullptr); }

char16_t* _itow(int v, char16_t* buf, int radix) { return signed_to_radix(v, buf, radix, UINT32_MAX); }
char16_t* _ltow(LONG v, char16_t* buf, int radix) { return signed_to_radix(v, buf, radix, UINT32_MAX); }
char16_t* _ultow(ULONG v, char16_t* buf, int radix) { return to_radix<char16_t>(v, false, buf, radix); }
char16_t* _i64tow(LONGLONG v, char16_t* buf, int radix) { return signed_to_radix(v, buf, radix, ULLONG_MAX); }

// ---- secure wide strings ----
errno_t wcscpy_s(char16_t* d, size_t size, const char16_t* s) { return copy_s(d, size, s); }
errno_t wcsncpy_s(char16_t* d, size_t size, const char16_t* s, size_t count) { return ncopy_s(d, size, s, count); }
errno_t wcscat_s(char16_t* d, size_t size, const char16_t* s) { return cat_s(d, size, s); }

// ---- wide formatting ----
int vswprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list ap) {
  if (fmt == nullptr) return -1;
  return put_iso(buf, count, wfmt(fmt, ap));
}

int swprintf(char16_t* buf, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vswprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnwprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list ap) {
  if (fmt == nullptr) return -1;
  return put_legacy(buf, count, wfmt(fmt, ap));
}

int _snwprintf(char16_t* buf, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnwprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

// Takes no size: the caller's buffer must hold the whole text and its terminator.
int _swprintf(char16_t* buf, const char16_t* fmt, ...) {
  if (buf == nullptr || fmt == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::u16string s = wfmt(fmt, ap);
  va_end(ap);
  copy_units(buf, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

int vswprintf_s(char16_t* buf, size_t size, const char16_t* fmt, va_list ap) {
  if (!secure_args_ok(buf, size, fmt)) return -1;
  // Passing `size` as the count picks put_secure's strict branch, where text that is too long is
  // an error and not a truncation.
  return put_secure(buf, size, size, wfmt(fmt, ap));
}

int swprintf_s(char16_t* buf, size_t size, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vswprintf_s(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* fmt, va_list ap) {
  // Null with both sizes 0 is a valid empty request and must be let through before the shared
  // check, which would refuse it.
  if (buf == nullptr && size == 0 && count == 0 && fmt != nullptr) return 0;
  if (!secure_args_ok(buf, size, fmt)) return -1;
  return put_secure(buf, size, count, wfmt(fmt, ap));
}

int _snwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnwprintf_s(buf, size, count, fmt, ap);
  va_end(ap);
  return r;
}

// ---- 8-bit strings ----
errno_t strcpy_s(char* d, size_t size, const char* s) { return copy_s(d, size, s); }
errno_t strncpy_s(char* d, size_t size, const char* s, size_t count) { return ncopy_s(d, size, s, count); }
errno_t strcat_s(char* d, size_t size, const char* s) { return cat_s(d, size, s); }

int vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap) {
  if (!secure_args_ok(buf, size, fmt)) return -1;
  // The text is already in the ANSI code page here, so `size` and the result count bytes and not
  // characters.
  return put_secure(buf, size, size, nfmt(fmt, ap));
}

int sprintf_s(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsprintf_s(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnprintf(char* buf, size_t count, const char* fmt, va_list ap) {
  if (fmt == nullptr) return -1;
  return put_legacy(buf, count, nfmt(fmt, ap));
}

int _snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnprintf_s(char* buf, size_t size, size_t count, const char* fmt, va_list ap) {
  if (buf == nullptr && size == 0 && count == 0 && fmt != nullptr) return 0;
  if (!secure_args_ok(buf, size, fmt)) return -1;
  return put_secure(buf, size, count, nfmt(fmt, ap));
}

int _snprintf_s(char* buf, size_t size, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = _vsnprintf_s(buf, size, count, fmt, ap);
  va_end(ap);
  return r;
}

int _stricmp(const char* a, const char* b) { return _strnicmp(a, b, SIZE_MAX); }

// ASCII-only case folding, as in the C locale.
int _strnicmp(const char* a, const char* b, size_t n) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return INT_MAX;
  }
  // Other bytes are taken as unsigned, so those from 0x80 up sort after ASCII. Folding goes to
  // lower case, which places '_' (95) before any letter.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : static_cast<unsigned char>(c); };
  for (size_t i = 0; i < n; ++i) {
    int x = low(a[i]), y = low(b[i]);
    if (x != y) return x - y;
    if (x == 0) break;
  }
  return 0;
}

char* _strupr(char* s) {
  for (char* p = s; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return s;
}

char* _strlwr(char* s) {
  for (char* p = s; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  return s;
}

// The null check is needed because strdup requires a string. The caller releases the copy with
// free.
char* _strdup(const char* s) { return s ? strdup(s) : nullptr; }

char* _itoa(int v, char* buf, int radix) { return signed_to_radix(v, buf, radix, UINT32_MAX); }
char* _ltoa(LONG v, char* buf, int radix) { return signed_to_radix(v, buf, radix, UINT32_MAX); }
char* _ultoa(ULONG v, char* buf, int radix) { return to_radix<char>(v, false, buf, radix); }
char* _i64toa(LONGLONG v, char* buf, int radix) { return signed_to_radix(v, buf, radix, ULLONG_MAX); }
LONGLONG _atoi64(const char* s) { return parse_signed<char>(s, nullptr, 10, LLONG_MIN, LLONG_MAX); }
