// The ASP device over USB, reached as the driver reaches it: the layer's
// "\\.\Usbscan0" device handle, requests written by hand, replies compared byte by byte.
#include <gtest/gtest.h>
#include <root_test.h>
#include <usb_test.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/asp/device.h"
#include "tcp_client.h"

namespace {

using namespace sim::asp;
using sim::Bytes;
using sim::from_hex;

// A reply header with every word given (the signature first).
Bytes reply_hex(const char* words) { return from_hex(std::string("41535001 ") + words); }

class AspUsbTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);  // a 2-second driver time-out passes in 100 ms
    std::string err;
    ASSERT_TRUE(dev.attach_usb(0, root(), &err)) << err;
    h = winp::testing::open_usb(u"\\\\.\\Usbscan0", 0, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    winp::testing::set_usb_timeouts(h, 2);
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    dev.stop();
    RootTest::TearDown();
  }
  void write(const Bytes& b) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr));
    ASSERT_EQ(n, b.size());
  }
  // One read of at most `size` bytes; `err` the last error on failure.
  Bytes read(DWORD size, DWORD* err = nullptr) {
    Bytes b(size);
    DWORD n = 0;
    BOOL ok = ReadFile(h, b.data(), size, &n, nullptr);
    if (err) *err = ok ? 0 : GetLastError();
    b.resize(ok ? n : 0);
    return b;
  }
  // Writes a request and reads its reply (one transfer).
  Bytes ask(const Bytes& request) {
    write(request);
    return read(1024);
  }

  Device dev;
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(AspUsbTest, LockAndUnlockGetTheirReplyHeaders) {
  // Lock with a wait of 3 seconds.
  EXPECT_EQ(ask(from_hex("41535001 00000000 00000003 00000000 00000000 00000000 00000000 00000000")),
            reply_hex("00000000 00000000 00000000 00000000 00000000 00000000 00000000"));
  State s = dev.state();
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.lock_owner, "pipe1");  // the device handle writes to the first bulk OUT pipe
  EXPECT_EQ(ask(from_hex("41535001 00000001 00000000 00000000 00000000 00000000 00000000 00000000")),
            reply_hex("00000001 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_FALSE(dev.state().locked);

  std::vector<Received> r = dev.received();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].channel, "pipe1");
  EXPECT_EQ(r[0].header.command, kLock);
  EXPECT_EQ(r[0].header.param1, 3u);
  EXPECT_TRUE(r[0].replied);
  EXPECT_EQ(r[1].header.command, kUnlock);
}

