// The installed prompt program end to end: a root staged with the built deliverables and the
// prompt's language libraries, the prompt started by the driver for a manual two-sided job and
// directly as the driver starts it, looked at through the window directory and the pictures its
// window leaves under WINSCREENS, and closed by the message 0x0478 posted from here.
#include <png.h>
#include <root_test.h>
#include <win/spool.h>
#include <win/windows.h>
#include <win/winddiui.h>
#include <winp/base.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kExe = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\T7415Ovidra.exe";
constexpr const char16_t* kDrivers = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
constexpr UINT kClose = 0x0478;

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

struct Picture {
  int w = 0, h = 0;
  uint64_t ms = 0;  // layer time in the file name
  std::vector<uint8_t> rgb;
  uint32_t At(int x, int y) const {
    const size_t i = (size_t(y) * w + x) * 3;
    return (uint32_t(rgb[i]) << 16) | (uint32_t(rgb[i + 1]) << 8) | rgb[i + 2];
  }
  // Whether the rectangle differs from the same one of `o`.
  bool Differs(const Picture& o, const RECT& r) const {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        if (At(x, y) != o.At(x, y)) return true;
    return false;
  }
  size_t Count(uint32_t rgb_value, const RECT& r) const {
    size_t n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += At(x, y) == rgb_value;
    return n;
  }
};

bool ReadPng(const std::string& path, Picture& out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  out.w = int(img.width), out.h = int(img.height);
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

// The prompt's window in the directory: its handle, title and published fields.
struct Prompt {
  HWND hwnd = nullptr;
  std::u16string title;
  DWORD exstyle = 0;
};

BOOL CALLBACK Collect(HWND h, LPARAM param) {
  WCHAR cls[64] = {};
  GetClassNameW(h, cls, 64);
  if (std::u16string(cls) == u"T7415Ovidra") reinterpret_cast<std::vector<HWND>*>(param)->push_back(h);
  return TRUE;
}

std::vector<HWND> Prompts() {
  std::vector<HWND> found;
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&found));
  return found;
}

DWORD PidOf(HWND h) { return DWORD(reinterpret_cast<uintptr_t>(h) >> 32); }

// Body colours of the printer in the two animations and in the frame groups.
constexpr uint32_t kBody132 = 0x60646E, kBodyOther = 0x3C5A8C;

