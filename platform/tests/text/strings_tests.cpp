// lstr*, Char* and wsprintf.
#include <root_test.h>
#include <win/kernel/text.h>
#include <winp/base.h>

#include <string>

namespace {

// Checks the Win32 string helpers: bounded and plain copies, comparison, case mapping, character
// classes and wsprintf. Buffers that must show a limit are filled with a marker first, so a write
// past the limit is noticed. Wide forms get most of the checks, with narrow ones beside them where
// the element size or the code page matters.
class Strings : public winp::testing::RootTest {};

TEST_F(Strings, LstrcpynTruncatesAndAlwaysTerminates) {
  WCHAR buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The limit of 4 includes the terminator, so 3 characters are copied. The return value is the
  // destination.
  EXPECT_EQ(lstrcpynW(buf, u"Scanner", 4), buf);
  EXPECT_EQ(std::u16string(buf), u"Sca");
  EXPECT_EQ(buf[4], u'#');  // nothing written past the limit
  lstrcpynW(buf, u"ab", 8);
  EXPECT_EQ(std::u16string(buf), u"ab");
  // A limit of 1 has room for the terminator alone, so the earlier "ab" becomes empty.
  lstrcpynW(buf, u"xyz", 1);
  EXPECT_EQ(buf[0], 0);
  char a[4];
  lstrcpynA(a, "abcdef", sizeof a);
  EXPECT_STREQ(a, "abc");
}

TEST_F(Strings, CopyConcatenateAndLength) {
  WCHAR buf[16] = u"Scan";
  EXPECT_EQ(lstrcatW(buf, u"ner"), buf);
  EXPECT_EQ(std::u16string(buf), u"Scanner");
  EXPECT_EQ(lstrlenW(buf), 7);
  // A null string has length 0 and is not an error.
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrcpyW(buf, u"x"), buf);
  EXPECT_EQ(std::u16string(buf), u"x");
  char a[8] = "ab";
  lstrcatA(a, "cd");
  EXPECT_STREQ(a, "abcd");
  EXPECT_EQ(lstrlenA(a), 4);
}

TEST_F(Strings, Comparisons) {
  // The expected results are exact values, -1, 0 or 1, so a function that returned just any number
  // of the right sign would fail.
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int cmp, cmpi;
  };
  const Case cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"ABC", -1, 0},  // lower case first when only case differs
      {u"apple", u"Banana", -1, -1},  // letters compare across case before case decides
      {u"Zeta", u"alpha", 1, 1},
      {u"ab", u"abc", -1, -1},
      {u"ÉCOLE", u"école", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp) << winp::u16_to_utf8(c.a) << " vs " << winp::u16_to_utf8(c.b);
    // Swapping the arguments must flip the sign, which catches an order that depends on the
    // argument position.
    EXPECT_EQ(lstrcmpW(c.b, c.a), -c.cmp);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.cmpi) << winp::u16_to_utf8(c.a) << " vs " << winp::u16_to_utf8(c.b);
  }
  EXPECT_EQ(lstrcmpiA("README.TXT", "readme.txt"), 0);
  EXPECT_LT(lstrcmpA("a", "b"), 0);
}

TEST_F(Strings, CaseMappingAcrossScripts) {
  struct Case {
    char16_t lower, upper;
  };
  // The distance between the cases is not constant, so adding a fixed offset would fail: a to A is
  // 32 down, ÿ (U+00FF) goes up to U+0178, and ƒ (U+0192) goes down by one.
  const Case pairs[] = {{u'a', u'A'}, {u'é', u'É'}, {u'ÿ', u'Ÿ'}, {u'ą', u'Ą'}, {u'ž', u'Ž'}, {u'ƒ', u'Ƒ'},
                        {u'ǎ', u'Ǎ'}, {u'ω', u'Ω'}, {u'ά', u'Ά'}, {u'я', u'Я'}, {u'ё', u'Ё'}, {u'ѣ', u'Ѣ'},
                        {u'ａ', u'Ａ'}};
  for (const auto& p : pairs) {
    // The terminator is needed because the in-place form converts up to the end of the string.
    WCHAR s[2] = {p.lower, 0};
    CharUpperW(s);
    EXPECT_EQ(s[0], p.upper) << static_cast<int>(p.lower);
    CharLowerW(s);
    EXPECT_EQ(s[0], p.lower) << static_cast<int>(p.upper);
  }
  // Characters without case stay as they are.
  WCHAR s[] = u"扫描仪 1-ß";
  CharUpperW(s);
  EXPECT_EQ(std::u16string(s), u"扫描仪 1-ß");
}

