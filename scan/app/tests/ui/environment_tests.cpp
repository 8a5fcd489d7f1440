// Start-up's environment: the ini path, the scanner's data source over
// simulated USB devices, the language table and its registry value, the
// string tables and the busy box's relabelling.
#include <quillon_app.h>
#include <root_test.h>
#include <sim/usb.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/user.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {


// Each test gets its own root with ini file, registry and machine settings. Language and source
// lookups read these at call time, so a test can change them between calls.
class Environment : public winp::testing::RootTest {
 protected:
  // The ini path is resolved only after the base has set up the root. The right-to-left flag is a
  // process-wide global that Language() sets but does not clear, so a value from an earlier test
  // would leak in.
  void SetUp() override {
    RootTest::SetUp();
    GetIniFilePath(ini_);
    ASSERT_NE(ini_[0], 0);
    g_bRightToLeft = false;
  }
  void TearDown() override {
    // Devices were attached under the root, so they are unplugged and destroyed before the base
    // tears it down.
    for (auto& d : devices_) d->dev->unplug();
    devices_.clear();
    SetThreadUILanguage(0);
    RootTest::TearDown();
  }
  void ini(const std::string& text) { write_file(host(ini_), text); }
  void machine(const std::string& line) {
    // Appends, so settings from earlier calls stay in force; the reset afterwards makes the
    // simulated system pick up the changed file.
    write_file(root() + "/machine.conf", read_file(root() + "/machine.conf") + line + "\n");
    winp::root_reset();
  }
  // The Language value under the key the ini file names.
  void language_value(DWORD type, const void* data, DWORD size) {
    // Replaces the whole ini file, so sections written earlier in the test are lost. Calling this
    // again overwrites the value under the same key.
    ini("[TWAIN]\nRegistry=SOFTWARE\\Test\\App\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\App", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Language", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void language_name(const std::u16string& name) {
    // The size is in bytes and includes the terminator, without which the value would be ignored:
    // "Korean" gives 7 * 2 = 14.
    language_value(REG_SZ, name.c_str(), static_cast<DWORD>((name.size() + 1) * sizeof(char16_t)));
  }
  void plug(int port, uint16_t vendor, uint16_t product) {
    auto d = std::make_unique<Device>();
    // The ids must be in the configuration before the device is built from it.
    d->config.vendor = vendor;
    d->config.product = product;
    d->dev = std::make_unique<sim::UsbDevice>(d->peer, d->config);
    ASSERT_TRUE(d->dev->attach(port, root()));
    devices_.push_back(std::move(d));
  }
  std::u16string source_name() {
    WCHAR name[50] = {};
    // The marker keeps a refused lookup apart from one that succeeds with an empty name.
    return GetTWAINSourceName(ini_, name) ? std::u16string(name) : u"(none)";
  }

  struct Device {
    sim::Peer peer;
    sim::UsbConfig config;
    // Declared last and so destroyed first, while the peer and configuration it was built from
    // still exist.
    std::unique_ptr<sim::UsbDevice> dev;
  };
  std::vector<std::unique_ptr<Device>> devices_;
  WCHAR ini_[MAX_PATH] = {};
};

// "T7415App.exe" has 12 characters; dropping the last 7 leaves "T7415", which goes into the
// Windows folder with .ini added. A name of 7 characters or fewer leaves nothing and gives an
// empty path.
TEST(IniPath, TheModuleNameLosesItsFolderAndSevenCharacters) {
  struct Case {
    const char16_t* module;
    const char16_t* ini;
  } cases[] = {
      {u"C:\\Program files\\corvane\\T7415\\PushScan\\T7415App.exe", u"C:\\Windows\\T7415.ini"},
      {u"C:\\x\\AApp.exe", u"C:\\Windows\\A.ini"},
      {u"C:\\x\\App.exe", u""},  // nothing before the ending
      {u"C:\\x\\a.exe", u""},
      {u"T7415App.exe", u"C:\\Windows\\T7415.ini"},
  };
  for (const Case& c : cases) {
    // Starts with a character in it, so the empty results prove that the function wrote a
    // terminator.
    WCHAR path[MAX_PATH] = {u'?'};
    IniPathForModule(c.module, path);
    EXPECT_EQ(std::u16string(path), c.ini);
  }
}

TEST_F(Environment, TheLowestPortOfTheVendorWithADataSourceEntryWins) {
  // The vendor id is decimal here, 4660 being 0x1234, while the entry names carry the product id
  // in hexadecimal.
  ini("[LLD]\nvid=4660\n[Data Source]\n0x2010=Scanner Twenty\n0x2020=Scanner Forty\n0x0030=\n");
  EXPECT_EQ(source_name(), u"(none)");
  plug(0, 0x1111, 0x2010);  // another vendor
  plug(2, 0x1234, 0x0030);  // an empty entry
  plug(5, 0x1234, 0x2020);
  plug(9, 0x1234, 0x2010);
  // Port 2 belongs to the vendor but its empty entry is passed over rather than ending the search.
  // Port 5 then beats port 9, whatever the order of entries in the ini file.
  EXPECT_EQ(source_name(), u"Scanner Forty");
  EXPECT_NE(debug_output().find("current device vid(1111, 1234) not support"), std::string::npos);
}

TEST_F(Environment, NoDeviceOfTheVendorNamesNoSource) {
  ini("[LLD]\nvid=4660\n[Data Source]\n0x2010=Scanner\n");
  // The product has an entry, so only the vendor id can rule this device out.
  plug(1, 0x4321, 0x2010);
  EXPECT_EQ(source_name(), u"(none)");
}

TEST_F(Environment, TheEightBitNameEndsOnAWholeCharacter) {
  machine("acp=936");
  // 1 + 39 double-byte characters fill 79 bytes; one more would split.
  std::u16string name = u"a" + std::u16string(45, u'\x4E2D');
  // Room for 79 bytes and a terminator.
  char out[80];
  NarrowSourceName(name.c_str(), out);
  EXPECT_EQ(std::string(out).size(), 79u);
  std::u16string back(80, 0);
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out, -1, back.data(), 80);
  // 1 letter, 39 double-byte characters and the terminator. With MB_ERR_INVALID_CHARS a character
  // cut in half would make the conversion fail.
  EXPECT_EQ(n, 41);
  // Without a leading byte the 78 bytes of 39 characters are the most that fits.
  NarrowSourceName(std::u16string(45, u'\x4E2D').c_str(), out);
  EXPECT_EQ(std::string(out).size(), 78u);
  NarrowSourceName(u"TESSARO T7415 Scanner", out);
  EXPECT_STREQ(out, "TESSARO T7415 Scanner");
}