class PromptE2e : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    int status = -1;
    const std::string out = Shell("'" WINSTAGE "' --root '" + root() + "' --description '" STAGE_DESCRIPTION
                                "' --manifest '" MANIFEST "'",
                                &status);
    ASSERT_EQ(status, 0) << out;
    winp::root_reset();
    ASSERT_TRUE(exists(host(kExe))) << "the stager installs the prompt";
    Install(LANG_ENUS, u"T7415enus.dll");
    Install(LANG_AR, u"T7415ar.dll");
    Install(LANG_DE, u"T7415de.dll");
    Install(LANG_HE, u"T7415he.dll");
    Install(LANG_ESMX, u"T7415esmx.dll");
    shots_ = root() + "/shots";
    ::setenv("WINSCREENS", shots_.c_str(), 1);
  }
  void TearDown() override {
    // No prompt outlives its test, the driver's included: the close message first, then the
    // process is ended.
    std::set<DWORD> others;
    for (HWND h : Prompts()) {
      PostMessageW(h, kClose, 0, 0);
      others.insert(PidOf(h));
    }
    for (PROCESS_INFORMATION& pi : started_) {
      if (WaitForSingleObject(pi.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
      others.erase(pi.dwProcessId);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    for (DWORD pid : others) {
      HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
      if (!p) continue;
      if (WaitForSingleObject(p, 5000) != WAIT_OBJECT_0) TerminateProcess(p, 1);
      CloseHandle(p);
    }
    ::unsetenv("WINSCREENS");
    RootTest::TearDown();
  }
  void Install(const char* file, const char16_t* as) {
    fs::copy_file(file, host(std::u16string(kDrivers) + u"\\" + as), fs::copy_options::overwrite_existing);
  }
  // Starts the installed program as the driver does: its quoted path, a blank and the driver name.
  HANDLE Start(const std::u16string& driver_name) {
    std::u16string cmd = u"\"" + std::u16string(kExe) + u"\" " + driver_name;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    started_.push_back(pi);
    return pi.hProcess;
  }
  // The first prompt window, once it has its property and title.
  HWND WaitForPrompt(uint64_t layer_ms = 20000) {
    const uint64_t end = winp::clock_ms() + layer_ms;
    while (winp::clock_ms() < end) {
      for (HWND h : Prompts())
        if (GetPropW(h, u"Duplex") == reinterpret_cast<HANDLE>(100) && !Title(h).empty()) return h;
      Sleep(20);
    }
    return nullptr;
  }
  std::u16string Title(HWND h) {
    WCHAR t[1024] = {};
    GetWindowTextW(h, t, 1024);
    return t;
  }
  // The extended style the window directory publishes for `h`.
  DWORD PublishedExStyle(HWND h) {
    std::istringstream in(read_file(root() + "/windows/dir/" + std::to_string(PidOf(h)) + ".txt"));
    char want[32];
    snprintf(want, sizeof want, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h) & 0xFFFFFFFF));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      if (f.size() > 6 && f[0] == want) return DWORD(std::stoul(f[6]));
    }
    return 0xFFFFFFFF;
  }
  // The pictures the window of `pid` left, in order.
  std::vector<Picture> Shots(DWORD pid) {
    std::vector<std::pair<int, std::string>> files;
    if (fs::exists(shots_))
      for (const auto& e : fs::directory_iterator(shots_)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(std::to_string(pid) + "-", 0) != 0) continue;
        // <pid>-<handle>-<n>-<ms>ms.png
        std::vector<std::string> parts;
        std::stringstream ss(n);
        for (std::string x; std::getline(ss, x, '-');) parts.push_back(x);
        if (parts.size() == 4) files.emplace_back(std::stoi(parts[2]), e.path().string());
      }
    std::sort(files.begin(), files.end());
    std::vector<Picture> out;
    for (auto& [n, path] : files) {
      Picture p;
      if (!ReadPng(path, p)) continue;
      const std::string name = fs::path(path).filename().string();
      p.ms = std::stoull(name.substr(name.rfind('-') + 1));
      out.push_back(std::move(p));
    }
    return out;
  }
  // Ends the prompt by the close message and waits for its process.
  void Close(HWND h, HANDLE process) {
    ASSERT_TRUE(PostMessageW(h, kClose, 0, 0));
    ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(h));
  }
  void SetLanguage(const std::u16string& key, const char16_t* value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::u16string v = value;
    RegSetValueExW(k, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2));
    RegCloseKey(k);
  }

  std::string shots_;
  std::vector<PROCESS_INFORMATION> started_;
};

// The area of control 1001 in the left-to-right dialog's pictures (frame included).
const RECT kAnimationArea{32, 68, 280, 246};

// Under the sanitizers a frame's drawing and its picture take longer than the animation's step.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// The pictures that show a frame of the animation in `area` (its body colour is there) different
// from the one before: the animation's frames, without the pictures of a paint's earlier steps (a
// background alone) and of the other controls' painting.
std::vector<Picture> AnimationFrames(const std::vector<Picture>& shots, const RECT& area, uint32_t body) {
  std::vector<Picture> frames;
  for (const Picture& p : shots)
    if (p.Count(body, area) > 0 && (frames.empty() || p.Differs(frames.back(), area))) frames.push_back(p);
  return frames;
}

// The same for an animation that steps once a second: changes within half a second of a frame's
// first picture are that frame (its last state, at its first picture's time).
std::vector<Picture> SlowAnimationFrames(const std::vector<Picture>& shots, const RECT& area, uint32_t body) {
  std::vector<Picture> frames;
  for (const Picture& p : AnimationFrames(shots, area, body)) {
    if (!frames.empty() && p.ms - frames.back().ms < 500) {
      const uint64_t at = frames.back().ms;
      frames.back() = p;
      frames.back().ms = at;
    } else {
      frames.push_back(p);
    }
  }
  return frames;
}

