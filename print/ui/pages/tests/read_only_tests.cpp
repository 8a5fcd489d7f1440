// A read-only sheet (the caller gave DM_NOPERMISSION) with the real pages, driven in the test
// program as the entry points run them.
#include "../../core/tests/entry_test.h"
#include "entry_points.h"

#include <gtest/gtest.h>
#include <win/commctrl.h>
#include <winp/propsheet.h>
#include <winp/ui.h>

namespace {

class ReadOnlySheet : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    install(PAGES_ENGLISH_DLL, "T7415enus.dll");
    install(PAGES_BITMAP_DLL, "T7415ResBmp.dll");
    // An unexpected message box should fail the test rather than hold it up.
    setenv("WINUI_BOXES", "strict", 1);
    // The steps are shared by the whole program, so leftovers from another test would run in this
    // sheet. They are cleared again on the way out.
    winp::ui::clear_steps();
  }
  void TearDown() override {
    winp::ui::clear_steps();
    EntryTest::TearDown();
  }
};

TEST_F(ReadOnlySheet, ShownPagesLockWhatWouldChangeSavedSettings) {
  HANDLE printer = add_printer();
  // The size must agree with cbOut below; the filler makes the buffer visibly different from
  // zeroed settings.
  std::vector<BYTE> out(5068, 0xAB);
  DOCUMENTPROPERTYHEADER header{};
  header.cbSize = sizeof header;
  header.hPrinter = printer;
  header.pszPrinterName = const_cast<LPWSTR>(kPrinterName);
  header.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  header.cbOut = 5068;
  header.fMode = DM_IN_PROMPT | DM_OUT_BUFFER | DM_NOPERMISSION;
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header));
  std::vector<winp::ui::Step> steps;
  std::string error;
  // On the paper page the defaults button is locked, while the paper list stays usable.
  ASSERT_TRUE(winp::ui::parse_steps("enabled 1008 = no\nenabled 1009 = no\nenabled 1181 = no\nenabled 1182 = yes\nenabled 1019 = yes\n"
                                    "activate 1\nenabled 1064 = no\nenabled 1404 = yes\ncancel\n",
                                    steps, &error))
      << error;
  // Queued first, because show returns only after the sheet has closed.
  winp::ui::queue_steps(steps);
  EXPECT_EQ(host.show(nullptr), CPSUI_CANCEL);
  // The streamed text is evaluated only on failure, so index 0 is never read from an empty list.
  EXPECT_TRUE(winp::ui::step_failures().empty()) << winp::ui::step_failures()[0];
  // Steps left over would mean that the sheet closed before the script was through.
  EXPECT_EQ(winp::ui::steps_left(), 0u);
  ClosePrinter(printer);
}

}  // namespace
