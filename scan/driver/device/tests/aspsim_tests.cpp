// The device library against the ASP device simulator (written from the wire
// format on its own), over USB and over TCP.
#include <sim/asp/device.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <cstdio>

#include "device_fixture.h"

namespace {

using namespace devtest;
using namespace mvScanApi;

// ours() copies one structure over the other byte for byte, so a difference in size would make
// that copy overrun or leave fields unset.
static_assert(sizeof(sim::asp::ScanSettings) == sizeof(ScanSettings));

std::string hex16(const std::array<uint8_t, 8>& w) {
  std::string s;
  // Two hex digits and the terminator that snprintf writes, so eight bytes become a string of 16
  // characters.
  char b[3];
  for (uint8_t v : w) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}

// Returned by value, so a test can alter its own copy and give it to the device while the ini file
// keeps the original values.
sim::asp::HandshakeKeys test_keys() {
  return {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE},
          {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
          "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"};
}

// Views the simulator's settings as the library's type without swapping bytes, so that the two can
// be compared with memcmp. The cast to void* tells the compiler that the raw write over a class
// object is intended.
ScanSettings ours(const sim::asp::ScanSettings& s) {
  ScanSettings out;
  std::memcpy(static_cast<void*>(&out), &s, sizeof out);
  return out;
}

class AspSimTest : public DeviceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    sim::asp::HandshakeKeys k = test_keys();
    // The simulator's product id, and the same handshake values on both sides.
    write_ini("pid2(" + winp::u16_to_utf8(velkor::twain_folder()) + ")=" + std::to_string(0x2010) + "\r\n",
              "HandshakeHostWord=" + hex16(k.host_word) + "\r\nHandshakeDeviceWord=" + hex16(k.device_word) +
                  "\r\nHandshakeString=" + k.shared + "\r\n");
    dev_ = std::make_unique<sim::asp::Device>();
    dev_->set_handshake(k);
    std::string err;
    if (GetParam() == Transport::Usb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
      path_ = u"\\\\.\\Usbscan0";
    } else {
      // Port 0 lets the system pick a free port. The path holds the address alone, so open() has
      // to supply the port.
      ASSERT_TRUE(dev_->listen_tcp(sim::loopback(80), 0, &err)) << err;
      path_ = winp::utf8_to_u16(sim::loopback(80));
    }
  }
  // The handle is released while the simulator is still running, and the base class takes the root
  // down last. The null checks cover a SetUp that stopped at a failed assertion.
  void TearDown() override {
    if (h_) mvReleaseScanner(h_);
    if (dev_) dev_->stop();
    DeviceTest::TearDown();
  }
  ScanDeviceHandle* open() {
    h_ = mvCreateScanner(path_.c_str());
    // The cast gives null for a USB device, which has no port to set. The port must be in place
    // before mvOpenScanner connects.
    if (auto* net = dynamic_cast<NetScanDevice*>(h_->device.get())) net->m_port = dev_->tcp_port();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a handle.
    EXPECT_EQ(mvOpenScanner(h_), 0);
    return h_;
  }

  std::unique_ptr<sim::asp::Device> dev_;
  std::u16string path_;
  ScanDeviceHandle* h_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, AspSimTest, ::testing::Values(Transport::Usb, Transport::Tcp),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_P(AspSimTest, LockFreeBusyRetriedAndUnlock) {
  speed_up_clock(20);
  ScanDeviceHandle* h = open();
  EXPECT_EQ(mvLockScanner(h), 0);
  EXPECT_TRUE(dev_->state().locked);
  EXPECT_EQ(mvUnlockScanner(h), 0);
  EXPECT_FALSE(dev_->state().locked);
  // Without this the lock sent above would be counted too, and the record would hold four requests
  // instead of three.
  dev_->clear_record();
  // Two busy replies and then a success make three e_Lock requests for one call of mvLockScanner.
  dev_->set_busy(2);
  EXPECT_EQ(mvLockScanner(h), 0);
  EXPECT_EQ(dev_->received(e_Lock).size(), 3u);
  EXPECT_EQ(dev_->received(e_Lock).front().header.param1, 3u);
  EXPECT_EQ(mvUnlockScanner(h), 0);
  // A thousand busy replies outlast the retries, so the call gives up with 10 and the host must
  // not believe that it holds the lock.
  dev_->set_busy(1000);
  EXPECT_EQ(mvLockScanner(h), 10);
  EXPECT_EQ(mvIsScannerLocked(h), 0);
  dev_->set_busy(1000);
  // The other form of busy reply has to end in the same result, 10.
  dev_->set_busy_reply(sim::asp::BusyReply::kCancelCode);
  EXPECT_EQ(mvLockScanner(h), 10);
}