TEST_F(PromptE2e, ADuplexJobStartsThePromptThroughTheDriver) {
  // The driver UI and the prompt share the language library, which carries the texts of both.
  Install(PAGES_ENGLISH_DLL, u"T7415enus.dll");
  Install(PAGES_BITMAP_DLL, u"T7415ResBmp.dll");
  // The job's start announced to the installed driver UI directly, as the system does, with the job
  // of a DEVMODE asking for two sides (2); printdoc's own path is the next test's.
  const std::u16string queue = u"TESSARO T7415 Series";
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(queue.c_str()), &printer, nullptr));
  const LONG size = DocumentPropertiesW(nullptr, printer, const_cast<LPWSTR>(queue.c_str()), nullptr, nullptr, 0);
  ASSERT_GT(size, 0);
  std::vector<BYTE> dm(static_cast<size_t>(size));
  auto* mode = reinterpret_cast<DEVMODEW*>(dm.data());
  ASSERT_EQ(DocumentPropertiesW(nullptr, printer, const_cast<LPWSTR>(queue.c_str()), mode, nullptr, DM_OUT_BUFFER),
            IDOK);
  ClosePrinter(printer);
  mode->dmDuplex = DMDUP_VERTICAL;
  PRINTER_DEFAULTSW defaults = {nullptr, mode, PRINTER_ACCESS_USE};
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(queue.c_str()), &printer, &defaults));
  DOC_INFO_1W doc = {const_cast<LPWSTR>(u"two-sided"), nullptr, nullptr};
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(job, 0u);
  HMODULE ui = LoadLibraryW((std::u16string(kDrivers) + u"\\Wendrix.dll").c_str());
  ASSERT_NE(ui, nullptr);
  using DocumentEventFn = INT(WINAPI*)(HANDLE, HDC, INT, ULONG, PVOID, ULONG, PVOID);
  auto event = reinterpret_cast<DocumentEventFn>(GetProcAddress(ui, "DrvDocumentEvent"));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event(printer, nullptr, DOCUMENTEVENT_STARTDOCPOST, sizeof(job), &job, 0, nullptr),
            DOCUMENTEVENT_SUCCESS);
  EndDocPrinter(printer);
  ClosePrinter(printer);
  FreeLibrary(ui);
  HWND h = WaitForPrompt();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Title(h), u"Manual two-sided printing");
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(Prompts().size(), 1u);
  Sleep(kSlowBuild ? 30000 : 14500);  // more than one round of the animation
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, PidOf(h));
  ASSERT_NE(process, nullptr);
  const DWORD pid = PidOf(h);
  Close(h, process);
  CloseHandle(process);

  const std::vector<Picture> shots = AnimationFrames(Shots(pid), kAnimationArea, kBody132);
  ASSERT_GE(shots.size(), 128u);
  size_t first = 0;  // the first picture showing the animation
  while (first < shots.size() && shots[first].Count(kBody132, kAnimationArea) == 0) ++first;
  ASSERT_LT(first + 126, shots.size());
  for (size_t i = first + 1; i <= first + 126; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(shots[i].Differs(shots[i - 1], kAnimationArea));
    // A picture's time is when it was written, some milliseconds after the frame was drawn, and
    // far more on a loaded machine, so one gap tells little; ten frames take their ten waits of
    // 100 ms, short only by one picture's lateness.
    if (i >= first + 10) {
      EXPECT_GE(shots[i].ms - shots[i - 10].ms + (kSlowBuild ? 300u : 150u), 1000u);
    }
  }
  // After a round the first frame comes back, 126 waits of 100 ms after it. On a loaded machine two
  // frames can be written so close together that they count as one picture, so the first frame is
  // looked for rather than expected at an index.
  size_t back = first + 100;
  while (back < shots.size() && shots[back].Differs(shots[first], kAnimationArea)) ++back;
  ASSERT_LT(back, shots.size()) << "the first frame never came back";
  EXPECT_GE(back, first + 120);
  EXPECT_GE(shots[back].ms - shots[first].ms + 40, 12600u);
}

