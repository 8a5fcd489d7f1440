// The registration program: its service handling in process on the layer's clock, and whole
// runs as its own process against a simulated scanner, the links read back with lnkinfo.
#include <morvath2/registration.h>

#include "push_root.h"

namespace push_test {
namespace {

constexpr const char16_t* kProgram = u"C:\\Windows\\Temp\\T7415Morvath2.exe";
const std::u16string kPush = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415PushScan.exe";
const std::u16string kFolder = std::u16string(kPrograms) + u"\\Corvane\\TESSARO T7415 Series";
// The device name is part of the file name here and of the folder name above, which is why a name
// with path characters matters in the tests below.
const std::u16string kDesktopLink = std::u16string(kDesktop) + u"\\Corvane Scan Application TESSARO T7415 Series.lnk";

// Most tests run the program as its own process and look at what it leaves behind; the later ones
// call its functions directly to measure time or capture output. The process returns 0 in every
// run here, even when it refuses its parameters, so the links, the log and the service log tell
// success from failure.
class Registration : public PushRoot {
 protected:
  void SetUp() override {
    PushRoot::SetUp();
    copy_program(MORVATH2, kProgram);
    copy_program(PUSHSCAN, kPush);
  }
  DWORD registration(const std::u16string& args) { return run(u"\"" + std::u16string(kProgram) + u"\" " + args); }
  std::string link(const std::u16string& win) { return lnkinfo(host(win)); }
  // The start menu folder counts even when it is empty, so a false result means that not even the
  // folder was made. The error code form keeps a failed lookup from throwing.
  bool any_link() {
    std::error_code ec;
    return fs::exists(host(kDesktopLink), ec) || fs::exists(host(kFolder), ec);
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Registration, TwoParametersMakeTheDesktopLinkAndTheStartMenuFolder) {
  plug(2);
  // The first parameter is the model prefix. The second is the push scan program, which becomes
  // the target of the Push Scan Manager link checked below.
  EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
  const std::string desk = link(kDesktopLink);
  EXPECT_TRUE(has(desk, "Local path\t\t\t: C:\\Program files\\corvane\\T7415\\PushScan\\T7415App.exe")) << desk << log();
  EXPECT_TRUE(has(desk, "Command line arguments\t\t: \"TESSARO T7415 Series\"")) << desk;
  EXPECT_TRUE(has(desk, "Working directory\t\t: C:\\Program files\\corvane\\T7415\\PushScan\\")) << desk;

  const std::string app = link(kFolder + u"\\Corvane Scan Application.lnk");
  EXPECT_TRUE(has(app, "Local path\t\t\t: C:\\Program files\\corvane\\T7415\\PushScan\\T7415App.exe")) << app;
  EXPECT_TRUE(has(app, "Command line arguments\t\t: \"TESSARO T7415 Series\"")) << app;
  // 5 is SW_SHOW, set on the three start menu links; the desktop link has 1, SW_SHOWNORMAL.
  EXPECT_EQ(show_command(host(kFolder + u"\\Corvane Scan Application.lnk")), 5u);
  const std::string push = link(kFolder + u"\\Corvane Push Scan Manager.lnk");
  EXPECT_TRUE(has(push, "Local path\t\t\t: " + winp::u16_to_utf8(kPush))) << push;
  EXPECT_EQ(show_command(host(kFolder + u"\\Corvane Push Scan Manager.lnk")), 5u);
  const std::string un = link(kFolder + u"\\Uninstall.lnk");
  EXPECT_TRUE(has(un, "Local path\t\t\t: C:\\Windows\\system32\\corvane\\T7415\\UnSetupData\\Uninstall.exe")) << un;
  EXPECT_EQ(show_command(host(kFolder + u"\\Uninstall.lnk")), 5u);
  EXPECT_EQ(show_command(host(kDesktopLink)), 1u);  // the desktop link keeps the default

  // The service went down, dependent first, and came back.
  const std::string svc = service_log();
  const size_t dep = svc.find(" stop WiaRpc"), stop = svc.find(" stop stisvc"), start = svc.find(" start stisvc");
  // The three finds must be checked before they are compared. npos is the largest size_t, so a
  // missing start would otherwise pass as coming after the stop.
  ASSERT_NE(dep, std::string::npos) << svc;
  ASSERT_NE(stop, std::string::npos) << svc;
  ASSERT_NE(start, std::string::npos) << svc;
  EXPECT_LT(dep, stop);
  EXPECT_LT(stop, start);
}

TEST_F(Registration, ASecondRunReplacesTwoLinksAndKeepsTheUninstallerLink) {
  plug(2);
  const std::u16string app_link = kFolder + u"\\Corvane Scan Application.lnk";
  const std::u16string un_link = kFolder + u"\\Uninstall.lnk";
  // These files are plain text and no links, so "Local path" can only be read back from a file the
  // program has replaced. The uninstaller link is compared by its content, which must be
  // untouched.
  file(kDesktopLink, "old");
  file(app_link, "old");
  file(un_link, "mine");
  EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
  EXPECT_TRUE(has(link(kDesktopLink), "Local path")) << log();
  EXPECT_TRUE(has(link(app_link), "Local path"));
  EXPECT_EQ(read_file(host(un_link)), "mine");
  EXPECT_TRUE(logged("start menu is exist!"));
}

TEST_F(Registration, AMissingApplicationOrUninstallerGivesNoLink) {
  plug(2);
  for (const char16_t* missing : {kApp, kUninstaller}) {
    fs::remove(host(missing));
    EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
    // One missing target is enough to leave out everything, the desktop link included, though that
    // link points only to the application.
    EXPECT_FALSE(any_link()) << winp::u16_to_utf8(missing);
    EXPECT_TRUE(logged("Get App Path Fail!"));
    // Put back so that the second pass lacks the uninstaller alone.
    file(missing, "x");
  }
}

// The start-menu folder value: expandable text is expanded; a value without room for its
// terminator in 260 characters, or of another type, leaves the start menu out.
TEST_F(Registration, TheProgramsFolderValueIsReadWithinItsBuffer) {
  plug(2);
  const char16_t* key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  reg_sz(key, u"Common Programs", u"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs", REG_EXPAND_SZ);
  EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
  EXPECT_TRUE(has(link(kFolder + u"\\Uninstall.lnk"), "Local path")) << log();
  // Cleared so that the passes below do not meet the folder made by this run.
  fs::remove_all(host(std::u16string(kPrograms) + u"\\Corvane"));

  // The first value has 3 + 257 = 260 characters, the shortest that leaves no room for the
  // terminator; the second, with 303, is well past it.
  for (const std::u16string& value : {u"C:\\" + std::u16string(257, u'x'), u"C:\\" + std::u16string(300, u'y')}) {
    reg_sz(key, u"Common Programs", value);
    // A fresh log ties the error line to this pass; the link is removed at the end of the pass for
    // the same reason.
    fs::remove(log_);
    EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
    EXPECT_TRUE(logged("Query key value fail!")) << log();
    EXPECT_TRUE(has(link(kDesktopLink), "Local path"));  // the desktop link does not depend on it
    fs::remove(host(kDesktopLink));
  }
}

TEST_F(Registration, ThreeParametersStartTheNamedProgramWithTheDeviceName) {
  plug(2);
  EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\" third"), 0u);
  // The named program is a process of its own, so its record may appear only after the
  // registration has returned.
  ASSERT_TRUE(wait_for([&] { return !runs(twain_).empty(); })) << log();
  const std::vector<std::string> lines = runs(twain_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0], " -uninstall  -CreateShortcut  -Scanner  \"TESSARO T7415 Series\"")) << lines[0];
  // With a third parameter the program is started in place of making links.
  EXPECT_FALSE(any_link());
}

