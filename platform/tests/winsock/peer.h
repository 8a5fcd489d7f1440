// Peers for the socket and HTTP tests beside the simulator's: UDP devices
// (on loopback or in the peer namespace) and a refusing TCP port, on the
// host's own sockets. This header includes no socket declarations, so the
// tests can include it beside <win/winsock.h>.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace nettest {

// A UDP peer bound to `ip`:`port` (0: ephemeral) that answers each datagram
// with what `reply` makes of it (nothing when empty), to the sender.
// `in_peer_netns` runs it inside the test's peer namespace.
class UdpPeer {
 public:
  UdpPeer(const std::string& ip, uint16_t port, std::function<std::string(const std::string&)> reply,
          bool in_peer_netns = false);
  ~UdpPeer();
  uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  // The sender address of the last datagram, dotted.
  std::string last_sender();

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<std::string(const std::string&)> reply_;
  std::string sender_;
  std::thread thread_;
};

// A UDP peer in the peer namespace bound to [::]:port that joins the IPv6
// multicast `group` on interface `ifname` and answers each datagram like
// UdpPeer.
class Multicast6Peer {
 public:
  Multicast6Peer(const std::string& group, const std::string& ifname, uint16_t port,
                 std::function<std::string(const std::string&)> reply);
  ~Multicast6Peer();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::function<std::string(const std::string&)> reply_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nettest
