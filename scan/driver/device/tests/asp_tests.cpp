// The device library's function interface and ASP exchanges against a
// scripted device, over USB and over TCP.
#include <openssl/evp.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>

#include "device_fixture.h"

namespace {

using namespace devtest;
using namespace mvScanApi;

// The same reply status means different errors by exchange. Status 7 is 12 for a command or
// parameter exchange but 6 for a data one, where each nonzero status tried gives 6. Values without
// a meaning of their own, such as 11 and 0xFFFFFFFF, also give 6.
TEST(AspTables, ReplyStatusesByExchange) {
  struct Case {
    DWORD status;
    int command, param, data;
  } cases[] = {{0, 0, 0, 0},   {2, 10, 10, 6}, {6, 12, 6, 6},        {7, 12, 12, 6},
               {8, 13, 13, 6}, {9, 21, 21, 6}, {10, 24, 6, 6},       {1, 6, 6, 6},
               {3, 6, 6, 6},   {11, 6, 6, 6},  {0xFFFFFFFF, 6, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(command_response_error(c.status), c.command);
    EXPECT_EQ(param_response_error(c.status), c.param);
    EXPECT_EQ(data_response_error(c.status), c.data);
  }
}

TEST(AspTables, AbortCauses) {
  // Indexed by the abort cause: cause 2 gives 10 and cause 8 gives 13. Causes 0, 10 and 11 share
  // 9.
  const int want[] = {9, 6, 10, 20, 15, 19, 12, 12, 13, 21, 9, 9};
  for (DWORD cause = 0; cause < 12; ++cause) EXPECT_EQ(abort_cause_error(cause), want[cause]) << cause;
}

// The inputs are Win32 error codes; in the results 1 is not open, 3 a write error and 18 a
// time-out. Code 433 is the one row where reading and writing differ, and 995 shows that an
// earlier 1 is kept while an earlier 3 is not.
TEST(AspTables, UsbTransferErrors) {
  struct Case {
    DWORD error;
    int current;
    int read, write;
    bool retry;
  } cases[] = {{2, 0, 1, 1, false},     {433, 0, 1, 3, false}, {5, 0, 18, 18, false},
               {995, 0, 18, 18, false}, {995, 1, 1, 1, false}, {5, 1, 1, 1, false},
               {31, 0, 1, 1, true},     {87, 0, 3, 3, false},  {995, 3, 18, 18, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.error << " after " << c.current);
    // Starts as the opposite of the expected value, so the check fails if the function leaves it
    // unset.
    bool retry = !c.retry;
    EXPECT_EQ(usb_transfer_error(c.error, c.current, false, &retry), c.read);
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(usb_transfer_error(c.error, c.current, true, &retry), c.write);
  }
}

TEST(AspRecords, HeaderAndSettingsOnTheWire) {
  AspHeader h = make_header(7, 1, 2, 100);
  AspHeader w = h;
  // The header is handled as 32-bit words that travel high byte first. The signature therefore
  // reads "ASP" and then 1 on the wire, and swapping a second time must give the original back.
  swap_words(&w, sizeof w);
  const BYTE* b = reinterpret_cast<const BYTE*>(&w);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 3), "ASP");
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(be32(b + 4), 7u);
  EXPECT_EQ(be32(b + 20), 100u);
  swap_words(&w, sizeof w);
  EXPECT_EQ(std::memcmp(&w, &h, sizeof h), 0);
  ScanSettings s;
  // 25 values of four bytes make the 100 bytes that the settings exchanges announce as their
  // length. The fourth, 600, is the resolution, at byte offset 12.
  const int32_t defaults[25] = {21, 6, 6, 600, 1, 1,    1,   1, 0, 0,    8,   0, 0,
                                0,  0, 2, 0,   0, 1100, 850, 0, 0, 1500, 850, 1};
  EXPECT_EQ(std::memcmp(&s, defaults, sizeof defaults), 0);
}