TEST_F(Registration, DeviceNamesThatAreNoPlainFileNameMakeNothing) {
  plug(2);
  for (const char16_t* name : {u"..\\evil", u"a/b", u"C:x", u"say \"hi\"", u"a|b", u"dots.."}) {
    // The ini maps the product id of the plugged scanner to its name, so each bad name arrives the
    // way a real one would. Both forms are run, since one puts the name into file names and the
    // other into a command line.
    ini(u"Supported Devices", u"0x2010", name);
    EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\""), 0u);
    EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\" third"), 0u);
    EXPECT_FALSE(any_link()) << winp::u16_to_utf8(name);
    EXPECT_TRUE(runs(twain_).empty()) << winp::u16_to_utf8(name);
    std::error_code ec;
    // This is where "..\evil" would lead from a folder directly below C:\Users\Public.
    EXPECT_FALSE(fs::exists(host(u"C:\\Users\\Public\\evil"), ec));
  }
  EXPECT_TRUE(morvath2::IsPlainDeviceName(u"TESSARO T7415 Series"));
  // The empty name and the one with a control character are put to the check directly, without a
  // run.
  EXPECT_FALSE(morvath2::IsPlainDeviceName(u""));
  EXPECT_FALSE(morvath2::IsPlainDeviceName(u"tab\there"));
}

