/*
 * Runs the test driver's property sheet exports inside a PropertySheetHost and checks what the
 * host recorded: pages, title, results and the calls made back to it. A sheet is initialised once,
 * can then be asked for its header and given a result, and is destroyed once. run takes a sheet
 * through this in one go, while other tests make the calls singly to see which are refused. The
 * fixture supplies the loaded driver library, an open printer and the header that the document
 * export receives.
 */
#include "spool_fixture.h"

using namespace spooltest;

namespace {

class PropSheetTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    install_ui();
    ui_ = LoadLibraryW(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\TestUI.dll");
    // The library must have been installed in the root first. A failure here ends the setup but
    // TearDown still runs, which is why it tests each handle before closing it.
    ASSERT_NE(ui_, nullptr) << GetLastError();
    sheets_ = reinterpret_cast<PFNPROPSHEETUI>(GetProcAddress(ui_, "DrvDocumentPropertySheets"));
    ASSERT_NE(sheets_, nullptr);
    printer_ = open();
    header_.cbSize = sizeof header_;
    header_.hPrinter = printer_;
    // The header points into name_, a member, so the name stays valid for as long as a host can
    // use the header.
    header_.pszPrinterName = name_.data();
    header_.fMode = DM_IN_PROMPT | DM_OUT_BUFFER;
  }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    if (ui_) FreeLibrary(ui_);
    SpoolTest::TearDown();
  }

  LPARAM header() { return reinterpret_cast<LPARAM>(&header_); }

  HMODULE ui_ = nullptr;
  PFNPROPSHEETUI sheets_ = nullptr;
  HANDLE printer_ = nullptr;
  std::u16string name_ = kPrinter;
  DOCUMENTPROPERTYHEADER header_{};
};

}  // namespace

TEST_F(PropSheetTest, RecordsPagesResultAndHeader) {
  winp::PropertySheetHost host(sheets_, header());
  EXPECT_EQ(host.run(CPSUI_OK), 1);
  ASSERT_EQ(host.pages().size(), 2u);
  EXPECT_EQ(host.pages()[0].title, u"Basic");
  EXPECT_EQ(host.pages()[1].title, u"Paper");
  // The template field holds a small resource number and not a string address. It is compared as
  // an integer, and template_name stays empty.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host.pages()[0].page.pszTemplate), 111u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host.pages()[1].page.pszTemplate), 693u);
  EXPECT_TRUE(host.pages()[0].template_name.empty());
  EXPECT_EQ(host.pages()[0].page.dwFlags, static_cast<DWORD>(PSP_USETITLE | PSP_HASHELP | PSP_USEICONID));
  // Both pages carry the export's context, which it also kept as UserData.
  EXPECT_NE(host.pages()[0].page.lParam, 0);
  EXPECT_EQ(host.pages()[0].page.lParam, host.pages()[1].page.lParam);
  EXPECT_EQ(host.info().UserData, 0u);  // cleared by the export's destroy
  EXPECT_EQ(host.title(), kPrinter);
  EXPECT_EQ(host.info_header().Flags, PSUIHDRF_PROPTITLE);
  EXPECT_EQ(host.info_header().IconID, 64082u);
  EXPECT_EQ(host.results(), std::vector<LPARAM>{CPSUI_OK});
  EXPECT_EQ(host.info().Result, static_cast<ULONG_PTR>(CPSUI_OK));
  EXPECT_EQ(host.calls(), (std::vector<UINT>{CPSFUNC_ADD_PROPSHEETPAGEW, CPSFUNC_ADD_PROPSHEETPAGEW,
                                              CPSFUNC_SET_RESULT}));
}

TEST_F(PropSheetTest, RefusedPagesStopTheExport) {
  {
    winp::PropertySheetHost host(sheets_, header());
    // Pages are counted from 0, so the first is accepted and the second refused. The export still
    // succeeds with the one page it has.
    host.refuse_pages_from(1);
    EXPECT_EQ(host.init(), 1);
    EXPECT_EQ(host.pages().size(), 1u);
    EXPECT_EQ(host.calls().size(), 2u);  // the refused page was the last one asked for
    // The export's context is still alive here, since nothing has destroyed the sheet yet.
    EXPECT_NE(host.info().UserData, 0u);
    // The host destroys a sheet left open.
  }
  winp::PropertySheetHost none(sheets_, header());
  // With no page accepted at all the initialisation itself fails.
  none.refuse_pages_from(0);
  EXPECT_EQ(none.init(), -1);
  EXPECT_TRUE(none.pages().empty());
  // A sheet whose init failed is neither served nor destroyed.
  EXPECT_EQ(none.set_result(CPSUI_OK), -1);
  EXPECT_EQ(none.destroy(), 0);
}

TEST_F(PropSheetTest, ReasonsOutOfOrderAreRefused) {
  winp::PropertySheetHost host(sheets_, header());
  EXPECT_EQ(host.get_info_header(), -1);  // before init
  EXPECT_EQ(host.init(), 1);
  EXPECT_EQ(host.init(), -1);  // only once
  EXPECT_EQ(host.destroy(), 1);
  // A second destroy does nothing and says so with 0, while a result for a destroyed sheet is an
  // error.
  EXPECT_EQ(host.destroy(), 0);
  EXPECT_EQ(host.set_result(CPSUI_OK), -1);
}

TEST_F(PropSheetTest, DeviceSheetGetsItsHeaderAndTheDestroyOutcome) {
  auto device = reinterpret_cast<PFNPROPSHEETUI>(GetProcAddress(ui_, "DrvDevicePropertySheets"));
  ASSERT_NE(device, nullptr);
  // Declared outside the loop because both hosts, and the page's lParam, refer to this one header.
  DEVICEPROPERTYHEADER dph{sizeof(DEVICEPROPERTYHEADER), 0, printer_, name_.data()};
  for (LRESULT outcome : {CPSUI_OK, CPSUI_CANCEL}) {
    winp::PropertySheetHost host(device, reinterpret_cast<LPARAM>(&dph));
    EXPECT_EQ(host.run(outcome), 1);
    ASSERT_EQ(host.pages().size(), 1u);
    EXPECT_EQ(host.pages()[0].title, u"Device");
    EXPECT_EQ(host.pages()[0].template_name, u"DEVICEPAGE");
    EXPECT_EQ(host.pages()[0].page.lParam, reinterpret_cast<LPARAM>(&dph));
    EXPECT_EQ(host.title(), kPrinter);
    // The export leaves its own value, 101 or 100, in place of the outcome it was given, which
    // shows that the outcome reached it.
    EXPECT_EQ(host.info().Result, static_cast<ULONG_PTR>(outcome == CPSUI_OK ? 101 : 100));
  }
}
