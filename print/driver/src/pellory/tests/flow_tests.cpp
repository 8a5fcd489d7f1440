// The page flow through the stand-in back-end: which back-end is loaded, what the blocks carry,
// the order in which spooled sheets are replayed, and what happens when a step fails.
#include "flow_test.h"

#include <functional>

namespace {

using pellory::DrvEndDoc;
using pellory::DrvStartPage;

// The settings of a job, on the settings core's defaults.
struct Settings {
  bool a4 = false;  // else A6: small sheets keep the jobs quick
  short copies = 1;
  short collate = DMCOLLATE_FALSE;
  short duplex = DMDUP_SIMPLEX;
  short quality = 600;
  bool reverse = false;
  WORD multiple_up = 1;
  WORD scale = 100;

  DriverDevmode Devmode() const {
    DriverDevmode d = MakeDevmode();
    if (!a4) d.dm.dmPaperSize = DMPAPER_A6;
    d.dm.dmCopies = copies;
    d.dm.dmCollate = collate;
    d.dm.dmDuplex = duplex;
    d.dm.dmPrintQuality = quality;
    d.priv.option_Opposite = reverse ? 1 : 0;
    d.priv.MultipleUp = multiple_up;
    d.priv.scale = scale;
    return d;
  }
};

// A fault set while the job runs: a back-end call that fails after `successes` more successes,
// or printer writes cut to `short_writes` bytes; before page `before_page`, 0 before the end.
struct Fault {
  const char* call = nullptr;
  int successes = 0;
  DWORD short_writes = 0;
  int before_page = 0;
};

// How the document ends: DrvEndDoc, DrvEndDoc of an aborted job, or the record disabled mid-job.
enum class End { Normal, Abort, Disable };

// The record's state after each page.
struct AfterPage {
  BOOL ok;
  size_t files;  // the renderer's working files
  DWORD sheets_sent;
  BOOL job_started;
  bool sheet_file, nup_file;
};

// What one job did.
struct FlowRun {
  DWORD job_id = 0;  // the spooler's
  std::vector<AfterPage> pages;
  std::string before_end;         // what the printer had when the last page was sent
  BOOL ended = FALSE;             // DrvEndDoc's answer
  pellory::DriverPdev end_state;  // the record just after the end (not for End::Disable)
  const DWORD* sheet_sizes = nullptr;  // the record's sheet table
  std::vector<StubCall> calls;    // what the back-end was asked, in order
  size_t files_left = 0;
  std::string job;                // the job once the spooler closed it
};

struct FlowCase {
  const char* name;
  Settings settings;
  int pages;
  Fault fault{};
  End end = End::Normal;
  const char* pages_ok = nullptr;    // '+' or '-' for each page; null: every page is sent
  const char* before_end = nullptr;  // null: not looked at
  bool ended = true;
  const char* job = nullptr;  // null: not looked at
  size_t files_left = 0;
  // What else the case looks at.
  std::function<void(const FlowRun&)> check = nullptr;
};

// Sheet commands of the back-end, in order.
std::vector<StubCall> CallsNamed(const FlowRun& run, const char* name) {
  std::vector<StubCall> out;
  for (const StubCall& c : run.calls)
    if (!std::strcmp(c.call, name)) out.push_back(c);
  return out;
}

class FlowCaseTest : public FlowTest {
 protected:
  // Enables a record with the case's settings, starts the job, sends the pages, ends the document
  // and closes the spooler's job; the fault goes in where the case says.
  FlowRun Run(const FlowCase& c) {
    FlowRun run;
    ResetStub();
    DriverDevmode d = c.settings.Devmode();
    Enabled* e = Enable(&d.dm);
    EXPECT_NE(e, nullptr);
    if (!e) return run;
    StartJob(e);
    run.job_id = job_;
    for (int i = 1; i <= c.pages; ++i) {
      if (c.fault.before_page == i) Inject(c.fault);
      BOOL ok = Page(e, i);
      run.pages.push_back({ok, JobFilesLeft(), e->pdev->sheets_sent, e->pdev->job_started,
                           e->pdev->sheet_file != nullptr, e->pdev->nup_file != nullptr});
    }
    run.before_end = Tokens();
    if (c.fault.before_page == 0) Inject(c.fault);
    switch (c.end) {
      case End::Normal:
        run.ended = DrvEndDoc(e->so, 0);
        break;
      case End::Abort:
        winp::ddi::set_aborted(e->hdev, true);
        run.ended = DrvEndDoc(e->so, ED_ABORTDOC);
        break;
      case End::Disable:
        Disable(*e);
        run.ended = TRUE;
        break;
    }
    winp::spool_clear_faults();
    if (e->pdev) {
      run.end_state = *e->pdev;
      run.sheet_sizes = e->pdev->sheet_sizes;
    }
    run.calls = Calls();
    run.files_left = JobFilesLeft();
    EndDocPrinter(printer_);
    run.job = Tokens();
    job_ = 0;
    Disable(*e);
    return run;
  }

