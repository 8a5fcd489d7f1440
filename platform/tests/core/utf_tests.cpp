/*
 * Checks the conversions between UTF-8 and UTF-16 and the name comparison that ignores case.
 * Malformed text is not rejected: each bad unit turns into U+FFFD.
 */
#include <gtest/gtest.h>
#include <winp/base.h>

TEST(Utf, RoundTripsEveryPlane) {
  // The printer sign lies above U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in
  // UTF-8.
  const std::u16string samples[] = {u"", u"plain", u"Grüße", u"扫描仪", u"\U0001F5A8 printer", u"\u05E9\u05DC"};
  for (const auto& s : samples) EXPECT_EQ(winp::utf8_to_u16(winp::u16_to_utf8(s)), s);
}

TEST(Utf, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(winp::utf8_to_u16("a\xC3"), u"a\uFFFD");               // truncated sequence
  EXPECT_EQ(winp::utf8_to_u16("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong '/'
  EXPECT_EQ(winp::utf8_to_u16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(winp::u16_to_utf8(lone), "x\xEF\xBF\xBD");
}

TEST(Utf, CaseFoldingForNames) {
  EXPECT_TRUE(winp::iequal16(u"T7415.INI", u"t7415.ini"));
  EXPECT_TRUE(winp::iequal16(u"ÄÖÜ", u"äöü"));
  EXPECT_TRUE(winp::iequal16(u"ПРИВЕТ", u"привет"));
  EXPECT_TRUE(winp::iequal16(u"ĄĹ", u"ąĺ"));
  EXPECT_FALSE(winp::iequal16(u"a", u"b"));
  EXPECT_FALSE(winp::iequal16(u"×", u"÷"));  // not a case pair
}
