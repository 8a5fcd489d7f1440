// The discovery responder on loopback, against a plain client socket: what it
// answers, what it leaves unanswered, and its hostile answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/discovery.h"

namespace {

using sim::Bytes;
using sim::discovery::Device;
using sim::discovery::Hostile;
using sim::discovery::Responder;

// The SLPv2 attribute request of RFC 2608 section 10.3 for the raw-tcp
// printer service in scope DEFAULT, with the given XID and fields.
struct SlpFields {
  uint8_t version = 2;
  uint8_t function = 6;
  uint16_t xid = 0x31CC;
  std::string url = "service:printer:raw-tcp";
  std::string scopes = "DEFAULT";
  int length_delta = 0;  // added to the length field
  size_t cut = 0;        // bytes dropped from the end
};

// The defaults give 56 bytes: 16 up to the end of the language tag, then five counted strings of
// 2, 25, 9, 2 and 2 bytes.
Bytes slp_request(const SlpFields& f) {
  Bytes b = {f.version,
             f.function,
             0,
             0,
             0,
             0x20,
             0x00,
             0,
             0,
             0,
             static_cast<uint8_t>(f.xid >> 8),
             static_cast<uint8_t>(f.xid),
             0,
             2,
             'e',
             'n'};
  auto str = [&b](const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  str("");  // previous responders
  str(f.url);
  str(f.scopes);
  str("");  // tags
  str("");  // SPI
  // Taken before the cut, so a case that drops bytes must lower the length itself to make the two
  // agree. A negative delta wraps as size_t, yet the sum comes out right: 56 - 3 = 53.
  size_t len = b.size() + static_cast<size_t>(f.length_delta);
  b[2] = static_cast<uint8_t>(len >> 16);
  b[3] = static_cast<uint8_t>(len >> 8);
  b[4] = static_cast<uint8_t>(len);
  b.resize(b.size() - f.cut);
  return b;
}

// The two SRV questions for the host-config and network-scan services.
Bytes dns_query(uint16_t id = 0, uint16_t flags = 0,
                std::vector<const char*> names = {"\x0c_host-config\x04_udp\x05local",
                                                  "\x0d_network-scan\x04_tcp\x05local"}) {
  Bytes b = {static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             static_cast<uint8_t>(flags >> 8),
             static_cast<uint8_t>(flags),
             0,
             static_cast<uint8_t>(names.size()),
             0,
             0,
             0,
             0,
             0,
             0};
  for (const char* name : names) {
    b.insert(b.end(), name, name + std::char_traits<char>::length(name));
    // The first zero ends the name, which a C string cannot carry itself; type 33 (SRV) and class
    // 1 follow. The names already hold their length bytes as escapes.
    b.insert(b.end(), {0, 0, 0x21, 0, 1});
  }
  return b;
}

uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// A client socket on 127.0.0.1 that talks to the responder.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& ip, uint16_t port, const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `ms`, or nothing.
  std::optional<Bytes> receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // Zero is a timeout and a negative value an error; both count as no datagram.
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    // Larger than any UDP payload, so recv cuts no reply short.
    Bytes b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
};

struct SlpReply {
  uint16_t xid = 0;
  std::string lang;
  // Starts as a nonzero code, so that a reply too short to parse does not pass for a success.
  uint16_t error = 0xFFFF;
  std::string attrs;
};

// Checks the reply's framing and hands out its fields.
SlpReply parse_reply(const Bytes& b) {
  SlpReply r;
  // 14 bytes lead up to the language text, then two each for the error and the list length and one
  // for the block count: 19 with both texts empty. ASSERT needs a void function, hence EXPECT and
  // the return by hand.
  EXPECT_GE(b.size(), 19u);
  if (b.size() < 19) return r;
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 7) << "attribute reply";
  EXPECT_EQ((size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4], b.size());
  r.xid = be16(b, 10);
  size_t lang = be16(b, 12);
  r.lang.assign(b.begin() + 14, b.begin() + 14 + static_cast<long>(lang));
  size_t at = 14 + lang;
  r.error = be16(b, at);
  size_t n = be16(b, at + 2);
  EXPECT_EQ(at + 4 + n + 1, b.size()) << "the list, then the authentication count";
  r.attrs.assign(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + n));
  EXPECT_EQ(b.back(), 0);
  return r;
}

class DiscoveryResponder : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so test runs side by side do not collide.
  // slp_port() and dns_port() give the real ports once this has run.
  void start(Device dev) {
    responder_ = std::make_unique<Responder>(dev);
    std::string err;
    ASSERT_TRUE(responder_->start_slp(ip_, 0, &err)) << err;
    ASSERT_TRUE(responder_->start_dns(ip_, 0, &err)) << err;
  }
  uint16_t slp_port() { return responder_->port(Responder::kSlp); }
  uint16_t dns_port() { return responder_->port(Responder::kDns); }
  // Sets only the model and the address. Host, service and scan port stay at Device's defaults, on
  // which the tests rely: "scanner.local" and port 65004 come from there.
  Device device() {
    Device d;
    d.model = "T7415 MFP";
    d.address = "10.9.0.2";
    return d;
  }
  const std::string ip_ = sim::loopback(40);
  std::unique_ptr<Responder> responder_;
  Client client_;
};

