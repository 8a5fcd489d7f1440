// The C runtime extensions: wide strings, secure variants, formatting, numbers.
#include <root_test.h>
#include <win/crt.h>
#include <winp/base.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Checks the C runtime functions for 16-bit text and their narrow counterparts against Windows
// rules, above all what a buffer holds when the text does not fit. The formatting and copying
// tests first fill a buffer with a marker, then compare return value, error code and contents, so
// missing terminators and writes past a limit become visible. Buffers are often reused from one
// check to the next, so the order of the statements matters. The remaining tests cover searching,
// comparison, number parsing and printing, and character classes.
class Crt : public winp::testing::RootTest {
 protected:
  // Takes the size from the array and leaves no terminator anywhere, so a filled buffer must not
  // be read as a string until a call has ended it.
  template <size_t N>
  static void fill(char16_t (&b)[N]) {
    std::fill(std::begin(b), std::end(b), u'#');
  }
};

TEST_F(Crt, SnwprintfTruncationRules) {
  char16_t b[6];
  fill(b);
  EXPECT_EQ(_snwprintf(b, 6, u"%d", 123), 3);
  EXPECT_EQ(std::u16string(b), u"123");
  // Exactly full: all six written, no terminator.
  fill(b);
  EXPECT_EQ(_snwprintf(b, 6, u"%s", u"abcdef"), 6);
  EXPECT_EQ(std::u16string(b, 6), u"abcdef");
  // Longer: -1, the first six written, still no terminator.
  char16_t big[8];
  fill(big);
  // The limit of 6 is smaller than the 8-unit array, so the two markers left at the end show that
  // nothing was written past it.
  EXPECT_EQ(_snwprintf(big, 6, u"%s", u"abcdefgh"), -1);
  EXPECT_EQ(std::u16string(big, 8), u"abcdef##");
}

