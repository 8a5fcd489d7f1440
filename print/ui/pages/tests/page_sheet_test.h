// A staged machine root with the driver UI and the pages' fixture libraries installed, and the
// document sheet shown through DocumentPropertiesW and driven by the window layer's steps.
#pragma once

#include "driver_devmode.h"
#include "fixture_picture.h"
#include "settings_stores.h"

#include <png.h>
#include <ui_test.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>
#include <winp/ui.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline constexpr char16_t kSheetPrinter[] = u"TESSARO T7415 Series";
// Where the installer puts the driver UI and its language and bitmap libraries.
inline constexpr char16_t kDriverFolder[] = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
// What the caller's buffer holds before the sheet: a sheet that writes nothing leaves it so.
inline constexpr BYTE kUntouched = 0xAB;

// Locales of machine.conf (they choose the language too): a Letter country and an A4 one.
inline constexpr int kUnitedStates = 1033, kUnitedKingdom = 2057;

// For comparing with UTF-8 literals and for messages.
inline std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Steps that take an edit's text back from its end, one key at a time (the layer's edits have no
// selecting keys).
inline std::string EraseSteps(int id, int keys) {
  std::string s = "key " + std::to_string(id) + " end\n";
  for (int i = 0; i < keys; ++i) s += "key " + std::to_string(id) + " back\n";
  return s;
}

// The watermarks of the settings file's store, in its order.
inline std::vector<WatermarkRecord> StoredWatermarks() {
  std::vector<WatermarkRecord> out;
  WatermarkStore store;
  NameList* names = CreateNameList();
  const int n = store.List(names->names, names->count);
  for (int i = 0; i < n; ++i) {
    WatermarkRecord r{};
    if (store.Get(names->names[i], &r, sizeof r)) out.push_back(r);
  }
  FreeNameList(names);
  return out;
}

// A step failure outside the sheets that expect them fails the test.
inline void FailSheetStep(const std::string& why) { ADD_FAILURE() << "window step: " << why; }

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00BBGGRR, top row first
  uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;
    return rgb[size_t(y) * width + x];
  }
};

