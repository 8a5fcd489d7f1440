// The L family in process: its texts and stream markers, the window
// arithmetic, and jobs over an in-memory stream where a device's bytes
// would overrun a buffer or hold the driver for ever.
#include <ctscanner_l.h>
#include <gtest/gtest.h>
#include <l_messages.h>
#include <l_stream.h>
#include <root_test.h>
#include <sim/image.h>
#include <velkor/base/values.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const BYTE* b(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

TEST(LTexts, MediaSizesFirstMatchingRowWins) {
  const struct {
    int x, y;
    bool a3;
    const char* part;
  } cases[] = {{9925, 14025, false, "A4"}, {9930, 14040, false, "A4"}, {7000, 9930, false, "A5"},
               {4960, 7000, false, "A6"},  {14032, 19848, false, "A3"}, {8600, 12140, false, "B5"},
               {10200, 13200, false, "Letter"}, {10200, 16820, false, "Legal"}, {10200, 15590, false, "Folio"},
               {9931, 14025, false, "A4"}, {5000, 5000, true, "A3"}, {10200, 15580, true, "Folio"}};
  for (const auto& c : cases)
    EXPECT_EQ(velkor::l_media_part(c.x, c.y, c.a3), std::string("\"mediaSize\": \"") + c.part + "\",") << c.x << "x" << c.y;
}

TEST(LTexts, RepliesAreLowerCasedSubstrings) {
  using velkor::l_evaluate_reply;
  const struct {
    const char* body;
    bool feeder;
    int pages, outcome;
  } cases[] = {
      {"{\"Busy\":TRUE}", false, 0, 6},
      {"{\"busy\": true}", false, 0, 2},  // a blank after the colon is not busy
      {"{\"busy\":true}", false, 1, 12},
      {"{\"adfPaperLoaded\":false}", false, 0, 2},  // a flatbed job does not read the feeder
      {"{\"adfPaperLoaded\":false}", true, 0, 7},
      {"{\"adfPaperLoaded\":false}", true, 2, 12},
      {"{\"AdfCoverOpen\":true,\"jamPresent\":true}", true, 0, 9},
      {"{\"jamPresent\":true,\"busy\":true}", true, 0, 8},
      {"{\"flatbedCoverOpen\":true}", false, 3, 6},
      {"{\"ready\":false}", false, 0, 6},
      {"{\"ready\":false}", false, 1, 12},
      {"", true, 0, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(l_evaluate_reply(4, c.body, c.feeder, c.pages), c.outcome) << c.body;
  EXPECT_EQ(l_evaluate_reply(1, "{\"busy\":true}", true, 0), 2) << "only the status is evaluated";
}

TEST(LTexts, BlockMarkersWithinTheTextPresent) {
  using velkor::LBlock;
  using velkor::l_parse_block;
  std::string s = "BLOCK=123BYTES\nxyz";
  LBlock k = l_parse_block(b(s), s.size());
  EXPECT_EQ(k.kind, LBlock::Block);
  EXPECT_EQ(k.bytes, 123u);
  EXPECT_EQ(k.dataPos, 15u);
  s = "LOCK=7 BYTES\n";
  k = l_parse_block(b(s), s.size());
  EXPECT_EQ(k.kind, LBlock::Block);
  EXPECT_EQ(k.bytes, 7u);
  // Markers count only within the first 10 characters.
  s = "0123456789BLOCK=1BYTES\n";
  EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::None);
  s = "xxNEWFILE=000000\n";
  EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::NewFile);
  s = "JOBCANCEL";
  EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::JobCancel);
  // The text ends at the first zero byte: a marker behind one is image data.
  s = std::string("BLOCK=12", 8) + '\0' + "BYTES\n";
  EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::None);
  // Only the bytes present are read: an unterminated marker waits.
  s = "BLOCK=12BYTES";
  EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::None);
  for (const char* bad : {"BLOCK=99999999999999999999999BYTES\n", "BLOCK=12x4BYTES\n", "BLOCK=BYTES\n",
                          "BLOCK=0BYTES\n", "BLOCK=-5BYTES\n"}) {
    s = bad;
    EXPECT_EQ(l_parse_block(b(s), s.size()).kind, LBlock::Bad) << bad;
  }
}

