/*
 * Pins down how CString and CStringA behave, mostly through tables of inputs and expected results
 * that one loop runs through. Later steps in a test often work on the string left by earlier ones,
 * so their order matters. The cases cover shared storage and copy on write, clamping of bad
 * positions and counts, searching and editing, direct buffer access, code page conversion,
 * formatting and string resources. Only the checked accessors are expected to throw on a bad
 * index; slicing and editing calls clamp instead.
 */
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/mfc.h>
#include <winp/base.h>

#include <string>
#include <vector>

#include "mfc_test_util.h"

namespace {

using mfc_test::throws_invalid_arg;
using mfc_test::u8;

TEST(CStringTest, ObjectIsOnePointerAndEmptyIsNeverNull) {
  // With room for just one pointer, the object cannot hold its length or capacity itself.
  static_assert(sizeof(CString) == sizeof(void*));
  static_assert(sizeof(CStringA) == sizeof(void*));
  static_assert(std::is_same_v<CString, CStringW>);
  CString empty;
  CString cleared(u"text");
  cleared.Empty();
  const CString none(static_cast<LPCWSTR>(nullptr));
  // A default, an emptied and a null-built string must all convert to a pointer to a terminator,
  // so callers can read any of them without a null check.
  for (const CString* s :
       {static_cast<const CString*>(&empty), static_cast<const CString*>(&cleared), &none}) {
    LPCWSTR p = *s;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], u'\0');
    EXPECT_TRUE(s->IsEmpty());
    EXPECT_EQ(s->GetLength(), 0);
  }
  CString rep(u'x', 3);
  EXPECT_EQ(rep, u"xxx");
  CString part(u"abcdef", 4);
  EXPECT_EQ(part, u"abcd");
  EXPECT_EQ(part.GetLength(), 4);
}

TEST(CStringTest, CopiesShareUntilWritten) {
  CString a(u"shared text");
  CString b(a);
  // Equal pointers prove that the copy shares its characters; the write below must first give b
  // storage of its own, or a would change too.
  EXPECT_EQ(a.GetString(), b.GetString());
  b.SetAt(0, u'S');
  EXPECT_NE(a.GetString(), b.GetString());
  EXPECT_EQ(a, u"shared text");
  EXPECT_EQ(b, u"Shared text");

  CString c = a;
  c += u"!";
  EXPECT_EQ(a, u"shared text");
  EXPECT_EQ(c, u"shared text!");

  CString moved(std::move(c));
  EXPECT_EQ(moved, u"shared text!");
  EXPECT_TRUE(c.IsEmpty());  // NOLINT: the moved-from string is left empty
}

struct SliceCase {
  const char* what;
  // The marker is -2 because -1 is itself tested as a negative count.
  int first, count;  // Mid(first, count); count -2 means Mid(first)
  const char16_t* mid;
};

// A negative first becomes 0 without shortening the count, so Mid(-3, 5) gives all five letters of
// "Hello" and not two. A negative count acts as 0, and a first at or past the length of 12 gives
// an empty string.
TEST(CStringTest, MidClampsLikeTheFramework) {
  const CString s(u"Hello, World");
  const SliceCase cases[] = {
      {"inside", 7, 5, u"World"},
      {"count past the end", 7, 100, u"World"},
      {"negative first", -3, 5, u"Hello"},
      {"negative count", 2, -1, u""},
      {"first at the end", 12, 3, u""},
      {"first past the end", 40, 3, u""},
      {"whole", 0, 12, u"Hello, World"},
      {"rest", 5, -2, u", World"},
      {"rest from negative", -1, -2, u"Hello, World"},
      {"rest past the end", 13, -2, u""},
  };
  for (const auto& c : cases) {
    CString got = c.count == -2 ? s.Mid(c.first) : s.Mid(c.first, c.count);
    EXPECT_EQ(got, c.mid) << c.what;
  }
}

// A count below zero acts as 0, and one above the length returns the whole string.
TEST(CStringTest, LeftAndRightClamp) {
  const CString s(u"abcdef");
  const struct {
    int n;
    const char16_t* left;
    const char16_t* right;
  } cases[] = {{0, u"", u""},
               {-4, u"", u""},
               {2, u"ab", u"ef"},
               {6, u"abcdef", u"abcdef"},
               {99, u"abcdef", u"abcdef"}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.Left(c.n), c.left) << c.n;
    EXPECT_EQ(s.Right(c.n), c.right) << c.n;
  }
}

