// Winsock against loopback peers: TCP, the Windows error numbers of refused,
// reset and timed-out connections, select, UDP, and the address helpers.
#include <root_test.h>
#include <sim/net.h>
#include <sim/peer.h>
#include <win/kernel/core.h>
#include <win/winsock.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "peer.h"

namespace {

// Each test on this fixture runs between one WSAStartup and one WSACleanup. TearDown expects that
// cleanup to succeed, so a test must not spend this startup with a cleanup of its own.
class WinsockTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 2));
  }
  void TearDown() override {
    EXPECT_EQ(WSACleanup(), 0);
    RootTest::TearDown();
  }

  // Takes the port in host order and converts it; ip may be another dotted address, such as the
  // one a simulated device listens on.
  static sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
  }

  // A connected TCP socket to ip:port, or INVALID_SOCKET with the error.
  static SOCKET dial(const std::string& ip, uint16_t port, int* error) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      *error = WSAGetLastError();
      return s;
    }
    sockaddr_in a = loopback(port, ip.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
      *error = WSAGetLastError();
      // The error was read first because closesocket may overwrite the calling thread's last
      // error.
      closesocket(s);
      return INVALID_SOCKET;
    }
    *error = 0;
    return s;
  }
};

// A plain TEST, without the fixture's startup: it needs Winsock's count to be zero at the start
// and leaves it at zero again, with every successful WSAStartup matched.
TEST(WinsockStartup, CallsBeforeStartupAndAfterCleanupFailNotInitialised) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA wsa;
  // MAKEWORD puts the major version in the low byte: (0, 9) asks for 0.9, older than what is
  // supported, and a refused startup needs no cleanup.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &wsa), WSAVERNOTSUPPORTED);
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &wsa), 0);
  EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 2)) << "the highest version offered";
  EXPECT_EQ(WSACleanup(), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  // Startups are counted: the socket survives the first cleanup, not the last.
  EXPECT_EQ(WSACleanup(), 0);
  // The count went from 2 to 1, so the socket still closes normally; the second close finds that
  // the number names nothing any more.
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  SOCKET t = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(t, INVALID_SOCKET);
  EXPECT_EQ(WSACleanup(), 0);
  // Winsock has to be running again, or the close below would fail with WSANOTINITIALISED and
  // prove nothing about t.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  EXPECT_EQ(closesocket(t), SOCKET_ERROR) << "the last cleanup closes what is left";
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(WSACleanup(), 0);
}

// A simulated device on its own loopback address.
struct Device {
  // Declared before tcp because the listener is built on it: members are constructed in this order
  // and destroyed in reverse.
  sim::Peer peer;
  sim::TcpListener tcp{peer};
  bool start() { return tcp.start(); }
};

