// The L family's binary message set end to end: pages cut, turned and
// adjusted as the host expects them, the statuses of every way a job ends,
// the caller's cancel, the feeder queries and scandoc over simdevices.
#include "l_e2e_fixture.h"

namespace {

using namespace l_e2e;

// The bytes are least significant first, and each is widened before its shift so a high bit in the
// fourth byte stays unsigned. Bytes 40 01 00 00 (hex) give 320. It reads four bytes from at
// without a bounds check, so the caller first makes sure that they exist.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct PageCase {
  const char* label;
  int mode;  // 0 line art, 1 grey, 2 colour, 3 colour preview
  int src;   // 0 flatbed, 1 feeder, 3 both sides
  int dpi;
  // Window edges in 1/1200 inch from the origin of the glass or sheet, with the end exclusive: 0
  // to 240 at 300 dpi is 240 * 300 / 1200 = 60 pixels.
  int startX, startY, endX, endY;
  uint32_t pages = 1;
  bool horizontal = false;  // HasA3 and Velkor_SetHorizontal(1)
  bool by_ini = false;
  int gamma = 10;           // tenths
};

// Only the trailing fields may be left to their defaults, so a row that sets by_ini or gamma also
// spells out pages and horizontal.
const PageCase kPages[] = {
    {"GreyFlatbed", 1, 0, 300, 0, 0, 240, 480},
    {"GreyFlatbedByIniKey", 1, 0, 300, 0, 0, 240, 480, 1, false, true},
    {"WindowCutFromTheRightAndBottom", 1, 0, 300, 400, 800, 640, 1280},
    {"ColourFlatbed", 2, 0, 300, 0, 0, 240, 480},
    {"GreyWithGamma", 1, 0, 300, 0, 0, 240, 480, 1, false, false, 15},
    {"ColourWithGamma", 2, 1, 300, 0, 0, 240, 480, 1, false, false, 7},
    {"LineArtWithoutGamma", 0, 0, 300, 0, 0, 260, 480},
    {"GreyFeederThreePages", 1, 1, 300, 0, 0, 240, 480, 3},
    {"SixHundredDpiAsksFourHundred", 1, 0, 600, 0, 0, 240, 480},
    {"SmallFeederWindowCentredOnA4", 1, 1, 100, 100, 0, 340, 480},
    {"SmallFeederWindowAtTheOriginNotA4", 1, 1, 100, 0, 0, 240, 480},
    {"HorizontalFlatbedClockwise", 2, 0, 300, 0, 0, 320, 240, 1, true},
    {"HorizontalFeederCounterClockwise", 2, 1, 300, 0, 0, 320, 240, 1, true},
    {"PreviewNeverTurned", 3, 0, 300, 0, 0, 320, 240, 1, true},
    {"TwoSidedBackHalfTurned", 1, 3, 300, 0, 0, 240, 480, 2},
    {"HorizontalTwoSided", 1, 3, 300, 0, 0, 320, 240, 2, true},
};

class LBinary : public LScanE2E {};

