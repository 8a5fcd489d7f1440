// Winsock: Windows sockets, records and error numbers over the host's
// sockets (native.h). Blocking calls wait on the layer's clock, so that
// SO_RCVTIMEO and SO_SNDTIMEO follow a test's faster clock.
#include <win/kernel/core.h>
#include <win/winsock.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "native.h"

namespace {

namespace net = winp::net;
using steady = std::chrono::steady_clock;

// Longest single host wait, so that a socket closed by another thread is
// noticed soon.
constexpr int kSliceMs = 100;
// This counts layer milliseconds: winp_connect passes it through Deadline, so the real wait
// follows the layer's clock.
constexpr DWORD kConnectTimeoutMs = 21000;

// One open socket, shared between the table in State and each call now using it. The destructor
// closes the descriptor, so it stays open until the last holder lets go. The flag and the
// time-outs are atomic because other threads may change them during a call; fd, family and type
// are set before the socket enters the table and do not change afterwards.
struct Sock {
  int fd = -1;
  int family = 0;
  int type = 0;
  std::atomic<bool> closed{false};
  std::atomic<DWORD> rcvtimeo{0};  // layer milliseconds, 0 = none
  std::atomic<DWORD> sndtimeo{0};
  ~Sock() { net::close_socket(fd); }
};

// Process-wide state. The mutex guards both the startup count and the table, whose keys are host
// descriptor numbers used as SOCKET values.
struct State {
  std::mutex mu;
  int startups = 0;
  std::unordered_map<SOCKET, std::shared_ptr<Sock>> socks;
};

// The state is allocated once and not freed, so socket calls made while static objects are being
// destroyed still find a live mutex and table.
State& st() {
  static auto* s = new State;
  return *s;
}

// Gives SOCKET_ERROR so that callers can write "return fail(...)". WSAStartup and winp_getaddrinfo
// return their error codes themselves and do not use it for that.
int fail(int e) {
  SetLastError(static_cast<DWORD>(e));
  return SOCKET_ERROR;
}

bool started() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().startups > 0;
}

