// WinINet's HTTP client on libcurl. A request runs on a multi handle that the
// calls drive themselves: HttpSendRequest until the response's headers are
// in, InternetReadFile while it needs more of the body. Time-outs run on the
// layer's clock; no proxy is ever used.
#include <curl/curl.h>
#include <dlfcn.h>
#include <win/kernel/core.h>
#include <win/wininet.h>
#include <winp/base.h>
#include <winp/text.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// libcurl is loaded at the first request: most programs never open a URL, and its two dozen
// libraries would cost each of them start-up time and memory.
struct CurlApi {
  // True only when the library loaded, every symbol was found and its global set-up succeeded.
  // send_request checks this before it uses any pointer; until then a request has no curl handles,
  // so its reset calls nothing.
  bool ok = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

const CurlApi& curl() {
  // Runs once, even when threads race to it. A failure is kept as well, so a missing library is
  // not looked for again.
  static const CurlApi api = [] {
    CurlApi a{};
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    bool all = true;
    // `fn` is a reference to a member, so the reference is stripped to get the pointer type to
    // cast to. One missing name is enough to clear `all`.
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      all = all && fn;
    };
    get(a.global_init, "curl_global_init");
    get(a.easy_init, "curl_easy_init");
    get(a.easy_setopt, "curl_easy_setopt");
    get(a.easy_getinfo, "curl_easy_getinfo");
    get(a.easy_cleanup, "curl_easy_cleanup");
    get(a.multi_init, "curl_multi_init");
    get(a.multi_add_handle, "curl_multi_add_handle");
    get(a.multi_remove_handle, "curl_multi_remove_handle");
    get(a.multi_perform, "curl_multi_perform");
    get(a.multi_info_read, "curl_multi_info_read");
    get(a.multi_poll, "curl_multi_poll");
    get(a.multi_cleanup, "curl_multi_cleanup");
    get(a.slist_append, "curl_slist_append");
    get(a.slist_free_all, "curl_slist_free_all");
    // The order matters: global_init is called only when it is known to have been found.
    a.ok = all && a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return a;
  }();
  return api;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Beyond this many hops curl gives up, and the caller sees ERROR_HTTP_REDIRECT_FAILED.
constexpr long kMaxRedirects = 10;

// Milliseconds on the layer's clock; real_ms converts them. A new handle copies its parent's
// values, so a later change to the parent does not reach handles that already exist.
struct Timeouts {
  DWORD connect = 60000;
  DWORD send = 30000;
  DWORD receive = 30000;
};

enum class Kind { Session, Connection, Request };

struct Request;

// Sessions and connections are plain Obj; only requests add state. The registry holds one shared
// pointer and a running call holds another, so an object outlives the closing of its handle until
// that call returns.
struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
  // Held for a whole call on the handle, network waits included, so two calls on one request run
  // one after the other. InternetCloseHandle does not take it and can therefore interrupt.
  std::mutex mu;
  // Set by InternetCloseHandle, which another thread may call while this one
  // waits in a transfer: the transfer ends at its next turn.
  std::atomic<bool> closed{false};
  Timeouts to;
  std::string agent;
  std::string host;
  INTERNET_PORT port = 0;
};

struct Request : Obj {
  Request() : Obj(Kind::Request) {}
  // Runs when the last shared pointer goes, which may be at the end of a call that was cancelled
  // by closing the handle.
  ~Request() override { reset(); }

  std::string verb, path, version;
  bool secure = false;
  bool follow = true;
  // HttpAddRequestHeaders changes these and they stay for later sends; the headers passed to one
  // send are not stored here.
  Headers req;  // the request's own headers, in order
  std::string accept;

  // The transfer.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // curl keeps using this list without copying it, so it is freed after the easy handle.
  curl_slist* list = nullptr;
  // curl keeps only a pointer to the body, so it has to live as long as the transfer.
  std::string body;
  bool sent = false;  // HttpSendRequest succeeded
  // Set when the final answer's header block has ended or a body byte has come in; sending waits
  // for it.
  bool headers_done = false;
  // The transfer has ended, and `result` says how.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string status_line;
  Headers resp;
  // Body bytes that have arrived but were not read yet: on_body appends and InternetReadFile takes
  // from the front.
  std::string pending;
  std::chrono::steady_clock::time_point last_activity;
  // The upload count at the last look; drive takes a change in it as a sign of life.
  curl_off_t uploaded = 0;

  // Drops the transfer and its answer but keeps the verb, path and own headers, so the same
  // request can be sent again. The easy handle must leave the multi handle before either is
  // cleaned up, and null handles are skipped, so repeated calls do no harm.
  void reset() {
    if (multi && easy) curl().multi_remove_handle(multi, easy);
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
    if (list) curl().slist_free_all(list);
    multi = nullptr;
    easy = nullptr;
    list = nullptr;
    sent = headers_done = done = false;
    result = CURLE_OK;
    status_line.clear();
    resp.clear();
    pending.clear();
    uploaded = 0;
  }
};