TEST(LTexts, PageHeaderFoundWhenWhole) {
  using velkor::LPageInfo;
  using velkor::l_find_page_info;
  const std::string whole = "BLOCK=1029BYTES\nP5\n# X 300 Y 300\n10 100\n255\n";
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(l_find_page_info(b(whole), n, 1).kind, LPageInfo::NotFound) << "split after " << n;
  LPageInfo i = l_find_page_info(b(whole), whole.size(), 1);
  ASSERT_EQ(i.kind, LPageInfo::Found);
  EXPECT_EQ(i.width, 10u);
  EXPECT_EQ(i.height, 100u);
  EXPECT_EQ(i.dataPos, whole.size());
  EXPECT_EQ(i.blockBytes, 1029u - (whole.size() - 16));
  for (const char* bad : {"BLOCK=99BYTES\nP5\n# X 300 Y 300\n70000 70000\n255\n",  // beyond a page
                          "BLOCK=5BYTES\nP5\n# X 300 Y 300\n10 100\n255\n",          // the header outgrows its block
                          "BLOCK=99BYTES\nP5\n# X 300 Y 300\n1x 100\n255\n",
                          "BLOCK=99BYTES\nP5\n# X 300 Y 300\n0 100\n255\n"}) {
    const std::string s = bad;
    EXPECT_EQ(l_find_page_info(b(s), s.size(), 3).kind, LPageInfo::Bad) << bad;
  }
}

// ---- the window ----

class LObject : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(2000);
    velkor::g_bIsPlatformL = true;
    velkor::g_bIsPlatformL_RGB = false;
    velkor::g_nHorizontal = 0;
    velkor::g_nExtraParam = 0;
  }
  std::unique_ptr<velkor::CTScanner_L> scanner() {
    return std::make_unique<velkor::CTScanner_L>(u"C:\\nowhere\\none.dll");
  }
};

TEST_F(LObject, WindowsThatCannotBeScannedAreEmpty) {
  const struct {
    int res, sx, sy, ex, ey, mode;
    int w, h;
  } cases[] = {
      {300, 0, 0, 1200, 2400, 1, 300, 600},
      {300, 4000, 0, 100, 2400, 1, 0, 0},          // ends before it starts
      {300, 0, 4000, 1200, 100, 2, 0, 0},
      {1200, 0, 0, 1000000, 1000000, 2, 0, 0},     // a page beyond 2 GiB
      {0, 0, 0, 1200, 1200, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = scanner();
    s->SetScanParameter(c.res, c.res, c.mode, c.sx, c.sy, c.ex, c.ey, 0, 0);
    int w = -1, h = -1;
    s->GetScanParameter(&w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    if (c.w == 0) {
      s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(Bytes{}, 1));
      EXPECT_EQ(s->StartScan(), 4);
      EXPECT_EQ(s->GetLastError(), 4);
    }
  }
}

// ---- binary jobs over memory ----

Bytes binary_start() {
  Bytes w;
  l_fuzz::binary_reply(w, 6, 0, 0x80);
  l_fuzz::binary_reply(w, 4, 0, 0x280);
  l_fuzz::binary_reply(w, 5, 0, 0x80);
  l_fuzz::binary_reply(w, 1, 1, 0x80);
  w.push_back(0);
  return w;
}
void event(Bytes& w, uint16_t code, const Bytes& data = {}) {
  l_fuzz::binary_reply(w, 2, static_cast<uint16_t>(2 + data.size()), 0x80);
  l_fuzz::put16(w, code);
  w.insert(w.end(), data.begin(), data.end());
}

TEST_F(LObject, BackPageDataBeyondItsBufferIsDropped) {
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, 0, 0, 40, 40, 0, 3);  // 10 x 10, both sides
  Bytes w = binary_start();
  event(w, 8);
  event(w, 0x209);
  Bytes px(100);
  for (int i = 0; i < 100; ++i) px[i] = static_cast<uint8_t>(i);
  event(w, 0, px);
  event(w, 0, Bytes(5000, 0x11));  // far beyond the 100-byte page
  event(w, 7);
  event(w, 1);
  l_fuzz::binary_reply(w, 6, 0, 0x80);
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 0);
  auto pages = s->drain_pages_for_test();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pages[0][i], 99 - i) << "half turned, the surplus dropped";
}

