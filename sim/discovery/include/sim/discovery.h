// A network scanner as discovery sees it: answers SLPv2 attribute requests
// (RFC 2608, UDP port 427, also on the IPv6 group ff02::116) and DNS service
// queries (RFC 1035 / 6762 legacy unicast, port 5353) with a configurable
// model and address, over sim::UdpPeer. For tests it can also answer like a
// hostile device: an over-long model, a bad address text, a wrong transaction id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/net.h"
#include "sim/peer.h"

namespace sim::discovery {

constexpr uint16_t kSlpPort = 427;
constexpr uint16_t kDnsPort = 5353;
constexpr const char* kSlpGroup6 = "ff02::116";

// ---- wire formats ----

// An SLPv2 attribute request (function 6), every field as sent.
struct SlpAttrRequest {
  uint16_t flags = 0;
  uint16_t xid = 0;
  std::string lang;
  std::string prev_responders;
  std::string url;
  std::string scopes;
  std::string tags;
  std::string spi;
};
// Null when the bytes are not a well-formed SLPv2 attribute request (wrong
// version or function, a length field that disagrees, a field past the end).
std::optional<SlpAttrRequest> parse_slp_attr_request(const Bytes& in);

struct DnsQuestion {
  std::string name;  // dotted, as sent ("_host-config._udp.local")
  uint16_t type = 0;
  uint16_t klass = 0;  // without the mDNS unicast-response bit
};
struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
};
// Null unless the bytes are a query (QR clear, opcode 0) whose questions all
// parse (label-encoded names, no compression).
std::optional<DnsQuery> parse_dns_query(const Bytes& in);

enum class Hostile {
  kNone,
  kLongModel,   // the model padded to long_model_size characters
  kBadAddress,  // the address text is bad_address
  kWrongXid,    // a transaction id that is not the request's
};

struct Device {
  std::string model = "T7415";
  // The device's own address: the "x-ip-addr" attribute and the DNS A record
  // (left out when empty).
  std::string address;
  std::string service = "service:printer:raw-tcp";
  std::string host = "scanner";  // DNS host label ("scanner.local")
  uint16_t scan_port = 65004;    // the SRV records' port
  Hostile hostile = Hostile::kNone;
  size_t long_model_size = 2048;
  std::string bad_address = "10.9.0.300";
};

// The attribute reply (function 7) to `req`: error 0, the attribute list
// "(x-ip-addr=ADDRESS),(printer-device-id=MDL:MODEL;CLS:PRINTER;)".
Bytes slp_attr_reply(const SlpAttrRequest& req, const Device& dev);
// The attribute list alone.
std::string slp_attributes(const Device& dev);
// Whether the device answers `req`: its service type and the scope DEFAULT.
bool slp_wanted(const SlpAttrRequest& req, const Device& dev);

// The legacy-unicast answer to `q`: id and questions repeated, one SRV record
// per question for "_host-config._udp.local" or "_network-scan._tcp.local"
// (type SRV or ANY), a TXT record "ty=MODEL" and an A record. Empty when no
// question is one of those.
Bytes dns_reply(const DnsQuery& q, const Device& dev);

// ---- the responder ----

class Responder {
 public:
  explicit Responder(Device dev = Device());
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Each listener is one UDP socket: SLP on IPv4 (a broadcast reaches only a
  // socket bound to the wildcard), DNS on IPv4, and SLP on IPv6 joined to the
  // group. Call them in the network namespace the device lives in.
  bool start_slp(const std::string& address = "0.0.0.0", uint16_t port = kSlpPort,
                 std::string* error = nullptr);
  bool start_dns(const std::string& address = "0.0.0.0", uint16_t port = kDnsPort,
                 std::string* error = nullptr);
  bool start_slp6(const std::string& group = kSlpGroup6, uint16_t port = kSlpPort,
                  std::string* error = nullptr);
  void stop();

  void set_device(Device dev);
  Device device();

  enum Listener { kSlp, kDns, kSlp6 };
  uint16_t port(Listener l);
  // Datagrams that arrived, answered or not.
  size_t received(Listener l);
  // Datagrams answered.
  size_t answered(Listener l);
  // The peer behind a listener (its record, faults); null when not started.
  sim::Peer* peer(Listener l);

 private:
  struct Socket {
    sim::Peer peer;
    std::unique_ptr<sim::UdpPeer> udp;
    size_t answered = 0;
  };
  bool start(Listener l, const std::string& address, uint16_t port, const std::string& group,
             std::string* error);
  void answer(Listener l, sim::Peer& p, const Bytes& in);

  std::mutex mu_;
  Device dev_;
  std::unique_ptr<Socket> sockets_[3];
};

}  // namespace sim::discovery
