// The prompt's language choice from the "Language" value under the driver's key (case-sensitive,
// read within its length whatever its type), the key path cut to 63 characters and the library
// path beside the program that must fit whole.
#include "language.h"

#include <root_test.h>
#include <win/registry.h>
#include <winp/base.h>

#include <string>

namespace {

class LanguageTest : public winp::testing::RootTest {
 protected:
  void Put(const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::pair<int, std::u16string> Choose(const char16_t* key) {
    WCHAR name[MAX_PATH] = {};
    const int index = GetLanguageDllName(name, key);
    return {index, name};
  }
};

TEST_F(LanguageTest, TheLanguageValueDecidesCaseSensitivelyElseTheSystemLanguage) {
  const char16_t* key = u"SOFTWARE\\TESSARO T7415 Series";
  struct Case {
    const char* name;
    const char16_t* value_name;
    DWORD type;
    std::u16string data;  // bytes as UTF-16 units; NUL included when the case has one
    int index;
    const char16_t* library;
  };
  const Case cases[] = {
      {"Hebrew", u"Language", REG_SZ, std::u16string(u"Hebrew\0", 7), 11, u"T7415he.dll"},
      {"Arabic", u"Language", REG_SZ, std::u16string(u"Arabic\0", 7), 4, u"T7415ar.dll"},
      {"Spanish", u"Language", REG_SZ, std::u16string(u"Spanish\0", 8), 7, u"T7415esmx.dll"},
      {"German", u"Language", REG_SZ, std::u16string(u"German\0", 7), 13, u"T7415de.dll"},
      {"lower-case value falls back", u"Language", REG_SZ, std::u16string(u"hebrew\0", 7), 0, u"T7415enus.dll"},
      {"unknown name falls back", u"Language", REG_SZ, std::u16string(u"Klingon\0", 8), 0, u"T7415enus.dll"},
      {"lower-case value name is another value", u"language", REG_SZ, std::u16string(u"Hebrew\0", 7), 0,
       u"T7415enus.dll"},
      {"binary without its NUL, within its length", u"Language", REG_BINARY, u"Hebrew", 11, u"T7415he.dll"},
      {"binary with a longer text is no match", u"Language", REG_BINARY, u"Hebrewx", 0, u"T7415enus.dll"},
      {"NUL ends the text early", u"Language", REG_SZ, std::u16string(u"Arabic\0junk", 11), 4, u"T7415ar.dll"},
      {"a number", u"Language", REG_DWORD, std::u16string(u"\x000B\0", 2), 0, u"T7415enus.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
    Put(key, c.value_name, c.type, c.data.data(), DWORD(c.data.size() * 2));
    const auto [index, library] = Choose(key);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(library, std::u16string(c.library));
  }
  // No key at all: the system language (English in a fresh root).
  const auto [index, library] = Choose(u"SOFTWARE\\No Such Driver");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(library, u"T7415enus.dll");
}

TEST_F(LanguageTest, ValuesBeyondTheBuffersAreSkippedNotOverrun) {
  const char16_t* key = u"SOFTWARE\\Long Values";
  // A data block longer than 16383 bytes and a name of 300 characters come first.
  std::u16string big(9000, u'x');
  Put(key, u"Big", REG_SZ, big.data(), DWORD(big.size() * 2));
  std::u16string long_name(300, u'n');
  Put(key, long_name.c_str(), REG_SZ, u"Hebrew", 14);
  Put(key, u"Language", REG_SZ, u"Hebrew", 14);
  EXPECT_EQ(Choose(key).first, 11);
}

TEST_F(LanguageTest, KeyPathAndLibraryPathBounds) {
  WCHAR key[64];
  BuildKeyPath(u"TESSARO T7415 Series", key);
  EXPECT_EQ(std::u16string(key), u"SOFTWARE\\TESSARO T7415 Series");
  const std::u16string name55(55, u'D');
  BuildKeyPath(name55.c_str(), key);
  EXPECT_EQ(std::u16string(key), u"SOFTWARE\\" + name55.substr(0, 54));
  BuildKeyPath(u"", key);
  EXPECT_EQ(std::u16string(key), u"SOFTWARE\\");

  WCHAR path[130];
  ASSERT_TRUE(LibraryPathBeside(u"C:\\dir\\T7415Ovidra.exe", u"T7415he.dll", path));
  EXPECT_EQ(std::u16string(path), u"C:\\dir\\T7415he.dll");
  // 129 characters fit; one more would cut the library's name.
  const std::u16string lib = u"T7415enus.dll";
  const std::u16string dir = u"C:\\" + std::u16string(129 - 3 - 1 - lib.size(), u'a') + u"\\";
  ASSERT_TRUE(LibraryPathBeside((dir + u"x.exe").c_str(), lib.c_str(), path));
  EXPECT_EQ(std::u16string(path).size(), 129u);
  const std::u16string longer = u"C:\\" + std::u16string(129 - 3 - lib.size(), u'a') + u"\\";
  EXPECT_FALSE(LibraryPathBeside((longer + u"x.exe").c_str(), lib.c_str(), path));
}

}  // namespace
