/*
 * Finds the ini file that belongs to the installed driver and turns its keys into process-wide
 * flags and numbers. The lookup has to run before the platform keys are read, because it also sets
 * the twain folder whose name is part of those keys. Boolean keys only raise their flags, so a
 * flag set by one open stays set for later ones; g_bSaveImages alone is cleared and read afresh.
 * An empty ini path is allowed throughout: strings then read as empty, booleans as false and
 * numbers as their default.
 */
#include <velkor/config.h>
#include <velkor/families.h>
#include <velkor/trace.h>
#include <velkor/values.h>
#include <win/crt.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
#include <win/kernel/profile.h>
#include <win/registry.h>

#include <string>

namespace velkor {
namespace {

const char16_t kTwain[] = u"TWAIN";
const char16_t kPushScan[] = u"PushScan";

bool is_folder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The pattern must take exactly one int, and the result has to fit in 64 characters with its
// terminator.
std::u16string numbered(const char16_t* pattern, int n) {
  WCHAR buf[64];
  swprintf(buf, 64, pattern, n);
  return buf;
}

void log_true(const char* flag) { DebugPrint("Velkor_Open: %s = TRUE", flag); }

// A boolean key that sets a process-wide flag (and logs it) when true.
bool set_when_true(const std::u16string& ini, const std::u16string& key, std::atomic<bool>& flag,
                   const char* name) {
  // A missing or false key leaves the flag as it was; it does not clear it.
  if (!ini_bool(ini, kTwain, key)) return false;
  flag = true;
  log_true(name);
  return true;
}

// Tellan or Pirra mode: the device library switches with the flag.
void set_mode(const std::u16string& ini, const char16_t* key, std::atomic<bool>& flag, const char* name,
              int type) {
  // The library is told only when this ini has the key, not when the flag is left over from an
  // earlier open. Without a switch function only the flag changes.
  if (!set_when_true(ini, key, flag, name)) return;
  if (ScanModeSwitch sw = scan_mode_switch()) sw(type, -1, -1, 0);
}

void read_default_number(const std::u16string& ini, const char16_t* key, std::atomic<int>& value) {
  // -1 stands for a missing key, so a key that really holds -1 also leaves the built-in number
  // alone.
  int v = ini_int(ini, kTwain, key, -1);
  if (v != -1) value = v;
}

void read_safe20(const std::u16string& ini) { set_when_true(ini, u"IsSafe20", g_bSafe20, "g_bSafe20"); }

// "IsZKT", "HasOutputSourceData" and "OutputTmpPath", which both opens read alike.
void read_output_keys(const std::u16string& ini) {
  set_when_true(ini, u"IsZKT", g_bZKT, "g_bZKT");
  set_when_true(ini, u"HasOutputSourceData", g_bHasOutputSourceData, "g_bHasOutputSourceData");
  if (g_bHasOutputSourceData) {
    // Cleared first, so that a path from an earlier open does not outlast an ini that names none.
    set_tmp_path(std::u16string());
    std::u16string path = ini_string(ini, kTwain, u"OutputTmpPath", MAX_PATH);
    if (!path.empty()) set_tmp_path(path);
  }
}

}  // namespace

// Example: C:\Windows\twain_32\corvane\M20\M20_driver.ds gives the twain folder M20. Dropping the
// last 10 characters of the file name leaves M20, so the ini is C:\Windows\M20.ini. A null
// module_path gives an empty ini path and leaves the folder unchanged.
std::u16string config_lookup_from(const std::u16string& windows_dir, const std::u16string* module_path) {
  std::u16string ini;
  if (module_path) {
    const std::u16string& path = *module_path;
    size_t last = path.rfind(u'\\');
    if (last != std::u16string::npos && last > 0) {
      size_t before = path.rfind(u'\\', last - 1);
      if (before != std::u16string::npos) set_twain_folder(path.substr(before + 1, last - before - 1));
    }
    std::u16string file = last == std::u16string::npos ? path : path.substr(last + 1);
    // The installed name is the model prefix followed by a fixed 10-character ending.
    std::u16string name = file.size() > 10 ? file.substr(0, file.size() - 10) : std::u16string();
    ini = windows_dir + u"\\" + name + u".ini";
  }
  std::u16string folder = twain_folder();
  if (folder.compare(0, 8, u"system32") == 0 && folder.size() >= 8) {
    // Installed into the system folder: the twain folder is the first "Push%d"
    // value whose installation folder exists.
    for (int n = 1;; ++n) {
      // Numbering starts at 1 and the first missing or empty value ends the search: with Push1 and
      // Push3 only, Push3 is not looked at. An empty ini path ends it at once.
      std::u16string value = ini_string(ini, kPushScan, numbered(u"Push%d", n), MAX_PATH);
      if (value.empty()) break;
      if (is_folder(windows_dir + u"\\twain_32\\corvane\\" + value + u"\\")) {
        set_twain_folder(value);
        break;
      }
    }
  }
  return ini;
}

std::u16string config_lookup() {
  WCHAR windows[MAX_PATH + 1] = {};
  UINT wn = GetWindowsDirectoryW(windows, MAX_PATH + 1);
  // When the buffer is too small the call returns the size it needs, not a length, so such a
  // result becomes an empty string.
  std::u16string windows_dir(windows, wn <= MAX_PATH ? wn : 0);
  HMODULE self = nullptr;
  // The address of a function in this module finds the driver itself rather than the host's
  // executable. The reference count is untouched, so there is no handle to free.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&config_lookup_from), &self)) {
    WCHAR module[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(self, module, MAX_PATH);
    // A result of MAX_PATH means the path was cut short; it would give a wrong name, so the lookup
    // goes on without one.
    if (n > 0 && n < MAX_PATH) {
      std::u16string path(module, n);
      return config_lookup_from(windows_dir, &path);
    }
  }
  return config_lookup_from(windows_dir, nullptr);
}

// With the twain folder M20, IsPlatformL(%s) becomes IsPlatformL(M20). Only the first %s is
// replaced.
std::u16string folder_key(const char16_t* key) {
  std::u16string out(key);
  size_t at = out.find(u"%s");
  if (at != std::u16string::npos) out.replace(at, 2, twain_folder());
  return out;
}

std::u16string ini_string(const std::u16string& ini, const char16_t* section, const std::u16string& key,
                          DWORD max_chars) {
  if (ini.empty()) return std::u16string();
  // One character more than max_chars leaves room for the terminator, which the returned count
  // leaves out. Longer values are cut to max_chars.
  std::u16string buf(max_chars + 1, u'\0');
  DWORD n = GetPrivateProfileStringW(section, key.c_str(), u"", buf.data(), max_chars + 1, ini.c_str());
  buf.resize(n);
  return buf;
}

bool ini_bool(const std::u16string& ini, const char16_t* section, const std::u16string& key) {
  // Only the exact text TRUE counts; true, 1 or yes read as false.
  return ini_string(ini, section, key, 16) == u"TRUE";
}

int ini_int(const std::u16string& ini, const char16_t* section, const std::u16string& key, int dflt) {
  if (ini.empty()) return dflt;
  // The API returns an unsigned number; the cast brings a default of -1 back as -1, which
  // read_default_number relies on.
  return static_cast<int>(GetPrivateProfileIntW(section, key.c_str(), dflt, ini.c_str()));
}

bool read_save_images(const std::u16string& ini) {
  std::u16string key = ini_string(ini, kTwain, u"Registry", MAX_PATH);
  HKEY hk = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hk) != ERROR_SUCCESS) return false;
  // A value larger than this buffer makes the query fail, and the setting then reads as off.
  BYTE data[256] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  LSTATUS rc = RegQueryValueExW(hk, u"Save Images", nullptr, &type, data, &size);
  RegCloseKey(hk);
  if (rc != ERROR_SUCCESS) return false;
  // The value's bytes read as text, whatever its type.
  std::u16string text;
  // Each pair of bytes is one character, low byte first: 30 00 is the text 0, which turns saving
  // off. Other text, even empty, turns it on.
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text != u"0";
}