TEST(CStringTest, FindAndReverseFind) {
  const CString s(u"one two one two");
  const struct {
    const char16_t* sub;
    // The text has 15 units. A negative start is taken as 0, a start of 15 or more finds nothing,
    // and an empty pattern matches at the start itself, so 3 gives 3.
    int start, at;
  } subs[] = {{u"two", 0, 4},    {u"two", 5, 12}, {u"two", 13, -1}, {u"one", -5, 0},
              {u"three", 0, -1}, {u"", 3, 3},     {u"o", 15, -1},   {u"o", 16, -1}};
  for (const auto& c : subs)
    EXPECT_EQ(s.Find(c.sub, c.start), c.at) << winp::u16_to_utf8(c.sub) << " from " << c.start;
  EXPECT_EQ(s.Find(static_cast<LPCWSTR>(nullptr)), -1);

  EXPECT_EQ(s.Find(u'w'), 5);
  EXPECT_EQ(s.Find(u'w', 6), 13);
  EXPECT_EQ(s.Find(u'w', 14), -1);
  EXPECT_EQ(s.Find(u'w', 15), -1);
  EXPECT_EQ(s.ReverseFind(u'o'), 14);
  EXPECT_EQ(s.ReverseFind(u'e'), 10);
  EXPECT_EQ(s.ReverseFind(u'z'), -1);
  // The earliest match in the text wins, whatever the order of the set: t at 4 comes before w at
  // 5.
  EXPECT_EQ(s.FindOneOf(u"xwt"), 4);
  EXPECT_EQ(s.FindOneOf(u"xyz"), -1);
  EXPECT_EQ(CString().ReverseFind(u'a'), -1);
}

// Both calls look only at the run that begins the string. The digits after "abc" are therefore not
// picked up, and SpanIncluding(u"abc") is empty because the text starts with a digit.
TEST(CStringTest, SpanIncludingAndExcluding) {
  const CString s(u"123abc456");
  EXPECT_EQ(s.SpanIncluding(u"0123456789"), u"123");
  EXPECT_EQ(s.SpanIncluding(u"abc"), u"");
  EXPECT_EQ(s.SpanExcluding(u"abc"), u"123");
  EXPECT_EQ(s.SpanExcluding(u"xyz"), u"123abc456");
}

// Matches are taken from the left without overlap: in "aaa" the pair at 0 is replaced and the
// search goes on at 2, which gives "xa" and a count of 1. Inserted text is not searched again, so
// "ab" with b turned into "bbb" stops at "abbb". An empty pattern matches nothing.
TEST(CStringTest, ReplaceAndRemoveReturnCounts) {
  const struct {
    const char16_t* text;
    const char16_t* from;
    const char16_t* to;
    int count;
    const char16_t* result;
  } cases[] = {
      {u"a.b.c", u".", u"::", 2, u"a::b::c"}, {u"aaa", u"aa", u"x", 1, u"xa"},
      {u"aaaa", u"aa", u"", 2, u""},          {u"abc", u"", u"x", 0, u"abc"},
      {u"abc", u"zz", u"x", 0, u"abc"},       {u"path\\to\\file", u"\\", u"/", 2, u"path/to/file"},
      {u"ab", u"b", u"bbb", 1, u"abbb"},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    EXPECT_EQ(s.Replace(c.from, c.to), c.count) << winp::u16_to_utf8(c.text);
    EXPECT_EQ(s, c.result) << winp::u16_to_utf8(c.text);
  }
  CString s(u"banana");
  CString keep(s);
  EXPECT_EQ(s.Replace(u'a', u'o'), 3);
  EXPECT_EQ(s, u"bonono");
  EXPECT_EQ(keep, u"banana");
  // The string still holds three o's, but replacing a character with itself counts as no change.
  EXPECT_EQ(s.Replace(u'o', u'o'), 0);
  EXPECT_EQ(s.Remove(u'o'), 3);
  EXPECT_EQ(s, u"bnn");
  EXPECT_EQ(s.Remove(u'z'), 0);
}