// Device-side MD5, independent of the library's own helper.
sim::Bytes md5(const sim::Bytes& in) {
  sim::Bytes out(16);
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The two words are 16 hex digits and are decoded to 8 bytes before hashing. The shared string is
// hashed as its 38 characters, braces and hyphens included.
const char kHostWord[] = "0102030405060708";
const char kDeviceWord[] = "A1B2C3D4E5F60718";
const char kShared[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

sim::Bytes hex_bytes(const char* hex) { return sim::from_hex(hex); }

// Runs each test once over USB and once over TCP against the same scripted replies. The handshake
// values go into the ini file first, so the library and device_answer calculate with the same
// ones.
class AspTest : public DeviceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    write_ini("", std::string("HandshakeHostWord=") + kHostWord + "\r\nHandshakeDeviceWord=" + kDeviceWord +
                      "\r\nHandshakeString=" + kShared + "\r\n");
    peer_ = &make_peer();
    asp_ = std::make_unique<ScriptedAsp>(*peer_);
    if (GetParam() == Transport::Usb) {
      attach_usb(*peer_, 0);
      path_ = u"\\\\.\\Usbscan0";
    } else {
      // The listener chooses the port, so it is kept for open(), which has to pass it on to the
      // device.
      port_ = listen_tcp(*peer_, sim::loopback(70)).port();
      path_ = winp::utf8_to_u16(sim::loopback(70));
    }
  }
  void TearDown() override {
    // The scanner is released before the base fixture is torn down. A test that releases it itself
    // must set h_ to null or leave it pointing to a live handle.
    if (h_) mvReleaseScanner(h_);
    DeviceTest::TearDown();
  }
  ScanDeviceHandle* open() {
    h_ = mvCreateScanner(path_.c_str());
    // The port must be replaced between creating and opening, because Open connects with m_port at
    // once. On USB the cast gives null and nothing is changed.
    if (auto* net = dynamic_cast<NetScanDevice*>(h_->device.get())) net->m_port = port_;
    EXPECT_EQ(mvOpenScanner(h_), 0);
    return h_;
  }
  // Every request gets the reply that `fn` builds from it.
  void answer(ScriptedAsp::Answer fn) { asp_->set_answer(std::move(fn)); }
  // The plainest good reply: a header that repeats the request's command with no error status and
  // no data.
  static std::vector<sim::Bytes> ok(const Request& r) { return {wire_header(r.command)}; }

  // A device answer to the handshake: challenge, digest over it with the given word.
  static sim::Bytes device_answer(const sim::Bytes& challenge, const sim::Bytes& word) {
    // The digest covers the challenge, then the word, then the shared string. Any other order
    // gives a different digest and the library would refuse it.
    sim::Bytes in = cat(cat(challenge, word), sim::bytes(kShared));
    return cat(challenge, md5(in));
  }

  sim::Peer* peer_ = nullptr;
  std::unique_ptr<ScriptedAsp> asp_;
  std::u16string path_;
  uint16_t port_ = 0;
  ScanDeviceHandle* h_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, AspTest, ::testing::Values(Transport::Usb, Transport::Tcp),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// The device says busy twice, status 2, and then accepts, so exactly three lock requests must
// arrive.
TEST_P(AspTest, LockFreeBusyAndRetried) {
  speed_up_clock(20);
  ScanDeviceHandle* h = open();
  int busy_left = 2;
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    if (r.command == e_Lock && busy_left > 0) {
      --busy_left;
      return {wire_header(e_Lock, 0, 0, 2)};
    }
    return ok(r);
  });
  // Asked before and after locking, yet only the three lock requests are counted below: the lock
  // state is answered from the handle without any traffic.
  EXPECT_EQ(mvIsScannerLocked(h), 0);
  EXPECT_EQ(mvLockScanner(h), 0);
  EXPECT_EQ(mvIsScannerLocked(h), 1);
  std::vector<Request> got = asp_->requests();
  ASSERT_EQ(got.size(), 3u);
  for (const Request& r : got) {
    EXPECT_EQ(r.command, e_Lock);
    EXPECT_EQ(r.p1, 3u);  // the lock wait in seconds
    EXPECT_EQ(r.length, 0u);
    EXPECT_TRUE(r.payload.empty());
  }
  EXPECT_EQ(mvUnlockScanner(h), 0);
  EXPECT_EQ(mvIsScannerLocked(h), 0);
  EXPECT_EQ(asp_->requests().back().command, e_Unlock);
}

// Two kinds of busy reply alternate until the wait runs out, and then a different error must stop
// the retries.
TEST_P(AspTest, LockGivesUpOnAStaysBusyDeviceAndStopsAtOtherErrors) {
  speed_up_clock(20);  // seconds of 50 ms: a round trip stays well inside one
  ScanDeviceHandle* h = open();
  // Busy for ever; a header naming command 3 also means busy.
  int n = 0;
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    // Odd tries answer with busy status 2, even ones with a header that names another command.
    // Both must lead to another try.
    return {++n % 2 ? wire_header(r.command, 0, 0, 2) : wire_header(e_CancelScanJob)};
  });
  EXPECT_EQ(mvLockScanner(h), 10);
  // Kept so that the jam case can show it costs exactly one more request.
  size_t tries = asp_->requests().size();
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 4u);  // one at the start and one after each second, up to 3 s
  EXPECT_EQ(mvIsScannerLocked(h), 0);
  answer([](const Request& r) -> std::vector<sim::Bytes> { return {wire_header(r.command, 0, 0, 6)}; });
  EXPECT_EQ(mvLockScanner(h), 12);  // a jam ends it at once
  EXPECT_EQ(asp_->requests().size(), tries + 1);
}