TEST_F(Registration, OverlongParametersAreRefusedWhole) {
  plug(2);
  const std::u16string prefix(50, u'p');
  const std::u16string path = u"C:\\" + std::u16string(257, u'x');  // 260 characters
  // Each run has a single overlong parameter, first the prefix, then the second and the third, so
  // each limit is tested alone.
  EXPECT_EQ(registration(prefix + u" \"" + kPush + u"\""), 0u);
  EXPECT_EQ(registration(u"T7415 \"" + path + u"\""), 0u);
  EXPECT_EQ(registration(u"T7415 \"" + kPush + u"\" \"" + path + u"\""), 0u);
  EXPECT_FALSE(any_link());
  // An empty service log shows that the refusal comes before the service is touched.
  EXPECT_TRUE(service_log().empty()) << service_log();
  EXPECT_TRUE(logged("parameters refused"));
}

// Japanese in the registry wins over an English system, but "english" does not win over a Chinese
// one: the third row gives 804. The last row has the locale 0x2C0A, a regional Spanish, which is
// brought to 40a. The log prints the ids in hex, so 1033 shows as 409.
TEST_F(Registration, LanguageFromTheRegistryOrTheSystemLocale) {
  struct Case {
    const char16_t* value;  // null: no value
    const char* locale;
    const char* index_line;
    const char* text;
  } cases[] = {
      {u"Japanese", "1033", "SetUILanguage()lanid is 2  oslanid is 411", "Corvane スキャン アプリケーション"},
      {u"english", "1033", "SetUILanguage()lanid is 1  oslanid is 409", "Corvane Scan Application"},
      {u"english", "0x0804", "SetUILanguage()lanid is 0  oslanid is 804", "Corvane 扫描应用程序"},
      // Danish: no table of its own, the fallback picks the texts.
      {nullptr, "0x0406", "SetUILanguage()lanid is 12  oslanid is 406", "Corvane Scan Application"},
      {nullptr, "0x2C0A", "SetUILanguage()lanid is 5  oslanid is 40a", "Aplicación de escaneo Corvane"},
  };
  for (const Case& c : cases) {
    // The file is written whole for each case, so the user and code page lines have to be repeated
    // along with the locale.
    write_file(root() + "/machine.conf", std::string("user=user\nacp=1252\noemcp=437\nlocale=") + c.locale + "\n");
    winp::root_reset();
    if (c.value) {
      reg_sz(u"SOFTWARE\\TESSARO\\T7415", u"Language", c.value);
    } else {
      HKEY h = nullptr;
      // The rows before have left a Language value, which must go for the locale alone to decide.
      // If the key cannot be opened, there is no value to delete here.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESSARO\\T7415", 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) {
        RegDeleteValueW(h, u"Language");
        RegCloseKey(h);
      }
    }
    fs::remove(log_);
    // No scanner is plugged in this test, as the language is settled without one.
    EXPECT_EQ(registration(u"T7415"), 0u);
    EXPECT_TRUE(logged(c.index_line)) << c.locale << "\n" << log();
    EXPECT_TRUE(logged(std::string("LoadString shortcutName ") + c.text)) << c.locale << "\n" << log();
    EXPECT_TRUE(logged("user name dwSize=")) << log();
  }
  // One parameter touches neither the service nor the ports.
  EXPECT_TRUE(service_log().empty());
}

TEST_F(Registration, WithTheScannerAbsentThirtySweepsAndTheServiceComesBack) {
  speed_up_clock(100);
  WCHAR name[push::kPathChars];
  // The function runs in the test's own process, so its debug output is captured here instead of
  // being read from a child's log.
  winp::debug_capture_begin();
  EXPECT_FALSE(morvath2::GetScannerName(u"T7415", name));
  const std::string out = winp::debug_capture_take();
  winp::debug_capture_end();
  EXPECT_TRUE(has(out, "port(126) - OpenScanDev() failed, the times =30"));
  EXPECT_FALSE(has(out, "the times =31"));
  // The service is started again even though no scanner was found; a failed search must not leave
  // it stopped.
  EXPECT_TRUE(has(service_log(), " start stisvc")) << service_log();
  // A device of the vendor whose product is not named is passed over.
  plug(1, 0x1234, 0x9999);
  plug(4);
  // Port 1 has the right vendor but an unnamed product, so the search must go on to port 4 for the
  // name.
  EXPECT_TRUE(morvath2::GetScannerName(u"T7415", name));
  EXPECT_EQ(std::u16string(name), u"TESSARO T7415 Series");
}

