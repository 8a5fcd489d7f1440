// Scan jobs of the ASP device, read by a plain host written from the wire
// format: over the layer's "\\.\Usbscan0" pipes and over TCP. The host starts
// the job, reads every packet, rebuilds the pages from raw rows, planes or
// JPEG streams, and the tests compare them with the pattern and the job's record.
#include <gtest/gtest.h>
#include <root_test.h>
#include <usb_test.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <png.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_decode.h"
#include "sim/asp/device.h"
#include "sim/asp/job.h"
#include "sim/asp/script.h"
#include "tcp_client.h"

namespace {

using namespace sim::asp;
using sim::Bytes;
using sim::from_hex;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One byte stream to the device: the layer's USB device handle or a TCP connection.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual bool write(const Bytes& b) = 0;
  // Exactly `n` bytes, or fewer when the device went silent or away; `err` says why.
  virtual Bytes read(size_t n, int timeout_ms, int* err) = 0;
};

class UsbWire : public Wire {
 public:
  explicit UsbWire(HANDLE h) : h_(h) {}
  bool write(const Bytes& b) override {
    DWORD n = 0;
    return WriteFile(h_, b.data(), static_cast<DWORD>(b.size()), &n, nullptr) && n == b.size();
  }
  Bytes read(size_t n, int, int* err) override {
    Bytes out(n);
    size_t got = 0;
    *err = 0;
    while (got < n) {
      DWORD k = 0;
      if (!ReadFile(h_, out.data() + got, static_cast<DWORD>(n - got), &k, nullptr)) {
        *err = static_cast<int>(GetLastError());
        break;
      }
      if (k == 0) break;
      got += k;
    }
    out.resize(got);
    return out;
  }

 private:
  HANDLE h_;
};

class TcpWire : public Wire {
 public:
  TcpWire(const std::string& a, uint16_t port) : c_(a, port) {}
  bool connected() const { return c_.connected(); }
  bool write(const Bytes& b) override { return c_.send(b); }
  Bytes read(size_t n, int timeout_ms, int* err) override { return c_.read(n, timeout_ms, err); }

 private:
  asp_test::TcpClient c_;
};

Bytes command(uint32_t code) { return message(code); }

struct Packet {
  uint32_t type, param1, status, length;
  ScanDataHeader data;  // image-data packets
};

// A page as the host rebuilt it: interleaved pixels, or the JPEG stream.
struct Page {
  bool back = false;  // its data came with Param1 1
  uint32_t width = 0, rows = 0, channels = 0;
  Bytes pixels;
  Bytes jpeg;
};

struct Received {
  std::vector<Packet> packets;
  std::vector<Page> pages;
  std::optional<ScanSettings> settings;
  uint64_t bytes = 0;  // every byte after the start reply
  uint64_t image_bytes = 0;
  int err = 0;  // the read error that ended it (0: the job ended or aborted)
  bool broken = false;
  std::vector<uint32_t> types() const {
    std::vector<uint32_t> t;
    for (const Packet& p : packets) t.push_back(p.type);
    return t;
  }
};

struct HostOptions {
  int cancel_after = -1;        // data packets read before command 3 goes out
  bool answer_new_page = true;  // command 24 for every e_NewScanPage
  int timeout_ms = 5000;
};

// The host's side of a job: StartScanJob, then every packet to e_EndJob or e_AbortScanJob.
Received run_host(Wire& w, HostOptions o = {}) {
  Received r;
  EXPECT_TRUE(w.write(command(kStartScanJob)));
  Bytes reply = w.read(32, o.timeout_ms, &r.err);
  EXPECT_EQ(reply, from_hex("41535001 00000002 00000000 00000000 00000000 00000000 00000000 00000000"))
      << "error " << r.err;
  std::vector<Bytes> planes;
  int data_packets = 0;
  for (;;) {
    Bytes h = w.read(32, o.timeout_ms, &r.err);
    r.bytes += h.size();
    if (h.size() < 32 || be32(h.data()) != kSignature) {
      r.broken = true;
      return r;
    }
    Packet p{be32(&h[4]), be32(&h[8]), be32(&h[16]), be32(&h[20]), {}};
    if (p.type == kStartJob) {
      Bytes s = w.read(100, o.timeout_ms, &r.err);
      r.bytes += s.size();
      r.settings = decode_settings(s);
    } else if (p.type == kScanImageData) {
      Bytes d = w.read(p.length, o.timeout_ms, &r.err);
      r.bytes += d.size();
      if (d.size() < p.length || p.length < kDataHeaderSize) {
        r.broken = true;
        r.packets.push_back(p);
        return r;
      }
      p.data = *decode_data_header(d.data(), d.size());
      const uint8_t* img = d.data() + kDataHeaderSize;
      const size_t n = d.size() - kDataHeaderSize;
      r.image_bytes += n;
      EXPECT_FALSE(r.pages.empty());
      if (r.pages.empty()) r.pages.emplace_back();
      // A two-sided sheet's back comes in its front's page, with Param1 1.
      if (p.param1 == 1 && !r.pages.back().back && (r.pages.back().rows || !r.pages.back().jpeg.empty()))
        r.pages.emplace_back();
      Page& pg = r.pages.back();
      pg.back = p.param1 == 1;
      const ScanDataHeader& dh = p.data;
      if (dh.data_type == 15 || dh.data_type == 14) {
        // A JPEG stream, or a record page's records, kept as they came.
        pg.jpeg.insert(pg.jpeg.end(), img, img + n);
      } else if (dh.data_type == 2) {
        planes.emplace_back(img, img + n);
        if (planes.size() == 3) {  // pixel i: third, second, first plane
          pg.width = dh.pixels_per_row;
          pg.channels = 3;
          for (uint32_t row = 0; row < dh.number_of_rows; ++row)
            for (uint32_t c = 0; c < dh.pixels_per_row; ++c)
              for (int k = 2; k >= 0; --k)
                pg.pixels.push_back(
                    planes[static_cast<size_t>(k)][size_t{row} * dh.pixels_per_row_padded + c]);
          pg.rows += dh.number_of_rows;
          planes.clear();
        }
      } else {
        const uint32_t bpp = dh.data_type == 6 || dh.data_type == 13 ? 1 : dh.data_type == 1 ? 4 : 3;
        const size_t row_bytes = size_t{bpp} * dh.pixels_per_row_padded;
        EXPECT_EQ(n % row_bytes, 0u);
        EXPECT_EQ(n / row_bytes, dh.number_of_rows);
        EXPECT_EQ(dh.row_number, pg.rows);
        pg.width = dh.pixels_per_row;
        pg.channels = bpp;
        for (size_t row = 0; row < n / row_bytes; ++row)
          pg.pixels.insert(pg.pixels.end(), img + row * row_bytes,
                           img + row * row_bytes + size_t{bpp} * dh.pixels_per_row);
        pg.rows += static_cast<uint32_t>(n / row_bytes);
      }
      if (++data_packets == o.cancel_after) {
        EXPECT_TRUE(w.write(command(kCancelScanJob)));
      }
    } else if (p.type == kStartPage) {
      r.pages.emplace_back();
    } else if (p.type == kNewScanPagePacket && o.answer_new_page) {
      EXPECT_TRUE(w.write(command(kNewScanPage)));
    }
    r.packets.push_back(p);
    if (p.type == kEndJob || p.type == kAbortScanJob) return r;
  }
}

