// The discovery responder: SLPv2 attribute replies and DNS service answers.
#include "sim/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace sim::discovery {
namespace {

// Bounds-checked big-endian reads over a received datagram.
class Reader {
 public:
  // Keeps a reference, so the datagram must outlive the reader. u8, u16, u24 and text check the
  // bytes left first; on failure they return false and leave the position and the output alone, so
  // callers can chain reads with || and stop at the first short field.
  explicit Reader(const Bytes& b) : b_(b) {}
  bool u8(uint8_t* v) {
    if (at_ + 1 > b_.size()) return false;
    *v = b_[at_++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (at_ + 2 > b_.size()) return false;
    *v = static_cast<uint16_t>((b_[at_] << 8) | b_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool u24(uint32_t* v) {
    if (at_ + 3 > b_.size()) return false;
    *v = (uint32_t{b_[at_]} << 16) | (uint32_t{b_[at_ + 1]} << 8) | b_[at_ + 2];
    at_ += 3;
    return true;
  }
  bool text(size_t n, std::string* s) {
    if (at_ + n > b_.size()) return false;
    s->assign(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return true;
  }
  // An SLP string: a 16-bit length, then the bytes.
  bool slp_string(std::string* s) {
    uint16_t n;
    return u16(&n) && text(n, s);
  }
  size_t at() const { return at_; }
  size_t left() const { return b_.size() - at_; }

 private:
  const Bytes& b_;
  size_t at_ = 0;
};

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void put_text(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces alone, not tabs or line ends. A string that is empty or all spaces gives an empty
// string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Under kLongModel the model is filled with 'X' up to long_model_size bytes: "M" with size 600
// becomes "M" and 599 X's. A model already that long is returned whole, which also keeps the
// subtraction below from wrapping.
std::string model_of(const Device& dev) {
  if (dev.hostile != Hostile::kLongModel || dev.model.size() >= dev.long_model_size) return dev.model;
  return dev.model + std::string(dev.long_model_size - dev.model.size(), 'X');
}

std::string address_of(const Device& dev) {
  return dev.hostile == Hostile::kBadAddress ? dev.bad_address : dev.address;
}

// A name, label-encoded; labels longer than 63 bytes are not names.
bool put_name(Bytes& out, const std::string& dotted) {
  // Each label goes out as a length byte and its text, then a zero byte ends the name:
  // "scanner.local" becomes 7 scanner 5 local 0, 15 bytes. An empty string gives the zero byte
  // alone.
  size_t pos = 0;
  while (pos < dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    size_t n = dot - pos;
    // An empty label would write a zero length and so end the name early. Above 63 the length
    // would run into the two top bits, which mark compression.
    if (n == 0 || n > 63) return false;
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), dotted.begin() + static_cast<long>(pos), dotted.begin() + static_cast<long>(dot));
    pos = dot + 1;
  }
  out.push_back(0);
  return true;
}

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint32_t kTtl = 120;

// One resource record; `rdata` already encoded.
void put_record(Bytes& out, const std::string& name, uint16_t type, const Bytes& rdata) {
  put_name(out, name);
  put16(out, type);
  put16(out, kClassIn);
  put32(out, kTtl);
  put16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

// Kept in lower case, because dns_reply lowers only the question's name before comparing.
const char* const kServices[] = {"_host-config._udp.local", "_network-scan._tcp.local"};

}  // namespace

std::optional<SlpAttrRequest> parse_slp_attr_request(const Bytes& in) {
  Reader r(in);
  uint8_t version, function;
  uint32_t length, next_ext;
  uint16_t lang_len;
  SlpAttrRequest req;
  if (!r.u8(&version) || !r.u8(&function) || !r.u24(&length) || !r.u16(&req.flags) || !r.u24(&next_ext) ||
      !r.u16(&req.xid) || !r.u16(&lang_len) || !r.text(lang_len, &req.lang))
    return std::nullopt;
  // The length field must equal the datagram's size, so a byte too many is refused just like a
  // byte too few. Function 6 is the attribute request.
  if (version != 2 || function != 6 || length != in.size()) return std::nullopt;
  if (!r.slp_string(&req.prev_responders) || !r.slp_string(&req.url) || !r.slp_string(&req.scopes) ||
      !r.slp_string(&req.tags) || !r.slp_string(&req.spi))
    return std::nullopt;
  return req;
}

// Decides between a reply and silence. The whole URL must match the device's service, ignoring
// case, and one entry of the comma-separated scopes must be "default": "lab, default" passes on
// its second entry, while "LAB,OFFICE" and an empty list fail.
bool slp_wanted(const SlpAttrRequest& req, const Device& dev) {
  if (lower(req.url) != lower(dev.service)) return false;
  std::string scopes = req.scopes;
  size_t pos = 0;
  for (;;) {
    size_t comma = scopes.find(',', pos);
    std::string one = trim(scopes.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (lower(one) == "default") return true;
    if (comma == std::string::npos) return false;
    pos = comma + 1;
  }
}

std::string slp_attributes(const Device& dev) {
  std::string attrs;
  std::string address = address_of(dev);
  if (!address.empty()) attrs += "(x-ip-addr=" + address + "),";
  attrs += "(printer-device-id=MDL:" + model_of(dev) + ";CLS:PRINTER;)";
  return attrs;
}

Bytes slp_attr_reply(const SlpAttrRequest& req, const Device& dev) {
  std::string attrs = slp_attributes(dev);
  // XOR with a nonzero constant changes every XID, so the reply can never match by chance: 0x31CC
  // becomes 0x6B96.
  uint16_t xid = dev.hostile == Hostile::kWrongXid ? static_cast<uint16_t>(req.xid ^ 0x5A5A) : req.xid;
  Bytes out;
  out.push_back(2);             // version
  out.push_back(7);             // attribute reply
  out.insert(out.end(), 3, 0);  // length, below
  put16(out, 0);                // flags
  out.insert(out.end(), 3, 0);  // no extension
  put16(out, xid);
  put16(out, static_cast<uint16_t>(req.lang.size()));
  put_text(out, req.lang);
  put16(out, 0);  // error code
  put16(out, static_cast<uint16_t>(attrs.size()));
  put_text(out, attrs);
  out.push_back(0);  // no attribute authentication blocks
  // The size is known only once the last byte is in place, so the zero bytes left for the length
  // are filled in here. Bytes appended after this would make it wrong.
  out[2] = static_cast<uint8_t>(out.size() >> 16);
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = static_cast<uint8_t>(out.size());
  return out;
}

std::optional<DnsQuery> parse_dns_query(const Bytes& in) {
  Reader r(in);
  DnsQuery q;
  uint16_t qd, an, ns, ar;
  if (!r.u16(&q.id) || !r.u16(&q.flags) || !r.u16(&qd) || !r.u16(&an) || !r.u16(&ns) || !r.u16(&ar))
    return std::nullopt;
  // The top bit marks a response and the four bits from bit 11 hold the opcode; only standard
  // queries go on. Answering responses could set two responders replying to each other.
  if ((q.flags & 0x8000) || ((q.flags >> 11) & 0xF) != 0) return std::nullopt;
  for (uint16_t i = 0; i < qd; ++i) {
    DnsQuestion question;
    for (;;) {
      uint8_t n;
      if (!r.u8(&n)) return std::nullopt;
      if (n == 0) break;
      if (n > 63) return std::nullopt;  // compression or a reserved label type
      std::string label;
      if (!r.text(n, &label)) return std::nullopt;
      if (!question.name.empty()) question.name += '.';
      question.name += label;
    }
    if (!r.u16(&question.type) || !r.u16(&question.klass)) return std::nullopt;
    // Drops the top bit, which multicast DNS uses in a question to ask for a unicast reply: 0x8001
    // becomes 1 and passes the class test in dns_reply.
    question.klass &= 0x7FFF;
    q.questions.push_back(question);
  }
  return q;
}

Bytes dns_reply(const DnsQuery& q, const Device& dev) {
  std::vector<std::string> answered;
  for (const DnsQuestion& question : q.questions) {
    if (question.klass != kClassIn || (question.type != kTypeSrv && question.type != kTypeAny)) continue;
    for (const char* s : kServices)
      if (lower(question.name) == s) answered.push_back(s);
  }
  if (answered.empty()) return Bytes();
  std::string target = dev.host + ".local";
  in_addr a{};
  // An empty or malformed address does not parse, and the reply then has no A record. The flag
  // steers both the answer count and the record itself, which must agree.
  bool has_a = ::inet_pton(AF_INET, address_of(dev).c_str(), &a) == 1;

  Bytes out;
  put16(out, dev.hostile == Hostile::kWrongXid ? static_cast<uint16_t>(q.id + 1) : q.id);
  put16(out, 0x8400);  // response, authoritative
  put16(out, static_cast<uint16_t>(q.questions.size()));
  put16(out, static_cast<uint16_t>(answered.size() + 1 + (has_a ? 1 : 0)));
  put16(out, 0);
  put16(out, 0);
  // Legacy unicast: the questions go back as they came.
  for (const DnsQuestion& question : q.questions) {
    put_name(out, question.name);
    put16(out, question.type);
    put16(out, question.klass);
  }
  for (const std::string& name : answered) {
    Bytes srv;
    put16(srv, 0);  // priority
    put16(srv, 0);  // weight
    put16(srv, dev.scan_port);
    put_name(srv, target);
    put_record(out, name, kTypeSrv, srv);
  }
  // The model in TXT strings of at most 255 bytes.
  std::string ty = "ty=" + model_of(dev);
  Bytes txt;
  // A TXT string has a one-byte length, hence the step of 255: a 600-byte model makes 603 bytes
  // with "ty=", cut into 255, 255 and 93.
  for (size_t at = 0; at < ty.size(); at += 255) {
    std::string part = ty.substr(at, 255);
    txt.push_back(static_cast<uint8_t>(part.size()));
    put_text(txt, part);
  }
  // One TXT record is sent however many services matched, under the last one's name. The early
  // return above guarantees that there is a last one.
  put_record(out, answered.back(), kTypeTxt, txt);
  if (has_a) {
    Bytes rdata(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + 4);
    put_record(out, target, kTypeA, rdata);
  }
  return out;
}

Responder::Responder(Device dev) : dev_(std::move(dev)) {}

Responder::~Responder() { stop(); }

bool Responder::start(Listener l, const std::string& address, uint16_t port, const std::string& group,
                      std::string* error) {
  Socket* s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sockets_[l]) {
      if (error) *error = "already started";
      return false;
    }
    // In place before the first datagram can arrive, so that every answer counts.
    sockets_[l] = std::make_unique<Socket>();
    s = sockets_[l].get();
  }
  s->peer.set_responder(
      [this, l](sim::Peer& peer, const std::string&, const Bytes& in) { answer(l, peer, in); });
  s->udp = std::make_unique<sim::UdpPeer>(s->peer, address, port);
  bool ok = s->udp->start(error);
  if (ok && !group.empty() && !s->udp->join_group(group)) {
    if (error) *error = "cannot join " + group;
    ok = false;
  }
  if (!ok) {
    // Declared before the lock, so it is destroyed after the lock is released: the socket is torn
    // down without holding mu_, which answer() takes on the listener's thread. The emptied slot
    // lets start() be tried again.
    std::unique_ptr<Socket> failed;
    std::lock_guard<std::mutex> lk(mu_);
    failed = std::move(sockets_[l]);
  }
  return ok;
}

bool Responder::start_slp(const std::string& address, uint16_t port, std::string* error) {
  return start(kSlp, address, port, "", error);
}

bool Responder::start_dns(const std::string& address, uint16_t port, std::string* error) {
  return start(kDns, address, port, "", error);
}

bool Responder::start_slp6(const std::string& group, uint16_t port, std::string* error) {
  return start(kSlp6, "::", port, group, error);
}

void Responder::stop() {
  // The slots stay filled, so counts and peers can still be read afterwards, and another start()
  // of the same listener is refused as already started.
  for (auto& s : sockets_)
    if (s && s->udp) s->udp->stop();
}

void Responder::set_device(Device dev) {
  std::lock_guard<std::mutex> lk(mu_);
  dev_ = std::move(dev);
}

Device Responder::device() {
  std::lock_guard<std::mutex> lk(mu_);
  return dev_;
}

uint16_t Responder::port(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  return sockets_[l] && sockets_[l]->udp ? sockets_[l]->udp->port() : 0;
}

size_t Responder::received(Listener l) {
  sim::Peer* p = peer(l);
  return p ? p->received("udp").size() : 0;
}

size_t Responder::answered(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  return sockets_[l] ? sockets_[l]->answered : 0;
}

sim::Peer* Responder::peer(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  return sockets_[l] ? &sockets_[l]->peer : nullptr;
}

// Runs on the listener's thread for every datagram.
void Responder::answer(Listener l, sim::Peer& p, const Bytes& in) {
  // One copy serves the whole reply, so a set_device() in the meantime cannot mix two devices in
  // it.
  Device dev = device();
  Bytes reply;
  if (l == kDns) {
    if (std::optional<DnsQuery> q = parse_dns_query(in)) reply = dns_reply(*q, dev);
  } else if (std::optional<SlpAttrRequest> req = parse_slp_attr_request(in)) {
    if (slp_wanted(*req, dev)) reply = slp_attr_reply(*req, dev);
  }
  if (reply.empty()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before the reply is queued, so a client holding the reply already finds it in
    // answered().
    if (sockets_[l]) ++sockets_[l]->answered;
  }
  p.queue("udp", std::move(reply));
}

}  // namespace sim::discovery
