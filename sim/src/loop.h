// Pieces shared by the transports: a wake-up descriptor, socket addresses and
// the plan that turns a queued item and its fault into timed sends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "sim/peer.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// Shared by a transport's thread and the peer's wake-ups, so a wake-up that
// races with the transport's end touches live memory.
struct LoopState {
  LoopState();
  ~LoopState();
  void wake();
  void drain();
  int fd = -1;  // eventfd
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards what follows
  size_t accepted = 0;
  Bytes greeting;
  bool close_all = false;
  sockaddr_storage target{};  // UDP: where replies go
  socklen_t target_len = 0;
};

// One step of sending: bytes at a time, or the end of the link.
struct Step {
  enum Kind { kSend, kClose, kReset };
  Kind kind = kSend;
  Clock::time_point due;
  Bytes data;
  size_t offset = 0;
};

// Appends the steps that send `o` (after its fault) to `plan`.
void plan_item(Outgoing o, std::deque<Step>& plan);

bool parse_address(const std::string& address, uint16_t port, sockaddr_storage& out, socklen_t& len);
uint16_t bound_port(int fd);
// poll timeout in ms until `due` (0 when past, -1 for none).
int ms_until(Clock::time_point due, bool any);

}  // namespace sim
