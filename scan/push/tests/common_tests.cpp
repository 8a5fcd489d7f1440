/*
 * Checks the three push helpers that turn a scanner event into digits, build the command line for
 * the push scan program, and find that program and its ini file. The first two tests need only
 * buffers. The path tests run in a root set up by RootTest, where ini keys and dummy program files
 * decide which folder is found. Refused calls are checked for an emptied buffer as well as for
 * false, except in the digit table.
 */
#include <push/common.h>

#include <win/windows.h>
#include <winp/base.h>

#include <gtest/gtest.h>

#include <root_test.h>

#include <filesystem>

namespace {

using winp::testing::RootTest;

std::string u8(const char16_t* s) { return winp::u16_to_utf8(s); }

struct DigitCase {
  std::vector<BYTE> event;
  bool accepted;
  std::u16string digits;
};

// Byte 0 is skipped and each later byte, read as signed, has 48 added: 1 gives "1", 78 gives 126,
// "~". An event of 8 bytes thus gives 7 digits and one of 7 bytes gives 6. For refused rows only
// the result is compared.
TEST(EventDigits, MapsBytesAndRefusesThoseThatWouldBreakTheLine) {
  const DigitCase cases[] = {
      {{0x56, 1, 2, 0, 0, 0, 0, 0}, true, u"1200000"},
      {{0x56, 9, 78, 0, 0, 0, 0}, true, u"9~0000"},
      // Filler above 78 still maps: 0x7F is 175, the macron.
      {{0x56, 0x7F, 0, 0, 0, 0, 0}, true, u"\u00AF00000"},
      // Signed bytes: 0xFF is -1, "/".
      {{0x56, 0xFF, 0, 0, 0, 0, 0}, true, u"/00000"},
      {{0x56, 0xF0, 0, 0, 0, 0, 0}, false, u""},  // blank
      {{0x56, 0xF2, 0, 0, 0, 0, 0}, false, u""},  // double quote
      {{0x56, 0xD0, 0, 0, 0, 0, 0}, false, u""},  // NUL
      {{0x56, 0xDA, 0, 0, 0, 0, 0}, false, u""},  // line feed
      {{0x56, 79, 0, 0, 0, 0, 0}, false, u""},    // DEL
      {{0x56, 0x60, 0, 0, 0, 0, 0}, false, u""},  // a C1 control
      {{0x56, 0x80, 0, 0, 0, 0, 0}, false, u""},  // below zero
  };
  for (const auto& c : cases) {
    WCHAR out[16] = {u'x'};
    bool ok = push::EventDigits(c.event.data(), static_cast<DWORD>(c.event.size()), out, 16);
    EXPECT_EQ(ok, c.accepted) << int(c.event[1]);
    if (ok) {
      EXPECT_EQ(std::u16string(out), c.digits) << int(c.event[1]);
    }
  }
}

TEST(PushCommandLine, QuotesABlankAndRefusesWhatDoesNotFit) {
  const BYTE ev[] = {0x56, 1, 2, 0, 0, 0, 0, 0};
  WCHAR line[push::kCommandChars];
  ASSERT_TRUE(push::BuildPushCommandLine(u"C:\\a\\P.exe", u"\\\\.\\Usbscan3", ev, 8, line));
  EXPECT_EQ(u8(line), "C:\\a\\P.exe -PUSH_PARAM \\\\.\\Usbscan3 1200000 ");
  ASSERT_TRUE(push::BuildPushCommandLine(u"C:\\a b\\P.exe", u"\\\\.\\Usbscan3", ev, 7, line));
  EXPECT_EQ(u8(line), "\"C:\\a b\\P.exe\" -PUSH_PARAM \\\\.\\Usbscan3 120000 ");

  // 499 characters fit with the terminator; one more does not.
  const std::u16string tail = u" -PUSH_PARAM \\\\.\\Usbscan3 1200000 ";
  // The tail has 34 characters, so 465 letters bring the line to exactly 499.
  std::u16string fits(push::kCommandChars - 1 - tail.size(), u'p');
  EXPECT_TRUE(push::BuildPushCommandLine(fits.c_str(), u"\\\\.\\Usbscan3", ev, 8, line));
  EXPECT_EQ(std::u16string(line).size(), size_t(push::kCommandChars - 1));
  fits += u'p';
  EXPECT_FALSE(push::BuildPushCommandLine(fits.c_str(), u"\\\\.\\Usbscan3", ev, 8, line));
  // The call before left a full line here, so the zero shows that a refusal empties the buffer.
  EXPECT_EQ(line[0], 0);

  // Path and device name are short here, so it is the event's 13 bytes that get the line refused.
  const BYTE too_long[13] = {0x56};
  EXPECT_FALSE(push::BuildPushCommandLine(u"C:\\P.exe", u"d", too_long, 13, line));
}

class PushPathTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ini(u"TWAIN", u"File Prefix", u"T7415");
  }
  // ASSERT_TRUE returns from this helper only; a failed write marks the test as failed but does
  // not stop its body.
  void ini(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(WritePrivateProfileStringW(section, key, value, kIni));
  }
  void program(const std::u16string& folder) {
    std::string dir = host(u"C:\\Windows\\twain_32\\TESSARO\\" + folder);
    std::filesystem::create_directories(dir);
    write_file(dir + "/T7415PushScan.exe", "x");
  }
  static constexpr const char16_t* kIni = u"C:\\Windows\\T7415.ini";
};