// Follows a settings record in both directions and checks what the library changes on the way out:
// the resolution in its own copy, the duplex flag and the remembered request.
TEST_P(AspTest, SettingsReadResetAndWritten) {
  ScanDeviceHandle* h = open();
  ScanSettings dev;
  dev.Gamma = 30;
  dev.Resolution = 300;
  dev.ScanWindow = {10, 20, 1000, 800};
  dev.ScanType = e_MonochromeScan;
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    // The header announces 100 bytes and the record follows as a separate block.
    if (r.command == e_GetScanJobSettings) return {wire_header(r.command, 0, 0, 0, 100), wire_settings(dev)};
    return ok(r);
  });
  EXPECT_EQ(mvSetScanDefaultSetting(h), 0);
  ScanSettings got;
  // A value the device does not send, so the comparison below proves that the caller's record was
  // really filled.
  got.Gamma = -5;
  EXPECT_EQ(mvGetScanSetting(h, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &dev, sizeof got), 0);
  ScanSettings mine;
  mine.Resolution = 200;  // the device scans 300 dpi instead
  // This flag value must switch on g_bAutoDuplex as a side effect of writing the settings.
  mine.SourceFlags = 0x400;
  EXPECT_EQ(mvSetScanSetting(h, &mine), 0);
  EXPECT_EQ(mine.Resolution, 200);  // the caller's record is left alone
  EXPECT_TRUE(g_bAutoDuplex);
  std::vector<Request> got_requests = asp_->requests();
  ASSERT_EQ(got_requests.size(), 3u);
  EXPECT_EQ(got_requests[0].command, e_ResetScanJobSettings);
  EXPECT_EQ(got_requests[1].command, e_GetScanJobSettings);
  const Request& set = got_requests[2];
  EXPECT_EQ(set.command, e_SetScanJobSettings);
  EXPECT_EQ(set.length, 100u);
  // The expected record is the caller's own with only the resolution changed from 200 to 300; all
  // else must arrive as given.
  ScanSettings sent = mine;
  sent.Resolution = 300;
  EXPECT_EQ(set.payload, wire_settings(sent));
  EXPECT_TRUE(h->device->m_bResolutionMapped);
  // The device keeps the 200 that was asked for, next to the mark that another value was sent.
  EXPECT_EQ(h->device->m_RequestedResolution, 200);
  EXPECT_EQ(mvGetScanSetting(h, nullptr), 15);
  EXPECT_EQ(mvSetScanSetting(h, nullptr), 15);
}

// Covers a refused write and a read whose data stops halfway; neither may pass as success.
TEST_P(AspTest, SettingsWriteRefusedAndSettingsReadCut) {
  ScanDeviceHandle* h = open();
  ScanSettings dev;
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    if (r.command == e_SetScanJobSettings) return {wire_header(r.command, 0, 0, 2)};
    if (r.command == e_GetScanJobSettings) {
      sim::Bytes body = wire_settings(dev);
      // 60 of the announced 100 bytes arrive, so the exact read of the record comes up short.
      body.resize(60);  // and then nothing
      return {wire_header(r.command, 0, 0, 0, 100), body};
    }
    return ok(r);
  });
  ScanSettings mine;
  // The same status 2 means busy, 10, for a plain command.
  EXPECT_EQ(mvSetScanSetting(h, &mine), 6);  // every refusal of a data command is 6
  ScanSettings got;
  got.Gamma = 99;
  int err = mvGetScanSetting(h, &got);
  EXPECT_NE(err, 0);
  EXPECT_EQ(got.Gamma, 99);  // untouched
}