struct Registry {
  std::mutex mu;
  // Handles are made-up numbers, not addresses: the first is 0xCC0010, the next 0xCC0014. Counting
  // only upwards keeps a closed handle from naming a newer object.
  uintptr_t next = 0xCC0010;
  std::unordered_map<HINTERNET, std::shared_ptr<Obj>> objs;
  Timeouts defaults;
};

Registry& reg() {
  // Left alive on purpose of lookups at exit: it is not destroyed with the other statics.
  static auto* r = new Registry;
  return *r;
}

// Lets a caller set the error and return in one statement; fail_h does the same for calls that
// return a handle.
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

HINTERNET fail_h(DWORD e) {
  SetLastError(e);
  return nullptr;
}

HINTERNET add(std::shared_ptr<Obj> o) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto h = reinterpret_cast<HINTERNET>(r.next);
  r.next += 4;
  r.objs[h] = std::move(o);
  return h;
}

// Returns a shared pointer so that the object survives if another thread closes the handle
// meanwhile. The registry's lock is released on return, before callers take the object's own.
std::shared_ptr<Obj> find(HINTERNET h) {
  Registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.objs.find(h);
  return it == r.objs.end() ? nullptr : it->second;
}

std::shared_ptr<Request> find_request(HINTERNET h, DWORD* err) {
  auto o = find(h);
  if (!o) {
    *err = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // The kind is checked before the cast below, which does no check itself. Request's constructor
  // is the one place that sets this kind.
  if (o->kind != Kind::Request) {
    *err = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    return nullptr;
  }
  return std::static_pointer_cast<Request>(o);
}

// ---- text ----

std::string narrow(LPCWSTR s) {
  // Wide text is turned into the ANSI code page on entry, so everything behind the W and A calls
  // works on bytes. Null becomes an empty string.
  return s ? winp::u16_to_mb(winp::ansi_code_page(), winp::u16(s)) : std::string();
}
std::string narrow(LPCSTR s) { return s ? std::string(s) : std::string(); }
std::string narrow(LPCWSTR s, DWORD len) {
  if (!s) return std::string();
  // A length of -1 means the text ends at its zero; otherwise it is counted and needs none.
  size_t n = len == static_cast<DWORD>(-1) ? winp::u16len(s) : len;
  return winp::u16_to_mb(winp::ansi_code_page(), std::u16string_view(s, n));
}
std::string narrow(LPCSTR s, DWORD len) {
  if (!s) return std::string();
  return len == static_cast<DWORD>(-1) ? std::string(s) : std::string(s, len);
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Line ends are cut only at the back, which removes the CR left over when a line is split at LF.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// "Name: value" lines separated by CR LF (or LF); false for a line without a colon.
bool parse_headers(const std::string& text, Headers& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line end.
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    // The first colon splits the line, so "Host: a:80" gives "Host" and "a:80". A line with an
    // empty name fails like one without a colon, and lines before it are already in `out`, so
    // callers pass a copy or a local.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out.emplace_back(trim(std::string_view(line).substr(0, colon)),
                     trim(std::string_view(line).substr(colon + 1)));
  }
  return true;
}

// ---- the transfer ----

bool has_header(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequal(kv.first, name); });
}

// curl calls this for each header line, the blank closing one included. Returning anything but the
// full length would make it abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  size_t len = size * n;
  std::string line(data, len);
  r->last_activity = std::chrono::steady_clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim one or a redirect) starts over.
    r->status_line = trim(line);
    r->resp.clear();
    return len;
  }
  std::string t = trim(line);
  // The blank line closes a header block; here it is decided whether this block is the answer.
  if (t.empty()) {
    long code = 0;
    curl().easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that is followed is no answer yet: the caller sees where it leads.
    bool followed = r->follow && code >= 300 && code < 400 && has_header(r->resp, "Location");
    // Interim 1xx answers do not count. A 302 with a Location is passed over while redirects are
    // followed, but a 304 without one is final.
    if (code >= 200 && !followed) r->headers_done = true;
    return len;
  }
  size_t colon = t.find(':');
  if (colon != std::string::npos)
    r->resp.emplace_back(trim(std::string_view(t).substr(0, colon)),
                         trim(std::string_view(t).substr(colon + 1)));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Request*>(user);
  // Bytes may come in while HttpSendRequest still waits for headers, so they are stored for the
  // reads that follow.
  r->pending.append(data, size * n);
  r->last_activity = std::chrono::steady_clock::now();
  // A body can only follow its headers, so this also ends the wait in send_request.
  r->headers_done = true;
  return size * n;
}