TEST_F(WinsockTest, TcpExchangeThroughResolvedAddress) {
  Device dev;
  // The exchange is scripted before the device starts: on receiving the 5 bytes it sends 12 back.
  dev.peer.expect("tcp1", sim::bytes("hello"), {sim::bytes("HELLO, WORLD")});
  ASSERT_TRUE(dev.start());

  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOA res = nullptr;
  std::string service = std::to_string(dev.tcp.port());
  ASSERT_EQ(getaddrinfo(dev.tcp.address().c_str(), service.c_str(), &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET);
  EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
  EXPECT_EQ(res->ai_addrlen, sizeof(sockaddr_in));
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), dev.tcp.port());
  EXPECT_STREQ(inet_ntoa(sin->sin_addr), dev.tcp.address().c_str());

  SOCKET s = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)), 0) << WSAGetLastError();
  // res->ai_addr lies inside the list, so it may be freed only once connect has used it.
  freeaddrinfo(res);

  // Lingering on with a limit of 120 seconds, while SO_RCVTIMEO below takes milliseconds.
  LINGER lg{1, 120};
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg), 0);
  DWORD ms = 120000;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);

  EXPECT_EQ(send(s, "hello", 5, 0), 5);
  char buf[64] = {};
  // MSG_WAITALL gathers the whole answer however it is split.
  EXPECT_EQ(recv(s, buf, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(buf, "HELLO, WORLD");
  EXPECT_TRUE(dev.peer.expectations_met());
  // The device closes: an orderly end reads as 0, not as an error.
  dev.tcp.close_all();
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(WinsockTest, ConnectionFailuresGiveWindowsNumbers) {
  speed_up_clock(1000);  // the 120 s receive time-out passes in 120 ms
  // One row per failure. Where listening is false no device is started and dial itself must fail;
  // in the other two rows the connection succeeds and the receive fails.
  struct {
    const char* name;
    bool listening;
    bool reset;  // the device answers the ping with a reset, else with silence
    long error;
  } cases[] = {
      {"refused", false, false, WSAECONNREFUSED},
      {"reset", true, true, WSAECONNRESET},
      {"timed out", true, false, WSAETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    if (!c.listening) {
      // Has to outlive the dial: as long as the port is held, nothing else can take it and accept
      // the connection.
      nettest::ClosedPort closed;
      ASSERT_NE(closed.port(), 0);
      EXPECT_EQ(dial("127.0.0.1", closed.port(), &err), INVALID_SOCKET);
      EXPECT_EQ(err, c.error);
      continue;
    }
    Device dev;
    if (c.reset) {
      // The scripted pong never arrives at the client, because the injected fault takes its place.
      dev.peer.inject("tcp1", {sim::Fault::kReset, 0, 0, {}});
      dev.peer.expect("tcp1", sim::bytes("ping"), {sim::bytes("pong")});
    } else {
      // With no answer scripted the device stays silent, so the receive runs into its time-out.
      dev.peer.expect("tcp1", sim::bytes("ping"));
    }
    ASSERT_TRUE(dev.start());
    SOCKET s = dial(dev.tcp.address(), dev.tcp.port(), &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    DWORD ms = 120000;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    ASSERT_EQ(send(s, "ping", 4, 0), 4);
    char buf[16];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.error);
    // Shows that the ping did reach the device, so the error belongs to the answer and not to the
    // send.
    EXPECT_TRUE(dev.peer.wait_received("tcp1", 1, 5000));
    closesocket(s);
  }
}

TEST_F(WinsockTest, SelectReportsReadableSocketsInWindowsSets) {
  Device dev;
  dev.peer.expect("tcp1", sim::bytes("go"), {sim::bytes("data")});
  ASSERT_TRUE(dev.start());
  int err = 0;
  SOCKET s = dial(dev.tcp.address(), dev.tcp.port(), &err);
  ASSERT_NE(s, INVALID_SOCKET) << err;

  fd_set rd, wr;
  // A Windows set is a count with a list of socket values, not a bit map, so adding the same value
  // twice must be caught by FD_SET.
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  FD_SET(s, &rd);  // a socket enters a set once
  EXPECT_EQ(rd.fd_count, 1u);
  // Zero seconds makes select look and return at once, so the later calls with it cannot block
  // either.
  timeval now{0, 0};
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &now), 0);
  EXPECT_EQ(rd.fd_count, 0u) << "sockets that are not ready leave the set";
  EXPECT_FALSE(FD_ISSET(s, &rd));

  ASSERT_EQ(send(s, "go", 2, 0), 2);
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  timeval wait{10, 0};
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FD_ISSET(s, &rd));
  FD_ZERO(&wr);
  FD_SET(s, &wr);
  // Readable and writable: each set counts.
  EXPECT_EQ(select(0, &rd, &wr, nullptr, &now), 2);
  EXPECT_TRUE(FD_ISSET(s, &rd));
  EXPECT_TRUE(FD_ISSET(s, &wr));
  char buf[8];
  EXPECT_EQ(recv(s, buf, 4, MSG_WAITALL), 4);

  FD_CLR(s, &wr);
  EXPECT_EQ(wr.fd_count, 0u);
  // POSIX would treat empty sets as a plain sleep; Winsock refuses them.
  EXPECT_EQ(select(0, &wr, nullptr, nullptr, &now), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "no socket in any set";
  FD_SET(static_cast<SOCKET>(987654), &wr);
  EXPECT_EQ(select(0, &wr, nullptr, nullptr, &now), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(s);
}

TEST_F(WinsockTest, UdpDatagramsBothWaysWithSenderAddress) {
  nettest::UdpPeer peer("127.0.0.1", 0, [](const std::string& m) { return "ack:" + m; });
  ASSERT_TRUE(peer.ok());
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in to = loopback(peer.port());
  ASSERT_EQ(sendto(s, "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);

  char buf[64] = {};
  sockaddr_in from{};
  int fromlen = sizeof from;
  ASSERT_EQ(recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 9);
  EXPECT_STREQ(buf, "ack:query");
  EXPECT_EQ(fromlen, static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(ntohs(from.sin_port), peer.port());
  EXPECT_STREQ(inet_ntoa(from.sin_addr), "127.0.0.1");

  // A datagram longer than the buffer: its start, and WSAEMSGSIZE.
  ASSERT_EQ(sendto(s, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
  char small[4];
  // The answer is ack:0123456789, 14 bytes. The first 4 fit, the other 10 are discarded with the
  // datagram, so the next receive does not find them.
  EXPECT_EQ(recvfrom(s, small, sizeof small, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(small, 4), "ack:");

  // Nothing more comes: the receive time-out ends the wait.
  speed_up_clock(1000);
  // 5 s at 1000 times speed is about 5 ms of real time.
  DWORD ms = 5000;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  closesocket(s);
}

TEST_F(WinsockTest, CloseFromAnotherThreadEndsABlockedReceive) {
  Device dev;
  ASSERT_TRUE(dev.start());
  int err = 0;
  SOCKET s = dial(dev.tcp.address(), dev.tcp.port(), &err);
  ASSERT_NE(s, INVALID_SOCKET) << err;
  std::promise<int> done;
  std::thread reader([&] {
    char buf[8];
    int r = recv(s, buf, sizeof buf, 0);
    // WSAGetLastError is kept per thread, so the reader fetches it itself; the test's thread would
    // see its own value.
    done.set_value(r == SOCKET_ERROR ? WSAGetLastError() : 0);
  });
  auto result = done.get_future();
  // The reader blocks: no time-out is set and the peer sends nothing.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Closes the socket under the blocked recv, which must wake with WSAEINTR and not wait for data
  // that never comes.
  EXPECT_EQ(closesocket(s), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), WSAEINTR);
  reader.join();
}

TEST_F(WinsockTest, ShutdownEndsABlockedReceiveAndKeepsTheSocket) {
  Device dev;
  ASSERT_TRUE(dev.start());
  int err = 0;
  SOCKET s = dial(dev.tcp.address(), dev.tcp.port(), &err);
  ASSERT_NE(s, INVALID_SOCKET) << err;
  // SD_RECEIVE, SD_SEND and SD_BOTH are 0, 1 and 2, so 3 is the first value out of range; the
  // refusal leaves the connection usable for the rest of the test.
  EXPECT_EQ(shutdown(s, 3), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  std::promise<int> done;
  std::thread reader([&] {
    char buf[8];
    done.set_value(recv(s, buf, sizeof buf, 0));
  });
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(shutdown(s, SD_BOTH), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0) << "the receive ends as at the peer's close";
  reader.join();
  // The number still names the socket until it is closed.
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(shutdown(s, SD_BOTH), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, SetsockoptRefusesBadArguments) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  int on = 1;
  const char* v = reinterpret_cast<const char*>(&on);
  // An error of 0 marks the accepted row. Length 2 is too short for the 4-byte time-out, and the
  // last two rows name real options that do not fit an IPv4 UDP socket.
  struct {
    int level, name;
    const char* val;
    int len;
    long error;
  } cases[] = {
      {SOL_SOCKET, SO_BROADCAST, v, sizeof on, 0},
      {SOL_SOCKET, SO_BROADCAST, nullptr, sizeof on, WSAEFAULT},
      {SOL_SOCKET, SO_RCVTIMEO, v, 2, WSAEFAULT},
      {SOL_SOCKET, 0x7777, v, sizeof on, WSAENOPROTOOPT},
      {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, v, sizeof on, WSAEINVAL},
      {IPPROTO_TCP, TCP_NODELAY, v, sizeof on, WSAENOPROTOOPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.name);
    int r = setsockopt(s, c.level, c.name, c.val, c.len);
    if (c.error == 0) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_EQ(r, SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), c.error);
    }
  }
  closesocket(s);
}

TEST_F(WinsockTest, AddressConversions) {
  struct {
    const char* text;
    unsigned long value;
  } parse[] = {
      {"127.0.0.1", 0x0100007fUL},
      {"192.168.1.20", 0x1401a8c0UL},
      {"255.255.255.255", INADDR_NONE},
      {"10.1", 0x0100000aUL},
      {"", INADDR_NONE},
      {"scanner", INADDR_NONE},
      {"1.2.3.256", INADDR_NONE},
  };
  for (const auto& p : parse) EXPECT_EQ(inet_addr(p.text), p.value) << p.text;
  in_addr a;
  a.s_addr = inet_addr("192.168.1.20");
  EXPECT_STREQ(inet_ntoa(a), "192.168.1.20");
  EXPECT_EQ(a.S_un.S_un_b.s_b1, 192);
  EXPECT_EQ(htonl(0x01020304UL), 0x04030201UL);
  EXPECT_EQ(ntohs(htons(0x1234)), 0x1234);
  // 427 is 0x01ab, and swapping its two bytes gives 0xab01.
  EXPECT_EQ(htons(427), 0xAB01);

  hostent* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  in_addr first;
  std::memcpy(&first, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(first), "127.0.0.1");
}

TEST_F(WinsockTest, GetaddrinfoNumericIpv6MulticastGroup) {
  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  PADDRINFOA res = nullptr;
  ASSERT_EQ(getaddrinfo("FF02::116", "427", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET6);
  EXPECT_EQ(res->ai_addrlen, sizeof(sockaddr_in6));
  auto* s6 = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
  // 23 is the Windows number of AF_INET6; Linux uses 10, which must not leak through.
  EXPECT_EQ(s6->sin6_family, 23);
  EXPECT_EQ(ntohs(s6->sin6_port), 427);
  const unsigned char group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x16};
  EXPECT_EQ(std::memcmp(s6->sin6_addr.s6_addr, group, 16), 0);
  // A numeric host with one socket type and protocol gives a single entry.
  EXPECT_EQ(res->ai_next, nullptr);
  freeaddrinfo(res);

  // Text that is no number, with a numeric host asked for; and a bad family.
  EXPECT_EQ(getaddrinfo("scanner-7", "427", &hints, &res), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  // res still pointed at the freed list before this call, so the failure must overwrite it with
  // null.
  EXPECT_EQ(res, nullptr);
  hints.ai_family = 99;
  EXPECT_EQ(getaddrinfo("::1", "427", &hints, &res), WSAEAFNOSUPPORT);
}

}  // namespace