// The real path: printdoc makes a printer DC, whose document events reach the installed driver UI,
// which starts the prompt at the start of a two-sided job, and of no other.
TEST_F(PromptE2e, PrintdocStartsThePromptForATwoSidedJobOnly) {
  Install(PAGES_ENGLISH_DLL, u"T7415enus.dll");
  Install(PAGES_BITMAP_DLL, u"T7415ResBmp.dll");
  // printdoc's output goes to a file: the prompt it starts holds its standard handles as long as it
  // runs, and a pipe would not end before the prompt does.
  const std::string log = root() + "/printdoc.out";
  const std::string printdoc = "'" PRINTDOC "' --root '" + root() + "' --printer 'TESSARO T7415 Series' --test-page";
  auto run = [&](const std::string& extra, int* status) {
    Shell(printdoc + extra + " >'" + log + "'", status);
    return read_file(log);
  };
  int status = -1;
  std::string out = run("", &status);
  ASSERT_EQ(status, 0) << out;
  // A one-sided job: nothing is started (the prompt shows within a second or two when it is).
  Sleep(kSlowBuild ? 6000 : 3000);
  EXPECT_TRUE(Prompts().empty());

  out = run(" --duplex", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("printdoc: job "), std::string::npos) << out;
  HWND h = WaitForPrompt();
  ASSERT_NE(h, nullptr) << out;
  EXPECT_EQ(Title(h), u"Manual two-sided printing");
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(Prompts().size(), 1u);
  const DWORD pid = PidOf(h);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  // The driver name reached the prompt: this model's words play animation 132.
  bool shown = false;
  const uint64_t end = winp::clock_ms() + 20000;
  while (!shown && winp::clock_ms() < end) {
    for (const Picture& p : Shots(pid)) shown = shown || p.Count(kBody132, kAnimationArea) > 100;
    if (!shown) Sleep(100);
  }
  Close(h, process);
  CloseHandle(process);
  EXPECT_TRUE(shown) << "no picture shows the model's animation";
}

TEST_F(PromptE2e, TheModelWordsChooseTheAnimation) {
  struct Case {
    const char16_t* name;
    uint32_t body;
  };
  const Case cases[] = {
      {u"TESSARO T7415 Series", kBody132},
      {u"TESSARO TQ5816 Series", kBodyOther},
      {u"tessaro t7415 series", kBodyOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.name));
    HANDLE process = Start(c.name);
    HWND h = WaitForPrompt();
    ASSERT_NE(h, nullptr);
    const DWORD pid = PidOf(h);
    // The first picture that shows a printer of either animation.
    Picture shown;
    const uint64_t end = winp::clock_ms() + 20000;
    while (shown.w == 0 && winp::clock_ms() < end) {
      for (const Picture& p : Shots(pid))
        if (p.Count(kBody132, kAnimationArea) + p.Count(kBodyOther, kAnimationArea) > 100) {
          shown = p;
          break;
        }
      if (shown.w == 0) Sleep(100);
    }
    Close(h, process);
    ASSERT_GT(shown.w, 0) << "no picture shows the animation";
    EXPECT_GT(shown.Count(c.body, kAnimationArea), 100u);
    EXPECT_EQ(shown.Count(c.body == kBody132 ? kBodyOther : kBody132, kAnimationArea), 0u);
  }
}