// Outside the Tellan mode 100, 200 and 400 dpi are raised to 150, 300 and 600, and the other
// values tried pass unchanged. The second half checks which duplex flag each source value sets.
TEST_P(AspTest, ResolutionMappingAndSourceFlags) {
  ScanDeviceHandle* h = open();
  answer(ok);
  struct Case {
    int asked, sent;
  } cases[] = {{100, 150}, {200, 300}, {400, 600}, {75, 75}, {1200, 1200}, {300, 300}};
  for (const Case& c : cases) {
    ScanSettings s;
    s.Resolution = c.asked;
    ASSERT_EQ(mvSetScanSetting(h, &s), 0);
    // Offset 12 is the fourth 32-bit word of the record, the resolution.
    EXPECT_EQ(be32(&asp_->requests().back().payload[12]), static_cast<uint32_t>(c.sent)) << c.asked;
  }
  ScanSettings tellan;
  tellan.SourceFlags = 0x600;
  ASSERT_EQ(mvSetScanSetting(h, &tellan), 0);
  EXPECT_TRUE(g_bTellanAutoDuplex);
  EXPECT_FALSE(g_bAutoDuplex);
  EXPECT_FALSE(h->device->m_bPirraAutoDuplex);  // 0x700 means it only in the Pirra A3 mode
  // Switches to the Pirra A3 mode, where 0x700 sets the device's own flag. The Tellan flag left on
  // by the step before must be cleared by this write.
  mvSetScanMode(1, -1, -1, 0);
  ScanSettings pirra;
  pirra.SourceFlags = 0x700;
  ASSERT_EQ(mvSetScanSetting(h, &pirra), 0);
  EXPECT_TRUE(h->device->m_bPirraAutoDuplex);
  EXPECT_FALSE(g_bAutoDuplex);
  EXPECT_FALSE(g_bTellanAutoDuplex);
  // The same 200 dpi that was sent as 300 above must now reach the device as 200.
  mvSetScanMode(2, -1, -1, 0);  // Tellan mode: resolutions go as they are
  ScanSettings s;
  s.Resolution = 200;
  ASSERT_EQ(mvSetScanSetting(h, &s), 0);
  EXPECT_EQ(be32(&asp_->requests().back().payload[12]), 200u);
}

// A refused query still succeeds as a call and reports the refusal through the answer. Only a
// reply that cannot be matched, by command or by signature, fails the call with 7 or 5.
TEST_P(AspTest, PaperQuery) {
  ScanDeviceHandle* h = open();
  struct Case {
    sim::Bytes reply;
    int result;
    ADFPaperStatus answer;
  } cases[] = {
      {wire_header(e_PaperQuery, 1), 0, ADF_PAPER},
      {wire_header(e_PaperQuery, 0), 0, ADF_NO_PAPER},
      {wire_header(e_PaperQuery, 1, 0, 6), 0, ADF_STATUS_ERROR},  // refused, yet answered
      {wire_header(e_Unlock, 1), 7, ADF_UNKNOWN},                 // a reply to something else
      {wire_header(e_PaperQuery, 1, 0, 0, 0, 0x12345678), 5, ADF_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::to_hex(c.reply));
    answer([&](const Request&) -> std::vector<sim::Bytes> { return {c.reply}; });
    // Set to a valid answer first, so a result of ADF_UNKNOWN shows that the call overwrote it.
    ADFPaperStatus a = ADF_PAPER;
    EXPECT_EQ(mvGetPaperStatus(h, &a), c.result);
    EXPECT_EQ(a, c.answer);
    EXPECT_EQ(asp_->requests().back().command, e_PaperQuery);
  }
  EXPECT_EQ(mvGetPaperStatus(h, nullptr), 15);
}

// Goes from a reply with a bad signature to one for another command, one with an error status and
// finally none at all, each with its own error number.
TEST_P(AspTest, BadRepliesAndASilentDevice) {
  ScanDeviceHandle* h = open();
  answer([](const Request& r) -> std::vector<sim::Bytes> {
    // The right signature is 0x41535001, the letters ASP and then 1; only the last byte differs
    // here.
    return {wire_header(r.command, 0, 0, 0, 0, 0x41535002)};  // matching command, wrong signature
  });
  EXPECT_EQ(mvUnlockScanner(h), 5);
  answer([](const Request&) -> std::vector<sim::Bytes> { return {wire_header(e_Lock)}; });
  EXPECT_EQ(mvUnlockScanner(h), 7);
  answer([](const Request& r) -> std::vector<sim::Bytes> { return {wire_header(r.command, 0, 0, 10)}; });
  EXPECT_EQ(mvUnlockScanner(h), 24);
  // The raw status of the reply is kept beside the error 24 that it was turned into.
  EXPECT_EQ(h->device->m_LastStatus, 10u);
  answer([](const Request&) -> std::vector<sim::Bytes> { return {}; });
  // No reply within the 120-second read time-out: USB aborts the read (995),
  // TCP times the receive out and marks the connection lost.
  EXPECT_EQ(mvUnlockScanner(h), GetParam() == Transport::Usb ? 18 : 1);
}

