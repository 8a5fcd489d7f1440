// ASP blocks in description files: what they say, what they refuse, and the
// simdevices program running one in a process of its own.
#include <gtest/gtest.h>
#include <root_test.h>
#include <usb_test.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <fstream>
#include <sstream>

#include "sim/asp/script.h"
#include "tcp_client.h"

namespace {

using namespace sim::asp;
using asp_test::status_of;
using sim::Bytes;

// One description mixes both kinds of block. split_description takes out the asp blocks as devices
// and leaves the generic ones in rest, which then has to parse by itself with sim::parse_script.
TEST(AspScript, BlocksSitBesideGenericDevices) {
  Description d = split_description(R"(usb 0
  echo pipe1 pipe0
asp usb 2
  descriptor 0x1234 0x3001
  pipe 0 bulk in 0x82 64
  pipe 1 bulk out 0x01 64
  busy 3
  busy-reply cancel
  paper absent
  paper-status 6
  refuse GetScanJobSettings 8 2
  refuse 7 6
  fault Lock disconnect 10
  answer wrong-digest
  seed 77
tcp 127.0.0.2 9300
  echo tcp
asp tcp 127.0.0.3 9200   # the network one
  keys hex:0102030405060708 "ABCDEFGH" "{00000000-1111-2222-3333-444444444444}"
)");
  // The generic devices keep their lines.
  std::vector<sim::DeviceSetup> generic = sim::parse_script(d.rest);
  ASSERT_EQ(generic.size(), 2u);
  EXPECT_EQ(generic[0].line, 1);
  EXPECT_EQ(generic[1].line, 16);
  EXPECT_EQ(generic[1].port, 9300);

  ASSERT_EQ(d.devices.size(), 2u);
  const DeviceSetup& u = d.devices[0];
  EXPECT_EQ(u.kind, DeviceSetup::kUsb);
  EXPECT_EQ(u.line, 3);
  EXPECT_EQ(u.port, 2);
  EXPECT_EQ(u.options.usb.product, 0x3001);
  ASSERT_EQ(u.options.usb.pipes.size(), 2u);
  EXPECT_EQ(u.options.usb.pipes[0].endpoint, 0x82);
  EXPECT_EQ(u.busy, 3);
  EXPECT_EQ(u.options.busy_reply, BusyReply::kCancelCode);
  EXPECT_FALSE(u.options.paper);
  EXPECT_EQ(u.options.paper_status, 6u);
  // A refuse line holds a command by name or number, the status to answer and an optional count.
  // "GetScanJobSettings 8 2" gives count 2, while "7 6" names kSetScanJobSettings by its number
  // and, having no count, gets -1.
  ASSERT_EQ(u.refusals.size(), 2u);
  EXPECT_EQ(u.refusals[0].command, kGetScanJobSettings);
  EXPECT_EQ(u.refusals[0].count, 2);
  EXPECT_EQ(u.refusals[1].command, kSetScanJobSettings);
  EXPECT_EQ(u.refusals[1].count, -1);
  ASSERT_EQ(u.faults.size(), 1u);
  EXPECT_EQ(u.faults[0].fault.kind, sim::Fault::kDisconnect);
  EXPECT_EQ(u.options.answer, HandshakeAnswer::kWrongDigest);
  EXPECT_EQ(u.options.seed, 77u);

  const DeviceSetup& t = d.devices[1];
  EXPECT_EQ(t.kind, DeviceSetup::kTcp);
  EXPECT_EQ(t.address, "127.0.0.3");
  EXPECT_EQ(t.port, 9200);
  // The three values of a keys line fill host_word, device_word and shared in that order, so the
  // quoted "ABCDEFGH" lands in device_word. The USB block has no keys line and must keep the
  // defaults, which shows that blocks do not share their options.
  EXPECT_EQ(t.options.keys.device_word[0], 'A');
  EXPECT_EQ(t.options.keys.shared, "{00000000-1111-2222-3333-444444444444}");
  EXPECT_EQ(d.devices[0].options.keys, default_keys());

  // Without descriptor and pipe lines a USB block has the device's own.
  Description plain = split_description("asp usb 4\n");
  EXPECT_EQ(plain.devices.at(0).options.usb.product, Options::default_usb().product);
  EXPECT_EQ(plain.devices.at(0).options.usb.pipes.size(), 3u);
}

TEST(AspScript, RefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"asp usb 127", "line 1"},
      {"asp serial 1", "line 1"},
      {"asp usb 1\n  busy many", "line 2"},
      {"asp tcp 127.0.0.2 9200\n  descriptor 1 2", "line 2"},
      {"asp usb 1\n\n  pipe 1 bulk in 0x81", "line 3"},  // read by the generic pipe rules
      {"asp usb 1\n  keys hex:00 hex:0000000000000000 \"{}\"", "line 2"},
      {"asp usb 1\n  answer maybe", "line 2"},
      {"asp usb 1\n  refuse Lock 0", "line 2"},
      {"asp usb 1\n  fault Lock jam", "line 2"},
      {"asp usb 1\n  dance", "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      split_description(c.text);
      // Reached when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

TEST(AspScript, RunnerStartsWhatTheBlocksSay) {
  // Port 0 lets the system pick a free port, so the expected text further down is built from
  // dev->tcp_port() instead of a fixed number.
  Description d = split_description("asp tcp " + sim::loopback(58) + " 0\n  busy 1\n  refuse Unlock 9\n");
  Runner r;
  std::vector<std::string> where = r.start(d.devices);
  ASSERT_EQ(where.size(), 1u);
  Device* dev = r.devices().at(0);
  EXPECT_EQ(where[0], "asp tcp " + sim::loopback(58) + " " + std::to_string(dev->tcp_port()));
  asp_test::TcpClient c(sim::loopback(58), dev->tcp_port());
  // "busy 1" is used up by the first Lock, so the same request then succeeds, and Unlock gets the
  // 9 from its refuse line. A lost or short reply would show as ~0 from status_of and match none
  // of the three.
  EXPECT_EQ(status_of(c.ask(message(kLock), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_EQ(status_of(c.ask(message(kLock), 32)), 0u);
  EXPECT_EQ(status_of(c.ask(message(kUnlock), 32)), 9u);
}

TEST(AspScript, ExamplesRead) {
  for (const char* name : {"asp.sim", "scanner.sim"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(SIM_EXAMPLES) + "/" + name);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    Description d = split_description(ss.str());
    // split_description has read the ASP blocks by now; parsing rest checks the generic half, so a
    // mistake in either half of an example fails here.
    EXPECT_NO_THROW(sim::parse_script(d.rest));
    if (std::string(name) == "asp.sim") {
      EXPECT_EQ(d.devices.size(), 2u);
    }
  }
}

// The program in a process of its own: an ASP scanner on USB port 3 of the
// test's root and one on the network, reached from here.
class AspProgramTest : public winp::testing::RootTest {
 protected:
  // The program runs on this test's root, so it is stopped before RootTest tears its own part
  // down.
  void TearDown() override {
    devices_.stop();
    RootTest::TearDown();
  }
  // Starts simdevices on `description`; its output once it said "ready" (or gave up).
  std::string run(const std::string& description) {
    // The description ends up as asp.txt under root(), the path that the program's error messages
    // quote.
    return devices_.start(SIMDEVICES_PATH, root(), description, "asp.txt");
  }
  winp::testing::SimDevicesProcess devices_;
};

TEST_F(AspProgramTest, RunsAspScannersOverUsbAndTcp) {
  speed_up_clock(20);
  const std::string addr = sim::loopback(57);
  std::string out = run("asp usb 3\n  paper absent\nasp tcp " + addr + " 0\n  busy 1\n");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  ASSERT_NE(out.find("asp usb 3\n"), std::string::npos) << out;
  size_t at = out.find("asp tcp " + addr + " ");
  ASSERT_NE(at, std::string::npos) << out;
  // The 9 is the 8 characters of "asp tcp " plus the space after the address: with a 10-character
  // address the port starts 19 past at. std::stoi stops at the first character that is no digit,
  // so the rest of the output does no harm.
  uint16_t port = static_cast<uint16_t>(std::stoi(out.substr(at + 9 + addr.size())));

  // The 3 in the device name is the port from "asp usb 3". That block has no descriptor line, so
  // the ids read below must be the defaults.
  HANDLE h = winp::testing::open_usb(u"\\\\.\\Usbscan3", 0, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DEVICE_DESCRIPTOR dd{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &dd, sizeof dd, &n, nullptr));
  EXPECT_EQ(dd.usVendorId, Options::default_usb().vendor);
  EXPECT_EQ(dd.usProductId, Options::default_usb().product);
  Bytes q = message(kPaperQuery);
  ASSERT_TRUE(WriteFile(h, q.data(), static_cast<DWORD>(q.size()), &n, nullptr));
  // The buffer is larger than the reply, so it is cut to the n bytes that came; otherwise the
  // comparison would fail on the unused tail.
  Bytes r(64);
  ASSERT_TRUE(ReadFile(h, r.data(), static_cast<DWORD>(r.size()), &n, nullptr));
  r.resize(n);
  EXPECT_EQ(r, message(kPaperQuery, 0));  // no paper in the feeder
  CloseHandle(h);

  asp_test::TcpClient c(addr, port);
  EXPECT_EQ(status_of(c.ask(message(kLock), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_EQ(status_of(c.ask(message(kLock), 32)), 0u);
}

TEST_F(AspProgramTest, RefusesABadDescriptionNamingTheLine) {
  const struct {
    const char* text;
    const char* line;
  } bad[] = {
      {"asp usb 1\n  busy many\n", "line 2: "},
      {"# a greeting that is no byte\ntcp 127.0.0.2 0\n  greeting \"\\x  z\"\n", "line 3: "},
      {"usb 2\n  queue pipe0 \"\\x\"\n", "line 2: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    std::string out = run(c.text);
    EXPECT_EQ(out.find("ready"), std::string::npos);
    // A program that wrongly kept running is stopped here, so that the next case can start its
    // own.
    if (devices_.running()) {
      ADD_FAILURE() << "still running";
      devices_.stop();
    }
    EXPECT_EQ(devices_.exit_code(), 2);
    EXPECT_NE(out.find("simdevices: " + root() + "/asp.txt: " + c.line), std::string::npos) << out;
  }
}

}  // namespace