TEST_F(LObject, BackPageTooBigToHoldEndsTheJob) {
  auto s = scanner();
  // A small window far from the origin: the device's page runs from the origin to its far corner.
  s->SetScanParameter(300, 300, 1, 1000000, 1000000, 1000040, 1000040, 0, 3);
  Bytes w = binary_start();
  event(w, 0x209);
  event(w, 0, Bytes(100, 0));
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 4);
}

TEST_F(LObject, TheEventCodeNeedsItsTwoBytes) {
  for (uint16_t len : {uint16_t(1), uint16_t(0)}) {
    auto s = scanner();
    s->SetScanParameter(300, 300, 1, 0, 0, 40, 40, 0, 0);
    Bytes w = binary_start();
    event(w, 9);
    l_fuzz::binary_reply(w, 2, len, 0x80);
    l_fuzz::put16(w, 0);  // event 0 in the bytes, whatever the length says
    event(w, 1);
    l_fuzz::binary_reply(w, 6, 0, 0x80);
    s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
    // A length of 1 has no image bytes to give (status 4); a length of 0 is no event at all.
    EXPECT_EQ(s->run_job_for_test(), len == 1 ? 4 : 0) << len;
  }
}

// A device that never stops sending.
class Endless : public velkor::ITStream {
 public:
  int Open(const char*) override { return 0; }
  int Read(void* buffer, int length, int* count) override {
    std::memset(buffer, 0x55, static_cast<size_t>(length));
    *count = length;
    total += static_cast<uint64_t>(length);
    return 0;
  }
  int Write(const void*, int length, int* count) override {
    *count = length;
    return 0;
  }
  int Close() override { return 0; }
  int SetTimeout(int) override { return 0; }
  uint64_t total = 0;
};

TEST_F(LObject, ADeviceThatKeepsSendingDoesNotHoldTheFeederQuery) {
  auto s = scanner();
  auto stream = std::make_unique<Endless>();
  Endless* e = stream.get();
  s->use_stream_for_test(std::move(stream));
  EXPECT_EQ(s->GetADFStatus(), 7);
  EXPECT_LT(e->total, 2u << 20);
  EXPECT_EQ(s->IsDocumentInFeeder(), 0);
}

// ---- JSON jobs over memory ----

void text(Bytes& w, uint16_t msg, const std::string& t) {
  l_fuzz::json_frame(w, msg, reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), 0x80);
}
Bytes json_start() {
  Bytes w;
  text(w, 3, "{}");
  text(w, 4, "{\"busy\":false}");
  text(w, 1, "{\"status\":\"starting scan\"}");
  return w;
}
void frame(Bytes& w, const std::string& body) {
  l_fuzz::json_frame(w, 2, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
}
std::string page(uint32_t width, uint32_t rows, int res, uint8_t value) {
  const std::string head = "P5\n# X " + std::to_string(res) + " Y " + std::to_string(res) + "\n" + std::to_string(width) +
                           " " + std::to_string(rows) + "\n255\n";
  return "BLOCK=" + std::to_string(head.size() + width * rows) + "BYTES\n" + head + std::string(width * rows, char(value));
}

class LJsonObject : public LObject {
 protected:
  void SetUp() override {
    LObject::SetUp();
    velkor::g_bIsPlatformL_RGB = true;
  }
};

TEST_F(LJsonObject, WindowRightOfThePageStaysWhite) {
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, 2400, 0, 2480, 80, 0, 0);  // 20 x 20 from pixel 600
  Bytes w = json_start();
  frame(w, "OK" + page(100, 40, 300, 0x10) + "JOBDONE");
  l_fuzz::json_frame(w, 2, nullptr, 0, 1);
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 0);
  auto pages = s->drain_pages_for_test();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], Bytes(400, 0xFF));
}