// Both calls return the new length, and each step edits the result of the one before. A position
// below 0 acts as 0, so Delete(-1, 2) removes "<<". Insert past the end appends, while Delete past
// the end or with a negative count changes nothing.
TEST(CStringTest, InsertAndDeleteClamp) {
  CString s(u"abc");
  EXPECT_EQ(s.Insert(1, u'X'), 4);
  EXPECT_EQ(s, u"aXbc");
  EXPECT_EQ(s.Insert(-3, u"<<"), 6);
  EXPECT_EQ(s, u"<<aXbc");
  EXPECT_EQ(s.Insert(99, u">"), 7);
  EXPECT_EQ(s, u"<<aXbc>");
  EXPECT_EQ(s.Delete(3), 6);
  EXPECT_EQ(s, u"<<abc>");
  EXPECT_EQ(s.Delete(-1, 2), 4);
  EXPECT_EQ(s, u"abc>");
  EXPECT_EQ(s.Delete(2, 50), 2);
  EXPECT_EQ(s, u"ab");
  EXPECT_EQ(s.Delete(5, 1), 2);
  EXPECT_EQ(s.Delete(0, -1), 2);
  EXPECT_EQ(s, u"ab");
}

TEST(CStringTest, TrimVariants) {
  const struct {
    const char* what;
    const char16_t* text;
    // Lambdas without captures convert to a plain function pointer, so one table can hold the
    // different overloads. Each returns the reference it got from the trim call, which the loop
    // checks is the string itself.
    CString& (*trim)(CString&);
    const char16_t* result;
  } cases[] = {
      {"both", u" \t\r\n x y \n", [](CString& s) -> CString& { return s.Trim(); }, u"x y"},
      {"left", u"  x  ", [](CString& s) -> CString& { return s.TrimLeft(); }, u"x  "},
      {"right", u"  x  ", [](CString& s) -> CString& { return s.TrimRight(); }, u"  x"},
      {"all blank", u" \t ", [](CString& s) -> CString& { return s.Trim(); }, u""},
      {"ideographic space", u"\u3000x\u00a0", [](CString& s) -> CString& { return s.Trim(); }, u"x"},
      {"char", u"--x-y--", [](CString& s) -> CString& { return s.Trim(u'-'); }, u"x-y"},
      {"char left", u"00120", [](CString& s) -> CString& { return s.TrimLeft(u'0'); }, u"120"},
      {"char right", u"1.500", [](CString& s) -> CString& { return s.TrimRight(u'0'); }, u"1.5"},
      {"set", u"\"'x'\"", [](CString& s) -> CString& { return s.Trim(u"\"'"); }, u"x"},
      {"set right", u"C:\\dir\\/", [](CString& s) -> CString& { return s.TrimRight(u"\\/"); }, u"C:\\dir"},
      {"set left keeps inner", u"ab-ba", [](CString& s) -> CString& { return s.TrimLeft(u"ab"); }, u"-ba"},
  };
  for (const auto& c : cases) {
    CString s(c.text);
    EXPECT_EQ(&c.trim(s), &s) << c.what;
    EXPECT_EQ(s, c.result) << c.what;
  }
}

TEST(CStringTest, TokenizeWalksTheTokens) {
  // Each call skips leading delimiters and leaves pos one past the delimiter that ended the token:
  // "alpha" fills 2 to 6, the comma is at 7, so pos becomes 8. Runs such as ";;" yield no empty
  // tokens.
  const CString s(u",,alpha, beta;;gamma,");
  std::vector<std::pair<std::string, int>> got;
  int pos = 0;
  for (;;) {
    CString tok = s.Tokenize(u",; ", pos);
    // Only pos tells that the tokens have run out, so it is tested before the token is used.
    if (pos == -1) {
      EXPECT_TRUE(tok.IsEmpty());
      break;
    }
    got.emplace_back(u8(tok), pos);
    // Stops the loop if pos ever fails to advance.
    ASSERT_LT(got.size(), 10u);
  }
  const std::vector<std::pair<std::string, int>> want = {{"alpha", 8}, {"beta", 14}, {"gamma", 21}};
  EXPECT_EQ(got, want);

  int start = 0;
  EXPECT_TRUE(CString(u",,,").Tokenize(u",", start).IsEmpty());
  EXPECT_EQ(start, -1);
  start = 2;
  EXPECT_EQ(CString(u"abcd").Tokenize(u"", start), u"cd");  // no delimiters: the rest
  // The position does not move here, so a loop like the one above would not end with an empty
  // delimiter set.
  EXPECT_EQ(start, 2);
  start = 9;
  EXPECT_TRUE(CString(u"abcd").Tokenize(u",", start).IsEmpty());
  EXPECT_EQ(start, -1);
}