// The library sends its own challenge and digest, then checks the digest the device returns. Only
// the second round has a wrong digest, so it must leave the scanner unlocked where the first
// locked it.
TEST_P(AspTest, HandshakeAcceptedAndRefused) {
  ScanDeviceHandle* h = open();
  sim::Bytes device_word = hex_bytes(kDeviceWord);
  sim::Bytes challenge = {9, 8, 7, 6};
  bool wrong = false;
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    if (r.command != e_TwoConfirm) return ok(r);
    sim::Bytes a = device_answer(challenge, device_word);
    // Flips one bit in the last digest byte, which lies at 4 challenge bytes plus 15.
    if (wrong) a[4 + 15] ^= 0x01;
    return {wire_header(e_TwoConfirm, 0, 0, 0, 20), a};
  });
  EXPECT_EQ(mvTwoConfirm(h), 0);
  // A successful handshake also counts as taking the lock, without a separate lock request.
  EXPECT_EQ(mvIsScannerLocked(h), 1);
  const Request msg = asp_->requests().back();
  EXPECT_EQ(msg.command, e_TwoConfirm);
  EXPECT_EQ(msg.length, 20u);
  // 4 bytes of challenge and 16 of MD5 digest, behind a header of 32 bytes.
  ASSERT_EQ(msg.payload.size(), 20u);  // 52 bytes in all
  sim::Bytes host_challenge(msg.payload.begin(), msg.payload.begin() + 4);
  sim::Bytes host_digest(msg.payload.begin() + 4, msg.payload.end());
  // The host's digest uses the host word, while device_answer uses the device word. With the two
  // exchanged, neither digest would match.
  EXPECT_EQ(host_digest, md5(cat(cat(host_challenge, hex_bytes(kHostWord)), sim::bytes(kShared))));
  ASSERT_EQ(mvUnlockScanner(h), 0);
  wrong = true;
  EXPECT_EQ(mvTwoConfirm(h), 22);
  EXPECT_EQ(h->device->m_LastError, 0);  // a wrong digest carries no number
  EXPECT_EQ(mvIsScannerLocked(h), 0);
  EXPECT_NE(debug_output().find("GetTwoConfirm fail!"), std::string::npos);
}

TEST_P(AspTest, HandshakeChallengesNeverHoldAZero) {
  ScanDeviceHandle* h = open();
  // Refusing each handshake leaves the scanner unlocked, so all 64 rounds send a new challenge.
  answer([](const Request& r) -> std::vector<sim::Bytes> { return {wire_header(r.command, 0, 0, 6)}; });
  // 64 rounds give 256 challenge bytes. If zero were as likely as any other value, all of them
  // would miss it in only about 37 of 100 runs.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(mvTwoConfirm(h), 22);
  for (const Request& r : asp_->requests()) {
    ASSERT_EQ(r.payload.size(), 20u);
    for (int b = 0; b < 4; ++b) EXPECT_NE(r.payload[b], 0);
  }
}

// Each header announces 20 bytes but none follow. The library must judge the header before it
// waits for the data, and must keep the cause in m_LastError although the call itself returns 22.
TEST_P(AspTest, HandshakeReplyHeaderFailures) {
  ScanDeviceHandle* h = open();
  struct Case {
    sim::Bytes reply;
    int error;
  } cases[] = {{wire_header(e_CancelScanJob, 0, 0, 0, 20), 7},
               {wire_header(e_TwoConfirm, 0, 0, 2, 20), 6},
               {wire_header(e_TwoConfirm, 0, 0, 0, 20, 0), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::to_hex(c.reply));
    answer([&](const Request& r) -> std::vector<sim::Bytes> {
      if (r.command == e_TwoConfirm) return {c.reply};
      return ok(r);
    });
    EXPECT_EQ(mvTwoConfirm(h), 22);
    EXPECT_EQ(h->device->m_LastError, c.error);
    // No answer was read: the next exchange meets its own reply.
    EXPECT_EQ(mvUnlockScanner(h), 0);
  }
}

TEST_P(AspTest, HandshakeAnswersOfOddLengths) {
  ScanDeviceHandle* h = open();
  sim::Bytes good = device_answer({1, 2, 3, 4}, hex_bytes(kDeviceWord));
  DWORD length = 0;
  sim::Bytes body;
  // The reply takes length and body by reference, so each step below changes them without a new
  // script.
  answer([&](const Request& r) -> std::vector<sim::Bytes> {
    if (r.command != e_TwoConfirm) return ok(r);
    return {wire_header(e_TwoConfirm, 0, 0, 0, length), body};
  });
  // Longer than the answer buffer: the digest counts, the rest is read and dropped.
  length = 300;
  // 20 good bytes and 280 of filler make up the 300 announced. The unlock after it would meet
  // filler in place of its reply if any were left unread.
  body = cat(good, sim::Bytes(280, 0xEE));
  EXPECT_EQ(mvTwoConfirm(h), 0);
  EXPECT_EQ(mvUnlockScanner(h), 0);
  // Too short to hold a digest: refused, and the stream stays in step.
  length = 12;
  // 12 bytes hold the challenge and only 8 of the 16 digest bytes.
  body.assign(good.begin(), good.begin() + 12);
  EXPECT_EQ(mvTwoConfirm(h), 22);
  EXPECT_EQ(h->device->m_LastError, 7);
  EXPECT_EQ(mvUnlockScanner(h), 0);
  // An absurd length is refused at once rather than read.
  length = 0x40000000;
  // Only 20 bytes are really sent, so an attempt to read the announced length would end in a
  // time-out and not in error 7.
  body = good;
  EXPECT_EQ(mvTwoConfirm(h), 22);
  EXPECT_EQ(h->device->m_LastError, 7);
}

