// The document sheet over an application's DEVMODE of any content, with stored custom paper
// records of any content: every page is activated and drawn, the owner-drawn lists are dropped so
// each of their items is drawn, and the custom paper and advanced dialogs are opened and left.
// Whatever the input, the sheet comes up and ends by Cancel, or the driver refuses it, with no
// fault the address sanitizer sees on the way.
//
// Input: the DEVMODE (5068 bytes, zeros past the input's end), then 72-byte custom paper records,
// stored in the settings file under their own names (bounded; "paper N" when a name is empty).
#include <win/kernel.h>
#include <win/spool.h>
#include <win/user.h>
#include <winp/base.h>
#include <winp/spool.h>
#include <winp/ui.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_devmode.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "settings_file.h"
#include "settings_stores.h"

namespace {

constexpr char16_t kDriver[] = u"TESSARO T7415 Series";
constexpr size_t kMaxRecords = 24;

// The steps every input plays. A step may fail (a page that refuses to be left, a dialog that
// does not open): the rest still play, and the last Cancel ends whatever is up.
constexpr char kSteps[] =
    "wait 1\n"
    "activate 1\n"
    "wait 1\n"
    "activate 2\n"
    "click 1044\n"
    "wait 1\n"
    "click 1044\n"
    "click 1046\n"
    "wait 1\n"
    "click 1046\n"
    "click 1413\n"
    "wait 1\n"
    "cancel\n"
    "activate 1\n"
    "click 1407\n"
    "wait 1\n"
    "cancel\n"
    "activate 0\n"
    "wait 1\n"
    "cancel\n";

void NoReport(const std::string&) {}

struct Sheet {
  HANDLE printer = nullptr;
  std::string settings;  // the settings file's host path
  std::vector<winp::ui::Step> steps;
};

std::string HostOf(const std::u16string& win) {
  winp::MappedPath m;
  FUZZ_CHECK(winp::map_path(win, m) == 0);
  return m.host;
}

// A root with the driver UI and the pages' fixture libraries in the driver folder, and a printer.
const Sheet& sheet() {
  static const Sheet* s = [] {
    ::setenv("WINUI_BOXES", "unattended", 1);
    winp::fuzz::root();
    auto* out = new Sheet;
    const std::string dir = HostOf(winp::printer_driver_dir() + u"\\3");
    std::filesystem::create_directories(dir);
    auto put = [&](const char* file, const char* as) {
      std::filesystem::copy_file(file, dir + "/" + as, std::filesystem::copy_options::overwrite_existing);
    };
    put(WENDRIX_DLL, "Wendrix.dll");
    put(PAGES_ENGLISH_DLL, "T7415enus.dll");
    put(PAGES_BITMAP_DLL, "T7415ResBmp.dll");
    // Held for the process: the fuzzer's coverage counters of a library must not be unloaded
    // between inputs.
    const std::u16string win = winp::printer_driver_dir() + u"\\3\\";
    for (const char16_t* file : {u"Wendrix.dll", u"T7415enus.dll", u"T7415ResBmp.dll"})
      FUZZ_CHECK(LoadLibraryW(reinterpret_cast<LPCWSTR>((win + file).c_str())) != nullptr);
    winp::DriverSetup d;
    d.name = kDriver;
    d.driver_file = u"Pellory.dll";
    d.config_file = u"Wendrix.dll";
    FUZZ_CHECK(winp::add_printer_driver(d) == 0);
    winp::PrinterSetup p;
    p.name = kDriver;
    p.driver = kDriver;
    FUZZ_CHECK(winp::add_printer(p) == 0);
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    std::u16string name = kDriver;
    FUZZ_CHECK(OpenPrinterW(name.data(), &out->printer, &all));
    WCHAR path[SETTINGS_PATH_CHARS];
    FUZZ_CHECK(SettingsFileAccess().GetSettingsFilePath(path));
    out->settings = HostOf(path);
    std::string why;
    FUZZ_CHECK(winp::ui::parse_steps(kSteps, out->steps, &why));
    winp::ui::on_step_failure(NoReport);
    return out;
  }();
  return *s;
}

// The records after the DEVMODE, each under its own name as far as it is one.
void StoreRecords(const uint8_t* data, size_t size) {
  CustomPaperStore store;
  FUZZ_CHECK(store.Prepare());
  for (size_t i = 0; i < kMaxRecords && (i + 1) * sizeof(CustomPaperRecord) <= size; ++i) {
    CustomPaperRecord r;
    std::memcpy(&r, data + i * sizeof r, sizeof r);
    WCHAR key[32] = {};
    size_t n = 0;
    while (n < 24 && r.Name[n]) key[n] = r.Name[n], ++n;
    if (n == 0) {
      const std::string made = "paper " + std::to_string(i);
      for (size_t k = 0; k < made.size(); ++k) key[k] = WCHAR(made[k]);
    }
    store.Add(key, &r, sizeof r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const Sheet& s = sheet();
  std::error_code ec;
  std::filesystem::remove(s.settings, ec);
  std::vector<BYTE> in(DRIVER_DEVMODE_SIZE, 0);
  std::memcpy(in.data(), data, std::min(size, in.size()));
  if (size > in.size()) StoreRecords(data + in.size(), size - in.size());

  std::vector<BYTE> out(DRIVER_DEVMODE_SIZE, 0xEE);
  winp::ui::clear_steps();
  winp::ui::clear_message_boxes();
  winp::ui::queue_steps(s.steps);
  std::u16string name = kDriver;
  const LONG answer = DocumentPropertiesW(nullptr, s.printer, name.data(), reinterpret_cast<DEVMODEW*>(out.data()),
                                          reinterpret_cast<DEVMODEW*>(in.data()),
                                          DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER);
  winp::ui::clear_steps();
  winp::ui::clear_message_boxes();
  // The input is refused as a whole or the sheet came up and was cancelled.
  FUZZ_CHECK(answer == IDCANCEL || answer < 0);
  return 0;
}