TEST(CStringTest, CaseMappingAndCaseInsensitiveCompare) {
  const struct {
    const char16_t* a;
    const char16_t* b;
  } same[] = {{u"Hello", u"hELLO"},
              {u"Ärger Öl Übel é", u"äRGER öL üBEL É"},
              {u"Привет, мир", u"ПРИВЕТ, МИР"},
              {u"Ελληνικά", u"ΕΛΛΗΝΙΚΆ"},
              {u"Łódź", u"ŁÓDŹ"}};
  for (const auto& c : same) {
    const CString a(c.a);
    EXPECT_EQ(a.CompareNoCase(c.b), 0) << winp::u16_to_utf8(c.a);
    EXPECT_NE(a.Compare(c.b), 0) << winp::u16_to_utf8(c.a);
    // Both strings go to upper case and then both to lower, so a pair that differs only in case
    // must meet in the same text each way.
    CString up(c.a), down(c.b);
    up.MakeUpper();
    down.MakeUpper();
    EXPECT_EQ(up, down) << winp::u16_to_utf8(c.a);
    up.MakeLower();
    down.MakeLower();
    EXPECT_EQ(up, down) << winp::u16_to_utf8(c.a);
  }
  CString g(u"straße Ölçü");
  g.MakeUpper();
  EXPECT_EQ(g, u"STRAßE ÖLÇÜ");  // no single-unit capital for ß
  EXPECT_LT(CString(u"apple").CompareNoCase(u"BANANA"), 0);
  // Compare goes by code unit, where a (0x61) follows B (0x42), the reverse of the
  // case-insensitive result above.
  EXPECT_GT(CString(u"apple").Compare(u"BANANA"), 0);
  EXPECT_LT(CString(u"abc").Compare(u"abcd"), 0);
  EXPECT_GT(CString(u"\u00e9").Compare(u"z"), 0);  // code unit order
  EXPECT_EQ(CString(u"x").Collate(u"x"), 0);
  CString r(u"abc");
  EXPECT_EQ(r.MakeReverse(), u"cba");
}

TEST(CStringTest, GetBufferAndReleaseBuffer) {
  CString s;
  LPWSTR p = s.GetBuffer(10);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(s.GetAllocLength(), 10);
  const char16_t text[] = u"written";
  // Eight units are seven letters and the NUL. ReleaseBuffer without a length searches for that
  // NUL, so it has to be written.
  for (int i = 0; i < 8; ++i) p[i] = text[i];
  s.ReleaseBuffer();
  EXPECT_EQ(s.GetLength(), 7);
  EXPECT_EQ(s, u"written");

  p = s.GetBuffer(0);  // existing characters stay
  EXPECT_EQ(p[0], u'w');
  // Overwrites the first t of "written". ReleaseBuffer() would now stop at length 3, while the
  // explicit 5 keeps the second t at index 4.
  p[3] = u'\0';
  s.ReleaseBuffer(5);  // an explicit length keeps what lies past the NUL
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_EQ(s[4], u't');

  CString original(u"keep me");
  CString writer(original);
  // The characters are shared with original, so GetBuffer must make a private copy before handing
  // out a writable pointer.
  p = writer.GetBuffer(20);
  EXPECT_NE(p, original.GetString());
  p[0] = u'K';
  CString during(writer);  // copied while the buffer is out: a copy of its own
  // Written after the copy was taken, so the E reaches writer but not during, which has only the
  // K.
  p[1] = u'E';
  writer.ReleaseBuffer();
  EXPECT_EQ(original, u"keep me");
  EXPECT_EQ(writer, u"KEep me");
  EXPECT_EQ(during, u"Keep me");

  CString fixed;
  // Unlike GetBuffer, this sets the length at once, so it reads 3 before any release.
  p = fixed.GetBufferSetLength(3);
  p[0] = u'a', p[1] = u'b', p[2] = u'c';
  EXPECT_EQ(fixed.GetLength(), 3);
  fixed.ReleaseBuffer(2);
  EXPECT_EQ(fixed, u"ab");
}

