/*
 * Picks one table row, holding a library file name, a help file path and a flag, from the registry
 * value under the driver's key, or from the system language when that value reads as empty.
 * SetCurrentDriverName has to run first, because the key name is built from the stored driver
 * name. The choice is not cached: GetLanguageDllName and GetHelpFileName each read the registry
 * again through ChooseLanguage. LoadLanguageLibrary joins the module's own folder with the chosen
 * file name and loads the result. The two flags stay false until GetLanguageDllName meets a row
 * that carries them.
 */
#include "language.h"

#include "ui_helpers.h"

#include <win/kernel.h>
#include <win/registry.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

WCHAR g_driver_name[256];
// Two sheets on two threads choose the language at once.
std::mutex g_driver_name_lock;
std::atomic<bool> g_right_to_left{false};
std::atomic<bool> g_decimal_comma{false};

// A row holds one of these, so a language cannot ask for both the decimal comma and right-to-left
// layout.
enum Flag { kNone, kDecimalComma, kRightToLeft };

struct LanguageRow {
  const char16_t* name;
  const char16_t* library;
  const char16_t* help;
  Flag flag;
};

const LanguageRow kLanguages[] = {
    {u"Simplified_Chinese", u"T7415zhcn.dll", u"\\3\\T7415zhcn.chm", kNone},
    {u"English", u"T7415enus.dll", u"\\3\\T7415enus.chm", kNone},
    {u"Russian", u"T7415ru.dll", u"\\3\\T7415ru.chm", kDecimalComma},
    {u"Japanese", u"T7415ja.dll", u"\\3\\T7415ja.chm", kNone},
    {u"Arabic", u"T7415ar.dll", u"\\3\\T7415ar.chm", kRightToLeft},
    {u"French", u"T7415fr.dll", u"\\3\\T7415fr.chm", kDecimalComma},
    {u"Italian", u"T7415it.dll", u"\\3\\T7415it.chm", kDecimalComma},
    {u"Spanish", u"T7415esmx.dll", u"\\3\\T7415esmx.chm", kNone},
    {u"Swedish", u"T7415sv.dll", u"\\3\\T7415sv.chm", kDecimalComma},
    {u"Norwegian", u"T7415no.dll", u"\\3\\T7415no.chm", kDecimalComma},
    {u"Hebrew", u"T7415he.dll", u"\\3\\T7415he.chm", kRightToLeft},
    {u"German", u"T7415de.dll", u"\\3\\T7415de.chm", kDecimalComma},
    {u"Traditional_Chinese", u"T7415zhtw.dll", u"\\3\\T7415zhtw.chm", kNone},
    {u"Turkish", u"T7415tr.dll", u"\\3\\T7415tr.chm", kDecimalComma},
    {u"Portuguese", u"T7415pt.dll", u"\\3\\T7415pt.chm", kNone},
    {u"Czech", u"T7415cs.dll", u"\\3\\T7415cs.chm", kNone},
    {u"Hungarian", u"T7415hu.dll", u"\\3\\T7415hu.chm", kNone},
    {u"Greek", u"T7415el.dll", u"\\3\\T7415el.chm", kNone},
    {u"Korean", u"T7415ko.dll", u"\\3\\T7415ko.chm", kNone},
    {u"Vietnamese", u"T7415vi.dll", u"\\3\\T7415vi.chm", kNone},
};
// Taken when a name is set but matches no row. A registry value of "english" in lower case ends
// here, not at the system language.
const LanguageRow kFallback = {u"", u"T7415enus.dll", u"\\3\\T7415enus.chm", kNone};

struct SystemRow {
  const char16_t* name;
  // Sized for the longest list, the 19 Spanish ids. Shorter lists are filled up with zeros, which
  // LanguageFromSystem skips.
  LANGID ids[19];
};

// Each name must be spelled exactly as in kLanguages, because ChooseLanguage looks the result up
// there; a name found only here would end at kFallback.
const SystemRow kSystemLanguages[] = {
    {u"Simplified_Chinese", {0x0804, 0x0C04, 0x1004, 0x1404}},
    {u"Traditional_Chinese", {0x0404}},
    {u"English",
     {0x0409, 0x0809, 0x0C09, 0x1009, 0x1409, 0x1809, 0x1C09, 0x2009, 0x2409, 0x2809, 0x2C09, 0x3009, 0x3409,
      0x4009, 0x4409, 0x4809}},
    {u"Russian", {0x0419}},
    {u"Japanese", {0x0411}},
    {u"Arabic",
     {0x0401, 0x0801, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001, 0x2401, 0x2801, 0x2C01, 0x3001, 0x3401,
      0x3801, 0x3C01, 0x4001}},
    {u"French", {0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C, 0x180C}},
    {u"Italian", {0x0410, 0x0810}},
    {u"Spanish",
     {0x080A, 0x0C0A, 0x100A, 0x140A, 0x180A, 0x1C0A, 0x200A, 0x240A, 0x280A, 0x2C0A, 0x300A, 0x340A, 0x380A,
      0x3C0A, 0x400A, 0x440A, 0x480A, 0x4C0A, 0x500A}},
    {u"Norwegian", {0x0414, 0x0814}},
    {u"Swedish", {0x041D, 0x081D}},
    {u"Hebrew", {0x040D}},
    {u"German", {0x0407, 0x0807, 0x0C07, 0x1007, 0x1407}},
    {u"Turkish", {0x041F}},
    {u"Portuguese", {0x0416, 0x0816}},
    {u"Czech", {0x0005, 0x0405}},
    {u"Hungarian", {0x000E, 0x040E}},
    {u"Greek", {0x0008, 0x0408}},
    {u"Korean", {0x0012, 0x0412}},
    {u"Vietnamese", {0x002A, 0x042A}},
};

