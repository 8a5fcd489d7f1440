// The host's socket calls behind Winsock, in plain types. Neither the Windows
// nor the BSD headers are needed to use them, so the Windows side
// (winsock.cpp) and the host side (native.cpp) each include only their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winp::net {

enum Family : int { kUnspec = 0, kV4 = 4, kV6 = 6 };

struct Addr {
  int family = kUnspec;
  uint16_t port = 0;       // network order, as the records keep it
  uint8_t bytes[16] = {};  // the first 4 for IPv4
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;
};

// Options by meaning. Values are ints, except Linger (two ints: on, seconds),
// the IPv4 multicast interface (4 address bytes) and the group memberships
// (the 8- and 20-byte records, laid out alike on both systems).
enum class Opt {
  ReuseAddr,
  KeepAlive,
  DontRoute,
  Broadcast,
  OobInline,
  SndBuf,
  RcvBuf,
  Linger,
  NoDelay,
  Ttl,
  McastIf4,
  McastTtl4,
  McastLoop4,
  AddMembership4,
  DropMembership4,
  UnicastHops6,
  McastIf6,
  McastHops6,
  McastLoop6,
  Join6,
  Leave6,
  V6Only
};

// Message flags and resolver flags, with the Windows numbers.
enum : int { kMsgOob = 0x1, kMsgPeek = 0x2, kMsgDontRoute = 0x4 };
enum : int {
  kAiPassive = 0x1,
  kAiCanonName = 0x2,
  kAiNumericHost = 0x4,
  kAiNumericServ = 0x8,
  kAiAll = 0x100,
  kAiAddrConfig = 0x400,
  kAiV4Mapped = 0x800
};

// Every call gives -1 and a Windows error number in *err on failure. The
// sockets are non-blocking at the host level: the Windows side waits itself,
// on the layer's clock.
int open_socket(int family, int type, int protocol, int* err);
void close_socket(int fd);
// Wakes every thread blocked on the socket (a closesocket from another thread).
void shutdown_socket(int fd);
// Winsock's SD_RECEIVE (0), SD_SEND (1) or SD_BOTH (2); false when the socket is not connected.
bool shutdown_half(int fd, int how);
int bind_socket(int fd, const Addr& a, int* err);
// 0 when connected at once, 1 while the connection is under way.
int start_connect(int fd, const Addr& a, int* err);
// The outcome of a connection under way, once the socket is writable.
int connect_result(int fd, int* err);
// WSAEWOULDBLOCK in *err when nothing can move now. `truncated` reports a
// datagram longer than the buffer.
long send_some(int fd, const void* p, size_t n, int flags, const Addr* to, int* err);
long recv_some(int fd, void* p, size_t n, int flags, Addr* from, bool* truncated, int* err);
int set_option(int fd, Opt o, const void* val, size_t len, int* err);

enum : short { kReadable = 1, kWritable = 2, kPriority = 4, kError = 8, kHangUp = 16 };
struct Wait {
  int fd;
  short events;
  short revents;
};
// Waits at most real_ms milliseconds of real time (-1: no limit); the count
// of ready entries, 0 on time-out, -1 on failure.
int wait_ready(Wait* w, size_t n, int real_ms, int* err);

struct Resolved {
  int family;
  int socktype;
  int protocol;
  Addr addr;
  std::string canon;
};
// 0 or a Windows error number (the EAI_ values of Winsock).
int resolve(const char* node, const char* service, int family, int socktype, int protocol, int flags,
            std::vector<Resolved>& out);
// inet_addr's parse (dotted forms, also a.b, hex and octal parts).
bool parse_ipv4(const char* text, uint32_t* net_order);

int wsa_from_errno(int e);

}  // namespace winp::net