// A small window: `w` x `h` hundredths of an inch at 100 dpi are w x h pixels.
ScanSettings small(int32_t data_type, int32_t scan_type, int32_t w = 40, int32_t h = 30) {
  ScanSettings s;
  s.resolution = 100;
  s.data_type = data_type;
  s.scan_type = scan_type;
  s.window[0] = 0;
  s.window[1] = 10;
  s.window[2] = h;
  s.window[3] = 10 + w;
  return s;
}

// Whether the page holds the pattern of `page` exactly.
::testing::AssertionResult is_pattern(const Page& pg, uint32_t page, uint32_t width, uint32_t height,
                                      uint32_t channels) {
  if (pg.width != width || pg.rows != height || pg.channels != channels)
    return ::testing::AssertionFailure() << "page is " << pg.width << "x" << pg.rows << "x" << pg.channels;
  PageImage want = pattern_page(page, width, height, channels);
  if (want.pixels != pg.pixels) return ::testing::AssertionFailure() << "pixels differ from page " << page;
  return ::testing::AssertionSuccess();
}

double mean_error(const asp_test::Decoded& d, const PageImage& want) {
  double sum = 0;
  for (size_t i = 0; i < want.pixels.size(); ++i) sum += std::abs(int(d.pixels[i]) - int(want.pixels[i]));
  return sum / static_cast<double>(want.pixels.size());
}

enum class Transport { kUsb, kTcp };

class AspJobTest : public winp::testing::RootTest {
 protected:
  void TearDown() override {
    wire.reset();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    dev.stop();
    dev.clear_record();
    RootTest::TearDown();
  }
  void connect(Transport t, DWORD usb_timeout_s = 5) {
    std::string err;
    if (t == Transport::kUsb) {
      ASSERT_TRUE(dev.attach_usb(0, root(), &err)) << err;
      h = winp::testing::open_usb(u"\\\\.\\Usbscan0", 0, FILE_SHARE_READ);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      winp::testing::set_usb_timeouts(h, usb_timeout_s);
      wire = std::make_unique<UsbWire>(h);
    } else {
      ASSERT_TRUE(dev.listen_tcp(sim::loopback(7), 0, &err)) << err;
      auto tw = std::make_unique<TcpWire>(sim::loopback(7), dev.tcp_port());
      ASSERT_TRUE(tw->connected());
      wire = std::move(tw);
    }
  }
  std::shared_ptr<ImageJob> job_of(JobSetup setup) {
    auto j = std::make_shared<ImageJob>(std::move(setup));
    dev.set_scan_job(j);
    return j;
  }
  // The record once the device is done.
  JobRecord done(ImageJob& j) {
    EXPECT_TRUE(j.wait_finished(5000));
    return j.record();
  }

  Device dev;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::unique_ptr<Wire> wire;
};

TEST_F(AspJobTest, FlatbedGreyPageOverUsbInWholeRowBlocks) {
  connect(Transport::kUsb);
  dev.set_settings(small(6, 0));  // e_MonoData, monochrome: 40 x 30 pixels
  JobSetup setup;
  setup.rows_per_block = 8;
  setup.padding = 3;
  auto job = job_of(setup);
  Received r = run_host(*wire);

  EXPECT_EQ(r.types(),
            (std::vector<uint32_t>{kStartJob, kStartSheet, kStartPage, kScanImageData, kScanImageData,
                                   kScanImageData, kScanImageData, kEndPage, kEndSheet, kEndJob}));
  ASSERT_TRUE(r.settings);
  EXPECT_EQ(*r.settings, small(6, 0));
  // Blocks of 8, 8, 8 and 6 rows, each row 43 pixels as sent, 40 of image.
  const uint32_t rows[] = {8, 8, 8, 6};
  for (int i = 0; i < 4; ++i) {
    const Packet& p = r.packets[3 + static_cast<size_t>(i)];
    EXPECT_EQ(p.data, (ScanDataHeader{6, 8u * static_cast<uint32_t>(i), rows[i], 1, 40, 43}));
    EXPECT_EQ(p.length, 24 + rows[i] * 43);
    EXPECT_EQ(p.param1, 0u);
  }
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_TRUE(is_pattern(r.pages[0], 1, 40, 30, 1));

  JobRecord rec = done(*job);
  EXPECT_EQ(rec.packets, r.types());
  EXPECT_EQ(rec.bytes, r.bytes);
  EXPECT_EQ(rec.pages, 1u);
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_EQ(rec.sides[0].bytes, r.image_bytes);
  EXPECT_TRUE(rec.sides[0].complete);
  EXPECT_TRUE(rec.ended);
  State st = dev.state();
  EXPECT_FALSE(st.scanning);  // the device takes the next StartScanJob
  EXPECT_EQ(st.job_pages, 1u);
  EXPECT_EQ(st.job_packets, r.packets.size());
  EXPECT_EQ(st.job_bytes, r.bytes);
}