TEST(CStringTest, ConcatenationAndComparisonOperators) {
  const CString a(u"ab");
  EXPECT_EQ(a + u"cd", u"abcd");
  EXPECT_EQ(u"cd" + a, u"cdab");
  EXPECT_EQ(a + u'!', u"ab!");
  EXPECT_EQ(u'<' + a, u"<ab");
  EXPECT_EQ(a + a, u"abab");
  EXPECT_EQ(CString() + CString(), u"");
  CString s(u"x");
  s += a;
  s += u"y";
  s += u'z';
  s.Append(u"12345", 2);
  s.AppendChar(u'.');
  EXPECT_EQ(s, u"xabyz12.");
  // Source and target are the same storage here, so growing the buffer must not lose the
  // characters still to be copied.
  s += s;  // appending itself
  EXPECT_EQ(s, u"xabyz12.xabyz12.");
  // The text is "xabyz12." twice, 8 units each, so the pointer names the second half. It points
  // into storage that the assignment replaces.
  s = s.GetString() + 8;  // assigning a part of itself
  EXPECT_EQ(s, u"xabyz12.");

  EXPECT_TRUE(a == u"ab");
  EXPECT_TRUE(u"ab" == a);
  EXPECT_TRUE(a != u"AB");
  EXPECT_TRUE(a < u"b");
  EXPECT_TRUE(u"aa" < a);
  EXPECT_TRUE(a > CString(u"a"));
  EXPECT_TRUE(a <= u"ab" && a >= u"ab");
}

TEST(CStringTest, CheckedAccessorsThrowOnBadIndex) {
  CString s(u"abc");
  EXPECT_EQ(s.GetAt(2), u'c');
  // Reading is allowed from 0 up to and including the length, writing only below it, so index 3
  // passes here and throws in SetAt.
  EXPECT_EQ(s.GetAt(3), u'\0');  // the terminator may be read
  EXPECT_TRUE(throws_invalid_arg([&] { (void)s.GetAt(4); }));
  EXPECT_TRUE(throws_invalid_arg([&] { (void)s.GetAt(-1); }));
  EXPECT_TRUE(throws_invalid_arg([&] { s.SetAt(3, u'x'); }));
  EXPECT_FALSE(throws_invalid_arg([&] { s.SetAt(0, u'A'); }));
  EXPECT_EQ(s, u"Abc");
}

class CStringRootTest : public winp::testing::RootTest {};

TEST_F(CStringRootTest, ConvertsThroughTheAnsiCodePage) {
  // Each accented letter is a single byte in the code page, so "naïve" still has length 5 after
  // conversion, and a character with no such byte becomes a question mark.
  const CStringA narrow("caf\xe9 ok");
  const CString wide(narrow);
  EXPECT_EQ(wide, u"café ok");
  EXPECT_EQ(CString("caf\xe9"), u"café");

  const CStringA back(CString(u"naïve"));
  EXPECT_EQ(back.GetLength(), 5);
  EXPECT_EQ(back, "na\xefve");
  CStringA unmapped;
  unmapped = u"a\u4e2db";  // no place in the ANSI code page
  EXPECT_EQ(unmapped, "a?b");

  CString assigned;
  assigned = "\xc4rger";
  EXPECT_EQ(assigned, u"Ärger");
  CStringA upper("\xe9t\xe9");
  upper.MakeUpper();
  EXPECT_EQ(upper, "\xc9T\xc9");
  EXPECT_EQ(CStringA("\xc9t\xc9").CompareNoCase("\xe9T\xe9"), 0);
}

