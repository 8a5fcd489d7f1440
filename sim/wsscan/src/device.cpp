/*
 * Serves a scan client over HTTP, holding one scan job at a time. on_request gathers a request's
 * body piece by piece and passes it to handle(), which parses and checks it, records it and lets
 * answer() move the job on and build the reply. The reply then goes out through stream_read, where
 * cuts, trickles and endless bodies are played. Connections have their own threads, so mu_ guards
 * the job, the counters and the recorded lists, while cv_ wakes wait_for() and pause(). stop() has
 * to wake paused threads before it shuts the server down.
 */
#include "sim/wsscan/device.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

namespace sim::wsscan {

namespace {

// What the scan client's requests carry as fixed values: checked byte for byte.
constexpr char kDeviceNs[] = "http://velkor.invalid/scanner/testdevice";
// Required as the ReplyTo address of a request and sent as wsa:To in the answers.
constexpr char kAnonymous[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr char kOriginatingUser[] = "scanuser of SCANDOMAIN on SCANHOST";
// Also serves as the list of known operations: handle() refuses one that has no entry. The map is
// built on first use and not changed afterwards, so connection threads read it without mu_.
const std::map<std::string, std::pair<std::string, std::string>>& fixed_ids() {
  // operation -> (message id, sender)
  static const std::map<std::string, std::pair<std::string, std::string>> ids = {
      {"CreateScanJob",
       {"urn:uuid:3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f10", "urn:uuid:8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f01"}},
      {"RetrieveImage",
       {"urn:uuid:3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f20", "urn:uuid:8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f01"}},
      {"GetScannerElements",
       {"urn:uuid:3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f30", "urn:uuid:8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f02"}},
      {"CancelJob",
       {"urn:uuid:3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f30", "urn:uuid:8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f02"}},
  };
  return ids;
}

// The Content-Type header, the part separators and the closing line must all carry this same
// value, or a client cannot split the message.
constexpr char kBoundary[] = "wsscan-sim-boundary-7f3a";

// A missing node reads as empty text, the same as an empty element, so callers need no null
// checks. The text is a copy that libxml2 allocates, hence the xmlFree.
std::string text_of(const xmlNode* n) {
  std::string out;
  if (!n) return out;
  xmlChar* c = xmlNodeGetContent(n);
  if (c) {
    out = reinterpret_cast<const char*>(c);
    xmlFree(c);
  }
  return out;
}

// Compares the namespace URI and not the prefix, so a client may choose its own prefixes. An
// element without a namespace does not match.
bool is(const xmlNode* n, const char* ns, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Steps over the white space and comments that may stand before an element.
const xmlNode* first_element(const xmlNode* n) {
  for (; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

// Looks at direct children and takes the first match. A null parent gives null, which lets calls
// be nested without a check at each level.
const xmlNode* child(const xmlNode* parent, const char* ns, const char* name) {
  if (!parent) return nullptr;
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (is(c, ns, name)) return c;
  return nullptr;
}

// The descendant at a path of WS-Scan element names.
const xmlNode* path(const xmlNode* from, std::initializer_list<const char*> names) {
  // One missing step makes n null and the remaining steps keep it so; text_of() then turns it into
  // empty text.
  const xmlNode* n = from;
  for (const char* name : names) n = child(n, kScanNs, name);
  return n;
}

uint32_t to_u32(const std::string& s) {
  // Nine digits reach at most 999999999, which fits 32 bits, so stoul cannot overflow. Signs,
  // spaces, decimals and longer numbers give 0, which the ticket check treats as a missing size or
  // resolution.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(s));
}

// Wraps a reply in a SOAP envelope. The body is inserted as finished XML and may use the SOAP-ENV,
// wsa and wscn prefixes declared here.
std::string envelope(const std::string& action, const std::string& relates_to, const std::string& body) {
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  t += std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapNs + "\" xmlns:wsa=\"" + kAddressingNs +
       "\" xmlns:wscn=\"" + kScanNs + "\">";
  t += "<SOAP-ENV:Header>";
  t += std::string("<wsa:To>") + kAnonymous + "</wsa:To>";
  t += std::string("<wsa:Action>") + kScanNs + "/" + action + "</wsa:Action>";
  // Constant for every answer; RelatesTo, with the id of the request, is what ties an answer to
  // its question. It is left out when no id could be read.
  t += "<wsa:MessageID>urn:uuid:6b1e2d3c-4a5f-4e6d-8c7b-000000000001</wsa:MessageID>";
  if (!relates_to.empty()) t += "<wsa:RelatesTo>" + relates_to + "</wsa:RelatesTo>";
  t += "</SOAP-ENV:Header><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
  return t;
}

// code comes without a prefix, as Sender or Receiver, and gets SOAP-ENV here. subcode must bring
// its own, wscn or wsa.
std::string soap_fault(const std::string& relates_to, const char* code, const std::string& subcode,
                       const std::string& reason, const std::string& detail) {
  std::string b = "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:";
  b += code;
  b += "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>" + subcode +
       "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>";
  b += "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" + reason + "</SOAP-ENV:Text></SOAP-ENV:Reason>";
  if (!detail.empty()) b += "<SOAP-ENV:Detail>" + detail + "</SOAP-ENV:Detail>";
  b += "</SOAP-ENV:Fault>";
  return envelope("Fault", relates_to, b);
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A JPEG whose frame header has a precision libjpeg refuses.
Bytes corrupt(Bytes j) {
  // Starts after the two bytes of the start marker and looks for FF C0, the baseline frame header.
  // Two length bytes follow it, then the precision at i + 4, normally 8. The loop bound keeps that
  // write inside the data; without such a header the JPEG comes back unchanged.
  for (size_t i = 2; i + 4 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      j[i + 4] = 7;
      break;
    }
  return j;
}

}  // namespace

// Nothing is bound or served until start().
Device::Device(Options options) : opt_(std::move(options)) {}

// The server's threads hold a pointer to this object, so they must have ended before its members
// go.
Device::~Device() { stop(); }

namespace {

// The body of one request while it arrives: made by the first call of on_request, deleted by
// on_completed.
struct Conn {
  std::string body;
};

// One response on its way out. It belongs to the libmicrohttpd response and outlives on_request,
// because sending goes on after the response is queued.
struct Stream {
  Device* dev;
  Bytes body;
  size_t declared = 0;  // what the header promised
  size_t stop_at = 0;   // where the cut ends the body
  int trickle_ms = 0;
  bool endless = false;
};

// libmicrohttpd asks for the bytes from pos on and takes back how many were written, or one of its
// two end codes.
ssize_t stream_read(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* s = static_cast<Stream*>(cls);
  if (s->endless) {
    // Zeros for as long as the client reads them.
    const size_t n = std::min<size_t>(max, 65536);
    std::memset(buf, 0, n);
    return static_cast<ssize_t>(n);
  }
  // For a body of 1000 bytes cut at 500, pos 500 is short of the full size, so the end is an error
  // and the connection is closed with half the promised bytes missing. Uncut, stop_at is 1000 and
  // the same test gives a normal end.
  if (pos >= s->stop_at) return pos >= s->body.size() ? MHD_CONTENT_READER_END_OF_STREAM
                                                      : MHD_CONTENT_READER_END_WITH_ERROR;
  size_t n = std::min<size_t>(max, s->stop_at - pos);
  if (s->trickle_ms > 0) {
    // A device being stopped ends the body here, so that a long trickle does not hold up stop().
    // Otherwise one byte goes out per pause.
    if (!s->dev->pause(s->trickle_ms)) return MHD_CONTENT_READER_END_WITH_ERROR;
    n = 1;
  }
  std::memcpy(buf, s->body.data() + pos, n);
  return static_cast<ssize_t>(n);
}

// Called by libmicrohttpd when the last reference to the response is gone.
void stream_free(void* cls) { delete static_cast<Stream*>(cls); }

// Runs several times for one request: first with the headers alone, then with each piece of the
// body, and last with an upload size of 0, when the answer is made. con_cls carries the Conn from
// call to call.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** con_cls) {
  auto* dev = static_cast<Device*>(cls);
  auto* conn = static_cast<Conn*>(*con_cls);
  if (!conn) {
    *con_cls = new Conn;
    return MHD_YES;
  }
  if (*upload_size) {
    // Setting the size to 0 afterwards tells libmicrohttpd that the piece was consumed; otherwise
    // it would offer the same bytes again.
    conn->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  // A missing header becomes empty text, which handle() reports as a mismatch. The call returns
  // with mu_ released, so the stall below does not block other connections.
  Device::Answer a = dev->handle(method ? method : "", url ? url : "", type ? type : "", length ? length : "",
                                 conn->body);
  const Fault* f = a.fault;
  // MHD_NO without a queued response makes the server close the connection.
  if (f && f->kind == Fault::kDrop) return MHD_NO;
  if (f && f->kind == Fault::kStall && !dev->pause(f->value)) return MHD_NO;
  // The body is moved into the stream, so the size is read from s and no longer from a.
  auto* s = new Stream{dev, std::move(a.body)};
  s->stop_at = s->body.size();
  uint64_t total = s->body.size();
  // Only the stopping point moves. total keeps the full length, so the header promises more than
  // will come.
  if (f && f->kind == Fault::kCut) s->stop_at = s->body.size() / 2;
  // An unknown size makes libmicrohttpd send the body in chunks to an HTTP/1.1 client.
  if (f && f->kind == Fault::kChunked) total = MHD_SIZE_UNKNOWN;
  // At least 1, since stream_read takes 0 to mean no trickle.
  if (f && f->kind == Fault::kTrickle) s->trickle_ms = std::max(f->value, 1);
  if (f && f->kind == Fault::kHugeBody) {
    // The prepared body is ignored from here on: stream_read returns zeros before it looks at it.
    s->endless = true;
    total = MHD_SIZE_UNKNOWN;
  }
  MHD_Response* r = MHD_create_response_from_callback(total, 65536, &stream_read, s, &stream_free);
  if (!r) {
    // Without a response the free callback is not run, so the stream has to be deleted here.
    delete s;
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
  // Gives up this function's reference. The queued response keeps its own until it has been sent,
  // and then stream_free runs.
  MHD_destroy_response(r);
  return ok;
}

// Runs when a request ends, also when it was broken off, so the Conn is released on every path.
// Clearing the pointer leaves nothing stale behind.
void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Conn*>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

bool Device::start(std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(opt_.port);
  // Accepts dotted IPv4 addresses; a host name such as localhost is refused.
  if (inet_pton(AF_INET, opt_.address.c_str(), &sa.sin_addr) != 1) {
    if (error) *error = "not an IPv4 address: " + opt_.address;
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Allows a start after a stop. Left true, it would make pause() return false at once and turn
    // stalls and trickles into broken connections.
    stopping_ = false;
  }
  // With a thread per connection, a stall or trickle blocks just its own client. The options are a
  // variable argument list: each takes its arguments in order, NOTIFY_COMPLETED a function and its
  // pointer, and MHD_OPTION_END must close it. The socket address, not the port argument, decides
  // where the server binds.
  daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, opt_.port, nullptr,
                             nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_NOTIFY_COMPLETED,
                             &on_completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 120u,
                             MHD_OPTION_END);
  if (!daemon_) {
    if (error) *error = "cannot serve on " + opt_.address + ":" + std::to_string(opt_.port);
    return false;
  }
  return true;
}

// The order matters. MHD_stop_daemon waits for the connection threads, so those in pause() are
// woken first, and mu_ is released because they need it to finish. A second call finds daemon_
// null and stops nothing.
void Device::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (daemon_) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
  daemon_ = nullptr;
}

bool Device::pause(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // wait_for gives the value of the condition, true when stopping, hence the negation. cv_ is also
  // notified for each request, and the condition sends such a wake-up back to waiting. mu_ is free
  // during the wait.
  return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// This and the other list getters return copies made under the lock, so a caller can walk them
// while requests keep arriving.
std::vector<Request> Device::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}
std::vector<Ticket> Device::tickets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tickets_;
}
// Puts the operation before each message, or a question mark when none could be read, as in "?:
// not well-formed XML".
std::vector<std::string> Device::errors() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> all;
  for (const Request& r : requests_)
    for (const std::string& e : r.errors) all.push_back((r.op.empty() ? "?" : r.op) + ": " + e);
  return all;
}
// Refused requests count too, as long as their operation could be read.
size_t Device::count(const std::string& op) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}
std::vector<Bytes> Device::images() const {
  std::lock_guard<std::mutex> lk(mu_);
  return images_;
}
// True at once if the count is already reached. handle() keeps mu_ until its answer is made, so on
// return the request has been answered in memory, though the client may not have received it yet.
bool Device::wait_for(const std::string& op, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = counts_.find(op);
    return it != counts_.end() && it->second >= n;
  });
}

// The first match in the list wins, so one request gets at most one fault. The pointer leads into
// opt_.faults, which must not change while the device runs.
const Fault* Device::fault_for(const std::string& op, size_t nth) const {
  for (const Fault& f : opt_.faults)
    if (f.op == op && (f.nth == 0 || size_t(f.nth) == nth)) return &f;
  return nullptr;
}

PageImage Device::page_image(uint32_t page, const Ticket& t) const {
  const uint32_t channels = t.color == "RGB24" ? 3 : 1;
  // A width of 8500 at 300 dpi gives 2550 pixels. The product is taken in 64 bits because a
  // ticket's nine-digit size times 1200 does not fit 32.
  const uint32_t w = uint32_t(uint64_t(t.media_width) * t.res_x / 1000);
  const uint32_t h = uint32_t(uint64_t(t.media_height) * t.res_y / 1000);
  if (opt_.sheets.empty()) return pattern_page(page, w, h, channels);
  // Pages count from 1. With two sheets, page 5 would be index 4 and is held at 1, the last sheet.
  const SheetPicture& sheet = *opt_.sheets[std::min<size_t>(page - 1, opt_.sheets.size() - 1)];
  ScanView v;
  v.x_dpi = t.res_x;
  v.y_dpi = t.res_y;
  v.width = w;
  v.height = h;
  v.channels = channels;
  if (w > h) {
    // A sideways page: the sheet read upright and given turned a quarter counter-clockwise.
    v.width = h;
    v.height = w;
    PageImage up = scan_sheet(sheet, v);
    PageImage out{w, h, channels, Bytes(up.pixels.size())};
    // Pixel (x, y) of the result comes from row x, column h - 1 - y of the upright page, whose
    // rows are h pixels long. For w = 3 and h = 2, the top left pixel is taken from row 0, column
    // 1, the upright page's top right.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(&out.pixels[(size_t{y} * w + x) * channels],
                    &up.pixels[(size_t{x} * h + (h - 1 - y)) * channels], channels);
    return out;
  }
  return scan_sheet(sheet, v);
}