  void Inject(const Fault& f) {
    if (f.call) FailAfter(f.call, f.successes);
    if (f.short_writes) winp::spool_short_writes(f.short_writes, -1);
  }
};

const FlowCase kJobs[] = {
    // The order in which spooled sheets are replayed.
    {.name = "plain", .settings = {}, .pages = 2, .before_end = "H 1 2", .job = "H 1 2 T"},
    {.name = "collated copies",
     .settings = {.copies = 2, .collate = DMCOLLATE_TRUE},
     .pages = 3,
     .before_end = "H 1 2 3",
     .job = "H 1 2 3 1 2 3 T"},
    {.name = "three collated copies of one sheet",
     .settings = {.copies = 3, .collate = DMCOLLATE_TRUE},
     .pages = 1,
     .before_end = "H 1",
     .job = "H 1 1 1 T"},
    {.name = "reverse, one copy", .settings = {.reverse = true}, .pages = 3, .before_end = "", .job = "H 3 2 1 T"},
    {.name = "reverse, uncollated copies",
     .settings = {.copies = 2, .reverse = true},
     .pages = 3,
     .before_end = "",
     .job = "H 3 2 1 T"},
    {.name = "reverse, collated copies",
     .settings = {.copies = 2, .collate = DMCOLLATE_TRUE, .reverse = true},
     .pages = 3,
     .before_end = "",
     .job = "H 3 2 1 3 2 1 T"},
    {.name = "manual duplex, odd count",
     .settings = {.duplex = DMDUP_VERTICAL},
     .pages = 3,
     .before_end = "",
     .job = "H 1 3 P 4 2 T"},
    {.name = "manual duplex, even count",
     .settings = {.duplex = DMDUP_HORIZONTAL},
     .pages = 4,
     .before_end = "",
     .job = "H 1 3 P 4 2 T"},
    {.name = "manual duplex, collated copies",
     .settings = {.copies = 2, .collate = DMCOLLATE_TRUE, .duplex = DMDUP_VERTICAL},
     .pages = 4,
     .before_end = "",
     .job = "H 1 3 1 3 P 4 2 4 2 T"},
    {.name = "manual duplex, uncollated copies",
     .settings = {.copies = 2, .duplex = DMDUP_VERTICAL},
     .pages = 4,
     .before_end = "",
     .job = "H 1 3 P 4 2 T"},
    {.name = "manual duplex, one page",
     .settings = {.duplex = DMDUP_VERTICAL},
     .pages = 1,
     .before_end = "",
     .job = "H 1 P 2 T"},
    {.name = "manual duplex, reverse, even count",
     .settings = {.duplex = DMDUP_VERTICAL, .reverse = true},
     .pages = 4,
     .before_end = "",
     .job = "H 3 1 P 2 4 T"},
    {.name = "manual duplex, reverse, odd count",
     .settings = {.duplex = DMDUP_HORIZONTAL, .reverse = true},
     .pages = 5,
     .before_end = "",
     .job = "H 5 3 1 P 2 4 6 T"},

    // What the blocks carry.
    {.name = "a blank back is white and real sheets are not",
     .settings = {.duplex = DMDUP_VERTICAL},
     .pages = 1,
     .check =
         [](const FlowRun& run) {
           std::vector<StubCall> sends = CallsNamed(run, "CmdSendPage");
           ASSERT_EQ(sends.size(), 2u);
           EXPECT_EQ(sends[0].ones, 48 * 48);
           EXPECT_EQ(sends[1].ones, 0);
         }},
    {.name = "the blocks carry the sheet and job settings",
     .settings = {.a4 = true, .copies = 3, .duplex = DMDUP_HORIZONTAL},
     .pages = 2,
     .check =
         [](const FlowRun& run) {
           ASSERT_FALSE(run.calls.empty());
           ASSERT_STREQ(run.calls[0].call, "CmdStartDoc");
           EXPECT_EQ(run.calls[0].doc.job_id, run.job_id);
           EXPECT_EQ(run.calls[0].doc.duplex_bits, kDocManualDuplex);
           EXPECT_EQ(run.calls[0].doc.channel.spool, 1u);
           EXPECT_EQ(run.calls[0].doc.channel.send_now, 0u);
           EXPECT_EQ(run.calls[0].doc.channel.sheet_sizes, run.sheet_sizes);
           std::vector<StubCall> pages = CallsNamed(run, "CmdStartPage");
           ASSERT_EQ(pages.size(), 2u);
           for (size_t i = 0; i < pages.size(); ++i) {
             const CmdPageParams& p = pages[i].page;
             EXPECT_EQ(p.sheet_number, i + 1);
             EXPECT_EQ(p.printer_paper_code, 1);
             EXPECT_EQ(p.paper_id, DMPAPER_A4);
             EXPECT_EQ(p.copies, 3);
             EXPECT_EQ(p.x_res, 60);
             EXPECT_EQ(p.paper_width, 4960);
             EXPECT_EQ(p.paper_height, 7015);
             EXPECT_EQ(p.image_width, 4736);
             EXPECT_EQ(p.sent_width, 4736);
             EXPECT_EQ(p.sent_height, 6784);
             EXPECT_EQ(p.channel.spool_index, LONG(i));
           }
           for (const StubCall& s : CallsNamed(run, "CmdSendPage")) {
             EXPECT_EQ(s.send.flags3, 0x20);
             EXPECT_EQ(s.send.bits_per_line, 4736);
             EXPECT_EQ(s.send.lines, 6784);
             EXPECT_EQ(s.send.channel.header_file, nullptr);
             EXPECT_GT(s.encoded, 0);
           }
         }},
    {.name = "the 1200-dpi mode sends two bits per pixel",
     .settings = {.quality = 1200},
     .pages = 1,
     .check =
         [](const FlowRun& run) {
           std::vector<StubCall> pages = CallsNamed(run, "CmdStartPage");
           std::vector<StubCall> sends = CallsNamed(run, "CmdSendPage");
           ASSERT_EQ(pages.size(), 1u);
           ASSERT_EQ(sends.size(), 1u);
           EXPECT_EQ(pages[0].page.x_res, 120);
           EXPECT_EQ(sends[0].send.two_bits, 1);
           EXPECT_EQ(sends[0].send.bits_per_line, 2 * pages[0].page.sent_width);
           EXPECT_EQ(sends[0].ones, 48 * 48 * 2);  // black is level 3: both bits of every dot
           EXPECT_GT(sends[0].encoded, 0);
         }},
    {.name = "a reduced page is placed on the sent sheet",
     .settings = {.a4 = true, .scale = 60},
     .pages = 1,
     .check =
         [](const FlowRun& run) {
           std::vector<StubCall> pages = CallsNamed(run, "CmdStartPage");
           ASSERT_EQ(pages.size(), 1u);
           EXPECT_EQ(pages[0].page.sent_width, 4736);   // 4960 - 236, up to 32
           EXPECT_EQ(pages[0].page.sent_height, 6784);  // 7015 - 236, up to 32
           EXPECT_LT(pages[0].page.image_width, pages[0].page.sent_width);
         }},

    // What happens when a step fails.
    {.name = "a failed start is retried from empty replay files",
     .settings = {.reverse = true},
     .pages = 3,
     .fault = {.call = "CmdStartDoc", .before_page = 1},
     .pages_ok = "-++",
     .job = "H 2 1 T",
     .check =
         [](const FlowRun& run) {
           EXPECT_FALSE(run.pages[0].job_started);
           EXPECT_EQ(run.pages[0].files, 0u);
         }},
    {.name = "a failed sheet fails the page and is not counted",
     .settings = {},
     .pages = 3,
     .fault = {.call = "CmdSendPage", .before_page = 2},
     .pages_ok = "+-+",
     .job = "H 1 2 2 T",  // the failed sheet's start went out; its number is reused
     .check = [](const FlowRun& run) { EXPECT_EQ(run.pages[1].sheets_sent, 1u); }},
    {.name = "a failed final sheet still ends the job and is reported",
     .settings = {.multiple_up = 4},
     .pages = 1,  // stored, not yet sent
     .fault = {.call = "CmdEndPage"},
     .ended = false,
     .job = "H 1 T"},
    {.name = "a failed replay write stops the replay but not the trailer",
     .settings = {.reverse = true},
     .pages = 3,
     .fault = {.call = "EngWritePrinter_safe", .successes = 2},  // the header and sheet 3 go, sheet 2 not
     .ended = false,
     .job = "H 3 T"},
    {.name = "short printer writes are failures, not successes",
     .settings = {.reverse = true},
     .pages = 1,
     .fault = {.short_writes = 3},
     .ended = false},
    {.name = "a missing SendDuplexCmd drops the backs and is reported",
     .settings = {.duplex = DMDUP_VERTICAL},
     .pages = 2,
     .fault = {.call = "SendDuplexCmd"},
     .ended = false,
     .job = "H 1 T"},
    {.name = "an aborted job leaves no files and closes them",
     .settings = {.reverse = true, .multiple_up = 4},
     .pages = 5,
     .end = End::Abort,
     .job = "",  // nothing of a reversed job went out
     .check =
         [](const FlowRun& run) {
           EXPECT_EQ(run.pages.back().files, 3u);
           EXPECT_TRUE(run.pages.back().sheet_file);
           EXPECT_TRUE(run.pages.back().nup_file);
           EXPECT_EQ(run.end_state.sheet_file, nullptr);
           EXPECT_EQ(run.end_state.header_file, nullptr);
           EXPECT_EQ(run.end_state.nup_file, nullptr);
           EXPECT_FALSE(run.end_state.job_started);
         }},
    {.name = "disabling a record mid-job deletes its files",
     .settings = {.duplex = DMDUP_VERTICAL},
     .pages = 1,
     .end = End::Disable,
     .check = [](const FlowRun& run) { EXPECT_EQ(run.pages.back().files, 2u); }},
};

TEST_F(FlowCaseTest, EachJobSendsWhatItsSettingsAsk) {
  for (const FlowCase& c : kJobs) {
    SCOPED_TRACE(c.name);
    FlowRun run = Run(c);
    ASSERT_EQ(run.pages.size(), size_t(c.pages));
    for (int i = 0; i < c.pages; ++i)
      EXPECT_EQ(run.pages[i].ok != FALSE, !c.pages_ok || c.pages_ok[i] == '+') << "page " << i + 1;
    if (c.before_end) {
      EXPECT_EQ(run.before_end, c.before_end);
    }
    EXPECT_EQ(run.ended != FALSE, c.ended);
    if (c.job) {
      EXPECT_EQ(run.job, c.job);
    }
    EXPECT_EQ(run.files_left, c.files_left);
    if (c.check) c.check(run);
  }
}

// A reset between pages: the first record takes pages 1 and 2, the second, enabled with other or
// the same settings, takes over the job (DrvResetPDEV), the old one is disabled, page 3 goes on the
// new one and the job ends there.
struct ResetRun {
  std::string before_reset, after_reset;
  DWORD job = 0;
  pellory::DriverPdev old_state, new_state;  // just after the reset
  size_t files_after_old_is_gone = 0;
  std::string job_tokens;
  size_t files_left = 0;
};

struct ResetCase {
  const char* name;
  Settings before, after;
  const char* before_reset;
  const char* after_reset;
  const char* job;
  std::function<void(const ResetRun&)> check = nullptr;
};

const ResetCase kResets[] = {
    {.name = "the started job goes to the new record",
     .before = {.reverse = true},
     .after = {.reverse = true},
     .before_reset = "",
     .after_reset = "",
     .job = "H 3 2 1 T",
     .check =
         [](const ResetRun& run) {
           EXPECT_EQ(run.new_state.job_id, run.job);
           EXPECT_EQ(run.old_state.sheet_file, nullptr);
           EXPECT_EQ(run.new_state.spool_index, 2);
           EXPECT_EQ(run.files_after_old_is_gone, 2u);  // the old record gives up nothing that moved
         }},
    {.name = "a reset that drops the replay replays the old sheets first",
     .before = {.reverse = true},
     .after = {},
     .before_reset = "",
     .after_reset = "H 2 1",
     .job = "H 2 1 3 T"},
    {.name = "a reset to another layout sends the partial sheet first",
     .before = {.multiple_up = 4},
     .after = {.multiple_up = 9},
     .before_reset = "H",
     .after_reset = "H 1",
     .job = "H 1 2 T",
     .check =
         [](const ResetRun& run) {
           EXPECT_EQ(run.new_state.nup_count, 0u);
           EXPECT_NE(run.new_state.nup_file, nullptr);
         }},
};

class ResetFlowTest : public FlowTest {
 protected:
  ResetRun Run(const ResetCase& c) {
    ResetRun run;
    ResetStub();
    DriverDevmode first = c.before.Devmode(), second = c.after.Devmode();
    Enabled* a = Enable(&first.dm);
    EXPECT_NE(a, nullptr);
    if (!a) return run;
    StartJob(a);
    run.job = job_;
    EXPECT_TRUE(Page(a, 1));
    EXPECT_TRUE(Page(a, 2));
    run.before_reset = Tokens();
    Enabled* b = Enable(&second.dm);
    EXPECT_NE(b, nullptr);
    if (!b) return run;
    EXPECT_TRUE(pellory::DrvResetPDEV(reinterpret_cast<DHPDEV>(a->pdev), reinterpret_cast<DHPDEV>(b->pdev)));
    run.after_reset = Tokens();
    run.old_state = *a->pdev;
    run.new_state = *b->pdev;
    Disable(*a);
    run.files_after_old_is_gone = JobFilesLeft();
    EXPECT_TRUE(Page(b, 3));
    EXPECT_TRUE(DrvEndDoc(b->so, 0));
    run.files_left = JobFilesLeft();
    EndDocPrinter(printer_);
    run.job_tokens = Tokens();
    job_ = 0;
    Disable(*b);
    return run;
  }
};

TEST_F(ResetFlowTest, EachResetHandsTheJobOn) {
  for (const ResetCase& c : kResets) {
    SCOPED_TRACE(c.name);
    ResetRun run = Run(c);
    EXPECT_EQ(run.before_reset, c.before_reset);
    EXPECT_EQ(run.after_reset, c.after_reset);
    EXPECT_EQ(run.job_tokens, c.job);
    EXPECT_EQ(run.files_left, 0u);
    if (c.check) c.check(run);
  }
}

TEST_F(FlowTest, APosterPageMakesFourSheetsNumberedOn) {
  DriverDevmode d = Settings{.multiple_up = 22}.Devmode();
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
  DriverDevmode d = Settings{}.Devmode();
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
    DriverDevmode d = Settings{}.Devmode();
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

// A full sheet table refuses the next sheet before the back-end is asked, and the job still ends.
TEST_F(FlowTest, TheSheetTableFailsCleanlyPastItsEnd) {
  DriverDevmode d = Settings{.reverse = true}.Devmode();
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

}  // namespace
