/*
 * Moves bytes between sockets and a Peer, over TCP connections or UDP datagrams. Each transport
 * runs one thread that takes what the peer has queued, turns it into timed steps, sends the due
 * ones, then polls until a socket, a due time or a wake-up calls, and delivers what arrived. The
 * connections and plans belong to that thread alone; other threads reach it through LoopState,
 * under its mutex or its atomic stop flag. start must succeed before stop has anything to do, and
 * stop joins the thread before it closes the socket.
 */
#include "sim/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

#include "loop.h"

namespace sim {
namespace {

// Used only by the listener's thread. An fd of -1 marks an ended connection, which stays in the
// list until the next clean-up in run.
struct Conn {
  int fd = -1;
  std::string channel;
  Bytes pending;  // received bytes the framer has not cut yet
  std::deque<Step> plan;
  // Set when the socket's send buffer is full; poll then also waits for POLLOUT.
  bool want_write = false;
};

void close_conn(Conn& c, bool reset) {
  if (c.fd < 0) return;
  if (reset) {
    // Linger on with zero seconds makes close send a reset and discard unsent data, in place of an
    // orderly end.
    linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    ::shutdown(c.fd, SHUT_RDWR);
  }
  ::close(c.fd);
  c.fd = -1;
  // Clearing the plan destroys its steps, so a caller must not use a reference to one after this
  // call.
  c.plan.clear();
}

// Sends the due steps; false when the connection ended.
bool run_plan(Conn& c) {
  c.want_write = false;
  while (!c.plan.empty()) {
    Step& s = c.plan.front();
    // Due times do not decrease along the plan, so the steps behind this one can wait as well.
    if (s.due > Clock::now()) return true;
    if (s.kind != Step::kSend) {
      close_conn(c, s.kind == Step::kReset);
      return false;
    }
    while (s.offset < s.data.size()) {
      ssize_t n =
          ::send(c.fd, s.data.data() + s.offset, s.data.size() - s.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // offset keeps what has already gone out, so the next call resumes in the middle of this
        // step.
        c.want_write = true;
        return true;
      }
      if (n < 0) {
        close_conn(c, false);
        return false;
      }
      s.offset += static_cast<size_t>(n);
    }
    c.plan.pop_front();
  }
  return true;
}

// Without a framer each received chunk is one message. With one, bytes collect in pending and the
// framer gives the length of the first frame, so one read may yield several frames or none.
void deliver_stream(Peer& peer, Conn& c, const uint8_t* data, size_t n) {
  Framer framer = peer.framer();
  if (!framer) {
    peer.deliver(c.channel, Bytes(data, data + n));
    return;
  }
  c.pending.insert(c.pending.end(), data, data + n);
  for (;;) {
    size_t len = framer(c.pending);
    // 0 means the length is not known yet; a larger value than is held, such as 8 with 5 bytes
    // pending, means the frame is incomplete. Both wait for more data.
    if (len == 0 || len > c.pending.size()) return;
    Bytes frame(c.pending.begin(), c.pending.begin() + static_cast<long>(len));
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(len));
    peer.deliver(c.channel, std::move(frame));
  }
}

}  // namespace

// ---- TCP ----

TcpListener::TcpListener(Peer& peer, std::string address, uint16_t port)
    : peer_(peer), address_(std::move(address)), port_(port), st_(std::make_shared<LoopState>()) {}

TcpListener::~TcpListener() { stop(); }

bool TcpListener::start(std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_address(address_, port_, ss, len)) {
    if (error) *error = "not a numeric address: " + address_;
    return false;
  }
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    if (error)
      *error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // With port 0 the system picks one; the real number is stored before the thread starts.
  port_ = bound_port(listen_fd_);
  std::shared_ptr<LoopState> st = st_;
  // Peer::wake calls copies of the callbacks without its lock, so this one may still run after
  // remove_wakeup. Holding st instead of this keeps the eventfd open for it.
  wake_id_ = peer_.add_wakeup([st] { st->wake(); });
  thread_ = std::thread([this] { run(); });
  return true;
}

// Does nothing before a successful start or on a second call. The wake-up is needed because the
// thread may sleep in poll with no timeout, and the descriptor is closed only after the join since
// run uses it until then.
void TcpListener::stop() {
  if (!thread_.joinable()) return;
  st_->stop = true;
  st_->wake();
  thread_.join();
  peer_.remove_wakeup(wake_id_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

// Reaches connections accepted from now on; run copies it into each new plan.
void TcpListener::set_greeting(Bytes greeting) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->greeting = std::move(greeting);
}

// Counts connections accepted since the start, including those that have ended.
size_t TcpListener::accepted() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->accepted;
}

bool TcpListener::wait_accepted(size_t n, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (accepted() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Checked once more after the deadline, so a timeout of 0 still gives a true answer when enough
  // have come.
  return accepted() >= n;
}

// Only leaves a request; the thread closes the connections on its next pass.
void TcpListener::close_all() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->close_all = true;
  }
  st_->wake();
}

