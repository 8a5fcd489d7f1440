// The page flow through the stand-in back-end: which back-end is loaded, what the blocks carry,
// the order in which spooled sheets are replayed, and what happens when a step fails.
#include "flow_test.h"

namespace {

using pellory::DrvEndDoc;
using pellory::DrvSendPage;
using pellory::DrvStartPage;

DriverDevmode SmallPaper() {
  DriverDevmode d = MakeDevmode();
  d.dm.dmPaperSize = DMPAPER_A6;
  return d;
}

struct ReplayCase {
  const char* name;
  short copies;
  short collate;
  bool reverse;
  short duplex;  // dmDuplex
  int pages;
  const char* before_end;  // what the printer has when the last page is sent
  const char* job;
};

const ReplayCase kReplay[] = {
    {"plain", 1, 0, false, DMDUP_SIMPLEX, 2, "H 1 2", "H 1 2 T"},
    {"collated copies", 2, 1, false, DMDUP_SIMPLEX, 3, "H 1 2 3", "H 1 2 3 1 2 3 T"},
    {"three collated copies of one sheet", 3, 1, false, DMDUP_SIMPLEX, 1, "H 1", "H 1 1 1 T"},
    {"reverse, one copy", 1, 0, true, DMDUP_SIMPLEX, 3, "", "H 3 2 1 T"},
    {"reverse, uncollated copies", 2, 0, true, DMDUP_SIMPLEX, 3, "", "H 3 2 1 T"},
    {"reverse, collated copies", 2, 1, true, DMDUP_SIMPLEX, 3, "", "H 3 2 1 3 2 1 T"},
    {"manual duplex, odd count", 1, 0, false, DMDUP_VERTICAL, 3, "", "H 1 3 P 4 2 T"},
    {"manual duplex, even count", 1, 0, false, DMDUP_HORIZONTAL, 4, "", "H 1 3 P 4 2 T"},
    {"manual duplex, collated copies", 2, 1, false, DMDUP_VERTICAL, 4, "", "H 1 3 1 3 P 4 2 4 2 T"},
    {"manual duplex, uncollated copies", 2, 0, false, DMDUP_VERTICAL, 4, "", "H 1 3 P 4 2 T"},
    {"manual duplex, one page", 1, 0, false, DMDUP_VERTICAL, 1, "", "H 1 P 2 T"},
    {"manual duplex, reverse, even count", 1, 0, true, DMDUP_VERTICAL, 4, "", "H 3 1 P 2 4 T"},
    {"manual duplex, reverse, odd count", 1, 0, true, DMDUP_HORIZONTAL, 5, "", "H 5 3 1 P 2 4 6 T"},
};

TEST_F(FlowTest, ReplaysSpooledSheetsInTheOrderTheSettingsAsk) {
  for (const ReplayCase& c : kReplay) {
    SCOPED_TRACE(c.name);
    DriverDevmode d = SmallPaper();
    d.dm.dmCopies = c.copies;
    d.dm.dmCollate = c.collate;
    d.dm.dmDuplex = c.duplex;
    d.priv.option_Opposite = c.reverse ? 1 : 0;
    Enabled* e = Enable(&d.dm);
    ASSERT_NE(e, nullptr);
    StartJob(e);
    for (int i = 1; i <= c.pages; ++i) ASSERT_TRUE(Page(e, i)) << "page " << i;
    EXPECT_EQ(Tokens(), c.before_end);
    EXPECT_TRUE(DrvEndDoc(e->so, 0));
    EndDocPrinter(printer_);
    EXPECT_EQ(Tokens(), c.job);
    EXPECT_EQ(JobFilesLeft(), 0u);
    job_ = 0;
    Disable(*e);
  }
}

TEST_F(FlowTest, ABlankBackIsWhiteAndRealSheetsAreNot) {
  DriverDevmode d = SmallPaper();
  d.dm.dmDuplex = DMDUP_VERTICAL;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  std::vector<int> ones;
  for (const StubCall& s : Calls())
    if (!std::strcmp(s.call, "CmdSendPage")) ones.push_back(s.ones);
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0], 48 * 48);
  EXPECT_EQ(ones[1], 0);
}