// Divides by the clock's scale and rounds to the nearest: 30000 at a scale of 10 is 3000 real
// milliseconds. The result is at least 1, because curl takes a connect time-out of 0 as its
// default.
long real_ms(DWORD layer_ms) {
  double ms = static_cast<double>(layer_ms) / winp::clock_scale();
  return std::max(1L, static_cast<long>(ms + 0.5));
}

DWORD error_of(CURL* easy, CURLcode c) {
  switch (c) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // curl reports a refused protocol the same way for the first URL and for a redirect target.
      // The redirect count tells them apart: 0 means the request's own scheme was the problem.
      long redirects = 0;
      curl().easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      return redirects > 0 ? ERROR_HTTP_REDIRECT_FAILED : ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: {
      // The three cases all mean a broken connection; the system's error number shows whether the
      // other side reset it.
      long os = 0;
      curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
      return os == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET : ERROR_INTERNET_CONNECTION_ABORTED;
    }
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// Drives the transfer until `enough` holds, the transfer ends or the
// receive time-out passes without a byte moving. 0 or a WinINet error.
template <typename Pred>
DWORD drive(Request& r, Pred enough) {
  for (;;) {
    // The order of these tests matters. Closing wins over everything, and `enough` comes before
    // `done` so that data already received still counts after the transfer has ended.
    if (r.closed) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (enough()) return 0;
    if (r.done) return r.result == CURLE_OK ? 0 : error_of(r.easy, r.result);
    int running = 0;
    curl().multi_perform(r.multi, &running);
    int left = 0;
    // curl's messages are read until none is left, and the result is copied out because a message
    // does not outlive the handle's later calls.
    while (CURLMsg* m = curl().multi_info_read(r.multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        r.done = true;
        r.result = m->data.result;
      }
    }
    // Goes back to the tests at the top at once instead of waiting in the poll below.
    if (enough() || r.done) continue;
    curl_off_t up = 0, connect_time = 0;
    long local_port = 0;
    curl().easy_getinfo(r.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl().easy_getinfo(r.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl().easy_getinfo(r.easy, CURLINFO_LOCAL_PORT, &local_port);
    // Either value shows that a connection exists. Before that, only the connect time-out set in
    // send_request applies.
    bool connected = connect_time > 0 || local_port > 0;
    auto now = std::chrono::steady_clock::now();
    // Received bytes refresh the time in the callbacks; sent bytes have no callback, so their
    // count is compared here.
    if (up != r.uploaded) {
      r.uploaded = up;
      r.last_activity = now;
    }
    // Once connected, the receive time-out bounds each silence of the server.
    if (connected && r.to.receive != 0 && r.to.receive != INFINITE) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.last_activity).count();
      // `idle` is in real milliseconds, so the limit is converted before they are compared.
      if (idle >= real_ms(r.to.receive)) {
        // Marks the transfer as ended, so later reads fail with the same time-out instead of
        // taking it up again.
        r.done = true;
        r.result = CURLE_OPERATION_TIMEDOUT;
        return ERROR_INTERNET_TIMEOUT;
      }
    }
    // Waits at most 20 ms for traffic, which bounds how late a closed handle or a time-out is
    // noticed.
    curl().multi_poll(r.multi, nullptr, 0, 20, nullptr);
  }
}

std::string url_of(const Request& r) {
  std::string host = r.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string path = r.path.empty() ? "/" : r.path;
  if (path.front() != '/') path = "/" + path;
  return std::string(r.secure ? "https" : "http") + "://" + host + ":" + std::to_string(r.port) + path;
}

DWORD send_request(Request& r, const std::string& extra, const void* optional, DWORD optional_length) {
  if (!curl().ok) return ERROR_INTERNET_INTERNAL_ERROR;
  // Drops any earlier transfer, so a send starts afresh even on a request that was sent before.
  r.reset();
  // The extra headers go into a copy and count for this send only. They are added beside stored
  // ones of the same name, not put in their place.
  Headers all = r.req;
  if (!extra.empty() && !parse_headers(extra, all)) return ERROR_HTTP_INVALID_HEADER;
  r.easy = curl().easy_init();
  r.multi = curl().multi_init();
  // If just one of the two was made, it stays in the request and goes with the next reset or the
  // destructor.
  if (!r.easy || !r.multi) return ERROR_NOT_ENOUGH_MEMORY;
  CURL* e = r.easy;
  std::string url = url_of(r);
  // curl copies string options like this one, so the local string may go. The body and the header
  // list below are the exceptions.
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  // Straight to the server: no proxy, and none from the environment.
  curl().easy_setopt(e, CURLOPT_PROXY, "");
  curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals, which would not suit a process with several threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
  // A server must not hold the call by redirecting for ever, nor move it to another protocol.
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &r);
  // Zero and INFINITE leave curl's own connect limit in force.
  if (r.to.connect != 0 && r.to.connect != INFINITE)
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, real_ms(r.to.connect));
  if (iequal(r.version, "HTTP/1.0"))
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  else
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!r.agent.empty()) curl().easy_setopt(e, CURLOPT_USERAGENT, r.agent.c_str());

  // Copied, so the caller's buffer is not needed after the call returns. A null pointer gives an
  // empty body.
  r.body.assign(static_cast<const char*>(optional), optional ? optional_length : 0);
  std::string verb = r.verb.empty() ? "GET" : r.verb;
  if (iequal(verb, "POST")) {
    curl().easy_setopt(e, CURLOPT_POST, 1L);
  } else if (iequal(verb, "HEAD")) {
    // Tells curl that no body follows, however long the headers say it is.
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!iequal(verb, "GET")) {
    // Changes only the word in the request line; whether a body goes along is settled below.
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  // A POST with no body still gets its data set, with length 0, because curl would otherwise ask
  // its read callback for it. The explicit size lets the body hold zero bytes.
  if (!r.body.empty() || iequal(verb, "POST") || iequal(verb, "PUT")) {
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  // Only what the caller asked for: no 100-continue wait, no form type.
  for (const auto& kv : all) r.list = curl().slist_append(r.list, (kv.first + ": " + kv.second).c_str());
  // In curl's list a name with a colon and no value removes the header curl would add by itself.
  // So "Accept:" sends none, while a stored list of types sends that list.
  if (!has_header(all, "Accept"))
    r.list = curl().slist_append(r.list, r.accept.empty() ? "Accept:" : ("Accept: " + r.accept).c_str());
  if (!has_header(all, "Content-Type")) r.list = curl().slist_append(r.list, "Content-Type:");
  r.list = curl().slist_append(r.list, "Expect:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, r.list);

  // Set before the first turn, so silence is counted from this send and not from an earlier one.
  r.last_activity = std::chrono::steady_clock::now();
  curl().multi_add_handle(r.multi, e);
  // Returns once the headers are in; the rest of the body moves when InternetReadFile drives the
  // transfer again.
  DWORD err = drive(r, [&] { return r.headers_done; });
  if (err != 0) return err;
  // drive also returns 0 when a transfer ends well without the headers having been marked
  // complete, so the status line is tested separately.
  if (r.status_line.empty()) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  // Set last: after a failed send, queries about the answer and reads are refused.
  r.sent = true;
  return 0;
}

// The answer to a query as text; 0 or an error.
DWORD query_text(Request& r, DWORD level, const std::string& custom, DWORD* index, std::string& out) {
  bool request_side = (level & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
  DWORD what = level & HTTP_QUERY_HEADER_MASK;
  // The request's own headers can be asked for before sending, the answer's only after it.
  if (!request_side && !r.sent) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  auto header = [&](std::string_view name) -> DWORD {
    const Headers& h = request_side ? r.req : r.resp;
    // The index picks among headers of one name and moves on after each hit. With two Set-Cookie
    // headers, index 0 gives the first and becomes 1, the next call gives the second, and the
    // third finds none. Without an index the first one is taken.
    DWORD want = index ? *index : 0, seen = 0;
    for (const auto& kv : h) {
      if (!iequal(kv.first, name)) continue;
      if (seen++ == want) {
        out = kv.second;
        if (index) ++*index;
        return 0;
      }
    }
    return ERROR_HTTP_HEADER_NOT_FOUND;
  };
  switch (what) {
    case HTTP_QUERY_STATUS_CODE:
    case HTTP_QUERY_STATUS_TEXT:
    case HTTP_QUERY_VERSION: {
      if (request_side) return ERROR_HTTP_INVALID_QUERY_REQUEST;
      // "HTTP/1.1 200 OK"
      size_t a = r.status_line.find(' ');
      // Splits at the first two spaces: "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not
      // Found". Missing parts come out empty, as for a status line without a reason text.
      std::string version = r.status_line.substr(0, a);
      std::string rest = a == std::string::npos ? std::string() : r.status_line.substr(a + 1);
      size_t b = rest.find(' ');
      std::string code = rest.substr(0, b);
      std::string text = b == std::string::npos ? std::string() : rest.substr(b + 1);
      out = what == HTTP_QUERY_STATUS_CODE ? code : what == HTTP_QUERY_STATUS_TEXT ? text : version;
      return 0;
    }
    case HTTP_QUERY_CONTENT_LENGTH:
      return header("Content-Length");
    case HTTP_QUERY_CONTENT_TYPE:
      return header("Content-Type");
    case HTTP_QUERY_CONNECTION:
      return header("Connection");
    case HTTP_QUERY_CUSTOM:
      return header(custom);
    case HTTP_QUERY_RAW_HEADERS_CRLF: {
      if (request_side) return ERROR_HTTP_INVALID_QUERY_REQUEST;
      // Put together from the parsed parts, so spaces around names and values are not those the
      // server sent. An empty line closes the block.
      out = r.status_line + "\r\n";
      for (const auto& kv : r.resp) out += kv.first + ": " + kv.second + "\r\n";
      out += "\r\n";
      return 0;
    }
    default:
      return ERROR_HTTP_INVALID_QUERY_REQUEST;
  }
}

template <typename C>
BOOL query_info(HINTERNET h, DWORD level, LPVOID buffer, LPDWORD length, LPDWORD index) {
  // C is the caller's character type and decides how the name is read and the text returned; the
  // lookup between works on bytes.
  DWORD err = 0;
  auto r = find_request(h, &err);
  if (!r) return fail(err);
  if (!length) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(r->mu);
  std::string custom;
  // For a custom query the buffer carries the header's name in and the answer out, so the name is
  // copied before anything is written.
  if ((level & HTTP_QUERY_HEADER_MASK) == HTTP_QUERY_CUSTOM) {
    if (!buffer) return fail(ERROR_INVALID_PARAMETER);
    if constexpr (sizeof(C) == 2)
      custom = narrow(static_cast<LPCWSTR>(buffer));
    else
      custom = narrow(static_cast<LPCSTR>(buffer));
  }
  std::string text;
  err = query_text(*r, level, custom, index, text);
  if (err != 0) return fail(err);
  if (level & HTTP_QUERY_FLAG_NUMBER) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number: "12a" stops at the a and fails.
    if (text.empty() || (end && *end)) return fail(ERROR_HTTP_INVALID_HEADER);
    if (!buffer || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD d = static_cast<DWORD>(v);
    // Copied bytewise, as the caller's buffer need not be aligned for a DWORD.
    std::memcpy(buffer, &d, sizeof d);
    *length = sizeof d;
    return TRUE;
  }
  std::basic_string<C> t;
  if constexpr (sizeof(C) == 2)
    t = winp::mb_to_u16(winp::ansi_code_page(), text);
  else
    t = text;
  // Lengths are in bytes. "text/html" as wide text needs (9 + 1) * 2 = 20; a smaller buffer is
  // told 20, while success reports 18, without the closing zero.
  DWORD need = static_cast<DWORD>((t.size() + 1) * sizeof(C));
  if (!buffer || *length < need) {
    *length = need;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, t.c_str(), need);
  *length = need - static_cast<DWORD>(sizeof(C));
  return TRUE;
}

// ---- URL cracking ----

template <typename C, typename Parts>
BOOL crack(const C* url, DWORD url_length, Parts* p) {
  if (!url || !p || p->dwStructSize != sizeof(Parts)) return fail(ERROR_INVALID_PARAMETER);
  size_t n = url_length;
  // A length of 0 means that the URL ends at its zero.
  if (n == 0) {
    while (url[n]) ++n;
  }
  std::basic_string_view<C> u(url, n);
  // Compares an ASCII pattern with text of either width; a match must fit wholly inside the URL.
  auto find = [&](std::string_view what, size_t from) {
    for (size_t i = from; i + what.size() <= u.size(); ++i) {
      bool ok = true;
      for (size_t k = 0; k < what.size() && ok; ++k) ok = u[i + k] == static_cast<C>(what[k]);
      if (ok) return i;
    }
    return std::basic_string_view<C>::npos;
  };
  size_t sep = find("://", 0);
  if (sep == std::basic_string_view<C>::npos || sep == 0) return fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  std::string scheme;
  for (size_t i = 0; i < sep; ++i)
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(u[i] < 128 ? u[i] : '?'))));
  INTERNET_SCHEME ns = INTERNET_SCHEME_UNKNOWN;
  INTERNET_PORT dport = 0;
  if (scheme == "http")
    ns = INTERNET_SCHEME_HTTP, dport = INTERNET_DEFAULT_HTTP_PORT;
  else if (scheme == "https")
    ns = INTERNET_SCHEME_HTTPS, dport = INTERNET_DEFAULT_HTTPS_PORT;
  else if (scheme == "ftp")
    ns = INTERNET_SCHEME_FTP, dport = 21;
  else if (scheme == "file")
    ns = INTERNET_SCHEME_FILE;
  if (ns == INTERNET_SCHEME_UNKNOWN) return fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);

  size_t auth = sep + 3, auth_end = auth;
  while (auth_end < u.size() && u[auth_end] != '/' && u[auth_end] != '?' && u[auth_end] != '#') ++auth_end;
  // Equal begin and end mean an absent part, which is how user and password stay empty without an
  // '@'.
  size_t user_b = auth, user_e = auth, pass_b = auth, pass_e = auth, host_b = auth;
  // Goes on past the first '@', so the last one marks the host's start. The first colon before it
  // splits user from password: in the example the user is 7..8, the password 9..10 and the host
  // begins at 11.
  for (size_t i = auth; i < auth_end; ++i) {
    if (u[i] == '@') {
      user_e = i;
      for (size_t k = auth; k < i; ++k)
        if (u[k] == ':') {
          user_e = k;
          pass_b = k + 1;
          pass_e = i;
          break;
        }
      host_b = i + 1;
    }
  }
  size_t host_e = auth_end, port_b = auth_end;
  // Colons inside brackets belong to the IPv6 address, so the port is looked for only behind the
  // closing one. The brackets stay part of the host.
  if (host_b < auth_end && u[host_b] == '[') {
    size_t close = host_b;
    while (close < auth_end && u[close] != ']') ++close;
    if (close == auth_end) return fail(ERROR_INTERNET_INVALID_URL);
    host_e = close + 1;
    // Only a port may follow the bracket.
    if (host_e < auth_end && u[host_e] != ':') return fail(ERROR_INTERNET_INVALID_URL);
    port_b = host_e < auth_end ? host_e + 1 : auth_end;
  } else {
    for (size_t i = host_b; i < auth_end; ++i)
      if (u[i] == ':') {
        host_e = i;
        port_b = i + 1;
        break;
      }
  }
  INTERNET_PORT port = dport;
  // A colon with no digits behind it, as in "h:/", keeps the scheme's default port.
  if (port_b < auth_end) {
    unsigned long v = 0;
    for (size_t i = port_b; i < auth_end; ++i) {
      if (u[i] < '0' || u[i] > '9') return fail(ERROR_INTERNET_INVALID_URL);
      v = v * 10 + static_cast<unsigned long>(u[i] - '0');
      // Tested after each digit, so a long row of digits cannot overflow the sum.
      if (v > 65535) return fail(ERROR_INTERNET_INVALID_URL);
    }
    port = static_cast<INTERNET_PORT>(v);
  }
  // A caller that does not ask for the extra part gets it with the path: "/x?q" stays whole.
  // Otherwise the path is "/x" and the extra part "?q".
  bool want_extra = p->lpszExtraInfo || p->dwExtraInfoLength;
  size_t path_b = auth_end, path_e = u.size();
  if (want_extra) {
    path_e = path_b;
    while (path_e < u.size() && u[path_e] != '?' && u[path_e] != '#') ++path_e;
  }
  // Holds the addresses of the caller's pointer and length, so one loop can serve all six parts.
  struct Piece {
    C** ptr;
    DWORD* len;
    size_t b, e;
  } pieces[] = {
      {&p->lpszScheme, &p->dwSchemeLength, 0, sep},
      {&p->lpszHostName, &p->dwHostNameLength, host_b, host_e},
      {&p->lpszUserName, &p->dwUserNameLength, user_b, user_e},
      {&p->lpszPassword, &p->dwPasswordLength, pass_b, pass_e},
      {&p->lpszUrlPath, &p->dwUrlPathLength, path_b, path_e},
      {&p->lpszExtraInfo, &p->dwExtraInfoLength, path_e, u.size()},
  };
  // Check every buffer first: nothing is written when one is too small.
  for (const auto& pc : pieces) {
    // Lengths are in characters and need room for the closing zero: a host of 4 characters needs
    // at least 5.
    if (*pc.ptr && *pc.len <= pc.e - pc.b) {
      *pc.len = static_cast<DWORD>(pc.e - pc.b + 1);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
  }
  // There are three ways to ask. A buffer gets a copy with a closing zero; a null pointer with a
  // non-zero length is set to point into the caller's URL, without a closing zero; null with zero
  // is left alone.
  for (const auto& pc : pieces) {
    if (*pc.ptr) {
      std::copy(u.begin() + static_cast<ptrdiff_t>(pc.b), u.begin() + static_cast<ptrdiff_t>(pc.e), *pc.ptr);
      (*pc.ptr)[pc.e - pc.b] = 0;
      *pc.len = static_cast<DWORD>(pc.e - pc.b);
    } else if (*pc.len) {
      *pc.ptr = const_cast<C*>(url) + pc.b;
      *pc.len = static_cast<DWORD>(pc.e - pc.b);
    }
  }
  p->nScheme = ns;
  p->nPort = port;
  return TRUE;
}