TEST(CStringATest, SharesTheStringOperations) {
  CStringA s("  key = value ; more ");
  s.Trim();
  EXPECT_EQ(s, "key = value ; more");
  int pos = 0;
  // Only = and ; separate, so the tokens come out as "key " and " value " with their blanks and
  // are trimmed afterwards.
  EXPECT_EQ(s.Tokenize("=;", pos).Trim(), "key");
  EXPECT_EQ(s.Tokenize("=;", pos).Trim(), "value");
  EXPECT_EQ(s.Replace("e", "E"), 3);
  EXPECT_EQ(s.Mid(4, 3), "= v");
  EXPECT_EQ(s + "!", "kEy = valuE ; morE!");
  static_assert(sizeof(s[0]) == 1);
}

TEST(CStringATest, FormatsWithTheCRules) {
  CStringA s;
  // I64 makes the conversion read a 64-bit argument, so the values passed must really be that
  // wide. The last one is the largest unsigned 64-bit number.
  s.Format("%s=%d %I64d %.2f %I64u", "n", -5, static_cast<long long>(-1234567890123LL), 2.346,
           18446744073709551615ULL);
  EXPECT_EQ(s, "n=-5 -1234567890123 2.35 18446744073709551615");
  // A width of 5 pads "ab" on the left, the minus sign pads 7 on the right up to three places, and
  // %% prints one percent sign.
  s.AppendFormat("|%5s|%-3d|%%", "ab", 7);
  EXPECT_EQ(s, "n=-5 -1234567890123 2.35 18446744073709551615|   ab|7  |%");
}

TEST(CStringTest, FormatsWithTheRuntimeRules) {
  CString s;
  s.Format(u"%s: %d pages, %I64d bytes, %.2f%%", u"scan", 12, static_cast<long long>(5000000000LL), 99.5);
  EXPECT_EQ(s, u"scan: 12 pages, 5000000000 bytes, 99.50%");
  s.AppendFormat(u" [%04X]", 0xbeefu);
  EXPECT_EQ(s, u"scan: 12 pages, 5000000000 bytes, 99.50% [BEEF]");
  const CString name(u"Üñí");
  s.Format(u"<%s>", static_cast<LPCWSTR>(name));
  EXPECT_EQ(s, u"<Üñí>");
  // The argument points into the buffer that Format replaces, so the new text must be built before
  // the old characters are let go.
  s.Format(u"%s", static_cast<LPCWSTR>(s));  // its own text as an argument
  EXPECT_EQ(s, u"<Üñí>");
}

TEST_F(CStringRootTest, TraceGoesToTheDebugOutput) {
  TRACE(u"pages=%d name=%s\n", 3, u"doc");
  // The text is searched for rather than compared whole, so other debug output around it does no
  // harm.
  EXPECT_NE(debug_output().find("pages=3 name=doc\n"), std::string::npos) << debug_output();
}

}  // namespace

namespace {

TEST_F(CStringRootTest, LoadsStringResourcesOfTheCallingModule) {
  CString s(u"unchanged");
  // A failed load returns FALSE and leaves the earlier text alone.
  EXPECT_FALSE(s.LoadString(999));
  EXPECT_EQ(s, u"unchanged");
  EXPECT_TRUE(s.LoadString(101));
  EXPECT_EQ(s, u"Scan complete");
  // MAKEINTRESOURCE yields a pointer whose value is just the small id, so the constructor must
  // recognise it and load the string instead of reading from that address.
  const CString byId(MAKEINTRESOURCE(102));  // a resource id in place of the text
  EXPECT_EQ(byId, u"Seite %d von %d: Größe");
  CString formatted;
  formatted.Format(byId, 2, 5);
  EXPECT_EQ(formatted, u"Seite 2 von 5: Größe");
  CStringA narrow;
  EXPECT_TRUE(narrow.LoadString(102));
  // The literal is split because a hex escape takes in all hex digits that follow, and the e would
  // otherwise become part of \xdf.
  EXPECT_EQ(narrow,
            "Seite %d von %d: Gr\xf6\xdf"
            "e");
  EXPECT_EQ(CString(MAKEINTRESOURCEA(101)), u"Scan complete");
  EXPECT_EQ(CStringA(MAKEINTRESOURCEW(101)), "Scan complete");
  // A constructor has no result to return, so an unknown id shows up as an empty string.
  EXPECT_TRUE(CString(MAKEINTRESOURCE(998)).IsEmpty());
}

}  // namespace
