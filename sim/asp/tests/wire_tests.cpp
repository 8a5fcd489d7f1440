// The device's reading of the ASP records, checked against bytes written out by hand.
#include <gtest/gtest.h>

#include "sim/asp/wire.h"

namespace {

using namespace sim::asp;
using sim::Bytes;
using sim::from_hex;

// The sixth word is the payload length, which message() works out itself: three 0xEE bytes give
// 00000003. When decoding, 31 bytes are refused, being one short of the 32-byte header.
TEST(AspWire, HeaderIsEightBigEndianWords) {
  EXPECT_EQ(message(kTwoConfirm, 0x01020304, 5, 6, Bytes(3, 0xEE)),
            from_hex("41535001 0000001d 01020304 00000005 00000006 00000003 00000000 00000000 eeeeee"));
  auto h = decode_header(from_hex("41535001 0000000f 00000001 00000000 00000002 00000000 00000000 00000007"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, 15u);
  EXPECT_EQ(h->param1, 1u);
  EXPECT_EQ(h->status, 2u);
  EXPECT_EQ(h->reserved[1], 7u);
  EXPECT_FALSE(decode_header(Bytes(31, 0)));
}

// The record is 25 words, 100 bytes, so the 99 bytes at the end are one too few and must be
// refused.
TEST(AspWire, SettingsDefaultsSitAtTheirOffsets) {
  const Bytes want = from_hex(
      "00000015 00000006 00000006 00000258"  // gamma 21, brightness 6, contrast 6, 600 dpi
      "00000001 00000001 00000001 00000001"  // x and y scale 1/1
      "00000000 00000000 00000008 00000000"  // sharp, smooth, 8 bits, reserved
      "00000000 00000000 00000000 00000002"  // custom size, remote, source, planar
      "00000000 00000000 0000044c 00000352"  // window 0, 0, 1100, 850
      "00000000 00000000 000005dc 00000352"  // scannable area 0, 0, 1500, 850
      "00000001");                           // colour
  EXPECT_EQ(encode(ScanSettings{}), want);
  ScanSettings s;
  s.resolution = 1200;
  s.source_flags = 0x600;
  s.window[3] = -1;  // signed words survive
  auto back = decode_settings(encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(decode_settings(Bytes(99, 0)));
}

TEST(AspWire, DataHeaderRoundTrips) {
  ScanDataHeader d{6, 128, 64, 1, 5100, 5104};
  Bytes b = encode(d);
  EXPECT_EQ(b, from_hex("00000006 00000080 00000040 00000001 000013ec 000013f0"));
  auto back = decode_data_header(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

// Known answers, worked out with a separate MD5 tool over the 50-byte input.
TEST(AspWire, DigestOverChallengeWordAndSharedString) {
  const uint8_t challenge[4] = {1, 2, 3, 4};
  const HandshakeKeys k = default_keys();
  // The 38 characters here, with the 4 challenge bytes and an 8-byte word, make up the 50 bytes
  // that the known answers were computed over. The two digests differ just in the word used, so
  // swapping host and device would be noticed.
  ASSERT_EQ(k.shared.size(), 38u);
  auto host = digest(challenge, k.host_word, k.shared);
  auto dev = digest(challenge, k.device_word, k.shared);
  EXPECT_EQ(Bytes(host.begin(), host.end()), from_hex("8f0eddd1c012891a28f7f69e589766b0"));
  EXPECT_EQ(Bytes(dev.begin(), dev.end()), from_hex("2f1890bdb656e46fd1cb6141a78f0b0f"));
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// cut() says how many bytes to take off the front of pending, and 0 means wait for more. A whole
// message is taken at once, 32 + 100 = 132 for set, and noise goes up to where a signature starts
// or may be starting: of "abAS" 2 bytes go and "AS" stays.
TEST(AspWire, CutsAStreamIntoMessagesAndNoise) {
  const Bytes lock = message(kLock, 3);
  Bytes set = message(kSetScanJobSettings, 0, 0, 0, Bytes(100, 1));
  Bytes huge = message(kSetScanJobSettings);
  // Byte 20 is the top byte of the length word, so the length becomes 0x7f000000. The header is
  // then cut off alone at 32, as waiting for such a payload would stall the stream.
  huge[20] = 0x7f;  // announces far more than any command carries
  struct Case {
    const char* what;
    Bytes pending;
    size_t want;
  } cases[] = {
      {"nothing", {}, 0},
      {"part of a header", Bytes(lock.begin(), lock.begin() + 31), 0},
      {"a header", lock, 32},
      {"a header and more", join(lock, sim::bytes("A")), 32},
      {"a payload not yet whole", Bytes(set.begin(), set.end() - 1), 0},
      {"a header with its payload", set, 132},
      {"a header announcing too much", huge, 32},
      {"noise before a signature", join(sim::bytes("xyz"), lock), 3},
      {"noise alone", sim::bytes("hello"), 5},
      {"noise ending in part of a signature", sim::bytes("ab\x41\x53"), 2},
      {"part of a signature", sim::bytes("\x41\x53\x50"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut(c.pending), c.want);
  }
}

}  // namespace
