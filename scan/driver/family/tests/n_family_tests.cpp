// The N family's scanner object in process: the job-setting record and the
// page geometry, the status and cause tables, and the message reader over a
// scripted stream whose transfers are cut as a device cuts them.
#include <ctscanner_n.h>
#include <gtest/gtest.h>
#include <root_test.h>
#include <velkor/device/jpeg_decoder.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using velkor::CTScanner_N;
using Bytes = std::vector<uint8_t>;

// Reads take one scripted transfer (or the rest of it) at a time; an empty script is a time-out.
class ScriptStream : public velkor::ITStream {
 public:
  explicit ScriptStream(std::deque<Bytes>* script) : script_(script) {}
  int Open(const char*) override { return 0; }
  int Read(void* buffer, int length, int* count) override {
    *count = 0;
    if (script_->empty()) return 14;
    Bytes& t = script_->front();
    const size_t n = std::min(size_t(length), t.size());
    std::memcpy(buffer, t.data(), n);
    t.erase(t.begin(), t.begin() + n);
    if (t.empty()) script_->pop_front();
    *count = static_cast<int>(n);
    ++reads;
    return 0;
  }
  int Write(const void*, int length, int* count) override {
    *count = length;
    return 0;
  }
  int Close() override { return 0; }
  int SetTimeout(int) override { return 0; }
  int reads = 0;

 private:
  std::deque<Bytes>* script_;
};

Bytes reply(uint16_t status, uint32_t length, Bytes data = {}) {
  Bytes b = {0x01, 0x50, 0x53, 0x41, 0, 0, uint8_t(status), uint8_t(status >> 8),
             uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
  b.reserve(12 + data.size());
  for (uint8_t v : data) b.push_back(v);
  return b;
}

class NFamily : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(50);
    scanner_ = std::make_unique<CTScanner_N>(u"C:\\nowhere\\none.dll");
    auto s = std::make_unique<ScriptStream>(&script_);
    stream_ = s.get();
    scanner_->use_stream_for_test(std::move(s), true);
  }
  void TearDown() override {
    scanner_.reset();
    RootTest::TearDown();
  }
  std::deque<Bytes> script_;
  ScriptStream* stream_ = nullptr;
  std::unique_ptr<CTScanner_N> scanner_;
};

struct SettingCase {
  const char* label;
  int res, mode, startX, startY, endX, endY, src;
  int16_t left, top, right, bottom;
  uint8_t reso, scantype, bpp, source, duplex;
  int outW, outL;
};

// The record's edges and codes, and the size the caller will get.
const SettingCase kSettings[] = {
    {"A4Grey300Flatbed", 300, 1, 0, 0, 10200, 14040, 1, 0, 0, 2560, 3510, 3, 1, 8, 1, 0, 2550, 3510},
    {"ShortWindowStillSends96Rows", 300, 1, 0, 0, 1200, 200, 1, 0, 0, 320, 96, 3, 1, 8, 1, 0, 300, 50},
    {"FeederStartIsZeroed", 300, 2, 1200, 1200, 4800, 4800, 2, 0, 0, 928, 900, 3, 2, 24, 2, 0, 900, 900},
    {"ManualTwoSided", 600, 1, 0, 0, 2400, 2400, 3, 0, 0, 1216, 1200, 4, 1, 8, 3, 1, 1200, 1200},
    {"PreviewAlwaysSourceOne", 150, 3, 0, 0, 2400, 2400, 2, 0, 0, 320, 300, 1, 2, 24, 1, 0, 300, 300},
    {"OddResolutionIsCode3", 100, 1, 0, 0, 1200, 1200, 1, 0, 0, 128, 100, 3, 1, 8, 1, 0, 100, 100},
    // Windows that cannot be scanned send nothing wrapped: 0 x 0, and StartScan refuses.
    {"EndBeforeStart", 300, 1, 2400, 0, 1200, 1200, 1, 0, 0, 0, 0, 3, 1, 8, 1, 0, 0, 0},
    {"EdgePast32767", 1200, 1, 0, 0, 1200, 40000, 1, 0, 0, 0, 0, 5, 1, 8, 1, 0, 0, 0},
};

TEST_F(NFamily, JobSettingFromTheParameters) {
  for (const SettingCase& c : kSettings) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scanner_->SetScanParameter(c.res, c.res, c.mode, c.startX, c.startY, c.endX, c.endY, 0, c.src), 0);
    const velkor::JobSetting_N& js = scanner_->job_setting();
    EXPECT_EQ(js.left, c.left);
    EXPECT_EQ(js.top, c.top);
    EXPECT_EQ(js.right, c.right);
    EXPECT_EQ(js.bottom, c.bottom);
    EXPECT_EQ(js.reso, c.reso);
    EXPECT_EQ(js.scantype, c.scantype);
    EXPECT_EQ(js.BitsPerPixel, c.bpp);
    EXPECT_EQ(js.Source, c.source);
    EXPECT_EQ(js.ManualDuplex, c.duplex);
    int w = -1, l = -1;
    scanner_->GetScanParameter(&w, &l);
    EXPECT_EQ(w, c.outW);
    EXPECT_EQ(l, c.outL);
    if (c.outW == 0) {
      EXPECT_EQ(scanner_->StartScan(), 4);
    }
  }
}

