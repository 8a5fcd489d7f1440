// Broadcasts and the address table inside a private network namespace: the
// test's namespace has three virtual links besides loopback, the simulated
// devices answer from the peer namespace at the far ends.
#include <netns.h>
#include <win/iphlpapi.h>
#include <win/kernel/core.h>
#include <win/winsock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "peer.h"

namespace {

// Entered before main, while the process has one thread.
winp::testing::NetnsSetup g_netns({
    {"192.168.77.1/24", "192.168.77.2/24"},
    {"10.9.0.1/24", "10.9.0.2/24"},
    {"172.20.5.9/16", "172.20.0.1/16"},
});

// Starts Winsock after the base fixture has set up and ends it before the base tears down;
// started_ tells TearDown whether a cleanup is owed.
class NetnsWinsockTest : public winp::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A fatal assertion in the base only returns from the base's SetUp, so the failure has to be
    // asked for here or this body would carry on.
    if (HasFatalFailure()) return;
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    // Reached only when WSAStartup succeeded, since the ASSERT above returns; otherwise TearDown
    // would call WSACleanup without a startup to match.
    started_ = true;
  }
  void TearDown() override {
    if (started_) WSACleanup();
    NetnsTest::TearDown();
  }
  bool started_ = false;
};

// Takes the address as the table stores it, first octet in the lowest memory byte. inet_ntoa
// returns a buffer it may reuse on the next call, so the copy into a string is what lets results
// be collected.
std::string dotted(DWORD net_order) {
  in_addr a;
  a.s_addr = net_order;
  return inet_ntoa(a);
}