TEST_F(FlowTest, BlocksCarryTheSheetAndJobSettings) {
  DriverDevmode d = MakeDevmode();
  d.dm.dmCopies = 3;
  d.dm.dmCollate = DMCOLLATE_FALSE;
  d.dm.dmDuplex = DMDUP_HORIZONTAL;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  ASSERT_TRUE(Page(e, 2));
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  std::vector<StubCall> calls = Calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_STREQ(calls[0].call, "CmdStartDoc");
  EXPECT_EQ(calls[0].doc.job_id, job_);
  EXPECT_EQ(calls[0].doc.duplex_bits, kDocManualDuplex);
  EXPECT_EQ(calls[0].doc.channel.spool, 1u);
  EXPECT_EQ(calls[0].doc.channel.send_now, 0u);
  EXPECT_EQ(calls[0].doc.channel.sheet_sizes, e->pdev->sheet_sizes);
  int sheet = 0;
  for (const StubCall& c : calls) {
    if (!std::strcmp(c.call, "CmdStartPage")) {
      ++sheet;
      EXPECT_EQ(c.page.sheet_number, sheet);
      EXPECT_EQ(c.page.printer_paper_code, 1);
      EXPECT_EQ(c.page.paper_id, DMPAPER_A4);
      EXPECT_EQ(c.page.copies, 3);
      EXPECT_EQ(c.page.x_res, 60);
      EXPECT_EQ(c.page.paper_width, 4960);
      EXPECT_EQ(c.page.paper_height, 7015);
      EXPECT_EQ(c.page.image_width, 4736);
      EXPECT_EQ(c.page.sent_width, 4736);
      EXPECT_EQ(c.page.sent_height, 6784);
      EXPECT_EQ(c.page.channel.spool_index, sheet - 1);
    }
    if (!std::strcmp(c.call, "CmdSendPage")) {
      EXPECT_EQ(c.send.flags3, 0x20);
      EXPECT_EQ(c.send.bits_per_line, 4736);
      EXPECT_EQ(c.send.lines, 6784);
      EXPECT_EQ(c.send.channel.header_file, nullptr);
      EXPECT_GT(c.encoded, 0);
    }
  }
  EXPECT_EQ(sheet, 2);
}

TEST_F(FlowTest, The1200DpiModeSendsTwoBitsPerPixel) {
  DriverDevmode d = SmallPaper();
  d.dm.dmPrintQuality = 1200;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  int sends = 0;
  LONG sent_width = 0;
  for (const StubCall& c : Calls()) {
    if (!std::strcmp(c.call, "CmdStartPage")) {
      EXPECT_EQ(c.page.x_res, 120);
      sent_width = c.page.sent_width;
    }
    if (!std::strcmp(c.call, "CmdSendPage")) {
      ++sends;
      EXPECT_EQ(c.send.two_bits, 1);
      EXPECT_EQ(c.send.bits_per_line, 2 * sent_width);
      EXPECT_EQ(c.ones, 48 * 48 * 2);  // black is level 3: both bits of every dot
      EXPECT_GT(c.encoded, 0);
    }
  }
  EXPECT_EQ(sends, 1);
}

TEST_F(FlowTest, AReducedPageIsPlacedOnTheSentSheet) {
  DriverDevmode d = MakeDevmode();
  d.priv.scale = 60;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  for (const StubCall& c : Calls())
    if (!std::strcmp(c.call, "CmdStartPage")) {
      EXPECT_EQ(c.page.sent_width, 4736);   // 4960 - 236, up to 32
      EXPECT_EQ(c.page.sent_height, 6784);  // 7015 - 236, up to 32
      EXPECT_LT(c.page.image_width, c.page.sent_width);
    }
}

TEST_F(FlowTest, APosterPageMakesFourSheetsNumberedOn) {
  DriverDevmode d = SmallPaper();
  d.priv.MultipleUp = 22;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->pdev->banding);
  StartJob(e);
  for (int page = 0; page < 2; ++page) {
    POINTL at{};
    ASSERT_TRUE(pellory::DrvStartBanding(e->so, &at));
    std::vector<POINTL> origins;
    while (at.x != -1) {
      origins.push_back(at);
      ASSERT_TRUE(pellory::DrvNextBand(e->so, &at));
      ASSERT_LE(origins.size(), 4u);
    }
    ASSERT_EQ(origins.size(), 4u);
    EXPECT_EQ(origins[1].x, e->pdev->printable_width / 2);
    EXPECT_EQ(origins[2].y, e->pdev->printable_height / 2);
  }
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 2 3 4 5 6 7 8 T");
  job_ = 0;
}

TEST_F(FlowTest, JobIdZeroKeepsThePreviousOne) {
  DriverDevmode d = SmallPaper();
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(pellory::DrvStartDoc(e->so, nullptr, 41));
  ASSERT_TRUE(pellory::DrvStartDoc(e->so, nullptr, 0));
  EXPECT_EQ(e->pdev->job_id, 41u);
}

