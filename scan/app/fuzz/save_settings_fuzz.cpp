// The save-settings record from outside: the file reader and the target path
// built from it. Whatever the bytes, a record is taken whole or not at all,
// and a target is one file, named by the record, inside the record's folder.
//
// Input: the settings file's bytes (any length).
#include <save_settings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

size_t Length(const WCHAR (&text)[260]) {
  size_t n = 0;
  while (n < 260 && text[n]) ++n;
  return n;
}

// The target's invariants: the folder, one separator at most, then a name
// and an extension without separators, colons or a parent step.
void CheckTarget(const SaveSettings& r, const WCHAR* target) {
  std::u16string t(target);
  FUZZ_CHECK(!t.empty() && t.size() <= 259);
  const std::u16string folder(r.szFolder, Length(r.szFolder));
  FUZZ_CHECK(t.compare(0, folder.size(), folder) == 0);
  std::u16string rest = t.substr(folder.size());
  if (!rest.empty() && IsSeparator(rest[0]) && !IsSeparator(folder.back())) rest.erase(0, 1);
  const std::u16string name(r.szFileName, Length(r.szFileName));
  const std::u16string extension(r.szExtension, Length(r.szExtension));
  FUZZ_CHECK(rest == name + u"." + extension);
  for (char16_t c : rest) FUZZ_CHECK(!IsSeparator(c) && c != u':' && c >= 32);
  FUZZ_CHECK(name != u".." && extension != u"..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  winp::fuzz::replace_file(root + "/c/settings.dat", data, size);

  SaveSettings record;
  std::memset(&record, 0x5A, sizeof record);
  const SaveSettings before = record;
  if (ReadSaveSettingsFile(u"C:\\settings.dat", record)) {
    FUZZ_CHECK(size >= sizeof(SaveSettings));
    WCHAR target[260];
    FUZZ_CHECK(BuildTargetPath(record, target));
    CheckTarget(record, target);
  } else {
    FUZZ_CHECK(std::memcmp(&record, &before, sizeof record) == 0);
  }

  // The builder alone on the bytes as a record, unterminated texts included.
  SaveSettings raw{};
  std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
  WCHAR target[260];
  std::memset(target, 0x5A, sizeof target);
  if (BuildTargetPath(raw, target)) {
    // The builder reads only within each field: a text may run to all 260 characters.
    SaveSettings bounded = raw;
    bounded.szFolder[259] = bounded.szFileName[259] = bounded.szExtension[259] = 0;
    if (Length(raw.szFolder) < 260 && Length(raw.szFileName) < 260 && Length(raw.szExtension) < 260)
      CheckTarget(bounded, target);
    FUZZ_CHECK(std::u16string(target).size() <= 259);
  } else {
    FUZZ_CHECK(target[0] == 0);
  }
  return 0;
}