// Checks what the functions return for null handles and outputs, and then how a scan starts and is
// cancelled when no reply has been scripted.
TEST_P(AspTest, NullHandlesAndTheScanSeam) {
  EXPECT_EQ(mvCreateScanner(nullptr), nullptr);
  EXPECT_EQ(mvOpenScanner(nullptr), 15);
  EXPECT_EQ(mvLockScanner(nullptr), 15);
  // The handshake reports its failures with its own number, 22, while the calls around it give 15
  // for a null handle.
  EXPECT_EQ(mvTwoConfirm(nullptr), 22);
  EXPECT_EQ(mvIsScannerLocked(nullptr), 0);
  EXPECT_EQ(mvSetResolution1200(false), 0);
  EXPECT_EQ(mvReleaseScanner(nullptr), 15);
  ScanDeviceHandle* h = open();
  int a = 0, b = 0;
  // One missing output is enough to refuse the call.
  EXPECT_EQ(mvGetScanLineNum(h, &a, nullptr), 15);
  EXPECT_EQ(mvGetTransferSize(h, &a, &b), 0);
  EXPECT_EQ(mvSetCallback(h, nullptr, nullptr), 0);
  // The job starts by reading the device's settings; a silent device fails it as the transport does.
  EXPECT_EQ(mvStartScan(h), GetParam() == Transport::Usb ? 18 : 1);
  EXPECT_EQ(mvCancelScan(h), 0);
  EXPECT_TRUE(g_bCancelRequest);
  // The cancel flag is global and would otherwise stay set for tests run later in the same
  // process.
  g_bCancelRequest = false;
}

TEST_P(AspTest, CloseAndRelease) {
  ScanDeviceHandle* h = open();
  EXPECT_TRUE(h->device->IsOpen());
  EXPECT_EQ(mvCloseScanner(h), 0);
  EXPECT_FALSE(h->device->IsOpen());
  // The device's Close returns false when nothing is open, and the interface turns that into 17.
  EXPECT_EQ(mvCloseScanner(h), 17);
  answer(ok);
  EXPECT_EQ(mvUnlockScanner(h), 1);  // not open
  EXPECT_EQ(mvReleaseScanner(h), 0);
  // The handle is gone, so TearDown must not release it again.
  h_ = nullptr;
}

// ---- USB only ----

class UsbDeviceTest : public DeviceTest {
 protected:
  void TearDown() override {
    if (h_) mvReleaseScanner(h_);
    DeviceTest::TearDown();
  }
  // Returns what the simulated device noted about control requests, in order and as text, such as
  // "reset 3" or "timeouts 120 20 20".
  std::vector<std::string> control(sim::Peer& p) {
    std::vector<std::string> out;
    for (const sim::Record& r : p.received("control")) out.emplace_back(r.data.begin(), r.data.end());
    return out;
  }
  ScanDeviceHandle* h_ = nullptr;
};

TEST_F(UsbDeviceTest, OpenResetsPipesAndRefusesLeftoverData) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 0);
  h_ = mvCreateScanner(u"\\\\.\\Usbscan0");
  ASSERT_NE(dynamic_cast<UsbScanDevice*>(h_->device.get()), nullptr);
  EXPECT_EQ(mvOpenScanner(h_), 0);
  std::vector<std::string> notes = control(peer);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "reset 3"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "timeouts 1 1 1"), notes.end());
  // The last note must be the normal time-outs; otherwise the one-second limit of the probing read
  // would apply to the job as well.
  EXPECT_EQ(notes.back(), "timeouts 120 20 20");
  mvReleaseScanner(h_);
  // Data still queued from an earlier job fails the open outside the Pirra and Tellan modes.
  peer.queue("pipe0", sim::bytes("old reply"));
  h_ = mvCreateScanner(u"\\\\.\\Usbscan0");
  EXPECT_EQ(mvOpenScanner(h_), 16);
  mvReleaseScanner(h_);
  // In the Tellan mode it is read away.
  mvSetScanMode(2, -1, -1, 0);
  // Exactly one block, so the first read comes back full and only a second, empty read can show
  // that the device is drained.
  peer.queue("pipe0", sim::Bytes(4096, 'x'));
  h_ = mvCreateScanner(u"\\\\.\\Usbscan0");
  EXPECT_EQ(mvOpenScanner(h_), 0);
  EXPECT_FALSE(peer.has_queued("pipe0"));
}