struct NameCase {
  const char16_t* driver;
  bool selects_c;
};

TEST_F(FlowTest, TheExactDriverNameChoosesTheBackend) {
  const NameCase cases[] = {
      {u"TESSARO T7415 Series", true},    {u"TESSARO T7415NW Series", true},
      {u"TESSARO T7415 Series ", false},  {u"tessaro t7415 series", false},
      {u"Some Other Printer", false},
  };
  // Only the tolvane_m name is installed: the document starts exactly when it is chosen.
  std::filesystem::remove(host(stub_path_));
  InstallStub(u"Pellorytolvane_m.dll");
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(winp::u16_to_utf8(c.driver)));
    winp::DriverSetup driver;
    driver.name = c.driver;
    driver.driver_file = u"Pellory.dll";
    driver.config_file = u"PelloryTestUi.dll";
    ASSERT_EQ(winp::add_printer_driver(driver), 0u);
    AddQueue({}, c.driver);
    DriverDevmode d = SmallPaper();
    Enabled* e = Enable(&d.dm);
    ASSERT_NE(e, nullptr);
    StartJob(e);
    EXPECT_EQ(DrvStartPage(e->so) != FALSE, !c.selects_c);
    EXPECT_EQ(e->pdev->job_started != FALSE, !c.selects_c);
    EXPECT_TRUE(DrvEndDoc(e->so, 0));
    EndDocPrinter(printer_);
    job_ = 0;
    Disable(*e);
  }
}

TEST_F(FlowTest, AFailedStartIsRetriedFromEmptyReplayFiles) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  FailAfter("CmdStartDoc", 0);
  EXPECT_FALSE(DrvStartPage(e->so));
  EXPECT_FALSE(e->pdev->job_started);
  EXPECT_EQ(JobFilesLeft(), 0u);
  ASSERT_TRUE(Page(e, 1));
  ASSERT_TRUE(Page(e, 2));
  ASSERT_TRUE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 2 1 T");
  job_ = 0;
}

TEST_F(FlowTest, AFailedSheetFailsThePageAndIsNotCounted) {
  DriverDevmode d = SmallPaper();
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  FailAfter("CmdSendPage", 0);
  EXPECT_FALSE(Page(e, 2));
  EXPECT_EQ(e->pdev->sheets_sent, 1u);
  ASSERT_TRUE(Page(e, 3));
  EXPECT_TRUE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 2 2 T");  // the failed sheet's start went out; its number is reused
  job_ = 0;
}

TEST_F(FlowTest, AFailedFinalSheetStillEndsTheJobAndIsReported) {
  DriverDevmode d = SmallPaper();
  d.priv.MultipleUp = 4;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));  // stored, not yet sent
  FailAfter("CmdEndPage", 0);
  EXPECT_FALSE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 T");
  EXPECT_EQ(JobFilesLeft(), 0u);
  job_ = 0;
}

TEST_F(FlowTest, AFailedReplayWriteStopsTheReplayButNotTheTrailer) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Page(e, i));
  FailAfter("EngWritePrinter_safe", 2);  // the header and sheet 3 go, sheet 2 does not
  EXPECT_FALSE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 3 T");
  EXPECT_EQ(JobFilesLeft(), 0u);
  job_ = 0;
}

TEST_F(FlowTest, ShortPrinterWritesAreFailuresNotSuccesses) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  winp::spool_short_writes(3, -1);
  EXPECT_FALSE(DrvEndDoc(e->so, 0));
  winp::spool_clear_faults();
  EXPECT_EQ(JobFilesLeft(), 0u);
}

TEST_F(FlowTest, AMissingSendDuplexCmdDropsTheBacksAndIsReported) {
  DriverDevmode d = SmallPaper();
  d.dm.dmDuplex = DMDUP_VERTICAL;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(Page(e, i));
  FailAfter("SendDuplexCmd", 0);
  EXPECT_FALSE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 T");
  job_ = 0;
}

TEST_F(FlowTest, AnAbortedJobLeavesNoFilesAndClosesThem) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  d.priv.MultipleUp = 4;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(Page(e, i));
  ASSERT_NE(e->pdev->sheet_file, nullptr);
  ASSERT_NE(e->pdev->nup_file, nullptr);
  EXPECT_EQ(JobFilesLeft(), 3u);
  winp::ddi::set_aborted(e->hdev, true);
  EXPECT_TRUE(DrvEndDoc(e->so, ED_ABORTDOC));
  EXPECT_EQ(e->pdev->sheet_file, nullptr);
  EXPECT_EQ(e->pdev->header_file, nullptr);
  EXPECT_EQ(e->pdev->nup_file, nullptr);
  EXPECT_FALSE(e->pdev->job_started);
  EXPECT_EQ(JobFilesLeft(), 0u);
  EXPECT_EQ(Tokens(), "");  // nothing of a reversed job went out
}

