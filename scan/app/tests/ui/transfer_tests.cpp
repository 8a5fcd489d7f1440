// The scan dialog's memory transfer against a stand-in entry point giving
// strips no well-behaved source gives, the image information checks, the
// transfer loop's ends, the page table's limit and events that come while one
// is handled.
#include <quillon_dlg.h>
#include <root_test.h>
#include <win/kernel.h>
#include <winp/ui.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One scripted reply to a strip request. `written` is separate from the row figures so that a test
// can make them contradict each other.
struct StripAnswer {
  TW_UINT16 rc;
  TW_UINT32 bytes_per_row, rows, written;  // written: ~0u for bytes_per_row * rows
};

// Both the script that Entry plays and the record of what it was asked. Assigning Source{} rewinds
// the script and clears the record, which tests do between cases.
struct Source {
  TW_SETUPMEMXFER setup{0, 0, 0};
  TW_UINT16 setup_rc = TWRC_SUCCESS;
  TW_UINT16 info_rc = TWRC_SUCCESS;
  TW_IMAGEINFO info{};
  std::vector<StripAnswer> strips;
  StripAnswer endless{TWRC_SUCCESS, 0, 0, 0};  // after the list
  // Goes on counting past the end of the list, so tests also read it as the number of strips asked
  // for.
  size_t next = 0;
  std::vector<TW_UINT32> lengths;  // the buffer length of each strip asked for
  std::vector<std::pair<TW_UINT16, TW_UINT16>> triplets;
  TW_UINT16 pending = 0;  // pages after the current one
  bool white = false;      // strips of white instead of the pattern
};
// Global because Entry is a plain callback with no argument through which a test could pass its
// own state.
Source g_src;

// Row y, byte x of the stand-in's page.
BYTE At(TW_UINT32 y, TW_UINT32 x) { return static_cast<BYTE>(y * 7 + x * 3 + 1); }

TW_UINT16 WINAPI Entry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // Answered before the recording, so status queries do not disturb the triplet counts that tests
  // compare.
  if (dat == DAT_STATUS) return TWRC_SUCCESS;
  g_src.triplets.push_back({dat, msg});
  switch (dat) {
    case DAT_SETUPMEMXFER:
      *static_cast<pTW_SETUPMEMXFER>(data) = g_src.setup;
      return g_src.setup_rc;
    case DAT_IMAGEINFO:
      g_src.next = 0;  // each page's strips from the first
      *static_cast<pTW_IMAGEINFO>(data) = g_src.info;
      return g_src.info_rc;
    case DAT_PENDINGXFERS: {
      auto* p = static_cast<pTW_PENDINGXFERS>(data);
      // The count is given before it goes down: with pending = 2, three MSG_ENDXFER calls answer
      // 2, 1 and 0, which makes three pages. A reset answers 0.
      p->Count = msg == MSG_RESET ? 0 : g_src.pending;
      if (msg == MSG_ENDXFER && g_src.pending) --g_src.pending;
      p->EOJ = 0;
      return TWRC_SUCCESS;
    }
    case DAT_IMAGEMEMXFER: {
      auto* x = static_cast<pTW_IMAGEMEMXFER>(data);
      g_src.lengths.push_back(TW_UINT32{x->Memory.Length});
      // The page row at which the next strip begins. It lives across calls and restarts when the
      // first strip of a page is asked for.
      static TW_UINT32 y = 0;
      if (g_src.next == 0) y = 0;
      const StripAnswer a = g_src.next < g_src.strips.size() ? g_src.strips[g_src.next] : g_src.endless;
      ++g_src.next;
      x->BytesPerRow = a.bytes_per_row;
      x->Rows = a.rows;
      x->YOffset = y;
      x->BytesWritten = a.written == ~0u ? a.bytes_per_row * a.rows : a.written;
      auto* mem = static_cast<BYTE*>(x->Memory.TheMem);
      // The claimed size can be far beyond the buffer, so the fill stops at the length offered.
      // The product needs 64 bits: 0x40000000 * 4 would wrap to 0 in 32.
      const uint64_t fill = std::min<uint64_t>(uint64_t(a.bytes_per_row) * a.rows, x->Memory.Length);
      for (uint64_t i = 0; a.bytes_per_row && i < fill; ++i)
        mem[i] = g_src.white ? 0xFF : At(y + TW_UINT32(i / a.bytes_per_row), TW_UINT32(i % a.bytes_per_row));
      y += a.rows;
      return a.rc;
    }
    default:
      return TWRC_SUCCESS;
  }
}

