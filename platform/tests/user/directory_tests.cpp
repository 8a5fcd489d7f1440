// The root-wide window directory: another process's windows found, read,
// brought forward, shown and posted to; pointer messages refused; entries
// gone after a kill; the power broadcast reaching every process's windows.
#include <root_test.h>
#include <win/windows.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

WPARAM g_power = 0;
LRESULT CALLBACK power_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_POWERBROADCAST) {
    g_power = wp;
    return TRUE;
  }
  return DefWindowProcW(w, m, wp, lp);
}

class Directory : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    exe_ = host(u"C:\\Program Files\\Ui\\uihelper.exe");
    std::filesystem::create_directories(std::filesystem::path(exe_).parent_path());
    std::filesystem::copy_file(HELPER_PATH, exe_, std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    for (auto& pi : started_) {
      TerminateProcess(pi.hProcess, 9);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    RootTest::TearDown();
  }
  PROCESS_INFORMATION start(const std::string& title) {
    std::u16string cmd = u"\"C:\\Program Files\\Ui\\uihelper.exe\" window " + winp::utf8_to_u16(title);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    started_.push_back(pi);
    return pi;
  }
  // Polls (real time) until `ok` holds; the helper publishes within ~50 ms.
  static bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 400; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
  }
  static DWORD exit_code(const PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
  static std::vector<HWND> all_windows() {
    std::vector<HWND> v;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&v));
    return v;
  }
  std::string exe_;
  std::vector<PROCESS_INFORMATION> started_;
};

TEST_F(Directory, ASecondProcessFindsReadsBringsForwardAndClosesAWindow) {
  auto pi = start("First");
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = FindWindowW(u"UiHelperClass", nullptr)) != nullptr; }));
  EXPECT_EQ(FindWindowW(u"uihelperclass", u"First"), h);  // class names fold case, titles do not
  EXPECT_EQ(FindWindowW(u"UiHelperClass", u"first"), nullptr);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_FALSE(IsIconic(h));
  WCHAR buf[16];
  EXPECT_EQ(GetWindowTextW(h, buf, 16), 5);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"First");
  EXPECT_EQ(GetWindowTextW(h, buf, 3), 2);  // count - 1 characters and the NUL
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"Fi");
  EXPECT_EQ(GetPropW(h, u"HELPER"), reinterpret_cast<HANDLE>(77));
  EXPECT_EQ(GetPropW(h, u"Missing"), nullptr);
  EXPECT_EQ(GetLastActivePopup(h), h);
  auto list = all_windows();
  EXPECT_NE(std::find(list.begin(), list.end(), h), list.end());

  // Hidden from here: the owner hides it and publishes the change.
  EXPECT_TRUE(ShowWindow(h, SW_HIDE));
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(h); }));
  ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(h) == TRUE; }));
  EXPECT_TRUE(SetForegroundWindow(h));

  // Integer messages cross; the last WM_APP's wParam becomes the exit code.
  EXPECT_TRUE(PostMessageW(h, WM_APP, 42, -1));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(exit_code(pi), 42u);
  EXPECT_TRUE(eventually([&] { return !IsWindow(h); }));
  EXPECT_FALSE(PostMessageW(h, WM_APP, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

LRESULT CALLBACK answer_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_APP + 6) return 41;
  return DefWindowProcW(w, m, wp, lp);
}

