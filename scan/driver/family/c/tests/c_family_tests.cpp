// The C family's object in process: the window's geometry and the settings
// record, the one-request exchange, and whole jobs over a scripted stream
// whose device bytes are laid out in advance (the exchange is fixed).
#include <ctscanner_c.h>
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/kernel/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using velkor::CTScanner_C;
using Bytes = std::vector<uint8_t>;

// The device's side as one run of bytes; reads take at most `cut` of them.
// The end of the run is a time-out.
struct Script {
  std::mutex mu;
  Bytes in;
  size_t pos = 0;
  size_t cut = 1 << 20;
  Bytes written;
  int largest_read = 0;
};

class ScriptStream : public velkor::ITStream {
 public:
  explicit ScriptStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  int Open(const char*) override { return 0; }
  int Read(void* buffer, int length, int* count) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->largest_read = std::max(s_->largest_read, length);
    const size_t n = std::min({size_t(std::max(length, 0)), s_->cut, s_->in.size() - s_->pos});
    std::memcpy(buffer, s_->in.data() + s_->pos, n);
    s_->pos += n;
    *count = static_cast<int>(n);
    return n == 0 && length > 0 ? 14 : 0;
  }
  int Write(const void* buffer, int length, int* count) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    const auto* b = static_cast<const uint8_t*>(buffer);
    s_->written.insert(s_->written.end(), b, b + length);
    *count = length;
    return 0;
  }
  int Close() override { return 0; }
  int SetTimeout(int) override { return 0; }

 private:
  std::shared_ptr<Script> s_;
};

Bytes S(int8_t status, int8_t detail = 0) { return {0x53, uint8_t(status), 0, 0, uint8_t(detail), 0, 0, 0}; }
Bytes T(uint32_t n) { return {0x54, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0, 0, 0}; }
void add(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

class CFamily : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(200);
    script_ = std::make_shared<Script>();
    scanner_ = std::make_unique<CTScanner_C>(u"C:\\nowhere\\none.dll");
    scanner_->use_stream_for_test(std::make_unique<ScriptStream>(script_), false);
  }
  void TearDown() override {
    if (scanner_) scanner_->Close();
    scanner_.reset();
    RootTest::TearDown();
  }
  std::shared_ptr<Script> script_;
  std::unique_ptr<CTScanner_C> scanner_;
};

// ---- the window ----

struct GeometryCase {
  const char* label;
  int res, mode, startX, startY, endX, endY, src;
  int outW, outL, inW, inL, xPos, yPos, left, top, sleep, type, sourceSent, sourceMode;
  uint32_t rawPage, outPage;
};

const GeometryCase kGeometry[] = {
    // 50 x 120 grey at 300 dpi: the device scans 64 x 128; 17 and 23 white at the glass's edges.
    {"Grey", 300, 1, 0, 0, 200, 480, 0, 50, 120, 64, 128, 0, 0, 17, 23, 0, 2, 0, 0, 64 * 128, 50 * 120},
    {"ColourRowsPadded", 300, 2, 0, 0, 200, 480, 0, 50, 120, 64, 128, 0, 0, 17, 23, 0, 4, 0, 0, 192 * 128, 150 * 120},
    {"LineArtPageIsOneBit", 300, 0, 0, 0, 200, 480, 0, 50, 120, 64, 128, 0, 0, 17, 23, 0, 2, 0, 0, 64 * 128, 7 * 120},
    {"ShortWindowScans96", 300, 1, 0, 0, 200, 160, 0, 50, 40, 64, 96, 0, 0, 17, 23, 0, 2, 0, 0, 64 * 96, 50 * 40},
    {"EdgeInsideTheMargins", 300, 2, 40, 40, 240, 520, 0, 50, 120, 64, 128, 12, 10, 5, 13, 0, 4, 0, 0, 192 * 128,
     150 * 120},
    {"EdgeBeyondTheMargins", 300, 1, 400, 400, 600, 880, 0, 50, 120, 64, 128, 100, 100, 0, 0, 0, 2, 0, 0, 64 * 128,
     50 * 120},
    {"FeederSeveralSheets", 300, 1, 0, 0, 200, 480, 4, 50, 120, 64, 128, 0, 0, 17, 23, 0, 2, 0, 2, 64 * 128, 50 * 120},
    {"SourceEight", 300, 1, 0, 0, 200, 480, 8, 50, 120, 64, 128, 0, 0, 17, 23, 0, 2, 0, 1, 64 * 128, 50 * 120},
    {"OtherSourceAsItIs", 300, 1, 0, 0, 200, 480, 2, 50, 120, 64, 128, 0, 0, 17, 23, 0, 2, 2, 0, 64 * 128, 50 * 120},
    // The first-response time-out at 1200 dpi: 25 + startY x 130 / 14032, at least 120.
    {"Sleep1200AtTheBottom", 1200, 1, 0, 14032, 64, 14032 + 96, 0, 64, 96, 64, 96, 0, 14032, 70, 0, 155, 2, 0, 0,
     64 * 96, 64 * 96},
    {"Sleep1200AtTheTop", 1200, 1, 0, 0, 64, 96, 0, 64, 96, 64, 96, 0, 0, 70, 94, 120, 2, 0, 0, 64 * 96, 64 * 96},
    {"NoSleepAt600", 600, 1, 0, 14032, 128, 14032 + 192, 0, 64, 96, 64, 96, 0, 7016, 35, 0, 0, 2, 0, 0, 64 * 96,
     64 * 96},
};

