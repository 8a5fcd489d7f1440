// Fuzzes the OCR runner's command line: split, blanks restored and the type
// read, with an engine that cannot load (the root holds none), so the run
// always answers -1; the type stays within the int range whatever the text.
#include <feldane/runner.h>

#include <cstring>
#include <string>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static const bool rooted = (winp::fuzz::root(), true);
  (void)rooted;
  // The bytes as UTF-16 text after a program name.
  std::u16string line = u"\"C:\\Feldane.exe\"  ";
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) c = u' ';
    line += c;
  }
  FUZZ_CHECK(feldane::RunOcr(line.c_str()) == -1);
  std::u16string arg(line.begin() + 18, line.end());
  (void)feldane::ParseOutputType(arg.c_str());
  feldane::RestoreBlanks(arg.data());
  FUZZ_CHECK(arg.find(u'*') == std::u16string::npos);
  return 0;
}