// The device's default data type is colour planes; a monochrome scan still
// sends one plane of grey rows, in whatever colour layout was asked for.
TEST_F(AspJobTest, MonochromeScanSendsGreyRowsWhateverTheColourLayout) {
  connect(Transport::kTcp);
  for (int32_t type : {2, 0, 1}) {
    SCOPED_TRACE(type);
    dev.set_settings(small(type, 0, 16, 4));
    auto job = job_of(JobSetup{});
    Received r = run_host(*wire);
    done(*job);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_TRUE(is_pattern(r.pages[0], 1, 16, 4, 1));
    for (const Packet& p : r.packets)
      if (p.type == kScanImageData) {
        EXPECT_EQ(p.data.data_type, 6u);
        EXPECT_EQ(p.length, 24u + 4 * 16);
      }
  }
}

// A device with a bounded buffer: the flow hook sees the image bytes sent
// before each data packet, and each page's end is stamped when it goes out.
TEST_F(AspJobTest, FlowHookAndEndOfPageTimes) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 10, 6));
  JobSetup setup;
  setup.sheets = 2;
  setup.rows_per_block = 4;  // blocks of 40 and 20 bytes per page
  std::vector<uint64_t> seen;
  std::mutex mu;
  setup.flow = [&](uint64_t sent) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(sent);
  };
  auto job = job_of(setup);
  const auto before = std::chrono::steady_clock::now();
  Received r = run_host(*wire);
  JobRecord rec = done(*job);
  ASSERT_EQ(r.pages.size(), 2u);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 40, 60, 100}));
  }
  ASSERT_EQ(rec.sides.size(), 2u);
  ASSERT_TRUE(rec.sides[0].end_page_sent && rec.sides[1].end_page_sent);
  EXPECT_LE(before, *rec.sides[0].end_page_sent);
  EXPECT_LE(*rec.sides[0].end_page_sent, *rec.sides[1].end_page_sent);
}

TEST_F(AspJobTest, PacketBytesFollowTheLayouts) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 4, 2));
  JobSetup setup;
  auto job = job_of(setup);
  asp_test::TcpClient c(sim::loopback(7), dev.tcp_port());
  ASSERT_TRUE(c.send(command(kStartScanJob)));
  Bytes all = c.read(32 + 132 + 32 + 32 + 32 + 24 + 8 + 32 * 3);
  ASSERT_EQ(all.size(), 32u + 132 + 32 + 32 + 32 + 24 + 8 + 32 * 3);
  Bytes settings = encode(small(6, 0, 4, 2));
  // e_StartJob: type 9, DataLength 100, the record in big-endian words.
  EXPECT_EQ(Bytes(all.begin() + 32, all.begin() + 64),
            from_hex("41535001 00000009 00000000 00000000 00000000 00000064 00000000 00000000"));
  EXPECT_EQ(Bytes(all.begin() + 64, all.begin() + 164), settings);
  EXPECT_EQ(Bytes(settings.begin() + 12, settings.begin() + 16), from_hex("00000064"));  // 100 dpi
  EXPECT_EQ(Bytes(all.begin() + 164, all.begin() + 228),
            from_hex("41535001 0000000a 00000000 00000000 00000000 00000000 00000000 00000000"
                     "41535001 0000000b 00000000 00000000 00000000 00000000 00000000 00000000"));
  // e_ScanImageData: DataLength 24 + 8, the data header, two rows of four grey pixels.
  PageImage p = pattern_page(1, 4, 2, 1);
  Bytes data = from_hex(
      "41535001 00000005 00000000 00000000 00000000 00000020 00000000 00000000"
      "00000006 00000000 00000002 00000001 00000004 00000004");
  data.insert(data.end(), p.pixels.begin(), p.pixels.end());
  EXPECT_EQ(Bytes(all.begin() + 228, all.begin() + 292), data);
  EXPECT_EQ(Bytes(all.begin() + 292, all.end()),
            from_hex("41535001 0000000e 00000000 00000000 00000000 00000000 00000000 00000000"
                     "41535001 0000000d 00000000 00000000 00000000 00000000 00000000 00000000"
                     "41535001 0000000c 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_TRUE(job->wait_finished(5000));
}

// A three-sheet feeder job in colour, in each data form, on each transport.
class AspFeederTest : public AspJobTest,
                      public ::testing::WithParamInterface<std::tuple<DataForm, Transport>> {};

TEST_P(AspFeederTest, ThreeColourPagesArriveWhole) {
  auto [form, transport] = GetParam();
  connect(transport);
  const int32_t type = form == DataForm::kRaw ? 0 : form == DataForm::kPlanar ? 2 : 15;
  dev.set_settings(small(type, 1, 64, 48));
  JobSetup setup;
  setup.sheets = 3;
  setup.rows_per_block = 20;
  setup.padding = form == DataForm::kJpeg ? 0 : 2;
  setup.quality = 95;
  auto job = job_of(setup);
  Received r = run_host(*wire);
  JobRecord rec = done(*job);

  ASSERT_EQ(r.pages.size(), 3u);
  EXPECT_EQ(r.types().back(), kEndJob);
  for (uint32_t i = 0; i < 3; ++i) {
    const Page& pg = r.pages[i];
    if (form == DataForm::kJpeg) {
      asp_test::Decoded d = asp_test::decode_jpeg(pg.jpeg);
      ASSERT_EQ(d.width, 64u);
      ASSERT_EQ(d.height, 48u);
      ASSERT_EQ(d.channels, 3u);
      EXPECT_LT(mean_error(d, pattern_page(i + 1, 64, 48, 3)), 10.0) << "page " << i + 1;
      // Another page's pattern is far off: the comparison tells pages apart.
      EXPECT_GT(mean_error(d, pattern_page(i + 2, 64, 48, 3)), 30.0);
    } else {
      EXPECT_TRUE(is_pattern(pg, i + 1, 64, 48, 3));
    }
  }
  // Sheets of one page each, in order.
  size_t sheets = 0;
  for (uint32_t t : r.types()) sheets += t == kStartSheet;
  EXPECT_EQ(sheets, 3u);
  EXPECT_EQ(rec.pages, 3u);
  EXPECT_EQ(rec.bytes, r.bytes);
  uint64_t sent = 0;
  for (const SideRecord& s : rec.sides) sent += s.bytes;
  EXPECT_EQ(sent, r.image_bytes);
  if (form == DataForm::kPlanar) {
    // Three planes per block of 20, 20 and 8 rows, each plane one byte per pixel.
    size_t planes = 0;
    for (const Packet& p : r.packets)
      if (p.type == kScanImageData) {
        EXPECT_EQ(p.data.data_type, 2u);
        EXPECT_EQ(p.length, 24 + p.data.number_of_rows * 66);
        ++planes;
      }
    EXPECT_EQ(planes, 3u * 3 * 3);
  }
  if (form == DataForm::kJpeg) {
    for (const Packet& p : r.packets) {
      if (p.type == kScanImageData) {
        EXPECT_EQ(p.data, (ScanDataHeader{15, 0, 48, 1, 64, 64}));
      }
    }
  }
}

std::string feeder_name(const ::testing::TestParamInfo<std::tuple<DataForm, Transport>>& info) {
  static const char* const forms[] = {"Settings", "Raw", "Planar", "Jpeg"};
  return std::string(forms[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) == Transport::kUsb ? "Usb" : "Tcp");
}

INSTANTIATE_TEST_SUITE_P(Forms, AspFeederTest,
                         ::testing::Combine(::testing::Values(DataForm::kRaw, DataForm::kPlanar,
                                                              DataForm::kJpeg),
                                            ::testing::Values(Transport::kUsb, Transport::kTcp)),
                         feeder_name);

TEST_F(AspJobTest, SuppliedJpegAndImagesGoOutAsGiven) {
  connect(Transport::kTcp);
  dev.set_settings(small(15, 0));
  PageImage grey{5, 3, 1, Bytes{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140}};
  Bytes stream = encode_jpeg(grey, 100);
  ASSERT_FALSE(stream.empty());
  JobSetup setup;
  setup.sheets = 2;
  setup.jpeg = {stream};        // side 1 as it stands
  setup.images = {grey, grey};  // side 2 encoded from the image
  auto job = job_of(setup);
  Received r = run_host(*wire);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[0].jpeg, stream);
  asp_test::Decoded d = asp_test::decode_jpeg(r.pages[1].jpeg);
  EXPECT_EQ(d.width, 5u);
  EXPECT_EQ(d.height, 3u);
  EXPECT_LT(mean_error(d, grey), 3.0);
  EXPECT_TRUE(job->wait_finished(5000));
}