// A scan dialog without a window, wired to the stand-in as if the source were enabled.
class TestDialog : public CQuillonDlg {
 public:
  TestDialog() {
    // Any value other than null will do as the library handle here. It is no real module, so the
    // destructor has to clear it.
    m_hDSMLib = reinterpret_cast<HMODULE>(this);
    m_pDSMProc = &Entry;
    m_bDSMOpen = m_bSourceOpen = m_bSourceEnabled = TRUE;
  }
  ~TestDialog() override {
    // This body runs before the base destructor, which therefore finds no open source and no
    // library to let go.
    m_bDSMOpen = m_bSourceOpen = m_bSourceEnabled = FALSE;
    m_hDSMLib = nullptr;
  }
  BOOL MayCloseSource() override {
    // Lets a test run code while the dialog is still busy with a close request.
    if (on_close_request) on_close_request();
    return FALSE;
  }
  std::function<void()> on_close_request;
};

TW_IMAGEINFO Info(TW_INT32 width, TW_INT32 length, TW_INT16 bits) {
  TW_IMAGEINFO i{};
  i.ImageWidth = width;
  i.ImageLength = length;
  i.BitsPerPixel = bits;
  i.XResolution.Whole = 300;
  return i;
}

class Transfer : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    g_src = Source{};
    CreateDirectoryW(u"C:\\out", nullptr);
  }
  // Transfers one page of `info` into a fresh buffer; `out` gets its padded bytes.
  TW_UINT16 take(const TW_IMAGEINFO& info, std::vector<BYTE>* out = nullptr, LONG* bytes_per_row = nullptr) {
    DWORD row = 0, page_bytes = 0;
    // Sizes the page as the dialog would: the whole buffer, the padded row length, and the bytes
    // of all the rows.
    const DWORD size = PageBufferSize(info, &row, &page_bytes);
    EXPECT_NE(size, 0u);
    APP page;
    EXPECT_TRUE(page.Create(size, nullptr));
    TestDialog dialog;
    LONG bpr = 0;
    dialog.m_rc = TWRC_SUCCESS;
    const TW_UINT16 rc = dialog.TransferPage(info, page, page_bytes, &bpr);
    if (bytes_per_row) *bytes_per_row = bpr;
    if (out) {
      LPBYTE data = nullptr;
      LPVOID view = page.GetDataHandle(0, page_bytes, &data);
      EXPECT_NE(view, nullptr);
      if (view) {
        // Copied while the view is mapped. `data` points into it and is dead after the unmapping,
        // which takes the view's own address.
        out->assign(data, data + page_bytes);
        UnmapViewOfFile(view);
      }
    }
    page.Close();
    return rc;
  }
};

// Rows are padded to four bytes and 20 MiB is added: 33 one-bit pixels take 5 bytes, stored as 8.
// A size of 0 means the page is refused. The 65535 by 22000 case is just too big: 196608 * 22000
// is 4325376000, over the 4294967296 that 32 bits can count.
TEST(PageSizes, OnlyARealPageGetsABuffer) {
  struct Case {
    TW_INT32 width, length;
    TW_INT16 bits;
    DWORD size;
  } cases[] = {
      {100, 10, 24, 300 * 10 + 20 * 1048576},
      {10, 9, 8, 12 * 9 + 20 * 1048576},
      {33, 2, 1, 8 * 2 + 20 * 1048576},
      {0, 10, 8, 0},
      {-1, 10, 8, 0},
      {10, -1, 8, 0},
      {10, 0, 8, 0},
      {10, 10, 16, 0},
      {10, 10, 4, 0},
      {10, 10, 0, 0},
      {40000, 40000, 24, 0},  // 4.8 GB: beyond the 32-bit mapping
      {65535, 22000, 24, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PageBufferSize(Info(c.width, c.length, c.bits)), c.size) << c.width << "x" << c.length << "x" << c.bits;
}

// The size is the largest of the source's three figures and one row, cut off at 0xA00000. With
// 100, 200 and 900 against a row of 300 it is 900; with a minimum of 16 MiB the cap still wins.
TEST(PageSizes, TheTransferBufferTakesAtLeastOneRowAndAtMostTenMebibytes) {
  struct Case {
    TW_SETUPMEMXFER setup;
    DWORD row, size;
  } cases[] = {
      {{100, 4096, 2048}, 300, 4096},
      {{0, 0, 0}, 300, 300},
      {{100, 200, 250}, 300, 300},
      {{100, 200, 900}, 300, 900},
      {{1200, 200, 900}, 300, 1200},
      {{0, 64u << 20, 0}, 300, 0xA00000},
      {{16u << 20, 0, 0}, 300, 0xA00000},
  };
  for (const Case& c : cases) EXPECT_EQ(TransferBufferSize(c.setup, c.row), c.size) << c.setup.MaxBufSize;
}

TEST_F(Transfer, PaddedStripsLandWhole) {
  g_src.setup = {12, 48, 48};
  // 4 + 4 + 1 rows make up the 9 of the page, and 9 rows of 12 bytes are the 108 checked below.
  // The last strip fills just 12 of the 48 bytes offered.
  g_src.strips = {{TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_XFERDONE, 12, 1, ~0u}};
  std::vector<BYTE> page;
  LONG bpr = 0;
  ASSERT_EQ(take(Info(10, 9, 8), &page, &bpr), TWRC_XFERDONE);
  EXPECT_EQ(bpr, 12);
  ASSERT_EQ(page.size(), 108u);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) ASSERT_EQ(page[y * 12 + x], At(y, x)) << y << "," << x;
  for (TW_UINT32 l : g_src.lengths) EXPECT_EQ(l, 48u);
}

