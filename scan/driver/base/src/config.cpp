/*
 * Derives the driver's ini path and twain folder name from where its own module is installed, then
 * reads settings from that ini file and the registry. config_lookup finds the module and passes
 * its path to config_lookup_from, which returns the ini path and stores the folder name
 * process-wide. That has to happen before folder_key, which puts the stored name into keys. With
 * an empty ini path the ini readers answer with an empty string, false or the default.
 */
#include <velkor/base/config.h>
#include <velkor/base/values.h>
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

std::u16string numbered(const char16_t* pattern, int n) {
  WCHAR buf[64];
  swprintf(buf, 64, pattern, n);
  return buf;
}

}  // namespace

// For a module ...\T7415\T7415Velkor.dll the folder is T7415, and dropping the ten characters of
// Velkor.dll gives T7415.ini in the Windows directory. A null module path returns an empty ini
// path and leaves the folder name unchanged.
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
      std::u16string value = ini_string(ini, kPushScan, numbered(u"Push%d", n), MAX_PATH);
      // The first absent or empty entry ends the search, so a gap in the numbering hides later
      // entries.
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
  // A result above MAX_PATH is the size needed, not a length; the directory is then left empty.
  std::u16string windows_dir(windows, wn <= MAX_PATH ? wn : 0);
  HMODULE self = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // The address of a function in this code finds the module that holds it rather than the host
  // program. The reference count is not raised, so no FreeLibrary is due.
  if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&config_lookup_from), &self)) {
    WCHAR module[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(self, module, MAX_PATH);
    // A return of MAX_PATH means the path was cut, which would give a wrong ini name.
    if (n > 0 && n < MAX_PATH) {
      std::u16string path(module, n);
      return config_lookup_from(windows_dir, &path);
    }
  }
  return config_lookup_from(windows_dir, nullptr);
}

std::u16string folder_key(const char16_t* key) {
  std::u16string out(key);
  size_t at = out.find(u"%s");
  if (at != std::u16string::npos) out.replace(at, 2, twain_folder());
  return out;
}

std::u16string ini_string(const std::u16string& ini, const char16_t* section, const std::u16string& key,
                          DWORD max_chars) {
  if (ini.empty()) return std::u16string();
  std::u16string buf(max_chars + 1, u'\0');
  // The returned length leaves out the terminator; the extra character lets a value of max_chars
  // fit whole, and longer ones are cut.
  DWORD n = GetPrivateProfileStringW(section, key.c_str(), u"", buf.data(), max_chars + 1, ini.c_str());
  buf.resize(n);
  return buf;
}

bool ini_bool(const std::u16string& ini, const char16_t* section, const std::u16string& key) {
  // The match is exact: "true", "1" or a missing key all give false.
  return ini_string(ini, section, key, 16) == u"TRUE";
}

int ini_int(const std::u16string& ini, const char16_t* section, const std::u16string& key, int dflt) {
  if (ini.empty()) return dflt;
  return static_cast<int>(GetPrivateProfileIntW(section, key.c_str(), dflt, ini.c_str()));
}

bool read_save_images(const std::u16string& ini) {
  std::u16string key = ini_string(ini, kTwain, u"Registry", MAX_PATH);
  HKEY hk = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hk) != ERROR_SUCCESS) return false;
  BYTE data[256] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  LSTATUS rc = RegQueryValueExW(hk, u"Save Images", nullptr, &type, data, &size);
  RegCloseKey(hk);
  // A value of more than 256 bytes also ends here, with ERROR_MORE_DATA.
  if (rc != ERROR_SUCCESS) return false;
  // The value's bytes read as text, whatever its type.
  std::u16string text;
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  // The string "0" is stored as 30 00 00 00 and gives false; other text gives true.
  return text != u"0";
}

}  // namespace velkor