// The expected page is rebuilt from the bytes the simulated device really sent, by the same turn,
// cut, gamma and threshold steps in the same order. A failing ASSERT leaves the whole test, so the
// rows after it are not run.
TEST_F(LBinary, PagesAsTheHostExpectsThem) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::l::Options o;
    o.pages = c.pages;
    install(std::string(c.by_ini ? "IsPlatformL(T7415)=TRUE\r\n" : "") + (c.horizontal ? "HasA3(T7415)=TRUE\r\n" : ""));
    horizontal_(c.horizontal ? 1 : 0);
    plug(o);
    open_and_set(c.mode, c.src, c.dpi, c.startX, c.startY, c.endX, c.endY, c.by_ini, 128, c.gamma);
    // The size the caller gets is in the asked resolution and rounds down. The line art row has
    // 260 * 300 / 1200 = 65 pixels, so its width is not a multiple of eight.
    const uint32_t w = uint32_t((c.endX - c.startX) * c.dpi / 1200), h = uint32_t((c.endY - c.startY) * c.dpi / 1200);
    ASSERT_EQ(width_, w);
    ASSERT_EQ(rows_, h);
    std::vector<int> adf;
    std::vector<Bytes> pages = scan(nullptr, &adf);
    ASSERT_EQ(pages.size(), c.pages) << debug_output();
    EXPECT_EQ(adf.back(), Velkor_STATUS_NO_DOCS);
    EXPECT_EQ(close(), 0);

    const uint32_t ch = c.mode >= 2 ? 3 : 1;
    // The device is never asked for more than 400 dpi. A 600 dpi job scans at 400 and the result
    // is scaled up by 600/400.
    const int r = std::min(c.dpi, 400);
    // A feeder window that starts right of the edge and is narrower than 4900 or shorter than 6900
    // units is scanned as a full A4 sheet. With startX 0 the same small window is not.
    const bool a4 = c.src != 0 && c.startX > 0 && (c.endX - c.startX < 4900 || c.endY - c.startY < 6900);
    // The device scans from the origin to the window's end and the start is cut away afterwards.
    // For the window from 400 to 640 at 300 dpi, W is 160 although only 60 columns are wanted.
    uint32_t W = uint32_t(c.endX * r / 1200), H = uint32_t(c.endY * r / 1200);
    // The A4 sheet at 100 dpi is 9920 * 100 / 1200 = 826 by 14032 * 100 / 1200 = 1169 pixels, both
    // rounded down.
    if (a4) W = 9920 * r / 1200, H = 14032 * r / 1200;
    const bool turn = c.horizontal && c.mode != 3;
    const std::vector<uint8_t> js = dev_->job_setting();
    ASSERT_EQ(js.size(), 36u);
    // Line art is asked for as grey, the same value as mode 1; the threshold to black and white
    // comes after the scan.
    EXPECT_EQ(js[0], ch == 3 ? 3 : 2);
    EXPECT_EQ(js[3], 3);
    // For the horizontal flatbed row W is 80 and H is 60, so the device is asked for 60 by 80 and
    // the turn brings it back to 80 by 60.
    EXPECT_EQ(get32(js, 4), turn ? H : W) << "the device is asked for the page sideways when it is turned";
    EXPECT_EQ(get32(js, 8), turn ? W : H);
    EXPECT_EQ(js[20] | js[21] << 8, r);
    EXPECT_EQ(js[22] | js[23] << 8, r);
    EXPECT_EQ(js[24], c.src == 0 ? 1 : 3);
    // Both sides use the feeder's source value in byte 24; only byte 25 tells a two-sided job from
    // a one-sided one.
    EXPECT_EQ(js[25], c.src == 3 ? 2 : 0);
    EXPECT_EQ(js[32], 0x80);
    EXPECT_EQ(js[33], 1);
    EXPECT_EQ(js[35], 1);

    const std::vector<std::vector<uint8_t>> sent = dev_->pages_sent();
    ASSERT_EQ(sent.size(), c.pages);
    // Size of the window in scanned pixels, rounded up. At 600 dpi w is 120, so wN is (120 * 400 +
    // 599) / 600 = 80.
    const uint32_t wN = (w * r + c.dpi - 1) / c.dpi, hN = (h * r + c.dpi - 1) / c.dpi;
    for (uint32_t p = 0; p < c.pages; ++p) {
      Bytes page = sent[p];
      // Pages count from 0 and front and back alternate, so the odd ones are backs.
      const bool back = c.src == 3 && p % 2 == 1;
      // The sent page is H wide and W high here, hence the swapped arguments. After the turn it is
      // W by H, which the half turn and the cut below rely on.
      if (turn) page = c.src == 0 ? turn_clockwise(page, H, W, ch) : turn_counter_clockwise(page, H, W, ch);
      if (back) page = half_turn(page, W, H, ch);
      Cut k;
      k.num = uint32_t(c.dpi);
      k.den = uint32_t(r);
      // Normally the window sits at the right end of the scanned row: 160 - 60 = 100, which is
      // startX 400 at 300 dpi. On an A4 sheet it is centred: (826 - 20) / 2 = 403.
      k.left = W > wN ? (a4 ? (W - wN) / 2 : W - wN) : 0;
      // The window normally ends at the bottom row: 320 - 120 = 200, which is startY 800 at 300
      // dpi. An A4 page that is neither turned nor a back is taken from its first row.
      k.top = H > hN && (!a4 || turn || back) ? H - hN : 0;
      // Bounds the copied columns to what the row still holds right of left, for a window wider
      // than the scanned page.
      k.copy = std::min<uint64_t>(W - k.left, wN);
      Bytes want = cut_page(page, W, H, ch, w, h, k);
      // Gamma works on whole grey or colour samples, so it has to come before the threshold, which
      // leaves only black and white.
      if (c.gamma != 10) want = effect_gamma(want, w, h, ch, c.gamma, c.dpi);
      if (c.mode == 0) want = effect_bits(want, w, h, 128, c.dpi);
      EXPECT_TRUE(pages[p] == want) << "page " << p << ": " << first_difference(pages[p], want, row_bytes());
    }
    // A job of three pages gives eight notifications: the start, a start and end for each page,
    // and the end.
    std::vector<int> notes{eScnrNotify_startjob};
    for (uint32_t p = 0; p < c.pages; ++p) notes.insert(notes.end(), {eScnrNotify_startpage, eScnrNotify_endpage});
    notes.push_back(eScnrNotify_endjob);
    EXPECT_EQ(notes_.take(), notes);
    // The exchange of the job; a feeder query after it, when the job had ended before the caller asked.
    std::vector<int> m = dev_->messages();
    // Only one trailing 4 after a complete exchange is forgiven; an extra message anywhere else
    // still fails the comparison.
    if (m.size() == 6 && m.back() == 4) m.pop_back();
    EXPECT_EQ(m, (std::vector<int>{6, 4, 5, 1, 6}));
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

