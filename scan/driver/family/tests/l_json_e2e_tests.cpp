// The L family's JSON variant end to end: the job ticket as the device reads
// it, pages cut, turned, scaled, edged and adjusted as the host expects them,
// the statuses of every way a job ends, the bounds on what a device may send,
// the caller's cancel, the feeder queries and scandoc over simdevices.
#include "l_e2e_fixture.h"

namespace {

using namespace l_e2e;

struct PageCase {
  const char* label;
  int mode;
  int src;
  int dpi;
  int startX, startY, endX, endY;
  uint32_t devW, devH;  // the page the device sends
  uint32_t pages = 1;
  bool extra = false;   // Velkor_SetExtraParam(1)
  bool by_ini = false;
  uint32_t frame_bytes = 16384;
  uint32_t block_bytes = 3000;
  int gamma = 10;  // tenths
};

const PageCase kPages[] = {
    {"GreyFlatbed", 1, 0, 300, 0, 0, 400, 800, 100, 200},
    {"GreyFlatbedByIniKey", 1, 0, 300, 0, 0, 400, 800, 100, 200, 1, false, true},
    {"ColourFlatbed", 2, 0, 300, 0, 0, 400, 800, 100, 200},
    {"LineArtWithoutGamma", 0, 0, 300, 0, 0, 400, 800, 100, 200},
    {"ColourWithGamma", 2, 0, 300, 0, 0, 400, 800, 100, 200, 1, false, false, 16384, 3000, 15},
    {"ColourFeederTwoPagesFromTheOrigin", 2, 1, 300, 100, 0, 500, 800, 100, 200, 2},
    // The second page and the end follow "NEWFILE" within one frame.
    {"TwoPagesInOneFrame", 1, 1, 300, 0, 0, 400, 400, 100, 100, 2, false, false, 65536},
    // The next page's first block is still coming when "NEWFILE" is read.
    {"LargeBlocksAcrossFrames", 2, 1, 300, 0, 0, 1200, 1200, 300, 300, 2, false, false, 400000, 200000},
    {"HeaderSplitOverFrames", 1, 0, 300, 0, 0, 400, 800, 100, 200, 1, false, false, 7},
    {"StartYAt1200BeginsWithDeviceRow300", 1, 0, 300, 0, 1200, 400, 2000, 100, 520},
    {"WindowLeftOfThePageEdge", 1, 0, 300, 200, 0, 600, 800, 120, 200},
    {"HundredDpiAsksTwoHundredAndHalves", 1, 0, 100, 0, 0, 1200, 2400, 200, 400},
    {"TwelveHundredDpiAsksSixHundred", 1, 0, 1200, 0, 0, 200, 400, 100, 200},
    {"ExtraParamTurnsALandscapePage", 2, 0, 300, 0, 0, 400, 800, 200, 100, 1, true},
    {"ExtraParamTwoSidedBackUpsideDown", 1, 3, 300, 0, 0, 400, 800, 200, 100, 2, true},
};

class LJson : public LScanE2E {};

TEST_F(LJson, PagesAsTheHostExpectsThem) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::l::Options o;
    o.json = true;
    o.pages = c.pages;
    o.page_width = c.devW;
    o.page_rows = c.devH;
    o.frame_bytes = c.frame_bytes;
    o.block_bytes = c.block_bytes;
    install(c.by_ini ? "IsPlatformL(T7415)=TRUE\r\n" : "");
    if (c.extra) extra_(1);
    plug(o);
    open_and_set(c.mode, c.src, c.dpi, c.startX, c.startY, c.endX, c.endY, c.by_ini, 128, c.gamma);
    const uint32_t w = uint32_t((c.endX - c.startX) * c.dpi / 1200), h = uint32_t((c.endY - c.startY) * c.dpi / 1200);
    ASSERT_EQ(width_, w);
    ASSERT_EQ(rows_, h);
    std::vector<int> adf;
    std::vector<Bytes> pages = scan(nullptr, &adf);
    ASSERT_EQ(pages.size(), c.pages) << debug_output();
    EXPECT_EQ(adf.back(), Velkor_STATUS_NO_DOCS);
    EXPECT_EQ(close(), 0);