TEST_F(CFamily, WindowGivesTheGeometryAndTheSettingsRecord) {
  for (const GeometryCase& c : kGeometry) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(scanner_->SetScanParameter(c.res, c.res, c.mode, c.startX, c.startY, c.endX, c.endY, 99, c.src), 0);
    int w = -1, l = -1;
    ASSERT_EQ(scanner_->GetScanParameter(&w, &l), 0);
    EXPECT_EQ(w, c.outW);
    EXPECT_EQ(l, c.outL);
    const velkor::CGeometry& g = scanner_->geometry();
    const velkor::ScanInfo& si = scanner_->scan_info();
    EXPECT_EQ(si.inWidth, c.inW);
    EXPECT_EQ(si.inLength, c.inL);
    EXPECT_EQ(si.xPos, c.xPos);
    EXPECT_EQ(si.yPos, c.yPos);
    EXPECT_EQ(si.resX, c.res);
    EXPECT_EQ(si.imageType, c.type);
    EXPECT_EQ(si.bitsPerPixel, c.type == 4 ? 24 : 8);
    EXPECT_EQ(si.source, c.sourceSent);
    EXPECT_EQ(scanner_->source_mode(), c.sourceMode);
    EXPECT_EQ(g.margins.leftLen, c.left);
    EXPECT_EQ(g.margins.TopLen, c.top);
    EXPECT_EQ(g.margins.rightLen, 0);
    EXPECT_EQ(g.margins.buttomLen, 0);
    EXPECT_EQ(scanner_->sleep_time(), c.sleep);
    EXPECT_EQ(g.rawPageBytes, c.rawPage);
    EXPECT_EQ(g.outPageBytes, c.outPage);
  }
}

TEST_F(CFamily, WindowThatCannotBeScannedIsEmptyAndDoesNotStart) {
  struct Bad {
    const char* label;
    int res, mode, startX, startY, endX, endY;
  };
  const Bad cases[] = {
      {"EndBeforeStart", 300, 1, 800, 0, 400, 480},
      {"BottomAboveTop", 300, 1, 0, 800, 200, 400},
      // 32-bit products of the coordinates would wrap: a page of many GiB.
      {"PageBeyondTwoGiB", 1200, 2, 0, 0, 2000000, 2000000},
      {"ZeroResolution", 0, 1, 0, 0, 200, 480},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(scanner_->SetScanParameter(c.res, c.res, c.mode, c.startX, c.startY, c.endX, c.endY, 0, 0), 0);
    int w = -1, l = -1;
    scanner_->GetScanParameter(&w, &l);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(scanner_->StartScan(), 4);
    EXPECT_EQ(scanner_->GetLastError(), 4);
    EXPECT_TRUE(script_->written.empty());
  }
}

TEST(CScanInfo, ConstantsAtTheirOffsets) {
  const velkor::ScanInfo s = velkor::make_scan_info();
  int32_t v[40];
  std::memcpy(v, &s, sizeof v);
  const std::pair<int, int32_t> set[] = {{5, 8500}, {6, 11690}, {7, -127}, {8, 127},   {9, 1},    {10, -127},
                                         {11, 127}, {12, 1},    {14, 7},   {15, 5100}, {16, -945}, {17, 1000},
                                         {35, 1},   {37, 1}};
  for (int i = 0; i < 40; ++i) {
    const auto k = std::find_if(std::begin(set), std::end(set), [&](auto& p) { return p.first == i; });
    EXPECT_EQ(v[i], k == std::end(set) ? 0 : k->second) << "offset " << i * 4;
  }
}

