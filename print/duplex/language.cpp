#include "language.h"

#include <cstring>
#include <string>

namespace {

struct Language {
  const char16_t* registry_name;
  const char16_t* library;
};

// By index; index 8 has no name of its own and takes the English library.
const Language kLanguages[] = {
    {u"English", u"T7415enus.dll"},
    {u"Simplified_Chinese", u"T7415zhcn.dll"},
    {u"Russian", u"T7415ru.dll"},
    {u"Japanese", u"T7415ja.dll"},
    {u"Arabic", u"T7415ar.dll"},
    {u"French", u"T7415fr.dll"},
    {u"Italian", u"T7415it.dll"},
    {u"Spanish", u"T7415esmx.dll"},
    {nullptr, u"T7415enus.dll"},
    {u"Norwegian", u"T7415no.dll"},
    {u"Swedish", u"T7415sv.dll"},
    {u"Hebrew", u"T7415he.dll"},
    {u"Traditional_Chinese", u"T7415zhtw.dll"},
    {u"German", u"T7415de.dll"},
    {u"Turkish", u"T7415tr.dll"},
    {u"Vietnamese", u"T7415vi.dll"},
};
constexpr int kLanguageCount = sizeof(kLanguages) / sizeof(kLanguages[0]);

int SystemLanguageIndex() {
  const LANGID id = GetSystemDefaultLangID();
  switch (id) {
    case 0x0804: case 0x0C04: case 0x1004: case 0x1404: return 1;
    case 0x0419: return 2;
    case 0x0411: return 3;
    case 0x040C: case 0x080C: case 0x0C0C: case 0x100C: case 0x140C: case 0x180C: return 5;
    case 0x0410: case 0x0810: return 6;
    case 0x0414: case 0x0814: return 9;
    case 0x041D: case 0x081D: return 10;
    case 0x040D: return 11;
    case 0x0404: return 12;
    case 0x0407: case 0x0807: case 0x0C07: case 0x1007: case 0x1407: return 13;
    case 0x041F: return 14;
    case 0x042A: return 15;
    default: break;
  }
  // Arabic: 0x0401 to 0x4001; Spanish: 0x080A to 0x500A (0x040A, the traditional sort, is not among them).
  if ((id & 0x3FF) == 0x001 && id >= 0x0401 && id <= 0x4001) return 4;
  if ((id & 0x3FF) == 0x00A && id >= 0x080A && id <= 0x500A) return 7;
  return 0;
}

// The text of a value's data within its length: a NUL ends it early, a missing one is not looked for.
bool DataEquals(const BYTE* data, DWORD bytes, const char16_t* name) {
  const DWORD units = bytes / 2;
  DWORD len = 0;
  while (len < units) {
    char16_t c;
    std::memcpy(&c, data + 2 * len, 2);
    if (c == 0) break;
    ++len;
  }
  DWORD i = 0;
  for (; i < len; ++i) {
    char16_t c;
    std::memcpy(&c, data + 2 * i, 2);
    if (name[i] == 0 || name[i] != c) return false;
  }
  return name[i] == 0;
}

}  // namespace

int GetLanguageIndex(HKEY key) {
  if (!key) return SystemLanguageIndex();
  static const char16_t kValue[] = u"Language";
  for (DWORD i = 0;; ++i) {
    WCHAR name[256] = {};
    DWORD name_len = 256;
    BYTE data[16383];
    DWORD data_len = sizeof(data);
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, i, name, &name_len, nullptr, &type, data, &data_len);
    if (r == ERROR_MORE_DATA) continue;  // a name or data beyond the buffers cannot be "Language" with a known name
    if (r != ERROR_SUCCESS) break;
    if (name_len >= 256 || std::char_traits<char16_t>::compare(name, kValue, 9) != 0) continue;
    if (data_len > sizeof(data)) data_len = sizeof(data);
    for (int index = 0; index < kLanguageCount; ++index)
      if (kLanguages[index].registry_name && DataEquals(data, data_len, kLanguages[index].registry_name))
        return index;
    break;  // the first "Language" decides, a name the table lacks falls to the system language
  }
  return SystemLanguageIndex();
}

int GetLanguageDllName(WCHAR* name, LPCWSTR key_path) {
  HKEY key = nullptr;
  int index = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    index = GetLanguageIndex(key);
    RegCloseKey(key);
  } else {
    index = GetLanguageIndex(nullptr);
  }
  const char16_t* library = (index >= 0 && index < kLanguageCount) ? kLanguages[index].library : u"T7415enus.dll";
  size_t n = std::char_traits<char16_t>::length(library);
  if (n > MAX_PATH - 1) n = MAX_PATH - 1;
  std::memcpy(name, library, n * sizeof(WCHAR));
  name[n] = 0;
  return index;
}

void BuildKeyPath(LPCWSTR command_line, WCHAR (&out)[64]) {
  static const char16_t kPrefix[] = u"SOFTWARE\\";
  size_t n = 0;
  for (const char16_t* p = kPrefix; *p && n < 63; ++p) out[n++] = *p;
  for (const WCHAR* p = command_line; p && *p && n < 63; ++p) out[n++] = *p;
  out[n] = 0;
}

bool LibraryPathBeside(LPCWSTR module_path, LPCWSTR library, WCHAR (&out)[130]) {
  out[0] = 0;
  if (!module_path || !library) return false;
  const size_t len = std::char_traits<char16_t>::length(module_path);
  size_t cut = len;
  while (cut > 0 && module_path[cut - 1] != u'\\') --cut;
  const size_t lib = std::char_traits<char16_t>::length(library);
  // A cut name would load another file or none: such a path is no path at all.
  if (cut + lib > 129) return false;
  std::memcpy(out, module_path, cut * sizeof(WCHAR));
  std::memcpy(out + cut, library, lib * sizeof(WCHAR));
  out[cut + lib] = 0;
  return true;
}