void read_open_configuration(const std::u16string& ini) {
  // The first platform key that is true wins, in the order L, K, N, and the RGB key is read only
  // under L.
  if (set_when_true(ini, folder_key(u"IsPlatformL(%s)"), g_bIsPlatformL, "g_bIsPlatformL")) {
    set_when_true(ini, folder_key(u"IsPlatformL_RGB(%s)"), g_bIsPlatformL_RGB, "g_bIsPlatformL_RGB");
  } else if (!set_when_true(ini, folder_key(u"IsPlatformK(%s)"), g_bIsPlatformK, "g_bIsPlatformK")) {
    set_when_true(ini, folder_key(u"IsPlatformN(%s)"), g_bIsPlatformN, "g_bIsPlatformN");
  }
  set_mode(ini, u"IsTellan", g_bIsTellan, "g_bIsTellan", 2);
  // Both keys lead to the same mode. CTScanner::Open refuses to open when that mode and IsPirraA3
  // are both set.
  set_mode(ini, u"IsQK3907", g_bIsTellan, "g_bIsTellan", 2);
  if (ini_bool(ini, kTwain, u"HasHalftone")) log_true("HasHalftone");
  set_mode(ini, u"IsPirraA3", g_bIsPirraA3, "g_bIsPirraA3", 1);
  read_safe20(ini);
  read_default_number(ini, u"DefaultGamma", g_nDefaultGamma);
  read_default_number(ini, u"DefaultThreshold", g_nDefaultThreshold);
  if (ini_bool(ini, kTwain, u"HasIDCardScanNoImageProcess")) log_true("HasIDCardScanNoImageProcess");
  g_bSaveImages = false;
  if (read_save_images(ini)) {
    g_bSaveImages = true;
    log_true("Save Images");
  }
  read_output_keys(ini);
}

// Reads no platform, mode or default-number keys and leaves g_bSaveImages as it stands.
void read_open_n_configuration(const std::u16string& ini) {
  read_safe20(ini);
  read_output_keys(ini);
}

}  // namespace velkor
