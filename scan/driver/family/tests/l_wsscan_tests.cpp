// The L family's network way in process: the four request texts line by
// line, the size table, the address check, the markers and the JPEG cut, the
// outcome of a response, and whole jobs over scripted responses.
#include <ctscanner_l.h>
#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/image.h>
#include <velkor/base/values.h>
#include <velkor/device/jpeg_decoder.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velkor;

// Splits at each CR LF and drops the pair, so a final CR LF adds no empty line. A tail without one
// is kept behind a marker: "a\r\nb" gives "a" and "<<no CR LF>>b". A missing line end therefore
// shows up as a plain mismatch in the comparison.
std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < t.size()) {
    const size_t e = t.find("\r\n", at);
    if (e == std::string::npos) {
      out.push_back("<<no CR LF>>" + t.substr(at));
      break;
    }
    out.push_back(t.substr(at, e - at));
    at = e + 2;
  }
  return out;
}

// Builds the 19 lines that open a request, from the XML declaration down to the opening Body tag.
// blanks puts a space at the end of the first three xmlns lines: the CreateScanJob text has none
// there, the other three requests do. The To line has its host and port written out, so it has to
// change together with kAddr.
std::vector<std::string> head(const char* op, const char* message, const char* sender, bool blanks) {
  const std::string b = blanks ? " " : "";
  const std::string scan = "http://schemas.microsoft.com/windows/2006/08/wdp/scan";
  return {"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
          "<soap:Envelope ",
          "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"" + b,
          "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"" + b,
          "xmlns:UNS1=\"http://velkor.invalid/scanner/testdevice\"" + b,
          "xmlns:sca=\"" + scan + "\">",
          "<soap:Header>",
          "<wsa:To>http://10.1.2.3:65004/Scanner1/WebServices</wsa:To>",
          "<wsa:Action>" + scan + "/" + op + "</wsa:Action>",
          std::string("<wsa:MessageID>urn:uuid:") + message + "</wsa:MessageID>",
          "<wsa:ReplyTo>",
          "<wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:Address>",
          "</wsa:ReplyTo>",
          "<wsa:From>",
          std::string("<wsa:Address>urn:uuid:") + sender + "</wsa:Address>",
          "</wsa:From>",
          "<UNS1:ServiceIdentifier>uri:scn</UNS1:ServiceIdentifier>",
          "</soap:Header>",
          "<soap:Body>"};
}

// Takes both lists by value, so the caller's lines stay as they were. The two closing lines added
// here are the "+ 2" in the line count of the CreateScanJob check.
std::vector<std::string> with_tail(std::vector<std::string> h, std::vector<std::string> body) {
  h.insert(h.end(), body.begin(), body.end());
  h.push_back("</soap:Body>");
  h.push_back("</soap:Envelope>");
  return h;
}