void TcpListener::run() {
  std::list<Conn> conns;
  size_t counter = 0;
  std::vector<uint8_t> buf(65536);
  while (!st_->stop) {
    bool drop_all = false;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // Read and cleared under one lock, so each request is acted on once and a later one is kept
      // for the next pass.
      drop_all = st_->close_all;
      st_->close_all = false;
    }
    // What was queued before the close still goes out first.
    if (drop_all)
      for (Conn& c : conns) {
        while (std::optional<Outgoing> o = peer_.take(c.channel)) plan_item(std::move(*o), c.plan);
        // Due together with the last planned step, so the close follows stalled data instead of
        // cutting it off.
        c.plan.push_back(Step{Step::kClose, c.plan.empty() ? Clock::now() : c.plan.back().due, {}, 0});
      }
    bool any_due = false;
    Clock::time_point next = Clock::time_point::max();
    for (Conn& c : conns) {
      if (c.fd < 0) continue;
      while (std::optional<Outgoing> o = peer_.take(c.channel)) plan_item(std::move(*o), c.plan);
      run_plan(c);
      // A connection waiting for POLLOUT is left out: its first step is already due, so counting
      // it would give a timeout of 0 and a busy loop.
      if (c.fd >= 0 && !c.plan.empty() && !c.want_write) {
        any_due = true;
        next = std::min(next, c.plan.front().due);
      }
    }
    conns.remove_if([](const Conn& c) { return c.fd < 0; });

    std::vector<pollfd> fds;
    // Slot 0 is the eventfd, slot 1 the listener, and the connections follow from slot 2 in list
    // order, which the read loop below depends on.
    fds.push_back({st_->fd, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (Conn& c : conns) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.want_write ? POLLOUT : 0)), 0});
    int rc = ::poll(fds.data(), fds.size(), ms_until(next, any_due));
    if (rc < 0 && errno != EINTR) break;
    // Drained before the next pass takes queued items. Peers queue first and wake afterwards, so a
    // later item leaves the eventfd readable again and is not slept through.
    if (fds[0].revents) st_->drain();
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Turns off Nagle's algorithm, so the small pieces of a short fault are not held back and
        // merged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.fd = fd;
        // Channels are tcp1, tcp2 and so on; a number is not reused while this thread runs.
        c.channel = "tcp" + std::to_string(++counter);
        std::lock_guard<std::mutex> lk(st_->mu);
        if (!st_->greeting.empty()) c.plan.push_back(Step{Step::kSend, Clock::now(), st_->greeting, 0});
        conns.push_back(std::move(c));
        ++st_->accepted;
      }
    }
    size_t i = 2;
    for (Conn& c : conns) {
      // Connections accepted in this pass sit at the end of the list and have no pollfd yet.
      if (i >= fds.size()) break;
      pollfd& p = fds[i++];
      if (p.fd != c.fd || c.fd < 0) continue;
      // Hang-ups and errors are read too, since recv first hands over remaining data and then
      // reports the end.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          deliver_stream(peer_, c, buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close_conn(c, false);
        }
      }
    }
  }
  for (Conn& c : conns) close_conn(c, false);
}

// ---- UDP ----

UdpPeer::UdpPeer(Peer& peer, std::string address, uint16_t port)
    : peer_(peer), address_(std::move(address)), port_(port), st_(std::make_shared<LoopState>()) {}

UdpPeer::~UdpPeer() { stop(); }

bool UdpPeer::start(std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_address(address_, port_, ss, len)) {
    if (error) *error = "not a numeric address: " + address_;
    return false;
  }
  fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd_ >= 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (error) *error = "cannot bind " + address_ + ":" + std::to_string(port_) + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = bound_port(fd_);
  std::shared_ptr<LoopState> st = st_;
  wake_id_ = peer_.add_wakeup([st] { st->wake(); });
  thread_ = std::thread([this] { run(); });
  return true;
}

void UdpPeer::stop() {
  if (!thread_.joinable()) return;
  st_->stop = true;
  st_->wake();
  thread_.join();
  peer_.remove_wakeup(wake_id_);
  ::close(fd_);
  fd_ = -1;
}

// Works only after a successful start. The port is irrelevant to a membership, hence 0, and the
// interface is left to the system.
bool UdpPeer::join_group(const std::string& group) {
  sockaddr_storage ss;
  socklen_t len;
  if (fd_ < 0 || !parse_address(group, 0, ss, len)) return false;
  if (ss.ss_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  ipv6_mreq m{};
  m.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
  m.ipv6mr_interface = 0;
  return ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
}

// Sends nothing itself: it sets where queued items go until the next received datagram replaces
// the target.
bool UdpPeer::send_to(const std::string& address, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!parse_address(address, port, ss, len)) return false;
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->target = ss;
  st_->target_len = len;
  return true;
}

void UdpPeer::run() {
  std::deque<Step> plan;
  std::vector<uint8_t> buf(65536);
  while (!st_->stop) {
    while (std::optional<Outgoing> o = peer_.take("udp")) plan_item(std::move(*o), plan);
    sockaddr_storage target;
    socklen_t target_len;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      target = st_->target;
      target_len = st_->target_len;
    }
    // Each step is one datagram; a stream's close and reset mean nothing here.
    while (!plan.empty() && plan.front().due <= Clock::now()) {
      Step& s = plan.front();
      // A target_len of 0 means no target is known; the step is still popped, so its data is
      // dropped.
      if (s.kind == Step::kSend && target_len)
        ::sendto(fd_, s.data.data(), s.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target),
                 target_len);
      plan.pop_front();
    }
    pollfd fds[2] = {{st_->fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    int rc =
        ::poll(fds, 2, ms_until(plan.empty() ? Clock::time_point::max() : plan.front().due, !plan.empty()));
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents) st_->drain();
    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (n < 0) break;
        {
          std::lock_guard<std::mutex> lk(st_->mu);
          // The latest sender becomes the target for what is sent from the next pass on.
          st_->target = from;
          st_->target_len = from_len;
        }
        // A datagram of zero length is delivered too, as an empty message.
        peer_.deliver("udp", Bytes(buf.data(), buf.data() + n));
      }
    }
  }
}

}  // namespace sim