TEST(LanguageTable, NamesAndIdentifiers) {
  // The position is the language index. Entries 13 and 14 have no name, so the registry cannot
  // select them, but a system language can: 0x040B gives 13.
  const char16_t* names[31] = {u"Simplified_Chinese", u"English", u"Japanese", u"Russian", u"Portuguese", u"Spanish",
                               u"French", u"Polish", u"German", u"Italian", u"Arabic", u"Turkish", u"Danish", nullptr,
                               nullptr, u"Czech", u"Norwegian", u"Swedish", u"Slovak", u"Hungarian",
                               u"Traditional_Chinese", u"Hebrew", u"Korean", u"Romanian", u"Bulgarian", u"Thai",
                               u"Greek", u"Vietnamese", u"Ukrainian", u"Kazakh", u"Azerbaijan"};
  for (int i = 0; i < 31; ++i) {
    if (!names[i])
      EXPECT_EQ(kLanguages[i].registry_name, nullptr) << i;
    else
      EXPECT_EQ(std::u16string(kLanguages[i].registry_name ? kLanguages[i].registry_name : u"-"), names[i]) << i;
  }
  struct Case {
    LANGID system;
    // The low 10 bits are the primary language and the rest the regional variant. Chinese variants
    // split between 0 and 20, and Spanish 0x540A gives 5 while 0x580A falls to English. Korean,
    // Bulgarian, Thai and Greek have rows of their own yet also give 1 as system languages.
    int index;
  } cases[] = {{0x0804, 0}, {0x1004, 0}, {0x0409, 1}, {0x3409, 1}, {0x0412, 1}, {0x0402, 1}, {0x041E, 1},
               {0x0408, 1}, {0x0416, 4}, {0x040A, 5}, {0x540A, 5}, {0x580A, 1}, {0x0401, 10}, {0x4001, 10},
               {0x080C, 6}, {0x1407, 8}, {0x0810, 9}, {0x040B, 13}, {0x0813, 14}, {0x0C04, 20}, {0x040D, 21},
               {0x002A, 27}, {0x0422, 28}, {0x003F, 29}, {0x082C, 30}, {0x0C07, 8}, {0x081D, 17}};
  for (const Case& c : cases) EXPECT_EQ(LanguageIndexOf(c.system), c.index) << std::hex << c.system;
  EXPECT_EQ(LanguageIndexToLangId(9), 0x0410);
  EXPECT_EQ(LanguageIndexToLangId(5), 0x2C0A);
  EXPECT_EQ(LanguageIndexToLangId(22), 0x0412);
  // A row's progress thread language can differ from its main one: Spanish has 0x040A here against
  // 0x2C0A above. Ukrainian uses English, matching the string tables, which have none for 0x0422.
  EXPECT_EQ(kLanguages[5].progress_thread, 0x040A);
  EXPECT_EQ(kLanguages[28].progress_thread, 0x0409);
}