// ---- the one-request exchange ----

TEST_F(CFamily, SimpleReqAnswersByTheDeviceStatus) {
  struct Case {
    const char* label;
    Bytes response;
    int result, lastError;
    bool stops;
  };
  const Case cases[] = {
      {"Done", S(0), 0, 0, false},
      {"StoppedByTheDevice", S(1), 2, 0, false},
      {"NotYetKnown", S(2), 13, 0, false},
      {"Busy", S(15, 2), 3, 3, true},
      {"ErrorDetail", S(15, 5), 9, 261, true},
      {"NegativeDetail", S(15, -3), 9, 253, true},
      {"OtherStatus", S(7), 9, 9, false},
      {"WrongKind", T(0), 4, 4, false},
      {"Short", Bytes{0x53, 0, 0}, 9, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script_->in = c.response;
    EXPECT_EQ(scanner_->SimpleReq(0x30), c.result);
    EXPECT_EQ(scanner_->GetLastError(), c.lastError);
    EXPECT_EQ(scanner_->state() == velkor::CState_Stop, c.stops);
    EXPECT_EQ(script_->written, (Bytes{0x30, 0, 0, 0}));
    TearDown();
    SetUp();
  }
}

TEST_F(CFamily, SimpleReqWithAnUnknownIdWritesNothing) {
  for (int id : {0x13, 0x21, 0x00, 0xFF}) {
    EXPECT_EQ(scanner_->SimpleReq(id), 1) << id;
  }
  EXPECT_TRUE(script_->written.empty());
}

// ---- whole jobs ----

// A caller on its own thread: reads each page in pieces of `chunk`, then asks
// for the next sheet while the scan thread works.
struct Caller {
  std::vector<Bytes> pages;
  std::vector<int> page_ends;  // what ended each page's reading
  int next = 0;
  DWORD pause_ms = 0;  // before each next-sheet question, while the scan thread runs ahead
  void run(CTScanner_C& s, size_t page_bytes, int chunk, bool sheets) {
    std::vector<BYTE> buf(static_cast<size_t>(chunk));
    for (int guard = 0; guard < 8; ++guard) {
      Bytes page;
      int rc = 0;
      for (;;) {
        int got = -1;
        rc = s.ReadScanData(buf.data(), chunk, &got);
        if (rc != 0) break;
        EXPECT_GT(got, 0);
        EXPECT_LE(got, chunk);
        page.insert(page.end(), buf.data(), buf.data() + got);
        EXPECT_LE(page.size(), page_bytes) << "never past the page";
      }
      pages.push_back(page);
      page_ends.push_back(rc);
      if (!sheets || rc != 5) return;
      if (pause_ms) Sleep(pause_ms);
      next = 13;
      for (int i = 0; i < 100000 && next == 13; ++i) {
        next = s.GetNextPushStatus();
        if (next == 13) Sleep(50);
      }
      if (next != 0) return;
    }
  }
};

// The device's bytes of a grey job of 64 x 96 pixels: `sheets` pages of the
// pattern value (sheet * 16 + row), in blocks of `block` bytes.
Bytes grey_job(int sheets, uint32_t block, int not_yet) {
  Bytes d;
  add(d, S(0));  // lock
  for (int s = 0; s < sheets; ++s) {
    add(d, S(0));  // settings
    Bytes page(64 * 96);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(s * 16 + i / 64);
    for (size_t at = 0; at < page.size(); at += block) {
      const uint32_t n = uint32_t(std::min<size_t>(block, page.size() - at));
      add(d, T(n));
      d.insert(d.end(), page.begin() + long(at), page.begin() + long(at + n));
    }
    add(d, S(0));
    if (sheets > 1) {
      for (int i = 0; i < not_yet; ++i) add(d, S(2));
      add(d, S(s + 1 < sheets ? 0 : 1));
    }
  }
  add(d, S(0));  // unlock
  return d;
}

TEST_F(CFamily, ReadsStopAtThePageEndThoughTheWindowScansMoreRows) {
  // 64 x 40 asked, 96 rows scanned: the rows past the 40th never reach the
  // caller, and a read asking for more than the page still holds gets the rest.
  script_->in = grey_job(1, 4096, 0);
  const int zero[4] = {};
  scanner_->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 256, 160, 0, 0), 0);
  ASSERT_EQ(scanner_->StartScan(), 0);
  std::vector<BYTE> buf(1000);
  std::vector<int> sizes;
  int rc = 0;
  for (int i = 0; i < 10 && rc == 0; ++i) {
    int got = -1;
    rc = scanner_->ReadScanData(buf.data(), 1000, &got);
    sizes.push_back(got);
  }
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(sizes, (std::vector<int>{1000, 1000, 560, 0}));
  EXPECT_EQ(buf[559], 39) << "the page's last row";
  EXPECT_EQ(scanner_->Close(), 0);
}

