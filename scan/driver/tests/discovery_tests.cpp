// The discovery requests byte for byte, and the readers of answers: the model,
// the transaction id, the address text, the match and the record list.
#include "discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velkor::FoundScanner;

// Writes two lower-case digits per byte, high half first, so 0xCC becomes "cc". Expected strings
// must be lower case as well.
std::string hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Lets the expected requests show their names as readable text; the length before each name is
// written by hand in the test.
std::string hex_of(std::string_view text) {
  return hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(DiscoveryRequests, AreTheFixedTables) {
  // RFC 2608 AttrRqst: version 2, function 6, length 56, flags 0x2000, XID
  // 0x31CC, "en", empty PR list, 23-byte URL, scope "DEFAULT", no tags, no SPI.
  std::string slp = "0206000038200000000031cc0002" + hex_of("en") + "0000" + "0017" +
                    hex_of("service:printer:raw-tcp") + "0007" + hex_of("DEFAULT") + "0000" + "0000";
  // The length field 0x38 is 56: a 14-byte header, 2 for "en", 2 for the empty list, 2 + 23 for
  // the URL, 2 + 7 for the scope and 2 + 2 for the empty tags and SPI.
  EXPECT_EQ(hex(velkor::kSlpAttrRequest.data(), velkor::kSlpAttrRequest.size()), slp);
  // RFC 1035 query, id 0, two SRV/IN questions.
  std::string dns = "000000000002000000000000" + std::string("0c") + hex_of("_host-config") + "04" +
                    hex_of("_udp") + "05" + hex_of("local") + "00" + "00210001" + "0d" +
                    hex_of("_network-scan") + "04" + hex_of("_tcp") + "05" + hex_of("local") + "00" +
                    "00210001";
  // 12 bytes of header, 29 for the first question and 30 for the second, 71 in all. Each label
  // follows its own length, 0x0c for 12 characters, and a zero ends the name.
  EXPECT_EQ(hex(velkor::kDnsQuery.data(), velkor::kDnsQuery.size()), dns);
}

// An SLP attribute reply around `attrs`, with the given XID.
std::string slp_reply(const std::string& attrs, uint16_t xid = 0x31CC) {
  // A 20-byte head precedes the attributes. The transaction id sits at bytes 10 and 11, high byte
  // first, which is where the reader looks for it; the last two bytes hold the attribute length.
  std::string b = {2,
                   7,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   static_cast<char>(xid >> 8),
                   static_cast<char>(xid & 0xFF),
                   0,
                   2,
                   'e',
                   'n',
                   0,
                   0,
                   static_cast<char>(attrs.size() >> 8),
                   static_cast<char>(attrs.size() & 0xFF)};
  b += attrs;
  // The closing zero is the count of authentication blocks, so none follow.
  b += '\0';
  b[4] = static_cast<char>(b.size());
  return b;
}

TEST(DiscoveryAnswers, SlpModel) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::u16string> model;  // none: no model
  };
  // A model needs the right transaction id, "MDL:", at least one character and a closing ';'. The
  // bare "MDL:" text is 10 bytes long, too short to reach an id at bytes 10 and 11. The longest
  // accepted model has 255 characters, which leaves room for a terminator in a 256-character
  // address or model field.
  const Case cases[] = {
      {"device id", slp_reply("(x-ip-addr=10.9.0.2),(printer-device-id=MDL:T7415 MFP;CLS:PRINTER;)"),
       u"T7415 MFP"},
      {"first MDL wins", slp_reply("MDL:A1;MDL:B2;"), u"A1"},
      {"NULs of the header do not end the search", slp_reply(std::string("\0\0MDL:Z9;", 9)), u"Z9"},
      {"another transaction id", slp_reply("MDL:T7415;", 0x31CD), std::nullopt},
      {"DNS id 0", slp_reply("MDL:T7415;", 0), std::nullopt},
      {"too short for an XID", std::string("MDL:T7415;"), std::nullopt},
      {"no MDL", slp_reply("(x-ip-addr=10.9.0.2)"), std::nullopt},
      {"no ';' after it", slp_reply("MDL:T7415"), std::nullopt},
      {"empty model", slp_reply("MDL:;"), std::nullopt},
      {"255 characters fit", slp_reply("MDL:" + std::string(255, 'M') + ";"), std::u16string(255, u'M')},
      {"256 characters do not", slp_reply("MDL:" + std::string(256, 'M') + ";"), std::nullopt},
      {"past the 1023-byte room", slp_reply("MDL:" + std::string(5000, 'M') + ";"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker text shows that a refused answer leaves the caller's string as it was.
    std::u16string model = u"untouched";
    bool got = velkor::slp_answer_model(c.answer, &model);
    if (c.model) {
      EXPECT_TRUE(got);
      EXPECT_EQ(model, *c.model);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(model, u"untouched");
    }
  }
}

// A DNS answer of `size` bytes with `text` at `at`.
std::string dns_answer(const std::string& text, size_t at, uint16_t id = 0) {
  // At least 71 bytes, so that byte 70 exists even when the text ends earlier: text at 60 still
  // gives 71 bytes, while 7 characters at 80 give 87.
  std::string b(std::max(at + text.size(), size_t{71}), '\0');
  b[0] = static_cast<char>(id >> 8);
  b[1] = static_cast<char>(id & 0xFF);
  b[2] = '\x84';
  // Overwrites as many bytes as the text has, so neither the size nor the offsets change.
  b.replace(at, text.size(), text);
  return b;
}

TEST(DiscoveryAnswers, DnsAnswerMustHoldTheWholeWantedTextFromByte70) {
  const std::u16string wanted = u"T7415 L";
  struct Case {
    const char* what;
    std::string answer;
    bool found;
  };
  // The whole text must start at byte 70 or later. Placed at 67, its 7 characters cover bytes 67
  // to 73, and the part from byte 70 on is not enough. An answer of exactly 70 bytes has nothing
  // to search.
  const Case cases[] = {
      {"at byte 70", dns_answer("T7415 L", 70), true},
      {"later, after NULs", dns_answer(std::string("\0\0ty=T7415 L", 12), 120), true},
      {"before byte 70", dns_answer("T7415 L", 60), false},
      {"across byte 70", dns_answer("T7415 L", 67), false},
      {"another case", dns_answer("t7415 l", 80), false},
      {"only part of it", dns_answer("T7415", 80), false},
      {"id not ours", dns_answer("T7415 L", 80, 7), false},
      {"70 bytes", dns_answer("T7415 L", 50).substr(0, 70), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string model;
    EXPECT_EQ(velkor::dns_answer_model(c.answer, wanted, &model), c.found);
    if (c.found) {
      EXPECT_EQ(model, wanted) << "the model is the wanted text itself";
    }
  }
  std::u16string model;
  // An empty text would be found in any string, so it has to be refused separately.
  EXPECT_FALSE(velkor::dns_answer_model(dns_answer("T7415 L", 80), u"", &model)) << "nothing wanted";
}

TEST(DiscoveryAnswers, IpLiterals) {
  // "::" may stand at either end or alone, an IPv4 tail counts as two of the eight groups (6 + 2),
  // and a zone may follow '%'.
  for (const char* good :
       {"10.9.0.2", "0.0.0.0", "255.255.255.255", "fe80::1", "::", "::1", "1::", "fd00::2%3", "fe80::1%wn0",
        "::ffff:10.9.0.2", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "ABCD:ef01::"}) {
    EXPECT_TRUE(velkor::is_ip_literal(good)) << good;
  }
  // An IPv4 part may not exceed 255 or begin with a spare zero. "::" may appear once and must
  // stand for at least one group, so eight written groups leave no place for it. A zone must not
  // be empty or hold a space, and IPv4 takes none.
  for (const char* bad :
       {"",          "10.9.0.300", "10.9.0",   "10.9.0.2.1",        "010.9.0.2",     "10.9.0.2; rm",
        "10.9.0.-2", "1.2.3.4 ",   " 1.2.3.4", "scanner.local",     ":::",           "::1::",
        "1::2::3",   ":1::",       "1::2:",    "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7::8",
        "12345::",   "g::1",       "fe80::1%", "fe80::1%a b",       "::1.2.3",       "1.2.3.4::",
        "10.9.0.2%1"}) {
    EXPECT_FALSE(velkor::is_ip_literal(bad)) << bad;
  }
}

TEST(DiscoveryAnswers, AddressTextOfAnIpv6Answer) {
  struct Case {
    std::string answer;
    const char16_t* address;  // null: none
  };
  // The text between the key and the first ")" must be an address as a whole; nothing is trimmed
  // from it. The shortened IPv6 address has 28 characters, so its ")" is the 29th and in reach.
  // The full one has 39, which puts the ")" past the window.
  const Case cases[] = {
      {"(x-ip-addr=10.9.0.2),(MDL:T;)", u"10.9.0.2"},
      {"x-ip-addr=fe80::2%2)", u"fe80::2%2"},
      {"x-ip-addr=10.9.0.2) x-ip-addr=10.9.0.3)", u"10.9.0.2"},
      {"(x-ip-addr=10.9.0.300)", nullptr},
      {"(x-ip-addr=10.9.0.2; reboot)", nullptr},
      {"(x-ip-addr=)", nullptr},
      {"(x-ip-addr=10.9.0.2", nullptr},
      {"(ip-addr=10.9.0.2)", nullptr},
      // ")" must come within the 32 characters after the key.
      {"(x-ip-addr=1111:2222:3333:4444:5555::66)", u"1111:2222:3333:4444:5555::66"},
      {"(x-ip-addr=1111:2222:3333:4444:5555:6666:7777:8888)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::u16string address;
    bool got = velkor::slp_answer_address(c.answer, &address);
    EXPECT_EQ(got, c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(address, c.address);
    }
  }
}

TEST(DiscoveryAnswers, ModelMatchIgnoresCaseAndFindsModelsInsideTheWantedText) {
  const std::u16string wanted = u"T7415 Series,T7420nw";
  EXPECT_TRUE(velkor::model_wanted(u"t7415", wanted));
  EXPECT_TRUE(velkor::model_wanted(u"T7420NW", wanted));
  // The wanted text is searched as one string, not split at its commas, so "742" matches inside
  // the second entry.
  EXPECT_TRUE(velkor::model_wanted(u"742", wanted)) << "any part of the wanted text";
  EXPECT_FALSE(velkor::model_wanted(u"T7430", wanted));
  // One comma more makes the model longer than the wanted text, so it cannot lie inside it.
  EXPECT_FALSE(velkor::model_wanted(u"T7415 Series,T7420nw,", wanted));
  EXPECT_FALSE(velkor::model_wanted(u"T7415", u"")) << "nothing is wanted";
  // An empty model lies inside any text, yet it must not count as a match.
  EXPECT_FALSE(velkor::model_wanted(u"", wanted));
}

TEST(DiscoveryRecords, AreZeroFilledAndCutToTheirRoom) {
  // Both texts are longer than their arrays of 1024 and 256 characters. One place is kept for the
  // terminator, which leaves 1023 and 255.
  FoundScanner r = velkor::make_record(std::u16string(2000, u'w'), std::u16string(300, u'1'));
  EXPECT_EQ(std::u16string(r.name), std::u16string(1023, u'w'));
  EXPECT_EQ(std::u16string(r.address), std::u16string(255, u'1'));
  FoundScanner s = velkor::make_record(u"T7415", u"10.9.0.2");
  EXPECT_EQ(std::u16string(s.name), u"T7415");
  // Checks the whole rest of the array, from the end of the 5-character name to the last element,
  // not just the terminator.
  for (size_t i = 5; i < 1024; ++i) ASSERT_EQ(s.name[i], 0) << i;
  for (size_t i = 8; i < 256; ++i) ASSERT_EQ(s.address[i], 0) << i;
}

TEST(DiscoveryRecords, RepeatedAddressesGoTheFirstStays) {
  std::vector<FoundScanner> list;
  // Entries 2 and 4 repeat earlier addresses. The last one merely begins like the first, so it
  // stays only if whole addresses are compared.
  for (const char16_t* a : {u"10.0.0.5", u"10.0.0.6", u"10.0.0.5", u"fe80::1", u"10.0.0.6", u"10.0.0.50"})
    list.push_back(velkor::make_record(a, a));
  list[2].name[0] = u'x';  // a later duplicate, told apart by its name
  velkor::remove_repeated_addresses(list);
  std::vector<std::u16string> got;
  for (const FoundScanner& r : list) got.push_back(r.address);
  EXPECT_EQ(got, (std::vector<std::u16string>{u"10.0.0.5", u"10.0.0.6", u"fe80::1", u"10.0.0.50"}));
  // Still '1' and not the 'x' set on the duplicate, so the kept record is the earlier one.
  EXPECT_EQ(list[0].name[0], u'1');
}

}  // namespace