// ---- handle creation ----

HINTERNET open_session(std::string agent) {
  auto s = std::make_shared<Obj>(Kind::Session);
  s->agent = std::move(agent);
  {
    // The lock ends with this block because `add` takes the same mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lk(reg().mu);
    s->to = reg().defaults;
  }
  SetLastError(0);
  return add(std::move(s));
}

// Opens nothing on the network; it records where later requests go. The settings are copied and no
// link to the session is kept, so closing the session leaves the connection usable.
HINTERNET open_connection(HINTERNET session, std::string server, INTERNET_PORT port, DWORD service) {
  auto parent = find(session);
  if (!parent) return fail_h(ERROR_INVALID_HANDLE);
  if (parent->kind != Kind::Session) return fail_h(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (server.empty()) return fail_h(ERROR_INVALID_PARAMETER);
  if (service != INTERNET_SERVICE_HTTP) return fail_h(ERROR_NOT_SUPPORTED);
  auto c = std::make_shared<Obj>(Kind::Connection);
  {
    std::lock_guard<std::mutex> lk(parent->mu);
    c->to = parent->to;
    c->agent = parent->agent;
  }
  c->host = std::move(server);
  // INTERNET_INVALID_PORT_NUMBER asks for the service's default port.
  c->port = port == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_HTTP_PORT : port;
  SetLastError(0);
  return add(std::move(c));
}

HINTERNET open_request(HINTERNET connection, std::string verb, std::string object, std::string version,
                       std::vector<std::string> accept, DWORD flags) {
  auto parent = find(connection);
  if (!parent) return fail_h(ERROR_INVALID_HANDLE);
  if (parent->kind != Kind::Connection) return fail_h(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  auto r = std::make_shared<Request>();
  {
    // All that sending needs is copied here, so the request does not depend on its connection
    // afterwards.
    std::lock_guard<std::mutex> lk(parent->mu);
    r->to = parent->to;
    r->agent = parent->agent;
    r->host = parent->host;
    r->port = parent->port;
  }
  r->verb = verb.empty() ? "GET" : verb;
  r->path = object.empty() ? "/" : object;
  r->version = version.empty() ? "HTTP/1.1" : version;
  r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  r->follow = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
  // Joins the types into one header value, such as "text/html, image/png"; an empty list leaves it
  // empty.
  for (size_t i = 0; i < accept.size(); ++i) r->accept += (i ? ", " : "") + accept[i];
  SetLastError(0);
  return add(std::move(r));
}

template <typename S>
std::vector<std::string> accept_list(S* types) {
  std::vector<std::string> out;
  // The array ends with a null pointer; a null array gives an empty list.
  if (types)
    for (; *types; ++types) out.push_back(narrow(*types));
  return out;
}

BOOL add_headers(HINTERNET h, const std::string& text, DWORD modifiers) {
  DWORD err = 0;
  auto r = find_request(h, &err);
  if (!r) return fail(err);
  Headers add;
  // The whole text is parsed before the lock and before any change, so a malformed line changes
  // nothing.
  if (!parse_headers(text, add)) return fail(ERROR_HTTP_INVALID_HEADER);
  std::lock_guard<std::mutex> lk(r->mu);
  // The headers are applied one by one, and a refusal part way keeps those already applied. Of the
  // flags, replacing is tested first, then adding only new names, then joining; with none of them
  // a second header of the same name is appended.
  for (auto& kv : add) {
    auto it =
        std::find_if(r->req.begin(), r->req.end(), [&](const auto& o) { return iequal(o.first, kv.first); });
    bool exists = it != r->req.end();
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      if (exists) {
        // Replacing with an empty value removes the header.
        if (kv.second.empty())
          r->req.erase(it);
        else
          it->second = kv.second;
      } else if (modifiers & HTTP_ADDREQ_FLAG_ADD) {
        // With nothing to replace, an empty value has nothing to add either.
        if (!kv.second.empty()) r->req.push_back(kv);
      } else {
        return fail(ERROR_HTTP_HEADER_NOT_FOUND);
      }
    } else if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (exists) return fail(ERROR_HTTP_HEADER_ALREADY_EXISTS);
      r->req.push_back(kv);
    } else if (exists && (modifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA |
                                       HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON))) {
      // Joins onto the first header of that name: "a" and "b" become "a, b". If both separators
      // are asked for, the semicolon wins.
      it->second += (modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) ? "; " : ", ";
      it->second += kv.second;
    } else {
      r->req.push_back(kv);
    }
  }
  return TRUE;
}