// Each stop wait stays inside the 3 s budget on the layer's clock, whatever the service says.
TEST_F(Registration, StoppingTheServiceKeepsItsBudget) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, const char16_t*>> stisvc, dependent;
    const char* line;
    bool stopped;
  } cases[] = {
      {"slow", {{u"stop_ms", u"1200"}, {u"wait_hint", u"300"}}, {}, "Service has been stoped!", true},
      {"huge hint", {{u"stop_ms", u"100000"}, {u"wait_hint", u"600000"}}, {}, "QueryServiceStatusEx timeout error",
       false},
      {"refusing", {{u"refuse_stop", u"1"}}, {}, nullptr, false},
      {"slow dependent", {}, {{u"stop_ms", u"50000"}, {u"wait_hint", u"20000"}},
       "QueryServiceStatusEx time out error", false},
      {"denied", {{u"denied", u"1"}}, {}, "OpenService error =5", false},
  };
  // Slow enough that a query's own time (a file read) stays small on the layer's clock.
  speed_up_clock(20);
  for (const Case& c : cases) {
    for (const char16_t* svc : {u"stisvc", u"WiaRpc"}) {
      // Settings stay in the services file between cases, so all keys of both services are emptied
      // before the new ones are written.
      for (const char16_t* key : {u"stop_ms", u"wait_hint", u"refuse_stop", u"denied", u"until"}) service(svc, key, u"");
      service(svc, u"state", u"running");
    }
    for (auto& [k, v] : c.stisvc) service(u"stisvc", k, v);
    for (auto& [k, v] : c.dependent) service(u"WiaRpc", k, v);
    winp::debug_capture_begin();
    // Both readings use the layer's clock, the one the budget is counted on; real time would be
    // far shorter.
    const uint64_t t0 = winp::clock_ms();
    morvath2::StopAService();
    const uint64_t spent = winp::clock_ms() - t0;
    const std::string out = winp::debug_capture_take();
    winp::debug_capture_end();
    EXPECT_LE(spent, 4000u) << c.what;  // the budget and the last look
    // The refusing row names no line, so only its time and final state are checked.
    if (c.line) {
      EXPECT_TRUE(has(out, c.line)) << c.what << "\n" << out;
    }
    WCHAR state[32] = {};
    GetPrivateProfileStringW(u"stisvc", u"state", u"", state, 32, kServices);
    EXPECT_EQ(std::u16string(state) == u"stopped", c.stopped) << c.what;
  }
}

TEST_F(Registration, AStartThatNeverEndsIsBoundedAndAStartedServiceCounts) {
  service(u"stisvc", u"state", u"running");
  winp::debug_capture_begin();
  morvath2::StartAService();
  std::string out = winp::debug_capture_take();
  // 1056 is ERROR_SERVICE_ALREADY_RUNNING. The call fails, yet the service is up, and that is
  // reported as a success.
  EXPECT_TRUE(has(out, "StartService error =1056")) << out;
  EXPECT_TRUE(has(out, "Service started successfully.")) << out;

  // A check point that always advances: only the overall bound ends the wait.
  service(u"stisvc", u"state", u"stopped");
  service(u"stisvc", u"start_hangs", u"1");
  service(u"stisvc", u"wait_hint", u"30000");
  const uint64_t t0 = winp::clock_ms();
  morvath2::StartAService();
  const uint64_t spent = winp::clock_ms() - t0;
  out = winp::debug_capture_take();
  winp::debug_capture_end();
  // The lower limit shows that the wait is not given up before 60 s; the upper one leaves 12 s for
  // the last sleep and query to run past the bound.
  EXPECT_GE(spent, 60000u);
  EXPECT_LE(spent, 72000u);
  EXPECT_TRUE(has(out, "QueryServiceStatusEx TIMEOUT error")) << out;
  EXPECT_TRUE(has(out, "Service not started. ")) << out;
}

}  // namespace
}  // namespace push_test