    const uint32_t ch = c.mode >= 2 ? 3 : 1;
    const int res = std::min(c.dpi, 600);        // resX after the ticket
    const int sent = c.dpi == 100 ? 200 : res;   // the resolution in the ticket
    const sim::l::Ticket t = dev_->ticket();
    ASSERT_TRUE(t.parsed) << t.text;
    EXPECT_EQ(t.xres, sent);
    EXPECT_EQ(t.yres, sent);
    EXPECT_EQ(t.imageComposition, ch == 3 ? "RGB24BIT" : "GRAY8BIT");
    EXPECT_EQ(t.scanSource, c.src == 0 ? 7 : 0);
    EXPECT_EQ(t.ScanDuplex, c.src == 1 ? "simplex" : c.src == 3 ? "longedge" : "");

    const int side = int(sent * 1.5 / 25.4);
    Margins m = c.src == 0 ? Margins{uint32_t(side), uint32_t(sent * 2.0 / 25.4), 0, 0}
                           : Margins{uint32_t(side), uint32_t(sent * 2.5 / 25.4), uint32_t(side), uint32_t(side)};
    const std::vector<std::vector<uint8_t>> sentPages = dev_->pages_sent();
    ASSERT_EQ(sentPages.size(), c.pages);
    for (uint32_t p = 0; p < c.pages; ++p) {
      Bytes page = sentPages[p];
      uint32_t W = c.devW, H = c.devH;
      const bool turn = c.extra && w < h && H < W;
      if (turn) {
        page = c.src == 0 ? turn_clockwise(page, W, H, ch) : turn_counter_clockwise(page, W, H, ch);
        std::swap(W, H);
        if (c.src == 3 && p % 2 == 1) page = half_turn(page, W, H, ch);
      }
      if (c.dpi == 100) {
        Bytes half(size_t{W / 2} * (H / 2) * ch);
        for (uint32_t y = 0; y < H / 2; ++y)
          for (uint32_t x = 0; x < W / 2; ++x)
            std::memcpy(&half[(size_t{y} * (W / 2) + x) * ch], &page[(size_t{2 * y} * W + 2 * x) * ch], ch);
        page = half;
        W /= 2;
        H /= 2;
      }
      Cut k;
      k.num = uint32_t(c.dpi);
      k.den = uint32_t(c.dpi == 100 ? 100 : res);
      k.left = c.src == 0 ? uint64_t(c.startX) * res / 1200 : 0;
      k.top = uint64_t(c.startY) * res / 1200;
      const uint64_t wN = (uint64_t{w} * k.den + k.num - 1) / k.num;
      k.copy = k.left >= W ? 0 : std::min<uint64_t>(wN, W - k.left);
      Bytes want = cut_page(page, W, H, ch, w, h, k);
      paint_margins(want, w, h, w * ch, c.mode == 2 ? 3 : 1, m);
      if (c.gamma != 10) want = effect_gamma(want, w, h, ch, c.gamma, res);
      if (c.mode == 0) want = effect_bits(want, w, h, 128, res);
      EXPECT_TRUE(pages[p] == want) << "page " << p << ": " << first_difference(pages[p], want, row_bytes());
    }
    std::vector<int> notes{eScnrNotify_startjob};
    for (uint32_t p = 0; p < c.pages; ++p) notes.insert(notes.end(), {eScnrNotify_startpage, eScnrNotify_endpage});
    notes.push_back(eScnrNotify_endjob);
    EXPECT_EQ(notes_.take(), notes);
    std::vector<int> msgs = dev_->messages();
    if (msgs.size() == 4 && msgs.back() == 4) msgs.pop_back();
    EXPECT_EQ(msgs, (std::vector<int>{3, 4, 1}));
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

// ---- the job ticket ----

TEST_F(LJson, TicketIsThePartsExactly) {
  install();
  sim::l::Options o;
  o.json = true;
  o.page_width = 40;
  o.page_rows = 40;
  plug(o);
  open_and_set(1, 0, 300, 0, 0, 160, 160);
  scan();
  EXPECT_EQ(close(), 0);
  const std::string want =
      "{\n    \"shortcutId\": \"NextAvailable\",\n    \"name\": \"\",\n    \"fileFormat\": \"PXM\",\n"
      "    \"imageComposition\": \"GRAY8BIT\",\n    \"compression\": 4,\n"
      "    \"resolution\": {    \"value\":    {        \"xres\": 300,        \"yres\": 300    }},\n"
      "    \"contentType\": 1,\n    \"darkness\": 5,\n    \"scanSource\": 7,\n    \"documentSource\": 0,\n"
      "    \"mediaSize\": \"A4\",\n    \"orientation\": 0,\n    \"scanPreview\": false,\n    \"offsetX\": 0,\n"
      "    \"offsetY\": 0,\n    \"contrast\": 0,\n    \"backgroundRemoval\": 0,\n    \"mirrorImage\": 0,\n"
      "    \"negativeImage\": false,\n    \"sharpness\": 3,\n    \"colorBalanceBlue\": 0,\n"
      "    \"colorBalanceGreen\": 0,\n    \"colorBalanceRed\": 0,\n    \"colorDropoutBlue\": 0,\n"
      "    \"colorDropoutGreen\": 0,\n    \"colorDropoutRed\": 0,\n    \"colorDropoutThreshold\": 128,\n"
      "    \"colorTemperature\": 0,\n    \"edgetoedge\": true,\n    \"blankpagesuppress\": 0\n}\n";
  const std::vector<uint8_t> sent = dev_->job_setting();
  EXPECT_EQ(std::string(sent.begin(), sent.end()), want);
  EXPECT_EQ(dev_->bad_tickets(), 0);
}

TEST_F(LJson, MediaSizeFromTheWindowsFarCorner) {
  struct M {
    int src, startX, endX, endY;
    bool hasA3;
    const char* media;
    const char* duplex;
  } cases[] = {
      {0, 0, 9925, 14025, false, "A4", ""},       {0, 0, 7000, 9930, false, "A5", ""},
      {0, 0, 4960, 7000, false, "A6", ""},        {0, 0, 14016, 19844, false, "A3", ""},
      {0, 0, 8600, 12140, false, "B5", ""},       {0, 0, 10200, 13200, false, "Letter", ""},
      {0, 0, 10200, 16820, false, "Legal", ""},   {0, 0, 10200, 15590, false, "Folio", ""},
      {0, 0, 5000, 5000, false, "A4", ""},        {0, 0, 5000, 5000, true, "A3", ""},
      // A feeder window right of the origin is moved to it before the table is read.
      {1, 100, 10025, 14025, false, "A4", "simplex"}, {3, 0, 7000, 9930, false, "A5", "longedge"},
  };
  for (const M& c : cases) {
    SCOPED_TRACE(c.media + std::string(" ") + std::to_string(c.endX) + "x" + std::to_string(c.endY));
    install(c.hasA3 ? "HasA3(T7415)=TRUE\r\n" : "");
    sim::l::Options o;
    o.json = true;
    o.page_width = 16;
    o.page_rows = 16;
    plug(o);
    open_and_set(1, c.src, 100, c.startX, 0, c.endX, c.endY);
    ASSERT_EQ(api_.StartScan(h_), 0);
    close();
    const sim::l::Ticket t = dev_->ticket();
    ASSERT_TRUE(t.parsed) << t.text << debug_output();
    EXPECT_EQ(t.mediaSize, c.media);
    EXPECT_EQ(t.ScanDuplex, c.duplex);
    next_case();
  }
}

// ---- how jobs end ----

struct EndCase {
  const char* label;
  void (*setup)(sim::l::Options&);
  int src;
  int status;  // what reading the first page ends with (0: it came)
};

const EndCase kEnds[] = {
    {"FeederCoverOpen", [](sim::l::Options& o) { o.cover_open = true; }, 1, 8},
    {"Jam", [](sim::l::Options& o) { o.jam = true; }, 1, 6},
    {"NoPaperInTheFeeder", [](sim::l::Options& o) { o.paper = false; }, 1, 7},
    {"EmptyFeederInAFlatbedJobScans", [](sim::l::Options& o) { o.paper = false; }, 0, 0},
    {"Busy", [](sim::l::Options& o) { o.busy = true; }, 0, 3},
    {"IndentedBusyIsNotBusy", [](sim::l::Options& o) { o.busy = true, o.indented_status = true; }, 0, 0},
    {"NotReady", [](sim::l::Options& o) { o.not_ready = true; }, 0, 3},
    {"FlatbedCoverOpen", [](sim::l::Options& o) { o.flatbed_cover_open = true; }, 0, 3},
    {"JobCancelThenJam", [](sim::l::Options& o) { o.cancel_at_block = 1, o.jam_after_cancel = true; }, 1, 6},
    {"DataBeyondThePageDropped", [](sim::l::Options& o) { o.extra_bytes = 30000; }, 0, 0},
    {"FrameBeyondAnyPage", [](sim::l::Options& o) { o.frame_length = 0x40000000; }, 0, 4},
    {"HugeBlockCount", [](sim::l::Options& o) { o.block_count = "99999999999999999999999999"; }, 0, 4},
    {"MalformedBlockCount", [](sim::l::Options& o) { o.block_count = "12x4"; }, 0, 4},
    {"BytesWithoutMarkers", [](sim::l::Options& o) { o.garbage_stream = true; }, 0, 4},
    {"EndlessEmptyFrames", [](sim::l::Options& o) { o.empty_frames = true; }, 0, 4},
    {"EndlessTransfersWithoutBytes", [](sim::l::Options& o) { o.zero_transfers = true; }, 0, 4},
    {"UnplugMidPage", [](sim::l::Options& o) { o.unplug_at_block = 2; }, 0, 4},
    {"StallPastTheTimeOut", [](sim::l::Options& o) { o.stall_at_block = 2; }, 0, 4},
};

TEST_F(LJson, JobsEndWithTheirStatus) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.label);
    sim::l::Options o;
    o.json = true;
    o.page_width = 100;
    o.page_rows = 200;
    o.block_bytes = 5000;
    c.setup(o);
    install();
    plug(o);
    open_and_set(1, c.src, 300, 0, 0, 400, 800);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), c.status) << debug_output();
    if (c.status == 0) {
      Bytes want = cut_page(dev_->pages_sent().at(0), 100, 200, 1, 100, 200, Cut{});
      paint_margins(want, 100, 200, 100, 1, c.src == 0 ? Margins{17, 23, 0, 0} : Margins{17, 29, 17, 17});
      EXPECT_TRUE(page == want) << first_difference(page, want, 100);
    }
    const int closed = close();
    EXPECT_EQ(closed, c.status);
    const std::vector<int> n = notes_.take();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), eScnrNotify_endjob);
    if (std::string(c.label) == "JobCancelThenJam") {
      const std::vector<int> m = dev_->messages();
      EXPECT_EQ(m, (std::vector<int>{3, 4, 1, 4})) << "the status is asked after the device's cancel";
    }
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

