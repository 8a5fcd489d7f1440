/*
 * Checks the Windows locale calls against settings written to a configuration file and against
 * fixed values for known locales. Tests that depend on settings write the file and reset the root
 * before they query, and the others use the fixture's own root. Text results go through one helper
 * that turns a failure into a string no test expects. The rest covers returned counts, error codes
 * and the split between process-wide defaults and each thread's own locale.
 */
#include <root_test.h>
#include <win/kernel.h>

#include <string>
#include <thread>

namespace {

class Locale : public winp::testing::RootTest {
 protected:
  void set_conf(const std::string& extra) {
    // Replaces the whole file, so settings from an earlier call don't linger. The reset must
    // follow the write for the new values to count.
    write_file(root() + "/machine.conf", "user=user\nacp=1252\noemcp=437\n" + extra);
    winp::root_reset();
  }
  std::u16string info(LCID lcid, LCTYPE type) {
    WCHAR buf[64];
    // The count includes the terminator: "49" returns 3 and gives a string of two characters.
    int n = GetLocaleInfoW(lcid, type, buf, 64);
    return n > 0 ? std::u16string(buf, static_cast<size_t>(n - 1)) : u"<error " + std::u16string() + u">";
  }
};

TEST_F(Locale, MachineSettingsChooseTheLocales) {
  set_conf("");  // nothing set: United States English
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  EXPECT_EQ(info(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY), u"1");

  set_conf("locale=0x0804\n");
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0804);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0804);  // the user follows the system unless set
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0804);
  EXPECT_EQ(info(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY), u"86");

  // Decimal and hexadecimal are both accepted: 1033 is 0x0409 and 1049 is 0x0419. All three
  // settings differ, so a mix-up between them would show.
  set_conf("locale=1033\nuser_locale=1049\nui_language=0x0407\n");
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0419);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0407);
  EXPECT_EQ(info(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL), u",");
  EXPECT_EQ(info(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL), u".");

  // A setting that names no locale falls back instead of failing every call.
  set_conf("locale=klingon\n");
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
}

TEST_F(Locale, InfoForKnownLocales) {
  struct Case {
    LCID lcid;
    LCTYPE type;
    std::u16string want;
  };
  // Several pairs share a language and differ in region, such as 0x0409 and 0x1009, so the lookup
  // must use the whole identifier.
  const Case cases[] = {
      {0x0409, LOCALE_ICOUNTRY, u"1"},           {0x1009, LOCALE_ICOUNTRY, u"2"},
      {0x0407, LOCALE_ICOUNTRY, u"49"},          {0x0419, LOCALE_SDECIMAL, u","},
      {0x0409, LOCALE_IMEASURE, u"1"},           {0x0809, LOCALE_IMEASURE, u"0"},
      {0x0804, LOCALE_IDEFAULTANSICODEPAGE, u"936"}, {0x0419, LOCALE_IDEFAULTCODEPAGE, u"866"},
      {0x0C0A, LOCALE_SNAME, u"es-ES"},          {0x040A, LOCALE_SNAME, u"es-ES_tradnl"},
      {0x0404, LOCALE_SISO3166CTRYNAME, u"TW"},  {0x0411, LOCALE_SISO639LANGNAME, u"ja"},
      {0x0409, LOCALE_ILANGUAGE, u"0409"},       {0x0407, LOCALE_SENGLANGUAGE, u"German"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(info(c.lcid, c.type), c.want) << std::hex << c.lcid << " type " << c.type;
}

TEST_F(Locale, CountsAndErrorsAsWindows) {
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SENGLANGUAGE, nullptr, 0), 7);  // "German" and its terminator
  WCHAR small[3];
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SENGLANGUAGE, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  DWORD country = 0;
  // The size counts WCHARs, so a 4-byte DWORD is 2, and 2 is also the result.
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_ICOUNTRY | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&country), 2),
            2);
  EXPECT_EQ(country, 49u);
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SDECIMAL | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&country), 2),
            0);  // text values have no number
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(GetLocaleInfoW(0x7777, LOCALE_ICOUNTRY, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetLocaleInfoW(0x0409, 0x7777, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  char a[8];
  EXPECT_EQ(GetLocaleInfoA(0x0407, LOCALE_ICOUNTRY, a, 8), 3);
  EXPECT_STREQ(a, "49");
}

TEST_F(Locale, ThreadLocaleBelongsToItsThread) {
  EXPECT_EQ(GetThreadLocale(), GetUserDefaultLCID());
  ASSERT_TRUE(SetThreadLocale(0x0419));
  EXPECT_EQ(GetThreadLocale(), 0x0419u);
  EXPECT_EQ(SetThreadUILanguage(0x0411), 0x0411);
  LCID other = 0;
  LANGID other_ui = 0;
  // Joined at once, so both results are written before they are read.
  std::thread([&] {
    other = GetThreadLocale();
    other_ui = GetThreadUILanguage();
  }).join();
  EXPECT_EQ(other, GetUserDefaultLCID());
  EXPECT_EQ(other_ui, GetUserDefaultUILanguage());
  EXPECT_EQ(GetThreadUILanguage(), 0x0411);
  // A refused locale must leave the earlier one in place.
  EXPECT_FALSE(SetThreadLocale(0x7777));
  EXPECT_EQ(GetThreadLocale(), 0x0419u);
}

}  // namespace