const char kAddr[] = "10.1.2.3:65004";
// The ids are fixed for each request, not made up per call: CreateScanJob carries kMsg1,
// RetrieveImage kMsg2, and GetScannerElements and CancelJob share kMsg3. The sender is kFrom1 for
// the first two and kFrom2 for the last two.
const char kMsg1[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f10";
const char kMsg2[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f20";
const char kMsg3[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f30";
const char kFrom1[] = "8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f01";
const char kFrom2[] = "8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f02";

TEST(WsScanTexts, RequestsLineByLine) {
  const std::string ri = ws_retrieve_image(kAddr, "42", "tok-en");
  EXPECT_EQ(ri.substr(ri.size() - 2), "\r\n");
  // The token goes in bare and must come out behind "urn:uuid:". The builder adds that prefix
  // again after the job answer has carried the token with it.
  EXPECT_EQ(lines_of(ri), with_tail(head("RetrieveImage", kMsg2, kFrom1, true),
                                    {"<sca:RetrieveImageRequest>", "<sca:JobId>42</sca:JobId>",
                                     "<sca:JobToken>urn:uuid:tok-en</sca:JobToken>", "<sca:DocumentDescription>",
                                     "<sca:DocumentName>Scanned image file for the WSD Scan Driver</sca:DocumentName>",
                                     "</sca:DocumentDescription>", "</sca:RetrieveImageRequest>"}));
  EXPECT_EQ(lines_of(ws_get_scanner_elements(kAddr)),
            with_tail(head("GetScannerElements", kMsg3, kFrom2, true),
                      {"<sca:GetScannerElementsRequest>", "<sca:RequestedElements>",
                       "<sca:Name>sca:ScannerStatus</sca:Name>", "</sca:RequestedElements>",
                       "</sca:GetScannerElementsRequest>"}));
  EXPECT_EQ(lines_of(ws_cancel_job(kAddr, "42")),
            with_tail(head("CancelJob", kMsg3, kFrom2, true),
                      {"<sca:CancelJobRequest>", "<sca:JobId>42</sca:JobId>", "</sca:CancelJobRequest>"}));

  const std::vector<std::string> cj = lines_of(ws_create_scan_job(kAddr, 3, 2, 300, 8265, 11690));
  const std::vector<std::string> h = head("CreateScanJob", kMsg1, kFrom1, false);
  // 19 opening lines, 46 of the ticket and 2 closing ones make 67. This has to be an ASSERT,
  // because the iterator arithmetic below would run outside a shorter list.
  ASSERT_EQ(cj.size(), h.size() + 46 + 2);
  EXPECT_EQ(std::vector<std::string>(cj.begin(), cj.begin() + 19), h);
  // Width and height appear twice, once as the media size and once as the scan region, while both
  // offsets stay 0. The order of the elements is part of the check. The job information speaks of
  // the platen even though this job's source is ADFDuplex.
  const std::vector<std::string> want = {
      "<sca:CreateScanJobRequest>", "<sca:ScanTicket>", "<sca:JobDescription>",
      "<sca:JobName>Validating scan ticket for current WIA 123456item properties</sca:JobName>",
      "<sca:JobOriginatingUserName>scanuser of SCANDOMAIN on SCANHOST</sca:JobOriginatingUserName>",
      "<sca:JobInformation>Scanning from platen..</sca:JobInformation>", "</sca:JobDescription>",
      "<sca:DocumentParameters>", "<sca:Format sca:MustHonor=\"true\">jfif</sca:Format>",
      "<sca:ImagesToTransfer sca:MustHonor=\"true\">0</sca:ImagesToTransfer>",
      "<sca:InputSource sca:MustHonor=\"true\">ADFDuplex</sca:InputSource>",
      "<sca:InputSize sca:MustHonor=\"true\">", "<sca:InputMediaSize>", "<sca:Width>8265</sca:Width>",
      "<sca:Height>11690</sca:Height>", "</sca:InputMediaSize>", "</sca:InputSize>",
      "<sca:Exposure sca:MustHonor=\"true\">", "<sca:ExposureSettings>", "<sca:Contrast>0</sca:Contrast>",
      "<sca:Brightness>0</sca:Brightness>", "</sca:ExposureSettings>", "</sca:Exposure>",
      "<sca:Scaling sca:MustHonor=\"true\">", "<sca:ScalingWidth>100</sca:ScalingWidth>",
      "<sca:ScalingHeight>100</sca:ScalingHeight>", "</sca:Scaling>",
      "<sca:Rotation sca:MustHonor=\"true\">0</sca:Rotation>", "<sca:MediaSides>", "<sca:MediaFront>",
      "<sca:ScanRegion>", "<sca:ScanRegionXOffset sca:MustHonor=\"true\">0</sca:ScanRegionXOffset>",
      "<sca:ScanRegionYOffset sca:MustHonor=\"true\">0</sca:ScanRegionYOffset>",
      "<sca:ScanRegionWidth>8265</sca:ScanRegionWidth>", "<sca:ScanRegionHeight>11690</sca:ScanRegionHeight>",
      "</sca:ScanRegion>", "<sca:ColorProcessing sca:MustHonor=\"true\">RGB24</sca:ColorProcessing>",
      "<sca:Resolution sca:MustHonor=\"true\">", "<sca:Width>300</sca:Width>", "<sca:Height>300</sca:Height>",
      "</sca:Resolution>", "</sca:MediaFront>", "</sca:MediaSides>", "</sca:DocumentParameters>",
      "</sca:ScanTicket>", "</sca:CreateScanJobRequest>"};
  EXPECT_EQ(std::vector<std::string>(cj.begin() + 19, cj.end() - 2), want);
}

// Source 0 asks for exactly one image. The feeder sources ask for 0 and leave the number of pages
// to the device. Modes 0 and 1 both request Grayscale8, so line art travels as grey, and modes 2
// and 3 both request RGB24.
TEST(WsScanTexts, TicketValuesBySourceAndColour) {
  struct Case {
    int src, mode;
    const char *images, *source, *colour;
  } cases[] = {{0, 0, "1", "Platen", "Grayscale8"}, {0, 1, "1", "Platen", "Grayscale8"},
               {1, 2, "0", "ADF", "RGB24"},         {3, 3, "0", "ADFDuplex", "RGB24"}};
  for (const Case& c : cases) {
    const std::string t = ws_create_scan_job(kAddr, c.src, c.mode, 150, 1, 2);
    // The ">" in front pins the whole value: without it, a search for "0" would also be met by a
    // value such as "10".
    EXPECT_NE(t.find(std::string(">") + c.images + "</sca:ImagesToTransfer>"), std::string::npos) << c.src;
    EXPECT_NE(t.find(std::string(">") + c.source + "</sca:InputSource>"), std::string::npos) << c.src;
    EXPECT_NE(t.find(std::string(">") + c.colour + "</sca:ColorProcessing>"), std::string::npos) << c.mode;
    EXPECT_EQ(t.find("XXXX"), std::string::npos) << "every placeholder filled";
  }
}

// The window's ends come in 1200ths of an inch and the media size goes out in thousandths. 10200 x
// 13200 is 8.5 x 11 inches, so 8500 x 11000. A window near a known size takes that size's exact
// figures: 9925 would convert to 8270, but the table wants 8265. Where a row shows the plain
// conversion it is rounded down, as 8600 to 7166.
TEST(WsScanTexts, SizeTable) {
  struct Case {
    int endX, endY;
    bool json, a3, horizontal;
    uint32_t w, h;
  } cases[] = {
      {9925, 14035, false, false, false, 8265, 11690},   {9925, 14035, false, true, true, 11690, 8265},
      {9920, 14030, false, false, false, 8265, 11690},   {9930, 14041, false, true, false, 11692, 16535},
      {7000, 9930, false, false, false, 5845, 8265},     {8600, 12140, false, false, false, 7166, 10116},
      {10200, 13200, false, false, false, 8500, 11000},  {4960, 7000, false, false, false, 4132, 5845},
      {10200, 16820, false, false, false, 8500, 14016},  {10200, 16820, true, false, false, 8490, 13990},
      {10200, 16820, true, true, false, 8500, 14016},    {10200, 15590, false, false, false, 8500, 12993},
      {14016, 19844, false, false, false, 11692, 16535}, {5000, 5000, false, false, false, 8265, 11690},
      {5000, 5000, false, true, false, 11692, 16535},    {5000, 5000, true, true, true, 16535, 11692},
  };
  // 5000 x 5000 fits no known size and falls back to a default: 8265 x 11690, or 11692 x 16535
  // with a3. a3 does not enlarge a window that was recognised, as the second row shows. horizontal
  // swaps the two results at the end. json matters for 10200 x 16820, which becomes 8490 x 13990
  // unless a3 is set too.
  for (const Case& c : cases) {
    const WsMedia m = ws_media_size(c.endX, c.endY, c.json, c.a3, c.horizontal);
    EXPECT_EQ(m.width, c.w) << c.endX << " x " << c.endY;
    EXPECT_EQ(m.height, c.h) << c.endX << " x " << c.endY;
  }
}

TEST(WsScanTexts, AddressesIdsAndMarkers) {
  for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "127.0.0.160"}) EXPECT_TRUE(ws_strict_ipv4(good)) << good;
  // Exactly four decimal parts from 0 to 255 pass. A leading zero, a fourth digit, an empty part,
  // a port, a path or a blank at either end is refused, so the accepted text is the bare address
  // and nothing else.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4/x?y", "1.2.3.4:80", " 1.2.3.4",
                          "1..3.4", "1.2.3.4 ", "a.b.c.d", "1.2.3.1234"})
    EXPECT_FALSE(ws_strict_ipv4(bad)) << bad;

  // The end marker is searched for after the start marker, which is why the third text gives
  // nothing although it holds both. A missing end also gives an empty string, so a caller cannot
  // tell a missing element from an empty one.
  EXPECT_EQ(ws_between("<a>x<b>7</b>", "<b>", "</b"), "7");
  EXPECT_EQ(ws_between("<b>7", "<b>", "</b"), "");
  EXPECT_EQ(ws_between("</b><b>", "<b>", "</b"), "");
  EXPECT_TRUE(ws_safe_id("urn-7_a.b:c"));
  EXPECT_TRUE(ws_safe_id(std::string(256, 'a')));
  // Ids of 1 to 256 characters pass. Markup characters, both quotes, a line break and a NUL are
  // refused, since ids from the device are written into later requests. The last string is built
  // with its length, because a plain literal would end at the NUL and leave only "a".
  for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("a<b"), std::string("a&b"),
                                 std::string("a\"b"), std::string("a'b"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(ws_safe_id(bad)) << bad;

  size_t at = 0, len = 0;
  // The start marker follows two bytes of other text, so the cut begins at 2. It runs over both
  // end markers: 2 + 2 + 2 + 2 + 2 = 10 bytes. Stopping at the first end marker would cut short a
  // JPEG that carries another one inside, such as a thumbnail.
  EXPECT_TRUE(ws_find_jpeg(std::string("xx\xFF\xD8..\xFF\xD9..\xFF\xD9yy"), &at, &len));
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(len, 10u) << "to the last end marker";
  EXPECT_FALSE(ws_find_jpeg(std::string("\xFF\xD9 then \xFF\xD8"), &at, &len)) << "the end before the start";
  EXPECT_FALSE(ws_find_jpeg(std::string("\xFF\xD8 only"), &at, &len));
  EXPECT_FALSE(ws_find_jpeg(std::string("\xFF\xD8\xD9"), &at, &len)) << "the markers may not overlap";
}

