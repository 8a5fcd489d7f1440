// Pages per sheet: where each stored page lands on the composed sheet for every order, and the
// flow of full and partial sheets.
#include "flow_test.h"

#include <raster.h>

namespace {

using pellory::ComposeNupSheet;
using pellory::OpenNupFile;
using pellory::StoreNupPage;

BYTE Shade(int page) { return static_cast<BYTE>(10 + 20 * page); }

// Expected sheets, rows top to bottom separated by "/", as the order tables give them; the orders
// of the other layout kind read as the order of this kind in the same direction.
struct OrderCase {
  WORD pages;
  WORD page_order;  // the DEVMODE value, 0..5
  const char* portrait;
  const char* landscape;
};

const OrderCase kOrders[] = {
    {2, 0, "1/0", "0/1"},       {2, 1, "0/1", "1/0"},       {2, 2, "1/0", "0/1"},
    {2, 3, "1/0", "0/1"},       {2, 4, "0/1", "1/0"},       {2, 5, "0/1", "1/0"},
    {4, 0, "01/23", "13/02"},   {4, 1, "10/32", "02/13"},   {4, 2, "01/23", "13/02"},
    {4, 3, "02/13", "23/01"},   {4, 4, "10/32", "02/13"},   {4, 5, "20/31", "01/23"},
    {9, 0, "012/345/678", "258/147/036"}, {9, 1, "210/543/876", "036/147/258"},
    {9, 2, "012/345/678", "258/147/036"}, {9, 3, "036/147/258", "678/345/012"},
    {9, 4, "210/543/876", "036/147/258"}, {9, 5, "630/741/852", "012/345/678"},
};

class NupTest : public FlowTest {
 protected:
  Enabled* EnableNup(WORD pages, WORD order, short orientation, bool border = false) {
    DriverDevmode d = MakeDevmode();
    d.dm.dmPaperSize = DMPAPER_A6;
    d.dm.dmOrientation = orientation;
    d.priv.MultipleUp = pages;
    d.priv.PageOrder = order;
    d.priv.PageBorder = border ? 1 : 0;
    return Enable(&d.dm);
  }

  // Stores `count` pages, each a flat shade of its own.
  static void StorePages(Enabled* e, int count) {
    for (int i = 0; i < count; ++i) {
      std::memset(e->pdev->surface_bits, Shade(i), e->pdev->surface_bytes);
      ASSERT_TRUE(StoreNupPage(e->pdev));
    }
  }

  static BYTE At(const Enabled* e, LONG x, LONG y) {
    return e->pdev->sheet_bits[static_cast<size_t>(y) * e->pdev->sheet_width + x];
  }