// The socket behind a SOCKET; null (and the last error set) when Winsock is
// not started or the value names no open socket.
std::shared_ptr<Sock> find(SOCKET s) {
  State& g = st();
  std::lock_guard<std::mutex> lk(g.mu);
  // Tested before the lookup, so that a call after the last WSACleanup reports WSANOTINITIALISED
  // and not WSAENOTSOCK.
  if (g.startups <= 0) {
    SetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  auto it = g.socks.find(s);
  if (it == g.socks.end()) {
    SetLastError(WSAENOTSOCK);
    return nullptr;
  }
  // The copied pointer keeps the descriptor open once the lock is dropped, even if another thread
  // closes the socket during the call.
  return it->second;
}

// Marks a socket closed, wakes its waiters; the descriptor goes when the last
// call using it returns (so its number cannot be reused under a waiter).
void retire(std::shared_ptr<Sock> s) {
  // The flag must be set before the shutdown: a waiter woken by the shutdown looks at it to report
  // WSAEINTR instead of an ordinary end of data.
  s->closed = true;
  // Callers move their pointer in after taking it out of the table, so a count of 1 means nobody
  // else uses the socket and the destructor closes it on return. A higher count means a call is
  // still running and has to be woken.
  if (s.use_count() > 1) net::shutdown_socket(s->fd);
}

// A deadline in layer milliseconds (0 = none) as a real instant.
struct Deadline {
  bool none = true;
  steady::time_point at;
  // The instant is fixed once, here, so all the waits of one call share a single limit instead of
  // starting afresh each round.
  explicit Deadline(DWORD layer_ms) {
    if (layer_ms != 0) {
      none = false;
      at = winp::real_deadline(layer_ms);
    }
  }
  // The next host wait in real milliseconds; -1 once passed.
  int slice() const {
    // Even without a deadline the wait is cut into slices, so that wait_for gets to look at the
    // closed flag.
    if (none) return kSliceMs;
    // The cast drops fractions, so less than one millisecond left counts as passed. With 250 ms
    // left and full waits, the slices are 100, 100 and 50, then -1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - steady::now()).count();
    if (left <= 0) return -1;
    return static_cast<int>(std::min<long long>(left, kSliceMs));
  }
};

// Waits until the socket is ready for `events`; 0, or a Windows error
// (WSAETIMEDOUT at the deadline, WSAEINTR when it was closed meanwhile).
int wait_for(Sock& s, short events, const Deadline& d) {
  // A result of 0 from the host only means that this slice ran out, so the loop goes round until
  // the socket is ready, closed, failed or past its deadline.
  for (;;) {
    if (s.closed) return WSAEINTR;
    int ms = d.slice();
    if (ms < 0) return WSAETIMEDOUT;
    net::Wait w{s.fd, events, 0};
    int err = 0;
    int r = net::wait_ready(&w, 1, ms, &err);
    if (r < 0) return err;
    // Checked before readiness, because the shutdown in retire can itself make the socket look
    // ready.
    if (s.closed) return WSAEINTR;
    if (r > 0) return 0;
  }
}

// A Windows socket address as the host side's record.
int to_addr(const sockaddr* sa, int len, net::Addr& a) {
  if (!sa) return WSAEFAULT;
  // The family field must lie inside the caller's buffer before it is read; the full length is
  // checked once the family is known.
  if (len < static_cast<int>(sizeof(u_short))) return WSAEFAULT;
  a = net::Addr();
  if (sa->sa_family == AF_INET) {
    if (len < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = net::kV4;
    // The port is copied as it stands, in network byte order; from_addr copies it back the same
    // way.
    a.port = s->sin_port;
    std::memcpy(a.bytes, &s->sin_addr, 4);
    return 0;
  }
  if (sa->sa_family == AF_INET6) {
    if (len < static_cast<int>(sizeof(sockaddr_in6))) return WSAEFAULT;
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = net::kV6;
    a.port = s->sin6_port;
    a.flowinfo = s->sin6_flowinfo;
    std::memcpy(a.bytes, &s->sin6_addr, 16);
    a.scope_id = s->sin6_scope_id;
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

// Writes a host address into a Windows record; the size it needs.
int from_addr(const net::Addr& a, sockaddr_storage& ss) {
  // Clearing the whole record first leaves the padding and unused fields zero for the caller.
  std::memset(&ss, 0, sizeof ss);
  if (a.family == net::kV4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = a.port;
    std::memcpy(&s->sin_addr, a.bytes, 4);
    return sizeof(sockaddr_in);
  }
  if (a.family == net::kV6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = a.port;
    s->sin6_flowinfo = a.flowinfo;
    std::memcpy(&s->sin6_addr, a.bytes, 16);
    s->sin6_scope_id = a.scope_id;
    return sizeof(sockaddr_in6);
  }
  // Any other family needs 0 bytes, and recv_impl then leaves the caller's address and length
  // alone.
  return 0;
}

// An unknown family gives -1. winp_socket refuses everything up to 0, while winp_getaddrinfo
// refuses only negative values, so that it can take AF_UNSPEC.
int family_of(int af) {
  switch (af) {
    case AF_INET:
      return net::kV4;
    case AF_INET6:
      return net::kV6;
    case AF_UNSPEC:
      return net::kUnspec;
    default:
      return -1;
  }
}

// Windows reads a BOOL option from as little as one byte.
bool read_bool(const char* v, int len, int* out) {
  if (!v || len < 1) return false;
  // With a full int all of its bytes count; with one to three bytes only the first does. The value
  // 256, stored as 00 01 00 00, is true at length 4 but false at length 1.
  if (len >= static_cast<int>(sizeof(int))) {
    int x;
    std::memcpy(&x, v, sizeof x);
    *out = x != 0;
  } else {
    *out = v[0] != 0;
  }
  return true;
}

// Needs a whole int and ignores any bytes beyond it. The copy by memcpy allows for an option
// buffer that is not aligned.
bool read_int(const char* v, int len, int* out) {
  if (!v || len < static_cast<int>(sizeof(int))) return false;
  std::memcpy(out, v, sizeof(int));
  return true;
}

// Seconds of a linger time-out on the layer's clock, in real seconds.
int linger_seconds(u_short s) {
  // Zero stays zero, since lingering for 0 seconds means an abrupt close and not a short wait.
  if (s == 0) return 0;
  double real = static_cast<double>(s) / winp::clock_scale();
  int r = static_cast<int>(real);
  // Rounds up, so that a time-out above zero cannot turn into the abrupt close. At a clock scale
  // of 10, 5 seconds become 0.5 and then 1; at a scale of 20, 30 seconds become 1.5 and then 2.
  return r < real ? r + 1 : std::max(r, 1);
}

// Shared body of winp_recv and winp_recvfrom. It tries the host first and waits only when the host
// would block, so data already there is returned without a wait, whatever the time-out.
int recv_impl(SOCKET so, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return fail(WSAEFAULT);
  if (from && (!fromlen || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) return fail(WSAEFAULT);
  // MSG_WAITALL is carried out by the loop below and kept out of the host flags, so that waiting
  // stays in wait_for with its deadline and closed check. On sockets other than streams it has no
  // effect.
  bool wait_all = (flags & MSG_WAITALL) != 0 && s->type == SOCK_STREAM;
  int host_flags = flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
  // The time-out is read once and covers the whole call, including every round of MSG_WAITALL; a
  // later SO_RCVTIMEO affects only later calls.
  Deadline d(s->rcvtimeo.load());
  int got = 0;
  for (;;) {
    net::Addr peer;
    bool truncated = false;
    int err = 0;
    long n = net::recv_some(s->fd, buf + got, static_cast<size_t>(len - got), host_flags,
                            from ? &peer : nullptr, &truncated, &err);
    if (n >= 0) {
      // The shutdown in retire makes a stream read return 0 bytes; without this check the caller
      // would take its own close for the peer's orderly end.
      if (s->closed) return fail(WSAEINTR);
      if (from) {
        sockaddr_storage ss;
        int need = from_addr(peer, ss);
        if (need > *fromlen) return fail(WSAEFAULT);
        if (need > 0) {
          std::memcpy(from, &ss, static_cast<size_t>(need));
          *fromlen = need;
        }
      }
      // Comes after the address is stored, so the caller learns the sender even of a datagram that
      // did not fit.
      if (truncated) return fail(WSAEMSGSIZE);
      got += static_cast<int>(n);
      // With MSG_WAITALL and a length of 10, pieces of 4 and 6 bytes give one result of 10. If the
      // stream ends after the first piece, the result is 4. Without the flag the first piece is
      // returned at once.
      if (!wait_all || n == 0 || got == len) return got;
      continue;
    }
    if (err != WSAEWOULDBLOCK) return fail(err);
    int w = wait_for(*s, net::kReadable, d);
    if (w != 0) return fail(w);
  }
}

// Shared body of winp_send and winp_sendto. The loop tests its condition last, so a zero-length
// send still reaches the host once and an empty datagram can go out.
int send_impl(SOCKET so, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return fail(WSAEFAULT);
  net::Addr dest;
  // A connected stream ignores the address, as Windows does.
  if (s->type == SOCK_STREAM) to = nullptr;
  if (to) {
    int e = to_addr(to, tolen, dest);
    if (e != 0) return fail(e);
  }
  int host_flags = flags & (MSG_OOB | MSG_DONTROUTE);
  // One deadline covers the entire send, however many pieces the host takes it in.
  Deadline d(s->sndtimeo.load());
  int sent = 0;
  // A blocking stream send returns once everything is handed over.
  do {
    int err = 0;
    long n = net::send_some(s->fd, buf + sent, static_cast<size_t>(len - sent), host_flags,
                            to ? &dest : nullptr, &err);
    if (n >= 0) {
      // A datagram goes out in one call, so there is no remainder to send. For a stream the loop
      // goes on from the first byte not yet taken: of 100 bytes with 60 accepted, the next round
      // offers 40.
      if (s->type != SOCK_STREAM) return static_cast<int>(n);
      sent += static_cast<int>(n);
      continue;
    }
    if (err != WSAEWOULDBLOCK) return fail(err);
    int w = wait_for(*s, net::kWritable, d);
    if (w != 0) return fail(w);
  } while (sent < len);
  return sent;
}

}  // namespace

extern "C" {

int WSAStartup(WORD version, LPWSADATA data) {
  // Versions 1.0 to 2.2 are offered; a higher request gets 2.2.
  BYTE major = LOBYTE(version), minor = HIBYTE(version);
  if (major < 1) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  // A request for 1.1 or 2.0 is granted as asked, while 2.2, 2.3 and 3.0 all get 2.2.
  WORD got = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : version;
  std::memset(data, 0, sizeof *data);
  data->wVersion = got;
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  // Counted only after the checks have passed, so a failed startup must not be matched by a
  // WSACleanup.
  std::lock_guard<std::mutex> lk(st().mu);
  ++st().startups;
  return 0;
}

int WSACleanup(void) {
  // Filled under the lock but emptied after it is released, so that the host's shutdown and close
  // calls do not hold up other threads.
  std::vector<std::shared_ptr<Sock>> left;
  {
    State& g = st();
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.startups <= 0) return fail(WSANOTINITIALISED);
    // The last cleanup of the process closes the sockets still open.
    if (--g.startups == 0) {
      for (auto& kv : g.socks) left.push_back(kv.second);
      // Dropping the table's references leaves the vector as the only holder besides running
      // calls, which the use count in retire depends on.
      g.socks.clear();
    }
  }
  for (auto& s : left) retire(std::move(s));
  return 0;
}

// Winsock and the rest of the layer share one last-error value, so any later call that sets it
// replaces the socket error.
int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET winp_socket(int af, int type, int protocol) {
  if (!started()) {
    SetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  int fam = family_of(af);
  // AF_UNSPEC is refused here too, as a socket needs a definite family.
  if (fam <= 0) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW) {
    SetLastError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int err = 0;
  int fd = net::open_socket(fam, type, protocol, &err);
  if (fd < 0) {
    SetLastError(static_cast<DWORD>(err));
    return INVALID_SOCKET;
  }
  auto s = std::make_shared<Sock>();
  s->fd = fd;
  s->family = af;
  s->type = type;
  std::lock_guard<std::mutex> lk(st().mu);
  // The descriptor number serves as the SOCKET value. It cannot clash with an open entry, because
  // a socket leaves the table before its descriptor is closed and the number becomes free.
  st().socks[static_cast<SOCKET>(fd)] = std::move(s);
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET so) {
  std::shared_ptr<Sock> s;
  {
    State& g = st();
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.startups <= 0) return fail(WSANOTINITIALISED);
    auto it = g.socks.find(so);
    if (it == g.socks.end()) return fail(WSAENOTSOCK);
    // Taking the entry out under the lock means that of two threads closing the same socket only
    // one retires it; the other gets WSAENOTSOCK.
    s = std::move(it->second);
    g.socks.erase(it);
  }
  retire(std::move(s));
  return 0;
}

int winp_bind(SOCKET so, const sockaddr* name, int namelen) {
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  net::Addr a;
  int e = to_addr(name, namelen, a);
  if (e != 0) return fail(e);
  // to_addr yields only IPv4 or IPv6, so this one comparison catches a mismatch in either
  // direction.
  if ((a.family == net::kV4) != (s->family == AF_INET)) return fail(WSAEAFNOSUPPORT);
  int err = 0;
  if (net::bind_socket(s->fd, a, &err) != 0) return fail(err);
  return 0;
}

int winp_connect(SOCKET so, const sockaddr* name, int namelen) {
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  net::Addr a;
  int e = to_addr(name, namelen, a);
  if (e != 0) return fail(e);
  if ((a.family == net::kV4) != (s->family == AF_INET)) return fail(WSAEAFNOSUPPORT);
  int err = 0;
  int r = net::start_connect(s->fd, a, &err);
  if (r < 0) return fail(err);
  // A result of 1 means the connection is still being made; any other value that is not negative
  // means it is already complete.
  if (r == 1) {
    // Windows gives up on an unanswered connection after about 21 seconds
    // (its SYN retries); no socket option changes that.
    int w = wait_for(*s, net::kWritable, Deadline(kConnectTimeoutMs));
    if (w != 0) return fail(w);
    // Becoming writable only shows that the attempt has ended. Whether it succeeded has to be
    // asked for separately.
    if (net::connect_result(s->fd, &err) != 0) return fail(err);
  }
  return 0;
}

int winp_send(SOCKET s, const char* buf, int len, int flags) {
  return send_impl(s, buf, len, flags, nullptr, 0);
}

int winp_recv(SOCKET s, char* buf, int len, int flags) {
  return recv_impl(s, buf, len, flags, nullptr, nullptr);
}

int winp_shutdown(SOCKET so, int how) {
  if (!started()) return fail(WSANOTINITIALISED);
  // The range test works because SD_RECEIVE, SD_SEND and SD_BOTH are 0, 1 and 2.
  if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  if (!net::shutdown_half(s->fd, how)) return fail(WSAENOTCONN);
  return 0;
}

int winp_sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  return send_impl(s, buf, len, flags, to, tolen);
}

int winp_recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return recv_impl(s, buf, len, flags, from, fromlen);
}

int __WSAFDIsSet(SOCKET s, fd_set* set) {
  if (!set) return 0;
  // The second bound keeps the scan inside the array even if the count is too large.
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

// The first argument is ignored, as on Windows, where a set is a counted array of sockets. The
// three sets are flattened into one list for the host and rewritten from its answers; a call that
// fails leaves them as they were.
int winp_select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  if (!started()) return fail(WSANOTINITIALISED);
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  const short want[3] = {net::kReadable, net::kWritable, net::kPriority};
  std::vector<net::Wait> waits;
  // Holds each socket for the length of the wait, so its descriptor stays valid. It also raises
  // the use count, so that retire shuts a closed socket down and wakes the wait.
  std::vector<std::shared_ptr<Sock>> held;
  std::vector<std::pair<int, u_int>> where;  // set and slot of each wait
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (sets[k]->fd_count > FD_SETSIZE) return fail(WSAEINVAL);
    for (u_int i = 0; i < sets[k]->fd_count; ++i) {
      auto s = find(sets[k]->fd_array[i]);
      // One bad socket fails the whole call; find has already set the error.
      if (!s) return SOCKET_ERROR;
      waits.push_back(net::Wait{s->fd, want[k], 0});
      where.emplace_back(k, i);
      held.push_back(std::move(s));
    }
  }
  // As on Windows, a select without sockets is an error and cannot serve as a sleep.
  if (waits.empty()) return fail(WSAEINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return fail(WSAEINVAL);
  int err = 0;
  int r;
  if (timeout) {
    uint64_t layer_ms =
        static_cast<uint64_t>(timeout->tv_sec) * 1000u + static_cast<uint64_t>(timeout->tv_usec) / 1000u;
    auto at = winp::real_deadline(layer_ms);
    for (;;) {
      // The time left is taken before the wait, so even a zero time-out polls the host once. Parts
      // of a millisecond are dropped: 1 s and 500999 us make 1500 layer milliseconds.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - steady::now()).count();
      r = net::wait_ready(waits.data(), waits.size(), static_cast<int>(std::max<long long>(left, 0)), &err);
      // An empty result with time left over means the wait ended early, so the loop waits for the
      // rest.
      if (r != 0 || left <= 0) break;
    }
  } else {
    do {
      r = net::wait_ready(waits.data(), waits.size(), -1, &err);
    } while (r == 0);
  }
  if (r < 0) return fail(err);
  // Readable covers a closed or failed connection too, as Windows reports it.
  std::vector<SOCKET> ready[3];
  int count = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    short re = waits[i].revents;
    int k = where[i].first;
    bool on = false;
    if (k == 0) on = (re & (net::kReadable | net::kHangUp | net::kError)) != 0;
    // A connection attempt that failed is not reported as writable, even if the host marks it so.
    if (k == 1) on = (re & net::kWritable) != 0 && !(re & net::kError);
    if (k == 2) on = (re & net::kPriority) != 0;
    if (on) {
      // The SOCKET is read back from the caller's set, so no set may be rewritten until all the
      // answers are sorted.
      ready[k].push_back(sets[k]->fd_array[where[i].second]);
      // Counts entries, not sockets: one that is both readable and writable adds 2.
      ++count;
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // After a time-out nothing is ready, so every set given ends up empty.
    sets[k]->fd_count = static_cast<u_int>(ready[k].size());
    std::copy(ready[k].begin(), ready[k].end(), sets[k]->fd_array);
  }
  return count;
}

int winp_setsockopt(SOCKET so, int level, int optname, const char* optval, int optlen) {
  auto s = find(so);
  if (!s) return SOCKET_ERROR;
  if (!optval || optlen < 0) return fail(WSAEFAULT);
  int err = 0;
  // Boolean options also go to the host as a full int, whatever size the caller used.
  int b = 0;
  auto set_int = [&](net::Opt o) -> int {
    if (!read_int(optval, optlen, &b)) return fail(WSAEFAULT);
    if (net::set_option(s->fd, o, &b, sizeof b, &err) != 0) return fail(err);
    return 0;
  };
  auto set_bool = [&](net::Opt o) -> int {
    if (!read_bool(optval, optlen, &b)) return fail(WSAEFAULT);
    if (net::set_option(s->fd, o, &b, sizeof b, &err) != 0) return fail(err);
    return 0;
  };
  // Hands the host exactly the given size and ignores extra bytes. An option the host does not
  // know is reported as WSAEINVAL here, unlike in the two helpers above.
  auto set_raw = [&](net::Opt o, int size) -> int {
    if (optlen < size) return fail(WSAEFAULT);
    if (net::set_option(s->fd, o, optval, static_cast<size_t>(size), &err) != 0)
      return fail(err == WSAENOPROTOOPT ? WSAEINVAL : err);
    return 0;
  };
  switch (level) {
    case SOL_SOCKET:
      switch (optname) {
        case SO_RCVTIMEO:
        case SO_SNDTIMEO: {
          DWORD ms;
          if (optlen < static_cast<int>(sizeof ms)) return fail(WSAEFAULT);
          // The time-outs are only stored, not passed to the host, since recv_impl and send_impl
          // do their own waiting on the layer's clock. Zero means no limit.
          std::memcpy(&ms, optval, sizeof ms);
          (optname == SO_RCVTIMEO ? s->rcvtimeo : s->sndtimeo) = ms;
          return 0;
        }
        case SO_LINGER: {
          LINGER lg;
          if (optlen < static_cast<int>(sizeof lg)) return fail(WSAEFAULT);
          std::memcpy(&lg, optval, sizeof lg);
          // The host option takes two ints, on or off and the seconds, with the seconds converted
          // from the layer's clock.
          int two[2] = {lg.l_onoff != 0, linger_seconds(lg.l_linger)};
          if (net::set_option(s->fd, net::Opt::Linger, two, sizeof two, &err) != 0) return fail(err);
          return 0;
        }
        case SO_DONTLINGER: {
          if (!read_bool(optval, optlen, &b)) return fail(WSAEFAULT);
          // The sense is reversed: a true SO_DONTLINGER gives {0, 0}, lingering off.
          int two[2] = {!b, 0};
          if (net::set_option(s->fd, net::Opt::Linger, two, sizeof two, &err) != 0) return fail(err);
          return 0;
        }
        case SO_BROADCAST:
          return set_bool(net::Opt::Broadcast);
        case SO_REUSEADDR:
          return set_bool(net::Opt::ReuseAddr);
        case SO_KEEPALIVE:
          return set_bool(net::Opt::KeepAlive);
        case SO_DONTROUTE:
          return set_bool(net::Opt::DontRoute);
        case SO_OOBINLINE:
          return set_bool(net::Opt::OobInline);
        case SO_SNDBUF:
          return set_int(net::Opt::SndBuf);
        case SO_RCVBUF:
          return set_int(net::Opt::RcvBuf);
        default:
          return fail(WSAENOPROTOOPT);
      }
    case IPPROTO_TCP:
      if (s->type != SOCK_STREAM) return fail(WSAENOPROTOOPT);
      if (optname == TCP_NODELAY) return set_bool(net::Opt::NoDelay);
      return fail(WSAENOPROTOOPT);
    case IPPROTO_IP:
      // IPv4 options on a socket of another family give WSAEINVAL, and an unknown option name
      // gives WSAENOPROTOOPT. The IPv6 level follows the same rule.
      if (s->family != AF_INET) return fail(WSAEINVAL);
      switch (optname) {
        case IP_TTL:
          return set_int(net::Opt::Ttl);
        case IP_MULTICAST_IF:
          return set_raw(net::Opt::McastIf4, 4);
        case IP_MULTICAST_TTL:
          return set_int(net::Opt::McastTtl4);
        case IP_MULTICAST_LOOP:
          return set_bool(net::Opt::McastLoop4);
        case IP_ADD_MEMBERSHIP:
          return set_raw(net::Opt::AddMembership4, sizeof(IP_MREQ));
        case IP_DROP_MEMBERSHIP:
          return set_raw(net::Opt::DropMembership4, sizeof(IP_MREQ));
        default:
          return fail(WSAENOPROTOOPT);
      }
    case IPPROTO_IPV6:
      if (s->family != AF_INET6) return fail(WSAEINVAL);
      switch (optname) {
        case IPV6_UNICAST_HOPS:
          return set_int(net::Opt::UnicastHops6);
        case IPV6_MULTICAST_IF:
          return set_int(net::Opt::McastIf6);
        case IPV6_MULTICAST_HOPS:
          return set_int(net::Opt::McastHops6);
        case IPV6_MULTICAST_LOOP:
          return set_bool(net::Opt::McastLoop6);
        case IPV6_ADD_MEMBERSHIP:
          return set_raw(net::Opt::Join6, sizeof(IPV6_MREQ));
        case IPV6_DROP_MEMBERSHIP:
          return set_raw(net::Opt::Leave6, sizeof(IPV6_MREQ));
        case IPV6_V6ONLY:
          return set_bool(net::Opt::V6Only);
        default:
          return fail(WSAENOPROTOOPT);
      }
    default:
      return fail(WSAEINVAL);
  }
}

int winp_getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
  // getaddrinfo gives its error as the result and as the last error.
  auto failed = [](int e) {
    SetLastError(static_cast<DWORD>(e));
    return e;
  };
  // Checked before the output is cleared; from there on each failure leaves the caller with a null
  // list.
  if (!result) return failed(WSAEINVAL);
  *result = nullptr;
  if (!started()) return failed(WSANOTINITIALISED);
  if (!node && !service) return failed(WSAHOST_NOT_FOUND);
  int af = hints ? hints->ai_family : AF_UNSPEC;
  int socktype = hints ? hints->ai_socktype : 0;
  int protocol = hints ? hints->ai_protocol : 0;
  int flags = hints ? hints->ai_flags : 0;
  int fam = family_of(af);
  if (fam < 0) return failed(WSAEAFNOSUPPORT);
  std::vector<net::Resolved> found;
  int r = net::resolve(node, service, fam, socktype, protocol, flags, found);
  if (r != 0) return failed(r);
  // Without a socket type Windows gives each address once, with type and
  // protocol 0; the host gives one entry per type.
  if (socktype == 0 && protocol == 0) {
    std::vector<net::Resolved> once;
    for (auto& f : found) {
      bool dup = std::any_of(once.begin(), once.end(), [&](const net::Resolved& o) {
        return o.addr.family == f.addr.family && o.addr.port == f.addr.port &&
               std::memcmp(o.addr.bytes, f.addr.bytes, 16) == 0;
      });
      if (!dup) {
        once.push_back(f);
        once.back().socktype = 0;
        once.back().protocol = 0;
      }
    }
    found.swap(once);
  }
  // The tail points at the link to fill next, at first the head itself, so the first entry needs
  // no special case.
  PADDRINFOA head = nullptr, *tail = &head;
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& f = found[i];
    std::string canon = (i == 0 && (flags & AI_CANONNAME)) ? f.canon : std::string();
    // Entry, address and name share one block, so a single free releases all three. A canonical
    // name of 4 characters adds 5 bytes, with its terminator.
    size_t size = sizeof(ADDRINFOA) + sizeof(sockaddr_storage) + (canon.empty() ? 0 : canon.size() + 1);
    // Zeroed memory leaves ai_next null, so the list is properly ended at every step and can be
    // freed midway when a later allocation fails.
    auto* ai = static_cast<PADDRINFOA>(std::calloc(1, size));
    if (!ai) {
      winp_freeaddrinfo(head);
      return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    auto* ss = reinterpret_cast<sockaddr_storage*>(ai + 1);
    int len = from_addr(f.addr, *ss);
    ai->ai_family = f.family == net::kV4 ? AF_INET : AF_INET6;
    ai->ai_socktype = f.socktype;
    ai->ai_protocol = f.protocol;
    ai->ai_addrlen = static_cast<size_t>(len);
    ai->ai_addr = reinterpret_cast<sockaddr*>(ss);
    if (!canon.empty()) {
      ai->ai_canonname = reinterpret_cast<char*>(ss + 1);
      std::memcpy(ai->ai_canonname, canon.c_str(), canon.size() + 1);
    }
    *tail = ai;
    tail = &ai->ai_next;
  }
  *result = head;
  SetLastError(0);
  return 0;
}

void winp_freeaddrinfo(PADDRINFOA ai) {
  while (ai) {
    // The link must be read before the block that holds it is freed. A null list is accepted and
    // does nothing.
    PADDRINFOA next = ai->ai_next;
    std::free(ai);
    ai = next;
  }
}

hostent* winp_gethostbyname(const char* name) {
  // One record per thread, overwritten by the thread's next call.
  struct Record {
    // The hostent only points into the other members, so they have to live as long as the record
    // does.
    hostent h{};
    std::string name;
    std::vector<in_addr> addrs;
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
  };
  thread_local Record rec;
  if (!started()) {
    SetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  if (!name) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  std::vector<net::Resolved> found;
  // Asking for one socket type keeps the host from repeating each address per type; duplicates
  // that still occur are dropped below.
  int r = net::resolve(name, nullptr, net::kV4, SOCK_STREAM, 0, AI_CANONNAME, found);
  if (r != 0) {
    SetLastError(static_cast<DWORD>(r));
    return nullptr;
  }
  rec.name = found[0].canon.empty() ? std::string(name) : found[0].canon;
  rec.addrs.clear();
  for (const auto& f : found) {
    in_addr a;
    std::memcpy(&a, f.addr.bytes, 4);
    bool dup = std::any_of(rec.addrs.begin(), rec.addrs.end(),
                           [&](const in_addr& o) { return o.s_addr == a.s_addr; });
    if (!dup) rec.addrs.push_back(a);
  }
  rec.list.clear();
  // The pointers are taken only after the last address is added, because a growing vector may move
  // its elements.
  for (auto& a : rec.addrs) rec.list.push_back(reinterpret_cast<char*>(&a));
  rec.list.push_back(nullptr);
  // Set again on each call, since assigning the name or refilling the list may have moved their
  // storage.
  rec.h.h_name = rec.name.data();
  rec.h.h_aliases = rec.aliases;
  rec.h.h_addrtype = AF_INET;
  rec.h.h_length = 4;
  rec.h.h_addr_list = rec.list.data();
  return &rec.h;
}

unsigned long winp_inet_addr(const char* cp) {
  uint32_t v;
  if (!cp || !*cp || !net::parse_ipv4(cp, &v)) return INADDR_NONE;
  return v;
}

char* winp_inet_ntoa(in_addr in) {
  thread_local char buf[16];
  const auto& b = in.S_un.S_un_b;
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
  return buf;
}

}  // extern "C"
