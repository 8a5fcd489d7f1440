// The discovery requests and the readers of what devices answer to them.
#include "discovery.h"

#include <velkor/base/text.h>
#include <win/crt.h>
#include <win/kernel/text.h>

#include <algorithm>
#include <cstring>

namespace velkor {
namespace {

template <size_t N>
constexpr std::array<uint8_t, N - 1> table(const char (&text)[N]) {
  std::array<uint8_t, N - 1> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}

// RFC 2608 attribute request: version 2, function 6, length 56, "request
// multicast", no extension, XID 0x31CC, "en", no previous responders, the
// raw-tcp printer service, scope DEFAULT, all attributes, no SPI.
constexpr char kSlpText[] =
    "\x02\x06"
    "\x00\x00\x38"
    "\x20\x00"
    "\x00\x00\x00"
    "\x31\xCC"
    "\x00\x02"
    "en"
    "\x00\x00"
    "\x00\x17"
    "service:printer:raw-tcp"
    "\x00\x07"
    "DEFAULT"
    "\x00\x00"
    "\x00\x00";

// RFC 1035 query with id 0 and two SRV/IN questions.
constexpr char kDnsText[] =
    "\x00\x00"
    "\x00\x00"
    "\x00\x02"
    "\x00\x00\x00\x00\x00\x00"
    "\x0c_host-config\x04_udp\x05local\x00"
    "\x00\x21\x00\x01"
    "\x0d_network-scan\x04_tcp\x05local\x00"
    "\x00\x21\x00\x01";

static_assert(sizeof kSlpText - 1 == kSlpRequestSize);
static_assert(sizeof kDnsText - 1 == kDnsQuerySize);

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four decimal parts of at most 255, without leading zeros (they read as
// octal elsewhere).
bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t pos = 0;
  for (;;) {
    size_t dot = s.find('.', pos);
    std::string_view p = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    int v = 0;
    for (char c : p) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Colon-separated groups of 1 to 4 hex digits; the last may be a dotted quad
// (two groups) when `v4_tail`. An empty text is no group.
bool ipv6_groups(std::string_view s, bool v4_tail, int* count) {
  *count = 0;
  if (s.empty()) return true;
  size_t pos = 0;
  for (;;) {
    size_t colon = s.find(':', pos);
    std::string_view g =
        s.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos && v4_tail && g.find('.') != std::string_view::npos) {
      if (!is_ipv4(g)) return false;
      *count += 2;
      return true;
    }
    if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), is_hex)) return false;
    ++*count;
    if (colon == std::string_view::npos) return true;
    pos = colon + 1;
  }
}

bool is_ipv6(std::string_view s) {
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    std::string_view zone = s.substr(pct + 1);
    auto zone_char = [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
             c == '_';
    };
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), zone_char)) return false;
    s = s.substr(0, pct);
  }
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    int n = 0;
    return ipv6_groups(s, true, &n) && n == 8;
  }
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  int head = 0, tail = 0;
  if (!ipv6_groups(s.substr(0, gap), false, &head) || !ipv6_groups(s.substr(gap + 2), true, &tail))
    return false;
  return head + tail <= 7;
}

std::u16string upper(std::u16string s) {
  for (char16_t& c : s) c = towupper16(c);
  return s;
}

// Copies at most `room` characters and a terminating zero.
void copy_cut(WCHAR* to, size_t room, const std::u16string& from) {
  size_t n = std::min(from.size(), room);
  std::copy_n(from.data(), n, to);
  to[n] = 0;
}

}  // namespace

const std::array<uint8_t, kSlpRequestSize> kSlpAttrRequest = table(kSlpText);
const std::array<uint8_t, kDnsQuerySize> kDnsQuery = table(kDnsText);

bool slp_answer_model(std::string_view answer, std::u16string* model) {
  // Only an answer to our own request counts: the XID sits after the 10-byte
  // header start.
  if (answer.size() < 12 || be16(answer, 10) != kSlpXid) return false;
  size_t at = answer.find("MDL:");
  if (at == std::string_view::npos) return false;
  at += 4;
  size_t end = answer.find(';', at);
  if (end == std::string_view::npos || end == at) return false;
  // A model that does not fit its room is not cut to fit: it is not a model we know.
  if (end - at > kModelRoom) return false;
  std::u16string text = from_code_page(CP_ACP, answer.substr(at, end - at));
  if (text.empty() || text.size() > kTextRoom) return false;
  *model = std::move(text);
  return true;
}

bool dns_answer_model(std::string_view answer, const std::u16string& wanted, std::u16string* model) {
  if (answer.size() <= kDnsTextFrom || be16(answer, 0) != kDnsId || wanted.empty()) return false;
  std::u16string text = from_code_page(CP_ACP, answer.substr(kDnsTextFrom));
  if (text.find(wanted) == std::u16string::npos) return false;
  *model = wanted;
  return true;
}

bool slp_answer_address(std::string_view answer, std::u16string* address) {
  static constexpr std::string_view kKey = "x-ip-addr=";
  size_t at = answer.find(kKey);
  if (at == std::string_view::npos) return false;
  at += kKey.size();
  size_t end = answer.substr(at, kAddressKeyWindow).find(')');
  if (end == std::string_view::npos) return false;
  std::string_view text = answer.substr(at, end);
  if (!is_ip_literal(text)) return false;
  *address = from_code_page(CP_ACP, text);
  return true;
}

bool is_ip_literal(std::string_view text) {
  if (text.empty()) return false;
  return text.find(':') == std::string_view::npos ? is_ipv4(text) : is_ipv6(text);
}

bool model_wanted(const std::u16string& model, const std::u16string& wanted) {
  if (model.empty()) return false;
  return upper(wanted).find(upper(model)) != std::u16string::npos;
}

FoundScanner make_record(const std::u16string& wanted, const std::u16string& address) {
  FoundScanner r;
  std::memset(&r, 0, sizeof r);
  copy_cut(r.name, 1023, wanted);
  copy_cut(r.address, 255, address);
  return r;
}

void remove_repeated_addresses(std::vector<FoundScanner>& list) {
  std::vector<FoundScanner> kept;
  kept.reserve(list.size());
  for (const FoundScanner& r : list) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const FoundScanner& k) {
      return std::char_traits<char16_t>::compare(k.address, r.address, 256) == 0;
    });
    if (!seen) kept.push_back(r);
  }
  list.swap(kept);
}

}  // namespace velkor