TEST_F(Crt, IsoSwprintfAlwaysTerminates) {
  char16_t b[6];
  fill(b);
  // Five characters and the terminator fill the buffer exactly.
  EXPECT_EQ(swprintf(b, 6, u"%s-%d", u"ab", 12), 5);
  EXPECT_EQ(std::u16string(b), u"ab-12");
  // Needs 7 units. The result is -1 like _snwprintf, but the last slot goes to the terminator,
  // which leaves 5 characters.
  EXPECT_EQ(swprintf(b, 6, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(b), u"abcde");
  char16_t c[32];
  // This form takes no size, so the caller must provide the room: 4 + 1 + 6 = 11 characters and a
  // terminator.
  EXPECT_EQ(_swprintf(c, u"%ls %hs", u"wide", "narrow"), 11);
  EXPECT_EQ(std::u16string(c), u"wide narrow");
}

TEST_F(Crt, SecureFormattingEmptiesOrTruncates) {
  char16_t b[6];
  fill(b);
  EXPECT_EQ(swprintf_s(b, u"%d", 12345), 5);
  EXPECT_EQ(std::u16string(b), u"12345");
  EXPECT_EQ(swprintf_s(b, u"%d", 123456), -1);  // no room for the terminator
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(swprintf_s(b, 6, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  fill(b);
  // _TRUNCATE permits cutting: -1 reports the loss, but the 5 characters that fit are kept and
  // terminated.
  EXPECT_EQ(_snwprintf_s(b, _TRUNCATE, u"%s", u"abcdefgh"), -1);
  EXPECT_EQ(std::u16string(b), u"abcde");
  EXPECT_EQ(_snwprintf_s(b, 3, u"%s", u"abcdefgh"), -1);  // cut at the count
  EXPECT_EQ(std::u16string(b), u"abc");
  // Buffer size and count are given separately here. The text is exactly as long as the count, so
  // nothing is cut and the length is returned.
  EXPECT_EQ(_snwprintf_s(b, 6, 2, u"%s", u"ab"), 2);
  EXPECT_EQ(std::u16string(b), u"ab");
  EXPECT_EQ(_snwprintf_s(b, 6, 10, u"%s", u"abcdefgh"), -1);  // count beyond the buffer: refused
  EXPECT_EQ(b[0], 0);
}

TEST_F(Crt, SecureCopies) {
  char16_t b[5];
  fill(b);
  EXPECT_EQ(wcsncpy_s(b, u"abcdefg", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(b), u"abcd");
  EXPECT_EQ(wcsncpy_s(b, u"xy", _TRUNCATE), 0);
  EXPECT_EQ(std::u16string(b), u"xy");
  // A count of 3 asks for a prefix, so stopping there is success, unlike the STRUNCATE above.
  EXPECT_EQ(wcsncpy_s(b, u"abcdefg", 3), 0);
  EXPECT_EQ(std::u16string(b), u"abc");
  // Five characters need 6 slots in a buffer of 5, so the destination is emptied rather than cut.
  EXPECT_EQ(wcsncpy_s(b, u"abcdefg", 5), ERANGE);
  EXPECT_EQ(b[0], 0);
  // With null pointers and zero sizes there is nothing to do, and that is accepted.
  EXPECT_EQ(wcsncpy_s(nullptr, 0, nullptr, 0), 0);

  EXPECT_EQ(wcscpy_s(b, u"abcd"), 0);
  EXPECT_EQ(wcscpy_s(b, u"abcde"), ERANGE);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(wcscpy_s(b, nullptr), EINVAL);
  EXPECT_EQ(wcscpy_s(nullptr, 5, u"a"), EINVAL);

  EXPECT_EQ(wcscpy_s(b, u"ab"), 0);
  EXPECT_EQ(wcscat_s(b, u"cd"), 0);
  EXPECT_EQ(std::u16string(b), u"abcd");
  EXPECT_EQ(wcscat_s(b, u"e"), ERANGE);
  EXPECT_EQ(b[0], 0);
  // No terminator lies within the 5 slots, so there is no place to append. That is EINVAL, not the
  // ERANGE of a full buffer.
  fill(b);  // unterminated destination
  EXPECT_EQ(wcscat_s(b, u"e"), EINVAL);

  char a[4];
  EXPECT_EQ(strncpy_s(a, "abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_STREQ(a, "abc");
  EXPECT_EQ(strcpy_s(a, "abcd"), ERANGE);
  EXPECT_STREQ(a, "");
  EXPECT_EQ(strcpy_s(a, "ab"), 0);
  EXPECT_EQ(strcat_s(a, "c"), 0);
  EXPECT_STREQ(a, "abc");
  EXPECT_EQ(strcat_s(a, "d"), ERANGE);
}

TEST_F(Crt, WideStringBasics) {
  const char16_t* s = u"printer.ini";
  EXPECT_EQ(wcslen(s), 11u);
  EXPECT_EQ(wcsnlen(s, 4), 4u);
  EXPECT_EQ(wcschr(s, u'.'), s + 7);
  // The terminator counts as part of the string and can be searched for.
  EXPECT_EQ(wcschr(s, u'\0'), s + 11);
  EXPECT_EQ(wcsrchr(s, u'i'), s + 10);
  EXPECT_EQ(wcschr(s, u'z'), nullptr);
  EXPECT_EQ(wcsstr(s, u"ter"), s + 4);
  EXPECT_EQ(wcsstr(s, u"xyz"), nullptr);
  // The earliest match of either character wins: 'n' at index 3 comes before '.' at 7.
  EXPECT_EQ(wcspbrk(s, u".n"), s + 3);
  EXPECT_EQ(wcsspn(s, u"pri"), 3u);
  EXPECT_EQ(wcscspn(s, u"."), 7u);
  EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
  EXPECT_GT(wcscmp(u"\u00E9", u"z"), 0);  // ordinal, by code unit
  EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(_wcsicmp(u"Grüße.INI", u"GRÜSSE.ini"), 0);  // no full folding of ß
  EXPECT_EQ(_wcsicmp(u"ÄBC.ini", u"äbc.INI"), 0);
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  // Ignoring case puts a before B. By code unit it would be the other way round, 97 against 66.
  EXPECT_LT(_wcsicmp(u"a", u"B"), 0);

  char16_t b[16];
  wcscpy(b, u"ab");
  wcscat(b, u"cd");
  wcsncat(b, u"efgh", 2);
  EXPECT_EQ(std::u16string(b), u"abcdef");
  fill(b);
  // Two characters and two zeros use up the count of 4, and the marker at index 4 survives.
  wcsncpy(b, u"ab", 4);  // pads with terminators
  EXPECT_EQ(std::u16string(b, 5), std::u16string(u"ab\0\0#", 5));
  wcscpy(b, u"Mixed Ω");
  EXPECT_EQ(std::u16string(_wcsupr(b)), u"MIXED Ω");
  EXPECT_EQ(std::u16string(_wcslwr(b)), u"mixed ω");
  char16_t* d = _wcsdup(u"copy");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::u16string(d), u"copy");
  std::free(d);
}

TEST_F(Crt, NumbersUseWindowsSizes) {
  char16_t* end = nullptr;
  const char16_t* s = u"  -42xyz";
  EXPECT_EQ(wcstol(s, &end, 10), -42);
  // Two spaces, the sign and two digits are consumed: 5 units.
  EXPECT_EQ(end, s + 5);
  // A successful call does not reset errno, so it is cleared to tie ERANGE to the next conversion.
  errno = 0;
  EXPECT_EQ(wcstol(u"9999999999", nullptr, 10), INT32_MAX);  // long is 32 bits
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(wcstol(u"-9999999999", nullptr, 10), INT32_MIN);
  // Base 0 lets the prefix choose: 0x1F is hexadecimal 31, and the leading zero of 017 means
  // octal, 8 + 7 = 15.
  EXPECT_EQ(wcstol(u"0x1F", nullptr, 0), 31);
  EXPECT_EQ(wcstol(u"017", nullptr, 0), 15);
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 4294967295u);
  errno = 0;
  EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  const char16_t* none = u"abc";
  EXPECT_EQ(wcstol(none, &end, 10), 0);
  // Without any digits the end pointer goes back to the start, which tells this 0 from a parsed
  // one.
  EXPECT_EQ(end, none);
  EXPECT_EQ(_wtoi(u"123abc"), 123);
  EXPECT_EQ(_wtol(u"-7"), -7);
  EXPECT_EQ(_wtoi64(u"-9000000000"), -9000000000LL);
  EXPECT_DOUBLE_EQ(_wtof(u"2.5e3"), 2500.0);
  const char16_t* f = u"3.25 mm";
  EXPECT_DOUBLE_EQ(wcstod(f, &end), 3.25);
  EXPECT_EQ(end, f + 4);
  EXPECT_EQ(_atoi64("12345678901"), 12345678901LL);
}

TEST_F(Crt, IntegerToText) {
  char16_t b[80];
  EXPECT_EQ(std::u16string(_itow(-123, b, 10)), u"-123");
  EXPECT_EQ(std::u16string(_itow(-1, b, 16)), u"ffffffff");  // sign only in radix 10
  // The smallest value has no positive counterpart in 32 bits, so negating it in that type would
  // overflow.
  EXPECT_EQ(std::u16string(_ltow(INT32_MIN, b, 10)), u"-2147483648");
  EXPECT_EQ(std::u16string(_ultow(255, b, 2)), u"11111111");
  EXPECT_EQ(std::u16string(_i64tow(-1, b, 16)), u"ffffffffffffffff");
  EXPECT_EQ(std::u16string(_i64tow(LLONG_MIN, b, 10)), u"-9223372036854775808");
  EXPECT_EQ(std::u16string(_i64tow(35, b, 36)), u"z");
  char a[80];
  EXPECT_STREQ(_itoa(-5, a, 10), "-5");
  EXPECT_STREQ(_ltoa(-1, a, 16), "ffffffff");
  EXPECT_STREQ(_ultoa(8, a, 8), "10");
  EXPECT_STREQ(_i64toa(1LL << 40, a, 10), "1099511627776");
}

TEST_F(Crt, NarrowExtensions) {
  char b[16];
  // In a narrow format %S takes a wide string, and %ld takes the 32-bit LONG.
  EXPECT_EQ(sprintf_s(b, "%ld|%s|%S", static_cast<LONG>(-5), "n", u"w"), 6);
  EXPECT_STREQ(b, "-5|n|w");
  EXPECT_EQ(sprintf_s(b, "%s", "0123456789abcdefg"), -1);
  EXPECT_STREQ(b, "");
  char c[4];
  EXPECT_EQ(_snprintf(c, 4, "%s", "abcd"), 4);  // exactly full, unterminated
  EXPECT_EQ(std::string(c, 4), "abcd");
  EXPECT_EQ(_snprintf(c, 4, "%s", "abcde"), -1);
  // The number has 19 digits and the buffer 16 bytes, so 15 digits and the terminator remain.
  EXPECT_EQ(_snprintf_s(b, _TRUNCATE, "%I64d", 1234567890123456789LL), -1);
  EXPECT_STREQ(b, "123456789012345");
  EXPECT_EQ(_snprintf_s(b, _TRUNCATE, "%.2f", 2.345), 4);
  EXPECT_STREQ(b, "2.35");

  EXPECT_EQ(_stricmp("Readme.TXT", "README.txt"), 0);
  EXPECT_LT(_stricmp("a", "B"), 0);
  EXPECT_EQ(_strnicmp("ABCx", "abcY", 3), 0);
  char m[] = "Mixed 1";
  EXPECT_STREQ(_strupr(m), "MIXED 1");
  EXPECT_STREQ(_strlwr(m), "mixed 1");
  char* d = _strdup("dup");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "dup");
  std::free(d);
}

TEST_F(Crt, CharacterHelpers) {
  EXPECT_EQ(towupper16(u'ß'), u'ß');
  EXPECT_EQ(towupper16(u'ж'), u'Ж');
  // The ordinary small sigma is expected, not the form used at the end of a word, because a single
  // unit has no context.
  EXPECT_EQ(towlower16(u'Σ'), u'σ');
  EXPECT_EQ(towupper16(u'扫'), u'扫');
  EXPECT_TRUE(iswdigit16(u'7'));
  EXPECT_FALSE(iswdigit16(u'a'));
  EXPECT_TRUE(iswspace16(u'\t'));
  EXPECT_TRUE(iswspace16(u'\u3000'));
  EXPECT_FALSE(iswspace16(u'x'));
  EXPECT_TRUE(iswxdigit16(u'F'));
  EXPECT_FALSE(iswxdigit16(u'g'));
  EXPECT_TRUE(iswupper16(u'Ä'));
  EXPECT_FALSE(iswupper16(u'ä'));
}

}  // namespace