TEST_F(DiscoveryResponder, AnswersTheAttributeRequestWithModelAndAddress) {
  start(device());
  client_.send(ip_, slp_port(), slp_request({}));
  std::optional<Bytes> got = client_.receive();
  ASSERT_TRUE(got);
  SlpReply r = parse_reply(*got);
  EXPECT_EQ(r.xid, 0x31CC);
  EXPECT_EQ(r.lang, "en");
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.attrs, "(x-ip-addr=10.9.0.2),(printer-device-id=MDL:T7415 MFP;CLS:PRINTER;)");
  // Needs no waiting, because the responder counts an answer before it queues it.
  EXPECT_EQ(responder_->answered(Responder::kSlp), 1u);
}

// Instead of waiting out a timeout to prove silence, each bad request is followed by a good one
// with the next XID. The first case sends 100 and 101: an answer to the bad request would come
// back first, with 100, and fail the comparison.
TEST_F(DiscoveryResponder, LeavesRequestsItDoesNotServeUnanswered) {
  struct Case {
    const char* what;
    SlpFields f;
  };
  std::vector<Case> cases = {
      {"service request (function 1)",
       [] {
         SlpFields f;
         f.function = 1;
         return f;
       }()},
      {"SLPv1",
       [] {
         SlpFields f;
         f.version = 1;
         return f;
       }()},
      {"length field too long",
       [] {
         SlpFields f;
         f.length_delta = 1;
         return f;
       }()},
      {"cut short (length agrees)",
       [] {
         SlpFields f;
         // The cut takes the SPI's two length bytes and one of the tags' length bytes. The length
         // field is lowered by the same 3, so the header check passes and the string reads must
         // refuse the request.
         f.cut = 3;
         f.length_delta = -3;
         return f;
       }()},
      {"another service",
       [] {
         SlpFields f;
         f.url = "service:scanner";
         return f;
       }()},
      {"another scope",
       [] {
         SlpFields f;
         f.scopes = "LAB,OFFICE";
         return f;
       }()},
  };
  start(device());
  uint16_t xid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlpFields bad = c.f;
    bad.xid = xid++;
    client_.send(ip_, slp_port(), slp_request(bad));
    // A good request behind it: its answer must be the first to come back.
    SlpFields good;
    good.xid = xid++;
    good.scopes = "lab, default";  // scopes compare without case, spaces trimmed
    client_.send(ip_, slp_port(), slp_request(good));
    std::optional<Bytes> got = client_.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(parse_reply(*got).xid, good.xid);
  }
  // Six cases send 12 datagrams. All being received shows that the bad ones did arrive and were
  // refused, not lost on the way.
  EXPECT_EQ(responder_->received(Responder::kSlp), 2 * cases.size());
  EXPECT_EQ(responder_->answered(Responder::kSlp), cases.size());
}

// One responder runs through the modes: set_device() swaps the device while it listens, and the
// next request is answered from the new one. `hostile` holds one mode at a time, so kLongModel
// also brings the right XID back.
TEST_F(DiscoveryResponder, HostileAnswers) {
  start(device());
  Device d = device();

  d.hostile = Hostile::kWrongXid;
  responder_->set_device(d);
  client_.send(ip_, slp_port(), slp_request({}));
  std::optional<Bytes> got = client_.receive();
  ASSERT_TRUE(got);
  EXPECT_NE(parse_reply(*got).xid, 0x31CC);
  client_.send(ip_, dns_port(), dns_query(0));
  got = client_.receive();
  ASSERT_TRUE(got);
  EXPECT_NE(be16(*got, 0), 0) << "DNS id";

  d.hostile = Hostile::kLongModel;
  d.long_model_size = 3000;
  responder_->set_device(d);
  client_.send(ip_, slp_port(), slp_request({}));
  got = client_.receive();
  ASSERT_TRUE(got);
  SlpReply r = parse_reply(*got);
  EXPECT_EQ(r.xid, 0x31CC);
  size_t at = r.attrs.find("MDL:");
  ASSERT_NE(at, std::string::npos);
  // The 4 skips "MDL:" itself. The 3000 bytes are the 9 of the model and 2991 of filling.
  EXPECT_EQ(r.attrs.find(';', at) - at - 4, 3000u);
  EXPECT_EQ(r.attrs.compare(at + 4, 9, "T7415 MFP"), 0);

  d.hostile = Hostile::kBadAddress;
  d.bad_address = "10.9.0.2; rm";
  responder_->set_device(d);
  client_.send(ip_, slp_port(), slp_request({}));
  got = client_.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(parse_reply(*got).attrs,
            "(x-ip-addr=10.9.0.2; rm),(printer-device-id=MDL:T7415 MFP;CLS:PRINTER;)");
}

// The records of a DNS answer after its questions: name, type, rdata.
struct Rr {
  std::string name;
  uint16_t type;
  Bytes rdata;
};