TEST_F(FlowTest, DisablingARecordMidJobDeletesItsFiles) {
  DriverDevmode d = SmallPaper();
  d.dm.dmDuplex = DMDUP_VERTICAL;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  EXPECT_EQ(JobFilesLeft(), 2u);
  Disable(*e);
  EXPECT_EQ(JobFilesLeft(), 0u);
}

TEST_F(FlowTest, TheSheetTableFailsCleanlyPastItsEnd) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  StartJob(e);
  ASSERT_TRUE(Page(e, 1));
  // As if 2999 more sheets had been spooled: the table is full.
  e->pdev->spool_index = static_cast<LONG>(kSpoolSheetEntries);
  size_t calls = Calls().size();
  EXPECT_FALSE(Page(e, 2));
  EXPECT_EQ(Calls().size(), calls);  // refused before the back-end was asked
  e->pdev->spool_index = 1;
  EXPECT_TRUE(DrvEndDoc(e->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 T");
  job_ = 0;
}

TEST_F(FlowTest, ResetHandsTheStartedJobToTheNewRecord) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* a = Enable(&d.dm);
  ASSERT_NE(a, nullptr);
  StartJob(a);
  ASSERT_TRUE(Page(a, 1));
  ASSERT_TRUE(Page(a, 2));
  Enabled* b = Enable(&d.dm);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(pellory::DrvResetPDEV(reinterpret_cast<DHPDEV>(a->pdev), reinterpret_cast<DHPDEV>(b->pdev)));
  EXPECT_EQ(b->pdev->job_id, job_);
  EXPECT_EQ(a->pdev->sheet_file, nullptr);
  EXPECT_EQ(b->pdev->spool_index, 2);
  Disable(*a);  // the old record gives up nothing that moved
  EXPECT_EQ(JobFilesLeft(), 2u);
  ASSERT_TRUE(Page(b, 3));
  ASSERT_TRUE(DrvEndDoc(b->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 3 2 1 T");
  job_ = 0;
}

TEST_F(FlowTest, ResetThatDropsReplayReplaysTheOldSheetsFirst) {
  DriverDevmode d = SmallPaper();
  d.priv.option_Opposite = 1;
  Enabled* a = Enable(&d.dm);
  ASSERT_NE(a, nullptr);
  StartJob(a);
  ASSERT_TRUE(Page(a, 1));
  ASSERT_TRUE(Page(a, 2));
  DriverDevmode plain = SmallPaper();
  Enabled* b = Enable(&plain.dm);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(pellory::DrvResetPDEV(reinterpret_cast<DHPDEV>(a->pdev), reinterpret_cast<DHPDEV>(b->pdev)));
  EXPECT_EQ(Tokens(), "H 2 1");
  ASSERT_TRUE(Page(b, 3));
  ASSERT_TRUE(DrvEndDoc(b->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 2 1 3 T");
  EXPECT_EQ(JobFilesLeft(), 0u);
  job_ = 0;
}

TEST_F(FlowTest, ResetToAnotherLayoutSendsThePartialSheetFirst) {
  DriverDevmode d = SmallPaper();
  d.priv.MultipleUp = 4;
  Enabled* a = Enable(&d.dm);
  ASSERT_NE(a, nullptr);
  StartJob(a);
  ASSERT_TRUE(Page(a, 1));
  ASSERT_TRUE(Page(a, 2));
  EXPECT_EQ(Tokens(), "H");
  DriverDevmode nine = SmallPaper();
  nine.priv.MultipleUp = 9;
  Enabled* b = Enable(&nine.dm);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(pellory::DrvResetPDEV(reinterpret_cast<DHPDEV>(a->pdev), reinterpret_cast<DHPDEV>(b->pdev)));
  EXPECT_EQ(Tokens(), "H 1");
  EXPECT_EQ(b->pdev->nup_count, 0u);
  ASSERT_NE(b->pdev->nup_file, nullptr);
  ASSERT_TRUE(Page(b, 3));
  ASSERT_TRUE(DrvEndDoc(b->so, 0));
  EndDocPrinter(printer_);
  EXPECT_EQ(Tokens(), "H 1 2 T");
  EXPECT_EQ(JobFilesLeft(), 0u);
  job_ = 0;
}

}  // namespace
