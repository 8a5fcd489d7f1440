// A plain BSD-socket TCP client for the tests: connect, send, read exactly or to the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "sim/peer.h"

namespace asp_test {

// The status and command of a reply, or ~0 when it is no whole header.
inline uint32_t status_of(const sim::Bytes& reply) {
  return reply.size() >= 32
             ? uint32_t{reply[16]} << 24 | uint32_t{reply[17]} << 16 | uint32_t{reply[18]} << 8 | reply[19]
             : ~0u;
}
inline uint32_t command_of(const sim::Bytes& reply) {
  return reply.size() >= 32
             ? uint32_t{reply[4]} << 24 | uint32_t{reply[5]} << 16 | uint32_t{reply[6]} << 8 | reply[7]
             : ~0u;
}

class TcpClient {
 public:
  TcpClient(const std::string& address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool send(const sim::Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `n` bytes came, the peer closed or reset the connection, or
  // `timeout_ms` (real time) passed without a byte; `err` is the errno that ended it (0: none).
  sim::Bytes read(size_t n, int timeout_ms = 5000, int* err = nullptr) {
    sim::Bytes out;
    if (err) *err = 0;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      uint8_t buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (err) *err = got < 0 ? errno : 0;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Whether the peer ended the stream (a read returns 0 or fails) within `timeout_ms`.
  bool closed(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  sim::Bytes ask(const sim::Bytes& request, size_t reply_size) {
    if (!send(request)) return {};
    return read(reply_size);
  }

 private:
  int fd_ = -1;
};

}  // namespace asp_test