TEST_F(Environment, TheRegistryNameDecidesWhenItIsOneOfTheTable) {
  machine("ui_language=0x0412");
  // No value: Korean as the system language gives English.
  EXPECT_EQ(Language(), 1);
  EXPECT_NE(debug_output().find("app::Language id =1"), std::string::npos);
  language_name(u"Korean");
  EXPECT_EQ(Language(), 22);
  language_name(u"Italian");
  EXPECT_EQ(Language(), 9);
  EXPECT_EQ(LanguageIndexToLangId(Language()), 0x0410);
  // Letter case counts; the system language decides.
  language_name(u"italian");
  // The rejected name does not keep the earlier Italian result: Korean as system language decides,
  // giving 1.
  EXPECT_EQ(Language(), 1);
  EXPECT_FALSE(g_bRightToLeft);
}

TEST_F(Environment, OnlyATerminatedTextValueIsTaken) {
  // Italian, index 9, is the fallback. For the text values below, 9 means the value was passed
  // over and 1 means it was taken.
  machine("ui_language=0x0410");
  const DWORD zero = 9;
  language_value(REG_DWORD, &zero, sizeof zero);
  EXPECT_EQ(Language(), 9);
  // "English" without its terminator.
  language_value(REG_SZ, u"English", 7 * sizeof(char16_t));
  EXPECT_EQ(Language(), 9);
  // Complete with its terminator, so the type alone rules it out.
  language_value(REG_EXPAND_SZ, u"English", 8 * sizeof(char16_t));
  EXPECT_EQ(Language(), 9);
  language_value(REG_SZ, u"English", 8 * sizeof(char16_t));
  EXPECT_EQ(Language(), 1);
}

TEST_F(Environment, HebrewFromTheSystemSetsRightToLeft) {
  machine("ui_language=0x040D");
  EXPECT_EQ(Language(), 21);
  EXPECT_TRUE(g_bRightToLeft);
  EXPECT_EQ(MessageBoxReading(), static_cast<UINT>(MB_RTLREADING));
  // Never cleared by a later resolution.
  language_name(u"English");
  EXPECT_EQ(Language(), 1);
  EXPECT_TRUE(g_bRightToLeft);
  // Cleared by hand so that Arabic has to set the flag itself, this time through a registry name
  // rather than the system language.
  g_bRightToLeft = false;
  language_name(u"Arabic");
  SetUILanguage();
  EXPECT_TRUE(g_bRightToLeft);
  EXPECT_EQ(GetThreadUILanguage(), 0x0401);
}

TEST_F(Environment, EveryTableCarriesTheStringsAndTheChineseOnes) {
  // The checks on errors below use positions in this list: 9 is 0x0409, 15 is 0x0410 and 27 is
  // 0x0804. Inserting a language shifts them.
  const LANGID languages[] = {0x0001, 0x0014, 0x0401, 0x0402, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408, 0x0409,
                              0x040A, 0x040B, 0x040C, 0x040D, 0x040E, 0x0410, 0x0411, 0x0412, 0x0413, 0x0415,
                              0x0418, 0x0419, 0x041B, 0x041D, 0x041E, 0x041F, 0x042A, 0x0804, 0x0814, 0x0816};
  std::vector<std::u16string> errors;
  for (LANGID l : languages) {
    // LoadString picks its table by the thread's language, so this must come before the loads.
    SetThreadUILanguage(l);
    for (UINT id : {101u, 102u, 103u, 104u, 1090u, 1094u, 1193u}) {
      CString s;
      EXPECT_TRUE(s.LoadString(id)) << std::hex << l << " " << std::dec << id;
    }
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_ENCODER_ERROR));
    // This text and the blank page one are Chinese in every table, whatever the language.
    EXPECT_EQ(std::u16string(s), u"图像编码初始化失败") << std::hex << l;
    ASSERT_TRUE(s.LoadString(IDS_BLANK_PAGES));
    EXPECT_EQ(std::u16string(s), u"当前扫描包含%d张空白页!") << std::hex << l;
    s.LoadString(IDS_OPEN_SOURCE_FAILED);
    errors.push_back(std::u16string(s));
  }
  // Each table its own text: no language took another's block.
  EXPECT_EQ(errors[9], u"Unable to open the TWAIN source!");
  EXPECT_EQ(errors[15], u"Impossibile aprire l'origine TWAIN!");
  EXPECT_EQ(errors[27], u"无法打开TWAIN源！");
  // A language without a table falls back to English.
  SetThreadUILanguage(0x0422);
  CString s;
  ASSERT_TRUE(s.LoadString(IDS_RELABEL_ERROR));
  EXPECT_EQ(std::u16string(s), u"Error");
}