TEST_F(NetnsWinsockTest, AddressTableSizeThenSortedData) {
  ULONG size = 0;
  ASSERT_EQ(GetIpAddrTable(nullptr, &size, TRUE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Loopback and the three near ends.
  ASSERT_EQ(size, 4u + 4u * sizeof(MIB_IPADDRROW));
  // With 24-byte rows the table needs 4 + 4 * 24 = 100 bytes, so 99 is the largest size that must
  // still be refused.
  ULONG small = size - 1;
  std::vector<unsigned char> buf(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buf.data());
  EXPECT_EQ(GetIpAddrTable(table, &small, TRUE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small, size);
  EXPECT_EQ(GetIpAddrTable(table, nullptr, TRUE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ASSERT_EQ(GetIpAddrTable(table, &size, TRUE), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(table->dwNumEntries, 4u);
  struct {
    const char* addr;
    const char* mask;
  } expected[] = {
      {"10.9.0.1", "255.255.255.0"},
      {"127.0.0.1", "255.0.0.0"},
      {"172.20.5.9", "255.255.0.0"},
      {"192.168.77.1", "255.255.255.0"},
  };
  std::vector<IF_INDEX> indexes;
  for (DWORD i = 0; i < 4; ++i) {
    const MIB_IPADDRROW& r = table->table[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(dotted(r.dwAddr), expected[i].addr);
    EXPECT_EQ(dotted(r.dwMask), expected[i].mask);
    EXPECT_NE(r.dwIndex, 0u);
    EXPECT_EQ(r.wType & MIB_IPADDR_PRIMARY, MIB_IPADDR_PRIMARY);
    indexes.push_back(r.dwIndex);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(std::unique(indexes.begin(), indexes.end()), indexes.end()) << "one interface per address";

  // Unsorted, the same rows come back.
  ASSERT_EQ(GetIpAddrTable(table, &size, FALSE), static_cast<DWORD>(NO_ERROR));
  // FALSE promises no order, so the addresses are sorted as text before the comparison; for these
  // four, text order and numeric order agree.
  std::vector<std::string> got;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) got.push_back(dotted(table->table[i].dwAddr));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.9.0.1", "127.0.0.1", "172.20.5.9", "192.168.77.1"}));
}

TEST_F(NetnsWinsockTest, BroadcastFromOneLocalAddressReachesTheDeviceOnThatLink) {
  // The device binds the wildcard address because a Linux socket bound to one unicast address does
  // not receive broadcasts. It keeps silent, by an empty string, unless the request is 56 bytes
  // long and starts 02 06.
  nettest::UdpPeer device(
      "0.0.0.0", 427,
      [](const std::string& m) {
        return m.size() == 56 && m[0] == 0x02 && m[1] == 0x06 ? std::string("MDL:T7415;") : std::string();
      },
      true);
  ASSERT_TRUE(device.ok());

  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("10.9.0.1");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();

  std::string request(56, '\0');
  request[0] = 0x02;
  request[1] = 0x06;
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_port = htons(427);
  all.sin_addr.s_addr = INADDR_BROADCAST;
  // Without SO_BROADCAST the system refuses the broadcast.
  EXPECT_EQ(sendto(s, request.data(), 56, 0, reinterpret_cast<sockaddr*>(&all), sizeof all), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);

  BOOL on = TRUE;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on), 0);
  ASSERT_EQ(sendto(s, request.data(), 56, 0, reinterpret_cast<sockaddr*>(&all), sizeof all), 56)
      << WSAGetLastError();

  // At 100 times speed the 5 s receive time-out lasts about 50 ms of real time, which is also all
  // the time the device has to answer.
  speed_up_clock(100);
  DWORD ms = 5000;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  char buf[10240] = {};
  sockaddr_in from{};
  int fromlen = sizeof from;
  int n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  ASSERT_EQ(n, 10) << WSAGetLastError();
  EXPECT_EQ(std::string(buf, 10), "MDL:T7415;");
  EXPECT_STREQ(inet_ntoa(from.sin_addr), "10.9.0.2");
  EXPECT_EQ(ntohs(from.sin_port), 427);
  // The peer stores the sender before it sends its answer, so after the receive above this value
  // is already set.
  EXPECT_EQ(device.last_sender(), "10.9.0.1");

  // Only the device on that link answered; then the wait runs out.
  EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  closesocket(s);
}

TEST_F(NetnsWinsockTest, Ipv6MulticastToTheSlpGroupIsAnsweredFromTheLink) {
  // The interface name is looked up in the peer namespace and has to be the far end of the
  // 10.9.0.x link, because a link-local group does not cross from one link to another.
  nettest::Multicast6Peer device("ff02::116", "wf1", 427, [](const std::string& m) {
    return m.size() == 56 ? std::string("MDL:T7415;(x-ip-addr=10.9.0.2)") : std::string();
  });
  ASSERT_TRUE(device.ok());

  // The interface of the link to the device, from the address table.
  ULONG size = 0;
  GetIpAddrTable(nullptr, &size, TRUE);
  std::vector<unsigned char> buf(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buf.data());
  ASSERT_EQ(GetIpAddrTable(table, &size, TRUE), static_cast<DWORD>(NO_ERROR));
  DWORD ifindex = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (dotted(table->table[i].dwAddr) == "10.9.0.1") ifindex = table->table[i].dwIndex;
  ASSERT_NE(ifindex, 0u);

  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  PADDRINFOA group = nullptr;
  ASSERT_EQ(getaddrinfo("FF02::116", "427", &hints, &group), 0);
  SOCKET s = socket(group->ai_family, group->ai_socktype, group->ai_protocol);
  ASSERT_NE(s, INVALID_SOCKET);
  // Three links lead out of this namespace: the group goes out on the device's.
  ASSERT_EQ(
      setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&ifindex), sizeof ifindex),
      0)
      << WSAGetLastError();
  std::string request(56, '\0');
  ASSERT_EQ(sendto(s, request.data(), 56, 0, group->ai_addr, static_cast<int>(group->ai_addrlen)), 56)
      << WSAGetLastError();
  // ai_addr points into this list, so it is released only after the send.
  freeaddrinfo(group);

  speed_up_clock(100);
  DWORD ms = 5000;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  char answer[1024] = {};
  sockaddr_in6 from{};
  int fromlen = sizeof from;
  int n = recvfrom(s, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  ASSERT_GT(n, 0) << WSAGetLastError();
  EXPECT_EQ(std::string(answer, static_cast<size_t>(n)), "MDL:T7415;(x-ip-addr=10.9.0.2)");
  EXPECT_EQ(fromlen, static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(from.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(from.sin6_port), 427);
  // The device answered from its link-local address on that link.
  EXPECT_EQ(from.sin6_addr.s6_addr[0], 0xfe);
  // Link-local addresses are fe80::/10: the first byte is fe and the top two bits of the second
  // are 10, so anything from 80 to bf passes.
  EXPECT_EQ(from.sin6_addr.s6_addr[1] & 0xc0, 0x80);
  EXPECT_EQ(from.sin6_scope_id, ifindex);
  closesocket(s);
}

TEST_F(NetnsWinsockTest, ConnectionToAnAddressNobodyAnswersTimesOut) {
  // 10.9.0.99 is on a link of this namespace, but no host has it: nothing
  // answers, and the connection gives up after Windows' 21 seconds.
  speed_up_clock(100);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9200);
  to.sin_addr.s_addr = inet_addr("10.9.0.99");
  // No time-out option is set: the limit is connect's own, and 21 s at 100 times speed is about
  // 210 ms of real waiting.
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  closesocket(s);
}

}  // namespace
