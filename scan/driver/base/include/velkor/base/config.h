// The driver ini file as the scanner driver and its device library read it:
// where it lies, the twain folder name, and the key readers.
#pragma once

#include <win/types.h>

#include <string>

namespace velkor {

// The configuration lookup from the driver's own module file and the Windows
// folder: sets the twain folder name and returns the ini path (empty when the
// module path cannot be had).
std::u16string config_lookup();
// The same from given paths; a null module path stands for one that cannot be had.
std::u16string config_lookup_from(const std::u16string& windows_dir, const std::u16string* module_path);

// Key readers. Booleans are true only for exactly "TRUE"; a missing string is
// empty, a missing number `dflt`. "%s" in `key` becomes the twain folder name.
std::u16string folder_key(const char16_t* key);
bool ini_bool(const std::u16string& ini, const char16_t* section, const std::u16string& key);
int ini_int(const std::u16string& ini, const char16_t* section, const std::u16string& key, int dflt);
std::u16string ini_string(const std::u16string& ini, const char16_t* section, const std::u16string& key,
                          DWORD max_chars);

// The "Save Images" value under the key that "Registry" names: true when it can
// be read and its text is anything but "0".
bool read_save_images(const std::u16string& ini);

}  // namespace velkor
