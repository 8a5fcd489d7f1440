// Code pages and the Win32 conversion functions.
#include <root_test.h>
#include <win/kernel/core.h>
#include <win/kernel/text.h>
#include <winp/base.h>
#include <winp/text.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// "Scanner" in Chinese and its bytes in code page 936.
const char16_t kScanner[] = u"扫描仪";
// Two bytes for each of the three characters. The counts below follow from this: 6 bytes or 3
// units without the terminator, 7 or 4 with it.
const char kScannerGbk[] = "\xC9\xA8\xC3\xE8\xD2\xC7";

// A test starts with the root's default settings, ANSI 1252 and OEM 437, until it calls set_acp.
// The setting is read through a cache, so changing the file alone is not enough.
class CodePages : public winp::testing::RootTest {
 protected:
  // Rewrites machine.conf with the given ANSI code page and drops the cached settings.
  void set_acp(const std::string& acp) {
    // The file is written before the reset so that the next lookup finds the new text. OEM is
    // fixed at 850, unlike the default 437, which lets a test see that the file was read again.
    write_file(root() + "/machine.conf", "user=user\nacp=" + acp + "\noemcp=850\n");
    winp::root_reset();
  }
};

TEST_F(CodePages, GbkRoundTripsThroughBothInterfaces) {
  bool ok = false;
  EXPECT_EQ(winp::u16_to_mb(936, kScanner, &ok), kScannerGbk);
  EXPECT_TRUE(ok);
  EXPECT_EQ(winp::mb_to_u16(936, kScannerGbk, &ok), kScanner);
  EXPECT_TRUE(ok);

  char mb[16] = {};
  // Length -1 includes the terminator: 3 * 2 + 1 = 7 bytes.
  ASSERT_EQ(WideCharToMultiByte(936, 0, kScanner, -1, mb, sizeof mb, nullptr, nullptr), 7);
  EXPECT_STREQ(mb, kScannerGbk);
  WCHAR w[8] = {};
  ASSERT_EQ(MultiByteToWideChar(936, 0, kScannerGbk, -1, w, 8), 4);
  EXPECT_EQ(std::u16string(w), kScanner);
}

TEST_F(CodePages, Utf8AndSingleByteRoundTrips) {
  const std::u16string samples[] = {u"plain", u"Grüße", u"扫描仪", u"\U0001F5A8 printer", u"Привет"};
  // The printer symbol lies outside the BMP, so this also covers joining a surrogate pair into
  // four UTF-8 bytes and splitting it again.
  for (const auto& s : samples) EXPECT_EQ(winp::mb_to_u16(CP_UTF8, winp::u16_to_mb(CP_UTF8, s)), s);
  EXPECT_EQ(winp::u16_to_mb(1251, u"Привет"), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(winp::mb_to_u16(1252, "\x80\x81\xE9"), u"\u20AC\u0081\u00E9");  // 0x81 is unassigned yet kept
  EXPECT_EQ(winp::mb_to_u16(437, "\x82\xB0"), u"\u00E9\u2591");
  EXPECT_EQ(winp::u16_to_mb(28591, u"\u00FF"), "\xFF");
  // Four two-byte characters. The trail bytes 0x58, 0x4C and 0x69 are also ASCII letters, and 0x83
  // is also a lead byte, so decoding works only if bytes are taken in pairs.
  EXPECT_EQ(winp::mb_to_u16(932, "\x83\x58\x83\x4C\x83\x83\x83\x69"), u"スキャナ");
}

TEST_F(CodePages, AnsiCodePageComesFromTheRoot) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  EXPECT_EQ(winp::mb_to_u16(CP_ACP, "\xE9"), u"\u00E9");
  set_acp("936");
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(GetOEMCP(), 850u);
  EXPECT_EQ(winp::mb_to_u16(CP_ACP, kScannerGbk), kScanner);
  WCHAR w[8] = {};
  // With an explicit length of 6 no terminator is converted, so the string below is built from
  // exactly 3 units.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, kScannerGbk, 6, w, 8), 3);
  EXPECT_EQ(std::u16string(w, 3), kScanner);
  // The narrow formatter arguments follow the setting too.
  EXPECT_EQ(winp::format16(winp::FormatStyle::wsprintf, u"[%hs]", kScannerGbk), u"[扫描仪]");
}

TEST_F(CodePages, UnusableSettingFallsBack) {
  // Text that is not a number must give the default page rather than 0 or an error.
  set_acp("banana");
  EXPECT_EQ(GetACP(), 1252u);
}