TEST_F(Transfer, UnpaddedRowsAreStoredInPaddedRows) {
  g_src.setup = {10, 40, 40};
  g_src.strips = {{TWRC_SUCCESS, 10, 4, ~0u}, {TWRC_SUCCESS, 10, 4, ~0u}, {TWRC_XFERDONE, 10, 1, ~0u}};
  std::vector<BYTE> page;
  LONG bpr = 0;
  ASSERT_EQ(take(Info(10, 9, 8), &page, &bpr), TWRC_XFERDONE);
  // The page records the padded length its rows now have.
  EXPECT_EQ(bpr, 12);
  for (int y = 0; y < 9; ++y) {
    // Byte 0 of row 1 must land at offset 12, not at 10 where a straight copy of the strip would
    // put it.
    for (int x = 0; x < 10; ++x) ASSERT_EQ(page[y * 12 + x], At(y, x)) << y << "," << x;
    EXPECT_EQ(page[y * 12 + 10], 0);
    EXPECT_EQ(page[y * 12 + 11], 0);
  }
  // A one-bit page whose rows come in whole bytes only: 33 pixels, 5 bytes, padded to 8.
  g_src = Source{};
  g_src.setup = {5, 10, 10};
  g_src.strips = {{TWRC_SUCCESS, 5, 2, ~0u}, {TWRC_XFERDONE, 5, 1, ~0u}};
  // 33 pixels padded to 32-bit units are 8 bytes, so three bytes of padding follow the 5 that the
  // source sends.
  ASSERT_EQ(take(Info(33, 3, 1), &page, &bpr), TWRC_XFERDONE);
  EXPECT_EQ(bpr, 8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(page[y * 8 + x], At(y, x));
}

TEST_F(Transfer, HostileStripsFailThePage) {
  struct Case {
    const char* what;
    std::vector<StripAnswer> strips;
  } cases[] = {
      {"rows past the length", {{TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_XFERDONE, 12, 4, ~0u}}},
      {"more written than the buffer", {{TWRC_SUCCESS, 12, 4, 49}}},
      {"rows beyond what was written", {{TWRC_SUCCESS, 12, 4, 40}}},
      {"a negative row length", {{TWRC_SUCCESS, 0xFFFFFFF4u, 4, 48}}},
      {"a row length beyond the buffer", {{TWRC_SUCCESS, 0x40000000u, 4, 48}}},
  };
  // The buffer holds 48 bytes and the page 9 rows. The cases claim 12 rows, 49 bytes written, 48
  // bytes of rows with 40 written, a row length that reads as -12 when signed, and one whose
  // product with 4 rows wraps to 0 in 32 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_src = Source{};
    g_src.setup = {12, 48, 48};
    g_src.strips = c.strips;
    EXPECT_EQ(take(Info(10, 9, 8)), TWRC_FAILURE);
  }
}

TEST_F(Transfer, EndlessEmptyStripsEndTheLoop) {
  g_src.setup = {12, 48, 48};
  // A successful strip without rows brings the page no nearer to its end, so counting rows alone
  // would loop for ever. With 9 rows the tenth strip is the last.
  g_src.endless = {TWRC_SUCCESS, 12, 0, 0};
  EXPECT_EQ(take(Info(10, 9, 8)), TWRC_FAILURE);
  // No more strips than rows + 1.
  EXPECT_EQ(g_src.next, 10u);
}

