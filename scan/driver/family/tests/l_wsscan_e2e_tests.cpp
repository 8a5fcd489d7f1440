// The L family over the network end to end: the installed driver through
// its exports against the WS-Scan simulator on a loopback address: tickets
// as the device recorded them, pages against djpeg's decoding of what the
// device sent, every way a job ends, the caller's cancel, the progress
// queries, and every request checked by the device and by xmllint.
#include "l_wsscan_e2e_fixture.h"

#include <sim/net.h>

namespace {

using namespace l_e2e;
using namespace l_wsscan_e2e;
using sim::wsscan::Fault;

// ---- pages ----

struct PageCase {
  const char* label;
  int mode, src, dpi;
  // The window is in 1200ths of an inch from the page's corner: 4800 by 7200 at 100 dpi is 400 by
  // 600 pixels.
  int startX, startY, endX, endY;
  // What the feeder holds. A two-sided job gives two images a sheet, so 2 sheets are 4 images.
  uint32_t sheets = 1;
  bool horizontal = false;  // HasA3 and Velkor_SetHorizontal(1)
  // The scanner is opened through the general Open with the ini key set, in place of open_l_.
  bool by_ini = false;
  bool has_a3 = false;
  // In thousandths of an inch, unlike the window: 8265 at 100 dpi is 826 pixels, the fraction
  // dropped.
  uint32_t media_w = 8265, media_h = 11690;  // as the ticket must carry it
  // The device answers an RGB24 ticket with a one-channel JPEG, and the host still has to get
  // three equal bytes a pixel.
  bool grey_jpeg = false;
};

// Rows are filled by position and leave trailing fields to their defaults, so a new field belongs
// at the end of PageCase. The media size follows the window and HasA3: the odd 5000 by 5000 window
// gives a page of 416 by 416 pixels, yet its ticket asks for A4, or for A3 where the ini has
// HasA3.
const PageCase kPages[] = {
    // The window is a pixel wider than the page: the last column stays white.
    {"ColourFlatbedA4", 2, 0, 100, 0, 0, 9925, 14035},
    {"GreyFlatbedByIniKey", 1, 0, 100, 0, 0, 9925, 14035, 1, false, true},
    {"LineArtAskedAsGrey", 0, 0, 100, 0, 0, 4800, 7200},
    {"GreyFeederThreePages", 1, 1, 100, 0, 0, 4800, 7200, 3},
    {"ColourTwoSidedTwoSheets", 2, 3, 100, 0, 0, 4800, 7200, 2},
    {"FlatbedWindowAt1200Skips300Pixels", 1, 0, 300, 1200, 0, 3600, 2400},
    {"FeederWindowAt1200StartsAtTheLeftEdge", 1, 1, 300, 1200, 0, 3600, 2400},
    {"WindowCutFromTopAndLeft", 2, 0, 100, 600, 1200, 4800, 7200},
    {"HorizontalFlatbedTurnedClockwise", 2, 0, 100, 0, 0, 9925, 14035, 1, true, false, true, 11690, 8265},
    {"HorizontalFeederTurnedCounterClockwise", 1, 1, 100, 0, 0, 9925, 14035, 1, true, false, true, 11690, 8265},
    {"LegalWindow", 1, 0, 100, 0, 0, 10200, 16820, 1, false, false, false, 8500, 14016},
    {"OddWindowIsA4", 1, 0, 100, 0, 0, 5000, 5000},
    {"OddWindowIsA3WithA3", 1, 0, 100, 0, 0, 5000, 5000, 1, false, false, true, 11692, 16535},
    {"GreyJpegInAColourJob", 2, 0, 100, 0, 0, 4800, 7200, 1, false, false, false, 8265, 11690, true},
};

// Each case runs a whole job and then rebuilds the page it should have got from the JPEG the
// simulator kept, so the expectation needs no stored pictures. The cases share one address and run
// one after the other.
TEST_F(LWsScan, PagesAsTheHostExpectsThem) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::wsscan::Options o;
    o.pages = c.sheets;
    if (c.grey_jpeg) o.faults.push_back({Fault::kGreyJpeg, 0, "RetrieveImage", 0});
    start_sim(address(0), o);
    install(std::string(c.by_ini ? "IsPlatformL(T7415)=TRUE\r\n" : "") + (c.has_a3 ? "HasA3(T7415)=TRUE\r\n" : ""));
    horizontal_(c.horizontal ? 1 : 0);
    open_net(address(0), c.mode, c.src, c.dpi, c.startX, c.startY, c.endX, c.endY, c.by_ini);
    // The same rounding down as the driver's: 9925 * 100 / 1200 is 827 pixels and 14035 gives 1169
    // rows.
    const uint32_t w = uint32_t((c.endX - c.startX) * c.dpi / 1200), h = uint32_t((c.endY - c.startY) * c.dpi / 1200);
    ASSERT_EQ(width_, w);
    ASSERT_EQ(rows_, h);
    std::vector<int> adf;
    const std::vector<Bytes> pages = scan(nullptr, &adf);
    const uint32_t images = c.src == 0 ? 1 : c.sheets * (c.src == 3 ? 2 : 1);
    ASSERT_EQ(pages.size(), images) << debug_output();
    EXPECT_EQ(adf.back(), Velkor_STATUS_NO_DOCS);
    EXPECT_EQ(close(), 0);

