// Network peers on loopback addresses: a TCP listener and a UDP socket that
// serve a sim::Peer. Plain BSD sockets; usable on their own (no Windows layer).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sim/peer.h"

namespace sim {

struct LoopState;

// Accepts TCP connections on `address`:`port` (numeric IPv4 or IPv6; port 0
// picks a free one). Connection n (counted from 1) is channel "tcp<n>": what
// it sends is delivered to the peer (cut into frames by the peer's framer),
// what the peer queues on that channel is sent to it, with its faults.
class TcpListener {
 public:
  explicit TcpListener(Peer& peer, std::string address = loopback(0), uint16_t port = 0);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds, listens and starts serving; false with `error` set when it cannot.
  bool start(std::string* error = nullptr);
  void stop();
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // Bytes sent to each new connection as soon as it is accepted.
  void set_greeting(Bytes greeting);
  // Connections accepted so far; waits (real time) for at least `n`.
  size_t accepted();
  bool wait_accepted(size_t n, int timeout_ms);
  // Closes every open connection (the clients read end of stream).
  void close_all();

 private:
  void run();
  Peer& peer_;
  std::string address_;
  uint16_t port_;
  int listen_fd_ = -1;
  std::shared_ptr<LoopState> st_;
  std::thread thread_;
  int wake_id_ = 0;
};

// A UDP socket on `address`:`port`. Every datagram is one frame on channel
// "udp"; items the peer queues on "udp" go to the sender of the last datagram
// (or to the target set with send_to).
class UdpPeer {
 public:
  explicit UdpPeer(Peer& peer, std::string address = loopback(0), uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool start(std::string* error = nullptr);
  void stop();
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // Joins a multicast group (IPv4 or IPv6, numeric); false when refused.
  bool join_group(const std::string& group);
  // Where replies go until the next datagram arrives.
  bool send_to(const std::string& address, uint16_t port);

 private:
  void run();
  Peer& peer_;
  std::string address_;
  uint16_t port_;
  int fd_ = -1;
  std::shared_ptr<LoopState> st_;
  std::thread thread_;
  int wake_id_ = 0;
};

}  // namespace sim