TEST_F(AspUsbTest, LockIsBusyForTheGivenAttemptsThenFree) {
  const Bytes lock = message(kLock, 3);
  dev.set_busy(2);
  EXPECT_EQ(ask(lock), reply_hex("00000000 00000000 00000000 00000002 00000000 00000000 00000000"));
  EXPECT_EQ(ask(lock), reply_hex("00000000 00000000 00000000 00000002 00000000 00000000 00000000"));
  EXPECT_FALSE(dev.state().locked);
  EXPECT_EQ(ask(lock), reply_hex("00000000 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_TRUE(dev.state().locked);

  // The other form of busy: a header that names CancelScanJob.
  ask(message(kUnlock));
  dev.set_busy_reply(BusyReply::kCancelCode);
  dev.set_busy(1);
  EXPECT_EQ(ask(lock), reply_hex("00000003 00000000 00000000 00000002 00000000 00000000 00000000"));
}

TEST_F(AspUsbTest, SettingsGetSetAndReset) {
  const Bytes get = from_hex("41535001 00000006 00000000 00000000 00000000 00000000 00000000 00000000");
  Bytes r = ask(get);
  ASSERT_EQ(r.size(), 132u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 32),
            reply_hex("00000006 00000000 00000000 00000000 00000064 00000000 00000000"));
  EXPECT_EQ(Bytes(r.begin() + 32 + 12, r.begin() + 32 + 16), from_hex("00000258"));  // 600 dpi
  EXPECT_EQ(Bytes(r.begin() + 32 + 60, r.begin() + 32 + 64), from_hex("00000002"));  // planar

  // Written back with 300 dpi, mono data and another window bottom.
  Bytes settings(r.begin() + 32, r.end());
  settings[12 + 2] = 0x01, settings[12 + 3] = 0x2c;
  settings[60 + 3] = 0x06;
  settings[72 + 2] = 0x03, settings[72 + 3] = 0xe8;
  Bytes set = from_hex("41535001 00000007 00000000 00000000 00000000 00000064 00000000 00000000");
  set.insert(set.end(), settings.begin(), settings.end());
  EXPECT_EQ(ask(set), reply_hex("00000007 00000000 00000000 00000000 00000000 00000000 00000000"));
  ScanSettings now = dev.state().settings;
  EXPECT_EQ(now.resolution, 300);
  EXPECT_EQ(now.data_type, 6);
  EXPECT_EQ(now.window[2], 1000);
  Bytes again = ask(get);
  EXPECT_EQ(Bytes(again.begin() + 32, again.end()), settings);
  EXPECT_EQ(dev.received(kSetScanJobSettings).at(0).payload, settings);

  // A record of the wrong size is refused and changes nothing.
  for (size_t size : {50u, 104u}) {
    EXPECT_EQ(ask(message(kSetScanJobSettings, 0, 0, 0, Bytes(size, 0))),
              reply_hex("00000007 00000000 00000000 00000001 00000000 00000000 00000000"));
    EXPECT_EQ(dev.state().settings.resolution, 300);
  }

  EXPECT_EQ(ask(message(kResetScanJobSettings)),
            reply_hex("00000008 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_EQ(dev.state().settings, ScanSettings{});
}

TEST_F(AspUsbTest, PaperQueryAnswers) {
  struct Case {
    bool paper;
    uint32_t status;
    const char* reply;
  } cases[] = {
      {true, 0, "0000000f 00000001 00000000 00000000 00000000 00000000 00000000"},
      {false, 0, "0000000f 00000000 00000000 00000000 00000000 00000000 00000000"},
      {true, 6, "0000000f 00000001 00000000 00000006 00000000 00000000 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    dev.set_paper(c.paper, c.status);
    EXPECT_EQ(ask(message(kPaperQuery)), reply_hex(c.reply));
  }
}

TEST_F(AspUsbTest, RefusedCommandsCarryTheirStatusForTheGivenCount) {
  dev.fail(kGetScanJobSettings, 8, 1);
  EXPECT_EQ(ask(message(kGetScanJobSettings)),
            reply_hex("00000006 00000000 00000000 00000008 00000000 00000000 00000000"));
  EXPECT_EQ(ask(message(kGetScanJobSettings)).size(), 132u);  // once only
  dev.fail(kLock, 10, -1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ask(message(kLock)),
              reply_hex("00000000 00000000 00000000 0000000a 00000000 00000000 00000000"));
  EXPECT_FALSE(dev.state().locked);
  dev.fail(kLock, 0);
  EXPECT_EQ(asp_test::status_of(ask(message(kLock))), 0u);
  // An unknown command is refused; commands without a reply get none.
  EXPECT_EQ(ask(message(42)), reply_hex("0000002a 00000000 00000000 00000001 00000000 00000000 00000000"));
  write(message(kPreScanJob));
  DWORD err = 0;
  EXPECT_TRUE(read(64, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(dev.received(kPreScanJob).size(), 1u);
}

// The host's 52-byte message for a challenge, signed with `keys`.
Bytes host_message(const uint8_t (&challenge)[4], const HandshakeKeys& keys) {
  Bytes b = from_hex("41535001 0000001d 00000000 00000000 00000000 00000014 00000000 00000000");
  b.insert(b.end(), challenge, challenge + 4);
  auto d = digest(challenge, keys.host_word, keys.shared);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST_F(AspUsbTest, HandshakeAcceptsTheRightDigestAndAnswersWithItsOwn) {
  const uint8_t challenge[4] = {0x11, 0x22, 0x33, 0x44};
  dev.set_challenge({1, 2, 3, 4});
  Bytes r = ask(host_message(challenge, default_keys()));
  ASSERT_EQ(r.size(), 52u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 32),
            reply_hex("0000001d 00000000 00000000 00000000 00000014 00000000 00000000"));
  // The device's challenge and the digest worked out by hand for it.
  EXPECT_EQ(Bytes(r.begin() + 32, r.end()), from_hex("01020304 2f1890bdb656e46fd1cb6141a78f0b0f"));
  State s = dev.state();
  EXPECT_TRUE(s.confirmed);
  EXPECT_TRUE(s.locked);
}

TEST_F(AspUsbTest, HandshakeRefusesAWrongDigestOrOtherKeys) {
  const uint8_t challenge[4] = {9, 8, 7, 6};
  Bytes bad = host_message(challenge, default_keys());
  bad[40] ^= 1;
  const Bytes refused = reply_hex("0000001d 00000000 00000000 00000001 00000000 00000000 00000000");
  EXPECT_EQ(ask(bad), refused);
  HandshakeKeys other = default_keys();
  other.shared[5] = 'X';
  EXPECT_EQ(ask(host_message(challenge, other)), refused);
  Bytes shorter = message(kTwoConfirm, 0, 0, 0, Bytes(16, 1));
  EXPECT_EQ(ask(shorter), refused);
  EXPECT_FALSE(dev.state().confirmed);
  EXPECT_FALSE(dev.state().locked);

  // The same keys on both sides pass.
  dev.set_handshake(other);
  Bytes r = ask(host_message(challenge, other));
  ASSERT_EQ(r.size(), 52u);
  auto d = digest(r.data() + 32, other.device_word, other.shared);
  EXPECT_EQ(Bytes(r.begin() + 36, r.end()), Bytes(d.begin(), d.end()));
}

TEST_F(AspUsbTest, HandshakeAnswersForBrokenDevices) {
  const uint8_t challenge[4] = {1, 1, 1, 1};
  const HandshakeKeys k = default_keys();
  for (auto [answer, size] : {std::pair{HandshakeAnswer::kWrongDigest, 52u},
                              {HandshakeAnswer::kShort, 36u},
                              {HandshakeAnswer::kLong, 352u}}) {
    SCOPED_TRACE(size);
    dev.set_handshake_answer(answer);
    Bytes r = ask(host_message(challenge, k));
    ASSERT_EQ(r.size(), size);
    EXPECT_EQ(decode_header(r)->data_length, size - 32);
    if (answer != HandshakeAnswer::kShort) {
      auto d = digest(r.data() + 32, k.device_word, k.shared);
      EXPECT_EQ(Bytes(r.begin() + 36, r.begin() + 52) == Bytes(d.begin(), d.end()),
                answer != HandshakeAnswer::kWrongDigest);
    }
  }
}

TEST_F(AspUsbTest, RequestsSplitOverWritesOrAfterNoiseAreStillRead) {
  Bytes lock = message(kLock, 3);
  write(Bytes(lock.begin(), lock.begin() + 10));
  write(sim::bytes(""));
  write(Bytes(lock.begin() + 10, lock.end()));
  EXPECT_EQ(asp_test::command_of(read(64)), kLock);
  write(sim::bytes("noise"));
  EXPECT_EQ(asp_test::command_of(ask(message(kUnlock))), kUnlock);
  std::vector<Received> r = dev.received();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[1].valid);
  EXPECT_EQ(r[1].raw, sim::bytes("noise"));
  EXPECT_FALSE(r[1].replied);
}

TEST_F(AspUsbTest, RepliesCarryInjectedFaults) {
  // Short: the reply comes in transfers of 8 bytes.
  dev.fault_reply(kLock, sim::Fault{sim::Fault::kShort, 8, 0, {}});
  write(message(kLock));
  EXPECT_EQ(read(64).size(), 8u);
  Bytes rest;
  for (int i = 0; i < 3; ++i) {
    Bytes piece = read(64);
    rest.insert(rest.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(rest.size(), 24u);

  // Time-out: the reply never comes, the read ends with 995; the next command is answered.
  dev.fault_next_reply(sim::Fault{sim::Fault::kTimeout, 0, 0, {}});
  write(message(kUnlock));
  DWORD err = 0;
  EXPECT_TRUE(read(64, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ask(message(kPaperQuery)).size(), 32u);

  // A fault meant for another command waits for it; a disconnect unplugs the device mid-reply.
  dev.fault_reply(kGetScanJobSettings, sim::Fault{sim::Fault::kDisconnect, 40, 0, {}});
  EXPECT_EQ(ask(message(kLock)).size(), 32u);
  write(message(kGetScanJobSettings));
  size_t got = 0;
  for (int i = 0; i < 10; ++i) {
    Bytes piece = read(1024, &err);
    if (err) break;
    got += piece.size();
  }
  EXPECT_LE(got, 40u);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The device's own thread finishes the unplug a moment after the host sees it.
  for (int i = 0; i < 2000 && dev.usb()->attached(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(dev.usb()->attached());
}

TEST_F(AspUsbTest, OneStateForUsbAndTcp) {
  std::string err;
  ASSERT_TRUE(dev.listen_tcp(sim::loopback(61), 0, &err)) << err;
  EXPECT_EQ(asp_test::status_of(ask(message(kLock))), 0u);
  asp_test::TcpClient net(sim::loopback(61), dev.tcp_port());
  ASSERT_TRUE(net.connected());
  // The USB host holds the lock: the network host finds the device busy until it is unlocked.
  EXPECT_EQ(asp_test::status_of(net.ask(message(kLock), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_EQ(asp_test::status_of(ask(message(kUnlock))), 0u);
  EXPECT_EQ(asp_test::status_of(net.ask(message(kLock), 32)), 0u);
  EXPECT_EQ(dev.state().lock_owner, "tcp1");
}

}  // namespace