    // One ticket covers the whole job, however many sheets it has. Its region is the full media
    // from 0,0 even for a small window, because the driver cuts the window out of the page itself.
    const std::vector<sim::wsscan::Ticket> t = sim_->tickets();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].format, "jfif");
    EXPECT_EQ(t[0].color, c.mode >= 2 ? "RGB24" : "Grayscale8");
    EXPECT_EQ(t[0].input_source, c.src == 0 ? "Platen" : c.src == 1 ? "ADF" : "ADFDuplex");
    EXPECT_EQ(t[0].images_to_transfer, c.src == 0 ? "1" : "0");
    EXPECT_EQ(t[0].media_width, c.media_w);
    EXPECT_EQ(t[0].media_height, c.media_h);
    EXPECT_EQ(t[0].region_width, c.media_w);
    EXPECT_EQ(t[0].region_height, c.media_h);
    EXPECT_EQ(t[0].region_x, 0u);
    EXPECT_EQ(t[0].region_y, 0u);
    EXPECT_EQ(t[0].res_x, uint32_t(c.dpi));
    EXPECT_EQ(t[0].res_y, uint32_t(c.dpi));

    const std::vector<Bytes> sent = sim_->images();
    ASSERT_EQ(sent.size(), images);
    const uint32_t ch = c.mode >= 2 ? 3 : 1;
    for (uint32_t p = 0; p < images; ++p) {
      const Picture d = djpeg(sent[p]);
      ASSERT_EQ(d.w, c.media_w * uint32_t(c.dpi) / 1000);
      ASSERT_EQ(d.h, c.media_h * uint32_t(c.dpi) / 1000);
      Bytes page = to_channels(d, ch);
      uint32_t W = d.w, H = d.h;
      // The turn functions take the size before the turn, so W and H are swapped only afterwards:
      // an image of 1169 by 826 becomes a page of 826 by 1169. The cut below then works on the
      // turned page.
      if (c.horizontal) {
        page = c.src == 0 ? turn_clockwise(page, W, H, ch) : turn_counter_clockwise(page, W, H, ch);
        std::swap(W, H);
      }
      // A flatbed window starts at its own left edge, 1200 * 300 / 1200 = 300 pixels in, while a
      // feeder window starts at 0 whatever startX says. The top is cut for both. The copy stops at
      // the page's edge: min(826 - 0, 827) is 826 for A4. The test on W keeps the unsigned
      // subtraction from wrapping.
      Cut k;
      k.left = c.src == 0 ? uint64_t(c.startX) * c.dpi / 1200 : 0;
      k.top = uint64_t(c.startY) * c.dpi / 1200;
      k.copy = W > k.left ? std::min<uint64_t>(W - k.left, w) : 0;
      Bytes want = cut_page(page, W, H, ch, w, h, k);
      // Line art is asked of the device as grey and turned into bits on the host, after the cut,
      // since the effect works on the window's size. 128 is also what open_net hands to
      // SetScanParameterAdj.
      if (c.mode == 0) want = effect_bits(want, w, h, 128, c.dpi);
      EXPECT_TRUE(pages[p] == want) << "page " << p << ": " << first_difference(pages[p], want, row_bytes());
    }
    // One start of job, one start of page for each image and one end of job, in this order and
    // with no end-of-page note.
    std::vector<int> notes{eScnrNotify_startjob};
    for (uint32_t p = 0; p < images; ++p) notes.push_back(eScnrNotify_startpage);
    notes.push_back(eScnrNotify_endjob);
    EXPECT_EQ(notes_.take(), notes);
    // The first request comes from the open, the second from the scan. A feeder job can't know its
    // length, so it asks once more than there are images: three pages take four RetrieveImage
    // requests.
    std::vector<std::string> want_ops{"GetScannerElements", "CreateScanJob"};
    for (uint32_t p = 0; p < images; ++p) want_ops.push_back("RetrieveImage");
    if (c.src != 0) want_ops.push_back("RetrieveImage");  // answered: no images left
    EXPECT_EQ(ops(), want_ops);
    check_requests();
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    // Stops the simulator, which frees the address and port for the next case.
    next_case();
  }
}