// The page window of the sheet that is up: the child dialog holding both controls.
inline HWND FindPage(int control, int other) {
  struct Search {
    int a, b;
    HWND found;
  } search{control, other, nullptr};
  EnumWindows(
      [](HWND top, LPARAM p) -> BOOL {
        EnumChildWindows(
            top,
            [](HWND child, LPARAM q) -> BOOL {
              auto* s = reinterpret_cast<Search*>(q);
              if (GetDlgItem(child, s->a) && GetDlgItem(child, s->b)) {
                s->found = child;
                return FALSE;
              }
              return TRUE;
            },
            p);
        return reinterpret_cast<Search*>(p)->found == nullptr;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Messages posted to a page once it is up, from another thread: commands for controls the page
// keeps disabled (a keyboard accelerator or another program can still send them).
struct Posted {
  int control;  // 0: the page itself
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
class PagePoster {
 public:
  PagePoster(int control, int other, std::vector<Posted> messages)
      : thread_([this, control, other, messages] {
          for (int i = 0; i < 2500 && !posted_; ++i) {
            if (HWND page = FindPage(control, other)) {
              for (const Posted& m : messages) {
                HWND to = m.control ? GetDlgItem(page, m.control) : page;
                LPARAM l = m.lparam == -1 ? reinterpret_cast<LPARAM>(GetDlgItem(page, LOWORD(m.wparam))) : m.lparam;
                PostMessageW(to, m.message, m.wparam, l);
              }
              posted_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PagePoster() { join(); }
  bool join() {
    if (thread_.joinable()) thread_.join();
    return posted_;
  }

 private:
  std::atomic<bool> posted_{false};
  std::thread thread_;
};

class PageSheetTest : public winp::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    stage(locale(), language());
  }
  virtual int locale() const { return kUnitedKingdom; }
  virtual const char* language() const { return "English"; }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    UiTest::TearDown();
  }

  // winstage lays the driver UI out as the installer would; the language and bitmap libraries go
  // where the installer puts the real ones.
  void stage(int locale, const char* language = "English") {
    const std::string manifest = root() + "/../" + std::filesystem::path(root()).filename().string() + ".manifest";
    {
      std::ifstream in(MANIFEST);
      std::ofstream out(manifest);
      std::string line;
      while (std::getline(in, line))
        if (line.find("\tWendrix.dll\t") != std::string::npos) out << line << "\n";
    }
    const std::string command = std::string("'") + WINSTAGE + "' --root '" + root() + "' --description '" +
                                STAGE_DESCRIPTION + "' --manifest '" + manifest + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(manifest);
    std::string conf = read_file(root() + "/machine.conf");
    size_t at = conf.find("locale=");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, conf.find('\n', at) - at, "locale=" + std::to_string(locale));
    write_file(root() + "/machine.conf", conf);
    winp::root_reset();
    install_language(language);
    const std::string drivers = host(kDriverFolder) + "/";
    ASSERT_TRUE(exists(drivers + "Wendrix.dll")) << drivers;
    std::u16string name = kSheetPrinter;
    ASSERT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
  }
  // The language library (with the bitmap library it uses) where the installer puts it, chosen
  // for the driver unless English; what is installed already stays.
  void install_language(const std::string& language) {
    const std::string drivers = host(kDriverFolder) + "/";
    if (language == "Russian") {
      copy(PAGES_RUSSIAN_DLL, drivers + "T7415ru.dll");
      copy(PAGES_BITMAP_DLL, drivers + "T7415ResBmp.dll");
    } else if (language == "Arabic") {
      copy(PAGES_ARABIC_DLL, drivers + "T7415ar.dll");  // its own bitmap library
    } else {
      copy(PAGES_ENGLISH_DLL, drivers + "T7415enus.dll");
      copy(PAGES_BITMAP_DLL, drivers + "T7415ResBmp.dll");
    }
    if (language != "English") set_language(language);
  }
  // A file of the driver folder, as a Windows path.
  static std::u16string driver_file(const std::u16string& name) { return kDriverFolder + (u"\\" + name); }
  // The strings of the English language library.
  static std::map<UINT, std::u16string> english_strings(std::initializer_list<UINT> ids) {
    std::map<UINT, std::u16string> out;
    HMODULE library = LoadLibraryW(driver_file(u"T7415enus.dll").c_str());
    EXPECT_NE(library, nullptr);
    if (!library) return out;
    for (UINT id : ids) {
      WCHAR text[512] = {};
      LoadStringW(library, id, text, 512);
      out[id] = text;
    }
    FreeLibrary(library);
    return out;
  }
  // Another printer of the driver added, `setup.driver` aside, and opened as printer_ from now on:
  // with `access`, or the default access when 0.
  void use_printer(winp::PrinterSetup setup, DWORD access = 0) {
    setup.driver = kSheetPrinter;
    ASSERT_EQ(winp::add_printer(setup), 0u);
    ClosePrinter(printer_);
    printer_ = nullptr;
    PRINTER_DEFAULTSW asked = {nullptr, nullptr, access};
    ASSERT_TRUE(OpenPrinterW(setup.name.data(), &printer_, access ? &asked : nullptr));
  }
  // A library the driver may have loaded is not written over.
  static void copy(const char* from, const std::string& to) {
    if (!std::filesystem::exists(to)) std::filesystem::copy_file(from, to);
  }
  void set_language(const std::string& language) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TESSARO T7415 Series", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string value(language.begin(), language.end());
    RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }

  // The printer's default settings as the driver gives them without a sheet.
  std::vector<BYTE> defaults() {
    std::vector<BYTE> dm(sizeof(DriverDevmode), 0);
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(dm.data()), nullptr,
                                  DM_OUT_BUFFER),
              IDOK)
        << GetLastError() << " " << debug_output();
    return dm;
  }
  // The sheet over `in` (the defaults when empty), played by `script`, with the `more` flags; the
  // answer, with the settings the caller got in out_.
  LONG prompt(const std::string& script, std::vector<BYTE> in = {}, DWORD more = 0) {
    if (in.empty()) in = defaults();
    in_ = in;
    out_.assign(sizeof(DriverDevmode), kUntouched);
    steps(script);
    LONG answer = DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(out_.data()),
                                      reinterpret_cast<DEVMODEW*>(in_.data()),
                                      DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER | more);
    EXPECT_EQ(winp::ui::steps_left(), 0u) << "steps left unplayed";
    // The queries' answers of this sheet; the queue starts empty for the next one.
    answered_ = answers();
    failed_ = failures();
    winp::ui::clear_steps();
    return answer;
  }
  // The sheet opened on its tab `tab`.
  LONG prompt_tab(int tab, const std::string& script, std::vector<BYTE> in = {}, DWORD more = 0) {
    return prompt("activate " + std::to_string(tab) + "\n" + script, std::move(in), more);
  }
  // A sheet whose steps are meant to fail: its failures are kept in failed_ instead of failing the
  // test; the sheets after it fail the test again.
  LONG prompt_refused(const std::string& script, std::vector<BYTE> in = {}) {
    winp::ui::on_step_failure([](const std::string&) {});
    const LONG answer = prompt(script, std::move(in));
    winp::ui::on_step_failure(FailSheetStep);
    return answer;
  }
  // The answers of the last sheet's queries, in order.
  std::vector<winp::ui::QueryAnswer> answered_;
  // Those of its rect queries.
  std::vector<winp::ui::QueryAnswer> rects() const {
    std::vector<winp::ui::QueryAnswer> r;
    for (const auto& a : answered_)
      if (a.verb == winp::ui::Step::q_rect) r.push_back(a);
    return r;
  }
  // The steps of the last sheet that failed (only kept after expect_failures or prompt_refused).
  std::vector<std::string> failed_;
  const DriverDevmode& out() const { return *reinterpret_cast<const DriverDevmode*>(out_.data()); }
  static DriverDevmode& as_settings(std::vector<BYTE>& dm) { return *reinterpret_cast<DriverDevmode*>(dm.data()); }

  // The answers of the queries, by line.
  std::map<int, std::u16string> answer_lines() const {
    std::map<int, std::u16string> m;
    for (const auto& a : answers()) m[a.line] = a.value;
    return m;
  }
  // The message boxes shown, as caption: text.
  static std::vector<winp::ui::BoxRecord> boxes() { return winp::ui::message_boxes(); }
  static std::vector<std::string> box_texts() {
    std::vector<std::string> out;
    for (const auto& b : boxes()) out.push_back(Utf8(b.text));
    return out;
  }
  // The help topics asked for so far, in order.
  std::vector<std::string> help_topics() const {
    std::ifstream in(root() + "/shell/help.log");
    std::vector<std::string> topics;
    for (std::string line; std::getline(in, line);) topics.push_back(line.substr(line.rfind('\t') + 1));
    return topics;
  }

  // A snapshot the steps wrote, checked with pngcheck, kept with the test output and read back.
  Picture keep_picture(const std::u16string& windows_path) {
    const std::string file = host(windows_path);
    Picture p;
    EXPECT_TRUE(exists(file)) << file;
    if (!exists(file)) return p;
    EXPECT_EQ(std::system(("pngcheck -q '" + file + "' > /dev/null").c_str()), 0) << file;
    std::filesystem::create_directories(PAGES_PNG_DIR);
    const std::string name = file.substr(file.rfind('/') + 1);
    std::filesystem::copy_file(file, std::string(PAGES_PNG_DIR) + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const bool begun = png_image_begin_read_from_file(&image, file.c_str()) != 0;
    EXPECT_TRUE(begun) << file;
    if (!begun) return p;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) != 0;
    EXPECT_TRUE(read) << file;
    if (!read) return p;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    for (size_t i = 0; i + 2 < bytes.size(); i += 3)
      p.rgb.push_back(bytes[i] | (bytes[i + 1] << 8) | (uint32_t(bytes[i + 2]) << 16));
    return p;
  }
  // "left top right bottom" of a rect query.
  static RECT parse_rect(const std::u16string& text) {
    std::istringstream in(std::string(text.begin(), text.end()));
    RECT r{};
    in >> r.left >> r.top >> r.right >> r.bottom;
    return r;
  }
  // How many pixels of the control's rectangle (in the snapshot of `window`) have `colour`.
  static int count_colour(const Picture& p, const RECT& window, const RECT& control, uint32_t colour) {
    int n = 0;
    for (int y = control.top; y < control.bottom; ++y)
      for (int x = control.left; x < control.right; ++x) n += p.at(x - window.left, y - window.top) == colour;
    return n;
  }

  HANDLE printer_ = nullptr;
  std::vector<BYTE> in_, out_;
};
