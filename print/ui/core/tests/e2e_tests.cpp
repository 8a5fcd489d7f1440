// The driver UI library installed as a printer's driver UI, driven through the stand-in spooler
// the way the spooler, the renderer and applications use it.
#include "entry_test.h"

#include "settings_stores.h"
#include "ui_helpers.h"

#include <win/winddiui.h>

#include <fstream>
#include <iterator>

namespace {

using PrinterEventFn = BOOL(WINAPI*)(LPWSTR, INT, DWORD, LPARAM);
using DocumentEventFn = INT(WINAPI*)(HANDLE, HDC, INT, ULONG, PVOID, ULONG, PVOID);
using QueryPrintFn = BOOL(WINAPI*)(PDEVQUERYPRINT_INFO);
using CapabilitiesFn = DWORD(WINAPI*)(HANDLE, LPWSTR, WORD, void*, PDEVMODEW);

class WendrixE2eTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    const std::u16string dir = winp::printer_driver_dir() + u"\\3";
    const std::string host_dir = host(dir);
    std::filesystem::create_directories(host_dir);
    auto put = [&](const char* file, const char* as) {
      std::filesystem::copy_file(file, host_dir + "/" + as, std::filesystem::copy_options::overwrite_existing);
    };
    put(WENDRIX_DLL, "Wendrix.dll");
    put(ENTRY_LANGUAGE_DLL, "T7415enus.dll");
    put(ENTRY_BITMAP_DLL, "T7415ResBmp.dll");
    put(PROMPT_RECORDER, "T7415Ovidra.exe");
    // Nothing may come from the test program's folder: the library finds its files beside itself.
    uninstall("T7415enus.dll");
    uninstall("T7415ResBmp.dll");
    printer_ = add_printer();
    ui_ = LoadLibraryW((dir + u"\\Wendrix.dll").c_str());
    ASSERT_NE(ui_, nullptr);
  }
  void TearDown() override {
    // The spooler loads and frees the library for each DocumentPropertiesW.
    if (ui_) FreeLibrary(ui_);
    EntryTest::TearDown();
  }
  template <typename Fn>
  Fn get(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(ui_, name));
  }

  HANDLE printer_ = nullptr;
  HMODULE ui_ = nullptr;
};

TEST_F(WendrixE2eTest, ExportsTheDriverUiInterfaceOnly) {
  for (const char* name : {"DllMain", "DllCanUnloadNow", "DrvDocumentPropertySheets", "DrvDevicePropertySheets",
                           "DevQueryPrintEx", "DrvConvertDevMode", "DrvDeviceCapabilities", "DrvUpgradePrinter",
                           "DrvDriverEvent", "DrvPrinterEvent", "DrvDocumentEvent", "MxdcGetPDEVAdjustment"})
    EXPECT_NE(GetProcAddress(ui_, name), nullptr) << name;
  for (const char* name : {"CreateUiContext", "GetDevmodeNoUi", "MergeDevmode", "SetDefaultDevmode",
                           "StartDuplexPrompt", "PrepareSettingsFile", "LoadResourceString"})
    EXPECT_EQ(GetProcAddress(ui_, name), nullptr) << name;
}

