// The UTF-16 formatter in both styles.
#include <gtest/gtest.h>
#include <root_test.h>
#include <winp/base.h>
#include <winp/text.h>

#include <climits>
#include <cstdint>

namespace {

using winp::FormatStyle;
using winp::format16;

// Runs the UTF-16 formatter over tables of calls, each row pairing the produced text with the
// expected one. The formatting happens while the table is built, so a row carries its own source
// line for the failure message. A loop then compares both texts as UTF-8, which the test framework
// can print readably. Behaviour that does not fit a table, such as an argument that must stay
// untouched or very long output, has direct checks.
struct Case {
  int line;
  std::u16string got;
  std::u16string want;
};

// The two macros differ only in style. That decides whether floating point is printed, as
// FloatsOnlyInCrtStyle shows.
#define W(...) format16(FormatStyle::wsprintf, __VA_ARGS__)
#define C(...) format16(FormatStyle::crt, __VA_ARGS__)

class Format : public winp::testing::RootTest {};

TEST_F(Format, CommonConversionsInBothStyles) {
  const char16_t* wide = u"Scanner";
  // Rows worth working out: %hd keeps the low 16 bits, 70000 - 65536 = 4464. A negative '*' width
  // means left alignment, so -4 gives "1   ". Zero with precision 0 prints no digits. An unknown
  // letter prints as itself, and a lone '%' at the end is kept.
  const Case cases[] = {
      {__LINE__, W(u"[%d]", 42), u"[42]"},
      {__LINE__, W(u"[%5d]", 42), u"[   42]"},
      {__LINE__, W(u"[%-5d]", 42), u"[42   ]"},
      {__LINE__, W(u"[%05d]", -42), u"[-0042]"},
      {__LINE__, W(u"[%+d|% d]", 7, 7), u"[+7| 7]"},
      {__LINE__, W(u"[%.3d]", 7), u"[007]"},
      {__LINE__, W(u"[%08.3d]", 7), u"[     007]"},  // precision turns off zero fill
      {__LINE__, W(u"[%.0d]", 0), u"[]"},
      {__LINE__, W(u"[%d]", INT_MIN), u"[-2147483648]"},
      {__LINE__, W(u"[%u]", 4000000000u), u"[4000000000]"},
      {__LINE__, W(u"[%x|%X|%o]", 255, 255, 8), u"[ff|FF|10]"},
      {__LINE__, W(u"[%#x|%#X|%#o|%#x]", 31, 31, 8, 0), u"[0x1f|0X1F|010|0]"},
      {__LINE__, W(u"[%#06x]", 31), u"[0x001f]"},
      {__LINE__, W(u"[%*d|%-*d]", 4, 1, 3, 2), u"[   1|2  ]"},
      {__LINE__, W(u"[%*d]", -4, 1), u"[1   ]"},
      {__LINE__, W(u"[%.*s]", 2, u"abc"), u"[ab]"},
      {__LINE__, W(u"[%hd|%hu]", 70000, 70000), u"[4464|4464]"},
      {__LINE__, W(u"[%s]", wide), u"[Scanner]"},
      {__LINE__, W(u"[%ls|%ws]", wide, wide), u"[Scanner|Scanner]"},
      {__LINE__, W(u"[%-9s]", u"ab"), u"[ab       ]"},
      {__LINE__, W(u"[%-5s]", u"abc"), u"[abc  ]"},
      {__LINE__, W(u"[%5s]", u"abc"), u"[  abc]"},
      {__LINE__, W(u"[%.3s]", u"abcdef"), u"[abc]"},
      {__LINE__, W(u"[%s]", static_cast<const char16_t*>(nullptr)), u"[(null)]"},
      {__LINE__, W(u"[%hs]", static_cast<const char*>(nullptr)), u"[(null)]"},
      {__LINE__, W(u"[%c%c]", u'O', u'\u00E9'), u"[O\u00E9]"},
      {__LINE__, W(u"[%3c]", u'x'), u"[  x]"},
      {__LINE__, W(u"[%hs|%S]", "ascii", "text"), u"[ascii|text]"},
      {__LINE__, W(u"[%C|%hc]", 'A', 'b'), u"[A|b]"},
      {__LINE__, W(u"[100%%]"), u"[100%]"},
      {__LINE__, W(u"[%q]"), u"[q]"},
      {__LINE__, W(u"tail %"), u"tail %"},
      {__LINE__, C(u"[%s|%S]", wide, "narrow"), u"[Scanner|narrow]"},
  };
  for (const auto& c : cases) EXPECT_EQ(winp::u16_to_utf8(c.got), winp::u16_to_utf8(c.want)) << "line " << c.line;
}

// In the %lx row 0x100000005 loses its upper half and prints 5. %Id and %zu are pointer-sized, so
// values beyond 32 bits pass through whole. The last row fails if the 64-bit argument is read with
// the wrong size, because 9 and "z" would then be taken from the wrong place.
TEST_F(Format, ArgumentSizesFollowWindows) {
  // long is 32 bits: a 64-bit value passed to %lx shows only its low half, and a
  // negative LONG is not widened into a huge number.
  const Case cases[] = {
      {__LINE__, W(u"%ld", static_cast<int32_t>(-5)), u"-5"},
      {__LINE__, W(u"%lu", static_cast<uint32_t>(0xFFFFFFFFu)), u"4294967295"},
      {__LINE__, W(u"%lx", 0x100000005LL), u"5"},
      {__LINE__, W(u"%I64d", -1234567890123LL), u"-1234567890123"},
      {__LINE__, W(u"%I64u", 18446744073709551615ULL), u"18446744073709551615"},
      {__LINE__, W(u"%I64x", 0x123456789ABCLL), u"123456789abc"},
      {__LINE__, C(u"%lld", LLONG_MIN), u"-9223372036854775808"},
      {__LINE__, C(u"%llx", 0xFEDCBA9876543210ULL), u"fedcba9876543210"},
      {__LINE__, C(u"%Id|%zu", static_cast<intptr_t>(-3000000000LL), static_cast<size_t>(5000000000ULL)),
       u"-3000000000|5000000000"},
      {__LINE__, C(u"%I32d", static_cast<int32_t>(-7)), u"-7"},
      // Arguments after a 64-bit one stay in step.
      {__LINE__, W(u"%I64d,%d,%s", 1LL << 40, 9, u"z"), u"1099511627776,9,z"},
  };
  for (const auto& c : cases) EXPECT_EQ(winp::u16_to_utf8(c.got), winp::u16_to_utf8(c.want)) << "line " << c.line;
}

TEST_F(Format, PointersAndRefusedN) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF));
  // Sixteen upper-case digits for a 64-bit pointer, zero-filled and without a 0x prefix.
  EXPECT_EQ(C(u"%p", p), u"0000000000ABCDEF");
  int n = 77;
  // The pointer for %n is still consumed though nothing is stored. Otherwise %d would print the
  // pointer instead of 5.
  EXPECT_EQ(C(u"ab%ncd%d", &n, 5), u"abcd5");
  EXPECT_EQ(n, 77);  // never written through
}

