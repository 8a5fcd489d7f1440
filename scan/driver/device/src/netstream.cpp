// The TCP byte stream of the C and N families.
#include <velkor/base/code_table.h>
#include <velkor/base/records.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/stream.h>
#include <win/winsock.h>

namespace velkor {
namespace {

// The stream's time-out when nobody chose one: the device time-out of reads.
DWORD default_timeout_ms() { return g_bResolution1200 ? 180000 : 120000; }

// Winsock reads both values as a DWORD of milliseconds. A wait that runs out makes recv or send
// fail with WSAETIMEDOUT, which net_status turns into Velkor_OverTime.
void set_socket_timeouts(SOCKET s, DWORD ms) {
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

int net_status(int wsa_error) {
  static const CodeRow kRows[] = {{WSAETIMEDOUT, Velkor_OverTime},
                                  {WSAECONNABORTED, Velkor_STATUS_UNCONNECT},
                                  {WSAECONNRESET, Velkor_STATUS_UNCONNECT}};
  return map_code(kRows, wsa_error, Velkor_STATUS_IO_ERROR);
}

int CNetworkStream::Open(const char* host) {
  // A stream opened again after BreakOff must read again, so the flag is cleared first.
  m_brokenOff = false;
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    DebugPrint("WSAStartup failed with error: %d\n", rc);
    return Velkor_STATUS_IO_ERROR;
  }
  // From here on WSACleanup is owed, even if the connection fails below; the error returns leave
  // that to Close.
  m_started = true;
  const char* service = g_bIsPlatformN ? "9200" : "23010";
  DebugPrint("tcp_connect: %s, %s\n", host ? host : "", service);
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOA* list = nullptr;
  // The null test must come first: getaddrinfo takes a null host as the local machine instead of
  // failing.
  if (!host || getaddrinfo(host, service, &hints, &list) != 0 || !list) {
    DebugPrint("CNetworkStream: tcp_connect failed!\n");
    return Velkor_STATUS_IO_ERROR;
  }
  SOCKET s = INVALID_SOCKET;
  // A host may have several IPv4 and IPv6 addresses; they are tried in list order and the first
  // that connects is kept.
  for (ADDRINFOA* ai = list; ai; ai = ai->ai_next) {
    s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      DebugPrint("create socket error\n");
      continue;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) break;
    DebugPrint("connect error\n");
    closesocket(s);
    // Marks this attempt as failed, so that after the last address the test below the loop doesn't
    // take a closed handle for a connection.
    s = INVALID_SOCKET;
  }
  freeaddrinfo(list);
  if (s == INVALID_SOCKET) {
    DebugPrint("tcp_connect error\n");
    DebugPrint("CNetworkStream: tcp_connect failed!\n");
    return Velkor_STATUS_IO_ERROR;
  }
  // Without time-outs a silent device would hold the scan thread for ever.
  set_socket_timeouts(s, default_timeout_ms());
  m_socket = s;
  return 0;
}

void CNetworkStream::BreakOff() {
  // Set before the shutdown: a recv already waiting is woken by the shutdown, and a Read that
  // starts later stops at the flag.
  m_brokenOff = true;
  if (m_socket != INVALID_SOCKET) shutdown(m_socket, SD_BOTH);
}

// Gathers exactly `length` bytes, since recv may return fewer: for 100 bytes, 60 and then 40 take
// two rounds. On failure `count` still tells how many arrived. The time-out applies to each recv,
// not to the whole read.
int CNetworkStream::Read(void* buffer, int length, int* count) {
  int got = 0;
  int status = 0;
  if (m_brokenOff) {
    if (count) *count = 0;
    return Velkor_STATUS_UNCONNECT;
  }
  while (got < length) {
    int n = recv(m_socket, static_cast<char*>(buffer) + got, length - got, 0);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      DebugPrint("recv failed with error: %d\n", err);
      status = net_status(err);
      break;
    }
    if (n == 0) {
      // The bytes asked for can no longer come: the device has gone.
      DebugPrint("Read zero byte, connection closed\n");
      status = Velkor_STATUS_UNCONNECT;
      break;
    }
    DebugPrint("Bytes received: %d\n", n);
    got += n;
  }
  if (count) *count = got;
  return status;
}

// Repeats send until everything is taken; on failure `count` holds the bytes accepted before it.
int CNetworkStream::Write(const void* buffer, int length, int* count) {
  int sent = 0;
  while (sent < length) {
    int n = send(m_socket, static_cast<const char*>(buffer) + sent, length - sent, 0);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      DebugPrint("send() failed with error: %d\n", err);
      if (count) *count = sent;
      return net_status(err);
    }
    sent += n;
  }
  if (count) *count = length;
  return 0;
}

// The socket goes before WSACleanup, which ends the use of Winsock. Both steps reset their mark,
// so a second call does nothing.
int CNetworkStream::Close() {
  if (m_socket != INVALID_SOCKET) {
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  if (m_started) {
    WSACleanup();
    m_started = false;
  }
  return 0;
}

// Takes effect only on an open socket, so call it after Open, which sets the default itself. Zero
// or less restores that default; 30 becomes 30000 ms.
int CNetworkStream::SetTimeout(int seconds) {
  if (m_socket != INVALID_SOCKET)
    set_socket_timeouts(m_socket, seconds > 0 ? static_cast<DWORD>(seconds) * 1000 : default_timeout_ms());
  return 0;
}

}  // namespace velkor