// ---- how jobs end ----

struct EndCase {
  const char* label;
  void (*setup)(sim::l::Options&);
  int src;
  int status;    // what reading the first page ends with (0: it came)
  int last;      // Velkor_GetLastError after the job (-1: not checked)
  bool release;  // the job still released the device (message 6 at the end)
};

// Each condition counts only where it matters: an open cover stops a flatbed job but not a feeder
// job, and missing paper the reverse. A jam ends without the closing message 6, while a cancel
// from the device is followed by it.
const EndCase kEnds[] = {
    {"CoverOpenOnTheFlatbed", [](sim::l::Options& o) { o.cover_open = true; }, 0, 8, 8, false},
    {"CoverOpenInAFeederJobScans", [](sim::l::Options& o) { o.cover_open = true; }, 1, 0, 0, true},
    {"NoDocumentInTheFeeder", [](sim::l::Options& o) { o.paper = false; }, 1, 7, 7, false},
    {"EmptyFeederOnTheFlatbedScans", [](sim::l::Options& o) { o.paper = false; }, 0, 0, 0, true},
    {"BusyJobSetting", [](sim::l::Options& o) { o.busy = true; }, 0, 3, 3, false},
    {"JamEvent", [](sim::l::Options& o) { o.jam_at_block = 2; }, 1, 6, 6, false},
    {"DeviceCancelAfterTheRelease", [](sim::l::Options& o) { o.cancel_at_block = 2; }, 0, 2, 2, true},
    {"WrongMessageInTheReply", [](sim::l::Options& o) { o.wrong_message = true; }, 0, 4, 4, false},
    {"DataLengthOfOne", [](sim::l::Options& o) { o.data_length_at = 1, o.data_length = 1; }, 0, 4, 4, false},
    {"DataLengthZeroIsNoEvent", [](sim::l::Options& o) { o.data_length_at = 1, o.data_length = 0; }, 0, 0, 0, true},
    {"DataBeyondThePageDropped", [](sim::l::Options& o) { o.extra_bytes = 20000; }, 0, 0, 0, true},
    {"StallPastTheTimeOut", [](sim::l::Options& o) { o.stall_at_block = 2; }, 0, 4, 4, false},
    {"UnplugMidPage", [](sim::l::Options& o) { o.unplug_at_block = 2; }, 0, 4, 4, false},
};