TEST_F(Transfer, AFullPageEndsTheLoopWithoutTheEnd) {
  g_src.setup = {12, 48, 48};
  g_src.strips = {{TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_SUCCESS, 12, 4, ~0u}, {TWRC_SUCCESS, 12, 1, ~0u}};
  EXPECT_EQ(take(Info(10, 9, 8)), TWRC_SUCCESS);
  // The third strip completes the 9 rows while still answering TWRC_SUCCESS. A fourth request
  // would have nowhere to put its data.
  EXPECT_EQ(g_src.next, 3u);
}

TEST_F(Transfer, AMaxBufSizeBelowARowStillTakesWholeRows) {
  g_src.setup = {0, 4, 0};
  g_src.strips = {{TWRC_XFERDONE, 12, 1, ~0u}};
  EXPECT_EQ(take(Info(10, 1, 8)), TWRC_XFERDONE);
  ASSERT_EQ(g_src.lengths.size(), 1u);
  // The source's largest figure is 4 bytes, but one padded row needs 12, so the buffer is raised
  // to that.
  EXPECT_EQ(g_src.lengths[0], 12u);
}

TEST_F(Transfer, RefusedImageInformationResetsWithoutATransfer) {
  for (TW_IMAGEINFO info : {Info(-1, 10, 8), Info(10, 0, 8), Info(10, 10, 32), Info(60000, 60000, 24)}) {
    g_src = Source{};
    TestDialog dialog;
    EXPECT_FALSE(dialog.GetImage(&info));
    // The single triplet shows that neither the transfer setup nor a strip was asked for before
    // the reset.
    ASSERT_EQ(g_src.triplets.size(), 1u);
    EXPECT_EQ(g_src.triplets[0], std::make_pair(TW_UINT16(DAT_PENDINGXFERS), TW_UINT16(MSG_RESET)));
  }
}

TEST_F(Transfer, TheLoopEndsWhenTheInformationFailsOrTheDecisionStops) {
  {
    TestDialog dialog;
    g_src.info_rc = TWRC_FAILURE;
    dialog.TransferImage();
    // The first triplet is the failed request for the image information; the pending pages are
    // then discarded.
    ASSERT_EQ(g_src.triplets.size(), 2u);
    EXPECT_EQ(g_src.triplets[1], std::make_pair(TW_UINT16(DAT_PENDINGXFERS), TW_UINT16(MSG_RESET)));
  }
  struct Stopping : TestDialog {
    // The answer 2 stops the loop after the image information is known and before anything is set
    // up.
    int DecideTransfer(const TW_IMAGEINFO*) override { return 2; }
  };
  g_src = Source{};
  g_src.info = Info(10, 9, 8);
  Stopping dialog;
  dialog.TransferImage();
  ASSERT_EQ(g_src.triplets.size(), 2u);
  EXPECT_EQ(g_src.triplets[0].first, DAT_IMAGEINFO);
  EXPECT_EQ(g_src.triplets[1], std::make_pair(TW_UINT16(DAT_PENDINGXFERS), TW_UINT16(MSG_RESET)));
}