// Parses and checks on local variables without the lock, then takes mu_ to record, count and
// answer. Checking goes on after a mismatch, so one request can list several errors.
Device::Answer Device::handle(const std::string& method, const std::string& url, const std::string& content_type,
                              const std::string& content_length, const std::string& body) {
  Request req;
  req.body = body;
  auto bad = [&](const std::string& e) { req.errors.push_back(e); };
  if (method != "POST") bad("method " + method + " instead of POST");
  if (url != kPath) bad("target " + url);
  // An exact comparison: even an added charset parameter is reported.
  if (content_type != "application/soap+xml") bad("Content-Type \"" + content_type + "\"");
  if (content_length != std::to_string(body.size()))
    bad("Content-Length \"" + content_length + "\" for a body of " + std::to_string(body.size()) + " bytes");

  std::string op, message_id, job_id, token;
  Ticket ticket;
  bool have_ticket = false;
  // The last two flags keep libxml2 from printing its own messages; a broken document shows up as
  // null and is reported below.
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    bad("not well-formed XML");
  } else if (doc->intSubset) {
    // Refused whatever it declares, before the content is looked at.
    bad("a document type declaration");
  } else {
    const xmlNode* env = xmlDocGetRootElement(doc);
    const xmlNode* header = child(env, kSoapNs, "Header");
    const xmlNode* soap_body = child(env, kSoapNs, "Body");
    if (!is(env, kSoapNs, "Envelope") || !header || !soap_body) {
      bad("not a SOAP 1.2 envelope with a header and a body");
    } else {
      // The first element of the body decides the operation; later ones are not looked at.
      const xmlNode* payload = first_element(soap_body->children);
      std::string name = payload && payload->ns && payload->ns->href &&
                                 std::strcmp(reinterpret_cast<const char*>(payload->ns->href), kScanNs) == 0
                             ? reinterpret_cast<const char*>(payload->name)
                             : "";
      const std::string suffix = "Request";
      // CreateScanJobRequest becomes CreateScanJob. The strict size comparison keeps a bare
      // "Request" from giving an empty operation by this route.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        op = name.substr(0, name.size() - suffix.size());
      if (!fixed_ids().count(op)) {
        bad("no WS-Scan operation in the body");
        // Cleared so that an unknown name is neither counted nor looked up in fixed_ids() below,
        // where at() would throw.
        op.clear();
      }
      const std::string to = text_of(child(header, kAddressingNs, "To"));
      const std::string want_to = "http://" + opt_.address + ":" + std::to_string(kPort) + kPath;
      if (to != want_to) bad("wsa:To \"" + to + "\" instead of \"" + want_to + "\"");
      const std::string action = text_of(child(header, kAddressingNs, "Action"));
      if (action != std::string(kScanNs) + "/" + op) bad("wsa:Action \"" + action + "\" for " + op);
      // Kept even when it is not the expected one, because the fault answer refers back to it.
      message_id = text_of(child(header, kAddressingNs, "MessageID"));
      if (message_id.empty()) bad("no wsa:MessageID");
      const std::string reply = text_of(child(child(header, kAddressingNs, "ReplyTo"), kAddressingNs, "Address"));
      if (reply != kAnonymous) bad("wsa:ReplyTo \"" + reply + "\"");
      const std::string from = text_of(child(child(header, kAddressingNs, "From"), kAddressingNs, "Address"));
      if (!op.empty()) {
        const auto& ids = fixed_ids().at(op);
        if (message_id != ids.first) bad("wsa:MessageID \"" + message_id + "\"");
        if (from != ids.second) bad("wsa:From \"" + from + "\"");
      }
      if (text_of(child(header, kDeviceNs, "ServiceIdentifier")) != "uri:scn") bad("no ServiceIdentifier uri:scn");
      if (op == "CreateScanJob") {
        // Missing levels leave st or dp null; the fields below then come out as empty or 0, and
        // the checks after them report those that matter.
        const xmlNode* st = path(payload, {"ScanTicket"});
        if (text_of(path(st, {"JobDescription", "JobOriginatingUserName"})) != kOriginatingUser)
          bad("JobOriginatingUserName \"" + text_of(path(st, {"JobDescription", "JobOriginatingUserName"})) + "\"");
        const xmlNode* dp = path(st, {"DocumentParameters"});
        const xmlNode* front = path(dp, {"MediaSides", "MediaFront"});
        ticket.format = text_of(path(dp, {"Format"}));
        ticket.images_to_transfer = text_of(path(dp, {"ImagesToTransfer"}));
        ticket.input_source = text_of(path(dp, {"InputSource"}));
        ticket.media_width = to_u32(text_of(path(dp, {"InputSize", "InputMediaSize", "Width"})));
        ticket.media_height = to_u32(text_of(path(dp, {"InputSize", "InputMediaSize", "Height"})));
        // The scan region is recorded for tickets() but not checked, and page_image() does not use
        // it.
        ticket.region_x = to_u32(text_of(path(front, {"ScanRegion", "ScanRegionXOffset"})));
        ticket.region_y = to_u32(text_of(path(front, {"ScanRegion", "ScanRegionYOffset"})));
        ticket.region_width = to_u32(text_of(path(front, {"ScanRegion", "ScanRegionWidth"})));
        ticket.region_height = to_u32(text_of(path(front, {"ScanRegion", "ScanRegionHeight"})));
        ticket.color = text_of(path(front, {"ColorProcessing"}));
        ticket.res_x = to_u32(text_of(path(front, {"Resolution", "Width"})));
        ticket.res_y = to_u32(text_of(path(front, {"Resolution", "Height"})));
        have_ticket = true;
        if (ticket.format != "jfif") bad("Format \"" + ticket.format + "\"");
        if (ticket.color != "RGB24" && ticket.color != "Grayscale8") bad("ColorProcessing \"" + ticket.color + "\"");
        if (ticket.input_source != "Platen" && ticket.input_source != "ADF" && ticket.input_source != "ADFDuplex")
          bad("InputSource \"" + ticket.input_source + "\"");
        // Comparing res_y with res_x carries the limit of 1200 over to it. The zero tests also
        // catch text that to_u32() could not read. Such a ticket does not reach page_image()
        // through a request.
        if (!ticket.media_width || !ticket.media_height || !ticket.res_x || ticket.res_x > 1200 ||
            ticket.res_x != ticket.res_y)
          bad("a media size or resolution that cannot be scanned");
      } else if (op == "RetrieveImage") {
        job_id = text_of(path(payload, {"JobId"}));
        token = text_of(path(payload, {"JobToken"}));
      } else if (op == "CancelJob") {
        job_id = text_of(path(payload, {"JobId"}));
      }
    }
  }
  // Frees every node; what is needed later has been copied into strings and the ticket by now.
  if (doc) xmlFreeDoc(doc);
  req.op = op;

  // Held until the function returns, so encoding a page inside answer() makes other requests wait.
  // In return, the count, the job and the recorded lists change together.
  std::unique_lock<std::mutex> lk(mu_);
  // Counts from 1 and includes refused requests, so a refused first request uses up a fault meant
  // for nth = 1.
  const size_t nth = op.empty() ? 0 : ++counts_[op];
  // Recorded even when its checks failed, so tickets() shows what the client really asked for.
  if (have_ticket) tickets_.push_back(ticket);
  requests_.push_back(req);
  cv_.notify_all();
  Answer a;
  // A wrong request is refused before answer(), so it cannot start, advance or cancel a job, and
  // no fault is applied to it.
  if (op.empty() || !req.errors.empty()) {
    a.status = 400;
    a.content_type = "application/soap+xml; charset=utf-8";
    a.body = as_bytes(soap_fault(message_id, "Sender", "wsa:InvalidMessageInformationHeader", "the request is wrong",
                                 ""));
    return a;
  }
  // The job moves on before an HTTP fault is applied: a dropped or cut RetrieveImage has used up
  // its page, and the next request gets the one after it.
  a = answer(op, req, message_id, job_id, token, have_ticket ? &ticket : nullptr, nth);
  const Fault* f = fault_for(op, nth);
  // Relies on the order of Fault::Kind, where the HTTP faults come first and kDrop is the last of
  // them. A new one placed after kDrop would not reach on_request.
  if (f && f->kind <= Fault::kDrop) {
    a.fault = f;
    if (f->kind == Fault::kStatus) {
      // Replaces the finished answer altogether, here in handle(); on_request does nothing special
      // for this kind.
      a.status = f->value;
      a.content_type = "application/soap+xml; charset=utf-8";
      a.body = as_bytes(soap_fault(message_id, "Receiver", "wscn:ServerErrorInternalError", "a fault of the simulator",
                                   ""));
    }
  }
  // Listed among the image faults, so the comparison above misses it, but its endless body is
  // played by on_request.
  if (f && f->kind == Fault::kHugeBody) a.fault = f;
  return a;
}