TEST_F(AspJobTest, TwoSidedSheetsSendTheBackWithParam1) {
  connect(Transport::kUsb);
  ScanSettings s = small(0, 1, 20, 10);
  s.source_flags = 0x400;  // automatic two-sided feeding
  dev.set_settings(s);
  JobSetup setup;
  setup.sheets = 2;
  auto job = job_of(setup);
  Received r = run_host(*wire);
  const std::vector<uint32_t> sheet = {kStartSheet, kStartPage, kScanImageData, kScanImageData, kEndPage, kEndSheet};
  std::vector<uint32_t> want = {kStartJob};
  want.insert(want.end(), sheet.begin(), sheet.end());
  want.insert(want.end(), sheet.begin(), sheet.end());
  want.push_back(kEndJob);
  EXPECT_EQ(r.types(), want);
  ASSERT_EQ(r.pages.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.pages[i].back, i % 2 == 1);
    EXPECT_TRUE(is_pattern(r.pages[i], i + 1, 20, 10, 3));  // front of sheet n: 2n-1, its back 2n
  }
  // One page per sheet: only the back's data carries Param1 1.
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(r.packets[i].param1, i == 4 ? 1u : 0u) << i;
  JobRecord rec = done(*job);
  ASSERT_EQ(rec.sides.size(), 4u);
  EXPECT_TRUE(rec.sides[1].back);
  EXPECT_EQ(rec.sides[1].page, 2u);
}

TEST_F(AspJobTest, TwoSidedJpegIsSentInPiecesThatJoinIntoOneStream) {
  connect(Transport::kTcp);
  ScanSettings s = small(15, 1, 400, 300);
  s.source_flags = 0x400;
  dev.set_settings(s);
  JobSetup setup;
  setup.jpeg_piece = 4096;
  auto job = job_of(setup);
  Received r = run_host(*wire);
  ASSERT_EQ(r.pages.size(), 2u);
  size_t back_packets = 0;
  for (const Packet& p : r.packets) back_packets += p.type == kScanImageData && p.param1 == 1;
  EXPECT_GT(back_packets, 1u);
  for (uint32_t i = 0; i < 2; ++i) {
    asp_test::Decoded d = asp_test::decode_jpeg(r.pages[i].jpeg);
    ASSERT_EQ(d.width, 400u);
    EXPECT_LT(mean_error(d, pattern_page(i + 1, 400, 300, 3)), 10.0);
  }
  EXPECT_TRUE(job->wait_finished(5000));
}