TEST_F(LBinary, JobsEndWithTheirStatus) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.label);
    sim::l::Options o;
    c.setup(o);
    install();
    plug(o);
    open_and_set(1, c.src, 300, 0, 0, 240, 480);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    const int rc = read(page_bytes(), page);
    EXPECT_EQ(rc, c.status) << debug_output();
    // The window starts at the origin and is scanned at its own resolution, so a default Cut over
    // 60 by 120 takes the page as sent. The empty reply case is left out because part of its page
    // never arrives.
    if (rc == 0 && std::string(c.label) != "DataLengthZeroIsNoEvent") {
      // The page the device scanned, whatever else came.
      const Bytes want = cut_page(dev_->pages_sent().at(0), 60, 120, 1, 60, 120, Cut{});
      EXPECT_TRUE(page == want) << first_difference(page, want, 60);
    }
    if (std::string(c.label) == "DataLengthZeroIsNoEvent") {
      // The data the empty reply stood for never came: those rows are white, the rest in place.
      EXPECT_EQ(page.size(), page_bytes());
      EXPECT_EQ(page.back(), 0xFF);
    }
    const int closed = close();
    if (c.last >= 0) {
      EXPECT_EQ(closed, c.last);
    }
    const std::vector<int> m = dev_->messages();
    // A job also opens with message 6, so a lone 6 is that opening and not a release. Hence the
    // check for more than one message.
    EXPECT_EQ(!m.empty() && m.back() == 6 && m.size() > 1, c.release) << debug_output();
    const std::vector<int> n = notes_.take();
    EXPECT_FALSE(n.empty());
    // EXPECT lets the test go on after a failure, so back() needs its own guard against an empty
    // list. The job's end is announced for failed jobs too.
    if (!n.empty()) {
      EXPECT_EQ(n.back(), eScnrNotify_endjob);
    }
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

// ---- the caller's cancel ----

TEST_F(LBinary, CancelMidPageSendsFifteenAndReleases) {
  // Both calls must end the job in the same way, so each runs against a fresh device.
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "AbortScan" : "CancelScan");
    sim::l::Options o;
    o.block_delay_ms = 5;
    install();
    plug(o);
    open_and_set(2, 0, 300, 0, 0, 480, 960);
    ASSERT_EQ(api_.StartScan(h_), 0);
    // Waiting for message 1 puts the cancel inside the page transfer; sent earlier, it would test
    // the setup instead. The block delay and the larger window keep the page unfinished during the
    // pause that follows.
    ASSERT_TRUE(wait_message(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // The cancel call itself succeeds; the cancelled status is reported by the read and again by
    // the close.
    EXPECT_EQ(abort ? abort_(h_) : api_.CancelScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_CANCELLED);
    EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
    const std::vector<int> m = dev_->messages();
    // Without two messages the index m.size() - 2 below would wrap around.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], 15);
    EXPECT_EQ(m.back(), 6) << "the device is released after its cancel";
    next_case();
  }
}

