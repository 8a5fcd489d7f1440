// WinINet against a loopback HTTP peer: a SOAP-style POST with its body and
// status read back, time-outs, a refused connection, the query buffer
// protocol and URL cracking.
#include <root_test.h>
#include <sim/net.h>
#include <sim/peer.h>
#include <win/kernel/core.h>
#include <win/wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../winsock/peer.h"

namespace {

// Cuts the stream into whole requests: the head, then Content-Length bytes.
size_t http_request_size(const sim::Bytes& b) {
  // Returns 0 while the blank line has not arrived, so the caller can't cut yet. Once it has, the
  // size is known even if the body is still short: a 60-byte head plus the 4-byte blank line and
  // "Content-Length: 4" gives 68.
  std::string s(b.begin(), b.end());
  size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t length = 0;
  size_t at = s.find("Content-Length: ");
  // The name must stand before the blank line, or the same text inside a body would set the
  // length. The 16 skips "Content-Length: " with its space, so a client that left the space out
  // would be read as having no body.
  if (at != std::string::npos && at < end) length = std::strtoul(s.c_str() + at + 16, nullptr, 10);
  return end + 4 + length;
}

// A simulated HTTP server on its own loopback address that answers the first
// request with `responses` (none: it stays silent).
struct Server {
  // The framer goes in first, so that a match sees a whole request and not a fragment. The
  // predicate accepts whatever arrives; tests check the content afterwards through head() and
  // body().
  explicit Server(std::vector<std::string> responses) {
    peer.set_framer(http_request_size);
    std::vector<sim::Bytes> replies;
    for (const auto& r : responses) replies.push_back(sim::bytes(r));
    peer.expect_match(
        "tcp1", [](const sim::Bytes&) { return true; }, "a request", replies);
  }
  bool start() { return tcp.start(); }
  // The request as it arrived: head (up to the blank line) and body.
  std::string head() {
    auto r = peer.received("tcp1");
    std::string s = r.empty() ? std::string() : std::string(r[0].data.begin(), r[0].data.end());
    // Before a request has arrived, s is empty and find gives npos; npos + 4 wraps to 3, and
    // substr of an empty string is still empty.
    return s.substr(0, s.find("\r\n\r\n") + 4);
  }
  std::string body() {
    auto r = peer.received("tcp1");
    std::string s = r.empty() ? std::string() : std::string(r[0].data.begin(), r[0].data.end());
    size_t end = s.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : s.substr(end + 4);
  }
  // tcp is built on a reference to peer, so peer must be declared first; the listener is then also
  // destroyed before it.
  sim::Peer peer;
  sim::TcpListener tcp{peer};
};

// Widens char by char without decoding UTF-8, so it suits ASCII such as addresses and decimal
// numbers.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Keeps the handles that open_post makes, so that a test which stops at a failed ASSERT still
// releases them.
class InetTest : public winp::testing::RootTest {
 protected:
  void TearDown() override {
    // Runs backwards so that a request is closed before its connection and the connection before
    // its session.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
    RootTest::TearDown();
  }