BOOL set_option(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  DWORD* slot = nullptr;
  // Declared before the lock, so it is destroyed after it: the object owns the mutex and has to
  // outlive the unlocking.
  std::shared_ptr<Obj> o;
  Timeouts* to = nullptr;
  std::unique_lock<std::mutex> lk;
  if (h) {
    o = find(h);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    lk = std::unique_lock<std::mutex>(o->mu);
    to = &o->to;
  } else {
    // Without a handle the process-wide defaults change, which only sessions opened later pick up.
    lk = std::unique_lock<std::mutex>(reg().mu);
    to = &reg().defaults;
  }
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      slot = &to->connect;
      break;
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_DATA_SEND_TIMEOUT:
      slot = &to->send;
      break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
      slot = &to->receive;
      break;
    default:
      return fail(ERROR_INTERNET_INVALID_OPTION);
  }
  if (!buffer) return fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(DWORD)) return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  // The raw value is stored. drive reads the receive limit on each turn, while the connect limit
  // is read once, at the start of a send.
  std::memcpy(slot, buffer, sizeof(DWORD));
  return TRUE;
}

BOOL send(HINTERNET h, const std::string& extra, LPVOID optional, DWORD optional_length) {
  DWORD err = 0;
  auto r = find_request(h, &err);
  if (!r) return fail(err);
  // A null body with a length is refused here, because send_request reads a null pointer as no
  // body.
  if (!optional && optional_length) return fail(ERROR_INVALID_PARAMETER);
  // Held until the answer's headers are in, so other calls on this request wait that long.
  std::lock_guard<std::mutex> lk(r->mu);
  err = send_request(*r, extra, optional, optional_length);
  if (err != 0) return fail(err);
  SetLastError(0);
  return TRUE;
}

}  // namespace

