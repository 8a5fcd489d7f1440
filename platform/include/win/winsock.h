// Windows Sockets 2 and the ws2tcpip additions: sockets over the host's BSD
// sockets with Windows constants, records and error numbers.
//
// Names. The Windows socket calls share their names with the C library's
// (socket, send, recv, connect, bind, select, ...). The platform library
// exports them under distinct linkage names (winp_socket, winp_send, ...)
// and this header maps the Windows names onto them with C++ inline wrappers
// at global scope, so that code written for Windows calls them by their own
// names while the C library and every other translation unit keep theirs.
// Consequences for a translation unit that includes this header:
//   - it must not also include the BSD socket headers (<sys/socket.h>,
//     <netinet/in.h>, <arpa/inet.h>, <netdb.h>); their declarations clash;
//   - `fd_set` is a macro naming the Windows set (a count and an array of
//     SOCKETs), and FD_SET, FD_CLR, FD_ISSET, FD_ZERO and FD_SETSIZE (64)
//     have their Windows meaning; `timeval` is the host's struct timeval,
//     which has the Windows fields.
// A unit that defines WINP_WINSOCK_NO_NAMES first gets the records, the
// constants and the winp_ names only.
// Family and option numbers are Windows' (AF_INET6 is 23, SOL_SOCKET 0xffff);
// the library translates them. Socket time-outs run on the layer's clock.
#pragma once

#include <win/types.h>

// The host's select declarations come first, so that the Windows set below
// replaces their names for the rest of the unit.
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;
static_assert(sizeof(WSADATA) == 408 && offsetof(WSADATA, szDescription) == 16);

// ---- addresses ----
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET
#define PF_INET6 AF_INET6

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41

#define INADDR_ANY ((ULONG)0x00000000)
#define INADDR_LOOPBACK 0x7f000001
#define INADDR_BROADCAST ((ULONG)0xffffffff)
#define INADDR_NONE 0xffffffff

typedef struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
#define s_addr S_un.S_addr
#define s_net S_un.S_un_b.s_b1
#define s_impno S_un.S_un_b.s_b4

typedef struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;
#define s6_addr u.Byte
#define s6_words u.Word