TEST_F(PromptE2e, TheLanguageComesFromTheDriversKeyOrTheSystem) {
  struct Case {
    const char* name;
    const char16_t* registry;  // null: no value
    const char* locale;        // machine.conf, null: the default (English)
    const char16_t* title;
    bool right_to_left;
  };
  const Case cases[] = {
      {"Hebrew by the registry", u"Hebrew", nullptr, u"הדפסה דו-צדדית ידנית (עברית)", true},
      {"hebrew falls back to the system", u"hebrew", nullptr, u"Manual two-sided printing (English)", false},
      {"Spanish, traditional sort, is English", nullptr, "0x040A", u"Manual two-sided printing (English)", false},
      {"Spanish, modern sort", nullptr, "0x0C0A", u"Impresión manual a doble cara (español)", false},
      {"Arabic by the system", nullptr, "0x0401", u"الطباعة اليدوية على الوجهين (العربية)", true},
  };
  const std::u16string key = u"SOFTWARE\\TESSARO T7415 Series";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (c.registry) SetLanguage(key, c.registry);
    std::string conf = read_file(root() + "/machine.conf");
    std::string kept;
    std::stringstream in(conf);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("locale=", 0) != 0) kept += line + "\n";
    write_file(root() + "/machine.conf", kept + (c.locale ? std::string("locale=") + c.locale + "\n" : ""));
    HANDLE process = Start(u"TESSARO T7415 Series");
    HWND h = WaitForPrompt();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Title(h), c.title);
    const DWORD ex = PublishedExStyle(h);
    EXPECT_EQ((ex & WS_EX_LAYOUTRTL) != 0, c.right_to_left) << std::hex << ex;
    DWORD pid = PidOf(h);
    if (c.right_to_left) Sleep(3500);  // the frames change once a second
    Close(h, process);
    if (c.right_to_left) {
      std::vector<Picture> all = Shots(pid);
      ASSERT_FALSE(all.empty());
      // Mirrored: the animation lies as far from the right edge as it lies from the left otherwise.
      const LONG w = LONG(all.front().w);
      const std::vector<Picture> shots =
          SlowAnimationFrames(all, RECT{w - kAnimationArea.right, kAnimationArea.top, w - kAnimationArea.left,
                                        kAnimationArea.bottom}, kBody132);
      ASSERT_GE(shots.size(), 3u);
      size_t changes = 0;
      // The paint draws the first frame at once; the timer's frames follow a second apart.
      for (size_t i = 2; i < shots.size(); ++i) {
        EXPECT_GE(shots[i].ms - shots[i - 1].ms, 900u) << i;
        ++changes;
      }
      EXPECT_GE(changes, 2u);
    }
  }
}

TEST_F(PromptE2e, ALongDriverNameReadsTheKeyCutAt63Characters) {
  const std::u16string name = u"TESSARO T7415 Series with a driver name far longer than fifty-four";
  ASSERT_GT(name.size(), 54u);
  SetLanguage(u"SOFTWARE\\" + name.substr(0, 54), u"German");
  HANDLE process = Start(name);
  HWND h = WaitForPrompt();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Title(h), u"Manueller beidseitiger Druck (Deutsch)");
  Close(h, process);
}

TEST_F(PromptE2e, ASecondStartBringsTheFirstForwardAndEnds) {
  HANDLE first = Start(u"TESSARO T7415 Series");
  HWND h = WaitForPrompt();
  ASSERT_NE(h, nullptr);
  ShowWindow(h, SW_MINIMIZE);
  const uint64_t until = winp::clock_ms() + 5000;
  while (!IsIconic(h) && winp::clock_ms() < until) Sleep(20);
  ASSERT_TRUE(IsIconic(h));
  HANDLE second = Start(u"TESSARO T7415 Series");
  ASSERT_EQ(WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(Prompts().size(), 1u);
  const uint64_t shown = winp::clock_ms() + 5000;
  while (IsIconic(h) && winp::clock_ms() < shown) Sleep(20);
  EXPECT_FALSE(IsIconic(h)) << "shown normally again";
  Close(h, first);
}

TEST_F(PromptE2e, NoLibraryOrNoDriverNameEndsWithoutAWindow) {
  // An empty command line: the library is loaded, then the prompt ends.
  HANDLE empty = Start(u"");
  ASSERT_EQ(WaitForSingleObject(empty, 20000), WAIT_OBJECT_0);
  // No library for the language asked for.
  fs::remove(host(std::u16string(kDrivers) + u"\\T7415enus.dll"));
  HANDLE missing = Start(u"TESSARO T7415 Series");
  ASSERT_EQ(WaitForSingleObject(missing, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(Prompts().empty());
  EXPECT_FALSE(fs::exists(shots_) && !fs::is_empty(shots_)) << "no window was ever shown";
}

}  // namespace
