// Fuzzes the scanner driver's reading of its configuration: the driver ini
// file and the registry value it names. Byte 0: bit 0 installs the driver in
// the system folder (the twain folder then comes from the ini's Push list),
// bits 1-4 the type of the "Save Images" value under HKLM\Software\Fuzz;
// bits 5-6 the family flag for the support check (none, C, L, K); byte 1 the
// length of that value (above 250: 300 bytes, more than the reader's
// buffer), then its bytes (the first two also the product id checked); the
// rest is the ini file.
//
// Every string read stays within its limit, a boolean is true exactly for the
// text "TRUE", numbers read as the profile gives them, and the lookup ends.
#include <fuzz_check.h>
#include <fuzz_root.h>
#include <velkor/base/config.h>
#include <velkor/base/values.h>
#include <velkor/device/stream.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/profile.h>
#include <win/registry.h>

#include <string>

#include "open_config.h"
#include <vector>

namespace {

using winp::fuzz::kMaxInput;

std::u16string windows_dir() {
  WCHAR buf[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  FUZZ_CHECK(n > 0 && n <= MAX_PATH);
  return std::u16string(buf, n);
}

void write_ini(const std::u16string& path, const uint8_t* data, size_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  FUZZ_CHECK(h != INVALID_HANDLE_VALUE);
  DWORD n = 0;
  FUZZ_CHECK(WriteFile(h, data, static_cast<DWORD>(size), &n, nullptr) && n == size);
  CloseHandle(h);
}

void reset_flags() {
  velkor::g_bIsPlatformL = false;
  velkor::g_bIsPlatformL_RGB = false;
  velkor::g_bIsPlatformK = false;
  velkor::g_bIsPlatformN = false;
  velkor::g_bIsPlatformC = false;
  velkor::g_bIsTellan = false;
  velkor::g_bIsPirraA3 = false;
  velkor::g_bSafe20 = false;
  velkor::g_bZKT = false;
  velkor::g_bHasOutputSourceData = false;
  velkor::g_nDefaultGamma = -1;
  velkor::g_nDefaultThreshold = -1;
  velkor::set_tmp_path(std::u16string());
  velkor::set_twain_folder(std::u16string());
}

// The whole value as the profile gives it, for comparison with the readers.
std::u16string full_value(const std::u16string& ini, const char16_t* section, const std::u16string& key) {
  std::vector<WCHAR> buf(70000);
  DWORD n = GetPrivateProfileStringW(section, key.c_str(), u"", buf.data(), static_cast<DWORD>(buf.size()),
                                     ini.c_str());
  return std::u16string(buf.data(), n);
}

void check_readers(const std::u16string& ini) {
  static const char16_t* const kKeys[] = {u"IsSafe20", u"OutputTmpPath", u"DefaultGamma", u"Registry",
                                          u"Push1", u"HasOutputSourceData"};
  for (const char16_t* section : {u"TWAIN", u"PushScan"}) {
    for (const char16_t* key : kKeys) {
      const std::u16string full = full_value(ini, section, key);
      for (DWORD max : {0u, 1u, 16u, static_cast<DWORD>(MAX_PATH)}) {
        std::u16string s = velkor::ini_string(ini, section, key, max);
        FUZZ_CHECK(s.size() <= max);
        FUZZ_CHECK(full.compare(0, s.size(), s) == 0);
      }
      FUZZ_CHECK(velkor::ini_bool(ini, section, key) == (full == u"TRUE"));
      FUZZ_CHECK(velkor::ini_int(ini, section, key, -7) ==
                 static_cast<int>(GetPrivateProfileIntW(section, key, -7, ini.c_str())));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  winp::fuzz::root();
  static const std::u16string windows = [] {
    std::u16string w = windows_dir();
    // One installation folder that a Push value can name.
    CreateDirectoryW((w + u"\\twain_32").c_str(), nullptr);
    CreateDirectoryW((w + u"\\twain_32\\corvane").c_str(), nullptr);
    CreateDirectoryW((w + u"\\twain_32\\corvane\\Model1").c_str(), nullptr);
    return w;
  }();
  const uint8_t mode = data[0];
  size_t value_size = data[1] > 250 ? 300 : data[1];
  std::vector<uint8_t> value(value_size, 0);
  size_t have = std::min(value_size, size - 2);
  std::copy(data + 2, data + 2 + have, value.begin());
  const uint8_t* text = data + 2 + have;
  const size_t text_size = size - 2 - have;

  reset_flags();
  const std::u16string module =
      windows + (mode & 1 ? u"\\system32\\T7415Velkor.dll" : u"\\twain_32\\corvane\\T7415Velkor.dll");
  const std::u16string ini = windows + u"\\T7415.ini";
  write_ini(ini, text, text_size);

  HKEY key = nullptr;
  FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr) == ERROR_SUCCESS);
  const DWORD type = (mode >> 1) & 15;
  LSTATUS set = RegSetValueExW(key, u"Save Images", 0, type, value.data(), static_cast<DWORD>(value.size()));
  RegCloseKey(key);

  FUZZ_CHECK(velkor::config_lookup_from(windows, &module) == ini);
  const std::u16string folder = velkor::twain_folder();
  FUZZ_CHECK(folder.size() <= MAX_PATH);
  // Installed in the system folder: it stays the twain folder unless a Push value names an existing one.
  if (mode & 1) {
    DWORD a = GetFileAttributesW((windows + u"\\twain_32\\corvane\\" + folder + u"\\").c_str());
    FUZZ_CHECK(folder == u"system32" || (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)));
  } else {
    FUZZ_CHECK(folder == u"corvane");
  }

  velkor::read_open_configuration(ini);
  FUZZ_CHECK(velkor::tmp_path().size() <= MAX_PATH);
  const int gamma = static_cast<int>(GetPrivateProfileIntW(u"TWAIN", u"DefaultGamma", -1, ini.c_str()));
  FUZZ_CHECK(velkor::g_nDefaultGamma == gamma);
  FUZZ_CHECK(velkor::g_bIsPlatformL == (full_value(ini, u"TWAIN", velkor::folder_key(u"IsPlatformL(%s)")) == u"TRUE"));
  // A value too big for the reader's buffer, or one that cannot be set, is no "Save Images".
  if (set != ERROR_SUCCESS || value.size() > 256) FUZZ_CHECK(!velkor::read_save_images(ini));
  velkor::read_open_n_configuration(ini);
  FUZZ_CHECK(velkor::tmp_path().size() <= MAX_PATH);
  check_readers(ini);

  // The support check reads the product lists of the ini its own module names.
  static const std::u16string own_ini = velkor::config_lookup();
  if (own_ini != ini) write_ini(own_ini, text, text_size);
  const int family = (mode >> 5) & 3;
  velkor::g_bIsPlatformC = family == 1;
  velkor::g_bIsPlatformL = family == 2;
  velkor::g_bIsPlatformK = family == 3;
  const unsigned pid = value.size() >= 2 ? value[0] | value[1] << 8 : 0x5678;
  const unsigned vid = static_cast<unsigned>(GetPrivateProfileIntW(u"LLD", u"vid", 0, own_ini.c_str()));
  bool supported = velkor::isSupportScanner(vid, pid);
  if (family == 1) FUZZ_CHECK(supported == (pid == 0x1E10));
  return 0;
}
