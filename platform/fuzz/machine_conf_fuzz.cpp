// The root's machine.conf as anything may have written it: the calls that answer from it (the
// locales, the code pages, the computer and user names, the user's folders) give answers of the
// machine's tables, fall back to the defaults, and making the root again keeps the user's
// folders inside it.
#include <win/kernel.h>
#include <winp/base.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_root.h"

namespace {

void Text(int got, const WCHAR* buf, int size) {
  FUZZ_CHECK(got > 0 && got <= size && buf[got - 1] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  winp::fuzz::replace_file(root + "/machine.conf", data, size);
  winp::root_reset();

  // Every locale answer comes from the table, whatever the file names.
  for (LCID id : {GetUserDefaultLCID(), GetSystemDefaultLCID(), GetThreadLocale(), LCID(LOCALE_USER_DEFAULT),
                  LCID(LOCALE_SYSTEM_DEFAULT)}) {
    WCHAR buf[85];
    Text(GetLocaleInfoW(id, LOCALE_SNAME, buf, 85), buf, 85);
    Text(GetLocaleInfoW(id, LOCALE_ICOUNTRY, buf, 85), buf, 85);
    Text(GetLocaleInfoW(id, LOCALE_SDECIMAL, buf, 85), buf, 85);
  }
  FUZZ_CHECK(GetUserDefaultUILanguage() != 0 && GetSystemDefaultLangID() != 0);

  // The code pages convert.
  for (UINT cp : {GetACP(), GetOEMCP()}) {
    FUZZ_CHECK(cp != 0);
    WCHAR w[8];
    FUZZ_CHECK(MultiByteToWideChar(cp, 0, "Az09", 4, w, 8) == 4);
  }

  WCHAR name[512];
  DWORD n = 512;
  if (GetComputerNameW(name, &n)) FUZZ_CHECK(n < 512 && name[n] == 0);
  n = 512;
  if (GetUserNameW(name, &n)) FUZZ_CHECK(n >= 1 && n <= 512 && name[n - 1] == 0);
  WCHAR temp[MAX_PATH + 1];
  DWORD t = GetTempPathW(MAX_PATH + 1, temp);
  // A longer path gives the size it needs and leaves the buffer alone.
  if (t && t <= MAX_PATH) FUZZ_CHECK(temp[t] == 0);

  // Making the root again (the stager does so on a root it finds) keeps the user's folders in it,
  // and the user the calls answer with is the one whose folders it made.
  std::string why;
  if (winp::make_root(root, &why) == 0) {
    winp::root_reset();
    std::string user = winp::u16_to_utf8(winp::user_name());
    FUZZ_CHECK(!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..");
    FUZZ_CHECK(std::filesystem::is_directory(root + "/c/Users/" + user + "/AppData/Local/Temp"));
  }
  return 0;
}