  // The shade at the centre of each grid place, as "rows/…" of page numbers ('.' white).
  static std::string Read(const Enabled* e, int rows, int cols) {
    std::string out;
    LONG w = e->pdev->sheet_width, h = e->pdev->sheet_height;
    for (int r = 0; r < rows; ++r) {
      if (r) out += '/';
      for (int c = 0; c < cols; ++c) {
        BYTE v = At(e, (2 * c + 1) * w / (2 * cols), (2 * r + 1) * h / (2 * rows));
        out += v == 0xFF ? '.' : static_cast<char>('0' + (v - 10) / 20);
      }
    }
    return out;
  }
};

TEST_F(NupTest, EveryOrderPlacesThePagesAsItsTableSays) {
  for (const OrderCase& c : kOrders)
    for (short orientation : {DMORIENT_PORTRAIT, DMORIENT_LANDSCAPE}) {
      SCOPED_TRACE(std::to_string(c.pages) + "-up, PageOrder " + std::to_string(c.page_order) +
                   (orientation == DMORIENT_PORTRAIT ? ", portrait" : ", landscape"));
      Enabled* e = EnableNup(c.pages, c.page_order, orientation);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(OpenNupFile(e->pdev));
      StorePages(e, c.pages);
      ASSERT_TRUE(ComposeNupSheet(e->pdev));
      // The composed sheet is upright for the printer, whatever the document's orientation.
      EXPECT_EQ(e->pdev->sheet_width, orientation == DMORIENT_PORTRAIT ? e->pdev->fixed_sheet_width
                                                                        : e->pdev->fixed_sheet_height);
      int grid = c.pages == 9 ? 3 : 2, cols = c.pages == 2 ? 1 : grid;
      EXPECT_EQ(Read(e, grid, cols), orientation == DMORIENT_PORTRAIT ? c.portrait : c.landscape);
      Disable(*e);
    }
}

TEST_F(NupTest, PartialSheetsLeaveTheirEmptyPlacesWhite) {
  Enabled* e = EnableNup(4, 2, DMORIENT_PORTRAIT);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(OpenNupFile(e->pdev));
  StorePages(e, 3);
  ASSERT_TRUE(ComposeNupSheet(e->pdev));
  EXPECT_EQ(Read(e, 2, 2), "01/2.");
  Disable(*e);

  // Landscape, one page: the empty first row becomes a blank band.
  e = EnableNup(4, 2, DMORIENT_LANDSCAPE);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(OpenNupFile(e->pdev));
  StorePages(e, 1);
  ASSERT_TRUE(ComposeNupSheet(e->pdev));
  EXPECT_EQ(Read(e, 2, 2), "../0.");
}

TEST_F(NupTest, CellsAreFramedAndTurnedWithTheirPage) {
  Enabled* e = EnableNup(4, 2, DMORIENT_LANDSCAPE, true);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(OpenNupFile(e->pdev));
  LONG w = e->pdev->surface_width, h = e->pdev->surface_height;
  std::memset(e->pdev->surface_bits, 0xFF, e->pdev->surface_bytes);
  // A mark at the page's top right corner, inside the frame.
  for (LONG y = 20; y < 30; ++y) std::memset(e->pdev->surface_bits + y * w + (w - 30), 0, 10);
  ASSERT_TRUE(StoreNupPage(e->pdev));
  ASSERT_TRUE(ComposeNupSheet(e->pdev));
  // Landscape order 3 puts the first page bottom left; turned counter-clockwise, the page's top
  // right corner is the cell's top left, and the frame runs 8 pixels inside the cell.
  LONG F = e->pdev->sheet_width, G = e->pdev->sheet_height;
  LONG cell_w = h, cell_h = w;
  LONG left = (F - 2 * cell_w) / 2, top_of_cell = G / 2;
  ASSERT_GE(G - top_of_cell, cell_h);
  EXPECT_EQ(At(e, left + 8, top_of_cell + cell_h / 2), 0);   // left frame strip
  EXPECT_EQ(At(e, left + 7, top_of_cell + cell_h / 2), 0xFF);
  EXPECT_EQ(At(e, left + 13, top_of_cell + cell_h / 2), 0xFF);
  EXPECT_EQ(At(e, left + 24, top_of_cell + 24), 0);            // the mark
  EXPECT_EQ(At(e, left + cell_w - 24, top_of_cell + 24), 0xFF);
}

TEST_F(NupTest, ACellLargerThanTheSheetIsRefusedNotCopied) {
  Enabled* e = EnableNup(4, 2, DMORIENT_PORTRAIT);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(OpenNupFile(e->pdev));
  StorePages(e, 4);
  // The first slot claims all four cells' bytes as its own rows: more lines than the sheet has.
  auto& slot = e->pdev->nup_slots[0];
  slot.rows *= 4;
  slot.bytes *= 4;
  EXPECT_FALSE(ComposeNupSheet(e->pdev));
}

TEST_F(NupTest, FullSheetsGoOutAsTheyFillAndTheLastAtTheEnd) {
  Enabled* e = EnableNup(4, 2, DMORIENT_PORTRAIT);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(Page(e, i));
  EXPECT_EQ(Tokens(), "H 1");
  ASSERT_TRUE(Page(e, 5));
  ASSERT_TRUE(pellory::DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 2 T");
  EXPECT_EQ(JobFilesLeft(), 0u);
  job_ = 0;
  int docs = 0;
  for (const StubCall& c : Calls())
    if (!std::strcmp(c.call, "CmdStartDoc")) {
      ++docs;
      EXPECT_EQ(c.doc.pages_per_sheet, 1u);
    }
  EXPECT_EQ(docs, 1);
}

}  // namespace