// Reads plain labels only, without compression pointers, which is how the responder writes names.
// "scanner.local" moves `at` by 8, 6 and 1, the last step passing the zero byte.
std::string read_name(const Bytes& b, size_t* at) {
  std::string name;
  while (*at < b.size() && b[*at]) {
    size_t n = b[*at];
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&b[*at + 1]), n);
    *at += n + 1;
  }
  ++*at;
  return name;
}

std::vector<Rr> answers_of(const Bytes& b, std::vector<std::string>* questions) {
  std::vector<Rr> out;
  size_t at = 12;
  for (uint16_t i = 0; i < be16(b, 4); ++i) {
    questions->push_back(read_name(b, &at));
    at += 4;
  }
  for (uint16_t i = 0; i < be16(b, 6); ++i) {
    Rr rr;
    rr.name = read_name(b, &at);
    rr.type = be16(b, at);
    EXPECT_EQ(be16(b, at + 2), 1) << "class IN";
    // Behind the name come two bytes of type, two of class and four of TTL, so the data length is
    // at 8 and the data at 10.
    size_t n = be16(b, at + 8);
    rr.rdata.assign(b.begin() + static_cast<long>(at + 10), b.begin() + static_cast<long>(at + 10 + n));
    at += 10 + n;
    out.push_back(rr);
  }
  // The header's counts and the records' lengths must lead exactly to the end, so a wrong count or
  // leftover bytes show up here.
  EXPECT_EQ(at, b.size());
  return out;
}

TEST_F(DiscoveryResponder, AnswersTheServiceQueryAsLegacyUnicast) {
  start(device());
  client_.send(ip_, dns_port(), dns_query(0x1234));
  std::optional<Bytes> got = client_.receive();
  ASSERT_TRUE(got);
  const Bytes& b = *got;
  EXPECT_EQ(be16(b, 0), 0x1234) << "id repeated";
  EXPECT_EQ(be16(b, 2), 0x8400);
  std::vector<std::string> questions;
  std::vector<Rr> rrs = answers_of(b, &questions);
  EXPECT_EQ(questions, (std::vector<std::string>{"_host-config._udp.local", "_network-scan._tcp.local"}));
  ASSERT_EQ(rrs.size(), 4u);
  EXPECT_EQ(rrs[0].type, 33);
  EXPECT_EQ(rrs[0].name, "_host-config._udp.local");
  EXPECT_EQ(rrs[1].type, 33);
  EXPECT_EQ(be16(rrs[1].rdata, 4), 65004) << "SRV port";
  EXPECT_EQ(rrs[2].type, 16);
  EXPECT_EQ(std::string(rrs[2].rdata.begin() + 1, rrs[2].rdata.end()), "ty=T7415 MFP");
  EXPECT_EQ(rrs[3].type, 1);
  EXPECT_EQ(rrs[3].name, "scanner.local");
  EXPECT_EQ(rrs[3].rdata, (Bytes{10, 9, 0, 2}));
  // The model text lies beyond the first 70 bytes, where the L family looks.
  std::string text(b.begin(), b.end());
  // The header takes 12 bytes and the repeated questions 29 and 30, so the first record starts at
  // offset 71, already past the limit.
  EXPECT_GT(text.find("T7415 MFP"), 70u);

  // Responses, other services and malformed names get no answer.
  client_.send(ip_, dns_port(), dns_query(1, 0x8400));
  client_.send(ip_, dns_port(), dns_query(2, 0, {"\x05_ipps\x04_tcp\x05local"}));
  // The name starts with a compression pointer; its first byte, 192, is above 63, so the parser
  // refuses the query.
  client_.send(ip_, dns_port(), Bytes{0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 33, 0, 1});
  client_.send(ip_, dns_port(), dns_query(4));
  got = client_.receive();
  ASSERT_TRUE(got);
  // Id 4 arriving first shows that the three queries before it got no answer. The total of two is
  // this one and 0x1234.
  EXPECT_EQ(be16(*got, 0), 4);
  EXPECT_EQ(responder_->answered(Responder::kDns), 2u);
}

// Calls the parser and the reply builder directly, without sockets. No address is set, so the
// reply holds two SRV records and one TXT record, whose 603 bytes of text are spread over strings
// of 255, 255 and 93.
TEST(DiscoveryWire, LongModelsSpreadOverTxtStrings) {
  Device d;
  d.model = "M";
  d.hostile = Hostile::kLongModel;
  d.long_model_size = 600;
  std::optional<sim::discovery::DnsQuery> q = sim::discovery::parse_dns_query(dns_query());
  ASSERT_TRUE(q);
  Bytes b = sim::discovery::dns_reply(*q, d);
  std::vector<std::string> questions;
  std::vector<Rr> rrs = answers_of(b, &questions);
  ASSERT_EQ(rrs.size(), 3u) << "no A record without an address";
  const Bytes& txt = rrs[2].rdata;
  std::string joined;
  // Each step passes one length byte and the text it counts, so no length byte gets into the
  // joined text.
  for (size_t at = 0; at < txt.size(); at += 1 + txt[at]) {
    joined.append(reinterpret_cast<const char*>(&txt[at + 1]), txt[at]);
  }
  EXPECT_EQ(joined, "ty=M" + std::string(599, 'X'));
}

}  // namespace
