// The C simulator on its own: the description reader of "c" blocks, and the
// device's exchange over a plain loopback socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sim/c/script.h>
#include <sim/image.h>
#include <sim/script.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Covers both kinds of block next to a foreign "usb" block, with a different set of statements in
// each.
TEST(CScript, BlocksBecomeDevicesAndOtherLinesStay) {
  const std::string text =
      "usb 0\n"
      "  descriptor 0x1 0x2 0x100 0x409\n"
      "c usb 3\n"
      "  sheets 3\n"
      "  not-yet 2\n"
      "  block-bytes 6000000\n"
      "  end-early 1000\n"
      "c tcp 127.0.0.9 23010\n"
      "  busy\n"
      "  t-after-page\n";
  sim::c::Description d = sim::c::split_description(text);
  ASSERT_EQ(d.devices.size(), 2u);
  const sim::c::DeviceSetup& u = d.devices[0];
  EXPECT_EQ(u.kind, sim::c::DeviceSetup::kUsb);
  EXPECT_EQ(u.port, 3);
  // The block has no "product" statement, so the default must survive.
  EXPECT_EQ(u.product, sim::c::kProduct);
  EXPECT_EQ(u.options.sheets, 3u);
  EXPECT_EQ(u.options.not_yet, 2);
  EXPECT_EQ(u.options.block_bytes, 6000000u);
  EXPECT_EQ(u.options.cut, sim::c::Cut::kEndEarly);
  EXPECT_EQ(u.options.cut_at, 1000u);
  const sim::c::DeviceSetup& t = d.devices[1];
  EXPECT_EQ(t.kind, sim::c::DeviceSetup::kTcp);
  EXPECT_EQ(t.address, "127.0.0.9");
  EXPECT_EQ(t.port, 23010);
  EXPECT_EQ(t.options.fail_cmd, 0x20);
  EXPECT_EQ(t.options.fail_status, 15);
  EXPECT_EQ(t.options.fail_detail, 2);
  EXPECT_TRUE(t.options.t_after_page);
  // The input has no empty line, so the test expects the removed c blocks to leave at least one
  // behind the usb block, and compares only up to there.
  EXPECT_EQ(d.rest.substr(0, d.rest.find("\n\n")), "usb 0\n  descriptor 0x1 0x2 0x100 0x409");
  // What is left must still be readable by the general parser, as exactly one device.
  EXPECT_EQ(sim::parse_script(d.rest).size(), 1u);
}

TEST(CScript, BadStatementsNameTheirLine) {
  // Each text fails for its own reason: missing port, missing value, a value under the minimum of
  // 1, an unknown keyword, and two values where three are needed. The second string must appear in
  // the error message.
  const std::pair<const char*, const char*> cases[] = {
      {"c usb\n", "line 1"},
      {"c usb 2\n  sheets\n", "line 2"},
      {"c usb 2\n  sheets 0\n", "line 2"},
      {"c usb 1\n  frobnicate\n", "unknown statement"},
      {"c tcp 127.0.0.1 23010\n  fail 32 15\n", "fail needs 3"},
  };
  for (const auto& [text, message] : cases) {
    try {
      sim::c::split_description(text);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << text;
    } catch (const sim::ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(CScript, SheetsFromPicturesAreScannedThroughTheWindow) {
  // A 40 x 20 grey picture at 300 dpi: a window at 300 dpi sees its pixels,
  // white beyond it; a colour window sees the grey in B, G and R.
  const std::string file = ::testing::TempDir() + "/c-sheet-" + std::to_string(getpid()) + ".pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n40 20\n255\n";
    // Values stay below 200, so no picture pixel can be mistaken for the 255 expected outside the
    // picture. The inner scope closes the stream, which flushes the file before it is read.
    for (int i = 0; i < 40 * 20; ++i) out.put(static_cast<char>(i % 200));
  }
  // The second sheet leaves out the dpi, so both forms are parsed. Two pictures must raise the
  // sheet count from its default of 1 to 2.
  sim::c::Description d = sim::c::split_description("c usb 0\n  sheet dpi 300 " + file + "\n  sheet " + file + "\n");
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].options.sheets, 2u);
  ASSERT_EQ(d.devices[0].options.pictures.size(), 2u);
  sim::c::ScanInfo info;
  info.image_type = 2;
  info.res_x = info.res_y = 300;
  info.in_width = 64;
  info.in_length = 32;
  const std::vector<uint8_t> grey = sim::c::raw_page(*d.devices[0].options.pictures[0], info, 0xA5);
  ASSERT_EQ(grey.size(), 64u * 32);
  // Row 5, column 7 of a picture 40 wide is pixel 207, and 207 % 200 is 7. The checks after it lie
  // outside the picture, at column 50 of 40 and row 25 of 20.
  EXPECT_EQ(grey[5 * 64 + 7], (5 * 40 + 7) % 200);
  EXPECT_EQ(grey[5 * 64 + 50], 255) << "beyond the picture";
  EXPECT_EQ(grey[25 * 64 + 3], 255);
  info.image_type = 4;
  const std::vector<uint8_t> colour = sim::c::raw_page(*d.devices[0].options.pictures[0], info, 0xA5);
  // 64 colour pixels take 192 bytes, already a multiple of 4, so these rows carry no filler.
  ASSERT_EQ(colour.size(), 192u * 32);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(colour[5 * 192 + 7 * 3 + c], (5 * 40 + 7) % 200);
  std::remove(file.c_str());
}