TEST_F(UsbDeviceTest, TimeoutsWithThe1200DpiFlag) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 0);
  mvSetResolution1200(true);
  h_ = mvCreateScanner(u"\\\\.\\Usbscan0");
  ASSERT_EQ(mvOpenScanner(h_), 0);
  std::vector<std::string> notes = control(peer);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "timeouts 1 1 1"), notes.end());  // set directly
  EXPECT_EQ(notes.back(), "timeouts 180 20 20");
  h_->device->FlushInput();
  notes = control(peer);
  // The open asks for 120 seconds, the flush for 5 and then 120 again; the flag turns all three
  // into 180. The write and event values stay at 20.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "timeouts 180 20 20"), 3);  // open, flush, flush's end
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "timeouts 5 20 20"), 0);
}

TEST_F(UsbDeviceTest, ReadErrors31And995) {
  sim::Peer& peer = make_peer();
  ScriptedAsp asp(peer);
  attach_usb(peer, 0);
  h_ = mvCreateScanner(u"\\\\.\\Usbscan0");
  ASSERT_EQ(mvOpenScanner(h_), 0);
  size_t resets = 0;
  // Opening resets the pipes itself, so the resets up to here are counted and only the difference
  // is tested.
  for (const std::string& n : control(peer)) resets += n == "reset 3";
  // One failed transfer (31): the pipes are reset and the read tried again.
  asp.set_answer([&](const Request& r) -> std::vector<sim::Bytes> {
    // The fault makes the first read fail with 31, and the second attempt finds the proper header.
    peer.inject("pipe0", {sim::Fault::kReset, 0, 0, {}});
    return {sim::bytes("lost"), wire_header(r.command)};
  });
  EXPECT_EQ(mvUnlockScanner(h_), 0);
  size_t after = 0;
  for (const std::string& n : control(peer)) after += n == "reset 3";
  EXPECT_EQ(after, resets + 1);
  // Four in a row: the device counts as gone (1).
  asp.set_answer([&](const Request& r) -> std::vector<sim::Bytes> {
    std::vector<sim::Bytes> out;
    // Four faults use up the four attempts of UsbScanDevice::Read. The good header queued behind
    // them is not reached, so the flush further down has to remove it.
    for (int i = 0; i < 4; ++i) {
      peer.inject("pipe0", {sim::Fault::kReset, 0, 0, {}});
      out.push_back(sim::bytes("lost"));
    }
    out.push_back(wire_header(r.command));
    return out;
  });
  EXPECT_EQ(mvUnlockScanner(h_), 1);
  EXPECT_NE(debug_output().find("GetLastError = 31, m_LastError = 1"), std::string::npos);
  // A reply that never comes: the read is aborted (995), a time-out (18).
  asp.set_answer([](const Request&) -> std::vector<sim::Bytes> { return {}; });
  h_->device->FlushInput();  // the reply left over from the last exchange
  EXPECT_EQ(mvUnlockScanner(h_), 18);
  EXPECT_NE(debug_output().find("GetLastError = 995, m_LastError = 18"), std::string::npos);
}

// The named port 5 is empty, so the search goes up from 0. Port 1 opens but has a foreign vendor
// number, and port 2 is the first that qualifies.
TEST_F(UsbDeviceTest, FallbackTakesOnlyAFreeSupportedPort) {
  sim::Peer& foreign_peer = make_peer();
  sim::Peer& peer = make_peer();
  sim::UsbConfig foreign;
  foreign.vendor = 0x4321;
  attach_usb(foreign_peer, 1, foreign);
  attach_usb(peer, 2);
  h_ = mvCreateScanner(u"\\\\.\\Usbscan5");  // nothing there
  ASSERT_EQ(mvOpenScanner(h_), 0);
  auto* usb = static_cast<UsbScanDevice*>(h_->device.get());
  EXPECT_EQ(usb->m_devicePath, u"\\\\.\\Usbscan2");
  // Opens the mutex only if it exists and creates nothing, so a non-null result proves that the
  // device holds it. This handle must be closed, or it would keep the mutex alive past the check
  // after the close.
  HANDLE seen = OpenMutexW(READ_CONTROL, FALSE, u"Global\\T7415_signUsbscan2");
  ASSERT_NE(seen, nullptr);  // the port is ours while the device is open
  CloseHandle(seen);
  EXPECT_TRUE(control(foreign_peer).size() <= 2);  // only opened and asked for its descriptor
  EXPECT_EQ(mvCloseScanner(h_), 0);
  // Windows removes a named mutex with its last handle, so finding none shows that Close released
  // the lock.
  EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, u"Global\\T7415_signUsbscan2"), nullptr);
  mvReleaseScanner(h_);
  // Somebody else holds port 2: it is not taken.
  bool busy = false;
  HANDLE other = velkor::take_port_busy_mutex(2, &busy);
  ASSERT_NE(other, nullptr);
  h_ = mvCreateScanner(u"\\\\.\\Usbscan5");
  // Port 1 is foreign and port 2 now busy, so no port is left and the open fails.
  EXPECT_EQ(mvOpenScanner(h_), 16);
  CloseHandle(other);
}