TEST_F(Format, FloatsOnlyInCrtStyle) {
  // 2.25 and 2.5 are exact in binary and lie halfway, so they round to the even digit: 2.2 and +2.
  // -3.14 has 5 characters, so width 8 adds 3 spaces. %G switches to the exponent form because the
  // exponent -5 is below -4.
  const Case cases[] = {
      {__LINE__, C(u"%f", 1.5), u"1.500000"},
      {__LINE__, C(u"[%8.2f]", -3.14159), u"[   -3.14]"},
      {__LINE__, C(u"[%-8.1f]", 2.25), u"[2.2     ]"},
      {__LINE__, C(u"%e", 12345.678), u"1.234568e+04"},
      {__LINE__, C(u"%G", 0.000012), u"1.2E-05"},
      {__LINE__, C(u"%g|%d", 100.0, 3), u"100|3"},
      {__LINE__, C(u"%+.0f", 2.5), u"+2"},
      // wsprintf has no floating point: nothing is printed, later arguments still line up.
      {__LINE__, W(u"[%f|%d]", 1.5, 4), u"[|4]"},
  };
  for (const auto& c : cases) EXPECT_EQ(winp::u16_to_utf8(c.got), winp::u16_to_utf8(c.want)) << "line " << c.line;
}

TEST_F(Format, NarrowStringsUseTheAnsiCodePage) {
  // The default root's ANSI code page is 1252: 0xFC is u-umlaut, 0x80 the euro sign.
  EXPECT_EQ(W(u"%hs", "Gr\xFC\xDF \x80"), u"Gr\u00FC\u00DF \u20AC");
  EXPECT_EQ(W(u"%S", "\xE9t\xE9"), u"\u00E9t\u00E9");
  // Precision 2 keeps two characters. In code page 1252 that is also two bytes.
  EXPECT_EQ(W(u"[%.2hs]", "\xE9t\xE9"), u"[\u00E9t]");
  // Where char is signed this passes -23, and the formatter must still treat it as the byte 0xE9.
  EXPECT_EQ(W(u"%C", static_cast<int>('\xE9')), u"\u00E9");
}

TEST_F(Format, LongOutputIsNotCapped) {
  std::u16string big(5000, u'x');
  // No limit applies here even in the wsprintf style. The cap of 1024 is checked on wsprintfW
  // itself, in the string tests.
  EXPECT_EQ(W(u"%s!", big.c_str()).size(), 5001u);
  // Padding alone makes the length: 2999 spaces and one digit.
  EXPECT_EQ(C(u"%3000d", 1).size(), 3000u);
}

}  // namespace