// The device's own two-sided scanning: each side a page of its own. Under
// 0x600 the back comes upside down with Param1 0; under 0x700 each page's
// packets carry its kind (1 a front, 0 a back), fronts or backs first.
TEST_F(AspJobTest, OwnTwoSidedScanningSendsEachSideAsAPage) {
  struct Case {
    uint32_t flags;
    bool backs_first;
    std::vector<uint32_t> kinds;  // Param1 of each page's start
    std::vector<uint32_t> pattern;  // the pattern page each page shows
  };
  const Case cases[] = {{0x600, false, {0, 0, 0, 0}, {1, 2, 3, 4}},
                        {0x700, false, {1, 0, 1, 0}, {1, 2, 3, 4}},
                        {0x700, true, {0, 1, 0, 1}, {2, 1, 4, 3}}};
  connect(Transport::kTcp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags + (c.backs_first ? 1 : 0));
    ScanSettings s = small(15, 1, 40, 30);
    s.source_flags = static_cast<int32_t>(c.flags);
    dev.set_settings(s);
    JobSetup setup;
    setup.sheets = 2;
    setup.backs_first = c.backs_first;
    setup.jpeg_piece = 300;
    auto job = job_of(setup);
    Received r = run_host(*wire);
    std::vector<uint32_t> kinds;
    for (const Packet& p : r.packets) {
      if (p.type == kStartPage) kinds.push_back(p.param1);
      // Every packet of a page carries the page's kind.
      if (p.type == kScanImageData || p.type == kEndPage) {
        EXPECT_EQ(p.param1, kinds.back());
      }
    }
    EXPECT_EQ(kinds, c.kinds);
    ASSERT_TRUE(job->wait_finished(5000));
    JobRecord rec = job->record();
    ASSERT_EQ(rec.sides.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rec.sides[i].page, c.pattern[i]);
      EXPECT_GT(rec.sides[i].blocks, 1u) << "a page in several packets";
    }
    // Under 0x600 a back decodes to its pattern page turned by 180 degrees.
    if (c.flags == 0x600) {
      ASSERT_GE(r.pages.size(), 2u);
      asp_test::Decoded back = asp_test::decode_jpeg(r.pages[1].jpeg);
      PageImage turned = pattern_page(2, 40, 30, 3);
      std::reverse(turned.pixels.begin(), turned.pixels.end());
      for (size_t i = 0; i + 2 < turned.pixels.size(); i += 3) std::swap(turned.pixels[i], turned.pixels[i + 2]);
      EXPECT_LT(mean_error(back, turned), 10.0);
      EXPECT_GT(mean_error(back, pattern_page(2, 40, 30, 3)), 20.0);
    }
  }
}

// The record form: data header type 14, a block record in host order, then the rows.
TEST_F(AspJobTest, RecordPagesCarryABlockRecordBeforeTheirRows) {
  connect(Transport::kUsb);
  dev.set_settings(small(0, 1, 20, 10));
  JobSetup setup;
  setup.records = true;
  setup.rows_per_block = 4;
  auto job = job_of(setup);
  Received r = run_host(*wire);
  size_t blocks = 0;
  for (const Packet& p : r.packets)
    if (p.type == kScanImageData) {
      ++blocks;
      EXPECT_EQ(p.data.data_type, 14u);
    }
  EXPECT_EQ(blocks, 3u);  // 4, 4 and 2 rows
  ASSERT_EQ(r.pages.size(), 1u);
  const Bytes& records = r.pages[0].jpeg;
  ASSERT_EQ(records.size(), 3u * 28 + 20u * 10 * 3);
  uint32_t first[7];
  std::memcpy(first, records.data(), sizeof first);
  EXPECT_EQ(std::vector<uint32_t>(first, first + 7), (std::vector<uint32_t>{0, 10, 20, 60, 3, 240, 4}));
  PageImage want = pattern_page(1, 20, 10, 3);
  EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.begin() + 240, records.begin() + 28)) << "its rows follow";
  JobRecord rec = done(*job);
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_EQ(rec.sides[0].bytes, 3u * 28 + 20u * 10 * 3);
}

TEST_F(AspJobTest, ManualDuplexWaitsBetweenFrontsAndTurnedBacks) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 8, 4));
  JobSetup setup;
  setup.sheets = 2;
  setup.manual_duplex = true;
  auto job = job_of(setup);
  Received r = run_host(*wire);
  const std::vector<uint32_t> sheet = {kStartSheet, kStartPage, kScanImageData, kEndPage, kEndSheet};
  std::vector<uint32_t> want = {kStartJob};
  for (int i = 0; i < 2; ++i) want.insert(want.end(), sheet.begin(), sheet.end());
  want.push_back(kStartManualDuplexWait);
  want.push_back(kEndManualDuplexWait);
  for (int i = 0; i < 2; ++i) want.insert(want.end(), sheet.begin(), sheet.end());
  want.push_back(kEndJob);
  EXPECT_EQ(r.types(), want);
  ASSERT_EQ(r.pages.size(), 4u);
  const uint32_t order[] = {1, 3, 4, 2};  // fronts, then the backs of the turned stack
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(is_pattern(r.pages[i], order[i], 8, 4, 1));
  for (const Packet& p : r.packets) EXPECT_EQ(p.param1, 0u);
  EXPECT_TRUE(job->wait_finished(5000));
}