TEST_F(LBinary, DeviceThatIgnoresTheCancelIsEndedAndReleased) {
  sim::l::Options o;
  o.block_delay_ms = 5;
  o.ignore_cancel = true;
  install();
  plug(o);
  open_and_set(1, 0, 300, 0, 0, 480, 960);
  ASSERT_EQ(api_.StartScan(h_), 0);
  ASSERT_TRUE(wait_message(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(api_.CancelScan(h_), 0);
  // Events keep coming; Close waits for the scan thread, which ends after 30 s of the layer's clock.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  // The limit is in real time and shorter than the 30 s the scan thread waits, so it holds only
  // while the layer's clock runs faster than the real one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  const std::vector<int> m = dev_->messages();
  EXPECT_NE(std::find(m.begin(), m.end(), 15), m.end());
  EXPECT_EQ(m.back(), 6);
}

// ---- the feeder queries ----

TEST_F(LBinary, FeederStatusDuringAndAfterAJob) {
  sim::l::Options o;
  o.pages = 2;
  o.page_gap_ms = 4000;
  install();
  plug(o);
  open_and_set(1, 1, 300, 0, 0, 240, 480);
  EXPECT_EQ(feeder_(h_), 1) << "between jobs the device is asked";
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  ASSERT_EQ(read(page_bytes(), page), 0);
  // The message count is taken here so that the next query can be shown to send nothing: its 0 is
  // an answer given without asking the device.
  const size_t asked = dev_->messages().size();
  EXPECT_EQ(feeder_(h_), 0) << "during a job no query is made";
  EXPECT_EQ(dev_->messages().size(), asked);
  // Page 2 starts only after the device's pause: 30 s of the layer's clock pass first.
  EXPECT_EQ(api_.GetADFStatus(h_), Velkor_STATUS_NO_DOCS);
  // It comes, and is announced as soon as it starts.
  for (int i = 0; i < 200 && dev_->messages().size() == asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A job of several pages sends message 1 only once, so the loop above waits for the next message
  // of any kind, not for a request for page 2. It gives up after 200 turns of 10 ms without
  // failing by itself.
  EXPECT_EQ(api_.GetADFStatus(h_), 0);
  page.clear();
  ASSERT_EQ(read(page_bytes(), page), 0);
  EXPECT_EQ(api_.GetADFStatus(h_), Velkor_STATUS_NO_DOCS);
  EXPECT_EQ(close(), 0);
}

// An open cover is reported as 7, the same as no paper, and not as the 8 a flatbed job ends with.
// The second query answers 1 only when paper is ready and nothing blocks it.
TEST_F(LBinary, FeederQueriesBetweenJobs) {
  struct Q {
    const char* label;
    void (*setup)(sim::l::Options&);
    int adf, feeder;
  } cases[] = {
      {"Paper", [](sim::l::Options&) {}, 0, 1},
      {"NoPaper", [](sim::l::Options& o) { o.paper = false; }, 7, 0},
      {"Jam", [](sim::l::Options& o) { o.jam = true; }, 6, 0},
      {"CoverOpen", [](sim::l::Options& o) { o.cover_open = true; }, 7, 0},
  };
  for (const Q& q : cases) {
    SCOPED_TRACE(q.label);
    sim::l::Options o;
    q.setup(o);
    install();
    plug(o);
    open_and_set(1, 1, 300, 0, 0, 240, 480);
    EXPECT_EQ(api_.GetADFStatus(h_), q.adf);
    EXPECT_EQ(feeder_(h_), q.feeder);
    // Each of the two queries sends its own message 4, so neither answer comes from a stored
    // status, and no job is opened for them.
    EXPECT_EQ(dev_->messages(), (std::vector<int>{4, 4}));
    next_case();
  }
}

TEST_F(LBinary, ADeviceThatKeepsSendingDoesNotHoldTheCaller) {
  sim::l::Options o;
  o.chatter = true;
  install();
  plug(o);
  open_and_set(1, 1, 300, 0, 0, 240, 480);
  // What the device still sends is cleared up to a bound only; what is read after it depends on the chatter.
  const auto t0 = std::chrono::steady_clock::now();
  const int adf = api_.GetADFStatus(h_);
  EXPECT_TRUE(adf == 0 || adf == Velkor_STATUS_NO_DOCS) << adf;
  // The log line proves that the clearing stopped at its bound and not because the device fell
  // silent.
  EXPECT_NE(debug_output().find("ClearRemainData: the device keeps sending"), std::string::npos);
  const int in_feeder = feeder_(h_);
  EXPECT_TRUE(in_feeder == 0 || in_feeder == 1);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  const int rc = read(page_bytes(), page);
  EXPECT_TRUE(rc == 0 || rc == Velkor_STATUS_INVALID_STATE) << rc;
  // The status is not checked because it depends on how the read above ended; only the total time
  // is bound.
  close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// ---- the object's answers ----

TEST_F(LBinary, SecondStartAfterASuccessfulJobScansNothing) {
  install();
  plug({});
  open_and_set(1, 0, 300, 0, 0, 240, 480);
  std::vector<Bytes> pages = scan();
  ASSERT_EQ(pages.size(), 1u);
  // The second start reports success, yet the count of message 1 below stays at one: the device is
  // not asked to scan again.
  EXPECT_EQ(api_.StartScan(h_), 0);
  EXPECT_EQ(continue_(h_, 1), 1);
  EXPECT_EQ(push_(h_), 0);
  EXPECT_EQ(close(), 0);
  const std::vector<int> m = dev_->messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), 1), 1) << "one job";
}

// The window's width is 100 - 4000, a negative number. Both sizes must come out as 0 and not as a
// wrapped unsigned value, and the device must not receive a single message.
TEST_F(LBinary, WindowThatEndsBeforeItStartsScansNothing) {
  install();
  plug({});
  open_and_set(1, 0, 300, 4000, 4000, 100, 100);
  EXPECT_EQ(width_, 0u);
  EXPECT_EQ(rows_, 0u);
  EXPECT_EQ(api_.StartScan(h_), Velkor_STATUS_INVALID_STATE);
  EXPECT_EQ(close(), Velkor_STATUS_INVALID_STATE);
  EXPECT_TRUE(dev_->messages().empty());
}

TEST_F(LBinary, NetworkNameFailsToOpen) {
  install();
  ScannerHandle h = nullptr;
  EXPECT_EQ(open_l_("127.0.0.9", &h), Velkor_STATUS_IO_ERROR);
  EXPECT_EQ(h, nullptr);
}

// ---- sheets from pictures ----

TEST_F(LBinary, FeederSheetsFromPictures) {
  sim::l::Options o;
  for (int p = 0; p < 2; ++p) {
    auto pic = std::make_shared<sim::SheetPicture>();
    pic->dpi = 300;
    // The two sheets use different pattern numbers, 5 and 6, so swapped or repeated pages fail. 60
    // by 120 at 300 dpi is exactly the window, so nothing is scaled or cut.
    pic->image = sim::pattern_page(uint32_t(p + 5), 60, 120, 1);
    o.sheets.push_back(pic);
  }
  o.pages = 2;
  install();
  plug(o);
  open_and_set(1, 1, 300, 0, 0, 240, 480);
  std::vector<Bytes> pages = scan();
  ASSERT_EQ(pages.size(), 2u);
  // At the picture's own resolution the sensor reads its pixels as they are.
  for (int p = 0; p < 2; ++p) EXPECT_TRUE(pages[size_t(p)] == sim::pattern_page(uint32_t(p + 5), 60, 120, 1).pixels) << p;
  EXPECT_EQ(close(), 0);
}

// ---- scandoc ----

TEST_F(LBinary, ScandocThreeSheetsIntoPnmAndPdf) {
  install("IsPlatformL(T7415)=TRUE\r\n");
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  // This string hides the namespace sim as a plain name, but sim::l::page_pixels below still
  // resolves, because lookup before :: ignores variables.
  const std::string sim = root() + "/l.sim";
  write_file(sim, "l usb 0 binary\n  pages 3\n");
  // The program runs as a separate process, so the device is described in a file instead of being
  // plugged into the fixture. This object has to outlive every command below.
  SimDevices devices(root(), sim);
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  // Naming the family and letting the program find it must give the same files.
  for (const char* family : {"l", "auto"}) {
    SCOPED_TRACE(family);
    const std::string env = "WINROOT='" + root() + "' ";
    // The window is in millimetres: 25.4 is one inch, so 300 dpi gives the 300 by 300 pixels
    // checked below.
    const std::string common = std::string(" --family ") + family +
                               " --device usb:0 --source adf --mode gray --resolution 300 -x 25.4 -y 25.4 ";
    std::string said =
        run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/" + family + "%d.pgm' 2>&1; echo rc=$?");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    for (uint32_t p = 0; p < 3; ++p) {
      const std::string file = out + "/" + family + std::to_string(p + 1) + ".pgm";
      const std::string info = run_command("pamfile '" + file + "' 2>&1");
      EXPECT_NE(info.find("300 by 300"), std::string::npos) << info;
      const std::string bytes = read_file(file);
      const std::string head = "P5\n300 300\n255\n";
      // The header has to match before its length is used to find where the pixels begin.
      ASSERT_EQ(bytes.substr(0, head.size()), head) << file;
      const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
      const Bytes want = sim::l::page_pixels(p, 300, 300, 1);
      EXPECT_TRUE(got == want) << file << ": " << first_difference(got, want, 300);
    }
    said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/" + family + ".pdf' 2>&1; echo rc=$?");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    const std::string list = run_command("pdfimages -list '" + out + "/" + family + ".pdf'");
    size_t images = 0;
    // Counts the rows of the image list with this size and colour. Moving at past each match lets
    // the search go on, and npos ends it; three sheets must give three images in the one PDF.
    for (size_t at = 0; (at = list.find(" 300   300  gray", at)) != std::string::npos; ++at) ++images;
    EXPECT_EQ(images, 3u) << list;
  }
}

}  // namespace