// The prefix is compared with regard to case. A path in lower case is taken as a network address,
// and connecting to it fails.
TEST_F(UsbDeviceTest, LowerCasePrefixMakesANetworkDevice) {
  h_ = mvCreateScanner(u"\\\\.\\usbscan0");
  EXPECT_NE(dynamic_cast<NetScanDevice*>(h_->device.get()), nullptr);
  EXPECT_EQ(mvOpenScanner(h_), 16);
  EXPECT_NE(debug_output().find("NetScanDevice"), std::string::npos);
}

// ---- the handshake's values from the driver ini file ----

class HandshakeKeysTest : public DeviceTest {};

// Each of the three values falls back on its own: a malformed one keeps the built-in value and
// does not spoil the good ones beside it.
TEST_F(HandshakeKeysTest, IniValuesOrTheBuiltInOnes) {
  HandshakeKeys builtin = builtin_handshake_keys();
  HandshakeKeys k = handshake_keys();
  EXPECT_EQ(std::memcmp(&k, &builtin, sizeof k), 0);
  // The device word has 5 digits where 16 are needed; the other two values are well formed.
  write_ini("", std::string("HandshakeHostWord=") + kHostWord + "\r\nHandshakeDeviceWord=12345\r\nHandshakeString=" +
                    kShared + "\r\n");
  k = handshake_keys();
  EXPECT_EQ(sim::Bytes(k.hostWord, k.hostWord + 8), hex_bytes(kHostWord));
  EXPECT_EQ(std::memcmp(k.deviceWord, builtin.deviceWord, 8), 0);  // malformed: kept
  EXPECT_EQ(std::string(k.sharedString, 38), kShared);
  EXPECT_NE(debug_output().find("HandshakeDeviceWord ignored"), std::string::npos);
  // Now the string is too short and the host word too long, 20 digits for 16, so the whole set
  // must equal the built-in one again.
  write_ini("", "HandshakeString={short}\r\nHandshakeHostWord=0102030405060708090A\r\n");
  k = handshake_keys();
  EXPECT_EQ(std::memcmp(&k, &builtin, sizeof k), 0);
}

// ---- TCP only ----

class NetDeviceTest : public DeviceTest {};

TEST_F(NetDeviceTest, PeerCloseBreaksTheConnection) {
  sim::Peer& peer = make_peer();
  ScriptedAsp asp(peer);
  sim::TcpListener& l = listen_tcp(peer, sim::loopback(71));
  ScanDeviceHandle* h = mvCreateScanner(winp::utf8_to_u16(sim::loopback(71)).c_str());
  auto* net = static_cast<NetScanDevice*>(h->device.get());
  net->m_port = l.port();
  ASSERT_EQ(mvOpenScanner(h), 0);
  // The listener must have accepted the connection before close_all, or there would be nothing to
  // close.
  ASSERT_TRUE(l.wait_accepted(1, 2000));
  asp.set_answer([](const Request&) -> std::vector<sim::Bytes> { return {}; });
  l.close_all();
  // The lost connection is reported as 1, whether the socket shows it as a reset or as repeated
  // empty reads.
  EXPECT_EQ(mvUnlockScanner(h), 1);
  EXPECT_TRUE(net->m_bBroken);
  EXPECT_FALSE(net->Write("x", 1, nullptr, 1000));  // a broken device sends nothing
  EXPECT_EQ(mvCloseScanner(h), 0);                  // true at once
  // Open drops the old socket, connects again through the listener and clears the broken mark, so
  // the same handle can be used again.
  EXPECT_EQ(mvOpenScanner(h), 0);                   // a new connection mends it
  EXPECT_FALSE(net->m_bBroken);
  mvReleaseScanner(h);
}

}  // namespace