typedef struct sockaddr {
  u_short sa_family;
  char sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

typedef struct sockaddr_in6 {
  short sin6_family;
  u_short sin6_port;
  ULONG sin6_flowinfo;
  struct in6_addr sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;

typedef struct sockaddr_storage {
  short ss_family;
  char __ss_pad1[6];
  int64_t __ss_align;
  char __ss_pad2[112];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;

static_assert(sizeof(IN_ADDR) == 4 && sizeof(IN6_ADDR) == 16 && sizeof(SOCKADDR) == 16);
static_assert(sizeof(SOCKADDR_IN) == 16 && offsetof(SOCKADDR_IN, sin_addr) == 4);
static_assert(sizeof(SOCKADDR_IN6) == 28 && offsetof(SOCKADDR_IN6, sin6_addr) == 8 &&
              offsetof(SOCKADDR_IN6, sin6_scope_id) == 24);
static_assert(sizeof(SOCKADDR_STORAGE) == 128);

typedef struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  struct sockaddr* ai_addr;
  struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;
static_assert(sizeof(ADDRINFOA) == 48 && offsetof(ADDRINFOA, ai_canonname) == 24 &&
              offsetof(ADDRINFOA, ai_addr) == 32);

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define AI_NUMERICSERV 0x00000008
#define AI_ALL 0x00000100
#define AI_ADDRCONFIG 0x00000400
#define AI_V4MAPPED 0x00000800

#ifndef WSAESOCKTNOSUPPORT
#define WSAESOCKTNOSUPPORT 10044L
#endif
#ifndef WSATYPE_NOT_FOUND
#define WSATYPE_NOT_FOUND 10109L
#endif
#ifndef WSATRY_AGAIN
#define WSATRY_AGAIN 11002L
#endif
#ifndef WSANO_RECOVERY
#define WSANO_RECOVERY 11003L
#endif
#ifndef WSANO_DATA
#define WSANO_DATA 11004L
#endif
#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY ERROR_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_NODATA EAI_NONAME
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

typedef struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
} HOSTENT, *PHOSTENT, *LPHOSTENT;
#define h_addr h_addr_list[0]

// ---- options ----
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005  // DWORD, milliseconds
#define SO_RCVTIMEO 0x1006  // DWORD, milliseconds
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008

#define TCP_NODELAY 0x0001

#define IP_TTL 4
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13

#define IPV6_UNICAST_HOPS 4
#define IPV6_MULTICAST_IF 9
#define IPV6_MULTICAST_HOPS 10
#define IPV6_MULTICAST_LOOP 11
#define IPV6_ADD_MEMBERSHIP 12
#define IPV6_DROP_MEMBERSHIP 13
#define IPV6_JOIN_GROUP IPV6_ADD_MEMBERSHIP
#define IPV6_LEAVE_GROUP IPV6_DROP_MEMBERSHIP
#define IPV6_V6ONLY 27

typedef struct linger {
  u_short l_onoff;
  u_short l_linger;  // seconds
} LINGER, *PLINGER, *LPLINGER;

typedef struct ip_mreq {
  struct in_addr imr_multiaddr;
  struct in_addr imr_interface;
} IP_MREQ, *PIP_MREQ;

typedef struct ipv6_mreq {
  struct in6_addr ipv6mr_multiaddr;
  ULONG ipv6mr_interface;
} IPV6_MREQ, *PIPV6_MREQ;
static_assert(sizeof(LINGER) == 4 && sizeof(IP_MREQ) == 8 && sizeof(IPV6_MREQ) == 20);

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_WAITALL 0x8

// ---- select ----
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
#define fd_set winp_fd_set
typedef struct winp_fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} *PFD_SET, *LPFD_SET;
typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

extern "C" WINP_API int __WSAFDIsSet(SOCKET s, fd_set* set);

#define FD_CLR(fd, set)                                                                  \
  do {                                                                                   \
    u_int winp_i_;                                                                       \
    for (winp_i_ = 0; winp_i_ < ((fd_set*)(set))->fd_count; ++winp_i_) {                 \
      if (((fd_set*)(set))->fd_array[winp_i_] == (SOCKET)(fd)) {                         \
        while (winp_i_ + 1 < ((fd_set*)(set))->fd_count) {                               \
          ((fd_set*)(set))->fd_array[winp_i_] = ((fd_set*)(set))->fd_array[winp_i_ + 1]; \
          ++winp_i_;                                                                     \
        }                                                                                \
        ((fd_set*)(set))->fd_count--;                                                    \
        break;                                                                           \
      }                                                                                  \
    }                                                                                    \
  } while (0)

#define FD_SET(fd, set)                                                  \
  do {                                                                   \
    u_int winp_i_;                                                       \
    for (winp_i_ = 0; winp_i_ < ((fd_set*)(set))->fd_count; ++winp_i_) { \
      if (((fd_set*)(set))->fd_array[winp_i_] == (SOCKET)(fd)) break;    \
    }                                                                    \
    if (winp_i_ == ((fd_set*)(set))->fd_count && winp_i_ < FD_SETSIZE) { \
      ((fd_set*)(set))->fd_array[winp_i_] = (SOCKET)(fd);                \
      ((fd_set*)(set))->fd_count++;                                      \
    }                                                                    \
  } while (0)

#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (fd_set*)(set))

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// ---- calls ----

extern "C" {
WINP_API int WSAStartup(WORD version, LPWSADATA data);
WINP_API int WSACleanup(void);
WINP_API int WSAGetLastError(void);
WINP_API void WSASetLastError(int error);
WINP_API int closesocket(SOCKET s);

// The linkage names of the calls that share their names with the C library.
WINP_API SOCKET winp_socket(int af, int type, int protocol);
WINP_API int winp_bind(SOCKET s, const struct sockaddr* name, int namelen);
WINP_API int winp_connect(SOCKET s, const struct sockaddr* name, int namelen);
WINP_API int winp_send(SOCKET s, const char* buf, int len, int flags);
WINP_API int winp_recv(SOCKET s, char* buf, int len, int flags);
// Ends sending, receiving or both; waiting calls return, the socket stays open until closesocket.
WINP_API int winp_shutdown(SOCKET s, int how);
WINP_API int winp_sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
WINP_API int winp_recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
WINP_API int winp_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                         const struct timeval* timeout);
WINP_API int winp_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
WINP_API int winp_getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
WINP_API void winp_freeaddrinfo(PADDRINFOA ai);
WINP_API struct hostent* winp_gethostbyname(const char* name);
WINP_API unsigned long winp_inet_addr(const char* cp);
WINP_API char* winp_inet_ntoa(struct in_addr in);
}

#ifndef WINP_WINSOCK_NO_NAMES
inline SOCKET socket(int af, int type, int protocol) { return winp_socket(af, type, protocol); }
inline int bind(SOCKET s, const struct sockaddr* name, int namelen) { return winp_bind(s, name, namelen); }
inline int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  return winp_connect(s, name, namelen);
}
inline int send(SOCKET s, const char* buf, int len, int flags) { return winp_send(s, buf, len, flags); }
inline int recv(SOCKET s, char* buf, int len, int flags) { return winp_recv(s, buf, len, flags); }
inline int shutdown(SOCKET s, int how) { return winp_shutdown(s, how); }
inline int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  return winp_sendto(s, buf, len, flags, to, tolen);
}
inline int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
  return winp_recvfrom(s, buf, len, flags, from, fromlen);
}
// An overload beside the C library's select: the Windows set is its own type.
inline int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  const struct timeval* timeout) {
  return winp_select(nfds, readfds, writefds, exceptfds, timeout);
}
inline int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  return winp_setsockopt(s, level, optname, optval, optlen);
}
inline int getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
  return winp_getaddrinfo(node, service, hints, result);
}
inline void freeaddrinfo(PADDRINFOA ai) { winp_freeaddrinfo(ai); }
inline struct hostent* gethostbyname(const char* name) { return winp_gethostbyname(name); }
inline unsigned long inet_addr(const char* cp) { return winp_inet_addr(cp); }
inline char* inet_ntoa(struct in_addr in) { return winp_inet_ntoa(in); }

// x86-64 is little-endian; these take and give Windows' 32- and 16-bit values.
inline u_long htonl(u_long v) { return __builtin_bswap32(static_cast<uint32_t>(v)); }
inline u_long ntohl(u_long v) { return __builtin_bswap32(static_cast<uint32_t>(v)); }
inline u_short htons(u_short v) { return __builtin_bswap16(v); }
inline u_short ntohs(u_short v) { return __builtin_bswap16(v); }
#endif
