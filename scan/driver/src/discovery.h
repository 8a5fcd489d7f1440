// Network discovery for Velkor_BroadcastMFP: the fixed SLPv2 attribute request
// (UDP port 427, and the IPv6 group FF02::116) or, for the L family, the DNS
// query to port 5353, sent from every local IPv4 address; the model taken out
// of each answer and matched against the wanted models of the driver ini file.
//
// Answers come from anyone on the link, so the readers below trust nothing in
// them: an answer must carry our transaction id, a model name must fit its
// room, and an address must be a valid IP literal.
#pragma once

#include <win/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// One entry of the list of found network scanners (UTF-16, zero-terminated).
struct FoundScanner {
  WCHAR name[1024];    // the wanted-model text that matched
  WCHAR address[256];  // dotted quad, or the IPv6 answer's address text
};
static_assert(sizeof(FoundScanner) == 2560 && offsetof(FoundScanner, address) == 2048);

// ---- the requests (constant tables) ----
constexpr size_t kSlpRequestSize = 56;
constexpr size_t kDnsQuerySize = 71;
constexpr uint16_t kSlpXid = 0x31CC;  // every SLPv2 request carries it
constexpr uint16_t kDnsId = 0;        // every DNS query carries it
extern const std::array<uint8_t, kSlpRequestSize> kSlpAttrRequest;
extern const std::array<uint8_t, kDnsQuerySize> kDnsQuery;

constexpr uint16_t kSlpPort = 427;
constexpr uint16_t kDnsPort = 5353;
constexpr DWORD kReceiveTimeoutMs = 5000;
constexpr size_t kAnswerRoom = 10240;     // IPv4 answers
constexpr size_t kAnswerRoom6 = 1024;     // IPv6 answers
constexpr size_t kDnsTextFrom = 70;       // an L answer's text starts here
constexpr size_t kModelRoom = 1023;       // the reported model's 8-bit room
constexpr size_t kTextRoom = 255;         // model and address, in UTF-16
constexpr size_t kAddressKeyWindow = 32;  // ")" must follow "x-ip-addr=" within this
constexpr size_t kMaxLocalAddresses = 8;  // rows of the address table looked at
// The waits before each of the four sends.
constexpr DWORD kSendWaitsMs[4] = {1000, 500, 1000, 500};

// ---- readers of answers (pure; the fuzz target drives them) ----

// An SLP answer's model: the text between the first "MDL:" and the next ";",
// in UTF-16 (ANSI code page). False when the answer does not carry our
// transaction id, has no model, or the model does not fit its room.
bool slp_answer_model(std::string_view answer, std::u16string* model);

// An L-family (DNS) answer: true when it carries our id and its text from
// byte 70 on contains the whole wanted text (with case); the model is then
// the wanted text itself.
bool dns_answer_model(std::string_view answer, const std::u16string& wanted, std::u16string* model);

// An IPv6 answer's address: the text after the first "x-ip-addr=" up to the
// next ")" within 32 characters, when it is a valid IP literal.
bool slp_answer_address(std::string_view answer, std::u16string* address);

// A numeric IPv4 address (four decimal parts, no leading zeros) or IPv6
// address (RFC 4291 text forms, an optional "%zone" of letters, digits, '.',
// '-' and '_').
bool is_ip_literal(std::string_view text);

// The model match: the upper-cased model occurs in the upper-cased wanted
// text. An empty model never matches.
bool model_wanted(const std::u16string& model, const std::u16string& wanted);

// One record: the whole record zeroed, then the wanted text and the address
// (each cut to its room).
FoundScanner make_record(const std::u16string& wanted, const std::u16string& address);

// Drops every record whose address repeats an earlier one; order kept.
void remove_repeated_addresses(std::vector<FoundScanner>& list);

// ---- the searches ----

// Clears the list and fills it: IPv4 search, the IPv6 search when that found
// nothing, then the removal of repeated addresses.
void SearchNetMFP(std::vector<FoundScanner>& list, const std::u16string& wanted);
// Appends what the IPv6 group answers.
void SearchNetByIPV6(std::vector<FoundScanner>& list, const std::u16string& wanted);

// Velkor_BroadcastMFP's search: reads the L flag key and "Searched Devices"
// from the driver ini file, then runs SearchNetMFP.
void broadcast_search(std::vector<FoundScanner>& found);

}  // namespace velkor