TEST_P(AspSimTest, SettingsReadResetAndWritten) {
  ScanDeviceHandle* h = open();
  sim::asp::ScanSettings odd;
  odd.gamma = 33;
  odd.resolution = 1200;
  // The third word of the simulator's window is ScanWindow.b in the library's structure, so
  // reading 500 back also checks the order of the fields.
  odd.window[2] = 500;
  dev_->set_settings(odd);
  ScanSettings got;
  ASSERT_EQ(mvGetScanSetting(h, &got), 0);
  EXPECT_EQ(got.Gamma, 33);
  EXPECT_EQ(got.Resolution, 1200);
  EXPECT_EQ(got.ScanWindow.b, 500);
  ASSERT_EQ(mvSetScanDefaultSetting(h), 0);
  EXPECT_EQ(dev_->state().settings, sim::asp::ScanSettings());
  ScanSettings mine;
  mine.Resolution = 400;
  mine.Brightness = -3;
  mine.ScanType = e_MonochromeScan;
  ASSERT_EQ(mvSetScanSetting(h, &mine), 0);
  ScanSettings sent = mine;
  // A request for 400 reaches the device as 600. The memcmp below shows that the other fields
  // arrive as they were set.
  sent.Resolution = 600;
  ScanSettings now = ours(dev_->state().settings);
  EXPECT_EQ(std::memcmp(&now, &sent, sizeof now), 0);
  std::vector<sim::asp::Received> set = dev_->received(e_SetScanJobSettings);
  ASSERT_EQ(set.size(), 1u);
  // The header counts the 100 bytes of settings, and with its own 32 bytes the message is 132
  // bytes long.
  EXPECT_EQ(set[0].header.data_length, 100u);
  EXPECT_EQ(set[0].raw.size(), 132u);
  // wire_settings swaps the words, so this compares the bytes as they crossed the wire, while the
  // memcmp above compares values the simulator had already decoded.
  EXPECT_EQ(set[0].payload, wire_settings(sent));
}

TEST_P(AspSimTest, PaperQuery) {
  ScanDeviceHandle* h = open();
  ADFPaperStatus a = ADF_UNKNOWN;
  dev_->set_paper(true);
  ASSERT_EQ(mvGetPaperStatus(h, &a), 0);
  EXPECT_EQ(a, ADF_PAPER);
  dev_->set_paper(false);
  ASSERT_EQ(mvGetPaperStatus(h, &a), 0);
  EXPECT_EQ(a, ADF_NO_PAPER);
  // The status of 6 outweighs the paper flag: the query itself succeeds with 0 and the error shows
  // in the paper status alone.
  dev_->set_paper(true, 6);
  ASSERT_EQ(mvGetPaperStatus(h, &a), 0);
  EXPECT_EQ(a, ADF_STATUS_ERROR);
}

TEST_P(AspSimTest, HandshakeAcceptedAndWrongAnswersRefused) {
  ScanDeviceHandle* h = open();
  EXPECT_EQ(mvTwoConfirm(h), 0);
  EXPECT_TRUE(dev_->state().confirmed);
  // An accepted handshake leaves the scanner locked for the host, although mvLockScanner was not
  // called.
  EXPECT_EQ(mvIsScannerLocked(h), 1);
  std::vector<sim::asp::Received> msgs = dev_->received(e_TwoConfirm);
  ASSERT_EQ(msgs.size(), 1u);
  // The 32-byte header and 20 bytes of payload.
  EXPECT_EQ(msgs[0].raw.size(), 52u);
  dev_->set_handshake_answer(sim::asp::HandshakeAnswer::kLong);
  EXPECT_EQ(mvTwoConfirm(h), 0);
  dev_->set_handshake_answer(sim::asp::HandshakeAnswer::kWrongDigest);
  EXPECT_EQ(mvTwoConfirm(h), 22);
  // A wrong digest is reported by the return value 22 and leaves no device error behind.
  EXPECT_EQ(h->device->m_LastError, 0);
  dev_->set_handshake_answer(sim::asp::HandshakeAnswer::kShort);
  EXPECT_EQ(mvTwoConfirm(h), 22);
  dev_->set_handshake_answer(sim::asp::HandshakeAnswer::kGood);
  EXPECT_EQ(mvTwoConfirm(h), 0);  // nothing of the bad answers was left behind
  // A device holding other values refuses the host's digest.
  sim::asp::HandshakeKeys other = test_keys();
  // Flipping all eight bits turns 0x10 into 0xEF, so this byte is certain to differ from the one
  // in the ini file.
  other.host_word[0] ^= 0xFF;
  dev_->set_handshake(other);
  EXPECT_EQ(mvTwoConfirm(h), 22);
}