TEST_F(LJson, AutofeedTurnsAnEmptyFeederIntoAFlatbedJob) {
  sim::l::Options o;
  o.json = true;
  o.paper = false;
  o.page_width = 100;
  o.page_rows = 200;
  install();
  autofeed_(1);
  plug(o);
  open_and_set(1, 1, 300, 0, 0, 400, 800);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  ASSERT_EQ(read(page_bytes(), page), 0) << debug_output();
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(dev_->ticket().scanSource, 7);
  EXPECT_EQ(dev_->ticket().ScanDuplex, "");
  const std::vector<int> m = dev_->messages();
  EXPECT_EQ(std::vector<int>(m.begin(), m.begin() + 4), (std::vector<int>{3, 4, 4, 1}));
  // Flatbed margins: no right edge.
  Bytes want = cut_page(dev_->pages_sent().at(0), 100, 200, 1, 100, 200, Cut{});
  paint_margins(want, 100, 200, 100, 1, Margins{17, 23, 0, 0});
  EXPECT_TRUE(page == want) << first_difference(page, want, 100);
}

// ---- the caller's cancel ----

TEST_F(LJson, CancelMidPageEndsTheTransfer) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "DeviceIgnoresIt" : "DeviceEndsTheTransfer");
    sim::l::Options o;
    o.json = true;
    o.page_width = 200;
    o.page_rows = 400;
    o.block_bytes = 2000;
    o.block_delay_ms = 5;
    o.ignore_cancel = ignore;
    install();
    plug(o);
    open_and_set(2, 0, 300, 0, 0, 800, 1600);
    ASSERT_EQ(api_.StartScan(h_), 0);
    ASSERT_TRUE(wait_message(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(api_.CancelScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_CANCELLED);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const std::vector<int> m = dev_->messages();
    EXPECT_EQ(m.back(), 15);
    next_case();
  }
}