// What the box's title and OK button read once the hooks before this one ran.
std::u16string g_seen_title, g_seen_button;
HHOOK g_watch = nullptr;
LRESULT CALLBACK Watch(int code, WPARAM wparam, LPARAM lparam) {
  // Only the first activation is kept; the second box finds the title already filled and leaves
  // it.
  if (code == HCBT_ACTIVATE && g_seen_title.empty()) {
    WCHAR text[128] = {};
    GetWindowTextW(reinterpret_cast<HWND>(wparam), text, 128);
    g_seen_title = text;
    GetWindowTextW(GetDlgItem(reinterpret_cast<HWND>(wparam), IDOK), text, 128);
    g_seen_button = text;
  }
  return CallNextHookEx(g_watch, code, wparam, lparam);
}

TEST_F(Environment, TheBusyBoxIsRelabelledOnceByTheHook) {
  SetThreadUILanguage(0x0407);
  // The hook installed last is called first. Installing Watch before the relabelling hook lets it
  // see the box after the texts have changed.
  g_watch = SetWindowsHookExW(WH_CBT, Watch, nullptr, GetCurrentThreadId());
  ASSERT_NE(g_watch, nullptr);
  // Both texts must be loaded in the chosen language before a box opens, because the hook takes
  // them from these globals.
  g_strRelabelOK.LoadString(IDS_RELABEL_OK);
  g_strRelabelTitle.LoadString(IDS_RELABEL_ERROR);
  InstallRelabelHook();
  winp::ui::clear_message_boxes();
  // MessageBoxW does not return until it is answered, so the answer is queued beforehand, once for
  // each box.
  winp::ui::script_box_answer(IDOK);
  CString text;
  text.LoadString(IDS_OPEN_SOURCE_FAILED);
  EXPECT_EQ(MessageBoxW(nullptr, text, nullptr, MB_OK), IDOK);
  winp::ui::script_box_answer(IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"second", u"Caption", MB_OK), IDOK);
  const auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  UnhookWindowsHookEx(g_watch);
  EXPECT_EQ(boxes[0].text, u"Die TWAIN-Quelle kann nicht geöffnet werden!");
  EXPECT_EQ(g_seen_title, u"Fehler");
  EXPECT_EQ(g_seen_button, u"OK");
  // First and last occurrence being equal means at most one trace over two boxes. Both would also
  // be npos if the hook never ran, which the next check excludes.
  EXPECT_EQ(debug_output().find("CBTHookProc"), debug_output().rfind("CBTHookProc"));
  EXPECT_NE(debug_output().find("CBTHookProc"), std::string::npos);
}

TEST(DumpName, TemporaryFolderFixedNameAndTime) {
  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 4;
  const std::u16string name(DumpFileName(t));
  const std::u16string tail = u"CorvaneXXXXScanApp_20260307-090504.dmp";
  // Stops the test here, because the subtractions below are unsigned and would wrap for a shorter
  // name.
  ASSERT_GT(name.size(), tail.size());
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
  EXPECT_EQ(name[name.size() - tail.size() - 1], u'\\');
}

// The dump replaces what has its name and never writes through a link there.
TEST_F(Environment, TheDumpIsNeverWrittenThroughALink) {
  const std::string victim = host(u"C:\\victim.txt");
  write_file(victim, "keep");
  // The name goes by the second: every second the filter may take has a link.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::vector<std::string> names;
  FILETIME ft{};
  SystemTimeToFileTime(&now, &ft);
  for (int s = 0; s < 3; ++s) {
    ULARGE_INTEGER t{};
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    // File times count 100-nanosecond steps, so 10,000,000 make a second. Adding to the 64-bit
    // value carries over minute and day ends, which adding to wSecond would not.
    t.QuadPart += uint64_t(s) * 10000000ull;
    FILETIME later{t.LowPart, t.HighPart};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&later, &st);
    const CString name = DumpFileName(st);
    names.push_back(host(std::u16string(static_cast<LPCWSTR>(name))));
    // If the filter opened an existing name for writing, the dump would land in the victim file.
    std::filesystem::create_symlink(victim, names.back());
  }
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005;
  EXCEPTION_POINTERS pointers{&record, nullptr};
  EXPECT_EQ(QuillonExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(read_file(victim), "keep");
  size_t regular = 0;
  // symlink_status looks at the link itself. Following it would count every remaining link as a
  // regular file, since the victim is one.
  for (const std::string& n : names) regular += std::filesystem::is_regular_file(std::filesystem::symlink_status(n));
  // Exactly one link was replaced by a real dump; the other two are untouched.
  EXPECT_EQ(regular, 1u);
}

}  // namespace