TEST_P(AspSimTest, RefusalsAndFaults) {
  ScanDeviceHandle* h = open();
  // The device's status codes come back translated: 6 on unlock as 12, 9 on reset as 21, and 2 on
  // writing settings as 6.
  dev_->fail(e_Unlock, 6);
  EXPECT_EQ(mvUnlockScanner(h), 12);
  dev_->fail(e_ResetScanJobSettings, 9);
  EXPECT_EQ(mvSetScanDefaultSetting(h), 21);
  dev_->fail(e_SetScanJobSettings, 2);
  ScanSettings s;
  EXPECT_EQ(mvSetScanSetting(h, &s), 6);
  // A reply without the signature. Over USB such bytes come outside any
  // transfer, which the driver reports as a device failure: the device is gone.
  bool usb = GetParam() == Transport::Usb;
  dev_->fault_reply(e_Unlock, {sim::Fault::kGarbage, 0, 0, wire_header(e_Unlock, 0, 0, 0, 0, 0x11223344)});
  EXPECT_EQ(mvUnlockScanner(h), usb ? 1 : 5);
  // On USB the handle is useless until it is closed and opened again. Over TCP the connection
  // carries on, so the time-out below runs on the same one.
  if (usb) {
    EXPECT_EQ(mvCloseScanner(h), 0);
    ASSERT_EQ(mvOpenScanner(h), 0);
    EXPECT_EQ(mvUnlockScanner(h), 0);
  }
  dev_->fault_reply(e_Unlock, {sim::Fault::kTimeout, 0, 0, {}});
  EXPECT_EQ(mvUnlockScanner(h), usb ? 18 : 1);
}

// Tests declared for AspSimTest are bound to that name and do not run again here. The separate
// class holds what needs USB pipes.
class AspSimUsbTest : public AspSimTest {};
INSTANTIATE_TEST_SUITE_P(Usb, AspSimUsbTest, ::testing::Values(Transport::Usb),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_P(AspSimUsbTest, LeftoverDataDrainedOrRefusedAtOpen) {
  dev_->peer().queue("pipe0", sim::bytes("left from an earlier job"));
  // Created by hand because open() expects mvOpenScanner to succeed, and here it must refuse with
  // 16.
  h_ = mvCreateScanner(path_.c_str());
  EXPECT_EQ(mvOpenScanner(h_), 16);
  mvReleaseScanner(h_);
  mvSetScanMode(1, -1, -1, 0);  // Pirra A3 mode drains it
  dev_->peer().queue("pipe0", sim::bytes("left from an earlier job"));
  open();
  // A lock that succeeds shows that the leftover bytes were not taken for the start of its reply.
  EXPECT_EQ(mvLockScanner(h_), 0);
}

TEST_P(AspSimUsbTest, TransferErrorRetriedAfterAPipeReset) {
  ScanDeviceHandle* h = open();
  dev_->fault_reply(e_Lock, {sim::Fault::kReset, 0, 0, {}});
  // The failed transfer (31) marks the device gone; the reads after each
  // pipe reset find nothing (995), which cannot make it better than gone.
  EXPECT_EQ(mvLockScanner(h), 1);
  // The return value alone would not show that the transfer was tried again, so the debug output
  // is searched for both error codes.
  EXPECT_NE(debug_output().find("GetLastError = 31, m_LastError = 1"), std::string::npos);
  EXPECT_NE(debug_output().find("GetLastError = 995"), std::string::npos);
}

}  // namespace
