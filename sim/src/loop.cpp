/*
 * Lets a transport thread sleep in poll and still act on time. Other threads end the sleep through
 * an eventfd, plan_item gives every step a due time no earlier than the step before it, and
 * ms_until turns the next due time into a poll timeout.
 */
#include "loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace sim {

LoopState::LoopState() { fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
LoopState::~LoopState() {
  if (fd >= 0) ::close(fd);
}
// Adds 1 to the eventfd's counter; several wake-ups before a drain add up and are cleared by one
// read.
void LoopState::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}
void LoopState::drain() {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
}

void plan_item(Outgoing o, std::deque<Step>& plan) {
  Clock::time_point now = Clock::now();
  if (!plan.empty() && plan.back().due > now) now = plan.back().due;  // keep order behind stalled items
  if (!o.fault) {
    plan.push_back(Step{Step::kSend, now, std::move(o.data), 0});
    return;
  }
  Fault& f = *o.fault;
  switch (f.kind) {
    case Fault::kShort: {
      // A size of 0 would never advance the loop, so it counts as 1. Ten bytes with size 4 and 5
      // ms give pieces of 4, 4 and 2 at 0, 5 and 10 ms.
      size_t piece = f.size ? f.size : 1;
      Clock::time_point at = now;
      for (size_t i = 0; i < o.data.size(); i += piece) {
        size_t n = std::min(piece, o.data.size() - i);
        plan.push_back(Step{Step::kSend, at, Bytes(o.data.begin() + i, o.data.begin() + i + n), 0});
        at += std::chrono::milliseconds(f.delay_ms);
      }
      break;
    }
    case Fault::kStall:
      plan.push_back(Step{Step::kSend, now + std::chrono::milliseconds(f.delay_ms), std::move(o.data), 0});
      break;
    // No step is planned, so the item is swallowed and the link stays open.
    case Fault::kTimeout: break;
    case Fault::kReset: plan.push_back(Step{Step::kReset, now, {}, 0}); break;
    case Fault::kGarbage: plan.push_back(Step{Step::kSend, now, f.garbage, 0}); break;
    case Fault::kDisconnect: {
      size_t n = std::min(f.size, o.data.size());
      plan.push_back(Step{Step::kSend, now, Bytes(o.data.begin(), o.data.begin() + n), 0});
      plan.push_back(Step{Step::kClose, now, {}, 0});
      break;
    }
  }
}

// inet_pton takes numeric addresses only, so a host name returns false, with len left unset.
bool parse_address(const std::string& address, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

uint16_t bound_port(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int ms_until(Clock::time_point due, bool any) {
  if (!any) return -1;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
  // 2.4 ms left truncates to 2 and returns 3, so poll does not wake just short of the due time.
  return d <= 0 ? 0 : static_cast<int>(d) + 1;
}

}  // namespace sim