// ---- how jobs end ----

struct EndCase {
  const char* label;
  // A plain function pointer: the lambdas in the table can't capture anything.
  void (*setup)(sim::wsscan::Options&);
  int src;
  int status;  // what reading the first page ends with (0: it came)
};

// The last number in a fault picks the request it strikes, counted from 1. Feeder and device
// conditions have statuses of their own (7, 6, 8, 3), while broken answers and broken images all
// end as 4. The chunked body is the one case that has to succeed.
const EndCase kEnds[] = {
    {"EmptyFeederAtTheFirstPage", [](sim::wsscan::Options& o) { o.pages = 0; }, 1, 7},
    {"Jam", [](sim::wsscan::Options& o) { o.jam = true; }, 1, 6},
    {"CoverOpen", [](sim::wsscan::Options& o) { o.cover_open = true; }, 1, 8},
    {"NotAcceptingJobs", [](sim::wsscan::Options& o) { o.not_accepting = true; }, 0, 3},
    {"NoJobId", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kNoJobId, 0, "CreateScanJob", 1}); }, 0, 4},
    {"NoJobToken", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kNoJobToken, 0, "CreateScanJob", 1}); },
     0, 4},
    {"JobIdWithMarkup",
     [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kMarkupJobId, 0, "CreateScanJob", 1}); }, 0, 4},
    {"Http500", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kStatus, 500, "RetrieveImage", 1}); }, 0, 4},
    {"CutBody", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kCut, 0, "RetrieveImage", 1}); }, 0, 4},
    {"ChunkedBodyIsWhole", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kChunked, 0, "RetrieveImage", 1}); },
     0, 0},
    // 3 s of real time is a minute on the clock the tests run 20 times faster.
    {"StallPastTheTimeOut", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kStall, 3000, "RetrieveImage", 1}); },
     0, 4},
    {"ConnectionDropped", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kDrop, 0, "RetrieveImage", 1}); },
     0, 4},
    {"BodyBeyondTheCap", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kHugeBody, 0, "RetrieveImage", 1}); },
     0, 4},
    {"CorruptJpeg", [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kCorruptJpeg, 0, "RetrieveImage", 1}); },
     0, 4},
    {"TruncatedJpeg",
     [](sim::wsscan::Options& o) { o.faults.push_back({Fault::kTruncatedJpeg, 0, "RetrieveImage", 1}); }, 0, 4},
};

