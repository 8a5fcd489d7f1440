// The language choice from what the registry holds: the value "Language" under the driver's key,
// of any type and any bytes, for driver names of any length, on machines of several system
// languages. The name read back is terminated within its 128 characters, and the library and
// help file chosen are always names of the language table.
//
// Input: the value's type, the driver name's length, the system language, then the value.
#include <win/kernel.h>
#include <win/registry.h>
#include <winp/base.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "language.h"

namespace {

bool StartsWith(const WCHAR* s, const char16_t* prefix) {
  return std::char_traits<char16_t>::compare(s, prefix, std::char_traits<char16_t>::length(prefix)) == 0;
}

bool Terminated(const WCHAR* s, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i)
    if (!s[i]) return true;
  return false;
}

void SystemLanguage(int pick) {
  static int current = -1;
  static const char* kLocales[] = {"1033", "0x0419", "0x0401", "0x0411", "0x040D", "0x0406", "0x2C0A"};
  pick %= static_cast<int>(std::size(kLocales));
  if (pick == current) return;
  current = pick;
  std::ofstream(winp::fuzz::root() + "/machine.conf") << "user=user\nacp=1252\noemcp=437\nlocale=" << kLocales[pick]
                                                     << "\n";
  winp::root_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 3) return 0;
  winp::fuzz::root();
  static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ};
  const DWORD type = kTypes[data[0] % std::size(kTypes)];
  size_t name_length = data[1] + (data[0] & 0x80 ? 200 : 0);
  SystemLanguage(data[2]);
  data += 3;
  size -= 3;

  std::u16string driver;
  for (size_t i = 0; i < name_length; ++i) driver += static_cast<char16_t>(u'A' + i % 26);
  SetCurrentDriverName(driver.c_str());
  FUZZ_CHECK(Terminated(GetCurrentDriverName(), 256));

  std::u16string key = u"Software\\" + std::u16string(GetCurrentDriverName());
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExW(k, u"Language", 0, type, data, static_cast<DWORD>(size));
    RegCloseKey(k);
  }

  WCHAR setting[128 + 8];
  std::memset(setting, 0xA5, sizeof setting);
  ReadLanguageSetting(setting);
  FUZZ_CHECK(Terminated(setting, 128));

  WCHAR library[130], help[130];
  GetLanguageDllName(library);
  FUZZ_CHECK(Terminated(library, 130) && StartsWith(library, u"T7415"));
  GetHelpFileName(help);
  FUZZ_CHECK(Terminated(help, 130) && StartsWith(help, u"\\3\\T7415"));
  HMODULE lib = nullptr;
  if (LoadLanguageLibrary(&lib) == 0) FreeLibrary(lib);

  RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  return 0;
}
