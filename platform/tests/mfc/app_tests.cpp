// A program built on the application class, run as a process of its own:
// the command line after the program name, the show state, the InitInstance
// paths (failing, a modal main dialog, the message loop ended by the end of
// the session), the exit code from ExitInstance and the global object's end.
#include <root_test.h>
#include <win/windows.h>
#include <winp/base.h>

#include <filesystem>
#include <string>

namespace {

class MfcApp : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    for (const char16_t* p : {u"C:\\Program Files\\Mfc App\\mfcapp.exe", u"C:\\Mfc\\mfcapp.exe"}) {
      std::string exe = host(p);
      std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
      std::filesystem::copy_file(APP_HELPER_PATH, exe, std::filesystem::copy_options::overwrite_existing);
    }
  }
  // Runs the command line to its end; the exit code.
  DWORD run(std::u16string cmd, int show = -1) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (show >= 0) {
      si.dwFlags = STARTF_USESHOWWINDOW;
      si.wShowWindow = WORD(show);
    }
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    if (!pi.hProcess) return 0xDEAD;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }
  std::string log() {
    std::string p = host(u"C:\\app.log");
    std::string s = exists(p) ? read_file(p) : "";
    std::filesystem::remove(p);
    return s;
  }
};

constexpr const char* kFound = "app found instance container\n";

TEST_F(MfcApp, CommandLineAfterTheProgramNameAndTheInitPaths) {
  struct Case {
    const char* name;
    std::u16string cmd;
    int show;
    std::string log;
  };
  const Case cases[] = {
      {"quoted program, blanks kept inside", u"\"C:\\Program Files\\Mfc App\\mfcapp.exe\"   fail  TESSARO T7415 Series",
       -1,
       std::string("init [fail  TESSARO T7415 Series] show 10\n") + kFound + "exit no main\ndestroyed\n"},
      {"plain program, no arguments", u"C:\\Mfc\\mfcapp.exe", SW_HIDE,
       std::string("init [] show 0\n") + kFound + "exit no main\ndestroyed\n"},
      {"modal main dialog closed by WM_CLOSE", u"C:\\Mfc\\mfcapp.exe modal", -1,
       std::string("init [modal] show 10\n") + kFound + "modal 2\nexit no main\ndestroyed\n"},
      {"message loop ended by the session's end", u"C:\\Mfc\\mfcapp.exe run", -1,
       std::string("init [run] show 10\n") + kFound + "exit main alive\ndestroyed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ExitInstance's code survives whole, beyond 8 bits.
    EXPECT_EQ(run(c.cmd, c.show), 300u);
    EXPECT_EQ(log(), c.log);
  }
}

}  // namespace