TEST_F(Transfer, KeptPagesStopAtTheTableAndGoAtTheBatchEnd) {
  TestDialog dialog;
  // 14 bytes are the six characters of the path and its terminating null, at two bytes each.
  std::memcpy(dialog.m_Settings.m_SaveSettings.szFolder, u"C:\\out", 14);
  const TW_IMAGEINFO info = Info(10, 2, 8);
  auto page = [&] {
    // Entry rewinds its strips on DAT_IMAGEINFO. Here the information is handed in directly, so
    // the rewind is done by hand.
    g_src.next = 0;
    g_src.setup = {12, 48, 48};
    g_src.strips = {{TWRC_XFERDONE, 12, 2, ~0u}};
    return dialog.GetImageKept(&info);
  };
  page();
  ASSERT_EQ(g_nPageCount, 1);
  ASSERT_NE(g_PageTable[0], nullptr);
  EXPECT_EQ(g_PageTable[0]->m_nBytesPerRow, 12);
  // Copied now because the table entry is gone by the time the file is looked for again.
  const std::u16string kept_file(g_PageTable[0]->m_strFile);
  EXPECT_NE(GetFileAttributesW(kept_file.c_str()), INVALID_FILE_ATTRIBUTES);

  // Raising the count alone makes the table look full; the slots after the first hold no page.
  g_nPageCount = kPageTableSlots;
  page();
  EXPECT_EQ(g_nPageCount, kPageTableSlots);
  EXPECT_NE(debug_output().find("is past the page table and is not kept"), std::string::npos);
  // The transfer was ended all the same.
  EXPECT_EQ(g_src.triplets.back(), std::make_pair(TW_UINT16(DAT_PENDINGXFERS), TW_UINT16(MSG_ENDXFER)));

  // A batch that ends without after-scan actions (nothing saved) still empties the table.
  g_nPageCount = 1;
  g_src = Source{};
  g_src.info_rc = TWRC_FAILURE;
  dialog.DoTwainEvent(MSG_XFERREADY);
  EXPECT_EQ(g_nPageCount, 0);
  EXPECT_EQ(g_PageTable[0], nullptr);
  // Emptying the table must also delete the page's file on disk.
  EXPECT_EQ(GetFileAttributesW(kept_file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Transfer, AnEventInsideAnotherWaitsForItsEnd) {
  TestDialog dialog;
  g_src.info_rc = TWRC_FAILURE;
  size_t during = 0;
  dialog.on_close_request = [&] {
    // As from the callback inside a message box of the close request.
    dialog.DoTwainEvent(MSG_XFERREADY);
    during = g_src.triplets.size();
  };
  dialog.DoTwainEvent(MSG_CLOSEDSREQ);
  // Nothing had reached the source when the inner call returned: the event was put aside, not
  // handled on the spot.
  EXPECT_EQ(during, 0u);
  // Then the queued batch ran: the image information was asked for, and the rest reset.
  ASSERT_EQ(g_src.triplets.size(), 2u);
  EXPECT_EQ(g_src.triplets[0].first, DAT_IMAGEINFO);
}

TEST_F(Transfer, BlankPagesAreDroppedAndCountedInOneBoxAfterTheBatch) {
  TestDialog dialog;
  SaveSettings& s = dialog.m_Settings.m_SaveSettings;
  std::memcpy(s.szFolder, u"C:\\out", 14);
  s.skipblankpage = TRUE;
  g_src.info = Info(300, 300, 8);
  g_src.setup = {300, 300 * 300, 300 * 300};
  // One strip of 300 * 300 = 90000 bytes is a whole page. It serves each page of the batch, since
  // the image information request rewinds the list.
  g_src.strips = {{TWRC_XFERDONE, 300, 300, ~0u}};
  g_src.white = true;
  // Two pages after the current one make three, the number in the message.
  g_src.pending = 2;
  winp::ui::clear_message_boxes();
  winp::ui::script_box_answer(IDOK);
  dialog.DoTwainEvent(MSG_XFERREADY);
  const auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"当前扫描包含3张空白页!");
  // The count is back at zero, so the next batch does not report these pages again.
  EXPECT_EQ(dialog.m_nBlankPages, 0);
  EXPECT_EQ(dialog.m_Settings.m_SavedFiles.GetSize(), 0);
  size_t ends = 0;
  for (const auto& t : g_src.triplets) ends += t == std::make_pair(TW_UINT16(DAT_PENDINGXFERS), TW_UINT16(MSG_ENDXFER));
  // A dropped page must still be ended at the source, or the batch could not move on to the next.
  EXPECT_EQ(ends, 3u);
}

// The progress thread draws with the dialog's bitmap controls: destruction waits for its window to
// go, but not for ever.
TEST_F(Transfer, DestructionWaitsForTheWaitWindowBounded) {
  // Construction marks the window closed: it is opened after.
  auto* dialog = new TestDialog;
  bProgressClosed = false;
  std::thread closer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bProgressClosed = true;
  });
  DWORD start = GetTickCount();
  delete dialog;
  const DWORD waited = GetTickCount() - start;
  closer.join();
  // Less than the 100 ms slept, because the closer may start before the first tick is read and the
  // tick count is coarse.
  EXPECT_GE(waited, 90u);
  // Well under the ten-second limit, so it was the flag that ended the wait and not the timeout.
  EXPECT_LT(waited, 5000u);

  // A window that never goes: ten seconds of the layer's clock.
  speed_up_clock(200);
  dialog = new TestDialog;
  bProgressClosed = false;
  start = GetTickCount();
  delete dialog;
  // Here nobody sets the flag, so the destructor has to give up by itself, and not before its
  // limit.
  EXPECT_GE(GetTickCount() - start, 10000u);
  bProgressClosed = true;
}

}  // namespace