TEST(CScript, TheExampleReads) {
  std::ifstream in(std::string(SIM_EXAMPLES) + "/c.sim");
  std::stringstream ss;
  ss << in.rdbuf();
  sim::c::Description d = sim::c::split_description(ss.str());
  // A file that cannot be opened leaves the text empty and fails here too.
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.devices[0].options.sheets, 3u);
}

// ---- the exchange, as a host would see it on the wire ----

class Wire {
 public:
  Wire(const std::string& address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A response that never comes ends the read after 5 seconds instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // A failed ASSERT leaves only this function; the test itself goes on.
  void send(std::vector<uint8_t> b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
  // A response may arrive in pieces, so this reads on until n bytes are there. On a timeout, an
  // error or a closed connection it returns what it has, so a short result is how a caller
  // notices.
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd_, b.data() + got, n - got, 0);
      if (k <= 0) break;
      got += size_t(k);
    }
    b.resize(got);
    return b;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Builds the 0x21 request with its record, 164 bytes in all, with unset fields at 0.
std::vector<uint8_t> settings(int32_t type, int32_t width, int32_t length) {
  std::vector<uint8_t> b{0x21, 0, 0, 0};
  b.resize(164, 0);
  // Takes the record offsets that decode_scan_info() uses and adds the 4 header bytes: width 32 at
  // offset 104 lands in bytes 108 to 111 as 20 00 00 00.
  auto put = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[4 + at + i] = uint8_t(uint32_t(v) >> (8 * i));
  };
  put(72, type);
  put(76, type == 4 ? 24 : 8);
  // Only the horizontal resolution is set; the pattern page depends on type, width and length
  // alone.
  put(88, 300);
  put(104, width);
  put(108, length);
  return b;
}

TEST(CDevice, SendsThePageInBlocksAndAnswersTheSheetQuestion) {
  sim::c::Options o;
  o.sheets = 2;
  o.not_yet = 1;
  o.block_bytes = 1000;
  sim::c::Device dev2(o);
  std::string err;
  const std::string address = "127.93." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(getpid() / 250 % 250 + 1);
  ASSERT_TRUE(dev2.listen_tcp(address, 23010, &err)) << err;
  Wire w(address, 23010);
  ASSERT_TRUE(w.ok());
  w.send({0x20, 0, 0, 0});
  EXPECT_EQ(w.read(8), (std::vector<uint8_t>{0x53, 0, 0, 0, 0, 0, 0, 0}));
  w.send(settings(4, 32, 96));
  EXPECT_EQ(w.read(8)[0], 0x53);
  // The record is stored before the status is queued, so it is there once that response has been
  // read.
  const std::vector<uint8_t> info = dev2.scan_infos().at(0).raw;
  EXPECT_EQ(info.size(), 160u);
  const sim::c::ScanInfo si = dev2.scan_infos().at(0);
  EXPECT_EQ(si.in_width, 32);
  EXPECT_EQ(si.in_length, 96);
  // 32 pixels of colour pad to 96 bytes a row: 9216 bytes in blocks of at most 1000.
  std::vector<uint8_t> page;
  // Expects nine blocks of 1000 bytes and one of 216, then the 'S' that ends the page.
  for (;;) {
    std::vector<uint8_t> r = w.read(8);
    ASSERT_EQ(r.size(), 8u);
    if (r[0] == 0x53) {
      EXPECT_EQ(r[1], 0);
      break;
    }
    ASSERT_EQ(r[0], 0x54);
    const uint32_t n = r[1] | r[2] << 8 | r[3] << 16 | uint32_t(r[4]) << 24;
    EXPECT_LE(n, 1000u);
    std::vector<uint8_t> b = w.read(n);
    page.insert(page.end(), b.begin(), b.end());
  }
  // Comparing with raw_page() shows that the blocks join without gaps, including the row padding.
  EXPECT_EQ(page, sim::c::raw_page(0, si, o.filler));
  EXPECT_EQ(page[0], sim::pattern(1, 0, 0, 2)) << "blue first";
  EXPECT_EQ(page[2], sim::pattern(1, 0, 0, 0));
  // With two sheets and not_yet 1, the first question gets 2 and the second moves on to sheet 1.
  w.send({0x12, 0, 0, 0});
  EXPECT_EQ(w.read(8)[1], 2) << "not yet known";
  w.send({0x12, 0, 0, 0});
  EXPECT_EQ(w.read(8)[1], 0) << "another sheet";
  // The page's 'S' has been read, so its running flag is already clear and the cancel is answered
  // on its own.
  w.send({0x22, 0, 0, 0});
  EXPECT_EQ(w.read(8)[1], 1) << "a cancel with no page in progress";
  w.send({0x12, 0, 0, 0});
  EXPECT_EQ(w.read(8)[1], 1) << "no sheet after the last";
  // Every request is listed in order of arrival, the cancel included.
  EXPECT_EQ(dev2.requests(), (std::vector<int>{0x20, 0x21, 0x12, 0x12, 0x22, 0x12}));
}

}  // namespace