TEST_F(LJsonObject, WindowStartingLeftOfTheGlassTakesThePageFromItsEdge) {
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, -400, -400, 80, 80, 0, 0);  // 120 x 120 from pixel -100
  Bytes w = json_start();
  frame(w, "OK" + page(120, 120, 300, 0x10) + "JOBDONE");
  l_fuzz::json_frame(w, 2, nullptr, 0, 1);
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 0);
  auto pages = s->drain_pages_for_test();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].size(), 120u * 120u);
  // The device's rows from its first, each from its first pixel (past the flatbed's white edges).
  EXPECT_EQ(pages[0][119 * 120 + 119], 0x10);
  EXPECT_EQ(pages[0][119 * 120 + 17], 0x10);
  EXPECT_EQ(pages[0][119 * 120 + 16], 0xFF);
}

TEST_F(LJsonObject, PageHalvedToNothingEndsTheJob) {
  auto s = scanner();
  s->SetScanParameter(100, 100, 1, 0, 0, 240, 240, 0, 0);
  Bytes w = json_start();
  frame(w, "OK" + page(1, 40, 200, 0x10) + "JOBDONE");
  l_fuzz::json_frame(w, 2, nullptr, 0, 1);
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 4);
}

// A device that answers every read with nothing.
class Silent : public Endless {
 public:
  int Read(void*, int, int* count) override {
    *count = 0;
    ++reads;
    return 0;
  }
  uint64_t reads = 0;
};

TEST_F(LJsonObject, ReadsThatBringNothingEndTheJob) {
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, 0, 0, 240, 240, 0, 0);
  auto stream = std::make_unique<Silent>();
  Silent* q = stream.get();
  s->use_stream_for_test(std::move(stream));
  EXPECT_EQ(s->run_job_for_test(), 4);
  EXPECT_LT(q->reads, 1000u);
}

// ---- the harnesses' seeds ----

Bytes seed(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// The grey flatbed seeds are whole jobs: the page they give is the device's, as the harness runs them.
TEST_F(LObject, TheBinarySeedScansItsPage) {
  const Bytes in = seed(L_SEEDS "/l_binary/grey-flatbed");
  ASSERT_GT(in.size(), 5u);
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, 0, 0, (4 + in[1]) * 4, (4 + in[2]) * 4, 0, 0);
  Bytes w = binary_start();
  w.insert(w.end(), in.begin() + 5, in.end());
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 0);
  auto pages = s->drain_pages_for_test();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], sim::pattern_page(0, 60, 120, 1).pixels);
}

TEST_F(LJsonObject, TheJsonSeedScansItsPage) {
  const Bytes in = seed(L_SEEDS "/l_json/grey-flatbed");
  ASSERT_GT(in.size(), 6u);
  auto s = scanner();
  s->SetScanParameter(300, 300, 1, 0, 0, (4 + in[1]) * 4, (4 + in[2]) * 4, 0, 0);
  Bytes w = json_start();
  for (size_t at = 6; at < in.size(); at += 2041)
    l_fuzz::json_frame(w, 2, in.data() + at, static_cast<uint32_t>(std::min<size_t>(2041, in.size() - at)));
  l_fuzz::json_frame(w, 2, nullptr, 0, 1);
  s->use_stream_for_test(std::make_unique<l_fuzz::MemStream>(w, 1 << 20));
  EXPECT_EQ(s->run_job_for_test(), 0);
  auto pages = s->drain_pages_for_test();
  ASSERT_EQ(pages.size(), 1u);
  Bytes want = sim::pattern_page(0, 60, 120, 1).pixels;
  // The flatbed's white edges at 300 dpi: 17 pixels left, 23 rows at the top.
  for (uint32_t y = 0; y < 120; ++y)
    for (uint32_t x = 0; x < 60; ++x)
      if (y < 23 || x < 17) want[y * 60 + x] = 0xFF;
  EXPECT_EQ(pages[0], want);
}

}  // namespace