// The outcomes seen here: 2 for a whole body, 4 for a request or body that broke off or grew too
// long, 5 for a request that was not made or an answer of no use, and 6 for a device that takes no
// jobs.
TEST(WsScanTexts, OutcomeOfAResponse) {
  struct Case {
    const char* label;
    WsResponse r;
    int outcome;
  };
  // Sets the fields a transport fills in after a request went out. The two failure flags are not
  // among its parameters, so the cases that need them set them on a response of their own.
  auto resp = [](bool sent, bool haveStatus, uint32_t status, bool haveLength, uint64_t length, std::string body) {
    WsResponse r;
    r.sent = sent;
    r.haveStatus = haveStatus;
    r.status = status;
    r.haveLength = haveLength;
    r.length = length;
    r.body = std::move(body);
    return r;
  };
  WsResponse setup;
  setup.setupFailed = true;
  WsResponse readFailed = resp(true, true, 200, false, 0, "x");
  readFailed.readFailed = true;
  // The order of the tests matters. The "not accepting" text in the body wins over status 503,
  // which by itself would give 5 as status 500 does. A length is compared only if the response has
  // one: 4 bytes against a stated 5 is a broken transfer, while 4 bytes with no length are whole.
  const Case cases[] = {
      {"whole", resp(true, true, 200, true, 4, "body"), 2},
      {"no length: read to its end", resp(true, true, 200, false, 0, "body"), 2},
      {"short of its length", resp(true, true, 200, true, 5, "body"), 4},
      {"not sent", resp(false, false, 0, false, 0, ""), 4},
      {"not made", setup, 5},
      {"read failed", readFailed, 4},
      {"empty", resp(true, true, 200, true, 0, ""), 5},
      {"status 500", resp(true, true, 500, true, 4, "body"), 5},
      {"no status", resp(true, false, 0, true, 4, "body"), 5},
      {"not accepting, any status", resp(true, true, 503, false, 0, "wscn:ServerErrorNotAcceptingJobs"), 6},
      {"beyond the cap", resp(true, true, 200, false, 0, std::string(101, 'x')), 4},
  };
  // The cap is 100 bytes here, so the last case is one byte over it and counts as a failed
  // transfer, not as a whole body.
  for (const Case& c : cases) EXPECT_EQ(ws_response_outcome(c.r, 100), c.outcome) << c.label;
}