TEST_F(AspJobTest, AnnouncedPagesWaitForTheHostsNewScanPage) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 8, 4));
  JobSetup setup;
  setup.sheets = 2;
  setup.announce_pages = true;
  auto job = job_of(setup);
  asp_test::TcpClient c(sim::loopback(7), dev.tcp_port());
  ASSERT_TRUE(c.send(command(kStartScanJob)));
  // Reply, StartJob with settings, sheet 1 (5 packets, one data block of 4 rows x 8), then e_NewScanPage.
  const size_t first = 32 + 132 + 4 * 32 + 32 + 24 + 32 + 32;
  Bytes got = c.read(first);
  ASSERT_EQ(got.size(), first);
  EXPECT_EQ(Bytes(got.end() - 32, got.end()),
            from_hex("41535001 00000018 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_TRUE(c.read(1, 300).empty());  // nothing more until the host answers
  ASSERT_TRUE(c.send(command(kNewScanPage)));
  Bytes rest = c.read(5 * 32 + 24 + 32 + 32);
  ASSERT_EQ(rest.size(), 5u * 32 + 24 + 32 + 32);
  EXPECT_EQ(be32(&rest[4]), kStartSheet);
  EXPECT_EQ(be32(&rest[rest.size() - 28]), kEndJob);
  JobRecord rec = done(*job);
  EXPECT_EQ(rec.new_page_replies, 1u);
  EXPECT_EQ(rec.pages, 2u);
}

TEST_F(AspJobTest, CancelMidPageEndsThePageSheetAndJob) {
  for (Transport t : {Transport::kTcp, Transport::kUsb}) {
    SCOPED_TRACE(t == Transport::kUsb ? "usb" : "tcp");
    TearDown();
    SetUp();
    connect(t);
    dev.set_settings(small(0, 1, 50, 100));
    JobSetup setup;
    setup.sheets = 3;
    setup.rows_per_block = 5;  // 20 blocks per page
    setup.pace_ms = 50;
    auto job = job_of(setup);
    HostOptions o;
    o.cancel_after = 2;
    Received r = run_host(*wire, o);
    std::vector<uint32_t> types = r.types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(types.end() - 3, types.end()),
              (std::vector<uint32_t>{kEndPage, kEndSheet, kEndJob}));
    ASSERT_EQ(r.pages.size(), 1u);  // the next sheets never start
    EXPECT_LT(r.pages[0].rows, 100u);
    EXPECT_GE(r.pages[0].rows, 10u);  // what came before the cancel was delivered whole
    JobRecord rec = done(*job);
    EXPECT_TRUE(rec.cancelled);
    EXPECT_TRUE(rec.ended);
    ASSERT_EQ(rec.sides.size(), 1u);
    EXPECT_FALSE(rec.sides[0].complete);
    EXPECT_EQ(rec.sides[0].rows_sent, r.pages[0].rows);
    EXPECT_EQ(dev.received(kCancelScanJob).size(), 1u);
  }
}

TEST_F(AspJobTest, DeviceAbortsWithEachCause) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 8, 8));
  for (uint32_t cause = 1; cause <= 9; ++cause) {
    SCOPED_TRACE("cause " + std::to_string(cause));
    JobSetup setup;
    setup.rows_per_block = 2;
    setup.abort = JobAbort{cause, 1, 2};  // in place of the third block of the first page
    auto job = job_of(setup);
    Received r = run_host(*wire);
    EXPECT_EQ(r.types(), (std::vector<uint32_t>{kStartJob, kStartSheet, kStartPage, kScanImageData,
                                                kScanImageData, kAbortScanJob}));
    EXPECT_EQ(r.packets.back().status, cause);
    JobRecord rec = done(*job);
    EXPECT_TRUE(rec.aborted);
    EXPECT_FALSE(rec.ended);
    EXPECT_FALSE(dev.state().scanning);
  }
  // Right after e_StartJob, and the header as the layout gives it.
  JobSetup setup;
  setup.abort = JobAbort{5, 0, 0};
  auto job = job_of(setup);
  asp_test::TcpClient c(sim::loopback(7), dev.tcp_port());
  ASSERT_TRUE(c.send(command(kStartScanJob)));
  Bytes got = c.read(32 + 132 + 32);
  ASSERT_EQ(got.size(), 32u + 132 + 32);
  EXPECT_EQ(Bytes(got.end() - 32, got.end()),
            from_hex("41535001 00000004 00000000 00000000 00000005 00000000 00000000 00000000"));
  EXPECT_TRUE(job->wait_finished(5000));
}

TEST_F(AspJobTest, CutPageEndsEarlyAndTheJobGoesOn) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 8, 10));
  JobSetup setup;
  setup.sheets = 2;
  setup.rows_per_block = 4;
  setup.fault = JobFault{JobFault::kCutPage, 1, 1, 0};
  auto job = job_of(setup);
  Received r = run_host(*wire);
  EXPECT_FALSE(r.broken);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[0].rows, 4u);
  EXPECT_TRUE(is_pattern(r.pages[1], 2, 8, 10, 1));
  JobRecord rec = done(*job);
  EXPECT_FALSE(rec.sides[0].complete);
  EXPECT_TRUE(rec.sides[1].complete);
}