struct SheetsCase {
  const char* label;
  int not_yet;
  DWORD pause_ms;
};

class CSheetsInProcess : public CFamily, public ::testing::WithParamInterface<SheetsCase> {};

TEST_P(CSheetsInProcess, SheetsFollowEachOtherWholeAndInOrder) {
  script_->in = grey_job(3, 1500, GetParam().not_yet);
  script_->cut = 700;  // reads come short, as over USB
  const int zero[4] = {};
  scanner_->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 256, 384, 0, 4), 0);
  ASSERT_EQ(scanner_->StartScan(), 0);
  Caller c;
  c.pause_ms = GetParam().pause_ms;
  c.run(*scanner_, 64 * 96, 4096, true);
  ASSERT_EQ(c.pages.size(), 3u);
  EXPECT_EQ(c.next, 2);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(c.pages[size_t(s)].size(), 64u * 96);
    EXPECT_EQ(c.page_ends[size_t(s)], 5);
    // Below the 23 white rows and right of the 17 white pixels, the device's values.
    EXPECT_EQ(c.pages[size_t(s)][50 * 64 + 30], uint8_t(s * 16 + 50));
    EXPECT_EQ(c.pages[size_t(s)][10 * 64 + 30], 0xFF);
  }
  EXPECT_EQ(scanner_->Close(), 0);
}

// A caller slow to release a sheet: the scan thread has long received the
// next one and begins the one after while that sheet's rows still wait.
const SheetsCase kSheetsCases[] = {{"DeviceSlowToKnow", 2, 0}, {"CallerSlowToRelease", 0, 20000}};
INSTANTIATE_TEST_SUITE_P(Callers, CSheetsInProcess, ::testing::ValuesIn(kSheetsCases),
                         [](const ::testing::TestParamInfo<SheetsCase>& i) { return std::string(i.param.label); });

TEST_F(CFamily, CloseEndsAJobWhoseNextSheetWaitsForTheCaller) {
  // The second sheet's rows wait for a release that never comes; Close must
  // not wait with them for ever.
  script_->in = grey_job(3, 1500, 0);
  const int zero[4] = {};
  scanner_->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 256, 384, 0, 4), 0);
  ASSERT_EQ(scanner_->StartScan(), 0);
  Caller c;
  c.run(*scanner_, 64 * 96, 4096, false);
  ASSERT_EQ(c.page_ends.at(0), 5);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    scanner_->Close();
    closed = true;
  });
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed) << "Close came back";
  if (!closed) scanner_->GetNextPushStatus();  // let the job end so that the thread can be joined
  closer.join();
}

TEST_F(CFamily, BlockBeyondTheBufferIsReadInPieces) {
  // One 'T' of 7 MiB: 96 grey rows of 76,480 pixels.
  const uint32_t width = 76480, rows = 96, page = width * rows;
  Bytes d;
  add(d, S(0));
  add(d, S(0));
  add(d, T(page));
  const size_t at = d.size();
  d.resize(at + page);
  for (uint32_t i = 0; i < page; ++i) d[at + i] = uint8_t(i / width);
  add(d, S(0));
  add(d, S(0));
  script_->in = std::move(d);
  const int zero[4] = {};
  scanner_->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, int(width) * 4, int(rows) * 4, 0, 0), 0);
  ASSERT_EQ(page, scanner_->geometry().rawPageBytes);
  ASSERT_EQ(scanner_->StartScan(), 0);
  Caller c;
  c.run(*scanner_, page, 1 << 20, false);
  ASSERT_EQ(c.pages.size(), 1u);
  EXPECT_EQ(c.page_ends[0], 5);
  ASSERT_EQ(c.pages[0].size(), page);
  EXPECT_EQ(c.pages[0][size_t(95) * width + 100], 95);
  EXPECT_LE(script_->largest_read, int(CTScanner_C::kBufferSize)) << "no read beyond the receive buffer";
  EXPECT_EQ(scanner_->Close(), 0);
}

}  // namespace