TEST_F(Directory, TheRootHasOneForegroundWindowAndSendsReachAnotherProcess) {
  auto pi = start("Front");
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = FindWindowW(u"UiHelperClass", u"Front")) != nullptr; }));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(h, &pid), 0u);
  EXPECT_EQ(pid, pi.dwProcessId);

  // Integers cross and the answer comes back; pointers do not cross.
  EXPECT_EQ(SendMessageW(h, WM_APP + 2, 20, 2), 42);
  EXPECT_EQ(SendMessageW(h, WM_APP + 2, 0x100000000ull, -1), 0x1FFFFFFFFll);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  WNDCLASSW wc{};
  wc.lpfnWndProc = answer_proc;
  wc.lpszClassName = u"ForegroundHere";
  RegisterClassW(&wc);
  HWND mine = CreateWindowExW(0, u"ForegroundHere", u"Mine", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(mine, nullptr);
  // While this thread waits for the answer, it answers what the other side
  // sends it (once the other side finds the new window in this process's table).
  HWND mine_there = reinterpret_cast<HWND>((uint64_t(GetCurrentProcessId()) << 32) | reinterpret_cast<uintptr_t>(mine));
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, WM_APP + 5, reinterpret_cast<WPARAM>(mine_there), 0) == 42; }));
  // Handed back, that name is this process's own window.
  EXPECT_EQ(SendMessageW(mine_there, WM_APP + 6, 0, 0), 41);
  EXPECT_TRUE(IsWindow(mine_there));

  // Foreground here: both processes see this one's window.
  EXPECT_TRUE(SetForegroundWindow(mine));
  EXPECT_EQ(GetForegroundWindow(), mine);
  EXPECT_EQ(SendMessageW(h, WM_APP + 1, 0, 0), LRESULT(GetCurrentProcessId()));
  // The other window brought forward: it is the root's one foreground window.
  EXPECT_TRUE(SetForegroundWindow(h));
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == h; }));
  EXPECT_EQ(SendMessageW(h, WM_APP + 1, 0, 0), LRESULT(pi.dwProcessId));
  EXPECT_TRUE(SetForegroundWindow(mine));
  EXPECT_EQ(GetForegroundWindow(), mine);
  EXPECT_EQ(SendMessageW(h, WM_APP + 1, 0, 0), LRESULT(GetCurrentProcessId()));
  DestroyWindow(mine);

  // A send the other side never answers ends when its process does.
  LRESULT hung = -1;
  DWORD hung_error = 0;
  std::thread sender([&] {
    hung = SendMessageW(h, WM_APP + 4, 0, 0);
    hung_error = GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TerminateProcess(pi.hProcess, 9);
  sender.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(hung_error, DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessageW(h, WM_APP + 2, 1, 1), 0);
  EXPECT_EQ(GetForegroundWindow(), nullptr);  // the last foreground window was destroyed
}

TEST_F(Directory, MessagesCarryingPointersAreRefusedAcrossProcesses) {
  auto pi = start("Ptr");
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = FindWindowW(u"UiHelperClass", u"Ptr")) != nullptr; }));
  static const WCHAR text[] = u"x";
  for (UINT m : {UINT(WM_SETTEXT), UINT(WM_GETTEXT), UINT(WM_NOTIFY), UINT(WM_CREATE), UINT(CB_ADDSTRING),
                 UINT(LB_GETTEXT), UINT(0x004A)}) {
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(h, m, 0, reinterpret_cast<LPARAM>(text))) << m;
    EXPECT_EQ(GetLastError(), 1159u) << m;
  }
  // Private numbers carry integers and go through.
  EXPECT_TRUE(PostMessageW(h, WM_APP, 7, 0));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(exit_code(pi), 7u);
}

TEST_F(Directory, EntriesVanishWithAKilledProcess) {
  auto a = start("Killed");
  start("Stays");
  HWND ha = nullptr, hb = nullptr;
  ASSERT_TRUE(eventually([&] {
    ha = FindWindowW(u"UiHelperClass", u"Killed");
    hb = FindWindowW(u"UiHelperClass", u"Stays");
    return ha && hb;
  }));
  std::string lock = root() + "/windows/dir/" + std::to_string(a.dwProcessId) + ".lock";
  EXPECT_TRUE(exists(lock));
  ASSERT_EQ(::kill(pid_t(a.dwProcessId), SIGKILL), 0);
  WaitForSingleObject(a.hProcess, 10000);
  EXPECT_FALSE(IsWindow(ha));
  EXPECT_EQ(FindWindowW(u"UiHelperClass", u"Killed"), nullptr);
  auto list = all_windows();
  EXPECT_EQ(std::find(list.begin(), list.end(), ha), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), hb), list.end());
  // The reader that saw the dead owner removed its files.
  EXPECT_FALSE(exists(lock));
  EXPECT_FALSE(exists(root() + "/windows/dir/" + std::to_string(a.dwProcessId) + ".txt"));
  EXPECT_TRUE(IsWindow(hb));
}

TEST_F(Directory, ThePowerBroadcastReachesEveryProcessesTopLevelWindows) {
  auto pi = start("Power");
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = FindWindowW(u"UiHelperClass", u"Power")) != nullptr; }));
  WNDCLASSW wc{};
  wc.lpfnWndProc = power_proc;
  wc.lpszClassName = u"PowerLocal";
  RegisterClassW(&wc);
  HWND mine = CreateWindowExW(0, u"PowerLocal", u"here", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                              nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(winp::ui::broadcast_power(18 /* resume automatic */), 2);
  EXPECT_EQ(g_power, 18u);
  // The helper keeps 100 + the event as its exit code.
  PostMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_EQ(exit_code(pi), 118u);
  DestroyWindow(mine);
  UnregisterClassW(u"PowerLocal", nullptr);
}

