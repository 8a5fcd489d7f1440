// The loopback listeners against plain client sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sim/net.h"

namespace {

// Returns a connected, blocking socket that the caller closes, or -1 when the connection is
// refused or fails.
int connect_tcp(const std::string& addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `n` bytes, end of stream, an error or 2 s of silence.
// Returns the bytes; `end` tells how the stream ended (0 open, 1 EOF, 2 reset).
std::string read_some(int fd, size_t n, int* end = nullptr) {
  std::string s;
  if (end) *end = 0;
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The 2 s limit starts anew for each chunk, and running into it leaves `end` at 0.
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) {
      if (end) *end = 1;
      break;
    }
    if (r < 0) {
      if (end) *end = errno == ECONNRESET ? 2 : 1;
      break;
    }
    // One recv may bring more than the missing bytes, so the result can be longer than `n`;
    // surplus output then fails the caller's comparison.
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

TEST(TcpListener, RespondsRecordsAndGreets) {
  sim::Peer peer;
  // Answers on the channel the message came from, which leads back to the same client.
  peer.set_responder([](sim::Peer& p, const std::string& ch, const sim::Bytes& in) {
    sim::Bytes out = sim::bytes("echo:");
    out.insert(out.end(), in.begin(), in.end());
    p.queue(ch, out);
  });
  // Port 0 lets the system choose a free port, so clients must ask tcp.port() after start.
  sim::TcpListener tcp(peer, sim::loopback(0), 0);
  std::string err;
  ASSERT_TRUE(tcp.start(&err)) << err;
  tcp.set_greeting(sim::bytes("HI"));
  int fd = connect_tcp(tcp.address(), tcp.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_some(fd, 2), "HI");
  ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
  // Eight bytes: five of "echo:" and three of "abc".
  EXPECT_EQ(read_some(fd, 8), "echo:abc");
  ASSERT_TRUE(peer.wait_received("tcp1", 1, 2000));
  EXPECT_EQ(peer.received_bytes("tcp1"), sim::bytes("abc"));
  EXPECT_EQ(tcp.accepted(), 1u);
  ::close(fd);
}

TEST(TcpListener, FramerCutsStreamIntoMessagesForExpectations) {
  sim::Peer peer;
  // Frames of a one-byte length followed by that many bytes.
  peer.set_framer([](const sim::Bytes& b) -> size_t {
    // 0 means the message is incomplete. For 02 41 42 the size 3 equals 1 + 2, so 3 bytes are cut
    // off; a lone 01 has to wait for one more byte.
    if (b.empty() || b.size() < 1u + b[0]) return 0;
    return 1u + b[0];
  });
  peer.expect("", sim::from_hex("02 41 42"), {sim::bytes("ok1")});
  peer.expect("", sim::from_hex("01 43"), {sim::bytes("ok2")});
  sim::TcpListener tcp(peer);
  ASSERT_TRUE(tcp.start());
  int fd = connect_tcp(tcp.address(), tcp.port());
  ASSERT_GE(fd, 0);
  // Both frames in one send, the second split over two.
  ASSERT_EQ(::send(fd,
                   "\x02"
                   "AB\x01",
                   4, 0),
            4);
  EXPECT_EQ(read_some(fd, 3), "ok1");
  // Completes the frame whose length byte 01 ended the previous send, so "ok2" can only come now.
  ASSERT_EQ(::send(fd, "C", 1, 0), 1);
  EXPECT_EQ(read_some(fd, 3), "ok2");
  EXPECT_TRUE(peer.expectations_met());
  // A frame that breaks the next expectation is reported.
  peer.expect("", sim::from_hex("01 44"));
  // The literal is split because a \x escape swallows all hex digits after it, and E is one.
  ASSERT_EQ(::send(fd,
                   "\x01"
                   "E",
                   2, 0),
            2);
  // The third message after the two good ones. Without this wait the checks could run before the
  // listener has read the frame.
  ASSERT_TRUE(peer.wait_received("", 3, 2000));
  EXPECT_FALSE(peer.expectations_met());
  ASSERT_FALSE(peer.failures().empty());
  ::close(fd);
}

TEST(TcpListener, Faults) {
  struct Case {
    const char* name;
    sim::Fault fault;
    std::string want;  // what the client reads
    int end;           // how the stream ends after it
  };
  // Each fault lists kind, size, delay in ms and garbage bytes. The garbage text needs its
  // explicit length because it contains a zero byte.
  const Case cases[] = {
      {"short pieces", {sim::Fault::kShort, 2, 5, {}}, "abcdef", 0},
      {"stall", {sim::Fault::kStall, 0, 100, {}}, "abcdef", 0},
      {"garbage", {sim::Fault::kGarbage, 0, 0, sim::from_hex("ff00")}, std::string("\xff\x00", 2), 0},
      {"disconnect mid-transfer", {sim::Fault::kDisconnect, 3, 0, {}}, "abc", 1},
      {"reset", {sim::Fault::kReset, 0, 0, {}}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Peer peer;
    sim::TcpListener tcp(peer);
    ASSERT_TRUE(tcp.start());
    int fd = connect_tcp(tcp.address(), tcp.port());
    ASSERT_GE(fd, 0);
    // connect can return before the listener has accepted, so wait until the connection exists
    // before using its channel.
    ASSERT_TRUE(tcp.wait_accepted(1, 2000));
    peer.inject("tcp1", c.fault);
    peer.queue("tcp1", sim::bytes("abcdef"));
    int end = -1;
    // Where an end is expected, one extra byte is requested; otherwise read_some would stop at the
    // last wanted byte and never see the end. "abc" asks for 4 bytes, gets 3 and then EOF.
    EXPECT_EQ(read_some(fd, c.want.size() + (c.end ? 1 : 0), &end), c.want);
    if (c.end) {
      EXPECT_EQ(end, c.end);
    }
    ::close(fd);
  }
}

// Also checks that close_all ends the client's stream with a plain EOF.
TEST(TcpListener, TimeoutDropsTheReplyAndSameFixedPortOnTwoAddresses) {
  sim::Peer a, b;
  sim::TcpListener ta(a, sim::loopback(0), 0);
  ASSERT_TRUE(ta.start());
  // Another address may take the same port at once.
  sim::TcpListener tb(b, sim::loopback(1), ta.port());
  std::string err;
  ASSERT_TRUE(tb.start(&err)) << err;
  int fd = connect_tcp(sim::loopback(1), ta.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tb.wait_accepted(1, 2000));
  // The client reached only the listener bound to its address, although both share the port
  // number.
  EXPECT_EQ(ta.accepted(), 0u);
  // The fault is used up by the first queued reply, so "lost" vanishes and "next" arrives as
  // usual.
  b.inject("tcp1", {sim::Fault::kTimeout, 0, 0, {}});
  b.queue("tcp1", sim::bytes("lost"));
  b.queue("tcp1", sim::bytes("next"));
  EXPECT_EQ(read_some(fd, 4), "next");
  tb.close_all();
  int end = 0;
  // Starting from 0 tells a real EOF (1) from 2 s of silence, which would leave it at 0.
  read_some(fd, 1, &end);
  EXPECT_EQ(end, 1);
  ::close(fd);
}

// The client socket is never bound by hand: sendto gives it a port, and the answer must come back
// to that one.
TEST(UdpPeer, RepliesToTheSender) {
  sim::Peer peer;
  peer.expect("udp", sim::bytes("query"), {sim::bytes("answer")});
  sim::UdpPeer udp(peer, sim::loopback(2), 0);
  std::string err;
  ASSERT_TRUE(udp.start(&err)) << err;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp.port());
  ::inet_pton(AF_INET, udp.address().c_str(), &to.sin_addr);
  ASSERT_EQ(::sendto(fd, "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  pollfd p{fd, POLLIN, 0};
  // Polling first makes a missing answer fail after 2 s instead of blocking in recv.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "answer");
  EXPECT_TRUE(peer.expectations_met());
  ::close(fd);
}

}  // namespace