TEST_F(Strings, CharUpperSingleCharacterForm) {
  // A pointer whose high word is zero carries one character; nothing is dereferenced.
  LPWSTR r = CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(u'q')));
  // The answer comes back inside the pointer value too, so it is compared as a number and must not
  // be read through.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(r), static_cast<ULONG_PTR>(u'Q'));
  r = CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(u'Ж')));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(r), static_cast<ULONG_PTR>(u'ж'));
  // In-place form returns the same pointer.
  WCHAR buf[] = u"mixed Case";
  EXPECT_EQ(CharUpperW(buf), buf);
  EXPECT_EQ(std::u16string(buf), u"MIXED CASE");
}

TEST_F(Strings, BufferFormsConvertExactlyTheCount) {
  WCHAR buf[] = u"abcdef";
  // The count decides how much is converted, not the terminator. The second call covers only two
  // units, so the 'C' from the first stays upper case.
  EXPECT_EQ(CharUpperBuffW(buf, 3), 3u);
  EXPECT_EQ(std::u16string(buf), u"ABCdef");
  EXPECT_EQ(CharLowerBuffW(buf, 2), 2u);
  EXPECT_EQ(std::u16string(buf), u"abCdef");
  const WCHAR* s = u"ab";
  EXPECT_EQ(CharNextW(s), s + 1);
  EXPECT_EQ(CharNextW(s + 2), s + 2);  // stays on the terminator
}

TEST_F(Strings, CharacterClasses) {
  // Characters without case, such as the Chinese and Japanese ones, count as letters as well.
  for (char16_t c : {u'a', u'Z', u'é', u'Ω', u'я', u'扫', u'ス'}) EXPECT_TRUE(IsCharAlphaW(c)) << static_cast<int>(c);
  for (char16_t c : {u'1', u' ', u'-', u'€', u'\u0000'}) EXPECT_FALSE(IsCharAlphaW(c)) << static_cast<int>(c);
  EXPECT_TRUE(IsCharAlphaNumericW(u'7'));
  EXPECT_TRUE(IsCharAlphaNumericW(u'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(IsCharAlphaNumericW(u'_'));
}

TEST_F(Strings, WsprintfIsCappedAt1024) {
  std::u16string big(2000, u'x');
  WCHAR out[2048];
  std::fill(std::begin(out), std::end(out), u'#');
  // The cap of 1024 includes the terminator: 1023 characters, a zero at index 1023, and the marker
  // at 1024 untouched.
  EXPECT_EQ(wsprintfW(out, u"%s", big.c_str()), 1023);
  EXPECT_EQ(out[1023], 0);
  EXPECT_EQ(out[1024], u'#');
  EXPECT_EQ(wsprintfW(out, u"%s=%d", u"pages", 12), 8);
  EXPECT_EQ(std::u16string(out), u"pages=12");

  std::string bigA(1500, 'y');
  char outA[2048];
  std::fill(std::begin(outA), std::end(outA), '#');
  EXPECT_EQ(wsprintfA(outA, "%s", bigA.c_str()), 1023);
  EXPECT_EQ(outA[1023], 0);
  EXPECT_EQ(outA[1024], '#');
}

TEST_F(Strings, WsprintfANarrowAndWideArguments) {
  char out[64];
  // In the narrow form %s is 8-bit and %S wide; text stays in the ANSI code page.
  EXPECT_EQ(wsprintfA(out, "%s|%S|%c|%5d", "caf\xE9", u"Grüße", 'z', 42), 18);
  // The length of 18 is 4 + 1 + 5 + 1 + 1 + 1 + 5. The literal is split before the 'e' because it
  // is a hex digit and would be read as part of the \xDF escape.
  EXPECT_STREQ(out, "caf\xE9|Gr\xFC\xDF" "e|z|   42");
  // Floats are not supported by wsprintf.
  EXPECT_EQ(wsprintfA(out, "[%f]", 1.0), 2);
}

}  // namespace
