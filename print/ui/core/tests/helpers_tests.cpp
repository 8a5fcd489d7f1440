/*
 * Checks the small helpers for process and user names, paths, text conversion, version classes,
 * resource strings and the choice of language library. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE or a message naming the failing row. Where a helper fills a
 * caller's buffer of limited size, the buffer is first marked with '#', and a surviving mark just
 * past the limit proves that nothing was written there. User name and locale are set through
 * machine_setting before the helper under test is called.
 */
#include "language.h"
#include "resource_string.h"
#include "ui_helpers.h"
#include "ui_test.h"

#include <win/kernel.h>
#include <win/registry.h>

#include <cstring>
#include <string>

namespace {

using UiCoreHelpers = UiCoreTest;

TEST_F(UiCoreHelpers, HostProcessByFileName) {
  WCHAR path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  std::u16string name(path);
  // The expected name is taken from the running process, so the test survives a renamed
  // executable. Without a backslash, npos + 1 wraps to 0 and the whole string is kept.
  name = name.substr(name.find_last_of(u'\\') + 1);
  std::u16string upper = name;
  CharUpperW(upper.data());
  EXPECT_TRUE(IsHostProcess(name.c_str()));
  EXPECT_TRUE(IsHostProcess(upper.c_str()));
  EXPECT_FALSE(IsHostProcess(u"printfilterpipelinesvc.exe"));
  // A longer name that merely ends in the right one must not match.
  EXPECT_FALSE(IsHostProcess((u"x" + name).c_str()));
}

TEST_F(UiCoreHelpers, UserNameSuffix) {
  struct Case {
    // The limit is 31 characters plus the terminator, 32 in all. The 31-character name just fits
    // and the 40-character one is cut to 31. out has one element more, index 32, as the guard.
    std::string user;
    std::u16string suffix;
  } cases[] = {
      {"anna", u"anna"},
      {std::string(31, 'u'), std::u16string(31, u'u')},
      {std::string(40, 'v'), std::u16string(31, u'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    machine_setting("user=" + c.user);
    WCHAR out[33];
    out[32] = u'#';
    GetUserNameSuffix(out);
    EXPECT_EQ(std::u16string(out), c.suffix);
    EXPECT_EQ(out[32], u'#');
  }
}

// The cut comes after the last separator of either kind, which itself stays. A name without a
// separator becomes empty.
TEST(UiCoreStrip, StripFileName) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\Windows\\System32\\spool\\DRIVERS\\x64\\3\\Wendrix.dll",
       u"C:\\Windows\\System32\\spool\\DRIVERS\\x64\\3\\"},
      {u"C:/dir/file.dll", u"C:/dir/"},
      {u"mixed\\a/b", u"mixed\\a/"},
      {u"dir\\", u"dir\\"},
      {u"file.dll", u""},
      {u"", u""},
  };
  for (const Case& c : cases) {
    WCHAR buf[128];
    lstrcpynW(buf, c.in, 128);
    StripFileName(buf);
    EXPECT_EQ(std::u16string(buf), c.out);
  }
}

TEST_F(UiCoreHelpers, OemStringKeepsToItsBuffer) {
  char out[8];
  std::memset(out, '#', sizeof(out));
  // The result counts the terminator: three characters give 4, which exactly fills the given
  // capacity.
  EXPECT_EQ(ToOemString(out, u"abc", 4), 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], '#');

  std::memset(out, '#', sizeof(out));
  // Eight characters need 9 bytes and only 5 are allowed. The result is 0 and the buffer holds an
  // empty string, not a cut one.
  EXPECT_EQ(ToOemString(out, u"abcdefgh", 5), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[5], '#');

  // Code page 437 has the e acute as one byte.
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(ToOemString(out, u"\u00e9", 8), 2);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
  // With capacity 0 not even a terminator may be written, so out[0] still holds the 0x82 of the
  // conversion before.
  EXPECT_EQ(ToOemString(out, u"abc", 0), 0);
  EXPECT_EQ(out[0], static_cast<char>(0x82));
}