extern "C" {

// The access type, proxy and flag arguments are ignored.
HINTERNET InternetOpenW(LPCWSTR agent, DWORD, LPCWSTR, LPCWSTR, DWORD) { return open_session(narrow(agent)); }
HINTERNET InternetOpenA(LPCSTR agent, DWORD, LPCSTR, LPCSTR, DWORD) { return open_session(narrow(agent)); }

HINTERNET InternetConnectW(HINTERNET session, LPCWSTR server, INTERNET_PORT port, LPCWSTR, LPCWSTR,
                           DWORD service, DWORD, DWORD_PTR) {
  return open_connection(session, narrow(server), port, service);
}
HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR, LPCSTR,
                           DWORD service, DWORD, DWORD_PTR) {
  return open_connection(session, narrow(server), port, service);
}

BOOL InternetCrackUrlW(LPCWSTR url, DWORD url_length, DWORD, LPURL_COMPONENTSW parts) {
  return crack(url, url_length, parts);
}
BOOL InternetCrackUrlA(LPCSTR url, DWORD url_length, DWORD, LPURL_COMPONENTSA parts) {
  return crack(url, url_length, parts);
}

HINTERNET HttpOpenRequestW(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version, LPCWSTR,
                           LPCWSTR* accept_types, DWORD flags, DWORD_PTR) {
  return open_request(connection, narrow(verb), narrow(object), narrow(version), accept_list(accept_types),
                      flags);
}
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR,
                           LPCSTR* accept_types, DWORD flags, DWORD_PTR) {
  return open_request(connection, narrow(verb), narrow(object), narrow(version), accept_list(accept_types),
                      flags);
}

BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
  if (!headers) return fail(ERROR_INVALID_PARAMETER);
  return add_headers(request, narrow(headers, length), modifiers);
}
BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers) {
  if (!headers) return fail(ERROR_INVALID_PARAMETER);
  return add_headers(request, narrow(headers, length), modifiers);
}

BOOL InternetSetOptionW(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  return set_option(h, option, buffer, length);
}
BOOL InternetSetOptionA(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  return set_option(h, option, buffer, length);
}

BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                      DWORD optional_length) {
  // Null headers are allowed here and become an empty string, unlike in HttpAddRequestHeaders.
  return send(request, narrow(headers, headers_length), optional, optional_length);
}
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headers_length, LPVOID optional,
                      DWORD optional_length) {
  return send(request, narrow(headers, headers_length), optional, optional_length);
}

BOOL HttpQueryInfoW(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD length, LPDWORD index) {
  return query_info<char16_t>(request, info_level, buffer, length, index);
}
BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD length, LPDWORD index) {
  return query_info<char>(request, info_level, buffer, length, index);
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD to_read, LPDWORD read) {
  DWORD err = 0;
  auto r = find_request(file, &err);
  if (!r) return fail(err);
  if (!read || (!buffer && to_read)) return fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  std::lock_guard<std::mutex> lk(r->mu);
  if (!r->sent) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (to_read == 0) return TRUE;
  // Waits only for some data, not for `to_read` bytes, so a read can return less than was asked
  // for. TRUE with 0 bytes means the body has ended.
  err = drive(*r, [&] { return !r->pending.empty(); });
  // Bytes that came in before an error are handed out first; the error shows once none are left.
  if (r->pending.empty() && err != 0) return fail(err);
  DWORD n = static_cast<DWORD>(std::min<size_t>(to_read, r->pending.size()));
  std::memcpy(buffer, r->pending.data(), n);
  r->pending.erase(0, n);
  *read = n;
  SetLastError(0);
  return TRUE;
}

// Removing the handle keeps new calls from finding it, and the flag ends a running one at its next
// turn. The object is freed here or, if a call still uses it, when that call returns. Other
// handles are untouched, also those opened from this one.
BOOL InternetCloseHandle(HINTERNET h) {
  std::shared_ptr<Obj> o;
  {
    Registry& g = reg();
    std::lock_guard<std::mutex> lk(g.mu);
    auto it = g.objs.find(h);
    if (it == g.objs.end()) return fail(ERROR_INVALID_HANDLE);
    o = std::move(it->second);
    g.objs.erase(it);
  }
  o->closed = true;
  return TRUE;
}

}  // extern "C"