// ---- jobs over scripted responses ----

struct Scripted {
  uint32_t status = 200;
  std::string body;
  bool cancel = false;  // the caller cancels while this one is answered
};

// The id goes in unescaped, so a case can pass markup and see the job refuse it. The token stands
// behind "urn:uuid:" as in the device's answer.
std::string job_answer(const std::string& id = "7", const std::string& token = "t-7") {
  return "<wscn:JobId>" + id + "</wscn:JobId><wscn:JobToken>urn:uuid:" + token + "</wscn:JobToken>";
}
// Lays the JPEG between the boundaries of a multipart body, behind a small SOAP part, so the job
// has to find the picture by its markers. The encoder's arguments must stay the same as in the
// page comparison below, which encodes the same page again for its expected pixels.
std::string image_answer(const sim::PageImage& p) {
  const sim::Bytes j = sim::encode_jpeg(p, 95, 100);
  return "--b\r\n<soap/>\r\n--b\r\n" + std::string(j.begin(), j.end()) + "\r\n--b--\r\n";
}

// Runs whole jobs without a network: a scripted transport stands where the requests would go out.
// Each run makes a new scanner, plays its answers in order and records the operations, so a test
// can check the status, the pages and the sequence of requests.
class WsScanJob : public winp::testing::RootTest {
 protected:
  // Runs a job; returns its status, leaves the pages and the operations.
  int run(int mode, int src, int startX, int startY, int endX, int endY, std::deque<Scripted> answers,
          bool json = false) {
    scanner_ = std::make_unique<CTScanner_L>(u"C:\\nowhere\\none.dll");
    // The resolution is 100 dpi while the window counts in 1200ths of an inch, so 12 units make
    // one pixel.
    scanner_->SetScanParameter(100, 100, mode, startX, startY, endX, endY, 0, src);
    scanner_->set_json_variant_for_test(json);
    CTScanner_L* self = scanner_.get();
    ops_.clear();
    // The transport refers to this call's own answers, so the whole job has to run before run
    // returns. The scanner is captured as a plain pointer, since it is the one that calls the
    // transport.
    scanner_->use_ws_transport_for_test("10.1.2.3", [&, self](WsOp op, const std::string&, WsResponse* r) {
      ops_.push_back(ws_op_name(op));
      // The operation is noted before this return, so a request beyond the script still appears in
      // ops_. Its response stays unsent, which is how a case plays a device that no longer
      // answers.
      if (answers.empty()) return;
      Scripted s = answers.front();
      answers.pop_front();
      r->sent = r->haveStatus = true;
      r->status = s.status;
      r->body = s.body;
      // The cancel arrives inside the request, with the response already filled in. The job
      // therefore meets both together: the answer of this request and the wish to stop.
      if (s.cancel) self->CancelScan();
    });
    const int st = scanner_->run_job_for_test();
    pages_ = scanner_->drain_pages_for_test();
    return st;
  }
  // The scanner is closed and destroyed before the base class takes down the root it was made in.
  void TearDown() override {
    if (scanner_) scanner_->Close();
    scanner_.reset();
    RootTest::TearDown();
  }
  std::unique_ptr<CTScanner_L> scanner_;
  std::vector<std::vector<BYTE>> pages_;
  std::vector<std::string> ops_;
};