  // Session, connection and POST request to host:port, as the WS-Scan
  // client makes them.
  HINTERNET open_post(const std::string& host, uint16_t port,
                      const char16_t* path = u"/Scanner1/WebServices") {
    // These are EXPECTs because ASSERT returns without a value and can't be used in a function
    // that returns a handle. The handles are stored parent first, the order on which the reverse
    // closing loops rely.
    HINTERNET s = InternetOpenW(u"create_scan_job", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    EXPECT_NE(s, nullptr);
    handles_.push_back(s);
    HINTERNET c = InternetConnectW(s, u16(host).c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    EXPECT_NE(c, nullptr);
    handles_.push_back(c);
    // The accept list ends at the null pointer, not at a count.
    LPCWSTR accept[] = {u"*/*", nullptr};
    HINTERNET r = HttpOpenRequestW(c, u"POST", path, u"HTTP/1.1", nullptr, accept,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    EXPECT_NE(r, nullptr);
    handles_.push_back(r);
    return r;
  }

  // Call it on the request before the send, since the send already waits for the connection and
  // the headers. The value goes by address with its size, as the option call needs a DWORD.
  static void set_timeouts(HINTERNET h, DWORD ms) {
    EXPECT_TRUE(InternetSetOptionW(h, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms));
    EXPECT_TRUE(InternetSetOptionW(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  }

  // The end of the body is a successful read of zero bytes, so a short read does not stop the
  // loop. On a failure *ok turns false and the bytes read so far are still returned.
  static std::string read_all(HINTERNET r, bool* ok) {
    std::string out;
    char buf[10240];
    DWORD got = 0;
    *ok = true;
    do {
      if (!InternetReadFile(r, buf, sizeof buf, &got)) {
        *ok = false;
        break;
      }
      out.append(buf, got);
    } while (got > 0);
    return out;
  }

  // In order of creation. A test that closes handles itself must take them out again, or TearDown
  // closes them a second time.
  std::vector<HINTERNET> handles_;
};

// Follows one scan request from the URL to the last body byte. The 0xFF and 0xD8 bytes in the
// answer show that the body passes as raw bytes, not as text.
TEST_F(InetTest, PostSendsHeadersAndBodyAndReadsTheResponseBack) {
  // A large answer, so that it arrives in several reads.
  std::string answer = "<soap:Envelope>" + std::string(100000, 'x') + "\xFF\xD8jpeg\xFF\xD9</soap:Envelope>";
  Server server({"HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                 std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer});
  ASSERT_TRUE(server.start());
  // A proxy in the environment is never used for the scanner's address.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);

  std::u16string url = u"http://" + u16(server.tcp.address()) + u":" +
                       u16(std::to_string(server.tcp.port())) + u"/Scanner1/WebServices";
  char16_t host[256], path[1024];
  URL_COMPONENTSW uc{};
  // A buffer pointer with a length asks for a copy into that buffer. The lengths count characters,
  // not bytes, and the copies end in a terminator, which the comparison of host relies on.
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = host;
  uc.dwHostNameLength = 256;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 1024;
  ASSERT_TRUE(InternetCrackUrlW(url.c_str(), 0, 0, &uc));
  EXPECT_EQ(std::u16string(host), u16(server.tcp.address()));
  EXPECT_EQ(uc.nPort, server.tcp.port());

  // The cracked port and path go into the request, so a wrong split would also show in the request
  // line checked below.
  HINTERNET r = open_post(server.tcp.address(), uc.nPort, path);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<soap:Envelope>GetScannerElements</soap:Envelope>\r\n";
  // The names have no space after the colon and the last line no line end, and both forms must be
  // accepted. The server must still see "Name: value", as the checks on the head show.
  std::u16string headers =
      u"Cache-Control:no-cache\r\nConnection:Close\r\nPragma:no-cache\r\n"
      u"Content-Type:application/soap+xml\r\nUser-Agent:WSDAPI\r\nContent-Length:" +
      u16(std::to_string(body.size()));
  // The length -1 means the text ends at its terminator. REPLACE with ADD overwrites a header that
  // exists and adds one that doesn't; REPLACE alone would fail on a missing header.
  ASSERT_TRUE(HttpAddRequestHeadersW(r, headers.c_str(), static_cast<DWORD>(-1),
                                     HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD));
  set_timeouts(r, 30000);
  ASSERT_TRUE(HttpSendRequestW(r, nullptr, 0, body.data(), static_cast<DWORD>(body.size())))
      << GetLastError();

  // len is both input and output: the buffer size going in, the size written coming out. It is
  // therefore set again before each of these queries.
  DWORD status = 0, len = sizeof status;
  ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
  EXPECT_EQ(status, 200u);
  DWORD clen = 0;
  len = sizeof clen;
  ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &clen, &len, nullptr));
  EXPECT_EQ(clen, answer.size());
  char16_t text[32];
  // Without the number flag the value comes as text. The answer has 15 + 100000 + 8 + 16 = 100039
  // bytes, so the text has six digits and len comes back as 12.
  len = sizeof text;
  ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr));
  EXPECT_EQ(std::u16string(text), u16(std::to_string(answer.size())));
  EXPECT_EQ(len, std::to_string(answer.size()).size() * 2) << "bytes, without the terminator";

  bool ok = false;
  // With a buffer of 10240 bytes, 100039 bytes take at least ten reads with data and then the
  // empty one that ends the loop.
  EXPECT_EQ(read_all(r, &ok), answer);
  EXPECT_TRUE(ok);

  EXPECT_TRUE(server.peer.expectations_met());
  std::string head = server.head();
  // rfind from position 0 can match at the very start alone, so this is a prefix test that does
  // not search the rest of the head.
  EXPECT_EQ(head.rfind("POST /Scanner1/WebServices HTTP/1.1\r\n", 0), 0u) << head;
  for (const char* h : {"Content-Type: application/soap+xml\r\n", "User-Agent: WSDAPI\r\n", "Accept: */*\r\n",
                        "Cache-Control: no-cache\r\n", "Pragma: no-cache\r\n"})
    EXPECT_NE(head.find(h), std::string::npos) << h << " in " << head;
  // An "Expect: 100-continue" would have the client ask for a go-ahead before its body, and this
  // server sends no interim answer.
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  EXPECT_EQ(server.body(), body);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST_F(InetTest, SilentServerTimesOutBeforeHeadersAndInsideTheBody) {
  speed_up_clock(100);  // 30 s of silence pass in 300 ms
  // The first case sends nothing, so the send itself runs out of time. The second has complete
  // headers, so the send succeeds, but it delivers 10 of the 100 promised bytes and the time-out
  // falls on a later read.
  struct {
    const char* name;
    std::string sent;  // what the server sends before it goes silent
    bool send_fails;
    std::string first_read;
  } cases[] = {
      {"before the headers", "", true, ""},
      {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty text becomes an empty list, the silent form of Server, and not a list with one reply
    // of zero bytes.
    Server server(c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
    ASSERT_TRUE(server.start());
    HINTERNET r = open_post(server.tcp.address(), server.tcp.port());
    set_timeouts(r, 30000);
    std::string body = "<x/>";
    BOOL sent = HttpSendRequestW(r, nullptr, 0, body.data(), 4);
    if (c.send_fails) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    } else {
      ASSERT_TRUE(sent) << GetLastError();
      char buf[200];
      DWORD got = 0;
      // The read hands over the ten bytes that are there instead of waiting to fill the 200-byte
      // buffer or to complete the body.
      ASSERT_TRUE(InternetReadFile(r, buf, sizeof buf, &got));
      EXPECT_EQ(std::string(buf, got), c.first_read);
      // Now 90 bytes are outstanding and none come. The failed read must also set got to 0, or a
      // caller could take the old count of 10 for new data.
      EXPECT_FALSE(InternetReadFile(r, buf, sizeof buf, &got));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
      EXPECT_EQ(got, 0u);
    }
    // The request had arrived whole in both cases, so the time-out was in waiting for the answer
    // and not in sending.
    EXPECT_EQ(server.body(), body);
    // Closes this round's handles while its server still exists, and empties the list so that the
    // next round and TearDown start clean.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
    handles_.clear();
  }
}

TEST_F(InetTest, HandleClosedFromAnotherThreadEndsTheWaitingCall) {
  // Without the close, a server silent inside the body holds each read for the whole time-out.
  struct {
    const char* name;
    std::string sent;
  } cases[] = {{"waiting for the headers", ""},
               {"waiting inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
    ASSERT_TRUE(server.start());
    HINTERNET r = open_post(server.tcp.address(), server.tcp.port());
    // With no time limit, the close from the other thread is what has to end the wait.
    set_timeouts(r, INFINITE);
    std::atomic<bool> closed{false};
    // Waits until the server has accepted the connection, then 100 ms more, so that the main
    // thread has time to reach its blocking call. Closing earlier would test a close before the
    // wait instead of during it.
    std::thread closer([&] {
      ASSERT_TRUE(server.tcp.wait_accepted(1, 5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Set before the close, because the waiting call may return before InternetCloseHandle does;
      // set afterwards, the check on closed could fail by chance.
      closed = true;
      EXPECT_TRUE(InternetCloseHandle(r));
    });
    std::string body = "<x/>";
    BOOL ok = HttpSendRequestW(r, nullptr, 0, body.data(), 4);
    // A send that succeeded means the body case: the first read takes the ten bytes and the second
    // one blocks. Its result replaces ok, so the checks below serve both cases.
    if (ok) {
      char buf[200];
      DWORD got = 0;
      ASSERT_TRUE(InternetReadFile(r, buf, sizeof buf, &got));
      EXPECT_EQ(std::string(buf, got), "0123456789");
      ok = InternetReadFile(r, buf, sizeof buf, &got);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(closed) << "the call ended before the close";
    // The last error belongs to the calling thread, so this is the code left by the interrupted
    // call and not by the close in the other thread.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
    // The join guarantees that the first close has finished before the second one is tried.
    closer.join();
    // The handle is gone: a second close is refused.
    EXPECT_FALSE(InternetCloseHandle(r));
    // r is already closed, so it leaves the list first; its connection and session are still open
    // and are closed by the loop.
    handles_.erase(std::find(handles_.begin(), handles_.end(), r));
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
    handles_.clear();
  }
}

TEST_F(InetTest, RefusedConnectionCannotConnect) {
  nettest::ClosedPort closed;
  HINTERNET r = open_post("127.0.0.1", closed.port());
  set_timeouts(r, 30000);
  // The connection is made by the send, so the refusal shows here and not in open_post. It must
  // have its own error, distinct from a time-out.
  EXPECT_FALSE(HttpSendRequestW(r, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  DWORD status = 0, len = sizeof status;
  // No answer was received, so there is no status to ask for; the error names the state of the
  // handle, not a missing header.
  EXPECT_FALSE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
}

TEST_F(InetTest, QueriesFollowTheSizeThenDataProtocol) {
  // No length: the body ends with the connection.
  std::string response = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such service";
  Server server({response});
  // The disconnect is set at the full length of the response, so nothing is cut off. It must be in
  // place before the server starts.
  server.peer.inject("tcp1", {sim::Fault::kDisconnect, response.size(), 0, {}});
  ASSERT_TRUE(server.start());
  HINTERNET r = open_post(server.tcp.address(), server.tcp.port());
  ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();

  // Two characters are 4 bytes, while "Not Found" needs nine and a terminator, 20 bytes. A failed
  // query reports the size with the terminator, a successful one without it.
  char16_t small[2];
  DWORD len = sizeof small;
  EXPECT_FALSE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_TEXT, small, &len, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(len, (9u + 1u) * 2u) << "the size needed, terminator included";
  char16_t text[16];
  // len is deliberately not set again: it still holds the 20 from the failed call, which fits the
  // 32 bytes of text.
  ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_TEXT, text, &len, nullptr));
  EXPECT_EQ(std::u16string(text), u"Not Found");
  // The A form counts single bytes, so "404" gives 3 where the W form would give 6.
  char code[8];
  len = sizeof code;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE, code, &len, nullptr));
  EXPECT_STREQ(code, "404");
  EXPECT_EQ(len, 3u);
  DWORD n = 0;
  // Two bytes can't hold a number, so the query fails and reports the 4 bytes it needs.
  len = 2;
  EXPECT_FALSE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(len, sizeof(DWORD));
  len = sizeof n;
  // The buffer is large enough this time; the response has no such header, and that must be a
  // different error from a short buffer.
  EXPECT_FALSE(HttpQueryInfoW(r, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));

  bool ok = false;
  // As no length was announced, the closed connection is the normal end of the body and not a
  // failed read.
  EXPECT_EQ(read_all(r, &ok), "no such service");
  EXPECT_TRUE(ok);
}

// Redirects are followed to the final answer, and only so far: a server that
// redirects for ever or to another scheme fails the send instead of holding it.
TEST_F(InetTest, RedirectsEndInTheFinalAnswerOrFail) {
  struct Case {
    const char* name;
    std::string first;  // the answer to the first request; every later one gets "final"
    bool loop;          // every request is redirected again
    bool sent;
  };
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
  const Case cases[] = {
      {"one redirect", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 4\r\n\r\njunk", false, true},
      {"a loop", "", true, false},
      {"to another scheme", "HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Peer peer;
    peer.set_framer(http_request_size);
    // Atomic because the responder counts while the test thread sends and reads the total.
    std::atomic<int> requests{0};
    peer.set_responder([&](sim::Peer& p, const std::string& ch, const sim::Bytes&) {
      // A bound on the loop, so that a client which never stops fails here instead of hanging.
      if (++requests > 200) return;
      // A looping case redirects each request. Otherwise the count decides: in "one redirect"
      // request 1 gets the 302 with "junk" and request 2 gets "final".
      std::string a = c.loop ? "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"
                      : requests == 1 ? c.first
                                      : final_answer;
      p.queue(ch, sim::bytes(a));
    });
    sim::TcpListener tcp{peer};
    ASSERT_TRUE(tcp.start());
    HINTERNET r = open_post(tcp.address(), tcp.port());
    // Short, so that a client which runs past the responder's limit and then gets no answer fails
    // after about two seconds.
    set_timeouts(r, 2000);
    BOOL sent = HttpSendRequestW(r, nullptr, 0, nullptr, 0);
    EXPECT_EQ(sent != FALSE, c.sent) << GetLastError();
    if (c.sent) {
      DWORD status = 0, len = sizeof status;
      ASSERT_TRUE(HttpQueryInfoW(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
      EXPECT_EQ(status, 200u);
      bool ok = false;
      // The "junk" body of the redirect must be dropped and not put in front of the final body.
      EXPECT_EQ(read_all(r, &ok), "final");
      EXPECT_TRUE(ok);
    } else {
      // A loop and a change to another scheme give the same error.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_REDIRECT_FAILED));
    }
    // The first request and at most ten redirects make 11.
    EXPECT_LE(requests.load(), 11);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
    handles_.clear();
  }
}

// Opens and closes its handles itself, as closing is part of the test, and leaves handles_ empty.
// No request goes out, so port 80 needs no server.
TEST_F(InetTest, HandlesOfTheWrongKindOrClosedAreRefused) {
  HINTERNET s = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  // A live handle of the wrong kind is refused by its type; the read below has the right kind of
  // handle but comes before a send, so there the state is at fault.
  EXPECT_FALSE(HttpSendRequestA(s, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  HINTERNET c = InternetConnectA(s, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(c, nullptr);
  HINTERNET r = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  char buf[4];
  DWORD got = 7;
  EXPECT_FALSE(InternetReadFile(r, buf, sizeof buf, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "no colon here", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_HEADER));
  // Well formed, but REPLACE without ADD needs a header of that name to be there already.
  EXPECT_FALSE(HttpAddRequestHeadersA(r, "X-Missing: 1", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_REPLACE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
  DWORD v = 1;
  // Two separate checks: an unknown option number fails whatever its size, and a known one fails
  // when given 2 bytes instead of a DWORD's 4.
  EXPECT_FALSE(InternetSetOptionA(r, 9999, &v, sizeof v));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
  EXPECT_FALSE(InternetSetOptionA(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_BAD_OPTION_LENGTH));

  // The child goes first, then its parents. Once closed, the value counts as no handle at all,
  // which is a different error from a wrong kind or state.
  EXPECT_TRUE(InternetCloseHandle(r));
  EXPECT_FALSE(InternetCloseHandle(r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(InternetCloseHandle(c));
  EXPECT_TRUE(InternetCloseHandle(s));
}

TEST(InetCrackUrl, PartsByPointerOrCopy) {
  struct {
    const char* url;
    INTERNET_SCHEME scheme;
    const char* host;
    INTERNET_PORT port;
    const char* path;
    const char* extra;
  } cases[] = {
      {"http://192.168.1.5:65004/Scanner1/WebServices", INTERNET_SCHEME_HTTP, "192.168.1.5", 65004,
       "/Scanner1/WebServices", ""},
      {"http://scanner/", INTERNET_SCHEME_HTTP, "scanner", 80, "/", ""},
      {"https://user:pw@host.local/a/b?x=1#top", INTERNET_SCHEME_HTTPS, "host.local", 443, "/a/b",
       "?x=1#top"},
      {"http://[fe80::1]:8080/p", INTERNET_SCHEME_HTTP, "[fe80::1]", 8080, "/p", ""},
      {"HTTP://h", INTERNET_SCHEME_HTTP, "h", 80, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    // A null pointer with a nonzero length asks for a pointer into the URL itself; the 1 is a
    // request, not a size. The parts have no terminator of their own, so the strings below are
    // built from pointer and length.
    uc.dwHostNameLength = 1;
    uc.dwUrlPathLength = 1;
    uc.dwExtraInfoLength = 1;
    ASSERT_TRUE(InternetCrackUrlA(c.url, 0, 0, &uc));
    EXPECT_EQ(uc.nScheme, c.scheme);
    EXPECT_EQ(std::string(uc.lpszHostName, uc.dwHostNameLength), c.host);
    EXPECT_EQ(uc.nPort, c.port);
    EXPECT_EQ(std::string(uc.lpszUrlPath, uc.dwUrlPathLength), c.path);
    EXPECT_EQ(std::string(uc.lpszExtraInfo, uc.dwExtraInfoLength), c.extra);
  }

  // Without the extra-info part the path keeps the query; a short buffer
  // gives the size needed.
  URL_COMPONENTSW uc{};
  uc.dwStructSize = sizeof uc;
  char16_t path[6];
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 6;
  EXPECT_FALSE(InternetCrackUrlW(u"http://h/a/b?x=1", 0, 0, &uc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // "/a/b?x=1" has eight characters and needs nine with its terminator. The success below reports
  // 8, without it.
  EXPECT_EQ(uc.dwUrlPathLength, 9u);
  char16_t big[16];
  // The failed call overwrote the length with 9, so it is set again together with the new buffer.
  uc.lpszUrlPath = big;
  uc.dwUrlPathLength = 16;
  ASSERT_TRUE(InternetCrackUrlW(u"http://h/a/b?x=1", 0, 0, &uc));
  EXPECT_EQ(std::u16string(big), u"/a/b?x=1");
  EXPECT_EQ(uc.dwUrlPathLength, 8u);

  // Text without a scheme, an unknown scheme, and a port above 65535, which a 16-bit port can't
  // hold.
  for (const char16_t* bad : {u"no scheme here", u"gopher2://x/", u"http://h:99999/"}) {
    URL_COMPONENTSW b{};
    b.dwStructSize = sizeof b;
    EXPECT_FALSE(InternetCrackUrlW(bad, 0, 0, &b));
  }
  URL_COMPONENTSW wrong{};
  // The size tells the callee which structure it was given, so a wrong one is refused although the
  // URL is good.
  wrong.dwStructSize = 12;
  EXPECT_FALSE(InternetCrackUrlW(u"http://h/", 0, 0, &wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
