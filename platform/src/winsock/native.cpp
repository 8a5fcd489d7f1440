// The host side of Winsock: BSD sockets, with errno turned into Windows numbers.
#include "native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win/types.h>

#include <cerrno>
#include <cstring>

namespace winp::net {
namespace {

// Fills ss from a and returns the length of the record actually used, which bind, connect and
// sendto need along with the pointer. Any family other than kV4 takes the IPv6 branch, so the
// family must be set before the call.
socklen_t to_host(const Addr& a, sockaddr_storage& ss) {
  // Clears the whole storage first, so padding such as sin_zero never carries stack contents to
  // the kernel.
  std::memset(&ss, 0, sizeof ss);
  if (a.family == kV4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    // No htons here: Addr keeps ports in network order, so port 80 is already stored as the bytes
    // 00 50. Swapping again would address the wrong port.
    s->sin_port = a.port;
    std::memcpy(&s->sin_addr, a.bytes, 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = a.port;
  s->sin6_flowinfo = a.flowinfo;
  std::memcpy(&s->sin6_addr, a.bytes, 16);
  s->sin6_scope_id = a.scope_id;
  return sizeof(sockaddr_in6);
}

// The reverse of to_host. The reset comes first, so an IPv4 result has zero flowinfo, scope and
// trailing bytes, and a family that is neither IPv4 nor IPv6 leaves the address as kUnspec.
void from_host(const sockaddr* sa, Addr& a) {
  a = Addr();
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = kV4;
    a.port = s->sin_port;
    std::memcpy(a.bytes, &s->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = kV6;
    a.port = s->sin6_port;
    a.flowinfo = s->sin6_flowinfo;
    std::memcpy(a.bytes, &s->sin6_addr, 16);
    a.scope_id = s->sin6_scope_id;
  }
}

// The layer's family numbers are 4 and 6, not the host's AF_ values, so they must pass through
// here before any socket call. Anything else becomes AF_UNSPEC.
int host_family(int f) { return f == kV4 ? AF_INET : f == kV6 ? AF_INET6 : AF_UNSPEC; }

// Translates bit by bit and drops unknown bits: 0x3 gives MSG_OOB | MSG_PEEK, while a stray 0x8
// has no effect.
int host_msg_flags(int f) {
  int out = 0;
  if (f & kMsgOob) out |= MSG_OOB;
  if (f & kMsgPeek) out |= MSG_PEEK;
  if (f & kMsgDontRoute) out |= MSG_DONTROUTE;
  return out;
}

// Returns -1 so that callers can store the error and leave in a single return statement.
int fail(int* err, int e) {
  *err = e;
  return -1;
}

}  // namespace

// Takes the errno value as an argument so that it also serves codes obtained elsewhere, such as
// SO_ERROR in connect_result. Callers passing errno must do so before another call can overwrite
// it. Several host codes share one Windows number, so the mapping can't be reversed.
int wsa_from_errno(int e) {
  switch (e) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    // A non-blocking connect under way is WSAEWOULDBLOCK in Winsock. start_connect catches this
    // errno itself and returns 1 before it would get here.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // EPIPE shows up as an error code because send_some suppresses SIGPIPE; Winsock has no
    // broken-pipe number, so it counts as a reset.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAENETDOWN;
  }
}

int open_socket(int family, int type, int protocol, int* err) {
  // Both flags are set atomically with creation, so no other thread can fork and exec in between
  // and leak the descriptor. Type and protocol go to the host unchanged.
  int fd = ::socket(host_family(family), type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(err, wsa_from_errno(errno));
  if (family == kV6) {
    // Windows keeps IPv6 sockets off IPv4 traffic unless asked.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return fd;
}

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

// Leaves the descriptor open, so its number can't be reused while another thread is still waking
// up with it; close_socket has to follow.
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool shutdown_half(int fd, int how) {
  // Any value of how other than 0 or 1 shuts down both directions.
  return ::shutdown(fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR) == 0;
}

int bind_socket(int fd, const Addr& a, int* err) {
  sockaddr_storage ss;
  socklen_t len = to_host(a, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(err, wsa_from_errno(errno));
  return 0;
}

// After a return of 1, wait for writability with wait_ready, then ask connect_result how the
// attempt ended.
int start_connect(int fd, const Addr& a, int* err) {
  sockaddr_storage ss;
  socklen_t len = to_host(a, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  if (errno == EINPROGRESS) return 1;
  return fail(err, wsa_from_errno(errno));
}

// There are two separate failures: getsockopt itself, reported through errno, and the connection's
// own error, delivered in e. Reading SO_ERROR also clears it, so the outcome can be fetched only
// once. A zero before the socket is writable does not yet mean connected.
int connect_result(int fd, int* err) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return fail(err, wsa_from_errno(errno));
  if (e != 0) return fail(err, wsa_from_errno(e));
  return 0;
}

long send_some(int fd, const void* p, size_t n, int flags, const Addr* to, int* err) {
  ssize_t r;
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that would
  // end the process by default.
  int hf = host_msg_flags(flags) | MSG_NOSIGNAL | MSG_DONTWAIT;
  if (to) {
    sockaddr_storage ss;
    socklen_t len = to_host(*to, ss);
    r = ::sendto(fd, p, n, hf, reinterpret_cast<sockaddr*>(&ss), len);
  } else {
    r = ::send(fd, p, n, hf);
  }
  if (r < 0) return fail(err, wsa_from_errno(errno));
  // A stream socket may accept fewer than n bytes; the caller has to send the rest.
  return static_cast<long>(r);
}

// Uses recvmsg because its msg_flags tell whether a datagram was cut. A 100-byte datagram read
// into 60 bytes returns 60 with truncated set, and the other 40 bytes are lost unless the call was
// a peek. On a stream, 0 for a non-empty buffer means the peer finished sending.
long recv_some(int fd, void* p, size_t n, int flags, Addr* from, bool* truncated, int* err) {
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  iovec iov{p, n};
  msghdr mh{};
  mh.msg_name = &ss;
  mh.msg_namelen = sizeof ss;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t r = ::recvmsg(fd, &mh, host_msg_flags(flags) | MSG_DONTWAIT);
  if (r < 0) return fail(err, wsa_from_errno(errno));
  if (truncated) *truncated = (mh.msg_flags & MSG_TRUNC) != 0;
  if (from) {
    // msg_namelen went in as the capacity and comes back as the real length. It is 0 when the host
    // gives no sender, as on a connected TCP socket, and ss then holds no address to convert.
    if (mh.msg_namelen > 0)
      from_host(reinterpret_cast<sockaddr*>(&ss), *from);
    else
      *from = Addr();
  }
  return static_cast<long>(r);
}

// Each case picks a level and a name, and one setsockopt at the end does the work. Level starts as
// SOL_SOCKET, so the generic options set only the name.
int set_option(int fd, Opt o, const void* val, size_t len, int* err) {
  int level = SOL_SOCKET, name = 0;
  const void* v = val;
  socklen_t vlen = static_cast<socklen_t>(len);
  ::linger lg{};
  switch (o) {
    case Opt::ReuseAddr:
      name = SO_REUSEADDR;
      break;
    case Opt::KeepAlive:
      name = SO_KEEPALIVE;
      break;
    case Opt::DontRoute:
      name = SO_DONTROUTE;
      break;
    case Opt::Broadcast:
      name = SO_BROADCAST;
      break;
    case Opt::OobInline:
      name = SO_OOBINLINE;
      break;
    case Opt::SndBuf:
      name = SO_SNDBUF;
      break;
    case Opt::RcvBuf:
      name = SO_RCVBUF;
      break;
    // Rebuilds the value from two ints, so val must hold both whatever len says: {1, 5} means
    // linger for 5 seconds. lg is declared outside the switch because v still points to it at the
    // final call.
    case Opt::Linger: {
      const int* two = static_cast<const int*>(val);
      lg.l_onoff = two[0];
      lg.l_linger = two[1];
      name = SO_LINGER;
      v = &lg;
      vlen = sizeof lg;
      break;
    }
    case Opt::NoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case Opt::Ttl:
      level = IPPROTO_IP;
      name = IP_TTL;
      break;
    case Opt::McastIf4:
      level = IPPROTO_IP;
      name = IP_MULTICAST_IF;
      break;
    case Opt::McastTtl4:
      level = IPPROTO_IP;
      name = IP_MULTICAST_TTL;
      break;
    case Opt::McastLoop4:
      level = IPPROTO_IP;
      name = IP_MULTICAST_LOOP;
      break;
    case Opt::AddMembership4:
      level = IPPROTO_IP;
      name = IP_ADD_MEMBERSHIP;
      break;
    case Opt::DropMembership4:
      level = IPPROTO_IP;
      name = IP_DROP_MEMBERSHIP;
      break;
    case Opt::UnicastHops6:
      level = IPPROTO_IPV6;
      name = IPV6_UNICAST_HOPS;
      break;
    case Opt::McastIf6:
      level = IPPROTO_IPV6;
      name = IPV6_MULTICAST_IF;
      break;
    case Opt::McastHops6:
      level = IPPROTO_IPV6;
      name = IPV6_MULTICAST_HOPS;
      break;
    case Opt::McastLoop6:
      level = IPPROTO_IPV6;
      name = IPV6_MULTICAST_LOOP;
      break;
    case Opt::Join6:
      level = IPPROTO_IPV6;
      name = IPV6_ADD_MEMBERSHIP;
      break;
    case Opt::Leave6:
      level = IPPROTO_IPV6;
      name = IPV6_DROP_MEMBERSHIP;
      break;
    case Opt::V6Only:
      level = IPPROTO_IPV6;
      name = IPV6_V6ONLY;
      break;
  }
  if (::setsockopt(fd, level, name, v, vlen) != 0) return fail(err, wsa_from_errno(errno));
  return 0;
}

// Translates the entries to pollfd and back by index, so w keeps its order. For example, events of
// 3 (kReadable | kWritable) become POLLIN | POLLOUT. Each revents is overwritten unless poll fails
// outright.
int wait_ready(Wait* w, size_t n, int real_ms, int* err) {
  std::vector<pollfd> fds(n);
  for (size_t i = 0; i < n; ++i) {
    short ev = 0;
    if (w[i].events & kReadable) ev |= POLLIN;
    if (w[i].events & kWritable) ev |= POLLOUT;
    if (w[i].events & kPriority) ev |= POLLPRI;
    fds[i] = pollfd{w[i].fd, ev, 0};
  }
  int r = ::poll(fds.data(), fds.size(), real_ms);
  if (r < 0) {
    // A signal looks like a time-out, with 0 ready entries, and may come well before real_ms has
    // passed. Callers that need the full wait must check their own clock.
    if (errno == EINTR)
      r = 0;
    else
      return fail(err, wsa_from_errno(errno));
  }
  for (size_t i = 0; i < n; ++i) {
    short re = fds[i].revents, out = 0;
    if (re & POLLIN) out |= kReadable;
    if (re & POLLOUT) out |= kWritable;
    if (re & POLLPRI) out |= kPriority;
    // poll reports errors and hang-ups even when they were not requested, so an entry can count as
    // ready with none of its requested events set.
    if (re & (POLLERR | POLLNVAL)) out |= kError;
    if (re & (POLLHUP | POLLRDHUP)) out |= kHangUp;
    w[i].revents = out;
  }
  return r;
}

// Unlike the socket calls, this returns the error number itself rather than -1. out is cleared
// first, so it is empty after a failure.
int resolve(const char* node, const char* service, int family, int socktype, int protocol, int flags,
            std::vector<Resolved>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = host_family(family);
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  if (flags & kAiPassive) hints.ai_flags |= AI_PASSIVE;
  if (flags & kAiCanonName) hints.ai_flags |= AI_CANONNAME;
  if (flags & kAiNumericHost) hints.ai_flags |= AI_NUMERICHOST;
  if (flags & kAiNumericServ) hints.ai_flags |= AI_NUMERICSERV;
  if (flags & kAiAll) hints.ai_flags |= AI_ALL;
  if (flags & kAiAddrConfig) hints.ai_flags |= AI_ADDRCONFIG;
  if (flags & kAiV4Mapped) hints.ai_flags |= AI_V4MAPPED;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(node, service, &hints, &res);
  if (r != 0) {
    switch (r) {
      case EAI_AGAIN:
        return 11002;  // WSATRY_AGAIN
      case EAI_BADFLAGS:
        return WSAEINVAL;
      case EAI_FAIL:
        return 11003;  // WSANO_RECOVERY
      case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
      case EAI_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
      case EAI_SERVICE:
        return 10109;  // WSATYPE_NOT_FOUND
      case EAI_SOCKTYPE:
        return 10044;  // WSAESOCKTNOSUPPORT
      case EAI_SYSTEM:
        // EAI_SYSTEM means the real cause is in errno, which is still untouched at this point.
        return wsa_from_errno(errno);
      default:
        return WSAHOST_NOT_FOUND;
    }
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    // With an unspecified family the host may return other kinds of address, which Addr can't
    // hold.
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    Resolved r1;
    r1.family = p->ai_family == AF_INET ? kV4 : kV6;
    r1.socktype = p->ai_socktype;
    r1.protocol = p->ai_protocol;
    from_host(p->ai_addr, r1.addr);
    // getaddrinfo puts the canonical name on the first entry only, so later results normally have
    // an empty canon.
    if (p->ai_canonname) r1.canon = p->ai_canonname;
    out.push_back(std::move(r1));
  }
  ::freeaddrinfo(res);
  // A successful lookup whose entries were all skipped still counts as not found, so 0 guarantees
  // at least one result.
  return out.empty() ? WSAHOST_NOT_FOUND : 0;
}

bool parse_ipv4(const char* text, uint32_t* net_order) {
  in_addr a{};
  if (!text || ::inet_aton(text, &a) == 0) return false;
  *net_order = a.s_addr;
  return true;
}

}  // namespace winp::net
