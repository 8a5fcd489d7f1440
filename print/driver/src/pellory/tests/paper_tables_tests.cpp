// The driver UI's paper table and the renderer's held against each other: the UI offers its papers
// (DC_PAPERS) and writes their sizes into the DEVMODE, the renderer prints each code by its own
// table or, for a code it lacks, by the DEVMODE's size. A paper must come out the size it was offered.
#include "driver_test.h"

#include <devmode_merge.h>
#include <paper.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

const pellory::PaperRow* RendererRow(int code) { return pellory::FindPaper(static_cast<SHORT>(code)); }

const ::PaperRow* UiRow(int code) {
  for (const ::PaperRow& r : PaperTable)
    if (r.code == code) return &r;
  return nullptr;
}

// Where the tables part: papers only an application can ask for, which the renderer still knows,
// and the driver's own sizes the renderer prints from the DEVMODE. Any other difference is a fault.
const std::set<int> kRendererOnly = {41, 73, 91};
const std::set<int> kUiOnly = {276, 277, 278, 279, 280};

TEST(PaperTables, EveryCodeOfBothIsTheSameSize) {
  std::set<int> codes;
  for (const ::PaperRow& r : PaperTable) codes.insert(r.code);
  for (int i = 0; i < pellory::kPaperTableRows && pellory::PaperTable[i].code != -1; ++i)
    codes.insert(pellory::PaperTable[i].code);
  std::set<int> renderer_only, ui_only;
  for (int code : codes) {
    SCOPED_TRACE(code);
    const ::PaperRow* ui = UiRow(code);
    const pellory::PaperRow* renderer = RendererRow(code);
    if (!ui) {
      renderer_only.insert(code);
      continue;
    }
    if (!renderer) {
      ui_only.insert(code);
      continue;
    }
    // The UI's pixels in the tenths of a millimetre the DEVMODE and the renderer's table carry.
    EXPECT_EQ(PixelsToTenthsMm(ui->width), renderer->width);
    EXPECT_EQ(PixelsToTenthsMm(ui->length), renderer->length);
  }
  EXPECT_EQ(renderer_only, kRendererOnly);
  EXPECT_EQ(ui_only, kUiOnly);
}

TEST(PaperTables, ThePreviewTableRepeatsTheMainOne) {
  for (const ::PaperRow& s : ShortPaperTable) {
    SCOPED_TRACE(s.code);
    const ::PaperRow* r = UiRow(s.code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s.width, r->width);
    EXPECT_EQ(s.length, r->length);
  }
}

class PaperTablesInAJob : public winp::testing::RootTest {};

// Each paper the UI offers, chosen by an application and merged by the UI, is printed by the
// renderer on a page of the UI's size, whichever of its two ways the renderer takes.
TEST_F(PaperTablesInAJob, EveryOfferedPaperIsPrintedTheSizeItWasOffered) {
  for (const ::PaperRow& row : PaperTable) {
    SCOPED_TRACE(row.code);
    DriverDevmode ui{};
    ASSERT_EQ(SetDefaultDevmode(&ui, kQueue), 1);
    // The application's copy of the UI's record, with only the paper code chosen.
    DriverDevmode app = ui;
    app.dm.dmPaperSize = row.code;
    app.dm.dmPaperWidth = 0;
    app.dm.dmPaperLength = 0;
    ASSERT_EQ(MergeDevmode(&ui, &app.dm), 1);
    ASSERT_EQ(ui.dm.dmPaperSize, row.code);

    pellory::RepairPrivateDevmode(&ui.dm);
    auto pdev = std::make_unique<pellory::DriverPdev>();
    pdev->orientation = DMORIENT_PORTRAIT;
    pdev->pages_per_sheet = 1;
    pdev->poster_mode = 1;
    pdev->zoom = 100.0;
    pdev->feed_orientation = 1;
    pellory::ComputePageGeometry(pdev.get(), &ui.dm);
    // Tenths of a millimetre on the way lose at most a pixel each way.
    EXPECT_NEAR(pdev->paper_width, row.width, 2);
    EXPECT_NEAR(pdev->paper_height, row.length, 2);
    EXPECT_EQ(pdev->paper_code, row.code);
  }
}

}  // namespace