// ---- the feeder queries ----

TEST_F(LJson, FeederQueriesAskTheStatus) {
  struct Q {
    const char* label;
    void (*setup)(sim::l::Options&);
    int adf, feeder;
  } cases[] = {
      {"Paper", [](sim::l::Options&) {}, 0, 1},
      {"NoPaper", [](sim::l::Options& o) { o.paper = false; }, 7, 0},
      {"Jam", [](sim::l::Options& o) { o.jam = true; }, 6, 0},
      {"Busy", [](sim::l::Options& o) { o.busy = true; }, 0, 1},
  };
  for (const Q& q : cases) {
    SCOPED_TRACE(q.label);
    sim::l::Options o;
    o.json = true;
    q.setup(o);
    install();
    plug(o);
    open_and_set(1, 1, 300, 0, 0, 240, 480);
    EXPECT_EQ(api_.GetADFStatus(h_), q.adf);
    EXPECT_EQ(feeder_(h_), q.feeder);
    EXPECT_EQ(dev_->messages(), (std::vector<int>{4, 4}));
    next_case();
  }
}

// ---- scandoc ----

TEST_F(LJson, ScandocTwoPagesIntoPnmAndPdf) {
  install("IsPlatformL(T7415)=TRUE\r\n");
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  const std::string sim = root() + "/l.sim";
  write_file(sim, "l usb 0 json\n  pages 2\n  size 300 300\n  frame-bytes 5000\n");
  SimDevices devices(root(), sim);
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string env = "WINROOT='" + root() + "' ";
  const std::string common = " --family l --device usb:0 --source adf --mode gray --resolution 300 -x 25.4 -y 25.4 ";
  std::string said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/j%d.pgm' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  for (uint32_t p = 0; p < 2; ++p) {
    const std::string file = out + "/j" + std::to_string(p + 1) + ".pgm";
    const std::string info = run_command("pamfile '" + file + "' 2>&1");
    EXPECT_NE(info.find("300 by 300"), std::string::npos) << info;
    const std::string bytes = read_file(file);
    const std::string head = "P5\n300 300\n255\n";
    ASSERT_EQ(bytes.substr(0, head.size()), head) << file;
    const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
    Bytes want = sim::l::page_pixels(p, 300, 300, 1);
    paint_margins(want, 300, 300, 300, 1, Margins{17, 29, 17, 17});
    EXPECT_TRUE(got == want) << file << ": " << first_difference(got, want, 300);
  }
  said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/j.pdf' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string list = run_command("pdfimages -list '" + out + "/j.pdf'");
  size_t images = 0;
  for (size_t at = 0; (at = list.find(" 300   300  gray", at)) != std::string::npos; ++at) ++images;
  EXPECT_EQ(images, 2u) << list;
}

}  // namespace