// StartScan returns 0 in each case, even when the device refuses the job. The failure shows up in
// the first read.
TEST_F(LWsScan, JobsEndWithTheirStatus) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.label);
    sim::wsscan::Options o;
    c.setup(o);
    start_sim(address(1), o);
    install();
    open_net(address(1), 1, c.src, 100, 0, 0, 4800, 7200);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    const int rc = read(page_bytes(), page);
    EXPECT_EQ(rc, c.status) << debug_output();
    if (rc == 0) {
      const Picture d = djpeg(sim_->images().at(0));
      // The window starts at 0,0 and its 400 pixels are fewer than the page's 826, so the default
      // cut will do.
      const Bytes want = cut_page(d.px, d.w, d.h, 1, width_, rows_, Cut{});
      EXPECT_TRUE(page == want) << first_difference(page, want, width_);
    }
    // Closing reports the status the read ended with, so a caller that looks only at the close
    // still learns of the failure.
    EXPECT_EQ(close(), c.status);
    const std::vector<int> n = notes_.take();
    ASSERT_FALSE(n.empty());
    // A job that fails before its first page is still framed by a start and an end. What comes
    // between is left open, because it depends on how far the job got.
    EXPECT_EQ(n.front(), eScnrNotify_startjob);
    EXPECT_EQ(n.back(), eScnrNotify_endjob);
    EXPECT_EQ(std::count(n.begin(), n.end(), eScnrNotify_endpage), 0);
    check_requests();
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

TEST_F(LWsScan, OpenFailsWithoutAServerOrWithAnAddressThatIsNotOne) {
  install();
  // No server at the address; addresses with more than an address in them; a name that does not resolve.
  for (const std::string& name : {address(2), address(2) + "/x?y", address(2) + ":80", std::string("1.2.3"),
                                  std::string("127.000.0.162"), std::string("<a>"),
                                  std::string("no-such-scanner.invalid")}) {
    SCOPED_TRACE(name);
    ScannerHandle h = nullptr;
    // The handle is separate from h_, so the fixture has nothing to close after a failed open.
    EXPECT_EQ(open_l_(name.c_str(), &h), 9);
  }
  // Once the device is there the same address opens, and only the probe reached it.
  start_sim(address(2), {});
  ScannerHandle h = nullptr;
  ASSERT_EQ(open_l_(address(2).c_str(), &h), 0) << debug_output();
  EXPECT_EQ(api_.Close(h), 0);
  EXPECT_EQ(ops(), std::vector<std::string>{"GetScannerElements"});
  check_requests();
}

// ---- below HTTP ----

// The head of a request, then its Content-Length bytes.
size_t http_request_size(const sim::Bytes& b) {
  // Returns 0 while the request is incomplete, which tells the peer to wait for more. With the
  // blank line at 100 and a Content-Length of 20 it takes 124 bytes.
  const std::string s(b.begin(), b.end());
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t length = 0;
  const size_t at = s.find("Content-Length:");
  // A match beyond the head is body text and doesn't count. 15 is the length of the header's name
  // with its colon, and strtoul skips the space after it. Without the header the request ends at
  // the blank line.
  if (at != std::string::npos && at < end) length = std::strtoul(s.c_str() + at + 15, nullptr, 10);
  return b.size() >= end + 4 + length ? end + 4 + length : 0;
}

TEST_F(LWsScan, GarbageInPlaceOfAStatusLineOrAResetFailsTheRequest) {
  struct Case {
    const char* label;
    sim::Fault fault;
  } cases[] = {{"garbage", {sim::Fault::kGarbage, 0, 0, sim::Bytes{'N', 'O', '\r', '\n', '\r', '\n'}}},
               {"reset", {sim::Fault::kReset, 0, 0, {}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The device answers the open's probe; then a plain TCP peer takes its address and port.
    start_sim(address(5), {});
    install();
    open_net(address(5), 1, 0, 100, 0, 0, 4800, 7200);
    // The simulator has to let go of the port before the listener below can bind it.
    sim_->stop();
    sim::Peer peer;
    peer.set_framer(http_request_size);
    const sim::Fault fault = c.fault;
    // A good answer is queued behind the fault, so the driver must fail on the fault itself and
    // not go on to the answer after it.
    peer.set_responder([fault](sim::Peer& p, const std::string& channel, const sim::Bytes&) {
      p.inject(channel, fault);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      p.queue(channel, sim::Bytes(ok.begin(), ok.end()));
    });
    sim::TcpListener tcp(peer, address(5), sim::wsscan::kPort);
    std::string err;
    ASSERT_TRUE(tcp.start(&err)) << err;
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), 4) << debug_output();
    EXPECT_EQ(close(), 4);
    EXPECT_GE(peer.received().size(), 1u) << "the job's request reached the peer";
    // And the open's probe fails the open.
    ScannerHandle h = nullptr;
    EXPECT_EQ(open_l_(address(5).c_str(), &h), 9);
    tcp.stop();
    next_case();
  }
}

