// Fuzzes the monitor's step from a device event to the push-scan program's command line: when a
// line is made, the standard split gives exactly the program, -PUSH_PARAM, the device and the
// digits, and the digits hold no blank, quote or control character.
#include <push/common.h>

#include <win/shell.h>

#include <string>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64) return 0;
  const DWORD len = data[0] % 14;  // up to one past the buffer
  const BYTE* event = data + 1;
  if (size - 1 < len) return 0;
  WCHAR line[push::kCommandChars];
  const bool made = push::BuildPushCommandLine(u"C:\\Program Files\\P\\T7415PushScan.exe", u"\\\\.\\Usbscan3", event,
                                               len, line);
  if (!made) {
    FUZZ_CHECK(line[0] == 0);
    return 0;
  }
  FUZZ_CHECK(len >= 1 && len <= 12);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  FUZZ_CHECK(argv != nullptr);
  // A one-byte event has no digits, and so no fourth argument.
  FUZZ_CHECK(argc == (len > 1 ? 4 : 3));
  FUZZ_CHECK(std::u16string(argv[0]) == u"C:\\Program Files\\P\\T7415PushScan.exe");
  FUZZ_CHECK(std::u16string(argv[2]) == u"\\\\.\\Usbscan3");
  const std::u16string digits(len > 1 ? argv[3] : u"");
  FUZZ_CHECK(digits.size() == len - 1);
  for (char16_t c : digits) FUZZ_CHECK(c > 0x20 && c != u'"' && !(c >= 0x7F && c <= 0xA0));
  LocalFree(argv);
  return 0;
}
