// The registration program: chooses its language, identifies the attached scanner while the
// still-image service is stopped, and makes the scanner's shortcuts or starts the program it
// is given with the device name.
#pragma once

#include <push/common.h>

namespace morvath2 {

constexpr int kPrefixChars = 50;
constexpr int kNameChars = 100;
constexpr int kLanguages = 31;

struct Language {
  const char16_t* registry_name;  // null: none
  LANGID ui_language;
};
extern const Language kLanguageTable[kLanguages];

// The whole run; the exit code, always 0.
int RunRegistration(const WCHAR* command_line);

int GetInstallLanguage();
int GetSystemLanguageIndex();
void SetUILanguage(int index);

void StopAService();
void StartAService();
bool GetScannerName(const WCHAR* prefix, WCHAR (&name)[push::kPathChars]);
// One path component that Windows accepts as a file name and that stays inside the quotes.
bool IsPlainDeviceName(const WCHAR* name);
bool GetDesktopFolder(WCHAR (&out)[push::kPathChars]);
bool GetScanAPPath(const WCHAR* prefix, WCHAR (&folder)[push::kPathChars]);
bool GetUnsetupPath(const WCHAR* prefix, WCHAR (&path)[push::kPathChars]);
void CreateShortCut(const WCHAR* name, const WCHAR* prefix, const WCHAR* desktop, const WCHAR* push_path);

}  // namespace morvath2