TEST_F(WsScanJob, PageComponentsAreMadeTheJobsAndRowsStayInside) {
  // 40 x 30 pixels at 100 dpi is a window of 480 x 360; the device's page is 24 x 20.
  sim::PageImage colour = sim::pattern_page(1, 24, 20, 3);
  sim::PageImage grey = sim::pattern_page(1, 24, 20, 1);
  struct Case {
    const char* label;
    int mode;
    const sim::PageImage* sent;
    int startX;
  } cases[] = {{"grey into colour", 2, &grey, 0},
               {"colour into grey", 1, &colour, 0},
               {"window's left edge beyond the page", 2, &colour, 3600},
               {"window's left edge inside the page", 1, &grey, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(run(c.mode, 0, c.startX, 0, c.startX + 480, 360, {{200, job_answer()}, {200, image_answer(*c.sent)}}), 0);
    ASSERT_EQ(pages_.size(), 1u);
    // A window starting at 3600 begins 300 pixels to the right. That is past the 24 pixels the
    // device sent, so every expected pixel is white.
    const uint32_t ch = c.mode == 2 ? 3 : 1, left = uint32_t(c.startX) / 12;
    const std::vector<BYTE>& page = pages_[0];
    ASSERT_EQ(page.size(), size_t{40} * 30 * ch);
    // The device's own decoding of its JPEG, made the job's form.
    std::vector<BYTE> px;
    DWORD w = 0, h = 0, k = 0;
    const sim::Bytes j = sim::encode_jpeg(*c.sent, 95, 100);
    // The expected values come from decoding the same JPEG, not from the pattern page, because the
    // compression changes pixels. w, h and k then describe what the device really sent.
    ASSERT_TRUE(mvScanApi::DecodeJpegPage(j.data(), j.size(), 1 << 20, px, &w, &h, &k));
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x)
        for (uint32_t i = 0; i < ch; ++i) {
          BYTE want = 0xFF;
          // Anything outside the device's page is white: rows from 20 on and columns where left +
          // x reaches 24. Testing left + x rather than x keeps the read inside its own row.
          if (y < h && left + x < w) {
            const BYTE* s = &px[(size_t{y} * w + left + x) * k];
            // Equal channel counts copy straight, a grey source repeats its byte in all three
            // colours, and a colour source is weighted to grey with rounding. Pure red gives (299
            // * 255 + 500) / 1000 = 76.
            want = k == ch ? s[i] : k == 1 ? s[0] : BYTE((299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u);
          }
          ASSERT_EQ(page[(size_t{y} * 40 + x) * ch + i], want) << x << "," << y;
        }
  }
}

// After a failed request the job asks for the scanner's status, which is the last answer in most
// of these scripts. The reason found there decides the result: the same MediaJam ends a feeder job
// with 6 and a flatbed job with 4.
TEST_F(WsScanJob, StatusEvaluation) {
  const std::string page = image_answer(sim::pattern_page(1, 24, 20, 1));
  const std::string none = "ClientErrorNoImagesAvailable";
  auto status = [](const char* reason) {
    return std::string("<wscn:ScannerStateReason>") + reason + "</wscn:ScannerStateReason>";
  };
  struct Case {
    const char* label;
    int src;
    bool json;
    std::deque<Scripted> answers;
    int status;
    size_t pages;
  } cases[] = {
      {"jam in a feeder job", 1, false, {{200, job_answer()}, {500, "fault"}, {200, status("MediaJam")}}, 6, 0},
      {"jam on the flatbed is no jam", 0, false, {{200, job_answer()}, {500, "fault"}, {200, status("MediaJam")}}, 4, 0},
      {"cover open", 3, false, {{200, job_answer()}, {500, "fault"}, {200, status("CoverOpen")}}, 8, 0},
      {"no images at the first page", 1, false, {{200, job_answer()}, {400, none}, {200, status("None")}}, 7, 0},
      {"no images after a page: a normal end", 1, false, {{200, job_answer()}, {200, page}, {400, none}}, 0, 1},
      {"not accepting", 0, false, {{503, "wscn:ServerErrorNotAcceptingJobs"}, {200, status("None")}}, 3, 0},
      {"json: empty tray", 1, true, {{200, job_answer()}, {500, "fault"}, {200, status("InputTrayEmpty")}}, 7, 0},
      {"json: a failure after a page", 1, true, {{200, job_answer()}, {200, page}, {500, "x"}, {200, "y"}}, 0, 1},
      {"no job id", 0, false, {{200, "<wscn:JobToken>urn:uuid:t</wscn:JobToken>"}}, 4, 0},
      {"job id with markup", 0, false, {{200, job_answer("<b>7</b>")}}, 4, 0},
      {"no JPEG: the status asked", 0, false, {{200, job_answer()}, {200, "no picture"}, {200, status("None")}}, 4, 0},
      {"status unreachable", 0, false, {{200, job_answer()}, {500, "x"}}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(1, c.src, 0, 0, 480, 360, c.answers, c.json), c.status);
    EXPECT_EQ(pages_.size(), c.pages);
    // The labels select this check: the two that contain "job id" must stop after the first
    // request. Renaming one of them would silently drop its check.
    if (std::string(c.label).find("job id") != std::string::npos) {
      EXPECT_EQ(ops_, std::vector<std::string>{"CreateScanJob"}) << "nothing from the device goes into a request";
    }
  }
}

TEST_F(WsScanJob, CancelStillCancelsTheJob) {
  const std::string page = image_answer(sim::pattern_page(1, 24, 20, 1));
  // A cancelled job ends with 2 if the device accepts the cancel, or refuses it with a fault whose
  // Detail is None. Any other fault makes it 4.
  struct Case {
    const char* label;
    Scripted cancel_answer;
    int status;
  } cases[] = {{"answered", {200, "<wscn:CancelJobResponse/>"}, 2},
               {"the Detail None fault", {400, "<SOAP-ENV:Detail>None</SOAP-ENV:Detail>"}, 2},
               {"another fault", {400, "<SOAP-ENV:Detail>Other</SOAP-ENV:Detail>"}, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cancel comes while the second image is on its way; that request then fails.
    EXPECT_EQ(run(1, 1, 0, 0, 480, 360, {{200, job_answer()}, {200, page}, {500, "", true}, c.cancel_answer}),
              c.status);
    EXPECT_EQ(ops_, (std::vector<std::string>{"CreateScanJob", "RetrieveImage", "RetrieveImage", "CancelJob"}));
  }
}

}  // namespace
