// The UI context, the call without a sheet and the library's process-wide state.
#include "entry_test.h"

#include "entry_points.h"
#include "framework.h"
#include "language.h"

#include <win/resource.h>
#include <win/winddiui.h>
#include <winp/propsheet.h>

#include <sys/wait.h>

#include <cstdlib>

namespace {

// Checks how a UI context is put together and what the calls built on it return. CreateUiContext
// begins with the driver's defaults, keeps a saved copy of that state, then merges the printer's
// default DEVMODE and last the caller's record. GetDevmodeNoUi either answers with a size or goes
// through such a context and copies the result out. The remaining cases cover the sheet exports
// with no pages registered and the state shared by the whole process. Contexts created here are
// released by the test, and cases that alter shared tables or libraries have to put them back if
// later steps rely on them.
class UiContextTest : public EntryTest {};

TEST_F(UiContextTest, MergesPrinterDefaultThenCallerDevmode) {
  // The printer's default turns the page, asks for copies and sets a private field.
  std::vector<BYTE> def = fresh_record();
  as_record(def)->dm.dmOrientation = DMORIENT_LANDSCAPE;
  as_record(def)->dm.dmCopies = 4;
  as_record(def)->priv.Negative = 1;
  // An empty name is merged in on purpose, so that the check further down proves that the name is
  // filled in after the merge and not merely left from the defaults.
  as_record(def)->priv.FavoriteName[0] = 0;
  HANDLE printer = add_printer(kPrinterName, PRINTER_ATTRIBUTE_LOCAL, def);
  UiContext* c = CreateUiContext(printer, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->printer, printer);
  // These pointers must aim into this very context. A plain copy of the structure would leave them
  // pointing into the source, which is why the saved copy gets the same check below.
  EXPECT_EQ(c->priv, &c->settings.priv);
  EXPECT_EQ(c->pub, &c->settings.dm);
  EXPECT_EQ(U16(c->driver_name), kDriverName);
  EXPECT_EQ(U16(GetCurrentDriverName()), kDriverName);
  EXPECT_EQ(U16(c->settings.dm.dmDeviceName), kDriverName);
  EXPECT_EQ(c->settings.dm.dmOrientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(c->settings.dm.dmCopies, 4);
  EXPECT_EQ(c->settings.priv.Negative, 1);
  EXPECT_EQ(c->settings.priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
  // The merged default carried an empty favourite name: the language library's string 202 fills it.
  EXPECT_EQ(U16(c->settings.priv.FavoriteName), u"Factory defaults");
  // The slot ties a field name to its byte offset in PrivateDevmode, so moving a field or a slot
  // without the other breaks access by name.
  EXPECT_STREQ(c->fields.slots[6].name, "MultipleUp");
  EXPECT_EQ(c->fields.slots[6].offset, offsetof(PrivateDevmode, MultipleUp));
  EXPECT_EQ(c->network_printer, 0);
  EXPECT_EQ(c->last_page, 0);
  EXPECT_NE(c->language, nullptr);
  EXPECT_NE(c->bitmaps, nullptr);
  EXPECT_NE(c->bitmaps, c->language);
  // In the live context the custom paper records are cleared, while the saved copy still has
  // "Custom 1" in its first record.
  const std::vector<BYTE> zero(sizeof(c->settings.priv.CustomPaperSize), 0);
  EXPECT_EQ(std::memcmp(c->settings.priv.CustomPaperSize, zero.data(), zero.size()), 0);

  // The saved copy is the context as its defaults left it: custom paper records still in place,
  // nothing merged yet, its pointers into itself.
  const UiContext* saved = SavedUiContext();
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->priv, &saved->settings.priv);
  EXPECT_EQ(saved->pub, &saved->settings.dm);
  EXPECT_EQ(saved->settings.dm.dmCopies, 1);
  EXPECT_EQ(saved->settings.dm.dmOrientation, DMORIENT_PORTRAIT);
  EXPECT_EQ(U16(saved->settings.priv.CustomPaperSize[0].Name), u"Custom 1");
  EXPECT_EQ(U16(saved->settings.priv.FavoriteName), u"Factory defaults");
  ReleaseUiContext(c);

  // The caller's record is merged last: its public settings and its whole private part win.
  std::vector<BYTE> in = fresh_record();
  as_record(in)->dm.dmCopies = 7;
  as_record(in)->priv.Mirror = 1;
  c = CreateUiContext(printer, &as_record(in)->dm);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->settings.dm.dmCopies, 7);
  EXPECT_EQ(c->settings.dm.dmOrientation, DMORIENT_PORTRAIT);
  EXPECT_EQ(c->settings.priv.Mirror, 1);
  // The printer default had set this to 1. The caller's private part replaces the merged one
  // entirely, so a field the caller left at 0 also overrides.
  EXPECT_EQ(c->settings.priv.Negative, 0);
  ReleaseUiContext(c);
}

// The network bit alone decides the flag; the shared bit beside it makes no difference. The field
// is compared with exactly 1, so storing the raw attribute bit would fail.
TEST_F(UiContextTest, NetworkFlagFollowsPrinterAttributes) {
  struct Case {
    const char16_t* printer;
    DWORD attributes;
    LONG network;
  } cases[] = {
      {u"Local one", PRINTER_ATTRIBUTE_LOCAL, 0},
      {u"Network one", PRINTER_ATTRIBUTE_NETWORK, 1},
      {u"Shared network one", PRINTER_ATTRIBUTE_NETWORK | PRINTER_ATTRIBUTE_SHARED, 1},
  };
  for (const Case& k : cases) {
    UiContext* c = CreateUiContext(add_printer(k.printer, k.attributes), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->network_printer, k.network) << winp::u16_to_utf8(k.printer);
    ReleaseUiContext(c);
  }
}

// Each library is put back before the next one is removed, so each failure has a single cause. The
// successful creation at the end shows that the earlier failures did not block later attempts.
TEST_F(UiContextTest, FailsWithoutPrinterOrLibraries) {
  HANDLE printer = add_printer();
  EXPECT_EQ(CreateUiContext(nullptr, nullptr), nullptr);

  uninstall("T7415ResBmp.dll");
  EXPECT_EQ(CreateUiContext(printer, nullptr), nullptr);
  install(ENTRY_BITMAP_DLL, "T7415ResBmp.dll");

  uninstall("T7415enus.dll");
  EXPECT_EQ(CreateUiContext(printer, nullptr), nullptr);
  install(ENTRY_LANGUAGE_DLL, "T7415enus.dll");

  UiContext* c = CreateUiContext(printer, nullptr);
  EXPECT_NE(c, nullptr);
  ReleaseUiContext(c);
}

// The bitmap library is removed here, which makes creation fail for English in the case above. For
// Arabic the language library fills both roles, so both members hold the same handle and must not
// be treated as two separate libraries.
TEST_F(UiContextTest, RightToLeftLanguageServesAsBitmapLibrary) {
  set_language(kDriverName, u"Arabic");
  install(ENTRY_LANGUAGE_DLL, "T7415ar.dll");
  uninstall("T7415ResBmp.dll");
  UiContext* c = CreateUiContext(add_printer(), nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(LanguageIsRightToLeft());
  EXPECT_EQ(c->bitmaps, c->language);
  ReleaseUiContext(c);
}

// A record with a foreign dmSize is ignored as a whole: creation succeeds, and copies stay at the
// default 1 instead of the 9 it asks for.
TEST_F(UiContextTest, CallerDevmodeOfAnotherSizeIsRefusedAndDefaultsStay) {
  HANDLE printer = add_printer();
  std::vector<BYTE> old = fresh_record();
  as_record(old)->dm.dmSize = 156;
  as_record(old)->dm.dmCopies = 9;
  UiContext* c = CreateUiContext(printer, &as_record(old)->dm);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->settings.dm.dmCopies, 1);
  ReleaseUiContext(c);
}

// Runs the probe program built under `name`; its exit code.
int Probe(const std::string& name, const std::string& args) {
  // The arguments pass through a shell, so a printer name has to be quoted by the caller. system()
  // returns a wait status, not the exit code; a probe ended by a signal gives -1, which no
  // expected answer equals.
  int status = std::system((std::string(PROBE_DIR) + "/" + name + " " + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The behaviour depends on the name of the running program, which a test cannot change for itself,
// so separate processes are started. The ordinary probe sees the printer's 4 copies, the print
// filter pipeline the driver's default of 1.
TEST_F(UiContextTest, PrintFilterPipelineDoesNotTakeThePrinterDefault) {
  std::vector<BYTE> def = fresh_record();
  as_record(def)->dm.dmCopies = 4;
  add_printer(kPrinterName, PRINTER_ATTRIBUTE_LOCAL, def);
  const std::string printer = "\"" + winp::u16_to_utf8(kPrinterName) + "\"";
  EXPECT_EQ(Probe("wendrix_probe", "copies " + printer), 4);
  EXPECT_EQ(Probe("printfilterpipelinesvc.exe", "copies " + printer), 1);
}

TEST_F(UiContextTest, ColourDeviceOnlyForThePublishingProgram) {
  EXPECT_EQ(Probe("wendrix_probe", "color"), 0);
  EXPECT_EQ(Probe("MSPUB.EXE", "color"), 1);
}

// ---- the call without a sheet ----

TEST_F(UiContextTest, NoSheetAnswersTheSizeWithoutBuildingAnything) {
  EXPECT_EQ(GetDevmodeNoUi(nullptr), 0);
  DOCUMENTPROPERTYHEADER h{};
  h.cbSize = sizeof h;
  h.hPrinter = nullptr;  // nothing is built, so no printer is needed
  std::vector<BYTE> out(sizeof(DriverDevmode));
  // Either condition is enough for a size answer: no mode bits even though a buffer is given, or
  // DM_COPY without a buffer. cbOut is reset to 0 in each round, so the 5068 checked must be newly
  // written.
  struct Case {
    DWORD mode;
    DEVMODEW* out;
  } cases[] = {{0, reinterpret_cast<DEVMODEW*>(out.data())}, {DM_COPY, nullptr}};
  for (const Case& k : cases) {
    h.fMode = k.mode;
    h.pdmOut = k.out;
    h.cbOut = 0;
    EXPECT_EQ(GetDevmodeNoUi(&h), 5068);
    EXPECT_EQ(h.cbOut, 5068u);
  }
}

TEST_F(UiContextTest, NoSheetCopiesTheSettingsOut) {
  HANDLE printer = add_printer();
  std::vector<BYTE> in = fresh_record();
  as_record(in)->dm.dmCopies = 12;
  as_record(in)->priv.Mirror = 1;
  std::vector<BYTE> out(sizeof(DriverDevmode), 0xCC);
  DOCUMENTPROPERTYHEADER h{};
  h.cbSize = sizeof h;
  h.hPrinter = printer;
  h.pdmIn = &as_record(in)->dm;
  h.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  h.cbOut = sizeof(DriverDevmode);
  // DM_IN_BUFFER makes the input record count and DM_COPY asks for the output. The result 1 means
  // success here, unlike the size answer, which returns the byte count.
  h.fMode = DM_COPY | DM_IN_BUFFER;
  EXPECT_EQ(GetDevmodeNoUi(&h), 1);
  const DriverDevmode* r = as_record(out);
  EXPECT_EQ(r->dm.dmSize, 220);
  EXPECT_EQ(r->dm.dmDriverExtra, 4848);
  EXPECT_EQ(r->dm.dmCopies, 12);
  EXPECT_EQ(r->priv.Mirror, 1);
  EXPECT_EQ(r->priv.Signature, PRIVATE_DEVMODE_SIGNATURE);

  // Without DM_COPY or DM_UPDATE the output stays untouched.
  std::vector<BYTE> untouched(sizeof(DriverDevmode), 0xCC);
  h.pdmOut = reinterpret_cast<DEVMODEW*>(untouched.data());
  h.fMode = DM_IN_BUFFER;
  EXPECT_EQ(GetDevmodeNoUi(&h), 1);
  EXPECT_EQ(untouched, std::vector<BYTE>(sizeof(DriverDevmode), 0xCC));
}

TEST_F(UiContextTest, NoSheetRefusesAnOutputBufferTooSmallForTheRecord) {
  HANDLE printer = add_printer();
  // The buffer lies inside a larger block so that an overrun would show as changed guard bytes.
  std::vector<BYTE> block(sizeof(DriverDevmode), 0xCC);
  DOCUMENTPROPERTYHEADER h{};
  h.cbSize = sizeof h;
  h.hPrinter = printer;
  h.pdmOut = reinterpret_cast<DEVMODEW*>(block.data());
  // 1000 bytes would hold the 220-byte public part, yet the call refuses: the record is delivered
  // whole, 5068 bytes, or not at all.
  h.cbOut = 1000;
  h.fMode = DM_COPY;
  SetLastError(0);
  EXPECT_EQ(GetDevmodeNoUi(&h), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  for (size_t i = 1000; i < block.size(); ++i) ASSERT_EQ(block[i], 0xCC) << i;
}

// With an output buffer and DM_COPY a context is required, so the null printer that did no harm in
// the size query now gives -1.
TEST_F(UiContextTest, NoSheetFailsWhenNoContextCanBeBuilt) {
  std::vector<BYTE> out(sizeof(DriverDevmode));
  DOCUMENTPROPERTYHEADER h{};
  h.cbSize = sizeof h;
  h.hPrinter = nullptr;
  h.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  h.cbOut = sizeof(DriverDevmode);
  h.fMode = DM_COPY;
  EXPECT_EQ(GetDevmodeNoUi(&h), -1);
}

// ---- the sheet exports while the pages are not built ----

TEST_F(UiContextTest, SheetCallsFailWithoutAddingPages) {
  // No page registered: the library's own pages are taken out of the tables for this case.
  DLGPROC procs[DOCUMENT_PAGE_ROWS];
  // Rows are numbered from 1 in RegisterDocumentPage but from 0 in the table, hence row - 1. The
  // old procedures are saved before being cleared, because the tables belong to the whole process
  // and other tests need them.
  for (int row = 1; row <= DOCUMENT_PAGE_ROWS; ++row) {
    procs[row - 1] = DocumentPageTable()[row - 1].proc;
    RegisterDocumentPage(row, nullptr);
  }
  DLGPROC device_proc = DevicePageRow().proc;
  RegisterDevicePage(nullptr);
  HANDLE printer = add_printer();
  DOCUMENTPROPERTYHEADER doc{};
  doc.cbSize = sizeof doc;
  doc.hPrinter = printer;
  doc.pszPrinterName = const_cast<LPWSTR>(kPrinterName);
  winp::PropertySheetHost document(&DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&doc));
  // The checks up to the restore are EXPECTs, which carry on after a failure. An ASSERT would
  // return early and leave the page tables empty for the tests that follow.
  EXPECT_EQ(document.init(), -1);
  EXPECT_TRUE(document.pages().empty());

  DEVICEPROPERTYHEADER dev{};
  dev.cbSize = sizeof dev;
  dev.hPrinter = printer;
  dev.pszPrinterName = const_cast<LPWSTR>(kPrinterName);
  winp::PropertySheetHost device(&DrvDevicePropertySheets, reinterpret_cast<LPARAM>(&dev));
  EXPECT_EQ(device.init(), -1);
  EXPECT_TRUE(device.pages().empty());
  for (int row = 1; row <= DOCUMENT_PAGE_ROWS; ++row) RegisterDocumentPage(row, procs[row - 1]);
  RegisterDevicePage(device_proc);
}

// ---- process-wide state ----

TEST_F(UiContextTest, ActivationContextComesFromTheManifestOnce) {
  HANDLE first = ProcessActivationContext();
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ProcessActivationContext(), first);
  HANDLE own = CreateActivationContext();
  EXPECT_NE(own, INVALID_HANDLE_VALUE);
  EXPECT_NE(own, first);
  ReleaseActivationContext(own);
}

TEST_F(UiContextTest, DllMainKeepsTheModuleAndDetachReleasesTheLanguageLibrary) {
  HMODULE real = ThisLibrary();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(LoadProcessLanguageLibrary(), 0u);
  HMODULE lang = ProcessLanguageLibrary();
  ASSERT_NE(lang, nullptr);
  // A second load succeeds and keeps the handle, so callers may load without first checking
  // whether it was done already.
  EXPECT_EQ(LoadProcessLanguageLibrary(), 0u);
  EXPECT_EQ(ProcessLanguageLibrary(), lang);

  // Attach gets the handle that is already stored, so ThisLibrary stays the same. Attaching must
  // leave the loaded language library alone; of the three notifications only process detach drops
  // it.
  EXPECT_TRUE(DllMain(real, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(ThisLibrary(), real);
  EXPECT_TRUE(DllMain(real, DLL_THREAD_ATTACH, nullptr));
  EXPECT_NE(ProcessLanguageLibrary(), nullptr);
  EXPECT_TRUE(DllMain(real, DLL_PROCESS_DETACH, nullptr));
  EXPECT_EQ(ProcessLanguageLibrary(), nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  SetThisLibrary(nullptr);
}

// The load returns 0 on success and a nonzero code on failure, the reverse of a BOOL. After a
// failure the stored handle stays null, so there is no stale library to read texts from.
TEST_F(UiContextTest, ProcessLanguageLibraryMissing) {
  uninstall("T7415enus.dll");
  EXPECT_NE(LoadProcessLanguageLibrary(), 0u);
  EXPECT_EQ(ProcessLanguageLibrary(), nullptr);
}

}  // namespace