TEST_F(AspJobTest, FaultsBreakTheStreamWhereTold) {
  struct Case {
    const char* name;
    JobFault::Kind kind;
    Transport t;
    size_t data_packets;  // image-data packets the host reads whole
    int err;              // the read error that ends it (TCP: 0, the stream ended or went silent)
  } cases[] = {
      {"short data", JobFault::kShortData, Transport::kTcp, 1, 0},
      {"bad header", JobFault::kBadHeader, Transport::kTcp, 1, 0},
      {"unplug usb", JobFault::kUnplug, Transport::kUsb, 2, 31},
      {"unplug tcp", JobFault::kUnplug, Transport::kTcp, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connect(c.t, 1);
    dev.set_settings(small(6, 0, 8, 10));
    JobSetup setup;
    setup.rows_per_block = 2;
    setup.fault = JobFault{c.kind, 1, 1, 0};
    auto job = job_of(setup);
    HostOptions o;
    o.timeout_ms = 500;
    Received r = run_host(*wire, o);
    EXPECT_TRUE(r.broken);
    size_t whole = 0;
    for (const Packet& p : r.packets) whole += p.type == kScanImageData && p.data.number_of_rows;
    EXPECT_EQ(whole, c.data_packets);
    EXPECT_EQ(r.err, c.err);
    JobRecord rec = done(*job);
    EXPECT_FALSE(rec.ended);
    EXPECT_TRUE(rec.finished);
  }
}

TEST_F(AspJobTest, StallHoldsTheBlockBack) {
  connect(Transport::kTcp);
  dev.set_settings(small(6, 0, 8, 4));
  JobSetup setup;
  setup.rows_per_block = 2;
  setup.fault = JobFault{JobFault::kStall, 1, 1, 1500};
  auto job = job_of(setup);
  asp_test::TcpClient c(sim::loopback(7), dev.tcp_port());
  ASSERT_TRUE(c.send(command(kStartScanJob)));
  const size_t before = 32 + 132 + 2 * 32 + 32 + 24 + 16;
  ASSERT_EQ(c.read(before).size(), before);
  EXPECT_TRUE(c.read(1, 200).empty());                                      // the second block is held back
  EXPECT_EQ(c.read(32 + 24 + 16 + 3 * 32).size(), 32u + 24 + 16 + 3 * 32);  // then the rest comes
  EXPECT_TRUE(job->wait_finished(5000));
}

TEST(AspJobScript, JobStatementsDescribeTheJob) {
  Description d = split_description(
      "asp tcp 127.0.0.3 0\n"
      "  job planar sheets 3 two-sided announce rows 16 padding 4 quality 80 pace 5\n"
      "  job-abort 5 2 1\n"
      "  job-fault unplug 2 3\n"
      "asp usb 1\n"
      "  job jpeg manual-duplex wait 200 one-sided\n"
      "  job-fault stall 1 0 700\n");
  ASSERT_EQ(d.devices.size(), 2u);
  ASSERT_TRUE(d.devices[0].job);
  const JobSetup& a = *d.devices[0].job;
  EXPECT_EQ(a.form, DataForm::kPlanar);
  EXPECT_EQ(a.sheets, 3u);
  EXPECT_EQ(a.two_sided, true);
  EXPECT_TRUE(a.announce_pages);
  EXPECT_EQ(a.rows_per_block, 16u);
  EXPECT_EQ(a.padding, 4u);
  EXPECT_EQ(a.quality, 80);
  EXPECT_EQ(a.pace_ms, 5);
  ASSERT_TRUE(a.abort);
  EXPECT_EQ(a.abort->cause, 5u);
  EXPECT_EQ(a.abort->page, 2u);
  EXPECT_EQ(a.abort->block, 1u);
  EXPECT_EQ(a.fault.kind, JobFault::kUnplug);
  EXPECT_EQ(a.fault.page, 2u);
  EXPECT_EQ(a.fault.block, 3u);
  ASSERT_TRUE(d.devices[1].job);
  const JobSetup& b = *d.devices[1].job;
  EXPECT_EQ(b.form, DataForm::kJpeg);
  EXPECT_TRUE(b.manual_duplex);
  EXPECT_EQ(b.wait_ms, 200);
  EXPECT_EQ(b.two_sided, false);
  EXPECT_EQ(b.fault.kind, JobFault::kStall);
  EXPECT_EQ(b.fault.stall_ms, 700);

  for (const char* bad :
       {"asp usb 1\n  job sheets\n", "asp usb 1\n  job pink\n", "asp usb 1\n  job-abort 0 1 0\n",
        "asp usb 1\n  job-fault melt 1 0\n", "asp usb 1\n  job-fault stall 1 0\n"})
    EXPECT_THROW(split_description(bad), sim::ScriptError) << bad;
}

TEST_F(AspJobTest, DescribedJobRunsFromTheExampleFile) {
  std::FILE* f = std::fopen(SIM_EXAMPLES "/asp-scan.sim", "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  Description d = split_description(text);
  ASSERT_FALSE(d.devices.empty());
  DeviceSetup setup = d.devices[0];
  setup.kind = DeviceSetup::kTcp;  // the test's own address and a free port
  setup.address = sim::loopback(7);
  setup.port = 0;
  Runner run;
  run.start({setup}, root());
  Device* dv = run.devices().at(0);
  TcpWire w(sim::loopback(7), dv->tcp_port());
  ASSERT_TRUE(w.connected());
  // The host sets the page first: 30 x 20 grey pixels in raw rows.
  ASSERT_TRUE(w.write(message(kSetScanJobSettings, 0, 0, 0, encode(small(6, 0, 30, 20)))));
  int err = 0;
  EXPECT_EQ(asp_test::status_of(w.read(32, 5000, &err)), 0u);
  Received r = run_host(w);
  EXPECT_EQ(r.types().back(), kEndJob);
  ASSERT_EQ(r.pages.size(), 2u * setup.job->sheets);
  for (uint32_t i = 0; i < r.pages.size(); ++i) EXPECT_TRUE(is_pattern(r.pages[i], i + 1, 30, 20, 1));
}

// Sheets from picture files: a 12 x 8 picture at 300 dpi, its front a PPM and
// its back a PNG, scanned two-sided through windows at the device's 150 and
// 600 dpi. The rule the pages are held to: a 150-dpi pixel is the mean of the
// 2 x 2 picture pixels under it, halves rounded up; a 600-dpi pixel repeats the
// picture pixel under it; the glass beyond the picture is white; a grey scan
// reads each picture pixel as (299 R + 587 G + 114 B + 500) / 1000 first.
class AspPictureTest : public AspJobTest {
 protected:
  static constexpr uint32_t kW = 12, kH = 8;
  static uint8_t front_px(uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>((x * 37 + y * 91 + c * 53 + x * y * 7) & 0xFF);
  }
  static uint8_t back_px(uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>(255 - ((x * 11 + y * 29 + c * 67) & 0xFF));
  }
  void write_pictures() {
    front_path = root() + "/front.ppm";
    back_path = root() + "/back.png";
    std::string ppm = "P6\n# the front\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    Bytes rgb;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t c = 0; c < 3; ++c) {
          ppm.push_back(static_cast<char>(front_px(x, y, c)));
          rgb.push_back(back_px(x, y, c));
        }
    std::ofstream(front_path, std::ios::binary) << ppm;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = kW;
    png.height = kH;
    png.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&png, back_path.c_str(), 0, rgb.data(), 0, nullptr)) << png.message;
  }
  // The page the rule makes of one side through a window whose corner is
  // (left, top) picture pixels, `w` x `h` pixels at `dpi`.
  static Bytes expected(bool back, uint32_t dpi, uint32_t left, uint32_t top, uint32_t w, uint32_t h,
                        uint32_t channels) {
    auto picture = [&](uint32_t x, uint32_t y, uint32_t c) -> uint32_t {
      if (x >= kW || y >= kH) return 255;
      auto px = [&](uint32_t k) { return back ? back_px(x, y, k) : front_px(x, y, k); };
      if (channels == 1) return (299u * px(0) + 587u * px(1) + 114u * px(2) + 500) / 1000;
      return px(c);
    };
    Bytes out;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < channels; ++c) {
          if (dpi == 600) {
            out.push_back(static_cast<uint8_t>(picture(left + x / 2, top + y / 2, c)));
          } else {
            const uint32_t x0 = left + 2 * x, y0 = top + 2 * y;
            const uint32_t sum = picture(x0, y0, c) + picture(x0 + 1, y0, c) + picture(x0, y0 + 1, c) +
                                 picture(x0 + 1, y0 + 1, c);
            out.push_back(static_cast<uint8_t>((sum + 2) / 4));
          }
        }
    return out;
  }
  std::string front_path, back_path;
};

