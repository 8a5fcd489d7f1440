// The user-interface language: one index 0 to 30 from the registry value
// Language, else from the user's UI language.
#include <app_trace.h>
#include <quillon_app.h>
#include <win/kernel.h>
#include <win/registry.h>

#include <cstring>

// Resolved sets this and does not clear it. It is atomic because the progress thread also resolves
// the language and reads it.
std::atomic<bool> g_bRightToLeft{false};

// A row's position is the language index, so moving a row also means changing kSystem, kArabic,
// kHebrew and the literal indexes 1 and 5. A row with a null name cannot be chosen through the
// registry, only through the system language.
const LanguageRow kLanguages[31] = {
    {u"Simplified_Chinese", 0x0804, 0x0804},
    {u"English", 0x0409, 0x0409},
    {u"Japanese", 0x0411, 0x0411},
    {u"Russian", 0x0419, 0x0419},
    {u"Portuguese", 0x0416, 0x0816},
    {u"Spanish", 0x2C0A, 0x040A},
    {u"French", 0x080C, 0x040C},
    {u"Polish", 0x0415, 0x0415},
    {u"German", 0x0C07, 0x0407},
    {u"Italian", 0x0410, 0x0410},
    {u"Arabic", 0x1401, 0x0401},
    {u"Turkish", 0x041F, 0x041F},
    {u"Danish", 0x0406, 0x0409},
    {nullptr, 0x040B, 0x0409},
    {nullptr, 0x0813, 0x0409},
    {u"Czech", 0x0405, 0x0405},
    {u"Norwegian", 0x0414, 0x0814},
    {u"Swedish", 0x081D, 0x0409},
    {u"Slovak", 0x041B, 0x041B},
    {u"Hungarian", 0x040E, 0x040E},
    {u"Traditional_Chinese", 0x0404, 0x0404},
    {u"Hebrew", 0x040D, 0x040D},
    {u"Korean", 0x0412, 0x0412},
    {u"Romanian", 0x0418, 0x0418},
    {u"Bulgarian", 0x0402, 0x0402},
    {u"Thai", 0x041E, 0x041E},
    {u"Greek", 0x0408, 0x0408},
    {u"Vietnamese", 0x042A, 0x042A},
    {u"Ukrainian", 0x0022, 0x0409},
    {u"Kazakh", 0x003F, 0x0409},
    {u"Azerbaijan", 0x082C, 0x0409},
};

namespace {

constexpr int kArabic = 10;
constexpr int kHebrew = 21;

struct SystemLanguage {
  LANGID id;
  int index;
};
// The system languages that select an index; Spanish and Arabic go by their primary language.
constexpr SystemLanguage kSystem[] = {
    {0x0804, 0},  {0x1004, 0},  {0x0411, 2},  {0x0419, 3},  {0x0416, 4},  {0x0816, 4},  {0x040C, 6},
    {0x080C, 6},  {0x0C0C, 6},  {0x100C, 6},  {0x140C, 6},  {0x180C, 6},  {0x0415, 7},  {0x0407, 8},
    {0x0807, 8},  {0x0C07, 8},  {0x1007, 8},  {0x1407, 8},  {0x0410, 9},  {0x0810, 9},  {0x041F, 11},
    {0x0406, 12}, {0x040B, 13}, {0x0413, 14}, {0x0813, 14}, {0x0405, 15}, {0x0414, 16}, {0x0814, 16},
    {0x041D, 17}, {0x081D, 17}, {0x041B, 18}, {0x040E, 19}, {0x0404, 20}, {0x0C04, 20}, {0x1404, 20},
    {0x040D, 21}, {0x0418, 23}, {0x002A, 27}, {0x042A, 27}, {0x0022, 28}, {0x0422, 28}, {0x003F, 29},
    {0x043F, 29}, {0x002C, 30}, {0x082C, 30},
};

// Both ways of finding a language pass through here, so the reading direction is set whichever one
// succeeds.
int Resolved(int index) {
  if (index == kArabic || index == kHebrew) g_bRightToLeft = true;
  return index;
}

// The registry's name of the language, when it is a terminated REG_SZ of at most 256 bytes.
bool RegistryName(WCHAR (&name)[129]) {
  WCHAR ini[MAX_PATH] = {};
  GetIniFilePath(ini);
  WCHAR key[MAX_PATH] = {};
  GetPrivateProfileStringW(u"TWAIN", u"Registry", u"", key, MAX_PATH, ini);
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  BYTE data[258] = {};
  DWORD type = 0;
  // At most 256 bytes are 128 units, which leaves name[128] free for the zero added below.
  DWORD size = 256;
  const LONG rc = RegQueryValueExW(handle, u"Language", nullptr, &type, data, &size);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS || type != REG_SZ || size > 256) return false;
  // The value need not carry its terminator: it must have one within what was read.
  const size_t units = size / sizeof(WCHAR);
  std::memcpy(name, data, units * sizeof(WCHAR));
  // This zero only bounds the array. The loop looks at the units read from the registry, so a
  // value without its own terminator is still refused.
  name[units] = 0;
  for (size_t i = 0; i < units; ++i)
    if (name[i] == 0) return true;
  return false;
}

}  // namespace

// A LANGID has the primary language in its low 10 bits and the sublanguage above them. 0x080A
// splits into primary 0x0A and sub 2 and gives 5, while 0x0C09 matches nothing and falls back to
// English, 1.
int LanguageIndexOf(LANGID language) {
  const WORD primary = language & 0x3FF;
  const WORD sub = language >> 10;
  if (primary == 0x0A && sub >= 1 && sub <= 0x15) return 5;
  if (primary == 0x01 && sub >= 1 && sub <= 0x10) return kArabic;
  for (const SystemLanguage& s : kSystem)
    if (s.id == language) return s.index;
  return 1;
}

int GetSystemLanguageIndex() { return Resolved(LanguageIndexOf(GetUserDefaultUILanguage())); }

// A registry name that matches a row wins; a missing, malformed or unknown one leaves index at -1
// and the system language decides.
int Language() {
  WCHAR name[129] = {};
  int index = -1;
  if (RegistryName(name)) {
    // The comparison is case-sensitive and includes the terminator, so "English2" does not match
    // "English".
    for (int i = 0; i < 31; ++i)
      if (kLanguages[i].registry_name && std::char_traits<char16_t>::compare(name, kLanguages[i].registry_name,
                                                                              std::char_traits<char16_t>::length(
                                                                                  kLanguages[i].registry_name) +
                                                                                  1) == 0) {
        index = Resolved(i);
        break;
      }
  }
  if (index < 0) index = GetSystemLanguageIndex();
  AppTrace("app::Language id =%d", index);
  return index;
}

// An index out of range is taken as English. The two language columns can differ, as in row 5 with
// 0x2C0A and 0x040A, so they are not interchangeable.
LANGID LanguageIndexToLangId(int index) {
  if (index < 0 || index > 30) index = 1;
  return kLanguages[index].main_thread;
}

// Affects the calling thread only, so a thread must call it before loading its own strings. It
// resolves the language again and can therefore also set g_bRightToLeft.
void SetUILanguage() {
  int index = Language();
  if (index < 0 || index > 30) index = 1;
  SetThreadUILanguage(kLanguages[index].progress_thread);
}

// Meant to be combined with other message box flags; it is right only after Language has run.
UINT MessageBoxReading() { return g_bRightToLeft ? MB_RTLREADING : 0; }