// The row for the configured language, names compared exactly.
const LanguageRow& ChooseLanguage() {
  WCHAR name[128];
  ReadLanguageSetting(name);
  // Only an empty result asks the system; an unknown name does not.
  if (!name[0]) LanguageFromSystem(name);
  for (const LanguageRow& row : kLanguages)
    if (lstrcmpW(row.name, name) == 0) return row;
  return kFallback;
}

void CopyOut(WCHAR* out, int capacity, const char16_t* text) { lstrcpynW(out, text, capacity); }

// Any address inside this library: it finds the module the code was linked into.
void LibraryAnchor() {}

}  // namespace

void SetCurrentDriverName(const WCHAR* name) {
  std::lock_guard<std::mutex> lock(g_driver_name_lock);
  // Keeps at most 255 characters and the terminator; null is stored as an empty name.
  lstrcpynW(g_driver_name, name ? name : u"", 256);
}

const WCHAR* GetCurrentDriverName() { return g_driver_name; }

void ReadLanguageSetting(WCHAR out[128]) {
  out[0] = 0;
  // The prefix takes 9 characters, and the other 256 hold the longest stored name with its
  // terminator, so lstrcatW below cannot run past the end.
  WCHAR key_name[9 + 256] = u"Software\\";
  {
    // Held only while the name is copied, so the registry calls run without the lock.
    std::lock_guard<std::mutex> lock(g_driver_name_lock);
    lstrcatW(key_name, g_driver_name);
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  BYTE data[256 + 2] = {};
  DWORD type = 0;
  DWORD cb = 256;
  // A value longer than 256 bytes fails here with ERROR_MORE_DATA and leaves `out` empty, so the
  // system language decides.
  LSTATUS rc = RegQueryValueExW(key, u"Language", nullptr, &type, data, &cb);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
  // Registry strings may be stored without a terminator. At most 256 bytes are copied into these
  // 258 zeroed ones, so the text always ends; 128 characters without a terminator are then cut to
  // 127 by lstrcpynW.
  WCHAR text[129] = {};
  std::memcpy(text, data, cb < 256 ? cb : 256);
  lstrcpynW(out, text, 128);
}

void LanguageFromSystem(WCHAR out[128]) {
  LANGID id = GetSystemDefaultLangID();
  for (const SystemRow& row : kSystemLanguages)
    for (LANGID l : row.ids)
      if (l != 0 && l == id) return CopyOut(out, 128, row.name);
  CopyOut(out, 128, u"English");
}

void GetLanguageDllName(WCHAR out[130]) {
  const LanguageRow& row = ChooseLanguage();
  if (row.flag == kRightToLeft) g_right_to_left = true;
  if (row.flag == kDecimalComma) g_decimal_comma = true;
  CopyOut(out, 130, row.library);
}

void GetHelpFileName(WCHAR out[130]) { CopyOut(out, 130, ChooseLanguage().help); }

bool LanguageIsRightToLeft() { return g_right_to_left; }
bool LanguageUsesDecimalComma() { return g_decimal_comma; }

void GetLibraryFolder(WCHAR out[MAX_PATH]) {
  out[0] = 0;
  HMODULE self = nullptr;
  // The anchor's address finds the module that contains this code, which may be a DLL and not the
  // program. The unchanged reference count means that no FreeLibrary is owed for `self`.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&LibraryAnchor), &self))
    return;
  DWORD n = GetModuleFileNameW(self, out, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when the path was cut, so such a path is dropped
  // and not used in part.
  if (n == 0 || n >= MAX_PATH) {
    out[0] = 0;
    return;
  }
  StripFileName(out);
}

DWORD LoadLanguageLibrary(HMODULE* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // Room for the longest folder and the longest library name together.
  WCHAR path[MAX_PATH + 130] = {};
  GetLibraryFolder(path);
  WCHAR name[130];
  GetLanguageDllName(name);
  lstrcatW(path, name);
  HMODULE lib = LoadLibraryW(path);
  if (!lib) {
    DWORD err = GetLastError();
    // Zero means success to the caller, so a failed load without an error code still has to return
    // something else.
    return err ? err : ERROR_MOD_NOT_FOUND;
  }
  *out = lib;
  return 0;
}