// The JPEG of page `page` of the job (mu_ held); pages without image faults
// are encoded once, as a device answers from its memory.
Bytes Device::image_jpeg(uint32_t page, const Fault* f) {
  // The three faults that change the picture bypass the stored pages both ways: they neither use a
  // stored page nor leave a damaged one for later requests.
  const bool plain = !(f && (f->kind == Fault::kGreyJpeg || f->kind == Fault::kCorruptJpeg ||
                             f->kind == Fault::kTruncatedJpeg));
  const Ticket& t = job_ticket_;
  // res_y is not in the key because handle() refuses a ticket whose two resolutions differ.
  const std::string key = std::to_string(page) + "/" + std::to_string(t.media_width) + "/" +
                          std::to_string(t.media_height) + "/" + std::to_string(t.res_x) + "/" + t.color;
  if (plain) {
    auto known = encoded_.find(key);
    if (known != encoded_.end()) return known->second;
  }
  PageImage img = page_image(page, t);
  // A page that already has one channel is left as it is. The weights add up to 1000 and the 500
  // rounds: pure red gives (299 * 255 + 500) / 1000 = 76, white stays 255.
  if (f && f->kind == Fault::kGreyJpeg && img.channels == 3) {
    PageImage g{img.width, img.height, 1, Bytes(size_t{img.width} * img.height)};
    for (size_t i = 0; i < g.pixels.size(); ++i)
      g.pixels[i] = uint8_t((299u * img.pixels[i * 3] + 587u * img.pixels[i * 3 + 1] + 114u * img.pixels[i * 3 + 2] +
                             500u) / 1000u);
    img = std::move(g);
  }
  Bytes jpeg = encode_jpeg(img, opt_.quality, t.res_x);
  if (f && f->kind == Fault::kCorruptJpeg) jpeg = corrupt(std::move(jpeg));
  if (f && f->kind == Fault::kTruncatedJpeg) {
    // A JPEG of 1000 bytes keeps its first 500 and gets the end marker FF D9, so it looks finished
    // while picture data is missing.
    jpeg.resize(jpeg.size() / 2);
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
  }
  if (plain) encoded_[key] = jpeg;
  return jpeg;
}