TEST_F(Directory, ATableLeftByAnotherProcessIsReadWholeOrNotAtAll) {
  // A live owner of a made-up process id: the test holds its lock file.
  const DWORD pid = 0x7FFFFF00;
  std::string dir = root() + "/windows/dir/";
  std::filesystem::create_directories(dir);
  int lock = ::open((dir + std::to_string(pid) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string good =
      "10001\t2147483392\t77\tUiHelperClass\tFirst\\tTab\t281935872\t0\t5\t6\t305\t206\t1\t0\t0\t0\thelper=77\tA=B=-3\n"
      "20002\t2147483392\t77\tOther\t\t0\t0\t0\t0\t0\t0\t0\t1\t10001\t10001\n";
  write_file(dir + std::to_string(pid) + ".txt", good);
  HWND first = reinterpret_cast<HWND>((uint64_t(pid) << 32) | 0x10001);
  HWND other = reinterpret_cast<HWND>((uint64_t(pid) << 32) | 0x20002);
  EXPECT_EQ(all_windows(), (std::vector<HWND>{first, other}));
  WCHAR buf[32];
  EXPECT_EQ(GetWindowTextW(first, buf, 32), 9);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"First\tTab");
  EXPECT_EQ(FindWindowW(u"UIHELPERCLASS", u"First\tTab"), first);
  EXPECT_EQ(GetPropW(first, u"Helper"), reinterpret_cast<HANDLE>(77));
  EXPECT_EQ(GetPropW(first, u"a=b"), reinterpret_cast<HANDLE>(-3));  // the last '=' divides
  EXPECT_TRUE(IsWindowVisible(first));
  EXPECT_FALSE(IsWindowVisible(other));
  EXPECT_TRUE(IsIconic(other));
  EXPECT_EQ(GetLastActivePopup(other), first);
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>((uint64_t(pid) << 32) | 0x30003)));

  // One bad line (a flag of 2, a bad escape, a wrong process, a short line)
  // and the process shows no window at all.
  const char* bad_lines[] = {
      "30003\t2147483392\t77\tC\tT\t0\t0\t0\t0\t0\t0\t2\t0\t0\t0\n",       // a flag of 2
      "30003\t2147483392\t77\tC\tT\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\tx\\q=1\n",  // an unknown escape
      "30003\t2147483392\t77\tC\tT\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\tx=y\n",    // a value that is no number
      "30003\t5\t77\tC\tT\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\n",                 // another process's line
      "30003\t2147483392\t77\tC\n",                                      // short
      "130003\t2147483392\t77\tC\tT\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\n",      // fine: a local handle has 32 bits
  };
  for (size_t i = 0; i < std::size(bad_lines); ++i) {
    write_file(dir + std::to_string(pid) + ".txt", good + bad_lines[i]);
    size_t expected = i + 1 == std::size(bad_lines) ? 3 : 0;
    EXPECT_EQ(all_windows().size(), expected) << bad_lines[i];
  }
  ::close(lock);
  // The owner gone, its files go with the next look.
  EXPECT_EQ(all_windows(), std::vector<HWND>{});
  EXPECT_FALSE(exists(dir + std::to_string(pid) + ".txt"));
}

TEST_F(Directory, WinuiListsPostsAndStepsIntoAnotherProcess) {
  auto pi = start("Driven");
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = FindWindowW(u"UiHelperClass", u"Driven")) != nullptr; }));
  WCHAR cls[32];
  EXPECT_EQ(GetClassNameW(h, cls, 32), 13);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(cls)), u"UiHelperClass");
  auto winui = [&](const std::string& args, std::string* out = nullptr) {
    std::string cmd = "WINROOT='" + root() + "' " WINUI_PATH " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int rc = pclose(f);
    if (out) *out = text;
    return WEXITSTATUS(rc);
  };
  char hs[32];
  snprintf(hs, sizeof hs, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  std::string listed;
  EXPECT_EQ(winui("list", &listed), 0);
  EXPECT_NE(listed.find(std::string(hs) + "\t" + std::to_string(pi.dwProcessId) + "\tUiHelperClass\tDriven\tvisible"),
            std::string::npos)
      << listed;
  EXPECT_EQ(winui(std::string("step ") + hs + " fly 3"), 1);           // not a step
  // A query's answer comes back; a failing step says why.
  std::string said;
  EXPECT_EQ(winui(std::string("step ") + hs + " text 0", &said), 0);
  EXPECT_EQ(said, "Driven\n");
  EXPECT_EQ(winui(std::string("step ") + hs + " visible 0 = no", &said), 1);
  EXPECT_EQ(said, "winui: visibility of \"Driven\" is \"yes\", not \"no\"\n");
  EXPECT_EQ(winui(std::string("step ") + hs + " click 77", &said), 1);
  EXPECT_EQ(said, "winui: no control 77 of \"Driven\"\n");
  EXPECT_EQ(winui(std::string("step ") + hs + " cancel"), 0);
  // Played by the helper's thread: its window's WM_COMMAND retitles it.
  EXPECT_TRUE(eventually([&] {
    WCHAR t[32];
    return GetWindowTextW(h, t, 32) > 0 && std::u16string(reinterpret_cast<char16_t*>(t)) == u"cancelled";
  }));
  // A snapshot written by the helper to a new file of the root; never over an existing one.
  EXPECT_EQ(winui(std::string("snap ") + hs + " 'C:\\helper.png'"), 0);
  EXPECT_TRUE(eventually([&] { return read_file(host(u"C:\\helper.png")).substr(0, 4) == "\x89PNG"; }));
  EXPECT_EQ(winui(std::string("snap ") + hs), 2);
  EXPECT_EQ(winui(std::string("post ") + hs + " 12 0 0"), 1);          // WM_SETTEXT carries a pointer
  EXPECT_EQ(winui(std::string("post ") + hs + " 0x8000 5"), 0);        // WM_APP 5
  EXPECT_EQ(winui(std::string("post ") + hs + " 16"), 0);              // WM_CLOSE
  EXPECT_EQ(exit_code(pi), 5u);
}

}  // namespace