TEST_F(PushPathTest, PrefixFolderFirstThenPushKeysWithoutLeavingTheTwainFolder) {
  WCHAR out[push::kPathChars];
  EXPECT_FALSE(push::GetPushScanPath(kIni, out));
  EXPECT_EQ(out[0], 0);

  // A key that names a path outside twain_32\TESSARO is passed over, the next one is used.
  program(u"..\\evil");
  program(u"Other");
  // A program file does exist under ..\evil, so Push1 is passed over for its name and not for a
  // missing file.
  ini(u"PushScan", u"Push1", u"..\\evil");
  ini(u"PushScan", u"Push2", u"a/b");
  ini(u"PushScan", u"Push3", u"Other");
  ASSERT_TRUE(push::GetPushScanPath(kIni, out));
  EXPECT_EQ(u8(out), "C:\\Windows\\twain_32\\TESSARO\\Other\\T7415PushScan.exe");

  // Push3 still names a usable folder, yet the folder named by the prefix now wins.
  program(u"T7415");
  ASSERT_TRUE(push::GetPushScanPath(kIni, out));
  EXPECT_EQ(u8(out), "C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415PushScan.exe");
}

TEST_F(PushPathTest, AnEmptyKeyEndsTheSearch) {
  program(u"Later");
  // Missing has no program, so the search goes on to Push2. That key is not set and ends it, and
  // Push3 is not reached although its folder would do.
  ini(u"PushScan", u"Push1", u"Missing");
  ini(u"PushScan", u"Push3", u"Later");
  WCHAR out[push::kPathChars];
  EXPECT_FALSE(push::GetPushScanPath(kIni, out));
}

TEST_F(PushPathTest, IniPathCutsTheEndingAndRefusesANameNoLongerThanIt) {
  WCHAR out[push::kPathChars];
  ASSERT_TRUE(push::IniPathFromModule(u"C:\\x\\T7415Larkwell.exe", u"Larkwell.exe", out));
  EXPECT_EQ(u8(out), "C:\\Windows\\T7415.ini");
  for (const char16_t* name : {u"C:\\x\\Larkwell.exe", u"C:\\x\\well.exe", u""}) {
    // The mark makes sure that the zero below was written by this call.
    out[0] = u'x';
    EXPECT_FALSE(push::IniPathFromModule(name, u"Larkwell.exe", out));
    EXPECT_EQ(out[0], 0);
  }
}

}  // namespace