TEST_F(WendrixE2eTest, PrinterSetUpThenRendererDefaultThenDuplexJob) {
  // The spooler initialises the new printer: the user's value and the printer's default.
  auto printer_event = get<PrinterEventFn>("DrvPrinterEvent");
  ASSERT_NE(printer_event, nullptr);
  ASSERT_TRUE(printer_event(const_cast<LPWSTR>(kPrinterName), PRINTER_EVENT_INITIALIZE, 0, 0));
  WCHAR user[32];
  GetUserNameSuffix(user);
  std::vector<BYTE> stored = printer_data(printer_, u"PrivateDevmodeData" + std::u16string(user));
  ASSERT_EQ(stored.size(), 5068u);
  EXPECT_EQ(default_devmode(printer_), stored);
  EXPECT_EQ(as_record(stored)->priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
  EXPECT_EQ(U16(as_record(stored)->dm.dmDeviceName), kDriverName);
  EXPECT_EQ(U16(as_record(stored)->priv.FavoriteName), u"Factory defaults");

  // The renderer, enabled without a DEVMODE, asks for the printer's default: size, then fetch.
  LONG size = DocumentPropertiesW(nullptr, printer_, nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(size, 5068);
  std::vector<BYTE> dm(static_cast<size_t>(size), 0xCC);
  ASSERT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(dm.data()), nullptr,
                                DM_OUT_BUFFER),
            1);
  const DriverDevmode* r = as_record(dm);
  EXPECT_EQ(r->dm.dmSpecVersion, 0x0401);
  EXPECT_EQ(r->dm.dmDriverVersion, 0x0600);
  EXPECT_EQ(r->dm.dmSize, 220);
  EXPECT_EQ(r->dm.dmDriverExtra, 4848);
  EXPECT_EQ(r->dm.dmFields, 0xBF1Fu);
  EXPECT_EQ(r->priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
  EXPECT_EQ(U16(r->dm.dmDeviceName), kDriverName);
  EXPECT_EQ(r->dm.dmDuplex, DMDUP_SIMPLEX);
  // What the spooler hands back is the stored default with the custom papers cleared.
  std::vector<BYTE> expect = stored;
  std::memset(as_record(expect)->priv.CustomPaperSize, 0, sizeof(PrivateDevmode::CustomPaperSize));
  EXPECT_EQ(dm, expect);

  // The spooler checks the job's DEVMODE before printing it.
  auto query = get<QueryPrintFn>("DevQueryPrintEx");
  DEVQUERYPRINT_INFO check{};
  check.cbSize = sizeof check;
  check.Level = 1;
  check.hPrinter = printer_;
  check.pDevMode = reinterpret_cast<DEVMODEW*>(dm.data());
  EXPECT_TRUE(query(&check));

  // A two-sided job: at its start the document event starts the prompt with the driver name.
  as_record(dm)->dm.dmDuplex = DMDUP_VERTICAL;
  PRINTER_DEFAULTSW d = {nullptr, reinterpret_cast<DEVMODEW*>(dm.data()), PRINTER_ACCESS_USE};
  HANDLE app = nullptr;
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(kPrinterName), &app, &d));
  open_.push_back(app);
  DOC_INFO_1W doc = {const_cast<LPWSTR>(u"two-sided letter"), nullptr, nullptr};
  DWORD job = StartDocPrinterW(app, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(job, 0u);
  auto document_event = get<DocumentEventFn>("DrvDocumentEvent");
  EXPECT_EQ(document_event(app, nullptr, DOCUMENTEVENT_STARTDOCPOST, sizeof(job), &job, 0, nullptr), 1);

  std::vector<std::string> starts = prompt_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const std::string exe = "C:\\Windows\\System32\\spool\\drivers\\x64\\3\\T7415Ovidra.exe";
  EXPECT_EQ(starts[0], exe + "\t\"" + exe + "\" TESSARO T7415 Series");
}

TEST_F(WendrixE2eTest, SpoolerCallsAfterTheLibraryWasFreed) {
  ASSERT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, nullptr, nullptr, 0), 5068);
  std::vector<BYTE> dm(5068);
  ASSERT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(dm.data()), nullptr,
                                DM_OUT_BUFFER),
            1);
  const std::string file = host(winp::printer_driver_dir() + u"\\3\\Wendrix.dll");
  auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return all.find(file) != std::string::npos;
  };
  EXPECT_TRUE(mapped());
  FreeLibrary(ui_);
  ui_ = nullptr;
  // The last reference is gone, so the library is unloaded, and with it the handler it added for
  // root switches: a switch must not call into the freed code.
  EXPECT_FALSE(mapped());
  winp::root_reset();
  EXPECT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(dm.data()), nullptr,
                                DM_OUT_BUFFER),
            1);
  EXPECT_EQ(as_record(dm)->priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
}

TEST_F(WendrixE2eTest, PapersWithCustomPapersOfTheSettingsFile) {
  CustomPaperStore store;
  ASSERT_TRUE(store.Prepare());
  CustomPaperRecord poster{};
  poster.Width = 4960;
  poster.Length = 7015;
  lstrcpynW(poster.Name, u"Poster", 25);
  poster.PaperCode = 288;
  CustomPaperRecord ticket{};
  ticket.Width = 2362;
  ticket.Length = 4724;
  lstrcpynW(ticket.Name, u"Ticket", 25);
  ticket.PaperCode = 289;
  ASSERT_EQ(store.Add(u"Poster", &poster, sizeof(poster)), 1);
  ASSERT_EQ(store.Add(u"Ticket", &ticket, sizeof(ticket)), 1);

  auto caps = get<CapabilitiesFn>("DrvDeviceCapabilities");
  ASSERT_NE(caps, nullptr);
  LPWSTR device = const_cast<LPWSTR>(kDriverName);
  ASSERT_EQ(caps(printer_, device, DC_PAPERS, nullptr, nullptr), 30u);
  std::vector<WORD> codes(30);
  ASSERT_EQ(caps(printer_, device, DC_PAPERS, codes.data(), nullptr), 30u);
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 9);
  EXPECT_EQ(codes[27], 280);
  EXPECT_EQ(codes[28], 288);
  EXPECT_EQ(codes[29], 289);

  ASSERT_EQ(caps(printer_, device, DC_PAPERNAMES, nullptr, nullptr), 30u);
  std::vector<WCHAR> names(30 * 64);
  ASSERT_EQ(caps(printer_, device, DC_PAPERNAMES, names.data(), nullptr), 30u);
  EXPECT_EQ(U16(&names[0]), u"Letter paper");
  EXPECT_EQ(U16(&names[1 * 64]), u"A4 paper");
  EXPECT_EQ(U16(&names[28 * 64]), u"Poster (210 x 297mm)");
  EXPECT_EQ(U16(&names[29 * 64]), u"Ticket (100 x 200mm)");
}

}  // namespace