TEST_F(AspPictureTest, SheetsFromPictureFilesAreScannedAtTheWindowAndResolution) {
  ASSERT_NO_FATAL_FAILURE(write_pictures());
  Description d = split_description("asp tcp 127.0.0.3 0\n  job raw two-sided\n  sheet dpi 300 " + front_path +
                                    " " + back_path + "\n");
  ASSERT_EQ(d.devices.size(), 1u);
  ASSERT_TRUE(d.devices[0].job);
  ASSERT_EQ(d.devices[0].job->pictures.size(), 1u);
  EXPECT_EQ(d.devices[0].job->sheets, 1u);
  connect(Transport::kTcp);
  struct Case {
    uint32_t dpi;
    int32_t left, top;  // hundredths of an inch: 3 picture pixels each
    int32_t scan_type, data_type;
    uint32_t channels;
  };
  // Windows 6 x 4 hundredths, wider and taller than the picture's 4 x 2.67 where they start.
  for (const Case& k : {Case{150, 0, 0, 1, 0, 3}, Case{600, 0, 0, 1, 0, 3}, Case{150, 2, 1, 1, 0, 3},
                        Case{600, 1, 2, 6, 6, 1}, Case{150, 1, 0, 0, 6, 1}}) {
    SCOPED_TRACE("dpi " + std::to_string(k.dpi) + " at " + std::to_string(k.left) + "," +
                 std::to_string(k.top) + ", " + std::to_string(k.channels) + " channel(s)");
    ScanSettings s;
    s.resolution = static_cast<int32_t>(k.dpi);
    s.scan_type = k.scan_type == 6 ? 0 : k.scan_type;
    s.data_type = k.data_type;
    s.window[0] = k.top;
    s.window[1] = k.left;
    s.window[2] = k.top + 4;
    s.window[3] = k.left + 6;
    dev.set_settings(s);
    auto job = job_of(*d.devices[0].job);
    Received r = run_host(*wire);
    ASSERT_EQ(r.pages.size(), 2u);
    const uint32_t w = 6 * k.dpi / 100, h = 4 * k.dpi / 100;
    for (int side = 0; side < 2; ++side) {
      const Page& pg = r.pages[static_cast<size_t>(side)];
      EXPECT_EQ(pg.back, side == 1);
      ASSERT_EQ(pg.width, w);
      ASSERT_EQ(pg.rows, h);
      ASSERT_EQ(pg.channels, k.channels);
      EXPECT_EQ(pg.pixels, expected(side == 1, k.dpi, static_cast<uint32_t>(k.left * 3),
                                    static_cast<uint32_t>(k.top * 3), w, h, k.channels))
          << (side ? "back" : "front");
    }
    EXPECT_TRUE(job->wait_finished(5000));
  }
}

TEST_F(AspPictureTest, SheetStatementsNameReadablePictures) {
  ASSERT_NO_FATAL_FAILURE(write_pictures());
  const std::string junk = root() + "/junk.ppm";
  std::ofstream(junk, std::ios::binary) << "P6\n12 8\n255\n" << std::string(20, 'x');  // cut short
  const std::vector<std::string> bad_lines = {
      "  sheet\n", "  sheet dpi 300\n", "  sheet dpi 0 " + front_path + "\n", "  sheet " + root() + "/none.png\n",
      "  sheet " + junk + "\n", "  sheet " + front_path + " " + back_path + " " + front_path + "\n"};
  for (const std::string& bad : bad_lines)
    EXPECT_THROW(split_description("asp usb 1\n" + bad), sim::ScriptError) << bad;
  // Each sheet line is a sheet of the feeder; one without a back has the pattern there.
  Description d = split_description("asp usb 1\n  job sheets 1\n  sheet " + front_path + "\n  sheet " +
                                    back_path + " " + front_path + "\n");
  const JobSetup& j = *d.devices.at(0).job;
  EXPECT_EQ(j.sheets, 2u);
  ASSERT_EQ(j.pictures.size(), 2u);
  EXPECT_EQ(j.pictures[0].front->dpi, 300u);
  EXPECT_FALSE(j.pictures[0].back);
  EXPECT_EQ(j.pictures[1].front->image.channels, 3u);
  EXPECT_EQ(j.pictures[1].front->image.width, kW);
}

}  // namespace
