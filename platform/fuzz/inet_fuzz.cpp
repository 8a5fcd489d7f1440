// Fuzzes WinINet's reading of HTTP answers: a loopback server thread takes
// the request and answers with the input's bytes after the first two, then
// closes. Byte 0 picks the verb (low 2 bits: GET, POST, HEAD, PUT) and the
// query forms; byte 1 the size of each InternetReadFile.
//
// A send either fails or leaves a status line to query; every query follows
// the buffer-size protocol (too small: ERROR_INSUFFICIENT_BUFFER and the size
// needed, which then fits exactly); numbers come as 4 bytes; the raw headers
// end with an empty line; the body never holds more than the server sent and
// its reading ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win/kernel/core.h>
#include <win/wininet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_root.h"

namespace {

using winp::fuzz::kMaxInput;

int listener(int& port) {
  static int lport = 0;
  static int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 8) == 0);
    FUZZ_CHECK(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    // A client that never connects leaves the server thread waiting this long.
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    lport = ntohs(sa.sin_port);
    return s;
  }();
  port = lport;
  return fd;
}

// Reads the request's head and as much body as it announces, so the answer
// never meets a client still sending; then answers and closes.
void serve(int lfd, const uint8_t* data, size_t size) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || req.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    size_t end = req.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t body = 0;
      size_t cl = req.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) body = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
      want = end + 4 + body;
    }
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

// One text query through the size protocol, in the W or A form.
template <typename C>
void query_text(HINTERNET req, DWORD level, const char* custom) {
  auto call = [&](void* buf, DWORD* len) {
    if constexpr (sizeof(C) == 2)
      return HttpQueryInfoW(req, level, buf, len, nullptr);
    else
      return HttpQueryInfoA(req, level, buf, len, nullptr);
  };
  std::vector<C> name;
  if (custom)
    for (const char* p = custom;; ++p) {
      name.push_back(static_cast<C>(*p));
      if (!*p) break;
    }
  // The custom query names its header in the buffer.
  std::vector<C> buf = name;
  buf.resize(std::max<size_t>(buf.size(), 1));
  DWORD len = custom ? static_cast<DWORD>(buf.size() * sizeof(C)) : 0;
  if (call(custom ? buf.data() : nullptr, &len)) return;  // a header as short as its name
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
  FUZZ_CHECK(len >= sizeof(C) && len % sizeof(C) == 0);
  std::vector<C> exact(len / sizeof(C), C(0x5A));
  std::copy(name.begin(), name.begin() + std::min(name.size(), exact.size()), exact.begin());
  DWORD got = len;
  FUZZ_CHECK(call(exact.data(), &got));
  FUZZ_CHECK(got == len - sizeof(C));
  FUZZ_CHECK(exact[got / sizeof(C)] == 0);
  if (level == HTTP_QUERY_RAW_HEADERS_CRLF) {
    std::string text(exact.begin(), exact.begin() + got / sizeof(C));
    FUZZ_CHECK(text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0);
  }
}

void query_number(HINTERNET req, DWORD level) {
  DWORD v = 0, len = sizeof v;
  if (HttpQueryInfoW(req, level | HTTP_QUERY_FLAG_NUMBER, &v, &len, nullptr)) FUZZ_CHECK(len == sizeof v);
  DWORD small = 0, slen = 2;
  if (!HttpQueryInfoW(req, level | HTTP_QUERY_FLAG_NUMBER, &small, &slen, nullptr) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    FUZZ_CHECK(slen == sizeof(DWORD));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  winp::fuzz::root();
  int port = 0;
  int lfd = listener(port);
  const uint8_t mode = data[0];
  const DWORD chunk = data[1] < 128 ? data[1] + 1u : 1u << (data[1] & 15);
  const uint8_t* answer = data + 2;
  const size_t answer_size = size - 2;
  std::thread server([&] { serve(lfd, answer, answer_size); });

  static const char16_t* const kVerbs[] = {u"GET", u"POST", u"HEAD", u"PUT"};
  HINTERNET session = InternetOpenW(u"fuzz", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET conn = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                    INTERNET_SERVICE_HTTP, 0, 0);
  // Never follow a redirect: the answer could name any host.
  HINTERNET req = HttpOpenRequestW(conn, kVerbs[mode & 3], u"/fuzz", nullptr, nullptr, nullptr,
                                   INTERNET_FLAG_NO_AUTO_REDIRECT, 0);
  FUZZ_CHECK(session && conn && req);
  DWORD receive = 5000;
  InternetSetOptionW(req, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive, sizeof receive);
  char body[] = "a=1";
  BOOL sent = HttpSendRequestW(req, nullptr, 0, (mode & 3) == 1 ? body : nullptr, (mode & 3) == 1 ? 3 : 0);
  if (sent) {
    const bool wide = (mode & 4) == 0;
    const DWORD levels[] = {HTTP_QUERY_STATUS_CODE, HTTP_QUERY_STATUS_TEXT, HTTP_QUERY_VERSION,
                            HTTP_QUERY_CONTENT_LENGTH, HTTP_QUERY_CONTENT_TYPE, HTTP_QUERY_CONNECTION,
                            HTTP_QUERY_RAW_HEADERS_CRLF};
    for (DWORD level : levels) wide ? query_text<char16_t>(req, level, nullptr) : query_text<char>(req, level, nullptr);
    wide ? query_text<char16_t>(req, HTTP_QUERY_CUSTOM, "X-Fuzz") : query_text<char>(req, HTTP_QUERY_CUSTOM, "X-Fuzz");
    query_number(req, HTTP_QUERY_STATUS_CODE);
    query_number(req, HTTP_QUERY_CONTENT_LENGTH);
    // Every copy of a repeated header, by index.
    DWORD index = 0;
    for (int i = 0; i < 64; ++i) {
      char16_t buf[64] = u"Set-Cookie";
      DWORD len = sizeof buf, before = index;
      if (!HttpQueryInfoW(req, HTTP_QUERY_CUSTOM, buf, &len, &index)) break;
      FUZZ_CHECK(index == before + 1);
    }
    std::vector<uint8_t> buf(chunk);
    size_t total = 0;
    for (;;) {
      DWORD n = 0xDEAD;
      if (!InternetReadFile(req, buf.data(), chunk, &n)) break;
      FUZZ_CHECK(n <= chunk);
      if (n == 0) break;
      total += n;
      FUZZ_CHECK(total <= answer_size);
    }
  } else {
    DWORD e = GetLastError();
    FUZZ_CHECK(e != 0);
  }
  InternetCloseHandle(req);
  InternetCloseHandle(conn);
  InternetCloseHandle(session);
  server.join();
  return 0;
}