TEST_F(CodePages, LengthAndBufferRules) {
  // -1 counts the terminator; an explicit length does not add one.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  // A null buffer with size 0 asks for the needed length and writes nothing.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0), 3);
  // The letter takes two bytes in UTF-8, so 2 + 1 = 3 with the terminator and 2 without.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"é", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"é", 1, nullptr, 0, nullptr, nullptr), 2);

  // One unit short: "abc" with its terminator needs 4.
  WCHAR w[3] = {u'x', u'x', u'x'};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char mb[2];
  SetLastError(0);
  // Needs 6 bytes. The first character alone would fit in 2, but a partial conversion still counts
  // as failure and returns 0.
  EXPECT_EQ(WideCharToMultiByte(936, 0, kScanner, 3, mb, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Exactly enough room succeeds.
  WCHAR w4[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w4, 4), 4);
  EXPECT_EQ(std::u16string(w4), u"abc");
}

TEST_F(CodePages, BadArgumentsAreRefused) {
  WCHAR w[8];
  char mb[8];
  BOOL used = FALSE;
  // Keeps the source line of the call, because the checks run later in a loop where their own line
  // would not tell the cases apart.
  struct Call {
    int line;
    int result;
    DWORD error;
  };
  // Clears the last error first so that an old one cannot pass for the expected one, and reads it
  // right after the call before anything else can change it.
  auto call = [](int line, auto f) {
    SetLastError(0);
    int r = f();
    return Call{line, r, GetLastError()};
  };
  // One argument is wrong per entry: unknown page, null source, zero length, null buffer with a
  // non-zero size, negative size, then the two default-character arguments.
  const Call calls[] = {
      call(__LINE__, [&] { return MultiByteToWideChar(12345, 0, "a", -1, w, 8); }),
      call(__LINE__, [&] { return WideCharToMultiByte(12345, 0, u"a", -1, mb, 8, nullptr, nullptr); }),
      call(__LINE__, [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 8); }),
      call(__LINE__, [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 8); }),
      call(__LINE__, [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 8); }),
      call(__LINE__, [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, w, -1); }),
      // No default character with UTF-8.
      call(__LINE__, [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, mb, 8, "#", nullptr); }),
      call(__LINE__, [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, mb, 8, nullptr, &used); }),
  };
  for (const auto& c : calls) {
    EXPECT_EQ(c.result, 0) << "line " << c.line;
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "line " << c.line;
  }
  SetLastError(0);
  // Kept out of the table because a flag that UTF-8 does not accept gives a different error code.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, w, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST_F(CodePages, InvalidInputWithAndWithoutTheErrorFlag) {
  WCHAR w[8] = {};
  // Without the flag, bad bytes become U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, w, 8), 3);
  EXPECT_EQ(std::u16string(w, 3), u"a\uFFFDb");
  struct Bad {
    UINT cp;
    const char* bytes;
  };
  // In order: a byte that never occurs in UTF-8, a lead byte cut off at the end, the surrogate
  // U+D800 encoded as three bytes, and lone lead bytes in 936 and 932.
  const Bad bad[] = {{CP_UTF8, "a\xFF"}, {CP_UTF8, "\xC3"}, {CP_UTF8, "\xED\xA0\x80"}, {936, "\xC9"}, {932, "\x83"}};
  for (const auto& b : bad) {
    SetLastError(0);
    // The explicit length leaves the terminator out, so a cut sequence meets the end of input and
    // not a zero byte.
    int len = static_cast<int>(std::char_traits<char>::length(b.bytes));
    EXPECT_EQ(MultiByteToWideChar(b.cp, MB_ERR_INVALID_CHARS, b.bytes, len, w, 8), 0) << b.cp;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << b.cp;
  }
  // A lone surrogate toward UTF-8.
  const char16_t lone[] = {u'a', 0xD800, 0};
  char mb[8];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, mb, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // One byte for 'a', three for U+FFFD and one for the terminator make 5.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, mb, 8, nullptr, nullptr), 5);
  EXPECT_STREQ(mb, "a\xEF\xBF\xBD");
}

TEST_F(CodePages, DefaultCharacterIsReported) {
  char mb[16] = {};
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a扫b", -1, mb, sizeof mb, "#", &used), 4);
  EXPECT_STREQ(mb, "a#b");
  EXPECT_EQ(used, TRUE);
  // Without lpDefaultChar the code page's '?' is used; a size query reports it as well.
  used = FALSE;
  // The symbol is a surrogate pair, so the input is 3 units, yet the pair yields a single '?': 2
  // bytes with the 'x'.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\U0001F5A8x", 3, nullptr, 0, nullptr, &used), 2);
  EXPECT_EQ(used, TRUE);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\U0001F5A8x", 3, mb, sizeof mb, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(mb, 2), "?x");
  // Preset to TRUE so that FALSE afterwards proves the call wrote the flag even though nothing was
  // replaced.
  used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(936, 0, kScanner, -1, mb, sizeof mb, "#", &used), 7);
  EXPECT_EQ(used, FALSE);
}

TEST_F(CodePages, ValidCodePages) {
  for (UINT cp : {437u, 850u, 866u, 874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u,
                  1256u, 1257u, 1258u, 28591u, 65001u})
    EXPECT_TRUE(IsValidCodePage(cp)) << cp;
  // 0 and 1 are the selectors CP_ACP and CP_OEMCP, not pages of their own, and 1200 is UTF-16,
  // which these byte conversions do not handle.
  for (UINT cp : {0u, 1u, 1200u, 12345u}) EXPECT_FALSE(IsValidCodePage(cp)) << cp;
}

TEST_F(CodePages, ConcurrentConversionsShareDescriptorsSafely) {
  // Each thread alternates two directions of the same cached descriptors.
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element. They are read only after the
  // joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        // The changing digit makes the threads convert different texts at the same moment, so
        // mixed-up state would show. Thread 3 at i = 9 appends '2', for example.
        std::u16string text = std::u16string(kScanner) + static_cast<char16_t>(u'0' + (i + t) % 10);
        std::string gbk = winp::u16_to_mb(936, text);
        // Checks the bytes as well as the round trip, since two matching errors could cancel out.
        // The digit follows the first 6 bytes.
        if (winp::mb_to_u16(936, gbk) != text || gbk.compare(0, 6, kScannerGbk) != 0) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