// The answer of a checked request (mu_ held).
Device::Answer Device::answer(const std::string& op, const Request&, const std::string& message_id,
                              const std::string& job_id, const std::string& token, const Ticket* ticket, size_t nth) {
  Answer a;
  a.content_type = "application/soap+xml; charset=utf-8";
  // Turns the answer into a SOAP fault, using the subcode as the readable reason too. The caller
  // still has to return a.
  auto fault = [&](int status, const char* code, const std::string& subcode, const std::string& detail = "") {
    a.status = status;
    a.body = as_bytes(soap_fault(message_id, code, subcode, subcode, detail));
  };
  // Looks up the same fault as handle() does. Here the job and image kinds take effect; the HTTP
  // kinds are left to handle() and on_request.
  const Fault* f = fault_for(op, nth);
  // Read from the current job's ticket, so it has meaning for RetrieveImage; during CreateScanJob
  // it still reflects the job before.
  const bool feeder = job_ticket_.input_source != "Platen";
  if (op == "CreateScanJob") {
    // Returns before anything changes, so a job in progress survives the refusal.
    if (opt_.not_accepting) {
      fault(503, "Receiver", "wscn:ServerErrorNotAcceptingJobs");
      return a;
    }
    // A new job replaces one still running: the old id and token stop matching, and the images
    // start again at page 1.
    job_ = true;
    ++job_number_;
    job_ticket_ = *ticket;
    images_sent_ = 0;
    char tok[64];
    // Made from the job number padded to 12 digits, so the tokens differ between jobs yet are the
    // same in each run.
    std::snprintf(tok, sizeof tok, "2c9d41f0-8e6b-4a35-9f12-%012d", job_number_);
    job_token_ = tok;
    std::string id = std::to_string(job_number_);
    // Changes the id on the wire alone. job_number_ stays plain, and later requests are compared
    // with the plain number.
    if (f && f->kind == Fault::kMarkupJobId) id = "<b>" + id + "&amp;</b>";
    std::string b = "<wscn:CreateScanJobResponse>";
    if (!(f && f->kind == Fault::kNoJobId)) b += "<wscn:JobId>" + id + "</wscn:JobId>";
    if (!(f && f->kind == Fault::kNoJobToken)) b += "<wscn:JobToken>urn:uuid:" + job_token_ + "</wscn:JobToken>";
    // Holds just the two sizes, worked out as in page_image() so that the announced image matches
    // the one sent. 8500 by 11000 at 300 dpi gives 2550 by 3300 pixels, and 7650 bytes per line in
    // colour.
    const PageImage probe{uint32_t(uint64_t(ticket->media_width) * ticket->res_x / 1000),
                          uint32_t(uint64_t(ticket->media_height) * ticket->res_y / 1000), 1, {}};
    const uint32_t ch = ticket->color == "RGB24" ? 3 : 1;
    b += "<wscn:ImageInformation><wscn:MediaFrontImageInfo><wscn:PixelsPerLine>" + std::to_string(probe.width) +
         "</wscn:PixelsPerLine><wscn:NumberOfLines>" + std::to_string(probe.height) +
         "</wscn:NumberOfLines><wscn:BytesPerLine>" + std::to_string(probe.width * ch) +
         "</wscn:BytesPerLine></wscn:MediaFrontImageInfo></wscn:ImageInformation>";
    b += "</wscn:CreateScanJobResponse>";
    a.body = as_bytes(envelope("CreateScanJobResponse", message_id, b));
    return a;
  }
  if (op == "RetrieveImage") {
    // The id and token must both match the current job. A finished or cancelled job gets the same
    // fault as an unknown one.
    if (!job_ || job_id != std::to_string(job_number_) || token != "urn:uuid:" + job_token_) {
      fault(400, "Sender", "wscn:ClientErrorJobIdNotFound");
      return a;
    }
    // The job stays open and no page is used up.
    if (opt_.jam || opt_.cover_open) {
      fault(500, "Receiver", "wscn:ServerErrorInternalError");
      return a;
    }
    // Three sheets give 6 images in duplex and 3 otherwise. The platen gives one image however
    // many sheets are set, and an empty feeder gives none.
    const uint32_t per_sheet = job_ticket_.input_source == "ADFDuplex" ? 2 : 1;
    const uint32_t total = feeder ? opt_.pages * per_sheet : 1;
    if (images_sent_ >= total) {
      fault(400, "Sender", "wscn:ClientErrorNoImagesAvailable");
      // Running out of pages ends the job, so a further RetrieveImage is answered with
      // JobIdNotFound instead.
      job_ = false;
      return a;
    }
    const uint32_t page = ++images_sent_;
    Bytes jpeg = image_jpeg(page, f);
    // Keeps the JPEG as made, image faults included, before any HTTP fault changes what goes over
    // the wire.
    if (opt_.keep_images) images_.push_back(jpeg);
    const std::string soap = envelope(
        "RetrieveImageResponse", message_id,
        "<wscn:RetrieveImageResponse><wscn:ScanData><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" "
        "href=\"cid:image\"/></wscn:ScanData></wscn:RetrieveImageResponse>");
    // The first part points to the picture by cid:image, which must equal the second part's
    // Content-ID. The empty line ends a part's headers, and the JPEG bytes follow it directly.
    std::string head = std::string("--") + kBoundary +
                       "\r\nContent-Type: application/xop+xml; charset=UTF-8; type=\"application/soap+xml\"\r\n"
                       "Content-Transfer-Encoding: binary\r\nContent-ID: <soap>\r\n\r\n" +
                       soap + "\r\n--" + kBoundary +
                       "\r\nContent-Type: application/binary\r\nContent-Transfer-Encoding: binary\r\n"
                       "Content-ID: <image>\r\n\r\n";
    const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    a.content_type = std::string("multipart/related; type=\"application/xop+xml\"; boundary=") + kBoundary +
                     "; start=\"<soap>\"; start-info=\"application/soap+xml\"";
    // Joined as bytes with explicit ranges, since a JPEG contains zero bytes.
    a.body = as_bytes(head);
    a.body.insert(a.body.end(), jpeg.begin(), jpeg.end());
    a.body.insert(a.body.end(), tail.begin(), tail.end());
    return a;
  }
  if (op == "GetScannerElements") {
    // The first condition that holds wins: a jam hides an open cover, and both hide a running job.
    // An empty feeder is mentioned only when no job is running, and the state then stays Idle.
    std::string state = "Idle", reason = "None";
    if (opt_.jam) {
      state = "Stopped";
      reason = "MediaJam";
    } else if (opt_.cover_open) {
      state = "Stopped";
      reason = "CoverOpen";
    } else if (job_) {
      state = "Processing";
    } else if (opt_.pages == 0) {
      reason = "InputTrayEmpty";
    }
    std::string b = "<wscn:GetScannerElementsResponse><wscn:ScannerElements>"
                    "<wscn:ElementData Name=\"wscn:ScannerStatus\" Valid=\"true\"><wscn:ScannerStatus>"
                    "<wscn:ScannerCurrentTime>2026-01-01T00:00:00Z</wscn:ScannerCurrentTime>"
                    "<wscn:ScannerState>" +
                    state + "</wscn:ScannerState><wscn:ScannerStateReasons><wscn:ScannerStateReason>" + reason +
                    "</wscn:ScannerStateReason></wscn:ScannerStateReasons></wscn:ScannerStatus>"
                    "</wscn:ElementData></wscn:ScannerElements></wscn:GetScannerElementsResponse>";
    a.body = as_bytes(envelope("GetScannerElementsResponse", message_id, b));
    return a;
  }
  // CancelJob
  if (f && f->kind == Fault::kCancelDetailNone) {
    // The job ends although the answer is a fault, and the job id is not looked at.
    job_ = false;
    fault(400, "Sender", "wscn:ClientErrorJobIdNotFound", "None");
    return a;
  }
  // The request is matched by id alone. Cancelling after the last page has been refused also ends
  // up here, as the job is closed by then.
  if (!job_ || job_id != std::to_string(job_number_)) {
    fault(400, "Sender", "wscn:ClientErrorJobIdNotFound");
    return a;
  }
  // From now on RetrieveImage for this job is refused, and the status no longer says Processing.
  job_ = false;
  a.body = as_bytes(envelope("CancelJobResponse", message_id, "<wscn:CancelJobResponse/>"));
  return a;
}

}  // namespace sim::wsscan
