// The spooler's sheets shown with windows: DocumentPropertiesW with
// DM_IN_PROMPT runs the driver's document sheet modally, PrinterProperties
// its device sheet; the test driver's steps play the pages.
#include "spool_fixture.h"

#include <ui_test.h>
#include <win/commctrl.h>
#include <win/user.h>

using namespace spooltest;

namespace {

// The modal calls return only when the sheet closes, so a test must queue its steps before it
// calls prompt. Each script ends with ok or cancel for the same reason.
class SheetWindows : public winp::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    add_test_printer();
    install_test_ui(root());
    std::u16string name = kPrinter;
    ASSERT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
    // The extra 16 bytes are for the driver's private data behind the public structure. The 0xEE
    // fill lets untouched detect a write anywhere in the buffer.
    out_.assign(sizeof(DEVMODEW) + 16, 0xEE);
  }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    UiTest::TearDown();
  }
  LONG prompt(DWORD more = 0) {
    return DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(out_.data()), nullptr,
                               DM_IN_PROMPT | DM_OUT_BUFFER | more);
  }
  const DEVMODEW* out() const { return reinterpret_cast<const DEVMODEW*>(out_.data()); }
  bool untouched() const {
    for (BYTE b : out_)
      if (b != 0xEE) return false;
    return true;
  }

  HANDLE printer_ = nullptr;
  std::vector<BYTE> out_;
};

TEST_F(SheetWindows, OkGivesIdokAndTheEditedDevmode) {
  // The first page shows the driver's default copies.
  steps("text 1201 = 1\ntext 0 = Office Printer\nactivate 1\ncheck 1301 on\nactivate 0\n"
        "type 1201 4\nok\n");
  EXPECT_EQ(prompt(), IDOK);
  EXPECT_EQ(out()->dmCopies, 4);
  // The private part starts directly after the public structure, so finding the driver's mark
  // there shows that both parts were copied out.
  EXPECT_EQ(std::memcmp(out_.data() + sizeof(DEVMODEW), "TSTD", 4), 0);
  EXPECT_EQ(answers().size(), 2u);
}

TEST_F(SheetWindows, CancelGivesIdcancelAndLeavesTheBufferAlone) {
  // The edit comes first so that there is a changed value that could wrongly reach the buffer.
  steps("type 1201 9\ncancel\n");
  EXPECT_EQ(prompt(), IDCANCEL);
  EXPECT_TRUE(untouched());
}

// Control 12321 follows the edits: disabled at first, enabled by typing, disabled again after the
// apply. Neither the applied 5 nor the later 6 may reach the caller.
TEST_F(SheetWindows, AnApplyThenAnotherEditThenCancelDoesNotReachTheCaller) {
  // The driver reports CPSUI_OK at the Apply; the later Cancel still wins.
  steps("enabled 12321 = no\ntype 1201 5\nenabled 12321 = yes\napply\nenabled 12321 = no\n"
        "type 1201 6\ncancel\n");
  EXPECT_EQ(prompt(), IDCANCEL);
  EXPECT_TRUE(untouched());
}

TEST_F(SheetWindows, TheCallersDevmodeInIsWhatTheSheetStartsFrom) {
  // The driver's default is 1 copy, so a 7 on the page can only come from this input. DM_IN_BUFFER
  // below is what makes the call read it.
  auto in = make_devmode(sizeof(DEVMODEW), 0, 7);
  steps("text 1201 = 7\nok\n");
  EXPECT_EQ(DocumentPropertiesW(nullptr, printer_, nullptr, reinterpret_cast<DEVMODEW*>(out_.data()),
                                reinterpret_cast<DEVMODEW*>(in.data()), DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER),
            IDOK);
  EXPECT_EQ(out()->dmCopies, 7);
}

TEST_F(SheetWindows, PrinterPropertiesRunsTheDeviceSheet) {
  steps("text 0 = Office Printer\ncheck 1401 on\nchecked 1401 = on\nok\n");
  EXPECT_TRUE(PrinterProperties(nullptr, printer_));
  // Cancelling still gives TRUE: the result says that the sheet was shown, not that changes were
  // accepted.
  steps("cancel\n");
  EXPECT_TRUE(PrinterProperties(nullptr, printer_));
  // No steps are queued because an invalid handle must fail before a sheet appears.
  EXPECT_FALSE(PrinterProperties(nullptr, reinterpret_cast<HANDLE>(0x1234)));
}

}  // namespace
