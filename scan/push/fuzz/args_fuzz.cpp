// Fuzzes the registration program's command line in a root without devices or services: every
// run ends with exit code 0 and makes no link.
#include <morvath2/registration.h>

#include <filesystem>
#include <string>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const std::string& dir = winp::fuzz::root();
  std::u16string line = u"\"C:\\Temp\\T7415Morvath2.exe\" ";
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) c = u' ';
    line += c;
  }
  FUZZ_CHECK(morvath2::RunRegistration(line.c_str()) == 0);
  std::error_code ec;
  FUZZ_CHECK(!std::filesystem::exists(dir + "/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane", ec));
  return 0;
}
