/*
 * Runs small network peers for the tests on plain host sockets. Both UDP peers work alike: the
 * constructor starts a thread, which opens and binds the socket, reports the result and then
 * answers datagrams until the destructor raises stop_, joins it and closes the socket. The
 * constructor waits for that report before it returns, so the test can then ask ok(). A socket
 * belongs to the namespace of the thread that creates it, which is why the thread does the
 * opening. ClosedPort needs no thread and only holds a bound TCP socket.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netns.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace nettest {
namespace {

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The port is left 0, so the system picks a free one that bound_port can report. Returns -1 on
// failure, with nothing left open.
int bind_loopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// One lock for the sender_ of all UdpPeer objects: the peer's thread writes it while the test
// reads it.
std::mutex g_sender_mu;

}  // namespace

UdpPeer::UdpPeer(const std::string& ip, uint16_t port, std::function<std::string(const std::string&)> reply,
                 bool in_peer_netns)
    : reply_(std::move(reply)) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto body = [&, ip, port] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      fd_ = fd;
      // Read back from the socket because port 0 asks for an ephemeral one; set before ready, so
      // port() is right once the constructor has seen the report.
      if (fd >= 0) port_ = bound_port(fd);
      ready = true;
      cv.notify_all();
    }
    if (fd >= 0) run();
  };
  thread_ = in_peer_netns ? winp::testing::peer_thread(body) : std::thread(body);
  std::unique_lock<std::mutex> lk(mu);
  // A peer thread that could not enter its namespace never reports.
  cv.wait_for(lk, std::chrono::seconds(10), [&] { return ready; });
}

void UdpPeer::run() {
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waking every 50 ms lets the loop see stop_ even when no datagram comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    {
      std::lock_guard<std::mutex> lk(g_sender_mu);
      // Stored before the answer goes out, so a test that has received the answer finds its own
      // address here.
      sender_ = text;
    }
    std::string answer = reply_(std::string(buf, static_cast<size_t>(n)));
    if (!answer.empty())
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string UdpPeer::last_sender() {
  std::lock_guard<std::mutex> lk(g_sender_mu);
  return sender_;
}

UdpPeer::~UdpPeer() {
  stop_ = true;
  // The thread must be gone before the close, or it could poll a descriptor number already given
  // to another socket.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

Multicast6Peer::Multicast6Peer(const std::string& group, const std::string& ifname, uint16_t port,
                               std::function<std::string(const std::string&)> reply)
    : reply_(std::move(reply)) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  thread_ = winp::testing::peer_thread([&, group, ifname, port] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    ipv6_mreq m{};
    ::inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr);
    // Interface names and indexes belong to a namespace, so the lookup has to run on the peer
    // thread.
    m.ipv6mr_interface = ::if_nametoindex(ifname.c_str());
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) != 0)) {
      ::close(fd);
      fd = -1;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      fd_ = fd;
      ready = true;
      cv.notify_all();
    }
    char buf[65536];
    while (fd >= 0 && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string answer = reply_(std::string(buf, static_cast<size_t>(n)));
      if (!answer.empty())
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait_for(lk, std::chrono::seconds(10), [&] { return ready; });
}

Multicast6Peer::~Multicast6Peer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

ClosedPort::ClosedPort() {
  // Bound but not listening: connections to it are refused.
  fd_ = bind_loopback(SOCK_STREAM);
  if (fd_ >= 0) port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nettest