// ---- the caller's cancel ----

TEST_F(LWsScan, CancelEndsTheRequestInProgressAndStillCancelsTheJob) {
  for (bool detail_none : {true, false}) {
    SCOPED_TRACE(detail_none ? "answered by the Detail None fault" : "answered");
    sim::wsscan::Options o;
    o.pages = 3;
    // The second image comes a byte a second: within every receive time-out, never whole.
    o.faults.push_back({Fault::kTrickle, 1000, "RetrieveImage", 2});
    if (detail_none) o.faults.push_back({Fault::kCancelDetailNone, 0, "CancelJob", 1});
    start_sim(address(3), o);
    install();
    open_net(address(3), 1, 1, 100, 0, 0, 4800, 7200);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    ASSERT_EQ(read(page_bytes(), page), 0);
    // Waiting for the second request makes sure the cancel lands while an image is on its way, not
    // between two pages.
    ASSERT_TRUE(sim_->wait_for("RetrieveImage", 2, 10000));
    EXPECT_EQ(api_.CancelScan(h_), 0);
    ASSERT_TRUE(sim_->wait_for("CancelJob", 1, 10000)) << "the cancel reaches the device";
    Bytes rest;
    EXPECT_EQ(read(page_bytes(), rest), Velkor_STATUS_CANCELLED);
    EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
    EXPECT_EQ(ops(), (std::vector<std::string>{"GetScannerElements", "CreateScanJob", "RetrieveImage", "RetrieveImage",
                                               "CancelJob"}));
    // A cancel the device answered ends the job without a notification; the fault ends it as a failed job ends.
    std::vector<int> notes{eScnrNotify_startjob, eScnrNotify_startpage};
    if (detail_none) notes.push_back(eScnrNotify_endjob);
    EXPECT_EQ(notes_.take(), notes);
    check_requests();
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

// ---- progress ----

TEST_F(LWsScan, ProgressQueries) {
  using Progress = int(WINAPI*)(ScannerHandle, int*, int*);
  sim::wsscan::Options o;
  start_sim(address(4), o);
  install();
  auto lines = reinterpret_cast<Progress>(GetProcAddress(module_, "Velkor_GetCurScanLineNum"));
  auto bytes = reinterpret_cast<Progress>(GetProcAddress(module_, "Velkor_GetCurTransferSize"));
  ASSERT_TRUE(lines && bytes);
  open_net(address(4), 1, 0, 100, 0, 0, 4800, 7200);
  // Before a page has arrived the counter grows by a hundredth of the rows at each call.
  int cur = -1, total = -1;
  EXPECT_EQ(lines(h_, &cur, &total), 0);
  // With 600 rows the step is 6, so the two calls give 6 and 12.
  EXPECT_EQ(cur, int(rows_ / 100));
  EXPECT_EQ(total, 254);
  EXPECT_EQ(lines(h_, &cur, &total), 0);
  EXPECT_EQ(cur, int(2 * (rows_ / 100)));
  // Set to -1 so that a value the call leaves alone can be told from a zero it wrote.
  cur = total = -1;
  EXPECT_EQ(bytes(h_, &cur, &total), 0);
  EXPECT_EQ(total, int(page_bytes()));
  EXPECT_EQ(cur, -1) << "nothing has been transferred";
  const std::vector<Bytes> pages = scan();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(bytes(h_, &cur, &total), 0);
  EXPECT_EQ(cur, int(page_bytes()));
  EXPECT_EQ(total, int(page_bytes()));
  cur = -1;
  EXPECT_EQ(lines(h_, &cur, &total), 0);
  EXPECT_EQ(cur, int(2 * (rows_ / 100))) << "the counter stops once the page is in";
  EXPECT_EQ(close(), 0);
}

}  // namespace
