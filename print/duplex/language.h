// Which language library the prompt loads: the "Language" value under the
// driver's key, else the system's default language.
#pragma once

#include <win/windows.h>
#include <win/registry.h>

// The language index of an open key (null: none), by the key's "Language" value or the system language.
int GetLanguageIndex(HKEY key);
// Writes the library name for the key path into `name` (260 characters) and gives the language index.
int GetLanguageDllName(WCHAR* name, LPCWSTR key_path);
// "SOFTWARE\" followed by the command line, cut to 63 characters in all.
void BuildKeyPath(LPCWSTR command_line, WCHAR (&out)[64]);
// The program's folder with `library` appended; false when the whole does not fit in 129 characters.
bool LibraryPathBeside(LPCWSTR module_path, LPCWSTR library, WCHAR (&out)[130]);
