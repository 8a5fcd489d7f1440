// Fuzz target for the readers of discovery answers: the first byte chooses
// the reader (SLP model, IPv6 address, DNS answer after a length byte and
// the wanted text), the rest is the answer.
// Whatever comes back must respect the bounds the search relies on.
#include "discovery.h"

#include <fuzz_check.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > winp::fuzz::kMaxInput) return 0;
  const uint8_t kind = data[0] % 3;
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string model, address;
  switch (kind) {
    case 0:
      if (velkor::slp_answer_model(answer, &model)) {
        FUZZ_CHECK(!model.empty() && model.size() <= velkor::kTextRoom);
        FUZZ_CHECK(answer.size() >= 12 && static_cast<uint8_t>(answer[10]) == 0x31 &&
                   static_cast<uint8_t>(answer[11]) == 0xCC);
        velkor::FoundScanner r = velkor::make_record(u"T7415", model);
        FUZZ_CHECK(r.address[255] == 0 && r.name[1023] == 0);
      }
      break;
    case 1:
      if (velkor::slp_answer_address(answer, &address)) {
        FUZZ_CHECK(!address.empty() && address.size() < velkor::kAddressKeyWindow);
        std::string back(address.begin(), address.end());
        FUZZ_CHECK(velkor::is_ip_literal(back));
        FUZZ_CHECK(back.find_first_of(" ;)(\r\n") == std::string::npos);
      }
      break;
    default: {
      // A length byte and the wanted text come first, then the answer.
      if (answer.empty()) return 0;
      size_t n = std::min<size_t>(static_cast<uint8_t>(answer[0]), answer.size() - 1);
      std::string_view w = answer.substr(1, n);
      answer.remove_prefix(1 + n);
      std::u16string wanted(w.begin(), w.end());
      if (velkor::dns_answer_model(answer, wanted, &model)) {
        FUZZ_CHECK(model == wanted && !model.empty());
        FUZZ_CHECK(answer.size() > velkor::kDnsTextFrom && answer[0] == 0 && answer[1] == 0);
      }
      break;
    }
  }
  return 0;
}