TEST(UiCoreVersion, VersionClasses) {
  struct Case {
    DWORD major, minor;
    // Classes don't rise with the version: 10.0 shares class 0 with 5.1, and 6.3 shares class 2
    // with 6.1.
    int cls;
  } cases[] = {{5, 1, 0}, {6, 0, 1}, {6, 1, 2}, {6, 3, 2}, {10, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(WindowsVersionClassOf(c.major, c.minor), c.cls) << c.major << "." << c.minor;
  EXPECT_EQ(GetWindowsVersionClass(), 0);  // the layer reports Windows 10
}

TEST_F(UiCoreHelpers, ResourceStrings) {
  remove_language_library();
  install_language_library("WendrixTestLanguage.dll");
  HMODULE lib = LoadLibraryW(u"WendrixTestLanguage.dll");
  ASSERT_NE(lib, nullptr);
  struct Case {
    HMODULE lib;
    UINT id;
    int capacity;
    // Found text is cut to fit, but the replacement for a missing id is written whole or not at
    // all. "id:5025 missing!" has 16 characters and needs 17 with the terminator, so capacity 17
    // works and 16 gives an empty string. A null library gives the replacement too.
    std::u16string text;
  } cases[] = {
      {lib, 202, 64, u"Factory defaults"},
      {lib, 202, 8, u"Factory"},  // the loader truncates like LoadStringW
      {lib, 5025, 64, u"id:5025 missing!"},
      {lib, 5025, 17, u"id:5025 missing!"},
      {lib, 5025, 16, u""},
      {lib, 5025, 10, u""},
      {nullptr, 146, 32, u"id:146 missing!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SCOPED_TRACE(c.capacity);
    WCHAR buf[80];
    for (WCHAR& ch : buf) ch = u'#';
    int n = LoadResourceString(c.lib, c.id, buf, c.capacity);
    EXPECT_EQ(n, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::u16string(buf), c.text);
    // In range for every row, since the largest capacity is 64 and buf has 80 elements.
    EXPECT_EQ(buf[c.capacity], u'#') << "wrote past the capacity";
  }
  FreeLibrary(lib);
}

TEST_F(UiCoreHelpers, LanguageChoice) {
  // A registry value wins over the system language and must match in exact case. An unknown value
  // such as Klingon leads to the enus library even on a German system (0x0407). Without a value
  // the full language id decides: 0x040A and 0x0C0A share a primary language yet get different
  // libraries.
  struct Case {
    const char16_t* setting;  // null: no registry value
    const char* system;
    const char16_t* library;
  } cases[] = {
      {u"German", "0x0409", u"T7415de.dll"},    {u"german", "0x0409", u"T7415enus.dll"},
      {u"Klingon", "0x0407", u"T7415enus.dll"}, {nullptr, "0x040A", u"T7415enus.dll"},
      {nullptr, "0x0C0A", u"T7415esmx.dll"},    {nullptr, "0x0804", u"T7415zhcn.dll"},
      {nullptr, "0x0401", u"T7415ar.dll"},
  };
  SetCurrentDriverName(u"TESSARO T7415 Series");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    machine_setting(std::string("locale=") + c.system);
    // Drops the value left by the row before; otherwise the rows with a null setting would still
    // see Klingon.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\TESSARO T7415 Series");
    if (c.setting) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TESSARO T7415 Series", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.setting),
                               static_cast<DWORD>((std::char_traits<char16_t>::length(c.setting) + 1) * 2)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    WCHAR name[130];
    GetLanguageDllName(name);
    EXPECT_EQ(std::u16string(name), c.library);
  }
  // The flags, once set, stay for the process.
  EXPECT_TRUE(LanguageUsesDecimalComma());
  EXPECT_TRUE(LanguageIsRightToLeft());
  // The driver name outlives the call that set it, so it is cleared here for the tests that
  // follow.
  SetCurrentDriverName(nullptr);
}

}  // namespace