TEST(NTables, StatusesCausesAndCallerStatuses) {
  EXPECT_EQ(velkor::n_status_code(0), 2);
  EXPECT_EQ(velkor::n_status_code(2), 6);
  EXPECT_EQ(velkor::n_status_code(13), 13);
  EXPECT_EQ(velkor::n_status_code(19), 38);
  EXPECT_EQ(velkor::n_status_code(25), 2);
  EXPECT_EQ(velkor::n_cause(0), 30);
  EXPECT_EQ(velkor::n_cause(11), 30);
  EXPECT_EQ(velkor::n_cause(8), 3);
  EXPECT_EQ(velkor::n_cause(5), 31);
  EXPECT_EQ(velkor::n_error_status(5, true), 4);
  EXPECT_EQ(velkor::n_error_status(5, false), 12);
  EXPECT_EQ(velkor::n_error_status(44, true), -1);
}

TEST_F(NFamily, ImageReadsGoOnUntilTheBlockCameAndCatchAbortPackets) {
  // 200,000 bytes in transfers of 40,000: every byte comes, in at most 64 KiB reads.
  for (int i = 0; i < 5; ++i) script_.push_back(Bytes(40000, uint8_t(i)));
  std::vector<uint8_t> buf(200000);
  uint32_t got = 0;
  EXPECT_EQ(scanner_->Read_N(buf.data(), 200000, &got, true), 2);
  EXPECT_EQ(got, 200000u);
  EXPECT_EQ(buf[199999], 4);
  // An abort packet inside a 20,000-byte read: the cause is kept and the data still lands in place.
  Bytes abort = reply(13, 20, {3, 0, 0, 0});
  abort.resize(32);
  script_.push_back(abort);
  script_.push_back(Bytes(10000, 7));
  script_.push_back(Bytes(10000, 8));
  EXPECT_EQ(scanner_->Read_N(buf.data(), 20000, &got, true), 2);
  EXPECT_EQ(got, 20000u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[19999], 8) << "a block of up to 64 KiB still waits for all its bytes";
  EXPECT_EQ(scanner_->GetCancelCause(), 6);
  // A reply is one read, however little it brings.
  script_.push_back(reply(0, 0));
  EXPECT_EQ(scanner_->Read_N(buf.data(), 32, &got, false), 2);
  EXPECT_EQ(got, 12u);
}

TEST_F(NFamily, RepliesReadTheirRestApart) {
  // A bare 12-byte reply to the image request with status 0: exactly 20 more bytes are read.
  script_.push_back(reply(0, 20 + 100));
  Bytes idh(20, 0);
  idh[12] = 50;
  script_.push_back(idh);
  EXPECT_EQ(scanner_->GetRespond_N(velkor::Msg_RequestImage_N), 2);
  // A jam answer to the job-setting question is taken.
  Bytes js(128, 0);
  js[29] = 3;
  script_.push_back(reply(7, 128, js));
  EXPECT_EQ(scanner_->GetRespond_N(velkor::Msg_GetJobSetting_N), 2);
  // No paper, data byte 2: 7, and the source index 1.
  script_.push_back(reply(5, 4, {2, 0, 0, 0}));
  EXPECT_EQ(scanner_->GetRespond_N(velkor::Msg_GetPaperDetected_N), 7);
  // A wrong magic.
  Bytes bad = reply(0, 20);
  bad[0] = 0;
  bad.resize(32);
  script_.push_back(bad);
  EXPECT_EQ(scanner_->GetRespond_N(velkor::Msg_RequestImage_N), 48);
}

TEST_F(NFamily, BusyLockIsNotRetried) {
  script_.push_back(reply(2, 0));
  EXPECT_EQ(scanner_->LockScanResource_N(), 6);
  EXPECT_EQ(stream_->reads, 1);
}

}  // namespace

namespace {

// The whole-page decoder on the fuzz seeds: two bytes of bound (KiB) then the stream.
struct JpegCase {
  const char* seed;
  bool accepted;
  DWORD components;
};

TEST(JpegPage, AcceptsWholePagesWithinTheBoundOnly) {
  const JpegCase cases[] = {
      {"colour", true, 3},
      {"grey", true, 1},
      {"progressive", true, 3},
      // Only the end marker missing: every row is there.
      {"no-end-marker", true, 3},
      // Half the stream: the library would fill the rest grey.
      {"cut-short", false, 0},
      // 64 x 48 x 3 bytes against a bound of 1 KiB.
      {"over-the-bound", false, 0},
  };
  for (const JpegCase& c : cases) {
    SCOPED_TRACE(c.seed);
    std::ifstream in(std::string(JPEG_SEEDS) + "/" + c.seed, std::ios::binary);
    const Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(seed.size(), 2u);
    const uint64_t bound = (uint64_t(seed[0]) << 8 | seed[1]) * 1024 + 1;
    std::vector<BYTE> out;
    DWORD w = 0, h = 0, comps = 0;
    EXPECT_EQ(mvScanApi::DecodeJpegPage(seed.data() + 2, seed.size() - 2, bound, out, &w, &h, &comps), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(w, 64u);
      EXPECT_EQ(h, 48u);
      EXPECT_EQ(comps, c.components);
      EXPECT_EQ(out.size(), size_t{w} * h * comps);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
